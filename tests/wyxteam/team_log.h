// Reading the group client's log "TeamDm.log" from a test, and waiting for a condition
// by polling (the client logs from its own threads).
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "common/poll_until.h"

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

template <class Pred>
bool Eventually(Pred pred, int timeoutMs = 30000) {
  return test_poll::PollUntil(pred, std::chrono::milliseconds(timeoutMs));
}

// A fixture's access to the log at log_ (set by the fixture's SetUp).
class TeamLogAccess {
 protected:
  std::string Log() { return ReadFile(log_); }
  bool LogHas(const std::string& text, int timeoutMs = 30000) {
    return Eventually([&] { return Log().find(text) != std::string::npos; }, timeoutMs);
  }
  size_t LogCount(const std::string& text) {
    std::string s = Log();
    size_t n = 0;
    for (size_t at = 0; (at = s.find(text, at)) != std::string::npos; at += text.size()) ++n;
    return n;
  }

  std::filesystem::path log_;
};

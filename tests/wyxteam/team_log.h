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
  // The times a line holding the text was logged: its lines, each with the repeats the
  // log counted after it ("上一行又重复了 N 次"). Repeats not yet followed by another
  // line are not counted yet.
  size_t LogTimes(const std::string& text) { return RepeatedTimes(Log(), text); }

  static size_t RepeatedTimes(const std::string& log, const std::string& text) {
    static const std::string kRepeated = "上一行又重复了 ";
    std::istringstream in(log);
    size_t n = 0;
    bool counting = false;
    for (std::string line; std::getline(in, line);) {
      if (line.find(text) != std::string::npos) {
        ++n;
        counting = true;
      } else if (size_t at = line.find(kRepeated); at != std::string::npos && counting) {
        n += std::stoul(line.substr(at + kRepeated.size()));
      } else {
        counting = false;
      }
    }
    return n;
  }

  std::filesystem::path log_;
};

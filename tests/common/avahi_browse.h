// Reads what avahi-browse resolves on the local network (inside the test's namespace):
// service names with avahi's \DDD escapes undone, ports and TXT values.
#pragma once

#include "common/run_command.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

struct BrowsedService {
  std::string name;
  int port = 0;
  std::map<std::string, std::string> txt;
};

// avahi's parsable output escapes bytes as \DDD (decimal) and other characters as \X.
inline std::string AvahiUnescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i];
    } else if (i + 3 < text.size() && isdigit(uint8_t(text[i + 1])) && isdigit(uint8_t(text[i + 2])) &&
               isdigit(uint8_t(text[i + 3]))) {
      out += char(std::stoi(text.substr(i + 1, 3)));
      i += 3;
    } else {
      out += text[++i];
    }
  }
  return out;
}

// Every resolved service of one type ("=" lines of avahi-browse -rpt).
inline std::vector<BrowsedService> BrowseServices(const std::string& type) {
  std::vector<BrowsedService> services;
  std::istringstream lines(RunCommand("timeout 10 avahi-browse -rpt " + type + " 2>/dev/null"));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("=;", 0) != 0) continue;
    std::vector<std::string> fields;
    size_t start = 0;
    for (int i = 0; i < 9; ++i) {
      const size_t end = line.find(';', start);
      fields.push_back(line.substr(start, end - start));
      start = end == std::string::npos ? line.size() : end + 1;
    }
    BrowsedService s;
    s.name = AvahiUnescape(fields[3]);
    s.port = std::atoi(fields[8].c_str());
    const std::string txt = line.substr(start);
    for (size_t at = txt.find('"'); at != std::string::npos; at = txt.find('"', at)) {
      const size_t end = txt.find('"', at + 1);
      if (end == std::string::npos) break;
      const std::string item = txt.substr(at + 1, end - at - 1);
      const size_t eq = item.find('=');
      s.txt[item.substr(0, eq)] = eq == std::string::npos ? "" : item.substr(eq + 1);
      at = end + 1;
    }
    services.push_back(s);
  }
  return services;
}

// Waits (up to about 10 s) until the named service is present (or, with present false,
// gone); returns it while present.
inline std::optional<BrowsedService> WaitForService(const std::string& type, const std::string& name, bool present) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    std::optional<BrowsedService> found;
    for (const auto& s : BrowseServices(type)) {
      if (s.name == name) found = s;
    }
    if (found.has_value() == present || std::chrono::steady_clock::now() > deadline) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// avahi-publish running for the life of the object (a service or an address record).
class AvahiPublisher {
 public:
  explicit AvahiPublisher(const std::vector<std::string>& args) {
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char*> argv{const_cast<char*>("avahi-publish")};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execvp("avahi-publish", argv.data());
      _exit(127);
    }
  }
  ~AvahiPublisher() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  AvahiPublisher(const AvahiPublisher&) = delete;
  AvahiPublisher& operator=(const AvahiPublisher&) = delete;

 private:
  pid_t pid_ = -1;
};

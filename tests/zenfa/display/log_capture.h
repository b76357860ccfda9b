// Every line of the receiving side's debug log while a capture lives.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "zenfa/display/device/DebugLog_testing.h"

// Collects each debug-log line while the object lives: the constructor installs a sink that
// appends under the mutex, the destructor clears the sink, and readers work on a locked copy.
// Copying is deleted because the sink captures this.
class LogCapture {
 public:
  LogCapture() {
    SetDebugLogSink([this](const std::string& t) {
      std::lock_guard<std::mutex> hold(lock_);
      lines_.push_back(t);
    });
  }
  ~LogCapture() { SetDebugLogSink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> hold(lock_);
    return lines_;
  }
  // Matches the text anywhere within a line, not only whole lines.
  bool Has(const std::string& text) {
    for (const std::string& l : Lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  size_t Count() { return Lines().size(); }

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
};

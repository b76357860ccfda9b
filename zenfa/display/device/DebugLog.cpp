#include "zenfa/display/device/DebugLog.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>

#include "zenfa/display/device/DebugLog_testing.h"

namespace {

std::mutex sinkLock;
std::shared_ptr<std::function<void(const std::string&)>> sink;
std::atomic<bool> hasSink{false};

}  // namespace

void SetDebugLogSink(std::function<void(const std::string& text)> s) {
  std::lock_guard<std::mutex> hold(sinkLock);
  sink = s ? std::make_shared<std::function<void(const std::string&)>>(std::move(s)) : nullptr;
  hasSink = sink != nullptr;
}

void DebugLog(const char* format, ...) {
  // Without a sink the text would be discarded: skip the formatting on per-frame paths.
  if (!hasSink.load(std::memory_order_relaxed)) return;
  std::shared_ptr<std::function<void(const std::string&)>> s;
  {
    std::lock_guard<std::mutex> hold(sinkLock);
    s = sink;
  }
  if (!s) return;
  char buf[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  (*s)(buf);
}

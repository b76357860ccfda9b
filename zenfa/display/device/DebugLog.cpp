#include "zenfa/display/device/DebugLog.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "zenfa/display/device/DebugLog_testing.h"

namespace {

// Held across each call of the sink, so that once SetDebugLogSink returns no
// thread is still inside the sink it replaced and its owner may go away.
std::mutex sinkLock;
std::function<void(const std::string&)> sink;
std::atomic<bool> hasSink{false};

}  // namespace

void SetDebugLogSink(std::function<void(const std::string& text)> s) {
  std::lock_guard<std::mutex> hold(sinkLock);
  sink = std::move(s);
  hasSink = static_cast<bool>(sink);
}

void DebugLog(const char* format, ...) {
  // Without a sink the text would be discarded: skip the formatting on per-frame paths.
  if (!hasSink.load(std::memory_order_relaxed)) return;
  char buf[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  std::lock_guard<std::mutex> hold(sinkLock);
  if (sink) sink(buf);
}

// The debug log's test sink may be replaced while other threads log: once the
// replacement returns, nothing may still run inside the sink it removed, whose
// owner (a capture on a test's stack) is about to go away.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "zenfa/display/log_capture.h"
#include "zenfa/display/device/DebugLog.h"

namespace {

TEST(DebugLogSink, ACaptureEndsWhileOtherThreadsLogWithoutTouchingItAfterwards) {
  std::atomic<bool> stop{false};
  std::thread loggers[2];
  for (std::thread& t : loggers)
    t = std::thread([&] {
      while (!stop) DebugLog("frame %d", 1);
    });
  size_t seen = 0;
  for (int round = 0; round < 300; ++round) {
    LogCapture capture;
    while (capture.Count() == 0) std::this_thread::yield();
    seen += capture.Count();
  }
  stop = true;
  for (std::thread& t : loggers) t.join();
  EXPECT_GE(seen, 300u);
}

}  // namespace

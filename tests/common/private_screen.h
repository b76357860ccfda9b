// An X server of the test process's own for tests that look at their windows on the
// screen: no window of another test can lie over theirs. Set up before the first test,
// so SDL's video opens it; looked at with ffmpeg's x11grab.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/private_xvfb.h"
#include "common/run_command.h"

namespace private_screen {

class Environment : public ::testing::Environment {
 public:
  explicit Environment(std::string screen) : screen_(std::move(screen)) {}
  void SetUp() override {
    const std::string number = private_xvfb::Start(screen_, &xvfb_);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start";
    setenv("DISPLAY", (":" + number).c_str(), 1);
  }
  void TearDown() override { private_xvfb::Stop(xvfb_); }

 private:
  std::string screen_;  // as Xvfb takes it: "640x480x24"
  pid_t xvfb_ = 0;
};

// A rectangle of the screen as x11grab sees it: rows of R, G, B ("" when it cannot).
inline std::string Grab(int x, int y, int width, int height) {
  const char* display = std::getenv("DISPLAY");
  if (!display) return "";
  return RunCommand("ffmpeg -nostdin -v error -f x11grab -draw_mouse 0 -video_size " + std::to_string(width) + "x" +
                    std::to_string(height) + " -i " + display + "+" + std::to_string(x) + "," + std::to_string(y) +
                    " -frames:v 1 -f rawvideo -pix_fmt rgb24 -");
}

}  // namespace private_screen

// Helpers of the form tests: the UI loop, screenshots of real windows through
// ImageMagick's import, and xdotool.
#pragma once

#include "fmx/forms.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

struct Shot {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;  // 3 bytes a pixel, rows top first
  uint32_t At(int x, int y) const;  // 0xRRGGBB, 0 outside
};

// A screenshot of the window's own contents (import -window), empty on failure.
Shot Screenshot(unsigned long xid);
// A screenshot of the whole screen (the root window), empty on failure.
Shot RootScreenshot();
// Writes the screenshot as a PPM picture.
void SavePpm(const Shot& shot, const std::string& path);
// Runs a command line without a shell and waits; answers its exit status.
int RunTool(const std::vector<std::string>& argv, std::string* output = nullptr);

// Runs a command line while the UI loop keeps running (for peers that talk back to this
// process, such as a clipboard reader); feeds input to its standard input and answers
// its exit status (-1 when it could not start or outlived the time-out).
int RunToolPumping(const std::vector<std::string>& argv, const std::string& input, std::string* output,
                   int timeoutMs = 10000);
// Runs the UI loop until pred holds or the time is up; answers pred.
bool PumpUntil(const std::function<bool()>& pred, int timeoutMs = 10000);
// A window title no other test process uses.
std::string UniqueTitle(const char* stem);
// Shows the form and waits until its window is mapped; answers its X id (0: not seen).
unsigned long ShowAndFind(TForm& form);
// Each colour channel within tolerance.
bool Near(uint32_t a, uint32_t b, int tolerance = 8);
// A screenshot that satisfies ok: windows of other tests may cover ours for a moment,
// so a mismatch is taken again a few times before it counts.
Shot ShotWhere(TForm& form, unsigned long xid, const std::function<bool(const Shot&)>& ok);
// A one-frame PNG made by ffmpeg from a lavfi graph, in the build folder.
std::string MakePng(const char* name, const char* lavfi);

// Gives the test process an X server and a window-message folder of its own, so its
// pointer, keyboard focus, clipboard, windows and window classes never meet another
// test's. Register it once per test program.
class PrivateDesktop : public ::testing::Environment {
 public:
  // size: the screen's width x height in pixels.
  explicit PrivateDesktop(std::string size = "1920x1080") : size_(std::move(size)) {}
  void SetUp() override;
  void TearDown() override;

 private:
  std::string size_;
  int xvfb_ = 0;
  std::string wmDir_;
};

class FormsTest : public ::testing::Test {
 protected:
  void SetUp() override { Application->Initialize(); }
  void TearDown() override { Application->ProcessMessages(); }
};

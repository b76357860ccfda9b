// The display window on the test's X server: the display-only VideoScreen fed with
// ffmpeg-made clips, looked at with xwininfo, ffmpeg's x11grab and the window-message
// CLI, and clicked with xdotool.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <sstream>

#include "display_harness.h"
#include "win32/windows.h"
#include "zenfa/display/DebugLog_testing.h"

namespace {

[[maybe_unused]] ::testing::Environment* const desktop =
    ::testing::AddGlobalTestEnvironment(new display_harness::PrivateDesktop);

using namespace display_harness;

const std::string kWmsg = std::string(LUMORA_BIN_DIR) + "/wmsg";

std::string RedClip() { return MakeClip("red_640x360", "color=c=red:s=640x360:r=25"); }
std::string BlueClip() { return MakeClip("blue_640x360", "color=c=blue:s=640x360:r=25"); }

// A fake main window of the shell, recording what it receives (tools/wmsg).
class FakeMainWindow {
 public:
  FakeMainWindow() {
    out_ = std::string(LUMORA_BINARY_DIR) + "/fixtures/display/mainform." + std::to_string(::getpid()) + ".log";
    std::remove(out_.c_str());
    const std::string pid =
        media_test::Capture(kWmsg + " listen FMTZenfaForm ZenfaForm > " + out_ + " 2>&1 & echo $!");
    pid_ = std::atoi(pid.c_str());
    EXPECT_TRUE(WaitFor([&] { return Text().find("\"ready\"") != std::string::npos; }));
  }
  ~FakeMainWindow() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  std::string Text() const {
    std::ifstream f(out_);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

 private:
  std::string out_;
  int pid_ = 0;
};

class DisplayWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetDebugLogSink([this](const std::string& t) {
      std::lock_guard<std::mutex> hold(logLock_);
      log_ += t;
    });
    ProjectionCode.Set("");
    LastCloseTick.Clear();
  }
  void TearDown() override {
    VideoScreen::Stop();
    SetDebugLogSink(nullptr);
  }
  std::string Log() {
    std::lock_guard<std::mutex> hold(logLock_);
    return log_;
  }
  static void StartDisplay() { VideoScreen::StartDisplay(1920, 1080, AcceptClosure{}, CaptionClosure{}); }

  std::mutex logLock_;
  std::string log_;
};

TEST_F(DisplayWindowTest, WindowOfClassSdlAppTitledLumoraShowsWhileAChannelHasAPicture) {
  StartDisplay();
  // No channel: no window.
  ASSERT_TRUE(WaitFor([] { return VideoScreen::Instance()->width == 1920; }));
  EXPECT_EQ(DisplayWindow(), nullptr);

  ASSERT_NE(FeedClip("10.0.0.1", "one", RedClip()), nullptr);
  ASSERT_TRUE(WaitFor(DisplayShown));

  // The X server knows it under SDL's class and the title; another process finds it.
  const std::string tree = media_test::Capture("xwininfo -root -tree");
  EXPECT_NE(tree.find("\"Lumora\": (\"SDL_app\" \"SDL_app\")"), std::string::npos) << tree;
  const std::string found = media_test::Capture(kWmsg + " find --class SDL_app --title Lumora");
  EXPECT_NE(found.find("\"hwnd\""), std::string::npos) << found;
  const std::string listed = media_test::Capture(kWmsg + " list");
  EXPECT_NE(listed.find("\"Lumora\""), std::string::npos);
  EXPECT_NE(listed.find("\"visible\":true"), std::string::npos) << listed;

  // The window covers the screen, borderless, at (0, 0).
  const std::string info = media_test::Capture("xwininfo -name Lumora");
  EXPECT_NE(info.find("Absolute upper-left X:  0"), std::string::npos) << info;
  EXPECT_NE(info.find("Width: 1920"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 1080"), std::string::npos) << info;
}

TEST_F(DisplayWindowTest, SingleClickSelectsDoubleClickZoomsAndLeavesTheZoom) {
  StartDisplay();
  MediaChannel* a = FeedClip("10.0.0.1", "one", RedClip());
  MediaChannel* b = FeedClip("10.0.0.2", "two", BlueClip());
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(WaitFor(DisplayShown));
  VideoScreen* s = VideoScreen::Instance();
  // Two 16:9 tiles side by side: (0, 270) and (960, 270), 960 x 540 each.
  ASSERT_TRUE(WaitFor([&] {
    ScreenLock hold(s);
    return b->rect.x == 960 && b->rect.w == 960;
  }));
  auto selected = [&] {
    ScreenLock hold(s);
    return s->selected;
  };
  auto zoomed = [&] {
    ScreenLock hold(s);
    return s->zoomed;
  };
  ASSERT_EQ(selected(), a);

  struct Case {
    const char* what;
    std::string xdotool;
    MediaChannel* selected;
    MediaChannel* zoomed;
  };
  const Case cases[] = {
      {"single click on the second tile selects it", "mousemove 1440 540 click 1", b, nullptr},
      // The first column of a tile belongs to it.
      {"click on the first tile's first pixel row and column", "mousemove 0 270 click 1", a, nullptr},
      {"right button selects as well", "mousemove 961 300 click 3", b, nullptr},
      // Double clicks on the selected tile: a first click that changes the selection
      // draws a pass before the second arrives, and SDL counts clicks by the time it
      // reads them, which a slow (sanitized, processor-drawn) pass can push apart.
      {"double click zooms the clicked tile", "mousemove 1440 540 click --repeat 2 --delay 40 1", b, b},
      {"double click anywhere leaves the zoom", "mousemove 1500 900 click --repeat 2 --delay 40 1", b, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Xdotool(c.xdotool), 0);
    EXPECT_TRUE(WaitFor([&] { return selected() == c.selected && zoomed() == c.zoomed; }, 20))
        << "selected " << selected() << " zoomed " << zoomed() << " a " << a << " b " << b;
    // The next case's clicks must not join this one's into a double click.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
  }
}

TEST_F(DisplayWindowTest, CloseAreaOnDisplayOnlyScreenHidesEndsSessionsPostsNothingKeepsCode) {
  FakeMainWindow mainWindow;
  StartDisplay();
  ProjectionCode.Set("123456");
  ASSERT_NE(FeedClip("10.0.0.1", "one", RedClip()), nullptr);
  ASSERT_TRUE(WaitFor(DisplayShown));
  // The close area: the 60 x 30 pixels at the top right.
  ASSERT_EQ(Xdotool("mousemove 1900 10 click 1"), 0);
  ASSERT_TRUE(WaitFor([] { return !DisplayShown(); }));
  VideoScreen* s = VideoScreen::Instance();
  {
    ScreenLock hold(s);
    EXPECT_TRUE(s->channels.empty());
    EXPECT_EQ(s->selected, nullptr);
  }
  EXPECT_TRUE(LastCloseTick.Within(10000));
  EXPECT_EQ(ProjectionCode.Get(), "123456");
  EXPECT_TRUE(VideoScreen::IsRunning());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(mainWindow.Text().find("\"msg\""), std::string::npos) << mainWindow.Text();
}

TEST_F(DisplayWindowTest, CloseWhileReceptionRunsPostsStopAllAndEmptiesTheCode) {
  FakeMainWindow mainWindow;
  const uint8_t mac[6] = {1, 2, 3, 4, 5, 6};
  VideoScreen::Start("Group 3", mac, 1920, 1080, AcceptClosure{}, CaptionClosure{}, "123456");
  ASSERT_TRUE(VideoScreen::HasReceivers());
  ASSERT_NE(FeedClip("10.0.0.1", "one", RedClip()), nullptr);
  ASSERT_TRUE(WaitFor(DisplayShown));
  ASSERT_EQ(Xdotool("mousemove 1915 2 click 1"), 0);
  ASSERT_TRUE(WaitFor([&] { return mainWindow.Text().find("\"msg\":1124") != std::string::npos; }));
  EXPECT_NE(mainWindow.Text().find("\"wParam\":11"), std::string::npos) << mainWindow.Text();
  EXPECT_EQ(ProjectionCode.Get(), "");
  EXPECT_TRUE(WaitFor([] { return !DisplayShown(); }));
}

TEST_F(DisplayWindowTest, SetUpFailureEndsTheDisplayThreadAndNotTheProgram) {
  setenv("SDL_VIDEODRIVER", "no-such-driver", 1);
  StartDisplay();
  VideoScreen* s = VideoScreen::Instance();
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(WaitFor([&] { return s->running == 0; }));
  unsetenv("SDL_VIDEODRIVER");
  EXPECT_NE(Log().find("SDL: Could not initialize"), std::string::npos) << Log();
  // The object stays until the shell stops it; feeding it does no harm.
  EXPECT_TRUE(VideoScreen::IsRunning());
  EXPECT_EQ(DisplayWindow(), nullptr);
}

}  // namespace

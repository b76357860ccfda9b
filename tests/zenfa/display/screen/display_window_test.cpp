// The display window on the test's X server: the display-only VideoScreen fed with
// ffmpeg-made clips, looked at with xwininfo, ffmpeg's x11grab and the window-message
// CLI, and clicked with xdotool.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>

#include "zenfa/display/display_harness.h"
#include "win32/windows.h"
#include "d3d11/d3d11_testing.h"
#include "win32/win32_testing.h"
#include "zenfa/display/device/D3D11Render.h"
#include "zenfa/display/device/DebugLog_testing.h"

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

// Another thread of the process reading the environment and starting programs, as the
// shell and the tests do while the display runs: a program started from a block that
// is being replaced fails (or gets garbage), and getenv on it can crash.
class EnvironmentReader {
 public:
  EnvironmentReader()
      : thread_([this] {
          while (!stop_) {
            if (!std::getenv("LUMORA_WM_DIR")) ++failed_;
            char name[] = "true";
            char* argv[] = {name, nullptr};
            pid_t pid = 0;
            if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) {
              ++failed_;
              continue;
            }
            int status = 0;
            if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
              ++failed_;
            else
              ++started_;
          }
        }) {}
  ~EnvironmentReader() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int started() const { return started_; }
  int failed() const { return failed_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> started_{0}, failed_{0};
  std::thread thread_;
};

std::set<std::string> EnvironmentNow() {
  std::set<std::string> entries;
  for (char** e = environ; *e; ++e) entries.insert(*e);
  return entries;
}

// Entries of one environment missing from the other.
std::string Missing(const std::set<std::string>& from, const std::set<std::string>& in) {
  std::string text;
  for (const std::string& e : from)
    if (!in.count(e)) text += e + "\n";
  return text;
}

// The display thread starts while other threads run: it must leave the process's
// environment as it found it, and still give its window SDL's class.
TEST_F(DisplayWindowTest, StartingTheDisplayLeavesTheEnvironmentAloneWhileOtherThreadsReadIt) {
  const std::string clip = RedClip();
  char** const block = environ;
  const std::set<std::string> before = EnvironmentNow();
  EnvironmentReader reader;
  ASSERT_TRUE(WaitFor([&] { return reader.started() > 0; }));
  StartDisplay();
  ASSERT_NE(FeedClip("10.0.0.1", "one", clip), nullptr);
  ASSERT_TRUE(WaitFor(DisplayShown));
  reader.Stop();
  EXPECT_EQ(reader.failed(), 0) << reader.started() << " programs started";
  EXPECT_EQ(environ, block);
  const std::set<std::string> after = EnvironmentNow();
  EXPECT_EQ(Missing(after, before), "") << "written";
  EXPECT_EQ(Missing(before, after), "") << "removed";
  const std::string tree = media_test::Capture("xwininfo -root -tree");
  EXPECT_NE(tree.find("\"Lumora\": (\"SDL_app\" \"SDL_app\")"), std::string::npos) << tree;
}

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

TEST_F(DisplayWindowTest, NewCodeOrSelectionIsDrawnWithoutANewFrame) {
  StartDisplay();
  const std::string red = RedClip(), blue = BlueClip();
  ASSERT_NE(FeedClip("10.0.0.1", "one", red), nullptr);
  ASSERT_NE(FeedClip("10.0.0.2", "two", blue), nullptr);
  ASSERT_TRUE(WaitFor(DisplayShown));
  // Side by side at y = 270; no more frames come after this point.
  const Rgb redRgb = FfmpegPixel(red, 320, 180), blueRgb = FfmpegPixel(blue, 320, 180);
  ASSERT_TRUE(WaitFor([&] { return Near(Grab().At(1440, 540), blueRgb, 6); }));
  const Rgb orange{255, 191, 0};
  EXPECT_TRUE(Near(Grab().At(1, 540), orange, 2));

  // A new projection code shows its banner over the black above the tiles: its
  // background, (20, 40, 80) at three quarters, and the code's white digits.
  EXPECT_TRUE(Near(Grab().At(795, 4), {0, 0, 0}, 4));
  ProjectionCode.Set("654321");
  EXPECT_TRUE(WaitFor([&] { return Near(Grab().At(795, 4), {15, 30, 60}, 8); }, 30)) << "no banner";

  // A click moves the selection frame.
  ASSERT_EQ(Xdotool("mousemove 1440 540 click 1"), 0);
  EXPECT_TRUE(WaitFor([&] {
    Screenshot shot = Grab();
    return Near(shot.At(961, 540), orange, 2) && Near(shot.At(1, 540), redRgb, 12);
  }, 30));
}

// A Miracast connection's channel as its frame callback leaves it: a texture of the
// renderer's device, its size and the tick of its arrival.
MediaChannel* AddMiracastChannel(const std::string& key, int id, int width, int height, DWORD tick) {
  VideoScreen* s = VideoScreen::Instance();
  ID3D11Device* device = D3D11Render::GetDevice();
  if (!s || !device) return nullptr;
  CD3D11_TEXTURE2D_DESC desc(DXGI_FORMAT_B8G8R8A8_UNORM, UINT(width), UINT(height), 1, 1);
  std::vector<uint8_t> pixels(size_t(width) * height * 4, 0x80);
  D3D11_SUBRESOURCE_DATA data{pixels.data(), UINT(width * 4), 0};
  ID3D11Texture2D* texture = nullptr;
  if (FAILED(device->CreateTexture2D(&desc, &data, &texture))) return nullptr;
  ScreenLock hold(s);
  auto& owned = s->channels[key];
  owned = std::make_unique<MediaChannel>();
  MediaChannel* ch = owned.get();
  ch->caption = key;
  ch->miracastId = id;
  ch->miracastTexture = texture;
  ch->miracastWidth = width;
  ch->miracastHeight = height;
  ch->lastFrameTick = tick;
  ch->frameDirty = 1;
  return ch;
}

bool HasChannel(const std::string& key) {
  VideoScreen* s = VideoScreen::Instance();
  ScreenLock hold(s);
  return s->channels.count(key) != 0;
}

TEST_F(DisplayWindowTest, MiracastChannelSilentForMoreThan10sIsRemoved) {
  // Near the 32-bit wrap, where a tick stamped just after the pass's "now" would look
  // 49 days old to unsigned arithmetic.
  const uint64_t t = uint64_t{0x100000000} - 2;
  win32_testing::FreezeClock(t);
  StartDisplay();
  ASSERT_TRUE(WaitFor([] { return VideoScreen::Instance()->width == 1920; }));
  ASSERT_NE(AddMiracastChannel("Pad#3", 3, 1280, 720, DWORD(t + 5)), nullptr);
  ASSERT_TRUE(WaitFor(DisplayShown));
  EXPECT_TRUE(HasChannel("Pad#3"));

  win32_testing::AdvanceClock(10005);  // exactly 10,000 ms after its frame
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(HasChannel("Pad#3"));
  win32_testing::AdvanceClock(1);
  EXPECT_TRUE(WaitFor([] { return !HasChannel("Pad#3"); }));
  EXPECT_TRUE(WaitFor([] { return !DisplayShown(); }));
  EXPECT_NE(Log().find("Miracast 看门狗摘频道（10s 无帧）: Pad#3"), std::string::npos);
  win32_testing::ResetClock();
}

TEST_F(DisplayWindowTest, PicturesUpTo3840WideAreShownWiderAreNot) {
  StartDisplay();
  ASSERT_TRUE(WaitFor([] { return VideoScreen::Instance()->width == 1920; }));
  MediaChannel* wide = AddMiracastChannel("Wide#1", 1, 4096, 2160, timeGetTime());
  ASSERT_NE(wide, nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(DisplayWindow(), nullptr) << "4096 x 2160 is not displayed";
  MediaChannel* uhd = AddMiracastChannel("Uhd#2", 2, 3840, 2160, timeGetTime());
  ASSERT_NE(uhd, nullptr);
  ASSERT_TRUE(WaitFor(DisplayShown));
  VideoScreen* s = VideoScreen::Instance();
  ScreenLock hold(s);
  EXPECT_EQ(uhd->videoSize[0], 3840);
  EXPECT_EQ(wide->videoSize[0], 0);
}

// The display window resized by someone else (a window manager) between frames: the
// Direct3D path's frames, made at the screen's size, are stretched over the window while
// it has another size, and shown from the shared back buffer again once its size is back,
// each whole, with no row of an earlier frame or of the screen behind left in it.
TEST_F(DisplayWindowTest, FramesFillTheWindowWhileItIsResizedAndAfterItsSizeIsBack) {
  const std::string red = RedClip(), blue = BlueClip();
  StartDisplay();
  const uint64_t before = d3d11_testing::PresentsInPlace();
  // Side by side: red on the left, blue on the right, black above and below.
  ASSERT_NE(FeedClip("10.0.0.1", "one", red), nullptr);
  ASSERT_NE(FeedClip("10.0.0.2", "two", blue), nullptr);
  ASSERT_TRUE(WaitFor(DisplayShown));
  const Rgb redRgb = FfmpegPixel(red, 320, 180), blueRgb = FfmpegPixel(blue, 320, 180), black{0, 0, 0};
  struct Probe {
    int x, y;  // as fractions of the window in 1/8
    Rgb colour;
  };
  const std::vector<Probe> frame = {{2, 3, redRgb}, {2, 5, redRgb}, {6, 3, blueRgb}, {6, 5, blueRgb},
                                    {7, 5, blueRgb}, {4, 1, black},  {6, 7, black},   {1, 7, black}};
  auto shows = [&](int width, int height) {
    return [&, width, height] {
      const Screenshot shot = Grab();
      for (const Probe& p : frame)
        if (!Near(shot.At(p.x * width / 8, p.y * height / 8), p.colour, 8)) return false;
      return true;
    };
  };
  ASSERT_TRUE(WaitFor(shows(1920, 1080)));
  EXPECT_GT(d3d11_testing::PresentsInPlace(), before) << "the X server reads the back buffer itself";

  for (const auto& [width, height] : {std::pair{960, 540}, std::pair{1920, 1080}}) {
    SCOPED_TRACE(width);
    ASSERT_EQ(Xdotool("search --class '^SDL_app$' windowsize %@ " + std::to_string(width) + " " + std::to_string(height)),
              0);
    const uint64_t inPlace = d3d11_testing::PresentsInPlace();
    // The stream goes on: new frames, drawn at the window's new size.
    ASSERT_NE(FeedClip("10.0.0.1", "one", red), nullptr);
    EXPECT_TRUE(WaitFor(shows(width, height), 30));
    if (width == 1920) EXPECT_GT(d3d11_testing::PresentsInPlace(), inPlace);
  }
}

// Four clips on the display, looked at on each drawing path: the Direct3D path (the
// processor renderer presenting into the window) and the SDL renderer path, which the
// display takes when no Direct3D device can be made.
enum class DrawPath { Direct3D, Sdl };

class DisplayPictureTest : public DisplayWindowTest, public ::testing::WithParamInterface<DrawPath> {
 protected:
  // Each case takes its path, whichever ran before it in the process.
  void SetUp() override {
    DisplayWindowTest::SetUp();
    d3d11_testing::FailDeviceCreation(GetParam() == DrawPath::Sdl ? E_FAIL : 0);
  }
  void TearDown() override {
    DisplayWindowTest::TearDown();
    d3d11_testing::FailDeviceCreation(0);
  }
};

TEST_P(DisplayPictureTest, FourClipsShowAsTilesWithCaptionsSelectionCloseImageAndBanner) {
  const bool sdl = GetParam() == DrawPath::Sdl;
  struct Source {
    const char* key;
    const char* caption;
    std::string clip;
    int x, y;  // the tile's top left on a 1920 x 1080 display: two rows of two
  };
  const Source sources[] = {
      {"10.0.0.1", "一组", MakeClip("red_640x360", "color=c=red:s=640x360:r=25"), 0, 0},
      {"10.0.0.2", "二组 B", MakeClip("lime_640x360", "color=c=0x00ff00:s=640x360:r=25"), 960, 0},
      {"10.0.0.3", "三组", MakeClip("blue_640x360", "color=c=blue:s=640x360:r=25"), 0, 540},
      {"10.0.0.4", "四组", MakeClip("yellow_640x360", "color=c=yellow:s=640x360:r=25"), 960, 540},
  };
  StartDisplay();
  ProjectionCode.Set("123456");
  for (const Source& src : sources) ASSERT_NE(FeedClip(src.key, src.caption, src.clip), nullptr) << src.key;
  ASSERT_TRUE(WaitFor(DisplayShown));

  // Tile centres in the colours ffmpeg decodes the clips to.
  std::vector<Rgb> expected;
  for (const Source& src : sources) expected.push_back(FfmpegPixel(src.clip, 320, 180));
  Screenshot shot;
  const bool drawn = WaitFor([&] {
    shot = Grab();
    for (size_t i = 0; i < std::size(sources); ++i)
      if (!Near(shot.At(sources[i].x + 480, sources[i].y + 300), expected[i], 6)) return false;
    return true;
  });
  for (size_t i = 0; i < std::size(sources); ++i) {
    SCOPED_TRACE(sources[i].key);
    EXPECT_TRUE(Near(shot.At(sources[i].x + 480, sources[i].y + 300), expected[i], 6))
        << display_fixture::Str(shot.At(sources[i].x + 480, sources[i].y + 300)) << " want "
        << display_fixture::Str(expected[i]);
    // Tile edges: the picture reaches the tile's last row and column (inside the first
    // tile's selection frame, 3 pixels wide). The SDL path's one YV12 frame texture is
    // filtered across tile borders, so its last pixels mix with the neighbour's chroma.
    const int edge = (i == 0 ? 3 : 0) + (sdl ? 2 : 0);
    EXPECT_TRUE(Near(shot.At(sources[i].x + 959 - edge, sources[i].y + 300), expected[i], 12));
    EXPECT_TRUE(Near(shot.At(sources[i].x + 480, sources[i].y + 539 - edge), expected[i], 12));
  }
  ASSERT_TRUE(drawn);

  // The selection frame, 3 pixels wide inside the first (selected) tile.
  const Rgb orange = sdl ? Rgb{255, 192, 0} : Rgb{255, 191, 0};
  for (int x : {0, 1, 2}) EXPECT_TRUE(Near(shot.At(x, 300), orange, 2)) << x;
  EXPECT_TRUE(Near(shot.At(3, 300), expected[0], 12));
  EXPECT_TRUE(Near(shot.At(959 - 1, 300), orange, 2));
  EXPECT_TRUE(Near(shot.At(1440, 2), expected[1], 12)) << "no frame around an unselected tile";

  // Captions: white text on black in a box at each tile's top left, 40 pixels high.
  for (const Source& src : sources) {
    if (src.x == 960 && src.y == 0) continue;  // under the banner, drawn after the captions
    SCOPED_TRACE(src.caption);
    int white = 0, black = 0;
    for (int y = src.y + 4; y < src.y + 38; ++y)
      for (int x = src.x + 4; x < src.x + 60; ++x) {
        const Rgb c = shot.At(x, y);
        if (Near(c, {255, 255, 255}, 40)) ++white;
        if (Near(c, {0, 0, 0}, 40)) ++black;
      }
    EXPECT_GT(white, 20);
    EXPECT_GT(black, 200);
    EXPECT_TRUE(Near(shot.At(src.x + 480, src.y + 45), expected[&src - sources], 12)) << "box only 40 high";
  }

  // The close image at the top right: a white cross on a dark button over the tile.
  EXPECT_TRUE(Near(shot.At(1890, 15), {255, 255, 255}, 30)) << display_fixture::Str(shot.At(1890, 15));
  EXPECT_TRUE(Near(shot.At(1850, 15), expected[1], 12)) << "the close area is 60 wide";

  // The banner: its translucent background centred at the top, the code white on black
  // inside it.
  const Rgb under = expected[0];
  const Rgb bannerBg{(under.r * 64 + 20 * 192) / 256, (under.g * 64 + 40 * 192) / 256, (under.b * 64 + 80 * 192) / 256};
  EXPECT_TRUE(Near(shot.At(795, 4), bannerBg, 12)) << display_fixture::Str(shot.At(795, 4));
  EXPECT_TRUE(Near(shot.At(780, 4), under, 12)) << "the banner is 343 wide, centred";
  int white = 0, black = 0;
  for (int y = 10; y < 62; ++y)
    for (int x = 820; x < 1100; ++x) {
      const Rgb c = shot.At(x, y);
      if (Near(c, {255, 255, 255}, 40)) ++white;
      if (Near(c, {0, 0, 0}, 40)) ++black;
    }
  EXPECT_GT(white, 300);
  EXPECT_GT(black, 3000);

  if (HasFailure()) {
    const std::string png = std::string(LUMORA_BINARY_DIR) + "/fixtures/display/four_clips_" + (sdl ? "sdl" : "d3d") + ".png";
    media_test::Shell("import -window root " + png);
    ADD_FAILURE() << "screenshot: " << png;
  }
}

// A phone's portrait picture alone: one tile in the middle of the display, black bars
// left and right of it (nothing is drawn there, on either path).
TEST_P(DisplayPictureTest, APortraitPictureStandsBetweenBlackBars) {
  const std::string clip = MakeClip("red_360x640", "color=c=red:s=360x640:r=25");
  StartDisplay();
  ASSERT_NE(FeedClip("10.0.0.1", "竖屏", clip), nullptr);
  ASSERT_TRUE(WaitFor(DisplayShown));
  const Rgb red = FfmpegPixel(clip, 180, 320);
  Screenshot shot;
  const bool drawn = WaitFor([&] {
    shot = Grab();
    return Near(shot.At(960, 540), red, 6);
  });
  EXPECT_TRUE(drawn) << display_fixture::Str(shot.At(960, 540)) << " want " << display_fixture::Str(red);
  // The tile is 1080 * 360 / 640 = 607 wide, from about x = 656 to 1263, with the
  // selection frame along its edges.
  for (int x : {670, 1250}) EXPECT_TRUE(Near(shot.At(x, 540), red, 12)) << x << " " << display_fixture::Str(shot.At(x, 540));
  for (int x : {0, 300, 640, 1280, 1600, 1919})
    for (int y : {100, 540, 1079})
      EXPECT_TRUE(Near(shot.At(x, y), {0, 0, 0}, 2)) << x << "," << y << " " << display_fixture::Str(shot.At(x, y));
}

INSTANTIATE_TEST_SUITE_P(Paths, DisplayPictureTest, ::testing::Values(DrawPath::Direct3D, DrawPath::Sdl),
                         [](const ::testing::TestParamInfo<DrawPath>& info) {
                           return info.param == DrawPath::Sdl ? std::string("Sdl") : std::string("Direct3D");
                         });

}  // namespace

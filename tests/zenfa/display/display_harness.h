// The display seen from outside: clips made by ffmpeg fed into channels of the running
// VideoScreen through the channel API, the window found through the window-message
// layer, screenshots of the X server taken by ffmpeg's x11grab, clicks sent by xdotool.
#pragma once

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/poll_until.h"
#include "common/private_xvfb.h"
#include "zenfa/clip_reader.h"
#include "zenfa/display/device/DebugLog_testing.h"
#include "zenfa/display/display_fixture.h"
#include "zenfa/display/screen/VideoScreen.h"
#include "zenfa/media_test_util.h"

namespace display_harness {

using media_test::Bytes;

// Each test process gets an X server and a window-message folder of its own: its
// full-screen window, its pointer moves and its windows named "SDL_app" or
// "FMTZenfaForm" must never meet another test's (forms tests drag the pointer).
class PrivateDesktop : public ::testing::Environment {
 public:
  // Tests that look at positions take the size the display tests were written for;
  // others take a small screen, whose passes cost less.
  // `serverLauncher`: a program that runs first and becomes the X server (see
  // private_xvfb::Start).
  explicit PrivateDesktop(std::string size = "1920x1080", std::vector<std::string> serverLauncher = {})
      : size_(std::move(size)), launcher_(std::move(serverLauncher)) {}
  void SetUp() override {
    char wm[] = "/tmp/lumora-display-wm.XXXXXX";
    ASSERT_NE(mkdtemp(wm), nullptr);
    wmDir_ = wm;
    setenv("LUMORA_WM_DIR", wm, 1);
    // The display opens SDL audio too; these tests play nothing, and a sound server
    // started on demand (or one another test runs) must not hold up the display's start.
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    // SDL_Init opens D-Bus; without a session bus libdbus would start one through the X
    // server (dbus-launch) and can wait on it for minutes on a loaded machine.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/lumora-test-bus", 1);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/lumora-test-bus", 1);
    // SDL's renderer loads the GL libraries and unloads them with SDL_Quit; kept loaded,
    // what they keep for the process is reported under their names (tests/lsan.supp).
    for (const char* lib : {"libGL.so.1", "libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"})
      dlopen(lib, RTLD_NOW | RTLD_NODELETE);
    const std::string number = private_xvfb::Start(size_ + "x24", &xvfb_, launcher_);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start";
    setenv("DISPLAY", (":" + number).c_str(), 1);
  }
  void TearDown() override {
    private_xvfb::Stop(xvfb_);
    std::error_code ignored;
    std::filesystem::remove_all(wmDir_, ignored);
  }
  pid_t ServerPid() const { return xvfb_; }

 private:
  std::string size_;
  std::vector<std::string> launcher_;
  pid_t xvfb_ = 0;
  std::string wmDir_;
};

// Polls `done` until it holds or the (generous) time-out passes.
inline bool WaitFor(const std::function<bool()>& done, int seconds = 60) {
  return test_poll::PollUntil(done, std::chrono::seconds(seconds));
}

// An H.264 clip made by ffmpeg from a lavfi source, kept in the build folder between
// runs (made under a temporary name, so parallel tests never read half a file). Other
// x264 settings and a file type other than MP4 (".h264": Annex-B) may be given.
inline std::string MakeClip(const std::string& name, const std::string& lavfiSource, int seconds = 1,
                            const std::string& x264 = "-preset ultrafast -pix_fmt yuv420p -g 1000 -bf 0",
                            const std::string& extension = ".mp4") {
  const std::filesystem::path dir = std::filesystem::path(LUMORA_BINARY_DIR) / "fixtures" / "display";
  std::filesystem::create_directories(dir);
  const std::string path = (dir / (name + extension)).string();
  if (std::filesystem::exists(path)) return path;
  const std::string tmp = path + ".part" + std::to_string(::getpid()) + extension;
  const int rc = media_test::Shell("ffmpeg -nostdin -v error -y -f lavfi -i '" + lavfiSource + "' -t " +
                                   std::to_string(seconds) + " -c:v libx264 " + x264 + " " + tmp);
  if (rc != 0) return "";
  std::filesystem::rename(tmp, path);
  return path;
}

// The RGB colour ffmpeg itself decodes at a point of a clip's first frame.
using display_fixture::Near;
using display_fixture::Rgb;
inline Rgb FfmpegPixel(const std::string& clip, int x, int y) {
  const std::string raw = media_test::Capture("ffmpeg -nostdin -v error -i " + clip + " -frames:v 1 -vf format=rgb24,crop=1:1:" +
                                              std::to_string(x) + ":" + std::to_string(y) +
                                              " -f rawvideo -pix_fmt rgb24 -");
  if (raw.size() < 3) return {-1, -1, -1};
  return {static_cast<uint8_t>(raw[0]), static_cast<uint8_t>(raw[1]), static_cast<uint8_t>(raw[2])};
}

// The whole X screen as ffmpeg's x11grab sees it, without the pointer: a test that
// clicked leaves it over the picture, where it would count as drawn pixels.
struct Screenshot {
  int width = 0, height = 0;
  std::string rgb;
  Rgb At(int x, int y) const {
    const size_t i = (static_cast<size_t>(y) * width + x) * 3;
    if (x < 0 || y < 0 || x >= width || y >= height || i + 2 >= rgb.size()) return {-1, -1, -1};
    return {static_cast<uint8_t>(rgb[i]), static_cast<uint8_t>(rgb[i + 1]), static_cast<uint8_t>(rgb[i + 2])};
  }
};
inline Screenshot Grab(int width = 1920, int height = 1080) {
  Screenshot s;
  s.width = width;
  s.height = height;
  const char* display = std::getenv("DISPLAY");
  s.rgb = media_test::Capture("ffmpeg -nostdin -v error -f x11grab -draw_mouse 0 -video_size " + std::to_string(width) + "x" +
                              std::to_string(height) + " -i " + std::string(display ? display : ":0") +
                              " -frames:v 1 -f rawvideo -pix_fmt rgb24 -");
  return s;
}

// A command run in the background (ended after 120 s at the latest); what it has printed
// so far, both streams.
class Background {
 public:
  explicit Background(const std::string& command) {
    thread_ = std::thread([this, command] {
      FILE* p = popen(("timeout 120 " + command + " 2>&1").c_str(), "r");
      if (!p) {
        std::lock_guard<std::mutex> hold(lock_);
        out_ = std::string("the command could not be started: ") + std::strerror(errno);
        return;
      }
      char line[512];
      while (std::fgets(line, sizeof line, p)) {
        std::lock_guard<std::mutex> hold(lock_);
        out_ += line;
      }
      pclose(p);
    });
  }
  ~Background() { Finish(); }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  // Waits for the command to end; all it printed.
  std::string Finish() {
    if (thread_.joinable()) thread_.join();
    return out_;
  }
  bool Printed(const std::string& text) {
    std::lock_guard<std::mutex> hold(lock_);
    return out_.find(text) != std::string::npos;
  }

 private:
  std::thread thread_;
  std::mutex lock_;
  std::string out_;
};

// The running screen's channel stored under `key` (a sender's address, a host), or null.
inline MediaChannel* ChannelOf(const std::string& key) {
  VideoScreen* s = VideoScreen::Instance();
  ScreenLock hold(s);
  auto it = s->channels.find(key);
  return it == s->channels.end() ? nullptr : it->second.get();
}

// The running screen's selected channel, or null.
inline MediaChannel* SelectedChannel() {
  VideoScreen* s = VideoScreen::Instance();
  ScreenLock hold(s);
  return s->selected;
}

// A channel of the running screen fed with a clip, as a pulled stream is fed: made under
// the display mutex with the clip's decoder configuration, then every access unit.
inline MediaChannel* FeedClip(const std::string& key, const std::string& caption, const std::string& path) {
  VideoScreen* s = VideoScreen::Instance();
  if (!s) return nullptr;
  const media_test::Clip clip = media_test::ReadClip(path);
  if (clip.packets.empty()) return nullptr;
  MediaChannel* ch = nullptr;
  {
    ScreenLock hold(s);
    auto it = s->channels.find(key);
    if (it == s->channels.end()) {
      auto& owned = s->channels[key];
      owned = std::make_unique<MediaChannel>();
      ch = owned.get();
      ch->caption = caption;
      if (!s->selected) s->selected = ch;
    } else {
      ch = it->second.get();
    }
    if (!InitVideo(ch, clip.config.data(), static_cast<int32_t>(clip.config.size()))) return nullptr;
  }
  const uint32_t before = ch->framesSinceOpen;
  {
    // All at once (the queue holds 64): a sanitized, processor-drawn pass holds the
    // display mutex for seconds, and a push per pass would take minutes.
    ScreenLock hold(s);
    for (const Bytes& p : clip.packets) PushVideo(ch, p.data(), static_cast<uint32_t>(p.size()), VIDEO_UNIT_AVCC);
  }
  // Every packet gives a frame (no B-frames): wait until the last one is out.
  const uint32_t want = before + static_cast<uint32_t>(clip.packets.size());
  if (!WaitFor([&] { return ch->framesSinceOpen >= want; })) return nullptr;
  return ch;
}

// The display window as the shell finds it.
inline HWND DisplayWindow() { return FindWindowRetry(u"SDL_app", u"Lumora"); }
inline bool DisplayShown() {
  HWND w = DisplayWindow();
  return w && IsWindowVisible(w);
}

// Captions the test hands out by key, as the main form's screen list does.
struct Captions {
  std::mutex lock;
  std::map<std::string, std::string> byKey;
  static void Answer(void* data, std::string* caption, const char* key) {
    auto* self = static_cast<Captions*>(data);
    std::lock_guard<std::mutex> hold(self->lock);
    auto it = self->byKey.find(key);
    if (it != self->byKey.end()) *caption = it->second;
  }
  void Set(const std::string& key, const std::string& caption) {
    std::lock_guard<std::mutex> hold(lock);
    byKey[key] = caption;
  }
  CaptionClosure Closure() { return {&Captions::Answer, this}; }
};

// The receiving side's debug log, gathered while the object lives.
class DebugLogCapture {
 public:
  DebugLogCapture() {
    SetDebugLogSink([this](const std::string& t) {
      std::lock_guard<std::mutex> hold(lock_);
      text_ += t;
    });
  }
  ~DebugLogCapture() { SetDebugLogSink(nullptr); }
  DebugLogCapture(const DebugLogCapture&) = delete;
  DebugLogCapture& operator=(const DebugLogCapture&) = delete;
  std::string Text() {
    std::lock_guard<std::mutex> hold(lock_);
    return text_;
  }

 private:
  std::mutex lock_;
  std::string text_;
};

// Runs xdotool against the test's X server.
inline int Xdotool(const std::string& args) { return media_test::Shell("xdotool " + args); }

}  // namespace display_harness

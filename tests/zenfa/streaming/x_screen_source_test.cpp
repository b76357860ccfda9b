// The X screen source under an X server of its own: frames hold what the screen shows (as
// ffmpeg's x11grab reads it), the pointer is drawn in only when asked, frames are paced
// on the clock, the frames go on when the screen changes size (also when it changes and
// changes back between a read and the look that follows it), and the capture goes on
// while other threads of the process open and close X displays, which froze the process
// and the whole X server with a grabbing capture.
//
// The test process and its X server are in IPC namespaces of their own (a server in a
// container, a program in a sandbox), and the server's holds a System V segment under
// the id that the process's first segment gets: a capture that names its segment to the
// server by id has the server copy the screen into that other segment.
#include <gst/app/gstappsink.h>
#include <gtest/gtest.h>

#include <errno.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "common/screen_size.h"
#include "zenfa/display/display_harness.h"
#include "zenfa/streaming/GstHandles.h"
#include "zenfa/streaming/StreamPipelines.h"
#include "zenfa/streaming/XScreenSource.h"

// Last: its macros (None, Bool, Status) would clash with the test framework's names.
#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

namespace {

using namespace streaming;
using display_fixture::Rgb;

constexpr int kWidth = 1920, kHeight = 1080;

// Before any thread starts: each thread keeps the namespace of the thread that made it.
const int ipcApart = unshare(CLONE_NEWIPC) == 0 ? 0 : errno;

// The server starts in a fresh IPC namespace whose first segment (id 0, one frame of the
// screen, white) is made before it.
display_harness::PrivateDesktop* const desktop = [] {
  auto* d = new display_harness::PrivateDesktop(
      "1920x1080", {"unshare", "--ipc", "--", "/usr/bin/python3", LUMORA_SOURCE_DIR "/tests/zenfa/streaming/shm_decoy.py",
                    std::to_string(kWidth * kHeight * 4)});
  ::testing::AddGlobalTestEnvironment(d);
  return d;
}();

struct Frame {
  int width = 0, height = 0;
  GstClockTime pts = GST_CLOCK_TIME_NONE;
  std::string bgrx;
  Rgb At(int x, int y) const {
    const size_t i = (size_t(y) * width + x) * 4;
    if (i + 3 >= bgrx.size()) return {-1, -1, -1};
    return {uint8_t(bgrx[i + 2]), uint8_t(bgrx[i + 1]), uint8_t(bgrx[i])};
  }
};

// A running pipeline of the source into an application sink.
struct Capture {
  explicit Capture(const std::string& properties, const std::string& caps = "") {
    const std::string launch = std::string(XScreenSourceName()) + " " + properties + (caps.empty() ? "" : " ! " + caps) +
                               " ! appsink name=out sync=false max-buffers=4 drop=true";
    ParsedLaunch parsed = ParseLaunch(launch);
    EXPECT_TRUE(parsed.pipeline) << parsed.message;
    pipeline = std::move(parsed.pipeline);
    if (!pipeline) return;
    sink.reset(gst_bin_get_by_name(GST_BIN(pipeline.get()), "out"));
    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
  }
  ~Capture() {
    if (pipeline) gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  }
  // The next frame, or an empty one after 20 s.
  Frame Next() {
    Frame f;
    if (!sink) return f;
    SampleRef sample(gst_app_sink_try_pull_sample(GST_APP_SINK(sink.get()), 20 * GST_SECOND));
    if (!sample) return f;
    GstStructure* s = gst_caps_get_structure(gst_sample_get_caps(sample.get()), 0);
    gst_structure_get_int(s, "width", &f.width);
    gst_structure_get_int(s, "height", &f.height);
    EXPECT_STREQ(gst_structure_get_string(s, "format"), "BGRx");
    GstBuffer* b = gst_sample_get_buffer(sample.get());
    f.pts = GST_BUFFER_PTS(b);
    GstMapInfo map;
    if (gst_buffer_map(b, &map, GST_MAP_READ)) {
      f.bgrx.assign(reinterpret_cast<const char*>(map.data), map.size);
      gst_buffer_unmap(b, &map);
    }
    return f;
  }
  ElementRef pipeline, sink;
};

void Shell(const std::string& command) { ASSERT_EQ(media_test::Shell(command), 0) << command; }

// Pixels within one step of each other (x11grab and the capture read the same pixels).
bool Same(Rgb a, Rgb b) { return std::abs(a.r - b.r) <= 1 && std::abs(a.g - b.g) <= 1 && std::abs(a.b - b.b) <= 1; }

TEST(XScreenSource, FramesHoldTheScreenAsX11GrabReadsIt) {
  gst_init(nullptr, nullptr);
  // The two sides' segments with the same id are different memory.
  ASSERT_EQ(ipcApart, 0) << std::strerror(ipcApart);
  ASSERT_NE(std::filesystem::read_symlink("/proc/self/ns/ipc"),
            std::filesystem::read_symlink("/proc/" + std::to_string(desktop->ServerPid()) + "/ns/ipc"));
  Shell("xsetroot -solid '#1a4a8a'");
  Shell("xdotool mousemove 600 460");
  Capture capture("show-pointer=false");
  Frame first = capture.Next();
  ASSERT_EQ(first.width, kWidth);
  ASSERT_EQ(first.height, kHeight);
  ASSERT_EQ(first.bgrx.size(), size_t(kWidth) * kHeight * 4);
  EXPECT_TRUE(Same(first.At(5, 5), Rgb{0x1a, 0x4a, 0x8a}));
  EXPECT_TRUE(Same(first.At(kWidth - 5, kHeight / 2), Rgb{0x1a, 0x4a, 0x8a}));

  // A screen that is not one colour: a grid of two colours. Frames after the change show
  // it, and x11grab agrees at every point probed.
  Shell("xsetroot -mod 7 5 -fg '#e0f010' -bg '#300060'");
  ASSERT_TRUE(display_harness::WaitFor([&] { return !Same(capture.Next().At(5, 5), Rgb{0x1a, 0x4a, 0x8a}); }, 30));
  Frame ours = capture.Next();
  // x11grab without its own drawing of the pointer, as the capture was asked. It names
  // its segment to the server by id, so it runs in the server's IPC namespace: from ours
  // its frames are the decoy's.
  display_harness::Screenshot theirs{kWidth, kHeight,
                                     media_test::Capture("nsenter --ipc=/proc/" + std::to_string(desktop->ServerPid()) +
                                                         "/ns/ipc ffmpeg -nostdin -v error -f x11grab -draw_mouse 0 -video_size " +
                                                         std::to_string(kWidth) + "x" + std::to_string(kHeight) + " -i " +
                                                         std::getenv("DISPLAY") + " -frames:v 1 -f rawvideo -pix_fmt rgb24 -")};
  ASSERT_EQ(theirs.rgb.size(), size_t(kWidth) * kHeight * 3);
  int grid = 0;
  for (int y = 0; y < kHeight; y += 3)
    for (int x = 0; x < kWidth; x += 5) {
      EXPECT_TRUE(Same(ours.At(x, y), theirs.At(x, y))) << x << "," << y;
      grid += Same(ours.At(x, y), Rgb{0xe0, 0xf0, 0x10});
    }
  EXPECT_GT(grid, 0);  // both colours were there to compare
}

// The pointer (the X server's default cursor, black and white) is drawn into the frames
// at its place when asked, and never otherwise.
TEST(XScreenSource, PointerIsDrawnInOnlyWhenAsked) {
  gst_init(nullptr, nullptr);
  Shell("xsetroot -solid '#808080'");
  Shell("xdotool mousemove 200 150");
  struct Case {
    const char* properties;
    bool drawn;
  };
  for (const Case c : {Case{"show-pointer=false", false}, Case{"show-pointer=true", true}, Case{"", true}}) {
    SCOPED_TRACE(c.properties);
    Capture capture(c.properties);
    Frame f = capture.Next();
    ASSERT_EQ(f.width, kWidth);
    int changedNear = 0, changedFar = 0;
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x)
        if (!Same(f.At(x, y), Rgb{0x80, 0x80, 0x80})) ++((std::abs(x - 200) < 32 && std::abs(y - 150) < 32) ? changedNear : changedFar);
    EXPECT_EQ(changedFar, 0);
    if (c.drawn)
      EXPECT_GT(changedNear, 10);
    else
      EXPECT_EQ(changedNear, 0);
  }
}

// At a fixed rate the frames are stamped one period apart, each on the rate's grid.
TEST(XScreenSource, FramesArePacedAtTheNegotiatedRate) {
  gst_init(nullptr, nullptr);
  struct Case {
    const char* caps;
    int fps;
  };
  for (const Case c : {Case{"video/x-raw,framerate=30/1", 30}, Case{"video/x-raw,framerate=10/1", 10}, Case{"", 30}}) {
    SCOPED_TRACE(c.caps);
    Capture capture("show-pointer=false", c.caps);
    std::vector<GstClockTime> stamps;
    for (int i = 0; i < 8; ++i) stamps.push_back(capture.Next().pts);
    for (size_t i = 0; i < stamps.size(); ++i) {
      ASSERT_NE(stamps[i], GST_CLOCK_TIME_NONE);
      const guint64 n = gst_util_uint64_scale_round(stamps[i], c.fps, GST_SECOND);
      EXPECT_EQ(stamps[i], gst_util_uint64_scale(n, GST_SECOND, c.fps));  // on the rate's grid
      if (i > 0) EXPECT_GE(stamps[i] - stamps[i - 1], GST_SECOND / c.fps);
    }
  }
}

// The screen changes size under a running capture (xrandr, as a user changes the
// resolution): smaller and of another shape, larger, back. The frames go on. Where nothing
// downstream can take another size, each frame keeps the negotiated size with the new
// screen fitted into it, its aspect kept and black around it; where the pipeline can (a
// converter, a sink of any size) the frames take the screen's new size. The screen's
// left three quarters and its last quarter have colours of their own in each phase, so
// the frames show where its columns went.
TEST(XScreenSource, FramesGoOnAcrossChangesOfTheScreensSize) {
  gst_init(nullptr, nullptr);
  struct Restore {
    ~Restore() {
      screen_size::Set(kWidth, kHeight);
      media_test::Shell("xsetroot -solid black");
    }
  } restore;
  struct Phase {
    int width, height;
    Rgb left, right;
  };
  // The capture starts on a screen of 1280 x 720.
  constexpr int kStartWidth = 1280, kStartHeight = 720;
  const Phase phases[] = {{1024, 768, {0x30, 0xb0, 0x40}, {0xe0, 0xd0, 0x20}},
                          {1920, 1080, {0x80, 0x20, 0xa0}, {0x20, 0xc0, 0xc0}},
                          {1280, 720, {0xd0, 0x30, 0x30}, {0x20, 0x40, 0xc0}}};
  auto hex = [](Rgb c) {
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", c.r, c.g, c.b);
    return std::string(text);
  };
  // Colours within a few steps (the fitted frames are scaled bilinearly).
  auto near = [](Rgb a, Rgb b) { return std::abs(a.r - b.r) <= 6 && std::abs(a.g - b.g) <= 6 && std::abs(a.b - b.b) <= 6; };
  const Rgb black{0, 0, 0};
  for (const bool fixedSize : {true, false}) {
    SCOPED_TRACE(fixedSize ? "negotiated size kept" : "size followed");
    ASSERT_TRUE(screen_size::Set(kStartWidth, kStartHeight));
    ASSERT_TRUE(media_test::Shell("xsetroot -solid '#404040'") == 0);
    Capture capture("show-pointer=false", fixedSize ? "video/x-raw,width=1280,height=720" : "");
    ASSERT_EQ(capture.Next().width, kStartWidth);
    for (const Phase& p : phases) {
      SCOPED_TRACE(testing::Message() << p.width << "x" << p.height);
      ASSERT_TRUE(screen_size::Set(p.width, p.height));
      ASSERT_TRUE(screen_size::PaintColumns(p.width, p.width * 3 / 4, hex(p.left), hex(p.right)));
      // Where the screen lies in the frame: all of it at the screen's own size, or
      // fitted into the negotiated one.
      int x0 = 0, y0 = 0, w = p.width, h = p.height;
      if (fixedSize) {
        w = std::min(kStartWidth, p.width * kStartHeight / p.height);
        h = std::min(kStartHeight, p.height * kStartWidth / p.width);
        x0 = (kStartWidth - w) / 2;
        y0 = (kStartHeight - h) / 2;
      }
      const int fw = fixedSize ? kStartWidth : p.width, fh = fixedSize ? kStartHeight : p.height;
      Frame f;
      const bool shown = display_harness::WaitFor(
          [&] {
            f = capture.Next();
            return f.width == fw && f.height == fh && near(f.At(x0 + w / 8, y0 + h / 2), p.left) &&
                   near(f.At(x0 + w * 7 / 8, y0 + h / 2), p.right);
          },
          30);
      ASSERT_TRUE(shown) << "last frame " << f.width << "x" << f.height;
      ASSERT_EQ(f.bgrx.size(), size_t(fw) * fh * 4);
      // Across the middle row: both colours where the screen's columns went, black beside it.
      int wrong = 0;
      for (int x = 0; x < fw; x += 7) {
        const int column = (x - x0) * p.width / w;  // the screen's column under x
        const Rgb got = f.At(x, y0 + h / 2);
        if (std::abs(column - p.width * 3 / 4) <= 3 || std::abs(x - x0) <= 2 || std::abs(x - x0 - w) <= 2) continue;
        const Rgb want = x < x0 || x >= x0 + w ? black : column < p.width * 3 / 4 ? p.left : p.right;
        if (!near(got, want) && wrong++ < 5)
          ADD_FAILURE() << "x " << x << ": " << got.r << "," << got.g << "," << got.b;
      }
      EXPECT_EQ(wrong, 0);
      // And down the middle: black above and below only where the shape asks for it.
      const Rgb top = f.At(x0 + w / 8, 1), bottom = f.At(x0 + w / 8, fh - 2);
      EXPECT_TRUE(near(top, y0 > 2 ? black : p.left)) << top.r << "," << top.g << "," << top.b;
      EXPECT_TRUE(near(bottom, y0 > 2 ? black : p.left)) << bottom.r << "," << bottom.g << "," << bottom.b;
    }
  }
}

// The screen goes to another size and back within a moment (as a driver may while it
// tries a mode): a read can fail at the other size while the look at the root that
// follows finds the size it had. The read is tried once more and the frames go on. A
// connection of the test flips the root between two sizes, at the other one for no more
// than a few tenths of a millisecond, under a capture reading 1000 times a second; the
// output's mode lies inside both sizes, which RandR asks of a screen. Before the capture
// kept reading, one in about twenty flips ended its stream.
TEST(XScreenSource, FramesGoOnWhenTheScreenChangesSizeAndBackBetweenAReadAndTheLook) {
  gst_init(nullptr, nullptr);
  struct Restore {
    ~Restore() { screen_size::Set(kWidth, kHeight); }
  } restore;
  constexpr int kModeWidth = 320, kModeHeight = 240, kWide = 640, kHigh = 480;
  ASSERT_TRUE(screen_size::Set(kModeWidth, kModeHeight));
  Display* x = XOpenDisplay(nullptr);
  ASSERT_NE(x, nullptr);
  static std::atomic<int> refused{0};
  XErrorHandler before = XSetErrorHandler([](Display*, XErrorEvent*) {
    ++refused;
    return 0;
  });
  const Window root = DefaultRootWindow(x);
  auto resize = [&](int width, int height) {
    XRRSetScreenSize(x, root, width, height, width * 254 / 960, height * 254 / 960);
  };
  resize(kWide, kHigh);
  XSync(x, False);
  {
    Capture capture("show-pointer=false", "video/x-raw,width=640,height=480,framerate=1000/1");
    ASSERT_EQ(capture.Next().width, kWide);
    BusRef bus(gst_element_get_bus(capture.pipeline.get()));
    for (int i = 0; i < 100; ++i) {
      // The test holds the server while the capture's next read comes in, so that read
      // meets the other size; the size is back (after 0 to 0.27 ms) before or after the
      // capture, told of its failed read, has looked at the root.
      XGrabServer(x);
      XSync(x, False);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      resize(kModeWidth, kModeHeight);
      XUngrabServer(x);
      XFlush(x);
      const auto back = std::chrono::steady_clock::now() + std::chrono::microseconds((i % 10) * 30);
      while (std::chrono::steady_clock::now() < back) {
      }
      resize(kWide, kHigh);
      XSync(x, False);
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
      if (GstMessage* m = gst_bus_pop_filtered(bus.get(), GST_MESSAGE_ERROR)) {
        GError* e = nullptr;
        gst_message_parse_error(m, &e, nullptr);
        ADD_FAILURE() << "after " << i + 1 << " changes: " << (e ? e->message : "?");
        g_clear_error(&e);
        gst_message_unref(m);
        break;
      }
    }
    const Frame f = capture.Next();
    EXPECT_EQ(f.width, kWide);
    EXPECT_EQ(f.height, kHigh);
  }
  XSetErrorHandler(before);
  XCloseDisplay(x);
  EXPECT_EQ(refused, 0);
}

// Threads of the same process open and close X displays while the capture runs fast.
// libX11 holds its process-wide lock while a new connection waits for the server's
// welcome; a capture that grabbed the server and then needed that lock froze both, and
// the server with them. Both sides must get through, bounded by a time-out.
TEST(XScreenSource, CaptureGoesOnWhileOtherThreadsOpenDisplays) {
  gst_init(nullptr, nullptr);
  XInitThreads();  // as libX11 does by itself since 1.8, and as toolkits ask for
  Capture capture("show-pointer=true", "video/x-raw,framerate=120/1");
  ASSERT_GT(capture.Next().width, 0);
  std::atomic<int> opened{0}, failed{0};
  // One opener: libXext's look-up of a display is not safe between threads that open
  // and close displays at the same time, whatever the capture does.
  std::thread opener([&] {
    for (int i = 0; i < 300; ++i) {
      Display* d = XOpenDisplay(nullptr);
      if (d) {
        // Using the capture's extensions on another display, as the SDL window does,
        // makes libXext look its displays up under the global lock.
        int event, error, major, minor;
        Bool pixmaps;
        XShmQueryVersion(d, &major, &minor, &pixmaps);
        XFixesQueryExtension(d, &event, &error);
        XSync(d, 0);
        XCloseDisplay(d);
      } else {
        ++failed;
      }
      ++opened;
    }
  });
  std::atomic<int> frames{0};
  std::thread reader([&] {
    while (opened < 300 && capture.Next().width > 0) ++frames;
  });
  const bool done = display_harness::WaitFor([&] { return opened == 300; }, 60);
  if (!done) {
    // Frozen: the joins below would never return, and the X server is stuck too.
    ADD_FAILURE() << "displays opened: " << opened << " frames: " << frames;
    std::_Exit(1);
  }
  opener.join();
  reader.join();
  EXPECT_GT(frames, 0);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(media_test::Shell("timeout 20 xdpyinfo >/dev/null"), 0);
}

}  // namespace

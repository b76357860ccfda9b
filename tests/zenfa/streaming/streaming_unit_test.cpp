// The URL parser, the launch descriptions (Windows texts and their local forms), the frame
// probe and the server's size and bitrate rules.
#include <gtest/gtest.h>
#include <gst/gst.h>

#include <cstdlib>

#include "zenfa/streaming/FrameProbe.h"
#include "zenfa/streaming/RtspServer.h"
#include "zenfa/streaming/rtsp/RtspUrl.h"
#include "zenfa/streaming/StreamLog.h"
#include "zenfa/streaming/StreamPipelines.h"
#include "zenfa/streaming/XScreenSource.h"

using namespace streaming;

namespace {

TEST(RtspUrlParse, SplitsHostPortPathAndUserInformation) {
  struct Case {
    const char* given;
    const char* normalised;
    const char* userInfo;
    const char* host;
    bool ipv6;
    int port;
    const char* path;
  };
  const Case cases[] = {
      {"rtsp://10.1.1.2/", "rtsp://10.1.1.2/", "", "10.1.1.2", false, 0, "/"},
      {"rtsp://10.1.1.2:5000/app", "rtsp://10.1.1.2:5000/app", "", "10.1.1.2", false, 5000, "/app"},
      {"rtsp://10.1.1.2:0/", "rtsp://10.1.1.2:0/", "", "10.1.1.2", false, 0, "/"},
      {"10.1.1.2:8554", "rtsp://10.1.1.2:8554", "", "10.1.1.2", false, 8554, "/"},
      {"10.0.0.5:8554/live.sdp", "rtsp://10.0.0.5:8554/live.sdp", "", "10.0.0.5", false, 8554, "/live.sdp"},
      {"rtsp://user:pa:ss@cam.local:554/a/b", "rtsp://user:pa:ss@cam.local:554/a/b", "user:pa:ss", "cam.local", false,
       554, "/a/b"},
      {"rtsp://a@b@host/x", "rtsp://a@b@host/x", "a@b", "host", false, 0, "/x"},
      {"rtsp://[::1]:8554/live.sdp", "rtsp://[::1]:8554/live.sdp", "", "::1", true, 8554, "/live.sdp"},
      {"rtsp://u:p@[fe80::1:2]/", "rtsp://u:p@[fe80::1:2]/", "u:p", "fe80::1:2", true, 0, "/"},
      {"rtsp://host:65535", "rtsp://host:65535", "", "host", false, 65535, "/"},
      {"rtsp://host:/x", "rtsp://host:/x", "", "host", false, 0, "/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    RtspUrl u;
    ASSERT_EQ(ParseRtspUrl(c.given, u), UrlFault::None);
    EXPECT_EQ(u.normalised, c.normalised);
    EXPECT_EQ(u.userInfo, c.userInfo);
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.ipv6, c.ipv6);
    EXPECT_EQ(u.port, c.port);
    EXPECT_EQ(u.path, c.path);
  }
}

TEST(RtspUrlParse, RefusesWhatMustNotReachARequestLineOrALookUp) {
  std::string longUrl = "rtsp://h/" + std::string(kMaxRtspUrlBytes, 'a');
  std::string atLimit = "rtsp://h/" + std::string(kMaxRtspUrlBytes - 9, 'a');
  struct Case {
    std::string given;
    UrlFault fault;
  };
  const Case cases[] = {
      {"rtsp://host/a\r\nX-Injected: 1", UrlFault::ControlCharacter},
      {std::string("rtsp://host/\0x", 14), UrlFault::ControlCharacter},
      {"rtsp://host/\x7f", UrlFault::ControlCharacter},
      {"rtsp://host/\tx", UrlFault::ControlCharacter},
      {"rtsp://ho st/", UrlFault::Blank},
      {"rtsp://host/ live.sdp", UrlFault::Blank},
      {longUrl, UrlFault::TooLong},
      {"rtsp://", UrlFault::EmptyHost},
      {"rtsp:///live.sdp", UrlFault::EmptyHost},
      {"rtsp://:8554/", UrlFault::EmptyHost},
      {"rtsp://user@/x", UrlFault::EmptyHost},
      {"rtsp://[]:8554/", UrlFault::EmptyHost},
      {"rtsp://[::1/", UrlFault::BadHost},
      {"rtsp://[::1]x/", UrlFault::BadHost},
      {"rtsp://[host]/", UrlFault::BadHost},
      {"rtsp://ho%st/", UrlFault::BadHost},
      {"rtsp://host:65536/", UrlFault::BadPort},
      {"rtsp://host:-5/", UrlFault::BadPort},
      {"rtsp://host:12ab/", UrlFault::BadPort},
      {"rtsp://host:1:2/", UrlFault::BadPort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    RtspUrl u;
    EXPECT_EQ(ParseRtspUrl(c.given, u), c.fault);
    EXPECT_TRUE(u.host.empty());
  }
  RtspUrl u;
  EXPECT_EQ(ParseRtspUrl(atLimit, u), UrlFault::None);
}

TEST(RtspUrlParse, LogFormHidesUserInformation) {
  EXPECT_EQ(UrlForLog("rtsp://user:secret@10.0.0.1:554/x@y"), "rtsp://***@10.0.0.1:554/x@y");
  EXPECT_EQ(UrlForLog("rtsp://10.0.0.1/live.sdp"), "rtsp://10.0.0.1/live.sdp");
  EXPECT_EQ(UrlForLog("a:b@host"), "***@host");
}

TEST(RtspUrlParse, RefusedUrlLogFormIsCutHiddenAndPrintable) {
  struct Case {
    std::string given;
    std::string logged;
  };
  const std::string longPath(300, 'p');
  const Case cases[] = {
      {"rtsp://10.0.0.5 /live.sdp", "rtsp://10.0.0.5 /live.sdp"},
      {"rtsp://a/\r\nRTSP/1.0 200 OK\x1b[0m\x7f", "rtsp://a/??RTSP/1.0 200 OK?[0m?"},
      {"rtsp://u:pw@h/\t", "rtsp://***@h/?"},
      {"rtsp://h/" + longPath, "rtsp://h/" + longPath.substr(0, kLoggedUrlBytes - 9) + "..."},
      {"rtsp://h/" + longPath.substr(0, kLoggedUrlBytes - 9), "rtsp://h/" + longPath.substr(0, kLoggedUrlBytes - 9)},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(RefusedUrlForLog(c.given), c.logged) << c.given.size();
}

TEST(LaunchDescriptions, WindowsTextsAreExact) {
  EXPECT_EQ(ServerLaunchQsv(1364, 766, 8000),
            "( d3d11screencapturesrc name=screencap monitor-index=-1 show-cursor=true do-timestamp=true ! "
            "d3d11convert ! video/x-raw(memory:D3D11Memory),format=NV12,width=1364,height=766,framerate=30/1 ! "
            "qsvh264enc bitrate=8000 gop-size=60 low-latency=true ! h264parse ! rtph264pay name=pay0 pt=96 "
            "config-interval=-1 )");
  EXPECT_EQ(ServerLaunchX264(3840, 2160, 10000),
            "( d3d11screencapturesrc name=screencap monitor-index=-1 show-cursor=true do-timestamp=true ! "
            "d3d11convert ! video/x-raw(memory:D3D11Memory),format=NV12,width=3840,height=2160,framerate=30/1 ! "
            "d3d11download ! video/x-raw,format=NV12 ! queue max-size-buffers=1 leaky=downstream ! x264enc "
            "speed-preset=fast tune=zerolatency sliced-threads=false threads=1 rc-lookahead=0 sync-lookahead=0 "
            "aud=false bitrate=10000 key-int-max=30 ref=1 bframes=0 ! h264parse ! rtph264pay name=pay0 pt=96 "
            "config-interval=-1 )");
  EXPECT_EQ(PusherLaunchQsv(3840, 2160, 30, 20000),
            "d3d11screencapturesrc name=screencap monitor-index=-1 show-cursor=true crop-width=0 crop-height=0 "
            "capture-api=wgc do-timestamp=true ! d3d11convert ! "
            "video/x-raw(memory:D3D11Memory),format=NV12,width=3840,height=2160,framerate=30/1 ! queue "
            "max-size-buffers=1 leaky=downstream ! qsvh264enc bitrate=20000 gop-size=30 low-latency=true ! "
            "h264parse ! video/x-h264,stream-format=avc,alignment=au ! rtph264pay name=pay mtu=1400 pt=96 "
            "config-interval=-1 aggregate-mode=0 ! appsink name=rtpsink max-buffers=64 drop=false sync=false");
  EXPECT_EQ(PusherLaunchX264(2560, 1440, 25),
            "d3d11screencapturesrc name=screencap monitor-index=-1 show-cursor=true crop-width=0 crop-height=0 "
            "capture-api=wgc do-timestamp=true ! d3d11convert ! "
            "video/x-raw(memory:D3D11Memory),format=NV12,width=2560,height=1440,framerate=25/1 ! d3d11download ! "
            "video/x-raw,format=NV12 ! queue max-size-buffers=1 leaky=downstream ! x264enc speed-preset=fast "
            "tune=zerolatency sliced-threads=false threads=1 rc-lookahead=0 sync-lookahead=0 aud=false "
            "bitrate=10000 key-int-max=30 ref=1 bframes=0 ! h264parse ! "
            "video/x-h264,stream-format=avc,alignment=au,profile=baseline ! rtph264pay name=pay mtu=1400 pt=96 "
            "config-interval=-1 aggregate-mode=0 ! appsink name=rtpsink max-buffers=64 drop=false sync=false");
  EXPECT_STREQ(kPreviewLaunch,
               "d3d11screencapturesrc capture-api=wgc monitor-index=-1 show-border=true show-cursor=true ! "
               "d3d11download ! video/x-raw, format=BGRA ! appsink name=sink caps=\"video/x-raw, format=BGRA\"");
  EXPECT_STREQ(kQsvProbeLaunch,
               "videotestsrc num-buffers=2 ! video/x-raw,format=NV12,width=64,height=64,framerate=30/1 ! "
               "qsvh264enc ! fakesink");
}

// The local forms keep everything after the conversion, capture the X screen with our own
// source (or a live test source without a display), parse without error for x264, and
// fail to parse for Quick Sync, whose encoder this platform lacks.
TEST(LaunchDescriptions, LocalFormsParseForX264AndFailForQuickSync) {
  gst_init(nullptr, nullptr);
  struct Case {
    Pipeline which;
    std::string windows;
    bool parses;
    const char* keeps;
  };
  const Case cases[] = {
      {Pipeline::Server, ServerLaunchX264(640, 360, 8000), true, "x264enc speed-preset=fast"},
      {Pipeline::Server, ServerLaunchQsv(640, 360, 8000), false, "qsvh264enc bitrate=8000"},
      {Pipeline::Pusher, PusherLaunchX264(640, 360, 30), true, "appsink name=rtpsink"},
      {Pipeline::Pusher, PusherLaunchQsv(640, 360, 30, 8000), false, "qsvh264enc bitrate=8000 gop-size=30"},
      {Pipeline::Preview, kPreviewLaunch, true, "appsink name=sink caps=\"video/x-raw, format=BGRA\""},
  };
  const char* display = std::getenv("DISPLAY");
  std::string savedDisplay = display ? display : "";
  for (int withDisplay = 0; withDisplay < 2; ++withDisplay) {
    if (withDisplay)
      setenv("DISPLAY", savedDisplay.empty() ? ":0" : savedDisplay.c_str(), 1);
    else
      unsetenv("DISPLAY");
    for (const Case& c : cases) {
      std::string local = LocalLaunch(c.which, c.windows);
      SCOPED_TRACE(local);
      EXPECT_EQ(local.find("d3d11"), std::string::npos);
      EXPECT_NE(local.find(c.keeps), std::string::npos);
      EXPECT_NE(local.find(withDisplay ? XScreenSourceName() : "videotestsrc is-live=true"), std::string::npos);
      if (c.which != Pipeline::Preview) {
        EXPECT_NE(local.find("name=screencap"), std::string::npos);
        EXPECT_NE(local.find("videoconvert ! videoscale ! video/x-raw,format=NV12,pixel-aspect-ratio=1/1,width=640,height=360"),
                  std::string::npos);
      }
      ParsedLaunch parsed = ParseLaunch(local);
      EXPECT_EQ(bool(parsed.pipeline), c.parses) << parsed.message;
      EXPECT_EQ(parsed.hadError, !c.parses) << parsed.message;
      if (!c.parses) EXPECT_NE(parsed.message.find("qsvh264enc"), std::string::npos);
    }
  }
  if (display)
    setenv("DISPLAY", savedDisplay.c_str(), 1);
  else
    unsetenv("DISPLAY");
}

TEST(FrameProbe, PassesAtMostOneBufferPerInterval) {
  const uint64_t none = GST_CLOCK_TIME_NONE;
  struct Step {
    uint64_t pts;
    bool passes;
  };
  // interval 29,999,999 ns, times in ns
  const Step steps[] = {
      {none, true},                  // unstamped: passes, state unchanged
      {0, true},                     // first stamp
      {16666666, false},             // 60 fps: every other one goes
      {29999998, false},             // just inside the interval
      {29999999, true},              // exactly one interval later
      {29999999, false},             // the same time again
      {1000, true},                  // before `last`: a restarted clock passes
      {1000 + 29999998, false},
      {none, true},
      {1000 + 40000000, true},
  };
  FrameProbeState state{29999999, none};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.pts);
    EXPECT_EQ(FramePasses(state, s.pts), s.passes);
  }
}

// A 60 fps source through the probe, as installed on the capture element, keeps every
// other frame.
TEST(FrameProbe, SixtyFramesPerSecondSourceIsCappedToThirty) {
  gst_init(nullptr, nullptr);
  ParsedLaunch p = ParseLaunch(
      "videotestsrc name=screencap num-buffers=120 ! video/x-raw,width=64,height=64,framerate=60/1 ! "
      "fakesink name=out signal-handoffs=true sync=false");
  ASSERT_TRUE(p.pipeline);
  ASSERT_TRUE(InstallFrameProbe(p.pipeline.get(), 29999999, [](GstPad*, GstPadProbeInfo* info, gpointer s) {
    return FrameProbe(info, static_cast<FrameProbeState*>(s));
  }));
  int passed = 0;
  ElementRef sink(gst_bin_get_by_name(GST_BIN(p.pipeline.get()), "out"));
  g_signal_connect(sink.get(), "handoff", G_CALLBACK(+[](GstElement*, GstBuffer*, GstPad*, gpointer n) {
                     ++*static_cast<int*>(n);
                   }),
                   &passed);
  gst_element_set_state(p.pipeline.get(), GST_STATE_PLAYING);
  BusRef bus(gst_element_get_bus(p.pipeline.get()));
  GstMessage* m = gst_bus_timed_pop_filtered(bus.get(), 60 * GST_SECOND,
                                             GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(GST_MESSAGE_TYPE(m), GST_MESSAGE_EOS);
  gst_message_unref(m);
  gst_element_set_state(p.pipeline.get(), GST_STATE_NULL);
  EXPECT_EQ(passed, 60);

  ParsedLaunch none = ParseLaunch("videotestsrc ! fakesink");
  EXPECT_FALSE(InstallFrameProbe(none.pipeline.get(), 1, nullptr));
}

TEST(ServerEncoding, EvenSizeAndBitrateByScreenSize) {
  struct Case {
    int w, h;
    ServerEncoding expected;
  };
  const Case cases[] = {
      {1365, 767, {1364, 766, 8000, 8000}},   {3840, 2160, {3840, 2160, 20000, 10000}},
      {3840, 1600, {3840, 1600, 8000, 8000}}, {2560, 1440, {2560, 1440, 8000, 8000}},
      {3841, 2161, {3840, 2160, 20000, 10000}}, {1, 1, {0, 0, 8000, 8000}},
  };
  for (const Case& c : cases) {
    ServerEncoding e = ServerEncodingFor(c.w, c.h);
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    EXPECT_EQ(e.width, c.expected.width);
    EXPECT_EQ(e.height, c.expected.height);
    EXPECT_EQ(e.qsvBitrate, c.expected.qsvBitrate);
    EXPECT_EQ(e.x264Bitrate, c.expected.x264Bitrate);
  }
}

}  // namespace

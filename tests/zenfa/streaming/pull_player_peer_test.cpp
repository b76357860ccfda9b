// The pull player against a real GStreamer RTSP server (rtsp_peer.py): streams decoded in
// the host's channel, reconnects, retry rhythm, refused codecs and URLs, credentials,
// time-outs, prompt stops, and a display that goes away or is replaced under a stream.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>

#include "common/run_command.h"
#include "win32/win32_testing.h"
#include "zenfa/display/screen/PullChannel.h"
#include "zenfa/display/screen/VideoScreen.h"
#include "zenfa/display/display_harness.h"
#include "zenfa/streaming/RtspPlayer.h"
#include "zenfa/streaming/rtsp_peer.h"
#include "zenfa/streaming/streaming_test_util.h"

namespace {

using streaming_test::Child;
using streaming_test::RtspPeer;

// Each test process gets its own X server and its own data folder, so its display and
// its "RtspPlayer.log" meet no other test's.
class PrivateDataFolder : public ::testing::Environment {
 public:
  void SetUp() override {
    char dir[] = "/tmp/lumora-pull-data.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    setenv("PROGRAMDATA", dir, 1);
    // The display opens SDL audio too; nothing is played, and a sound server started on
    // demand must not hold up the display's start.
    setenv("SDL_AUDIODRIVER", "dummy", 1);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

 private:
  std::string dir_;
};
[[maybe_unused]] ::testing::Environment* const desktop =
    ::testing::AddGlobalTestEnvironment(new display_harness::PrivateDesktop);
[[maybe_unused]] ::testing::Environment* const dataFolder =
    ::testing::AddGlobalTestEnvironment(new PrivateDataFolder);

constexpr const char* kLog = "RtspPlayer.log";

struct LogLine {
  uint32_t tick = 0;
  std::string text;
};

std::vector<LogLine> PlayerLog() {
  std::vector<LogLine> lines;
  static const std::regex form("\\[(\\d+)\\] (.*)");
  for (const std::string& l : streaming_test::LogLines(kLog)) {
    std::smatch m;
    if (std::regex_match(l, m, form)) lines.push_back({static_cast<uint32_t>(std::stoul(m[1])), m[2]});
    else lines.push_back({0, "(malformed) " + l});
  }
  return lines;
}

std::vector<LogLine> LinesWith(const std::string& text) {
  std::vector<LogLine> out;
  for (const LogLine& l : PlayerLog())
    if (l.text.find(text) != std::string::npos) out.push_back(l);
  return out;
}

bool WaitForLines(const std::string& text, size_t count = 1, double seconds = 60) {
  return streaming_test::WaitFor([&] { return LinesWith(text).size() >= count; }, seconds);
}

std::string LogText() {
  std::string all;
  for (const LogLine& l : PlayerLog()) all += l.text + "\n";
  return all;
}

// Frames decoded in the channel of `key` since its decoder opened; -1 without a channel.
int64_t Frames(const std::string& key) {
  ScreenUse use;
  if (!use) return -1;
  ScreenLock hold(use.get());
  auto it = use.get()->channels.find(key);
  return it == use.get()->channels.end() ? -1 : static_cast<int64_t>(it->second->framesSinceOpen.load());
}

std::string CaptionOf(const std::string& key) {
  ScreenUse use;
  if (!use) return "";
  ScreenLock hold(use.get());
  auto it = use.get()->channels.find(key);
  return it == use.get()->channels.end() ? "" : it->second->caption;
}

size_t ChannelCount() {
  ScreenUse use;
  if (!use) return 0;
  ScreenLock hold(use.get());
  return use.get()->channels.size();
}

bool WaitForFrames(const std::string& key, int64_t frames, double seconds = 60) {
  return streaming_test::WaitFor([&] { return Frames(key) >= frames; }, seconds);
}

std::u16string U16(const std::string& s) { return Utf8ToUtf16(s); }

std::string Url(int port, const std::string& path = "/live.sdp", const std::string& host = "127.0.0.1") {
  return "rtsp://" + host + ":" + std::to_string(port) + path;
}

// A loopback port nobody listens on.
int ClosedPort() {
  int port = 0;
  const int fd = streaming_test::Listen(0, &port);
  close(fd);
  return port;
}

void MainFormCaption(void*, std::string* caption, const char* key) {
  if (std::string(key) == "127.0.0.1") *caption = "3 组";
}

class PullPlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LastCloseTick.Clear();
    streaming_test::ClearLog(kLog);
  }
  void TearDown() override {
    PullStop(false);
    WaitPullThreadsEnded();
    VideoScreen::Stop();
    win32_testing::ResetClock();
  }
  // The display as the main form opens it before it pulls.
  static void OpenDisplay() { VideoScreen::StartDisplay(1280, 720, {}, {&MainFormCaption, nullptr}); }
  // The live stream of `peer` pulled into a display and decoding; its URL in *url.
  static void PullFrom(const RtspPeer& peer, std::string* url) {
    ASSERT_GT(peer.port(), 0);
    OpenDisplay();
    *url = Url(peer.port());
    ASSERT_TRUE(PullStart({U16(*url)}));
    ASSERT_TRUE(WaitForFrames("127.0.0.1", 10)) << LogText();
  }
};

TEST_F(PullPlayerTest, StreamIsDecodedInTheChannelOfItsHost) {
  RtspPeer peer;
  ASSERT_GT(peer.port(), 0);
  OpenDisplay();
  // Without the scheme: "rtsp://" is put in front.
  ASSERT_TRUE(PullStart({U16("127.0.0.1:" + std::to_string(peer.port()) + "/live.sdp")}));
  EXPECT_TRUE(IsPulling());
  ASSERT_TRUE(WaitForFrames("127.0.0.1", 30)) << LogText();
  EXPECT_EQ(CaptionOf("127.0.0.1"), "3 组");
  const std::string url = Url(peer.port());
  EXPECT_EQ(LinesWith("pull thread started for " + url).size(), 1u) << LogText();
  EXPECT_EQ(LinesWith("connected: " + url + " (software)").size(), 1u) << LogText();
  // FFmpeg's RTSP client hands H.264 over with start codes.
  EXPECT_EQ(LinesWith("payload format: Annex-B " + url).size(), 1u) << LogText();

  // The display was opened display-only: stopping the pull closes it.
  PullStop(false);
  EXPECT_FALSE(IsPulling());
  EXPECT_FALSE(VideoScreen::IsRunning());
  EXPECT_EQ(LinesWith("display-only VideoScreen stopped with PullStop").size(), 1u);
  EXPECT_EQ(PlayerLog().back().text, "PullStop done");
}

// How many packets FFmpeg's RTSP reader hands over for the first picture of a stream: the
// leading packets without a time stamp or with the first one.
int PacketsOfFirstPicture(const std::string& url) {
  const std::string out = media_test::Capture("ffprobe -v error -rtsp_transport tcp -show_entries packet=pts -of "
                                              "csv=p=0 -read_intervals %+#24 " + url);
  std::istringstream lines(out);
  std::string line, first;
  int count = 0;
  while (std::getline(lines, line)) {
    if (line == "N/A" && first.empty()) {
      ++count;
    } else if (first.empty() || line == first) {
      first = line;
      ++count;
    } else {
      break;
    }
  }
  return count;
}

// A stream whose pictures come in several slices, as x264 makes them with sliced threads
// and FFmpeg's RTSP reader hands each slice of a key frame over as a packet of its own,
// is shown whole: the bars on the screen are those that ffmpeg decodes from the same
// stream when told that packets may end inside a picture, over the tile's whole height,
// with no grey band.
TEST_F(PullPlayerTest, PicturesOfSeveralSlicesAreShownWhole) {
  RtspPeer peer;
  ASSERT_GT(peer.port(), 0);
  const std::string url = Url(peer.port(), "/sliced");
  ASSERT_GT(PacketsOfFirstPicture(url), 2) << "the stream does not show the case: its pictures come whole";
  OpenDisplay();
  ASSERT_TRUE(PullStart({U16(url)}));
  ASSERT_TRUE(WaitForFrames("127.0.0.1", 30)) << LogText();
  ChannelRect tile;
  ASSERT_TRUE(streaming_test::WaitFor([&] {
    ScreenUse use;
    if (!use) return false;
    ScreenLock hold(use.get());
    auto it = use.get()->channels.find("127.0.0.1");
    if (it == use.get()->channels.end()) return false;
    tile = it->second->rect;
    return tile.w > 0 && tile.h > 0 && display_harness::DisplayShown();
  }, 60));
  // ffmpeg's own picture of the stream at the tile's size.
  const std::string reference = media_test::Capture(
      "ffmpeg -nostdin -v error -flags2 +chunks -rtsp_transport tcp -i " + url + " -frames:v 1 -vf scale=" +
      std::to_string(tile.w) + ":" + std::to_string(tile.h) + " -f rawvideo -pix_fmt rgb24 -");
  ASSERT_EQ(reference.size(), size_t(tile.w) * tile.h * 3);
  const auto at = [&](int x, int y) {
    const size_t i = (size_t(y) * tile.w + x) * 3;
    return display_fixture::Rgb{uint8_t(reference[i]), uint8_t(reference[i + 1]), uint8_t(reference[i + 2])};
  };
  // Points of the picture whose neighbourhood is of one colour (away from the bars'
  // edges), over the whole height, so that each of the eight slices' bands is read; the
  // caption (at most 240 x 40 at the tile's top left) left out.
  std::vector<std::pair<int, int>> points;
  for (int y = 8; y < tile.h - 8; y += tile.h / 48)
    for (int x = 8; x < tile.w - 8; x += tile.w / 28) {
      if (x < 250 && y < 50) continue;
      bool flat = true;
      for (int dy = -6; dy <= 6 && flat; dy += 2)
        for (int dx = -6; dx <= 6 && flat; dx += 2) flat = display_fixture::Near(at(x + dx, y + dy), at(x, y), 4);
      if (flat) points.emplace_back(x, y);
    }
  ASSERT_GT(points.size(), 500u);
  // Give the display a few frames more, then read the screen.
  const int64_t shown = Frames("127.0.0.1");
  ASSERT_TRUE(WaitForFrames("127.0.0.1", shown + 10)) << LogText();
  const display_harness::Screenshot screen = display_harness::Grab();
  int wrong = 0;
  for (auto [x, y] : points) {
    const display_fixture::Rgb want = at(x, y), got = screen.At(tile.x + x, tile.y + y);
    if (!display_fixture::Near(got, want, 40) && ++wrong <= 10)
      ADD_FAILURE() << "at " << x << "," << y << ": screen " << got.r << "," << got.g << "," << got.b << " ffmpeg "
                    << want.r << "," << want.g << "," << want.b;
  }
  EXPECT_EQ(wrong, 0) << "of " << points.size() << " points";
}

TEST_F(PullPlayerTest, ServerStoppedAndRestartedGivesDisconnectedThenAReconnect) {
  auto peer = std::make_unique<RtspPeer>();
  const int port = peer->port();
  std::string url;
  ASSERT_NO_FATAL_FAILURE(PullFrom(*peer, &url));

  peer->Kill();
  ASSERT_TRUE(WaitForLines("disconnected: " + url + ", reconnect in 1s")) << LogText();
  EXPECT_TRUE(streaming_test::WaitFor([] { return Frames("127.0.0.1") == -1; }, 30));
  ASSERT_TRUE(WaitForLines("open failed " + url)) << LogText();
  EXPECT_TRUE(IsPulling());

  peer = std::make_unique<RtspPeer>("--port " + std::to_string(port));
  ASSERT_EQ(peer->port(), port);
  ASSERT_TRUE(WaitForLines("connected: " + url, 2)) << LogText();
  EXPECT_TRUE(WaitForFrames("127.0.0.1", 10)) << LogText();
  EXPECT_EQ(CaptionOf("127.0.0.1"), "3 组");
}

TEST_F(PullPlayerTest, ClosedPortIsRetriedAfterOneTwoThreeThenThreeSeconds) {
  // The waits run by the tick count: with the clock frozen the test moves it itself.
  win32_testing::FreezeClock(0x100000000ull - 2500);  // across the 32-bit wrap
  OpenDisplay();
  const std::string url = Url(ClosedPort());
  ASSERT_TRUE(PullStart({U16(url)}));
  const uint32_t delays[] = {1000, 2000, 3000, 3000, 3000};
  for (size_t i = 0; i < std::size(delays); ++i) {
    ASSERT_TRUE(WaitForLines("open failed " + url, i + 1)) << LogText();
    const std::vector<LogLine> tries = LinesWith("open failed " + url);
    ASSERT_EQ(tries.size(), i + 1) << "a retry came before its time\n" << LogText();
    EXPECT_NE(tries[i].text.find(", retry in " + std::to_string(delays[i]) + "ms"), std::string::npos)
        << tries[i].text;
    if (i > 0) EXPECT_EQ(tries[i].tick - tries[i - 1].tick, delays[i - 1]);
    win32_testing::AdvanceClock(delays[i]);
  }
  EXPECT_TRUE(IsPulling());
  EXPECT_EQ(ChannelCount(), 0u);
}

TEST_F(PullPlayerTest, StreamsWithoutH264AreRetriedAndNeverShown) {
  RtspPeer peer;
  ASSERT_GT(peer.port(), 0);
  for (const char* path : {"/vp8", "/jpeg"}) {
    SCOPED_TRACE(path);
    streaming_test::ClearLog(kLog);
    OpenDisplay();
    const std::string url = Url(peer.port(), path);
    ASSERT_TRUE(PullStart({U16(url)}));
    ASSERT_TRUE(WaitForLines("no H.264 video stream: " + url, 2)) << LogText();
    const std::vector<LogLine> tries = LinesWith("no H.264 video stream: " + url);
    EXPECT_GE(tries[1].tick - tries[0].tick, 1000u);  // retried at the delay reached so far
    EXPECT_TRUE(LinesWith("connected:").empty()) << LogText();
    EXPECT_EQ(ChannelCount(), 0u);
    PullStop(false);
  }
}

TEST_F(PullPlayerTest, OneThreadPerHost) {
  RtspPeer first;
  RtspPeer second("--address 127.0.0.2");
  ASSERT_GT(first.port(), 0);
  ASSERT_GT(second.port(), 0);
  OpenDisplay();
  const std::string duplicate = Url(first.port(), "/counter");
  ASSERT_TRUE(PullStart({U16(Url(first.port())), U16(duplicate), U16(Url(second.port(), "/live.sdp", "127.0.0.2"))}));
  EXPECT_EQ(LinesWith("pull thread started for").size(), 2u) << LogText();
  EXPECT_EQ(LinesWith("duplicate host skipped: " + duplicate).size(), 1u) << LogText();
  ASSERT_TRUE(WaitForFrames("127.0.0.1", 10)) << LogText();
  ASSERT_TRUE(WaitForFrames("127.0.0.2", 10)) << LogText();
  EXPECT_EQ(ChannelCount(), 2u);
  EXPECT_EQ(CaptionOf("127.0.0.2"), "127.0.0.2");  // no caption known: the host

  // A new list while pulling replaces the old one; the display stays.
  ASSERT_TRUE(PullStart({U16(Url(second.port(), "/live.sdp", "127.0.0.2"))}));
  EXPECT_EQ(LinesWith("already pulling, PullStop first").size(), 1u);
  EXPECT_TRUE(VideoScreen::IsRunning());
  EXPECT_TRUE(streaming_test::WaitFor([] { return Frames("127.0.0.1") == -1; }, 30));
  EXPECT_TRUE(WaitForFrames("127.0.0.2", 10)) << LogText();
  // An empty list changes nothing.
  EXPECT_FALSE(PullStart({}));
  EXPECT_TRUE(IsPulling());
}

TEST_F(PullPlayerTest, CredentialsInTheUrlOpenAProtectedStreamAndNeverReachTheLog) {
  RtspPeer peer("--user teacher --password s3cret");
  ASSERT_GT(peer.port(), 0);
  OpenDisplay();
  struct Case {
    const char* what;
    const char* userInfo;
    bool plays;
  };
  const Case cases[] = {
      {"right password", "teacher:s3cret@", true},
      {"wrong password", "teacher:n0pe@", false},
      {"no credentials", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    streaming_test::ClearLog(kLog);
    const std::string port = std::to_string(peer.port());
    ASSERT_TRUE(PullStart({U16(std::string("rtsp://") + c.userInfo + "127.0.0.1:" + port + "/live.sdp")}));
    if (c.plays) {
      ASSERT_TRUE(WaitForFrames("127.0.0.1", 10)) << LogText();
      EXPECT_EQ(LinesWith("connected: rtsp://***@127.0.0.1:" + port + "/live.sdp").size(), 1u) << LogText();
    } else {
      ASSERT_TRUE(WaitForLines("open failed rtsp://")) << LogText();
      EXPECT_NE(LinesWith("open failed")[0].text.find("Unauthorized"), std::string::npos) << LogText();
      EXPECT_EQ(Frames("127.0.0.1"), -1);
    }
    PullStop(true);
    const std::string log = LogText();
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
    EXPECT_EQ(log.find("n0pe"), std::string::npos) << log;
  }
}

// How long it takes until PullStop has returned and its threads have ended. The display
// stays (the fixture closes it): its close is not what a silent socket could hold up,
// and on a loaded machine it alone can take seconds.
int64_t TimedPullStop() {
  const auto start = std::chrono::steady_clock::now();
  PullStop(true);
  WaitPullThreadsEnded();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// True while this process has a TCP connection established to the port.
bool ConnectedTo(int port) {
  const std::string out = RunCommand("ss -Htn state established '( dport = :" + std::to_string(port) + " )'");
  return !out.empty();
}

TEST_F(PullPlayerTest, SilentServerTimesOutAfterFiveSecondsAndPullStopCutsAnOpenShort) {
  RtspPeer peer;
  std::string url;
  ASSERT_NO_FATAL_FAILURE(PullFrom(peer, &url));

  peer.Signal(SIGSTOP);
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitForLines("disconnected: " + url, 1, 60)) << LogText();
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped);
  EXPECT_GE(waited.count(), 4500) << "the stream was given up before the 5 s time-out";

  // The reconnect's connection is taken by the stopped server's listen queue, and the
  // open waits for an answer that never comes: PullStop cuts it short.
  ASSERT_TRUE(streaming_test::WaitFor([&] { return ConnectedTo(peer.port()); }, 30));
  const int64_t ms = TimedPullStop();
  EXPECT_LT(ms, 2000) << "PullStop waited for the network time-out";
  std::printf("PullStop during a stalled open: %lld ms\n", static_cast<long long>(ms));
  EXPECT_TRUE(LinesWith("open failed").empty()) << "a stopped thread logged its aborted open\n" << LogText();
}

TEST_F(PullPlayerTest, PullStopCutsAStalledReadShort) {
  RtspPeer peer;
  std::string url;
  ASSERT_NO_FATAL_FAILURE(PullFrom(peer, &url));
  peer.Signal(SIGSTOP);
  // Once no frame has come for half a second, the read waits on the silent socket.
  int64_t last = -2;
  auto changed = std::chrono::steady_clock::now();
  ASSERT_TRUE(streaming_test::WaitFor(
      [&] {
        const int64_t now = Frames("127.0.0.1");
        if (now != last) {
          last = now;
          changed = std::chrono::steady_clock::now();
        }
        return std::chrono::steady_clock::now() - changed > std::chrono::milliseconds(500);
      },
      30));
  const int64_t ms = TimedPullStop();
  EXPECT_LT(ms, 2000) << "PullStop waited for the network time-out";
  std::printf("PullStop during a stalled read: %lld ms\n", static_cast<long long>(ms));
}

TEST_F(PullPlayerTest, StreamOutlivesTheDisplayBeingClosedAndReplaced) {
  RtspPeer peer;
  std::string url;
  ASSERT_NO_FATAL_FAILURE(PullFrom(peer, &url));

  // The user closes the display: its channels end and pulled streams stay away for 10 s.
  // The tick counter wraps between the refusal and the next ask: a retry time compared
  // without sign would hold the stream back for 49 days.
  win32_testing::FreezeClock(0x100000000ull - 4096);
  LastCloseTick.Mark();
  VideoScreen::StopSessions(VideoScreen::Instance());
  ASSERT_TRUE(WaitForLines("no channel for " + url)) << LogText();
  EXPECT_EQ(Frames("127.0.0.1"), -1);
  win32_testing::AdvanceClock(9000);
  EXPECT_EQ(Frames("127.0.0.1"), -1);
  win32_testing::AdvanceClock(3000);  // past the 10 s and the next 2 s ask
  ASSERT_TRUE(WaitForFrames("127.0.0.1", 10)) << LogText();
  win32_testing::ResetClock();
  LastCloseTick.Clear();  // the real clock is behind the frozen one

  // The display is destroyed and another one opened while packets keep coming: the
  // thread keeps running and feeds the new display.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    VideoScreen::Stop();
    EXPECT_TRUE(IsPulling());
    OpenDisplay();
    ASSERT_TRUE(WaitForFrames("127.0.0.1", 10)) << LogText();
  }
  EXPECT_EQ(LinesWith("connected: " + url).size(), 5u) << LogText();
  EXPECT_EQ(LinesWith("disconnected").size(), 0u) << LogText();
}

TEST_F(PullPlayerTest, RefusedUrlsStartNothingAndAreLoggedReadably) {
  struct Case {
    const char* what;
    std::string url;
  };
  const Case cases[] = {
      {"empty authority", "rtsp:///live.sdp"},
      {"scheme alone", "rtsp://"},
      {"user information only", "rtsp://teacher:pw@/live.sdp"},
      {"control character", "rtsp://10.0.0.5\r\nX-Evil: 1/live.sdp"},
      {"blank", "rtsp://10.0.0.5 /live.sdp"},
      {"over-long", "rtsp://10.0.0.5/" + std::string(4000, 'a')},
      {"unclosed bracket", "rtsp://[::1/live.sdp"},
      {"port out of range", "rtsp://10.0.0.5:70000/live.sdp"},
  };
  std::vector<std::u16string> urls;
  for (const Case& c : cases) urls.push_back(U16(c.url));
  urls.push_back(u"");  // skipped without a line

  // No display runs: the player opens one alone, which stays although nothing starts.
  EXPECT_FALSE(PullStart(urls));
  EXPECT_FALSE(IsPulling());
  EXPECT_TRUE(VideoScreen::IsRunning());
  EXPECT_FALSE(VideoScreen::HasReceivers());
  EXPECT_EQ(LinesWith("VideoScreen started in display-only mode for pull").size(), 1u);
  EXPECT_EQ(LinesWith("PullStart called, urls=" + std::to_string(urls.size())).size(), 1u);
  const std::vector<LogLine> refused = LinesWith("bad url: ");
  ASSERT_EQ(refused.size(), std::size(cases)) << LogText();
  for (const LogLine& l : refused) {
    EXPECT_LT(l.text.size(), 400u);
    EXPECT_EQ(l.text.find("pw@"), std::string::npos);
  }
  // The control characters were not written into the log as they came.
  for (const LogLine& l : PlayerLog()) EXPECT_EQ(l.text.rfind("X-Evil", 0), std::string::npos);

  PullStop(false);
  EXPECT_FALSE(VideoScreen::IsRunning());
}

TEST_F(PullPlayerTest, BracketedIpv6HostIsPulledUnderItsAddress) {
  RtspPeer peer("--address ::1");
  if (peer.port() == 0) GTEST_SKIP() << "no IPv6 loopback here";
  OpenDisplay();
  ASSERT_TRUE(PullStart({U16("rtsp://[::1]:" + std::to_string(peer.port()) + "/live.sdp")}));
  EXPECT_TRUE(WaitForFrames("::1", 10)) << LogText();
}

}  // namespace

// Zenfa's streams end to end: the real program, driven by tools/wmsg under a private X
// server, pulls a GStreamer RTSP server's test pictures onto its display with the caption
// that command 4 gave, and pushes its screen to ffmpeg listening as an RTSP receiver.
// Pulls of servers that misbehave (misbehaving_rtsp_server.py) are held to their bounds,
// and their stop answers at once: endless units, redirects, trickled answers, pictures
// larger than the display draws.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "common/screen_picture.h"
#include "zenfa/media_test_util.h"
#include "zenfa/shell/hostile_pictures.h"
#include "zenfa/shell/zenfa_process.h"
#include "zenfa/streaming/rtsp_peer.h"

using namespace zenfa_process;

namespace {

[[maybe_unused]] ::testing::Environment* const desktop =
    ::testing::AddGlobalTestEnvironment(new display_harness::PrivateDesktop);

using screen_picture::Black;
using screen_picture::CaptionWidth;
using screen_picture::Near;
using screen_picture::Rgb;

class ZenfaStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    PrivateDataFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/lumora-test-bus", 1);
  }
};

std::string Url(int port, const std::string& host = "127.0.0.1") {
  return "rtsp://" + host + ":" + std::to_string(port) + "/live.sdp";
}

std::string List(const std::string& url) { return nlohmann::json::array({url}).dump(); }

int CaptionWidthOf(const std::string& caption) { return screen_picture::CaptionWidthOf(Bin("simhei.ttf"), caption); }

// Lines of Zenfa's "RtspPlayer.log" that hold `text`.
size_t PlayerLogCount(const std::string& text) {
  std::istringstream log(ReadAll(DataFolder() / "RtspPlayer.log"));
  size_t n = 0;
  for (std::string line; std::getline(log, line);) n += line.find(text) != std::string::npos;
  return n;
}

// Milliseconds that a command takes to be answered, the start of wmsg included.
long long AnsweredMs(const std::function<long long()>& command, long long* reply) {
  const auto start = std::chrono::steady_clock::now();
  *reply = command();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// The pull's stop (command 9) answers within this, wmsg's own start and the close of the
// display opened for the pull included: on a loaded machine under the sanitizers those
// two alone take most of a second. A stop that waited on the pull thread took seconds.
constexpr long long kStopAnsweredMs = 2000;

// A GStreamer server's stream of the same host (127.0.0.1), pulled after a server that
// misbehaved, is shown; then its pull is stopped.
void ExpectAGoodStreamPulledAfter() {
  streaming_test::RtspPeer good;
  ASSERT_GT(good.port(), 0);
  ASSERT_EQ(CopyData(9, List(Url(good.port()))), 1);
  screen_picture::StreamOnScreen bars{Url(good.port())};
  EXPECT_TRUE(WaitFor(std::ref(bars), 60)) << bars.Why();
  EXPECT_EQ(Command(9), 1);
}

// Command 4 names the group at 127.0.0.1; command 9 pulls a GStreamer server's bars there.
// The screen shows them under that name; pull stop takes the display away; a server that
// is killed and started again on its port is shown again within the reconnect waits.
TEST_F(ZenfaStreams, PulledStreamIsShownWithItsCaptionStopsAndComesBackAfterItsServer) {
  // The picture is found as what is not black on the screen.
  ASSERT_EQ(media_test::Shell("xsetroot -solid black"), 0);
  auto peer = std::make_unique<streaming_test::RtspPeer>();
  const int port = peer->port();
  ASSERT_GT(port, 0);
  const std::string url = Url(port);
  Companioned run;
  ASSERT_TRUE(run.up);
  ASSERT_EQ(CopyData(4, R"([{"ip":"127.0.0.1","name":"3 组"}])"), 1);
  ASSERT_EQ(CopyData(9, List(url)), 1);
  EXPECT_EQ(Command(8), 1);  // live while pulling

  screen_picture::StreamOnScreen bars{url};
  ASSERT_TRUE(WaitFor([] { return WindowVisible(u"SDL_app", u"Lumora"); }));
  ASSERT_TRUE(WaitFor(std::ref(bars))) << bars.Why();
  // One 4:3 picture fills the height of the 16:9 screen, centred.
  EXPECT_NEAR(bars.tile.w, 1440, 4);
  EXPECT_NEAR(bars.tile.h, 1080, 4);
  const int named = CaptionWidthOf("3 组"), address = CaptionWidthOf("127.0.0.1");
  ASSERT_GT(named, 0);
  ASSERT_GT(std::abs(named - address), 8) << "the two captions would look alike";
  EXPECT_NEAR(CaptionWidth(bars.shot, bars.tile), named, 2);

  // Pull stop: the display opened for the pull goes with it.
  EXPECT_EQ(Command(9), 1);
  EXPECT_TRUE(WaitFor([] { return !WindowExists(u"SDL_app", u"Lumora"); }));
  EXPECT_EQ(Command(8), 0);
  EXPECT_TRUE(WaitFor([] { return Black(screen_picture::Grab().At(1920 / 2, 1080 / 3)); }));

  // Pulled again; the server dies and comes back on its port.
  ASSERT_EQ(CopyData(9, List(url)), 1);
  ASSERT_TRUE(WaitFor(std::ref(bars))) << bars.Why();
  peer->Kill();
  // The picture goes once the stream is lost (the display hides with nothing to show);
  // the display stays open while the pull goes on.
  ASSERT_TRUE(WaitFor([&] { return !bars(); }, 30));
  EXPECT_TRUE(WindowExists(u"SDL_app", u"Lumora"));
  EXPECT_EQ(Command(8), 1);
  peer = std::make_unique<streaming_test::RtspPeer>("--port " + std::to_string(port));
  ASSERT_EQ(peer->port(), port);
  // Reconnects are tried 1, 2 and then every 3 s: one comes within 3 s of the restart,
  // and the stream's set-up and first picture take a few seconds more.
  const auto back = std::chrono::steady_clock::now();
  bars.want = {};
  ASSERT_TRUE(WaitFor(std::ref(bars), 30)) << bars.Why();
  EXPECT_LT(std::chrono::steady_clock::now() - back, std::chrono::seconds(15));
  EXPECT_NEAR(CaptionWidth(bars.shot, bars.tile), named, 2);
  EXPECT_EQ(Command(9), 1);
  EXPECT_TRUE(run.zenfa.process.Running());
}

// A server that sends one H.264 unit that never ends, 20 s long: Zenfa's memory grows by
// less than the bound of one pull, the pull is logged as failing and retried, its stop
// is answered at once, and a good stream of the same host pulled right after is shown.
TEST_F(ZenfaStreams, PullOfAnEndlessUnitIsBoundedStopsAtOnceAndAStreamPulledAfterIsShown) {
  ASSERT_EQ(media_test::Shell("xsetroot -solid black"), 0);
  streaming_test::RtspPeer endless("--mode endless-fragment", "misbehaving_rtsp_server.py");
  ASSERT_GT(endless.port(), 0);
  SmallQuarantine quarantine;
  Companioned run;
  ASSERT_TRUE(run.up);
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(endless.port()) + "/endless";
  ASSERT_EQ(CopyData(9, List(url)), 1);
  // The display is up and the pull under way before memory is first read.
  ASSERT_TRUE(WaitFor([&] { return endless.Count("CONNECTION") > 0; }, 30));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long before = ResidentKiB(run.zenfa.process.Pid());
  long most = before;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
    most = std::max(most, ResidentKiB(run.zenfa.process.Pid()));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::printf("endless unit, 20 s: resident memory %ld -> at most %ld KiB (%+ld), %zu connections\n", before, most,
              most - before, endless.Count("CONNECTION"));
  // One unit of 16 MiB, and its buffer twice over while it grows.
  EXPECT_LT(most - before, 64 * 1024) << "more than a pull may hold";
  EXPECT_GE(PlayerLogCount("no H.264 video stream: " + url + " (a unit over 16 MiB)"), 2u)
      << ReadAll(DataFolder() / "RtspPlayer.log");
  EXPECT_EQ(PlayerLogCount("connected: "), 0u);

  long long reply = 0;
  const long long ms = AnsweredMs([] { return Command(9); }, &reply);
  std::printf("stop of the endless pull answered in %lld ms\n", ms);
  EXPECT_EQ(reply, 1);
  EXPECT_LT(ms, kStopAnsweredMs);

  ExpectAGoodStreamPulledAfter();
  EXPECT_TRUE(run.zenfa.process.Running());
}

// Servers whose stream codes a 16000 x 16000 picture with 16 references (its IDR cut
// short, then P pictures of 10 bytes, ten a second), its parameter sets announced in the
// description or only in the stream: FFmpeg reading the stream's information decoded its
// first pictures at that size, a few kilobytes buying gigabytes. Each pull is refused,
// logged, and tried again; Zenfa's peak memory stays within 200 MiB of what it held, and
// a good stream of the same host pulled after them is shown.
TEST_F(ZenfaStreams, PullsOfAHugePictureCostNoMemoryAndAStreamPulledAfterIsShown) {
  ASSERT_EQ(media_test::Shell("xsetroot -solid black"), 0);
  const std::string file = hostile_pictures::AnnexBFile("huge_16000", hostile_pictures::Square(16000), 6);
  SmallQuarantine quarantine;
  Companioned run;
  ASSERT_TRUE(run.up);
  const std::string pid = std::to_string(run.zenfa.process.Pid());
  struct Case {
    const char* name;
    const char* options;
  };
  for (const Case& c : {Case{"announced", ""}, Case{"in the stream only", " --in-band"}}) {
    SCOPED_TRACE(c.name);
    streaming_test::RtspPeer huge(std::string("--mode file --fps 10 --file ") + file + c.options,
                                  "misbehaving_rtsp_server.py");
    ASSERT_GT(huge.port(), 0);
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(huge.port()) + "/huge";
    ASSERT_EQ(CopyData(9, List(url)), 1);
    // The display the pull opens is up once the command is answered.
    media_test::ResetPeakMemory(pid);
    const long before = media_test::PeakMemoryMb(pid);
    ASSERT_GT(before, 0);
    std::this_thread::sleep_for(std::chrono::seconds(8));
    const long peak = media_test::PeakMemoryMb(pid) - before;
    const size_t attempts = huge.Count("CONNECTION");
    std::printf("16000 x 16000 %s, pulled for 8 s, %zu connections: peak memory +%ld MiB\n", c.name, attempts, peak);
    EXPECT_LT(peak, 200);
    // Refused at once, tried again a second later.
    EXPECT_GE(attempts, 2u) << "the pull was not tried again";
    EXPECT_GE(PlayerLogCount("no H.264 video stream: " + url + " (a 16000x16000 picture, sides up to 3840)"), 2u)
        << ReadAll(DataFolder() / "RtspPlayer.log");
    EXPECT_EQ(Command(9), 1);
  }
  EXPECT_EQ(PlayerLogCount("connected: "), 0u);

  ExpectAGoodStreamPulledAfter();
  EXPECT_TRUE(run.zenfa.process.Running());
}

// Points of the screen's upper two thirds (the moving bars of the test pictures) whose
// colour differs between two screenshots.
int PointsThatDiffer(const screen_picture::Picture& a, const screen_picture::Picture& b) {
  int differ = 0;
  for (int y = 20; y < 1080 * 2 / 3; y += 40)
    for (int x = 20; x < 1920; x += 40) differ += !Near(a.At(x, y), b.At(x, y), 40);
  return differ;
}

// A pulled stream of pictures in several slices whose source leaves out the last slice of
// one picture (an encoder or relay that drops under load) keeps moving on the screen:
// the pictures after the loss are drawn, screenshots 2 s apart all differ.
TEST_F(ZenfaStreams, PulledStreamKeepsMovingAfterALostSlice) {
  ASSERT_EQ(media_test::Shell("xsetroot -solid black"), 0);
  streaming_test::RtspPeer peer;
  ASSERT_GT(peer.port(), 0);
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(peer.port()) + "/sliceloss";
  Companioned run;
  ASSERT_TRUE(run.up);
  ASSERT_EQ(CopyData(9, List(url)), 1);
  // The bars are on the screen and move.
  screen_picture::Picture look;
  ASSERT_TRUE(WaitFor([&] {
    look = screen_picture::Grab();
    const screen_picture::Tile tile = screen_picture::PictureOn(look);
    return tile.w > 1000 && tile.h > 500;
  }));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_GT(PointsThatDiffer(look, screen_picture::Grab()), 100) << "the stream does not move";

  peer.Signal(SIGUSR1);
  ASSERT_TRUE(peer.WaitOutput("DROPPED picture", 30));
  // A display that runs behind the stream on a loaded machine has drawn the picture that
  // lost its slice well within this.
  std::this_thread::sleep_for(std::chrono::seconds(8));
  look = screen_picture::Grab();
  for (int i = 1; i <= 4; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    screen_picture::Picture next = screen_picture::Grab();
    EXPECT_GT(PointsThatDiffer(look, next), 100) << "look " << i << " shows what the one before showed";
    look = std::move(next);
  }
  EXPECT_EQ(Command(9), 1);
  EXPECT_TRUE(run.zenfa.process.Running());
}

// Servers that never let a pull set up: one redirects every request to another path of
// itself, one trickles its DESCRIBE answer. The redirects are followed a few times per
// attempt, logged, and the attempts wait as failed opens do; the trickle is cut after
// 20 s and retried; either pull's stop is answered at once.
TEST_F(ZenfaStreams, PullsThatNeverSetUpAreHeldToTheirBoundsAndStopAtOnce) {
  struct Case {
    const char* mode;
    int seconds;
    size_t fewestConnections, mostConnections;  // in those seconds
    // Log lines (the URL for %s) and how often each comes at least.
    std::vector<std::pair<const char*, size_t>> logged;
  };
  const Case cases[] = {
      {"redirect", 10, 4, 30,
       {{"open failed %s: more than 3 redirects, retry in ", 2}, {"redirect 1 of %s to rtsp://127.0.0.1:", 2}}},
      {"trickle", 25, 2, 2, {{"open failed %s: not set up within 20 s, retry in 1000ms", 1}}},
  };
  Companioned run;
  ASSERT_TRUE(run.up);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    streaming_test::RtspPeer peer(std::string("--mode ") + c.mode, "misbehaving_rtsp_server.py");
    ASSERT_GT(peer.port(), 0);
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(peer.port()) + "/start";
    ASSERT_EQ(CopyData(9, List(url)), 1);
    std::this_thread::sleep_for(std::chrono::seconds(c.seconds));
    const size_t connections = peer.Count("CONNECTION");
    std::printf("%s: %zu connections in %d s\n", c.mode, connections, c.seconds);
    EXPECT_GE(connections, c.fewestConnections);
    EXPECT_LE(connections, c.mostConnections);
    for (const auto& [form, times] : c.logged) {
      char line[512];
      std::snprintf(line, sizeof line, form, url.c_str());
      EXPECT_GE(PlayerLogCount(line), times) << line << "\n" << ReadAll(DataFolder() / "RtspPlayer.log");
    }
    long long reply = 0;
    const long long ms = AnsweredMs([] { return Command(9); }, &reply);
    std::printf("%s: stop answered in %lld ms\n", c.mode, ms);
    EXPECT_EQ(reply, 1);
    EXPECT_LT(ms, kStopAnsweredMs);
  }
  EXPECT_TRUE(run.zenfa.process.Running());
}

// Command 6 pushes the screen to ffmpeg listening as an RTSP receiver: the recording
// decodes at the screen's size and shows the X server's root colour; push stop ends it.
TEST_F(ZenfaStreams, PushedScreenIsRecordedByAnFfmpegReceiverInTheRootsColour) {
  const Rgb root{0x33, 0x66, 0xCC};
  ASSERT_EQ(media_test::Shell("xsetroot -solid '#3366CC'"), 0);
  int port = 0;
  close(streaming_test::Listen(0, &port));
  const std::string url = Url(port);
  const std::string file = media_test::FixtureDir("zenfa_push_" + std::to_string(::getpid())) + "/screen.mkv";
  streaming_test::Child receiver("exec ffmpeg -nostdin -v error -y -rtsp_flags listen -rtsp_transport tcp -timeout 60 -i " +
                                 url + " -c copy -frames:v 45 " + file);
  // ffmpeg takes one connection only: its listener is watched without connecting.
  ASSERT_TRUE(streaming_test::WaitFor([&] { return streaming_test::IsListening(port); }, 30)) << receiver.output();

  Companioned run;
  ASSERT_TRUE(run.up);
  ASSERT_EQ(CopyData(6, List(url)), 1);
  EXPECT_EQ(Command(8), 1);  // live while pushing
  ASSERT_EQ(receiver.Wait(120), 0) << receiver.output();
  EXPECT_EQ(Command(7), 1);
  EXPECT_EQ(Command(8), 0);

  const std::string info = media_test::Capture("ffprobe -v error -select_streams v:0 -show_entries "
                                               "stream=codec_name,width,height -of csv=p=0 " + file);
  EXPECT_EQ(info.rfind("h264,1920,1080", 0), 0u) << info;
  // The last picture, at points over the whole screen.
  const std::string rgb = media_test::Capture("ffmpeg -nostdin -v error -sseof -0.5 -i " + file +
                                              " -update 1 -vf scale=64:36 -f rawvideo -pix_fmt rgb24 -");
  ASSERT_GE(rgb.size(), size_t(64 * 36 * 3));
  const std::string last = rgb.substr(rgb.size() - 64 * 36 * 3);
  int wrong = 0;
  for (int y = 2; y < 36; y += 8)
    for (int x = 2; x < 64; x += 8) {
      const size_t i = (size_t(y) * 64 + x) * 3;
      const Rgb got{uint8_t(last[i]), uint8_t(last[i + 1]), uint8_t(last[i + 2])};
      if (!Near(got, root, 12)) {
        ++wrong;
        ADD_FAILURE() << "at " << x << "," << y << ": " << screen_picture::Str(got);
      }
    }
  EXPECT_EQ(wrong, 0);
  EXPECT_TRUE(run.zenfa.process.Running());
}

}  // namespace

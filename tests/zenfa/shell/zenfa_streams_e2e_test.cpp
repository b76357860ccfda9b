// Zenfa's streams end to end: the real program, driven by tools/wmsg under a private X
// server, pulls a GStreamer RTSP server's test pictures onto its display with the caption
// that command 4 gave, and pushes its screen to ffmpeg listening as an RTSP receiver.
// Pulls of servers that misbehave (misbehaving_rtsp_server.py) are held to their bounds,
// and their stop answers at once: endless units, redirects, trickled answers, pictures
// larger than the display draws, descriptions of a thousand sections or of hundreds of
// megabytes. A push whose target's name is never answered stops and starts at once.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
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

// Lines of one of Zenfa's logs that hold `text`.
size_t LogLinesWith(const char* log, const std::string& text) {
  std::istringstream lines(ReadAll(DataFolder() / log));
  size_t n = 0;
  for (std::string line; std::getline(lines, line);) n += line.find(text) != std::string::npos;
  return n;
}
size_t PlayerLogCount(const std::string& text) { return LogLinesWith("RtspPlayer.log", text); }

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

// A screen list of `count` fresh addresses 10.<tag>.x.y, each named by its number and
// `pad` more bytes, then `last` entries.
std::string FreshList(int tag, int count, size_t pad, const nlohmann::json& last = nlohmann::json::array()) {
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < count; ++i)
    list.push_back({{"ip", "10." + std::to_string(tag) + "." + std::to_string(i / 256) + "." + std::to_string(i % 256)},
                    {"name", std::to_string(i) + std::string(pad, 'n')}});
  for (const auto& entry : last) list.push_back(entry);
  return list.dump();
}

// Milliseconds that command 1 takes to be answered while a WM_COPYDATA with `body` is
// sent to Zenfa, `after` ms after that send began; the body's reply in `reply`.
long long AliveMsDuring(int code, const std::string& body, int after, long long* reply) {
  std::thread send([&] { *reply = CopyData(code, body, 24, 60000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(after));
  long long alive = 0;
  const long long ms = AnsweredMs([] { return Command(1); }, &alive);
  send.join();
  EXPECT_EQ(alive, 1);
  return ms;
}

// Screen lists of fresh addresses, as a group client or page gone wrong could send them:
// Zenfa keeps the captions of the addresses named last (a stream of an address named
// before two thousand others shows the address; named in the last list, its name), and
// the window goes on answering while the largest bodies come.
TEST_F(ZenfaStreams, FreshScreenListsKeepTheLastCaptionsAndTheWindowAnswersWhileTheLargestCome) {
  ASSERT_EQ(media_test::Shell("xsetroot -solid black"), 0);
  streaming_test::RtspPeer peer;
  ASSERT_GT(peer.port(), 0);
  const std::string url = Url(peer.port());
  Companioned run;
  ASSERT_TRUE(run.up);
  ASSERT_EQ(CopyData(4, R"([{"ip":"127.0.0.1","name":"3 组"}])"), 1);
  for (int tag = 0; tag < 2; ++tag) ASSERT_EQ(CopyData(4, FreshList(tag, 1024, 0)), 1) << tag;
  const int named = CaptionWidthOf("4 组"), address = CaptionWidthOf("127.0.0.1");
  ASSERT_GT(std::abs(named - address), 8) << "the two captions would look alike";
  ASSERT_EQ(CopyData(9, List(url)), 1);
  screen_picture::StreamOnScreen bars{url};
  ASSERT_TRUE(WaitFor(std::ref(bars))) << bars.Why();
  EXPECT_NEAR(CaptionWidth(bars.shot, bars.tile), address, 2);
  EXPECT_EQ(Command(9), 1);
  ASSERT_TRUE(WaitFor([] { return !WindowExists(u"SDL_app", u"Lumora"); }));
  ASSERT_EQ(CopyData(4, FreshList(2, 1023, 0, {{{"ip", "127.0.0.1"}, {"name", "4 组"}}})), 1);
  ASSERT_EQ(CopyData(9, List(url)), 1);
  ASSERT_TRUE(WaitFor(std::ref(bars))) << bars.Why();
  EXPECT_NEAR(CaptionWidth(bars.shot, bars.tile), named, 2);
  EXPECT_EQ(Command(9), 1);

  // A list of 29,000 entries filling the 16 MiB a message can carry held the window for
  // over ten seconds; the largest list Zenfa reads (1 MiB, one long caption) is read in a
  // moment. Command 1 goes a second into each, and is answered within a bound that wmsg's
  // start on a loaded machine stays under.
  constexpr long long kAnsweredMs = 5000;
  struct Case {
    const char* what;
    std::string body;
    long long reply;
  };
  const Case cases[] = {
      {"16 MiB of entries", FreshList(3, 29000, 240), 0},
      {"1 MiB", R"([{"ip":"10.0.0.1","name":")" + std::string((1 << 19) - 32, 'n') + R"("}])", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_LE(Utf8ToUtf16(c.body).size() * 2, size_t(16) << 20);
    long long reply = -1;
    const long long ms = AliveMsDuring(4, c.body, 1000, &reply);
    std::printf("%s: command 1 answered in %lld ms\n", c.what, ms);
    EXPECT_LT(ms, kAnsweredMs);
    EXPECT_EQ(reply, c.reply);
  }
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

// By how much the peak memory of process `pid` grows in the next `seconds`, in MiB (the
// kernel's counts may lag by a few pages: -1 is no growth); none when it cannot be read.
std::optional<long> PeakGrowthMbOver(const std::string& pid, int seconds) {
  media_test::ResetPeakMemory(pid);
  const long before = media_test::PeakMemoryMb(pid);
  if (before <= 0) return std::nullopt;
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  return media_test::PeakMemoryMb(pid) - before;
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
    const std::optional<long> grown = PeakGrowthMbOver(pid, 8);
    ASSERT_TRUE(grown);
    const long peak = *grown;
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

// A clip of `pictures` pictures made by x264 at `size` in `pixels`, one slice a picture, as
// misbehaving_rtsp_server.py streams them; its path.
std::string X264Clip(const std::string& size, const std::string& pixels, int pictures, const std::string& more = "") {
  const std::string path = media_test::FixtureDir("clip_" + std::to_string(::getpid())) + "/" + size + "_" + pixels +
                           ".h264";
  const int made = media_test::Shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" + size +
                                     ":rate=10 -frames:v " + std::to_string(pictures) + " -pix_fmt " + pixels +
                                     " -c:v libx264 -preset ultrafast -threads 1 -bf 0 " + more + " -f h264 " + path);
  EXPECT_EQ(made, 0) << path;
  return path;
}

// The attempts of a pull, from a misbehaving server's output: an attempt begins with a
// connection whose first request asks for `start`, the URL's path; the connections its
// redirects lead to ask for other paths, or for none when the pull cuts them before its
// first request. Attempts come a second apart at least. The pull goes on while the test
// looks, so the attempts and their SETUPs are read from one and the same output.
struct Attempt {
  size_t connections = 0;
  std::vector<std::string> setups;  // the paths set up, in order
};
std::vector<Attempt> AttemptsOf(const std::string& output, const std::string& start) {
  struct Connection {
    std::string path;  // empty: no request
    std::vector<std::string> setups;
  };
  std::map<int, Connection> connections;  // by number
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string word, path;
    int number = 0;
    if (!(words >> word >> number)) continue;
    if (word == "CONNECTION") connections[number];
    if (word == "PATH" && words >> path) connections[number].path = path;
    if (word == "SETUP" && words >> path) connections[number].setups.push_back(path);
  }
  std::vector<Attempt> attempts;
  for (const auto& [number, connection] : connections) {
    if (connection.path == start || attempts.empty()) attempts.emplace_back();
    ++attempts.back().connections;
    attempts.back().setups.insert(attempts.back().setups.end(), connection.setups.begin(), connection.setups.end());
  }
  return attempts;
}

// Servers that announce what no stream needs, each pulled for 12 s: a description of a
// thousand sections (a sound, then 999 videos, H.264 or the first of them H.265), which
// FFmpeg set up one by one with a decoder for each (+1.3 GB in 20 s); a description of 256 MiB, announced and sent (a gigabyte,
// scaled), which FFmpeg allocated whole and filled; a redirect after every request, of
// which FFmpeg followed four (five connections an attempt). Zenfa's peak memory grows by
// less than 100 MiB, an attempt makes one connection (four with the redirects, the last
// of them the third redirect's), the first video section alone is set up, and shown when
// it is H.264, the others are logged and tried again, and a good stream of the same host
// pulled after each is shown.
TEST_F(ZenfaStreams, PullsOfServersAnnouncingTooMuchHoldWhatOneStreamNeeds) {
  ASSERT_EQ(media_test::Shell("xsetroot -solid black"), 0);
  const std::string clip = X264Clip("640x480", "yuv420p", 20, "-g 10");
  SmallQuarantine quarantine;
  Companioned run;
  ASSERT_TRUE(run.up);
  const std::string pid = std::to_string(run.zenfa.process.Pid());
  struct Case {
    const char* name;
    std::string args;
    size_t connectionsPerAttempt;  // at most; at least once exactly
    const char* logged;            // a line (the URL for %s) logged at least once
  };
  const Case cases[] = {
      {"a thousand sections", "--mode sections --sections 1000 --fps 10 --file " + clip, 1, "connected: %s (software)"},
      {"a thousand sections, the first video of them H.265",
       "--mode sections --sections 1000 --fps 10 --first-video H265 --file " + clip, 1,
       "no H.264 video stream: %s (its video is hevc)"},
      {"a description of 256 MiB", "--mode huge-description --length 268435456", 1,
       "open failed %s: Invalid data found when processing input, retry in "},
      {"redirects without end", "--mode redirect", 4, "open failed %s: more than 3 redirects, retry in "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    streaming_test::RtspPeer server(c.args, "misbehaving_rtsp_server.py");
    ASSERT_GT(server.port(), 0);
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(server.port()) + "/start";
    ASSERT_EQ(CopyData(9, List(url)), 1);
    const std::optional<long> grown = PeakGrowthMbOver(pid, 12);
    ASSERT_TRUE(grown);
    const long peak = *grown;
    const std::string output = server.Output();
    const std::vector<Attempt> attempts = AttemptsOf(output, "/start");
    size_t most = 0, setups = 0;
    for (const Attempt& attempt : attempts) {
      most = std::max(most, attempt.connections);
      setups += attempt.setups.size();
    }
    std::printf("%s, pulled for 12 s: %zu attempts, at most %zu connections in one, %zu SETUPs; peak memory +%ld MiB\n",
                c.name, attempts.size(), most, setups, peak);
    EXPECT_LT(peak, 100);
    ASSERT_FALSE(attempts.empty());
    EXPECT_EQ(most, c.connectionsPerAttempt) << output;
    char line[512];
    std::snprintf(line, sizeof line, c.logged, url.c_str());
    EXPECT_GE(PlayerLogCount(line), 1u) << line << "\n" << ReadAll(DataFolder() / "RtspPlayer.log");
    // The first video section, and only it, is set up, once at most in an attempt.
    for (const Attempt& attempt : attempts)
      EXPECT_TRUE(attempt.setups.empty() || attempt.setups == std::vector<std::string>{"/endless/stream=1"})
          << output;
    EXPECT_EQ(Command(9), 1);
    ExpectAGoodStreamPulledAfter();
  }
  EXPECT_TRUE(run.zenfa.process.Running());
}

// The largest picture the display decodes, 3840 x 3840, in 4:4:4 at 10 bits (16-bit
// samples: 84.4 MiB a picture, were it in one block), pulled: FFmpeg's blocks are capped in
// Zenfa, and the cap leaves room for it. Its square tile fills the screen's height.
TEST_F(ZenfaStreams, PullOfTheLargestPictureInItsDeepestFormIsShown) {
  ASSERT_EQ(media_test::Shell("xsetroot -solid black"), 0);
  const std::string clip = X264Clip("3840x3840", "yuv444p10le", 2, "-g 1 -profile:v high444");
  streaming_test::RtspPeer server("--mode file --fps 1 --file " + clip, "misbehaving_rtsp_server.py");
  ASSERT_GT(server.port(), 0);
  Companioned run;
  ASSERT_TRUE(run.up);
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(server.port()) + "/deep";
  ASSERT_EQ(CopyData(9, List(url)), 1);
  screen_picture::Tile tile;
  EXPECT_TRUE(WaitFor(
      [&] {
        tile = screen_picture::PictureOn(screen_picture::Grab());
        return tile.w > 1000 && tile.h > 1000;
      },
      90))
      << "picture at " << tile.x << "," << tile.y << " " << tile.w << "x" << tile.h << "\n"
      << ReadAll(DataFolder() / "RtspPlayer.log");
  EXPECT_NEAR(tile.w, 1080, 4);
  EXPECT_NEAR(tile.h, 1080, 4);
  EXPECT_EQ(PlayerLogCount("connected: " + url + " (software)"), 1u) << ReadAll(DataFolder() / "RtspPlayer.log");
  EXPECT_EQ(Command(9), 1);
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

// How the lost-slice server packs its pictures: its mount.
struct SlicePacking {
  const char* name;
  const char* mount;
};

class ZenfaStreamsLostSlice : public ZenfaStreams, public ::testing::WithParamInterface<SlicePacking> {};

// A pulled stream of pictures in several slices whose source leaves out the last slice of
// one picture (an encoder or relay that drops under load) keeps moving on the screen:
// the pictures after the loss are drawn, screenshots 2 s apart for 24 s all differ. So
// whether FFmpeg's RTSP reader hands the slices over one by one, or each picture whole
// behind an access-unit delimiter.
TEST_P(ZenfaStreamsLostSlice, PulledStreamKeepsMovingAfterALostSlice) {
  ASSERT_EQ(media_test::Shell("xsetroot -solid black"), 0);
  streaming_test::RtspPeer peer;
  ASSERT_GT(peer.port(), 0);
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(peer.port()) + GetParam().mount;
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

  // The server makes its pictures no faster than the pull takes them, which on a loaded
  // machine under the sanitizers may be a few a second.
  peer.Signal(SIGUSR1);
  ASSERT_TRUE(peer.WaitOutput("DROPPED picture", 90));
  // A display that runs behind the stream on a loaded machine (seconds behind it under
  // the sanitizers) draws the picture that lost its slice some time after the server
  // left the slice out: the looks go on well past that.
  look = screen_picture::Grab();
  for (int i = 1; i <= 12; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    screen_picture::Picture next = screen_picture::Grab();
    EXPECT_GT(PointsThatDiffer(look, next), 100) << "look " << i << " shows what the one before showed";
    look = std::move(next);
  }
  EXPECT_EQ(Command(9), 1);
  EXPECT_TRUE(run.zenfa.process.Running());
}

INSTANTIATE_TEST_SUITE_P(Packings, ZenfaStreamsLostSlice,
                         ::testing::Values(SlicePacking{"SliceBySlice", "/sliceloss"},
                                           SlicePacking{"WholePicturesWithDelimiters", "/slicelossaud"}),
                         [](const ::testing::TestParamInfo<SlicePacking>& info) { return std::string(info.param.name); });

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

// Zenfa with a name service that keeps its answers: started in a mount namespace of its own
// whose /etc/resolv.conf names only a silent_nameserver.py, which answers nothing until it
// is told to. Skipped where no mount namespace can be made.
class ZenfaWithSilentNames {
 public:
  ZenfaWithSilentNames() {
    if (media_test::Shell("unshare --mount --propagation private true") != 0) return;
    names_ = std::make_unique<streaming_test::RtspPeer>("--address " + std::string(kAddress), "silent_nameserver.py");
    if (names_->port() != 53) return;
    resolv_ = media_test::FixtureDir("resolv_" + std::to_string(::getpid())) + "/resolv.conf";
    // A look-up waits far longer than the test does (30 s, then 60 s more after the
    // resolver sends its queries again), until the server answers.
    std::ofstream(resolv_) << "nameserver " << kAddress << "\noptions timeout:30 attempts:2\n";
    zenfa.Start({"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                 "mount --bind \"$0\" /etc/resolv.conf && exec \"$1\"", resolv_, Bin("Zenfa")});
    up = WaitFor([] { return WindowExists(u"FMTZenfaForm", u"ZenfaForm"); });
  }
  // Queries for `name` the name server has been asked, each counted once however often
  // the resolver sent it again.
  size_t Queries(const std::string& name) {
    std::set<std::string> distinct;
    std::istringstream lines(names_->Output());
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("QUERY " + name + " FROM ", 0) == 0) distinct.insert(line);
    return distinct.size();
  }
  // From now on every look-up is answered at once: "no such name".
  void AnswerNames() { names_->Signal(SIGUSR1); }

  static constexpr const char* kAddress = "127.83.0.1";
  Listener team{"FMTTeamMainForm", "TeamMainForm"};
  std::unique_ptr<streaming_test::RtspPeer> names_;
  std::string resolv_;
  Child zenfa;
  bool up = false;
};

// A push to a host whose name the name service never answers: its push thread waits in the
// look-up, which nothing interrupts. The push stop (command 7), a push start and a second
// push start that stops the first are answered at once all the same (they waited for the
// look-up: 30 s here); a push to the same target starts its own look-up only once the
// stopped one has ended, and the program ends normally once the names are answered.
TEST_F(ZenfaStreams, PushToANameNeverAnsweredStopsAndStartsAtOnce) {
  ZenfaWithSilentNames run;
  if (!run.names_) GTEST_SKIP() << "no mount namespace for a name service of the test's own";
  ASSERT_EQ(run.names_->port(), 53) << "the name server could not listen";
  ASSERT_TRUE(run.up);
  const std::string name = "p0.never.test";
  const std::string list = List("rtsp://" + name + ":8554/s");
  long long reply = 0;
  // A push start builds its pipeline on the window's thread: a second or two under the
  // sanitizers, ten on a machine loaded far beyond its processors. One that waited for the
  // look-up took the resolver's 30 s, and more.
  constexpr long long kStartAnsweredMs = 15000;
  // The first start fails while GStreamer is still being readied, which may take long.
  ASSERT_TRUE(WaitFor([&] { return CopyData(6, list) == 1; }, 60)) << "the push did not start";
  ASSERT_TRUE(WaitFor([&] { return run.Queries(name) > 0; }, 30)) << "the push did not look its target up";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the look-up's other query
  const size_t lookedUp = run.Queries(name);

  long long ms = AnsweredMs([] { return Command(7); }, &reply);
  std::printf("push stop during the look-up answered in %lld ms\n", ms);
  EXPECT_EQ(reply, 1);
  EXPECT_LT(ms, kStopAnsweredMs);
  EXPECT_EQ(Command(8), 0);
  for (const char* which : {"a push start", "a second push start, which stops the first"}) {
    ms = AnsweredMs([&] { return CopyData(6, list); }, &reply);
    std::printf("%s answered in %lld ms\n", which, ms);
    EXPECT_EQ(reply, 1) << which;
    EXPECT_LT(ms, kStartAnsweredMs) << which;
  }
  EXPECT_EQ(Command(8), 1);
  // The running push waits for the stopped ones to end before it looks its target up.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(run.Queries(name), lookedUp) << "a push looked its target up while a stopped one still did";

  run.AnswerNames();
  EXPECT_TRUE(WaitFor([&] { return run.Queries(name) > lookedUp; }, 20)) << "the running push never looked up";
  EXPECT_TRUE(WaitFor([] { return LogLinesWith("RtspPusher.log", "resolve failed: p0.never.test") >= 2; }, 20));
  ms = AnsweredMs([] { return Command(7); }, &reply);
  EXPECT_EQ(reply, 1);
  EXPECT_LT(ms, kStopAnsweredMs);
  EXPECT_TRUE(run.zenfa.Running());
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

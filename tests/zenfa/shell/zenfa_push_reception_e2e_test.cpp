// A screen pushed by RTSP RECORD into Zenfa's reception (port 5000), end to end: Zenfa
// started with "/pro", and as the pushing peer either ffmpeg sending an MP4 clip as it
// stands (its parameter sets only in the announcement) to a URL that ends in ".sdp/" and to
// one that does not, and a clip with a sound track, or a second Zenfa (an X server, window folder, data folder and
// runtime folder of its own) told to push its screen. The screen shows the pushed
// picture, captioned as any sender at that address is, and the pusher's end takes the tile
// away.
#include "zenfa/shell/reception_fixture.h"

#include <signal.h>
#include <sys/stat.h>

#include "common/private_xvfb.h"

using namespace zenfa_process;

namespace {

[[maybe_unused]] ::testing::Environment* const desktop =
    ::testing::AddGlobalTestEnvironment(new display_harness::PrivateDesktop("640x360"));

using ZenfaPushReception = ZenfaReception;

// The name command 4 gives the group screen at 127.0.0.1.
const char kGroupName[] = "2 组";

TEST_F(ZenfaPushReception, FfmpegsPushShowsTheClipCaptionedByItsAddressUntilItEnds) {
  ASSERT_EQ(CopyData(4, std::string(R"([{"ip":"127.0.0.1","name":")") + kGroupName + R"("}])"), 1);
  const display_harness::Screenshot frame = FfmpegFrame(BarsClip());
  const auto points = FlatPoints(frame);
  ASSERT_GT(points.size(), 200u);
  // ".sdp/" sets the connection's parse mode 2 at RECORD, any other URL mode 1.
  for (const std::string path : {"/live.sdp/", "/screen"}) {
    SCOPED_TRACE(path);
    const std::string url = "rtsp://127.0.0.1:5000" + path;
    const std::string out = (DataFolder().parent_path().parent_path() / "ffmpeg-push.log").string();
    Child ffmpeg({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-re", "-stream_loop", "-1", "-i", BarsClip(), "-c:v",
                  "copy", "-f", "rtsp", "-rtsp_transport", "tcp", url},
                 out);
    ASSERT_TRUE(WaitFor(display_harness::DisplayShown)) << ZenfaLog();
    display_harness::Screenshot shot;
    EXPECT_TRUE(ScreenShowsFrame(frame, points, &shot)) << ZenfaLog();
    EXPECT_NE(Count(ZenfaLog(), "http request RECORD " + url), 0u);

    // Captioned with the group's name, as any sender at 127.0.0.1 is.
    const std::vector<double> d = CaptionDistances(shot, {kGroupName, "127.0.0.1"});
    ASSERT_EQ(d.size(), 2u);
    EXPECT_LT(d[0], 3.0);
    EXPECT_LT(d[0] * 3, d[1]) << "name " << d[0] << ", address " << d[1];

    // Interrupted, ffmpeg ends its session (TEARDOWN) and closes: the tile goes.
    ::kill(ffmpeg.Pid(), SIGINT);
    EXPECT_TRUE(ffmpeg.WaitExit(30, nullptr));
    EXPECT_TRUE(WaitFor([] { return !display_harness::DisplayShown(); })) << ZenfaLog();
  }
  EXPECT_TRUE(zenfa_.Running());
}

// The bars with an AAC sound track beside them, as most recorded clips have one.
const std::string& BarsWithSoundClip() {
  static const std::string path = [] {
    const fs::path clip = fs::path(BarsClip()).parent_path() / "smptebars_640x360_sound.mp4";
    if (fs::exists(clip)) return clip.string();
    const std::string part = clip.string() + ".part" + std::to_string(::getpid()) + ".mp4";
    if (media_test::Shell("ffmpeg -nostdin -v error -y -i " + BarsClip() +
                          " -f lavfi -i sine=frequency=440 -map 0:v -map 1:a -c:v copy -c:a aac -shortest " + part) != 0)
      return std::string();
    fs::rename(part, clip);
    return clip.string();
  }();
  return path;
}

// The README's push command with such a clip (it keeps the sound track), in ffmpeg's own
// track order and with the sound first: the picture is shown, the sound's track is set up
// on channels that are read and dropped, and the pusher's end takes the tile away.
TEST_F(ZenfaPushReception, FfmpegsPushOfAClipWithSoundShowsThePictureWhicheverTrackComesFirst) {
  ASSERT_FALSE(BarsWithSoundClip().empty());
  const display_harness::Screenshot frame = FfmpegFrame(BarsClip());
  const auto points = FlatPoints(frame);
  ASSERT_GT(points.size(), 200u);
  const std::string url = "rtsp://127.0.0.1:5000/live.sdp/";
  struct {
    const char* what;
    std::vector<std::string> maps;
  } cases[] = {{"ffmpeg's own order", {}}, {"sound first", {"-map", "0:a", "-map", "0:v"}}};
  size_t pushes = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = (DataFolder().parent_path().parent_path() / "ffmpeg-push.log").string();
    std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-re", "-stream_loop", "-1",
                                     "-i", BarsWithSoundClip()};
    argv.insert(argv.end(), c.maps.begin(), c.maps.end());
    argv.insert(argv.end(), {"-c:v", "copy", "-f", "rtsp", "-rtsp_transport", "tcp", url});
    Child ffmpeg(argv, out);
    ++pushes;
    ASSERT_TRUE(WaitFor(display_harness::DisplayShown)) << ZenfaLog() << ReadAll(out);
    display_harness::Screenshot shot;
    EXPECT_TRUE(ScreenShowsFrame(frame, points, &shot)) << ZenfaLog();
    EXPECT_EQ(Count(ZenfaLog(), "its interleaved channels 4-5 are read and dropped"), pushes);

    ::kill(ffmpeg.Pid(), SIGINT);
    EXPECT_TRUE(ffmpeg.WaitExit(30, nullptr));
    EXPECT_TRUE(WaitFor([] { return !display_harness::DisplayShown(); })) << ZenfaLog();
  }
  EXPECT_TRUE(zenfa_.Running());
}

// A second Zenfa on a desktop of its own, as another group screen runs it.
class PushingZenfa {
 public:
  PushingZenfa() {
    home_ = fs::path(LUMORA_BINARY_DIR) / "shell-e2e-data" / ("pusher-" + std::to_string(::getpid()));
    fs::remove_all(home_);
    for (const char* dir : {"wm", "data", "runtime"}) {
      fs::create_directories(home_ / dir);
      chmod((home_ / dir).c_str(), 0700);
    }
    display_ = private_xvfb::Start(std::to_string(kReceptionWidth) + "x" + std::to_string(kReceptionHeight) + "x24",
                                   &xvfb_);
    if (display_.empty()) return;
    env_ = "DISPLAY=:" + display_ + " LUMORA_WM_DIR=" + (home_ / "wm").string() +
           " PROGRAMDATA=" + (home_ / "data").string() + " XDG_RUNTIME_DIR=" + (home_ / "runtime").string() + " ";
  }
  ~PushingZenfa() {
    zenfa_.Stop();
    private_xvfb::Stop(xvfb_);
  }
  bool HasDisplay() const { return !display_.empty(); }
  const std::string& env() const { return env_; }
  // The root window in one colour, the pointer (which the pusher captures) in the corner
  // off the screen's last pixel, where it draws nothing.
  bool SetRootColour(const std::string& colour) {
    return media_test::Shell(env_ + "xsetroot -solid '" + colour + "'") == 0 &&
           media_test::Shell(env_ + "xdotool mousemove " + std::to_string(kReceptionWidth - 1) + " " +
                             std::to_string(kReceptionHeight - 1)) == 0;
  }
  // Started with an argument other than "/pro": no reception, and no watch for companions.
  bool Start() {
    std::vector<std::string> argv = {"/usr/bin/env"};
    for (const std::string& assignment : {"DISPLAY=:" + display_, "LUMORA_WM_DIR=" + (home_ / "wm").string(),
                                          "PROGRAMDATA=" + (home_ / "data").string(),
                                          "XDG_RUNTIME_DIR=" + (home_ / "runtime").string()})
      argv.push_back(assignment);
    argv.push_back(Bin("Zenfa"));
    argv.push_back("/push");
    zenfa_.Start(argv, (home_ / "zenfa-stdout.log").string());
    return WaitFor([&] { return Command(1, 0, env_) == 1; });
  }
  std::string PusherLog() const { return ReadAll(home_ / "data" / "Lumora" / "Zenfa" / "RtspPusher.log"); }
  bool Running() const { return zenfa_.Running(); }

 private:
  fs::path home_;
  std::string display_;
  pid_t xvfb_ = 0;
  std::string env_;
  Child zenfa_;
};

// The pushing Zenfa's screen is its root window's colour: the receiving screen shows that
// colour, and push stop (command 7) at the pusher ends the tile.
TEST_F(ZenfaPushReception, AnotherZenfasPushedScreenShowsItsRootColourUntilItsPushStops) {
  const display_harness::Rgb root{0x33, 0x66, 0xCC};
  PushingZenfa pusher;
  ASSERT_TRUE(pusher.HasDisplay());
  ASSERT_TRUE(pusher.SetRootColour("#3366CC"));
  ASSERT_TRUE(pusher.Start());
  // Our own display is black around the tile: nothing of it looks like the pushed colour.
  ASSERT_EQ(media_test::Shell("xsetroot -solid black"), 0);

  ASSERT_EQ(CopyData(6, R"(["rtsp://127.0.0.1:5000/"])", 24, 20000, pusher.env()), 1);
  EXPECT_EQ(Command(8, 0, pusher.env()), 1);  // live while pushing
  ASSERT_TRUE(WaitFor(display_harness::DisplayShown)) << ZenfaLog() << pusher.PusherLog();
  // The whole picture below the caption and the banner is the pusher's root colour.
  std::vector<std::pair<int, int>> points;
  for (int y = 90; y < kReceptionHeight - 6; y += 24)
    for (int x = 6; x < kReceptionWidth - 6; x += 24) points.emplace_back(x, y);
  display_harness::Screenshot shot;
  size_t alike = 0;
  WaitFor([&] {
    shot = display_harness::Grab(kReceptionWidth, kReceptionHeight);
    alike = 0;
    for (auto [x, y] : points) alike += display_harness::Near(shot.At(x, y), root, 12);
    return alike == points.size();
  });
  EXPECT_EQ(alike, points.size()) << pusher.PusherLog();
  for (auto [x, y] : points)
    if (!display_harness::Near(shot.At(x, y), root, 12)) {
      ADD_FAILURE() << "at " << x << "," << y << ": " << display_fixture::Str(shot.At(x, y));
      break;
    }
  EXPECT_NE(Count(pusher.PusherLog(), "rtsp RECORD ok, pushing: rtsp://127.0.0.1:5000/live.sdp/"), 0u);

  EXPECT_EQ(Command(7, 0, pusher.env()), 1);
  EXPECT_TRUE(WaitFor([] { return !display_harness::DisplayShown(); })) << ZenfaLog();
  EXPECT_EQ(Command(8, 0, pusher.env()), 0);
  EXPECT_TRUE(pusher.Running());
  EXPECT_TRUE(zenfa_.Running());
}

}  // namespace

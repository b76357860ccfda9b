// Zenfa's streams end to end: the real program, driven by tools/wmsg under a private X
// server, pulls a GStreamer RTSP server's test pictures onto its display with the caption
// that command 4 gave, and pushes its screen to ffmpeg listening as an RTSP receiver.
#include <SDL2/SDL_ttf.h>

#include "zenfa/display/display_harness.h"
#include "zenfa/shell/zenfa_process.h"
#include "zenfa/streaming/rtsp_peer.h"

using namespace zenfa_process;

namespace {

[[maybe_unused]] ::testing::Environment* const desktop =
    ::testing::AddGlobalTestEnvironment(new display_harness::PrivateDesktop);

using display_harness::Grab;
using display_harness::Near;
using display_harness::Rgb;
using display_harness::Screenshot;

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

// Where the display shows its one picture: the box around what is not black.
struct Tile {
  int x = 0, y = 0, w = 0, h = 0;
};
bool Black(Rgb p) { return Near(p, {0, 0, 0}, 24); }
Tile PictureOn(const Screenshot& shot) {
  const int midY = shot.height / 2;
  int left = 0, right = shot.width - 1;
  while (left < shot.width && Black(shot.At(left, midY))) ++left;
  while (right > left && Black(shot.At(right, midY))) --right;
  const int midX = (left + right) / 2;
  int top = 0, bottom = shot.height - 1;
  while (top < shot.height && Black(shot.At(midX, top))) ++top;
  while (bottom > top && Black(shot.At(midX, bottom))) --bottom;
  return {left, top, right - left + 1, bottom - top + 1};
}

// ffmpeg's own picture of a stream at a size, as RGB rows.
struct Reference {
  int w = 0, h = 0;
  std::string rgb;
  Rgb At(int x, int y) const {
    const size_t i = (size_t(y) * w + x) * 3;
    return {uint8_t(rgb[i]), uint8_t(rgb[i + 1]), uint8_t(rgb[i + 2])};
  }
};
Reference FfmpegPicture(const std::string& url, int w, int h) {
  return {w, h,
          media_test::Capture("ffmpeg -nostdin -v error -rtsp_transport tcp -i " + url + " -frames:v 1 -vf scale=" +
                              std::to_string(w) + ":" + std::to_string(h) + " -f rawvideo -pix_fmt rgb24 -")};
}

// The seven bars of the test pattern's upper part, each sampled at a third of the height,
// as the screen shows them against ffmpeg's picture; the failures as text.
std::string BarsDiffer(const Screenshot& shot, const Tile& tile, const Reference& want) {
  std::string wrong;
  for (int bar = 0; bar < 7; ++bar) {
    const int x = (2 * bar + 1) * tile.w / 14, y = tile.h / 3;
    const Rgb got = shot.At(tile.x + x, tile.y + y), expected = want.At(x, y);
    if (!Near(got, expected, 40))
      wrong += "bar " + std::to_string(bar) + ": screen " + display_fixture::Str(got) + " ffmpeg " +
               display_fixture::Str(expected) + "\n";
  }
  return wrong;
}

// The width of the caption box at the tile's top left: white text on black, so every
// column of it has black pixels, which the bright first bar beside it has not. The
// selection frame (3 pixels) covers its first columns and rows.
int CaptionWidth(const Screenshot& shot, const Tile& tile) {
  int x = tile.x + 3;
  for (;; ++x) {
    bool black = false;
    for (int y = tile.y + 3; y < tile.y + 38 && !black; ++y) black = Black(shot.At(x, y));
    if (!black) break;
  }
  return x - tile.x;
}

// The width the display gives a caption: its text in the display's font at 40 points,
// at most 240 pixels on a 1920-pixel screen.
int CaptionWidthOf(const std::string& caption) {
  TTF_Init();
  TTF_Font* font = TTF_OpenFont(Bin("simhei.ttf").c_str(), 40);
  if (!font) return -1;
  int w = 0, h = 0;
  TTF_SizeUTF8(font, caption.c_str(), &w, &h);
  TTF_CloseFont(font);
  TTF_Quit();
  return std::min(w, 240);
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

  Screenshot shot;
  Tile tile;
  Reference want;
  auto barsShown = [&] {
    shot = Grab();
    tile = PictureOn(shot);
    if (tile.w < 100 || tile.h < 100) return false;
    if (want.w != tile.w || want.h != tile.h) want = FfmpegPicture(url, tile.w, tile.h);
    return want.rgb.size() == size_t(tile.w) * tile.h * 3 && BarsDiffer(shot, tile, want).empty();
  };
  ASSERT_TRUE(WaitFor([] { return WindowVisible(u"SDL_app", u"Lumora"); }));
  ASSERT_TRUE(WaitFor(barsShown)) << BarsDiffer(shot, tile, want) << tile.x << "," << tile.y << " " << tile.w << "x"
                                  << tile.h;
  // One 4:3 picture fills the height of the 16:9 screen, centred.
  EXPECT_NEAR(tile.w, 1440, 4);
  EXPECT_NEAR(tile.h, 1080, 4);
  const int named = CaptionWidthOf("3 组"), address = CaptionWidthOf("127.0.0.1");
  ASSERT_GT(named, 0);
  ASSERT_GT(std::abs(named - address), 8) << "the two captions would look alike";
  EXPECT_NEAR(CaptionWidth(shot, tile), named, 2);

  // Pull stop: the display opened for the pull goes with it.
  EXPECT_EQ(Command(9), 1);
  EXPECT_TRUE(WaitFor([] { return !WindowExists(u"SDL_app", u"Lumora"); }));
  EXPECT_EQ(Command(8), 0);
  EXPECT_TRUE(WaitFor([&] { return Black(Grab().At(1920 / 2, 1080 / 3)); }));

  // Pulled again; the server dies and comes back on its port.
  ASSERT_EQ(CopyData(9, List(url)), 1);
  ASSERT_TRUE(WaitFor(barsShown)) << BarsDiffer(shot, tile, want);
  peer->Kill();
  // The picture goes once the stream is lost (the display hides with nothing to show);
  // the display stays open while the pull goes on.
  ASSERT_TRUE(WaitFor([&] { return !barsShown(); }, 30));
  EXPECT_TRUE(WindowExists(u"SDL_app", u"Lumora"));
  EXPECT_EQ(Command(8), 1);
  peer = std::make_unique<streaming_test::RtspPeer>("--port " + std::to_string(port));
  ASSERT_EQ(peer->port(), port);
  // Reconnects are tried 1, 2 and then every 3 s: one comes within 3 s of the restart,
  // and the stream's set-up and first picture take a few seconds more.
  const auto back = std::chrono::steady_clock::now();
  want = {};
  ASSERT_TRUE(WaitFor(barsShown, 30)) << BarsDiffer(shot, tile, want);
  EXPECT_LT(std::chrono::steady_clock::now() - back, std::chrono::seconds(15));
  EXPECT_NEAR(CaptionWidth(shot, tile), named, 2);
  EXPECT_EQ(Command(9), 1);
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
        ADD_FAILURE() << "at " << x << "," << y << ": " << display_fixture::Str(got);
      }
    }
  EXPECT_EQ(wrong, 0);
  EXPECT_TRUE(run.zenfa.process.Running());
}

}  // namespace

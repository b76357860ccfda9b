// A device mirroring its screen to Zenfa, end to end: the program started with "/pro" and
// the test sender (tools/airplay-sender --session) doing what a device does: pairing and
// SETUP on port 5000, then the stream on the data port the answer names (7100). The X
// screen shows the sender's picture as ffmpeg decodes it, captioned with the name the
// sender gave in SETUP, and TEARDOWN ends the tile. A sender whose pair-verify failed is
// refused its SETUP while PulseAudio's RAOP sink, on another connection, streams on.
#include "common/hex.h"
#include "zenfa/airplay/hostile_plists.h"
#include "zenfa/airplay/pulse_raop_sender.h"
#include "zenfa/shell/sender_run.h"
#include "zenfa/shell/zenfa_process.h"

#include <SDL.h>
#include <SDL_ttf.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <thread>

using namespace zenfa_process;

namespace {

constexpr int kWidth = 640, kHeight = 360;

[[maybe_unused]] ::testing::Environment* const desktop =
    ::testing::AddGlobalTestEnvironment(new display_harness::PrivateDesktop("640x360"));

const char kSenderName[] = "王老师的 iPad";

bool Listening(unsigned short port) {
  return !media_test::Capture("ss -ltnH 'sport = :" + std::to_string(port) + "'").empty();
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Bars that stand still, at the screen's size: every point of the picture can be compared
// with ffmpeg's decode whichever frame is on the screen.
const std::string& BarsClip() {
  static const std::string path = display_harness::MakeClip("smptebars_640x360", "smptebars=s=640x360:r=30", 2);
  return path;
}

// Luminance of an RGB pixel.
double Luma(display_harness::Rgb c) { return 0.299 * c.r + 0.587 * c.g + 0.114 * c.b; }

// The projection code's banner (343 pixels wide, centred) covers the right of a caption.
constexpr int kBannerLeft = (kWidth - 343) / 2;

// Mean difference of luminance (0-255) between the caption box at the tile's top left, up
// to the banner, and a text drawn as the display draws a caption: white on black,
// stretched (sampled between pixels) into a box of its own width, at most 240 pixels, and
// 40 pixels high.
double CaptionDistance(const display_harness::Screenshot& shot, TTF_Font* font, const std::string& text) {
  SDL_Surface* shaded = TTF_RenderUTF8_Shaded(font, text.c_str(), SDL_Color{255, 255, 255, 255}, SDL_Color{0, 0, 0, 255});
  if (!shaded) return 255;
  SDL_Surface* rgb = SDL_ConvertSurfaceFormat(shaded, SDL_PIXELFORMAT_RGB24, 0);
  SDL_FreeSurface(shaded);
  if (!rgb) return 255;
  auto luma = [&](int x, int y) {
    x = std::clamp(x, 0, rgb->w - 1);
    y = std::clamp(y, 0, rgb->h - 1);
    const auto* p = static_cast<const uint8_t*>(rgb->pixels) + y * rgb->pitch + x * 3;
    return Luma({p[0], p[1], p[2]});
  };
  const int boxWidth = std::min(rgb->w, 240), boxHeight = 40, seen = std::min(boxWidth, kBannerLeft);
  double sum = 0;
  for (int y = 0; y < boxHeight; ++y)
    for (int x = 0; x < seen; ++x) {
      const double u = (x + 0.5) * rgb->w / boxWidth - 0.5, v = (y + 0.5) * rgb->h / boxHeight - 0.5;
      const int x0 = int(std::floor(u)), y0 = int(std::floor(v));
      const double fx = u - x0, fy = v - y0;
      const double drawn = (1 - fy) * ((1 - fx) * luma(x0, y0) + fx * luma(x0 + 1, y0)) +
                           fy * ((1 - fx) * luma(x0, y0 + 1) + fx * luma(x0 + 1, y0 + 1));
      sum += std::abs(drawn - Luma(shot.At(x, y)));
    }
  SDL_FreeSurface(rgb);
  return sum / (seen * boxHeight);
}

class ZenfaMirroring : public ::testing::Test {
 protected:
  void SetUp() override {
    // Made before Zenfa runs, so a child's exit status reaches system().
    ASSERT_FALSE(BarsClip().empty());
    PrivateDataFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
    LoopbackLan("mirroring");
    // Beside the data folder, which Zenfa makes itself.
    log_ = (DataFolder().parent_path().parent_path() / "zenfa-stdout.log").string();
    zenfa_.Start({Bin("Zenfa"), "/pro"}, log_);
    ASSERT_TRUE(WaitFor([] { return WindowExists(u"FMTZenfaForm", u"ZenfaForm"); }));
    // Reception runs once the RAOP server and the mirroring port listen.
    ASSERT_TRUE(WaitFor([] { return Listening(5000) && Listening(7100); })) << ZenfaLog();
  }
  void TearDown() override { zenfa_.Stop(); }
  // What the receiver stack has written to Zenfa's standard output.
  std::string ZenfaLog() const { return ReadAll(log_); }

  Child zenfa_;
  std::string log_;
};

// ffmpeg's RGB decode of a clip's first frame.
display_harness::Screenshot FfmpegFrame(const std::string& clip) {
  display_harness::Screenshot frame;
  frame.width = kWidth;
  frame.height = kHeight;
  frame.rgb = media_test::Capture("ffmpeg -nostdin -v error -i " + clip + " -frames:v 1 -f rawvideo -pix_fmt rgb24 -");
  return frame;
}

// Points of the frame whose neighbourhood is of one colour (away from the bars' edges,
// where chroma subsampling blurs), below the caption and the banner.
std::vector<std::pair<int, int>> FlatPoints(const display_harness::Screenshot& frame) {
  std::vector<std::pair<int, int>> points;
  for (int y = 90; y < kHeight - 6; y += 15)
    for (int x = 6; x < kWidth - 6; x += 15) {
      bool flat = true;
      for (int dy = -4; dy <= 4 && flat; ++dy)
        for (int dx = -4; dx <= 4 && flat; ++dx)
          flat = display_harness::Near(frame.At(x + dx, y + dy), frame.At(x, y), 2);
      if (flat) points.emplace_back(x, y);
    }
  return points;
}

TEST_F(ZenfaMirroring, SendersPictureShowsWithItsNameAndTeardownEndsIt) {
  SenderRun sender(BarsClip(), {"--name", kSenderName, "--fps", "30", "--hold", "120", "--teardown"});
  ASSERT_TRUE(WaitFor([&] { return sender.Printed("record 200"); })) << sender.Output();
  ASSERT_TRUE(WaitFor(display_harness::DisplayShown)) << sender.Output();

  // The picture is the sender's, as ffmpeg decodes it.
  const display_harness::Screenshot frame = FfmpegFrame(BarsClip());
  const auto points = FlatPoints(frame);
  ASSERT_GT(points.size(), 200u);
  display_harness::Screenshot shot;
  size_t alike = 0;
  WaitFor([&] {
    shot = display_harness::Grab(kWidth, kHeight);
    alike = 0;
    for (auto [x, y] : points) alike += display_harness::Near(shot.At(x, y), frame.At(x, y), 12);
    return alike == points.size();
  });
  EXPECT_EQ(alike, points.size());
  for (auto [x, y] : points)
    if (!display_harness::Near(shot.At(x, y), frame.At(x, y), 12)) {
      ADD_FAILURE() << "at " << x << "," << y << ": " << display_fixture::Str(shot.At(x, y)) << " on the screen, "
                    << display_fixture::Str(frame.At(x, y)) << " from ffmpeg";
      break;
    }

  // The tile's caption is the name the sender gave in SETUP, not its address.
  ASSERT_EQ(TTF_Init(), 0);
  TTF_Font* font = TTF_OpenFont(LUMORA_BIN_DIR "/simhei.ttf", 40);
  ASSERT_NE(font, nullptr);
  const double name = CaptionDistance(shot, font, kSenderName);
  const double address = CaptionDistance(shot, font, "127.0.0.1");
  TTF_CloseFont(font);
  TTF_Quit();
  EXPECT_LT(name, 3.0);
  EXPECT_LT(name * 3, address) << "name " << name << ", address " << address;

  // TEARDOWN alone ends the tile: the stream's connection is still open.
  sender.Trigger();
  ASSERT_TRUE(WaitFor([&] { return sender.Printed("teardown 200"); })) << sender.Output();
  EXPECT_TRUE(WaitFor([] { return !display_harness::DisplayShown(); }));
  EXPECT_FALSE(sender.Printed("closed"));
  sender.Release();
  EXPECT_EQ(sender.Finish(), 0) << sender.Output();
  EXPECT_NE(Count(ZenfaLog(), "http request TEARDOWN"), 0u);
}

// PulseAudio's sink sends a sync packet on its control port every second while it
// streams; the receiver's audio thread logs each one it takes.
constexpr const char* kSyncTaken = "Got control packet of type 0x54";

TEST_F(ZenfaMirroring, ASenderWhosePairVerifyFailedIsRefusedWhilePulseAudioStreamsOn) {
  std::unique_ptr<pulse_raop::PulseSender> pulse;
  bool played = false;
  std::thread tone;
  // PulseAudio's sink sometimes aborts on an assertion of its own while it sets its session
  // up (seen under load, before any audio): such a crashed sender gets one more try.
  bool streaming = false;
  for (int attempt = 0; attempt < 2 && !streaming; ++attempt) {
    pulse = std::make_unique<pulse_raop::PulseSender>(5000, "UDP");
    tone = std::thread([&] { played = pulse->PlayTone(15); });
    streaming = WaitFor([&] { return Count(ZenfaLog(), kSyncTaken) >= 1 || pulse->SinkAborted(); }) &&
                !pulse->SinkAborted();
    if (!streaming) tone.join();
  }
  ASSERT_TRUE(streaming) << ZenfaLog();

  // The pair-verify fails (the sender signs the keys in the wrong order): SETUP gets 403.
  SenderRun refused(BarsClip(), {"--pair-verify", "reverse", "--name", "Intruder"});
  EXPECT_EQ(refused.Finish(), 3);
  std::istringstream lines(refused.Output());
  std::vector<std::string> steps;
  for (std::string line; std::getline(lines, line);) steps.push_back(line);
  EXPECT_EQ(steps, (std::vector<std::string>{"info", "pair-setup", "pair-verify verified", "pair-verify refused",
                                               "setup 403", "refused at setup"}));

  // PulseAudio streams on: its tone is taken whole and its sync packets keep coming.
  const size_t syncs = Count(ZenfaLog(), kSyncTaken);
  EXPECT_TRUE(WaitFor([&] { return Count(ZenfaLog(), kSyncTaken) >= syncs + 2; })) << ZenfaLog();
  tone.join();
  EXPECT_TRUE(played);
  EXPECT_EQ(Count(ZenfaLog(), "http request TEARDOWN"), 0u);
  pulse.reset();

  // And Zenfa runs on: the next sender's whole session is served.
  SenderRun next(BarsClip(), {"--frames", "10", "--teardown"});
  EXPECT_EQ(next.Finish(), 0) << next.Output();
  EXPECT_TRUE(next.Printed("teardown 200")) << next.Output();
}

// Requests sent in order on one connection to the RAOP port by the python3 RTSP client,
// each reply awaited at most `timeout` seconds; its report.
nlohmann::json Rtsp(const nlohmann::json& requests, double timeout) {
  const std::string file = (DataFolder().parent_path().parent_path() / "rtsp-requests.json").string();
  std::ofstream(file) << requests.dump();
  const std::string out = media_test::Capture("/usr/bin/python3 " LUMORA_SOURCE_DIR
                                              "/tests/zenfa/airplay/raop_rtsp_client.py 5000 " +
                                              std::to_string(timeout) + " < " + file);
  return nlohmann::json::parse(out, nullptr, false);
}

// Property lists no sender writes, as SETUP and TEARDOWN bodies: 100,000 nested arrays
// (the library's recursion overflowed the stack), 23 arrays each naming the next twice (2^23
// nodes), a loop, and an array of 100,000 objects. Each is answered 400 without delay, the
// reason logged, the connection kept; then a whole session is served.
TEST_F(ZenfaMirroring, PropertyListsPastTheLimitsAreRefusedAndASessionFollows) {
  struct {
    const char* method;
    std::string body;
    const char* logged;
  } cases[] = {
      {"SETUP", hostile_plist::Nested(100000), "SETUP with a property list nested deeper than 32 levels: refused"},
      {"SETUP", hostile_plist::Doubling(23), "SETUP with a property list of more than 4096 nodes: refused"},
      {"SETUP", hostile_plist::DictionaryLoop(), "SETUP with a property list nested deeper than 32 levels: refused"},
      {"SETUP", hostile_plist::ManyObjects(100000), "SETUP with a property list of more than 4096 nodes: refused"},
      {"TEARDOWN", hostile_plist::Nested(100000),
       "TEARDOWN with a property list nested deeper than 32 levels: refused"},
  };
  nlohmann::json requests = nlohmann::json::array();
  int cseq = 0;
  for (const auto& c : cases) {
    requests.push_back({{"method", c.method},
                        {"url", "rtsp://127.0.0.1/1"},
                        {"headers",
                         {{"CSeq", std::to_string(++cseq)},
                          {"Content-Type", "application/x-apple-binary-plist"},
                          {"User-Agent", "AirPlay/320.20"}}},
                        {"body_hex", test_hex::HexOf(c.body)}});
  }
  requests.push_back({{"method", "OPTIONS"}, {"url", "*"}, {"headers", {{"CSeq", std::to_string(++cseq)}}}});
  const nlohmann::json report = Rtsp(requests, 5.0);
  ASSERT_TRUE(report.is_object()) << ZenfaLog();
  const nlohmann::json& replies = report["replies"];
  ASSERT_EQ(replies.size(), std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(replies[i]["status"], 400) << cases[i].logged << ": " << replies[i].dump();
    EXPECT_NE(ZenfaLog().find(cases[i].logged), std::string::npos) << cases[i].logged;
  }
  EXPECT_EQ(replies[std::size(cases)]["status"], 200);
  EXPECT_FALSE(report["closed_at_end"]);
  int code = 0;
  EXPECT_FALSE(zenfa_.WaitExit(1, &code)) << "Zenfa ended with " << code;

  SenderRun next(BarsClip(), {"--frames", "10", "--teardown"});
  EXPECT_EQ(next.Finish(), 0) << next.Output();
  EXPECT_TRUE(next.Printed("teardown 200")) << next.Output();
}

}  // namespace

// Zenfa's screen streams while the screen changes size, end to end: the real program,
// driven by tools/wmsg under a private X server, serves its screen (command 2) to an
// ffmpeg reader, or pushes it (command 6) to ffmpeg listening as an RTSP receiver, and
// xrandr makes the screen smaller and larger than it was when the stream began, in both
// orders (a projector plugged in, the resolution changed). The same reader keeps receiving
// pictures, at the stream's own size, showing the new screen each time, scaled to fit.
#include <fstream>

#include "common/screen_size.h"
#include "zenfa/media_test_util.h"
#include "zenfa/shell/zenfa_process.h"
#include "zenfa/streaming/streaming_test_util.h"

using namespace zenfa_process;

namespace {

[[maybe_unused]] ::testing::Environment* const desktop =
    ::testing::AddGlobalTestEnvironment(new display_harness::PrivateDesktop);

using display_fixture::Rgb;

// The pictures the reader decodes, made small: 64 x 36, RGB.
constexpr int kW = 64, kH = 36;
constexpr size_t kPicture = size_t(kW) * kH * 3;

// A screen size, with the colours of its left three quarters and of its last quarter.
struct Phase {
  int width, height;
  const char* left;
  const char* right;
};

Rgb Colour(const char* hex) {
  unsigned v = 0;
  std::sscanf(hex + 1, "%x", &v);
  return {int(v >> 16), int((v >> 8) & 0xff), int(v & 0xff)};
}

bool Near(Rgb a, Rgb b) { return std::abs(a.r - b.r) <= 24 && std::abs(a.g - b.g) <= 24 && std::abs(a.b - b.b) <= 24; }

// The pictures an ffmpeg reader wrote to its file so far.
class Pictures {
 public:
  explicit Pictures(std::string file) : file_(std::move(file)) {}
  size_t Count() const {
    std::error_code e;
    const auto size = std::filesystem::file_size(file_, e);
    return e ? 0 : size_t(size) / kPicture;
  }
  // The last whole picture, or an empty one.
  std::string Last() const {
    const size_t n = Count();
    if (n == 0) return {};
    std::ifstream in(file_, std::ios::binary);
    std::string picture(kPicture, '\0');
    in.seekg(std::streamoff((n - 1) * kPicture));
    in.read(picture.data(), std::streamsize(kPicture));
    return in ? picture : std::string();
  }
  static Rgb At(const std::string& picture, int x, int y) {
    const size_t i = (size_t(y) * kW + x) * 3;
    return {uint8_t(picture[i]), uint8_t(picture[i + 1]), uint8_t(picture[i + 2])};
  }
  // What is wrong with the last picture as the phase's screen fitted into a stream of
  // the first screen's size: its left three quarters in one colour, the rest in the
  // other, black beside it where its shape differs ("" when nothing). A stream that kept
  // the old size's top left corner of a larger screen shows the left colour too far right.
  std::string Differs(const Phase& p, const Phase& stream) const {
    const std::string last = Last();
    if (last.empty()) return "no picture yet";
    // Where the screen lies across the picture, in picture columns.
    const double shown = std::min(1.0, double(p.width) * stream.height / p.height / stream.width) * kW;
    const double left = (kW - shown) / 2, split = left + shown * 3 / 4, right = left + shown;
    std::string wrong;
    for (int x = 1; x < kW; x += 2) {
      const double centre = x + 0.5;
      if (std::abs(centre - left) < 2 || std::abs(centre - split) < 2 || std::abs(centre - right) < 2) continue;
      const Rgb want = centre < left || centre > right ? Rgb{0, 0, 0} : Colour(centre < split ? p.left : p.right);
      for (int y : {8, 18, 28}) {
        const Rgb got = At(last, x, y);
        if (!Near(got, want))
          wrong += "at " + std::to_string(x) + "," + std::to_string(y) + ": " + std::to_string(got.r) + "," +
                   std::to_string(got.g) + "," + std::to_string(got.b) + "\n";
      }
    }
    return wrong;
  }

 private:
  std::string file_;
};

// The screen at a phase's size and colours.
void ShowPhase(const Phase& p) {
  ASSERT_TRUE(screen_size::Set(p.width, p.height)) << p.width << "x" << p.height;
  ASSERT_TRUE(screen_size::PaintColumns(p.width, p.width * 3 / 4, p.left, p.right));
}

// The stream begins at the first phase's size; each later phase must reach the same
// reader within 30 s, and pictures keep coming after the last.
void FollowPhases(const std::vector<Phase>& phases, const Pictures& pictures, streaming_test::Child& reader) {
  for (size_t i = 0; i < phases.size(); ++i) {
    const Phase& p = phases[i];
    SCOPED_TRACE(testing::Message() << "screen " << p.width << "x" << p.height);
    if (i > 0) ASSERT_NO_FATAL_FAILURE(ShowPhase(p));
    const size_t before = pictures.Count();
    const bool shown =
        WaitFor([&] { return pictures.Count() > before + 5 && pictures.Differs(p, phases[0]).empty(); }, 30);
    ASSERT_TRUE(shown) << pictures.Differs(p, phases[0]) << pictures.Count() << " pictures, " << before << " before the change\n"
                       << reader.output();
    ASSERT_EQ(reader.Wait(0), -1) << "the reader ended: " << reader.output();
  }
  const size_t count = pictures.Count();
  EXPECT_TRUE(WaitFor([&] { return pictures.Count() > count + 30; }, 30)) << "the pictures stopped";
}

class ZenfaScreenSize : public ::testing::Test {
 protected:
  void SetUp() override {
    PrivateDataFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/lumora-test-bus", 1);
    file_ = media_test::FixtureDir("zenfa_screen_size_" + std::to_string(::getpid())) + "/pictures.rgb";
  }
  void TearDown() override { screen_size::Set(1920, 1080); }

  // ffmpeg reading (or, with `listen`, receiving) the stream at url: its pictures scaled
  // to kW x kH, written to the file as they come.
  std::string ReaderCommand(const std::string& url, bool listen) const {
    return "exec ffmpeg -nostdin -v error -y " +
           std::string(listen ? "-rtsp_flags listen -timeout 60 " : "-timeout 20000000 ") + "-rtsp_transport tcp -i " +
           url + " -vf scale=" + std::to_string(kW) + ":" + std::to_string(kH) +
           " -f rawvideo -pix_fmt rgb24 -flush_packets 1 " + file_;
  }

  std::string file_;
  // Each screen has colours of its own. The smaller one is of another shape (black bars
  // beside it then); the larger one shows a stream that kept the first size's top left
  // corner, whose left colour reaches too far right.
  static constexpr Phase kFirst = {1600, 900, "#3366cc", "#e0c020"};
  static constexpr Phase kSmaller = {1024, 768, "#20a040", "#c02060"};
  static constexpr Phase kLarger = {1920, 1080, "#d06010", "#1090c0"};
};

// Command 2 serves the screen; an ffmpeg reader of "/live.sdp" keeps its connection and
// its pictures across both changes.
TEST_F(ZenfaScreenSize, ServedScreenGoesOnToTheSameReaderAcrossAShrinkAndAGrowth) {
  const std::vector<Phase> phases = {kFirst, kSmaller, kLarger};
  ASSERT_NO_FATAL_FAILURE(ShowPhase(phases[0]));
  Companioned run;
  ASSERT_TRUE(run.up);
  ASSERT_EQ(Command(2, 1), 1);
  ASSERT_TRUE(WaitFor([] { return Command(8) == 1; }));  // the server runs
  streaming_test::Child reader(ReaderCommand("rtsp://127.0.0.1:8554/live.sdp", false));
  const Pictures pictures(file_);
  FollowPhases(phases, pictures, reader);
  const std::string info = media_test::Capture(
      "ffprobe -v error -rtsp_transport tcp -timeout 20000000 -select_streams v:0 -show_entries stream=width,height "
      "-of csv=p=0 rtsp://127.0.0.1:8554/live.sdp");
  EXPECT_EQ(info.rfind("1600,900", 0), 0u) << "the stream keeps the size it began with: " << info;
  EXPECT_EQ(Command(2, 0), 1);
  EXPECT_TRUE(run.zenfa.process.Running());
}

// Command 6 pushes the screen to an ffmpeg receiver, which keeps its one connection and
// receives the new screen after both changes, the growth first this time.
TEST_F(ZenfaScreenSize, PushedScreenGoesOnToTheSameReceiverAcrossAGrowthAndAShrink) {
  const std::vector<Phase> phases = {kFirst, kLarger, kSmaller};
  ASSERT_NO_FATAL_FAILURE(ShowPhase(phases[0]));
  int port = 0;
  close(streaming_test::Listen(0, &port));
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/live.sdp";
  streaming_test::Child receiver(ReaderCommand(url, true));
  // ffmpeg takes one connection only: its listener is watched without connecting.
  ASSERT_TRUE(streaming_test::WaitFor([&] { return streaming_test::IsListening(port); }, 30)) << receiver.output();
  Companioned run;
  ASSERT_TRUE(run.up);
  ASSERT_EQ(CopyData(6, nlohmann::json::array({url}).dump()), 1);
  const Pictures pictures(file_);
  FollowPhases(phases, pictures, receiver);
  EXPECT_EQ(Command(7), 1);
  EXPECT_TRUE(run.zenfa.process.Running());
}

}  // namespace

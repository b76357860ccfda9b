// The Miracast road of the real Zenfa ("/pro" starts reception, Miracast with it) against
// transmitters of our own: each says its hello on the sink's control socket and then has
// ffmpeg send H.264 in MPEG-TS over RTP. Some send what a hostile device would: pictures
// above the display's side bound, or at the bound with more references than a
// transmitter's share of the picture budget holds; others open connections by the
// thousand and never say hello, while Zenfa runs under a limit of threads. Each is refused
// with a line in the log while Zenfa's memory hardly grows and real transmitters' pictures
// are shown, before, beside and after.
#include "castiva/transmitter.h"
#include "zenfa/display/h264_bits.h"
#include "zenfa/shell/reception_fixture.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <thread>

using namespace zenfa_process;

namespace {

[[maybe_unused]] ::testing::Environment* const desktop =
    ::testing::AddGlobalTestEnvironment(new display_harness::PrivateDesktop("640x360"));

// The receiver name: "QX-" and the loopback adapter's hardware address.
constexpr const char* kSink = "QX-525400123456";

// H.264 in an MPEG-TS file, about `bytes` long, that no encoder writes: a side x side
// picture with `refs` references, grey IDR pictures each followed by nine P pictures that
// skip every macroblock. Made once in the build folder.
std::string CraftedStream(int side, int refs, size_t bytes) {
  const fs::path dir = fs::path(LUMORA_BINARY_DIR) / "fixtures" / "miracast";
  fs::create_directories(dir);
  const std::string name = "crafted_" + std::to_string(side) + "_refs" + std::to_string(refs);
  const std::string ts = (dir / (name + ".ts")).string();
  if (fs::exists(ts)) return ts;
  const h264_bits::Sps sps{.level = 62,
                           .widthMbsMinus1 = uint64_t(side / 16 - 1),
                           .heightMapUnitsMinus1 = uint64_t(side / 16 - 1),
                           .refs = refs};
  const uint64_t macroblocks = uint64_t(side / 16) * uint64_t(side / 16);
  std::vector<std::vector<uint8_t>> units;
  size_t size = 0;
  while (size < bytes) {
    units.push_back(h264_bits::BuildSps(sps));
    units.push_back(h264_bits::BuildPps());
    units.push_back(h264_bits::BuildIdr(sps, macroblocks));
    for (int i = 1; i <= 9; ++i) units.push_back(h264_bits::BuildSkippedP(macroblocks, i));
    size = 0;
    for (const auto& u : units) size += u.size() + 4;
  }
  const std::vector<uint8_t> annexB = h264_bits::AnnexB(units);
  const std::string raw = (dir / (name + ".part" + std::to_string(::getpid()) + ".h264")).string();
  std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(annexB.data()), std::streamsize(annexB.size()));
  const std::string part = ts + ".part" + std::to_string(::getpid()) + ".ts";
  const int rc = media_test::Shell("ffmpeg -nostdin -v error -y -f h264 -framerate 10 -i " + raw +
                                   " -c copy -f mpegts " + part);
  fs::remove(raw);
  if (rc != 0) return "";
  fs::rename(part, ts);
  return ts;
}

// A transmitter of our own: its hello, then ffmpeg sending a file's stream as it is, in
// real time.
struct Sender {
  castiva_test::Transmitter tx;
  bool Send(const std::string& name, const std::string& mac, const std::string& ts) {
    if (tx.Connect(kSink, name, mac) != "OK\n") return false;
    tx.ffmpeg.Start({"-re", "-i", ts, "-c", "copy", "-f", "rtp_mpegts", "rtp://127.0.0.1:" + std::to_string(tx.port)});
    return true;
  }
};

class ZenfaMiracast : public ZenfaReception {
 protected:
  ZenfaMiracast() { SmallQuarantine quarantine; }  // resident memory shows what Zenfa holds
  std::string CastivaLog() const { return ReadAll(DataFolder() / "Castiva.log"); }
  bool CastivaLogged(const std::string& text) const { return CastivaLog().find(text) != std::string::npos; }
  std::string Pid() const { return std::to_string(zenfa_.Pid()); }
  // What the log says the transmitter of connection `id` was handed: "frames=N" at its end.
  long FramesOf(int id) const {
    const std::string log = CastivaLog();
    const size_t at = log.find("Disconnected: id=" + std::to_string(id) + " ");
    const size_t frames = at == std::string::npos ? at : log.find("frames=", at);
    return frames == std::string::npos ? -1 : std::atol(log.c_str() + frames + 7);
  }
};

// Two transmitters each send about 1 MB of an 8192 x 8192 stream (before: 1.4 GB of Zenfa's
// memory each, in the decoder reading the stream's information, the stream's decoder, three
// ring textures and the converted picture): each is refused before anything is made at
// that size, Zenfa's peak memory grows by a few hundred MB at most, and a real
// transmitter's picture is shown after.
TEST_F(ZenfaMiracast, TransmittersSendingPicturesAboveTheSideBoundAreRefusedAndCostLittle) {
  const std::string huge = CraftedStream(8192, 1, 1 << 20);
  ASSERT_FALSE(huge.empty());
  ASSERT_TRUE(WaitFor([&] { return CastivaLogged("StartAsync status=0"); })) << CastivaLog();
  const long idle = media_test::PeakMemoryMb(Pid());
  Sender a, b;
  ASSERT_TRUE(a.Send("Huge A", "02:00:00:00:00:0a", huge));
  ASSERT_TRUE(b.Send("Huge B", "02:00:00:00:00:0b", huge));
  for (int id : {1, 2})
    EXPECT_TRUE(WaitFor([&] {
      return CastivaLogged("MediaFailed: id=" + std::to_string(id) + " hr=0xc00d36c4 a 8192x8192 picture, sides up to 3840");
    })) << CastivaLog();
  EXPECT_EQ(a.tx.ffmpeg.Wait(), 0);
  EXPECT_EQ(b.tx.ffmpeg.Wait(), 0);
  a.tx.Disconnect();
  b.tx.Disconnect();
  // Measured once both connections have ended: all that was made for them is in it.
  EXPECT_TRUE(WaitFor([&] { return FramesOf(1) >= 0 && FramesOf(2) >= 0; })) << CastivaLog();
  const long peak = media_test::PeakMemoryMb(Pid());
  std::cout << "Zenfa's peak memory: " << idle << " MiB idle, " << peak << " MiB after two 8192 x 8192 streams\n";
  EXPECT_LT(peak - idle, 300);
  EXPECT_FALSE(CastivaLogged("ring rebuild")) << CastivaLog();
  EXPECT_EQ(FramesOf(1), 0);
  EXPECT_EQ(FramesOf(2), 0);

  const std::string out = (DataFolder().parent_path().parent_path() / "miracast-tx.log").string();
  Child tx({Bin("miracast-tx"), "--sink", kSink, "--name", "Pad", "--seconds", "20", "--", "-f", "lavfi", "-i",
            "smptebars=s=640x360:r=30"},
           out);
  ASSERT_TRUE(WaitFor([&] { return ReadAll(out).find("connected") != std::string::npos; })) << ReadAll(out);
  const display_harness::Screenshot frame = FfmpegFrame(BarsClip());
  const auto points = FlatPoints(frame);
  ASSERT_GT(points.size(), 200u);
  display_harness::Screenshot shot;
  EXPECT_TRUE(ScreenShowsFrame(frame, points, &shot)) << CastivaLog();
  EXPECT_TRUE(zenfa_.Running());
}

// How many times the screen changed over the next `seconds`, seen by x11grab at 5 frames a
// second.
int ScreenChanges(int seconds) {
  const char* display = std::getenv("DISPLAY");
  const std::string raw = media_test::Capture(
      "ffmpeg -nostdin -v error -f x11grab -draw_mouse 0 -framerate 5 -video_size " +
      std::to_string(kReceptionWidth) + "x" + std::to_string(kReceptionHeight) + " -i " +
      std::string(display ? display : ":0") + " -t " + std::to_string(seconds) + " -f rawvideo -pix_fmt gray -");
  const size_t frame = size_t(kReceptionWidth) * kReceptionHeight;
  int changes = 0;
  for (size_t i = 1; i < raw.size() / frame; ++i) changes += raw.compare(i * frame, frame, raw, (i - 1) * frame, frame) != 0;
  return changes;
}

// A transmitter at the side bound whose parameter sets keep 12 reference pictures of
// 3840 x 3840 (as many as a level allows at that size: 31 MB each) asks more than one
// transmitter's share of the picture budget (384 MiB): it is refused, with a line in
// Castiva's log and one on Zenfa's console, while the transmitter beside it, with a share
// of its own, goes on being shown.
TEST_F(ZenfaMiracast, ATransmitterAtTheSideBoundBeyondItsShareIsRefusedWhileAnotherGoesOn) {
  const std::string bound = CraftedStream(3840, 12, 1 << 20);
  ASSERT_FALSE(bound.empty());
  const std::string out = (DataFolder().parent_path().parent_path() / "miracast-tx.log").string();
  Child tx({Bin("miracast-tx"), "--sink", kSink, "--name", "Pad", "--seconds", "40", "--", "-f", "lavfi", "-i",
            "testsrc2=s=640x360:r=10"},
           out);
  ASSERT_TRUE(WaitFor([&] { return CastivaLogged("ring rebuild: id=1 640x360"); })) << CastivaLog() << ReadAll(out);
  const long idle = media_test::PeakMemoryMb(Pid());
  Sender big;
  ASSERT_TRUE(big.Send("Big", "02:00:00:00:00:0c", bound));
  EXPECT_TRUE(WaitFor([&] {
    return CastivaLogged("MediaFailed: id=2 hr=0xc00d36c4 no room in the picture budget for a 3840x3840 picture");
  })) << CastivaLog();
  EXPECT_TRUE(WaitFor([&] {
    return ZenfaLog().find("pictures: stream-information decoder of 02:00:00:00:00:0c refused") != std::string::npos;
  })) << ZenfaLog();
  EXPECT_GT(ScreenChanges(3), 0) << "the transmitter beside it stood still";
  big.tx.ffmpeg.Wait();
  const long peak = media_test::PeakMemoryMb(Pid());
  std::cout << "Zenfa's peak memory: " << idle << " MiB, " << peak << " MiB after a 3840 x 3840 stream of 12 references\n";
  EXPECT_LT(peak - idle, 300);
  EXPECT_FALSE(CastivaLogged("ring rebuild: id=2")) << CastivaLog();
  EXPECT_TRUE(zenfa_.Running());
}

// Real transmitters' pictures at the sizes they send, full HD and 4K (a few frames a second:
// the transmitter encodes 4K in real time on a loaded machine), fit their shares: each is
// shown on the display.
TEST_F(ZenfaMiracast, RealTransmittersAtFullHdAnd4kAreShown) {
  const display_harness::Screenshot frame = FfmpegFrame(BarsClip());
  const auto points = FlatPoints(frame);
  ASSERT_GT(points.size(), 200u);
  int id = 0;
  // Each sends for long enough that a machine decoding 4K slowly (under the sanitizers,
  // beside other tests) still shows a picture of it.
  const std::pair<std::string, const char*> cases[] = {{"1920x1080", "15"}, {"3840x2160", "30"}};
  for (const auto& c : cases) {
    const std::string& size = c.first;
    const char* seconds = c.second;
    SCOPED_TRACE(size);
    ++id;
    const std::string out = (DataFolder().parent_path().parent_path() / "miracast-tx.log").string();
    Child tx({Bin("miracast-tx"), "--sink", kSink, "--name", "Pad", "--seconds", seconds, "--", "-f", "lavfi", "-i",
              "smptebars=s=" + size + ":r=5"},
             out);
    EXPECT_TRUE(WaitFor([&] { return CastivaLogged("ring rebuild: id=" + std::to_string(id) + " " + size); }))
        << CastivaLog() << ZenfaLog();
    display_harness::Screenshot shot;
    EXPECT_TRUE(ScreenShowsFrame(frame, points, &shot)) << CastivaLog();
    int code = -1;
    ASSERT_TRUE(tx.WaitExit(180, &code));
    EXPECT_EQ(code, 0) << ReadAll(out);
    EXPECT_TRUE(WaitFor([&] { return FramesOf(id) > 0; })) << CastivaLog();
  }
  EXPECT_EQ(ZenfaLog().find("pictures:"), std::string::npos) << ZenfaLog();
}

// The threads of a process now, -1 when it is gone.
int Threads(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return -1;
}

// Zenfa ("/pro") run as another user under a limit of 150 threads: the limit counts the
// threads of a user, and the super-user, whom the tests run as, has none. Its window
// folder, data folder and home are that user's own.
class ZenfaMiracastThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    PrivateDataFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
    LoopbackLan("threads");
    char dir[] = "/tmp/lumora-miracast-threads.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    own_ = dir;
    chmod(dir, 0755);  // the other user reaches its folders inside
    const fs::path data = DataFolder().parent_path().parent_path();
    for (const fs::path& d : {own_ / "wm", own_ / "home", data}) {
      fs::create_directories(d);
      ASSERT_EQ(chown(d.c_str(), nobody->pw_uid, nobody->pw_gid), 0) << d;
      chmod(d.c_str(), 0700);
    }
    log_ = (own_ / "zenfa-stdout.log").string();
    zenfa_.Start({"/usr/bin/setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
                  "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups", "/usr/bin/prlimit", "--nproc=150",
                  Bin("Zenfa"), "/pro"},
                 log_,
                 {"LUMORA_WM_DIR=" + (own_ / "wm").string(), "XDG_RUNTIME_DIR=" + (own_ / "wm").string(),
                  "HOME=" + (own_ / "home").string(), "XDG_CACHE_HOME=" + (own_ / "home" / "cache").string(),
                  "XDG_CONFIG_HOME=" + (own_ / "home" / "config").string()});
    // The sink is advertised once its control socket is there.
    ASSERT_TRUE(WaitFor([&] { return !Sink().empty(); })) << ReadAll(log_);
  }
  void TearDown() override {
    zenfa_.Stop();
    std::error_code ignored;
    fs::remove_all(own_, ignored);
  }
  // The sink's control socket in Zenfa's window folder ("" before it is advertised).
  std::string Sink() const {
    std::error_code e;
    for (const auto& entry : fs::directory_iterator(own_ / "wm", e))
      if (entry.path().filename().string().rfind("miracast-", 0) == 0) return entry.path().string();
    return "";
  }

  fs::path own_;
  std::string log_;
  Child zenfa_;
};

// 3,000 connections to the sink that never say hello, each kept open (before: a thread for
// each, and Zenfa was ended at about 140 of them, when no further thread could be started):
// Zenfa lives, its threads stay within a few of what it had, and a transmitter's picture
// is shown after.
TEST_F(ZenfaMiracastThreads, ThousandsOfConnectionsWithoutHelloUnderALimitOfThreads) {
  const pid_t pid = zenfa_.Pid();
  const int idle = Threads(pid);
  ASSERT_GT(idle, 0);
  const std::string sink = Sink();
  std::vector<int> silent;
  int most = idle, refused = 0;
  for (int i = 0; i < 3000; ++i) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    const timeval limit{2, 0};  // a connect waits while the sink's backlog is full
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sink.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ++refused;
    silent.push_back(fd);
    if (i % 50 == 0) most = std::max(most, Threads(pid));
  }
  most = std::max(most, Threads(pid));
  std::cout << "Zenfa's threads: " << idle << " idle, at most " << most << " during 3,000 connections (" << refused
            << " not taken)\n";
  int code = -1;
  ASSERT_FALSE(zenfa_.WaitExit(1, &code)) << "Zenfa ended (" << code << ")\n" << ReadAll(log_);
  EXPECT_LE(most, idle + 20);
  EXPECT_LT(refused, 3000);
  for (int fd : silent) close(fd);

  castiva_test::Transmitter tx;
  ASSERT_TRUE(WaitFor([&] { return tx.ConnectTo(sink, "Pad", "02:00:00:00:00:0d") == "OK\n"; }));
  tx.ffmpeg.Start({"-re", "-f", "lavfi", "-i", "smptebars=s=640x360:r=30", "-t", "20", "-an", "-c:v", "libx264",
                   "-tune", "zerolatency", "-pix_fmt", "yuv420p", "-g", "30", "-f", "rtp_mpegts",
                   "rtp://127.0.0.1:" + std::to_string(tx.port)});
  const display_harness::Screenshot frame = FfmpegFrame(BarsClip());
  const auto points = FlatPoints(frame);
  ASSERT_GT(points.size(), 200u);
  display_harness::Screenshot shot;
  EXPECT_TRUE(ScreenShowsFrame(frame, points, &shot)) << ReadAll(log_);
  EXPECT_FALSE(zenfa_.WaitExit(1, &code)) << "Zenfa ended (" << code << ")";
}

}  // namespace

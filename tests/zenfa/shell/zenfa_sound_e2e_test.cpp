// The senders' sound out of the real Zenfa, as a classroom hears it. The program, started
// with "/pro", plays through SDL's PulseAudio output into a private PulseAudio daemon whose
// only sink plays into nothing; parec records that sink's monitor, and the zero crossings
// and the amplitudes in what it recorded tell the pitch and the level. From 127.0.0.2 the test
// sender mirrors a red clip and sends a 1 kHz AAC tone on its connection; from 127.0.0.3
// another mirrors a blue clip while a RAOP session streams a 440 Hz ALAC tone. A click
// (xdotool) on a tile switches the sound; command 10 ends it.
#include "zenfa/airplay/pulse_raop_sender.h"
#include "zenfa/display/audio_harness.h"
#include "zenfa/shell/zenfa_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

using namespace zenfa_process;

namespace {

constexpr int kWidth = 1280, kHeight = 720;
constexpr int kRate = 48000;  // the sink's and the recording's rate

[[maybe_unused]] ::testing::Environment* const desktop =
    ::testing::AddGlobalTestEnvironment(new display_harness::PrivateDesktop("1280x720"));

bool Listening(unsigned short port) {
  return !media_test::Capture("ss -ltnH 'sport = :" + std::to_string(port) + "'").empty();
}

// True when the RAOP server answers a request within the time: its ports listen a little
// before reception has finished starting, and a connection taken before then is refused.
bool RaopAnswers(int seconds = 2) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  timeval wait{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(5000);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  char reply[64] = {};
  const std::string request = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n";
  const bool answered = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                        send(fd, request.data(), request.size(), 0) == ssize_t(request.size()) &&
                        recv(fd, reply, sizeof reply - 1, 0) > 0;
  close(fd);
  return answered && std::string(reply).rfind("RTSP/1.0 200", 0) == 0;
}

// A PulseAudio daemon of the test's own (its own runtime folder, no configuration script,
// no other client) with one sink that plays into nothing, and parec writing what that sink
// plays, as 16-bit stereo at 48 kHz, to a file from the start.
class SoundRoom {
 public:
  SoundRoom() {
    dir_ = media_test::FixtureDir("sound_room_" + std::to_string(::getpid()));
    socket_ = dir_ + "/native";
    recording_ = dir_ + "/room.raw";
    daemon_ = std::make_unique<pulse_raop::Child>(
        "exec env XDG_RUNTIME_DIR=" + dir_ + " HOME=" + dir_ + " PULSE_RUNTIME_PATH=" + dir_ +
            "/pulse pulseaudio -n -L \"module-native-protocol-unix socket=" + socket_ +
            " auth-anonymous=1\" -L \"module-null-sink sink_name=room rate=48000 channels=2\""
            " --daemonize=no --exit-idle-time=-1 --disable-shm --log-target=stderr --log-level=info",
        dir_ + "/pulse.log");
    ready_ = WaitFor([&] {
      return media_test::Capture("PULSE_SERVER=" + Server() + " pactl list short sinks 2>/dev/null").find("room") !=
             std::string::npos;
    });
    if (ready_)
      recorder_ = std::make_unique<pulse_raop::Child>(
          "exec env PULSE_SERVER=" + Server() +
              " parec -d room.monitor --raw --format=s16le --rate=48000 --channels=2 --latency-msec=20 " + recording_,
          dir_ + "/parec.log");
  }
  ~SoundRoom() {
    Resume();
    recorder_.reset();
    daemon_.reset();
    std::filesystem::remove_all(dir_);
  }
  bool Ready() const { return ready_; }
  std::string Server() const { return "unix:" + socket_; }
  // Bytes recorded so far.
  uintmax_t Size() const { return audio_harness::SizeOf(recording_) / 4 * 4; }
  // The left channel recorded from byte `from` on.
  std::vector<int16_t> From(uintmax_t from) const { return audio_harness::LeftFrom(recording_, from); }
  // The left channel of the last `seconds` recorded.
  std::vector<int16_t> Last(double seconds) const {
    const uintmax_t size = Size(), want = uintmax_t(seconds * kRate) * 4;
    return From(size > want ? size - want : 0);
  }
  std::string Log() const { return ReadAll(dir_ + "/pulse.log") + ReadAll(dir_ + "/parec.log"); }
  // True when a process has a client connection to the daemon (SDL keeps one from the
  // start of its audio on).
  bool HasClientOf(pid_t pid) const {
    return media_test::Capture("PULSE_SERVER=" + Server() + " timeout 10 pactl list clients 2>/dev/null")
               .find("application.process.id = \"" + std::to_string(pid) + "\"") != std::string::npos;
  }
  // The daemon stops answering anyone (SIGSTOP) until Resume (SIGCONT); it goes on at the
  // end in any case.
  void Pause() {
    ::kill(daemon_->Pid(), SIGSTOP);
    paused_ = true;
  }
  void Resume() {
    if (paused_) ::kill(daemon_->Pid(), SIGCONT);
    paused_ = false;
  }

 private:
  std::string dir_, socket_, recording_;
  bool ready_ = false, paused_ = false;
  std::unique_ptr<pulse_raop::Child> daemon_, recorder_;
};

const std::string& RedClip() {
  static const std::string path = display_harness::MakeClip("sound_red_320", "color=c=red:s=320x240:r=10", 2);
  return path;
}
const std::string& BlueClip() {
  static const std::string path = display_harness::MakeClip("sound_blue_320", "color=c=blue:s=320x240:r=10", 2);
  return path;
}
// Red for a second, green for the next, for two minutes: a picture that keeps coming shows
// the two in turn.
const std::string& FlippingClip() {
  static const std::string path = display_harness::MakeClip(
      "sound_flip_320", "color=c=black:s=320x240:r=10,format=gbrp,geq=r=255*lt(mod(T\\,2)\\,1):g=255*gte(mod(T\\,2)\\,1):b=0",
      120);
  return path;
}
// Long enough for every step of a test on a loaded machine.
constexpr double kToneSeconds = 90;

// A test sender mirroring a clip on reception's RAOP connection from an address of its own,
// with the AAC tone beside it when asked; held until the test ends.
std::vector<std::string> Mirror(const std::string& from, const std::string& clip, bool tone) {
  std::vector<std::string> argv = {"/usr/bin/python3", LUMORA_SOURCE_DIR "/tools/airplay-sender/airplay_sender.py",
                                   clip, "--mode", "rtp", "--port", "5000", "--bind", from, "--fps", "10",
                                   "--hold", "300"};
  if (tone) argv.insert(argv.end(), {"--audio", audio_harness::AacTone(kToneSeconds)});
  return argv;
}

// A RAOP session streaming the 440 Hz ALAC tone from an address, at a volume in dB.
std::vector<std::string> Raop(const std::string& from, double volume) {
  return {"/usr/bin/python3", LUMORA_SOURCE_DIR "/tests/zenfa/airplay/raop_session_sender.py",
          "--port", "5000", "--bind", from, "--file", audio_harness::AlacTone(kToneSeconds),
          "--volume", std::to_string(volume)};
}

// The amplitude of the part of a recording at one frequency (its correlation with a sine
// and a cosine of it): a tone played beside another shows however loud the other is. It
// is worked out over 50 ms windows and averaged: a late output that skips ahead jumps the
// tone's phase, and over the whole piece the parts before and after a jump cancel (a
// 1 kHz tone of 2,600 read 1,400 once under load). 50 ms holds whole cycles of 440 Hz and
// of 1 kHz, so in each window either tone is blind to the other.
double Amplitude(const std::vector<int16_t>& left, double hz) {
  constexpr size_t kWindow = kRate / 20;
  double sum = 0;
  size_t windows = 0;
  for (size_t from = 0; from + kWindow <= left.size(); from += kWindow, ++windows) {
    double re = 0, im = 0;
    for (size_t i = 0; i < kWindow; ++i) {
      const double phase = 2 * M_PI * hz * double(i) / kRate;
      re += left[from + i] * std::cos(phase);
      im += left[from + i] * std::sin(phase);
    }
    sum += 2 * std::hypot(re, im) / double(kWindow);
  }
  return windows == 0 ? 0 : sum / double(windows);
}

// The amplitude of a sine from its mean power: unlike a correlation, it holds across the
// jumps of phase a late output makes when it skips ahead.
double SineAmplitude(const std::vector<int16_t>& left) {
  double power = 0;
  for (int16_t v : left) power += double(v) * v;
  return left.empty() ? 0 : std::sqrt(2 * power / double(left.size()));
}

// The longest unbroken sounding stretch of a recording: on a loaded machine a stream can
// come in pieces, and the breaks between them are no part of either tone.
std::vector<int16_t> Steady(const std::vector<int16_t>& left) {
  const audio_harness::Pieces p = audio_harness::ListenInPieces(left, kRate);
  return std::vector<int16_t>(left.begin() + long(p.longestFirst), left.begin() + long(p.longestFirst + p.longestLength));
}

// The centre of the pixels of the screen near a colour; {-1, -1} when there are none.
std::pair<int, int> CentreOf(const display_harness::Screenshot& shot, display_harness::Rgb colour) {
  long long sx = 0, sy = 0, n = 0;
  for (int y = 0; y < shot.height; y += 4)
    for (int x = 0; x < shot.width; x += 4)
      if (display_harness::Near(shot.At(x, y), colour, 40)) sx += x, sy += y, ++n;
  if (n < 100) return {-1, -1};
  return {int(sx / n), int(sy / n)};
}

class ZenfaSound : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(RedClip().empty());
    ASSERT_FALSE(BlueClip().empty());
    ASSERT_FALSE(audio_harness::AacTone(kToneSeconds).empty());
    ASSERT_FALSE(audio_harness::AlacTone(kToneSeconds).empty());
    room_ = std::make_unique<SoundRoom>();
    ASSERT_TRUE(room_->Ready()) << room_->Log();
    PrivateDataFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
    LoopbackLan("sound");
    // The program's sound goes to the room's daemon and nowhere else.
    setenv("SDL_AUDIODRIVER", "pulseaudio", 1);
    setenv("PULSE_SERVER", room_->Server().c_str(), 1);
    log_ = (DataFolder().parent_path().parent_path() / "zenfa-stdout.log").string();
    zenfa_.Start({Bin("Zenfa"), "/pro"}, log_);
    ASSERT_TRUE(WaitFor([] { return WindowExists(u"FMTZenfaForm", u"ZenfaForm"); }));
    ASSERT_TRUE(WaitFor([] { return Listening(5000) && Listening(7100) && RaopAnswers(); })) << ZenfaLog();
  }
  void TearDown() override {
    if (room_) room_->Resume();  // a paused sound server would hold Zenfa's end
    senders_.clear();
    zenfa_.Stop();
    room_.reset();
    unsetenv("PULSE_SERVER");
    setenv("SDL_AUDIODRIVER", "dummy", 1);
  }
  std::string ZenfaLog() const { return ReadAll(log_); }
  // For a failure: what the room heard last, how much it recorded, the daemon's and
  // Zenfa's logs.
  std::string Report() const {
    const audio_harness::Pieces p = audio_harness::ListenInPieces(room_->Last(1.0), kRate);
    return "last second: " + std::to_string(p.hz) + " Hz, peak " + std::to_string(p.peak) + ", longest piece " +
           std::to_string(p.longestLength) + " samples; " + std::to_string(room_->Size()) + " bytes recorded\n" +
           room_->Log() + "\n" + ZenfaLog();
  }
  std::string Output(const std::string& file) const { return ReadAll(file); }

  // Starts a peer whose output goes to a file of its own; that file's name.
  std::string Start(const std::vector<std::string>& argv) {
    const std::string out = (DataFolder().parent_path().parent_path() / ("peer-" + std::to_string(senders_.size()) + ".log")).string();
    senders_.push_back(std::make_unique<Child>(argv, out));
    return out;
  }
  bool Printed(const std::string& file, const std::string& text) const {
    return ReadAll(file).find(text) != std::string::npos;
  }

  // Waits until the last second recorded is a tone of `hz` (within 1 %), unbroken for a
  // tenth of a second at least: the receiver's first passes, or a loaded machine, may
  // break a stream in pieces. With an `amplitude`, until the tone has that one too (within
  // 5 %): a volume set together with the stream's start may reach the output after the
  // stream's first packets when the display's passes hold its lock.
  bool HearsTone(double hz, double amplitude = 0, int seconds = 90) {
    return WaitFor(
        [&] {
          const std::vector<int16_t> last = room_->Last(1.0);
          const audio_harness::Pieces p = audio_harness::ListenInPieces(last, kRate);
          if (p.longestLength < size_t(kRate / 10) || std::abs(p.hz - hz) > hz * 0.01) return false;
          return amplitude <= 0 || std::abs(SineAmplitude(Steady(last)) - amplitude) <= amplitude * 0.05;
        },
        seconds);
  }
  // The left channel the room records over the next `seconds`.
  std::vector<int16_t> Record(double seconds) {
    const uintmax_t from = room_->Size(), want = from + uintmax_t(seconds * kRate) * 4;
    EXPECT_TRUE(WaitFor([&] { return room_->Size() >= want; }, 60)) << room_->Log();
    return room_->From(from);
  }
  audio_harness::Pieces Listen(double seconds) { return audio_harness::ListenInPieces(Record(seconds), kRate); }
  // What the room plays over the next `seconds`: the pitch over its sounding pieces; over
  // its longest unbroken piece the level and the parts of the two tones in it. (Not the
  // peak: where a stream breaks, the sink's resampler rings past the tone's own level.)
  struct Heard {
    double hz = 0, level = 0, at440 = 0, at1000 = 0;
    size_t steady = 0;
  };
  Heard Hear(double seconds) {
    const std::vector<int16_t> left = Record(seconds);
    const std::vector<int16_t> steady = Steady(left);
    return {audio_harness::ListenInPieces(left, kRate).hz, SineAmplitude(steady), Amplitude(steady, 440),
            Amplitude(steady, 1000), steady.size()};
  }
  // A click on the middle of the tile showing a colour.
  void ClickTile(display_harness::Rgb colour) {
    std::pair<int, int> at{-1, -1};
    ASSERT_TRUE(WaitFor([&] {
      at = CentreOf(display_harness::Grab(kWidth, kHeight), colour);
      return at.first >= 0;
    }));
    ASSERT_EQ(display_harness::Xdotool("mousemove " + std::to_string(at.first) + " " + std::to_string(at.second) +
                                       " click 1"),
              0);
  }

  std::unique_ptr<SoundRoom> room_;
  Child zenfa_;
  std::string log_;
  std::vector<std::unique_ptr<Child>> senders_;
};

constexpr display_harness::Rgb kRed{254, 0, 0}, kBlue{0, 0, 254}, kGreen{0, 254, 0};

// The first sender heard is selected: only its 1 kHz tone comes out, while the other
// sender's 440 Hz RAOP tone is dropped. A click on the other tile switches to its tone at
// the volume that sender set; a click back brings the first tone back.
TEST_F(ZenfaSound, OnlyTheSelectedSendersToneIsHeardAndAClickSwitchesIt) {
  const std::string red = Start(Mirror("127.0.0.2", RedClip(), true));
  ASSERT_TRUE(HearsTone(1000)) << Report();
  Start(Mirror("127.0.0.3", BlueClip(), false));
  ASSERT_TRUE(WaitFor([] { return CentreOf(display_harness::Grab(kWidth, kHeight), kBlue).first >= 0; }));
  const std::string raop = Start(Raop("127.0.0.3", -15));
  ASSERT_TRUE(WaitFor([&] { return Printed(raop, "volume 200"); })) << Output(raop);

  // Only the first sender: its 1 kHz tone, nothing of the 440 Hz one in it.
  const int level = audio_harness::FfmpegPeak(audio_harness::AlacTone(kToneSeconds));
  ASSERT_GT(level, 1000);
  ASSERT_TRUE(HearsTone(1000)) << Report();
  Heard heard = Hear(1.5);
  EXPECT_NEAR(heard.hz, 1000, 10);
  ASSERT_GE(heard.steady, size_t(kRate / 10));
  EXPECT_GT(heard.at1000, level * 0.5);
  EXPECT_LT(heard.at440, level * 0.1);

  // A click on the other tile: its tone, at the volume it set ((-15 + 144) * 128 / 144),
  // and nothing of the first.
  ClickTile(kBlue);
  ASSERT_TRUE(HearsTone(440, level * 115.0 / 128)) << Report();
  heard = Hear(1.5);
  EXPECT_NEAR(heard.hz, 440, 4.4);
  ASSERT_GE(heard.steady, size_t(kRate / 10));
  EXPECT_NEAR(heard.level, level * 115.0 / 128, level * 0.05);
  EXPECT_GT(heard.at440, level * 0.5);
  EXPECT_LT(heard.at1000, level * 0.1);

  // And back.
  ClickTile(kRed);
  ASSERT_TRUE(HearsTone(1000)) << Report();
  EXPECT_NEAR(Listen(1.0).hz, 1000, 10);
}

// The level follows the volume a sender sets. (A sender's every connection ends its tile
// when it closes, so each row is a sender of its own: its mirroring, then its RAOP session.)
TEST_F(ZenfaSound, VolumeScalesTheLevel) {
  const int level = audio_harness::FfmpegPeak(audio_harness::AlacTone(kToneSeconds));
  ASSERT_GT(level, 1000);
  struct Row {
    double db;
    int volume;  // of 128
  };
  for (Row row : {Row{0, 128}, Row{-72, 64}, Row{-15, 115}}) {
    SCOPED_TRACE("volume " + std::to_string(row.db) + " dB");
    senders_.clear();
    ASSERT_TRUE(WaitFor([] { return CentreOf(display_harness::Grab(kWidth, kHeight), kBlue).first < 0; }));
    Start(Mirror("127.0.0.3", BlueClip(), false));
    ASSERT_TRUE(WaitFor([] { return CentreOf(display_harness::Grab(kWidth, kHeight), kBlue).first >= 0; }));
    const std::string raop = Start(Raop("127.0.0.3", row.db));
    ASSERT_TRUE(WaitFor([&] { return Printed(raop, "volume 200"); })) << Output(raop);
    ASSERT_TRUE(HearsTone(440, level * row.volume / 128.0)) << Report();
    const Heard heard = Hear(1.0);
    EXPECT_NEAR(heard.hz, 440, 4.4);
    ASSERT_GE(heard.steady, size_t(kRate / 10));
    EXPECT_NEAR(heard.level, level * row.volume / 128.0, level * 0.05);
  }
}

// A sound server that answered SDL's start and then stops answering while a sender starts
// its sound (its daemon stopped with SIGSTOP): opening the outputs waits on it, and that
// wait holds neither the display nor the sender's picture, which comes on the same
// connection as its sound. Once the server answers again, the sound starts.
TEST_F(ZenfaSound, ASoundServerThatStopsAnsweringHoldsNeitherTheDisplayNorThePicture) {
  ASSERT_FALSE(FlippingClip().empty());
  ASSERT_TRUE(WaitFor([&] { return room_->HasClientOf(zenfa_.Pid()); })) << Report();
  room_->Pause();
  const std::string sender = Start(Mirror("127.0.0.2", FlippingClip(), true));
  // While the sender's sound waits for the server, the RAOP server answers others at once:
  // its thread, which carries that sound, is not held by the open.
  ASSERT_TRUE(WaitFor([&] { return ZenfaLog().find("Raop Remote: 127.0.0.2") != std::string::npos; }, 60))
      << Output(sender) << ZenfaLog();
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_TRUE(RaopAnswers(10)) << "request " << i;
  }
  // The picture keeps changing while the server is silent: once it shows, it turns from
  // red to green and back again and again.
  const auto colour = [] {
    const display_harness::Screenshot shot = display_harness::Grab(kWidth, kHeight);
    return CentreOf(shot, kRed).first >= 0 ? 1 : CentreOf(shot, kGreen).first >= 0 ? 2 : 0;
  };
  int shown = 0;
  ASSERT_TRUE(WaitFor([&] { return (shown = colour()) != 0; }, 60)) << Output(sender) << ZenfaLog();
  int changes = 0;
  EXPECT_TRUE(WaitFor(
      [&] {
        const int now = colour();
        if (now != 0 && now != shown) {
          shown = now;
          ++changes;
        }
        return changes >= 4;
      },
      120))
      << changes << " changes\n"
      << Output(sender) << ZenfaLog();
  room_->Resume();
  EXPECT_TRUE(HearsTone(1000)) << Report();
  EXPECT_TRUE(zenfa_.Running());
}

// Command 10 ends reception, and the sound with it, while the sender still sends.
TEST_F(ZenfaSound, ReceptionStopEndsTheSound) {
  Start(Mirror("127.0.0.2", RedClip(), true));
  ASSERT_TRUE(HearsTone(1000)) << Report();
  EXPECT_EQ(Command(10), 1);
  ASSERT_TRUE(WaitFor([&] { return audio_harness::ListenInPieces(room_->Last(0.5), kRate).peak == 0; }, 30));
  // And stays silent.
  EXPECT_EQ(Listen(2.0).peak, 0);
  EXPECT_TRUE(zenfa_.Running());
}

}  // namespace

// Two senders' sound through reception's own RAOP server on port 5000, as a classroom
// hears it: from 127.0.0.2 the test sender mirrors a clip and sends a 1 kHz AAC-LC tone in "$"
// channel-2 frames on its connection; from 127.0.0.3 it mirrors another clip while a RAOP
// session streams a 440 Hz ALAC tone (UDP, then TCP). SDL's disk driver writes what each
// output plays; sox and the zero crossings tell the pitch, the peak the level. A click on
// the other tile (xdotool) switches the sound.
#include <gtest/gtest.h>

#include <SDL.h>

#include <cstdio>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include "zenfa/display/audio_harness.h"
#include "zenfa/display/display_harness.h"
#include "zenfa/display/log_capture.h"
#include "zenfa/display/screen/AudioOutput.h"
#include "zenfa/display/screen/ReceiverSessions.h"
#include "zenfa/display/screen/VideoScreen.h"

namespace {

using audio_harness::FirstFile;
using audio_harness::LeftFrom;
using audio_harness::Listen;
using audio_harness::ListenInPieces;
using audio_harness::SecondFile;
using audio_harness::SizeOf;
using display_harness::ChannelOf;
using display_harness::SelectedChannel;
using display_harness::WaitFor;

[[maybe_unused]] ::testing::Environment* const desktop =
    ::testing::AddGlobalTestEnvironment(new display_harness::PrivateDesktop("1280x720"));
[[maybe_unused]] ::testing::Environment* const disk =
    ::testing::AddGlobalTestEnvironment(new audio_harness::DiskAudio);

using display_harness::Background;

std::string Fixtures() {
  const std::string dir = std::string(LUMORA_BINARY_DIR) + "/fixtures/audio";
  std::filesystem::create_directories(dir);
  return dir;
}

// A file made once by ffmpeg, under a name of its own first (parallel test processes).
std::string Made(const std::string& name, const std::string& ffmpegArgs) {
  const std::string path = Fixtures() + "/" + name;
  if (std::filesystem::exists(path)) return path;
  const std::string tmp = Fixtures() + "/part" + std::to_string(::getpid()) + "." + name;
  if (media_test::Shell("ffmpeg -nostdin -v error -y " + ffmpegArgs + " " + tmp) != 0) return "";
  std::filesystem::rename(tmp, path);
  return path;
}

std::string Clip(const char* name, const char* colour) {
  return Made(std::string(name) + ".mp4", std::string("-f lavfi -i color=c=") + colour +
                                              ":s=320x240:r=10 -t 2 -c:v libx264 -g 10");
}
std::string AacTone() { return audio_harness::AacTone(10); }
std::string AlacTone() { return audio_harness::AlacTone(10); }

// sox's idea of the frequency of raw 16-bit stereo written at `rate`, from byte `from`:
// its left channel over the longest unbroken sounding stretch, as sox counts over the
// whole of what it is given.
double SoxFrequency(const std::string& file, uintmax_t from, int rate) {
  const audio_harness::Pieces p = audio_harness::ListenInPieces(LeftFrom(file, from), rate);
  if (p.longestLength < 2) return 0;
  const std::string part = file + ".part" + std::to_string(::getpid());
  {
    std::ifstream in(file, std::ios::binary);
    in.seekg(std::streamoff(from + p.longestFirst * 4));
    std::vector<char> bytes(p.longestLength * 4);
    in.read(bytes.data(), std::streamsize(bytes.size()));
    std::ofstream(part, std::ios::binary).write(bytes.data(), in.gcount());
  }
  const std::string stat = media_test::Capture("sox -t raw -r " + std::to_string(rate) +
                                               " -e signed -b 16 -c 2 " + part + " -n remix 1 stat 2>&1");
  std::filesystem::remove(part);
  std::smatch m;
  if (!std::regex_search(stat, m, std::regex("Rough\\s+frequency:\\s+(\\d+)"))) return 0;
  return std::stod(m[1]);
}

class AudioSenders : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The disk driver writes a buffer per this many milliseconds: a little slower than the
    // senders' real time (its own default is a little faster), so the queue never runs dry
    // between two packets of a paced sender and each tone is one unbroken sine.
    setenv("SDL_DISKAUDIODELAY", "22", 1);
    ASSERT_FALSE(Clip("audio_red", "red").empty());
    ASSERT_FALSE(Clip("audio_blue", "blue").empty());
    ASSERT_FALSE(AacTone().empty());
    ASSERT_FALSE(AlacTone().empty());
  }
  void SetUp() override {
    LastCloseTick.Clear();
    // Reception with receivers: the RAOP server on 5000 reports to the sessions.
    const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    VideoScreen::Start("Group 3", mac, 1280, 720, AcceptClosure{}, CaptionClosure{}, "");
    s = VideoScreen::Instance();
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(WaitFor([] { return SDL_WasInit(SDL_INIT_AUDIO) != 0; }, 60));
  }
  void TearDown() override {
    VideoScreen::Stop();
    audio_harness::DiskAudio().SetUp();
  }
  std::string Sender(const std::string& from, const std::string& clip, const std::string& more = "") {
    return "/usr/bin/python3 " LUMORA_SOURCE_DIR "/tools/airplay-sender/airplay_sender.py " + clip +
           " --mode rtp --port " + std::to_string(port_) + " --bind " + from + " --fps 10 --hold 30 " + more;
  }
  std::string Raop(const std::string& from, const std::string& mode, const std::string& more = "") {
    return "/usr/bin/python3 " LUMORA_SOURCE_DIR "/tests/zenfa/airplay/raop_session_sender.py --port " +
           std::to_string(port_) + " --bind " + from + " --file " + AlacTone() + " --mode " + mode + " " + more;
  }
  bool Shown(MediaChannel* c) {
    ScreenLock hold(s);
    return c->rect.w > 0 && c->hasFrame;
  }
  void Click(MediaChannel* c) {
    ChannelRect r;
    {
      ScreenLock hold(s);
      r = c->rect;
    }
    ASSERT_EQ(display_harness::Xdotool("mousemove " + std::to_string(r.x + r.w / 2) + " " +
                                       std::to_string(r.y + r.h / 2) + " click 1"),
              0);
  }
  // Waits until an output has played sound without a break for half a second: the
  // display's passes hold the lock audio waits for, and the passes that make and first
  // fill the window are slow under the sanitizers, so a stream's start comes in pieces.
  // Its start is judged by the unit tests, its steady sound here.
  void WaitForSound(const std::string& file) {
    const uintmax_t start = SizeOf(file);
    ASSERT_TRUE(WaitFor(
        [&] {
          const std::vector<int16_t> left = LeftFrom(file, start);
          size_t quiet = 0, unbroken = 0;
          for (int16_t v : left) {
            quiet = std::abs(v) > 300 ? 0 : quiet + 1;
            unbroken = quiet > 200 ? 0 : unbroken + 1;  // a sine is near zero only briefly
          }
          return unbroken > 22050;
        },
        60));
  }
  // The left channel an output writes from now on, over about `seconds`.
  std::vector<int16_t> Record(const std::string& file, double seconds, int rate, uintmax_t* from = nullptr) {
    const uintmax_t start = SizeOf(file);
    if (from) *from = start;
    const uintmax_t want = start + uintmax_t(seconds * rate) * 4;
    EXPECT_TRUE(WaitFor([&] { return SizeOf(file) >= want; }, 60));
    return LeftFrom(file, start);
  }
  VideoScreen* s = nullptr;
  unsigned short port_ = 5000;
};

// The first sender's tone plays on the first output while the second's RAOP audio is
// dropped; a click on the second's tile switches to its 440 Hz tone on the second output
// at the volume it set; the first output goes silent.
TEST_F(AudioSenders, OnlyTheSelectedSenderIsHeardAndAClickSwitches) {
  Background two(Sender("127.0.0.2", Clip("audio_red", "red"), "--audio " + AacTone()));
  ASSERT_TRUE(WaitFor([&] { return ChannelOf("127.0.0.2") && SelectedChannel() == ChannelOf("127.0.0.2"); }, 60));
  Background mirrorThree(Sender("127.0.0.3", Clip("audio_blue", "blue")));
  ASSERT_TRUE(WaitFor([&] { return ChannelOf("127.0.0.3") != nullptr; }, 60));
  MediaChannel* a = ChannelOf("127.0.0.2");
  MediaChannel* b = ChannelOf("127.0.0.3");
  ASSERT_TRUE(WaitFor([&] { return Shown(a) && Shown(b); }, 60));
  Background raopThree(Raop("127.0.0.3", "udp", "--volume -15"));
  ASSERT_TRUE(WaitFor([&] { return raopThree.Printed("volume 200"); }, 60)) << raopThree.Finish();

  // Only the first sender: 1 kHz on the first output, the second output silent.
  WaitForSound(FirstFile());
  const uintmax_t secondFrom = SizeOf(SecondFile());
  const auto first = ListenInPieces(Record(FirstFile(), 1.0, 48000), 48000);
  EXPECT_NEAR(first.hz, 1000, 10);
  EXPECT_EQ(Listen(LeftFrom(SecondFile(), secondFrom), 44100).peak, 0);
  EXPECT_EQ(SelectedChannel(), a);

  // A click on the other tile: its RAOP tone at the volume it set ((-15 + 144) * 128 / 144).
  Click(b);
  ASSERT_TRUE(WaitFor([&] { return SelectedChannel() == b && s->audioFrameSamples == 960; }, 30));
  WaitForSound(SecondFile());
  uintmax_t from = 0;
  const auto second = ListenInPieces(Record(SecondFile(), 1.5, 44100, &from), 44100);
  EXPECT_NEAR(second.hz, 440, 4.4);
  EXPECT_NEAR(SoxFrequency(SecondFile(), from, 44100), 440, 15);
  const int level = audio_harness::FfmpegPeak(AlacTone());
  EXPECT_NEAR(second.peak, level * 115.0 / 128, level * 0.05);
  const uintmax_t firstFrom = SizeOf(FirstFile());
  Record(SecondFile(), 0.5, 44100);
  EXPECT_EQ(Listen(LeftFrom(FirstFile(), firstFrom), 48000).peak, 0);
}

// One sender's RAOP tone over UDP and over interleaved TCP plays at 440 Hz, on the second
// output, or through the first at 48 kHz when the second cannot be opened.
TEST_F(AudioSenders, RaopToneOfTheSelectedSenderPlaysAtItsPitch) {
  struct Case {
    const char* mode;
    bool secondOutput;
  };
  for (Case c : {Case{"udp", false}, Case{"udp", true}, Case{"tcp", true}}) {
    SCOPED_TRACE(std::string(c.mode) + (c.secondOutput ? " with" : " without") + " the second output");
    TearDown();
    if (!c.secondOutput) SetSecondAudioOutputName("/nonexistent-lumora-dir/second.raw");
    SetUp();
    Background mirror(Sender("127.0.0.3", Clip("audio_blue", "blue"), "--hold 15"));
    ASSERT_TRUE(WaitFor([&] { return ChannelOf("127.0.0.3") && Shown(ChannelOf("127.0.0.3")); }, 60));
    Background raop(Raop("127.0.0.3", c.mode));
    ASSERT_TRUE(WaitFor([&] { return raop.Printed("record 200"); }, 60)) << raop.Finish();
    ASSERT_TRUE(WaitFor([&] { return s->audioOpen && s->audioIdle == 0 && s->audioFrameSamples == 960; }, 30));
    EXPECT_EQ(s->audioDevice != 0, c.secondOutput);
    const std::string file = c.secondOutput ? SecondFile() : FirstFile();
    const int rate = c.secondOutput ? 44100 : 48000;
    WaitForSound(file);
    uintmax_t from = 0;
    const auto heard = ListenInPieces(Record(file, 1.5, rate, &from), rate);
    EXPECT_NEAR(heard.hz, 440, 4.4);
    EXPECT_NEAR(SoxFrequency(file, from, rate), 440, 15);
    raop.Finish();
  }
}

// An AAC frame too long for its ADTS header is dropped with its line; the tone after it
// plays.
TEST_F(AudioSenders, AnOversizedAacFrameIsDroppedWithItsLine) {
  LogCapture log;
  Background two(Sender("127.0.0.2", Clip("audio_red", "red"), "--audio " + AacTone() + " --audio-oversize 8185"));
  ASSERT_TRUE(WaitFor([&] { return log.Has("audio packet too large\n"); }, 60)) << two.Finish();
  WaitForSound(FirstFile());
  const auto heard = ListenInPieces(Record(FirstFile(), 1.0, 48000), 48000);
  EXPECT_NEAR(heard.hz, 1000, 10);
}

}  // namespace

// The display object's audio output on SDL's disk driver: the first output writes the
// file SDL_DISKAUDIOFILE names, the second the file its device name names, so each test
// reads back what each output played.
#include <gtest/gtest.h>

#include <SDL.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "zenfa/airplay/conn_head.h"
#include "zenfa/display/audio_harness.h"
#include "zenfa/display/display_harness.h"
#include "zenfa/display/log_capture.h"
#include "zenfa/display/screen/AudioOutput.h"
#include "zenfa/display/screen/AudioOutput_testing.h"
#include "zenfa/display/screen/ReceiverSessions.h"
#include "zenfa/display/screen/VideoScreen.h"

namespace {

using audio_harness::FirstFile;
using audio_harness::Heard;
using audio_harness::LeftFrom;
using audio_harness::Listen;
using audio_harness::SecondFile;
using audio_harness::SizeOf;
using audio_harness::Tone;

[[maybe_unused]] ::testing::Environment* const desktop =
    ::testing::AddGlobalTestEnvironment(new display_harness::PrivateDesktop("640x360"));
[[maybe_unused]] ::testing::Environment* const disk =
    ::testing::AddGlobalTestEnvironment(new audio_harness::DiskAudio);

using display_harness::WaitFor;

// While it lives the first output cannot open (its file cannot be made); counts the
// refused opens.
class FailingFirstOutput {
 public:
  FailingFirstOutput() { setenv("SDL_DISKAUDIOFILE", "/nonexistent-lumora-dir/first.raw", 1); }
  ~FailingFirstOutput() { Mend(); }
  void Mend() { setenv("SDL_DISKAUDIOFILE", FirstFile().c_str(), 1); }
  int Refusals() {
    int n = 0;
    for (const std::string& line : log_.Lines()) n += line == "can't open audio.\n";
    return n;
  }

 private:
  LogCapture log_;
};

class AudioOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VideoScreen::StartDisplay(640, 360, {}, {});
    s = VideoScreen::Instance();
    ASSERT_NE(s, nullptr);
    // The outputs open only once the display thread has started SDL.
    ASSERT_TRUE(WaitFor([] { return SDL_WasInit(SDL_INIT_AUDIO) != 0; }, 60));
    s->audioIdle = 0;
  }
  void TearDown() override {
    VideoScreen::Stop();
    SetSecondAudioOutputName(SecondFile().c_str());
  }
  bool Drained() { return fifo_count(&s->audioQueue) == 0 && s->audioBlock == nullptr; }
  // The output thread opens the outputs a moment after a format is asked for.
  bool Opened() { return WaitFor([&] { return s->audioOpen.load(); }, 30); }
  // Pushes `pcm` and returns what each output wrote while it played.
  void Play(const std::vector<uint8_t>& pcm, std::vector<int16_t>* first, std::vector<int16_t>* second) {
    const uintmax_t a = SizeOf(FirstFile()), b = SizeOf(SecondFile());
    PushAudio(s, pcm.data(), static_cast<int32_t>(pcm.size()));
    ASSERT_TRUE(WaitFor([&] { return Drained(); }, 30));
    // A few buffers more, so the end of the tone has reached both files.
    ASSERT_TRUE(WaitFor([&] { return SizeOf(FirstFile()) >= a + pcm.size() + 32768; }, 30));
    if (s->audioDevice != 0) ASSERT_TRUE(WaitFor([&] { return SizeOf(SecondFile()) >= b + 32768; }, 30));
    *first = LeftFrom(FirstFile(), a);
    *second = LeftFrom(SecondFile(), b);
  }
  VideoScreen* s = nullptr;
};

TEST_F(AudioOutputTest, StoredFrameSizePicksThePlayingOutputAtItsRateAndVolume) {
  struct Case {
    const char* what;
    int32_t frame, rate;
    double hz;
    uint32_t volume;
    bool onFirst;
  };
  const Case cases[] = {
      {"AAC format: first output at 48 kHz", 1024, 48000, 1000, 128, true},
      {"RAOP format: second output at 44.1 kHz", 960, 44100, 440, 128, false},
      {"half volume on the second output", 960, 44100, 440, 64, false},
      {"back to the first output without reopening", 1024, 48000, 1000, 32, true},
  };
  uint32_t secondId = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InitAudioPlayer(s, c.frame, c.rate);
    ASSERT_TRUE(Opened());
    ASSERT_NE(s->audioDevice.load(), 0u);
    if (secondId == 0) secondId = s->audioDevice;
    EXPECT_EQ(s->audioDevice.load(), secondId);  // switching never reopens
    s->volume = c.volume;
    std::vector<int16_t> first, second;
    Play(Tone(c.hz, c.rate, 0.4), &first, &second);
    const Heard played = Listen(c.onFirst ? first : second, c.rate);
    const Heard silent = Listen(c.onFirst ? second : first, c.onFirst ? 44100 : 48000);
    EXPECT_NEAR(played.hz, c.hz, c.hz * 0.01);
    EXPECT_NEAR(played.peak, 16000.0 * c.volume / 128, 200);
    EXPECT_EQ(silent.peak, 0);
  }
}

TEST_F(AudioOutputTest, WithoutTheSecondOutputTheFirstPlaysEverythingAt48kHz) {
  SetSecondAudioOutputName("/nonexistent-lumora-dir/second.raw");
  InitAudioPlayer(s, 960, 44100);
  ASSERT_TRUE(Opened());
  EXPECT_EQ(s->audioDevice.load(), 0u);
  EXPECT_TRUE(FirstOutputPlaysAll(s));
  std::vector<int16_t> first, second;
  Play(Tone(440, 48000, 0.4), &first, &second);
  EXPECT_NEAR(Listen(first, 48000).hz, 440, 4.4);
}

// A first output that cannot open leaves the outputs closed, and the open is tried again
// without a new call: once the output can open, the format asked for plays.
TEST_F(AudioOutputTest, AFailedOpenLeavesTheOutputsClosedAndIsTriedAgain) {
  FailingFirstOutput failing;
  InitAudioPlayer(s, 1024, 48000);
  const bool failed = WaitFor([&] { return failing.Refusals() >= 1; }, 30);
  const bool closed = !s->audioOpen && s->audioDevice == 0;
  // Still refused a retry later, and still closed.
  const bool failedAgain = WaitFor([&] { return failing.Refusals() >= 2; }, 30);
  const bool stillClosed = !s->audioOpen && s->audioDevice == 0;
  failing.Mend();
  EXPECT_TRUE(failed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(failedAgain);
  EXPECT_TRUE(stillClosed);
  // The output can open now: the next try opens both for the stored format.
  ASSERT_TRUE(Opened());
  EXPECT_NE(s->audioDevice.load(), 0u);
  std::vector<int16_t> first, second;
  Play(Tone(1000, 48000, 0.3), &first, &second);
  EXPECT_NEAR(Listen(first, 48000).hz, 1000, 10);
  EXPECT_EQ(Listen(second, 44100).peak, 0);
}

// Once the last sender has gone (its mirroring ended, which leaves no channel) nobody is
// to be heard: an open that failed is no longer tried every second for as long as
// reception runs. The next format asked for tries again at once.
TEST_F(AudioOutputTest, AFailedOpenIsNoLongerTriedOnceTheLastSenderHasGone) {
  FailingFirstOutput failing;
  InitAudioPlayer(s, 960, 44100);
  ASSERT_TRUE(WaitFor([&] { return failing.Refusals() >= 2; }, 30));  // tried, and tried again

  conn_head sender{};
  const unsigned char address[4] = {127, 0, 0, 9};
  conn_head_init(&sender, CONN_TYPE_RAOP, address, 4);
  mirroring_stop(&sender);
  // A try under way when the sender went may still be refused; none after it.
  std::this_thread::sleep_for(std::chrono::milliseconds(kAudioRetryMs));
  const int settled = failing.Refusals();
  std::this_thread::sleep_for(std::chrono::milliseconds(kAudioRetryMs * 4));
  EXPECT_EQ(failing.Refusals(), settled);
  EXPECT_FALSE(s->audioOpen);

  failing.Mend();
  InitAudioPlayer(s, 960, 44100);
  EXPECT_TRUE(Opened());
}

TEST_F(AudioOutputTest, QueueKeepsTheNewestHundredBlocksFromAPoolMadeOnce) {
  s->audioIdle = 1;  // nothing plays, so the queue only grows
  InitAudioPlayer(s, 1024, 48000);
  const int32_t pool = fifo_count(&s->audioPool);
  std::vector<uint8_t> block(1000);
  for (int i = 0; i < 150; ++i) {
    std::fill(block.begin(), block.end(), static_cast<uint8_t>(i));
    PushAudio(s, block.data(), static_cast<int32_t>(block.size()));
  }
  EXPECT_EQ(fifo_count(&s->audioQueue), 100);
  PcmBlock* oldest = FIFO_ITEM(fifo_peek_first(&s->audioQueue), PcmBlock, link);
  EXPECT_EQ(oldest->bytes[0], 50);
  EXPECT_EQ(oldest->length, 1000);
  EXPECT_EQ(fifo_count(&s->audioQueue) + fifo_count(&s->audioPool), pool);

  // A push longer than a block is split; empty pushes queue nothing.
  FlushAudioQueue(s);
  std::vector<uint8_t> big(kAudioBlockBytes * 2 + 5, 7);
  PushAudio(s, big.data(), static_cast<int32_t>(big.size()));
  PushAudio(s, big.data(), 0);
  PushAudio(s, nullptr, 10);
  EXPECT_EQ(fifo_count(&s->audioQueue), 3);
  EXPECT_EQ(FIFO_ITEM(fifo_peek_last(&s->audioQueue), PcmBlock, link)->length, 5);
  FlushAudioQueue(s);
  EXPECT_EQ(fifo_count(&s->audioQueue), 0);
  EXPECT_EQ(fifo_count(&s->audioPool), pool);
}

// The flush frees the block an output may be mixing from: under AddressSanitizer any
// mix from a returned block that is refilled, or a block lost, shows here.
TEST_F(AudioOutputTest, FlushesWhileBothOutputsMixLoseNoBlock) {
  InitAudioPlayer(s, 1024, 48000);
  ASSERT_TRUE(Opened());
  const int32_t pool = fifo_count(&s->audioPool) + fifo_count(&s->audioQueue);
  std::atomic<bool> stop{false};
  const std::vector<uint8_t> pcm = Tone(1000, 48000, 0.01);
  std::thread producer([&] {
    while (!stop) {
      PushAudio(s, pcm.data(), static_cast<int32_t>(pcm.size()));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  for (int i = 0; i < 300; ++i) {
    FlushAudioQueue(s);
    if (i % 50 == 0) InitAudioPlayer(s, i % 100 == 0 ? 960 : 1024, i % 100 == 0 ? 44100 : 48000);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  stop = true;
  producer.join();
  FlushAudioQueue(s);
  EXPECT_EQ(fifo_count(&s->audioPool), pool);
}

// The user's close ends the sound: both outputs are closed while SDL runs on, so their
// files stop growing (SDL's disk driver writes silence too while an output is open, even
// paused). Once the display ends, SDL's own end closes every output as well, so only this
// close can be told from none.
TEST_F(AudioOutputTest, ClosingTheDisplayClosesBothOutputsWhileSdlRuns) {
  InitAudioPlayer(s, 960, 44100);
  ASSERT_TRUE(Opened());
  ASSERT_NE(s->audioDevice.load(), 0u);
  const auto growing = [] {
    const uintmax_t a = SizeOf(FirstFile()), b = SizeOf(SecondFile());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return SizeOf(FirstFile()) > a && SizeOf(SecondFile()) > b;
  };
  ASSERT_TRUE(WaitFor(growing, 30));
  VideoScreen::StopSessions(s);
  const auto still = [] {
    const uintmax_t a = SizeOf(FirstFile()), b = SizeOf(SecondFile());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return SizeOf(FirstFile()) == a && SizeOf(SecondFile()) == b;
  };
  EXPECT_TRUE(WaitFor(still, 30));
  EXPECT_FALSE(s->audioOpen);
  EXPECT_NE(SDL_WasInit(SDL_INIT_AUDIO), 0u);
}

// A sound server that takes connections and never answers: SDL's PulseAudio driver waits
// on it while the display thread starts SDL, until the server closes and SDL takes the
// next driver of the list.
class SilentSoundServer {
 public:
  SilentSoundServer() {
    path_ = audio_harness::OutputDir() + "/silent-server";
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    listening_ = bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(listener_, 4) == 0;
  }
  ~SilentSoundServer() { Close(); }
  bool Listening() const { return listening_; }
  std::string Address() const { return "unix:" + path_; }
  // True once a client has connected (kept open, unanswered).
  bool Connected() {
    const int c = accept(listener_, nullptr, nullptr);
    if (c >= 0) clients_.push_back(c);
    return !clients_.empty();
  }
  void Close() {
    for (int c : clients_) close(c);
    clients_.clear();
    if (listener_ >= 0) close(listener_);
    listener_ = -1;
    std::filesystem::remove(path_);
  }

 private:
  std::string path_;
  int listener_ = -1;
  bool listening_ = false;
  std::vector<int> clients_;
};

// A sender heard the moment reception starts asks for its format while the display thread
// is still starting SDL's audio, so the outputs cannot open yet; they open once SDL's audio
// runs, and the sender's sound plays.
TEST(AudioOutputStart, AFormatAskedForWhileSdlStartsItsAudioPlaysOnceItRuns) {
  std::filesystem::remove(FirstFile());  // what an earlier test's output wrote
  SilentSoundServer server;
  ASSERT_TRUE(server.Listening());
  setenv("SDL_AUDIODRIVER", "pulseaudio,disk", 1);
  setenv("PULSE_SERVER", server.Address().c_str(), 1);
  VideoScreen::StartDisplay(640, 360, {}, {});
  VideoScreen* s = VideoScreen::Instance();
  ASSERT_NE(s, nullptr);
  // The display thread is inside SDL's start, waiting for the server's answer.
  const bool waiting = WaitFor([&] { return server.Connected(); }, 60);
  const bool started = SDL_WasInit(SDL_INIT_AUDIO) != 0;
  InitAudioPlayer(s, 1024, 48000);  // what a sender's first AAC frame asks for
  s->audioIdle = 0;
  server.Close();
  setenv("SDL_AUDIODRIVER", "disk", 1);
  unsetenv("PULSE_SERVER");
  ASSERT_TRUE(waiting);
  ASSERT_FALSE(started);
  // SDL goes on with the disk driver; the outputs open for the stored format.
  ASSERT_TRUE(WaitFor([] { return SDL_WasInit(SDL_INIT_AUDIO) != 0; }, 60));
  ASSERT_TRUE(WaitFor([&] { return SizeOf(FirstFile()) > 0; }, 30)) << "the first output never opened";
  const uintmax_t from = SizeOf(FirstFile());
  const std::vector<uint8_t> pcm = Tone(1000, 48000, 0.2);
  PushAudio(s, pcm.data(), static_cast<int32_t>(pcm.size()));
  ASSERT_TRUE(WaitFor([&] { return SizeOf(FirstFile()) >= from + pcm.size() + 32768; }, 30));
  EXPECT_NEAR(Listen(LeftFrom(FirstFile(), from), 48000).hz, 1000, 10);
  VideoScreen::Stop();
}

}  // namespace

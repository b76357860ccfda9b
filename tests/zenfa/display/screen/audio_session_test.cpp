// Audio sessions through the receiver callbacks record of a running display: RAOP PCM with
// the sender's host text and AAC frames of a RAOP connection's "$" channel 2 (ffmpeg's
// AAC-LC, its ADTS headers stripped) reach the outputs, which SDL's disk driver writes to
// files; pitch and level are read back. Selection follows the user's clicks (xdotool).
#include <gtest/gtest.h>

#include <SDL.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zenfa/airplay/conn_head.h"
#include "zenfa/airplay/stream_traffic.h"
#include "zenfa/display/audio_harness.h"
#include "zenfa/display/display_harness.h"
#include "zenfa/display/log_capture.h"
#include "zenfa/display/screen/AudioOutput.h"
#include "zenfa/display/screen/ReceiverSessions.h"
#include "zenfa/display/screen/VideoScreen.h"

namespace {

using audio_harness::AdtsFrame;
using audio_harness::FirstFile;
using audio_harness::LeftFrom;
using audio_harness::Listen;
using audio_harness::ListenInPieces;
using audio_harness::SecondFile;
using audio_harness::SizeOf;
using audio_harness::Tone;
using display_harness::ChannelOf;
using display_harness::SelectedChannel;
using display_harness::WaitFor;

constexpr int kWidth = 1280, kHeight = 720;

[[maybe_unused]] ::testing::Environment* const desktop =
    ::testing::AddGlobalTestEnvironment(new display_harness::PrivateDesktop("1280x720"));
[[maybe_unused]] ::testing::Environment* const disk =
    ::testing::AddGlobalTestEnvironment(new audio_harness::DiskAudio);

// A sender's connection record as the RAOP server (type 1) or the AirPlay service (type 2)
// makes one.
struct Sender {
  Sender(uint8_t last, uint32_t type = CONN_TYPE_RAOP) {
    const unsigned char address[4] = {127, 0, 0, last};
    conn_head_init(&head, type, address, 4);
    host = "127.0.0." + std::to_string(last);
  }
  conn_head head{};
  std::string host;
};

const std::vector<AdtsFrame>& ToneFrames() {
  static const std::vector<AdtsFrame> frames = audio_harness::ReadAdts(audio_harness::AacTone(2));
  return frames;
}

// The tone's level as ffmpeg decodes the file.
int FfmpegPeak() {
  static const int peak = audio_harness::FfmpegPeak(audio_harness::AacTone(2));
  return peak;
}

class AudioSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_FALSE(ToneFrames().empty()); }
  void SetUp() override {
    LastCloseTick.Clear();
    VideoScreen::StartDisplay(kWidth, kHeight, {}, {});
    s = VideoScreen::Instance();
    ASSERT_NE(s, nullptr);
    FillReceiverCallbacks(s);
    ASSERT_TRUE(WaitFor([] { return SDL_WasInit(SDL_INIT_AUDIO) != 0; }, 60));
  }
  void TearDown() override {
    VideoScreen::Stop();
    audio_harness::DiskAudio().SetUp();
  }
  // A sender's channel, made as its mirroring start makes it (no picture).
  MediaChannel* Mirror(const Sender& sender) {
    ReceiverCallbacks.mirroring_play(const_cast<conn_head*>(&sender.head), 0, 0, nullptr, 0, 0, 0, ~UINT_PTR(0));
    return ChannelOf(sender.host);
  }
  void Select(MediaChannel* c) {
    ScreenLock hold(s);
    s->selected = c;
  }
  void SendAac(const Sender& sender, size_t from = 0, size_t count = SIZE_MAX) {
    const auto& frames = ToneFrames();
    for (size_t i = from; i < frames.size() && i - from < count; ++i)
      ReceiverCallbacks.audio_data(&sender.head, frames[i].payload.data(), int(frames[i].payload.size()), 0.0, 1);
  }
  void SendPcm(const Sender& sender, const std::vector<uint8_t>& pcm, size_t block = 1408) {
    for (size_t at = 0; at < pcm.size(); at += block)
      ReceiverCallbacks.audio_data(sender.host.c_str(), pcm.data() + at, int(std::min(block, pcm.size() - at)), 0.0, 1);
  }
  bool Drained() { return fifo_count(&s->audioQueue) == 0 && s->audioBlock == nullptr; }
  // What each output wrote from `a` and `b` on, once the queue is played and a few
  // buffers more have reached both files.
  void Heard(uintmax_t a, uintmax_t b, std::vector<int16_t>* first, std::vector<int16_t>* second) {
    ASSERT_TRUE(WaitFor([&] { return Drained(); }, 30));
    ASSERT_TRUE(WaitFor([&] { return SizeOf(FirstFile()) >= a + 32768; }, 30));
    if (s->audioDevice != 0) ASSERT_TRUE(WaitFor([&] { return SizeOf(SecondFile()) >= b + 32768; }, 30));
    *first = LeftFrom(FirstFile(), a);
    *second = LeftFrom(SecondFile(), b);
  }
  VideoScreen* s = nullptr;
};

// audio_init and audio_stop act only for the selected channel's sender (audio_init also
// while nothing is selected); TCP streams play as UDP ones do.
TEST_F(AudioSession, StreamStartsAndStopsActOnlyForTheSelectedSender) {
  struct Case {
    const char* what;
    enum { kInit, kStop } call;
    const char* host;
    int channels, rate, tcp;
    int selected;  // 2, 3 or 0 for none
    int32_t frame, outputRate;  // the stored format after the call (-1: unchanged)
    bool flushed;
  };
  const Case cases[] = {
      {"selected sender's UDP stream opens 960 at 44.1 kHz", Case::kInit, "127.0.0.2", 2, 44100, 0, 2, 960, 44100, true},
      {"selected sender's TCP stream too, not 1408", Case::kInit, "127.0.0.2", 2, 44100, 1, 2, 960, 44100, true},
      {"a stream without channels opens the first output's format", Case::kInit, "127.0.0.2", 0, 0, 0, 2, 1024, 48000, true},
      {"unselected sender changes nothing", Case::kInit, "127.0.0.3", 2, 44100, 0, 2, -1, -1, false},
      {"sender without a channel while one is selected changes nothing", Case::kInit, "127.0.0.9", 2, 44100, 0, 2, -1, -1,
       false},
      {"sender without a channel while none is selected opens", Case::kInit, "127.0.0.9", 2, 44100, 1, 0, 960, 44100,
       true},
      {"unplayable rate changes nothing", Case::kInit, "127.0.0.2", 2, 96000, 0, 2, -1, -1, false},
      {"unplayable channel count changes nothing", Case::kInit, "127.0.0.2", 6, 44100, 0, 2, -1, -1, false},
      {"negative channel count changes nothing", Case::kInit, "127.0.0.2", -1, 44100, 0, 2, -1, -1, false},
      {"selected sender's stop flushes", Case::kStop, "127.0.0.2", 0, 0, 0, 2, -1, -1, true},
      {"another sender's stop keeps the queue", Case::kStop, "127.0.0.3", 0, 0, 0, 2, -1, -1, false},
      {"stop of a sender without a channel keeps the queue", Case::kStop, "127.0.0.9", 0, 0, 0, 2, -1, -1, false},
      {"stop while nothing is selected keeps the queue", Case::kStop, "127.0.0.2", 0, 0, 0, 0, -1, -1, false},
  };
  Sender two(2), three(3);
  MediaChannel* channels[4] = {nullptr, nullptr, Mirror(two), Mirror(three)};
  ASSERT_TRUE(channels[2] && channels[3]);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InitAudioPlayer(s, -1, -1);
    s->audioIdle = 1;  // nothing plays: the queue keeps what was pushed
    Select(c.selected ? channels[c.selected] : nullptr);
    const std::vector<uint8_t> pcm(4000, 1);
    PushAudio(s, pcm.data(), int32_t(pcm.size()));
    LogCapture log;
    if (c.call == Case::kInit)
      ReceiverCallbacks.audio_init(c.host, 16, c.channels, c.rate, c.tcp);
    else
      ReceiverCallbacks.audio_stop(c.host);
    EXPECT_EQ(s->audioFrameSamples.load(), c.frame);
    EXPECT_EQ(s->audioRate.load(), c.outputRate);
    if (c.call == Case::kInit) EXPECT_EQ(s->audioIdle.load(), c.frame == -1 ? 1 : 0);
    if (c.call == Case::kInit && c.frame == -1 && c.channels != 0 && c.rate != 0 &&
        (c.channels != 2 || c.rate != 44100))
      EXPECT_TRUE(log.Has("not played"));
    if (c.flushed) {
      EXPECT_EQ(fifo_count(&s->audioQueue), 0);
    } else {
      EXPECT_EQ(fifo_count(&s->audioQueue), 1);
    }
    FlushAudioQueue(s);
  }
}

// AAC of a RAOP connection's "$" frames that decodes tells that its sender's stream flows
// (stream_traffic.h), whether the sender is heard or not; bytes that do not decode, and
// the "$" audio of an AirPlay connection, which is not played, tell nothing.
TEST_F(AudioSession, AacThatDecodesTellsThatTheSendersStreamFlows) {
  Sender two(2), three(3), twoAirPlay(2, CONN_TYPE_AIRPLAY);
  ASSERT_TRUE(Mirror(two) && Mirror(three));
  const std::vector<uint8_t> noise(300, 0x55);
  struct Case {
    const char* name;
    const Sender* sender;
    bool aac;  // the tone's frames, else noise
    bool flows;
  };
  const Case cases[] = {
      {"the heard sender's AAC", &two, true, true},
      {"the heard sender's noise", &two, false, false},
      {"AAC of a sender not heard", &three, true, true},
      {"noise of a sender not heard", &three, false, false},
      {"AAC of an AirPlay connection", &twoAirPlay, true, false},
  };
  for (const Case& c : cases) {
    Select(ChannelOf("127.0.0.2"));
    stream_traffic_clear();
    if (c.aac)
      SendAac(*c.sender, 10, 3);
    else
      ReceiverCallbacks.audio_data(&c.sender->head, noise.data(), int(noise.size()), 0.0, 1);
    EXPECT_EQ(stream_traffic_flows(c.sender->head.remote_address, 4), c.flows) << c.name;
  }
}

// Audio of the selected sender only; the first whose audio comes while nothing is
// selected becomes selected; senders without a channel and AirPlay connections' "$" audio
// are dropped.
TEST_F(AudioSession, OnlyTheSelectedSendersAudioIsQueued) {
  Sender two(2), three(3), nine(9), twoAirPlay(2, CONN_TYPE_AIRPLAY);
  MediaChannel* a = Mirror(two);
  MediaChannel* b = Mirror(three);
  ASSERT_TRUE(a && b);
  Select(nullptr);
  s->audioIdle = 1;
  InitAudioPlayer(s, -1, -1);
  const std::vector<uint8_t> pcm = Tone(440, 44100, 0.02);

  // A sender without a channel selects nothing.
  SendPcm(nine, pcm);
  EXPECT_EQ(SelectedChannel(), nullptr);
  // The first audio selects its sender, and the output takes its format and plays.
  SendAac(two, 0, 1);
  EXPECT_EQ(SelectedChannel(), a);
  EXPECT_EQ(s->audioFrameSamples.load(), 1024);
  EXPECT_EQ(s->audioRate.load(), 48000);
  EXPECT_EQ(s->audioIdle.load(), 0);
  // Another sender's audio is dropped, and its format is not taken.
  s->audioIdle = 1;  // hold what is queued
  FlushAudioQueue(s);
  SendPcm(three, pcm);
  EXPECT_EQ(fifo_count(&s->audioQueue), 0);
  EXPECT_EQ(s->audioFrameSamples.load(), 1024);
  // An AirPlay connection's "$" audio of the selected sender is dropped too.
  ReceiverCallbacks.audio_data(&twoAirPlay.head, ToneFrames()[5].payload.data(),
                               int(ToneFrames()[5].payload.size()), 0.0, 1);
  EXPECT_EQ(fifo_count(&s->audioQueue), 0);
  // Empty audio selects nothing and queues nothing.
  Select(nullptr);
  ReceiverCallbacks.audio_data(three.host.c_str(), pcm.data(), 0, 0.0, 1);
  EXPECT_EQ(SelectedChannel(), nullptr);
  // The selected sender's PCM switches the output to its format.
  SendPcm(three, pcm);
  EXPECT_EQ(SelectedChannel(), b);
  EXPECT_EQ(s->audioFrameSamples.load(), 960);
  EXPECT_EQ(s->audioRate.load(), 44100);
  EXPECT_GT(fifo_count(&s->audioQueue), 0);
}

// AAC frames decode to the 1 kHz tone on the first output; PCM plays at 440 Hz on the
// second, or resampled on the first when the second output cannot be opened. The level
// follows the volume; what plays is a clean sine (no stale bytes queued behind a block).
TEST_F(AudioSession, EachSendersAudioPlaysAtItsPitchAndVolume) {
  struct Case {
    const char* what;
    bool aac;
    bool secondOutput;
    int volume;
    bool onFirst;
    int rate;  // of the output that plays
    double hz;
    int amplitude;  // of the source at full volume
  };
  const Case cases[] = {
      {"AAC on the first output", true, true, 128, true, 48000, 1000, FfmpegPeak()},
      {"PCM on the second output at half volume", false, true, 64, false, 44100, 440, 16000},
      {"PCM resampled for the first output without the second", false, false, 128, true, 48000, 440, 16000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    if (!c.secondOutput) SetSecondAudioOutputName("/nonexistent-lumora-dir/second.raw");
    SetUp();
    Sender two(2);
    ASSERT_TRUE(Mirror(two));
    ReceiverCallbacks.audio_volume(two.host.c_str(), c.volume);
    // Each case's display opens its outputs anew, and the disk driver starts each file anew.
    const uintmax_t a = 0, b = 0;
    // A stream's audio follows its start a moment later, once the outputs are open
    // (whether PCM is resampled for the first output depends on the second one). AAC
    // frames come without a start: the outputs are opened for their format beforehand.
    if (c.aac)
      InitAudioPlayer(s, 1024, 48000);
    else
      ReceiverCallbacks.audio_init(two.host.c_str(), 16, 2, 44100, 0);
    ASSERT_TRUE(WaitFor([&] { return s->audioOpen.load(); }, 30));
    EXPECT_EQ(s->audioDevice != 0, c.secondOutput);
    // The output that plays waits while the whole tone is queued (fewer blocks than the
    // queue holds). Were it left playing, a test thread held up by a loaded machine would
    // let it run dry mid-tone: the break, silence the program rightly plays while nothing
    // is queued, would read as a pitch a few per cent low, or as a step.
    const SDL_AudioDeviceID playing = c.onFirst ? 1 : s->audioDevice.load();  // the first is SDL's legacy device 1
    SDL_LockAudioDevice(playing);
    if (c.aac)
      SendAac(two, 0, 50);  // about a second
    else
      SendPcm(two, Tone(440, 44100, 0.5));
    SDL_UnlockAudioDevice(playing);
    std::vector<int16_t> first, second;
    Heard(a, b, &first, &second);

    const std::vector<int16_t>& played = c.onFirst ? first : second;
    const auto heard = Listen(played, c.rate);
    EXPECT_NEAR(heard.hz, c.hz, c.hz * 0.01);
    EXPECT_NEAR(heard.peak, double(c.amplitude) * c.volume / 128, c.amplitude * 0.06);
    // A sine of this pitch and level moves at most this much between two samples.
    EXPECT_LT(audio_harness::MaxStep(played), 2 * M_PI * c.hz / c.rate * c.amplitude * 1.3);
    if (c.secondOutput) EXPECT_EQ(Listen(c.onFirst ? second : first, 44100).peak, 0);
  }
}

// The ADTS length field has 13 bits: the largest frame it carries is decoded, the next
// size is dropped with its line and reaches no decoder.
TEST_F(AudioSession, AacFramesTooLongForTheHeaderAreDroppedWithALine) {
  Sender two(2);
  MediaChannel* a = Mirror(two);
  ASSERT_TRUE(a);
  Select(a);
  std::vector<uint8_t> frame = ToneFrames()[10].payload;
  struct Case {
    int length;
    bool dropped;
  };
  for (Case c : {Case{8184, false}, Case{8185, true}, Case{10233, true}}) {
    SCOPED_TRACE(c.length);
    frame.resize(size_t(c.length), 0);  // a real frame followed by padding
    {
      ScreenLock hold(s);
      a->audioOutSize = 0;
    }
    LogCapture log;
    ReceiverCallbacks.audio_data(&two.head, frame.data(), c.length, 0.0, 1);
    EXPECT_EQ(log.Has("audio packet too large\n"), c.dropped);
    // A frame of a length the header carries is decoded to PCM; a dropped one reaches no
    // decoder.
    ScreenLock hold(s);
    EXPECT_EQ(a->audioOutSize > 0, !c.dropped) << a->audioOutSize;
    if (!c.dropped) {
      EXPECT_FALSE(log.Has("audio send packet error"));
      EXPECT_FALSE(log.Has("audio decode error"));
    }
  }
}

// Garbage, short packets, frames of six channels under the header's two and PCM that is
// not whole stereo frames each leave a line and queue nothing; the outputs go on playing
// and good audio is heard again. (Odd formats announced by a stream are refused by
// audio_init: see the first test.)
TEST_F(AudioSession, BadAudioLeavesALineAndQueuesNothing) {
  const std::string six = audio_harness::MakeAac("sine440_48k_6ch", "sine=f=440:r=48000:d=0.5", "-ac 6");
  ASSERT_FALSE(six.empty());
  struct Packet {
    std::string what;
    std::vector<uint8_t> bytes;
    bool pcm = false;
  };
  std::vector<Packet> packets;
  for (int n = 1; n <= 16; ++n)
    packets.push_back({std::to_string(n) + " bytes", std::vector<uint8_t>(size_t(n), uint8_t(0x5A + n))});
  std::vector<uint8_t> noise(700);
  uint32_t x = 12345;
  for (uint8_t& v : noise) v = uint8_t((x = x * 1103515245 + 12345) >> 16);
  packets.push_back({"noise", noise});
  packets.push_back({"all ones", std::vector<uint8_t>(300, 0xFF)});
  int n = 0;
  for (const AdtsFrame& f : audio_harness::ReadAdts(six)) packets.push_back({"six channels #" + std::to_string(n++), f.payload});
  packets.push_back({"PCM of 7 bytes", std::vector<uint8_t>(7, 1), true});
  packets.push_back({"PCM of 1 byte", std::vector<uint8_t>(1, 1), true});

  Sender two(2);
  ASSERT_TRUE(Mirror(two));
  SendAac(two, 0, 5);  // a good start: the decoder is open
  ASSERT_TRUE(WaitFor([&] { return Drained(); }, 30));
  s->audioIdle = 1;  // what is queued stays queued
  for (const Packet& p : packets) {
    SCOPED_TRACE(p.what);
    LogCapture log;
    if (p.pcm)
      ReceiverCallbacks.audio_data(two.host.c_str(), p.bytes.data(), int(p.bytes.size()), 0.0, 1);
    else
      ReceiverCallbacks.audio_data(&two.head, p.bytes.data(), int(p.bytes.size()), 0.0, 1);
    EXPECT_GT(log.Count(), 0u);
    EXPECT_EQ(fifo_count(&s->audioQueue), 0);
  }
  // The outputs still play, and good audio is heard again.
  const uintmax_t a = SizeOf(FirstFile());
  EXPECT_TRUE(WaitFor([&] { return SizeOf(FirstFile()) > a + 16384; }, 30));
  SendPcm(two, Tone(440, 44100, 0.01));  // back to the first output's format below
  FlushAudioQueue(s);
  s->audioIdle = 0;
  const uintmax_t from = SizeOf(FirstFile());
  SendAac(two, 0, 25);
  std::vector<int16_t> first, second;
  Heard(from, SizeOf(SecondFile()), &first, &second);
  EXPECT_NEAR(Listen(first, 48000).hz, 1000, 10);
}

TEST_F(AudioSession, VolumeNeedsAChannelAndStaysWithinTheMix) {
  Sender two(2);
  ReceiverCallbacks.audio_volume(two.host.c_str(), 30);
  EXPECT_EQ(s->volume.load(), 100u);
  ASSERT_TRUE(Mirror(two));
  for (auto [given, kept] : {std::pair{30, 30u}, {128, 128u}, {0, 0u}, {-5, 0u}, {1000, 128u}}) {
    ReceiverCallbacks.audio_volume("127.0.0.3", given);  // any sender, while a channel exists
    EXPECT_EQ(s->volume.load(), kept) << given;
  }
}

// A click on another tile selects its sender: the queue is flushed, the output takes the
// new channel's format, and only the new sender is heard.
TEST_F(AudioSession, AClickOnTheOtherTileSwitchesTheSoundAndFlushes) {
  const std::string red = display_harness::MakeClip("audio_red", "color=c=red:s=320x240:r=10");
  const std::string blue = display_harness::MakeClip("audio_blue", "color=c=blue:s=320x240:r=10");
  ASSERT_FALSE(red.empty());
  ASSERT_FALSE(blue.empty());
  MediaChannel* a = display_harness::FeedClip("127.0.0.2", "two", red);
  MediaChannel* b = display_harness::FeedClip("127.0.0.3", "three", blue);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(WaitFor([] { return display_harness::DisplayShown(); }));
  ASSERT_TRUE(WaitFor([&] {
    ScreenLock hold(s);
    return a->rect.w > 0 && b->rect.w > 0;
  }));
  Select(nullptr);
  Sender two(2), three(3);

  std::atomic<bool> stop{false};
  // Both senders keep sending, as real ones do, paced by the queue so the one heard never
  // runs dry (its sound stays one unbroken tone).
  std::thread senders([&] {
    const std::vector<uint8_t> pcm = Tone(440, 44100, 0.05);  // 50 ms: a whole number of periods
    size_t i = 0;
    while (!stop) {
      if (fifo_count(&s->audioQueue) >= 8) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      SendAac(two, i % ToneFrames().size(), 1);
      SendPcm(three, pcm);
      ++i;
    }
  });
  ASSERT_TRUE(WaitFor([&] { return SelectedChannel() != nullptr; }));
  MediaChannel* heardFirst = SelectedChannel();
  MediaChannel* other = heardFirst == a ? b : a;
  const bool otherIsPcm = other == b;
  ChannelRect r;
  {
    ScreenLock hold(s);
    r = other->rect;
  }
  ASSERT_EQ(display_harness::Xdotool("mousemove " + std::to_string(r.x + r.w / 2) + " " + std::to_string(r.y + r.h / 2) +
                                     " click 1"),
            0);
  ASSERT_TRUE(WaitFor([&] { return SelectedChannel() == other; }, 30));
  // The output takes the channel's format as soon as its first audio says what it is.
  EXPECT_TRUE(WaitFor([&] { return s->audioFrameSamples == (otherIsPcm ? 960 : 1024); }, 30));
  // What plays from now on is the other sender's tone, on its output.
  ASSERT_TRUE(WaitFor([&] { return fifo_count(&s->audioQueue) > 3; }, 30));
  const uintmax_t fa = SizeOf(FirstFile()), fb = SizeOf(SecondFile());
  ASSERT_TRUE(WaitFor([&] { return SizeOf(otherIsPcm ? SecondFile() : FirstFile()) > (otherIsPcm ? fb : fa) + 200000; },
                      60));
  stop = true;
  senders.join();
  // The senders' thread keeps the queue filled only as long as the machine lets it run: a
  // loaded machine can hold it up until the output runs dry and plays silence for a while.
  // The pitch is that of the sounding stretches, so such a break does not read as a lower
  // tone, while a tone played at the other output's rate still does.
  const auto played = ListenInPieces(LeftFrom(otherIsPcm ? SecondFile() : FirstFile(), otherIsPcm ? fb : fa),
                                     otherIsPcm ? 44100 : 48000);
  EXPECT_NEAR(played.hz, otherIsPcm ? 440 : 1000, otherIsPcm ? 4.4 : 10);
  EXPECT_EQ(Listen(LeftFrom(otherIsPcm ? FirstFile() : SecondFile(), otherIsPcm ? fa : fb), 48000).peak, 0);
}

// The user's close while a sender's audio keeps coming: audio that arrives during the
// close may select its sender again, but nothing stays selected once the channels are
// gone (the next pass would draw a freed channel's frame), and the output is silent.
TEST_F(AudioSession, ClosingTheDisplayWhileAudioComesLeavesNothingSelected) {
  const std::string red = display_harness::MakeClip("audio_red", "color=c=red:s=320x240:r=10");
  ASSERT_FALSE(red.empty());
  ASSERT_TRUE(display_harness::FeedClip("127.0.0.2", "two", red));
  ASSERT_TRUE(WaitFor([] { return display_harness::DisplayShown(); }));
  Sender two(2);
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    size_t i = 0;
    while (!stop) {
      SendAac(two, i++ % ToneFrames().size(), 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  ASSERT_TRUE(WaitFor([&] { return s->audioIdle == 0; }));
  ASSERT_EQ(display_harness::Xdotool("mousemove " + std::to_string(kWidth - 4) + " 4 click 1"), 0);
  ASSERT_TRUE(WaitFor([&] {
    ScreenLock hold(s);
    return s->channels.empty();
  }));
  ASSERT_TRUE(WaitFor([&] { return !s->audioOpen; }));
  stop = true;
  sender.join();
  EXPECT_EQ(SelectedChannel(), nullptr);
  EXPECT_EQ(s->audioIdle.load(), 1);
}

// The display ends while a sender keeps calling: no output outlives it (an output opened
// after SDL quit would start SDL's audio anew for good).
TEST_F(AudioSession, NoOutputOutlivesTheDisplayWhileASenderKeepsCalling) {
  Sender two(2);
  ASSERT_TRUE(Mirror(two));
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    const std::vector<uint8_t> pcm = Tone(440, 44100, 0.01);
    while (!stop) {
      ReceiverCallbacks.audio_init(two.host.c_str(), 16, 2, 44100, 0);
      SendPcm(two, pcm);
      ReceiverCallbacks.audio_stop(two.host.c_str());
    }
  });
  ASSERT_TRUE(WaitFor([&] { return s->audioOpen.load(); }));
  VideoScreen::Stop();
  const bool audioLeft = SDL_WasInit(SDL_INIT_AUDIO) != 0;
  stop = true;
  sender.join();
  EXPECT_FALSE(audioLeft);
  EXPECT_EQ(SDL_WasInit(SDL_INIT_AUDIO), 0u);
}

}  // namespace

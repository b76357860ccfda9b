// Pull channels of the display: made, fed, captioned and removed as the pull player
// drives them, and the display object's lifetime while pull threads feed it.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "zenfa/display/display_harness.h"
#include "win32/win32_testing.h"
#include "zenfa/clip_reader.h"
#include "zenfa/display/screen/PullChannel.h"

namespace {

[[maybe_unused]] ::testing::Environment* const desktop =
    ::testing::AddGlobalTestEnvironment(new display_harness::PrivateDesktop);

using display_harness::WaitFor;

using display_harness::Captions;

const media_test::Clip& RedClip() {
  static const media_test::Clip clip =
      media_test::ReadClip(display_harness::MakeClip("red_640x360", "color=c=red:s=640x360:r=25"));
  return clip;
}

MediaChannel* Add(const std::string& key, bool* hw = nullptr) {
  const media_test::Clip& clip = RedClip();
  return AddPullChannel(key, clip.config.data(), static_cast<uint32_t>(clip.config.size()), hw);
}

// Feeds the whole clip; the number of packets the channel took.
int FeedClip(const std::string& key) {
  int fed = 0;
  for (const auto& p : RedClip().packets)
    fed += FeedPullChannel(key, p.data(), static_cast<int32_t>(p.size()), VIDEO_UNIT_AVCC);
  return fed;
}

using display_harness::ChannelOf;

class PullChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(RedClip().packets.empty());
    LastCloseTick.Clear();
    // Nothing is played: a sound server started on demand must not hold up the display.
    setenv("SDL_AUDIODRIVER", "dummy", 1);
  }
  void TearDown() override {
    VideoScreen::Stop();
    win32_testing::ResetClock();
  }
  Captions captions;
};

TEST_F(PullChannelTest, NothingHappensWithoutADisplay) {
  bool hw = true;
  EXPECT_EQ(Add("10.0.0.5", &hw), nullptr);
  EXPECT_FALSE(hw);
  const uint8_t unit[] = {0, 0, 0, 1, 0x65, 0x88};
  EXPECT_EQ(FeedPullChannel("10.0.0.5", unit, sizeof unit, VIDEO_UNIT_ANNEXB), 0);
  RemovePullChannel("10.0.0.5");
}

TEST_F(PullChannelTest, FedPacketsDecodeAndASecondAddKeepsTheOneChannel) {
  VideoScreen::StartDisplay(1280, 720, {}, {});
  bool hw = true;
  MediaChannel* ch = Add("10.0.0.5", &hw);
  ASSERT_NE(ch, nullptr);
  EXPECT_FALSE(hw);  // no hardware decoder on this machine
  EXPECT_EQ(Add("10.0.0.5"), ch);
  EXPECT_EQ(VideoScreen::Instance()->channels.size(), 1u);
  EXPECT_TRUE(ch->decoderRunning);

  const int packets = static_cast<int>(RedClip().packets.size());
  EXPECT_EQ(FeedClip("10.0.0.5"), packets);
  EXPECT_TRUE(WaitFor([&] { return ch->framesSinceOpen >= static_cast<uint32_t>(packets); }))
      << ch->framesSinceOpen << " of " << packets << " frames";
}

TEST_F(PullChannelTest, FeedAnswersZeroForEmptyPacketsAndUnknownKeys) {
  VideoScreen::StartDisplay(1280, 720, {}, {});
  ASSERT_NE(Add("10.0.0.5"), nullptr);
  const uint8_t unit[] = {0, 0, 0, 1, 0x65, 0x88};
  struct Case {
    const char* what;
    const char* key;
    const uint8_t* bytes;
    int32_t length;
    int32_t answer;
  };
  const Case cases[] = {
      {"a packet for the channel", "10.0.0.5", unit, sizeof unit, 1},
      {"length 0", "10.0.0.5", unit, 0, 0},
      {"negative length", "10.0.0.5", unit, -4, 0},
      {"no bytes", "10.0.0.5", nullptr, 6, 0},
      {"a key without a channel", "10.0.0.6", unit, sizeof unit, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FeedPullChannel(c.key, c.bytes, c.length, VIDEO_UNIT_ANNEXB), c.answer);
    EXPECT_EQ(VideoScreen::Instance()->channels.size(), 1u);
  }
}

TEST_F(PullChannelTest, FirstChannelIsSelectedAndCaptionsComeFromTheCallback) {
  captions.Set("10.0.0.7", "7 组");
  VideoScreen::StartDisplay(1280, 720, {}, captions.Closure());
  MediaChannel* a = Add("10.0.0.7");
  MediaChannel* b = Add("10.0.0.3");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  VideoScreen* s = VideoScreen::Instance();
  EXPECT_EQ(s->selected, a);  // a second channel leaves the selection alone
  EXPECT_EQ(a->caption, "7 组");
  EXPECT_EQ(b->caption, "10.0.0.3");  // no caption known: the key

  // The screen list arrives later: the next add takes the caption...
  captions.Set("10.0.0.3", "3 组");
  EXPECT_EQ(Add("10.0.0.3"), b);
  EXPECT_EQ(b->caption, "3 组");
  // ...but a caption once given is not asked for again.
  captions.Set("10.0.0.3", "主屏");
  EXPECT_EQ(Add("10.0.0.3"), b);
  EXPECT_EQ(b->caption, "3 组");
}

TEST_F(PullChannelTest, RemovingMovesSelectionInKeyOrderAndEndsTheZoom) {
  VideoScreen::StartDisplay(1280, 720, {}, {});
  for (const char* key : {"10.0.0.9", "10.0.0.2", "10.0.0.4"}) ASSERT_NE(Add(key), nullptr);
  VideoScreen* s = VideoScreen::Instance();
  {
    ScreenLock hold(s);
    s->zoomed = s->channels["10.0.0.4"].get();
  }
  EXPECT_EQ(s->selected, ChannelOf("10.0.0.9"));

  RemovePullChannel("10.0.0.4");
  EXPECT_EQ(s->zoomed, nullptr);
  EXPECT_EQ(s->selected, ChannelOf("10.0.0.9"));
  RemovePullChannel("10.0.0.9");
  EXPECT_EQ(s->selected, ChannelOf("10.0.0.2"));  // the first remaining in key order
  RemovePullChannel("10.0.0.9");                // gone already: nothing
  EXPECT_EQ(FeedClip("10.0.0.9"), 0);
  EXPECT_EQ(s->channels.size(), 1u);
}

TEST_F(PullChannelTest, NoChannelForTenSecondsAfterTheUserClosedTheDisplay) {
  win32_testing::FreezeClock(0x100000000ull - 4000);  // the ten seconds span the tick's wrap
  VideoScreen::StartDisplay(1280, 720, {}, {});
  LastCloseTick.Mark();
  struct Step {
    int64_t advance;
    bool given;
  };
  const Step steps[] = {{0, false}, {9999, false}, {1, true}};
  for (const Step& step : steps) {
    win32_testing::AdvanceClock(step.advance);
    SCOPED_TRACE(step.advance);
    EXPECT_EQ(Add("10.0.0.5") != nullptr, step.given);
    EXPECT_EQ(VideoScreen::Instance()->channels.size(), step.given ? 1u : 0u);
  }
}

TEST_F(PullChannelTest, RetiringTheDisplayWaitsForAFeederHold) {
  VideoScreen::StartDisplay(1280, 720, {}, {});
  std::promise<void> held, release;
  std::thread feeder([&] {
    ScreenUse use;
    ASSERT_TRUE(use);
    held.set_value();
    release.get_future().wait();
    // The object is still whole while the hold lasts.
    ScreenLock hold(use.get());
    EXPECT_TRUE(use.get()->channels.empty());
  });
  held.get_future().wait();
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    VideoScreen::Stop();
    stopped = true;
  });
  // A hold taken once retiring began finds no object.
  ASSERT_TRUE(WaitFor([] { return !VideoScreen::IsRunning(); }));
  EXPECT_FALSE(ScreenUse());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(stopped) << "the display was destroyed under a feeder's hold";
  release.set_value();
  feeder.join();
  stopper.join();
  EXPECT_TRUE(stopped);
}

// Pull threads feed while the UI thread replaces the display again and again: no feeder
// may touch a destroyed object (AddressSanitizer watches), and each new display gets the
// channel back through the feeders' next add.
TEST_F(PullChannelTest, FeedersSurviveTheDisplayBeingReplaced) {
  VideoScreen::StartDisplay(1280, 720, {}, {});
  std::atomic<bool> done{false};
  std::atomic<int> fedIntoNewDisplays{0};
  std::vector<std::thread> feeders;
  for (const char* key : {"10.0.0.1", "10.0.0.2"}) {
    feeders.emplace_back([&, key = std::string(key)] {
      bool ready = false;
      while (!done) {
        for (const auto& p : RedClip().packets) {
          if (done) break;
          if (!ready) ready = Add(key) != nullptr;
          if (ready && !FeedPullChannel(key, p.data(), static_cast<int32_t>(p.size()), VIDEO_UNIT_AVCC)) {
            ready = false;
          }
        }
        if (ready) fedIntoNewDisplays++;
      }
      RemovePullChannel(key);
    });
  }
  for (int round = 0; round < 8; ++round) {
    const int before = fedIntoNewDisplays;
    ASSERT_TRUE(WaitFor([&] { return fedIntoNewDisplays > before; }));
    VideoScreen::Stop();
    VideoScreen::StartDisplay(1280, 720, {}, {});
  }
  ASSERT_TRUE(WaitFor([] {
    ScreenUse use;
    ScreenLock hold(use.get());
    return use.get()->channels.size() == 2;
  }));
  done = true;
  for (auto& t : feeders) t.join();
  EXPECT_TRUE(VideoScreen::Instance()->channels.empty());
}

}  // namespace

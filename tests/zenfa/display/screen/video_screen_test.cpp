// VideoScreen's static operations, the globals beside it, the channel-removal steps,
// FindWindowRetry and the FFmpeg log callback.
#include <gtest/gtest.h>

#include <cstdarg>
#include <future>

extern "C" {
#include <libavutil/log.h>
}

#include "zenfa/display/decode_harness.h"
#include "zenfa/display/display_harness.h"
#include "zenfa/display/screen/ReceiverSessions.h"
#include "zenfa/display/log_capture.h"
#include "win32/win32_testing.h"
#include "win32/windows.h"
#include "zenfa/display/device/DebugLog_testing.h"

namespace {

[[maybe_unused]] ::testing::Environment* const desktop =
    ::testing::AddGlobalTestEnvironment(new display_harness::PrivateDesktop("640x360"));

using display_harness::WaitFor;

class VideoScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ProjectionCode.Set("");
    LastCloseTick.Clear();
  }
  void TearDown() override {
    VideoScreen::Stop();
    win32_testing::ResetClock();
  }
};

const uint8_t kMac[6] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60};

TEST_F(VideoScreenTest, StaticOperationsKeepOrReplaceTheOneObject) {
  EXPECT_FALSE(VideoScreen::IsRunning());
  EXPECT_FALSE(VideoScreen::HasReceivers());

  VideoScreen::StartDisplay(1280, 720, {}, {});
  VideoScreen* display = VideoScreen::Instance();
  ASSERT_NE(display, nullptr);
  EXPECT_FALSE(VideoScreen::HasReceivers());
  EXPECT_STREQ(ReceiverSettings.name, "ZenfaDisplay");
  EXPECT_EQ(std::vector<uint8_t>(ReceiverSettings.hwAddr, ReceiverSettings.hwAddr + 6), std::vector<uint8_t>(6, 0));

  // StartDisplay never replaces an object.
  VideoScreen::StartDisplay(640, 480, {}, {});
  EXPECT_EQ(VideoScreen::Instance(), display);

  // Start replaces a display-only object by one with receivers...
  VideoScreen::Start("Room", kMac, 1920, 1080, {}, {}, "111111");
  VideoScreen* receiving = VideoScreen::Instance();
  ASSERT_NE(receiving, nullptr);
  EXPECT_TRUE(VideoScreen::HasReceivers());
  EXPECT_EQ(ProjectionCode.Get(), "111111");
  EXPECT_EQ(ReceiverSettings.raopPort, 5000);
  EXPECT_EQ(ReceiverSettings.airplayPort, 7000);
  EXPECT_EQ(ReceiverSettings.hwAddr[5], 0x60);

  // ...keeps it afterwards, replacing only the code; StartDisplay leaves it alone.
  const uint32_t version = ProjectionCode.Version();
  VideoScreen::Start("Other", kMac, 640, 480, {}, {}, "222222");
  EXPECT_EQ(VideoScreen::Instance(), receiving);
  EXPECT_STREQ(ReceiverSettings.name, "Room");
  EXPECT_EQ(ProjectionCode.Get(), "222222");
  EXPECT_NE(ProjectionCode.Version(), version);
  VideoScreen::StartDisplay(640, 480, {}, {});
  EXPECT_EQ(VideoScreen::Instance(), receiving);

  VideoScreen::Stop();
  EXPECT_FALSE(VideoScreen::IsRunning());
  EXPECT_EQ(ProjectionCode.Get(), "");
  VideoScreen::Stop();  // nothing to stop
}

TEST_F(VideoScreenTest, ReceiverNameIsCutTo55Bytes) {
  const std::string name(60, 'n');
  VideoScreen::Start(name.c_str(), kMac, 1921, 1081, {}, {}, "");
  EXPECT_EQ(std::string(ReceiverSettings.name), name.substr(0, 55));
}

TEST_F(VideoScreenTest, CloseTickKnowsNeverClosedAndCountsAcrossTheWrap) {
  struct Case {
    const char* what;
    bool closed;
    int64_t closedAgo;  // ms before "now" (negative: after it)
    DWORD window;
    bool within;
  };
  const Case cases[] = {
      {"never closed", false, 0, 10000, false},
      {"closed just now", true, 0, 3000, true},
      {"2999 ms ago is inside 3000", true, 2999, 3000, true},
      {"3000 ms ago is outside", true, 3000, 3000, false},
      {"a tick stamped a moment after the reader's now", true, -5, 3000, true},
      {"10001 ms ago is outside 10000", true, 10001, 10000, false},
  };
  // Around the 32-bit wrap and at tick 0, where unsigned arithmetic goes wrong.
  for (uint64_t base : {uint64_t{0x100000000} - 1000, uint64_t{0x100000000}, uint64_t{0x100000000} + 50}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " at " + std::to_string(base));
      win32_testing::FreezeClock(base);
      LastCloseTick.Clear();
      if (c.closed) LastCloseTick.Mark(static_cast<DWORD>(base - c.closedAgo));
      EXPECT_EQ(LastCloseTick.Within(c.window), c.within);
    }
  }
}

TEST_F(VideoScreenTest, FfmpegLogCallbackKeepsWarningsAndWorseAsOneLine) {
  struct Case {
    int level;
    const char* text;
    const char* logged;  // null: dropped
  };
  const Case cases[] = {
      {AV_LOG_ERROR, "decode failed\r\n", "[ffmpeg] decode failed"},
      {AV_LOG_WARNING, "late frame\n", "[ffmpeg] late frame"},
      {AV_LOG_FATAL, "fatal", "[ffmpeg] fatal"},
      {AV_LOG_INFO, "stream info\n", nullptr},
      {AV_LOG_DEBUG, "debug\n", nullptr},
      {AV_LOG_ERROR, "\r\n\n", nullptr},
  };
  auto call = [](int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    FfmpegLogCallback(nullptr, level, format, args);
    va_end(args);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    LogCapture log;
    call(c.level, "%s", c.text);
    if (c.logged) {
      ASSERT_EQ(log.Lines().size(), 1u);
      EXPECT_EQ(log.Lines()[0], c.logged);
    } else {
      EXPECT_TRUE(log.Lines().empty());
    }
  }
  LogCapture log;
  const std::string longText(3000, 'x');
  call(AV_LOG_ERROR, "%s\n", longText.c_str());
  ASSERT_EQ(log.Lines().size(), 1u);
  // Cut, not dropped: one line of the text's start.
  EXPECT_EQ(log.Lines()[0].rfind("[ffmpeg] xxxx", 0), 0u);
  EXPECT_LE(log.Lines()[0].size(), 1023u);
  EXPECT_EQ(log.Lines()[0].find('\n'), std::string::npos);
}

TEST_F(VideoScreenTest, FindWindowRetryMatchesEmptyTextsAsAny) {
  HWND w = CreateWindowExW(WS_EX_NO_UI_LOOP, u"FMTZenfaForm", u"ZenfaForm", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                           nullptr, nullptr);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(FindWindowRetry(u"FMTZenfaForm", u""), w);
  EXPECT_EQ(FindWindowRetry(u"", u"ZenfaForm"), w);
  EXPECT_EQ(FindWindowRetry(u"FMTZenfaForm", u"ZenfaForm"), w);
  EXPECT_EQ(FindWindowRetry(u"FMTZenfaForm", u"Other"), nullptr);
  DestroyWindow(w);
  EXPECT_EQ(FindWindowRetry(u"FMTZenfaForm", u""), nullptr);
}

// Channels without a decoder stand for any source here: the steps only look at the map.
MediaChannel* AddChannel(VideoScreen* s, const std::string& key, int32_t miracastId = -1) {
  auto& owned = s->channels[key];
  owned = std::make_unique<MediaChannel>();
  owned->caption = key;
  owned->miracastId = miracastId;
  return owned.get();
}

TEST_F(VideoScreenTest, RemovalStepsMoveSelectionToFirstRemainingAndEndTheZoom) {
  VideoScreen::StartDisplay(1280, 720, {}, {});
  VideoScreen* s = VideoScreen::Instance();
  ScreenLock hold(s);
  MediaChannel* a = AddChannel(s, "10.0.0.1");
  MediaChannel* b = AddChannel(s, "10.0.0.2");
  MediaChannel* c = AddChannel(s, "10.0.0.3");
  b->SetAudioFormat(960, 44100);
  s->selected = a;
  s->zoomed = c;

  RemoveChannel(s, "10.0.0.3");  // the zoomed one
  EXPECT_EQ(s->zoomed, nullptr);
  EXPECT_EQ(s->selected, a);
  RemoveChannel(s, "10.0.0.1");  // the selected one: the first remaining takes over
  EXPECT_EQ(s->selected, b);
  EXPECT_EQ(s->audioFrameSamples.load(), 960);
  EXPECT_EQ(s->audioRate.load(), 44100);
  RemoveChannel(s, "no such key");
  EXPECT_EQ(s->channels.size(), 1u);
  RemoveChannel(s, "10.0.0.2");
  EXPECT_EQ(s->selected, nullptr);
  EXPECT_TRUE(s->channels.empty());
}

// The removal of a channel whose decoder thread is slow to end (held here before it can
// take its next unit, as a thread in the middle of a picture is): the removal under the
// display's lock returns at once and a new sender is answered meanwhile; the thread is
// joined, and the channel destroyed, away from the lock once it ends.
TEST_F(VideoScreenTest, RemovingAChannelWaitsForNoDecoderThread) {
  const std::string clip = display_harness::MakeClip("red_640x360", "color=c=red:s=640x360:r=25");
  VideoScreen::StartDisplay(1280, 720, {}, {});
  VideoScreen* s = VideoScreen::Instance();
  MediaChannel* ch = display_harness::FeedClip("10.0.0.1", "one", clip);
  ASSERT_NE(ch, nullptr);
  LogCapture log;
  ch->inputMutex.lock();
  auto removed = std::async(std::launch::async, [s] {
    ScreenLock hold(s);
    RemoveChannel(s, "10.0.0.1");
  });
  EXPECT_EQ(removed.wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "the removal waited for the decoder thread";
  const unsigned char address[4] = {10, 0, 0, 2};
  auto accepted = std::async(std::launch::async, [&] { return conn_accept(nullptr, address, 4); });
  EXPECT_EQ(accepted.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "a new sender waited";
  ch->inputMutex.unlock();
  removed.get();
  EXPECT_EQ(display_harness::ChannelOf("10.0.0.1"), nullptr);
  EXPECT_EQ(accepted.get(), 1);
  EXPECT_TRUE(WaitFor([&] { return log.Has("ReleaseVideo exit"); }));
}

// A channel whose decoder thread is in the middle of a picture (held there, as a picture
// slow to decode holds it) while the display thread draws: its pass, under the display-wide
// lock, takes that channel's picture before and goes on. A new sender is answered at once,
// and another channel added meanwhile is drawn.
TEST_F(VideoScreenTest, APictureBeingDecodedHoldsNoDisplayPass) {
  const std::string moving = display_harness::MakeClip("testsrc2_640x360_25fps", "testsrc2=s=640x360:r=25");
  const std::string blue = display_harness::MakeClip("blue_640x360", "color=c=blue:s=640x360:r=25");
  VideoScreen::StartDisplay(1280, 720, {}, {});
  VideoScreen* s = VideoScreen::Instance();
  MediaChannel* slow = display_harness::FeedClip("10.0.0.1", "slow", moving);
  ASSERT_NE(slow, nullptr);
  ASSERT_TRUE(WaitFor(display_harness::DisplayShown));
  decode_harness::DecodeHold hold(FfmpegLogCallback);
  const media_test::Bytes cut = decode_harness::CutPicture(media_test::ReadClip(moving).packets[0]);
  const uint32_t before = slow->framesSinceOpen;
  {
    ScreenLock lock(s);
    PushVideo(slow, cut.data(), static_cast<uint32_t>(cut.size()), VIDEO_UNIT_ANNEXB);
  }
  ASSERT_TRUE(hold.WaitHeld());
  // Passes go on while the picture is being decoded.
  const unsigned char address[4] = {10, 0, 0, 3};
  auto accepted = std::async(std::launch::async, [&] { return conn_accept(nullptr, address, 4); });
  const bool answered = accepted.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  auto added = std::async(std::launch::async, [&] { return display_harness::FeedClip("10.0.0.2", "other", blue); });
  // Side by side on the 640 x 360 desktop: the other channel's tile on the right.
  const display_harness::Rgb blueRgb = display_harness::FfmpegPixel(blue, 320, 180);
  const bool drawn = answered && WaitFor([&] { return Near(display_harness::Grab(640, 360).At(480, 180), blueRgb, 8); }, 20);
  hold.Release();
  EXPECT_TRUE(answered) << "a new sender waited for the picture being decoded";
  EXPECT_TRUE(drawn) << "another channel was not drawn while a picture was being decoded";
  EXPECT_NE(added.get(), nullptr);
  EXPECT_EQ(accepted.get(), 1);
  EXPECT_TRUE(WaitFor([&] { return slow->framesSinceOpen > before; })) << "the held picture came out";
}

TEST_F(VideoScreenTest, StopDestroysChannelsAndEndsTheirDecoderThreads) {
  const std::string clip = display_harness::MakeClip("red_640x360", "color=c=red:s=640x360:r=25");
  VideoScreen::StartDisplay(1280, 720, {}, {});
  MediaChannel* ch = display_harness::FeedClip("10.0.0.1", "one", clip);
  ASSERT_NE(ch, nullptr);
  ASSERT_TRUE(ch->decoderRunning);
  LogCapture log;
  VideoScreen::Stop();
  // The channel's decoder was released (its thread joined) by the destructor.
  EXPECT_TRUE(log.Has("ReleaseVideo enter"));
  EXPECT_FALSE(VideoScreen::IsRunning());
}

}  // namespace

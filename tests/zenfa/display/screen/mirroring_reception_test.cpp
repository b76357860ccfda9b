// Reception started by the display object, and a device mirroring to it: the test sender's
// whole session (pairing and SETUP on 5000, the stream on 7100) reaches a channel whose
// decoded frames are ffmpeg's own, captioned with the name the sender gave in SETUP, and
// its TEARDOWN ends the channel.
#include <gtest/gtest.h>

#include "zenfa/display/decode_harness.h"
#include "zenfa/display/display_harness.h"
#include "zenfa/shell/sender_run.h"

#include <map>
#include <string>
#include <thread>

namespace {

// A small screen: the display's passes are cheap, so frames can be watched as they come.
[[maybe_unused]] ::testing::Environment* const desktop =
    ::testing::AddGlobalTestEnvironment(new display_harness::PrivateDesktop("800x600"));

using display_harness::WaitFor;
using zenfa_process::SenderRun;

const uint8_t kMac[6] = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};

// Moving pictures without B-frames: the decoder gives out every frame as it comes.
const std::string& MovingClip() {
  static const std::string path = display_harness::MakeClip("testsrc2_640x360", "testsrc2=s=640x360:r=30", 2);
  return path;
}

class MirroringReception : public ::testing::Test {
 protected:
  void SetUp() override {
    // Made before the display starts, so a child's exit status reaches system().
    ASSERT_FALSE(MovingClip().empty());
    ProjectionCode.Set("");
    LastCloseTick.Clear();
    VideoScreen::Start("Group 3", kMac, 1920, 1080, AcceptClosure{}, captions.Closure(), "");
    ASSERT_TRUE(VideoScreen::Instance());
  }
  void TearDown() override { VideoScreen::Stop(); }

  // The sender's channel (its key is its address), or null.
  static MediaChannel* Channel() { return display_harness::ChannelOf("127.0.0.1"); }

  display_harness::Captions captions;
};

TEST_F(MirroringReception, ASendersSessionDecodesToFfmpegsFramesUnderItsNameUntilTeardown) {
  // The sender's own name goes before the form's caption for its address.
  captions.Set("127.0.0.1", "三组");
  SenderRun sender(MovingClip(), {"--name", "Group iPad", "--agent", "AirPlay/220.68", "--fps", "10", "--hold", "120",
                                  "--teardown"});
  ASSERT_TRUE(WaitFor([] { return Channel() != nullptr; })) << sender.Output();
  MediaChannel* channel = Channel();

  // The newest frame, read while the stream runs: each one seen is ffmpeg's of its number.
  std::map<uint32_t, std::string> seen;
  ASSERT_TRUE(WaitFor([&] {
    const uint32_t n = channel->framesSinceOpen;
    if (n > 0 && !seen.count(n)) {
      const std::string md5 = decode_harness::CurrentMd5(*channel);
      if (channel->framesSinceOpen == n) seen[n] = md5;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return n >= 60;
  })) << channel->framesSinceOpen << " frames\n" << sender.Output();
  const std::vector<std::string> ffmpeg = decode_harness::FfmpegFrameMd5(MovingClip());
  ASSERT_EQ(ffmpeg.size(), 60u);
  EXPECT_GE(seen.size(), 10u);
  for (const auto& [n, md5] : seen) EXPECT_EQ(md5, ffmpeg[n - 1]) << "frame " << n;
  {
    ScreenLock hold(VideoScreen::Instance());
    EXPECT_EQ(channel->caption, "Group iPad");
  }

  // TEARDOWN alone ends the channel: the stream's connection is still open.
  sender.Trigger();
  ASSERT_TRUE(WaitFor([&] { return sender.Printed("teardown 200"); })) << sender.Output();
  EXPECT_TRUE(WaitFor([] { return Channel() == nullptr; }));
  EXPECT_FALSE(sender.Printed("closed"));
  sender.Release();
  EXPECT_EQ(sender.Finish(), 0) << sender.Output();
}

// A sender whose video comes in "$" frames on its RAOP connection hears of the user's
// close of the display on that connection: the 40-byte session-closed message (type 3,
// little-endian, then 36 zero bytes), once, before the connection ends.
TEST_F(MirroringReception, TheUsersCloseSendsTheSessionClosedMessageToARaopConnectionsSender) {
  display_harness::Background sender("/usr/bin/python3 " LUMORA_SOURCE_DIR "/tools/airplay-sender/airplay_sender.py " +
                                     MovingClip() + " --mode rtp --port 5000 --fps 10 --hold 100");
  ASSERT_TRUE(WaitFor([] { return Channel() != nullptr; }));
  ASSERT_TRUE(WaitFor([] { return display_harness::DisplayShown(); }));
  // Every frame is out: the sender now waits, reading what the receiver sends.
  ASSERT_TRUE(WaitFor([&] { return sender.Printed("sent "); }, 60));
  // The close area at the top right of the display.
  ASSERT_EQ(display_harness::Xdotool("mousemove 796 4 click 1"), 0);
  const std::string out = sender.Finish();
  std::string received;
  for (size_t at = out.find("received "); at != std::string::npos; at = out.find("received ", at + 1))
    received += out.substr(at + 9, out.find('\n', at) - at - 9);
  EXPECT_EQ(received, "03" + std::string(78, '0')) << out;
  EXPECT_NE(out.find("closed"), std::string::npos) << out;
  EXPECT_EQ(Channel(), nullptr);
}

}  // namespace

// Zenfa serving its screen to a reader while reception starts and stops hundreds of
// times, driven by tools/wmsg under a private X server: the display thread opens its X
// display (SDL) over and over beside the running screen capture. A capture that grabbed
// the X server froze Zenfa and every X client of the machine within a few dozen rounds.
#include <random>

#include "zenfa/shell/zenfa_process.h"

using namespace zenfa_process;

namespace {

[[maybe_unused]] ::testing::Environment* const desktop =
    ::testing::AddGlobalTestEnvironment(new display_harness::PrivateDesktop);

TEST(ZenfaChurn, ReceptionStartsAndStopsWhileTheServedScreenIsReadAndEverythingStillAnswers) {
  PrivateDataFolder("churn");
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/lumora-test-bus", 1);
  Listener team("FMTTeamMainForm", "TeamMainForm");
  Zenfa zenfa;
  ASSERT_TRUE(zenfa.Up());

  ASSERT_EQ(Command(2, 1), 1);
  ASSERT_TRUE(WaitFor([] { return Command(8) == 1; }));  // the server runs
  const std::string progress = (DataFolder() / "reader-progress.txt").string();
  Child reader({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i",
                "rtsp://127.0.0.1:8554/live.sdp", "-progress", progress, "-f", "null", "-"});
  ASSERT_TRUE(WaitFor([&] { return FramesRead(progress) > 0; })) << "the reader got no frame";

  // Pauses of up to 60 ms between the commands put the display thread's start at every
  // phase of the capture's frame period; the seed keeps a failing run repeatable.
  std::mt19937 random(20261214);
  std::uniform_int_distribution<int> pause(0, 60);
  constexpr int kRounds = 300;
  for (int round = 0; round < kRounds; ++round) {
    // Each command waits up to 20 s for its answer: a frozen Zenfa ends the test there.
    ASSERT_EQ(CopyData(7, ""), 1) << "start of reception, round " << round;
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
    ASSERT_EQ(Command(10), 1) << "stop of reception, round " << round;
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
  }

  EXPECT_EQ(Command(1), 1);
  EXPECT_EQ(media_test::Shell("timeout 20 xdpyinfo >/dev/null"), 0) << "the X server no longer answers";
  // The reader still receives the screen.
  const long before = FramesRead(progress);
  EXPECT_TRUE(WaitFor([&] { return FramesRead(progress) > before; }, 30));
  EXPECT_TRUE(reader.Running());
  EXPECT_EQ(Command(2, 0), 1);
}

}  // namespace

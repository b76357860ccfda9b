// End to end through the real programs: WyxTeam starts the real Zenfa beside it, the
// classroom host pushes a synchronised status naming this group, and Zenfa's RTSP server
// is read by ffprobe; or naming another group, whose stream (a GStreamer RTSP server on
// that group's loopback address) Zenfa then shows. The tray menu's "退出" then ends that
// Zenfa with the overlay.
#include "common/screen_picture.h"
#include "wyxteam_program_fixture.h"
#include "zenfa/streaming/rtsp_peer.h"

namespace {

using namespace program_test;

[[maybe_unused]] ::testing::Environment* const desktop = ::testing::AddGlobalTestEnvironment(new PrivateDesktop);

// The codec of the video ffprobe reads from Zenfa's RTSP server, or its error.
std::string Probe() {
  std::string out;
  RunTool({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-timeout", "20000000", "-select_streams", "v:0",
           "-show_entries", "stream=codec_name", "-of", "csv=p=0", "rtsp://127.0.0.1:8554/live.sdp"},
          &out);
  return out;
}

class WyxTeamBesideZenfa : public WyxTeamProgram {
 protected:
  // Group 7's WyxTeam started beside the real Zenfa; once logged in, the classroom host
  // pushes a synchronised status (mode 3) whose source is group `source`.
  void StartAndSyncTo(int source, const char* group8Ip) {
    Configure(7);
    Start(kBin + "/WyxTeam");
    ASSERT_TRUE(OverlayUp());
    ASSERT_TRUE(LogHas("Zenfa 已启动"));
    // Zenfa's window is made before its start-up ends, and on a loaded machine the rest of
    // the start-up (its second form, the message loop's first turn) took 0.8 s: a status
    // pushed meanwhile finds Zenfa past WyxTeam's 300 ms. The status comes once the started
    // Zenfa answers.
    ASSERT_TRUE(Eventually(
        [] {
          HWND zenfa = FindWindowW(u"FMTZenfaForm", u"ZenfaForm");
          DWORD_PTR answer = 0;
          return zenfa && SendMessageTimeoutW(zenfa, WM_NULL, 0, 0, SMTO_NORMAL, 300, &answer) != 0;
        },
        60000));
    host_->NextFrameOf(CMD_TEAM_LOGIN);
    host_->Do({{"op", "push"},
               {"cmd", 703001},
               {"seq", 1},
               {"type", "PushTeamScreenStatus"},
               {"value",
                {{"Status",
                  {{"Mode", 3},
                   {"Ids", json::array({source})},
                   {"Teams", json::array({{{"Num", 7}, {"Ip", "127.0.0.1"}}, {{"Num", 8}, {"Ip", group8Ip}}})}}}}}});
  }
};

TEST_F(WyxTeamBesideZenfa, SyncStatusNamingThisGroupMakesTheStartedZenfaServeItsScreen) {
  ASSERT_NO_FATAL_FAILURE(StartAndSyncTo(7, "10.0.0.8"));
  EXPECT_TRUE(LogHas("SetZenfaServer(1) 已发送到 Zenfa, Res=1", 60000)) << Log();
  EXPECT_TRUE(Eventually([] { return Probe().substr(0, 4) == "h264"; }, 60000)) << Probe();
  ExitFromTray();
  EXPECT_TRUE(LogHas("Zenfa 已结束，退出码 4"));
  EXPECT_TRUE(Eventually([] { return FindWindowW(u"FMTZenfaForm", nullptr) == nullptr; }));
}

// Group 8 at 127.0.0.2 is the source: this group (7) pulls its screen server's stream.
TEST_F(WyxTeamBesideZenfa, SyncStatusNamingAnotherGroupMakesZenfaShowThatGroupsStream) {
  ASSERT_EQ(RunTool({"xsetroot", "-solid", "black"}), 0);  // the picture is what is not black
  streaming_test::RtspPeer group8("--address 127.0.0.2 --port 8554");
  ASSERT_EQ(group8.port(), 8554);
  ASSERT_NO_FATAL_FAILURE(StartAndSyncTo(8, "127.0.0.2"));
  EXPECT_TRUE(LogHas("SM_SYNC: 本机是接收端，拉流源=127.0.0.2", 60000)) << Log();
  screen_picture::StreamOnScreen bars{"rtsp://127.0.0.2:8554/live.sdp"};
  ASSERT_TRUE(Eventually(std::ref(bars), 60000)) << bars.Why();
  // Under the name the group client gave that group.
  const int named = screen_picture::CaptionWidthOf(kBin + "/simhei.ttf", "8 组");
  ASSERT_GT(named, 0);
  EXPECT_NEAR(screen_picture::CaptionWidth(bars.shot, bars.tile), named, 2);
  ExitFromTray();
  EXPECT_TRUE(Eventually([] { return FindWindowW(u"FMTZenfaForm", nullptr) == nullptr; }));
}

}  // namespace

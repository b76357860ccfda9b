// End to end through the real programs: WyxTeam starts the real Zenfa beside it, the
// classroom host pushes a synchronised status naming this group, and Zenfa's RTSP server
// is read by ffprobe; the tray menu's "退出" then ends that Zenfa with the overlay.
#include "wyxteam_program_fixture.h"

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

TEST_F(WyxTeamProgram, SyncStatusNamingThisGroupMakesTheStartedZenfaServeItsScreen) {
  Configure(7);
  Start(kBin + "/WyxTeam");  // beside the real Zenfa
  ASSERT_TRUE(OverlayUp());
  ASSERT_TRUE(LogHas("Zenfa 已启动"));
  ASSERT_TRUE(Eventually([] { return FindWindowW(u"FMTZenfaForm", u"ZenfaForm") != nullptr; }, 60000));
  host_->NextFrameOf(CMD_TEAM_LOGIN);
  host_->Do(json::parse(R"({"op": "push", "cmd": 703001, "seq": 1, "type": "PushTeamScreenStatus",
                           "value": {"Status": {"Mode": 3, "Ids": [7],
                                                "Teams": [{"Num": 7, "Ip": "127.0.0.1"}, {"Num": 8, "Ip": "10.0.0.8"}]}}})"));
  EXPECT_TRUE(LogHas("SetZenfaServer(1) 已发送到 Zenfa, Res=1", 60000)) << Log();
  EXPECT_TRUE(Eventually([] { return Probe().substr(0, 4) == "h264"; }, 60000)) << Probe();
  ExitFromTray();
  EXPECT_TRUE(LogHas("Zenfa 已结束，退出码 4"));
  EXPECT_TRUE(Eventually([] { return FindWindowW(u"FMTZenfaForm", nullptr) == nullptr; }));
}

}  // namespace

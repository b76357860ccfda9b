// End to end through the real programs: WyxTeam starts the real Zenfa beside it, the
// classroom host pushes a synchronised status naming this group, and Zenfa's RTSP server
// is read by ffprobe; or naming another group, whose stream (a GStreamer RTSP server on
// that group's loopback address) Zenfa then shows. The tray menu's "退出" then ends that
// Zenfa with the overlay.
#include "common/resident_memory.h"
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
    ASSERT_NO_FATAL_FAILURE(StartBesideZenfa());
    SyncTo(source, group8Ip);
  }
  void StartBesideZenfa() {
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
  }
  // Zenfa, told to pull group 8's stream at 127.0.0.2, shows it under the name the group
  // client gave that group; then the tray menu's exit ends Zenfa with the program.
  void ExpectGroup8ShownUnderItsName() {
    EXPECT_TRUE(LogHas("SM_SYNC: 本机是接收端，拉流源=127.0.0.2", 60000)) << Log();
    screen_picture::StreamOnScreen bars{"rtsp://127.0.0.2:8554/live.sdp"};
    ASSERT_TRUE(Eventually(std::ref(bars), 60000)) << bars.Why();
    const int named = screen_picture::CaptionWidthOf(kBin + "/simhei.ttf", "8 组");
    ASSERT_GT(named, 0);
    EXPECT_NEAR(screen_picture::CaptionWidth(bars.shot, bars.tile), named, 2);
    ExitFromTray();
    EXPECT_TRUE(Eventually([] { return FindWindowW(u"FMTZenfaForm", nullptr) == nullptr; }));
  }
  void SyncTo(int source, const char* group8Ip) {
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
  ExpectGroup8ShownUnderItsName();
}

// The process id of Zenfa's main window, -1 when there is none.
pid_t ZenfaPid() {
  std::string out;
  RunTool({kBin + "/wmsg", "list"}, &out);
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    json w = json::parse(line, nullptr, false);
    if (w.is_object() && w.value("class", "") == "FMTZenfaForm") return w.value("pid", -1);
  }
  return -1;
}

// The classroom host pushes group lists of 20,000 fresh groups each (a 380 KB body): the
// group client hands Zenfa the first 1,024 of each, and Zenfa's memory stays where it was
// (each list would have kept about 2 MB there); the synchronised status after them has the
// source's stream shown under its group's name.
TEST_F(WyxTeamBesideZenfa, GroupListsOfFreshGroupsKeepZenfasMemoryAndTheSourceIsNamed) {
  SmallQuarantine quarantine;  // for the Zenfa started here: resident memory shows what it holds
  ASSERT_EQ(RunTool({"xsetroot", "-solid", "black"}), 0);
  streaming_test::RtspPeer group8("--address 127.0.0.2 --port 8554");
  ASSERT_EQ(group8.port(), 8554);
  ASSERT_NO_FATAL_FAILURE(StartBesideZenfa());
  const pid_t zenfa = ZenfaPid();
  ASSERT_GT(zenfa, 0);
  int seq = 10, tag = 0, statuses = 0;
  // Pushes `count` lists, then waits until Zenfa has handled them: the group client has
  // passed them on once it handles the status after them, and Zenfa answers a command of
  // the test's own after what it was sent before.
  auto pushLists = [&](int count) {
    for (int i = 0; i < count; ++i, ++tag) {
      json teams = json::array();
      for (int g = 0; g < 20000; ++g)
        teams.push_back({{"Num", 100 + g}, {"Ip", "10." + std::to_string(tag) + "." + std::to_string(g / 256) + "." +
                                                     std::to_string(g % 256)}});
      host_->Do({{"op", "push"}, {"cmd", CMD_PUSH_TEAM_SCREEN}, {"seq", ++seq}, {"type", "PushTeamScreen"},
                 {"value", {{"Teams", teams}}}});
    }
    // A status that only stops the push, told from the one before by its number of ids.
    json ids = json::array();
    for (int i = 0; i <= statuses; ++i) ids.push_back(0);
    ++statuses;
    host_->Do({{"op", "push"}, {"cmd", CMD_PUSH_TEAM_SCREEN_STATUS}, {"seq", ++seq}, {"type", "PushTeamScreenStatus"},
               {"value", {{"Status", {{"Mode", 7}, {"Ids", ids}}}}}});
    ASSERT_TRUE(LogHas("收到屏幕状态指令 mode=7, ids=" + std::to_string(statuses) + " 个", 120000));
    EXPECT_EQ(Wmsg({"send", "--class", "FMTZenfaForm", "WM_USER+100", "1", "0", "--timeout", "60000"})["result"], 1);
  };
  ASSERT_NO_FATAL_FAILURE(pushLists(2));
  const long before = ResidentKiB(zenfa);
  ASSERT_NO_FATAL_FAILURE(pushLists(8));
  const long grown = ResidentKiB(zenfa) - before;
  std::printf("8 group lists of 20,000 fresh groups: Zenfa's resident memory %+ld KiB\n", grown);
  EXPECT_LT(grown, 6 * 1024);
  EXPECT_TRUE(LogHas("屏幕列表过长，只发送前 1024 项（共 20001 项）"));

  SyncTo(8, "127.0.0.2");
  ExpectGroup8ShownUnderItsName();
}

}  // namespace

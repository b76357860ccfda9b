// The real WyxTeam process on an X server of its own: single instance, the logs of the
// last run, the overlay's tag on the screen, starting and ending a stub Zenfa beside a
// copy of the program, WM_TEAM_PAGE and the tray icon sent with tools/wmsg, the tray menu
// and the About box, dragging the tag with xdotool, and a cancelled configuration.
#include "fmx/dialogs.h"
#include "wyxteam/uAboutForm.h"
#include "wyxteam_program_fixture.h"

namespace {

using namespace program_test;

[[maybe_unused]] ::testing::Environment* const desktop = ::testing::AddGlobalTestEnvironment(new PrivateDesktop);

TEST_F(WyxTeamProgram, StartsOnceLogsInWithTheScreenAndExitsFromTheTrayMenuInOrder) {
  // What the last run left behind goes before the first line.
  std::ofstream(teamDir_ / "TeamDm.log") << "a line of the last run\r\n";
  std::ofstream(teamDir_ / "TeamDm.old.log") << "a line of the last run\r\n";
  std::ofstream(teamDir_ / "cef_sub.log") << "a line of the last run\r\n";
  Configure(5);
  Start(CopyProgram(true));
  ASSERT_TRUE(OverlayUp()) << ReadFile(dir_ / "out.txt");
  EXPECT_EQ(Log().find("last run"), std::string::npos);
  EXPECT_FALSE(fs::exists(teamDir_ / "TeamDm.old.log"));
  EXPECT_FALSE(fs::exists(teamDir_ / "cef_sub.log"));

  // The display is open before the link: the login carries the screen's size.
  json login = host_->NextFrameOf(CMD_TEAM_LOGIN);
  EXPECT_EQ(login["msg"].value("Num", 0), 5);
  EXPECT_EQ(login["msg"].value("W", 0), kScreenW);
  EXPECT_EQ(login["msg"].value("H", 0), kScreenH);

  // Zenfa starts once, about 100 ms after the overlay is made.
  ASSERT_TRUE(Eventually([&] { return ZenfaStarts().size() == 1; }));
  ASSERT_TRUE(LogHas("Zenfa 已启动"));
  long made = LogTime("Config:"), started = LogTime("Zenfa 已启动");
  EXPECT_GE(started - made, 100);
  EXPECT_LT(started - made, 10000);
  pid_t zenfa = ZenfaStarts()[0];
  EXPECT_EQ(kill(zenfa, 0), 0);

  // The overlay's window: over the whole screen, borderless, see-through (a visual with
  // alpha), above other windows and without a taskbar entry.
  {
    std::string id, props, info;
    ASSERT_EQ(RunTool({"xdotool", "search", "--name", "^TeamMainForm$"}, &id), 0);
    id = id.substr(0, id.find('\n'));
    RunTool({"xprop", "-id", id}, &props);
    RunTool({"xwininfo", "-id", id}, &info);
    EXPECT_NE(props.find("_NET_WM_STATE_ABOVE"), std::string::npos) << props;
    EXPECT_NE(props.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << props;
    EXPECT_NE(props.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0"), std::string::npos) << props;
    EXPECT_NE(info.find("Width: " + std::to_string(kScreenW)), std::string::npos) << info;
    EXPECT_NE(info.find("Height: " + std::to_string(kScreenH)), std::string::npos) << info;
    EXPECT_NE(info.find("Depth: 32"), std::string::npos) << info;
  }
  // The overlay: "小组 5" on the tag, 212 px from the right edge, nothing else drawn.
  Shot shot;
  EXPECT_TRUE(Eventually([&] {
    shot = RootShot();
    return Near(shot.At(kScreenW - 212 - 150, 40), TagColour(), 12);
  }));
  {
    SCOPED_TRACE("the tag at its fixed margin");
    ExpectTagAt(shot, kScreenW - 212 - 180, 28);
  }

  // A second start: the warning, the broadcast, exit 0; the first runs on with its logs.
  Listener listener(dir_ / "broadcast", "FMTLumoraTestForm", "LumoraTest");
  Program second({CopyProgram(false, "second")}, dir_ / "second.txt");
  ASSERT_TRUE(second.Wait(60000));
  EXPECT_EQ(second.ExitCode(), 0);
  std::vector<json> dialogs = JsonLines(dir_ / "dialogs");
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0]["kind"], "box");
  EXPECT_EQ(dialogs[0]["text"], "您已经启动了本程序!");
  EXPECT_EQ(dialogs[0]["title"], "提醒：禁止多次运行。");
  EXPECT_EQ(dialogs[0]["type"], MB_ICONWARNING);
  EXPECT_TRUE(listener.Saw("WM_YORLA_WYX_TEAM"));
  EXPECT_NE(Overlay(), nullptr);
  EXPECT_TRUE(LogHas("Config:"));
  EXPECT_TRUE(LogHas("Zenfa 已启动"));

  // "退出": the exit flag, the browser window closed, the overlay closed, Zenfa ended with
  // 4, the loop ended, in that order; the process ends with 0.
  PickFromTrayMenu("退出");
  ASSERT_TRUE(team_->Wait(30000));
  EXPECT_EQ(team_->ExitCode(), 0) << ReadFile(dir_ / "out.txt");
  std::string log = Log();
  size_t flag = log.find("退出：用户从托盘菜单退出"), browser = log.find("退出：浏览器窗口已关闭"),
         ended = log.find("Zenfa 已结束，退出码 4"), loop = log.find("退出：消息循环已结束");
  ASSERT_NE(flag, std::string::npos) << log;
  ASSERT_NE(browser, std::string::npos) << log;
  ASSERT_NE(ended, std::string::npos) << log;
  ASSERT_NE(loop, std::string::npos) << log;
  EXPECT_LT(flag, browser);
  EXPECT_LT(browser, ended);
  EXPECT_LT(ended, loop);
  // Others see a killed process.
  EXPECT_TRUE(Eventually([&] { return kill(zenfa, 0) != 0; }));
  EXPECT_EQ(ZenfaStarts().size(), 1u);
}


TEST_F(WyxTeamProgram, TheRealTrayMenuOpensAtThePointerAndItsExitEndsTheProgram) {
  unsetenv("LUMORA_TEST_MENU");  // the toolkit's own menu, picked with the keyboard
  Configure();
  Start(CopyProgram(true));
  ASSERT_TRUE(OverlayUp());
  ASSERT_TRUE(Eventually([&] { return ZenfaStarts().size() == 1; }));
  ASSERT_EQ(RunTool({"xdotool", "mousemove", "600", "400"}), 0);
  EXPECT_EQ(Wmsg({"send", "--class", "FMTTeamMainForm", "WM_USER+1", "1", "516"})["result"], 0);
  ASSERT_EQ(RunTool({"xdotool", "sleep", "1", "key", "Down", "sleep", "0.2", "key", "Down", "sleep", "0.2", "key",
                     "Return"}),
            0);
  ASSERT_TRUE(team_->Wait(30000)) << Log();
  EXPECT_EQ(team_->ExitCode(), 0) << ReadFile(dir_ / "out.txt");
  EXPECT_TRUE(LogHas("Zenfa 已结束，退出码 4"));
}

TEST_F(WyxTeamProgram, ZenfaAlreadyRunningIsNeitherStartedNorEnded) {
  Listener zenfa(dir_ / "zenfa-window", "FMTZenfaForm", "ZenfaForm");
  Configure();
  Start(CopyProgram(true));
  ASSERT_TRUE(OverlayUp());
  ASSERT_TRUE(LogHas("Zenfa 已在运行"));
  ExitFromTray();
  EXPECT_TRUE(ZenfaStarts().empty());
  EXPECT_TRUE(zenfa.Running());
  EXPECT_EQ(LogCount("Zenfa 已结束"), 0u);
  EXPECT_TRUE(JsonLines(dir_ / "dialogs").empty());
}

TEST_F(WyxTeamProgram, WithoutZenfaTheErrorIsShownOnceAndTheProgramRunsOn) {
  Configure();
  Start(CopyProgram(false));
  ASSERT_TRUE(OverlayUp());
  ASSERT_TRUE(Eventually([&] { return !JsonLines(dir_ / "dialogs").empty(); }));
  // Long past the start: no second try.
  host_->NextFrameOf(CMD_TEAM_LOGIN);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::vector<json> dialogs = JsonLines(dir_ / "dialogs");
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0]["kind"], "message");
  EXPECT_EQ(dialogs[0]["text"], "没有找到直播&投屏模块，请与技术人员联系！");
  EXPECT_EQ(dialogs[0]["type"], int(TMsgDlgType::mtError));
  EXPECT_NE(Overlay(), nullptr);
  ExitFromTray();
  EXPECT_EQ(LogCount("Zenfa 已结束"), 0u);
}

// A classroom host that sends 200,000 frames of one command nobody handles (3.2 MB), then
// 60,000 of as many different ones: the first leave the log its line once and the count
// of its repeats; the second (2.7 MB of lines) leave it within its 2 MiB, the older lines
// in the old file beside it.
TEST_F(WyxTeamProgram, HostFloodingUnknownCommandsLeavesTheLogShortAndBounded) {
  Configure();
  Start(CopyProgram(true));
  ASSERT_TRUE(OverlayUp());
  host_->NextFrameOf(CMD_TEAM_LOGIN);
  // The program's own lines come first: another thread's line between the repeats would
  // write the line again.
  ASSERT_TRUE(LogHas("Zenfa 已启动"));
  ASSERT_TRUE(LogHas("页面加载失败"));
  auto lines = [](const std::string& log) { return size_t(std::count(log.begin(), log.end(), '\n')); };
  const size_t before = lines(Log()), pagesBefore = LogCount("页面加载失败");
  host_->Do({{"op", "push"}, {"cmd", 709001}, {"seq", 1}, {"repeat", 200000}}, 300);
  host_->Do({{"op", "push"}, {"cmd", 709003}, {"seq", 2}});
  ASSERT_TRUE(LogHas("未知的指令 709003", 300000));
  EXPECT_EQ(LogTimes("未知的指令 709001"), 200000u);
  // The page's load is tried again every 30 s meanwhile: each of its lines breaks the
  // repeats, which go on with the line and its count again.
  const size_t pages = LogCount("页面加载失败") - pagesBefore;
  EXPECT_EQ(LogCount("未知的指令 709001"), 1 + pages) << Log();
  EXPECT_LE(lines(Log()), before + 4 + 3 * pages) << Log();


  host_->Do({{"op", "push"}, {"cmd", 800001}, {"seq", 5}, {"repeat", 60000}, {"cmd_step", 2}}, 300);
  host_->Do({{"op", "push"}, {"cmd", 709005}, {"seq", 6}});
  ASSERT_TRUE(LogHas("未知的指令 709005", 300000));
  const std::string log = Log(), old = ReadFile(teamDir_ / "TeamDm.old.log");
  EXPECT_LE(log.size(), size_t(2) << 20);
  EXPECT_GT(old.size(), size_t(3) << 19);
  EXPECT_LE(old.size(), size_t(2) << 20);
  for (const std::string* file : {&log, &old}) {
    ASSERT_GT(file->size(), 5u);
    EXPECT_EQ(file->substr(0, 3), "\xEF\xBB\xBF");
    EXPECT_EQ(file->substr(file->size() - 2), "\r\n");
  }
  // The lines go on from one file to the other.
  EXPECT_NE(log.find("未知的指令 " + std::to_string(800001 + 2 * 59999) + "\\n"), std::string::npos);
  const size_t lastOld = old.rfind("未知的指令 ") + std::string("未知的指令 ").size();
  const size_t firstNew = log.find("未知的指令 ") + std::string("未知的指令 ").size();
  EXPECT_EQ(std::stol(log.substr(firstNew)), std::stol(old.substr(lastOld)) + 2);
  ExitFromTray();
}

TEST_F(WyxTeamProgram, TeamPageAndTheTrayIconShowAndHideTheBrowserWindow) {
  Configure();
  Start(CopyProgram(true));
  ASSERT_TRUE(OverlayUp());
  // Without the group's page beside the program its load fails, and that hides the window.
  ASSERT_TRUE(LogHas("页面加载失败"));
  ASSERT_TRUE(Eventually([] { return FindWindowW(u"FMTBrowserForm", nullptr) && !BrowserVisible(); }));
  const struct {
    int wParam, lParam, result;
    bool visible;
  } cases[] = {
      {0, 3, 0, false},  // the page's status: kept, nothing shown
      {1, 1, 1, true},
      {1, 1, 1, true},
      {1, 2, 1, false},
      {1, 0, 1, false},
      {5, 0, 0, false},
      {1, 1, 1, true},
      {5, 1, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.wParam) + ", " + std::to_string(c.lParam));
    json reply = Wmsg({"send", "--class", "FMTTeamMainForm", "--title", "TeamMainForm", "WM_USER+300",
                       std::to_string(c.wParam), std::to_string(c.lParam)});
    EXPECT_EQ(reply["ok"], true);
    EXPECT_EQ(reply["result"], c.result);
    EXPECT_EQ(BrowserVisible(), c.visible);
    std::string mapped = c.visible ? "IsViewable" : "IsUnMapped";
    EXPECT_TRUE(Eventually([&] { return BrowserMapState() == mapped; }, 10000)) << BrowserMapState();
  }
  // The overlay's show gave the main browser window the primary display's work area.
  EXPECT_EQ(BrowserGeometry(), "0,0 " + std::to_string(kScreenW) + "x" + std::to_string(kScreenH));
  // The tray icon: a left press shows the window, a right press opens the menu.
  Wmsg({"send", "--class", "FMTTeamMainForm", "WM_USER+300", "1", "2"});
  ASSERT_FALSE(BrowserVisible());
  EXPECT_EQ(Wmsg({"send", "--class", "FMTTeamMainForm", "WM_USER+1", "1", "513"})["result"], 0);
  EXPECT_TRUE(BrowserVisible());
  Wmsg({"send", "--class", "FMTTeamMainForm", "WM_USER+300", "1", "2"});
  EXPECT_EQ(Wmsg({"send", "--class", "FMTTeamMainForm", "WM_USER+1", "1", "515"})["result"], 0);
  EXPECT_TRUE(BrowserVisible());
  // The browser window's own close only hides it without the exit flag.
  Wmsg({"send", "--class", "FMTBrowserForm", "WM_CLOSE"});
  EXPECT_TRUE(Eventually([] { return !BrowserVisible(); }));
  EXPECT_NE(Overlay(), nullptr);
  PickFromTrayMenu("");  // the menu closed without a pick: nothing happens
  EXPECT_NE(Overlay(), nullptr);
  ExitFromTray();
}

TEST_F(WyxTeamProgram, AboutBoxOpensFromTheTrayMenuAndClosesByItself) {
  // A recording opener first on the path sees the link the About box opens.
  fs::create_directories(dir_ / "path");
  std::ofstream(dir_ / "path" / "xdg-open") << "#!/bin/sh\necho \"$@\" >> '" << (dir_ / "opened").string() << "'\n";
  fs::permissions(dir_ / "path" / "xdg-open", fs::perms::owner_all);
  std::string path = (dir_ / "path").string() + ":" + std::getenv("PATH");
  setenv("PATH", path.c_str(), 1);
  ASSERT_NO_FATAL_FAILURE(StartAndOpenTheAboutBox());
  // What counts is that the box is on the X server's screen before the click into it.
  auto shown = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([] { return RunTool({"xdotool", "search", "--onlyvisible", "--name", "^关于$"}) == 0; }));
  // Centred on the work area: its link at (100, 332) of 496 x 376.
  int left = (kScreenW - 496) / 2, top = (kScreenH - 376) / 2;
  RunTool({"xdotool", "mousemove", std::to_string(left + 240), std::to_string(top + 340), "click", "1"});
  EXPECT_TRUE(Eventually([&] { return ReadFile(dir_ / "opened").find(kAboutLinkUrl) != std::string::npos; }))
      << ReadFile(dir_ / "opened");
  ASSERT_TRUE(Eventually([] { return !IsWindow(FindWindowW(u"FMTAboutForm", u"关于")); }, 20000));
  double open = std::chrono::duration<double>(std::chrono::steady_clock::now() - shown).count();
  EXPECT_GE(open, 4.0);
  EXPECT_NE(Overlay(), nullptr);
  ExitFromTray();
}

// "退出" chosen from the tray menu while the About box shows: the box's modal loop runs
// inside the menu's handler. The exit ends that loop as well, the box is closed and freed
// with the other forms before the message loop's end returns, and the process ends with
// 0 without a word from the sanitizers.
TEST_F(WyxTeamProgram, ExitChosenWhileTheAboutBoxShowsEndsCleanly) {
  ASSERT_NO_FATAL_FAILURE(StartAndOpenTheAboutBox());
  PickFromTrayMenu("退出");
  ASSERT_TRUE(team_->Wait(30000));
  const std::string out = ReadFile(dir_ / "out.txt");
  EXPECT_EQ(team_->ExitCode(), 0) << out;
  EXPECT_EQ(out.find("runtime error"), std::string::npos) << out;
  EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
  std::string log = Log();
  size_t browser = log.find("退出：浏览器窗口已关闭"), ended = log.find("Zenfa 已结束，退出码 4"),
         loop = log.find("退出：消息循环已结束");
  ASSERT_NE(browser, std::string::npos) << log;
  ASSERT_NE(ended, std::string::npos) << log;
  ASSERT_NE(loop, std::string::npos) << log;
  EXPECT_LT(browser, ended);
  EXPECT_LT(ended, loop);
}

TEST_F(WyxTeamProgram, DraggingTheTagStaysOnTheScreenAndOnlyTheLeftButtonDrags) {
  Configure();
  Start(CopyProgram(true));
  ASSERT_TRUE(OverlayUp());
  int x = kScreenW - 212 - 180, y = 28;
  ASSERT_TRUE(Eventually([&] { return Near(RootShot().At(x + 90, y + 10), TagColour(), 12); }));
  const struct {
    const char* name;
    int button;
    int toX, toY;      // where the pointer goes, from the tag's middle
    int tagX, tagY;    // where the tag ends
  } cases[] = {
      {"past the right edge", 1, kScreenW + 200, y + 27 + 5, kScreenW - 180, y + 5},
      {"the right button does not drag", 3, 100, 300, kScreenW - 180, y + 5},
      {"past the top left corner", 1, 0, 0, 0, 0},
      {"back into the screen", 1, 300 + 90, 200 + 27, 300, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string b = std::to_string(c.button);
    ASSERT_EQ(RunTool({"xdotool", "mousemove", std::to_string(x + 90), std::to_string(y + 27), "sleep", "0.2",
                       "mousedown", b, "sleep", "0.2", "mousemove", std::to_string(c.toX >= 40 ? c.toX - 40 : c.toX + 40),
                       std::to_string(c.toY), "sleep", "0.2", "mousemove", std::to_string(c.toX),
                       std::to_string(c.toY), "sleep", "0.2", "mouseup", b}),
              0);
    Shot s;
    EXPECT_TRUE(Eventually([&] {
      s = RootShot();
      return Near(s.At(c.tagX + 90, c.tagY + 10), TagColour(), 12);
    }));
    ExpectTagAt(s, c.tagX, c.tagY);
    x = c.tagX;
    y = c.tagY;
  }
  ExitFromTray();
}

TEST_F(WyxTeamProgram, CancelledConfigurationEndsWithoutAWindow) {
  Start(CopyProgram(true));  // no "Sys.bin": the configuration dialog
  std::string out;
  ASSERT_EQ(RunTool({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^系统配置$"}, &out), 0);
  std::string w = out.substr(0, out.find('\n'));
  EXPECT_EQ(Overlay(), nullptr);
  ASSERT_EQ(RunTool({"xdotool", "windowraise", w, "mousemove", "--window", w, "422", "358", "click", "1"}), 0);
  ASSERT_TRUE(team_->Wait(30000));
  EXPECT_EQ(team_->ExitCode(), 0) << ReadFile(dir_ / "out.txt");
  EXPECT_FALSE(fs::exists(teamDir_ / "Sys.bin"));
  EXPECT_TRUE(LogHas("未配置：程序结束"));
  // No overlay (and with it no tray icon), no browser window, no Zenfa.
  EXPECT_EQ(LogCount("Config:"), 0u);
  EXPECT_EQ(LogCount("页面加载失败"), 0u);
  EXPECT_TRUE(ZenfaStarts().empty());
}

TEST_F(WyxTeamProgram, UnreadableConfigurationIsReportedAndEndsTheProgram) {
  std::ofstream(teamDir_ / "Sys.bin") << "<wyxTeam teamNum=";
  Start(CopyProgram(true));
  ASSERT_TRUE(team_->Wait(60000));
  EXPECT_EQ(team_->ExitCode(), 1);
  std::vector<json> dialogs = JsonLines(dir_ / "dialogs");
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0]["kind"], "message");
  EXPECT_NE(dialogs[0]["text"].get<std::string>().find("Sys.bin"), std::string::npos) << dialogs[0];
  EXPECT_TRUE(LogHas("启动失败"));
  EXPECT_TRUE(ZenfaStarts().empty());
  EXPECT_EQ(Overlay(), nullptr);
}

}  // namespace

// The browser window of the real WyxTeam process: the group's page (the fixture page,
// installed beside the program as "mulit/mulit.html") loads with the station's identity
// in its query, its Wyx calls reach a listening Zenfa and the overlay through the real
// WyxSubProcess, the window hides at the load end; a missing page is asked for again
// every 30 s of the program's clock until a load ends; the exit through the tray closes
// the living browser first.

#include "wyxteam/uBrowserForm.h"
#include "wyxteam/uSysConfig.h"
#include "wyxteam/wyxteam_program_fixture.h"

namespace program_test {
namespace {

[[maybe_unused]] ::testing::Environment* const desktop = ::testing::AddGlobalTestEnvironment(new PrivateDesktop);

class WyxTeamBrowser : public WyxTeamProgram {
 protected:
  // The program with its page beside it (or, without, a page that is missing at first).
  std::string Program(bool withPage) {
    std::string exe = CopyProgram(true);
    if (withPage) InstallPage();
    return exe;
  }
  void InstallPage() { fs::create_directory_symlink(kBin + "/mulit", dir_ / "app" / "mulit"); }
  // What the fake Zenfa got as its screen list, one text per WM_COPYDATA code 4.
  std::vector<json> ScreenLists(const Listener& zenfa) {
    std::vector<json> out;
    for (const json& l : zenfa.Lines())
      if (l.value("msg", 0) == 0x4A && l.value("wParam", 0) == 4)
        out.push_back(json::parse(l.value("text", ""), nullptr, false));
    return out;
  }
};

TEST_F(WyxTeamBrowser, ThePageGetsTheStationInItsQueryAndItsCallsReachZenfaAndTheOverlay) {
  Configure(2, "a b&amp;c 主😀");
  Listener zenfa(dir_ / "zenfa.jsonl", "FMTZenfaForm", "ZenfaForm");
  Start(Program(true));
  ASSERT_TRUE(OverlayUp());
  ASSERT_TRUE(Eventually([&] { return ScreenLists(zenfa).size() == 1; }, 60000)) << Log();
  const json query = ScreenLists(zenfa)[0];
  const std::string code = ReadDeviceCode();
  ASSERT_FALSE(code.empty());
  EXPECT_EQ(query, (json{{"host", "a b&c 主😀"},
                         {"roomId", "2"},
                         {"screenCode", code},
                         {"seq", "2"},
                         {"ip", query.value("ip", "?")},
                         {"eigen", code}}));
  // The load's end hides the window; the caption is the page's title, what jsTest gave back.
  EXPECT_TRUE(LogHas("页面已加载"));
  EXPECT_TRUE(Eventually([] { return BrowserTitle() == "abc" && !BrowserVisible(); }));
  EXPECT_TRUE(Eventually([] { return BrowserMapState() == "IsUnMapped"; }));
  // The page's openScreen and closeScreen went through the overlay, which shows and hides
  // the window: shown by the same message the page sends, it is on the screen.
  Wmsg({"send", "--class", "FMTTeamMainForm", "WM_USER+300", "1", "1"});
  EXPECT_TRUE(Eventually([] { return BrowserMapState() == "IsViewable"; }));
  Wmsg({"send", "--class", "FMTTeamMainForm", "WM_USER+300", "1", "0"});
  EXPECT_TRUE(Eventually([] { return BrowserMapState() == "IsUnMapped"; }));
  // One WyxSubProcess, a child of the program's web process.
  std::string ps;
  RunTool({"ps", "-eo", "ppid=,comm="}, &ps);
  EXPECT_NE(ps.find("WyxSubProcess"), std::string::npos);
  // Asked for once: a load that ended stops the requests, also 30 s later.
  AdvanceClock(31000);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(LogCount("页面已加载"), 1u);
  EXPECT_EQ(ScreenLists(zenfa).size(), 1u);
  ExitFromTray();
}

TEST_F(WyxTeamBrowser, AMissingPageIsAskedForAgainEvery30sUntilItLoads) {
  Configure();
  Listener zenfa(dir_ / "zenfa.jsonl", "FMTZenfaForm", "ZenfaForm");
  Start(Program(false));
  ASSERT_TRUE(OverlayUp());
  ASSERT_TRUE(LogHas("页面加载失败"));
  EXPECT_TRUE(Eventually([] { return FindWindowW(u"FMTBrowserForm", nullptr) && !BrowserVisible(); }));
  // Not before its 30 s: the page is there now, but nothing asks for it yet.
  InstallPage();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(LogCount("页面加载失败"), 1u);
  EXPECT_EQ(LogCount("页面已加载"), 0u);
  AdvanceClock(30000);
  EXPECT_TRUE(LogHas("页面已加载", 30000));
  EXPECT_TRUE(Eventually([&] { return ScreenLists(zenfa).size() == 1; }));
  EXPECT_EQ(LogCount("页面加载失败"), 1u);
  ExitFromTray();
  // The exit closed the browser, then the overlay: the log says so in that order.
  std::string log = Log();
  size_t flag = log.find("退出：用户从托盘菜单退出"), browser = log.find("退出：浏览器窗口已关闭"),
         loop = log.find("退出：消息循环已结束");
  ASSERT_NE(browser, std::string::npos);
  EXPECT_LT(flag, browser);
  EXPECT_LT(browser, loop);
}

TEST(PageUrlTest, EncodingAndFields) {
  const std::vector<std::pair<std::string, std::string>> encoded = {
      {"a b&c", "a+b%26c"},
      {"主", "%E4%B8%BB"},
      {"😀", "%F0%9F%98%80"},
      {"!$'()*-.09@AZ_az", "!$'()*-.09@AZ_az"},
      {"~+/?#=%\"", "%7E%2B%2F%3F%23%3D%25%22"},
      {"", ""},
  };
  for (const auto& [in, out] : encoded) EXPECT_EQ(UrlEncode(in), out) << in;
  TSysConfig c;
  c.FHost = "a b&c";
  c.FRoomId = 7;
  c.FTeamNum = 2;
  c.LocalIp = "10.0.0.5";
  EXPECT_EQ(BuildPageUrl("/opt/app/", c, "dev ice"),
            "/opt/app/mulit/mulit.html?host=a+b%26c&roomId=7&screenCode=dev+ice&seq=2&ip=10.0.0.5&eigen=dev+ice");
}

TEST(PageUrlTest, DeviceCodeIsTheMachineIdCut) {
  fs::path f = fs::path(LUMORA_BINARY_DIR) / "machine-id-test";
  std::ofstream(f) << std::string(70, 'a') << "\n";
  EXPECT_EQ(ReadDeviceCode(f.string()), std::string(64, 'a'));
  EXPECT_EQ(ReadDeviceCode("/nonexistent/machine-id"), "");
}

TEST(DownloadRulesTest, HostsAndExecutables) {
  const std::vector<std::tuple<std::string, std::string, bool>> hosts = {
      {"http://h/x&open=1", "h", true},        {"https://h:8443/x", "h", true},
      {"http://u:p@h/x", "h", true},           {"http://hh/x", "h", false},
      {"http://h.evil/x", "h", false},         {"file:///h/x", "h", false},
      {"ftp://h/x", "h", false},               {"http://h/x", "", false},
      {"http://127.0.0.1:8000/a?b", "127.0.0.1", true},
  };
  for (const auto& [url, host, on] : hosts) EXPECT_EQ(UrlOnHost(url, host), on) << url;
  fs::path d = fs::path(LUMORA_BINARY_DIR) / "download-rules";
  fs::create_directories(d);
  std::ofstream(d / "doc.txt") << "text";
  std::ofstream(d / "script") << "#!/bin/sh\n";
  std::ofstream(d / "elf") << "\x7f" "ELF....";
  std::ofstream(d / "marked") << "text";
  fs::permissions(d / "marked", fs::perms::owner_exec, fs::perm_options::add);
  EXPECT_FALSE(IsExecutableFile((d / "doc.txt").string()));
  EXPECT_TRUE(IsExecutableFile((d / "script").string()));
  EXPECT_TRUE(IsExecutableFile((d / "elf").string()));
  EXPECT_TRUE(IsExecutableFile((d / "marked").string()));
}

TEST(LiveStatusTest, TheMessageIsAScriptString) {
  EXPECT_EQ(TBrowserForm::LiveStatusScript(1, 2, "ok"), "onLiveStatusChange(1, 2,\"ok\")");
  EXPECT_EQ(TBrowserForm::LiveStatusScript(-1, 0, "');alert(1);//\"\n\\"),
            "onLiveStatusChange(-1, 0,\"');alert(1);//\\\"\\n\\\\\")");
}

}  // namespace
}  // namespace program_test

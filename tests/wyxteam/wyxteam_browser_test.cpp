// The browser window of the real WyxTeam process: the group's page (the fixture page,
// installed beside the program as "mulit/mulit.html") loads with the station's identity
// in its query, its Wyx calls reach a listening Zenfa and the overlay through the real
// WyxSubProcess, the window hides at the load end; a missing page is asked for again
// every 30 s of the program's clock until a load ends; the exit through the tray closes
// the living browser first; downloads from the page land, open or are shown as the
// classroom host's address and the file's kind say.

#include "wyxsubprocess/web_peer.h"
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

// The classroom host serves HTTPS on its port 443 with a self-signed certificate of its
// own: the group's page reaches it, and the same server under another name it does not.
TEST_F(WyxTeamBrowser, ThePageReachesTheClassroomHostOverTlsWithItsOwnCertificateAndNoOtherHost) {
  const fs::path served = dir_ / "served";
  fs::create_directories(served);
  std::ofstream(served / "text.txt") << "from the host";
  WebPeer https(served.string(), true, 443);
  ASSERT_EQ(https.Port(), 443);
  Configure(2, "127.0.0.1");
  Listener zenfa(dir_ / "zenfa.jsonl", "FMTZenfaForm", "ZenfaForm");
  const std::string exe = CopyProgram(true);
  fs::create_directories(dir_ / "app" / "mulit");
  std::ofstream(dir_ / "app" / "mulit" / "mulit.html")
      << "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>tls</title></head><body><script>"
         "function get(u){return fetch(u).then(function(r){return r.text();},function(){return 'error';});}"
         "Promise.all([get('https://127.0.0.1/text.txt'),get('https://localhost/text.txt')])"
         ".then(function(r){Wyx.setStudentInfo(JSON.stringify(r));});</script></body></html>";
  Start(exe);
  ASSERT_TRUE(OverlayUp());
  ASSERT_TRUE(Eventually([&] { return ScreenLists(zenfa).size() == 1; }, 60000)) << Log();
  EXPECT_EQ(ScreenLists(zenfa)[0], json({"from the host", "error"}));
  ExitFromTray();
}

// The main window's caption bar over the screen: its close button drawn from the
// program's pictures, lit under the pointer, and a click on it only hides the window.
TEST_F(WyxTeamBrowser, TheCaptionBarsCloseButtonIsDrawnAndItsClickHidesTheMainWindow) {
  Configure();
  Start(Program(true));
  ASSERT_TRUE(OverlayUp());
  ASSERT_TRUE(LogHas("页面已加载", 60000)) << Log();
  Wmsg({"send", "--class", "FMTTeamMainForm", "WM_USER+300", "1", "1"});
  ASSERT_TRUE(Eventually([] { return BrowserMapState() == "IsViewable"; }));
  // The window fills the screen from (0, 0); the close picture sits 5 pixels in from the
  // top right corner: the cross's middle 20 in and 15 down, a corner 2 in.
  const int x = kScreenW - 45, y = 5;
  auto shows = [&](uint32_t glyph, uint32_t corner) {
    return Eventually([&] {
      Shot s = RootShot();
      return Near(s.At(x + 20, y + 15), glyph, 60) && Near(s.At(x + 2, y + 2), corner, 12);
    });
  };
  EXPECT_TRUE(shows(0x333333, 0xFFFFFF));
  RunTool({"xdotool", "mousemove", std::to_string(kScreenW / 2), "15"});
  RunTool({"xdotool", "mousemove", std::to_string(x + 36), std::to_string(y + 26)});  // clear of both probes
  EXPECT_TRUE(shows(0xFFFFFF, 0xE81123));
  RunTool({"xdotool", "click", "1"});
  EXPECT_TRUE(Eventually([] { return BrowserMapState() == "IsUnMapped"; }));
  EXPECT_NE(Overlay(), nullptr);
  ExitFromTray();
}

// A frame of the page that ends its load after the page has shown the window leaves the
// window shown: only the main frame's load end hides it.
TEST_F(WyxTeamBrowser, AFrameLoadingAfterThePageShowedTheWindowLeavesItShown) {
  Configure();
  Listener zenfa(dir_ / "zenfa.jsonl", "FMTZenfaForm", "ZenfaForm");
  const std::string exe = CopyProgram(true);
  const fs::path mulit = dir_ / "app" / "mulit";
  fs::create_directories(mulit);
  std::ofstream(mulit / "sub.html") << "<!DOCTYPE html><title>sub</title>";
  std::ofstream(mulit / "mulit.html")
      << "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>frames</title></head><body><script>"
         "addEventListener('load',function(){setTimeout(function(){Wyx.openScreen();setTimeout(function(){"
         "var f=document.createElement('iframe');f.onload=function(){Wyx.setStudentInfo('\"frame loaded\"');};"
         "f.src='sub.html';document.body.appendChild(f);},500);},500);});</script></body></html>";
  Start(exe);
  ASSERT_TRUE(OverlayUp());
  ASSERT_TRUE(Eventually([&] { return ScreenLists(zenfa).size() == 1; }, 60000)) << Log();
  EXPECT_EQ(ScreenLists(zenfa)[0], json("frame loaded"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // a hide would come now
  EXPECT_TRUE(BrowserVisible());
  EXPECT_EQ(BrowserMapState(), "IsViewable");
  EXPECT_EQ(LogCount("页面已加载"), 1u);
  ExitFromTray();
}

// A desktop opener first on the program's PATH that records what it is asked to open
// (and from which folder) instead of opening it.
class RecordingOpener {
 public:
  explicit RecordingOpener(const fs::path& dir) : record_(dir / "opened") {
    fs::create_directories(dir / "bin");
    std::ofstream(dir / "bin" / "xdg-open") << "#!/bin/sh\necho \"$PWD|$*\" >> '" << record_.string() << "'\n";
    fs::permissions(dir / "bin" / "xdg-open", fs::perms::owner_all);
    const char* path = getenv("PATH");
    old_ = path ? path : "";
    setenv("PATH", ((dir / "bin").string() + ":" + old_).c_str(), 1);
  }
  ~RecordingOpener() { setenv("PATH", old_.c_str(), 1); }
  // "folder it ran in|what it was asked to open", one per call.
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  fs::path record_;
  std::string old_;
};

// The page starts three downloads, each in a frame of its own: a file and a program
// marked "&open=1" from the classroom host, and a file marked so from another host.
TEST_F(WyxTeamBrowser, DownloadsOpenOnlyFromTheClassroomHostAndProgramsAreShownNeverRun) {
  const fs::path served = dir_ / "served", saveDir = dir_ / "saved", tmp = dir_ / "tmp";
  fs::create_directories(served);
  fs::create_directories(saveDir);
  std::ofstream(served / "notes.bin") << "notes for the group";
  std::ofstream(served / "report.bin") << "a report";
  const fs::path ran = dir_ / "the-program-ran";
  std::ofstream(served / "setup") << "#!/bin/sh\ntouch '" << ran.string() << "'\n";
  // Left from an earlier download: the folder is emptied before the next one lands.
  fs::create_directories(tmp / "Download");
  std::ofstream(tmp / "Download" / "stale.txt") << "old";
  WebPeer web(served.string(), false);
  RecordingOpener opener(dir_);
  setenv("LUMORA_TEST_SAVE_DIR", saveDir.c_str(), 1);

  Configure(2, "127.0.0.1");
  const std::string exe = CopyProgram(true);
  fs::create_directories(dir_ / "app" / "mulit");
  const std::vector<std::string> urls = {web.Origin() + "/notes.bin?id=1&open=1", web.Origin() + "/setup?id=2&open=1",
                                         web.Origin("localhost") + "/report.bin?id=3&open=1"};
  std::ofstream(dir_ / "app" / "mulit" / "mulit.html")
      << "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>downloads</title></head><body><script>"
         "var urls=" << json(urls).dump() << ";"
         "urls.forEach(function(u,i){setTimeout(function(){var f=document.createElement('iframe');"
         "f.src=u;document.body.appendChild(f);},1000*i);});</script></body></html>";
  Start(exe);
  ASSERT_TRUE(OverlayUp());
  ASSERT_TRUE(Eventually([&] { return opener.Calls().size() >= 3; }, 60000))
      << ::testing::PrintToString(opener.Calls()) << Log();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // nothing more comes
  // A file opened runs the opener in its own folder; a folder shown names the folder.
  const std::string download = (tmp / "Download").string();
  std::vector<std::string> targets;
  for (const std::string& c : opener.Calls()) {
    const std::string target = c.substr(c.find('|') + 1);
    targets.push_back(target);
    if (target == download + "/notes.bin") EXPECT_EQ(c, download + "|" + target);
  }
  std::sort(targets.begin(), targets.end());
  std::vector<std::string> want = {download + "/notes.bin", download, saveDir.string()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(targets, want);
  EXPECT_FALSE(fs::exists(ran));
  EXPECT_FALSE(fs::exists(tmp / "Download" / "stale.txt"));
  EXPECT_EQ(ReadFile(tmp / "Download" / "setup").substr(0, 2), "#!");
  EXPECT_EQ(ReadFile(saveDir / "report.bin"), "a report");
  // Only the other host's download asked for a name.
  std::vector<json> saves;
  for (const json& d : JsonLines(dir_ / "dialogs"))
    if (d.value("kind", "") == "save") saves.push_back(d);
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_EQ(saves[0]["text"], "report.bin");
  unsetenv("LUMORA_TEST_SAVE_DIR");
  ExitFromTray();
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

// The browser window of the real WyxTeam process: the group's page (the fixture page,
// installed beside the program as "mulit/mulit.html") loads with the station's identity
// in its query, its Wyx calls reach a listening Zenfa and the overlay through the real
// WyxSubProcess, the window hides at the load end; a missing page is asked for again
// every 30 s of the program's clock until a load ends; the exit through the tray closes
// the living browser first; downloads from the page land, open or are shown as the
// classroom host's address and the file's kind say.

#include <sys/stat.h>

#include <functional>

#include "platform/net/net_fixture.h"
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
  // A copy, not a link: a link would lead out of the program's folder, whose documents
  // alone get Wyx.
  void InstallPage() {
    fs::create_directories(dir_ / "app" / "mulit");
    fs::copy_file(kBin + "/mulit/mulit.html", dir_ / "app" / "mulit" / "mulit.html");
  }
  // The page of the download tests: every 200 ms it asks the served "next.txt" for an
  // address and opens each new one in a frame of its own, so the test starts downloads one
  // at a time (Next).
  void InstallDownloadPage(const WebPeer& web) {
    fs::create_directories(dir_ / "app" / "mulit");
    std::ofstream(dir_ / "app" / "mulit" / "mulit.html")
        << "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>downloads</title></head><body><script>"
           "var last='';setInterval(function(){fetch('" << web.Origin() << "/next.txt',{cache:'no-store'})"
           ".then(function(r){return r.ok?r.text():'';}).then(function(u){u=u.trim();if(!u||u==last)return;last=u;"
           "var f=document.createElement('iframe');f.src=u;document.body.appendChild(f);},function(){});},200);"
           "</script></body></html>";
  }
  // The program for group 2 of the classroom host 127.0.0.1, its page taking downloads
  // from Next; true once its overlay is up.
  bool StartWithDownloadPage(const WebPeer& web) {
    Configure(2, "127.0.0.1");
    const std::string exe = CopyProgram(true);
    InstallDownloadPage(web);
    Start(exe);
    return OverlayUp();
  }
  void Next(const fs::path& served, const std::string& url) {
    std::ofstream(served / "next.tmp") << url;
    fs::rename(served / "next.tmp", served / "next.txt");  // read whole or not at all
  }
  // The program's temp folder for the user: "Lumora/Temp" in the cache folder.
  fs::path UserTemp() { return dir_ / "cache" / "Lumora" / "Temp"; }
  // A folder of the cache folder (a path relative to it) as the program makes one: every
  // level the user's alone.
  void MakePrivate(const fs::path& relative) {
    fs::path level = dir_ / "cache";
    for (const fs::path& piece : relative) {
      level /= piece;
      fs::create_directories(level);
      fs::permissions(level, fs::perms::owner_all);
    }
  }
  // Whether a download writes into the folder: its file under the partial name has data.
  static bool BeingWritten(const fs::path& folder) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().rfind(".download-", 0) == 0 && it->file_size(ec) > 0) return true;
    return false;
  }
  static std::vector<std::string> Listing(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // What the fake Zenfa got as its screen list, one text per WM_COPYDATA code 4.
  std::vector<json> ScreenLists(const Listener& zenfa) {
    std::vector<json> out;
    for (const json& l : zenfa.Lines())
      if (l.value("msg", 0) == 0x4A && l.value("wParam", 0) == 4)
        out.push_back(json::parse(l.value("text", ""), nullptr, false));
    return out;
  }
};

// The station's address as the program finds it: the network layer reads trees of the
// test's own, in which the loopback link is a wired adapter with a default route, so the
// address the kernel reports for it (127.0.0.1) is the station's.
class StationAddress {
 public:
  explicit StationAddress(const fs::path& root) {
    using namespace net_fixture;
    fs::remove_all(root);
    AddNic(root / "sys", {"lo", 1, 1, "52:54:00:00:00:01", "", false, false, true, true, "Loopback Ethernet"});
    Put(root / "proc" / "net" / "route",
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "lo\t00000000\t0100007F\t0003\t0\t0\t0\t00000000\t0\t0\t0");
    setenv("LUMORA_SYSFS_ROOT", (root / "sys").c_str(), 1);
    setenv("LUMORA_PROCFS_ROOT", (root / "proc").c_str(), 1);
  }
  ~StationAddress() {
    unsetenv("LUMORA_SYSFS_ROOT");
    unsetenv("LUMORA_PROCFS_ROOT");
  }
};

TEST_F(WyxTeamBrowser, ThePageGetsTheStationInItsQueryAndItsCallsReachZenfaAndTheOverlay) {
  StationAddress station(dir_ / "net");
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
                         {"ip", "127.0.0.1"},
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

// The group's page moves on to another page of its folder with a fragment, which reloads
// itself after changing its fragment: the main window loads both, and both get Wyx.
TEST_F(WyxTeamBrowser, ThePageMovesToAPageOfItsFolderWithAFragmentAndReloadsIt) {
  Configure();
  Listener zenfa(dir_ / "zenfa.jsonl", "FMTZenfaForm", "ZenfaForm");
  const std::string exe = CopyProgram(true);
  const fs::path mulit = dir_ / "app" / "mulit";
  fs::create_directories(mulit);
  std::ofstream(mulit / "mulit.html") << "<!DOCTYPE html><title>first</title><script>location.href='page2.html#top';</script>";
  std::ofstream(mulit / "page2.html")
      << "<!DOCTYPE html><title>second</title><script>"
         "Wyx.setStudentInfo(JSON.stringify([location.pathname.split('/').pop(),location.hash]));"
         "if(location.hash=='#top')setTimeout(function(){location.hash='#again';location.reload();},200);</script>";
  Start(exe);
  ASSERT_TRUE(OverlayUp());
  ASSERT_TRUE(Eventually([&] { return ScreenLists(zenfa).size() >= 2; }, 60000)) << Log();
  EXPECT_EQ(ScreenLists(zenfa)[0], json({"page2.html", "#top"}));
  EXPECT_EQ(ScreenLists(zenfa)[1], json({"page2.html", "#again"}));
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
  const fs::path served = dir_ / "served", saveDir = dir_ / "saved";
  fs::create_directories(served);
  fs::create_directories(saveDir);
  std::ofstream(served / "notes.bin") << "notes for the group";
  std::ofstream(served / "report.bin") << "a report";
  const fs::path ran = dir_ / "the-program-ran";
  std::ofstream(served / "setup") << "#!/bin/sh\ntouch '" << ran.string() << "'\n";
  // Left from an earlier download: the folder is emptied before the next one lands.
  MakePrivate("Lumora/Temp/Download");
  std::ofstream(UserTemp() / "Download" / "stale.txt") << "old";
  WebPeer web(served.string(), false);
  RecordingOpener opener(dir_);
  setenv("LUMORA_TEST_SAVE_DIR", saveDir.c_str(), 1);

  const std::vector<std::string> urls = {web.Origin() + "/notes.bin?id=1&open=1", web.Origin() + "/setup?id=2&open=1",
                                         web.Origin("localhost") + "/report.bin?id=3&open=1"};
  ASSERT_TRUE(StartWithDownloadPage(web));
  // One after the other: a download to open at once empties the folder, which cannot be
  // done while the one before is still being written there.
  for (size_t i = 0; i < urls.size(); ++i) {
    Next(served, urls[i]);
    ASSERT_TRUE(Eventually([&] { return opener.Calls().size() > i; }, 60000))
        << urls[i] << ::testing::PrintToString(opener.Calls()) << Log();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // nothing more comes
  // A file opened runs the opener in its own folder; a folder shown names the folder.
  const std::string download = (UserTemp() / "Download").string();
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
  EXPECT_FALSE(fs::exists(UserTemp() / "Download" / "stale.txt"));
  EXPECT_EQ(ReadFile(UserTemp() / "Download" / "setup").substr(0, 2), "#!");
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

// A download to open at once that starts while the one before is still being written
// cannot take that one's data away: the first lands whole and is opened; the folder of
// the second cannot be emptied, so it is not continued, and the log says so.
TEST_F(WyxTeamBrowser, ARunningDownloadIsNotClearedAwayByTheNextOne) {
  const fs::path served = dir_ / "served";
  fs::create_directories(served);
  std::string notes;
  for (int i = 0; notes.size() < 256 * 1024; ++i) notes += "line " + std::to_string(i) + " of the group's notes\n";
  std::ofstream(served / "notes.bin") << notes;
  std::ofstream(served / "report.bin") << "a report";
  WebPeer web(served.string(), false);
  RecordingOpener opener(dir_);
  ASSERT_TRUE(StartWithDownloadPage(web));
  const fs::path download = UserTemp() / "Download";
  Next(served, web.Origin() + "/notes.bin?hold=go&open=1");
  // Its first half is being written.
  ASSERT_TRUE(Eventually([&] { return BeingWritten(download); }, 30000)) << Log();
  Next(served, web.Origin() + "/report.bin?id=2&open=1");
  ASSERT_TRUE(Eventually([&] { return Log().find("下载失败") != std::string::npos; }, 60000)) << Log();
  std::ofstream(served / "go") << "";  // the first one's second half comes now
  ASSERT_TRUE(Eventually([&] { return !opener.Calls().empty(); }, 60000)) << Log();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // nothing more comes
  ASSERT_EQ(opener.Calls().size(), 1u) << ::testing::PrintToString(opener.Calls());
  const std::string target = opener.Calls()[0].substr(opener.Calls()[0].find('|') + 1);
  EXPECT_EQ(target, (download / "notes.bin").string());
  EXPECT_EQ(ReadFile(download / "notes.bin"), notes);
  EXPECT_FALSE(fs::exists(download / "report.bin"));
  ExitFromTray();
}

// The next download to open at once can come before the browser has told that the one
// before made its files. Here the program is stopped while the page's three downloads get
// the heads of their answers, so the runtime hands the three over one right after the
// other; the save dialog of the middle one keeps the UI thread busy until the first one's
// file is being written. That file counts as in use from the moment its name was chosen:
// the third one's folder cannot be emptied, so it is not continued, and the first lands
// whole and is opened.
TEST_F(WyxTeamBrowser, ARunningDownloadIsNotClearedAwayBeforeItsFilesAreReported) {
  const fs::path served = dir_ / "served", saveDir = dir_ / "saved";
  fs::create_directories(served);
  fs::create_directories(saveDir);
  std::string notes;
  for (int i = 0; notes.size() < 256 * 1024; ++i) notes += "line " + std::to_string(i) + " of the group's notes\n";
  std::ofstream(served / "notes.bin") << notes;
  std::ofstream(served / "other.bin") << "another file";
  std::ofstream(served / "report.bin") << "a report";
  WebPeer web(served.string(), false);
  RecordingOpener opener(dir_);
  setenv("LUMORA_TEST_SAVE_DIR", saveDir.c_str(), 1);
  setenv("LUMORA_TEST_SAVE_HOLD", (dir_ / "dialog-answered").c_str(), 1);
  const bool up = StartWithDownloadPage(web);
  unsetenv("LUMORA_TEST_SAVE_HOLD");
  unsetenv("LUMORA_TEST_SAVE_DIR");
  ASSERT_TRUE(up);
  const fs::path download = UserTemp() / "Download";
  const std::vector<std::string> asked = {"/notes.bin?head=first&hold=go&open=1", "/other.bin?head=second",
                                          "/report.bin?head=third&open=1"};
  for (const std::string& path : asked) {
    Next(served, web.Origin() + path);
    ASSERT_TRUE(Eventually([&] {
      const std::vector<std::string> r = web.Requests();
      return std::find(r.begin(), r.end(), path) != r.end();
    }, 30000)) << path;
  }
  ASSERT_EQ(kill(team_->Pid(), SIGSTOP), 0);
  for (const char* head : {"first", "second", "third"}) {
    std::ofstream(served / head) << "";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ASSERT_EQ(kill(team_->Pid(), SIGCONT), 0);
  // The first one's first half is being written while the save dialog holds the UI thread.
  ASSERT_TRUE(Eventually([&] { return BeingWritten(download); }, 30000)) << Log();
  std::ofstream(dir_ / "dialog-answered") << "";
  const std::string opened = (download / "report.bin").string();
  ASSERT_TRUE(Eventually([&] {
    if (Log().find("下载失败") != std::string::npos) return true;
    for (const std::string& c : opener.Calls())
      if (c.substr(c.find('|') + 1) == opened) return true;
    return false;
  }, 60000)) << Log();
  std::ofstream(served / "go") << "";  // the first one's second half comes now
  const std::string first = (download / "notes.bin").string();
  EXPECT_TRUE(Eventually([&] {
    for (const std::string& c : opener.Calls())
      if (c.substr(c.find('|') + 1) == first) return true;
    return false;
  }, 60000)) << Log() << ::testing::PrintToString(opener.Calls());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // nothing more comes
  std::vector<std::string> targets;
  for (const std::string& c : opener.Calls()) targets.push_back(c.substr(c.find('|') + 1));
  std::sort(targets.begin(), targets.end());
  std::vector<std::string> want = {first, saveDir.string()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(targets, want);
  EXPECT_TRUE(ReadFile(download / "notes.bin") == notes) << "the first one is not whole";
  EXPECT_EQ(ReadFile(saveDir / "other.bin"), "another file");
  EXPECT_FALSE(fs::exists(download / "report.bin"));
  ExitFromTray();
}

// A download saved over a file that is there replaces it with the whole new file; one
// that fails midway leaves the file as it was, with nothing half written beside it.
TEST_F(WyxTeamBrowser, ASavedDownloadReplacesTheFileThereAndAFailedOneLeavesItWhole) {
  const fs::path served = dir_ / "served", saveDir = dir_ / "saved";
  fs::create_directories(served);
  fs::create_directories(saveDir);
  const std::string fresh = "the new report, longer than the old one";
  std::ofstream(served / "report.bin") << fresh;
  std::ofstream(saveDir / "report.bin") << "the old report";
  WebPeer web(served.string(), false);
  RecordingOpener opener(dir_);
  setenv("LUMORA_TEST_SAVE_DIR", saveDir.c_str(), 1);
  ASSERT_TRUE(StartWithDownloadPage(web));
  // From a host other than the classroom host: the name is asked for (the test's answer is
  // the file that is there, as a user confirming "replace"), and the file is shown.
  Next(served, web.Origin("localhost") + "/report.bin");
  ASSERT_TRUE(Eventually([&] { return opener.Calls().size() == 1; }, 60000)) << Log();
  const std::string shown = opener.Calls()[0];
  EXPECT_EQ(shown.substr(shown.find('|') + 1), saveDir.string());
  EXPECT_EQ(ReadFile(saveDir / "report.bin"), fresh);
  EXPECT_TRUE(Eventually([&] { return Listing(saveDir) == std::vector<std::string>{"report.bin"}; }))
      << ::testing::PrintToString(Listing(saveDir));
  // The server announces the whole file and drops the connection after 7 bytes.
  Next(served, web.Origin("localhost") + "/report.bin?cut=7");
  ASSERT_TRUE(LogHas("下载失败", 60000)) << Log();
  EXPECT_EQ(ReadFile(saveDir / "report.bin"), fresh);
  EXPECT_TRUE(Eventually([&] { return Listing(saveDir) == std::vector<std::string>{"report.bin"}; }))
      << ::testing::PrintToString(Listing(saveDir));
  EXPECT_EQ(opener.Calls().size(), 1u);
  std::vector<std::string> asked;
  for (const json& d : JsonLines(dir_ / "dialogs"))
    if (d.value("kind", "") == "save") asked.push_back(d.value("text", ""));
  EXPECT_EQ(asked, (std::vector<std::string>{"report.bin", "report.bin"}));
  unsetenv("LUMORA_TEST_SAVE_DIR");
  ExitFromTray();
}

// "&open=1" downloads from the classroom host land in the user's own temp folder
// ("Lumora/Temp/Download" in the cache folder, every level the user's alone). A
// "Download" folder that others may enter, that another user made first, or a link in its
// place is neither emptied nor written: the download is refused and the log says why.
TEST_F(WyxTeamBrowser, OpenedDownloadsLandOnlyInAFolderOfTheUsersOwn) {
  const fs::path served = dir_ / "served", elsewhere = dir_ / "elsewhere";
  fs::create_directories(served);
  std::ofstream(served / "notes.bin") << "notes for the group";
  WebPeer web(served.string(), false);
  RecordingOpener opener(dir_);
  ASSERT_TRUE(StartWithDownloadPage(web));
  const fs::path download = UserTemp() / "Download";
  struct Case {
    const char* what;
    std::function<fs::path()> spoil;  // answers the folder the planted file goes in
    bool needsRoot;
  };
  const std::vector<Case> cases = {
      {"open to everyone", [&] { fs::create_directories(download); fs::permissions(download, fs::perms::all); return download; }, false},
      {"open to the group", [&] {
         fs::create_directories(download);
         fs::permissions(download, fs::perms::owner_all | fs::perms::group_all);
         return download;
       }, false},
      {"made by another user", [&] {
         fs::create_directories(download);
         fs::permissions(download, fs::perms::owner_all);
         EXPECT_EQ(chown(download.c_str(), 65534, 65534), 0);
         return download;
       }, true},
      {"a link to another folder", [&] {
         fs::create_directories(elsewhere);
         fs::permissions(elsewhere, fs::perms::owner_all);
         fs::create_directory_symlink(elsewhere, download);
         return elsewhere;
       }, false},
  };
  int id = 0;
  size_t refused = 0;
  for (const Case& c : cases) {
    if (c.needsRoot && geteuid() != 0) continue;  // only root gives a folder away
    SCOPED_TRACE(c.what);
    fs::remove_all(download);
    const fs::path planted = c.spoil() / "planted.txt";
    std::ofstream(planted) << "planted";
    Next(served, web.Origin() + "/notes.bin?id=" + std::to_string(++id) + "&open=1");
    ASSERT_TRUE(Eventually([&] { return LogCount("临时文件目录的属主或权限不对：" + download.string()) == refused + 1; }, 60000))
        << Log();
    ++refused;
    EXPECT_EQ(ReadFile(planted), "planted");
    EXPECT_FALSE(fs::exists(planted.parent_path() / "notes.bin"));
    EXPECT_TRUE(opener.Calls().empty());
  }
  // Gone, the folder is made afresh for the user alone, and the download lands and opens.
  fs::remove_all(download);
  Next(served, web.Origin() + "/notes.bin?id=" + std::to_string(++id) + "&open=1");
  ASSERT_TRUE(Eventually([&] { return opener.Calls().size() == 1; }, 60000)) << Log();
  EXPECT_EQ(opener.Calls()[0], download.string() + "|" + (download / "notes.bin").string());
  EXPECT_EQ(ReadFile(download / "notes.bin"), "notes for the group");
  struct stat st;
  ASSERT_EQ(lstat(download.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());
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

// The page bridge end to end: a page in a real WebKit browser calls Wyx, the web-process
// extension carries each call to the real WyxSubProcess, and its window messages reach
// tools/wmsg listening as Zenfa and as the group client's overlay.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "common/run_command.h"
#include "wyxsubprocess/browser_fixture.h"
#include "wyxsubprocess/wm_listener.h"

namespace {

constexpr unsigned kTeamPage = 0x400 + 300;
const std::string kPage = kBin + "/mulit/mulit.html";

class PageBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Application->Initialize();
    StartRuntime();
  }
  void TearDown() override { Application->ProcessMessages(); }
  // Loads the fixture page and waits for the title it sets at its end.
  void LoadFixture(BrowserWindow& w, const std::string& query) {
    ASSERT_TRUE(w.Load(FileUrl(kPage) + query));
    ASSERT_TRUE(PumpUntil([&] { return !w.titles.empty() && !w.titles.back().empty(); }, 30000))
        << "the page never set its title";
  }
};

TEST_F(PageBridgeTest, PageCallsReachZenfaAndTheOverlay) {
  WmListener zenfa("FMTZenfaForm", "ZenfaForm", {"--reply", "1"});
  WmListener overlay("FMTTeamMainForm", "TeamMainForm");
  BrowserWindow w;
  // An emoji is a surrogate pair in UTF-16: it must cross as one character.
  LoadFixture(w, "?host=a+b%26c&name=%E4%B8%BB&mood=%F0%9F%98%80&roomId=7");
  EXPECT_EQ(w.titles.back(), "abc");

  nlohmann::json screens = zenfa.Next();
  ASSERT_FALSE(screens.is_null());
  EXPECT_EQ(screens["msg"], 0x4A);
  EXPECT_EQ(screens["wParam"], 4);
  EXPECT_EQ(screens["dwData"], 24);
  EXPECT_EQ(nlohmann::json::parse(screens["text"].get<std::string>()),
            (nlohmann::json{{"host", "a b&c"}, {"name", "主"}, {"mood", "😀"}, {"roomId", "7"}}));
  // Two bytes a UTF-16 unit: 😀 counts twice.
  EXPECT_EQ(screens["cbData"].get<unsigned>(), Utf8ToUtf16(screens["text"].get<std::string>()).size() * 2);

  const std::vector<std::pair<unsigned long long, long long>> expected = {{0, -1}, {1, 1}, {1, 0}};
  for (const auto& [wParam, lParam] : expected) {
    nlohmann::json m = overlay.Next();
    ASSERT_FALSE(m.is_null()) << "missing (" << wParam << ", " << lParam << ")";
    EXPECT_EQ(m["msg"], kTeamPage);
    EXPECT_EQ(m["wParam"], wParam);
    EXPECT_EQ(m["lParam"], lParam);
    EXPECT_EQ(m["sent"], true);
  }
}

// Without a receiving window nothing is sent and nothing is waited for: each call comes
// back well before one send's time-out (300 ms), which a window that is there and silent
// would cost.
TEST_F(PageBridgeTest, CallsWithoutReceiversReturnAtOnce) {
  BrowserWindow w;
  LoadFixture(w, "?host=x");
  EXPECT_EQ(w.titles.back(), "abc");
  const std::string answers = w.Eval(
      "var r=[],t=[];[function(){return Wyx.onAppStatus(3);},function(){return Wyx.openScreen();},"
      "function(){return Wyx.setStudentInfo('');}].forEach(function(f){var s=performance.now();r.push(f());"
      "t.push(performance.now()-s);});return r.join(',')+'|'+Math.max.apply(null,t)");
  const size_t bar = answers.find('|');
  ASSERT_NE(bar, std::string::npos) << answers;
  EXPECT_EQ(answers.substr(0, bar), ",,");
  EXPECT_LT(std::stod(answers.substr(bar + 1)), 300.0) << answers;
}

// A page's text reaches Zenfa with every character, NUL characters too, at its full length.
TEST_F(PageBridgeTest, TextsKeepTheirNulCharactersAndLength) {
  WmListener zenfa("FMTZenfaForm", "ZenfaForm", {"--reply", "1"});
  BrowserWindow w;
  LoadFixture(w, "?host=x");
  ASSERT_FALSE(zenfa.Next().is_null());  // the page's own screen list
  w.Eval("return Wyx.setStudentInfo('a\\u0000b\\u0000')");
  nlohmann::json m = zenfa.Next();
  ASSERT_FALSE(m.is_null());
  EXPECT_EQ(m["cbData"], 8);
  EXPECT_EQ(m["hex"], "6100000062000000");
  EXPECT_EQ(m["text"], std::string("a\0b\0", 4));
}

// The WyxSubProcess children of this test program's web processes.
std::vector<pid_t> OurChildren() {
  const std::string me = std::to_string(getpid());
  std::istringstream ps(RunCommand("ps -eo pid=,ppid=,comm="));
  std::map<std::string, std::pair<std::string, std::string>> procs;  // pid -> (parent, name)
  for (std::string pid, ppid, comm; ps >> pid >> ppid >> comm;) procs[pid] = {ppid, comm};
  std::vector<pid_t> out;
  for (const auto& [pid, pc] : procs) {
    if (pc.second != "WyxSubProcess") continue;
    // Its web process may sit under a sandbox launcher: ours when this program is above.
    std::string up = pc.first;
    bool ours = false;
    for (int i = 0; i < 6 && !ours && procs.count(up); ++i, up = procs[up].first) ours = up == me;
    if (ours) out.push_back(pid_t(std::stol(pid)));
  }
  return out;
}

// A child that does not answer in time (stopped here): the page's call comes back after a
// bounded wait as if no window were there; the child's late answer is dropped when it comes,
// and the calls after it get their own answers.
TEST_F(PageBridgeTest, ALateAnswerIsDroppedAndLaterCallsGetTheirOwn) {
  BrowserWindow w;
  LoadFixture(w, "?host=x");
  const std::vector<pid_t> children = OurChildren();
  ASSERT_FALSE(children.empty());
  for (pid_t p : children) kill(p, SIGSTOP);
  // An unknown native answers false when it is answered at all.
  const std::string waited =
      w.Eval("var s=Date.now();var r=__cefNativeCall(0,'unknown',[1]);return String(r)+','+(Date.now()-s)");
  for (pid_t p : children) kill(p, SIGCONT);
  const size_t comma = waited.find(',');
  ASSERT_NE(comma, std::string::npos) << waited;
  EXPECT_EQ(waited.substr(0, comma), "undefined");
  const double ms = std::stod(waited.substr(comma + 1));
  EXPECT_GE(ms, 1900) << waited;
  EXPECT_LT(ms, 10000) << waited;
  EXPECT_EQ(w.Eval("return Wyx.jsTest('a')"), "a");
  EXPECT_EQ(w.Eval("return String(__cefNativeCall(0,'unknown',[1]))+','+Wyx.jsTest('b')"), "false,b");
}

// The window-message folder is mounted read-only in the web processes' sandbox (their
// children may not remove or replace another program's socket there), and the page's
// calls still reach their windows through it.
TEST_F(PageBridgeTest, TheWindowMessageFolderIsReadOnlyInTheSandboxAndCallsStillArrive) {
  WmListener overlay("FMTTeamMainForm", "TeamMainForm");
  BrowserWindow w;
  LoadFixture(w, "?host=x");
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(overlay.Next().is_null());  // the page's own three calls
  const char* dir = std::getenv("LUMORA_WM_DIR");
  ASSERT_TRUE(dir && *dir) << "the test run names the window-message folder";
  char* real = realpath(dir, nullptr);
  ASSERT_NE(real, nullptr);
  const std::string folder = real;
  free(real);
  const std::vector<pid_t> children = OurChildren();
  ASSERT_FALSE(children.empty());
  for (pid_t p : children) {
    // mountinfo: id, parent, major:minor, root, mount point, options, ...
    std::ifstream info("/proc/" + std::to_string(p) + "/mountinfo");
    std::string options;
    for (std::string line; std::getline(info, line);) {
      std::istringstream fields(line);
      std::string id, parent, dev, root, point, opts;
      fields >> id >> parent >> dev >> root >> point >> opts;
      if (point == folder) options = opts;  // the last mount there is the one seen
    }
    ASSERT_FALSE(options.empty()) << "child " << p << " sees no mount of " << folder;
    EXPECT_EQ(options.substr(0, 3), "ro,") << "child " << p << ": " << options;
  }
}

// Values a page may hand the natives, and what comes back: jsTest gives the very value
// back; unknown natives and calls too big to carry answer false; nothing ends the child.
TEST_F(PageBridgeTest, OddArgumentsAndUnknownNatives) {
  WmListener overlay("FMTTeamMainForm", "TeamMainForm");
  BrowserWindow w;
  LoadFixture(w, "?host=x");
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(overlay.Next().is_null());  // the page's own three calls

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"var o={a:1};return Wyx.jsTest(o)===o", "true"},
      {"var f=function(){};return Wyx.jsTest(f)===f", "true"},
      {"return Wyx.jsTest()===undefined", "true"},
      {"return Wyx.jsTest(null)===null", "true"},
      {"return Object.is(Wyx.jsTest(-0),-0)", "true"},
      {"return isNaN(Wyx.jsTest(NaN))", "true"},
      {"return Wyx.jsTest('主😀\\u0000x')==='主😀\\u0000x'", "true"},
      {"var s='x'.repeat(1<<20);return Wyx.jsTest(s)===s", "true"},
      {"return Wyx.jsTest('x'.repeat(40<<20))", "false"},
      {"return __cefNativeCall(0,'jsTes',[1])", "false"},
      {"return __cefNativeCall(0,'JSTEST',[1])", "false"},
      {"return __cefNativeCall(7,'jsTest',[1])", "false"},
      {"return __cefNativeCall(0,'jsTest',{length:1e9})", "false"},
      {"return __cefNativeCall()", "false"},
      {"__cefNativeCall=null;return typeof __cefNativeCall", "function"},
      {"var n=0;for(var i=0;i<3000;++i)if(Wyx.jsTest(i)===i)++n;return n", "3000"},
  };
  for (const auto& [script, answer] : cases) EXPECT_EQ(w.Eval(script), answer) << script;

  // Numbers as the overlay sees them: whole 32-bit values kept, the rest 0.
  const std::vector<std::pair<std::string, long long>> statuses = {
      {"3", 3}, {"-2147483648", -2147483648LL}, {"4294967295", -1}, {"1.5", 0}, {"'7'", 0}, {"1e300", 0}, {"true", 0}};
  for (const auto& [arg, lParam] : statuses) {
    w.Eval("return Wyx.onAppStatus(" + arg + ")");
    nlohmann::json m = overlay.Next();
    ASSERT_FALSE(m.is_null()) << arg;
    EXPECT_EQ(m["lParam"], lParam) << arg;
  }
  EXPECT_EQ(w.Eval("return Wyx.jsTest('still here')"), "still here");
}

// The processes: each web process has exactly one WyxSubProcess child.
TEST_F(PageBridgeTest, OneChildPerWebProcess) {
  BrowserWindow a, b;
  LoadFixture(a, "?host=a");
  LoadFixture(b, "?host=b");
  const std::string me = std::to_string(getpid());
  std::map<std::string, int> children;  // web process -> WyxSubProcess children
  std::istringstream ps(RunCommand("ps -eo pid=,ppid=,comm="));
  std::map<std::string, std::pair<std::string, std::string>> procs;
  for (std::string pid, ppid, comm; ps >> pid >> ppid >> comm;) procs[pid] = {ppid, comm};
  for (const auto& [pid, pc] : procs)
    if (pc.second == "WyxSubProcess") ++children[pc.first];
  int webProcesses = 0;
  for (const auto& [pid, pc] : procs) {
    if (pc.second.rfind("WebKitWebProces", 0) != 0) continue;
    // Only the web processes of this test program (they may sit under a sandbox launcher).
    std::string up = pc.first;
    bool ours = false;
    for (int i = 0; i < 5 && !ours && procs.count(up); ++i, up = procs[up].first) ours = up == me;
    if (!ours) continue;
    ++webProcesses;
    EXPECT_EQ(children[pid], 1) << "web process " << pid;
  }
  EXPECT_GE(webProcesses, 1);
}

}  // namespace

int main(int argc, char** argv) { return RunBrowserTests(argc, argv); }

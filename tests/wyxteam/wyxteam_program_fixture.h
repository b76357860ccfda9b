// The fixture of the tests of the real WyxTeam process: a data folder, "Sys.bin" and a
// classroom host of the test's own, copies of the program beside a recording stub
// "Zenfa", tools/wmsg windows that record what they receive, screenshots of the X
// server's root, and the dialogs and menus answered by the test build's hooks
// (LUMORA_TEST_DIALOGS, LUMORA_TEST_MENU), which record them to files. The test program
// gives itself an X server (PrivateDesktop) of kScreenW x kScreenH.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../platform/fmx/form_probe.h"
#include "classroom_host.h"
#include "team_log.h"
#include "fmx/winui.h"
#include "win32/windows.h"
#include "wyxteam/uMainDm.h"

extern char** environ;

namespace program_test {

namespace fs = std::filesystem;
using json = nlohmann::json;

inline constexpr int kScreenW = 1920, kScreenH = 1080;
inline const std::string kBin = LUMORA_BIN_DIR;
inline const std::string kBrowserTitle = "Initializing browser. Please wait...";

// One process of a program, with its exit status.
class Program {
 public:
  explicit Program(const std::vector<std::string>& args, const fs::path& output = {}) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!output.empty()) {
      posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_GT(pid_, 0) << "cannot start " << args[0];
  }
  ~Program() {
    if (pid_ > 0 && !Wait(0)) {
      kill(pid_, SIGKILL);
      Wait(10000);
    }
  }
  // True once the process has ended within the time; its status is then kept.
  bool Wait(int timeoutMs) {
    if (ended_) return true;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        ended_ = true;
        status_ = st;
        return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  int ExitCode() const { return ended_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = 0;
};

inline std::vector<json> JsonLines(const fs::path& file);

// A window of tools/wmsg listening under a class and title, its messages recorded as JSON
// lines; it ends with the object.
class Listener {
 public:
  Listener(const fs::path& file, const std::string& className, const std::string& title)
      : file_(file), process_({kBin + "/wmsg", "listen", className, title}, file) {
    ready_ = Eventually([&] { return !Lines().empty(); });
    EXPECT_TRUE(ready_) << "wmsg listen did not come up";
  }
  ~Listener() { kill(process_.Pid(), SIGTERM); }
  std::vector<json> Lines() const { return JsonLines(file_); }
  // Whether a registered message of that name arrives within the time.
  bool Saw(const std::string& name, int timeoutMs = 30000) const {
    return Eventually(
        [&] {
          for (const json& l : Lines())
            if (l.value("name", "") == name) return true;
          return false;
        },
        timeoutMs);
  }
  bool Running() { return !process_.Wait(0); }

 private:
  fs::path file_;
  Program process_;
  bool ready_ = false;
};

inline std::vector<json> JsonLines(const fs::path& file) {
  std::vector<json> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(json::parse(line, nullptr, false));
  return out;
}

inline json Wmsg(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kBin + "/wmsg"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  RunTool(argv, &out);
  return json::parse(out.substr(0, out.find('\n')), nullptr, false);
}

inline bool BrowserVisible() {
  HWND h = FindWindowW(u"FMTBrowserForm", nullptr);
  return h && IsWindowVisible(h);
}

// The browser window's caption as the window layer publishes it (it follows the page).
inline std::string BrowserTitle() {
  HWND h = FindWindowW(u"FMTBrowserForm", nullptr);
  char16_t title[512] = {};
  if (!h || GetWindowTextW(h, title, 512) <= 0) return kBrowserTitle;
  return Utf16ToUtf8(title);
}

// The browser window's X id: of the windows with its caption (the tray icon's may share
// it), the big one.
inline std::string BrowserXid() {
  std::string ids;
  RunTool({"xdotool", "search", "--name", "^" + BrowserTitle() + "$"}, &ids);
  std::istringstream in(ids);
  for (std::string id; in >> id;) {
    std::string out;
    RunTool({"xwininfo", "-id", id}, &out);
    std::smatch m;
    if (std::regex_search(out, m, std::regex("Width: (\\d+)")) && std::stoi(m[1].str()) >= 100) return id;
  }
  return "none";
}

// The X server's view of the browser window: "IsViewable" while it is on the screen.
inline std::string BrowserMapState() {
  std::string out;
  RunTool({"xwininfo", "-id", BrowserXid()}, &out);
  std::smatch m;
  std::regex state("Map State: (\\w+)");
  return std::regex_search(out, m, state) ? m[1].str() : "none";
}

// The browser window's place and size as the X server has it: "x,y widthxheight".
inline std::string BrowserGeometry() {
  std::string out;
  RunTool({"xwininfo", "-id", BrowserXid()}, &out);
  auto field = [&](const char* name) {
    std::smatch m;
    std::regex re(std::string(name) + ":\\s+(-?\\d+)");
    return std::regex_search(out, m, re) ? m[1].str() : "?";
  };
  return field("Absolute upper-left X") + "," + field("Absolute upper-left Y") + " " + field("Width") + "x" +
         field("Height");
}

inline Shot RootShot() { return RootScreenshot(); }

// The tag's fill AD0C2A5C over the black root, as the forms layer blends it without a
// compositor.
inline uint32_t TagColour() {
  auto blend = [](uint32_t c) { return (c * 0xAD + 127) / 255; };
  return blend(0x0C) << 16 | blend(0x2A) << 8 | blend(0x5C);
}

// Whether the tag lies with its left edge at x: its colour just inside, none just outside,
// and white text within the label's place (24 right, 4 below).
inline void ExpectTagAt(const Shot& s, int x, int y) {
  int mid = y + 27;
  EXPECT_TRUE(Near(s.At(x + 30, mid - 20), TagColour(), 12)) << std::hex << s.At(x + 30, mid - 20);
  EXPECT_TRUE(Near(s.At(x + 179 - 27, mid + 20), TagColour(), 12)) << std::hex << s.At(x + 152, mid + 20);
  if (x > 0) EXPECT_EQ(s.At(x - 2, mid), 0u);
  if (x + 182 < s.width) EXPECT_EQ(s.At(x + 182, mid), 0u);
  int white = 0;
  for (int yy = y + 4; yy < y + 4 + 43; ++yy)
    for (int xx = x + 24; xx < x + 24 + 137; ++xx) white += Near(s.At(xx, yy), 0xFFFFFF, 40);
  EXPECT_GT(white, 30) << "no text on the tag";
  int whiteOutside = 0;
  for (int xx = 0; xx < s.width; ++xx) whiteOutside += Near(s.At(xx, y + 100), 0xFFFFFF, 40);
  EXPECT_EQ(whiteOutside, 0);
}

class WyxTeamProgram : public ::testing::Test, protected TeamLogAccess {
 protected:
  static void SetUpTestSuite() {
    pb2_ = new TeamSchemaPb2("wyxteam-program-pb2");
    // The browser's web processes run in WebKit's sandbox, which hands them the session bus
    // through a proxy: the program gets a bus of the test's own.
    std::string out;
    if (RunTool({"dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"}, &out) == 0) {
      size_t nl = out.find('\n');
      bus_ = out.substr(0, nl);
      busPid_ = std::atoi(out.c_str() + nl + 1);
    }
  }
  static void TearDownTestSuite() {
    delete pb2_;
    if (busPid_ > 0) kill(busPid_, SIGTERM);
  }

  void SetUp() override {
    dir_ = fs::path(LUMORA_BINARY_DIR) / "wyxteam-program" /
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    teamDir_ = dir_ / "data" / "Lumora" / "Team";
    fs::create_directories(teamDir_);
    fs::create_directories(dir_ / "tmp");
    setenv("PROGRAMDATA", (dir_ / "data").c_str(), 1);
    setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    // The user's temp folder stands in the cache folder.
    setenv("XDG_CACHE_HOME", (dir_ / "cache").c_str(), 1);
    setenv("LUMORA_TEST_DIALOGS", (dir_ / "dialogs").c_str(), 1);
    setenv("LUMORA_TEST_MENU", (dir_ / "menu").c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_.c_str(), 1);
    setenv("LUMORA_TEST_CLOCK", (dir_ / "clock").c_str(), 1);
    log_ = teamDir_ / "TeamDm.log";
  }
  void TearDown() override {
    team_.reset();
    // A stub the program did not end (a failed test) goes with the test.
    for (pid_t p : ZenfaStarts()) kill(p, SIGKILL);
    host_.reset();
  }
  // Ends the program through the tray menu's "退出"; it exits with 0.
  void ExitFromTray() {
    PickFromTrayMenu("退出");
    ASSERT_TRUE(team_->Wait(30000));
    EXPECT_EQ(team_->ExitCode(), 0) << ReadFile(dir_ / "out.txt");
  }

  // "Sys.bin" of group teamNum pointing at a classroom host of the test's own.
  void Configure(int teamNum = 5, const std::string& host = "h") {
    host_ = std::make_unique<ClassroomHost>(pb2_->Dir(),
                                            std::vector<std::string>{"--answer-login", "--answer-heartbeat"});
    std::ofstream(teamDir_ / "Sys.bin")
        << "<?xml version=\"1.0\"?><wyxTeam title=\"t\" host=\"" << host << "\" school=\"1\" roomId=\"2\" roomIp=\"127.0.0.1\" "
           "teamId=\"3\" teamNum=\""
        << teamNum << "\" roomPort=\"" << host_->Port() << "\"/>";
  }
  // A copy of the program in a folder of its own, with a stub "Zenfa" beside it that
  // records its process id and then waits to be ended.
  std::string CopyProgram(bool withZenfa, const std::string& folder = "app") {
    fs::path app = dir_ / folder;
    fs::create_directories(app);
    fs::copy_file(kBin + "/WyxTeam", app / "WyxTeam", fs::copy_options::overwrite_existing);
    // The browser's child executable and the runtime's extension, as installed beside it.
    fs::create_symlink(kBin + "/WyxSubProcess", app / "WyxSubProcess");
    fs::create_directory_symlink(kBin + "/cef", app / "cef");
    if (withZenfa) {
      std::ofstream(app / "Zenfa") << "#!/bin/sh\necho $$ >> '" << (dir_ / "zenfa-started").string()
                                   << "'\nexec sleep 600\n";
      fs::permissions(app / "Zenfa", fs::perms::owner_all);
    }
    return (app / "WyxTeam").string();
  }
  void Start(const std::string& exe) {
    team_ = std::make_unique<Program>(std::vector<std::string>{exe}, dir_ / "out.txt");
  }
  // Waits for the overlay's window; false when the program ended first.
  bool OverlayUp() {
    return Eventually([] { return FindWindowW(u"FMTTeamMainForm", u"TeamMainForm") != nullptr; }, 60000);
  }
  HWND Overlay() { return FindWindowW(u"FMTTeamMainForm", u"TeamMainForm"); }
  // Picks the menu item at the next tray menu, opened by a right button on the icon.
  void PickFromTrayMenu(const std::string& item) {
    std::ofstream(dir_ / "menu.pick") << item;
    size_t menus = JsonLines(dir_ / "menu").size();
    EXPECT_EQ(Wmsg({"send", "--class", "FMTTeamMainForm", "WM_USER+1", "1", "516"})["result"], 0);
    ASSERT_TRUE(Eventually([&] { return JsonLines(dir_ / "menu").size() == menus + 1; }));
    EXPECT_EQ(JsonLines(dir_ / "menu").back()["items"], json({"关于...", "退出"}));
  }
  // Starts the program and opens the About box from the tray menu. The browser window
  // covers the screen until its page has failed to load. The box's window exists from the
  // box's creation on and is shown a moment later (its position is worked out in between).
  void StartAndOpenTheAboutBox() {
    Configure();
    Start(CopyProgram(true));
    ASSERT_TRUE(OverlayUp());
    ASSERT_TRUE(LogHas("页面加载失败"));
    PickFromTrayMenu("关于...");
    ASSERT_TRUE(Eventually([] {
      HWND about = FindWindowW(u"FMTAboutForm", u"关于");
      return about && IsWindowVisible(about);
    }));
  }
  std::vector<pid_t> ZenfaStarts() {
    std::vector<pid_t> out;
    std::ifstream in(dir_ / "zenfa-started");
    for (pid_t p; in >> p;) out.push_back(p);
    return out;
  }
  // Milliseconds of the day of the first log line holding the text, or -1.
  long LogTime(const std::string& text) {
    std::istringstream in(Log());
    std::regex stamp(R"((\d\d):(\d\d):(\d\d)\.(\d\d\d) )");
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (line.find(text) == std::string::npos || !std::regex_search(line, m, stamp)) continue;
      return ((std::stol(m[1]) * 60 + std::stol(m[2])) * 60 + std::stol(m[3])) * 1000 + std::stol(m[4]);
    }
    return -1;
  }

  // Moves the program's tick count on (the test build's clock hook), in milliseconds.
  void AdvanceClock(long ms) {
    clockOffset_ += ms;
    std::ofstream(dir_ / "clock.new") << clockOffset_;
    fs::rename(dir_ / "clock.new", dir_ / "clock");
  }

  static TeamSchemaPb2* pb2_;
  static inline std::string bus_ = "unix:path=/nonexistent/lumora-test-bus";
  static inline int busPid_ = 0;
  long clockOffset_ = 0;
  fs::path dir_, teamDir_;
  std::unique_ptr<ClassroomHost> host_;
  std::unique_ptr<Program> team_;
};
inline TeamSchemaPb2* WyxTeamProgram::pb2_ = nullptr;

}  // namespace program_test


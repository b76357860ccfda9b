// Zenfa and WyxTeam started where no X display can be reached (DISPLAY unset, or naming
// a display nobody serves): each says so on its standard error output, naming the
// display, writes its own log line, ends with exit code 1 and leaves no crash line. A
// second WyxTeam without a display still ends with 0, its warning on standard error.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/poll_until.h"
#include "win32/windows.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A display number no X server on this machine serves: neither its lock file nor its
// socket file exists.
std::string UnservedDisplay() {
  for (int n = 9000;; ++n)
    if (!fs::exists("/tmp/.X" + std::to_string(n) + "-lock") && !fs::exists("/tmp/.X11-unix/X" + std::to_string(n)))
      return ":" + std::to_string(n);
}

// How one run ended: exit code (128 + signal when killed by one), -1 when it did not end.
struct Ended {
  int code = -1;
  std::string err;
};

// Runs a program of the build folder with the test's environment, DISPLAY replaced (left
// out when empty) and no Wayland display to fall back on.
Ended RunWithDisplay(const std::string& program, const std::string& display, const fs::path& errFile) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    if (v.rfind("DISPLAY=", 0) != 0 && v.rfind("WAYLAND_DISPLAY=", 0) != 0) env.push_back(v);
  }
  if (!display.empty()) env.push_back("DISPLAY=" + display);
  std::vector<char*> envp;
  for (std::string& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  const std::string exe = std::string(LUMORA_BIN_DIR) + "/" + program;
  char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  Ended ended;
  if (spawned != 0) return ended;
  int status = 0;
  if (!test_poll::PollUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(60))) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return ended;
  }
  ended.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  ended.err = ReadAll(errFile);
  return ended;
}

class StartWithoutDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(LUMORA_BINARY_DIR) / "start-without-display" /
           (::testing::UnitTest::GetInstance()->current_test_info()->name() + std::string("-") +
            std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "wm");
    fs::permissions(dir_ / "wm", fs::perms::owner_all);
    // Data files and named mutexes of the programs (and of this process) stay in here.
    setenv("PROGRAMDATA", (dir_ / "data").c_str(), 1);
    setenv("LUMORA_WM_DIR", (dir_ / "wm").c_str(), 1);
    // No dialog hooks: the real dialogs are what meets the missing display.
    unsetenv("LUMORA_TEST_DIALOGS");
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

struct ProgramCase {
  const char* program;
  const char* errorPrefix;  // what the program's line on standard error starts with
  const char* logFile;      // its own log, under the data folder
  const char* logLine;      // what that log says
};

TEST_F(StartWithoutDisplay, EachProgramNamesTheDisplayAndEndsWithOneWithoutACrashLine) {
  const ProgramCase programs[] = {
      {"Zenfa", "Zenfa: ", "Lumora/Zenfa/zenfa_boot.log", "boot exception: cannot open the display"},
      {"WyxTeam", "browser runtime: ", "Lumora/Team/TeamDm.log", "浏览器运行时启动失败"},
  };
  const std::string unserved = UnservedDisplay();
  const struct {
    std::string display;
    std::string reason;
  } displays[] = {
      {"", "cannot open the display: DISPLAY is not set"},
      {unserved, "cannot open the display \"" + unserved + "\""},
  };
  for (const ProgramCase& p : programs)
    for (const auto& d : displays) {
      SCOPED_TRACE(std::string(p.program) + " DISPLAY=" + (d.display.empty() ? "(unset)" : d.display));
      fs::remove_all(dir_ / "data");
      fs::create_directories(dir_ / "data");  // the data root exists, as on any machine
      const Ended ended = RunWithDisplay(p.program, d.display, dir_ / "err.txt");
      EXPECT_EQ(ended.code, 1) << ended.err;
      EXPECT_NE(ended.err.find(p.errorPrefix + d.reason + "\n"), std::string::npos) << ended.err;
      EXPECT_NE(ReadAll(dir_ / "data" / p.logFile).find(p.logLine), std::string::npos)
          << ReadAll(dir_ / "data" / p.logFile);
      EXPECT_FALSE(fs::exists(dir_ / "data/Lumora/Zenfa/zenfa_crash.txt"))
          << ReadAll(dir_ / "data/Lumora/Zenfa/zenfa_crash.txt");
    }
}

TEST_F(StartWithoutDisplay, SecondWyxTeamPutsItsWarningOnStandardErrorAndEndsWithZero) {
  // This process holds the single-instance mutex, as a first WyxTeam would.
  HANDLE first = CreateMutexW(nullptr, FALSE, u"WM_YORLA_WYX_TEAM");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
  const Ended ended = RunWithDisplay("WyxTeam", "", dir_ / "err.txt");
  CloseHandle(first);
  EXPECT_EQ(ended.code, 0) << ended.err;
  EXPECT_NE(ended.err.find("WyxTeam: 提醒：禁止多次运行。: 您已经启动了本程序!\n"), std::string::npos) << ended.err;
}

}  // namespace

// Zenfa as another process: started from the build folder, driven with tools/wmsg, its
// companions and status receiver played by `wmsg listen`. Each test process runs on an X
// server, a window-message folder and a data folder of its own.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/resident_memory.h"
#include "platform/net/net_fixture.h"
#include "zenfa/display/display_harness.h"

extern char** environ;

namespace zenfa_process {

namespace fs = std::filesystem;
using display_harness::WaitFor;

inline std::string Bin(const std::string& name) { return std::string(LUMORA_BIN_DIR) + "/" + name; }

// A child process; killed (SIGTERM, then SIGKILL) when still running at the end.
class Child {
 public:
  Child() = default;
  Child(const std::vector<std::string>& argv, const std::string& outputFile = "") { Start(argv, outputFile); }
  ~Child() { Stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // extraEnv: "NAME=value" entries that replace or add to this process's environment.
  // errorsToo: standard error goes to the output file as well.
  void Start(const std::vector<std::string>& argv, const std::string& outputFile = "",
             const std::vector<std::string>& extraEnv = {}, bool errorsToo = false) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) {
      const std::string_view entry(*e);
      const bool replaced = std::any_of(extraEnv.begin(), extraEnv.end(), [&](const std::string& x) {
        const size_t eq = x.find('=');
        return entry.substr(0, eq + 1) == std::string_view(x).substr(0, eq + 1);
      });
      if (!replaced) env.push_back(*e);
    }
    for (const std::string& x : extraEnv) env.push_back(const_cast<char*>(x.c_str()));
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!outputFile.empty()) {
      posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (errorsToo) posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), env.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  // True when the process ended within the time; its exit code or 128 + signal.
  bool WaitExit(int seconds, int* code) {
    if (pid_ <= 0) return false;
    bool ended = WaitFor(
        [&] {
          int status = 0;
          pid_t r = waitpid(pid_, &status, WNOHANG);
          if (r != pid_) return false;
          status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          pid_ = -1;
          return true;
        },
        seconds);
    if (ended && code) *code = status_;
    return ended;
  }
  bool Running() const { return pid_ > 0; }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (!WaitExit(20, nullptr)) {
      ::kill(pid_, SIGKILL);
      WaitExit(20, nullptr);
    }
  }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// Runs wmsg to its end; its last printed line as JSON (null when none). `env` (variable
// assignments, each followed by a blank) reaches the windows of another window folder.
inline nlohmann::json Wmsg(const std::string& args, const std::string& env = "") {
  const std::string out = media_test::Capture(env + Bin("wmsg") + " " + args);
  size_t end = out.find_last_not_of('\n');
  if (end == std::string::npos) return nullptr;
  size_t begin = out.rfind('\n', end);
  return nlohmann::json::parse(out.substr(begin == std::string::npos ? 0 : begin + 1, end + 1), nullptr, false);
}

constexpr const char* kZenfa = "--class FMTZenfaForm --title ZenfaForm";

// WM_ZENFA_CMD to Zenfa's window; the reply, or -1 when the send failed.
inline long long Command(int code, long long argument = 0, const std::string& env = "") {
  nlohmann::json r = Wmsg(std::string("send ") + kZenfa + " WM_USER+100 " + std::to_string(code) + " " +
                          std::to_string(argument) + " --timeout 20000", env);
  return r.is_object() && r.value("ok", false) ? r["result"].get<long long>() : -1;
}

// WM_COPYDATA with a text; the reply, or -1 (also when no reply came within the time).
inline long long CopyData(int code, const std::string& text, int dwData = 24, int timeoutMs = 20000,
                          const std::string& env = "") {
  const std::string file = (fs::temp_directory_path() / ("zenfa-body-" + std::to_string(::getpid()))).string();
  // UTF-16 without terminator, as senders of the system put it.
  std::u16string wide = Utf8ToUtf16(text);
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(wide.data()), std::streamsize(wide.size() * 2));
  nlohmann::json r = Wmsg(std::string("copydata ") + kZenfa + " --file " + file + " --wparam " + std::to_string(code) +
                          " --dwdata " + std::to_string(dwData) + " --timeout " +
                          std::to_string(timeoutMs), env);
  fs::remove(file);
  return r.is_object() && r.value("ok", false) ? r["result"].get<long long>() : -1;
}

// The window of a class and title, as the layer finds it.
inline bool WindowExists(const char16_t* className, const char16_t* title) {
  return FindWindowW(className, title) != nullptr;
}
inline bool WindowVisible(const char16_t* className, const char16_t* title) {
  HWND w = FindWindowW(className, title);
  return w && IsWindowVisible(w);
}

// A `wmsg listen` window; what it received, one JSON object per line.
class Listener {
 public:
  Listener(const std::string& className, const std::string& title, const std::string& extra = "") {
    file_ = (fs::temp_directory_path() / ("zenfa-listen-" + std::to_string(::getpid()) + "-" + className)).string();
    std::vector<std::string> argv = {Bin("wmsg"), "listen", className, title};
    if (!extra.empty()) argv.push_back(extra);
    child_.Start(argv, file_);
    WaitFor([&] { return !Lines().empty(); });
  }
  ~Listener() {
    child_.Stop();
    fs::remove(file_);
  }
  std::vector<nlohmann::json> Lines() const {
    std::vector<nlohmann::json> lines;
    std::ifstream in(file_);
    std::string line;
    while (std::getline(in, line)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded()) lines.push_back(j);
    }
    return lines;
  }
  // The messages received (the ready line left out).
  std::vector<nlohmann::json> Messages() const {
    std::vector<nlohmann::json> m;
    for (auto& j : Lines())
      if (!j.contains("event")) m.push_back(j);
    return m;
  }
  void Stop() { child_.Stop(); }

 private:
  std::string file_;
  Child child_;
};

// The frames ffmpeg has read so far, from its progress file (0 before the first).
inline long FramesRead(const std::string& progress) {
  std::ifstream in(progress);
  std::string line;
  long frames = 0;
  while (std::getline(in, line))
    if (line.rfind("frame=", 0) == 0) frames = std::atol(line.c_str() + 6);
  return frames;
}

// The data folder of Zenfa for this test process.
inline fs::path DataFolder() {
  const char* root = std::getenv("PROGRAMDATA");
  return fs::path(root ? root : "") / "Lumora" / "Zenfa";
}

// Gives the test process a data folder of its own.
inline void PrivateDataFolder(const std::string& name) {
  fs::path dir = fs::path(LUMORA_BINARY_DIR) / "shell-e2e-data" / (name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  setenv("PROGRAMDATA", dir.c_str(), 1);
}

inline std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The loopback interface made to look like a PCI Ethernet card with a default gateway, so
// that Zenfa finds a LAN address (127.0.0.1) and can make projection codes.
inline void LoopbackLan(const std::string& name, bool carrier = true) {
  using namespace net_fixture;
  fs::path root = fs::path(LUMORA_BINARY_DIR) / "shell-e2e-net" / (name + "-" + std::to_string(::getpid()));
  fs::remove_all(root);
  Device(root / "sys", "pci0000:00/0000:00:03.0", "pci", {{"vendor", "0x8086"}, {"device", "0x100e"}});
  AddNic(root / "sys", {"lo", 1, 1, "52:54:00:12:34:56", "pci0000:00/0000:00:03.0", false, false, true, carrier,
                        "Loopback Ethernet"});
  Put(root / "proc" / "net" / "route",
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "lo\t00000000\t0100007F\t0003\t0\t0\t100\t00000000\t0\t0\t0\n");
  setenv("LUMORA_SYSFS_ROOT", (root / "sys").c_str(), 1);
  setenv("LUMORA_PROCFS_ROOT", (root / "proc").c_str(), 1);
}

// Zenfa started with the given arguments, its window up.
struct Zenfa {
  explicit Zenfa(std::vector<std::string> args = {}) {
    args.insert(args.begin(), Bin("Zenfa"));
    process.Start(args);
  }
  bool Up() { return WaitFor([] { return WindowExists(u"FMTZenfaForm", u"ZenfaForm"); }); }
  Child process;
};

// Zenfa started beside its companion's window, its own window up.
struct Companioned {
  Listener team{"FMTTeamMainForm", "TeamMainForm"};
  Zenfa zenfa;
  bool up = zenfa.Up();
};

}  // namespace zenfa_process

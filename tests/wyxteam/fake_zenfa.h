// A fake Zenfa: tools/wmsg listening as its main window, each message it receives told
// as a short text.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/read_lines.h"
#include "wyxteam/uMainDm.h"

extern char** environ;

inline const std::string kWmsg = std::string(LUMORA_BIN_DIR) + "/wmsg";

// What a fake Zenfa received, one text per message: "push stop", "server on",
// "server off", "is live", "pull stop", "pull <json>", "screens <json>", else the raw
// numbers.
inline std::string Describe(const nlohmann::json& m) {
  unsigned msg = m.value("msg", 0u);
  unsigned long long w = m.value("wParam", 0ull);
  if (msg == WM_ZENFA_CMD) {
    long long l = m.value("lParam", 0ll);
    if (w == ZENFA_CMD_PUSH_STOP) return "push stop";
    if (w == ZENFA_CMD_RTSP_SERVER) return l == 1 ? "server on" : l == 0 ? "server off" : "server " + std::to_string(l);
    if (w == ZENFA_CMD_IS_LIVE) return "is live";
    if (w == ZENFA_CMD_PULL_STOP) return "pull stop";
  }
  if (msg == WM_COPYDATA) {
    std::string text = m.value("text", "");
    // Every text: tag 24 and two bytes a UTF-16 unit, no terminator.
    EXPECT_EQ(m.value("dwData", 0ull), COPYDATA_TAG);
    EXPECT_EQ(m.value("cbData", 0ull), Utf8ToUtf16(text).size() * 2);
    if (w == ZENFA_DATA_PULL_START) return "pull " + text;
    if (w == ZENFA_DATA_SCREENS) return "screens " + text;
  }
  return "message " + std::to_string(msg) + " " + std::to_string(w);
}

// A program run by the test, ended (SIGTERM, then SIGKILL) at the latest with the object.
class ChildProcess {
 public:
  ChildProcess() = default;
  explicit ChildProcess(const std::vector<std::string>& args) { Start(args); }
  ~ChildProcess() { Stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Standard output goes to stdoutFd when one is given. The program ends with the test
  // program's thread that started it, even when the test program crashed: an orphan would
  // keep the test runner's output open.
  void Start(const std::vector<std::string>& args, int stdoutFd = -1) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(127);
      if (stdoutFd >= 0) dup2(stdoutFd, 1);
      execve(argv[0], argv.data(), environ);
      _exit(127);
    }
    EXPECT_GT(pid_, 0) << "cannot start " << args[0];
  }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    bool ended = false;
    for (int i = 0; i < 2000 && !ended; ++i) {
      int st;
      ended = waitpid(pid_, &st, WNOHANG) == pid_;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) {
      kill(pid_, SIGKILL);
      int st;
      while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// A program run by the test whose standard output a thread reads line by line, handing
// each line to onLine (on that thread, without the line end) until the program ends.
// Stop, or the object going, ends the program and the thread.
class LineReadProcess {
 public:
  LineReadProcess(const std::vector<std::string>& args, std::function<void(const std::string&)> onLine)
      : onLine_(std::move(onLine)) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    process_.Start(args, fds[1]);
    close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] { Read(fd); });
  }
  ~LineReadProcess() { Stop(); }
  void Stop() {
    process_.Stop();
    if (reader_.joinable()) reader_.join();
  }

 private:
  void Read(int fd) {
    ReadLines(fd, onLine_);
    close(fd);
  }
  std::function<void(const std::string&)> onLine_;
  ChildProcess process_;
  std::thread reader_;
};

// tools/wmsg listening as a window of another program (its class, title and wmsg's own
// flags), its output read by a thread. Each message it receives is handed, as its JSON
// line, to keep on that thread under the lock: what keep returns is queued for Next,
// nothing is queued where it returns nothing. The constructor returns once the window is
// up; Stop, or the object going, ends the process and its window.
template <class T>
class WmsgWindow {
 public:
  using Keep = std::function<std::optional<T>(const nlohmann::json& message)>;
  WmsgWindow(const std::string& className, const std::string& title, const std::vector<std::string>& flags,
             Keep keep)
      : keep_(std::move(keep)) {
    std::vector<std::string> args = {kWmsg, "listen", className, title};
    args.insert(args.end(), flags.begin(), flags.end());
    process_ = std::make_unique<LineReadProcess>(args, [this](const std::string& line) { Take(line); });
    EXPECT_TRUE(Wait([&] { return ready_; })) << className << " did not come up";
  }
  ~WmsgWindow() { Stop(); }
  void Stop() { process_->Stop(); }
  // The next message kept, or nothing after the time-out.
  std::optional<T> Next(int timeoutMs) {
    std::unique_lock<std::mutex> l(m_);
    if (!cv_.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return !messages_.empty(); })) return {};
    T m = std::move(messages_.front());
    messages_.erase(messages_.begin());
    return m;
  }
  // Waits for pred, called under the lock each time a message came.
  template <class Pred>
  bool Wait(Pred pred, int timeoutMs = 30000) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, std::chrono::milliseconds(timeoutMs), pred);
  }

 private:
  void Take(const std::string& line) {
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    std::lock_guard<std::mutex> g(m_);
    if (j.contains("event")) {
      ready_ = true;
    } else if (std::optional<T> kept = keep_(j)) {
      messages_.push_back(std::move(*kept));
    }
    cv_.notify_all();
  }

  Keep keep_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<T> messages_;
  bool ready_ = false;
  std::unique_ptr<LineReadProcess> process_;  // last: its reader goes before what it fills
};

// tools/wmsg listening as Zenfa's main window (or as another program's window), each
// message told as Describe tells it.
class FakeZenfa {
 public:
  explicit FakeZenfa(std::vector<std::string> flags = {"--reply", "1"}, const std::string& className = "FMTZenfaForm",
                     const std::string& title = "ZenfaForm")
      : window_(className, title, flags, [this](const nlohmann::json& m) -> std::optional<std::string> {
          std::string s = Describe(m);
          if (s != "is live") return s;
          ++liveChecks_;
          return {};
        }) {}
  // Ends the process; its window goes with it.
  void Stop() { window_.Stop(); }
  // The next message other than the live check (counted apart: it comes 3 s after its
  // status, whenever that is), or "" after the time-out.
  std::string Next(int timeoutMs = 30000) { return window_.Next(timeoutMs).value_or(""); }
  // Every message up to the given one, which is consumed too.
  std::vector<std::string> Until(const std::string& last) {
    std::vector<std::string> got;
    for (;;) {
      std::string s = Next();
      if (s.empty()) {
        ADD_FAILURE() << "no \"" << last.substr(0, 100) << "\" after " << ::testing::PrintToString(got);
        return got;
      }
      if (s == last) return got;
      got.push_back(s);
    }
  }
  bool LiveChecksReach(int n) {
    return window_.Wait([&] { return liveChecks_ >= n; });
  }
  int LiveChecks() { return liveChecks_; }

 private:
  std::atomic<int> liveChecks_ = 0;  // counted by the window's reader, before it wakes waiters
  WmsgWindow<std::string> window_;   // last: its reader counts into what is above
};

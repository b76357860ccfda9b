// Drives tools/classroom-host from a test: starts it with /usr/bin/python3, sends its
// commands and waits for its events (JSON lines over pipes).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/read_lines.h"

// team_test.proto compiled by protoc for Python (the host's --pb2 folder) into a fresh
// folder of the build folder, removed with the object.
class TeamSchemaPb2 {
 public:
  explicit TeamSchemaPb2(const std::string& prefix) {
    std::string tmpl = std::string(LUMORA_BINARY_DIR) + "/" + prefix + "-XXXXXX";
    if (!mkdtemp(tmpl.data())) {
      ADD_FAILURE() << "mkdtemp " << tmpl;
      return;
    }
    dir_ = tmpl;
    std::string cmd = "protoc -I" LUMORA_SOURCE_DIR "/tests/wyxteam --python_out=" + dir_ + " team_test.proto";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  ~TeamSchemaPb2() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
};

class ClassroomHost {
 public:
  using json = nlohmann::json;

  ClassroomHost(const std::string& pb2Dir, const std::vector<std::string>& flags) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> args = {"/usr/bin/python3", LUMORA_SOURCE_DIR "/tools/classroom-host/classroom_host.py",
                                     "--pb2", pb2Dir};
    args.insert(args.end(), flags.begin(), flags.end());
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    toHost_ = in[1];
    fromHost_ = out[0];
    reader_ = std::thread([this] { ReadEvents(); });
    json e = WaitFor([](const json& v) { return v["event"] == "listening"; });
    port_ = e.value("port", 0);
  }

  ~ClassroomHost() {
    Send({{"op", "quit"}});
    close(toHost_);
    int status = 0;
    for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    reader_.join();
    close(fromHost_);
  }

  int Port() const { return port_; }

  // Sends a command and waits (at most the time-out) until the host has carried it out;
  // other events stay queued (the client may answer before the host reports the command done). Returns
  // the host's "done" event (null when it never came).
  json Do(json c, int timeoutSeconds = 30) {
    c["id"] = ++nextId_;
    int id = nextId_;
    Send(c);
    std::unique_lock<std::mutex> l(m_);
    json doneEvent;
    bool done = cv_.wait_for(l, std::chrono::seconds(timeoutSeconds), [&] {
      for (auto it = events_.begin(); it != events_.end(); ++it)
        if ((*it)["event"] == "done" && (*it)["id"] == id) {
          doneEvent = std::move(*it);
          events_.erase(it);
          return true;
        }
      return ended_;
    });
    EXPECT_TRUE(done) << "the classroom host did not carry out " << c.dump().substr(0, 200);
    return doneEvent;
  }

  // The next event (in order) that matches; events before it are passed over. Fails the
  // test and returns null after the time-out.
  json WaitFor(const std::function<bool(const json&)>& match, int timeoutMs = 30000) {
    std::unique_lock<std::mutex> l(m_);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      while (!events_.empty()) {
        json e = std::move(events_.front());
        events_.pop_front();
        if (match(e)) return e;
      }
      if (ended_ || cv_.wait_until(l, deadline) == std::cv_status::timeout) {
        if (events_.empty()) {
          ADD_FAILURE() << "the classroom host sent no such event";
          return json();
        }
      }
    }
  }
  json NextFrame(int timeoutMs = 30000) {
    return WaitFor([](const json& v) { return v["event"] == "frame"; }, timeoutMs);
  }
  json NextFrameOf(int cmd, int timeoutMs = 30000) {
    return WaitFor([cmd](const json& v) { return v["event"] == "frame" && v["cmd"] == cmd; }, timeoutMs);
  }
  // Whether a frame arrives within the time (frames before it are consumed).
  bool FrameWithin(int timeoutMs) {
    std::unique_lock<std::mutex> l(m_);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      for (auto& e : events_)
        if (e["event"] == "frame") return true;
      if (cv_.wait_until(l, deadline) == std::cv_status::timeout) return false;
    }
  }

 private:
  void Send(const json& c) {
    std::string line = c.dump() + "\n";
    ssize_t n = write(toHost_, line.data(), line.size());
    (void)n;
  }
  void ReadEvents() {
    ReadLines(fromHost_, [this](const std::string& line) {
      json e = json::parse(line, nullptr, false);
      std::lock_guard<std::mutex> g(m_);
      events_.push_back(std::move(e));
      cv_.notify_all();
    });
    std::lock_guard<std::mutex> g(m_);
    ended_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int toHost_ = -1, fromHost_ = -1, port_ = 0, nextId_ = 0;
  std::thread reader_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<json> events_;
  bool ended_ = false;
};

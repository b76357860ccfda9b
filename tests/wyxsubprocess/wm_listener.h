// tools/wmsg listening as a window of another program; every message it receives kept
// as its JSON line.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "wyxteam/fake_zenfa.h"

class WmListener {
 public:
  WmListener(const std::string& className, const std::string& title, std::vector<std::string> flags = {}) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> args = {kWmsg, "listen", className, title};
    args.insert(args.end(), flags.begin(), flags.end());
    process_.Start(args, fds[1]);
    close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] { Read(fd); });
    std::unique_lock<std::mutex> l(m_);
    EXPECT_TRUE(cv_.wait_for(l, std::chrono::seconds(30), [&] { return ready_; })) << className << " did not come up";
  }
  ~WmListener() {
    process_.Stop();
    reader_.join();
  }
  // The next message, or a null JSON after the time-out.
  nlohmann::json Next(int timeoutMs = 20000) {
    std::unique_lock<std::mutex> l(m_);
    if (!cv_.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return !messages_.empty(); })) return nullptr;
    nlohmann::json j = messages_.front();
    messages_.erase(messages_.begin());
    return j;
  }
  size_t Pending() {
    std::lock_guard<std::mutex> g(m_);
    return messages_.size();
  }

 private:
  void Read(int fd) {
    std::string buf;
    char chunk[65536];
    for (;;) {
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, size_t(n));
      for (size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
        nlohmann::json j = nlohmann::json::parse(buf.substr(0, nl), nullptr, false);
        buf.erase(0, nl + 1);
        std::lock_guard<std::mutex> g(m_);
        if (j.contains("event"))
          ready_ = true;
        else
          messages_.push_back(std::move(j));
        cv_.notify_all();
      }
    }
    close(fd);
  }
  ChildProcess process_;
  std::thread reader_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<nlohmann::json> messages_;
  bool ready_ = false;
};

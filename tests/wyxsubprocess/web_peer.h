// web_peer.py serving a folder over HTTP or HTTPS on 127.0.0.1 for a test: its port, and
// the paths it was asked for.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "wyxteam/fake_zenfa.h"

class WebPeer {
 public:
  WebPeer(const std::string& root, bool tls, int port = 0) : tls_(tls) {
    std::vector<std::string> args = {"/usr/bin/python3", std::string(LUMORA_SOURCE_DIR) + "/tests/wyxsubprocess/web_peer.py",
                                     "--root", root, "--port", std::to_string(port)};
    if (tls) args.push_back("--tls");
    process_ = std::make_unique<LineReadProcess>(args, [this](const std::string& line) { Take(line); });
    std::unique_lock<std::mutex> l(m_);
    EXPECT_TRUE(cv_.wait_for(l, std::chrono::seconds(30), [&] { return port_ > 0; })) << "web_peer.py did not listen";
  }
  int Port() const { return port_; }
  // "scheme://127.0.0.1:port" (or another host name for the same server).
  std::string Origin(const std::string& host = "127.0.0.1") const {
    return std::string(tls_ ? "https" : "http") + "://" + host + ":" + std::to_string(port_);
  }
  // The paths asked for so far, in order.
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> g(m_);
    return requests_;
  }

 private:
  void Take(const std::string& line) {
    std::lock_guard<std::mutex> g(m_);
    if (port_ == 0)
      port_ = std::atoi(line.c_str());
    else if (line.rfind("GET ", 0) == 0)
      requests_.push_back(line.substr(4));
    cv_.notify_all();
  }
  const bool tls_;
  std::mutex m_;
  std::condition_variable cv_;
  std::atomic<int> port_{0};
  std::vector<std::string> requests_;
  std::unique_ptr<LineReadProcess> process_;  // last: its reader goes before what it fills
};

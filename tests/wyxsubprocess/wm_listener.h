// tools/wmsg listening as a window of another program; every message it receives kept
// as its JSON line.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "wyxteam/fake_zenfa.h"

class WmListener {
 public:
  WmListener(const std::string& className, const std::string& title, std::vector<std::string> flags = {}) {
    std::vector<std::string> args = {kWmsg, "listen", className, title};
    args.insert(args.end(), flags.begin(), flags.end());
    process_ = std::make_unique<LineReadProcess>(args, [this](const std::string& line) { Take(line); });
    std::unique_lock<std::mutex> l(m_);
    EXPECT_TRUE(cv_.wait_for(l, std::chrono::seconds(30), [&] { return ready_; })) << className << " did not come up";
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
  void Take(const std::string& line) {
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    std::lock_guard<std::mutex> g(m_);
    if (j.contains("event"))
      ready_ = true;
    else
      messages_.push_back(std::move(j));
    cv_.notify_all();
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<nlohmann::json> messages_;
  bool ready_ = false;
  std::unique_ptr<LineReadProcess> process_;  // last: its reader goes before what it fills
};

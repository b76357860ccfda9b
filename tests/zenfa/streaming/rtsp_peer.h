// A server of the tests as a child process: the GStreamer RTSP server (rtsp_peer.py), the
// RTSP server that misbehaves (misbehaving_rtsp_server.py) or the name server that keeps
// its answers (silent_nameserver.py).
#pragma once

#include <signal.h>

#include <memory>
#include <regex>
#include <string>

#include "zenfa/streaming/streaming_test_util.h"

namespace streaming_test {

class RtspPeer {
 public:
  explicit RtspPeer(const std::string& args = "", const std::string& script = "rtsp_peer.py") {
    child_ = std::make_unique<Child>("exec /usr/bin/python3 " LUMORA_SOURCE_DIR "/tests/zenfa/streaming/" + script +
                                     " " + args);
    if (!child_->WaitOutput(" END\n", 60)) return;
    std::smatch m;
    const std::string out = child_->output();
    if (std::regex_search(out, m, std::regex("LISTENING port=(\\d+) pid=(\\d+) END"))) {
      port_ = std::stoi(m[1]);
      pid_ = std::stoi(m[2]);
    }
  }
  int port() const { return port_; }
  // Waits for a text in what the server printed.
  bool WaitOutput(const std::string& text, double seconds) { return child_->WaitOutput(text, seconds); }
  void Signal(int signal) const {
    if (pid_ > 0) ::kill(pid_, signal);
  }
  void Kill() { child_->Kill(); }
  // What the server has printed so far.
  std::string Output() {
    child_->WaitOutput("\n(never printed)\n", 0.2);
    return child_->output();
  }
  // How often `text` has appeared in the server's output so far.
  size_t Count(const std::string& text) {
    child_->WaitOutput("\n(never printed)\n", 0.2);
    size_t n = 0;
    for (size_t at = child_->output().find(text); at != std::string::npos; at = child_->output().find(text, at + 1))
      ++n;
    return n;
  }
  ~RtspPeer() { Signal(SIGCONT); }

 private:
  std::unique_ptr<Child> child_;
  int pid_ = 0;
  int port_ = 0;
};

}  // namespace streaming_test

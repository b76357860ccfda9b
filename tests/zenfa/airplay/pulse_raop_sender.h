// PulseAudio's RAOP sink as a test peer: a private daemon (its own runtime folder, no
// default script) whose sink streams to a RAOP server, fed a tone by sox and pacat.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "zenfa/media_test_util.h"

namespace pulse_raop {

// A program run through sh in a process group of its own, its output to a file; ended
// (SIGTERM to the group, then SIGKILL) and reaped by the destructor.
class Child {
 public:
  Child(const std::string& command, const std::string& log) {
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      execl("/bin/sh", "sh", "-c", (command + " >" + log + " 2>&1").c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ::kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // The process started (the program itself when the command begins with exec).
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// A private PulseAudio with a RAOP sink pointed at the server.
class PulseSender {
 public:
  PulseSender(unsigned short port, const std::string& protocol) {
    dir_ = media_test::FixtureDir("raop_pulse_" + std::to_string(getpid()));
    std::string args = "server=127.0.0.1:" + std::to_string(port) + " sink_name=raoptest protocol=" + protocol +
                       " encryption=none codec=ALAC";
    env_ = "env XDG_RUNTIME_DIR=" + dir_ + " HOME=" + dir_ + " PULSE_SERVER=unix:" + dir_ + "/pulse/native ";
    // Each daemon a log of its own: a crashed one's stays beside the one that replaced it.
    static int made = 0;
    log_ = dir_ + "/../pulse_" + std::to_string(getpid()) + "_" + std::to_string(made++) + ".log";
    // exec: the daemon itself gets the group's SIGTERM and unloads its sink (a TEARDOWN).
    daemon_ = std::make_unique<Child>(
        "exec " + env_ + "pulseaudio -n -L module-native-protocol-unix -L \"module-raop-sink " + args +
            "\" --daemonize=no --exit-idle-time=-1 --disable-shm --log-target=stderr --log-level=info",
        log_);
  }
  // True when the sink's own thread failed one of its assertions and the daemon aborted.
  bool SinkAborted() const {
    std::ifstream in(log_);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.find("raop-sink.c: Assertion") != std::string::npos;
  }
  // Suspends the sink, which ends its session with TEARDOWN.
  void Suspend() { media_test::Shell(env_ + "pactl suspend-sink raoptest 1"); }
  ~PulseSender() {
    daemon_.reset();
    // Never throws: a client of the daemon still ending can add a file while the folder
    // is removed ("Directory not empty"), and a throw here ends the whole test program,
    // leaving its Zenfa running with the runner's output pipe.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // Plays a tone of `seconds` seconds into the sink; true when pacat played it all.
  bool PlayTone(int seconds) {
    // The sink exists once the daemon answers for it.
    bool ready = false;
    for (int i = 0; i < 200 && !ready; ++i) {
      ready = media_test::Capture(env_ + "pactl list short sinks 2>/dev/null").find("raoptest") != std::string::npos;
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!ready) return false;
    return media_test::Shell("timeout 30 sh -c 'sox -n -r 44100 -c 2 -b 16 -t raw - synth " + std::to_string(seconds) +
                             " sine 440 2>/dev/null | " + env_ +
                             "pacat --raw -d raoptest --rate=44100 --channels=2 --format=s16le'") == 0;
  }

 private:
  std::string dir_, env_, log_;
  std::unique_ptr<Child> daemon_;
};

}  // namespace pulse_raop

// An X server of the test process's own (also of the benchmarks, and of scripts/test
// through tools/private-xvfb).
//
// Its display number is chosen here, far above the ones X servers pick for themselves
// (-displayfd alone takes the lowest number whose abstract socket is free in the server's
// own network namespace): a server of another network namespace on this machine, say
// another test run's, sees none of our abstract sockets. A process of the test that runs
// in a network namespace of its own (or in a sandbox) reaches the server only through its
// socket file in /tmp/.X11-unix, so the number must be ours alone: the server is given
// no -displayfd, with which it takes no lock file and replaces the socket file of a
// server of another namespace that has the same number. Without it the server takes
// /tmp/.X<n>-lock first and ends at once when another server holds it; another number
// is tried then. It is ready once its lock file names it and its socket file answers.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace private_xvfb {

// Whether the lock file of the display number names the process.
inline bool LockedBy(int number, pid_t server) {
  std::ifstream lock("/tmp/.X" + std::to_string(number) + "-lock");
  long pid = 0;
  return lock >> pid && pid == server;
}

// Whether the socket file of the display number takes a connection.
inline bool Answers(int number) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "/tmp/.X11-unix/X%d", number);
  const bool answered = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return answered;
}

// Starts Xvfb with the screen ("1920x1080x24"); the display number (":" not included)
// once it is ready, its process in *pid, or "" when no server could be started.
// `launcher` (a program and its arguments) runs first and becomes the server in the same
// process (exec), as `unshare --ipc --` does.
inline std::string Start(const std::string& screen, pid_t* pid, const std::vector<std::string>& launcher = {}) {
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> numbers(300, 899);
  for (int attempt = 0; attempt < 40; ++attempt) {
    const int number = numbers(random);
    const std::string display = ":" + std::to_string(number);
    std::vector<const char*> argv;
    for (const std::string& word : launcher) argv.push_back(word.c_str());
    for (const char* word : {"Xvfb", display.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp", "-noreset"})
      argv.push_back(word);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t child = -1;
    const bool started =
        posix_spawnp(&child, argv[0], &actions, nullptr, const_cast<char**>(argv.data()), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    if (!started) return "";
    // Ready, or ended (the number is another server's), or silent for a minute (ended here).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool ended = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(child, nullptr, WNOHANG) == child) {
        ended = true;
        break;
      }
      if (LockedBy(number, child) && Answers(number)) {
        *pid = child;
        return std::to_string(number);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) {
      kill(child, SIGTERM);
      waitpid(child, nullptr, 0);
    }
  }
  return "";
}

// Ends a server Start started.
inline void Stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

}  // namespace private_xvfb

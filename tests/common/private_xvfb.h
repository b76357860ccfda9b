// An X server of the test process's own (also of the benchmarks, and of scripts/test
// through tools/private-xvfb).
//
// Its display number is chosen here, far above the ones X servers pick for themselves
// (-displayfd alone takes the lowest number whose abstract socket is free in the server's
// own network namespace): a server of another network namespace on this machine, say
// another test run's, sees none of our abstract sockets, takes the same low number and
// replaces our socket file in /tmp/.X11-unix. A process of the test that runs in a
// network namespace of its own (or in a sandbox) reaches the server only through that
// file. Given a number, the server takes its lock file first and ends at once when another
// server holds it; another number is tried then.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>

extern char** environ;

namespace private_xvfb {

// Starts Xvfb with the screen ("1920x1080x24"); the display number (":" not included)
// once it is ready, its process in *pid, or "" when no server could be started.
inline std::string Start(const std::string& screen, pid_t* pid) {
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> numbers(300, 899);
  for (int attempt = 0; attempt < 40; ++attempt) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return "";
    const std::string display = ":" + std::to_string(numbers(random));
    const char* argv[] = {"Xvfb", display.c_str(), "-displayfd", "3", "-screen", "0", screen.c_str(),
                          "-nolisten", "tcp", "-noreset", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t child = -1;
    const bool started =
        posix_spawnp(&child, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(ready[1]);
    std::string number;
    char c = 0;
    // The number once the server listens; nothing (the pipe's end) when it gave up. A
    // server that says neither within a minute is ended and counts as given up.
    pollfd wait{ready[0], POLLIN, 0};
    while (started && poll(&wait, 1, 60000) == 1 && read(ready[0], &c, 1) == 1 && c != '\n') number += c;
    close(ready[0]);
    if (!started) return "";
    if (!number.empty() && c == '\n') {
      *pid = child;
      return number;
    }
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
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

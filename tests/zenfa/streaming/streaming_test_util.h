// Helpers of the streaming tests: the modules' log files, loopback sockets, counting this
// process's threads and descriptors, and waiting for a condition without fixed sleeps.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/poll_until.h"

namespace streaming_test {

std::string LogPath(const std::string& name);

inline std::vector<std::string> LogLines(const std::string& name) {
  std::vector<std::string> lines;
  std::ifstream f(LogPath(name));
  for (std::string line; std::getline(f, line);) lines.push_back(line);
  return lines;
}

inline void ClearLog(const std::string& name) { std::filesystem::remove(LogPath(name)); }

inline bool LogHas(const std::string& name, const std::string& text) {
  for (const std::string& l : LogLines(name))
    if (l.find(text) != std::string::npos) return true;
  return false;
}

inline int LogCount(const std::string& name, const std::string& text) {
  int n = 0;
  for (const std::string& l : LogLines(name))
    if (l.find(text) != std::string::npos) ++n;
  return n;
}

// Polls `done` every 20 ms until it holds or `seconds` pass.
inline bool WaitFor(const std::function<bool()>& done, double seconds) {
  return test_poll::PollUntil(done, std::chrono::duration<double>(seconds), std::chrono::milliseconds(20));
}

inline size_t CountEntries(const char* dir) {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}
inline size_t ThreadCount() { return CountEntries("/proc/self/task"); }
inline size_t FdCount() { return CountEntries("/proc/self/fd"); }

// A TCP listener on 127.0.0.1; port 0 picks a free one. -1 when the bind fails.
inline int Listen(int port, int* boundPort = nullptr, bool reuse = true) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  if (reuse) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0) {
    close(fd);
    return -1;
  }
  if (boundPort) {
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *boundPort = ntohs(a.sin_port);
  }
  return fd;
}

// A TCP socket listens on `port` (IPv4 or IPv6), as the kernel's tables say.
inline bool IsListening(int port) {
  char want[8];
  std::snprintf(want, sizeof want, ":%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream f(table);
    for (std::string line; std::getline(f, line);) {
      // "sl local_address rem_address st ...": the local port ends the second field; 0A is LISTEN.
      std::istringstream fields(line);
      std::string sl, local, remote, state;
      fields >> sl >> local >> remote >> state;
      if (local.size() > 5 && local.compare(local.size() - 5, 5, want) == 0 && state == "0A") return true;
    }
  }
  return false;
}

inline int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline bool SendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads until `text` has arrived, the peer closes, or `seconds` pass. What was read.
inline std::string ReadUntil(int fd, const std::string& text, double seconds) {
  std::string got;
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  char buf[8192];
  while (got.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// True when the peer closes the connection within `seconds` (data before the close is
// read and dropped).
inline bool ClosedWithin(int fd, double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
}

// What the peer sends until it closes the connection (`closed` set) or is silent for
// `quiet` seconds.
inline std::string ReadUntilQuiet(int fd, double quiet, bool* closed) {
  std::string got;
  char buf[4096];
  *closed = false;
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, static_cast<int>(quiet * 1000)) > 0) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      *closed = true;
      break;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

}  // namespace streaming_test

#include <signal.h>
#include <sys/wait.h>

namespace streaming_test {

// A program run through sh with its standard output (and error) on a pipe; killed and
// reaped by the destructor.
class Child {
 public:
  explicit Child(const std::string& command) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      dup2(fds[1], 1);
      dup2(fds[1], 2);
      execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    out_ = fds[0];
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    Kill();
    if (out_ >= 0) close(out_);
  }
  // Reads output until `text` appears or `seconds` pass.
  bool WaitOutput(const std::string& text, double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    char buf[4096];
    while (output_.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return output_.find(text) != std::string::npos;
      output_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // Waits for the program to end by itself; its exit status, or -1 after `seconds`.
  int Wait(double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    char buf[4096];
    for (;;) {
      int status = 0;
      if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() > end) return -1;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 50) > 0) {
        ssize_t n = read(out_, buf, sizeof buf);
        if (n > 0) output_.append(buf, static_cast<size_t>(n));
      }
    }
  }
  void Kill() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  const std::string& output() const { return output_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
};

}  // namespace streaming_test

// A Miracast transmitter for tests: the control connection to a sink of the simulated
// receiver service, and ffmpeg sending H.264 in MPEG-TS over RTP on loopback.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/poll_until.h"
#include "winrt/miracast_wire.h"

namespace castiva_test {

// Polls cond until it holds or the time is up; true when it held.
inline bool WaitFor(const std::function<bool()>& cond, int ms = 20000) {
  return test_poll::PollUntil(cond, std::chrono::milliseconds(ms), std::chrono::milliseconds(5));
}

// The control connection: Connect sends raw bytes and returns the sink's first answer
// line ("" when it closed without one).
class Control {
 public:
  ~Control() { Close(); }
  bool Open(const std::string& sink) { return OpenPath(miracast_wire::SinkSocketPath(sink)); }
  // The sink's control socket by its path.
  bool OpenPath(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    return connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  std::string Send(const std::string& bytes) {
    if (send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != ssize_t(bytes.size())) return "";
    std::string answer;
    char c;
    while (answer.find('\n') == std::string::npos && recv(fd_, &c, 1, 0) == 1) answer.push_back(c);
    return answer;
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // True when the sink has closed the connection (without a word).
  bool ClosedBySink() const {
    char c;
    return fd_ >= 0 && recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }

 private:
  int fd_ = -1;
};

// An ffmpeg child process; Stop ends it.
class Ffmpeg {
 public:
  ~Ffmpeg() { Stop(); }
  void Start(const std::vector<std::string>& args) {
    Stop();
    std::vector<std::string> all = {"ffmpeg", "-nostdin", "-loglevel", "error"};
    all.insert(all.end(), args.begin(), args.end());
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp("ffmpeg", argv.data());
      _exit(127);
    }
  }
  // Waits for a run with an end of its own; its exit status.
  int Wait() {
    int status = -1;
    if (pid_ > 0) waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// ffmpeg's arguments for a transmitter's live stream: its moving test picture at 30
// frames a second, H.264 in MPEG-TS over RTP to the given port on loopback, for the given
// time (empty: endless), sent from the given local address (empty: the one the system
// chooses) to the given one.
inline std::vector<std::string> LiveSource(int port, const std::string& size = "1280x720",
                                           const std::string& seconds = "", const std::string& from = "",
                                           const std::string& to = "127.0.0.1") {
  std::vector<std::string> a = {"-re", "-f", "lavfi", "-i", "testsrc2=s=" + size + ":r=30"};
  if (!seconds.empty()) a.insert(a.end(), {"-t", seconds});
  for (const char* s : {"-an", "-c:v", "libx264", "-tune", "zerolatency", "-pix_fmt", "yuv420p", "-g", "30", "-f",
                        "rtp_mpegts"})
    a.push_back(s);
  a.push_back("rtp://" + to + ":" + std::to_string(port) + (from.empty() ? "" : "?localaddr=" + from));
  return a;
}

// RTP packets of the stream's type whose payload is no MPEG-TS, sent to a port until
// `done` holds (the receiver gives up on such a stream after a few MiB) or 10,000 went.
inline void SendNoise(int port, const std::function<bool()>& done) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  uint32_t seed = 12345;
  for (int i = 0; i < 10000 && !done(); i++) {
    uint8_t packet[1328] = {0x80, 33};
    packet[2] = uint8_t(i >> 8);
    packet[3] = uint8_t(i);
    for (size_t k = 12; k < sizeof packet; k++) packet[k] = uint8_t((seed = seed * 1103515245u + 12345u) >> 16);
    sendto(s, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (i % 10 == 9) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // paced as a sender would
  }
  close(s);
}

// A transmitter: hello, then its stream.
class Transmitter {
 public:
  // Connects; "OK\n" on success.
  std::string Connect(const std::string& sink, const std::string& name, const std::string& mac = "02:00:00:00:00:07") {
    return ConnectTo(miracast_wire::SinkSocketPath(sink), name, mac);
  }
  // Connects to the control socket at a path.
  std::string ConnectTo(const std::string& path, const std::string& name, const std::string& mac = "02:00:00:00:00:07") {
    port = miracast_wire::FreeLoopbackUdpPort();
    miracast_wire::Hello hello;
    hello.name = name;
    hello.mac = mac;
    hello.rtpHost = host;
    hello.rtpPort = uint16_t(port);
    if (!control.OpenPath(path)) return "";
    return control.Send(miracast_wire::FormatHello(hello));
  }
  void Stream(const std::string& size = "1280x720", const std::string& seconds = "") {
    ffmpeg.Start(LiveSource(port, size, seconds, "", host));
  }
  void Disconnect() {
    ffmpeg.Stop();
    control.Close();
  }

  std::string host = "127.0.0.1";  // where its stream is sent
  int port = -1;
  Control control;
  Ffmpeg ffmpeg;
};

}  // namespace castiva_test

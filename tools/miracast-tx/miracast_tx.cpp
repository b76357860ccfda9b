// miracast-tx: connects to the sink advertised under a name, says who it is and where
// its stream goes, then has ffmpeg send H.264 in MPEG-TS over RTP there. The connection
// ends when ffmpeg ends (or, with --hold, when standard input closes).
//
//   miracast-tx --sink NAME [--name TEXT] [--mac AA:BB:CC:DD:EE:FF] [--port P] [--hold]
//               [--size WxH] [--seconds S] [-- ffmpeg input arguments...]
//
// Without input arguments the source is `-f lavfi -i testsrc2=s=WxH:r=30` (1280x720).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "winrt/miracast_wire.h"

namespace {

// Bad or missing arguments end with status 2 from here, while --help calls it only for the text
// and exits 0.
int Usage() {
  std::fprintf(stderr,
               "usage: miracast-tx --sink NAME [--name TEXT] [--mac ADDRESS] [--port P] [--hold]\n"
               "                   [--size WxH] [--seconds S] [-- ffmpeg input arguments...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string sink, size = "1280x720", seconds;
  bool haveSink = false, hold = false;
  miracast_wire::Hello hello;
  hello.rtpHost = "127.0.0.1";
  hello.mac = "02:00:00:00:00:01";
  int port = 0;
  std::vector<std::string> input;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // Takes the following argument as the value and moves i past it; with nothing left it yields
    // nullptr, so a flag missing its value falls to the final branch and ends with usage.
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--help") {
      Usage();
      return 0;
    } else if (a == "--") {
      // Everything after "--" goes to ffmpeg unchanged as its input arguments, and since i reaches
      // argc this also ends option parsing.
      for (i++; i < argc; i++) input.push_back(argv[i]);
    } else if (a == "--hold") {
      hold = true;
    } else if ((a == "--sink" || a == "--name" || a == "--mac" || a == "--port" || a == "--size" ||
                a == "--seconds") &&
               (v = next())) {
      if (a == "--sink") sink = v, haveSink = true;
      if (a == "--name") hello.name = v;
      if (a == "--mac") hello.mac = v;
      // A value that is not a number gives 0 here, so a free loopback UDP port is chosen below
      // instead.
      if (a == "--port") port = std::atoi(v);
      if (a == "--size") size = v;
      if (a == "--seconds") seconds = v;
    } else {
      return Usage();
    }
  }
  if (!haveSink) return Usage();
  if (port <= 0) port = miracast_wire::FreeLoopbackUdpPort();
  // A chosen port such as --port 70000 passes the first check but is rejected here, so the cast to
  // uint16_t below cannot wrap.
  if (port <= 0 || port > 65535) {
    std::fprintf(stderr, "miracast-tx: no UDP port\n");
    return 1;
  }
  hello.rtpPort = uint16_t(port);

  const std::string path = miracast_wire::SinkSocketPath(sink);
  int control = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (control < 0 || connect(control, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::fprintf(stderr, "miracast-tx: no sink \"%s\" is advertised (%s)\n", sink.c_str(), path.c_str());
    return 1;
  }
  const std::string text = miracast_wire::FormatHello(hello);
  // MSG_NOSIGNAL makes a closed peer show up as a short or failed send rather than a SIGPIPE that
  // would end the process.
  if (send(control, text.data(), text.size(), MSG_NOSIGNAL) != ssize_t(text.size())) {
    std::fprintf(stderr, "miracast-tx: the sink closed the connection\n");
    return 1;
  }
  char answer[256] = {};
  size_t got = 0;
  // Reads until a newline arrives or 255 bytes are in; the last byte stays zero, so strchr and
  // strncmp always see a terminated string.
  while (got < sizeof answer - 1 && !std::strchr(answer, '\n')) {
    ssize_t n = recv(control, answer + got, sizeof answer - 1 - got, 0);
    if (n <= 0) break;
    got += size_t(n);
  }
  // Only a reply that begins with "OK\n" is accepted; an empty read leaves answer empty and is
  // reported as no answer.
  if (std::strncmp(answer, "OK\n", 3) != 0) {
    std::fprintf(stderr, "miracast-tx: refused: %s\n", got ? answer : "(no answer)\n");
    return 1;
  }
  // Flushed so that a program reading this output through a pipe sees the line before ffmpeg
  // starts.
  std::printf("connected: RTP to 127.0.0.1:%d\n", port);
  std::fflush(stdout);

  std::vector<std::string> args = {"ffmpeg", "-nostdin", "-loglevel", "error", "-re"};
  if (input.empty()) input = {"-f", "lavfi", "-i", "testsrc2=s=" + size + ":r=30"};
  args.insert(args.end(), input.begin(), input.end());
  // Placed after the input, -t limits the length of the output.
  if (!seconds.empty()) args.insert(args.end(), {"-t", seconds});
  for (const char* a : {"-an", "-c:v", "libx264", "-tune", "zerolatency", "-pix_fmt", "yuv420p", "-g", "30", "-f",
                        "rtp_mpegts"})
    args.push_back(a);
  args.push_back("rtp://127.0.0.1:" + std::to_string(port));
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  pid_t child = fork();
  if (child == 0) {
    // The child drops its copy of the control socket, so the connection stays open only as long as
    // this process holds it.
    close(control);
    execvp("ffmpeg", cargs.data());
    _exit(127);
  }
  int status = 0;
  if (child > 0) waitpid(child, &status, 0);
  // With --hold, the connection stays open after ffmpeg ends, until standard input reaches end of
  // file.
  if (hold) {
    char c;
    while (read(0, &c, 1) > 0) {
    }
  }
  close(control);
  // The exit status is ffmpeg's own (127 if it could not be run); a failed fork or a child ended
  // by a signal gives 1.
  return child > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

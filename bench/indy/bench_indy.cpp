// Receiving 100 MiB of file data into a file stream through the TCP client, against a
// plain recv loop that writes the same file, on loopback in the same run. The client
// must move data in large pieces (no per-byte reads): goal within 1.2x of the plain loop.
#include "../ratio.h"
#include "indy/IdTCPClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// 100 MiB, 104,857,600 bytes per transfer, a hundred of the sender's 1 MiB chunks.
constexpr int64_t kTransfer = 100LL << 20;

// Sends kTransfer bytes each time the client sends a 4-byte request.
class Sender {
 public:
  // Binds loopback port 0 so the system picks a free port, reads it back into port, and starts the
  // serving thread only after listening, so a client may connect at once.
  Sender() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 4);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  // The join returns only when Run has ended, which needs the client to have closed its connection
  // first.
  ~Sender() {
    thread_.join();
    ::close(listen_);
  }
  uint16_t port = 0;

 private:
  void Run() {
    // Serves exactly one connection, the benchmark's.
    int c = ::accept(listen_, nullptr, nullptr);
    std::vector<uint8_t> chunk(1 << 20, 0x5A);
    uint8_t request[4];
    // Each 4-byte request, whatever its value, starts one transfer; the loop ends when the client
    // closes or fails.
    while (::recv(c, request, 4, MSG_WAITALL) == 4) {
      for (int64_t sent = 0; sent < kTransfer;) {
        ssize_t n = ::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        // A failed send ends this transfer, not the connection.
        if (n <= 0) break;
        sent += n;
      }
    }
    ::close(c);
  }
  int listen_ = -1;
  std::thread thread_;
};

std::string TempFile(const char* name) { return std::string(LUMORA_BINARY_DIR) + "/" + name; }

void BM_IndyReadStreamToFile(benchmark::State& state) {
  Sender sender;
  TIdTCPClient client;
  client.Host = "127.0.0.1";
  client.Port = sender.port;
  client.ConnectTimeout = 3000;
  client.ReadTimeout = 15000;
  client.Connect();
  std::string path = TempFile("bench_indy_stream.bin");
  for (auto _ : state) {
    // fmCreate truncates the file each iteration, and the stream closes at the end of the
    // iteration, so closing is timed too.
    TFileStream file(path, fmCreate);
    // The four bytes the sender waits for to start a transfer.
    client.IOHandler->WriteInt32(1);
    client.IOHandler->ReadStream(&file, kTransfer);
  }
  // Disconnecting here lets the sender's thread end before its destructor joins it.
  client.Disconnect();
  ::unlink(path.c_str());
  state.SetBytesProcessed(int64_t(state.iterations()) * kTransfer);
}

void BM_PlainRecvToFile(benchmark::State& state) {
  Sender sender;
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(sender.port);
  ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  std::string path = TempFile("bench_plain_stream.bin");
  std::vector<uint8_t> buf(256 * 1024);
  for (auto _ : state) {
    // Truncated each iteration, as fmCreate does for the client.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    uint32_t request = htonl(1);
    ::send(s, &request, 4, MSG_NOSIGNAL);
    for (int64_t got = 0; got < kTransfer;) {
      // Reads are capped at what remains, so each iteration takes exactly one transfer off the
      // socket.
      ssize_t n = ::recv(s, buf.data(), size_t(std::min<int64_t>(int64_t(buf.size()), kTransfer - got)), 0);
      if (n <= 0) break;
      if (::write(fd, buf.data(), size_t(n)) != n) break;
      got += n;
    }
    ::close(fd);
  }
  ::close(s);
  ::unlink(path.c_str());
  state.SetBytesProcessed(int64_t(state.iterations()) * kTransfer);
}

BENCHMARK(BM_IndyReadStreamToFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainRecvToFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return lumora_bench::RunWithRatios(argc, argv, {{"BM_IndyReadStreamToFile", "BM_PlainRecvToFile"}});
}

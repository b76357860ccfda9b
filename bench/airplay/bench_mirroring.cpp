// The mirroring stream through the connection server against a plain recv loop: frames
// of 20 KB, 300 KB and 4 MiB are sent over loopback to a kind-1 http_server and, in the
// same iteration, to a thread that reads the same framing with plain blocking recv into
// one buffer. Per frame: throughput (first byte sent to the callback) and latency (last
// byte sent to the callback). Each callback checks the frame's size and its first and
// last bytes, so no side can skip the work. Each frame size is run five times (a fresh
// server and receiver each time); a single run moves with the machine's load, so the
// ratios printed are the medians of the five, each run's own beside them.
#include "../ratio.h"

#include "zenfa/airplay/conn_head.h"
#include "zenfa/airplay/http_framing.h"
#include "zenfa/airplay/http_server.h"
#include "zenfa/airplay/logger.h"
#include "zenfa/airplay/netutils.h"
#include "zenfa/airplay/receiver_callbacks.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// What a receiving side reports for each frame.
struct Arrival {
  std::atomic<uint64_t> count{0};
  std::atomic<int64_t> at{0};
  std::atomic<bool> bad{false};
  uint32_t expectedSize = 0;
  unsigned char first = 0, last = 0;
  void Frame(const unsigned char* bytes, uint32_t size) {
    if (size != expectedSize || bytes[0] != first || bytes[size - 1] != last) bad = true;
    at = NowNs();
    count.fetch_add(1, std::memory_order_release);
  }
  void Wait(uint64_t before) {
    while (count.load(std::memory_order_acquire) == before) std::this_thread::yield();
  }
};

Arrival serverSide, recvSide;

struct BenchConn {
  conn_head head;
};
conn_head* Open(void*, const unsigned char*, int, const unsigned char* remote, int length) {
  auto* c = new BenchConn{};
  conn_head_init(&c->head, CONN_TYPE_AIRPLAY, remote, length);
  return &c->head;
}
void Request(conn_head*, http_request*, http_response** response) { *response = nullptr; }
void Close(conn_head* conn) { delete reinterpret_cast<BenchConn*>(conn); }
void Data(conn_head*, unsigned char* bytes, int length, int, int, UINT_PTR) { serverSide.Frame(bytes, uint32_t(length)); }
void Play(conn_head*, int, int, const unsigned char*, int, int, int, UINT_PTR) {}
void Stop(conn_head*) {}

SOCKET Connect(unsigned short port) {
  SOCKET s = SOCKET(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(s, reinterpret_cast<sockaddr*>(&a), int(sizeof a));
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), int(sizeof one));
  return s;
}

void SendAll(SOCKET s, const std::string& bytes) {
  for (size_t sent = 0; sent < bytes.size();) {
    int n = send(s, bytes.data() + sent, int(bytes.size() - sent), 0);
    if (n <= 0) return;
    sent += size_t(n);
  }
}

// The baseline: one connection read with plain blocking recv, header then payload.
class PlainReceiver {
 public:
  PlainReceiver() {
    listener_ = net_bind_socket(&port_, 0, 0);
    listen(listener_, 1);
    thread_ = std::thread([this] { Run(); });
  }
  ~PlainReceiver() {
    thread_.join();
    closesocket(listener_);
  }
  unsigned short port() const { return port_; }

 private:
  bool ReadExactly(SOCKET s, unsigned char* into, size_t count) {
    for (size_t got = 0; got < count;) {
      int n = recv(s, reinterpret_cast<char*>(into + got), int(count - got), 0);
      if (n <= 0) return false;
      got += size_t(n);
    }
    return true;
  }
  void Run() {
    SOCKET s = accept(listener_, nullptr, nullptr);
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[MIRROR_MAX_PAYLOAD + 1]);
    unsigned char header[MIRROR_HEADER_SIZE];
    while (ReadExactly(s, header, sizeof header)) {
      uint32_t size = uint32_t(header[0]) | uint32_t(header[1]) << 8 | uint32_t(header[2]) << 16 |
                      uint32_t(header[3]) << 24;
      if (size == 0 || size > MIRROR_MAX_PAYLOAD || !ReadExactly(s, buffer.get(), size)) break;
      recvSide.Frame(buffer.get(), size);
    }
    closesocket(s);
  }
  SOCKET listener_ = INVALID_SOCKET;
  unsigned short port_ = 0;
  std::thread thread_;
};

struct Totals {
  double serverNs = 0, recvNs = 0, serverLatencyNs = 0, recvLatencyNs = 0;
  int64_t frames = 0;
};
// Every run of each frame size.
std::map<int64_t, std::vector<Totals>> runs;

void BM_MirroringFrame(benchmark::State& state) {
  const uint32_t size = uint32_t(state.range(0));
  net_startup();
  logger* log = logger_create();
  receiver_callbacks receivers{};
  receivers.mirroring_data = Data;
  receivers.mirroring_play = Play;
  receivers.mirroring_stop = Stop;
  http_server_callbacks callbacks{nullptr, &receivers, Open, Request, Close, nullptr};
  http_server* server = http_server_create(log, &callbacks, 10, 1);
  unsigned short port = 0;
  http_server_start(server, &port);
  auto plain = std::make_unique<PlainReceiver>();
  SOCKET toServer = Connect(port), toPlain = Connect(plain->port());

  std::string frame(MIRROR_HEADER_SIZE, '\0');
  for (int i = 0; i < 4; ++i) frame[size_t(i)] = char(size >> (8 * i));
  frame.resize(MIRROR_HEADER_SIZE + size);
  for (size_t i = MIRROR_HEADER_SIZE; i < frame.size(); ++i) frame[i] = char(i * 7 + 3);
  for (Arrival* a : {&serverSide, &recvSide}) {
    a->expectedSize = size;
    a->first = uint8_t(frame[MIRROR_HEADER_SIZE]);
    a->last = uint8_t(frame.back());
    a->bad = false;
  }
  Totals t;
  for (auto _ : state) {
    // Interleaved: the same frame to each side in turn, the order alternating.
    const bool serverFirst = t.frames % 2 == 0;
    for (int side = 0; side < 2; ++side) {
      const bool toTheServer = (side == 0) == serverFirst;
      Arrival& a = toTheServer ? serverSide : recvSide;
      const uint64_t before = a.count.load();
      const int64_t start = NowNs();
      SendAll(toTheServer ? toServer : toPlain, frame);
      const int64_t sent = NowNs();
      a.Wait(before);
      (toTheServer ? t.serverNs : t.recvNs) += double(a.at - start);
      // The receiver may take the last byte before send returns: that is no latency at all.
      (toTheServer ? t.serverLatencyNs : t.recvLatencyNs) += double(std::max<int64_t>(a.at - sent, 0));
    }
    ++t.frames;
  }
  if (serverSide.bad || recvSide.bad) state.SkipWithError("a frame arrived wrong");
  closesocket(toPlain);
  plain.reset();
  closesocket(toServer);
  http_server_destroy(server);
  logger_destroy(log);
  net_cleanup();
  const double mb = double(size) * double(t.frames) / 1e6;
  state.counters["server_MBps"] = mb / (t.serverNs / 1e9);
  state.counters["recv_MBps"] = mb / (t.recvNs / 1e9);
  state.counters["server_latency_us"] = t.serverLatencyNs / double(t.frames) / 1e3;
  state.counters["recv_latency_us"] = t.recvLatencyNs / double(t.frames) / 1e3;
  if (t.frames > 0) runs[size].push_back(t);
}

// The ratio of each run of a frame size.
std::vector<double> Ratios(const std::vector<Totals>& all, double (*ratio)(const Totals&)) {
  std::vector<double> values;
  for (const Totals& t : all) values.push_back(ratio(t));
  return values;
}

}  // namespace

int main(int argc, char** argv) {
  // Frames per run at their usual cost: about half a second a run, or the run time asked
  // for. A fixed count, so that every call of the benchmark is one of the five runs.
  const double scale = lumora_bench::RunSeconds(argc, argv, 0.5) / 0.5;
  const std::pair<int64_t, int64_t> sizes[] = {{20 * 1000, 10000}, {300 * 1000, 3000}, {MIRROR_MAX_PAYLOAD, 200}};
  for (const auto& [size, frames] : sizes)
    benchmark::RegisterBenchmark("BM_MirroringFrame", BM_MirroringFrame)
        ->Arg(size)
        ->Iterations(std::max<int64_t>(2, int64_t(double(frames) * scale)))
        ->UseRealTime()
        ->Repetitions(5);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  for (const auto& [size, all] : runs) {
    std::printf("ratio mirroring MB/s, server : plain recv, frames of %lld bytes, median of %zu runs = %s\n",
                (long long)size, all.size(), lumora_bench::MedianOfRuns(Ratios(all, [](const Totals& t) { return t.recvNs / t.serverNs; })).c_str());
    std::printf("ratio last byte to callback, server : plain recv, frames of %lld bytes, median of %zu runs = %s\n",
                (long long)size, all.size(),
                lumora_bench::MedianOfRuns(Ratios(all, [](const Totals& t) { return t.serverLatencyNs / t.recvLatencyNs; }))
                    .c_str());
  }
  benchmark::Shutdown();
  return 0;
}

// SendMessageTimeoutW round trip to a window of another process, against a raw
// Unix-socket ping-pong of the same frame size between the same two processes. A third
// case sends to a receiver whose UI loop is busy (a 1 ms task every 2 ms), against the
// same ping-pong answered on that busy loop, the two interleaved round by round; it
// reports both 99th percentiles, their ratio, and the share of each that found the loop
// busy. Its requests come at random points of the loop's cycle, as commands from other
// programs do: sent back to back, only the first request after each busy task would wait
// for it (the next ones come while the loop idles), and the percentiles would not see
// the busy loop at all.
#include "win32/windows.h"

#include "../ratio.h"

#include <glib.h>
#include <glib-unix.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

constexpr size_t kFrame = 80;  // the window-message frame header

LRESULT CALLBACK PeerProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_COPYDATA) return LRESULT(reinterpret_cast<COPYDATASTRUCT*>(lParam)->cbData);
  if (msg >= WM_USER) return LRESULT(wParam + 1);
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

bool ReadAll(int fd, void* p, size_t n) {
  auto* b = static_cast<char*>(p);
  while (n > 0) {
    ssize_t r = read(fd, b, n);
    if (r <= 0) return false;
    b += r;
    n -= size_t(r);
  }
  return true;
}

bool WriteAll(int fd, const void* p, size_t n) {
  auto* b = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t r = send(fd, b, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    b += r;
    n -= size_t(r);
  }
  return true;
}

// A listening Unix socket at path, or -1.
int Listen(const std::string& path) {
  int l = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  unlink(path.c_str());
  if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 4) != 0) {
    close(l);
    return -1;
  }
  return l;
}

// Answers one frame of kFrame + body bytes with kFrame bytes; false when the peer is gone.
bool EchoOne(int c, std::vector<char>& buf) {
  uint32_t body = 0;
  if (!ReadAll(c, buf.data(), kFrame)) return false;
  std::memcpy(&body, buf.data(), 4);
  return body <= buf.size() && ReadAll(c, buf.data(), body) && WriteAll(c, buf.data(), kFrame);
}

// Echo server of the baseline, a thread per connection.
void EchoServer(std::string path) {
  const int l = Listen(path);
  if (l < 0) return;
  for (;;) {
    int c = accept(l, nullptr, nullptr);
    if (c < 0) return;
    std::thread([c] {
      std::vector<char> buf(1 << 20);
      while (EchoOne(c, buf)) {
      }
      close(c);
    }).detach();
  }
}

// The echo of the busy baseline, answered on the UI loop like a window message: each
// frame waits for the busy task as a sent message does.
gboolean EchoOnLoop(gint fd, GIOCondition, gpointer) {
  static std::vector<char> buf(1 << 20);
  if (EchoOne(fd, buf)) return G_SOURCE_CONTINUE;
  close(fd);
  return G_SOURCE_REMOVE;
}

gboolean AcceptOnLoop(gint fd, GIOCondition, gpointer) {
  int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (c >= 0) g_unix_fd_add(c, G_IO_IN, EchoOnLoop, nullptr);
  return G_SOURCE_CONTINUE;
}

int RunPeer(const std::string& title, bool busy, const std::string& echoPath) {
  if (!echoPath.empty() && busy) {
    if (const int l = Listen(echoPath); l >= 0) g_unix_fd_add(l, G_IO_IN, AcceptOnLoop, nullptr);
  } else if (!echoPath.empty()) std::thread(EchoServer, echoPath).detach();
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = PeerProc;
  wc.lpszClassName = u"LumoraBenchPeer";
  RegisterClassExW(&wc);
  std::u16string t = Utf8ToUtf16(title);
  if (!CreateWindowExW(0, u"LumoraBenchPeer", t.c_str(), WS_VISIBLE, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr))
    return 1;
  if (busy) {
    g_timeout_add(2, [](gpointer) -> gboolean {
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
      while (std::chrono::steady_clock::now() < until) {
      }
      return G_SOURCE_CONTINUE;
    }, nullptr);
  }
  pid_t parent = getppid();
  g_timeout_add(200, [](gpointer p) -> gboolean {
    if (getppid() != pid_t(reinterpret_cast<intptr_t>(p))) std::_Exit(0);
    return G_SOURCE_CONTINUE;
  }, reinterpret_cast<gpointer>(intptr_t(parent)));
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}

struct Peer {
  pid_t pid = -1;
  HWND hwnd = nullptr;
  std::string echoPath;
  Peer(const std::string& title, bool busy, bool echo) {
    if (echo) echoPath = std::string(LUMORA_BINARY_DIR) + "/bench_wm_echo." + std::to_string(getpid());
    std::string exe = win32::ExePath();
    std::vector<std::string> args = {exe, "--peer", title, busy ? "busy" : "idle", echoPath};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ);
    std::u16string t = Utf8ToUtf16(title);
    for (int i = 0; i < 3000 && !hwnd; ++i) {
      hwnd = FindWindowW(u"LumoraBenchPeer", t.c_str());
      if (!hwnd) Sleep(10);
    }
  }
  ~Peer() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (!echoPath.empty()) unlink(echoPath.c_str());
  }
};

Peer& IdlePeer() {
  static Peer peer("idle-" + std::to_string(getpid()), false, true);
  return peer;
}

Peer& BusyPeer() {
  static Peer peer("busy-" + std::to_string(getpid()), true, true);
  return peer;
}

// A connection to a peer's echo socket, or -1.
int ConnectEcho(const Peer& peer) {
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", peer.echoPath.c_str());
  for (int i = 0; i < 3000; ++i) {
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
    Sleep(10);
  }
  close(s);
  return -1;
}

struct EchoFrame {
  std::vector<char> bytes;
  explicit EchoFrame(int64_t bodySize) : bytes(kFrame + size_t(bodySize), 'r') {
    const uint32_t body = uint32_t(bodySize);
    std::memcpy(bytes.data(), &body, 4);
  }
  bool RoundTrip(int s) const {
    char reply[kFrame];
    return WriteAll(s, bytes.data(), bytes.size()) && ReadAll(s, reply, kFrame);
  }
};

double P99(std::vector<double>& ms) {
  if (ms.empty()) return 0;
  std::sort(ms.begin(), ms.end());
  return ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

bool SendOnce(HWND h, int64_t bodySize, std::vector<char>& body, WPARAM i) {
  DWORD_PTR result = 0;
  if (bodySize == 0) return SendMessageTimeoutW(h, WM_USER, i, 0, SMTO_NORMAL, 5000, &result) && result == i + 1;
  COPYDATASTRUCT cds{24, DWORD(bodySize), body.data()};
  return SendMessageTimeoutW(h, WM_COPYDATA, i, reinterpret_cast<LPARAM>(&cds), SMTO_NORMAL, 5000, &result) &&
         result == DWORD_PTR(bodySize);
}

void BM_SendMessageTimeout(benchmark::State& state) {
  Peer& peer = IdlePeer();
  if (!peer.hwnd) return state.SkipWithError("no peer window");
  std::vector<char> body(size_t(state.range(0)), 'b');
  WPARAM i = 0;
  for (auto _ : state) {
    if (!SendOnce(peer.hwnd, state.range(0), body, ++i)) return state.SkipWithError("send failed");
  }
}

void BM_RawUnixPingPong(benchmark::State& state) {
  const int s = ConnectEcho(IdlePeer());
  if (s < 0) return state.SkipWithError("no echo server");
  const EchoFrame frame(state.range(0));
  for (auto _ : state) {
    if (!frame.RoundTrip(s)) return state.SkipWithError("echo");
  }
  close(s);
}

// A round trip longer than this waited for the busy task.
constexpr double kWaitedMs = 0.25;

double Share(const std::vector<double>& ms, double over) {
  if (ms.empty()) return 0;
  return double(std::count_if(ms.begin(), ms.end(), [&](double v) { return v > over; })) / double(ms.size());
}

// Each round: one sent message and one raw ping-pong, both answered by the busy loop,
// each after a random pause of up to one cycle of the loop. The time of an iteration is
// the message's; the counters carry both 99th percentiles and the shares that waited.
void BM_SendMessageTimeoutBusy(benchmark::State& state) {
  Peer& peer = BusyPeer();
  if (!peer.hwnd) return state.SkipWithError("no peer window");
  const int s = ConnectEcho(peer);
  if (s < 0) return state.SkipWithError("no echo on the busy loop");
  std::vector<char> body(size_t(state.range(0)), 'b');
  const EchoFrame frame(state.range(0));
  std::vector<double> ms, raw;
  std::mt19937 random(7);
  std::uniform_int_distribution<int> pauseUs(0, 2000);
  const auto pause = [&] { std::this_thread::sleep_for(std::chrono::microseconds(pauseUs(random))); };
  WPARAM i = 0;
  for (auto _ : state) {
    pause();
    auto t0 = std::chrono::steady_clock::now();
    if (!SendOnce(peer.hwnd, state.range(0), body, ++i)) return state.SkipWithError("send failed");
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
    ms.push_back(took.count() * 1000);
    state.SetIterationTime(took.count());
    pause();
    t0 = std::chrono::steady_clock::now();
    const bool echoed = frame.RoundTrip(s);
    raw.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!echoed) return state.SkipWithError("echo");
  }
  close(s);
  double sum = 0, rawSum = 0;
  for (double v : ms) sum += v;
  for (double v : raw) rawSum += v;
  const double p99 = P99(ms), rawP99 = P99(raw);
  state.counters["p99_ms"] = p99;
  state.counters["raw_p99_ms"] = rawP99;
  if (rawP99 > 0) state.counters["p99_ratio"] = p99 / rawP99;
  if (rawSum > 0) state.counters["mean_ratio"] = sum / rawSum;
  state.counters["waited"] = Share(ms, kWaitedMs);
  state.counters["raw_waited"] = Share(raw, kWaitedMs);
}

BENCHMARK(BM_SendMessageTimeout)->Arg(0)->Arg(4096)->UseRealTime();
BENCHMARK(BM_RawUnixPingPong)->Arg(0)->Arg(4096)->UseRealTime();
// About 2.5 s: enough rounds for a 99th percentile.
BENCHMARK(BM_SendMessageTimeoutBusy)->Arg(0)->UseManualTime()->Iterations(1000);

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::string(argv[1]) == "--peer") return RunPeer(argv[2], std::string(argv[3]) == "busy", argc > 4 ? argv[4] : "");
  // The busy case carries its like-for-like ratios in its own counters.
  return lumora_bench::RunWithRatios(argc, argv, {{"BM_SendMessageTimeout", "BM_RawUnixPingPong"}});
}

// SendMessageTimeoutW round trip to a window of another process, against a raw
// Unix-socket ping-pong of the same frame size between the same two processes. A third
// case sends to a receiver whose UI loop is busy (a 1 ms task every 2 ms) and reports
// the 99th percentile.
#include "win32/windows.h"

#include "../ratio.h"

#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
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

// Echo server of the baseline: answers each frame of kFrame + body bytes with kFrame bytes.
void EchoServer(std::string path) {
  int l = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  unlink(path.c_str());
  if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 4) != 0) return;
  for (;;) {
    int c = accept(l, nullptr, nullptr);
    if (c < 0) return;
    std::thread([c] {
      std::vector<char> buf(1 << 20);
      uint32_t body = 0;
      while (ReadAll(c, buf.data(), kFrame)) {
        std::memcpy(&body, buf.data(), 4);
        if (body > buf.size() || !ReadAll(c, buf.data(), body) || !WriteAll(c, buf.data(), kFrame)) break;
      }
      close(c);
    }).detach();
  }
}

int RunPeer(const std::string& title, bool busy, const std::string& echoPath) {
  if (!echoPath.empty()) std::thread(EchoServer, echoPath).detach();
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
  static Peer peer("busy-" + std::to_string(getpid()), true, false);
  return peer;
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
  Peer& peer = IdlePeer();
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", peer.echoPath.c_str());
  bool connected = false;
  for (int i = 0; i < 3000 && !connected; ++i) {
    connected = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (!connected) Sleep(10);
  }
  if (!connected) return state.SkipWithError("no echo server");
  std::vector<char> frame(kFrame + size_t(state.range(0)), 'r');
  uint32_t body = uint32_t(state.range(0));
  std::memcpy(frame.data(), &body, 4);
  char reply[kFrame];
  for (auto _ : state) {
    if (!WriteAll(s, frame.data(), frame.size()) || !ReadAll(s, reply, kFrame)) return state.SkipWithError("echo");
  }
  close(s);
}

void BM_SendMessageTimeoutBusy(benchmark::State& state) {
  Peer& peer = BusyPeer();
  if (!peer.hwnd) return state.SkipWithError("no peer window");
  std::vector<char> body(size_t(state.range(0)), 'b');
  std::vector<double> ms;
  WPARAM i = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!SendOnce(peer.hwnd, state.range(0), body, ++i)) return state.SkipWithError("send failed");
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

BENCHMARK(BM_SendMessageTimeout)->Arg(0)->Arg(4096)->UseRealTime();
BENCHMARK(BM_RawUnixPingPong)->Arg(0)->Arg(4096)->UseRealTime();
BENCHMARK(BM_SendMessageTimeoutBusy)->Arg(0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::string(argv[1]) == "--peer") return RunPeer(argv[2], std::string(argv[3]) == "busy", argc > 4 ? argv[4] : "");
  return lumora_bench::RunWithRatios(argc, argv, {{"BM_SendMessageTimeout", "BM_RawUnixPingPong"},
                                                  {"BM_SendMessageTimeoutBusy", "BM_RawUnixPingPong"}});
}

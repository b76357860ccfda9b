// A page's native call (Wyx.jsTest) from a real WebKit page to WyxSubProcess and back,
// against a plain socket-pair ping-pong of the same frames between two processes: the
// cost the browser, the extension and the child add to the bare transport. Both sides are
// timed the same way, per batch of round trips, in one run.
#include <benchmark/benchmark.h>
#include <glib.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "cef/cef_wire.h"
#include "common/private_xvfb.h"
#include "cef/uCEFApplication.h"
#include "cef/uFMXChromium.h"
#include "fmx/forms.h"
#include "win32/windows.h"

namespace {

// Starts a program and reads the first line it prints.
GPid StartDaemon(std::vector<const char*> argv, std::string* firstLine) {
  argv.push_back(nullptr);
  GPid pid = 0;
  int out = -1;
  if (!g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv.data()), nullptr,
                                GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL | G_SPAWN_DO_NOT_REAP_CHILD),
                                nullptr, nullptr, &pid, nullptr, &out, nullptr, nullptr))
    return 0;
  char c;
  while (read(out, &c, 1) == 1 && c != '\n') *firstLine += c;
  close(out);
  return pid;
}

// An X server and a session bus of the benchmark's own; a browser showing a page of the
// program's folder (pages elsewhere get no Wyx).
struct Browser {
  pid_t xvfb = 0;
  GPid bus = 0;
  std::unique_ptr<TForm> form;
  TFMXChromium* chromium = nullptr;
  std::string title;
  bool ok = false;

  Browser() {
    const std::string display = private_xvfb::Start("1280x800x24", &xvfb);
    if (display.empty()) return;
    setenv("DISPLAY", (":" + display).c_str(), 1);
    std::string line;
    bus = StartDaemon({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, &line);
    setenv("DBUS_SESSION_BUS_ADDRESS", line.c_str(), 1);
    char wm[] = "/tmp/lumora-bench-wm.XXXXXX";
    if (mkdtemp(wm)) setenv("LUMORA_WM_DIR", wm, 1);

    const std::string bin = win32::ExeDir();
    const std::string page = bin + "/bench-native-call.html";
    std::ofstream(page) << "<!DOCTYPE html><html><head><title>ready</title></head><body></body></html>";
    Application->Initialize();
    GlobalCEFApp = new TCefApplication;
    GlobalCEFApp->FrameworkDirPath = bin + "/cef";
    GlobalCEFApp->RootCache = std::string(wm) + "/cef";
    GlobalCEFApp->Cache = std::string(wm) + "/cef/cache";
    GlobalCEFApp->NoSandbox = false;
    GlobalCEFApp->BrowserSubprocessPath = bin + "/WyxSubProcess";
    if (!GlobalCEFApp->StartMainProcess()) return;
    form = std::make_unique<TForm>(nullptr);
    form->SetBounds(0, 0, 640, 480);
    auto* parent = new TFMXWindowParent(form.get());
    parent->SetParent(form.get());
    parent->SetAlign(TAlignLayout::Client);
    chromium = new TFMXChromium(form.get());
    chromium->OnTitleChange = [this](TObject*, const std::string& t) { title = t; };
    form->Show();
    ok = chromium->CreateBrowser(parent, "file://" + page) && WaitTitle([](const std::string& t) { return t == "ready"; });
  }
  ~Browser() {
    form.reset();
    DestroyGlobalCEFApp();
    if (bus) kill(bus, SIGTERM);
    private_xvfb::Stop(xvfb);
  }
  template <class Pred>
  bool WaitTitle(Pred pred) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!pred(title)) {
      if (std::chrono::steady_clock::now() > end) return false;
      g_main_context_iteration(nullptr, TRUE);
    }
    return true;
  }
  // Seconds the page measured for n calls, or -1.
  double Run(int n, int seq) {
    std::string tag = "#";
    tag += std::to_string(seq);  // not "#" + ...: GCC 12 warns falsely on that at -O3
    chromium->ExecuteJavaScript("var t=performance.now(),ok=0;for(var i=0;i<" + std::to_string(n) +
                                    ";++i)if(Wyx.jsTest(i)===i)++ok;document.title=(ok===" + std::to_string(n) +
                                    "?(performance.now()-t)/1000:-1)+'" + tag + "';",
                                "about:blank", 0);
    if (!WaitTitle([&](const std::string& t) { return t.size() > tag.size() && t.ends_with(tag); })) return -1;
    return std::stod(title.substr(0, title.size() - tag.size()));
  }
};

Browser* browser = nullptr;

// The same frames (a call of jsTest with a number, its reply) over a socket pair to a
// child process that answers each call frame with a reply frame.
struct PingPong {
  int fd = -1;
  pid_t child = -1;
  std::string callBody, replyBody;

  PingPong() {
    cefwire::Call call;
    call.name = "jsTest";
    cefwire::Value v;
    v.type = cefwire::Value::Type::kNumber;
    v.number = 1;
    call.arguments = {v};
    callBody = cefwire::EncodeCall(call);
    cefwire::Reply reply;
    reply.handled = true;
    reply.result.type = cefwire::Value::Type::kArgument;
    replyBody = cefwire::EncodeReply(reply);
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    child = fork();
    if (child == 0) {
      close(pair[0]);
      while (auto body = cefwire::ReadFrame(pair[1]))
        if (!cefwire::WriteFrame(pair[1], replyBody)) break;
      _exit(0);
    }
    close(pair[1]);
    fd = pair[0];
  }
  ~PingPong() {
    if (fd >= 0) close(fd);
    if (child > 0) waitpid(child, nullptr, 0);
  }
  // Seconds for n round trips, or -1 when a reply was lost.
  double Run(int n) {
    auto start = std::chrono::steady_clock::now();
    int ok = 0;
    for (int i = 0; i < n; ++i) {
      cefwire::WriteFrame(fd, callBody);
      auto r = cefwire::ReadFrame(fd);
      if (r && r->size() == replyBody.size()) ++ok;
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return ok == n ? s : -1;
  }
};

PingPong* pingPong = nullptr;
double measuredRatio = 0;

// Batches of n round trips, the page's and the socket pair's taking turns, so that both
// meet the same load of the machine; the iteration time is the page's.
void BM_PageNativeCallAgainstPingPong(benchmark::State& state) {
  const int n = int(state.range(0));
  static int seq = 0;
  if (!browser->ok || pingPong->fd < 0) {
    state.SkipWithError("no browser or no socket pair");
    return;
  }
  double page = 0, base = 0;
  for (auto _ : state) {
    const double b = pingPong->Run(n);
    const double p = browser->Run(n, ++seq);
    if (b < 0 || p < 0) {
      state.SkipWithError(p < 0 ? "the page's calls failed" : "lost replies");
      return;
    }
    base += b;
    page += p;
    state.SetIterationTime(p);
  }
  const double iterations = double(state.iterations());
  state.counters["page_ms"] = 1000 * page / iterations;
  state.counters["socketpair_ms"] = 1000 * base / iterations;
  state.SetItemsProcessed(state.iterations() * n);
  measuredRatio = page / base;
}

BENCHMARK(BM_PageNativeCallAgainstPingPong)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  Browser b;
  browser = &b;
  PingPong p;
  pingPong = &p;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (measuredRatio > 0) std::printf("ratio page native call : socket-pair ping-pong = %.2f\n", measuredRatio);
  pingPong = nullptr;
  browser = nullptr;
  return 0;
}

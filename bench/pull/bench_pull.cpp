// Glass-to-glass latency of a pulled stream: a GStreamer RTSP server makes pictures that
// carry their frame number in 16 bars and prints when it made each one; the time from
// there to the picture handed to the X server for the screen is measured for the pull
// player in the display window (the number read from what the renderer presents) and
// for GStreamer's own player, rtspsrc latency=0 ! rtph264depay ! avdec_h264 !
// videoconvert ! ximagesink (the number read from each picture as ximagesink takes it),
// against the same server in one run. Each iteration is one frame; its time is that
// frame's latency. The pull player holds every picture until the next one begins (its
// reader needs the next access unit to know one ended): that one frame (33.3 ms at 30
// per second) is also taken off in a ratio of its own. Needs an X display.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../ratio.h"
#include "d3d11/d3d11_testing.h"
#include "zenfa/display/channel/MediaChannel.h"
#include "zenfa/display/screen/VideoScreen.h"
#include "zenfa/streaming/RtspPlayer.h"

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kBars = 16;
constexpr int kFrames = 90;  // three seconds of pictures per case
constexpr const char* kHost = "127.0.0.1";
constexpr double kFrameSeconds = 1.0 / 30;  // the player's hold: one frame interval

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The test server, started once; a thread keeps the moment each frame number was made.
class StampingServer {
 public:
  StampingServer() {
    const std::string command =
        "exec /usr/bin/python3 " LUMORA_SOURCE_DIR "/tests/zenfa/streaming/rtsp_peer.py --stamps --width " +
        std::to_string(kWidth) + " --height " + std::to_string(kHeight);
    out_ = popen(command.c_str(), "r");
    if (!out_) return;
    char line[256];
    while (fgets(line, sizeof line, out_)) {
      if (std::sscanf(line, "LISTENING port=%d pid=%d", &port_, &pid_) == 2) break;
    }
    reader_ = std::thread([this] {
      char text[256];
      while (fgets(text, sizeof text, out_)) {
        unsigned number = 0;
        long long ns = 0;
        if (std::sscanf(text, "STAMP %u %lld", &number, &ns) != 2) continue;
        std::lock_guard<std::mutex> hold(lock_);
        made_[number & 0xFFFF] = ns;
      }
    });
  }
  ~StampingServer() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    if (reader_.joinable()) reader_.join();
    if (out_) pclose(out_);
  }
  int port() const { return port_; }
  std::string Url(const std::string& path) const {
    return "rtsp://" + std::string(kHost) + ":" + std::to_string(port_) + path;
  }
  // When the frame was made, or 0 when unknown.
  int64_t Made(int number) {
    std::lock_guard<std::mutex> hold(lock_);
    return made_[number & 0xFFFF];
  }

 private:
  FILE* out_ = nullptr;
  int port_ = 0;
  int pid_ = 0;
  std::thread reader_;
  std::mutex lock_;
  std::vector<int64_t> made_ = std::vector<int64_t>(65536, 0);
};

StampingServer& Server() {
  static StampingServer server;
  return server;
}

// Latency of one newly seen frame in seconds, or a negative number when it cannot be told.
double Latency(int number, int64_t seenNs) {
  const int64_t made = Server().Made(number);
  if (made == 0 || seenNs < made) return -1;
  return static_cast<double>(seenNs - made) / 1e9;
}

// Frame numbers as the renderer presents them, with the moment of each present.
struct Presented {
  std::mutex lock;
  std::condition_variable changed;
  std::atomic<MediaChannel*> channel{nullptr};  // whose tile is read
  int number = -1;                              // the newest number shown, under lock
  int64_t at = 0;                               // when it was first presented
};

Presented& Shown() {
  static Presented p;
  return p;
}

// Runs on the display thread inside its pass, so the channel's tile is stable here.
void OnPresent(const uint8_t* bgra, int width, int height, uint32_t pitch) {
  const int64_t now = NowNs();
  MediaChannel* c = Shown().channel.load();
  if (!c) return;
  const ChannelRect r = c->rect;
  if (r.w < kBars || r.h < 4 || r.x < 0 || r.y < 0 || r.x + r.w > width || r.y + r.h > height) return;
  const int y = r.y + r.h / 4;
  int number = 0;
  for (int b = 0; b < kBars; ++b) {
    const int x = r.x + int((int64_t(b) * 2 + 1) * r.w / (2 * kBars));
    number = (number << 1) | (bgra[size_t(y) * pitch + size_t(x) * 4 + 1] > 128 ? 1 : 0);
  }
  std::lock_guard<std::mutex> hold(Shown().lock);
  if (number == Shown().number) return;
  Shown().number = number;
  Shown().at = now;
  Shown().changed.notify_all();
}

// The pull player into the display window, frames read from what the renderer presents.
void BM_PullPlayer(benchmark::State& state) {
  if (Server().port() <= 0) return state.SkipWithError("no RTSP server");
  if (!PullStart({Utf8ToUtf16(Server().Url("/counter"))})) return state.SkipWithError("PullStart failed");
  // The channel lives as long as the pull: its pointer stays good until PullStop.
  MediaChannel* channel = nullptr;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!channel || channel->framesSinceOpen == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      PullStop(true);
      return state.SkipWithError("no picture from the pull player");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ScreenUse use;
    if (!use) continue;
    ScreenLock hold(use.get());
    auto it = use.get()->channels.find(kHost);
    channel = it == use.get()->channels.end() ? nullptr : it->second.get();
  }
  Shown().channel = channel;
  int lastNumber = -1;
  double sum = 0;
  for (auto _ : state) {
    double latency = -1;
    while (latency < 0) {
      std::unique_lock<std::mutex> hold(Shown().lock);
      if (!Shown().changed.wait_for(hold, std::chrono::seconds(10), [&] { return Shown().number != lastNumber; })) {
        hold.unlock();
        Shown().channel = nullptr;
        PullStop(true);
        return state.SkipWithError("nothing new presented for 10 s");
      }
      lastNumber = Shown().number;
      latency = Latency(lastNumber, Shown().at);
    }
    sum += latency;
    state.SetIterationTime(latency);
  }
  Shown().channel = nullptr;
  PullStop(true);
  if (state.iterations() > 0) {
    state.counters["hold_ms"] = kFrameSeconds * 1000;
    state.counters["less_hold_ms"] = (sum / double(state.iterations()) - kFrameSeconds) * 1000;
  }
}

// A program whose standard output is read through a pipe; ended by its process id.
class Reader {
 public:
  explicit Reader(const std::vector<std::string>& argv) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(fds[1]);
    out_ = fdopen(fds[0], "r");
  }
  ~Reader() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_) fclose(out_);
  }
  // The next "SHOWN <number> <ns>" line; false at the end of the output.
  bool ReadShown(int* number, long long* at) {
    char line[256];
    while (out_ && fgets(line, sizeof line, out_))
      if (std::sscanf(line, "SHOWN %d %lld", number, at) == 2) return true;
    return false;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

// GStreamer's player with no jitter buffer, to an X window; its peer prints the number
// and the moment of each picture as ximagesink takes it.
void BM_GstScreen(benchmark::State& state) {
  if (Server().port() <= 0) return state.SkipWithError("no RTSP server");
  Reader gst({"/usr/bin/python3", LUMORA_SOURCE_DIR "/bench/pull/gst_screen.py", Server().Url("/counter")});
  int lastNumber = -1;
  for (auto _ : state) {
    double latency = -1;
    while (latency < 0) {
      int number = -1;
      long long at = 0;
      if (!gst.ReadShown(&number, &at)) return state.SkipWithError("the GStreamer player ended");
      if (number == lastNumber) continue;
      lastNumber = number;
      latency = Latency(number, at);
    }
    state.SetIterationTime(latency);
  }
}

BENCHMARK(BM_PullPlayer)->Arg(kWidth)->Iterations(kFrames)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GstScreen)->Arg(kWidth)->Iterations(kFrames)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The player's log goes to a data folder of this run, never a user's.
  char data[] = "/tmp/bench-pull-data.XXXXXX";
  if (mkdtemp(data)) setenv("PROGRAMDATA", data, 1);
  // Nothing is played: a sound server started on demand must not hold up the display.
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  // No session bus to start through the X server for SDL_Init.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/lumora-bench-bus", 0);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "bench_pull measures to the screen: it needs an X display (DISPLAY)\n");
    return 0;
  }
  d3d11_testing::ObservePresents(OnPresent);
  VideoScreen::StartDisplay(1280, 720, {}, {});
  lumora_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Times are in the benchmarks' unit, milliseconds.
  double ours = 0, theirs = 0;
  for (const auto& [name, t] : reporter.Times()) {
    if (name.rfind("BM_PullPlayer/", 0) == 0) ours = t;
    if (name.rfind("BM_GstScreen/", 0) == 0) theirs = t;
  }
  if (ours > 0 && theirs > 0) {
    std::printf("ratio BM_PullPlayer : BM_GstScreen = %.2f\n", ours / theirs);
    std::printf("ratio BM_PullPlayer less one frame of hold : BM_GstScreen = %.2f\n",
                (ours - kFrameSeconds * 1000) / theirs);
  }
  benchmark::Shutdown();
  d3d11_testing::ObservePresents(nullptr);
  VideoScreen::Stop();
  std::system((std::string("rm -rf ") + data).c_str());
  return 0;
}

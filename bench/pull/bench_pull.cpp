// Glass-to-glass latency of a pulled stream: a GStreamer RTSP server makes pictures that
// carry their frame number in 16 bars and prints when it made each one; the time from
// there to the decoded picture is measured for the pull player (the number read from the
// channel's newest frame) and for GStreamer's own client, gst-launch-1.0 with rtspsrc
// latency=0 (the number read from its raw output), against the same server in one run.
// Each iteration is one frame; its time is that frame's latency.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../ratio.h"
#include "zenfa/display/channel/MediaChannel.h"
#include "zenfa/display/screen/VideoScreen.h"
#include "zenfa/streaming/RtspPlayer.h"

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kBars = 16;
constexpr int kFrames = 90;  // three seconds of pictures per case
constexpr const char* kHost = "127.0.0.1";

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The frame number painted into a luma plane.
int ReadNumber(const uint8_t* luma, int stride) {
  const int bar = kWidth / kBars;
  const uint8_t* row = luma + static_cast<size_t>(kHeight / 4) * stride;
  int number = 0;
  for (int b = 0; b < kBars; ++b) number = (number << 1) | (row[b * bar + bar / 2] > 128 ? 1 : 0);
  return number;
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

// The pull player into the display, frames read from the channel's newest picture.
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
  uint32_t seenFrames = channel->framesSinceOpen;
  int lastNumber = -1;
  for (auto _ : state) {
    double latency = -1;
    while (latency < 0) {
      if (channel->framesSinceOpen == seenFrames) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      const int64_t seen = NowNs();
      int number = -1;
      channel->LockDecoder();
      seenFrames = channel->framesSinceOpen;
      const AVFrame* f = channel->currentFrame;
      if (f && f->width == kWidth && f->height == kHeight && f->data[0]) number = ReadNumber(f->data[0], f->linesize[0]);
      channel->UnlockDecoder();
      if (number < 0 || number == lastNumber) continue;
      lastNumber = number;
      latency = Latency(number, seen);
    }
    state.SetIterationTime(latency);
  }
  PullStop(true);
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
  bool ReadExactly(uint8_t* bytes, size_t size) { return out_ && fread(bytes, 1, size, out_) == size; }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

// GStreamer's RTSP client with no jitter buffer, decoding to raw grey pictures on a pipe.
void BM_GstRtspsrc(benchmark::State& state) {
  if (Server().port() <= 0) return state.SkipWithError("no RTSP server");
  Reader gst({"gst-launch-1.0", "-q", "rtspsrc", "location=" + Server().Url("/counter"), "latency=0", "protocols=tcp",
              "!", "rtph264depay", "!", "avdec_h264", "!", "videoconvert", "!", "video/x-raw,format=GRAY8", "!",
              "fdsink", "fd=1", "sync=false"});
  std::vector<uint8_t> picture(static_cast<size_t>(kWidth) * kHeight);
  int lastNumber = -1;
  for (auto _ : state) {
    double latency = -1;
    while (latency < 0) {
      if (!gst.ReadExactly(picture.data(), picture.size())) return state.SkipWithError("gst-launch-1.0 stream ended");
      const int64_t seen = NowNs();
      const int number = ReadNumber(picture.data(), kWidth);
      if (number == lastNumber) continue;
      lastNumber = number;
      latency = Latency(number, seen);
    }
    state.SetIterationTime(latency);
  }
}

BENCHMARK(BM_PullPlayer)->Arg(kWidth)->Iterations(kFrames)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GstRtspsrc)->Arg(kWidth)->Iterations(kFrames)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The player's log goes to a data folder of this run, never a user's.
  char data[] = "/tmp/bench-pull-data.XXXXXX";
  if (mkdtemp(data)) setenv("PROGRAMDATA", data, 1);
  // Both clients decode while the display composes, as on a group screen; its window
  // goes to SDL's dummy driver, so the run never covers another program's screen. Without
  // an X display SDL's start cannot hang on a session bus launched through it either.
  setenv("SDL_VIDEODRIVER", "dummy", 1);
  unsetenv("DISPLAY");
  // Nothing is played: a sound server started on demand must not hold up the display.
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  VideoScreen::StartDisplay(1280, 720, {}, {});
  const int rc = lumora_bench::RunWithRatios(argc, argv, {{"BM_PullPlayer", "BM_GstRtspsrc"}});
  VideoScreen::Stop();
  std::system((std::string("rm -rf ") + data).c_str());
  return rc;
}

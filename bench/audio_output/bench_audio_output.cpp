// How long the audio output's fill callback runs: the 99th percentile and the longest of
// its calls while two senders push audio (one selected: its AAC frames decoded and
// queued; the other's PCM dropped) and a flush runs every 100 ms, against the same
// callback with the producers idle (BM_Busy/<stat> : BM_Idle/<stat>). The goal: far below
// a millisecond, as the callback runs on SDL's audio thread.
//
// Each measured call is what SDL's thread does: the first output's device lock around the
// callback (the flush takes it too), a buffer of 1024 frames. Before each call the
// benchmark tops the queue up with one block, outside the timing, so every call mixes the
// same amount in both cases. The measuring thread runs at a real-time priority where the
// system grants one (SDL asks the same for its audio thread; counter "realtime" says
// whether it was granted), so that a busy machine's other threads do not stretch the
// longest call; what the producers hold up (the queue's lock) still shows. Needs an X
// display (the display thread runs).
#include <benchmark/benchmark.h>

#include <SDL.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../ratio.h"
#include "zenfa/airplay/conn_head.h"
#include "zenfa/display/audio_harness.h"
#include "zenfa/display/screen/AudioOutput.h"
#include "zenfa/display/screen/ReceiverSessions.h"
#include "zenfa/display/screen/VideoScreen.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBufferBytes = 1024 * 4;

struct Screen {
  VideoScreen* s = nullptr;
  conn_head two{}, three{};
  std::vector<audio_harness::AdtsFrame> frames;
  bool ok = false;
};

Screen& Shared() {
  static Screen screen = [] {
    Screen x;
    if (!std::getenv("DISPLAY")) return x;
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    x.frames = audio_harness::ReadAdts(audio_harness::AacTone(2));
    if (x.frames.empty()) return x;
    VideoScreen::StartDisplay(640, 360, {}, {});
    x.s = VideoScreen::Instance();
    FillReceiverCallbacks(x.s);
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!SDL_WasInit(SDL_INIT_AUDIO) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const unsigned char a[4] = {127, 0, 0, 2}, b[4] = {127, 0, 0, 3};
    conn_head_init(&x.two, CONN_TYPE_RAOP, a, 4);
    conn_head_init(&x.three, CONN_TYPE_RAOP, b, 4);
    ReceiverCallbacks.mirroring_play(&x.two, 0, 0, nullptr, 0, 0, 0, ~UINT_PTR(0));
    ReceiverCallbacks.mirroring_play(&x.three, 0, 0, nullptr, 0, 0, 0, ~UINT_PTR(0));
    // The first sender's audio selects it and opens the outputs.
    ReceiverCallbacks.audio_data(&x.two, x.frames[0].payload.data(), int(x.frames[0].payload.size()), 0.0, 1);
    // The output thread opens them a moment later.
    while (!x.s->audioOpen && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    x.ok = x.s->audioOpen && x.s->channels.size() == 2;
    return x;
  }();
  return screen;
}

// Two senders as fast as the queue takes them, and a flush every 100 ms.
class Producers {
 public:
  explicit Producers(Screen& x) {
    threads_.emplace_back([this, &x] {
      size_t i = 0;
      while (!stop_) {
        const auto& f = x.frames[i++ % x.frames.size()];
        ReceiverCallbacks.audio_data(&x.two, f.payload.data(), int(f.payload.size()), 0.0, 1);
        if (fifo_count(&x.s->audioQueue) > 50) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    threads_.emplace_back([this] {
      const std::vector<uint8_t> pcm = audio_harness::Tone(440, 44100, 0.008);
      while (!stop_) {
        ReceiverCallbacks.audio_data("127.0.0.3", pcm.data(), int(pcm.size()), 0.0, 1);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    threads_.emplace_back([this, &x] {
      while (!stop_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        FlushAudioQueue(x.s);
      }
    });
  }
  ~Producers() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// The calling thread at a real-time priority while the object lives, when allowed.
class RealTime {
 public:
  RealTime() {
    pthread_getschedparam(pthread_self(), &policy_, &param_);
    sched_param rt{};
    rt.sched_priority = 10;
    granted_ = pthread_setschedparam(pthread_self(), SCHED_FIFO, &rt) == 0;
  }
  ~RealTime() {
    if (granted_) pthread_setschedparam(pthread_self(), policy_, &param_);
  }
  bool Granted() const { return granted_; }

 private:
  int policy_ = SCHED_OTHER;
  sched_param param_{};
  bool granted_ = false;
};

// Calls of the callback as SDL's thread makes them; the time of each in nanoseconds.
std::vector<double> Calls(Screen& x, benchmark::State& state) {
  std::vector<double> ns;
  ns.reserve(1 << 16);
  std::vector<uint8_t> out(kBufferBytes);
  const std::vector<uint8_t> block(kBufferBytes, 3);
  int64_t mixed = 0;
  const RealTime priority;
  state.counters["realtime"] = priority.Granted();
  for (auto _ : state) {
    PushAudio(x.s, block.data(), int32_t(block.size()));
    SDL_LockAudioDevice(1);
    const auto start = Clock::now();
    AudioCallback(x.s, out.data(), kBufferBytes);
    const auto end = Clock::now();
    SDL_UnlockAudioDevice(1);
    const double t = std::chrono::duration<double, std::nano>(end - start).count();
    ns.push_back(t);
    state.SetIterationTime(t / 1e9);
    mixed += out[0];
    // SDL's thread sleeps between buffers; a real-time thread that never does is held
    // back by the kernel for the rest of each second once it has used its real-time share
    // (950 ms), which would read as a 50 ms call.
    if (ns.size() % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  benchmark::DoNotOptimize(mixed);
  return ns;
}

void Report(benchmark::State& state, std::vector<double> ns) {
  if (ns.empty()) return;
  std::sort(ns.begin(), ns.end());
  state.counters["p99_us"] = ns[std::min(ns.size() - 1, ns.size() * 99 / 100)] / 1000;
  state.counters["max_us"] = ns.back() / 1000;
}

void Run(benchmark::State& state, bool busy) {
  Screen& x = Shared();
  if (!x.ok) {
    state.SkipWithError("no display or no audio output");
    return;
  }
  InitAudioPlayer(x.s, 1024, 48000);
  x.s->audioIdle = 0;
  FlushAudioQueue(x.s);
  std::vector<double> ns;
  if (busy) {
    Producers producers(x);
    ns = Calls(x, state);
  } else {
    ns = Calls(x, state);
  }
  Report(state, std::move(ns));
}

void BM_Busy(benchmark::State& state) { Run(state, true); }
void BM_Idle(benchmark::State& state) { Run(state, false); }

// Interleaved: idle, busy, idle, busy.
BENCHMARK(BM_Idle)->Name("BM_Idle/first")->UseManualTime()->MinTime(0.5);
BENCHMARK(BM_Busy)->Name("BM_Busy/first")->UseManualTime()->MinTime(0.5);
BENCHMARK(BM_Idle)->Name("BM_Idle/second")->UseManualTime()->MinTime(0.5);
BENCHMARK(BM_Busy)->Name("BM_Busy/second")->UseManualTime()->MinTime(0.5);

// The ratio of each statistic, busy against idle, from the same run.
class StatReporter : public lumora_bench::RatioReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      for (const char* c : {"p99_us", "max_us"}) {
        auto it = r.counters.find(c);
        if (it != r.counters.end()) stats_[r.benchmark_name()][c] = it->second.value;
      }
    }
    RatioReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    for (const char* round : {"first", "second"}) {
      for (const char* c : {"p99_us", "max_us"}) {
        const double busy = Stat(std::string("BM_Busy/") + round, c), idle = Stat(std::string("BM_Idle/") + round, c);
        if (busy > 0 && idle > 0)
          std::printf("ratio %s %s busy : idle = %.2f (%.1f us : %.1f us)\n", c, round, busy / idle, busy, idle);
      }
      const double busy = Time(std::string("BM_Busy/") + round + "/manual_time");
      const double idle = Time(std::string("BM_Idle/") + round + "/manual_time");
      if (busy > 0 && idle > 0) std::printf("ratio mean %s busy : idle = %.2f\n", round, busy / idle);
    }
  }

 private:
  double Stat(const std::string& name, const char* c) const {
    for (const auto& [n, m] : stats_)
      if (n.rfind(name, 0) == 0) {
        auto it = m.find(c);
        return it == m.end() ? 0 : it->second;
      }
    return 0;
  }
  std::map<std::string, std::map<std::string, double>> stats_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  StatReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  VideoScreen::Stop();
  return 0;
}

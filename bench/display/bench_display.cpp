// One render pass of the display thread, as it runs when every channel has a new frame:
// BM_Direct3DPass/n/m and BM_SdlPass/n/m with n channels of 1080p on the display (1920 x
// 1080; three leave a quarter of it without a tile), from clips that signal no matrix (m = 0) or BT.709 (m = 709, what x264 and
// most senders tag), each against the bare clear-and-present of the same window
// (BM_*Present/n/m), and
// against a 16.7 ms frame budget (counter budget: pass time / 16.7 ms). The pass holds
// the display mutex from start to end, so lock_ms (the time the receivers and the pull
// threads wait at most for it) is the pass time.
//
// The display thread of a display-only screen is stopped, and its state is driven on
// the benchmark's thread instead, on the real window (needs an X display).
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <stdlib.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <thread>

#include "../ratio.h"
#include "d3d11/d3d11_testing.h"
#include "zenfa/clip_reader.h"
#include "zenfa/display/screen/DisplayThread.h"
#include "zenfa/media_test_util.h"

namespace {

constexpr double kFrameBudgetMs = 1000.0 / 60;

double ProcessCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1000 + double(t.tv_nsec) / 1e6;
}

struct PathFixture {
  std::unique_ptr<DisplayThread> display;
  int channels = 0;
  int matrix = -1;
  bool ok = false;
};

// One 1080p picture, untagged (matrix 0) or tagged BT.709 (matrix 709).
const media_test::Clip& Clip1080(int matrix) {
  static media_test::Clip clips[2];
  static bool made[2] = {false, false};
  const int i = matrix == 709 ? 1 : 0;
  if (made[i]) return clips[i];
  made[i] = true;
  const std::string dir = media_test::FixtureDir("bench_display");
  const std::string path = dir + (i ? "/clip709.mp4" : "/clip.mp4");
  const std::string tags = i ? " -colorspace bt709 -color_primaries bt709 -color_trc bt709" : "";
  if (media_test::Shell("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 "
                        "-frames:v 1 -c:v libx264 -preset ultrafast -pix_fmt yuv420p" + tags + " " + path) == 0)
    clips[i] = media_test::ReadClip(path);
  return clips[i];
}

// Stops the screen only when this fixture made it: the other path's fixture may own the
// running one.
void Release(PathFixture& f) {
  if (!f.display) return;
  f.display->TearDown();
  f.display.reset();
  VideoScreen::Stop();
  f.ok = false;
}

// A display-only screen whose own thread has ended, with `count` decoded channels, and
// the display thread's state set up on this thread.
bool Prepare(PathFixture& f, int count, int matrix) {
  if (f.ok && f.channels == count && f.matrix == matrix) return true;
  Release(f);
  VideoScreen::Stop();
  const media_test::Clip& clip = Clip1080(matrix);
  if (clip.packets.empty() || !std::getenv("DISPLAY")) return false;
  VideoScreen::StartDisplay(1920, 1080, {}, {});
  VideoScreen* s = VideoScreen::Instance();
  s->running = 0;
  WaitForSingleObject(s->thread, INFINITE);
  f.display = std::make_unique<DisplayThread>(s);
  if (!f.display->SetUp()) return false;
  for (int i = 0; i < count; ++i) {
    ScreenLock hold(s);
    auto& owned = s->channels["10.0.0." + std::to_string(i + 10)];
    owned = std::make_unique<MediaChannel>();
    MediaChannel* ch = owned.get();
    ch->caption = "频道 " + std::to_string(i + 1);
    if (!s->selected) s->selected = ch;
    if (!InitVideo(ch, clip.config.data(), int32_t(clip.config.size()))) return false;
    PushVideo(ch, clip.packets[0].data(), uint32_t(clip.packets[0].size()), VIDEO_UNIT_AVCC);
  }
  for (auto& [key, ch] : s->channels) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ch->framesSinceOpen < 1 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (ch->framesSinceOpen < 1) return false;
  }
  ProjectionCode.Set("123456");
  f.display->RenderPass();  // window, layout and per-channel textures, once
  f.channels = count;
  f.matrix = matrix;
  f.ok = f.display->window != nullptr;
  return f.ok;
}

void NewFrames(VideoScreen* s) {
  ScreenLock hold(s);
  for (auto& [key, ch] : s->channels) {
    ch->LockDecoder();
    ch->frameDirty = 1;
    ch->framePending = 1;
    ch->UnlockDecoder();
  }
}

void Pass(benchmark::State& state, PathFixture& f, bool wantDirect3D) {
  if (!Prepare(f, int(state.range(0)), int(state.range(1)))) return state.SkipWithError("no display, clip or channels");
  if (f.display->d3dActive != wantDirect3D) return state.SkipWithError("other drawing path active");
  double totalMs = 0, cpuMs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    NewFrames(f.display->screen);
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = ProcessCpuMs();
    f.display->RenderPass();
    cpuMs += ProcessCpuMs() - c0;
    totalMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }
  const double ms = totalMs / double(state.iterations());
  state.counters["lock_ms"] = ms;
  state.counters["budget"] = ms / kFrameBudgetMs;
  // Processor time of the whole process per pass (its threads together), which a busy
  // machine does not stretch as it stretches the wall time.
  state.counters["cpu_ms"] = cpuMs / double(state.iterations());
}

void Present(benchmark::State& state, PathFixture& f, bool wantDirect3D) {
  if (!Prepare(f, int(state.range(0)), int(state.range(1)))) return state.SkipWithError("no display, clip or channels");
  if (f.display->d3dActive != wantDirect3D) return state.SkipWithError("other drawing path active");
  for (auto _ : state) f.display->PresentCleared();
}

PathFixture direct3D, sdl;

void BM_Direct3DPresent(benchmark::State& state) { Present(state, direct3D, true); }
void BM_Direct3DPass(benchmark::State& state) { Pass(state, direct3D, true); }
// No Direct3D device from here on: the display takes the SDL renderer path (also when
// the SDL cases run alone, e.g. to profile the pass without its baseline).
void UseSdl() {
  Release(direct3D);
  d3d11_testing::FailDeviceCreation(E_FAIL);
}
void BM_SdlPresent(benchmark::State& state) {
  UseSdl();
  Present(state, sdl, false);
}
void BM_SdlPass(benchmark::State& state) {
  UseSdl();
  Pass(state, sdl, false);
}

// Registration order is run order: the Direct3D path first, then the SDL path.
void Cases(benchmark::internal::Benchmark* b) {
  b->ArgsProduct({{1, 3, 4, 16}, {0, 709}})->Unit(benchmark::kMillisecond)->UseRealTime();
}
BENCHMARK(BM_Direct3DPresent)->Apply(Cases);
BENCHMARK(BM_Direct3DPass)->Apply(Cases);
BENCHMARK(BM_SdlPresent)->Apply(Cases);
BENCHMARK(BM_SdlPass)->Apply(Cases);

}  // namespace

int main(int argc, char** argv) {
  // SDL's renderer loads the GL libraries and unloads them with SDL_Quit; kept loaded,
  // what they keep for the process is reported under their names.
  for (const char* lib : {"libGL.so.1", "libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"})
    dlopen(lib, RTLD_NOW | RTLD_NODELETE);
  setenv("SDL_AUDIODRIVER", "dummy", 0);
  // No session bus to start through the X server (dbus-launch) for SDL_Init.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/lumora-bench-bus", 0);
  const int rc = lumora_bench::RunWithRatios(argc, argv,
                                             {{"BM_Direct3DPass", "BM_Direct3DPresent"}, {"BM_SdlPass", "BM_SdlPresent"}});
  Release(direct3D);
  Release(sdl);
  return rc;
}

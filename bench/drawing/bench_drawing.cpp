// The display's processor work per drawn pass.
// - BM_SoftwarePass/4/m: four 1080p channels, each with a new frame, scaled to their
//   tiles and drawn by the software path (offscreen SDL window, software renderer), from
//   a clip that signals no matrix (m = 0) or BT.709 (m = 709, what x264 and most senders
//   tag), against BM_SoftwarePassNewScaler/4/m: the same pass with every channel's scaler
//   made again for each frame. The kept scaler must win.
// - BM_LayoutCached/n: LayoutTiles for n channels with the kept search, against
//   BM_LayoutSearch/n: the full search every pass.
#include <benchmark/benchmark.h>

#include <SDL2/SDL.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "../ratio.h"
#include "win32/win32_testing.h"
#include "zenfa/clip_reader.h"
#include "zenfa/display/channel/MediaChannel.h"
#include "zenfa/display/drawing/SoftwareDisplay.h"
#include "zenfa/display/drawing/TileLayout.h"
#include "zenfa/media_test_util.h"

namespace {

struct Channels {
  std::vector<std::unique_ptr<MediaChannel>> owned;
  std::vector<MediaChannel*> list;
  bool ok = false;
};

struct Fixture {
  SDL_Window* window = nullptr;
  SoftwareDisplay display;
  DisplayScene scene;
  bool ok = false;
};

// Four channels decoding one 1080p picture, untagged (matrix 0) or tagged BT.709.
Channels& Decoded(int matrix) {
  static Channels sets[2];
  static bool made[2] = {false, false};
  const int i = matrix == 709 ? 1 : 0;
  Channels& c = sets[i];
  if (made[i]) return c;
  made[i] = true;
  const std::string path = media_test::FixtureDir("bench_drawing") + (i ? "/clip709.mp4" : "/clip.mp4");
  const std::string tags = i ? " -colorspace bt709 -color_primaries bt709 -color_trc bt709" : "";
  if (media_test::Shell("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -frames:v 1 "
                        "-c:v libx264 -preset ultrafast -pix_fmt yuv420p" + tags + " " + path) != 0)
    return c;
  const media_test::Clip clip = media_test::ReadClip(path);
  if (clip.packets.empty()) return c;
  for (int n = 0; n < 4; ++n) {
    auto ch = std::make_unique<MediaChannel>();
    if (!InitVideo(ch.get(), clip.config.data(), int32_t(clip.config.size()))) return c;
    PushVideo(ch.get(), clip.packets[0].data(), uint32_t(clip.packets[0].size()), VIDEO_UNIT_AVCC);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ch->framesSinceOpen < 1 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (ch->framesSinceOpen < 1) return c;
    ch->videoSize[0] = 1920;
    ch->videoSize[1] = 1080;
    c.list.push_back(ch.get());
    c.owned.push_back(std::move(ch));
  }
  TileLayoutCache cache;
  LayoutTiles(cache, 1920, 1080, c.list);
  c.ok = true;
  return c;
}

Fixture& Get() {
  static Fixture f;
  static bool made = false;
  if (made) return f;
  made = true;
  setenv("SDL_VIDEODRIVER", "dummy", 1);
  win32_testing::SetNtVersion(6, 1, 7601);  // SDL's software renderer
  if (SDL_Init(SDL_INIT_VIDEO) != 0) return f;
  f.window = SDL_CreateWindow("Lumora", 0, 0, 1920, 1080, SDL_WINDOW_BORDERLESS);
  if (!f.window || !f.display.Create(f.window, nullptr, nullptr)) return f;
  f.scene.width = 1920;
  f.scene.height = 1080;
  f.scene.metrics = DisplayMetrics::ForWidth(1920);
  f.ok = true;
  return f;
}

void Pass(benchmark::State& state, bool newScaler) {
  Fixture& f = Get();
  Channels& c = Decoded(int(state.range(1)));
  if (!f.ok || !c.ok) return state.SkipWithError("no fixture");
  f.scene.channels = c.list;
  for (auto _ : state) {
    for (MediaChannel* ch : c.list) {
      if (newScaler) ch->scaler.reset();
      ch->framePending = 1;
      ch->frameDirty = 1;
    }
    f.display.Pass(f.scene);
  }
}

void BM_SoftwarePass(benchmark::State& state) { Pass(state, false); }
void BM_SoftwarePassNewScaler(benchmark::State& state) { Pass(state, true); }
BENCHMARK(BM_SoftwarePass)->ArgsProduct({{4}, {0, 709}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SoftwarePassNewScaler)->ArgsProduct({{4}, {0, 709}})->Unit(benchmark::kMillisecond);

// A mix of landscape, portrait and square channels.
std::vector<double> Aspects(int n) {
  const double pool[] = {16.0 / 9, 9.0 / 16, 4.0 / 3, 1.0, 21.0 / 9};
  std::vector<double> a;
  for (int i = 0; i < n; ++i) a.push_back(pool[i % 5]);
  return a;
}

void BM_LayoutCached(benchmark::State& state) {
  const std::vector<double> aspects = Aspects(int(state.range(0)));
  std::vector<std::unique_ptr<MediaChannel>> owned;
  std::vector<MediaChannel*> list;
  for (double a : aspects) {
    owned.push_back(std::make_unique<MediaChannel>());
    owned.back()->videoSize[0] = int32_t(a * 1080);
    owned.back()->videoSize[1] = 1080;
    list.push_back(owned.back().get());
  }
  TileLayoutCache cache;
  LayoutTiles(cache, 1920, 1080, list);  // the one search, at the first drawn pass
  for (auto _ : state) {
    LayoutTiles(cache, 1920, 1080, list);
    benchmark::DoNotOptimize(list[0]->rect);
  }
}

void BM_LayoutSearch(benchmark::State& state) {
  std::vector<double> aspects = Aspects(int(state.range(0)));
  for (double& a : aspects) a = double(int32_t(a * 1080)) / 1080;
  std::vector<ChannelRect> rects(aspects.size());
  for (auto _ : state) {
    ComputeTileLayout(1920, 1080, aspects.data(), aspects.size(), rects.data());
    benchmark::DoNotOptimize(rects[0]);
  }
}
BENCHMARK(BM_LayoutCached)->DenseRange(1, 16);
BENCHMARK(BM_LayoutSearch)->DenseRange(1, 16);

}  // namespace

int main(int argc, char** argv) {
  return lumora_bench::RunWithRatios(argc, argv,
                                     {{"BM_SoftwarePass", "BM_SoftwarePassNewScaler"},
                                      {"BM_LayoutCached", "BM_LayoutSearch"}});
}

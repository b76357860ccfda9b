// One 1920 x 1080 NV12 frame drawn to a BGRA back buffer through the renderer's NV12
// shader on the processor device, against sws_scale converting the same frame from NV12
// to BGRA (BT.601, limited range in), to width x height (the arguments): at the frame's
// own size (the rows converted straight from the planes), scaled to 1280 x 720 (the
// filtered integer rows) and at its own width but 1000 rows high (the filtered rows with
// the chroma doubled across). The draw also samples bilinearly, as the GPU does.
// The draw shades on several threads and sws_scale on one, so each iteration's time is
// the processor time of the whole process (what the work costs, however busy the
// machine is); the wall time per iteration is the counter wall_ms.
#include "../ratio.h"
#include "d3d11/dxgi1_2.h"
#include "zenfa/display/device/D3D11Render.h"

#include <SDL.h>

#include <cstdlib>
#include <ctime>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace {

double ProcessSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double WallSeconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Times one iteration's work as processor seconds of the process, wall time beside it.
template <class Work>
void TimeByProcessCpu(benchmark::State& state, Work work) {
  double wall = 0;
  for (auto _ : state) {
    const double c0 = ProcessSeconds(), w0 = WallSeconds();
    work();
    state.SetIterationTime(ProcessSeconds() - c0);
    wall += WallSeconds() - w0;
  }
  if (state.iterations() > 0) state.counters["wall_ms"] = wall * 1000 / double(state.iterations());
}

constexpr int kWidth = 1920, kHeight = 1080;

std::vector<uint8_t> MakeFrame() {
  std::vector<uint8_t> nv12(size_t(kWidth) * kHeight * 3 / 2);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) nv12[size_t(y) * kWidth + x] = uint8_t(16 + (x + y) % 220);
  for (size_t i = size_t(kWidth) * kHeight; i < nv12.size(); ++i) nv12[i] = uint8_t(64 + i % 128);
  return nv12;
}

void BM_D3D11Nv12Draw(benchmark::State& state) {
  const int outWidth = int(state.range(0)), outHeight = int(state.range(1));
  if (!std::getenv("DISPLAY")) setenv("SDL_VIDEODRIVER", "dummy", 1);
  SDL_InitSubSystem(SDL_INIT_VIDEO);
  SDL_Window* window = SDL_CreateWindow("bench", 0, 0, kWidth, kHeight, SDL_WINDOW_HIDDEN);
  if (!window || !D3D11Render::AttachWindow(GetSdlWindowHwnd(window), kWidth, kHeight)) {
    state.SkipWithError("no swap chain");
    if (window) SDL_DestroyWindow(window);
    return;
  }
  const std::vector<uint8_t> nv12 = MakeFrame();
  CD3D11_TEXTURE2D_DESC d(DXGI_FORMAT_NV12, kWidth, kHeight, 1, 1);
  D3D11_SUBRESOURCE_DATA init{nv12.data(), kWidth, 0};
  ID3D11Device* device = D3D11Render::GetDevice();
  ID3D11Texture2D* tex = nullptr;
  device->CreateTexture2D(&d, &init, &tex);
  D3D11_SHADER_RESOURCE_VIEW_DESC vd{};
  vd.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2DARRAY;
  vd.Texture2DArray.MipLevels = 1;
  vd.Texture2DArray.ArraySize = 1;
  ID3D11ShaderResourceView *luma = nullptr, *chroma = nullptr;
  vd.Format = DXGI_FORMAT_R8_UNORM;
  device->CreateShaderResourceView(tex, &vd, &luma);
  vd.Format = DXGI_FORMAT_R8G8_UNORM;
  device->CreateShaderResourceView(tex, &vd, &chroma);
  D3D11Render::BeginFrame();
  TimeByProcessCpu(state, [&] {
    D3D11Render::DeviceLock lock;
    D3D11Render::DrawQuad(D3D11Render::State().psNv12, luma, chroma, 0, 0, 1, 1, 0, 0, 0, outWidth, outHeight);
  });
  state.SetItemsProcessed(int64_t(state.iterations()) * outWidth * outHeight);
  luma->Release();
  chroma->Release();
  tex->Release();
  D3D11Render::Shutdown();
  SDL_DestroyWindow(window);
}

void BM_SwsNv12ToBgra(benchmark::State& state) {
  const int outWidth = int(state.range(0)), outHeight = int(state.range(1));
  const std::vector<uint8_t> nv12 = MakeFrame();
  std::vector<uint8_t> bgra(size_t(outWidth) * outHeight * 4);
  SwsContext* sws = sws_getContext(kWidth, kHeight, AV_PIX_FMT_NV12, outWidth, outHeight, AV_PIX_FMT_BGRA,
                                   SWS_BILINEAR, nullptr, nullptr, nullptr);
  const int* coeffs = sws_getCoefficients(SWS_CS_ITU601);
  sws_setColorspaceDetails(sws, coeffs, 0, coeffs, 1, 0, 1 << 16, 1 << 16);
  const uint8_t* src[4] = {nv12.data(), nv12.data() + size_t(kWidth) * kHeight, nullptr, nullptr};
  const int srcStride[4] = {kWidth, kWidth, 0, 0};
  uint8_t* dst[4] = {bgra.data(), nullptr, nullptr, nullptr};
  const int dstStride[4] = {outWidth * 4, 0, 0, 0};
  TimeByProcessCpu(state, [&] {
    sws_scale(sws, src, srcStride, 0, kHeight, dst, dstStride);
    benchmark::DoNotOptimize(bgra.data());
  });
  state.SetItemsProcessed(int64_t(state.iterations()) * outWidth * outHeight);
  sws_freeContext(sws);
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->Args({1920, 1080})->Args({1280, 720})->Args({1920, 1000})->Unit(benchmark::kMillisecond)->UseManualTime();
}
BENCHMARK(BM_D3D11Nv12Draw)->Apply(Sizes);
BENCHMARK(BM_SwsNv12ToBgra)->Apply(Sizes);

}  // namespace

int main(int argc, char** argv) {
  return lumora_bench::RunWithRatios(argc, argv, {{"BM_D3D11Nv12Draw", "BM_SwsNv12ToBgra"}});
}

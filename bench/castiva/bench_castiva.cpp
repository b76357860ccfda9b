// Delivery of one 1920 x 1080 frame by the Miracast library (the player's decoded frame
// copied into the connection's ring, then the frame callback) against the layer's
// CopyResource of a 1080p BGRA texture on the same device, the cheapest move of a
// frame's pixels there is.
#include "../ratio.h"
#include "castiva/CastivaState.h"
#include "winrt/winrt_testing.h"

namespace {

// Counts only callbacks that bring a texture of the full 1920 x 1080 frame, so a frame that is
// lost or delivered at another size leaves the count short of the iterations.
constexpr int kWidth = 1920, kHeight = 1080;

std::atomic<int64_t> delivered{0};
void CountFrame(int32_t, ID3D11Texture2D* texture, int32_t width, int32_t height) {
  if (texture && width == kWidth && height == kHeight) delivered++;
}

// Both benchmarks make their device the same way, a hardware device with BGRA support, so the two
// costs are measured on the same kind of device.
ID3D11Device* MakeDevice() {
  ID3D11Device* device = nullptr;
  D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr, 0,
                    D3D11_SDK_VERSION, &device, nullptr, nullptr);
  return device;
}

void BM_CastivaFrameDelivery(benchmark::State& state) {
  ID3D11Device* device = MakeDevice();
  // The library reads these globals while delivering: the device is where the frame goes, and the
  // callback is what receives it.
  castiva::device = device;
  castiva::frameCallback = CountFrame;
  auto record = std::make_shared<castiva::ReceiverConnection>();
  record->id = 1;
  castiva::MediaPlayer player;
  winrt_testing::SetDecodedFrame(player, kWidth, kHeight);
  // Reset for each run, since the benchmark function is called more than once and the counter is
  // global.
  delivered = 0;
  for (auto _ : state) castiva::OnVideoFrameAvailable(record, player);
  // One callback per iteration is expected, so any shortfall marks the run as failed.
  if (delivered != int64_t(state.iterations())) state.SkipWithError("frames were dropped");
  state.SetItemsProcessed(int64_t(state.iterations()));
  // The connection is released and the global device cleared before the device itself is released.
  record.reset();
  castiva::device = nullptr;
  device->Release();
}

void BM_LayerCopyResource(benchmark::State& state) {
  ID3D11Device* device = MakeDevice();
  CD3D11_TEXTURE2D_DESC d(DXGI_FORMAT_B8G8R8A8_UNORM, kWidth, kHeight, 1, 1,
                          D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET);
  std::vector<uint8_t> pixels(size_t(kWidth) * kHeight * 4, 0x5a);
  D3D11_SUBRESOURCE_DATA init{pixels.data(), kWidth * 4, 0};
  ID3D11Texture2D *src = nullptr, *dst = nullptr;
  device->CreateTexture2D(&d, &init, &src);
  device->CreateTexture2D(&d, nullptr, &dst);
  ID3D11DeviceContext* ctx = nullptr;
  device->GetImmediateContext(&ctx);
  for (auto _ : state) {
    ctx->CopyResource(dst, src);
    benchmark::ClobberMemory();
  }
  // Checked so the copy cannot be left out.
  d.Usage = D3D11_USAGE_STAGING;
  d.BindFlags = 0;
  d.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
  ID3D11Texture2D* staging = nullptr;
  device->CreateTexture2D(&d, nullptr, &staging);
  ctx->CopyResource(staging, dst);
  D3D11_MAPPED_SUBRESOURCE m;
  if (SUCCEEDED(ctx->Map(staging, 0, D3D11_MAP_READ, 0, &m))) {
    if (static_cast<uint8_t*>(m.pData)[0] != 0x5a) state.SkipWithError("copy lost");
    ctx->Unmap(staging, 0);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  staging->Release();
  ctx->Release();
  src->Release();
  dst->Release();
  device->Release();
}

BENCHMARK(BM_CastivaFrameDelivery)->Arg(1080)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LayerCopyResource)->Arg(1080)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return lumora_bench::RunWithRatios(argc, argv, {{"BM_CastivaFrameDelivery", "BM_LayerCopyResource"}});
}

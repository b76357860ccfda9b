// The Direct3D 11 layer as its callers use it: reference counting, resource rules, the
// staging readback that must not wait, NV12 planes, failure injection and the swap chain,
// whose windows are looked at on an X server of the test's own with ffmpeg's x11grab.
#include "d3d11/d3d11.h"
#include "d3d11/d3d11_testing.h"
#include "d3d11/dxgi1_2.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "common/poll_until.h"
#include "common/private_screen.h"

namespace {

// The swap chain's windows sit at the top left of a screen no other test draws on.
[[maybe_unused]] ::testing::Environment* const screen =
    ::testing::AddGlobalTestEnvironment(new private_screen::Environment("320x240x24"));

// Pixels of the top left width x height that are not r, g, b ("" when all are).
std::string Unlike(int width, int height, uint8_t r, uint8_t g, uint8_t b) {
  // Grab gives packed RGB, three bytes per pixel, row by row. Any other length means the capture
  // failed.
  const std::string rgb = private_screen::Grab(0, 0, width, height);
  if (rgb.size() != size_t(width) * height * 3) return "no screenshot";
  int wrong = 0;
  std::ostringstream first;
  // Pixel i is at column i % width, row i / width; at width 48, i = 100 is 4,2.
  for (int i = 0; i < width * height; ++i) {
    const auto* p = reinterpret_cast<const uint8_t*>(rgb.data()) + size_t(i) * 3;
    if (p[0] == r && p[1] == g && p[2] == b) continue;
    // Only the first mismatch is described, but `wrong` counts all of them.
    if (wrong++ == 0)
      first << " first at " << i % width << "," << i / width << ": " << int(p[0]) << "," << int(p[1]) << "," << int(p[2]);
  }
  // An empty result means every pixel matched, so tests compare it with "".
  return wrong ? std::to_string(wrong) + " pixels" + first.str() : "";
}

class LayerTest : public ::testing::Test {
 protected:
  // Reset runs before the live-object count is taken, so TearDown compares against what existed
  // when this test began.
  void SetUp() override {
    d3d11_testing::Reset();
    baseline_ = d3d11_testing::LiveObjects();
    ASSERT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr, 0,
                                D3D11_SDK_VERSION, &device_, nullptr, &context_),
              S_OK);
  }
  // Either pointer may already be null when a test released it itself. Both are released before
  // the leak check, or they would count as leaked.
  void TearDown() override {
    if (context_) context_->Release();
    if (device_) device_->Release();
    EXPECT_EQ(d3d11_testing::LiveObjects(), baseline_) << "objects leaked";
    d3d11_testing::Reset();
  }

  // One mip level; `slices` is the array size. CD3D11_TEXTURE2D_DESC takes bind flags before
  // usage, the reverse of this helper's order.
  static D3D11_TEXTURE2D_DESC Desc(DXGI_FORMAT f, UINT w, UINT h, D3D11_USAGE usage, UINT bind, UINT cpu,
                                   UINT slices = 1) {
    return CD3D11_TEXTURE2D_DESC(f, w, h, slices, 1, bind, usage, cpu);
  }

  ID3D11Device* device_ = nullptr;
  ID3D11DeviceContext* context_ = nullptr;
  // Live objects after Reset, before this test's device existed.
  long baseline_ = 0;
};

TEST_F(LayerTest, ViewsAndBindingsKeepTheirObjectsAndEverythingIsFreedAtTheEnd) {
  auto d = Desc(DXGI_FORMAT_B8G8R8A8_UNORM, 8, 8, D3D11_USAGE_DEFAULT,
                D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET, 0);
  ID3D11Texture2D* tex = nullptr;
  ASSERT_EQ(device_->CreateTexture2D(&d, nullptr, &tex), S_OK);
  ID3D11ShaderResourceView* srv = nullptr;
  ASSERT_EQ(device_->CreateShaderResourceView(tex, nullptr, &srv), S_OK);
  ID3D11RenderTargetView* rtv = nullptr;
  ASSERT_EQ(device_->CreateRenderTargetView(tex, nullptr, &rtv), S_OK);
  context_->PSSetShaderResources(0, 1, &srv);
  context_->OMSetRenderTargets(1, &rtv, nullptr);
  // The program drops its own references: the view and the binding keep the texture.
  EXPECT_EQ(tex->Release(), 2u);
  // The remaining reference on the view is the pixel-shader binding's.
  EXPECT_EQ(srv->Release(), 1u);
  ID3D11Resource* res = nullptr;
  // GetResource adds a reference, given back at the next line.
  rtv->GetResource(&res);
  EXPECT_EQ(res, static_cast<ID3D11Resource*>(tex));
  res->Release();
  // The surface of the texture is the same object.
  IDXGISurface* surface = nullptr;
  // `res` stays usable after its Release because the render target view still holds the texture.
  ASSERT_EQ(static_cast<ID3D11Texture2D*>(res)->QueryInterface(&surface), S_OK);
  DXGI_SURFACE_DESC sd{};
  surface->GetDesc(&sd);
  EXPECT_EQ(sd.Width, 8u);
  ID3D11Device* fromSurface = nullptr;
  ASSERT_EQ(surface->GetDevice(__uuidof(ID3D11Device), reinterpret_cast<void**>(&fromSurface)), S_OK);
  // The surface leads back to the very device that made the texture.
  EXPECT_EQ(fromSurface, device_);
  fromSurface->Release();
  surface->Release();
  rtv->Release();
  // ClearState drops both bindings, freeing the texture and its shader view.
  context_->ClearState();
  // The DXGI path from the device to its factory.
  IDXGIDevice* dxgi = nullptr;
  ASSERT_EQ(device_->QueryInterface(&dxgi), S_OK);
  IDXGIAdapter* adapter = nullptr;
  ASSERT_EQ(dxgi->GetAdapter(&adapter), S_OK);
  IDXGIFactory2* factory = nullptr;
  ASSERT_EQ(adapter->GetParent(__uuidof(IDXGIFactory2), reinterpret_cast<void**>(&factory)), S_OK);
  factory->Release();
  adapter->Release();
  dxgi->Release();
  // Every view, the texture, the surface and each DXGI object must be gone by now.
  EXPECT_EQ(d3d11_testing::LiveObjects(), baseline_ + 2) << "only the device and its context are left";
}

TEST_F(LayerTest, ChildOutlivingItsDeviceAnswersNoDevice) {
  auto d = Desc(DXGI_FORMAT_R8_UNORM, 4, 4, D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE, 0);
  ID3D11Texture2D* tex = nullptr;
  ASSERT_EQ(device_->CreateTexture2D(&d, nullptr, &tex), S_OK);
  context_->Release();
  context_ = nullptr;
  device_->Release();
  device_ = nullptr;
  // `dev` starts non-null, so the check proves GetDevice wrote null rather than leaving it alone.
  ID3D11Device* dev = reinterpret_cast<ID3D11Device*>(1);
  tex->GetDevice(&dev);
  EXPECT_EQ(dev, nullptr);
  tex->Release();
}

TEST_F(LayerTest, TextureCreationRules) {
  const UINT srv = D3D11_BIND_SHADER_RESOURCE, rt = D3D11_BIND_RENDER_TARGET;
  const UINT r = D3D11_CPU_ACCESS_READ, w = D3D11_CPU_ACCESS_WRITE;
  // Each description is created with or without initial data, and the result and the out pointer
  // are both checked.
  const struct {
    const char* what;
    D3D11_TEXTURE2D_DESC desc;
    bool withData;
    HRESULT expected;
  } cases[] = {
      {"ring texture", Desc(DXGI_FORMAT_B8G8R8A8_UNORM, 1920, 1080, D3D11_USAGE_DEFAULT, srv | rt, 0), false, S_OK},
      {"decoder array", Desc(DXGI_FORMAT_NV12, 1920, 1088, D3D11_USAGE_DEFAULT, srv | D3D11_BIND_DECODER, 0, 4), false, S_OK},
      {"staging read", Desc(DXGI_FORMAT_B8G8R8A8_UNORM, 64, 64, D3D11_USAGE_STAGING, 0, r), false, S_OK},
      {"dynamic write", Desc(DXGI_FORMAT_R8_UNORM, 64, 64, D3D11_USAGE_DYNAMIC, srv, w), false, S_OK},
      {"immutable with data", Desc(DXGI_FORMAT_R8G8_UNORM, 4, 4, D3D11_USAGE_IMMUTABLE, srv, 0), true, S_OK},
      {"NV12 of odd width", Desc(DXGI_FORMAT_NV12, 63, 64, D3D11_USAGE_DEFAULT, srv, 0), false, E_INVALIDARG},
      {"staging with binding", Desc(DXGI_FORMAT_B8G8R8A8_UNORM, 8, 8, D3D11_USAGE_STAGING, srv, r), false, E_INVALIDARG},
      {"staging without access", Desc(DXGI_FORMAT_B8G8R8A8_UNORM, 8, 8, D3D11_USAGE_STAGING, 0, 0), false, E_INVALIDARG},
      {"dynamic readable", Desc(DXGI_FORMAT_R8_UNORM, 8, 8, D3D11_USAGE_DYNAMIC, srv, r), false, E_INVALIDARG},
      {"default with access", Desc(DXGI_FORMAT_R8_UNORM, 8, 8, D3D11_USAGE_DEFAULT, srv, w), false, E_INVALIDARG},
      {"immutable without data", Desc(DXGI_FORMAT_R8_UNORM, 8, 8, D3D11_USAGE_IMMUTABLE, srv, 0), false, E_INVALIDARG},
      {"R8 render target", Desc(DXGI_FORMAT_R8_UNORM, 8, 8, D3D11_USAGE_DEFAULT, rt, 0), false, E_INVALIDARG},
      {"zero width", Desc(DXGI_FORMAT_R8_UNORM, 0, 8, D3D11_USAGE_DEFAULT, srv, 0), false, E_INVALIDARG},
      {"unknown format", Desc(DXGI_FORMAT_UNKNOWN, 8, 8, D3D11_USAGE_DEFAULT, srv, 0), false, E_INVALIDARG},
      {"huge", Desc(DXGI_FORMAT_B8G8R8A8_UNORM, 16384, 16384, D3D11_USAGE_DEFAULT, srv, 0, 8), false, E_OUTOFMEMORY},
  };
  // For the 4x4 R8G8 immutable case, a pitch of 8 means 4 rows of 8 bytes, so 32 of the 64 bytes
  // are read.
  std::vector<uint8_t> data(64, 7);
  for (const auto& c : cases) {
    D3D11_SUBRESOURCE_DATA init{data.data(), 8, 0};
    ID3D11Texture2D* t = nullptr;
    EXPECT_EQ(device_->CreateTexture2D(&c.desc, c.withData ? &init : nullptr, &t), c.expected) << c.what;
    // The out pointer is set exactly when creation succeeds.
    EXPECT_EQ(t != nullptr, c.expected == S_OK) << c.what;
    if (t) t->Release();
  }
}

TEST_F(LayerTest, InjectedTextureFailureHitsTheKthCreation) {
  auto d = Desc(DXGI_FORMAT_B8G8R8A8_UNORM, 16, 16, D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE, 0);
  // Only the third creation after this call fails. The 1st, 2nd, 4th and 5th succeed, so the
  // failure fires once, at that count.
  d3d11_testing::FailTextureCreation(3, E_OUTOFMEMORY);
  std::vector<HRESULT> results;
  for (int i = 0; i < 5; ++i) {
    ID3D11Texture2D* t = nullptr;
    results.push_back(device_->CreateTexture2D(&d, nullptr, &t));
    if (t) t->Release();
  }
  EXPECT_EQ(results, (std::vector<HRESULT>{S_OK, S_OK, E_OUTOFMEMORY, S_OK, S_OK}));
}

TEST_F(LayerTest, StagingCopyIsReadableOnlyAfterTheNextFlushWhenTheMapMayNotWait) {
  const UINT w = 70, h = 64;  // rows of 280 bytes: the mapped pitch is wider
  std::vector<uint8_t> px(w * h * 4);
  // Multiplying by 13 makes neighbouring bytes differ, so a row read at the wrong offset fails the
  // compare.
  for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t(i * 13);
  auto sd = Desc(DXGI_FORMAT_B8G8R8A8_UNORM, w, h, D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE, 0);
  D3D11_SUBRESOURCE_DATA init{px.data(), w * 4, 0};
  ID3D11Texture2D* src = nullptr;
  ASSERT_EQ(device_->CreateTexture2D(&sd, &init, &src), S_OK);
  auto dd = Desc(DXGI_FORMAT_B8G8R8A8_UNORM, w, h, D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_READ);
  ID3D11Texture2D* staging = nullptr;
  ASSERT_EQ(device_->CreateTexture2D(&dd, nullptr, &staging), S_OK);

  context_->CopyResource(staging, src);
  D3D11_MAPPED_SUBRESOURCE m{};
  // Two non-waiting maps in a row both report still drawing: retrying alone never finishes the
  // copy; only the Flush does.
  EXPECT_EQ(context_->Map(staging, 0, D3D11_MAP_READ, D3D11_MAP_FLAG_DO_NOT_WAIT, &m), DXGI_ERROR_WAS_STILL_DRAWING);
  EXPECT_EQ(context_->Map(staging, 0, D3D11_MAP_READ, D3D11_MAP_FLAG_DO_NOT_WAIT, &m), DXGI_ERROR_WAS_STILL_DRAWING);
  context_->Flush();
  ASSERT_EQ(context_->Map(staging, 0, D3D11_MAP_READ, D3D11_MAP_FLAG_DO_NOT_WAIT, &m), S_OK);
  EXPECT_GE(m.RowPitch, w * 4);
  EXPECT_NE(m.RowPitch, w * 4) << "callers must be made to use the pitch";
  const auto* p = static_cast<const uint8_t*>(m.pData);
  // Row y starts at y * RowPitch in the mapping but at y * 280 in `px`.
  for (UINT y = 0; y < h; ++y) ASSERT_EQ(std::memcmp(p + y * m.RowPitch, px.data() + y * w * 4, w * 4), 0) << y;
  // Mapped twice is refused; after Unmap it maps again.
  D3D11_MAPPED_SUBRESOURCE again{};
  // A second Map of an already mapped subresource is refused even without DO_NOT_WAIT.
  EXPECT_EQ(context_->Map(staging, 0, D3D11_MAP_READ, 0, &again), E_INVALIDARG);
  context_->Unmap(staging, 0);
  // A map that may wait completes the copy itself.
  context_->CopyResource(staging, src);
  // With no Flush in between, this map succeeds because it is allowed to wait.
  EXPECT_EQ(context_->Map(staging, 0, D3D11_MAP_READ, 0, &m), S_OK);
  context_->Unmap(staging, 0);
  // Maps the usage does not allow.
  EXPECT_EQ(context_->Map(src, 0, D3D11_MAP_READ, 0, &m), E_INVALIDARG);
  EXPECT_EQ(context_->Map(staging, 0, D3D11_MAP_WRITE_DISCARD, 0, &m), E_INVALIDARG);
  EXPECT_EQ(context_->Map(staging, 1, D3D11_MAP_READ, 0, &m), E_INVALIDARG);
  src->Release();
  staging->Release();
}

TEST_F(LayerTest, Nv12PlanesThroughStagingAndPlaneViews) {
  const UINT w = 64, h = 64;
  // 64x64 NV12 is 4096 luma bytes, then 32 rows of 64 interleaved chroma bytes, 2048 in all: w * h
  // * 3 / 2 = 6144.
  std::vector<uint8_t> nv12(w * h * 3 / 2);
  for (UINT i = 0; i < w * h; ++i) nv12[i] = uint8_t(16 + i % 200);
  // Chroma starts at the even offset 4096, so even offsets hold U (60) and odd ones V (200).
  for (UINT i = w * h; i < nv12.size(); ++i) nv12[i] = (i % 2) ? 200 : 60;  // U 60, V 200
  auto d = Desc(DXGI_FORMAT_NV12, w, h, D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE, 0, 2);
  // Both slices take the same bytes at a pitch of w.
  D3D11_SUBRESOURCE_DATA init[2] = {{nv12.data(), w, 0}, {nv12.data(), w, 0}};
  ID3D11Texture2D* t = nullptr;
  ASSERT_EQ(device_->CreateTexture2D(&d, init, &t), S_OK);
  // A view must name a plane format and stay within the array.
  const struct {
    DXGI_FORMAT format;
    UINT first, count;
    HRESULT expected;
  } views[] = {{DXGI_FORMAT_R8_UNORM, 1, 1, S_OK},          {DXGI_FORMAT_R8G8_UNORM, 0, 2, S_OK},
               {DXGI_FORMAT_B8G8R8A8_UNORM, 0, 1, E_INVALIDARG}, {DXGI_FORMAT_R8_UNORM, 1, 2, E_INVALIDARG},
               {DXGI_FORMAT_NV12, 0, 1, E_INVALIDARG}};
  // R8 on slice 1 and R8G8 on both slices succeed. BGRA is not a plane format, NV12 itself is
  // refused, and slices 1..2 run past an array of two.
  for (const auto& v : views) {
    D3D11_SHADER_RESOURCE_VIEW_DESC vd{};
    vd.Format = v.format;
    vd.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2DARRAY;
    vd.Texture2DArray.MipLevels = 1;
    vd.Texture2DArray.FirstArraySlice = v.first;
    vd.Texture2DArray.ArraySize = v.count;
    ID3D11ShaderResourceView* srv = nullptr;
    EXPECT_EQ(device_->CreateShaderResourceView(t, &vd, &srv), v.expected) << v.format << " " << v.first;
    if (srv) srv->Release();
  }
  // A mapped NV12 copy holds the chroma rows right after the luma rows, at the same pitch.
  auto sd = Desc(DXGI_FORMAT_NV12, w, h, D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_READ, 2);
  ID3D11Texture2D* staging = nullptr;
  ASSERT_EQ(device_->CreateTexture2D(&sd, nullptr, &staging), S_OK);
  context_->CopyResource(staging, t);
  D3D11_MAPPED_SUBRESOURCE m{};
  // With one mip level, subresource 1 is array slice 1.
  ASSERT_EQ(context_->Map(staging, 1, D3D11_MAP_READ, 0, &m), S_OK);
  const auto* p = static_cast<const uint8_t*>(m.pData);
  EXPECT_EQ(p[5 * m.RowPitch + 7], nv12[5 * w + 7]);
  // Chroma begins h rows in, at the same pitch. Row 3, column 10 is even, so U (60); column 11 is
  // V (200).
  EXPECT_EQ(p[m.RowPitch * h + 3 * m.RowPitch + 10], 60);
  EXPECT_EQ(p[m.RowPitch * h + 3 * m.RowPitch + 11], 200);
  context_->Unmap(staging, 1);
  staging->Release();
  t->Release();
}

TEST_F(LayerTest, DeviceCreationChoosesFeatureLevelAndHonoursInjection) {
  const D3D_FEATURE_LEVEL both[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0};
  D3D_FEATURE_LEVEL got{};
  ID3D11Device* d = nullptr;
  ASSERT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, both, 2, D3D11_SDK_VERSION, &d, &got, nullptr),
            S_OK);
  // The first level listed, 11_1, is the one chosen.
  EXPECT_EQ(got, D3D_FEATURE_LEVEL_11_1);
  d->Release();
  // The injected error is returned, and `d`, though it still held the released device, is written
  // null.
  d3d11_testing::FailDeviceCreation(DXGI_ERROR_UNSUPPORTED);
  EXPECT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, both, 2, D3D11_SDK_VERSION, &d, &got, nullptr),
            DXGI_ERROR_UNSUPPORTED);
  EXPECT_EQ(d, nullptr);
}

TEST_F(LayerTest, BuiltinLibrariesAreFoundByTheirWindowsNames) {
  const struct {
    const char16_t* dll;
    const char* symbol;
  } cases[] = {{u"d3d11.dll", "D3D11CreateDevice"}, {u"D3DCompiler_47.dll", "D3DCompile"}, {u"d3dcompiler_43.dll", "D3DCompile"}};
  for (const auto& c : cases) {
    // The names are char16_t strings. Both spellings of the compiler library resolve to modules
    // that export D3DCompile but no DllMain.
    HMODULE m = LoadLibraryW(c.dll);
    ASSERT_NE(m, nullptr) << c.symbol;
    EXPECT_NE(GetProcAddress(m, c.symbol), nullptr) << c.symbol;
    EXPECT_EQ(GetProcAddress(m, "DllMain"), nullptr);
    FreeLibrary(m);
  }
  // Once marked missing, the library no longer loads, so nothing is left to free.
  d3d11_testing::SetLibraryMissing("d3d11.dll", true);
  EXPECT_EQ(LoadLibraryW(u"d3d11.dll"), nullptr);
}

// ---- swap chain on an SDL window ---------------------------------------------------------------------------
class SwapChainTest : public LayerTest {
 protected:
  void SetUp() override {
    LayerTest::SetUp();
    // The 48x32 window sits at the screen's top left, where Unlike looks.
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    window_ = SDL_CreateWindow("swap chain", 0, 0, 48, 32, 0);
    ASSERT_NE(window_, nullptr);
    IDXGIDevice* dxgi = nullptr;
    IDXGIAdapter* adapter = nullptr;
    ASSERT_EQ(device_->QueryInterface(&dxgi), S_OK);
    dxgi->GetAdapter(&adapter);
    // The factory is reached the same way a caller would: device, then DXGI device, then adapter,
    // then parent.
    adapter->GetParent(__uuidof(IDXGIFactory2), reinterpret_cast<void**>(&factory_));
    adapter->Release();
    dxgi->Release();
    desc_.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    desc_.SampleDesc.Count = 1;
    desc_.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
    // Width and Height stay 0, so a chain takes the window's size. Two buffers, because flip mode
    // refuses one.
    desc_.BufferCount = 2;
    desc_.SwapEffect = DXGI_SWAP_EFFECT_FLIP_SEQUENTIAL;
    desc_.AlphaMode = DXGI_ALPHA_MODE_IGNORE;
  }
  void TearDown() override {
    if (factory_) factory_->Release();
    if (window_) SDL_DestroyWindow(window_);
    // Video stays initialised: quitting unloads the X libraries, and what they keep for
    // the process would then show as leaks of an unknown module.
    LayerTest::TearDown();
  }
  // A chain on the window, its back buffer and a view to draw into it.
  struct Chain {
    IDXGISwapChain1* chain = nullptr;
    ID3D11Texture2D* back = nullptr;
    ID3D11RenderTargetView* rtv = nullptr;
  };
  // Uses ASSERT, so callers wrap it in ASSERT_NO_FATAL_FAILURE. On failure, `c` holds whatever was
  // made before it.
  void MakeChain(const DXGI_SWAP_CHAIN_DESC1& desc, Chain* c) {
    ASSERT_EQ(factory_->CreateSwapChainForHwnd(device_, GetSdlWindowHwnd(window_), &desc, nullptr, nullptr, &c->chain),
              S_OK);
    ASSERT_EQ(c->chain->GetBuffer(0, __uuidof(ID3D11Texture2D), reinterpret_cast<void**>(&c->back)), S_OK);
    ASSERT_EQ(device_->CreateRenderTargetView(c->back, nullptr, &c->rtv), S_OK);
  }

  SDL_Window* window_ = nullptr;
  IDXGIFactory2* factory_ = nullptr;
  DXGI_SWAP_CHAIN_DESC1 desc_{};
};

TEST_F(SwapChainTest, PresentsTheBackBufferAndRefusesWhatItCannotDo) {
  const HWND hwnd = GetSdlWindowHwnd(window_);
  // The handle for a window is the same on each call.
  EXPECT_EQ(GetSdlWindowHwnd(window_), hwnd);
  IDXGISwapChain1* chain = nullptr;
  // Window size taken when the description gives 0.
  ASSERT_EQ(factory_->CreateSwapChainForHwnd(device_, hwnd, &desc_, nullptr, nullptr, &chain), S_OK);
  DXGI_SWAP_CHAIN_DESC1 made{};
  chain->GetDesc1(&made);
  EXPECT_EQ(made.Width, 48u);
  EXPECT_EQ(made.Height, 32u);
  ID3D11Texture2D* back = nullptr;
  ASSERT_EQ(chain->GetBuffer(0, __uuidof(ID3D11Texture2D), reinterpret_cast<void**>(&back)), S_OK);
  ID3D11Texture2D* other = nullptr;
  // Only buffer 0 can be fetched in this flip mode.
  EXPECT_EQ(chain->GetBuffer(1, __uuidof(ID3D11Texture2D), reinterpret_cast<void**>(&other)), DXGI_ERROR_INVALID_CALL);
  ID3D11RenderTargetView* rtv = nullptr;
  ASSERT_EQ(device_->CreateRenderTargetView(back, nullptr, &rtv), S_OK);
  const float teal[4] = {0.0f, 0.5f, 0.5f, 1.0f};
  context_->ClearRenderTargetView(rtv, teal);
  // Capture is turned on before Present, so LastPresented has a frame to return.
  d3d11_testing::CaptureBackBuffer(true);
  ASSERT_EQ(chain->Present(0, 0), S_OK);
  d3d11_testing::Frame f;
  ASSERT_TRUE(d3d11_testing::LastPresented(&f));
  // Teal (0, 0.5, 0.5) is stored as BGRA bytes 128,128,0,255, checked at the last pixel, 47,31.
  EXPECT_EQ(std::vector<uint8_t>(f.At(47, 31), f.At(47, 31) + 4), (std::vector<uint8_t>{128, 128, 0, 255}));
  rtv->Release();
  back->Release();
  // Once the window is gone, presenting fails instead of writing anywhere.
  SDL_DestroyWindow(window_);
  window_ = nullptr;
  // The chain outlives its window; its Present then fails.
  EXPECT_EQ(chain->Present(0, 0), DXGI_ERROR_INVALID_CALL);
  chain->Release();

  const struct {
    const char* what;
    void (*change)(DXGI_SWAP_CHAIN_DESC1&);
  } refused[] = {
      {"one buffer in flip mode", [](DXGI_SWAP_CHAIN_DESC1& d) { d.BufferCount = 1; }},
      {"multisampled", [](DXGI_SWAP_CHAIN_DESC1& d) { d.SampleDesc.Count = 4; }},
      {"not for output", [](DXGI_SWAP_CHAIN_DESC1& d) { d.BufferUsage = DXGI_USAGE_SHADER_INPUT; }},
      {"premultiplied", [](DXGI_SWAP_CHAIN_DESC1& d) { d.AlphaMode = DXGI_ALPHA_MODE_PREMULTIPLIED; }},
  };
  for (const auto& r : refused) {
    // Each refused change is made to a copy, so desc_ stays valid for the next case.
    DXGI_SWAP_CHAIN_DESC1 d = desc_;
    r.change(d);
    EXPECT_EQ(factory_->CreateSwapChainForHwnd(device_, hwnd, &d, nullptr, nullptr, &chain), DXGI_ERROR_INVALID_CALL)
        << r.what;
  }
  // The destroyed window's handle names nothing any more.
  EXPECT_EQ(factory_->CreateSwapChainForHwnd(device_, hwnd, &desc_, nullptr, nullptr, &chain), DXGI_ERROR_INVALID_CALL);
}

// The window's size as SDL knows it, once it has heard of the change.
bool WaitForWindowSize(SDL_Window* window, int width, int height) {
  // Polls for up to 20 s, pumping SDL's events each time so the resize reaches SDL.
  return test_poll::PollUntil(
      [&] {
        SDL_PumpEvents();
        int w = 0, h = 0;
        SDL_GetWindowSize(window, &w, &h);
        return w == width && h == height;
      },
      std::chrono::seconds(20));
}

// A chain of the window's size on an X11 window of 24-bit colour shows its pixels from
// memory the X server shares; while the window has another size the picture is
// stretched through the window's surface, and once the size is back it is shown in place
// again: each present shows its whole frame, with no row of an earlier one left.
TEST_F(SwapChainTest, EveryPresentShowsItsWholeFrameInPlaceOrStretchedWhileTheWindowHasAnotherSize) {
  Chain c;
  ASSERT_NO_FATAL_FAILURE(MakeChain(desc_, &c));
  // The pointers are copied out. Each reference is still released once, at the end of the test.
  auto [chain, back, rtv] = c;
  const struct {
    const char* what;
    int width, height;  // the window's, before the frame is drawn
    float colour[4];
    uint8_t r, g, b;
    bool inPlace;
  } steps[] = {
      {"the chain's size", 48, 32, {1.0f, 0.0f, 0.0f, 1.0f}, 255, 0, 0, true},
      {"wider and taller", 96, 64, {0.0f, 1.0f, 0.0f, 1.0f}, 0, 255, 0, false},
      {"smaller", 40, 24, {1.0f, 1.0f, 0.0f, 1.0f}, 255, 255, 0, false},
      {"the chain's size again", 48, 32, {0.0f, 0.0f, 1.0f, 1.0f}, 0, 0, 255, true},
      {"still", 48, 32, {0.0f, 0.5f, 0.5f, 1.0f}, 0, 128, 128, true},
  };
  // Each step resizes, waits for SDL to see the new size, clears to the step's colour, then
  // presents.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    SDL_SetWindowSize(window_, step.width, step.height);
    ASSERT_TRUE(WaitForWindowSize(window_, step.width, step.height));
    context_->ClearRenderTargetView(rtv, step.colour);
    // The in-place counter is read before the present, so the difference is 1 only for steps at
    // the chain's 48x32.
    const uint64_t inPlace = d3d11_testing::PresentsInPlace();
    ASSERT_EQ(chain->Present(0, 0), S_OK);
    EXPECT_EQ(d3d11_testing::PresentsInPlace() - inPlace, step.inPlace ? 1u : 0u);
    // The whole window must be the step's colour, for example all 96x64 green, so no row of an
    // earlier frame may remain.
    EXPECT_EQ(Unlike(step.width, step.height, step.r, step.g, step.b), "");
  }
  // The back buffer lives on without its chain: drawing into it still writes memory of
  // its own, and presents nothing.
  chain->Release();
  const float white[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  context_->ClearRenderTargetView(rtv, white);
  D3D11_TEXTURE2D_DESC d{};
  back->GetDesc(&d);
  d.Usage = D3D11_USAGE_STAGING;
  d.BindFlags = 0;
  d.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
  ID3D11Texture2D* staging = nullptr;
  ASSERT_EQ(device_->CreateTexture2D(&d, nullptr, &staging), S_OK);
  context_->CopyResource(staging, back);
  D3D11_MAPPED_SUBRESOURCE m{};
  ASSERT_EQ(context_->Map(staging, 0, D3D11_MAP_READ, 0, &m), S_OK);
  // The last pixel of 48x32: row 31 at the mapped pitch, column 47 at 4 bytes each.
  const auto* last = static_cast<const uint8_t*>(m.pData) + size_t(31) * m.RowPitch + 47 * 4;
  EXPECT_EQ(std::vector<uint8_t>(last, last + 4), (std::vector<uint8_t>{255, 255, 255, 255}));
  context_->Unmap(staging, 0);
  staging->Release();
  rtv->Release();
  back->Release();
  // The screen still shows the teal of the "still" step.
  EXPECT_EQ(Unlike(48, 32, 0, 128, 128), "") << "the last present stays on the screen";
}

// The id of a visual of the screen with 32 bits of depth (colour and alpha), as
// xdpyinfo lists it; "" when there is none.
std::string VisualWithAlpha() {
  std::istringstream lines(RunCommand(std::string("xdpyinfo -display ") + std::getenv("DISPLAY")));
  std::string line, id;
  while (std::getline(lines, line)) {
    // xdpyinfo gives a visual's id before its depth line, so the last id seen belongs to the depth
    // line being read.
    if (line.find("visual id:") != std::string::npos) id = line.substr(line.find("0x"));
    if (line.find("depth:") != std::string::npos && line.find(" 32 planes") != std::string::npos && !id.empty())
      return id;
  }
  return "";
}

// Where the window's pixels are not the buffer's bytes as they stand (another channel
// order, a visual with alpha), the frame is converted into the window's surface.
TEST_F(SwapChainTest, AWindowOfAnotherPixelFormatIsDrawnThroughItsSurface) {
  const std::string alphaVisual = VisualWithAlpha();
  ASSERT_NE(alphaVisual, "") << "the test's server offers a 32-bit visual";
  const struct {
    const char* what;
    DXGI_FORMAT format;
    const char* visual;  // for the window; null: SDL's choice
  } cases[] = {
      {"red and blue swapped", DXGI_FORMAT_R8G8B8A8_UNORM, nullptr},
      {"a window with alpha", DXGI_FORMAT_B8G8R8A8_UNORM, alphaVisual.c_str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SDL_DestroyWindow(window_);
    // The hint is set only for this window and cleared right after, so later windows get SDL's
    // choice again.
    if (c.visual) SDL_SetHint(SDL_HINT_VIDEO_X11_WINDOW_VISUALID, c.visual);
    window_ = SDL_CreateWindow("swap chain", 0, 0, 48, 32, 0);
    SDL_SetHint(SDL_HINT_VIDEO_X11_WINDOW_VISUALID, "");
    ASSERT_NE(window_, nullptr) << SDL_GetError();
    DXGI_SWAP_CHAIN_DESC1 desc = desc_;
    desc.Format = c.format;
    Chain made;
    ASSERT_NO_FATAL_FAILURE(MakeChain(desc, &made));
    auto [chain, back, rtv] = made;
    const float orange[4] = {1.0f, 0.5f, 0.0f, 1.0f};
    context_->ClearRenderTargetView(rtv, orange);
    const uint64_t inPlace = d3d11_testing::PresentsInPlace();
    EXPECT_EQ(chain->Present(0, 0), S_OK);
    // Neither case is presented in place; the counter must not move.
    EXPECT_EQ(d3d11_testing::PresentsInPlace(), inPlace);
    // Orange (1, 0.5, 0) must reach the screen as 255,128,0 in both cases, whatever the channel
    // order or alpha of the window.
    EXPECT_EQ(Unlike(48, 32, 255, 128, 0), "");
    rtv->Release();
    back->Release();
    chain->Release();
  }
}

TEST_F(SwapChainTest, InjectedFailureLeavesTheWindowUntouched) {
  // The next swap chain creation returns this error.
  d3d11_testing::FailSwapChain(E_OUTOFMEMORY);
  IDXGISwapChain1* chain = nullptr;
  EXPECT_EQ(factory_->CreateSwapChainForHwnd(device_, GetSdlWindowHwnd(window_), &desc_, nullptr, nullptr, &chain),
            E_OUTOFMEMORY);
  EXPECT_EQ(chain, nullptr);
  // A software renderer can still be made on the window, showing the failed creation left it
  // usable.
  SDL_Renderer* r = SDL_CreateRenderer(window_, -1, SDL_RENDERER_SOFTWARE);
  ASSERT_NE(r, nullptr) << SDL_GetError();
  SDL_DestroyRenderer(r);
}

}  // namespace

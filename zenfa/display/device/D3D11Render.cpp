// Device, sharing, shaders, fixed pipeline objects, swap chain and frame of the
// Direct3D 11 renderer.
#include "zenfa/display/device/D3D11Render.h"
#include "zenfa/display/device/ComRelease.h"

#include "d3d11/d3dcompiler.h"
#include "d3d11/dxgi1_2.h"
#include "zenfa/display/device/D3D11Shaders.h"
#include "zenfa/display/device/DebugLog.h"

#include <cstdarg>
#include <cstring>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/hwcontext_d3d11va.h>
}

namespace D3D11Render {
namespace {

// Position in x, y then texture coordinate in u, v: 16 bytes per vertex, so the TEXCOORD element
// sits at byte offset 8 and the vertex buffer stride is sizeof(Vertex).
struct Vertex {
  float x, y, u, v;
};

// The unit square as a triangle strip.
constexpr Vertex kQuad[4] = {{0, 0, 0, 0}, {1, 0, 1, 0}, {0, 1, 0, 1}, {1, 1, 1, 1}};

// Wraps the device for FFmpeg's D3D11VA decoding. On a platform whose FFmpeg has no
// D3D11VA device type the allocation fails and decoding stays on the processor.
void SetUpDecoderDevice(RendererState& s) {
  // Gives null when this FFmpeg cannot make a D3D11VA device, which leads into the failure branch
  // below.
  AVBufferRef* ref = av_hwdevice_ctx_alloc(AV_HWDEVICE_TYPE_D3D11VA);
  if (ref) {
    auto* hw = reinterpret_cast<AVHWDeviceContext*>(ref->data);
    auto* d3d = static_cast<AVD3D11VADeviceContext*>(hw->hwctx);
    // The extra reference is handed to FFmpeg's context, so the renderer's own reference in
    // s.device stays valid after FFmpeg lets go of its one.
    s.device->AddRef();  // FFmpeg releases it with the device context
    d3d->device = s.device;
    d3d->lock = LockDevice;
    d3d->unlock = UnlockDevice;
    // FFmpeg's use of the context then takes the same mutex as the renderer, so decoding and
    // drawing never use the immediate context at once.
    d3d->lock_ctx = Mutex();
    // A failed init drops the buffer and leaves ref null, so it falls into the same failure path
    // as a failed allocation.
    if (av_hwdevice_ctx_init(ref) < 0) av_buffer_unref(&ref);
  }
  if (!ref) {
    DebugLog("D3D11Render: FFmpeg D3D11VA 设备包装失败，硬解禁用（软解兜底仍走 GPU 合成）");
    // Marks the wrap as tried, so GetDecoderDevice does not call Init again for it.
    s.hwDecodeFailed = true;
    return;
  }
  s.hwDevice = ref;
}

// Compiles HLSL text at entry point "main" with no defines, includes or flags; compiler messages
// are discarded. The caller owns the returned blob; null on failure.
ID3DBlob* Compile(pD3DCompile compile, const char* text, const char* profile) {
  ID3DBlob* code = nullptr;
  ID3DBlob* errors = nullptr;
  HRESULT hr = compile(text, std::strlen(text), nullptr, nullptr, nullptr, "main", profile, 0, 0, &code, &errors);
  SafeRelease(errors);
  if (FAILED(hr)) {
    SafeRelease(code);
    return nullptr;
  }
  return code;
}

bool CompilePixelShader(RendererState& s, pD3DCompile compile, const char* text, ID3D11PixelShader** out,
                        const char* failure) {
  ID3DBlob* code = Compile(compile, text, "ps_4_0");
  // Succeeds only when both the compile and the shader creation succeed; the blob is released
  // either way, and the failure text is logged through "%s" so it is never read as a format.
  bool ok = code && SUCCEEDED(s.device->CreatePixelShader(code->GetBufferPointer(), code->GetBufferSize(), nullptr, out));
  SafeRelease(code);
  if (!ok) DebugLog("%s", failure);
  return ok;
}

// The vertex shader's bytecode must still be alive when the input layout is made, because the
// layout is checked against that shader's input signature; only then is the blob released.
bool CompileShaders(RendererState& s, pD3DCompile compile) {
  ID3DBlob* vs = Compile(compile, D3D11Shaders::kVertexShader, "vs_4_0");
  bool ok = vs && SUCCEEDED(s.device->CreateVertexShader(vs->GetBufferPointer(), vs->GetBufferSize(), nullptr,
                                                         &s.vertexShader));
  if (ok) {
    // Offsets 0 and 8 match Vertex: two floats of position, then two of texture coordinate.
    const D3D11_INPUT_ELEMENT_DESC layout[2] = {
        {"POSITION", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0},
        {"TEXCOORD", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 8, D3D11_INPUT_PER_VERTEX_DATA, 0},
    };
    ok = SUCCEEDED(s.device->CreateInputLayout(layout, 2, vs->GetBufferPointer(), vs->GetBufferSize(), &s.inputLayout));
  }
  SafeRelease(vs);
  if (!ok) {
    DebugLog("D3D11Render: VS 编译失败");
    return false;
  }
  // The && chain stops at the first pixel shader that fails; shaders already made stay in the
  // state and are released by the Shutdown on Init's failure path.
  return CompilePixelShader(s, compile, D3D11Shaders::kNv12PixelShader, &s.psNv12, "D3D11Render: NV12 PS 编译失败") &&
         CompilePixelShader(s, compile, D3D11Shaders::kRgbaPixelShader, &s.psRgba, "D3D11Render: RGBA PS 编译失败") &&
         CompilePixelShader(s, compile, D3D11Shaders::kOpaqueRgbaPixelShader, &s.psOpaqueRgba,
                            "D3D11Render: 不透明 RGBA PS 编译失败") &&
         CompilePixelShader(s, compile, D3D11Shaders::kSolidPixelShader, &s.psSolid, "D3D11Render: 纯色 PS 编译失败") &&
         CompilePixelShader(s, compile, D3D11Shaders::kNv12Bt709PixelShader, &s.psNv12Bt709,
                            "D3D11Render: NV12 BT.709 PS 编译失败");
}

bool LoadAndCompileShaders(RendererState& s) {
  // Version 47 is tried first, then 43.
  HMODULE compiler = LoadLibraryW(u"d3dcompiler_47.dll");
  if (!compiler) compiler = LoadLibraryW(u"d3dcompiler_43.dll");
  if (!compiler) {
    DebugLog("D3D11Render: d3dcompiler 加载失败");
    return false;
  }
  auto compile = reinterpret_cast<pD3DCompile>(GetProcAddress(compiler, "D3DCompile"));
  // A compiler library without the D3DCompile export counts as a failure.
  bool ok = compile && CompileShaders(s, compile);
  // The compiler is needed only here.
  FreeLibrary(compiler);
  return ok;
}

// Stops at the first object that cannot be made; earlier ones stay in the state for Shutdown to
// release.
bool CreateFixedObjects(RendererState& s) {
  D3D11_BUFFER_DESC cb{};
  // 48 bytes are 12 floats, the same count DrawQuad writes and the shader's three float4 registers
  // (dst, uv, fb with uvoff).
  cb.ByteWidth = 48;
  cb.Usage = D3D11_USAGE_DYNAMIC;
  cb.BindFlags = D3D11_BIND_CONSTANT_BUFFER;
  cb.CPUAccessFlags = D3D11_CPU_ACCESS_WRITE;
  if (FAILED(s.device->CreateBuffer(&cb, nullptr, &s.constantBuffer))) return false;

  D3D11_BUFFER_DESC vb{};
  vb.ByteWidth = sizeof(kQuad);
  // Immutable: the unit square is written once from kQuad at creation and never mapped.
  vb.Usage = D3D11_USAGE_IMMUTABLE;
  vb.BindFlags = D3D11_BIND_VERTEX_BUFFER;
  D3D11_SUBRESOURCE_DATA vbData{kQuad, 0, 0};
  if (FAILED(s.device->CreateBuffer(&vb, &vbData, &s.vertexBuffer))) return false;

  D3D11_SAMPLER_DESC sd{};
  sd.Filter = D3D11_FILTER_MIN_MAG_MIP_LINEAR;
  // Clamping keeps edge texels from wrapping across to the opposite side.
  sd.AddressU = sd.AddressV = sd.AddressW = D3D11_TEXTURE_ADDRESS_CLAMP;
  sd.ComparisonFunc = D3D11_COMPARISON_NEVER;
  sd.MaxLOD = D3D11_FLOAT32_MAX;
  if (FAILED(s.device->CreateSamplerState(&sd, &s.sampler))) return false;

  D3D11_BLEND_DESC bd{};
  auto& rt = bd.RenderTarget[0];
  rt.BlendEnable = TRUE;
  // Straight alpha over: colour = src * a + dst * (1 - a); with a = 0.25 a pixel takes a quarter
  // of the source and three quarters of what was there.
  rt.SrcBlend = D3D11_BLEND_SRC_ALPHA;
  rt.DestBlend = D3D11_BLEND_INV_SRC_ALPHA;
  rt.BlendOp = D3D11_BLEND_OP_ADD;
  rt.SrcBlendAlpha = D3D11_BLEND_ONE;
  rt.DestBlendAlpha = D3D11_BLEND_INV_SRC_ALPHA;
  rt.BlendOpAlpha = D3D11_BLEND_OP_ADD;
  rt.RenderTargetWriteMask = D3D11_COLOR_WRITE_ENABLE_ALL;
  if (FAILED(s.device->CreateBlendState(&bd, &s.blendState))) return false;

  D3D11_RASTERIZER_DESC rd{};
  rd.FillMode = D3D11_FILL_SOLID;
  // No culling, so the strip's triangle winding never hides a quad.
  rd.CullMode = D3D11_CULL_NONE;
  rd.DepthClipEnable = TRUE;
  if (FAILED(s.device->CreateRasterizerState(&rd, &s.rasterizerState))) return false;

  D3D11_DEPTH_STENCIL_DESC dd{};
  // Depth is off: quads land in draw order, each later one over the earlier.
  dd.DepthEnable = FALSE;
  dd.DepthWriteMask = D3D11_DEPTH_WRITE_MASK_ZERO;
  dd.DepthFunc = D3D11_COMPARISON_ALWAYS;
  return SUCCEEDED(s.device->CreateDepthStencilState(&dd, &s.depthStencilState));
}

}  // namespace

RendererState& State() {
  // Deliberately leaked, so no exit-time destructor can free state that another thread is still
  // using.
  static auto* state = new RendererState();  // never destroyed: outlives every thread
  return *state;
}

HANDLE Mutex() {
  // A function-local static is made exactly once even when threads race to it.
  static HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
  return mutex;
}

void LockDevice(void* mutex) { WaitForSingleObject(static_cast<HANDLE>(mutex), INFINITE); }
void UnlockDevice(void* mutex) { ReleaseMutex(static_cast<HANDLE>(mutex)); }

bool Init() {
  RendererState& s = State();
  // The lock is held through the whole set-up, so a second caller waits and then sees either the
  // device or the failed flag.
  DeviceLock lock;
  if (s.device) return true;
  if (s.failed) return false;

  HMODULE module = LoadLibraryW(u"d3d11.dll");
  // A missing library and a missing export both end in the same failure path.
  auto create = module ? reinterpret_cast<PFN_D3D11_CREATE_DEVICE>(GetProcAddress(module, "D3D11CreateDevice")) : nullptr;
  if (!create) {
    DebugLog("D3D11Render: d3d11.dll 加载失败，回落 SDL 渲染");
    if (module) FreeLibrary(module);
    s.failed = true;
    return false;
  }
  const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0};
  D3D_FEATURE_LEVEL got{};
  // Default adapter, hardware driver; the device is asked for BGRA and video support and for level
  // 11.1, else 11.0.
  HRESULT hr = create(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr,
                      D3D11_CREATE_DEVICE_BGRA_SUPPORT | D3D11_CREATE_DEVICE_VIDEO_SUPPORT, levels, 2,
                      D3D11_SDK_VERSION, &s.device, &got, &s.context);
  if (FAILED(hr) || !s.device || !s.context) {
    DebugLog("D3D11Render: D3D11CreateDevice 失败 hr=%08x，回落 SDL 渲染", unsigned(hr));
    SafeRelease(s.context);
    SafeRelease(s.device);
    FreeLibrary(module);
    s.failed = true;
    return false;
  }
  // The library stays loaded while the device exists and is freed only at the end of Shutdown.
  s.d3d11Module = module;
  ID3D10Multithread* multithread = nullptr;
  if (SUCCEEDED(s.device->QueryInterface(&multithread))) {
    // Decoder threads reach the same context through FFmpeg, so the context is told to serialise
    // calls itself as well.
    multithread->SetMultithreadProtected(TRUE);
    multithread->Release();
  }
  // A failed decoder wrap is not fatal: set-up goes on and decoding stays on the processor.
  SetUpDecoderDevice(s);
  if (LoadAndCompileShaders(s) && CreateFixedObjects(s)) {
    DebugLog("D3D11Render: 初始化完成（硬解 %s）", s.hwDevice ? "可用" : "不可用");
    return true;
  }
  DebugLog("D3D11Render: 着色器/静态资源创建失败，回落 SDL 渲染");
  // After this the failed flag makes every later Init return false at once.
  Shutdown();  // no half-built device stays behind
  s.failed = true;
  return false;
}

ID3D11Device* GetDevice() {
  // Init takes the lock itself; the device pointer is then read under a fresh lock.
  if (!Init()) return nullptr;
  DeviceLock lock;
  return State().device;
}

AVBufferRef* GetDecoderDevice() {
  RendererState& s = State();
  DeviceLock lock;
  // Init is skipped once the wrap has been tried and failed; after a failed Init, hwDevice stays
  // null.
  if (!s.hwDevice && !s.hwDecodeFailed) Init();
  return s.hwDevice;
}

bool AttachWindow(HWND window, int width, int height) {
  if (!Init()) return false;
  RendererState& s = State();
  DeviceLock lock;
  // Any earlier swap chain is released first, so attaching again replaces it.
  DetachWindow();
  IDXGIDevice* dxgiDevice = nullptr;
  IDXGIAdapter* adapter = nullptr;
  IDXGIFactory2* factory = nullptr;
  ID3D11Texture2D* backBuffer = nullptr;
  // The factory is taken from the adapter that made the device, so the swap chain belongs to that
  // device's adapter; the chain stops at the first failed step and unset pointers stay null.
  bool ok = SUCCEEDED(s.device->QueryInterface(&dxgiDevice)) && SUCCEEDED(dxgiDevice->GetAdapter(&adapter)) &&
            SUCCEEDED(adapter->GetParent(__uuidof(IDXGIFactory2), reinterpret_cast<void**>(&factory)));
  if (ok) {
    DXGI_SWAP_CHAIN_DESC1 desc{};
    // Negative sizes become 0.
    desc.Width = UINT(width > 0 ? width : 0);
    desc.Height = UINT(height > 0 ? height : 0);
    desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    desc.Stereo = FALSE;
    desc.SampleDesc.Count = 1;
    desc.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
    // Two buffers with the flip model, which also needs a sample count of 1.
    desc.BufferCount = 2;
    desc.Scaling = DXGI_SCALING_STRETCH;
    desc.SwapEffect = DXGI_SWAP_EFFECT_FLIP_SEQUENTIAL;
    desc.AlphaMode = DXGI_ALPHA_MODE_IGNORE;
    desc.Flags = 0;
    // The render target view is what the renderer keeps; the local back-buffer pointer is released
    // below.
    ok = SUCCEEDED(factory->CreateSwapChainForHwnd(s.device, window, &desc, nullptr, nullptr, &s.swapChain)) &&
         SUCCEEDED(s.swapChain->GetBuffer(0, __uuidof(ID3D11Texture2D), reinterpret_cast<void**>(&backBuffer))) &&
         SUCCEEDED(s.device->CreateRenderTargetView(backBuffer, nullptr, &s.renderTarget));
  }
  if (ok) {
    // The size the chain really has (a size of 0 takes the window's).
    DXGI_SWAP_CHAIN_DESC1 made{};
    s.swapChain->GetDesc1(&made);
    s.backWidth = int(made.Width);
    s.backHeight = int(made.Height);
  }
  SafeRelease(backBuffer);
  SafeRelease(factory);
  SafeRelease(adapter);
  SafeRelease(dxgiDevice);
  if (!ok) {
    DebugLog("D3D11Render: swapchain 创建失败，回落 SDL 渲染");
    // Releases any swap chain or view made before the failing step.
    DetachWindow();
  }
  return ok;
}

void DetachWindow() {
  RendererState& s = State();
  DeviceLock lock;
  // Unbinds the render target from the context before the view and the swap chain are released.
  if (s.context) s.context->ClearState();
  SafeRelease(s.renderTarget);
  SafeRelease(s.swapChain);
  s.backWidth = s.backHeight = 0;
}

// Binds the whole fixed pipeline each frame, since DetachWindow clears the context state, so a
// DrawQuad only needs its constants, shader and views; without a swap chain nothing happens and
// the counter does not move.
void BeginFrame() {
  RendererState& s = State();
  DeviceLock lock;
  if (!s.swapChain) return;
  // EndFrame compares each entry's lastUsedFrame against this counter.
  s.frameCounter++;
  ID3D11DeviceContext* c = s.context;
  c->IASetInputLayout(s.inputLayout);
  const UINT stride = sizeof(Vertex), offset = 0;
  c->IASetVertexBuffers(0, 1, &s.vertexBuffer, &stride, &offset);
  c->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP);
  c->VSSetShader(s.vertexShader, nullptr, 0);
  c->RSSetState(s.rasterizerState);
  const D3D11_VIEWPORT viewport{0.0f, 0.0f, float(s.backWidth), float(s.backHeight), 0.0f, 1.0f};
  c->RSSetViewports(1, &viewport);
  const float blendFactor[4] = {0, 0, 0, 0};
  c->OMSetBlendState(s.blendState, blendFactor, 0xffffffffu);
  c->OMSetDepthStencilState(s.depthStencilState, 0);
  c->OMSetRenderTargets(1, &s.renderTarget, nullptr);
  c->PSSetSamplers(0, 1, &s.sampler);
  const float black[4] = {0, 0, 0, 1};
  c->ClearRenderTargetView(s.renderTarget, black);
}

void EndFrame() {
  RendererState& s = State();
  DeviceLock lock;
  // Sync interval 0: the frame is presented without waiting for a vertical blank.
  if (s.swapChain) s.swapChain->Present(0, 0);
  for (auto it = s.channels.begin(); it != s.channels.end();) {
    // Unsigned difference: right across the counter's wrap.
    if (uint32_t(s.frameCounter - it->second->lastUsedFrame) >= 601u) {
      FreeChannelEntry(it->second);
      it = s.channels.erase(it);
    } else {
      ++it;
    }
  }
}

// Accepts null; drops the decoded frame's reference, releases the views before their textures and
// deletes the entry. The caller removes it from the map.
void FreeChannelEntry(ChannelTextureEntry* e) {
  if (!e) return;
  av_frame_free(&e->hwFrame);
  SafeRelease(e->lumaView);
  SafeRelease(e->chromaView);
  SafeRelease(e->swLumaView);
  SafeRelease(e->swChromaView);
  SafeRelease(e->swLuma);
  SafeRelease(e->swChroma);
  SafeRelease(e->captionView);
  SafeRelease(e->captionTexture);
  for (auto& v : e->miracastViews) SafeRelease(v);
  SafeRelease(e->staging);
  delete e;
}

// Takes no lock; the caller already holds Mutex(). The map owns the new entry until
// FreeChannelEntry.
ChannelTextureEntry* GetChannelEntry(const void* channel) {
  auto& channels = State().channels;
  auto it = channels.find(channel);
  if (it != channels.end()) return it->second;
  auto* entry = new ChannelTextureEntry();
  channels.emplace(channel, entry);
  return entry;
}

void RemoveChannel(const void* channel) {
  RendererState& s = State();
  DeviceLock lock;
  auto it = s.channels.find(channel);
  if (it == s.channels.end()) return;
  FreeChannelEntry(it->second);
  s.channels.erase(it);
}

// Releases in dependency order: channel entries, window objects, pipeline objects, FFmpeg's
// device, then the context and device, and the library only after the device is gone.
void Shutdown() {
  RendererState& s = State();
  DeviceLock lock;
  for (auto& [channel, entry] : s.channels) FreeChannelEntry(entry);
  s.channels.clear();
  SafeRelease(s.renderTarget);
  SafeRelease(s.swapChain);
  s.backWidth = s.backHeight = 0;
  SafeRelease(s.depthStencilState);
  SafeRelease(s.rasterizerState);
  SafeRelease(s.blendState);
  SafeRelease(s.sampler);
  SafeRelease(s.constantBuffer);
  SafeRelease(s.vertexBuffer);
  SafeRelease(s.inputLayout);
  SafeRelease(s.psNv12);
  SafeRelease(s.psNv12Bt709);
  SafeRelease(s.psRgba);
  SafeRelease(s.psOpaqueRgba);
  SafeRelease(s.psSolid);
  SafeRelease(s.vertexShader);
  // Sets hwDevice to null; decoders that took their own reference keep FFmpeg's device alive until
  // they drop it.
  av_buffer_unref(&s.hwDevice);
  if (s.context) s.context->ClearState();
  SafeRelease(s.context);
  SafeRelease(s.device);
  if (s.d3d11Module) {
    FreeLibrary(s.d3d11Module);
    s.d3d11Module = nullptr;
  }
}

// Window-pixel rectangle to clip space: with x = 100, width = 200 and an 800-wide back buffer, the
// quad spans clip x from -0.75 to -0.25.
void DrawQuad(ID3D11PixelShader* shader, ID3D11ShaderResourceView* t0, ID3D11ShaderResourceView* t1, float offsetX,
              float offsetY, float scaleX, float scaleY, float slice, int x, int y, int width, int height) {
  RendererState& s = State();
  if (!s.swapChain || !s.context) return;
  D3D11_MAPPED_SUBRESOURCE mapped{};
  // A discard map gives fresh memory, so the constants of the previous draw are not overwritten
  // while still in use.
  if (FAILED(s.context->Map(s.constantBuffer, 0, D3D11_MAP_WRITE_DISCARD, 0, &mapped))) return;
  // Same order as the shader's cbuffer: dst, then uv (scale x, scale y, slice, 0), then
  // back-buffer size, then texture offset.
  const float constants[12] = {float(x), float(y), float(width), float(height), scaleX, scaleY, slice, 0.0f,
                               float(s.backWidth), float(s.backHeight), offsetX, offsetY};
  std::memcpy(mapped.pData, constants, sizeof(constants));
  s.context->Unmap(s.constantBuffer, 0);
  s.context->VSSetConstantBuffers(0, 1, &s.constantBuffer);
  s.context->PSSetConstantBuffers(0, 1, &s.constantBuffer);
  s.context->PSSetShader(shader, nullptr, 0);
  ID3D11ShaderResourceView* views[2] = {t0, t1};
  // Both slots are bound each draw, so a null t1 clears whatever the last quad left in slot 1.
  s.context->PSSetShaderResources(0, 2, views);
  // Four vertices of the strip make the quad's two triangles.
  s.context->Draw(4, 0);
}

}  // namespace D3D11Render

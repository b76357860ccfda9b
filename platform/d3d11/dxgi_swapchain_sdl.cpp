// The DXGI factory and the swap chain that presents to an SDL window: on X11 straight
// from a back buffer the X server shares, else through the window's surface.
#include "d3d11/d3d11_cpu.h"
#include "d3d11/x11_shared_buffer.h"

#include <SDL.h>

#include <map>

namespace d3d11cpu {
namespace {

constexpr char kHwndKey[] = "lumora.hwnd";
std::mutex windowsMutex;
std::map<HWND, Uint32>& WindowIds() {
  static auto* ids = new std::map<HWND, Uint32>();
  return *ids;
}

// The SDL window a handle names, while that window exists.
SDL_Window* WindowOf(HWND hwnd) {
  Uint32 id = 0;
  {
    std::lock_guard<std::mutex> lock(windowsMutex);
    auto it = WindowIds().find(hwnd);
    if (it == WindowIds().end()) return nullptr;
    id = it->second;
  }
  SDL_Window* window = SDL_GetWindowFromID(id);
  if (!window || SDL_GetWindowData(window, kHwndKey) != hwnd) return nullptr;
  return window;
}

class SwapChain final : public IDXGISwapChain1, public Live {
 public:
  SwapChain(ID3D11Device* device, Texture* backBuffer, HWND hwnd, Uint32 windowId, const DXGI_SWAP_CHAIN_DESC1& desc,
            std::unique_ptr<SharedWindowBuffer> shared)
      : device_(device), back_(backBuffer), hwnd_(hwnd), windowId_(windowId), desc_(desc), shared_(std::move(shared)) {}
  ~SwapChain() override {
    if (wrapper_) SDL_FreeSurface(wrapper_);
    back_->Release();
  }
  D3D11CPU_REFCOUNTED
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    if (riid == __uuidof(IUnknown) || riid == __uuidof(IDXGIObject) || riid == __uuidof(IDXGIDeviceSubObject) ||
        riid == __uuidof(IDXGISwapChain) || riid == __uuidof(IDXGISwapChain1)) {
      *object = static_cast<IDXGISwapChain1*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT GetParent(REFIID riid, void** parent) override { return QueryFactory(riid, parent); }
  HRESULT GetDevice(REFIID riid, void** device) override { return device_->QueryInterface(riid, device); }
  HRESULT GetBuffer(UINT buffer, REFIID riid, void** surface) override {
    if (!surface) return E_POINTER;
    *surface = nullptr;
    // Flip-model chains give access to the current back buffer only.
    if (buffer != 0) return DXGI_ERROR_INVALID_CALL;
    return back_->QueryInterface(riid, surface);
  }
  HRESULT GetDesc1(DXGI_SWAP_CHAIN_DESC1* desc) override {
    if (!desc) return E_POINTER;
    *desc = desc_;
    return S_OK;
  }
  HRESULT GetHwnd(HWND* hwnd) override {
    if (!hwnd) return E_POINTER;
    *hwnd = hwnd_;
    return S_OK;
  }

  HRESULT Present(UINT, UINT flags) override {
    if (flags & DXGI_PRESENT_TEST) return S_OK;
    DeviceCore& core = back_->Core();
    ContextGuard guard(core);
    core.flushes++;  // presenting submits the queued work: pending copies complete
    const Plane plane = back_->GetPlane(0, 0);
    RecordPresent(plane);
    SDL_Window* window = SDL_GetWindowFromID(windowId_);
    if (!window || SDL_GetWindowData(window, kHwndKey) != hwnd_) return DXGI_ERROR_INVALID_CALL;
    // The X server reads the buffer itself while the window has its size. A window of
    // another size (resized since the chain was made) is stretched through its surface
    // below, until it has the buffer's size again.
    int width = 0, height = 0;
    SDL_GetWindowSize(window, &width, &height);
    if (shared_ && width == plane.width && height == plane.height) {
      if (shared_->Show()) {
        CountPresentInPlace();
        return S_OK;
      }
      shared_.reset();  // refused by the server: the window's surface from now on
    }
    // The swap chain copies on the processor: a plain framebuffer is what fits, not one
    // SDL would draw through a renderer of its own. An explicit setting still wins.
    SDL_SetHintWithPriority(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0", SDL_HINT_DEFAULT);
    SDL_Surface* surface = SDL_GetWindowSurface(window);
    if (!surface) return DXGI_ERROR_INVALID_CALL;
    if (!wrapper_) {
      Uint32 format = desc_.Format == DXGI_FORMAT_B8G8R8A8_UNORM ? SDL_PIXELFORMAT_ARGB8888 : SDL_PIXELFORMAT_ABGR8888;
      // The chain ignores alpha: a window surface of the same byte order without alpha
      // (what a 24-bit X visual gives) takes the pixels as a plain copy of rows, where
      // a blit from a format with alpha masks every pixel on its own.
      const Uint32 window = surface->format->format;
      if ((format == SDL_PIXELFORMAT_ARGB8888 && window == SDL_PIXELFORMAT_RGB888) ||
          (format == SDL_PIXELFORMAT_ABGR8888 && window == SDL_PIXELFORMAT_BGR888))
        format = window;
      wrapper_ = SDL_CreateRGBSurfaceWithFormatFrom(plane.data, plane.width, plane.height, 32, int(plane.pitch), format);
      if (!wrapper_) return E_OUTOFMEMORY;
      SDL_SetSurfaceBlendMode(wrapper_, SDL_BLENDMODE_NONE);  // alpha is ignored, not blended
    }
    int rc = 0;
    if (surface->w == plane.width && surface->h == plane.height) {
      rc = SDL_BlitSurface(wrapper_, nullptr, surface, nullptr);
    } else {
      rc = SDL_BlitScaled(wrapper_, nullptr, surface, nullptr);  // scaling: stretch
    }
    if (rc != 0 || SDL_UpdateWindowSurface(window) != 0) return DXGI_ERROR_INVALID_CALL;
    return S_OK;
  }

 private:
  Ref<ID3D11Device> device_;
  Texture* back_;
  HWND hwnd_;
  Uint32 windowId_;
  DXGI_SWAP_CHAIN_DESC1 desc_;
  SDL_Surface* wrapper_ = nullptr;  // the back buffer's pixels as an SDL surface
  std::unique_ptr<SharedWindowBuffer> shared_;  // null where the server cannot read them in place
};

class Factory final : public IDXGIFactory2, public Live {
 public:
  D3D11CPU_REFCOUNTED
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    if (riid == __uuidof(IUnknown) || riid == __uuidof(IDXGIObject) || riid == __uuidof(IDXGIFactory) ||
        riid == __uuidof(IDXGIFactory1) || riid == __uuidof(IDXGIFactory2)) {
      *object = static_cast<IDXGIFactory2*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT GetParent(REFIID, void** parent) override {
    if (parent) *parent = nullptr;
    return E_NOINTERFACE;
  }

  HRESULT CreateSwapChainForHwnd(IUnknown* device, HWND hwnd, const DXGI_SWAP_CHAIN_DESC1* desc,
                                 const DXGI_SWAP_CHAIN_FULLSCREEN_DESC* fullscreenDesc, IDXGIOutput* restrictToOutput,
                                 IDXGISwapChain1** swapChain) override {
    if (swapChain) *swapChain = nullptr;
    if (!device || !desc || !swapChain) return DXGI_ERROR_INVALID_CALL;
    if (fullscreenDesc || restrictToOutput) return DXGI_ERROR_UNSUPPORTED;
    const bool flip = desc->SwapEffect == DXGI_SWAP_EFFECT_FLIP_SEQUENTIAL ||
                      desc->SwapEffect == DXGI_SWAP_EFFECT_FLIP_DISCARD;
    if ((desc->Format != DXGI_FORMAT_B8G8R8A8_UNORM && desc->Format != DXGI_FORMAT_R8G8B8A8_UNORM) || desc->Stereo ||
        desc->SampleDesc.Count != 1 || desc->SampleDesc.Quality != 0 ||
        !(desc->BufferUsage & DXGI_USAGE_RENDER_TARGET_OUTPUT) || desc->BufferCount > 16 ||
        desc->BufferCount < (flip ? 2u : 1u) || desc->Flags != 0 || desc->AlphaMode == DXGI_ALPHA_MODE_PREMULTIPLIED ||
        desc->AlphaMode == DXGI_ALPHA_MODE_STRAIGHT || desc->Width > 16384 || desc->Height > 16384)
      return DXGI_ERROR_INVALID_CALL;
    ID3D11Device* d3d = nullptr;
    if (FAILED(device->QueryInterface(&d3d))) return DXGI_ERROR_INVALID_CALL;
    Ref<ID3D11Device> holder(d3d);
    d3d->Release();
    SDL_Window* window = WindowOf(hwnd);
    if (!window) return DXGI_ERROR_INVALID_CALL;
    if (HRESULT hr = InjectedSwapChainFailure(); FAILED(hr)) return hr;
    DXGI_SWAP_CHAIN_DESC1 d = *desc;
    if (d.Width == 0 || d.Height == 0) {
      int w = 0, h = 0;
      SDL_GetWindowSize(window, &w, &h);
      if (d.Width == 0) d.Width = UINT(std::max(w, 1));
      if (d.Height == 0) d.Height = UINT(std::max(h, 1));
    }
    CD3D11_TEXTURE2D_DESC td(d.Format, d.Width, d.Height, 1, 1, D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE);
    // The back buffer belongs to the device like any texture, but is not one the program
    // creates: it is made directly, outside CreateTexture2D's failure injection.
    if (FAILED(d3d->CreateTexture2D(&td, nullptr, nullptr))) return DXGI_ERROR_INVALID_CALL;  // checks only
    std::shared_ptr<DeviceCore> core = CoreOf(d3d);
    if (!core) return DXGI_ERROR_INVALID_CALL;
    std::unique_ptr<SharedWindowBuffer> shared = SharedWindowBuffer::Make(
        window, d.Format == DXGI_FORMAT_B8G8R8A8_UNORM, int(d.Width), int(d.Height), Texture::PitchOf(td));
    auto* back = new Texture(core, td, shared ? shared->Pixels() : nullptr);
    *swapChain = new SwapChain(d3d, back, hwnd, SDL_GetWindowID(window), d, std::move(shared));
    return S_OK;
  }
};

}  // namespace

IDXGIFactory2* MakeFactory() { return new Factory(); }

HRESULT QueryFactory(REFIID riid, void** parent) {
  if (!parent) return E_POINTER;
  IDXGIFactory2* factory = MakeFactory();
  HRESULT hr = factory->QueryInterface(riid, parent);
  factory->Release();
  return hr;
}

}  // namespace d3d11cpu

HWND GetSdlWindowHwnd(SDL_Window* window) {
  using namespace d3d11cpu;
  if (!window) return nullptr;
  if (void* existing = SDL_GetWindowData(window, kHwndKey)) return static_cast<HWND>(existing);
  const Uint32 id = SDL_GetWindowID(window);
  // A value no pointer of this process has, derived from the window's id.
  HWND hwnd = reinterpret_cast<HWND>(uintptr_t(0x5D1C0000u) << 20 | id);
  SetSdlWindowHwnd(window, hwnd);
  return hwnd;
}

void SetSdlWindowHwnd(SDL_Window* window, HWND hwnd) {
  using namespace d3d11cpu;
  if (!window || !hwnd) return;
  SDL_SetWindowData(window, kHwndKey, hwnd);
  std::lock_guard<std::mutex> lock(windowsMutex);
  WindowIds()[hwnd] = SDL_GetWindowID(window);
}

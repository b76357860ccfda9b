// The Direct3D interop objects: a runtime device or surface holding a reference on the
// Direct3D object it was made from.
#include <atomic>

#include "winrt/windows.graphics.directx.direct3d11.interop.h"
#include "winrt/winrt_internal.h"

namespace {

// Wraps a DXGI device or surface as a runtime object. The creator gets the one reference that
// refs_ starts with, and the object deletes itself when the count reaches zero.
class DxgiObject final : public ::IInspectable, public IDirect3DDxgiInterfaceAccess {
 public:
  // Takes its own reference on the wrapped object; the private destructor gives it back, so the
  // inner object outlives every runtime reference to the wrapper.
  explicit DxgiObject(IUnknown* inner) : inner_(inner) { inner_->AddRef(); }
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (riid == __uuidof(IUnknown) || riid == __uuidof(::IInspectable)) {
      *object = static_cast<::IInspectable*>(this);
    } else if (riid == __uuidof(IDirect3DDxgiInterfaceAccess)) {
      *object = static_cast<IDirect3DDxgiInterfaceAccess*>(this);
    } else {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  // Hands out the inner object's interfaces, such as ID3D11Texture2D. Each carries a reference
  // that the caller must release.
  HRESULT GetInterface(REFIID iid, void** p) override { return inner_->QueryInterface(iid, p); }

 private:
  ~DxgiObject() { inner_->Release(); }
  std::atomic<ULONG> refs_{1};
  IUnknown* inner_;
};

}  // namespace

extern "C" HRESULT CreateDirect3D11DeviceFromDXGIDevice(IDXGIDevice* dxgiDevice, ::IInspectable** graphicsDevice) {
  if (!graphicsDevice) return E_POINTER;
  *graphicsDevice = nullptr;
  if (!dxgiDevice) return E_INVALIDARG;
  ID3D11Device* device = nullptr;
  // QueryInterface added a reference to the device; it is released just below, before the result
  // decides.
  if (FAILED(dxgiDevice->QueryInterface(&device)) || !device) return E_INVALIDARG;
  // The runtime composes in BGRA: a device that cannot is refused.
  const bool bgra = (device->GetCreationFlags() & D3D11_CREATE_DEVICE_BGRA_SUPPORT) != 0;
  device->Release();
  if (!bgra) return E_INVALIDARG;
  *graphicsDevice = new DxgiObject(dxgiDevice);
  return S_OK;
}

extern "C" HRESULT CreateDirect3D11SurfaceFromDXGISurface(IDXGISurface* dgxiSurface, ::IInspectable** graphicsSurface) {
  if (!graphicsSurface) return E_POINTER;
  *graphicsSurface = nullptr;
  if (!dgxiSurface) return E_INVALIDARG;
  {
    auto& hooks = winrt_impl::TestHooks();
    std::lock_guard<std::mutex> lock(hooks.mutex);
    // The test countdown fails exactly one call. With 2, the first call drops it to 1 and
    // succeeds, and the second drops it to 0 and returns surfaceFailure. At 0 no call fails.
    if (hooks.surfaceFailureCountdown > 0 && --hooks.surfaceFailureCountdown == 0) return hooks.surfaceFailure;
  }
  *graphicsSurface = new DxgiObject(dgxiSurface);
  return S_OK;
}

// The runtime's Direct3D device and surface objects, made from a Direct3D 11 device and
// from a texture's DXGI surface by the interop calls
// (windows.graphics.directx.direct3d11.interop.h).
#pragma once

#include "d3d11/d3d11.h"
#include "winrt/base.h"

// The runtime's base interface as the interop calls hand it out (a COM object).
struct IInspectable : IUnknown {
  LUMORA_IID(90);
};

namespace winrt::Windows::Graphics::DirectX::Direct3D11 {

// Holds one reference on the interop object it was made from.
template <int Kind>
class Direct3DObject {
 public:
  Direct3DObject(std::nullptr_t = nullptr) {}
  // Adds a reference to abi; the caller keeps its own.
  explicit Direct3DObject(::IInspectable* abi) : abi_(abi) {
    if (abi_) abi_->AddRef();
  }
  Direct3DObject(const Direct3DObject& o) : Direct3DObject(o.abi_) {}
  Direct3DObject& operator=(const Direct3DObject& o) {
    if (o.abi_) o.abi_->AddRef();
    if (abi_) abi_->Release();
    abi_ = o.abi_;
    return *this;
  }
  ~Direct3DObject() {
    if (abi_) abi_->Release();
  }
  explicit operator bool() const { return abi_ != nullptr; }
  bool operator==(const Direct3DObject& o) const { return abi_ == o.abi_; }
  void* Abi() const { return abi_; }

 private:
  ::IInspectable* abi_ = nullptr;
};

using IDirect3DDevice = Direct3DObject<0>;
using IDirect3DSurface = Direct3DObject<1>;

}  // namespace winrt::Windows::Graphics::DirectX::Direct3D11

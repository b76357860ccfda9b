// The Direct3D interop calls: a runtime device object from a DXGI device, a runtime
// surface object from a DXGI surface. The device must have been created with BGRA
// support (D3D11_CREATE_DEVICE_BGRA_SUPPORT); otherwise the call fails with
// E_INVALIDARG, as the platform refuses such a device.
#pragma once

#include "winrt/Windows.Graphics.DirectX.Direct3D11.h"

extern "C" HRESULT CreateDirect3D11DeviceFromDXGIDevice(IDXGIDevice* dxgiDevice, ::IInspectable** graphicsDevice);
extern "C" HRESULT CreateDirect3D11SurfaceFromDXGISurface(IDXGISurface* dgxiSurface, ::IInspectable** graphicsSurface);

// What a runtime device or surface object wraps: asks it for the Direct3D interface
// behind it (ID3D11Device, IDXGIDevice, ID3D11Texture2D, IDXGISurface). Adds a reference.
struct IDirect3DDxgiInterfaceAccess : IUnknown {
  LUMORA_IID(91);
  virtual HRESULT GetInterface(REFIID iid, void** p) = 0;
};

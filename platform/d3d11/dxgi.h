// DXGI: formats, result codes and the objects between a Direct3D device and a window
// (device, adapter, factory, surface, swap chain). Only what the system calls.
#pragma once

#include "d3d11/unknwn.h"

typedef enum DXGI_FORMAT {
  DXGI_FORMAT_UNKNOWN = 0,
  DXGI_FORMAT_R32G32_FLOAT = 16,
  DXGI_FORMAT_R8G8B8A8_UNORM = 28,
  DXGI_FORMAT_R8G8_UNORM = 49,
  DXGI_FORMAT_R8_UNORM = 61,
  DXGI_FORMAT_B8G8R8A8_UNORM = 87,
  DXGI_FORMAT_NV12 = 103,
} DXGI_FORMAT;

#define DXGI_ERROR_INVALID_CALL ((HRESULT)0x887A0001u)
#define DXGI_ERROR_NOT_FOUND ((HRESULT)0x887A0002u)
#define DXGI_ERROR_UNSUPPORTED ((HRESULT)0x887A0004u)
#define DXGI_ERROR_DEVICE_REMOVED ((HRESULT)0x887A0005u)
#define DXGI_ERROR_WAS_STILL_DRAWING ((HRESULT)0x887A000Au)
#define DXGI_ERROR_UNSUPPORTED_FORMAT DXGI_ERROR_UNSUPPORTED
#define DXGI_STATUS_OCCLUDED ((HRESULT)0x087A0001)

typedef UINT DXGI_USAGE;
#define DXGI_USAGE_SHADER_INPUT 0x00000010u
#define DXGI_USAGE_RENDER_TARGET_OUTPUT 0x00000020u

#define DXGI_PRESENT_TEST 0x00000001u

typedef struct DXGI_SAMPLE_DESC {
  UINT Count;
  UINT Quality;
} DXGI_SAMPLE_DESC;

typedef struct DXGI_SURFACE_DESC {
  UINT Width;
  UINT Height;
  DXGI_FORMAT Format;
  DXGI_SAMPLE_DESC SampleDesc;
} DXGI_SURFACE_DESC;

typedef struct DXGI_MAPPED_RECT {
  INT_PTR Pitch;
  BYTE* pBits;
} DXGI_MAPPED_RECT;

typedef enum DXGI_SWAP_EFFECT {
  DXGI_SWAP_EFFECT_DISCARD = 0,
  DXGI_SWAP_EFFECT_SEQUENTIAL = 1,
  DXGI_SWAP_EFFECT_FLIP_SEQUENTIAL = 3,
  DXGI_SWAP_EFFECT_FLIP_DISCARD = 4,
} DXGI_SWAP_EFFECT;

struct IDXGIAdapter;

struct IDXGIObject : IUnknown {
  LUMORA_IID(20);
  virtual HRESULT GetParent(REFIID riid, void** parent) = 0;
};

struct IDXGIDeviceSubObject : IDXGIObject {
  LUMORA_IID(21);
  virtual HRESULT GetDevice(REFIID riid, void** device) = 0;
};

struct IDXGIDevice : IDXGIObject {
  LUMORA_IID(22);
  virtual HRESULT GetAdapter(IDXGIAdapter** adapter) = 0;
};

struct IDXGIAdapter : IDXGIObject {
  LUMORA_IID(23);
};

struct IDXGIFactory : IDXGIObject {
  LUMORA_IID(24);
};

struct IDXGIFactory1 : IDXGIFactory {
  LUMORA_IID(25);
};

// A texture seen as a surface (what the Miracast media player copies into).
struct IDXGISurface : IDXGIDeviceSubObject {
  LUMORA_IID(26);
  virtual HRESULT GetDesc(DXGI_SURFACE_DESC* desc) = 0;
};

struct IDXGISwapChain : IDXGIDeviceSubObject {
  LUMORA_IID(27);
  // Shows the back buffer in the window. No frame pacing: sync interval 0 returns at
  // once, and so does any other interval here (there is no vertical blank to wait for).
  virtual HRESULT Present(UINT syncInterval, UINT flags) = 0;
  // Buffer 0 is the back buffer, as with flip-model swap chains.
  virtual HRESULT GetBuffer(UINT buffer, REFIID riid, void** surface) = 0;
};

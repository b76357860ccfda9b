// DXGI 1.2: the factory that makes flip-model swap chains for a window.
//
// A window here is an SDL window: GetSdlWindowHwnd gives the handle the swap chain
// takes (on Windows that is the window's HWND). Present converts the back buffer into
// the window's surface (SDL_GetWindowSurface) and shows it; the surface is taken at the
// first Present, not when the swap chain is made, so that a window whose swap chain or
// render target could not be completed can still get an SDL renderer.
#pragma once

#include "d3d11/dxgi.h"

struct SDL_Window;

typedef enum DXGI_SCALING {
  DXGI_SCALING_STRETCH = 0,
  DXGI_SCALING_NONE = 1,
  DXGI_SCALING_ASPECT_RATIO_STRETCH = 2,
} DXGI_SCALING;

typedef enum DXGI_ALPHA_MODE {
  DXGI_ALPHA_MODE_UNSPECIFIED = 0,
  DXGI_ALPHA_MODE_PREMULTIPLIED = 1,
  DXGI_ALPHA_MODE_STRAIGHT = 2,
  DXGI_ALPHA_MODE_IGNORE = 3,
} DXGI_ALPHA_MODE;

typedef struct DXGI_SWAP_CHAIN_DESC1 {
  UINT Width;
  UINT Height;
  DXGI_FORMAT Format;
  BOOL Stereo;
  DXGI_SAMPLE_DESC SampleDesc;
  DXGI_USAGE BufferUsage;
  UINT BufferCount;
  DXGI_SCALING Scaling;
  DXGI_SWAP_EFFECT SwapEffect;
  DXGI_ALPHA_MODE AlphaMode;
  UINT Flags;
} DXGI_SWAP_CHAIN_DESC1;

typedef struct DXGI_SWAP_CHAIN_FULLSCREEN_DESC DXGI_SWAP_CHAIN_FULLSCREEN_DESC;
struct IDXGIOutput;

struct IDXGISwapChain1 : IDXGISwapChain {
  LUMORA_IID(28);
  virtual HRESULT GetDesc1(DXGI_SWAP_CHAIN_DESC1* desc) = 0;
  virtual HRESULT GetHwnd(HWND* hwnd) = 0;
};

struct IDXGIFactory2 : IDXGIFactory1 {
  LUMORA_IID(29);
  // device: the Direct3D 11 device. Width or Height 0 takes the window's size. Full-screen
  // descriptions and restricting outputs are not supported (pass null).
  virtual HRESULT CreateSwapChainForHwnd(IUnknown* device, HWND hwnd, const DXGI_SWAP_CHAIN_DESC1* desc,
                                         const DXGI_SWAP_CHAIN_FULLSCREEN_DESC* fullscreenDesc,
                                         IDXGIOutput* restrictToOutput, IDXGISwapChain1** swapChain) = 0;
};

// The handle of an SDL window as CreateSwapChainForHwnd takes it; the same window always
// gives the same handle. Call on the thread that owns the window.
HWND GetSdlWindowHwnd(SDL_Window* window);
// Gives the window a handle made elsewhere (the window-message layer's), so both name
// one window. Replaces the handle GetSdlWindowHwnd would make.
void SetSdlWindowHwnd(SDL_Window* window, HWND hwnd);
// Gives an SDL window the class it would have on Windows ("SDL_app"), where the X server
// shows it (WM_CLASS, both name and class). Call on the window's thread before the window
// is first shown. SDL itself takes the X11 class only from the environment when it starts,
// and writing the environment while other threads read it (getenv, starting programs)
// corrupts what they read. False when the window is no X11 window.
bool SetSdlWindowClass(SDL_Window* window, const char* className);

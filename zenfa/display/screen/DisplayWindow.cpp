// The display window: one borderless SDL window titled "Lumora", known to the
// window-message layer under SDL's class "SDL_app" so that the shell (and other
// processes) find it with FindWindow and ask IsWindowVisible.
#include "common/ZenfaInterface.h"
#include "d3d11/dxgi1_2.h"
#include "zenfa/display/device/D3D11Render.h"
#include "zenfa/display/device/DebugLog.h"
#include "zenfa/display/screen/DisplayThread.h"

bool DisplayThread::MakeWindow(int width, int height) {
  const int x = (screen->width - width) / 2;
  const int y = (screen->height - height) / 2;
  // Made hidden, so that the X server knows it under its class from the start.
  window = SDL_CreateWindow(kDisplayWindowTitleA, x, y, width, height, SDL_WINDOW_BORDERLESS | SDL_WINDOW_HIDDEN);
  if (!window) {
    DebugLog("VideoScreen: SDL_CreateWindow failed: %s\n", SDL_GetError());
    return false;
  }
  SetSdlWindowClass(window, kDisplayWindowClassA);
  SDL_ShowWindow(window);
  // SDL's window is no window of the message layer here: register one of the same class
  // and title, owned by this thread, which runs no GLib loop (the layer answers look-ups
  // for it), and let the swap chain name the window by that handle.
  hwnd = CreateWindowExW(WS_EX_NO_UI_LOOP, kDisplayWindowClass, kDisplayWindowTitle, WS_POPUP | WS_VISIBLE, x, y, width, height,
                         nullptr, nullptr, nullptr, nullptr);
  if (hwnd)
    SetSdlWindowHwnd(window, hwnd);
  else
    DebugLog("VideoScreen: display window not registered (error %u)\n", static_cast<unsigned>(GetLastError()));
  shown = true;
  d3dActive = d3dReady && D3D11Render::AttachWindow(GetSdlWindowHwnd(window), width, height);
  if (!d3dActive && !software.Create(window, closeSurface, bkgSurface))
    DebugLog("VideoScreen: SDL renderer failed: %s\n", SDL_GetError());
  return true;
}

void DisplayThread::DropWindow() {
  if (d3dActive) D3D11Render::DetachWindow();
  d3dActive = false;
  software.Destroy();
  if (hwnd) ::DestroyWindow(hwnd);
  hwnd = nullptr;
  if (window) SDL_DestroyWindow(window);
  window = nullptr;
  windowW = windowH = 0;
  shown = false;
}

void DisplayThread::Show() {
  if (!window) return;
  const bool wasHidden = (SDL_GetWindowFlags(window) & SDL_WINDOW_HIDDEN) != 0;
  SDL_ShowWindow(window);
  if (hwnd) ShowWindow(hwnd, SW_SHOW);
  shown = true;
  if (!wasHidden) return;
  PresentCleared();
  // Topmost and back: brings the window to the front once without pinning it there.
  SDL_SetWindowAlwaysOnTop(window, SDL_TRUE);
  SDL_RaiseWindow(window);
  SDL_SetWindowAlwaysOnTop(window, SDL_FALSE);
  redraw = true;
}

void DisplayThread::Hide() {
  if (!window) return;
  SDL_HideWindow(window);
  if (hwnd) ShowWindow(hwnd, SW_HIDE);
  shown = false;
}

void DisplayThread::PresentCleared() {
  if (d3dActive) {
    D3D11Render::BeginFrame();
    D3D11Render::EndFrame();
  } else {
    software.PresentBlack();
  }
}

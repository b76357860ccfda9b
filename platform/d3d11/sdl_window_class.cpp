// The X11 class of an SDL window (see dxgi1_2.h). Apart from the layer's other files:
// Xlib's macros (Bool, None, Status...) must not meet the Windows types.
#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xutil.h>

#include "d3d11/dxgi1_2.h"

bool SetSdlWindowClass(SDL_Window* window, const char* className) {
  if (!window || !className) return false;
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return false;
  // Xlib takes non-const strings but only reads them.
  XClassHint hint{const_cast<char*>(className), const_cast<char*>(className)};
  XSetClassHint(info.info.x11.display, info.info.x11.window, &hint);
  return true;
}

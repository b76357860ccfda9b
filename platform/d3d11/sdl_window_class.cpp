// The X11 side of SDL windows: their class (see dxgi1_2.h) and the window and display a
// swap chain shows its pixels on. Apart from the layer's other files: Xlib's macros
// (Bool, None, Status...) must not meet the Windows types.
#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xutil.h>

#include "d3d11/dxgi1_2.h"
#include "d3d11/x11_shared_buffer.h"

namespace {

bool X11Info(SDL_Window* window, SDL_SysWMinfo* info) {
  if (!window) return false;
  SDL_VERSION(&info->version);
  return SDL_GetWindowWMInfo(window, info) && info->subsystem == SDL_SYSWM_X11;
}

}  // namespace

bool SetSdlWindowClass(SDL_Window* window, const char* className) {
  SDL_SysWMinfo info;
  if (!className || !X11Info(window, &info)) return false;
  // Xlib takes non-const strings but only reads them.
  XClassHint hint{const_cast<char*>(className), const_cast<char*>(className)};
  XSetClassHint(info.info.x11.display, info.info.x11.window, &hint);
  return true;
}

bool d3d11cpu::X11WindowOf(SDL_Window* window, uint32_t* xid, std::string* displayName) {
  SDL_SysWMinfo info;
  if (!X11Info(window, &info)) return false;
  *xid = uint32_t(info.info.x11.window);
  const char* name = DisplayString(info.info.x11.display);
  *displayName = name ? name : "";
  return true;
}

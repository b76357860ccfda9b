// A swap chain's pixels shared with the X server of its window. Only the layer's own
// files include this header; it names neither Windows nor X11 types, so each side
// includes it without the other's macros.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct SDL_Window;

namespace d3d11cpu {

// The X11 window behind an SDL window and the display it is on (sdl_window_class.cpp);
// false for a window that is not on X11.
bool X11WindowOf(SDL_Window* window, uint32_t* xid, std::string* displayName);

// Memory holding a chain's back buffer that the X server reads in place (MIT-SHM): a
// present is one request, where a copy into the SDL window's surface would cost a pass
// over every pixel. Made only when the window's pixels are exactly the buffer's colour
// bytes (32 bits per pixel, the fourth byte unused, so alpha is ignored as the chain
// asks). The connection is the buffer's own, so it does not depend on SDL's.
// Thread: whichever holds the chain's device lock.
class SharedWindowBuffer {
 public:
  // bgra: the buffer's bytes are B, G, R, A (else R, G, B, A). pitch: bytes per row, a
  // multiple of 4.
  static std::unique_ptr<SharedWindowBuffer> Make(SDL_Window* window, bool bgra, int width, int height, uint32_t pitch);
  virtual ~SharedWindowBuffer() = default;
  // height rows at the pitch; the back buffer keeps them as long as it lives, after
  // this object if need be.
  virtual std::shared_ptr<uint8_t> Pixels() const = 0;
  // Shows the whole buffer at the window's top left and returns once the server has
  // read it, so the next frame can be drawn into it at once. False when the server
  // refused (the window is gone, the connection broke).
  virtual bool Show() = 0;
};

}  // namespace d3d11cpu

// An SDL window for the renderer's tests: on the X server the test run provides, or on
// SDL's dummy video driver when there is none.
#pragma once

#include <SDL.h>

#include <cstdlib>

namespace d3d11_test {

inline bool StartVideo() {
  if (SDL_WasInit(SDL_INIT_VIDEO)) return true;
  if (!std::getenv("DISPLAY")) setenv("SDL_VIDEODRIVER", "dummy", 1);
  return SDL_InitSubSystem(SDL_INIT_VIDEO) == 0;
}

class TestWindow {
 public:
  TestWindow(int width, int height) {
    if (StartVideo())
      window_ = SDL_CreateWindow("d3d11 test", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, width, height, 0);
  }
  ~TestWindow() {
    if (window_) SDL_DestroyWindow(window_);
  }
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;
  SDL_Window* get() const { return window_; }

 private:
  SDL_Window* window_ = nullptr;
};

}  // namespace d3d11_test

// The display thread's own state and the pieces of its loop, shared by the loop
// (RenderLoop.cpp), the window (DisplayWindow.cpp) and the drawing passes
// (DisplayPasses.cpp). Only the display thread touches a DisplayThread.
#pragma once

#include <SDL.h>
#include <SDL_ttf.h>

#include <cstdint>
#include <string>
#include <vector>

#include "win32/windows.h"
#include "zenfa/display/drawing/DisplayScene.h"
#include "zenfa/display/drawing/FrameScaler.h"
#include "zenfa/display/drawing/SoftwareDisplay.h"
#include "zenfa/display/drawing/TileLayout.h"
#include "zenfa/display/screen/VideoScreen.h"

namespace D3D11Render {
struct Image;
}

struct DisplayThread {
  explicit DisplayThread(VideoScreen* s) : screen(s) {}

  VideoScreen* screen;

  // ---- set-up ----
  bool sdlStarted = false, ttfStarted = false;
  TTF_Font* baseFont = nullptr;     // "simhei.ttf" at 40 points: the projection code
  TTF_Font* captionFont = nullptr;  // scaled to the display; the base font as fallback
  SDL_Surface* closeSurface = nullptr;
  SDL_Surface* bkgSurface = nullptr;
  bool d3dReady = false;   // the renderer's device is set up
  bool d3dActive = false;  // a swap chain is attached to the window
  DisplayMetrics metrics;  // close area and caption box, scaled to the display

  // ---- window ----
  SDL_Window* window = nullptr;
  HWND hwnd = nullptr;  // the same window as the window-message layer knows it
  int windowW = 0, windowH = 0;
  bool shown = false;
  SoftwareDisplay software;  // the SDL renderer path, while Direct3D is not active

  // ---- Direct3D images, made on first use ----
  D3D11Render::Image* closeImage = nullptr;
  D3D11Render::Image* bkgImage = nullptr;
  D3D11Render::Image* codeImage = nullptr;
  std::string codeText;  // the code codeImage shows

  // ---- loop state ----
  bool pressed = false;     // a button is down
  int ready = 0, previousReady = 0;
  bool layoutDirty = false;
  bool redraw = true;       // something besides a frame changed the picture
  uint32_t drawnCodeVersion = 0;
  DWORD previousTick = 0;
  bool havePreviousTick = false;
  TileLayoutCache layout;
  std::vector<std::string> removals;
  std::vector<MediaChannel*> placed;  // the channels laid out in this pass
  std::vector<MediaChannel*> all;     // every channel, in map order
  std::vector<ScaleJob> scaleJobs;    // the frames a Direct3D pass scales on the processor

  // Set-up of SDL, fonts, images and the renderer. False (logged) on an error after
  // which the thread cannot show anything.
  bool SetUp();
  void TearDown();

  // One loop round's events; true when the display was closed by the user.
  bool HandleEvents();
  void Close();
  void Click(const SDL_MouseButtonEvent& button);
  // One render pass under the display mutex.
  void RenderPass();

  // The window: made, shown, hidden, brought to the front, destroyed.
  bool MakeWindow(int width, int height);
  void DropWindow();
  void Show();
  void Hide();
  // Empties the window once after it was hidden.
  void PresentCleared();

  // Marks every decoded frame new, so a changed layout is drawn at once.
  void RedrawAllFrames();
  // The drawing passes; the caller holds the display mutex.
  void Direct3DPass(const DisplayScene& scene);
  void ReleaseImages();
};

// The software display path: draws the display window through an SDL renderer when
// Direct3D 11 is not ready or no swap chain could be attached. It draws only frames
// decoded in system memory: Miracast textures and frames in video memory keep their
// tiles black, without caption or selection frame.
//
// Thread: the display thread only (it owns the window, the renderer and the textures);
// Pass runs under VideoScreen::mutex.
#pragma once

#include <SDL2/SDL.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "zenfa/display/drawing/DisplayScene.h"
#include "zenfa/display/drawing/FrameScaler.h"

// SDL_RENDERER_SOFTWARE on the Windows releases whose accelerated SDL renderers misdraw
// (5.1, 5.2, 6.1, 6.2, read through ntdll's RtlGetNtVersionNumbers), else 0.
Uint32 SoftwareRendererFlags();

class SoftwareDisplay {
 public:
  SoftwareDisplay() = default;
  ~SoftwareDisplay() { Destroy(); }
  SoftwareDisplay(const SoftwareDisplay&) = delete;
  SoftwareDisplay& operator=(const SoftwareDisplay&) = delete;

  // The renderer for a new window, then the textures. The surfaces stay the caller's
  // (either may be null). False when the renderer or the frame texture cannot be made.
  bool Create(SDL_Window* window, SDL_Surface* closeSurface, SDL_Surface* backgroundSurface);
  // A layout change that keeps the window: the textures are made again, so the frame
  // texture starts black.
  bool RemakeTextures();
  // Releases the frame texture (the user closed the display); the next RemakeTextures
  // makes it again.
  void ReleaseFrameTexture();
  // Releases the textures and the renderer.
  void Destroy();

  // One drawn pass of the scene.
  void Pass(const DisplayScene& scene);
  // Clears and presents (a window shown again starts from a black frame).
  void PresentBlack();

  SDL_Renderer* renderer() const { return renderer_; }
  SDL_Texture* frameTexture() const { return frame_; }

 private:
  // A text rendered once and kept while it is drawn in every pass.
  struct TextTexture {
    std::string text;
    TTF_Font* font = nullptr;
    SDL_Texture* texture = nullptr;
    uint32_t pass = 0;  // the last pass that drew it
  };
  SDL_Texture* Text(const void* owner, TTF_Font* font, const std::string& text);
  void DropUnusedTexts();
  void ReleaseTexts();

  void ReleaseTextures();
  bool ClearFrameTexture();
  // The frame texture holds every tile and is read with one matrix: BT.709 while every
  // drawn stream signals it (what HD senders send), else BT.601; the streams of the other
  // matrix are converted while they are scaled. A change of it starts the texture anew.
  void FollowStreamMatrices(const DisplayScene& scene);
  // A scaled frame (planar 4:2:0) into its tile of the frame texture.
  void UploadTile(const SDL_Rect& r, const AVFrame* f);
  // The same into the staged planes, and those planes into the frame texture.
  void StageTile(const SDL_Rect& r, const AVFrame* f);
  bool UpdateStagedPlanes();
  void DrawCaption(MediaChannel* c, const DisplayScene& scene);
  void DrawBanner(const DisplayScene& scene, int windowWidth);
  void DrawSelection(const ChannelRect& tile);

  SDL_Window* window_ = nullptr;
  SDL_Renderer* renderer_ = nullptr;
  SDL_Surface* closeSurface_ = nullptr;
  SDL_Surface* backgroundSurface_ = nullptr;
  SDL_Texture* frame_ = nullptr;
  SDL_Texture* close_ = nullptr;
  SDL_Texture* background_ = nullptr;
  // The clearing planes (luma 0, chroma 128), sized from the frame texture they clear:
  // the window may be larger than the capped display size.
  std::vector<uint8_t> clearLuma_, clearChroma_;
  Uint32 frameFormat_ = SDL_PIXELFORMAT_YV12;  // of the frame texture
  std::vector<uint8_t> interleaved_;           // a tile's chroma for an NV12 frame texture
  // A renderer without YUV textures of its own (SDL's software renderer) converts its
  // whole frame texture at every update, whatever the rectangle: there the tiles of a
  // pass are gathered in a copy of the texture's planes (YV12, sized as the texture)
  // and the texture is updated once.
  struct StagedPlanes {
    int width = 0, height = 0;
    std::vector<uint8_t> luma, u, v;
    bool changed = false;
  };
  bool stageTiles_ = false;
  StagedPlanes staged_;
  // Captions by channel, and the projection code (owner: this object). A caption is
  // rendered again only when its text changes; a channel gone from the passes drops its.
  std::unordered_map<const void*, TextTexture> texts_;
  uint32_t pass_ = 0;
  std::vector<ScaleJob> scaleJobs_;  // the channels a pass scales, side by side
  AVColorSpace frameMatrix_ = AVCOL_SPC_BT470BG;  // the matrix the frame texture is read with
};

#include "zenfa/display/drawing/SoftwareDisplay.h"

#include <algorithm>
#include <cstring>

#include "win32/windows.h"
#include "zenfa/display/drawing/FrameScaler.h"
#include "zenfa/display/drawing/TileLayout.h"

namespace {

using RtlGetNtVersionNumbersFn = void(WINAPI*)(DWORD* major, DWORD* minor, DWORD* build);

SDL_Rect ToSdl(const ChannelRect& r) { return SDL_Rect{r.x, r.y, r.w, r.h}; }

bool HasTile(const MediaChannel* c) { return c->rect.w > 0 && c->rect.h > 0; }

// A channel the software path draws: it decodes, has a size and a tile.
bool Drawable(const MediaChannel* c, const DisplayScene& scene) {
  return c->decoder && c->videoSize[0] > 0 && HasTile(c) && !scene.HiddenByZoom(c);
}

// White text on opaque black, as a texture of the renderer; null when nothing to draw.
SDL_Texture* RenderText(SDL_Renderer* renderer, TTF_Font* font, const std::string& text) {
  if (!font || text.empty()) return nullptr;
  std::u16string wide = CaptionText(text);
  SDL_Surface* s = TTF_RenderUNICODE_Shaded(font, reinterpret_cast<const Uint16*>(wide.c_str()),
                                            SDL_Color{255, 255, 255, 255}, SDL_Color{0, 0, 0, 255});
  if (!s) return nullptr;
  SDL_Texture* t = SDL_CreateTextureFromSurface(renderer, s);
  SDL_FreeSurface(s);
  return t;
}

// NV12 where the renderer reads it itself: a renderer that draws on the processor (Mesa's
// OpenGL) fetches two planes for each pixel instead of three. Else YV12, which every
// renderer takes (converted by SDL where the renderer has no YUV formats).
bool RendererReads(SDL_Renderer* renderer, Uint32 format) {
  SDL_RendererInfo info{};
  if (SDL_GetRendererInfo(renderer, &info) == 0)
    for (Uint32 i = 0; i < info.num_texture_formats; ++i)
      if (info.texture_formats[i] == format) return true;
  return false;
}

Uint32 FrameFormat(SDL_Renderer* renderer) {
  return RendererReads(renderer, SDL_PIXELFORMAT_NV12) ? SDL_PIXELFORMAT_NV12 : SDL_PIXELFORMAT_YV12;
}

// Rows of bytes from one plane into another.
void CopyRows(const uint8_t* from, int fromPitch, uint8_t* to, int toPitch, int bytes, int rows) {
  for (int y = 0; y < rows; ++y) std::memcpy(to + size_t(y) * toPitch, from + size_t(y) * fromPitch, size_t(bytes));
}

SDL_YUV_CONVERSION_MODE ConversionMode(AVColorSpace matrix) {
  return matrix == AVCOL_SPC_BT709 ? SDL_YUV_CONVERSION_BT709 : SDL_YUV_CONVERSION_BT601;
}

}  // namespace

Uint32 SoftwareRendererFlags() {
  HMODULE ntdll = LoadLibraryW(u"ntdll.dll");
  if (!ntdll) return 0;
  auto fn = reinterpret_cast<RtlGetNtVersionNumbersFn>(GetProcAddress(ntdll, "RtlGetNtVersionNumbers"));
  DWORD major = 0, minor = 0, build = 0;
  if (fn) fn(&major, &minor, &build);
  FreeLibrary(ntdll);
  const bool old = (major == 5 || major == 6) && (minor == 1 || minor == 2);
  return old ? SDL_RENDERER_SOFTWARE : 0;
}

bool SoftwareDisplay::Create(SDL_Window* window, SDL_Surface* closeSurface, SDL_Surface* backgroundSurface) {
  Destroy();
  window_ = window;
  closeSurface_ = closeSurface;
  backgroundSurface_ = backgroundSurface;
  renderer_ = SDL_CreateRenderer(window, -1, SoftwareRendererFlags());
  if (!renderer_) return false;
  return RemakeTextures();
}

SDL_Texture* SoftwareDisplay::Text(const void* owner, TTF_Font* font, const std::string& text) {
  TextTexture& t = texts_[owner];
  t.pass = pass_;
  if (t.texture && t.text == text && t.font == font) return t.texture;
  if (t.texture) SDL_DestroyTexture(t.texture);
  t.texture = RenderText(renderer_, font, text);
  t.text = text;
  t.font = font;
  return t.texture;
}

void SoftwareDisplay::DropUnusedTexts() {
  for (auto it = texts_.begin(); it != texts_.end();) {
    if (it->second.pass == pass_) {
      ++it;
      continue;
    }
    if (it->second.texture) SDL_DestroyTexture(it->second.texture);
    it = texts_.erase(it);
  }
}

void SoftwareDisplay::ReleaseTexts() {
  for (auto& [owner, t] : texts_)
    if (t.texture) SDL_DestroyTexture(t.texture);
  texts_.clear();
}

void SoftwareDisplay::ReleaseTextures() {
  ReleaseTexts();
  if (frame_) SDL_DestroyTexture(frame_);
  if (close_) SDL_DestroyTexture(close_);
  if (background_) SDL_DestroyTexture(background_);
  frame_ = close_ = background_ = nullptr;
}

void SoftwareDisplay::ReleaseFrameTexture() {
  if (frame_) SDL_DestroyTexture(frame_);
  frame_ = nullptr;
}

bool SoftwareDisplay::RemakeTextures() {
  ReleaseTextures();
  if (!renderer_) return false;
  int w = 0, h = 0;
  SDL_GetWindowSize(window_, &w, &h);
  // Some renderers pick their conversion when the texture is made: the mode is set first.
  SDL_SetYUVConversionMode(ConversionMode(frameMatrix_));
  frameFormat_ = FrameFormat(renderer_);
  stageTiles_ = !RendererReads(renderer_, frameFormat_);
  frame_ = SDL_CreateTexture(renderer_, frameFormat_, SDL_TEXTUREACCESS_STREAMING, w, h);
  // Opaque: a tile replaces what the clear drew under it.
  if (frame_) SDL_SetTextureBlendMode(frame_, SDL_BLENDMODE_NONE);
  if (closeSurface_) close_ = SDL_CreateTextureFromSurface(renderer_, closeSurface_);
  if (backgroundSurface_) background_ = SDL_CreateTextureFromSurface(renderer_, backgroundSurface_);
  return frame_ && ClearFrameTexture();
}

bool SoftwareDisplay::ClearFrameTexture() {
  int w = 0, h = 0;
  if (SDL_QueryTexture(frame_, nullptr, nullptr, &w, &h) != 0 || w <= 0 || h <= 0) return false;
  if (stageTiles_) {
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    staged_.width = w;
    staged_.height = h;
    staged_.luma.assign(size_t(w) * h, 0);
    staged_.u.assign(size_t(cw) * ch, 128);
    staged_.v.assign(size_t(cw) * ch, 128);
    staged_.changed = true;
    return UpdateStagedPlanes();
  }
  const bool nv12 = frameFormat_ == SDL_PIXELFORMAT_NV12;
  // NV12's chroma rows hold both planes, interleaved.
  const int lumaPitch = w + 32, chromaPitch = (nv12 ? 2 * ((w + 1) / 2) : w / 2) + 16;
  const size_t lumaSize = size_t(lumaPitch) * h, chromaSize = size_t(chromaPitch) * ((h + 1) / 2);
  if (clearLuma_.size() < lumaSize) clearLuma_.assign(lumaSize, 0);
  if (clearChroma_.size() < chromaSize) clearChroma_.assign(chromaSize, 128);
  if (nv12)
    return SDL_UpdateNVTexture(frame_, nullptr, clearLuma_.data(), lumaPitch, clearChroma_.data(), chromaPitch) == 0;
  return SDL_UpdateYUVTexture(frame_, nullptr, clearLuma_.data(), lumaPitch, clearChroma_.data(), chromaPitch,
                              clearChroma_.data(), chromaPitch) == 0;
}

void SoftwareDisplay::Destroy() {
  ReleaseTextures();
  if (renderer_) SDL_DestroyRenderer(renderer_);
  renderer_ = nullptr;
  window_ = nullptr;
}

void SoftwareDisplay::PresentBlack() {
  if (!renderer_) return;
  SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
  SDL_RenderClear(renderer_);
  SDL_RenderPresent(renderer_);
}

void SoftwareDisplay::Pass(const DisplayScene& scene) {
  if (!renderer_) return;
  ++pass_;
  SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
  SDL_RenderClear(renderer_);
  FollowStreamMatrices(scene);

  scaleJobs_.clear();
  for (MediaChannel* c : scene.channels) {
    // A Miracast channel keeps its black tile here; its new frames must not keep every
    // pass dirty.
    if (c->miracastId >= 0) {
      c->frameDirty = 0;
      continue;
    }
    if (!Drawable(c, scene) || c->framePending == 0) continue;
    const ChannelRect target = scene.Tile(c);
    scaleJobs_.push_back(ScaleJob{c, target.w, target.h, frameMatrix_, target, false});
  }
  // Each tile is uploaded as soon as it is scaled, while the others are still scaled.
  ScaleChannelFrames(scaleJobs_, [this](const ScaleJob& j) {
    // A frame that was not scaled (in video memory, unknown format) leaves the tile as
    // it is: the scaled frame's buffer holds nothing of it.
    const AVFrame* f = j.channel->scaledFrame.get();
    if (j.scaled && frame_ && f->width == j.width && f->height == j.height) {
      if (stageTiles_)
        StageTile(ToSdl(j.tile), f);
      else
        UploadTile(ToSdl(j.tile), f);
    }
  });
  if (stageTiles_ && frame_) UpdateStagedPlanes();

  if (frame_) {
    // Only the tiles: outside them the frame texture holds black, which the clear drew
    // already at a fraction of the cost (a renderer that draws on the processor converts
    // every pixel of a quad, e.g. the bars around a phone's portrait picture).
    SDL_SetYUVConversionMode(ConversionMode(frameMatrix_));
    for (MediaChannel* c : scene.channels) {
      if (c->miracastId >= 0 || !Drawable(c, scene)) continue;
      const SDL_Rect r = ToSdl(scene.Tile(c));
      SDL_RenderCopy(renderer_, frame_, &r, &r);
    }
  }

  for (MediaChannel* c : scene.channels)
    if (c->miracastId < 0 && Drawable(c, scene)) DrawCaption(c, scene);

  int windowWidth = 0, windowHeight = 0;
  SDL_GetWindowSize(window_, &windowWidth, &windowHeight);
  if (close_) {
    SDL_Rect r{windowWidth - scene.metrics.closeWidth, 0, scene.metrics.closeWidth, scene.metrics.closeHeight};
    SDL_RenderCopy(renderer_, close_, nullptr, &r);
  }
  if (!scene.projectionCode.empty()) DrawBanner(scene, windowWidth);

  MediaChannel* s = scene.selected;
  if (s && s->miracastId < 0 && !scene.HiddenByZoom(s) && s->decoder && s->videoSize[0] > 0) DrawSelection(s->rect);

  DropUnusedTexts();
  SDL_RenderPresent(renderer_);
}

void SoftwareDisplay::UploadTile(const SDL_Rect& r, const AVFrame* f) {
  if (frameFormat_ != SDL_PIXELFORMAT_NV12) {
    SDL_UpdateYUVTexture(frame_, &r, f->data[0], f->linesize[0], f->data[1], f->linesize[1], f->data[2],
                         f->linesize[2]);
    return;
  }
  const int cw = (f->width + 1) / 2, ch = (f->height + 1) / 2;
  interleaved_.resize(size_t(cw) * 2 * ch);
  for (int y = 0; y < ch; ++y) {
    const uint8_t* u = f->data[1] + size_t(y) * f->linesize[1];
    const uint8_t* v = f->data[2] + size_t(y) * f->linesize[2];
    uint8_t* out = interleaved_.data() + size_t(y) * cw * 2;
    for (int x = 0; x < cw; ++x) {
      out[2 * x] = u[x];
      out[2 * x + 1] = v[x];
    }
  }
  SDL_UpdateNVTexture(frame_, &r, f->data[0], f->linesize[0], interleaved_.data(), cw * 2);
}

void SoftwareDisplay::StageTile(const SDL_Rect& tile, const AVFrame* f) {
  // Clipped to the texture and copied as SDL copies a rectangle into its own planes:
  // chroma from (x / 2, y / 2), (w + 1) / 2 by (h + 1) / 2.
  SDL_Rect r{};
  const SDL_Rect all{0, 0, staged_.width, staged_.height};
  if (!SDL_IntersectRect(&tile, &all, &r)) return;
  const int cw = (staged_.width + 1) / 2, ch = (staged_.height + 1) / 2;
  const int chromaW = std::min((r.w + 1) / 2, cw - r.x / 2), chromaH = std::min((r.h + 1) / 2, ch - r.y / 2);
  uint8_t* luma = staged_.luma.data() + size_t(r.y) * staged_.width + r.x;
  CopyRows(f->data[0], f->linesize[0], luma, staged_.width, r.w, r.h);
  const size_t chroma = size_t(r.y / 2) * cw + r.x / 2;
  CopyRows(f->data[1], f->linesize[1], staged_.u.data() + chroma, cw, chromaW, chromaH);
  CopyRows(f->data[2], f->linesize[2], staged_.v.data() + chroma, cw, chromaW, chromaH);
  staged_.changed = true;
}

bool SoftwareDisplay::UpdateStagedPlanes() {
  if (!staged_.changed) return true;
  staged_.changed = false;
  const int cw = (staged_.width + 1) / 2;
  return SDL_UpdateYUVTexture(frame_, nullptr, staged_.luma.data(), staged_.width, staged_.u.data(), cw,
                              staged_.v.data(), cw) == 0;
}

void SoftwareDisplay::FollowStreamMatrices(const DisplayScene& scene) {
  bool any = false, all709 = true;
  for (MediaChannel* c : scene.channels) {
    if (c->miracastId >= 0 || !Drawable(c, scene)) continue;
    c->LockDecoder();
    if (const AVFrame* f = c->currentFrame; f && f->width > 0) {
      any = true;
      all709 = all709 && DrawnMatrix(f->colorspace) == AVCOL_SPC_BT709;
    }
    c->UnlockDecoder();
  }
  const AVColorSpace matrix = any && all709 ? AVCOL_SPC_BT709 : AVCOL_SPC_BT470BG;
  if (matrix == frameMatrix_) return;
  frameMatrix_ = matrix;
  // Tiles already in the frame texture carry the old matrix: the texture starts again
  // and every decoded frame is scaled anew for it.
  if (frame_) RemakeTextures();
  for (MediaChannel* c : scene.channels) {
    if (c->miracastId >= 0 || !c->decoder) continue;
    c->LockDecoder();
    if (c->hasFrame) {
      c->frameDirty = 1;
      c->framePending = 1;
    }
    c->UnlockDecoder();
  }
}

void SoftwareDisplay::DrawCaption(MediaChannel* c, const DisplayScene& scene) {
  ChannelRect box = CaptionBox(scene.captionFont, c->caption, c->rect, scene.metrics);
  if (box.w <= 0 || box.h <= 0) return;
  SDL_Texture* t = Text(c, scene.captionFont, c->caption);
  if (!t) return;
  SDL_Rect r = ToSdl(box);
  SDL_RenderCopy(renderer_, t, nullptr, &r);
}

void SoftwareDisplay::DrawBanner(const DisplayScene& scene, int windowWidth) {
  if (background_) {
    SDL_Rect r{(windowWidth - kBannerWidth) / 2, 0, kBannerWidth, kBannerHeight};
    SDL_RenderCopy(renderer_, background_, nullptr, &r);
  }
  if (SDL_Texture* t = Text(this, scene.baseFont, scene.projectionCode)) {
    SDL_Rect r{(windowWidth - kCodeWidth) / 2, kCodeTop, kCodeWidth, kCodeHeight};
    SDL_RenderCopy(renderer_, t, nullptr, &r);
  }
}

void SoftwareDisplay::DrawSelection(const ChannelRect& t) {
  SDL_SetRenderDrawColor(renderer_, 255, 192, 0, 255);
  if (t.w > 0 && t.h > 0) {
    SDL_Rect r{t.x, t.y, t.w, t.h};
    SDL_RenderDrawRect(renderer_, &r);
  }
  if (t.w >= 3 && t.h >= 3) {
    SDL_Rect r{t.x + 1, t.y + 1, t.w - 2, t.h - 2};
    SDL_RenderDrawRect(renderer_, &r);
  }
  if (t.w >= 5 && t.h >= 5) {
    SDL_Rect r{t.x + 2, t.y + 2, t.w - 4, t.h - 4};
    SDL_RenderDrawRect(renderer_, &r);
  }
}

// Drawing functions of the Direct3D 11 renderer.
#include "zenfa/display/drawing/D3D11Draw.h"
#include "zenfa/display/device/ComRelease.h"

#include <cstring>
#include <new>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "zenfa/display/device/DebugLog.h"
#include "zenfa/display/drawing/DisplayScene.h"

namespace D3D11Render {
namespace {


// Freeing the frame reference is what lets the decoder reuse its surface. The plane views on that
// surface are released with it.
void DropHardwareFrame(ChannelTextureEntry* e) {
  SafeRelease(e->lumaView);
  SafeRelease(e->chromaView);
  av_frame_free(&e->hwFrame);
}

// Makes a view on one array slice of a texture. The format picks the plane: R8 reads the NV12 luma
// plane and R8G8 the interleaved chroma plane. Decoder array textures use their frame's slice; the
// processor's single textures use slice 0. Returns null on failure.
ID3D11ShaderResourceView* PlaneView(ID3D11Texture2D* texture, DXGI_FORMAT format, UINT slice) {
  D3D11_SHADER_RESOURCE_VIEW_DESC d{};
  d.Format = format;
  d.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2DARRAY;
  d.Texture2DArray.MostDetailedMip = 0;
  d.Texture2DArray.MipLevels = 1;
  d.Texture2DArray.FirstArraySlice = slice;
  d.Texture2DArray.ArraySize = 1;
  ID3D11ShaderResourceView* view = nullptr;
  if (FAILED(State().device->CreateShaderResourceView(texture, &d, &view))) return nullptr;
  return view;
}

// A sampled 2D texture of one level and slice, filled from init when given. A dynamic
// one is written through Map each frame instead.
ID3D11Texture2D* PlaneTexture(DXGI_FORMAT format, int width, int height, const D3D11_SUBRESOURCE_DATA* init = nullptr,
                              bool dynamic = false) {
  // A dynamic texture needs CPU write access for Map. A default one takes no CPU access and gets
  // its pixels only from init.
  CD3D11_TEXTURE2D_DESC d(format, UINT(width), UINT(height), 1, 1, D3D11_BIND_SHADER_RESOURCE,
                          dynamic ? D3D11_USAGE_DYNAMIC : D3D11_USAGE_DEFAULT, dynamic ? D3D11_CPU_ACCESS_WRITE : 0);
  ID3D11Texture2D* t = nullptr;
  if (FAILED(State().device->CreateTexture2D(&d, init, &t))) return nullptr;
  return t;
}

// The decoder's frame into the entry: a reference that keeps the surface from reuse and
// the two plane views on its slice. A surface that is not NV12 cannot be drawn here.
void TakeHardwareFrame(ChannelTextureEntry* e, const AVFrame* f) {
  // The old frame goes first, so any early return below leaves the entry with no frame and no
  // views, and UploadFrame then returns false.
  DropHardwareFrame(e);
  // In libavutil's D3D11 hardware frames, data[0] is the texture and data[1] carries the array
  // index of the picture in it.
  auto* texture = reinterpret_cast<ID3D11Texture2D*>(f->data[0]);
  const UINT slice = UINT(reinterpret_cast<intptr_t>(f->data[1]));
  e->hwFrame = av_frame_alloc();
  if (!e->hwFrame || av_frame_ref(e->hwFrame, f) < 0) {
    av_frame_free(&e->hwFrame);
    return;
  }
  D3D11_TEXTURE2D_DESC d{};
  texture->GetDesc(&d);
  // The non-NV12 report is counted in the shared renderer state, so it is logged at most three
  // times in all. The reference is freed at once, so nothing of the surface is held.
  if (d.Format != DXGI_FORMAT_NV12) {
    RendererState& s = State();
    if (s.nonNv12Reports < 3) {
      ++s.nonNv12Reports;
      DebugLog("D3D11Render: 硬解输出非 NV12（fmt=%u），该路无法直显", unsigned(d.Format));
    }
    av_frame_free(&e->hwFrame);
    return;
  }
  e->lumaView = PlaneView(texture, DXGI_FORMAT_R8_UNORM, slice);
  e->chromaView = PlaneView(texture, DXGI_FORMAT_R8G8_UNORM, slice);
  e->frameWidth = f->width;
  e->frameHeight = f->height;
  // The texture can be larger than the frame because of surface padding. UploadFrame divides one
  // by the other to get the sampled fraction.
  e->textureWidth = int(d.Width);
  e->textureHeight = int(d.Height);
  e->slice = int(slice);
}

void ReleaseSoftwareTextures(ChannelTextureEntry* e) {
  SafeRelease(e->swLumaView);
  SafeRelease(e->swChromaView);
  SafeRelease(e->swLuma);
  SafeRelease(e->swChroma);
  // Zero sizes and a cleared upload flag make DrawChannel build new textures and stop redrawing
  // the released ones.
  e->swWidth = e->swHeight = 0;
  e->uploaded = false;
}

// Chroma is half the size each way (4:2:0); odd sides truncate, so 1279x719 gives a 639x359 chroma
// texture. The sizes are recorded before creation, and the result is true only when all four
// objects exist.
bool MakeSoftwareTextures(ChannelTextureEntry* e, int width, int height) {
  ReleaseSoftwareTextures(e);
  e->swWidth = width;
  e->swHeight = height;
  e->swLuma = PlaneTexture(DXGI_FORMAT_R8_UNORM, width, height, nullptr, true);
  e->swChroma = PlaneTexture(DXGI_FORMAT_R8G8_UNORM, width / 2, height / 2, nullptr, true);
  if (e->swLuma) e->swLumaView = PlaneView(e->swLuma, DXGI_FORMAT_R8_UNORM, 0);
  if (e->swChroma) e->swChromaView = PlaneView(e->swChroma, DXGI_FORMAT_R8G8_UNORM, 0);
  return e->swLuma && e->swChroma && e->swLumaView && e->swChromaView;
}

}  // namespace

bool UploadFrame(MediaChannel* c, const ChannelRect& r) {
  RendererState& s = State();
  if (!s.swapChain) return false;
  ChannelTextureEntry* e = GetChannelEntry(c);
  e->lastUsedFrame = s.frameCounter;
  bool bt709 = false;
  c->LockDecoder();
  if (const AVFrame* f = c->currentFrame) {
    bt709 = f->colorspace == AVCOL_SPC_BT709;
    if (f->format == AV_PIX_FMT_D3D11 && f->data[0]) {
      // A new reference is taken when the decoder marked a new frame, or when the entry holds
      // none. Otherwise the frame already held is drawn again.
      if (c->frameDirty != 0 || !e->hwFrame || !e->hwFrame->data[0]) TakeHardwareFrame(e, f);
      c->frameDirty = 0;
      c->framePending = 0;
    } else if (c->frameDirty == 1) {
      DropHardwareFrame(e);  // the processor path takes over
    }
  }
  c->UnlockDecoder();
  // This check runs after the decoder lock is released. False here sends the caller to the
  // processor path.
  if (!e->lumaView || !e->chromaView || e->frameWidth <= 0 || e->textureWidth <= 0 || e->textureHeight <= 0)
    return false;
  // The device lock is taken only after the decoder lock is released, so this function never holds
  // the two together.
  DeviceLock lock;
  // The scale keeps the decoder's surface padding (1088 rows for 1080) out of the picture.
  DrawQuad(bt709 ? s.psNv12Bt709 : s.psNv12, e->lumaView, e->chromaView, 0, 0,
           float(e->frameWidth) / float(e->textureWidth), float(e->frameHeight) / float(e->textureHeight),
           float(e->slice), r.x, r.y, r.w, r.h);
  return true;
}

void DrawChannel(MediaChannel* c, const AVFrame* f, int width, int height, const ChannelRect& r) {
  RendererState& s = State();
  if (!s.swapChain) return;
  ChannelTextureEntry* e = GetChannelEntry(c);
  e->lastUsedFrame = s.frameCounter;
  DeviceLock lock;
  if (f && width > 0 && height > 0 && f->data[0]) {
    // Textures are remade when the size changes, or when an earlier creation left no luma texture.
    if (e->swWidth != width || e->swHeight != height || !e->swLuma) MakeSoftwareTextures(e, width, height);
    if (e->swLuma && e->swChroma && e->swLumaView && e->swChromaView) {
      // Written in place through Map: the chroma planes are interleaved straight into the
      // texture, with no staging copy of a whole picture between.
      D3D11_MAPPED_SUBRESOURCE luma{}, chroma{};
      // The texture's row pitch and the frame's line size can differ, so rows are copied one at a
      // time. Each row copies width luma bytes. WRITE_DISCARD gives memory with no old content to
      // keep.
      if (SUCCEEDED(s.context->Map(e->swLuma, 0, D3D11_MAP_WRITE_DISCARD, 0, &luma))) {
        for (int y = 0; y < height; ++y)
          std::memcpy(static_cast<uint8_t*>(luma.pData) + size_t(y) * luma.RowPitch,
                      f->data[0] + size_t(y) * f->linesize[0], size_t(width));
        s.context->Unmap(e->swLuma, 0);
        if (SUCCEEDED(s.context->Map(e->swChroma, 0, D3D11_MAP_WRITE_DISCARD, 0, &chroma))) {
          // The separate U and V planes are woven into R8G8 pairs, U in red and V in green. A
          // 1280x720 frame gives 640 pairs in each of 360 rows.
          const int pairs = width / 2, rows = height / 2;
          for (int y = 0; y < rows; ++y) {
            const uint8_t* u = f->data[1] + size_t(y) * f->linesize[1];
            const uint8_t* v = f->data[2] + size_t(y) * f->linesize[2];
            uint8_t* out = static_cast<uint8_t*>(chroma.pData) + size_t(y) * chroma.RowPitch;
            for (int x = 0; x < pairs; ++x) {
              out[2 * x] = u[x];
              out[2 * x + 1] = v[x];
            }
          }
          s.context->Unmap(e->swChroma, 0);
          // uploaded is set only once both planes are written. The matrix is stored with the
          // upload, so a later call without a frame redraws it with the same colours.
          e->uploaded = true;
          e->uploadedBt709 = f->colorspace == AVCOL_SPC_BT709;
        }
      }
    }
  }
  // The scaled frame keeps the matrix of its stream (ScaleChannelFrame).
  if (e->uploaded)
    DrawQuad(e->uploadedBt709 ? s.psNv12Bt709 : s.psNv12, e->swLumaView, e->swChromaView, 0, 0, 1, 1, 0, r.x, r.y, r.w, r.h);
}

void DrawTexture(MediaChannel* c, const ChannelRect& r) {
  RendererState& s = State();
  if (!s.swapChain) return;
  ChannelTextureEntry* e = GetChannelEntry(c);
  e->lastUsedFrame = s.frameCounter;
  ID3D11Texture2D* texture = c->miracastTexture;
  if (!texture) return;
  DeviceLock lock;
  ID3D11ShaderResourceView* view = nullptr;
  // Up to three views are cached, keyed by texture pointer, so a sender that rotates among a few
  // textures makes each view once. When several slots match, the last one found is used.
  for (int i = 0; i < 3; ++i)
    if (e->miracastKeys[i] == texture && e->miracastViews[i]) view = e->miracastViews[i];
  if (!view) {
    // A texture not in the cache takes the next slot round robin, releasing the view made three
    // creations ago.
    const int slot = e->miracastNext;
    e->miracastNext = (slot + 1) % 3;
    SafeRelease(e->miracastViews[slot]);
    D3D11_SHADER_RESOURCE_VIEW_DESC d{};
    d.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    d.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
    d.Texture2D.MipLevels = 1;
    // On failure the slot is emptied and nothing is drawn in this pass. The next slot has already
    // advanced.
    if (FAILED(s.device->CreateShaderResourceView(texture, &d, &e->miracastViews[slot]))) {
      e->miracastViews[slot] = nullptr;
      e->miracastKeys[slot] = nullptr;
      return;
    }
    e->miracastKeys[slot] = texture;
    view = e->miracastViews[slot];
  }
  float ox = 0, oy = 0, sx = 1, sy = 1;
  const int tw = c->miracastWidth, th = c->miracastHeight;
  // Without a content rectangle that fits the current size, the whole texture is drawn. For a
  // 1920x1080 texture with content from x=240 to x=1680, ox is 0.125 and sx is 0.75.
  if (tw > 0 && th > 0 && ContentRectValid(c, tw, th)) {
    const ContentRect& cr = c->contentRect;
    ox = float(cr.left) / float(tw);
    oy = float(cr.top) / float(th);
    sx = float(cr.right - cr.left) / float(tw);
    sy = float(cr.bottom - cr.top) / float(th);
  }
  DrawQuad(s.psOpaqueRgba, view, nullptr, ox, oy, sx, sy, 0, r.x, r.y, r.w, r.h);
}

void DrawText(MediaChannel* c, TTF_Font* font, const ChannelRect& r) {
  RendererState& s = State();
  if (!s.swapChain) return;
  ChannelTextureEntry* e = GetChannelEntry(c);
  e->lastUsedFrame = s.frameCounter;
  DeviceLock lock;
  std::u16string text = CaptionText(c->caption);
  // captionText is updated even when no font is given or rendering fails, so that text is not
  // rendered again until it changes.
  if (text != e->captionText) {
    e->captionText = text;
    SafeRelease(e->captionView);
    SafeRelease(e->captionTexture);
    if (font && !text.empty()) {
      SDL_Surface* shaded = TTF_RenderUNICODE_Shaded(font, reinterpret_cast<const Uint16*>(text.c_str()),
                                                     SDL_Color{255, 255, 255, 255}, SDL_Color{0, 0, 0, 255});
      // White text on opaque black, with alpha forced to opaque. The entry takes over the texture
      // and the view, and only the Image struct is deleted. A failed render passes null, and
      // CreateImage then returns null.
      if (Image* image = CreateImage(shaded, false)) {
        e->captionTexture = image->texture;
        e->captionView = image->view;
        delete image;
      }
      SDL_FreeSurface(shaded);
    }
  }
  if (e->captionView) DrawQuad(s.psRgba, e->captionView, nullptr, 0, 0, 1, 1, 0, r.x, r.y, r.w, r.h);
}

void DrawFrameRect(const ChannelRect& r, int t) {
  RendererState& s = State();
  if (!s.swapChain || r.w <= 0 || r.h <= 0 || t <= 0) return;
  // Thickness is clamped to half the shorter side. A 30x10 rectangle with thickness 8 gets 5, so
  // the top and bottom strips meet. A side under 2 pixels draws nothing.
  if (2 * t > r.w || 2 * t > r.h) {
    const int side = std::min(r.w, r.h);
    if (side < 2) return;
    t = side / 2;
  }
  DeviceLock lock;
  // Top, bottom, left and right strips in turn. The side strips span the full height, so they
  // overlap the corners.
  DrawQuad(s.psSolid, nullptr, nullptr, 0, 0, 1, 1, 0, r.x, r.y, r.w, t);
  DrawQuad(s.psSolid, nullptr, nullptr, 0, 0, 1, 1, 0, r.x, r.y + r.h - t, r.w, t);
  DrawQuad(s.psSolid, nullptr, nullptr, 0, 0, 1, 1, 0, r.x, r.y, t, r.h);
  DrawQuad(s.psSolid, nullptr, nullptr, 0, 0, 1, 1, 0, r.x + r.w - t, r.y, t, r.h);
}

Image* MakeTexture(const uint8_t* bgra, int width, int height, int pitch) {
  RendererState& s = State();
  // The pitch must hold at least four bytes for each pixel of a row. The bytes are copied into the
  // texture when it is created, so the caller's buffer can be freed afterwards.
  if (!s.device || !bgra || width <= 0 || height <= 0 || pitch < width * 4) return nullptr;
  const D3D11_SUBRESOURCE_DATA init{bgra, UINT(pitch), 0};
  ID3D11Texture2D* texture = PlaneTexture(DXGI_FORMAT_B8G8R8A8_UNORM, width, height, &init);
  if (!texture) return nullptr;
  ID3D11ShaderResourceView* view = nullptr;
  if (FAILED(s.device->CreateShaderResourceView(texture, nullptr, &view))) {
    texture->Release();
    return nullptr;
  }
  // A failed allocation releases both objects and returns null. On success the caller owns the
  // image until FreeImage.
  Image* image = new (std::nothrow) Image{texture, view, width, height};
  if (!image) {
    view->Release();
    texture->Release();
  }
  return image;
}

Image* CreateImage(SDL_Surface* surface, bool keepAlpha) {
  if (!surface || !Init()) return nullptr;
  DeviceLock lock;
  // ARGB8888 is B, G, R, A in memory on a little-endian machine, as the texture wants.
  SDL_Surface* argb = SDL_ConvertSurfaceFormat(surface, SDL_PIXELFORMAT_ARGB8888, 0);
  if (!argb) return nullptr;
  Image* image = nullptr;
  // SDL_LockSurface returns 0 on success. If the lock fails, no image is made and null is
  // returned.
  if (SDL_LockSurface(argb) == 0) {
    auto* pixels = static_cast<uint8_t*>(argb->pixels);
    // The fourth byte of each pixel is alpha. Setting it to 255 makes the image opaque when psRgba
    // blends it.
    if (!keepAlpha)
      for (int y = 0; y < argb->h; ++y)
        for (int x = 0; x < argb->w; ++x) pixels[size_t(y) * argb->pitch + size_t(x) * 4 + 3] = 255;
    image = MakeTexture(pixels, argb->w, argb->h, argb->pitch);
    SDL_UnlockSurface(argb);
  }
  SDL_FreeSurface(argb);
  return image;
}

void DrawImage(Image* image, const ChannelRect& r) {
  RendererState& s = State();
  if (!s.swapChain || !image) return;
  DeviceLock lock;
  DrawQuad(s.psRgba, image->view, nullptr, 0, 0, 1, 1, 0, r.x, r.y, r.w, r.h);
}

void FreeImage(Image* image) {
  if (!image) return;
  // The view is released before the texture it refers to. A null image is ignored.
  DeviceLock lock;
  SafeRelease(image->view);
  SafeRelease(image->texture);
  delete image;
}

}  // namespace D3D11Render

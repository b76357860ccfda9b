// The Direct3D pass of the display thread: tiles, captions, selection frame, close image
// and the projection-code banner, through the renderer's drawing functions.
#include "zenfa/display/drawing/D3D11Draw.h"
#include "zenfa/display/device/D3D11Render.h"
#include "zenfa/display/screen/DisplayThread.h"
#include "zenfa/display/drawing/FrameScaler.h"

namespace {

// A channel the Direct3D path draws: a Miracast texture, or a decoder with a size.
bool HasPicture(const MediaChannel* c) { return c->miracastTexture || (c->decoder && c->videoSize[0] > 0); }
bool HasTile(const ChannelRect& r) { return r.w > 0 && r.h > 0; }

}  // namespace

void DisplayThread::Direct3DPass(const DisplayScene& scene) {
  D3D11Render::BeginFrame();

  // Tiles do not overlap, so the order of drawing does not matter: Miracast textures and
  // hardware frames at once, the frames decoded on the processor each as soon as it is
  // scaled, while the others are scaled side by side on several threads.
  scaleJobs.clear();
  for (MediaChannel* c : scene.channels) {
    if (!HasPicture(c) || scene.HiddenByZoom(c)) continue;
    const ChannelRect tile = scene.Tile(c);
    if (!HasTile(tile)) continue;
    if (c->miracastTexture) {
      D3D11Render::DrawTexture(c, tile);
      c->frameDirty = 0;
    } else if (!D3D11Render::UploadFrame(c, tile)) {
      scaleJobs.push_back(ScaleJob{c, tile.w, tile.h, AVCOL_SPC_UNSPECIFIED, tile, false});
    }
  }
  ScaleChannelFrames(scaleJobs, [](const ScaleJob& j) {
    D3D11Render::DrawChannel(j.channel, j.scaled ? j.channel->scaledFrame.get() : nullptr, j.width, j.height, j.tile);
  });

  for (MediaChannel* c : scene.channels) {
    if (!HasPicture(c) || scene.HiddenByZoom(c) || !HasTile(c->rect)) continue;
    const ChannelRect box = CaptionBox(scene.captionFont, c->caption, c->rect, scene.metrics);
    if (HasTile(box)) D3D11Render::DrawText(c, scene.captionFont, box);
  }

  MediaChannel* sel = scene.selected;
  if (sel && !scene.HiddenByZoom(sel) && HasTile(sel->rect) && HasPicture(sel))
    D3D11Render::DrawFrameRect(sel->rect, 3);

  int windowWidth = 0, windowHeight = 0;
  SDL_GetWindowSize(window, &windowWidth, &windowHeight);
  if (!closeImage && closeSurface) closeImage = D3D11Render::CreateImage(closeSurface, true);
  if (closeImage)
    D3D11Render::DrawImage(closeImage, ChannelRect{windowWidth - scene.metrics.closeWidth, 0,
                                                   scene.metrics.closeWidth, scene.metrics.closeHeight});

  if (!scene.projectionCode.empty()) {
    if (!bkgImage && bkgSurface) bkgImage = D3D11Render::CreateImage(bkgSurface, true);
    if (bkgImage)
      D3D11Render::DrawImage(bkgImage, ChannelRect{(windowWidth - kBannerWidth) / 2, 0, kBannerWidth, kBannerHeight});
    if (codeText != scene.projectionCode) {
      if (codeImage) D3D11Render::FreeImage(codeImage);
      codeImage = nullptr;
      const std::u16string wide = CaptionText(scene.projectionCode);
      SDL_Surface* text = baseFont ? TTF_RenderUNICODE_Shaded(baseFont, reinterpret_cast<const Uint16*>(wide.c_str()),
                                                              SDL_Color{255, 255, 255, 255}, SDL_Color{0, 0, 0, 255})
                                   : nullptr;
      if (text) {
        codeImage = D3D11Render::CreateImage(text, false);
        SDL_FreeSurface(text);
      }
      codeText = scene.projectionCode;
    }
    if (codeImage)
      D3D11Render::DrawImage(codeImage, ChannelRect{(windowWidth - kCodeWidth) / 2, kCodeTop, kCodeWidth, kCodeHeight});
  }

  D3D11Render::EndFrame();
}

void DisplayThread::ReleaseImages() {
  for (D3D11Render::Image** image : {&closeImage, &bkgImage, &codeImage}) {
    if (*image) D3D11Render::FreeImage(*image);
    *image = nullptr;
  }
  codeText.clear();
}

/*
 * Derives the window's fixed-area sizes from the display width, measures a caption box in the
 * caption font, and finds where each channel is drawn. A zoomed channel's rectangle is fitted to
 * the display again on every call to Tile.
 */
#include "zenfa/display/drawing/DisplayScene.h"

#include <algorithm>
#include <cmath>

#include "win32/windows.h"
#include "zenfa/display/drawing/TileLayout.h"

DisplayMetrics DisplayMetrics::ForWidth(int32_t displayWidth) {
  DisplayMetrics m;
  // Up to 1920 pixels wide the scale is 1. At 3840 it is 2, which gives a 120x60 close area. Every
  // size is truncated toward zero, so at 1921 the close area stays 60x30.
  m.scale = displayWidth >= 1921 ? displayWidth / 1920.0 : 1.0;
  m.closeWidth = static_cast<int32_t>(60 * m.scale);
  m.closeHeight = static_cast<int32_t>(30 * m.scale);
  m.captionMaxWidth = static_cast<int32_t>(240 * m.scale);
  m.captionHeight = static_cast<int32_t>(40 * m.scale);
  return m;
}

std::u16string CaptionText(const std::string& caption) { return Utf8ToUtf16(caption); }

ChannelRect CaptionBox(TTF_Font* font, const std::string& caption, const ChannelRect& tile,
                       const DisplayMetrics& metrics) {
  if (!font || caption.empty()) return {};
  std::u16string text = CaptionText(caption);
  int w = 0, h = 0;
  if (TTF_SizeUNICODE(font, reinterpret_cast<const Uint16*>(text.c_str()), &w, &h) != 0) return {};
  return ChannelRect{tile.x, tile.y, std::min(w, metrics.captionMaxWidth), metrics.captionHeight};
}

ChannelRect DisplayScene::Tile(MediaChannel* c) const {
  // The method is const only for the scene. The zoomed channel's own rect is overwritten on each
  // call with the fit of its video size to the display size.
  if (zoomed == c) c->rect = ZoomFit(c->videoSize[0], c->videoSize[1], width, height);
  return c->rect;
}

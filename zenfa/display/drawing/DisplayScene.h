// What one drawn pass of the display window shows, as the display thread hands it to
// either drawing path: the channels in map order with their tiles, the zoom and the
// selection, the fonts, the window's fixed areas and the projection code.
//
// Thread: the display thread, under VideoScreen::mutex for the whole pass.
#pragma once

#include <SDL2/SDL_ttf.h>

#include <cstdint>
#include <span>
#include <string>

#include "zenfa/display/channel/MediaChannel.h"

// Sizes of the window's fixed areas, grown with the display beyond 1920 pixels wide.
struct DisplayMetrics {
  double scale = 1.0;
  int32_t closeWidth = 60, closeHeight = 30;         // close area, top right
  int32_t captionMaxWidth = 240, captionHeight = 40;  // caption box limits

  static DisplayMetrics ForWidth(int32_t displayWidth);
};

// The banner: its background and the projection code inside it.
constexpr int32_t kBannerWidth = 343, kBannerHeight = 72;
constexpr int32_t kCodeWidth = 280, kCodeHeight = 52, kCodeTop = 10;

struct DisplayScene {
  std::span<MediaChannel* const> channels;  // every channel in map order
  MediaChannel* zoomed = nullptr;
  MediaChannel* selected = nullptr;
  int32_t width = 0, height = 0;  // display size
  TTF_Font* baseFont = nullptr;     // the projection code
  TTF_Font* captionFont = nullptr;  // captions
  DisplayMetrics metrics;
  std::string projectionCode;

  // A channel other than the zoomed one while a channel is zoomed.
  bool HiddenByZoom(const MediaChannel* c) const { return zoomed && zoomed != c; }
  // Where a channel is drawn: its tile, or its zoom fit while it is zoomed (kept as its
  // tile, which hit tests read).
  ChannelRect Tile(MediaChannel* c) const;
};

// The caption box of a tile: at the tile's top left, as wide as the caption in the font
// (at most the limit) and as high as the limit. Empty without a font or text.
ChannelRect CaptionBox(TTF_Font* font, const std::string& caption, const ChannelRect& tile,
                       const DisplayMetrics& metrics);
// The caption as the UTF-16 text the font calls take.
std::u16string CaptionText(const std::string& caption);

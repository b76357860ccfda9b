// Tile layout of the display window: the displayed channels as tiles in justified rows,
// in map order, each keeping its video aspect ratio, with the rows chosen so that the
// picture area is large while the smallest tile stays as large as possible. Also the zoom
// fit that replaces the zoomed channel's tile.
//
// Thread: the display thread, under VideoScreen::mutex (LayoutTiles writes
// MediaChannel::rect). TileLayoutCache belongs to that thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "zenfa/display/channel/MediaChannel.h"

constexpr int kMaxTiles = 16;

// The exhaustive search over every row split, for n aspect ratios (n >= 1; at most
// kMaxTiles are placed, the rest get an empty rectangle). False when nothing is placed
// (no positive size, no tile, or no split that fits): out is then left untouched.
bool ComputeTileLayout(int32_t width, int32_t height, const double* aspects, size_t count, ChannelRect* out);

// The last search, kept while the display size and every aspect ratio stay the same: the
// search costs milliseconds for 16 tiles, and a drawn pass comes every few milliseconds.
class TileLayoutCache {
 public:
  // The rectangles for these inputs; null when nothing is placed.
  const ChannelRect* Layout(int32_t width, int32_t height, const double* aspects, size_t count);
  void Clear() { valid_ = false; }

 private:
  bool valid_ = false;
  bool placed_ = false;
  int32_t width_ = 0, height_ = 0;
  size_t count_ = 0;
  double aspects_[kMaxTiles] = {};
  ChannelRect rects_[kMaxTiles + 1] = {};
};

// Gives every listed channel its MediaChannel::rect from its videoSize (both sides
// positive, as the display thread lists them); from the 17th on the rectangle is empty.
// Nothing changes when the size is not positive, the list is empty or nothing fits.
void LayoutTiles(TileLayoutCache& cache, int32_t width, int32_t height, std::span<MediaChannel* const> channels);

// The zoomed channel's rectangle: its video fitted into the display and centred.
ChannelRect ZoomFit(int32_t videoWidth, int32_t videoHeight, int32_t width, int32_t height);

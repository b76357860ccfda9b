/*
 * Places up to kMaxTiles video tiles of given aspects in a width by height area, as rows of
 * equal-height tiles in their given order. ComputeTileLayout tries every way to cut the tiles into
 * rows (MakeSplit) and each variant of each cut (Evaluate): once to find a target covered area,
 * then to pick the variant near it whose smallest tile is largest, and places that one.
 * TileLayoutCache keeps the last result so unchanged input costs no search; LayoutTiles feeds it
 * the channels' aspects and writes their rects; ZoomFit fits one video in an area.
 */
#include "zenfa/display/drawing/TileLayout.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// One row split: the rows' aspect sums, smallest aspects and full-width heights.
struct Split {
  int rows = 0;
  int rowEnd[kMaxTiles] = {};  // one past the last tile of each row
  double sum[kMaxTiles] = {};
  double minAspect[kMaxTiles] = {};
  double fullHeight[kMaxTiles] = {};
  double total = 0;  // T: the sum of the full-width heights
};

// Bit i of mask set ends a row after tile i; the last tile always ends one. A row whose aspects
// sum to S fills the width at height width / S, each tile being aspect times height wide.
void MakeSplit(uint32_t mask, const double* aspects, int n, double width, Split& s) {
  s.rows = 0;
  s.total = 0;
  double sum = 0, minA = 0;
  bool rowStart = true;
  for (int i = 0; i < n; ++i) {
    sum += aspects[i];
    minA = rowStart ? aspects[i] : std::min(minA, aspects[i]);
    rowStart = false;
    if (i == n - 1 || (mask >> i) & 1u) {
      s.rowEnd[s.rows] = i + 1;
      s.sum[s.rows] = sum;
      s.minAspect[s.rows] = minA;
      s.fullHeight[s.rows] = width / sum;
      s.total += s.fullHeight[s.rows];
      ++s.rows;
      sum = 0;
      rowStart = true;
    }
  }
}

// Variant k of a split (-1: every row full width; k >= 0: row k shrunk so that the rows
// fill the height). False when the variant is not allowed.
bool Evaluate(const Split& s, int k, double width, double height, double& area, double& smallest,
              double& shrunkHeight) {
  if (k < 0) {
    // The half-pixel slack lets rows that fill the height up to rounding pass.
    if (!(s.total <= height + 0.5)) return false;
    area = s.total * width;
  } else {
    double rest = s.total - s.fullHeight[k];
    shrunkHeight = height - rest;
    // The shrunk row must keep some height and be truly narrower than full width; otherwise it is
    // the k = -1 variant or impossible.
    if (!(0.5 < shrunkHeight && shrunkHeight < s.fullHeight[k] - 0.5)) return false;
    // Full-width rows cover rest * width; the shrunk row is sum[k] * h wide and h high.
    area = rest * width + s.sum[k] * shrunkHeight * shrunkHeight;
  }
  smallest = 0;
  for (int r = 0; r < s.rows; ++r) {
    double h = (r == k) ? shrunkHeight : s.fullHeight[r];
    // A tile of aspect a and height h covers a * h * h, so a row's narrowest tile is its smallest.
    double m = s.minAspect[r] * h * h;
    if (r == 0 || m < smallest) smallest = m;
  }
  return true;
}

// Truncates to an even size of at least 2: 7.9 gives 6, 1.2 gives 2.
int32_t EvenAtLeast2(double v) {
  int32_t i = static_cast<int32_t>(std::trunc(v)) & ~1;
  return i < 3 ? 2 : i;
}

}  // namespace

bool ComputeTileLayout(int32_t width, int32_t height, const double* aspects, size_t count, ChannelRect* out) {
  if (width <= 0 || height <= 0 || count == 0) return false;
  const int n = static_cast<int>(std::min<size_t>(count, kMaxTiles));
  const double W = width, H = height;
  // Every tile but the last may end a row: n - 1 bits, 2^(n-1) splits.
  const uint32_t masks = 1u << (n - 1);
  const double fair = W * H / n;
  Split s;

  // Pass 1: the target area.
  double bestAll = -1, bestFifth = -1, bestHalf = -1;
  for (uint32_t mask = 0; mask < masks; ++mask) {
    MakeSplit(mask, aspects, n, W, s);
    for (int k = -1; k < s.rows; ++k) {
      double area, smallest, shrunk = 0;
      if (!Evaluate(s, k, W, H, area, smallest, shrunk)) continue;
      bestAll = std::max(bestAll, area);
      // fair is each tile's area if all shared the whole area; the factor keeps a tile of exactly
      // that share from failing on rounding.
      if (smallest >= fair / 5 * 0.999999999) bestFifth = std::max(bestFifth, area);
      if (smallest >= fair * 0.5 * 0.999999999) bestHalf = std::max(bestHalf, area);
    }
  }
  // The largest covered area whose smallest tile keeps half the fair share, else a fifth, else
  // any.
  const double target = bestHalf > 0 ? bestHalf : bestFifth > 0 ? bestFifth : bestAll;
  if (!(target > 0)) return false;

  // Pass 2: the largest smallest tile among the splits near the target, fewer rows on a tie.
  double bestSmallest = -1;
  int bestRows = 0;
  uint32_t bestMask = 0;
  int bestK = -1;
  bool haveBest = false;
  for (uint32_t mask = 0; mask < masks; ++mask) {
    MakeSplit(mask, aspects, n, W, s);
    for (int k = -1; k < s.rows; ++k) {
      double area, smallest, shrunk = 0;
      if (!Evaluate(s, k, W, H, area, smallest, shrunk)) continue;
      // Variants covering under 85% of the target are skipped, however large their smallest tile.
      if (area < 0.85 * target) continue;
      bool take = false;
      // Within a millionth the smallest tiles count as equal: fewer rows then win, else the first
      // found stays.
      if (smallest > bestSmallest * 1.000001) take = true;
      else if (smallest >= bestSmallest * 0.999999) take = !haveBest || s.rows < bestRows;
      if (take) {
        haveBest = true;
        bestSmallest = smallest;
        bestRows = s.rows;
        bestMask = mask;
        bestK = k;
      }
    }
  }
  if (!haveBest) return false;

  // Placement.
  MakeSplit(bestMask, aspects, n, W, s);
  double area, smallest, shrunk = 0;
  Evaluate(s, bestK, W, H, area, smallest, shrunk);
  // A shrunk variant fills the height and starts at the top; full-width rows are centred. Example:
  // 1920 by 1080 with two 16:9 tiles fits only as one row 540 high, each tile 960 wide, so y = 270
  // and x = 0.
  const double total = bestK >= 0 ? H : s.total;
  int32_t y = static_cast<int32_t>(std::trunc((H - total) * 0.5));
  int tile = 0;
  for (int r = 0; r < s.rows; ++r) {
    const double h = (r == bestK) ? shrunk : s.fullHeight[r];
    const int32_t rowHeight = EvenAtLeast2(h);
    int32_t x = static_cast<int32_t>(std::trunc((W - s.sum[r] * h) * 0.5));
    // A full-width row can round just past W, giving a tiny negative offset.
    if (x <= 0) x = 0;
    for (; tile < s.rowEnd[r]; ++tile) {
      const int32_t w = EvenAtLeast2(aspects[tile] * h);
      out[tile] = ChannelRect{x, y, w, rowHeight};
      x += w;
    }
    y += rowHeight;
  }
  return true;
}

const ChannelRect* TileLayoutCache::Layout(int32_t width, int32_t height, const double* aspects, size_t count) {
  const size_t n = std::min<size_t>(count, kMaxTiles);
  // memcmp compares the aspects bit for bit; a failed layout is cached too and returns nullptr.
  if (valid_ && width == width_ && height == height_ && n == count_ &&
      std::memcmp(aspects, aspects_, n * sizeof(double)) == 0)
    return placed_ ? rects_ : nullptr;
  placed_ = ComputeTileLayout(width, height, aspects, n, rects_);
  valid_ = true;
  width_ = width;
  height_ = height;
  count_ = n;
  std::copy(aspects, aspects + n, aspects_);
  return placed_ ? rects_ : nullptr;
}

void LayoutTiles(TileLayoutCache& cache, int32_t width, int32_t height, std::span<MediaChannel* const> channels) {
  if (width <= 0 || height <= 0 || channels.empty()) return;
  double aspects[kMaxTiles];
  const size_t n = std::min<size_t>(channels.size(), kMaxTiles);
  for (size_t i = 0; i < n; ++i)
    aspects[i] = static_cast<double>(channels[i]->videoSize[0]) / static_cast<double>(channels[i]->videoSize[1]);
  const ChannelRect* rects = cache.Layout(width, height, aspects, n);
  if (!rects) return;
  for (size_t i = 0; i < n; ++i) channels[i]->rect = rects[i];
  // Channels beyond kMaxTiles get an empty rect; when no layout is found, every rect stays as it
  // was.
  for (size_t i = n; i < channels.size(); ++i) channels[i]->rect = ChannelRect{};
}

ChannelRect ZoomFit(int32_t videoWidth, int32_t videoHeight, int32_t width, int32_t height) {
  ChannelRect r;
  if (videoWidth <= 0 || videoHeight <= 0 || width <= 0 || height <= 0) return r;
  // A video wider than the area takes the full width, else the full height; sizes are then rounded
  // down to even and centred. Example: 1280 by 720 in 1000 by 1000 gives 1000 by 562 at y 219.
  if (static_cast<float>(videoWidth) / static_cast<float>(videoHeight) >
      static_cast<float>(width) / static_cast<float>(height)) {
    r.w = width;
    r.h = static_cast<int32_t>(static_cast<int64_t>(videoHeight) * width / videoWidth);
  } else {
    r.h = height;
    r.w = static_cast<int32_t>(static_cast<int64_t>(videoWidth) * height / videoHeight);
  }
  r.w &= ~1;
  r.h &= ~1;
  r.x = (width - r.w) / 2;
  r.y = (height - r.h) / 2;
  return r;
}

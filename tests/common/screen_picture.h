// The picture Zenfa's display shows, read from a screenshot of the X server (ffmpeg's
// x11grab): where the one picture lies, whether its test-pattern bars are those ffmpeg
// decodes from the same RTSP stream, and how wide the caption box at its top left is,
// against the width the display's font gives a caption. Test programs link SDL2_ttf.
#pragma once

#include <SDL2/SDL_ttf.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include "zenfa/media_test_util.h"

namespace screen_picture {

struct Rgb {
  int r = 0, g = 0, b = 0;
};
inline bool Near(Rgb a, Rgb b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}
inline bool Black(Rgb p) { return Near(p, {0, 0, 0}, 24); }
inline std::string Str(Rgb c) {
  return std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b);
}

// RGB rows of a picture; black outside.
struct Picture {
  int width = 0, height = 0;
  std::string rgb;
  bool Whole() const { return width > 0 && height > 0 && rgb.size() == size_t(width) * height * 3; }
  Rgb At(int x, int y) const {
    const size_t i = (size_t(y) * width + x) * 3;
    if (x < 0 || y < 0 || x >= width || y >= height || i + 2 >= rgb.size()) return {};
    return {uint8_t(rgb[i]), uint8_t(rgb[i + 1]), uint8_t(rgb[i + 2])};
  }
};

// The whole screen of $DISPLAY.
inline Picture Grab(int width = 1920, int height = 1080) {
  const char* display = std::getenv("DISPLAY");
  return {width, height,
          media_test::Capture("ffmpeg -nostdin -v error -f x11grab -video_size " + std::to_string(width) + "x" +
              std::to_string(height) + " -i " + std::string(display ? display : ":0") +
              " -frames:v 1 -f rawvideo -pix_fmt rgb24 -")};
}

// ffmpeg's own first picture of an RTSP stream, scaled to a size.
inline Picture FfmpegPicture(const std::string& url, int width, int height) {
  return {width, height,
          media_test::Capture("ffmpeg -nostdin -v error -rtsp_transport tcp -i " + url + " -frames:v 1 -vf scale=" +
              std::to_string(width) + ":" + std::to_string(height) + " -f rawvideo -pix_fmt rgb24 -")};
}

// Where the display shows its one picture over a black screen: the box around what is
// not black through the screen's middle.
struct Tile {
  int x = 0, y = 0, w = 0, h = 0;
};
inline Tile PictureOn(const Picture& shot) {
  const int midY = shot.height / 2;
  int left = 0, right = shot.width - 1;
  while (left < shot.width && Black(shot.At(left, midY))) ++left;
  while (right > left && Black(shot.At(right, midY))) --right;
  const int midX = (left + right) / 2;
  int top = 0, bottom = shot.height - 1;
  while (top < shot.height && Black(shot.At(midX, top))) ++top;
  while (bottom > top && Black(shot.At(midX, bottom))) --bottom;
  return {left, top, right - left + 1, bottom - top + 1};
}

// The seven bars of the upper part of a test pattern, each sampled at a third of the
// height, on the screen against ffmpeg's picture at the tile's size; the differences as
// text (empty when they match).
inline std::string BarsDiffer(const Picture& shot, const Tile& tile, const Picture& want) {
  if (!want.Whole() || want.width != tile.w || want.height != tile.h) return "no reference picture of the tile's size\n";
  std::string wrong;
  for (int bar = 0; bar < 7; ++bar) {
    const int x = (2 * bar + 1) * tile.w / 14, y = tile.h / 3;
    const Rgb got = shot.At(tile.x + x, tile.y + y), expected = want.At(x, y);
    if (!Near(got, expected, 40))
      wrong += "bar " + std::to_string(bar) + ": screen " + Str(got) + " ffmpeg " + Str(expected) + "\n";
  }
  return wrong;
}

// A condition to wait for: the screen shows the stream at `url` as its one picture. The
// screenshot, tile and reference are kept for the caller; the reference is made again
// when the tile's size changes or `want` is cleared.
struct StreamOnScreen {
  explicit StreamOnScreen(std::string streamUrl) : url(std::move(streamUrl)) {}
  std::string url;
  Picture shot, want;
  Tile tile;
  bool operator()() {
    shot = Grab();
    tile = PictureOn(shot);
    if (tile.w < 100 || tile.h < 100) return false;
    if (want.width != tile.w || want.height != tile.h || !want.Whole()) want = FfmpegPicture(url, tile.w, tile.h);
    return BarsDiffer(shot, tile, want).empty();
  }
  std::string Why() const {
    return BarsDiffer(shot, tile, want) + "picture at " + std::to_string(tile.x) + "," + std::to_string(tile.y) + " " +
           std::to_string(tile.w) + "x" + std::to_string(tile.h) + "\n";
  }
};

// The width of the caption box at the tile's top left: white text on black, so every
// column of it has black pixels, which the bright first bar beside it has not. The
// selection frame (3 pixels) covers its first columns and rows.
inline int CaptionWidth(const Picture& shot, const Tile& tile) {
  int x = tile.x + 3;
  for (; x < tile.x + tile.w; ++x) {
    bool black = false;
    for (int y = tile.y + 3; y < tile.y + 38 && !black; ++y) black = Black(shot.At(x, y));
    if (!black) break;
  }
  return x - tile.x;
}

// The width the display gives a caption on a 1920-pixel screen: its text in the
// display's font (`fontFile`) at 40 points, at most 240 pixels; -1 without the font.
inline int CaptionWidthOf(const std::string& fontFile, const std::string& caption) {
  if (TTF_Init() != 0) return -1;
  int w = -1, h = 0;
  if (TTF_Font* font = TTF_OpenFont(fontFile.c_str(), 40)) {
    if (TTF_SizeUTF8(font, caption.c_str(), &w, &h) != 0) w = -1;
    TTF_CloseFont(font);
  }
  TTF_Quit();
  return w < 0 ? -1 : std::min(w, 240);
}

}  // namespace screen_picture

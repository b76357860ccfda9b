// Bitmaps, fonts and the canvas that controls paint on. UI thread, except that a
// TBitmap that no control shows yet may be filled on any one thread.
#pragma once

#include "fmx/types.h"

#include <cstddef>
#include <cstdint>
#include <string>

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;

enum class TMapAccess { Read, Write, ReadWrite };

// A mapped bitmap: 32-bit pixels, premultiplied alpha, B G R A bytes in memory (the
// word 0xAARRGGBB on this little-endian machine), rows Pitch bytes apart, top row first.
struct TBitmapData {
  int32_t Width = 0, Height = 0, Pitch = 0;
  uint8_t* Data = nullptr;
  uint8_t* GetScanline(int32_t row) const { return Data + size_t(row) * size_t(Pitch); }
  TAlphaColor GetPixel(int32_t x, int32_t y) const;
  void SetPixel(int32_t x, int32_t y, TAlphaColor color) const;
};

class TBitmap : public TObject {
 public:
  TBitmap();
  TBitmap(int32_t width, int32_t height);
  ~TBitmap() override;
  TBitmap(const TBitmap&) = delete;
  TBitmap& operator=(const TBitmap&) = delete;

  int32_t Width() const { return width_; }
  int32_t Height() const { return height_; }
  bool IsEmpty() const { return width_ == 0 || height_ == 0; }
  // New size, all pixels transparent. 0 x 0 empties the bitmap.
  void SetSize(int32_t width, int32_t height);
  void Clear(TAlphaColor color);
  void Assign(const TBitmap* other);

  // PNG (or any picture format the system reads). Raises Exception when the file or
  // the data is no picture; the bitmap is then unchanged.
  void LoadFromFile(const std::string& fileName);
  void LoadFromData(const void* data, size_t size);
  void SaveToFile(const std::string& fileName) const;  // PNG

  bool Map(TMapAccess access, TBitmapData& data);
  void Unmap(TBitmapData& data);

  // Called after the pixels or the size changed (an image control repaints on it).
  TNotifyEvent OnChange;

  cairo_surface_t* Surface() const { return surface_; }  // null while empty

 private:
  void Changed();
  void Adopt(cairo_surface_t* surface);  // takes the surface's reference
  cairo_surface_t* surface_ = nullptr;
  int32_t width_ = 0, height_ = 0;
};

// Bytes of a resource built into the program, found by name. Raises Exception when the
// program has no resource of that name.
class TResourceStream {
 public:
  explicit TResourceStream(const std::string& name);
  const uint8_t* Memory() const { return data_; }
  size_t Size() const { return size_; }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

namespace fmx {
// Makes data known as a built-in resource; the data must outlive the program. The
// resources of a program are registered by code that the build generates from its
// resource files (fmx_add_resources in CMake). Any thread, before use.
void RegisterResource(const std::string& name, const uint8_t* data, size_t size);
}  // namespace fmx

using TFontStyles = uint32_t;
constexpr TFontStyles fsBold = 1, fsItalic = 2, fsUnderline = 4, fsStrikeOut = 8;

struct TFont {
  std::string Family = "Segoe UI";
  float Size = 12;  // pixels at scale 1
  TFontStyles Style = 0;
};

enum class TTextAlign { Center, Leading, Trailing };

enum class TCorner : uint32_t { TopLeft = 1, TopRight = 2, BottomLeft = 4, BottomRight = 8 };
constexpr uint32_t AllCorners = 15;

// Painting surface handed to paint handlers; valid only during the handler. Positions
// are in the painted control's own coordinates.
class TCanvas {
 public:
  explicit TCanvas(cairo_t* cr) : cr_(cr) {}
  TFont Font;
  TAlphaColor FillColor = TAlphaColors::Black;
  TAlphaColor StrokeColor = TAlphaColors::Black;
  float StrokeThickness = 1;

  void FillRect(const TRectF& rect, float xRadius, float yRadius, uint32_t corners, float opacity);
  void DrawRect(const TRectF& rect, float xRadius, float yRadius, uint32_t corners, float opacity);
  // Draws the src part of the bitmap scaled into dst.
  void DrawBitmap(const TBitmap* bitmap, const TRectF& src, const TRectF& dst, float opacity,
                  bool highSpeed = false);
  void FillText(const TRectF& rect, const std::string& text, bool wordWrap, float opacity,
                TTextAlign hAlign = TTextAlign::Center, TTextAlign vAlign = TTextAlign::Center);
  float TextWidth(const std::string& text);
  float TextHeight(const std::string& text);
  cairo_t* Context() const { return cr_; }

 private:
  cairo_t* cr_;
};

// Bitmaps over cairo image surfaces, picture files read by gdk-pixbuf, text by Pango,
// and the table of built-in resources.
#include "fmx/graphics.h"
#include "fmx/sysutils.h"

#include <gdk/gdk.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <pango/pangocairo.h>

#include <cmath>
#include <cstring>
#include <map>
#include <mutex>

namespace {
void SetSourceColor(cairo_t* cr, TAlphaColor c, float opacity) {
  cairo_set_source_rgba(cr, ((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, (c & 0xFF) / 255.0,
                        ((c >> 24) & 0xFF) / 255.0 * opacity);
}

void RoundedRectPath(cairo_t* cr, const TRectF& r, float xr, float yr, uint32_t corners) {
  double w = r.Width(), h = r.Height();
  // One radius serves both axes, the larger of the two, capped at half the width and height: 8 in
  // a 20 x 10 rectangle becomes 5.
  double rad = std::min<double>({std::max(xr, yr), w / 2, h / 2});
  if (rad <= 0) {
    cairo_rectangle(cr, r.Left, r.Top, w, h);
    return;
  }
  // Corners left out of the mask get radius 0, so their arc shrinks to the square corner point.
  auto corner = [&](TCorner c) { return (corners & uint32_t(c)) ? rad : 0.0; };
  double tl = corner(TCorner::TopLeft), tr = corner(TCorner::TopRight);
  double br = corner(TCorner::BottomRight), bl = corner(TCorner::BottomLeft);
  double x = r.Left, y = r.Top;
  cairo_new_sub_path(cr);
  // The path runs clockwise from the top-right corner.
  cairo_arc(cr, x + w - tr, y + tr, tr, -M_PI / 2, 0);
  cairo_arc(cr, x + w - br, y + h - br, br, 0, M_PI / 2);
  cairo_arc(cr, x + bl, y + h - bl, bl, M_PI / 2, M_PI);
  cairo_arc(cr, x + tl, y + tl, tl, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

PangoLayout* MakeLayout(cairo_t* cr, const TFont& font, const std::string& text) {
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* desc = pango_font_description_new();
  pango_font_description_set_family(desc, font.Family.c_str());
  // Size is absolute, in pixels and not points.
  pango_font_description_set_absolute_size(desc, font.Size * PANGO_SCALE);
  pango_font_description_set_weight(desc, (font.Style & fsBold) ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_font_description_set_style(desc, (font.Style & fsItalic) ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
  pango_layout_set_font_description(layout, desc);
  pango_font_description_free(desc);
  PangoAttrList* attrs = pango_attr_list_new();
  if (font.Style & fsUnderline) pango_attr_list_insert(attrs, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
  // Underline and strike-out are not part of a font description, so they go in as attributes over
  // the whole text.
  if (font.Style & fsStrikeOut) pango_attr_list_insert(attrs, pango_attr_strikethrough_new(TRUE));
  pango_layout_set_attributes(layout, attrs);
  pango_attr_list_unref(attrs);
  pango_layout_set_text(layout, text.c_str(), int(text.size()));
  // The caller owns the layout and must unref it.
  return layout;
}

std::mutex resourceMutex;
// A function-local table exists from its first use, so registration code that runs before main
// finds it built.
std::map<std::string, std::pair<const uint8_t*, size_t>>& Resources() {
  static std::map<std::string, std::pair<const uint8_t*, size_t>> table;
  return table;
}
}  // namespace

// ---- bitmaps ----------------------------------------------------------------------

TAlphaColor TBitmapData::GetPixel(int32_t x, int32_t y) const {
  uint32_t v;
  // memcpy reads an unaligned word; there is no bounds check, and the value is premultiplied, not
  // plain ARGB.
  std::memcpy(&v, GetScanline(y) + size_t(x) * 4, 4);
  return v;
}

void TBitmapData::SetPixel(int32_t x, int32_t y, TAlphaColor color) const {
  std::memcpy(GetScanline(y) + size_t(x) * 4, &color, 4);
}

TBitmap::TBitmap() = default;
TBitmap::TBitmap(int32_t width, int32_t height) { SetSize(width, height); }

TBitmap::~TBitmap() {
  if (surface_) cairo_surface_destroy(surface_);
}

void TBitmap::SetSize(int32_t width, int32_t height) {
  if (width < 0 || height < 0) throw Exception("invalid bitmap size");
  // The old surface goes first, so when allocation fails the bitmap ends up empty, not unchanged.
  if (surface_) cairo_surface_destroy(surface_);
  surface_ = nullptr;
  width_ = height_ = 0;
  if (width > 0 && height > 0) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(s);
      throw Exception("out of memory for a bitmap");
    }
    surface_ = s;
    width_ = width;
    height_ = height;
  }
  // OnChange fires even when the bitmap was emptied.
  Changed();
}

void TBitmap::Clear(TAlphaColor color) {
  // An empty bitmap stays empty, and OnChange does not fire.
  if (!surface_) return;
  cairo_t* cr = cairo_create(surface_);
  // SOURCE replaces the pixels instead of blending over them, so a translucent colour leaves
  // translucent pixels.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  SetSourceColor(cr, color, 1);
  cairo_paint(cr);
  cairo_destroy(cr);
  Changed();
}

void TBitmap::Assign(const TBitmap* other) {
  if (other == this) return;
  if (!other || other->IsEmpty()) {
    SetSize(0, 0);
    return;
  }
  // Flushing puts any pending drawing of the other bitmap into its pixels before they are copied.
  cairo_surface_flush(other->surface_);
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, other->width_, other->height_);
  cairo_t* cr = cairo_create(s);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cr, other->surface_, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  Adopt(s);
}

void TBitmap::Adopt(cairo_surface_t* surface) {
  if (surface_) cairo_surface_destroy(surface_);
  surface_ = surface;
  // The size is always taken from the adopted surface.
  width_ = cairo_image_surface_get_width(surface);
  height_ = cairo_image_surface_get_height(surface);
  Changed();
}

namespace {
// Converts the pixbuf's layout into premultiplied ARGB32 by painting it; the caller owns the new
// surface.
cairo_surface_t* SurfaceFromPixbuf(GdkPixbuf* pixbuf) {
  int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(s);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  gdk_cairo_set_source_pixbuf(cr, pixbuf, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  return s;
}
}  // namespace

void TBitmap::LoadFromFile(const std::string& fileName) {
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(fileName.c_str(), &error);
  if (!pixbuf) {
    std::string message = error ? error->message : "cannot read " + fileName;
    if (error) g_error_free(error);
    throw Exception(message);
  }
  // The bitmap changes only after decoding worked, so on failure it is unchanged.
  Adopt(SurfaceFromPixbuf(pixbuf));
  g_object_unref(pixbuf);
}

void TBitmap::LoadFromData(const void* data, size_t size) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, static_cast<const guchar*>(data), size, &error) &&
            gdk_pixbuf_loader_close(loader, &error);
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (!pixbuf) {
    // After a failed write the loader is still closed, so it is not dropped while open.
    if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
    std::string message = error ? error->message : "the data is no picture";
    if (error) g_error_free(error);
    g_object_unref(loader);
    throw Exception(message);
  }
  // The loader owns the pixbuf, so only the loader is unreferenced.
  Adopt(SurfaceFromPixbuf(pixbuf));
  g_object_unref(loader);
}

void TBitmap::SaveToFile(const std::string& fileName) const {
  // An empty bitmap cannot be saved and raises an exception too.
  if (!surface_ || cairo_surface_write_to_png(surface_, fileName.c_str()) != CAIRO_STATUS_SUCCESS)
    throw Exception("cannot write " + fileName);
}

bool TBitmap::Map(TMapAccess, TBitmapData& data) {
  if (!surface_) return false;
  // Flushes drawn pixels into memory before handing out the pointer.
  cairo_surface_flush(surface_);
  data.Width = width_;
  data.Height = height_;
  data.Pitch = cairo_image_surface_get_stride(surface_);
  data.Data = cairo_image_surface_get_data(surface_);
  return data.Data != nullptr;
}

void TBitmap::Unmap(TBitmapData& data) {
  // Marking dirty makes cairo read the pixels again after they were written through the map.
  if (surface_ && data.Data) cairo_surface_mark_dirty(surface_);
  data = TBitmapData{};
  // Fires OnChange after every unmap, read-only maps too.
  Changed();
}

void TBitmap::Changed() {
  if (OnChange) OnChange(this);
}

// ---- resources --------------------------------------------------------------------

namespace fmx {
void RegisterResource(const std::string& name, const uint8_t* data, size_t size) {
  // Any thread may register, so the table is locked for lookups as well.
  std::lock_guard<std::mutex> lock(resourceMutex);
  Resources()[name] = {data, size};
}
}  // namespace fmx

TResourceStream::TResourceStream(const std::string& name) {
  std::lock_guard<std::mutex> lock(resourceMutex);
  auto it = Resources().find(name);
  // An unknown name raises, and the stream is never built without data.
  if (it == Resources().end()) throw Exception("Resource " + name + " not found");
  data_ = it->second.first;
  size_ = it->second.second;
}

// ---- canvas -----------------------------------------------------------------------

void TCanvas::FillRect(const TRectF& rect, float xRadius, float yRadius, uint32_t corners, float opacity) {
  cairo_save(cr_);
  RoundedRectPath(cr_, rect, xRadius, yRadius, corners);
  SetSourceColor(cr_, FillColor, opacity);
  cairo_fill(cr_);
  cairo_restore(cr_);
}

void TCanvas::DrawRect(const TRectF& rect, float xRadius, float yRadius, uint32_t corners, float opacity) {
  cairo_save(cr_);
  // The path is inset by half the stroke, so the line stays inside rect: a 0 to 10 rect with
  // thickness 2 gives a path at 1 to 9.
  float inset = StrokeThickness / 2;
  TRectF r{rect.Left + inset, rect.Top + inset, rect.Right - inset, rect.Bottom - inset};
  RoundedRectPath(cr_, r, xRadius, yRadius, corners);
  SetSourceColor(cr_, StrokeColor, opacity);
  cairo_set_line_width(cr_, StrokeThickness);
  cairo_stroke(cr_);
  cairo_restore(cr_);
}

void TCanvas::DrawBitmap(const TBitmap* bitmap, const TRectF& src, const TRectF& dst, float opacity,
                         bool highSpeed) {
  // Empty bitmaps and empty source or target rectangles draw nothing.
  if (!bitmap || bitmap->IsEmpty() || src.Width() <= 0 || src.Height() <= 0 || dst.Width() <= 0 ||
      dst.Height() <= 0)
    return;
  cairo_save(cr_);
  cairo_rectangle(cr_, dst.Left, dst.Top, dst.Width(), dst.Height());
  cairo_clip(cr_);
  cairo_translate(cr_, dst.Left, dst.Top);
  // Example: a 100 x 50 src into a 200 x 100 dst scales by 2 on both axes; the clip keeps pixels
  // outside src from spilling into dst.
  cairo_scale(cr_, dst.Width() / src.Width(), dst.Height() / src.Height());
  cairo_set_source_surface(cr_, bitmap->Surface(), -src.Left, -src.Top);
  cairo_pattern_set_filter(cairo_get_source(cr_), highSpeed ? CAIRO_FILTER_FAST : CAIRO_FILTER_GOOD);
  cairo_paint_with_alpha(cr_, opacity);
  cairo_restore(cr_);
}

void TCanvas::FillText(const TRectF& rect, const std::string& text, bool wordWrap, float opacity,
                       TTextAlign hAlign, TTextAlign vAlign) {
  if (text.empty()) return;
  cairo_save(cr_);
  cairo_rectangle(cr_, rect.Left, rect.Top, rect.Width(), rect.Height());
  cairo_clip(cr_);
  PangoLayout* layout = MakeLayout(cr_, Font, text);
  if (wordWrap) {
    // With wrapping, Pango breaks lines at the rect's width and aligns them itself.
    pango_layout_set_width(layout, int(rect.Width() * PANGO_SCALE));
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  }
  pango_layout_set_alignment(layout, hAlign == TTextAlign::Center     ? PANGO_ALIGN_CENTER
                                     : hAlign == TTextAlign::Trailing ? PANGO_ALIGN_RIGHT
                                                                      : PANGO_ALIGN_LEFT);
  PangoRectangle ink, logical;
  pango_layout_get_pixel_extents(layout, &ink, &logical);
  double x = rect.Left, y = rect.Top;
  if (!wordWrap) {
    // Without wrapping the layout has no width, so the text is placed by hand: 40 wide in a
    // 100-wide rect, centred, starts 30 in.
    if (hAlign == TTextAlign::Center) x += (rect.Width() - logical.width) / 2.0;
    else if (hAlign == TTextAlign::Trailing) x += rect.Width() - logical.width;
  }
  if (vAlign == TTextAlign::Center) y += (rect.Height() - logical.height) / 2.0;
  else if (vAlign == TTextAlign::Trailing) y += rect.Height() - logical.height;
  SetSourceColor(cr_, FillColor, opacity);
  // Without wrapping, logical.x is taken off so the logical box starts exactly at x.
  cairo_move_to(cr_, x - (wordWrap ? 0 : logical.x), y);
  pango_cairo_show_layout(cr_, layout);
  g_object_unref(layout);
  cairo_restore(cr_);
}

namespace {
TSizeF TextSize(cairo_t* cr, const TFont& font, const std::string& text) {
  PangoLayout* layout = MakeLayout(cr, font, text);
  int w = 0, h = 0;
  // The logical size of the text unwrapped: multi-line text gives its widest line and all lines'
  // height.
  pango_layout_get_pixel_size(layout, &w, &h);
  g_object_unref(layout);
  return {float(w), float(h)};
}
}  // namespace

float TCanvas::TextWidth(const std::string& text) { return TextSize(cr_, Font, text).Width; }

float TCanvas::TextHeight(const std::string& text) { return TextSize(cr_, Font, text).Height; }

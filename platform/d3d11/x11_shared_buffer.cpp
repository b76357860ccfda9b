// The swap chain's buffer shared with the X server over XCB (a segment of
// xshm/shared_segment.h). XCB reports errors as values: nothing here can reach Xlib's
// process-wide error handler.
#include "d3d11/x11_shared_buffer.h"

#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cstdlib>

#include "xshm/shared_segment.h"

namespace d3d11cpu {
namespace {

template <class Reply>
using ReplyPtr = std::unique_ptr<Reply, decltype(&std::free)>;

template <class Reply>
ReplyPtr<Reply> Owned(Reply* reply) {
  return ReplyPtr<Reply>(reply, &std::free);
}

// Whether pixels of this depth on this visual are 32-bit words, least significant byte
// first, with the colour bytes where the buffer has them and nothing in the fourth: then
// the server gets the very bytes a copy into the window's surface would have given it.
// SDL makes its windows DirectColor where it can (with a colour map of its own for gamma
// ramps, which applies to those bytes either way), so both classes qualify.
bool WindowTakesBufferBytes(const xcb_setup_t* setup, uint8_t depth, xcb_visualid_t visual, bool bgra,
                            uint32_t pitch) {
  if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST || depth != 24) return false;
  bool words = false;
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
    if (f.data->depth == depth)
      words = f.data->bits_per_pixel == 32 && f.data->scanline_pad % 8 == 0 && f.data->scanline_pad > 0 &&
              pitch % (f.data->scanline_pad / 8) == 0;
  if (!words) return false;
  const uint32_t red = bgra ? 0xff0000u : 0xffu, blue = bgra ? 0xffu : 0xff0000u;
  for (auto s = xcb_setup_roots_iterator(setup); s.rem; xcb_screen_next(&s))
    for (auto d = xcb_screen_allowed_depths_iterator(s.data); d.rem; xcb_depth_next(&d))
      for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
        if (v.data->visual_id == visual)
          return d.data->depth == depth &&
                 (v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR || v.data->_class == XCB_VISUAL_CLASS_DIRECT_COLOR) &&
                 v.data->red_mask == red && v.data->green_mask == 0xff00u && v.data->blue_mask == blue;
  return false;
}

class XcbSharedBuffer final : public SharedWindowBuffer {
 public:
  // Owns the connection from here on.
  XcbSharedBuffer(xcb_connection_t* conn, xcb_window_t window, int width, int height, uint32_t pitch)
      : conn_(conn), window_(window), width_(width), height_(height), pitch_(pitch) {}
  ~XcbSharedBuffer() override {
    // The server frees the connection's segment and graphics context with it.
    xcb_disconnect(conn_);
  }

  // Checks that the window takes the buffer's bytes as they are, then makes the memory
  // and the server's hold on it. False when the window or the server cannot.
  bool Attach(bool bgra) {
    if (xcb_connection_has_error(conn_)) return false;
    auto attributes = Owned(xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, window_), nullptr));
    auto geometry = Owned(xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, window_), nullptr));
    if (!attributes || !geometry ||
        !WindowTakesBufferBytes(xcb_get_setup(conn_), geometry->depth, attributes->visual, bgra, pitch_))
      return false;
    depth_ = geometry->depth;

    xshm::Segment segment = xshm::Attach(conn_, size_t(pitch_) * size_t(height_), true, "lumora-swap-chain");
    if (!segment) return false;
    pixels_ = segment.memory;
    seg_ = segment.id;
    gc_ = xcb_generate_id(conn_);
    const uint32_t noExposures = 0;
    return !Owned(xcb_request_check(
        conn_, xcb_create_gc_checked(conn_, gc_, window_, XCB_GC_GRAPHICS_EXPOSURES, &noExposures)));
  }

  std::shared_ptr<uint8_t> Pixels() const override { return pixels_; }

  bool Show() override {
    // The checked request waits for the server, which has read the pixels once it answers.
    const xcb_void_cookie_t put =
        xcb_shm_put_image_checked(conn_, window_, gc_, uint16_t(pitch_ / 4), uint16_t(height_), 0, 0, uint16_t(width_),
                                  uint16_t(height_), 0, 0, depth_, XCB_IMAGE_FORMAT_Z_PIXMAP, 0, seg_, 0);
    return !Owned(xcb_request_check(conn_, put)) && !xcb_connection_has_error(conn_);
  }

 private:
  xcb_connection_t* conn_;
  xcb_window_t window_;
  int width_, height_;
  uint32_t pitch_;
  uint8_t depth_ = 0;
  std::shared_ptr<uint8_t> pixels_;
  xcb_shm_seg_t seg_ = 0;
  xcb_gcontext_t gc_ = 0;
};

}  // namespace

std::unique_ptr<SharedWindowBuffer> SharedWindowBuffer::Make(SDL_Window* window, bool bgra, int width, int height,
                                                             uint32_t pitch) {
  uint32_t xid = 0;
  std::string display;
  // Requests carry sizes in 16 bits.
  if (width <= 0 || height <= 0 || pitch % 4 != 0 || pitch / 4 > 0xffffu || height > 0xffff ||
      uint32_t(width) > pitch / 4 || !X11WindowOf(window, &xid, &display))
    return nullptr;
  auto buffer = std::make_unique<XcbSharedBuffer>(xcb_connect(display.empty() ? nullptr : display.c_str(), nullptr),
                                                  xid, width, height, pitch);
  if (!buffer->Attach(bgra)) return nullptr;
  return buffer;
}

}  // namespace d3d11cpu

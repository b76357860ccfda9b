// A GStreamer push source that copies the X root window over XCB, into memory the X
// server shares with it when the server takes a descriptor (xshm/shared_segment.h; else
// a plain GetImage), and draws the pointer in from XFixes. No request of it grabs the
// server, and XCB keeps no lock beyond its own connection.
//
// The screen can change size while it runs (a projector plugged in, the resolution
// changed): the server resizes the root window and tells the clients that watch it
// (ConfigureNotify); a read at the old size that fails before that word arrives sends
// the source to look at the root's geometry again and read once more at the size it
// finds (the same one when the screen changed and changed back in between); only a
// second failed read ends the stream. At a new size the source reads that size
// and offers it downstream first and the negotiated size second: a pipeline that
// converts and scales (the streams', the preview's) takes the new size, one that cannot
// keeps the negotiated size and gets the new screen fitted into it (aspect kept, black
// around it). Either way the frames go on.
#include "zenfa/streaming/XScreenSource.h"

#include <gst/base/gstpushsrc.h>
#include <gst/gst.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "xshm/shared_segment.h"

namespace streaming {

namespace {

constexpr char kName[] = "lumorascreensrc";
constexpr guint64 kNoFrame = G_MAXUINT64;

struct FreeReply {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply>;

// The root window's pixels are BGRx in memory: 32 bits per pixel, 8-bit channels, red
// highest, least significant byte first. Other layouts are not read.
bool RootIsBgrx(const xcb_setup_t* setup, const xcb_screen_t* screen) {
  if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return false;
  bool bpp32 = false;
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
    if (f.data->depth == screen->root_depth) bpp32 = f.data->bits_per_pixel == 32;
  if (!bpp32) return false;
  for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem; xcb_depth_next(&d))
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
      if (v.data->visual_id == screen->root_visual)
        return v.data->red_mask == 0xff0000 && v.data->green_mask == 0xff00 && v.data->blue_mask == 0xff;
  return false;
}

bool QueryXfixes(xcb_connection_t* c) {
  const xcb_query_extension_reply_t* e = xcb_get_extension_data(c, &xcb_xfixes_id);
  if (!e || !e->present) return false;
  // The server answers XFixes requests only after the client has said its version.
  Reply<xcb_xfixes_query_version_reply_t> r(xcb_xfixes_query_version_reply(
      c, xcb_xfixes_query_version(c, XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION), nullptr));
  return r && r->major_version >= 1;
}

// The X side of the source: a connection of its own, the root window at its current
// size and the memory the server copies it into. Used by one thread at a time (the
// element's start and stop, its streaming thread in between).
class RootReader {
 public:
  // Null, with the reason in *error, when the display cannot be opened or its pixels are
  // not BGRx.
  static std::unique_ptr<RootReader> Open(const std::string& display, bool wantPointer, std::string* error) {
    int number = 0;
    xcb_connection_t* conn = xcb_connect(display.empty() ? nullptr : display.c_str(), &number);
    auto reader = std::unique_ptr<RootReader>(new RootReader(conn));
    if (xcb_connection_has_error(conn)) {
      *error = "Cannot open X display \"" + display + "\"";
      return nullptr;
    }
    const xcb_setup_t* setup = xcb_get_setup(conn);
    auto screens = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < number && screens.rem; ++i) xcb_screen_next(&screens);
    if (!screens.rem || !RootIsBgrx(setup, screens.data)) {
      *error = "The X screen's pixel format is not 32-bit BGRx";
      return nullptr;
    }
    reader->root_ = screens.data->root;
    reader->pointer_ = wantPointer && QueryXfixes(conn);
    // Told when the root window changes size; other clients' masks are their own.
    const uint32_t structure = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(conn, reader->root_, XCB_CW_EVENT_MASK, &structure);
    reader->Adopt(screens.data->width_in_pixels, screens.data->height_in_pixels);
    return reader;
  }
  ~RootReader() {
    // The server lets go of the segment with the connection.
    xcb_disconnect(conn_);
  }

  int Width() const { return width_; }
  int Height() const { return height_; }

  // Takes the events that arrived; true when the server said the root changed size (the
  // reader is at the new size then).
  bool Resized() {
    int width = width_, height = height_;
    while (xcb_generic_event_t* e = xcb_poll_for_event(conn_)) {
      if ((e->response_type & 0x7f) == XCB_CONFIGURE_NOTIFY) {
        const auto* c = reinterpret_cast<const xcb_configure_notify_event_t*>(e);
        if (c->window == root_) {
          width = c->width;
          height = c->height;
        }
      }
      std::free(e);
    }
    return Adopt(width, height);
  }

  // Looks at the root's size again (after a failed read); true when it changed.
  bool LookAgain() {
    Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, root_), nullptr));
    return g && Adopt(g->width, g->height);
  }

  // The root's pixels, rows of Width() x 4 bytes, with the pointer drawn in; valid until
  // the next call. Null when the server did not give them.
  uint8_t* Read() {
    xcb_generic_error_t* error = nullptr;
    uint8_t* pixels = nullptr;
    if (segment_) {
      Reply<xcb_shm_get_image_reply_t> r(xcb_shm_get_image_reply(
          conn_,
          xcb_shm_get_image(conn_, root_, 0, 0, uint16_t(width_), uint16_t(height_), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                            segment_.id, 0),
          &error));
      if (r) pixels = segment_.memory.get();
    } else {
      image_.reset(xcb_get_image_reply(
          conn_,
          xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, 0, 0, uint16_t(width_), uint16_t(height_), ~0u),
          &error));
      if (image_ && size_t(xcb_get_image_data_length(image_.get())) >= Bytes()) pixels = xcb_get_image_data(image_.get());
    }
    std::free(error);
    if (pixels && pointer_) DrawPointer(pixels);
    return pixels;
  }

 private:
  explicit RootReader(xcb_connection_t* conn) : conn_(conn) {}

  size_t Bytes() const { return size_t(width_) * size_t(height_) * 4; }

  // Takes a new size with memory of that size shared with the server, or none (the
  // server cannot share: a plain GetImage then). True when the size changed.
  bool Adopt(int width, int height) {
    if (width == width_ && height == height_) return false;
    if (segment_) xcb_shm_detach(conn_, segment_.id);  // any error arrives as an event, dropped
    segment_ = {};
    image_.reset();
    width_ = width;
    height_ = height;
    segment_ = xshm::Attach(conn_, Bytes(), false, "lumora-screen-capture");
    return true;
  }

  // The pointer's image is premultiplied ARGB: drawn over the frame with "over".
  void DrawPointer(uint8_t* frame) {
    Reply<xcb_xfixes_get_cursor_image_reply_t> r(
        xcb_xfixes_get_cursor_image_reply(conn_, xcb_xfixes_get_cursor_image(conn_), nullptr));
    if (!r) return;
    const uint32_t* image = xcb_xfixes_get_cursor_image_cursor_image(r.get());
    const int w = r->width, h = r->height;
    if (xcb_xfixes_get_cursor_image_cursor_image_length(r.get()) < w * h) return;
    const int left = r->x - r->xhot, top = r->y - r->yhot;
    for (int y = std::max(0, -top); y < h && top + y < height_; ++y)
      for (int x = std::max(0, -left); x < w && left + x < width_; ++x) {
        const uint32_t p = image[size_t(y) * w + x];
        const uint32_t a = p >> 24;
        if (a == 0) continue;
        uint8_t* d = frame + (size_t(top + y) * width_ + size_t(left + x)) * 4;
        const uint32_t keep = 255 - a;
        d[0] = uint8_t((p & 0xff) + (d[0] * keep + 127) / 255);
        d[1] = uint8_t(((p >> 8) & 0xff) + (d[1] * keep + 127) / 255);
        d[2] = uint8_t(((p >> 16) & 0xff) + (d[2] * keep + 127) / 255);
      }
  }

  xcb_connection_t* conn_;
  xcb_window_t root_ = 0;
  bool pointer_ = false;  // XFixes is there and the pointer is wanted
  int width_ = 0, height_ = 0;
  xshm::Segment segment_;  // empty without MIT-SHM 1.2
  Reply<xcb_get_image_reply_t> image_;  // the last plain read
};

// Element state. Properties are written under the object lock. `reader` and the sizes
// are also under it: get_caps reads them from any thread while start and stop set them
// and the streaming thread follows the screen's size. The pool, the rate, the frame
// count and the scaler are the streaming thread's (and set_caps', which runs on it or
// before it starts); `waitId` and `flushing` are shared with unlock() under `waitLock`.
struct ScreenSrc {
  GstPushSrc parent;
  gboolean showPointer;
  gchar* displayName;

  RootReader* reader;  // owned; from start() to stop()
  int screenWidth, screenHeight;  // the root's size as last read
  int width, height;  // the negotiated size of the frames; 0 before set_caps

  GstBufferPool* pool;
  int fpsN, fpsD;
  guint64 lastFrame;
  SwsContext* fit;  // the screen scaled into the frames when their sizes differ

  GMutex waitLock;
  GstClockID waitId;
  bool flushing;
};

struct ScreenSrcClass {
  GstPushSrcClass parent;
};

enum { PROP_0, PROP_SHOW_POINTER, PROP_DISPLAY_NAME };

GType screen_src_get_type();
G_DEFINE_TYPE(ScreenSrc, screen_src, GST_TYPE_PUSH_SRC)

ScreenSrc* Self(gpointer p) { return reinterpret_cast<ScreenSrc*>(p); }

GstStaticPadTemplate srcTemplate =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS,
                            GST_STATIC_CAPS("video/x-raw, format=(string)BGRx, width=(int)[1,2147483647], "
                                            "height=(int)[1,2147483647], framerate=(fraction)[1/1,2147483647/1]"));

void ReleasePool(ScreenSrc* s) {
  if (!s->pool) return;
  gst_buffer_pool_set_active(s->pool, FALSE);
  gst_object_unref(s->pool);
  s->pool = nullptr;
}

void CloseScreen(ScreenSrc* s) {
  ReleasePool(s);
  GST_OBJECT_LOCK(s);
  RootReader* reader = s->reader;
  s->reader = nullptr;
  s->screenWidth = s->screenHeight = s->width = s->height = 0;
  GST_OBJECT_UNLOCK(s);
  delete reader;
  sws_freeContext(s->fit);
  s->fit = nullptr;
  s->lastFrame = kNoFrame;
}

gboolean Start(GstBaseSrc* base) {
  ScreenSrc* s = Self(base);
  GST_OBJECT_LOCK(s);
  std::string display = s->displayName ? s->displayName : "";
  const bool wantPointer = s->showPointer;
  GST_OBJECT_UNLOCK(s);

  std::string error;
  std::unique_ptr<RootReader> reader = RootReader::Open(display, wantPointer, &error);
  if (!reader) {
    GST_ELEMENT_ERROR(s, RESOURCE, OPEN_READ, ("%s", error.c_str()), (nullptr));
    return FALSE;
  }
  GST_OBJECT_LOCK(s);
  s->screenWidth = reader->Width();
  s->screenHeight = reader->Height();
  s->reader = reader.release();
  GST_OBJECT_UNLOCK(s);
  s->lastFrame = kNoFrame;
  return TRUE;
}

gboolean Stop(GstBaseSrc* base) {
  CloseScreen(Self(base));
  return TRUE;
}

GstCaps* SizeCaps(int width, int height) {
  return gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRx", "width", G_TYPE_INT, width, "height",
                             G_TYPE_INT, height, "framerate", GST_TYPE_FRACTION_RANGE, 1, 1, G_MAXINT, 1,
                             "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr);
}

// The screen's size; after a change of it, the negotiated size as the second choice.
GstCaps* GetCaps(GstBaseSrc* base, GstCaps* filter) {
  ScreenSrc* s = Self(base);
  GST_OBJECT_LOCK(s);
  const bool open = s->reader != nullptr;
  const int screenWidth = s->screenWidth, screenHeight = s->screenHeight, width = s->width, height = s->height;
  GST_OBJECT_UNLOCK(s);
  GstCaps* caps;
  if (!open) {
    caps = gst_pad_get_pad_template_caps(GST_BASE_SRC_PAD(base));
  } else {
    caps = SizeCaps(screenWidth, screenHeight);
    if (width > 0 && (width != screenWidth || height != screenHeight)) caps = gst_caps_merge(caps, SizeCaps(width, height));
  }
  if (filter) {
    GstCaps* both = gst_caps_intersect_full(filter, caps, GST_CAPS_INTERSECT_FIRST);
    gst_caps_unref(caps);
    caps = both;
  }
  return caps;
}

GstCaps* Fixate(GstBaseSrc* base, GstCaps* caps) {
  caps = gst_caps_make_writable(caps);
  gst_structure_fixate_field_nearest_fraction(gst_caps_get_structure(caps, 0), "framerate", 30, 1);
  return GST_BASE_SRC_CLASS(screen_src_parent_class)->fixate(base, caps);
}

// Frames come from a pool of their own, so the steady state allocates nothing.
gboolean SetCaps(GstBaseSrc* base, GstCaps* caps) {
  ScreenSrc* s = Self(base);
  const GstStructure* st = gst_caps_get_structure(caps, 0);
  int n = 0, d = 0, width = 0, height = 0;
  if (!gst_structure_get_fraction(st, "framerate", &n, &d) || n <= 0 || d <= 0 ||
      !gst_structure_get_int(st, "width", &width) || !gst_structure_get_int(st, "height", &height) || width <= 0 ||
      height <= 0)
    return FALSE;
  s->fpsN = n;
  s->fpsD = d;
  ReleasePool(s);
  GST_OBJECT_LOCK(s);
  s->width = width;
  s->height = height;
  GST_OBJECT_UNLOCK(s);
  s->pool = gst_buffer_pool_new();
  GstStructure* config = gst_buffer_pool_get_config(s->pool);
  gst_buffer_pool_config_set_params(config, caps, guint(size_t(width) * size_t(height) * 4), 2, 0);
  if (!gst_buffer_pool_set_config(s->pool, config) || !gst_buffer_pool_set_active(s->pool, TRUE)) {
    gst_object_unref(s->pool);
    s->pool = nullptr;
    return FALSE;
  }
  return TRUE;
}

gboolean Unlock(GstBaseSrc* base) {
  ScreenSrc* s = Self(base);
  g_mutex_lock(&s->waitLock);
  s->flushing = true;
  if (s->waitId) gst_clock_id_unschedule(s->waitId);
  g_mutex_unlock(&s->waitLock);
  return TRUE;
}

gboolean UnlockStop(GstBaseSrc* base) {
  ScreenSrc* s = Self(base);
  g_mutex_lock(&s->waitLock);
  s->flushing = false;
  g_mutex_unlock(&s->waitLock);
  return TRUE;
}

// Waits for the clock time of the next frame after the last one; false when unlocked.
bool WaitForFrame(ScreenSrc* s, guint64& frame) {
  GstClock* clock = gst_element_get_clock(GST_ELEMENT(s));
  if (!clock) {
    frame = s->lastFrame == kNoFrame ? 0 : s->lastFrame + 1;
    return true;
  }
  const GstClockTime baseTime = gst_element_get_base_time(GST_ELEMENT(s));
  const GstClockTime now = gst_clock_get_time(clock);
  const guint64 period = guint64(s->fpsD) * GST_SECOND;
  frame = gst_util_uint64_scale(now > baseTime ? now - baseTime : 0, guint64(s->fpsN), period) + 1;
  if (s->lastFrame != kNoFrame && frame <= s->lastFrame) frame = s->lastFrame + 1;
  GstClockID id = gst_clock_new_single_shot_id(clock, baseTime + gst_util_uint64_scale(frame, period, guint64(s->fpsN)));
  gst_object_unref(clock);
  g_mutex_lock(&s->waitLock);
  const bool flushing = s->flushing;
  if (!flushing) s->waitId = id;
  g_mutex_unlock(&s->waitLock);
  GstClockReturn r = flushing ? GST_CLOCK_UNSCHEDULED : gst_clock_id_wait(id, nullptr);
  g_mutex_lock(&s->waitLock);
  s->waitId = nullptr;
  g_mutex_unlock(&s->waitLock);
  gst_clock_id_unref(id);
  return r != GST_CLOCK_UNSCHEDULED;
}

// The reader is at a new size: get_caps offers it, and the next turn of the streaming
// loop negotiates again before it asks for a frame.
void FollowScreen(ScreenSrc* s) {
  GST_OBJECT_LOCK(s);
  s->screenWidth = s->reader->Width();
  s->screenHeight = s->reader->Height();
  GST_OBJECT_UNLOCK(s);
  gst_pad_mark_reconfigure(GST_BASE_SRC_PAD(s));
}

// The screen (sw x sh) scaled into the frame (dw x dh) as large as it goes with its
// aspect kept, centred, black around it.
bool FitScreen(ScreenSrc* s, const uint8_t* screen, int sw, int sh, uint8_t* frame, int dw, int dh) {
  int fw = dw, fh = int(int64_t(sh) * dw / sw);
  if (fh > dh) {
    fh = dh;
    fw = int(int64_t(sw) * dh / sh);
  }
  fw = std::max(fw, 1);
  fh = std::max(fh, 1);
  s->fit = sws_getCachedContext(s->fit, sw, sh, AV_PIX_FMT_BGR0, fw, fh, AV_PIX_FMT_BGR0, SWS_BILINEAR, nullptr, nullptr,
                                nullptr);
  if (!s->fit) return false;
  if (fw < dw || fh < dh) std::memset(frame, 0, size_t(dw) * size_t(dh) * 4);
  const uint8_t* from[4] = {screen, nullptr, nullptr, nullptr};
  const int fromStride[4] = {sw * 4, 0, 0, 0};
  uint8_t* to[4] = {frame + (size_t((dh - fh) / 2) * dw + size_t((dw - fw) / 2)) * 4, nullptr, nullptr, nullptr};
  const int toStride[4] = {dw * 4, 0, 0, 0};
  return sws_scale(s->fit, from, fromStride, 0, sh, to, toStride) == fh;
}

GstFlowReturn Create(GstPushSrc* push, GstBuffer** out) {
  ScreenSrc* s = Self(push);
  RootReader* reader = s->reader;  // set and cleared only while the streaming thread is stopped
  if (!reader || !s->pool || s->fpsN <= 0 || s->width <= 0) return GST_FLOW_NOT_NEGOTIATED;
  guint64 frame = 0;
  if (!WaitForFrame(s, frame)) return GST_FLOW_FLUSHING;
  s->lastFrame = frame;
  if (reader->Resized()) FollowScreen(s);

  GstBuffer* buffer = nullptr;
  GstFlowReturn flow = gst_buffer_pool_acquire_buffer(s->pool, &buffer, nullptr);
  if (flow != GST_FLOW_OK) return flow;
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
    gst_buffer_unref(buffer);
    return GST_FLOW_ERROR;
  }
  // A read at the old size fails once the screen is smaller. The screen may also have
  // changed and changed back between the read and the look (A to B and back to A): the
  // look then finds the size it had, and the read at that size is worth another try.
  const uint8_t* screen = reader->Read();
  if (!screen) {
    if (reader->LookAgain()) FollowScreen(s);
    screen = reader->Read();
  }
  const int sw = reader->Width(), sh = reader->Height(), dw = s->width, dh = s->height;
  bool copied = false;
  if (screen && map.size >= size_t(dw) * size_t(dh) * 4) {
    if (sw == dw && sh == dh) {
      std::memcpy(map.data, screen, size_t(dw) * size_t(dh) * 4);
      copied = true;
    } else {
      copied = FitScreen(s, screen, sw, sh, map.data, dw, dh);
    }
  }
  gst_buffer_unmap(buffer, &map);
  if (!copied) {
    gst_buffer_unref(buffer);
    GST_ELEMENT_ERROR(s, RESOURCE, READ, ("Cannot read the X screen"), (nullptr));
    return GST_FLOW_ERROR;
  }
  const GstClockTime duration = gst_util_uint64_scale_int(GST_SECOND, s->fpsD, s->fpsN);
  GST_BUFFER_PTS(buffer) = gst_util_uint64_scale(frame, guint64(s->fpsD) * GST_SECOND, guint64(s->fpsN));
  GST_BUFFER_DURATION(buffer) = duration;
  GST_BUFFER_OFFSET(buffer) = frame;
  *out = buffer;
  return GST_FLOW_OK;
}

void SetProperty(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
  ScreenSrc* s = Self(object);
  GST_OBJECT_LOCK(s);
  switch (id) {
    case PROP_SHOW_POINTER:
      s->showPointer = g_value_get_boolean(value);
      break;
    case PROP_DISPLAY_NAME:
      g_free(s->displayName);
      s->displayName = g_value_dup_string(value);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
  GST_OBJECT_UNLOCK(s);
}

void GetProperty(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  ScreenSrc* s = Self(object);
  GST_OBJECT_LOCK(s);
  switch (id) {
    case PROP_SHOW_POINTER:
      g_value_set_boolean(value, s->showPointer);
      break;
    case PROP_DISPLAY_NAME:
      g_value_set_string(value, s->displayName);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
  GST_OBJECT_UNLOCK(s);
}

void Finalize(GObject* object) {
  ScreenSrc* s = Self(object);
  CloseScreen(s);
  g_free(s->displayName);
  g_mutex_clear(&s->waitLock);
  G_OBJECT_CLASS(screen_src_parent_class)->finalize(object);
}

void screen_src_class_init(ScreenSrcClass* klass) {
  GObjectClass* object = G_OBJECT_CLASS(klass);
  object->set_property = SetProperty;
  object->get_property = GetProperty;
  object->finalize = Finalize;
  g_object_class_install_property(
      object, PROP_SHOW_POINTER,
      g_param_spec_boolean("show-pointer", "Show pointer", "Draw the pointer into the frames", TRUE,
                           GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property(
      object, PROP_DISPLAY_NAME,
      g_param_spec_string("display-name", "Display name", "X display to capture (default: DISPLAY)", nullptr,
                          GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  GstElementClass* element = GST_ELEMENT_CLASS(klass);
  gst_element_class_set_static_metadata(element, "X screen source", "Source/Video",
                                        "Captures the X root window without grabbing the server", "Lumora");
  gst_element_class_add_static_pad_template(element, &srcTemplate);
  GstBaseSrcClass* base = GST_BASE_SRC_CLASS(klass);
  base->start = Start;
  base->stop = Stop;
  base->get_caps = GetCaps;
  base->fixate = Fixate;
  base->set_caps = SetCaps;
  base->unlock = Unlock;
  base->unlock_stop = UnlockStop;
  GST_PUSH_SRC_CLASS(klass)->create = Create;
}

void screen_src_init(ScreenSrc* s) {
  s->showPointer = TRUE;
  s->lastFrame = kNoFrame;
  g_mutex_init(&s->waitLock);
  gst_base_src_set_live(GST_BASE_SRC(s), TRUE);
  gst_base_src_set_format(GST_BASE_SRC(s), GST_FORMAT_TIME);
}

}  // namespace

const char* XScreenSourceName() {
  static std::once_flag once;
  std::call_once(once, [] {
    gst_init(nullptr, nullptr);
    gst_element_register(nullptr, kName, GST_RANK_NONE, screen_src_get_type());
  });
  return kName;
}

}  // namespace streaming

// A GStreamer push source that copies the X root window over XCB, with MIT-SHM when the
// server offers it (else a plain GetImage), and draws the pointer in from XFixes.
// No request of it grabs the server, and XCB keeps no lock beyond its own connection.
#include "zenfa/streaming/XScreenSource.h"

#include <gst/base/gstpushsrc.h>
#include <gst/gst.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace streaming {

namespace {

constexpr char kName[] = "lumorascreensrc";
constexpr guint64 kNoFrame = G_MAXUINT64;

// Element state. Properties are written under the object lock; the X connection, the
// shared segment and the pool live from start() to stop() and are used by the streaming
// thread; `waitId` and `flushing` are shared with unlock() under `waitLock`.
struct ScreenSrc {
  GstPushSrc parent;
  gboolean showPointer;
  gchar* displayName;

  xcb_connection_t* conn;
  xcb_window_t root;
  int width, height;
  bool pointer;  // XFixes is there and the pointer is wanted
  xcb_shm_seg_t shmSeg;  // 0 without MIT-SHM
  uint8_t* shmAddr;
  GstBufferPool* pool;
  int fpsN, fpsD;
  guint64 lastFrame;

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

size_t FrameBytes(const ScreenSrc* s) { return size_t(s->width) * size_t(s->height) * 4; }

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

bool HasExtension(xcb_connection_t* c, xcb_extension_t* ext) {
  const xcb_query_extension_reply_t* e = xcb_get_extension_data(c, ext);
  return e && e->present;
}

// A shared segment of one frame that the server writes into; none when the server
// cannot attach it (another machine, or no MIT-SHM), and the plain GetImage is used.
void AttachSegment(ScreenSrc* s) {
  if (!HasExtension(s->conn, &xcb_shm_id)) return;
  const int id = shmget(IPC_PRIVATE, FrameBytes(s), IPC_CREAT | 0600);
  if (id < 0) return;
  void* addr = shmat(id, nullptr, 0);
  xcb_shm_seg_t seg = xcb_generate_id(s->conn);
  xcb_generic_error_t* error =
      addr == reinterpret_cast<void*>(-1) ? nullptr : xcb_request_check(s->conn, xcb_shm_attach_checked(s->conn, seg, id, 0));
  // Marked for removal at once: it goes when both sides have detached, even after a crash.
  shmctl(id, IPC_RMID, nullptr);
  if (addr == reinterpret_cast<void*>(-1)) return;
  if (error) {
    free(error);
    shmdt(addr);
    return;
  }
  s->shmSeg = seg;
  s->shmAddr = static_cast<uint8_t*>(addr);
}

bool QueryXfixes(xcb_connection_t* c) {
  if (!HasExtension(c, &xcb_xfixes_id)) return false;
  // The server answers XFixes requests only after the client has said its version.
  xcb_xfixes_query_version_reply_t* r =
      xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION), nullptr);
  const bool ok = r && r->major_version >= 1;
  free(r);
  return ok;
}

void CloseScreen(ScreenSrc* s) {
  if (s->pool) {
    gst_buffer_pool_set_active(s->pool, FALSE);
    gst_object_unref(s->pool);
    s->pool = nullptr;
  }
  if (s->shmSeg) {
    xcb_shm_detach(s->conn, s->shmSeg);
    xcb_flush(s->conn);
    shmdt(s->shmAddr);
    s->shmSeg = 0;
    s->shmAddr = nullptr;
  }
  if (s->conn) xcb_disconnect(s->conn);
  s->conn = nullptr;
  s->width = s->height = 0;
  s->lastFrame = kNoFrame;
}

gboolean Start(GstBaseSrc* base) {
  ScreenSrc* s = Self(base);
  GST_OBJECT_LOCK(s);
  std::string display = s->displayName ? s->displayName : "";
  const bool wantPointer = s->showPointer;
  GST_OBJECT_UNLOCK(s);

  int number = 0;
  s->conn = xcb_connect(display.empty() ? nullptr : display.c_str(), &number);
  if (xcb_connection_has_error(s->conn)) {
    CloseScreen(s);
    GST_ELEMENT_ERROR(s, RESOURCE, OPEN_READ, ("Cannot open X display \"%s\"", display.c_str()), (nullptr));
    return FALSE;
  }
  const xcb_setup_t* setup = xcb_get_setup(s->conn);
  auto screens = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < number && screens.rem; ++i) xcb_screen_next(&screens);
  if (!screens.rem || !RootIsBgrx(setup, screens.data)) {
    CloseScreen(s);
    GST_ELEMENT_ERROR(s, RESOURCE, SETTINGS, ("The X screen's pixel format is not 32-bit BGRx"), (nullptr));
    return FALSE;
  }
  s->root = screens.data->root;
  s->width = screens.data->width_in_pixels;
  s->height = screens.data->height_in_pixels;
  s->pointer = wantPointer && QueryXfixes(s->conn);
  AttachSegment(s);
  s->lastFrame = kNoFrame;
  return TRUE;
}

gboolean Stop(GstBaseSrc* base) {
  CloseScreen(Self(base));
  return TRUE;
}

GstCaps* GetCaps(GstBaseSrc* base, GstCaps* filter) {
  ScreenSrc* s = Self(base);
  GstCaps* caps;
  if (!s->conn) {
    caps = gst_pad_get_pad_template_caps(GST_BASE_SRC_PAD(base));
  } else {
    caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRx", "width", G_TYPE_INT, s->width, "height",
                               G_TYPE_INT, s->height, "framerate", GST_TYPE_FRACTION_RANGE, 1, 1, G_MAXINT, 1,
                               "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr);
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
  int n = 0, d = 0;
  if (!gst_structure_get_fraction(st, "framerate", &n, &d) || n <= 0 || d <= 0) return FALSE;
  s->fpsN = n;
  s->fpsD = d;
  if (s->pool) {
    gst_buffer_pool_set_active(s->pool, FALSE);
    gst_object_unref(s->pool);
  }
  s->pool = gst_buffer_pool_new();
  GstStructure* config = gst_buffer_pool_get_config(s->pool);
  gst_buffer_pool_config_set_params(config, caps, guint(FrameBytes(s)), 2, 0);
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

bool CopyScreen(ScreenSrc* s, uint8_t* out, size_t bytes) {
  xcb_generic_error_t* error = nullptr;
  if (s->shmSeg) {
    xcb_shm_get_image_reply_t* r = xcb_shm_get_image_reply(
        s->conn,
        xcb_shm_get_image(s->conn, s->root, 0, 0, uint16_t(s->width), uint16_t(s->height), ~0u,
                          XCB_IMAGE_FORMAT_Z_PIXMAP, s->shmSeg, 0),
        &error);
    free(error);
    if (!r) return false;
    free(r);
    std::memcpy(out, s->shmAddr, bytes);
    return true;
  }
  xcb_get_image_reply_t* r = xcb_get_image_reply(
      s->conn,
      xcb_get_image(s->conn, XCB_IMAGE_FORMAT_Z_PIXMAP, s->root, 0, 0, uint16_t(s->width), uint16_t(s->height), ~0u),
      &error);
  free(error);
  if (!r) return false;
  const bool whole = size_t(xcb_get_image_data_length(r)) >= bytes;
  if (whole) std::memcpy(out, xcb_get_image_data(r), bytes);
  free(r);
  return whole;
}

// The pointer's image is premultiplied ARGB: drawn over the frame with "over".
void DrawPointer(ScreenSrc* s, uint8_t* frame) {
  xcb_xfixes_get_cursor_image_reply_t* r =
      xcb_xfixes_get_cursor_image_reply(s->conn, xcb_xfixes_get_cursor_image(s->conn), nullptr);
  if (!r) return;
  const uint32_t* image = xcb_xfixes_get_cursor_image_cursor_image(r);
  const int w = r->width, h = r->height;
  if (xcb_xfixes_get_cursor_image_cursor_image_length(r) >= w * h) {
    const int left = r->x - r->xhot, top = r->y - r->yhot;
    for (int y = std::max(0, -top); y < h && top + y < s->height; ++y)
      for (int x = std::max(0, -left); x < w && left + x < s->width; ++x) {
        const uint32_t p = image[size_t(y) * w + x];
        const uint32_t a = p >> 24;
        if (a == 0) continue;
        uint8_t* d = frame + (size_t(top + y) * s->width + size_t(left + x)) * 4;
        const uint32_t keep = 255 - a;
        d[0] = uint8_t((p & 0xff) + (d[0] * keep + 127) / 255);
        d[1] = uint8_t(((p >> 8) & 0xff) + (d[1] * keep + 127) / 255);
        d[2] = uint8_t(((p >> 16) & 0xff) + (d[2] * keep + 127) / 255);
      }
  }
  free(r);
}

GstFlowReturn Create(GstPushSrc* push, GstBuffer** out) {
  ScreenSrc* s = Self(push);
  if (!s->conn || !s->pool || s->fpsN <= 0) return GST_FLOW_NOT_NEGOTIATED;
  guint64 frame = 0;
  if (!WaitForFrame(s, frame)) return GST_FLOW_FLUSHING;
  s->lastFrame = frame;

  GstBuffer* buffer = nullptr;
  GstFlowReturn flow = gst_buffer_pool_acquire_buffer(s->pool, &buffer, nullptr);
  if (flow != GST_FLOW_OK) return flow;
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
    gst_buffer_unref(buffer);
    return GST_FLOW_ERROR;
  }
  const bool copied = map.size >= FrameBytes(s) && CopyScreen(s, map.data, FrameBytes(s));
  if (copied && s->pointer) DrawPointer(s, map.data);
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

#include "wyxteam/uZnDisplay.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <cmath>

#include "fmx/sysutils.h"

namespace {

struct TMonitorInfo {
  std::string DeviceName;
  bool Primary = false;
  int32_t Scale = 100;
  TZnRect Bounds;
  TZnRect WorkArea;
};

TZnRect PhysicalRect(const GdkRectangle& r, int scale) {
  return {r.x * scale, r.y * scale, (r.x + r.width) * scale, (r.y + r.height) * scale};
}

// The monitors as the display connection reports them, in its order; empty without a
// connection. The one place that talks to GDK, so it can move into the forms layer.
//
// On X11 the list is RandR's monitor list, which also holds monitors that the user
// defined over parts of one output (GDK's own list leaves those out); scale and work
// area still come from GDK's monitor at the same place.
std::vector<TMonitorInfo> ReadMonitors() {
  std::vector<TMonitorInfo> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  int nGdk = gdk_display_get_n_monitors(display);

  if (GDK_IS_X11_DISPLAY(display)) {
    Display* x = gdk_x11_display_get_xdisplay(display);
    int event = 0, error = 0, major = 0, minor = 0;
    int n = 0;
    XRRMonitorInfo* monitors = nullptr;
    if (XRRQueryExtension(x, &event, &error) && XRRQueryVersion(x, &major, &minor) &&
        (major > 1 || (major == 1 && minor >= 5)))
      monitors = XRRGetMonitors(x, DefaultRootWindow(x), False, &n);
    // X11 scales every monitor alike; GDK places monitors in scaled units.
    int scale = nGdk > 0 ? std::max(1, gdk_monitor_get_scale_factor(gdk_display_get_monitor(display, 0))) : 1;
    bool anyPrimary = false;
    for (int i = 0; i < n; ++i) {
      const XRRMonitorInfo& m = monitors[i];
      TMonitorInfo info;
      char* name = XGetAtomName(x, m.name);
      if (name) {
        info.DeviceName = name;
        XFree(name);
      }
      info.Primary = m.primary != 0;
      anyPrimary = anyPrimary || info.Primary;
      info.Bounds = {m.x, m.y, m.x + m.width, m.y + m.height};
      info.WorkArea = info.Bounds;
      if (GdkMonitor* g = nGdk > 0 ? gdk_display_get_monitor_at_point(display, m.x / scale, m.y / scale) : nullptr) {
        GdkRectangle geometry, work;
        gdk_monitor_get_geometry(g, &geometry);
        gdk_monitor_get_workarea(g, &work);
        if (PhysicalRect(geometry, scale) == info.Bounds) info.WorkArea = PhysicalRect(work, scale);
      }
      info.Scale = scale * 100;
      out.push_back(std::move(info));
    }
    if (monitors) XRRFreeMonitors(monitors);
    // Without a primary output the first monitor is the primary one, as GDK sees it.
    if (!out.empty() && !anyPrimary) out[0].Primary = true;
    if (!out.empty()) return out;
  }

  for (int i = 0; i < nGdk; ++i) {
    GdkMonitor* g = gdk_display_get_monitor(display, i);
    if (!g) continue;
    TMonitorInfo info;
    const char* model = gdk_monitor_get_model(g);
    info.DeviceName = model ? model : "DISPLAY" + std::to_string(i + 1);
    info.Primary = gdk_monitor_is_primary(g);
    int scale = std::max(1, gdk_monitor_get_scale_factor(g));
    GdkRectangle geometry, work;
    gdk_monitor_get_geometry(g, &geometry);
    gdk_monitor_get_workarea(g, &work);
    info.Bounds = PhysicalRect(geometry, scale);
    info.WorkArea = PhysicalRect(work, scale);
    info.Scale = scale * 100;
    out.push_back(std::move(info));
  }
  return out;
}

// Width or height in logical units: rounded half to even.
int32_t Logical(int32_t length, int32_t scale) {
  if (scale <= 0) scale = 100;
  return int32_t(std::nearbyint(double(length) * 100.0 / double(scale)));
}

TZnRect LogicRect(const TZnRect& r, int32_t scale) {
  return {r.Left, r.Top, r.Left + Logical(r.Width(), scale), r.Top + Logical(r.Height(), scale)};
}

}  // namespace

TZnDisplay::TZnDisplay(int32_t AIndex, const std::string& ADeviceName, bool APrimary, int32_t AScale,
                       const TZnRect& ABounds, const TZnRect& AWorkArea)
    : FIndex(AIndex),
      FDeviceName(ADeviceName.substr(0, 32)),
      FPrimary(APrimary),
      FScale(AScale),
      FBoundsRect(ABounds),
      FWorkareaRect(AWorkArea) {}

TZnRect TZnDisplay::LogicBounds() const { return LogicRect(FBoundsRect, FScale); }
TZnRect TZnDisplay::LogicWorkArea() const { return LogicRect(FWorkareaRect, FScale); }

TZnDisplay* TZnDisplay::GetPrimary() {
  for (const auto& d : ZnDisplays().All())
    if (d->Primary()) return d.get();
  throw Exception("");
}

void TZnDisplay::ReInit(const std::vector<std::string>& Indexs) { ZnDisplays().ReInit(Indexs); }

TZnDisplays::TZnDisplays() { Enumerate(); }

void TZnDisplays::ReInit(const std::vector<std::string>& Indexs) {
  FNormal.clear();
  FWide.clear();
  FTall.clear();
  FAll.clear();
  FIndex = 0;
  FIndexs = Indexs;
  Enumerate();
}

void TZnDisplays::Enumerate() {
  for (const TMonitorInfo& m : ReadMonitors()) {
    if (!m.Primary && !FIndexs.empty() && std::find(FIndexs.begin(), FIndexs.end(), m.DeviceName) == FIndexs.end())
      continue;
    auto d = std::make_unique<TZnDisplay>(FIndex++, m.DeviceName, m.Primary, m.Scale, m.Bounds, m.WorkArea);
    TZnDisplay* p = d.get();
    FAll.push_back(std::move(d));
    if (p->Primary()) continue;
    // Sorted by shape in 64 bits: wider than 16:9 is wide, else up to 1200 high is normal.
    int64_t w = p->Bounds().Width(), h = p->Bounds().Height();
    if (h * 16 < w * 9) {
      p->Type_ = 2;
      p->TypeIdx = int32_t(FWide.size()) + 1;
      FWide.push_back(p);
    } else if (h <= 1200) {
      p->Type_ = 1;
      FNormal.push_back(p);
    } else {
      p->Type_ = 3;
      FTall.push_back(p);
    }
  }
}

TZnDisplays& ZnDisplays() {
  static TZnDisplays displays;
  return displays;
}

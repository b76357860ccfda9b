// Screen, monitors and the screen service, from GDK.
#include "fmx/fmx_testing.h"
#include "fmx/forms.h"
#include "internal.h"

#include <gtk/gtk.h>

#include <atomic>
#include <cmath>

namespace {
// Set only by the tests; atomic so any thread may read it.
std::atomic<bool> serviceMissing{false};

GdkMonitor* PrimaryMonitor(GdkDisplay* display) {
  GdkMonitor* m = gdk_display_get_primary_monitor(display);
  // Without a designated primary, monitor 0 stands in; null when there are no monitors.
  return m ? m : gdk_display_get_monitor(display, 0);
}

// Width and height become right and bottom: {0, 0, 1920, 1080} gives right 1920, bottom 1080.
TRect ToRect(const GdkRectangle& r) { return {r.x, r.y, r.x + r.width, r.y + r.height}; }

// Scale of a monitor: the toolkit's integer factor times the font resolution beyond 96 dpi.
float MonitorScale(GdkMonitor* m) {
  float scale = float(gdk_monitor_get_scale_factor(m));
  double dpi = gdk_screen_get_resolution(gdk_screen_get_default());
  // A factor of 2 at 144 dpi gives 2 × 1.5 = 3; 96.3 dpi is within the 0.5 tolerance and leaves 2;
  // an unset resolution (not above 0) is ignored.
  if (dpi > 0 && std::fabs(dpi - 96.0) > 0.5) scale *= float(dpi / 96.0);
  return scale;
}

class ScreenService : public IFMXScreenService {
 public:
  TPointF GetScreenSize() override {
    TSizeF s = Screen->Size();
    return {s.Width, s.Height};
  }
  float GetScreenScale() override {
    fmx::EnsureToolkit();
    GdkMonitor* m = PrimaryMonitor(gdk_display_get_default());
    // With no monitor the scale is 1.
    return m ? MonitorScale(m) : 1.0f;
  }
};
ScreenService screenService;
std::atomic<IFMXScreenService*> testService{nullptr};
}  // namespace

namespace fmx {
bool ScreenServiceMissing() { return serviceMissing; }
}

IFMXScreenService* GetScreenService() {
  // A missing service wins over a test replacement; otherwise the replacement, else the GDK one.
  if (serviceMissing) return nullptr;
  IFMXScreenService* replaced = testService.load();
  return replaced ? replaced : &screenService;
}

TSizeF TScreen::Size() const {
  // Display 0 is the start, and the last display flagged primary wins.
  TDisplay d = Displays(0);
  for (int i = 0, n = DisplayCount(); i < n; ++i)
    if (Displays(i).Primary) d = Displays(i);
  return {float(d.Bounds.Width()), float(d.Bounds.Height())};
}

TRectF TScreen::WorkAreaRect() const {
  for (int i = 0, n = DisplayCount(); i < n; ++i) {
    TDisplay d = Displays(i);
    if (d.Primary)
      return {float(d.WorkArea.Left), float(d.WorkArea.Top), float(d.WorkArea.Right), float(d.WorkArea.Bottom)};
  }
  // An empty rectangle only when no display is primary, which with the fallback means no monitors.
  return {};
}

int TScreen::DisplayCount() const {
  fmx::EnsureToolkit();
  return gdk_display_get_n_monitors(gdk_display_get_default());
}

TDisplay TScreen::Displays(int index) const {
  fmx::EnsureToolkit();
  GdkDisplay* display = gdk_display_get_default();
  TDisplay d;
  GdkMonitor* m = gdk_display_get_monitor(display, index);
  if (!m) return d;
  d.Index = index;
  // Compared through the same fallback, so monitor 0 counts as primary when none is designated.
  d.Primary = m == PrimaryMonitor(display);
  GdkRectangle geometry, work;
  gdk_monitor_get_geometry(m, &geometry);
  gdk_monitor_get_workarea(m, &work);
  d.Bounds = ToRect(geometry);
  d.WorkArea = ToRect(work);
  d.Scale = MonitorScale(m);
  const char* model = gdk_monitor_get_model(m);
  // Without a model name the display is numbered from 1: index 0 gives "DISPLAY1".
  d.Name = model ? model : "DISPLAY" + std::to_string(index + 1);
  return d;
}

TPointF TScreen::MousePos() const {
  fmx::EnsureToolkit();
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  int x = 0, y = 0;
  // Position of the default seat's pointer in screen coordinates.
  gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
  return {float(x), float(y)};
}

namespace fmx_testing {
void SetScreenServiceMissing(bool missing) { serviceMissing = missing; }
void SetScreenService(IFMXScreenService* service) { testService = service; }
}

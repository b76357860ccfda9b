// Questions to the X server that need Xlib's headers, whose names (Screen) clash with
// the form library's; this file includes nothing of the form library's public headers.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace fmx {
bool WindowManagerRuns(GtkWidget* window) {
  GdkScreen* screen = gtk_widget_get_screen(window);
  return GDK_IS_X11_SCREEN(screen) &&
         gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string("_NET_WM_STATE_MAXIMIZED_VERT"));
}

unsigned long MappedXid(GtkWidget* window) {
  GdkWindow* w = window ? gtk_widget_get_window(window) : nullptr;
  if (!w || !GDK_IS_X11_WINDOW(w) || !gdk_window_is_viewable(w)) return 0;
  return gdk_x11_window_get_xid(w);
}
}  // namespace fmx

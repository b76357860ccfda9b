// Notification-area icons over GtkStatusIcon (deprecated in GTK 3 but the one tray
// protocol X11 desktops speak) and the clipboard over GtkClipboard.
#include "fmx/tray.h"
#include "internal.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <vector>

// GtkStatusIcon and its calls are deprecated in GTK 3, so deprecation warnings stay off up to the
// matching end macro below.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace {
// Each icon is added in its constructor and removed in its destructor, so the order is creation
// order, and fmx_testing::TrayIcons hands out a copy.
std::vector<fmx::TrayIcon*> liveIcons;  // UI thread

// GDK numbers the buttons 1 left, 2 middle and 3 right; any other number, such as 8, is reported
// as left.
TMouseButton ButtonOf(guint button) {
  return button == 3 ? TMouseButton::mbRight : button == 2 ? TMouseButton::mbMiddle : TMouseButton::mbLeft;
}

// GDK reports a double click as press, release, press, 2-button press, release, so the handler
// sees Down, Up, Down, DoubleClick, Up. A triple press is dropped, and returning TRUE stops
// further handling of every event.
gboolean OnButton(GtkStatusIcon*, GdkEventButton* e, gpointer self) {
  auto* icon = static_cast<fmx::TrayIcon*>(self);
  fmx::TrayAction action = e->type == GDK_2BUTTON_PRESS     ? fmx::TrayAction::DoubleClick
                           : e->type == GDK_BUTTON_RELEASE ? fmx::TrayAction::Up
                                                           : fmx::TrayAction::Down;
  if (e->type == GDK_3BUTTON_PRESS) return TRUE;
  icon->Deliver(ButtonOf(e->button), action, int(e->x_root), int(e->y_root));
  return TRUE;
}
}  // namespace

namespace fmx {
struct TrayIcon::Native {
  GtkStatusIcon* icon = nullptr;
};

// The toolkit must be running before the first GTK call. The object's own address is the signal
// data, which is why the class cannot be copied.
TrayIcon::TrayIcon() : native_(new Native) {
  EnsureToolkit();
  native_->icon = gtk_status_icon_new_from_icon_name("application-x-executable");
  g_signal_connect(native_->icon, "button-press-event", G_CALLBACK(OnButton), this);
  g_signal_connect(native_->icon, "button-release-event", G_CALLBACK(OnButton), this);
  gtk_status_icon_set_visible(native_->icon, TRUE);
  liveIcons.push_back(this);
}

// The icon leaves the registry first and is hidden before its reference is dropped, so nothing
// finds a half-destroyed icon.
TrayIcon::~TrayIcon() {
  liveIcons.erase(std::remove(liveIcons.begin(), liveIcons.end(), this), liveIcons.end());
  gtk_status_icon_set_visible(native_->icon, FALSE);
  g_object_unref(native_->icon);
  delete native_;
}

// The same text serves as the tooltip and as the title that trays may show or read out.
void TrayIcon::SetTip(const std::string& tip) {
  tip_ = tip;
  gtk_status_icon_set_tooltip_text(native_->icon, tip.c_str());
  gtk_status_icon_set_title(native_->icon, tip.c_str());
}

// A null or empty bitmap restores the generic icon. The flush makes pending cairo drawing land
// before the pixels are copied into a new pixbuf. When that copy fails, the previous picture
// stays. The status icon keeps its own reference, so ours is dropped and the bitmap may change or
// go away afterwards.
void TrayIcon::SetIcon(const TBitmap* bitmap) {
  if (!bitmap || bitmap->IsEmpty()) {
    gtk_status_icon_set_from_icon_name(native_->icon, "application-x-executable");
    return;
  }
  cairo_surface_t* surface = bitmap->Surface();
  cairo_surface_flush(surface);
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, bitmap->Width(), bitmap->Height());
  if (!pixbuf) return;
  gtk_status_icon_set_from_pixbuf(native_->icon, pixbuf);
  g_object_unref(pixbuf);
}

// This stays false until a tray on the display takes the icon.
bool TrayIcon::Embedded() const { return gtk_status_icon_is_embedded(native_->icon); }

// With no handler, nothing is queued.
void TrayIcon::Deliver(TMouseButton button, TrayAction action, int x, int y) {
  if (OnMouse) Dispatch([&] { OnMouse(button, action, x, y); });
}

// The length is passed explicitly, so the whole string is offered. The answer is false only when
// GTK gives no clipboard object.
bool SetClipboardText(const std::string& text) {
  EnsureToolkit();
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!clipboard) return false;
  gtk_clipboard_set_text(clipboard, text.c_str(), int(text.size()));
  // Keep the text when this program ends before someone pastes it.
  gtk_clipboard_set_can_store(clipboard, nullptr, 0);
  return true;
}

// An empty clipboard or non-text content yields a null pointer, which becomes an empty string.
std::string GetClipboardText() {
  EnsureToolkit();
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  std::string result = text ? text : "";
  g_free(text);
  return result;
}
}  // namespace fmx

namespace fmx_testing {
// The icons that exist now, oldest first.
std::vector<fmx::TrayIcon*> TrayIcons() { return liveIcons; }
}  // namespace fmx_testing

G_GNUC_END_IGNORE_DEPRECATIONS

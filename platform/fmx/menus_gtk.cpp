// Popup menus over GtkMenu, and the menu hook of the tests.
#include "fmx/fmx_testing.h"
#include "fmx/menus.h"
#include "internal.h"

#include <gtk/gtk.h>

namespace {
fmx_testing::MenuHook menuHook;

struct MenuRun {
  int chosen = -1;
  bool done = false;
};

GtkWidget* BuildMenu(const std::vector<std::string>& items, std::vector<GtkWidget*>& widgets) {
  GtkWidget* menu = gtk_menu_new();
  for (const std::string& text : items) {
    GtkWidget* item = gtk_menu_item_new_with_label(text.c_str());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    gtk_widget_show(item);
    widgets.push_back(item);
  }
  return menu;
}

// Opens the menu with its corner at a point of the screen: its top left, or its bottom
// left for a bottom-aligned menu (as a tray menu opens upwards from the cursor). The
// toolkit's current event, when there is one, is the menu's trigger; a menu asked for
// from a window message (the tray menu, posted to the program itself) has none.
void ShowAt(GtkWidget* menu, int x, int y, bool bottomAligned) {
  GdkEvent* event = gtk_get_current_event();
  GdkRectangle at{x, y, 1, 1};
  gtk_menu_popup_at_rect(GTK_MENU(menu), gdk_get_default_root_window(), &at, GDK_GRAVITY_NORTH_WEST,
                         bottomAligned ? GDK_GRAVITY_SOUTH_WEST : GDK_GRAVITY_NORTH_WEST, event);
  if (event) gdk_event_free(event);
}
}  // namespace

namespace fmx {
bool MenuHookInstalled() { return bool(menuHook); }
int AskMenuHook(const std::vector<std::string>& items) { return menuHook(items); }

int RunNativeMenu(const std::vector<std::string>& items, int x, int y, bool bottomAligned) {
  if (menuHook) return menuHook(items);
  EnsureToolkit();
  std::vector<GtkWidget*> widgets;
  GtkWidget* menu = BuildMenu(items, widgets);
  g_object_ref_sink(menu);
  MenuRun run;
  for (size_t i = 0; i < widgets.size(); ++i) {
    g_object_set_data(G_OBJECT(widgets[i]), "fmx-index", GINT_TO_POINTER(int(i)));
    g_signal_connect(widgets[i], "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer data) {
                       static_cast<MenuRun*>(data)->chosen = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "fmx-index"));
                     }), &run);
  }
  g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell*, gpointer data) {
                     static_cast<MenuRun*>(data)->done = true;
                   }), &run);
  ShowAt(menu, x, y, bottomAligned);
  // A menu that could not take the pointer never opens: do not wait for it.
  if (!gtk_widget_get_visible(menu)) run.done = true;
  while (!run.done) g_main_context_iteration(nullptr, TRUE);
  // The item's activation comes right after the menu's deactivation; let it arrive.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  gtk_widget_destroy(menu);
  g_object_unref(menu);
  return run.chosen;
}
}  // namespace fmx

void TPopupMenu::Popup(float x, float y) {
  std::vector<TMenuItem*> shown;
  std::vector<std::string> texts;
  for (TMenuItem* item : items_)
    if (item->Visible) {
      shown.push_back(item);
      texts.push_back(item->Text);
    }
  if (menuHook) {
    int index = menuHook(texts);
    if (index >= 0 && size_t(index) < shown.size())
      fmx::Dispatch([item = shown[size_t(index)]] {
        if (item->OnClick) item->OnClick(item);
      });
    return;
  }
  fmx::EnsureToolkit();
  std::vector<GtkWidget*> widgets;
  GtkWidget* menu = BuildMenu(texts, widgets);
  for (size_t i = 0; i < widgets.size(); ++i)
    g_signal_connect(widgets[i], "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                       auto* item = static_cast<TMenuItem*>(data);
                       fmx::Dispatch([item] {
                         if (item->OnClick) item->OnClick(item);
                       });
                     }), shown[i]);
  // Freed once closed, after the chosen item has been activated.
  g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer) {
                     g_idle_add(+[](gpointer m) -> gboolean {
                       gtk_widget_destroy(GTK_WIDGET(m));
                       return G_SOURCE_REMOVE;
                     }, shell);
                   }), nullptr);
  GdkWindow* root = gdk_get_default_root_window();
  GdkRectangle at{int(x), int(y), 1, 1};
  gtk_menu_popup_at_rect(GTK_MENU(menu), root, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
}

namespace fmx_testing {
void SetMenuHook(MenuHook hook) { menuHook = std::move(hook); }
}  // namespace fmx_testing

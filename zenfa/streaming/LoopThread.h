// Quits a GLib main loop that runs in another thread on its own context. g_main_loop_quit
// before the thread has entered g_main_loop_run is lost (run sets the loop running again),
// so the quit is queued as a source of the loop's context: it runs at the loop's first
// iteration, however late the thread starts.
#pragma once

#include <glib.h>

namespace streaming {

inline void QueueLoopQuit(GMainLoop* loop) {
  GSource* quit = g_idle_source_new();
  g_source_set_priority(quit, G_PRIORITY_HIGH);
  g_source_set_callback(
      quit,
      [](gpointer l) {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      },
      g_main_loop_ref(loop), reinterpret_cast<GDestroyNotify>(g_main_loop_unref));
  g_source_attach(quit, g_main_loop_get_context(loop));
  g_source_unref(quit);
}

}  // namespace streaming

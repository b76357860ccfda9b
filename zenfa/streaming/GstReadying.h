// GStreamer made ready once per process, on a thread of its own: gst_init reads the
// plug-in registry from the user's cache and, when it is missing or stale (the first start
// after an install or after a GStreamer update), scans every plug-in to build it again.
// That scan takes seconds (2 s on a quiet machine, 4 to 8 s under load); on the UI thread
// it froze the window, and window messages sent meanwhile timed out. Zenfa starts the
// readying at start-up, so a later start of the server or the pusher finds it done.
#pragma once

#include <cstdint>
#include <functional>

namespace streaming {

// Starts the readying on a thread of its own; later calls do nothing. Called once the
// process environment holds the plug-in path (GStreamer reads it as it starts) and the
// toolkit has started: GStreamer's start registers GLib value conversions, as GDK's does,
// and GLib's table of them takes no lock. Any thread. The thread is joined at the
// process's exit.
void ReadyGstreamer();

// Waits at most `milliseconds` for the readying, starting it first when nobody has; true
// when GStreamer is ready. Any thread.
bool WaitForGstreamer(uint32_t milliseconds);

// Runs `then` on the UI thread once GStreamer is ready: at once when it is, else from the
// UI thread's loop when the readying ends (started here when nobody has), so the caller's
// thread goes on handling messages meanwhile. UI thread.
void WhenGstreamerReady(std::function<void()> then);

}  // namespace streaming

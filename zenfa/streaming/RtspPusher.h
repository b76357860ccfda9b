// The screen pusher: the primary screen as live H.264, pushed by RTSP RECORD to one or
// more servers, one pipeline and one push thread per target URL. The bus watches of the
// pipelines run on a GLib main context of the pusher's own, in its loop thread (the UI
// thread's GTK loop owns the default context).
//
// PushStart, PushStop and IsPushing are called on the UI thread only; the module state
// they change has no lock. Progress and faults go to "RtspPusher.log" in the data folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Pushes to every URL of `urls` (a URL without the scheme gets "rtsp://"), capturing at
// width x height (each rounded down to even) and fps frames per second. A running push is
// stopped first. True when at least one target's pipeline and push thread run afterwards.
// An empty list changes nothing. Throws std::system_error when a push thread cannot be
// created; targets started before it keep running.
bool PushStart(const std::vector<std::u16string>& urls, int32_t width, int32_t height, int32_t fps);
// Stops every target without waiting for its push thread: each ends at its next check
// (or once a host-name look-up returns) and is joined later; a new push may start at once
// (one to the same host and port connects once the stopped one has ended). The loop and
// the socket library's use end once no push thread is left.
void PushStop();
// Waits until every stopped push thread has ended: before the program ends, so that no
// thread outlives what it uses. UI thread.
void WaitPushThreadsEnded();
// True while a push runs with at least one target whose pipeline works.
bool IsPushing();

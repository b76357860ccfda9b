// The RTSP pull player: shows the screens other group screens serve. One pull thread per
// distinct host of the given URLs receives that host's H.264 video over RTSP (interleaved
// TCP, FFmpeg's client and demuxer) and feeds every packet into the host's pull channel
// of the display. When no display runs, the player opens the display alone.
//
// Threads: PullStart, PullStop and IsPulling run on the UI thread only (the module state
// has no lock). Each pull thread owns its connection state and reads only its own
// record; a stop flag per record ends it at its next packet, wait slice or blocking
// FFmpeg call. What one connection may make FFmpeg hold or do is bounded (the first video
// section of the description set up alone, a unit of at most 16 MiB, at most 3 redirects,
// 20 s to set it up); a connection past a bound is cut, logged and retried. Its log is
// "RtspPlayer.log" in the data folder.
#pragma once

#include <string>
#include <vector>

// Starts one pull thread per distinct host of `urls` (UTF-16 texts; "rtsp://" is put in
// front of a text without it). A running pull is stopped first (the display stays).
// True when at least one pull thread runs afterwards. Refused URLs are logged and
// skipped. A thread that cannot be created raises std::system_error; the threads started
// before it keep running.
bool PullStart(const std::vector<std::u16string>& urls);

// Stops every pull thread without waiting for it: each ends at its next check and is
// joined later; a new pull may start at once (one of the same host begins once the
// stopped one has ended). With keepDisplay false, a display-only display (one without
// receivers) is closed too.
void PullStop(bool keepDisplay);

// Waits until every stopped pull thread has ended: before the program ends, so that no
// thread outlives what it uses. UI thread.
void WaitPullThreadsEnded();

// True while a pull thread runs for at least one host: a thread that ended by itself
// no longer counts.
bool IsPulling();

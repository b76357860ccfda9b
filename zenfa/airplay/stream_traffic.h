// When each sender's streams last carried traffic that the receiver took as theirs, by
// the sender's address: a mirroring frame that parsed, video or AAC in "$" frames that
// parsed, an audio, control or timing packet from the sender's own address, a request that
// keeps a session alive, a mirroring frame of another type on a connection whose stream
// parsed. The connection servers judge by it whether a sender still streams: what was set
// up or claimed once proves nothing, and a sender that left the network without closing
// stops streaming STREAM_TRAFFIC_MS after its last packet.
//
// Those who accept a stream's traffic (the sessions, the audio receiver, the RAOP
// handlers) call stream_traffic_heard; a frame or a packet that is dropped, empty or does
// not parse is not heard.
//
// Threads: any thread; one lock guards the table. Times are GetTickCount64's.
#pragma once

#include "win32/windows.h"

#include <cstdint>

// How long a sender counts as streaming after the last traffic accepted from it. The
// longest gap measured between the accepted packets or keep-alive requests of a sender
// that streams is 2 s (a session kept alive while its picture is still); a paused sound
// may send nothing at all, and counts as streaming this long only: see README, "Limits of
// the receiving ports".
#define STREAM_TRAFFIC_MS 10000

// The sender at this address (4 or 16 bytes; any other length is ignored) sent traffic
// now that was accepted as its stream's.
void stream_traffic_heard(const unsigned char* address, int length);
// Milliseconds since that sender was last heard; ~0 when never (or no longer kept).
ULONGLONG stream_traffic_age(const unsigned char* address, int length);
// Whether the sender was heard within STREAM_TRAFFIC_MS.
inline bool stream_traffic_flows(const unsigned char* address, int length) {
  return stream_traffic_age(address, length) < STREAM_TRAFFIC_MS;
}
// How many times this thread has called stream_traffic_heard: the connection server
// compares it before and after it hands a frame to the sessions, to tell whether they
// took the frame as its sender's stream's.
uint64_t stream_traffic_heard_here();
// Forgets every sender (tests).
void stream_traffic_clear();

// The event port a mirroring or audio SETUP reports to the sender: a TCP listener that takes
// one client at a time and discards what it sends. Senders connect to it and close the
// session when it is gone; nothing on it is used.
//
// Threads: the RTSP connection's thread creates, starts, stops and destroys a listener;
// the listener's own thread accepts and reads. `mutex` guards running and joined.
#pragma once

#include "zenfa/airplay/logger.h"

struct raop_event_listener_t;

// A stopped listener for the sender named by the remote text ("IN IP4 <address>" or "IN
// IP6 <address>"); null for any other text.
raop_event_listener_t* raop_event_listener_create(logger* log, const char* remote);
// Listens on an ephemeral port (IPv6 for an IPv6 sender) with a backlog of 1, writes the
// port and starts the thread: 0, or -1 when it already runs or the socket or the thread
// cannot be had (logged, nothing left open, the port not written).
int raop_event_listener_start(raop_event_listener_t* listener, unsigned short* port);
// Ends the thread and closes the sockets.
void raop_event_listener_stop(raop_event_listener_t* listener);
// Stops and frees. Null is ignored.
void raop_event_listener_destroy(raop_event_listener_t* listener);

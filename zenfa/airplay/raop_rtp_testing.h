// The receiver's packet handlers without its sockets, for tests and fuzz targets. They run
// what the receiver's thread runs for one received packet or one TCP receive, calling the
// audio callbacks with `host`.
#pragma once

#include <cstddef>

#include "zenfa/airplay/raop_rtp.h"

// One datagram of the data socket: queued, then every block that is ready goes to
// audio_data; gaps are asked for again when the sender gave a control port.
void raop_rtp_handle_data(raop_rtp_t* rtp, const char* host, const unsigned char* data, size_t length);
// One datagram of the control socket: a retransmitted packet (type 0x56) is queued.
void raop_rtp_handle_control(raop_rtp_t* rtp, const unsigned char* data, size_t length);

// What the TCP path holds between receives: one maximal frame ("$", channel, 16-bit length
// and up to 32,768 bytes).
constexpr size_t RAOP_TCP_HOLD = 4 + 32768;
// Handles every complete "$" frame at the front of hold[0..*held) and moves the rest to the
// front. 0 to go on; -1 when the stream is broken (not a "$" frame of channel 0, or a frame
// longer than 32,768 bytes): the client is closed.
int raop_rtp_tcp_frames(raop_rtp_t* rtp, const char* host, unsigned char* hold, size_t* held);

// Unpackers of the RTP payload layer other than H.264: RTP packets in, frames out
// through the handler's packet callback, with RTP_PAYLOAD_FLAG_PACKET_LOST when a packet
// was missing since the previous delivery. One unpacker is fed from one thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zenfa/rtp/rtp_packet.h"
#include "zenfa/rtp/rtp_payload.h"

// A frame that grows past this is dropped and counted as loss: a sender that never ends
// its frames must not grow the buffer without bound.
constexpr int kMaxRtpFrame = 8 << 20;

// State shared by the frame-collecting unpackers.
struct rtp_frame_state {
  rtp_payload_handler handler;
  void* context;
  int dropping;       // skipping packets until the timestamp changes
  int flags;          // -1 until the first packet; bit 0 = packet lost
  uint16_t lastSequence;
  uint32_t timestamp; // of the frame being collected
  uint8_t* buffer;
  int size;
  int capacity;
  int payloadType;    // of the packets this unpacker accepts (elementary streams)
  int hasDon;         // H.265: decoding-order numbers present
};

// On the first packet takes its sequence number and timestamp as the baseline; on a gap
// drops the frame in progress, flags the loss and drops packets until the timestamp
// changes; on a timestamp change delivers the frame collected so far. 1 to go on with the
// packet, 0 to drop it.
int rtp_frame_check(rtp_frame_state* s, const rtp_packet* pkt);
// Appends bytes to the frame (the buffer grows to the need plus 8,000 bytes). A failure
// or a frame past kMaxRtpFrame drops the frame, flags the loss and returns
// RTP_E_NO_MEMORY or RTP_E_TOO_LARGE.
int rtp_frame_append(rtp_frame_state* s, const uint8_t* data, int bytes);
// Delivers the collected frame when not empty (clearing the lost bit it carried) and
// empties the buffer.
void rtp_frame_flush(rtp_frame_state* s);

// The unpacker operations of each format; null where the format has none here (H.264
// has its own unpacker).
const rtp_unpacker_ops* rtp_unpacker_ops_of(rtp_format format);

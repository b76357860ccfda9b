// H.264 RTP unpacker (RFC 6184): single NAL unit packets, STAP-A/B, MTAP16/24 and FU-A/B
// back into whole NAL units (without start codes), delivered through the handler's packet
// callback with the RTP timestamp and RTP_PAYLOAD_FLAG_PACKET_LOST when a packet was
// missing (sequence gap, malformed aggregation, lost or oversized fragment) since the
// previous delivery.
//
// Single and aggregated units are delivered as pointers into the packet; only fragments
// are copied, into a buffer that grows in large steps and never past kMaxNalUnit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zenfa/rtp/rtp_payload.h"

struct h264_unpacker {
  rtp_payload_handler handler;
  void* context;
  uint16_t lastSequence;
  uint8_t* buffer;  // reassembly of a fragmented NAL unit
  int size;
  int capacity;
  int flags;  // -1 until the first packet, then 0 or RTP_PAYLOAD_FLAG_PACKET_LOST
};

// A fragmented NAL unit larger than this is dropped and counted as loss: a sender that
// never sends an end fragment must not grow the buffer without bound.
constexpr size_t kMaxNalUnit = 8u << 20;

h264_unpacker* h264_unpacker_create(const rtp_payload_handler* handler, void* context);
void h264_unpacker_destroy(h264_unpacker* unpacker);
// 1 handled, 0 discarded, RTP_E_INVALID malformed, RTP_E_NO_MEMORY, RTP_E_TOO_LARGE.
int h264_unpacker_input(h264_unpacker* unpacker, const void* packet, int bytes);

extern const rtp_unpacker_ops h264_unpacker_ops;

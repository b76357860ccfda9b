/*
 * Rebuilds H.264 NAL units from RTP packets. h264_unpacker_input parses each packet, sets the loss
 * flag on a sequence gap, and dispatches by the NAL type in the first payload byte to Aggregation,
 * MultiTime, Fragment or a direct Deliver. Deliver hands one unit to the handler with the pending
 * flags, then clears the flags and the reassembly size, so a loss is reported once, on the next
 * delivered unit. Fragments collect in the unpacker's heap buffer across calls; all other units
 * are passed as pointers into the packet.
 */
#include "zenfa/rtp/h264_unpacker.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "zenfa/rtp/rtp_packet.h"

namespace {

constexpr uint8_t kStapA = 24, kStapB = 25, kMtap16 = 26, kMtap24 = 27, kFuA = 28, kFuB = 29;
constexpr size_t kGrowStep = 128001;

// Reads `n` big-endian bytes, at most 4: {0x01, 0x02} gives 258.
uint32_t BeN(const uint8_t* p, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

// Clearing size here also abandons any fragmented unit in progress when a single or aggregated
// unit arrives between its fragments.
void Deliver(h264_unpacker* u, const uint8_t* data, size_t bytes, uint32_t timestamp) {
  u->handler.packet(u->context, data, static_cast<int>(bytes), timestamp, u->flags);
  u->flags = 0;
  u->size = 0;
}

// Units already delivered from the same packet stay delivered; only the rest of the packet is
// dropped.
int Malformed(h264_unpacker* u) {
  u->flags = RTP_PAYLOAD_FLAG_PACKET_LOST;
  u->size = 0;
  return RTP_E_INVALID;
}

// STAP-A / STAP-B: units of a 16-bit size and the NAL unit, after `skip` header bytes.
int Aggregation(h264_unpacker* u, const uint8_t* p, size_t n, size_t skip, uint32_t timestamp) {
  // A first unit needs its 2 size bytes and at least one NAL byte.
  if (n < skip + 3) return 1;  // no room for a first unit
  size_t pos = skip;
  // One or two trailing bytes are ignored; a size of 0 delivers an empty unit.
  while (n - pos >= 3) {
    const size_t len = BeN(p + pos, 2);
    pos += 2;
    if (len > n - pos) return Malformed(u);
    Deliver(u, p + pos, len, timestamp);
    pos += len;
  }
  return 1;
}

// MTAP16 / MTAP24: a 16-bit decoding order base, then units of a 16-bit size that counts
// a 1-byte order difference, a timestamp offset of `tsBytes` bytes and the NAL unit.
int MultiTime(h264_unpacker* u, const uint8_t* p, size_t n, size_t tsBytes, uint32_t timestamp) {
  const size_t unitHead = 1 + tsBytes;  // order difference + offset
  // Type byte and 16-bit base (3 bytes), then the smallest unit: 2 size bytes, 1 order byte, the
  // offset and 1 NAL byte.
  if (n < 7 + tsBytes) return 1;
  size_t pos = 3;
  while (n - pos >= 4 + tsBytes) {
    const size_t len = BeN(p + pos, 2);
    pos += 2;
    // With MTAP16, a size of 5 leaves a NAL unit of 2 bytes.
    if (len < unitHead + 1 || len > n - pos) return Malformed(u);
    // The offset follows the order difference and is added to the packet timestamp, wrapping at 32
    // bits.
    const uint32_t offset = BeN(p + pos + 1, tsBytes);
    Deliver(u, p + pos + unitHead, len - unitHead, timestamp + offset);
    pos += len;
  }
  return 1;
}

int Fragment(h264_unpacker* u, const uint8_t* p, size_t n, size_t headerLength, uint32_t timestamp) {
  // FU-A has an indicator and an FU header (2 bytes); FU-B adds a 16-bit decoding order number (4
  // bytes).
  if (n < headerLength) return RTP_E_INVALID;
  const uint8_t indicator = p[0], fuHeader = p[1];
  const bool start = fuHeader & 0x80, end = fuHeader & 0x40;
  if (start) {
    const uint8_t type = fuHeader & 0x1F;
    if (type < 1 || type > 23) {
      // Nothing of this unit may stay behind for the next fragments to append to.
      u->size = 0;
      u->flags = RTP_PAYLOAD_FLAG_PACKET_LOST;
      return RTP_E_INVALID;
    }
    u->size = 0;
  } else if (u->size == 0) {
    u->flags = RTP_PAYLOAD_FLAG_PACKET_LOST;  // the start was lost or dropped
    return 0;
  }
  const size_t body = n - headerLength;
  // On a start, one byte is added for the rebuilt NAL header.
  const size_t need = static_cast<size_t>(u->size) + (start ? 1 : 0) + body;
  if (need > kMaxNalUnit) {
    u->size = 0;
    u->flags = RTP_PAYLOAD_FLAG_PACKET_LOST;
    return RTP_E_TOO_LARGE;
  }
  // The test uses >=, which keeps a spare byte. Starting from capacity 0 with need 1400, the
  // buffer grows to 129401 bytes.
  if (need >= static_cast<size_t>(u->capacity)) {
    size_t grown = need + kGrowStep;
    if (grown > kMaxNalUnit + 1) grown = kMaxNalUnit + 1;
    auto* b = static_cast<uint8_t*>(std::realloc(u->buffer, grown));
    if (!b) {
      u->size = 0;
      u->flags = RTP_PAYLOAD_FLAG_PACKET_LOST;
      return RTP_E_NO_MEMORY;
    }
    u->buffer = b;
    u->capacity = static_cast<int>(grown);
  }
  if (start) {
    // F and NRI come from the indicator and the type from the FU header: indicator 0x7C with FU
    // header 0x85 gives 0x65.
    u->buffer[0] = static_cast<uint8_t>((indicator & 0xE0) | (fuHeader & 0x1F));
    u->size = 1;
  }
  if (body > 0) std::memcpy(u->buffer + u->size, p + headerLength, body);
  u->size += static_cast<int>(body);
  if (end) Deliver(u, u->buffer, static_cast<size_t>(u->size), timestamp);
  return 1;
}

void* CreateOp(const rtp_payload_handler* handler, void* context) { return h264_unpacker_create(handler, context); }
void DestroyOp(void* state) { h264_unpacker_destroy(static_cast<h264_unpacker*>(state)); }
int InputOp(void* state, const void* packet, int bytes) {
  return h264_unpacker_input(static_cast<h264_unpacker*>(state), packet, bytes);
}

}  // namespace

const rtp_unpacker_ops h264_unpacker_ops = {CreateOp, DestroyOp, InputOp};

h264_unpacker* h264_unpacker_create(const rtp_payload_handler* handler, void* context) {
  if (!handler || !handler->packet) return nullptr;
  auto* u = new (std::nothrow) h264_unpacker{};
  if (!u) return nullptr;
  u->handler = *handler;
  u->context = context;
  // With -1, the first packet is never counted as a gap, whatever its sequence.
  u->flags = -1;
  return u;
}

void h264_unpacker_destroy(h264_unpacker* u) {
  if (!u) return;
  std::free(u->buffer);
  delete u;
}

int h264_unpacker_input(h264_unpacker* u, const void* data, int bytes) {
  rtp_packet pkt;
  if (!u || rtp_packet_parse(&pkt, data, bytes) != 0 || pkt.payloadLength < 1) return RTP_E_INVALID;
  const uint16_t seq = pkt.header.sequence;
  if (u->flags == -1) {
    u->flags = 0;
  } else if (seq != static_cast<uint16_t>(u->lastSequence + 1)) {
    u->flags = RTP_PAYLOAD_FLAG_PACKET_LOST;
    u->size = 0;  // a fragmented unit in progress cannot be completed
  }
  u->lastSequence = seq;

  const uint8_t* p = pkt.payload;
  const size_t n = static_cast<size_t>(pkt.payloadLength);
  const uint32_t ts = pkt.header.timestamp;
  const uint8_t type = p[0] & 0x1F;
  switch (type) {
    // Types 0 and 31 deliver nothing, so any pending loss flag waits for the next delivery.
    case 0:
    case 31:
      return 0;
    case kStapA:
      return Aggregation(u, p, n, 1, ts);
    case kStapB:
      return Aggregation(u, p, n, 3, ts);
    case kMtap16:
      return MultiTime(u, p, n, 2, ts);
    case kMtap24:
      return MultiTime(u, p, n, 3, ts);
    case kFuA:
      return Fragment(u, p, n, 2, ts);
    case kFuB:
      return Fragment(u, p, n, 4, ts);
    default:  // 1-23 and 30: one NAL unit
      Deliver(u, p, n, ts);
      return 1;
  }
}

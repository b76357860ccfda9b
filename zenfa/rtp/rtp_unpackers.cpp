/*
 * Reassembles RTP payloads of several formats into frames or access units and hands each one to
 * the caller's packet callback with a loss flag. Every format function shares one rtp_frame_state:
 * a growable buffer with its fill size, the last sequence number and timestamp, a dropping mode
 * and flags, where -1 means no packet has been seen yet. rtp_unpacker_ops_of returns a table whose
 * Input parses the RTP header and then calls the format function. Most formats call
 * rtp_frame_check first, which detects gaps and flushes a frame when the timestamp changes, and
 * then append payload bytes until a marker or start bit ends the frame.
 */
#include "zenfa/rtp/rtp_unpackers.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "bytes/ByteReader.h"

namespace {

// Headroom added beyond the needed size on each growth, so a frame built from many small packets
// does not realloc on every append.
constexpr int kGrowStep = 8000;
constexpr int kHevcGrowStep = 256002;

// Flags of -1 are reported as 0. After a delivery the loss bit is cleared, so only the first frame
// delivered after a loss carries it.
void Deliver(rtp_frame_state* s, const uint8_t* data, int bytes, uint32_t timestamp) {
  s->handler.packet(s->context, data, bytes, timestamp, s->flags < 0 ? 0 : s->flags);
  if (s->flags > 0) s->flags &= ~RTP_PAYLOAD_FLAG_PACKET_LOST;
}

// Discards the partial frame and sets the flags to the loss bit alone, which clears any other
// bits.
void MarkLost(rtp_frame_state* s) {
  s->size = 0;
  s->flags = RTP_PAYLOAD_FLAG_PACKET_LOST;
}

// Returns 0 when the capacity already suffices. Otherwise it reallocs to need plus step, capped at
// kMaxRtpFrame: a need of 100 with step 8000 gives a capacity of 8100. When realloc fails, the old
// buffer stays in s and the frame is marked lost.
int Grow(rtp_frame_state* s, size_t need, int step) {
  if (need <= size_t(s->capacity)) return 0;
  if (need > size_t(kMaxRtpFrame)) {
    MarkLost(s);
    return RTP_E_TOO_LARGE;
  }
  size_t grown = need + size_t(step);
  if (grown > size_t(kMaxRtpFrame)) grown = size_t(kMaxRtpFrame);
  auto* b = static_cast<uint8_t*>(std::realloc(s->buffer, grown));
  if (!b) {
    MarkLost(s);
    return RTP_E_NO_MEMORY;
  }
  s->buffer = b;
  s->capacity = int(grown);
  return 0;
}

}  // namespace

// Returns 1 when the packet should be processed and 0 when it should be skipped. The first packet
// only records the sequence number and timestamp. After a gap, the partial frame is discarded and
// later packets with the broken frame's timestamp are skipped until a new timestamp starts a fresh
// frame.
int rtp_frame_check(rtp_frame_state* s, const rtp_packet* pkt) {
  const uint16_t seq = pkt->header.sequence;
  const uint32_t ts = pkt->header.timestamp;
  if (s->flags == -1) {
    s->flags = 0;
    s->lastSequence = seq;
    s->timestamp = ts;
    return 1;
  }
  // The cast makes the comparison wrap, so 0 following 65535 counts as in order.
  if (seq != uint16_t(s->lastSequence + 1)) {
    s->size = 0;
    s->flags |= RTP_PAYLOAD_FLAG_PACKET_LOST;
    s->dropping = 1;
  }
  s->lastSequence = seq;
  if (s->dropping) {
    if (ts == s->timestamp) return 0;
    s->dropping = 0;
    s->timestamp = ts;
    return 1;
  }
  // A timestamp change ends the previous frame. That frame is delivered before the new one starts.
  if (ts != s->timestamp) {
    rtp_frame_flush(s);
    s->timestamp = ts;
  }
  return 1;
}

// An empty or negative length is a no-op. If growth fails, Grow has already marked the frame lost.
int rtp_frame_append(rtp_frame_state* s, const uint8_t* data, int bytes) {
  if (bytes <= 0) return 0;
  if (int r = Grow(s, size_t(s->size) + size_t(bytes), kGrowStep); r < 0) return r;
  std::memcpy(s->buffer + s->size, data, size_t(bytes));
  s->size += bytes;
  return 0;
}

void rtp_frame_flush(rtp_frame_state* s) {
  // With nothing to deliver the loss stays flagged, for the next frame to carry: a frame
  // dropped as malformed must not vanish without a trace.
  if (s->size > 0) Deliver(s, s->buffer, s->size, s->timestamp);
  s->size = 0;
}

namespace {

// ---- H.265 (RFC 7798) ------------------------------------------------------------------------
int Hevc(rtp_frame_state* s, const rtp_packet& pkt) {
  // Tracks sequence numbers itself instead of calling rtp_frame_check, so frames end only at the
  // units' own boundaries and never on a timestamp change.
  const uint16_t seq = pkt.header.sequence;
  if (s->flags == -1) {
    s->flags = 0;
  } else if (seq != uint16_t(s->lastSequence + 1)) {
    MarkLost(s);  // a fragmented unit in progress cannot be completed
  }
  s->lastSequence = seq;
  const uint8_t* p = pkt.payload;
  const size_t n = size_t(pkt.payloadLength);
  const uint32_t ts = pkt.header.timestamp;
  // At least the two-byte payload header plus one byte.
  if (n < 3) return RTP_E_INVALID;
  // The unit type is bits 1 to 6 of the first byte. Type 48 is aggregation and 49 is
  // fragmentation. Types 50 and above are skipped with 0.
  const uint8_t type = (p[0] >> 1) & 0x3F;
  if (type >= 50) return 0;
  if (type == 48) {  // aggregation packet
    ByteReader r(p, n);
    // Skips the payload header. With DON enabled, the first unit has a 2-byte field in front and
    // later units a 1-byte field, before each 16-bit length.
    r.Skip(2);
    bool first = true;
    while (r.Remaining() > 0) {
      r.Skip(s->hasDon ? (first ? 2 : 1) : 0);
      first = false;
      const size_t len = r.Be16();
      // Running out while reading a length ends the loop without error.
      if (!r.Ok()) break;
      const std::span<const uint8_t> unit = r.Bytes(len);
      if (len == 0 || !r.Ok()) {
        MarkLost(s);
        return RTP_E_INVALID;
      }
      Deliver(s, unit.data(), int(len), ts);
    }
    return 1;
  }
  if (type == 49) {  // fragmentation unit
    // The two-byte payload header, the FU header and, with DON, a two-byte DONL field.
    const size_t head = 3 + (s->hasDon ? 2 : 0);
    if (n < head) return RTP_E_INVALID;
    const uint8_t fu = p[2];
    const bool start = fu & 0x80, end = fu & 0x40;
    if (start) {
      s->size = 0;
    } else if (s->size == 0) {
      s->flags = RTP_PAYLOAD_FLAG_PACKET_LOST;  // the start was lost
      return 0;
    }
    const size_t body = n - head;
    // A start fragment also needs two bytes for the rebuilt unit header.
    const size_t need = size_t(s->size) + (start ? 2 : 0) + body;
    if (int r = Grow(s, need, kHevcGrowStep); r < 0) return r;
    // Example: payload byte 0 is 0x62 and the FU type is 19. Then (0x62 & 0x81) | (19 << 1) gives
    // 0x26.
    if (start) {
      // The unit's header: its type from the FU header, its layer and temporal ids from
      // the payload header (which copied them from the unit).
      s->buffer[0] = uint8_t((p[0] & 0x81) | ((fu & 0x3F) << 1));
      s->buffer[1] = p[1];
      s->size = 2;
    }
    if (body) std::memcpy(s->buffer + s->size, p + head, body);
    s->size += int(body);
    if (end) {
      Deliver(s, s->buffer, s->size, ts);
      s->size = 0;
    }
    return 1;
  }
  // A single unit packet is delivered as it stands.
  Deliver(s, p, int(n), ts);
  return 1;
}

// ---- MP4A-LATM (RFC 6416) --------------------------------------------------------------------
int Latm(rtp_frame_state* s, const rtp_packet& pkt) {
  // A new frame begins with a length run: each 0xFF byte adds 255 and the next byte ends the run,
  // so FF 10 gives 271. Elements that fit inside the packet are delivered at once. An element
  // ending exactly at the packet's end is buffered, and so is one that runs past it. Later packets
  // are appended whole until the marker or a timestamp change flushes.
  if (!rtp_frame_check(s, &pkt)) return 0;
  const uint8_t* p = pkt.payload;
  const int n = pkt.payloadLength;
  if (s->size == 0) {
    int pos = 0;
    while (pos < n) {
      int len = 0;
      while (pos < n && p[pos] == 0xFF) len += 255, ++pos;
      // The run of 0xFF bytes reached the end of the payload with no closing byte.
      if (pos >= n) {
        MarkLost(s);
        return RTP_E_INVALID;
      }
      len += p[pos++];
      const int avail = n - pos;
      if (len > avail) {
        // The rest of the frame follows in later packets; with the marker set there is no
        // rest, so the element is broken.
        if (pkt.header.marker) {
          MarkLost(s);
          return RTP_E_INVALID;
        }
        if (int r = rtp_frame_append(s, p + pos, avail); r < 0) return r;
        return 1;
      }
      if (pos + len == n) {
        if (int r = rtp_frame_append(s, p + pos, len); r < 0) return r;
        break;
      }
      Deliver(s, p + pos, len, pkt.header.timestamp);
      pos += len;
    }
  } else if (int r = rtp_frame_append(s, p, n); r < 0) {
    return r;
  }
  if (pkt.header.marker) rtp_frame_flush(s);
  return 1;
}

// ---- MP4V-ES (RFC 6416) ------------------------------------------------------------------------
int Mp4v(rtp_frame_state* s, const rtp_packet& pkt) {
  // The payload is appended whole. The marker or a timestamp change ends the frame.
  if (!rtp_frame_check(s, &pkt)) return 0;
  if (int r = rtp_frame_append(s, pkt.payload, pkt.payloadLength); r < 0) return r;
  if (pkt.header.marker) rtp_frame_flush(s);
  return 1;
}

// ---- MPEG-1/2 elementary streams (RFC 2250) ---------------------------------------------------
int MpegElementary(rtp_frame_state* s, const rtp_packet& pkt) {
  const int pt = pkt.header.payloadType;
  // Only payload types 14 and 32 are handled. Others are skipped with 0.
  if (pt != 14 && pt != 32) return 0;
  if (!rtp_frame_check(s, &pkt)) return 0;
  const uint8_t* p = pkt.payload;
  int n = pkt.payloadLength;
  // The 4-byte payload header. For type 32, bit 0x04 of the first byte announces a further 4
  // bytes.
  int skip = 4;
  if (n >= 1 && pt == 32 && (p[0] & 0x04)) skip += 4;  // MPEG-2 extension header
  if (n < skip) {
    s->flags |= RTP_PAYLOAD_FLAG_PACKET_LOST;
    return RTP_E_INVALID;
  }
  if (int r = rtp_frame_append(s, p + skip, n - skip); r < 0) return r;
  // For type 14 the marker is ignored, so audio frames end only on a timestamp change in
  // rtp_frame_check.
  if (pt == 32 && pkt.header.marker) rtp_frame_flush(s);
  return 1;
}

// ---- mpeg4-generic (RFC 3640) -------------------------------------------------------------------
int Mpeg4Generic(rtp_frame_state* s, const rtp_packet& pkt) {
  if (!rtp_frame_check(s, &pkt)) return 0;
  const uint8_t* p = pkt.payload;
  const int n = pkt.payloadLength;
  if (n < 2) {
    MarkLost(s);
    return RTP_E_INVALID;
  }
  ByteReader r(p, size_t(n));
  // AU-headers-length is counted in bits and each header is taken as 16 bits. 0x0010 gives one
  // header of two bytes.
  const int headerBits = r.Be16();
  const int headers = headerBits / 16;
  const int headerBytes = (headerBits + 7) / 8;
  if (headers < 1 || 2 + headerBytes > n) {
    MarkLost(s);
    return RTP_E_INVALID;
  }
  ByteReader sizes(r.Bytes(size_t(headerBytes)));
  if (headers == 1) {
    // The upper 13 bits hold the AU size. Header 0x0C80 gives 400.
    const int size = sizes.Be16() >> 3;
    // One AU, possibly a fragment of a larger one: collect up to the marker.
    const std::span<const uint8_t> part = r.Rest();
    const int take = int(part.size());
    // Collected bytes beyond the announced size make the packet invalid. A size of 0 skips this
    // check.
    if (s->size + take > size && size > 0) {
      MarkLost(s);
      return RTP_E_INVALID;
    }
    if (int e = rtp_frame_append(s, part.data(), take); e < 0) return e;
    if (pkt.header.marker) rtp_frame_flush(s);
    return 1;
  }
  // With several headers, each AU is delivered directly from the packet and nothing is buffered.
  for (int i = 0; i < headers; ++i) {
    const int size = sizes.Be16() >> 3;
    const std::span<const uint8_t> unit = r.Bytes(size_t(size));
    if (!r.Ok()) {  // an AU that runs past what arrived
      MarkLost(s);
      return RTP_E_INVALID;
    }
    Deliver(s, unit.data(), size, pkt.header.timestamp);
  }
  s->size = 0;
  return 1;
}

// ---- common frame (RFC 3551) --------------------------------------------------------------------
int Common(rtp_frame_state* s, const rtp_packet& pkt) {
  // Each packet's payload goes to the callback as it arrives, with flags 0 and no sequence check.
  s->handler.packet(s->context, pkt.payload, pkt.payloadLength, pkt.header.timestamp, 0);
  return 1;
}

// ---- MPEG-2 transport / program stream -----------------------------------------------------------
int Transport(rtp_frame_state* s, const rtp_packet& pkt) {
  // A marked packet clears the buffer and dropping mode, sets the flags to the loss bit and takes
  // its own sequence number and timestamp without rtp_frame_check. Its payload is then appended as
  // a new frame.
  if (pkt.header.marker) {
    s->size = 0;
    s->flags = RTP_PAYLOAD_FLAG_PACKET_LOST;
    s->dropping = 0;
    s->lastSequence = pkt.header.sequence;
    s->timestamp = pkt.header.timestamp;
  } else if (!rtp_frame_check(s, &pkt)) {
    return 0;
  }
  if (int r = rtp_frame_append(s, pkt.payload, pkt.payloadLength); r < 0) return r;
  return 1;
}

// ---- VP8 (RFC 7741) ---------------------------------------------------------------------------------
int Vp8(rtp_frame_state* s, const rtp_packet& pkt) {
  if (!rtp_frame_check(s, &pkt)) return 0;
  const uint8_t* p = pkt.payload;
  const int n = pkt.payloadLength;
  int pos = 1;
  if (n >= 1 && (p[0] & 0x80)) {  // extension byte
    // Forces pos past n, so the packet is rejected below.
    if (n < 2) pos = n + 1;
    else {
      const uint8_t x = p[1];
      pos = 2;
      if (x & 0x80) pos += (pos < n && (p[pos] & 0x80)) ? 2 : 1;  // picture id, 7 or 15 bits
      if (x & 0x40) pos += 1;                                     // TL0PICIDX
      if (x & 0x30) pos += 1;                                     // TID / KEYIDX
    }
  }
  if (n < 1 || pos > n) {
    MarkLost(s);
    return RTP_E_INVALID;
  }
  const bool startOfPartition = p[0] & 0x10;
  // The S bit with partition index 0 starts a new frame, so the previous one is flushed first.
  if (startOfPartition && (p[0] & 0x0F) == 0) rtp_frame_flush(s);
  if (int r = rtp_frame_append(s, p + pos, n - pos); r < 0) return r;
  if (pkt.header.marker) rtp_frame_flush(s);
  return 1;
}

// ---- VP9 -----------------------------------------------------------------------------------------------
int Vp9(rtp_frame_state* s, const rtp_packet& pkt) {
  if (!rtp_frame_check(s, &pkt)) return 0;
  const uint8_t* p = pkt.payload;
  const int n = pkt.payloadLength;
  auto broken = [&] {
    MarkLost(s);
    return RTP_E_INVALID;
  };
  if (n < 1) return broken();
  const uint8_t d = p[0];
  // The I, P, L, F, B and V bits of the payload descriptor. Each selects a field skipped below.
  const bool I = d & 0x80, P = d & 0x40, L = d & 0x20, F = d & 0x10, B = d & 0x08, V = d & 0x02;
  int pos = 1;
  if (I) {
    if (pos >= n) return broken();
    pos += (p[pos] & 0x80) ? 2 : 1;
  }
  if (L) pos += F ? 1 : 2;  // layer indices, and TL0PICIDX in non-flexible mode
  if (F && P) {
    // At most three reference bytes are skipped. The low bit of each says whether another follows.
    for (int k = 0; k < 3; ++k) {  // reference indices, each with a "more" bit
      if (pos >= n) return broken();
      if (!(p[pos++] & 0x01)) break;
    }
  }
  if (V) {
    if (pos >= n) return broken();
    const uint8_t ss = p[pos++];
    // The top three bits give the spatial layer count minus one, so 0x38 gives 2 layers, and with
    // bit 0x10 set it skips 8 size bytes.
    const int spatialLayers = (ss >> 5) + 1;
    if (ss & 0x10) pos += 4 * spatialLayers;  // widths and heights
    if (ss & 0x08) {
      if (pos >= n) return broken();
      const int groups = p[pos++];
      for (int g = 0; g < groups; ++g) {
        if (pos >= n) return broken();
        // Each group takes one byte, plus the reference count held in its bits 2 and 3.
        const int refs = (p[pos] >> 2) & 3;
        pos += 1 + refs;
      }
    }
  }
  // Several skips above are not bounded one by one, so the final position is checked here.
  if (pos > n) return broken();
  // The B bit begins a frame, so anything collected before it is flushed.
  if (B) rtp_frame_flush(s);
  if (int r = rtp_frame_append(s, p + pos, n - pos); r < 0) return r;
  if (pkt.header.marker) rtp_frame_flush(s);
  return 1;
}

// ---- operations ----------------------------------------------------------------------------------------
void* Create(const rtp_payload_handler* handler, void* context) {
  // A handler without a packet callback gives null. The state is value-initialized, and flags
  // start at -1 so the first packet only sets the sequence.
  if (!handler || !handler->packet) return nullptr;
  auto* s = new (std::nothrow) rtp_frame_state{};
  if (!s) return nullptr;
  s->handler = *handler;
  s->context = context;
  s->flags = -1;
  return s;
}

void Destroy(void* state) {
  auto* s = static_cast<rtp_frame_state*>(state);
  if (!s) return;
  // The buffer came from realloc, so it is released with free. Bytes still buffered are dropped
  // without a flush.
  std::free(s->buffer);
  delete s;
}

template <int (*Fn)(rtp_frame_state*, const rtp_packet&)>
int Input(void* state, const void* data, int bytes) {
  rtp_packet pkt;
  // A null state or a header that does not parse yields RTP_E_INVALID. Otherwise the format
  // function returns 1 when it used the packet, 0 when it skipped it, or a negative error.
  if (!state || rtp_packet_parse(&pkt, data, bytes) != 0) return RTP_E_INVALID;
  return Fn(static_cast<rtp_frame_state*>(state), pkt);
}

template <int (*Fn)(rtp_frame_state*, const rtp_packet&)>
constexpr rtp_unpacker_ops kOps = {Create, Destroy, Input<Fn>};

}  // namespace

const rtp_unpacker_ops* rtp_unpacker_ops_of(rtp_format format) {
  switch (format) {
    // H264 and any format not listed get null. MpegSystem and MpegTransport share one table.
    case rtp_format::H264: return nullptr;
    case rtp_format::H265: return &kOps<Hevc>;
    case rtp_format::Mp4vEs: return &kOps<Mp4v>;
    case rtp_format::Mp4aLatm: return &kOps<Latm>;
    case rtp_format::Mpeg4Generic: return &kOps<Mpeg4Generic>;
    case rtp_format::Vp8: return &kOps<Vp8>;
    case rtp_format::Vp9: return &kOps<Vp9>;
    case rtp_format::MpegSystem:
    case rtp_format::MpegTransport: return &kOps<Transport>;
    case rtp_format::MpegElementary: return &kOps<MpegElementary>;
    case rtp_format::CommonFrame: return &kOps<Common>;
  }
  return nullptr;
}

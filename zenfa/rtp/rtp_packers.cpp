#include "zenfa/rtp/rtp_packers.h"

#include <cstring>
#include <new>
#include <vector>

#include "zenfa/rtp/rtp_packet.h"

namespace {

constexpr int kHeader = 12;

struct Packer {
  rtp_format format;
  rtp_payload_handler handler;
  void* context;
  rtp_packet pkt;  // header of the next packet
  int size;        // maximum packet size
};

// Writes one packet of the header, a prefix of `prefixBytes` and `body`, hands it to the
// handler and advances the sequence number.
int Emit(Packer* p, const uint8_t* prefix, int prefixBytes, const uint8_t* body, int bodyBytes, bool marker) {
  const int total = kHeader + prefixBytes + bodyBytes;
  auto* buf = static_cast<uint8_t*>(p->handler.alloc(p->context, total));
  if (!buf) return RTP_E_NO_MEMORY;
  p->pkt.header.marker = marker ? 1 : 0;
  int n = rtp_packet_write_header(&p->pkt, buf, total);
  if (n != kHeader) {
    p->handler.free(p->context, buf);
    return -1;
  }
  if (prefixBytes) std::memcpy(buf + n, prefix, size_t(prefixBytes));
  if (bodyBytes) std::memcpy(buf + n + prefixBytes, body, size_t(bodyBytes));
  p->handler.packet(p->context, buf, total, p->pkt.header.timestamp, 0);
  p->handler.free(p->context, buf);
  p->pkt.header.sequence++;
  return 0;
}

// Cuts a frame into pieces of at most `room` bytes, each behind the prefix of
// `prefixBytes` that prefixOf(pos, last) gives for the piece starting at `pos`.
template <class PrefixOf>
int Pieces(Packer* p, int prefixBytes, PrefixOf prefixOf, const uint8_t* data, int bytes, int room,
           bool markerOnLast) {
  if (room <= 0) return RTP_E_TOO_LARGE;
  for (int pos = 0; pos < bytes;) {
    const int take = bytes - pos < room ? bytes - pos : room;
    const bool last = pos + take >= bytes;
    const uint8_t* prefix = prefixOf(pos, last);
    if (int r = Emit(p, prefix, prefixBytes, data + pos, take, markerOnLast && last); r < 0) return r;
    pos += take;
  }
  return 0;
}

// The same with one prefix for every piece.
int Pieces(Packer* p, const uint8_t* prefix, int prefixBytes, const uint8_t* data, int bytes, int room,
           bool markerOnLast) {
  return Pieces(p, prefixBytes, [prefix](int, bool) { return prefix; }, data, bytes, room, markerOnLast);
}

// ---- Annex-B ----------------------------------------------------------------------------
struct Nal {
  const uint8_t* data;
  int bytes;
};

// Splits an Annex-B stream at its start codes (00 00 01); trailing zero bytes of each unit
// (the first byte of a 4-byte start code, or padding) are dropped.
void SplitAnnexB(const uint8_t* s, int n, std::vector<Nal>& out) {
  out.clear();
  int i = 0, start = -1;
  while (i + 2 < n) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      if (start >= 0) {
        int end = i;
        while (end > start && s[end - 1] == 0) --end;
        if (end > start) out.push_back({s + start, end - start});
      }
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < 0) start = 0;  // no start code at all: the whole input is one unit
  int end = n;
  while (end > start && s[end - 1] == 0) --end;
  if (end > start) out.push_back({s + start, end - start});
}

// H.264 and H.265 share the walk: a unit that fits is one packet, a larger one is cut
// into fragmentation units. The marker bit ends the access unit, so only the last packet
// of the input carries it (a single-slice rule would mark every slice of a multi-slice
// picture and split it at the receiver).
int AccessUnit(Packer* p, const uint8_t* frame, int bytes, bool hevc) {
  thread_local std::vector<Nal> nals;
  SplitAnnexB(frame, bytes, nals);
  const int headerBytes = hevc ? 2 : 1;
  const int fuPrefix = hevc ? 3 : 2;
  const int room = p->size - kHeader - fuPrefix;
  if (room <= 0) return RTP_E_TOO_LARGE;
  for (size_t k = 0; k < nals.size(); ++k) {
    const Nal& u = nals[k];
    const bool lastUnit = k + 1 == nals.size();
    if (u.bytes + kHeader <= p->size) {
      if (int r = Emit(p, nullptr, 0, u.data, u.bytes, lastUnit); r < 0) return r;
      continue;
    }
    if (u.bytes <= headerBytes) continue;
    uint8_t prefix[3];
    uint8_t type;
    if (hevc) {
      type = (u.data[0] >> 1) & 0x3F;
      // The payload header keeps the unit's forbidden bit, layer id and temporal id.
      prefix[0] = uint8_t((u.data[0] & 0x81) | (49 << 1));
      prefix[1] = u.data[1];
    } else {
      type = u.data[0] & 0x1F;
      prefix[0] = uint8_t((u.data[0] & 0xE0) | 28);
    }
    const auto fragmentHeader = [&](int pos, bool last) {
      prefix[fuPrefix - 1] = uint8_t((pos == 0 ? 0x80 : 0) | (last ? 0x40 : 0) | type);
      return prefix;
    };
    if (int r = Pieces(p, fuPrefix, fragmentHeader, u.data + headerBytes, u.bytes - headerBytes, room, lastUnit); r < 0)
      return r;
  }
  return 0;
}

// ---- AAC ----------------------------------------------------------------------------------
// Length of a leading ADTS header: 7 bytes, 9 when it carries a CRC; 0 when there is none.
int AdtsHeaderLength(const uint8_t* s, int n) {
  if (n < 8 || s[0] != 0xFF || (s[1] & 0xF0) != 0xF0) return 0;
  const bool crc = (s[1] & 0x01) == 0;  // protection_absent clear
  const int len = crc ? 9 : 7;
  return n > len ? len : 0;
}

int Latm(Packer* p, const uint8_t* frame, int bytes) {
  const int adts = AdtsHeaderLength(frame, bytes);
  frame += adts;
  bytes -= adts;
  uint8_t lengthInfo[402];
  int info = 0;
  for (int left = bytes; left >= 255; left -= 255) {
    if (info >= 400) return RTP_E_TOO_LARGE;
    lengthInfo[info++] = 0xFF;
  }
  lengthInfo[info++] = uint8_t(bytes % 255);
  const int room = p->size - kHeader;
  if (info >= room) return RTP_E_TOO_LARGE;
  const int firstTake = bytes < room - info ? bytes : room - info;
  if (int r = Emit(p, lengthInfo, info, frame, firstTake, firstTake >= bytes); r < 0) return r;
  if (firstTake >= bytes) return 0;
  return Pieces(p, nullptr, 0, frame + firstTake, bytes - firstTake, room, true);
}

int Mpeg4Generic(Packer* p, const uint8_t* frame, int bytes) {
  const int adts = AdtsHeaderLength(frame, bytes);
  frame += adts;
  bytes -= adts;
  if (bytes >= (1 << 13)) return RTP_E_TOO_LARGE;  // the AU size has 13 bits
  // AU-headers-length 16 bits, one AU header: the whole AU's size and index 0.
  const uint8_t prefix[4] = {0x00, 0x10, uint8_t(bytes >> 5), uint8_t((bytes & 0x1F) << 3)};
  return Pieces(p, prefix, 4, frame, bytes, p->size - kHeader - 4, true);
}

// ---- MPEG-1/2 video (RFC 2250) ---------------------------------------------------------------
struct StartCode {
  int pos;
  uint8_t code;
};

int MpegVideo(Packer* p, const uint8_t* frame, int bytes) {
  // Start codes of the frame; packets begin at picture and slice start codes.
  thread_local std::vector<StartCode> codes;
  codes.clear();
  for (int i = 0; i + 3 < bytes; ++i)
    if (frame[i] == 0 && frame[i + 1] == 0 && frame[i + 2] == 1) codes.push_back({i, frame[i + 3]});
  // Picture header fields that every packet repeats.
  uint16_t temporalReference = 0;
  uint8_t pictureType = 0, fbv = 0, bfc = 0, ffv = 0, ffc = 0;
  for (const auto& c : codes) {
    if (c.code != 0x00 || c.pos + 8 > bytes) continue;
    const uint8_t* h = frame + c.pos + 4;
    temporalReference = uint16_t((h[0] << 2) | (h[1] >> 6));
    pictureType = (h[1] >> 3) & 7;
    // The vector fields of P and B pictures reach into the header's fifth byte, which a
    // frame cut short after four does not have: they stay 0 then.
    const bool vectorFields = c.pos + 9 <= bytes;
    if ((pictureType == 2 || pictureType == 3) && vectorFields) {  // P or B: forward vector fields
      ffv = (h[3] >> 2) & 1;
      ffc = uint8_t(((h[3] & 3) << 1) | (h[4] >> 7));
    }
    if (pictureType == 3 && vectorFields) {
      fbv = (h[4] >> 6) & 1;
      bfc = (h[4] >> 3) & 7;
    }
    break;
  }
  bool hasSequenceHeader = false;
  for (const auto& c : codes)
    if (c.code == 0xB3) hasSequenceHeader = true;
  // Cut points: the frame start, and every picture or slice start code after it.
  thread_local std::vector<int> cuts;
  cuts.clear();
  cuts.push_back(0);
  for (const auto& c : codes)
    if (c.pos > 0 && (c.code == 0x00 || (c.code >= 0x01 && c.code <= 0xAF))) cuts.push_back(c.pos);
  cuts.push_back(bytes);
  const int room = p->size - kHeader - 4;
  if (room <= 0) return RTP_E_TOO_LARGE;
  auto isSlice = [&](int pos) {
    return pos + 3 < bytes && frame[pos] == 0 && frame[pos + 1] == 0 && frame[pos + 2] == 1 && frame[pos + 3] >= 0x01 &&
           frame[pos + 3] <= 0xAF;
  };
  size_t k = 0;
  int pos = 0;
  bool firstPacket = true;
  while (pos < bytes) {
    // Take whole units while they fit; a unit larger than a packet is cut.
    int end = pos;
    while (k + 1 < cuts.size() && cuts[k + 1] - pos <= room) end = cuts[++k];
    bool fragment = false;
    if (end == pos) {
      end = pos + room < bytes ? pos + room : bytes;
      fragment = true;
      if (k + 1 < cuts.size() && end == cuts[k + 1]) {
        ++k;
        fragment = false;
      }
    }
    const bool begin = isSlice(pos) || (firstPacket && codes.size() > 0);
    const bool endOfSlice = !fragment || end == bytes;
    const uint8_t hdr[4] = {
        uint8_t((temporalReference >> 8) & 0x03),
        uint8_t(temporalReference & 0xFF),
        uint8_t(((firstPacket && hasSequenceHeader) ? 0x20 : 0) | (begin ? 0x10 : 0) | (endOfSlice ? 0x08 : 0) |
                (pictureType & 7)),
        uint8_t((fbv << 7) | (bfc << 4) | (ffv << 3) | ffc),
    };
    if (int r = Emit(p, hdr, 4, frame + pos, end - pos, end >= bytes); r < 0) return r;
    firstPacket = false;
    pos = end;
  }
  return 0;
}

int MpegAudio(Packer* p, const uint8_t* frame, int bytes) {
  uint8_t hdr[4] = {0, 0, 0, 0};  // the fragment's offset in the last two
  const auto header = [&](int pos, bool) {
    hdr[2] = uint8_t(pos >> 8);
    hdr[3] = uint8_t(pos & 0xFF);
    return hdr;
  };
  return Pieces(p, 4, header, frame, bytes, p->size - kHeader - 4, false);
}

int Vp8(Packer* p, const uint8_t* frame, int bytes) {
  uint8_t desc = 0;
  const auto descriptor = [&](int pos, bool) {
    desc = pos == 0 ? 0x10 : 0x00;
    return &desc;
  };
  return Pieces(p, 1, descriptor, frame, bytes, p->size - kHeader - 1, true);
}

int Vp9(Packer* p, const uint8_t* frame, int bytes) {
  uint8_t desc = 0;
  const auto descriptor = [&](int pos, bool last) {
    desc = uint8_t((pos == 0 ? 0x08 : 0) | (last ? 0x04 : 0));
    return &desc;
  };
  return Pieces(p, 1, descriptor, frame, bytes, p->size - kHeader - 1, true);
}

// ---- operations ------------------------------------------------------------------------------
template <rtp_format F>
void* Create(int size, uint8_t payloadType, uint16_t firstSequence, uint32_t ssrc, const rtp_payload_handler* handler,
             void* context) {
  if (!handler || !handler->alloc || !handler->free || !handler->packet || size <= kHeader + 4) return nullptr;
  if constexpr (F == rtp_format::MpegTransport) {
    // Whole 188-byte transport packets only.
    if (payloadType == 33) {
      const int packets = (size - kHeader) / 188;
      if (packets < 1) return nullptr;
      size = kHeader + packets * 188;
    }
  }
  auto* p = new (std::nothrow) Packer{};
  if (!p) return nullptr;
  p->format = F;
  p->handler = *handler;
  p->context = context;
  p->size = size;
  p->pkt.header.version = 2;
  p->pkt.header.payloadType = payloadType & 0x7F;
  p->pkt.header.sequence = firstSequence;
  p->pkt.header.ssrc = ssrc;
  return p;
}

void Destroy(void* state) { delete static_cast<Packer*>(state); }

void GetInfo(void* state, uint16_t* sequence, uint32_t* timestamp) {
  auto* p = static_cast<Packer*>(state);
  if (sequence) *sequence = p->pkt.header.sequence;
  if (timestamp) *timestamp = p->pkt.header.timestamp;
}

template <rtp_format F>
int InputOf(void* state, const void* data, int bytes, uint32_t timestamp) {
  auto* p = static_cast<Packer*>(state);
  if (!p || !data || bytes <= 0) return RTP_E_INVALID;
  p->pkt.header.timestamp = timestamp;
  const auto* frame = static_cast<const uint8_t*>(data);
  switch (F) {
    case rtp_format::H264: return AccessUnit(p, frame, bytes, false);
    case rtp_format::H265: return AccessUnit(p, frame, bytes, true);
    case rtp_format::Mp4aLatm: return Latm(p, frame, bytes);
    case rtp_format::Mpeg4Generic: return Mpeg4Generic(p, frame, bytes);
    case rtp_format::Mp4vEs: return Pieces(p, nullptr, 0, frame, bytes, p->size - kHeader, true);
    case rtp_format::MpegElementary:
      return p->pkt.header.payloadType == 32 ? MpegVideo(p, frame, bytes) : MpegAudio(p, frame, bytes);
    case rtp_format::Vp8: return Vp8(p, frame, bytes);
    case rtp_format::Vp9: return Vp9(p, frame, bytes);
    case rtp_format::CommonFrame:
    case rtp_format::MpegTransport:
    case rtp_format::MpegSystem: return Pieces(p, nullptr, 0, frame, bytes, p->size - kHeader, false);
  }
  return RTP_E_INVALID;
}

template <rtp_format F>
constexpr rtp_packer_ops kOps = {Create<F>, Destroy, GetInfo, InputOf<F>};

}  // namespace

const rtp_packer_ops* rtp_packer_ops_of(rtp_format format) {
  switch (format) {
    case rtp_format::H264: return &kOps<rtp_format::H264>;
    case rtp_format::H265: return &kOps<rtp_format::H265>;
    case rtp_format::Mp4vEs: return &kOps<rtp_format::Mp4vEs>;
    case rtp_format::Mp4aLatm: return &kOps<rtp_format::Mp4aLatm>;
    case rtp_format::Mpeg4Generic: return &kOps<rtp_format::Mpeg4Generic>;
    case rtp_format::Vp8: return &kOps<rtp_format::Vp8>;
    case rtp_format::Vp9: return &kOps<rtp_format::Vp9>;
    case rtp_format::MpegSystem: return &kOps<rtp_format::MpegSystem>;
    case rtp_format::MpegTransport: return &kOps<rtp_format::MpegTransport>;
    case rtp_format::MpegElementary: return &kOps<rtp_format::MpegElementary>;
    case rtp_format::CommonFrame: return &kOps<rtp_format::CommonFrame>;
  }
  return nullptr;
}

/*
 * Maps a payload type and encoding name to a payload format with its packer and unpacker
 * operations, and wraps those operations in the opaque rtp_packer and rtp_unpacker handles.
 * Creation first looks up the codec, then allocates the handle, then lets the format's create
 * build its state; a null state deletes the handle again. Later calls go through the codec stored
 * in the handle, so destroy and input use the same operations that built the state.
 */
#include "zenfa/rtp/rtp_payload.h"

#include <new>

#include "zenfa/rtp/h264_unpacker.h"
#include "zenfa/rtp/rtp_packers.h"
#include "zenfa/rtp/rtp_packet.h"
#include "zenfa/rtp/rtp_unpackers.h"

// The codec is kept so that destroy reaches the operations that created state. state is opaque
// here and belongs to those operations.
struct rtp_packer {
  rtp_codec codec;
  void* state;
};

struct rtp_unpacker {
  rtp_codec codec;
  void* state;
};

namespace {

struct NamedFormat {
  const char* name;
  rtp_format format;
};

// These names apply only to dynamic payload types (96 and above). Several names can share one
// format, as H265 and HEVC do.
constexpr NamedFormat kNamedFormats[] = {
    {"H264", rtp_format::H264},
    {"H265", rtp_format::H265},
    {"HEVC", rtp_format::H265},
    {"MP4V-ES", rtp_format::Mp4vEs},
    {"MP4A-LATM", rtp_format::Mp4aLatm},
    {"mpeg4-generic", rtp_format::Mpeg4Generic},
    {"VP8", rtp_format::Vp8},
    {"VP9", rtp_format::Vp9},
    {"MP2P", rtp_format::MpegSystem},
    {"MP1S", rtp_format::MpegSystem},
    {"opus", rtp_format::CommonFrame},
    {"G726-16", rtp_format::CommonFrame},
    {"G726-24", rtp_format::CommonFrame},
    {"G726-32", rtp_format::CommonFrame},
    {"G726-40", rtp_format::CommonFrame},
    {"G7221", rtp_format::CommonFrame},
};

// Encoding names compare without regard to ASCII case.
bool SameName(const char* a, const char* b) {
  // Both strings are walked together: the first difference returns false, and reaching the
  // terminating NUL in both at once returns true. Only a to z are folded, so "h264" matches
  // "H264".
  for (;; ++a, ++b) {
    char x = *a, y = *b;
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
    if (x == 0) return true;
  }
}

rtp_codec CodecOf(rtp_format format) {
  rtp_codec c{format, rtp_packer_ops_of(format), rtp_unpacker_ops_of(format)};
  // For H.264 the unpacker is always h264_unpacker_ops, whatever the unpacker table returns for
  // that format.
  if (format == rtp_format::H264) c.unpacker = &h264_unpacker_ops;
  return c;
}

}  // namespace

int rtp_codec_lookup(int payloadType, const char* name, rtp_codec* out) {
  if (!out) return -1;
  // A name is looked at only for dynamic types. A static type goes by its number alone, and a
  // dynamic type with no name falls to the switch's default and fails. An unknown name also fails.
  if (name && payloadType >= 96) {
    for (const NamedFormat& f : kNamedFormats) {
      if (SameName(name, f.name)) {
        *out = CodecOf(f.format);
        return 0;
      }
    }
    return -1;
  }
  // Static payload types with a fixed format; every other static number is unknown here.
  switch (payloadType) {
    case 0:
    case 8:
    case 9:
    case 18:
      *out = CodecOf(rtp_format::CommonFrame);
      return 0;
    case 14:
    case 32:
      *out = CodecOf(rtp_format::MpegElementary);
      return 0;
    case 33:
      *out = CodecOf(rtp_format::MpegTransport);
      return 0;
    default:
      return -1;
  }
}

rtp_packer* rtp_packer_create(int payloadType, const char* name, uint16_t firstSequence, uint32_t ssrc,
                              const rtp_payload_handler* handler, void* context) {
  rtp_codec codec;
  // Fails when this build has no packer for the format. The maximum packet size is read now, so
  // later rtp_packet_size_set calls leave this packer as it is.
  if (rtp_codec_lookup(payloadType, name, &codec) != 0 || !codec.packer || !codec.packer->create) return nullptr;
  auto* p = new (std::nothrow) rtp_packer{codec, nullptr};
  if (!p) return nullptr;
  p->state = codec.packer->create(rtp_packet_size_get(), static_cast<uint8_t>(payloadType), firstSequence, ssrc,
                                  handler, context);
  if (!p->state) {
    delete p;
    return nullptr;
  }
  return p;
}

void rtp_packer_destroy(rtp_packer* p) {
  if (!p) return;
  p->codec.packer->destroy(p->state);
  delete p;
}

rtp_unpacker* rtp_unpacker_create(int payloadType, const char* name, const rtp_payload_handler* handler,
                                  void* context) {
  rtp_codec codec;
  if (rtp_codec_lookup(payloadType, name, &codec) != 0 || !codec.unpacker || !codec.unpacker->create) return nullptr;
  auto* u = new (std::nothrow) rtp_unpacker{codec, nullptr};
  if (!u) return nullptr;
  u->state = codec.unpacker->create(handler, context);
  if (!u->state) {
    delete u;
    return nullptr;
  }
  return u;
}

void rtp_unpacker_destroy(rtp_unpacker* u) {
  if (!u) return;
  u->codec.unpacker->destroy(u->state);
  delete u;
}

void rtp_unpacker_input(rtp_unpacker* u, const void* packet, int bytes) {
  // The unpacker's 1, 0 or negative result is dropped. A null handle is ignored.
  if (u) u->codec.unpacker->input(u->state, packet, bytes);
}

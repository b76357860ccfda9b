// RTP payload layer: packers turn media frames into RTP packets, unpackers turn RTP
// packets back into frames, chosen by payload type and encoding name (rtp_codec_lookup).
// Self-contained: no logging, no threads; one packer or unpacker is fed from one thread
// at a time. Errors are negative numbers (RTP_E_*).
#pragma once

#include <cstdint>

enum : int {
  RTP_E_INVALID = -22,   // malformed input
  RTP_E_NO_MEMORY = -12,
  RTP_E_TOO_LARGE = -7,
};

// Flags of the packet callback of an unpacker.
enum : int { RTP_PAYLOAD_FLAG_PACKET_LOST = 1 };  // a packet was missing before this frame

// Given by the user of a packer or unpacker; `packet` receives one finished packet
// (packers) or one finished frame or NAL unit (unpackers). alloc and free serve packers.
struct rtp_payload_handler {
  void* (*alloc)(void* context, int bytes);
  void (*free)(void* context, void* buffer);
  int (*packet)(void* context, const void* data, int bytes, uint32_t timestamp, int flags);
};

struct rtp_packer_ops {
  void* (*create)(int maxPacketSize, uint8_t payloadType, uint16_t firstSequence, uint32_t ssrc,
                  const rtp_payload_handler* handler, void* context);
  void (*destroy)(void* state);
  void (*get_info)(void* state, uint16_t* sequence, uint32_t* timestamp);
  int (*input)(void* state, const void* frame, int bytes, uint32_t timestamp);
};

struct rtp_unpacker_ops {
  void* (*create)(const rtp_payload_handler* handler, void* context);
  void (*destroy)(void* state);
  // 1 handled, 0 discarded, or a negative error.
  int (*input)(void* state, const void* packet, int bytes);
};

// The payload formats of the codec table.
enum class rtp_format {
  H264,            // RFC 6184
  H265,            // RFC 7798
  Mp4vEs,          // RFC 6416
  Mp4aLatm,        // RFC 6416
  Mpeg4Generic,    // RFC 3640
  Vp8,             // RFC 7741
  Vp9,
  MpegSystem,      // MPEG-2 program / MPEG-1 system stream, RFC 2250
  MpegTransport,   // MPEG-2 transport stream, RFC 2250
  MpegElementary,  // MPEG-1/2 audio and video elementary streams, RFC 2250
  CommonFrame,     // one frame per packet, RFC 3551
};

// A format with its operations. A format whose packer or unpacker this build does not
// carry has null there, and creating one fails.
struct rtp_codec {
  rtp_format format;
  const rtp_packer_ops* packer;
  const rtp_unpacker_ops* unpacker;
};

// 0 and *out filled, or -1 for an unknown payload type / name.
int rtp_codec_lookup(int payloadType, const char* encodingName, rtp_codec* out);

struct rtp_packer;
struct rtp_unpacker;

rtp_packer* rtp_packer_create(int payloadType, const char* encodingName, uint16_t firstSequence, uint32_t ssrc,
                              const rtp_payload_handler* handler, void* context);
void rtp_packer_destroy(rtp_packer* packer);
rtp_unpacker* rtp_unpacker_create(int payloadType, const char* encodingName, const rtp_payload_handler* handler,
                                  void* context);
void rtp_unpacker_destroy(rtp_unpacker* unpacker);
// Feeds one RTP packet; the unpacker's own result is not passed on.
void rtp_unpacker_input(rtp_unpacker* unpacker, const void* packet, int bytes);

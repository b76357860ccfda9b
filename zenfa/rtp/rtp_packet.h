// RTP packet codec (RFC 3550): the parsed form of one packet, its parser and writers,
// and the process-wide maximum packet size the packers use.
//
// The parser reads from (data, bytes) only after checking that the bytes are there; the
// parsed packet points into the caller's buffer. No locks, no allocation.
#pragma once

#include <cstddef>
#include <cstdint>

struct rtp_header {
  uint8_t version;     // 2 bits
  uint8_t padding;     // 1 bit
  uint8_t extension;   // 1 bit
  uint8_t csrcCount;   // 4 bits
  uint8_t marker;      // 1 bit
  uint8_t payloadType; // 7 bits
  uint16_t sequence;
  uint32_t timestamp;
  uint32_t ssrc;
};

struct rtp_packet {
  rtp_header header;
  uint32_t csrc[15];
  uint16_t extensionProfile;
  int extensionLength;             // bytes (4 x the length field)
  const uint8_t* extension;        // into the packet, extensionLength bytes
  const uint8_t* payload;          // into the packet
  int payloadLength;
};

// 0, or -1 when the bytes are not a well-formed version 2 packet.
int rtp_packet_parse(rtp_packet* packet, const void* data, int bytes);
// Header length written, or -1 (version not 2, extension length not a multiple of 4,
// or too little room).
int rtp_packet_write_header(const rtp_packet* packet, void* buffer, int size);
// Header plus payload length written, or -1.
int rtp_packet_write(const rtp_packet* packet, void* buffer, int size);

// The maximum packet size of new packers: 1434 by default, never below 564.
int rtp_packet_size_set(int bytes);
int rtp_packet_size_get();

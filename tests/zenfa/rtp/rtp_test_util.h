// Builds RTP packets for the payload-layer tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

using Bytes = std::vector<uint8_t>;

// Fields of one packet; a zero or false field adds nothing and leaves its header bit clear, and
// csrcs must stay below 16 because it fills the low four bits of the first byte.
struct RtpSpec {
  uint16_t seq = 0;
  uint32_t ts = 0;
  Bytes payload;
  bool marker = false;
  // Counts every padding byte, the last one included: 3 appends 0, 0, 3.
  uint8_t padding = 0;       // padding bytes appended (count in the last one)
  uint16_t extWords = 0;     // header extension of this many 32-bit words
  uint8_t csrcs = 0;
};

// Builds the packet in order: the fixed header with payload type 96 and fixed SSRC bytes, csrcs
// CSRCs whose bytes count 0, 1, 2…, the optional extension filled with 0xEE, the payload, then the
// padding.
inline Bytes BuildRtp(const RtpSpec& s) {
  Bytes b;
  // 0x80 sets version 2; 0x20 marks padding, 0x10 an extension.
  b.push_back(static_cast<uint8_t>(0x80 | (s.padding ? 0x20 : 0) | (s.extWords ? 0x10 : 0) | s.csrcs));
  b.push_back(static_cast<uint8_t>((s.marker ? 0x80 : 0) | 96));
  b.push_back(static_cast<uint8_t>(s.seq >> 8));
  b.push_back(static_cast<uint8_t>(s.seq));
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(s.ts >> (8 * i)));
  for (uint8_t v : {0x12, 0x34, 0x56, 0x78}) b.push_back(v);
  for (int i = 0; i < s.csrcs * 4; ++i) b.push_back(static_cast<uint8_t>(i));
  if (s.extWords) {
    for (uint8_t v : {0xBE, 0xDE}) b.push_back(v);
    b.push_back(static_cast<uint8_t>(s.extWords >> 8));
    b.push_back(static_cast<uint8_t>(s.extWords));
    for (int i = 0; i < s.extWords * 4; ++i) b.push_back(0xEE);
  }
  b.insert(b.end(), s.payload.begin(), s.payload.end());
  if (s.padding) {
    // Zeros first, so the count lands in the last byte, where a receiver reads how much to strip.
    for (int i = 0; i + 1 < s.padding; ++i) b.push_back(0);
    b.push_back(s.padding);
  }
  return b;
}

// Bytes of the connection server's wire formats, built for tests.
#pragma once

#include "zenfa/airplay/http_framing.h"

#include <cstdint>
#include <string>

namespace wire_bytes {

// An interleaved frame: "$", channel, u16 big-endian length, data.
inline std::string Frame(int channel, const std::string& data) {
  return std::string{'$', char(channel), char(data.size() >> 8), char(data.size() & 0xFF)} + data;
}

// A mirroring header: u32 little-endian size, type, and a rest the server does not read.
inline std::string MirrorHeader(uint32_t size, uint8_t type) {
  std::string h(MIRROR_HEADER_SIZE, '\x5A');
  for (int i = 0; i < 4; ++i) h[size_t(i)] = char(size >> (8 * i));
  h[4] = char(type);
  return h;
}

// Bytes that differ by position and seed, so a shifted or mixed-up copy shows.
inline std::string Pattern(size_t size, int seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = char((i * 131 + size_t(seed) * 7) ^ (i >> 9));
  return s;
}

}  // namespace wire_bytes

// Reading the first SPS and PPS of an avcC decoder configuration record (ISO/IEC
// 14496-15): version byte 1, then at byte 5 the SPS count, at 6 the first SPS's 16-bit
// length and the SPS, then the PPS count, the first PPS's 16-bit length and the PPS.
#pragma once

#include <cstddef>
#include <cstdint>

struct AvcParameterSets {
  const uint8_t* sps;
  size_t spsLength;
  const uint8_t* pps;
  size_t ppsLength;
};

// True when the record holds at least one non-empty SPS and one non-empty PPS that lie
// wholly inside its n bytes.
inline bool ReadAvcConfig(const uint8_t* x, size_t n, AvcParameterSets* out) {
  if (!x || n < 12 || x[0] != 1 || (x[5] & 31) == 0) return false;
  const size_t s = static_cast<size_t>(x[6] << 8 | x[7]);
  if (s == 0 || s + 11 > n) return false;
  if (x[8 + s] == 0) return false;  // PPS count
  const size_t p = static_cast<size_t>(x[s + 9] << 8 | x[s + 10]);
  if (p == 0 || p > n - s - 11) return false;
  *out = {x + 8, s, x + s + 11, p};
  return true;
}

// Annex-B data begins with a 3- or 4-byte start code.
inline bool StartsWithStartCode(const uint8_t* x, size_t n) {
  return n >= 4 && x[0] == 0 && x[1] == 0 && (x[2] == 1 || (x[2] == 0 && x[3] == 1));
}

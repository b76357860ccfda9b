// Builds H.264 sequence parameter sets bit by bit (ITU-T H.264 clause 7.3.2.1.1) for
// tests that need fields no encoder writes: extreme scaling lists, huge sizes, crafted
// codes.
#pragma once

#include <cstdint>
#include <vector>

namespace h264_bits {

class BitWriter {
 public:
  void Bit(uint32_t b) {
    cur_ = static_cast<uint8_t>(cur_ << 1 | (b & 1));
    if (++n_ == 8) {
      bytes_.push_back(cur_);
      cur_ = 0;
      n_ = 0;
    }
  }
  void Bits(uint64_t v, int count) {
    for (int i = count - 1; i >= 0; --i) Bit(static_cast<uint32_t>(v >> i) & 1);
  }
  void Ue(uint64_t v) {
    const uint64_t x = v + 1;
    int len = 0;
    while ((x >> len) > 1) ++len;
    Bits(0, len);
    Bits(x, len + 1);
  }
  void Se(int64_t v) { Ue(v > 0 ? static_cast<uint64_t>(2 * v - 1) : static_cast<uint64_t>(-2 * v)); }
  // rbsp_trailing_bits, then the bytes.
  std::vector<uint8_t> Finish() {
    Bit(1);
    while (n_ != 0) Bit(0);
    return bytes_;
  }

 private:
  std::vector<uint8_t> bytes_;
  uint8_t cur_ = 0;
  int n_ = 0;
};

struct Sps {
  int profile = 100;
  int level = 40;
  int spsId = 0;
  int chromaFormat = 1;
  bool scalingLists = false;     // every list present, with extreme deltas
  int pocType = 0;
  int pocCycle = 0;
  uint64_t widthMbsMinus1 = 19;  // 320
  uint64_t heightMapUnitsMinus1 = 14;
  bool frameMbsOnly = true;
  bool crop = false;
  uint64_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
};

inline bool HighProfile(int p) {
  for (int h : {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135})
    if (p == h) return true;
  return false;
}

// The SPS as a NAL unit (header byte 0x67, emulation prevention applied), no start code.
inline std::vector<uint8_t> BuildSps(const Sps& s) {
  BitWriter w;
  w.Bits(static_cast<uint64_t>(s.profile), 8);
  w.Bits(0, 8);
  w.Bits(static_cast<uint64_t>(s.level), 8);
  w.Ue(static_cast<uint64_t>(s.spsId));
  if (HighProfile(s.profile)) {
    w.Ue(static_cast<uint64_t>(s.chromaFormat));
    if (s.chromaFormat == 3) w.Bit(0);
    w.Ue(0);
    w.Ue(0);
    w.Bit(0);
    w.Bit(s.scalingLists);
    if (s.scalingLists) {
      const int lists = s.chromaFormat == 3 ? 12 : 8;
      for (int i = 0; i < lists; ++i) {
        w.Bit(1);
        // Steps of +127 / -128, the longest codes the lists allow, never landing on 0
        // (which would end the list early).
        int last = 8;
        for (int j = 0, size = i < 6 ? 16 : 64; j < size; ++j) {
          int delta = j % 2 ? -128 : 127;
          if ((last + delta + 256) % 256 == 0) delta = delta == 127 ? -128 : 127;
          w.Se(delta);
          last = (last + delta + 256) % 256;
        }
      }
    }
  }
  w.Ue(0);  // log2_max_frame_num_minus4
  w.Ue(static_cast<uint64_t>(s.pocType));
  if (s.pocType == 0) {
    w.Ue(2);
  } else if (s.pocType == 1) {
    w.Bit(0);
    w.Se(-3);
    w.Se(5);
    w.Ue(static_cast<uint64_t>(s.pocCycle));
    for (int i = 0; i < s.pocCycle; ++i) w.Se(i - 1);
  }
  w.Ue(1);  // max_num_ref_frames
  w.Bit(0);
  w.Ue(s.widthMbsMinus1);
  w.Ue(s.heightMapUnitsMinus1);
  w.Bit(s.frameMbsOnly);
  if (!s.frameMbsOnly) w.Bit(0);
  w.Bit(1);  // direct_8x8_inference_flag
  w.Bit(s.crop);
  if (s.crop) {
    w.Ue(s.cropLeft);
    w.Ue(s.cropRight);
    w.Ue(s.cropTop);
    w.Ue(s.cropBottom);
  }
  w.Bit(0);  // vui_parameters_present_flag
  const std::vector<uint8_t> rbsp = w.Finish();
  std::vector<uint8_t> nal = {0x67};
  int zeros = 0;
  for (uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      nal.push_back(3);
      zeros = 0;
    }
    nal.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return nal;
}

}  // namespace h264_bits

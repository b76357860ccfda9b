// ParseSpsSize and SpsAboveBound: the picture size from the first H.264 sequence parameter
// set of an avcC record or of Annex-B data (ITU-T H.264 clause 7.3.2.1.1, read up to the
// frame cropping). Every value is outside input: sizes are computed in 64 bits and capped, and
// every read checks what remains.
#include <cstdint>
#include <cstring>

#include "zenfa/display/channel/MediaChannel.h"

namespace {

// Room for the fields up to the cropping of any valid SPS: twelve scaling lists of
// extreme deltas alone take about 1,020 bytes, so a smaller buffer would refuse real ones.
constexpr size_t kRbspMax = 1536;
constexpr int64_t kMaxSide = 16384;

class BitReader {
 public:
  BitReader(const uint8_t* data, size_t bytes) : data_(data), bits_(bytes * 8) {}
  bool ok() const { return ok_; }

  uint32_t Bit() {
    if (pos_ >= bits_) {
      ok_ = false;
      return 0;
    }
    uint32_t b = (data_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1;
    ++pos_;
    return b;
  }
  uint64_t Bits(int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 1 | Bit();
    return v;
  }
  // Unsigned Exp-Golomb; 32 or more leading zeros fail.
  uint64_t Ue() {
    int zeros = 0;
    while (ok_ && Bit() == 0) {
      if (++zeros >= 32) {
        ok_ = false;
        return 0;
      }
    }
    if (!ok_) return 0;
    return ((uint64_t{1} << zeros) - 1) + Bits(zeros);
  }
  int64_t Se() {
    uint64_t k = Ue();
    return (k & 1) ? static_cast<int64_t>((k + 1) / 2) : -static_cast<int64_t>(k / 2);
  }

 private:
  const uint8_t* data_;
  size_t bits_;
  size_t pos_ = 0;
  bool ok_ = true;
};

void SkipScalingList(BitReader& r, int size) {
  int64_t last = 8, next = 8;
  for (int j = 0; j < size && r.ok(); ++j) {
    if (next != 0) {
      int64_t delta = r.Se();
      next = ((last + delta) % 256 + 256) % 256;
    }
    last = next == 0 ? last : next;
  }
}

bool IsHighProfile(uint64_t profile) {
  switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83:
    case 86: case 118: case 128: case 138: case 139: case 134: case 135:
      return true;
    default:
      return false;
  }
}

// Locates the SPS NAL unit (header byte included) in B.
bool FindSps(const uint8_t* b, size_t n, const uint8_t** sps, size_t* spsLen) {
  if (n >= 9 && b[0] == 1) {  // avcC record
    const size_t s = static_cast<size_t>(b[6] << 8 | b[7]);
    if (s < 4 || s + 8 > n || (b[5] & 31) == 0 || (b[8] & 31) != 7) return false;
    *sps = b + 8;
    *spsLen = s;
    return true;
  }
  for (size_t i = 0; i + 5 <= n; ++i) {
    if (b[i] != 0 || b[i + 1] != 0) continue;
    size_t start;
    if (b[i + 2] == 1 && (b[i + 3] & 31) == 7) {
      start = i + 3;
    } else if (b[i + 2] == 0 && b[i + 3] == 1 && (b[i + 4] & 31) == 7) {
      start = i + 4;
    } else {
      continue;
    }
    size_t end = n;
    if (n - start > 5) {
      for (size_t j = start + 1; j + 3 <= n; ++j) {
        if (b[j] == 0 && b[j + 1] == 0 && (b[j + 2] == 1 || (b[j + 2] == 0 && j + 3 < n && b[j + 3] == 1))) {
          end = j;
          break;
        }
      }
    }
    *sps = b + start;
    *spsLen = end - start;
    return true;
  }
  return false;
}

// The sizes an SPS gives: the picture after cropping and the coded picture the decoder
// allocates, both in 64 bits as read (a side may run to billions).
struct SpsSizes {
  int64_t width = 0, height = 0;
  int64_t codedWidth = 0, codedHeight = 0;
};

bool ReadSpsSizes(const uint8_t* data, uint32_t length, SpsSizes* out) {
  if (!data || length < 5) return false;
  const uint8_t* sps;
  size_t spsLen;
  if (!FindSps(data, length, &sps, &spsLen) || spsLen < 2) return false;

  uint8_t rbsp[kRbspMax];
  size_t n = 0;
  int zeros = 0;
  for (size_t i = 1; i < spsLen && n < kRbspMax; ++i) {
    if (zeros >= 2 && sps[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = sps[i] == 0 ? zeros + 1 : 0;
    rbsp[n++] = sps[i];
  }

  BitReader r(rbsp, n);
  const uint64_t profile = r.Bits(8);
  r.Bits(16);  // constraint flags, level_idc
  r.Ue();      // seq_parameter_set_id
  uint64_t chromaFormat = 1;
  if (IsHighProfile(profile)) {
    chromaFormat = r.Ue();
    if (chromaFormat == 3) r.Bit();  // separate_colour_plane_flag
    r.Ue();                          // bit_depth_luma_minus8
    r.Ue();                          // bit_depth_chroma_minus8
    r.Bit();                         // qpprime_y_zero_transform_bypass_flag
    if (r.Bit()) {                   // seq_scaling_matrix_present_flag
      const int lists = chromaFormat == 3 ? 12 : 8;
      for (int i = 0; i < lists && r.ok(); ++i)
        if (r.Bit()) SkipScalingList(r, i < 6 ? 16 : 64);
    }
  }
  r.Ue();  // log2_max_frame_num_minus4
  const uint64_t pocType = r.Ue();
  if (pocType == 0) {
    r.Ue();  // log2_max_pic_order_cnt_lsb_minus4
  } else if (pocType == 1) {
    r.Bit();  // delta_pic_order_always_zero_flag
    r.Se();   // offset_for_non_ref_pic
    r.Se();   // offset_for_top_to_bottom_field
    const uint64_t cycle = r.Ue();
    for (uint64_t i = 0; i < cycle && r.ok(); ++i) r.Se();
  }
  r.Ue();   // max_num_ref_frames
  r.Bit();  // gaps_in_frame_num_value_allowed_flag
  const int64_t widthMbs = static_cast<int64_t>(r.Ue()) + 1;
  const int64_t heightMapUnits = static_cast<int64_t>(r.Ue()) + 1;
  const int64_t frameMbsOnly = r.Bit();
  if (!frameMbsOnly) r.Bit();  // mb_adaptive_frame_field_flag
  r.Bit();                     // direct_8x8_inference_flag
  int64_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
  if (r.Bit()) {
    cropLeft = static_cast<int64_t>(r.Ue());
    cropRight = static_cast<int64_t>(r.Ue());
    cropTop = static_cast<int64_t>(r.Ue());
    cropBottom = static_cast<int64_t>(r.Ue());
  }
  if (!r.ok()) return false;

  const int64_t cropX = (chromaFormat == 1 || chromaFormat == 2) ? 2 : 1;
  const int64_t cropY = chromaFormat == 1 ? (2 - frameMbsOnly) * 2 : (2 - frameMbsOnly);
  out->codedWidth = 16 * widthMbs;
  out->codedHeight = 16 * (2 - frameMbsOnly) * heightMapUnits;
  out->width = out->codedWidth - cropX * (cropLeft + cropRight);
  out->height = out->codedHeight - cropY * (cropTop + cropBottom);
  return true;
}

}  // namespace

bool ParseSpsSize(const uint8_t* data, uint32_t length, int* width, int* height) {
  SpsSizes s;
  if (!ReadSpsSizes(data, length, &s)) return false;
  if (s.width <= 0 || s.height < 1 || s.width > kMaxSide || s.height > kMaxSide) return false;
  *width = static_cast<int>(s.width);
  *height = static_cast<int>(s.height);
  return true;
}

bool SpsAboveBound(const uint8_t* data, uint32_t length, int64_t* width, int64_t* height) {
  SpsSizes s;
  if (!ReadSpsSizes(data, length, &s)) return false;
  // The coded size: what the decoder allocates, whatever the cropping leaves to show.
  *width = s.codedWidth;
  *height = s.codedHeight;
  return s.codedWidth > kMaxVideoSide || s.codedHeight > kMaxVideoSide;
}

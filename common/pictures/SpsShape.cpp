// Reading an H.264 sequence parameter set up to its bitstream restriction (ITU-T H.264
// clauses 7.3.2.1.1 and E.1.1). See SpsShape.h.
#include "SpsShape.h"

namespace pictures {
namespace {

// Room for the fields up to the usability information of any valid SPS: twelve scaling
// lists of extreme deltas alone take about 1,020 bytes, so a smaller buffer would refuse
// real ones.
constexpr size_t kRbspMax = 1600;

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

void SkipHrdParameters(BitReader& r) {
  const uint64_t count = r.Ue() + 1;  // cpb_cnt_minus1
  if (count > 32) {
    r.Bits(64 * 64);  // no valid SPS has more than 32: fail the read
    return;
  }
  r.Bits(8);  // bit_rate_scale, cpb_size_scale
  for (uint64_t i = 0; i < count && r.ok(); ++i) {
    r.Ue();   // bit_rate_value_minus1
    r.Ue();   // cpb_size_value_minus1
    r.Bit();  // cbr_flag
  }
  r.Bits(20);  // four delay and offset lengths of 5 bits
}

// The usability information up to its bitstream restriction; leaves the shape's reorder
// fields at -1 when it has none or does not read whole.
void ReadVui(BitReader& r, SpsShape* out) {
  if (!r.Bit()) return;      // vui_parameters_present_flag
  if (r.Bit()) {             // aspect_ratio_info_present_flag
    if (r.Bits(8) == 255) r.Bits(32);  // extended sample aspect ratio
  }
  if (r.Bit()) r.Bit();      // overscan_info_present_flag, overscan_appropriate_flag
  if (r.Bit()) {             // video_signal_type_present_flag
    r.Bits(4);               // video_format, video_full_range_flag
    if (r.Bit()) r.Bits(24); // colour description
  }
  if (r.Bit()) {             // chroma_loc_info_present_flag
    r.Ue();
    r.Ue();
  }
  if (r.Bit()) r.Bits(65);   // timing info: two 32-bit values and a flag
  const bool nalHrd = r.Bit();
  if (nalHrd) SkipHrdParameters(r);
  const bool vclHrd = r.Bit();
  if (vclHrd) SkipHrdParameters(r);
  if (nalHrd || vclHrd) r.Bit();  // low_delay_hrd_flag
  r.Bit();                        // pic_struct_present_flag
  if (!r.Bit()) return;           // bitstream_restriction_flag
  r.Bit();                        // motion_vectors_over_pic_boundaries_flag
  r.Ue();                         // max_bytes_per_pic_denom
  r.Ue();                         // max_bits_per_mb_denom
  r.Ue();                         // log2_max_mv_length_horizontal
  r.Ue();                         // log2_max_mv_length_vertical
  const int64_t reorder = static_cast<int64_t>(r.Ue());
  const int64_t buffering = static_cast<int64_t>(r.Ue());
  if (!r.ok()) return;
  out->reorderFrames = reorder;
  out->decFrameBuffering = buffering;
}

}  // namespace

bool ReadSpsUnit(const uint8_t* sps, size_t spsLen, SpsShape* out) {
  if (!sps || spsLen < 2) return false;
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
  SpsShape s;
  const uint64_t profile = r.Bits(8);
  r.Bits(8);  // constraint flags
  s.levelIdc = static_cast<int32_t>(r.Bits(8));
  r.Ue();  // seq_parameter_set_id
  uint64_t chromaFormat = 1, lumaDepth = 8, chromaDepth = 8;
  if (IsHighProfile(profile)) {
    chromaFormat = r.Ue();
    if (chromaFormat == 3) r.Bit();  // separate_colour_plane_flag
    lumaDepth = r.Ue() + 8;
    chromaDepth = r.Ue() + 8;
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
  s.refFrames = static_cast<int64_t>(r.Ue());  // max_num_ref_frames
  r.Bit();                                     // gaps_in_frame_num_value_allowed_flag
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
  s.codedWidth = 16 * widthMbs;
  s.codedHeight = 16 * (2 - frameMbsOnly) * heightMapUnits;
  s.width = s.codedWidth - cropX * (cropLeft + cropRight);
  s.height = s.codedHeight - cropY * (cropTop + cropBottom);
  // Values past what the syntax allows still give a shape, the largest the decoder could
  // be asked to hold; the caller judges it.
  s.chromaFormat = chromaFormat > 3 ? 3 : static_cast<int32_t>(chromaFormat);
  const uint64_t depth = lumaDepth > chromaDepth ? lumaDepth : chromaDepth;
  s.bitDepth = depth > 16 ? 16 : static_cast<int32_t>(depth);
  ReadVui(r, &s);
  *out = s;
  return true;
}

bool ReadSpsShape(const uint8_t* data, size_t length, SpsShape* out) {
  if (!data || length < 5) return false;
  const uint8_t* sps;
  size_t spsLen;
  if (!FindSps(data, length, &sps, &spsLen)) return false;
  return ReadSpsUnit(sps, spsLen, out);
}

}  // namespace pictures

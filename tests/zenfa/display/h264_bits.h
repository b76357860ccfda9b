// Builds H.264 sequence parameter sets bit by bit (ITU-T H.264 clause 7.3.2.1.1) for
// tests that need fields no encoder writes: extreme scaling lists, huge sizes, crafted
// codes; and the few bytes of a hostile stream around them (a PPS, a grey IDR picture,
// P pictures that skip every macroblock).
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
  int pocLsbBits = 6;  // of pic_order_cnt_lsb, for type 0
  int pocCycle = 0;
  uint64_t widthMbsMinus1 = 19;  // 320
  uint64_t heightMapUnitsMinus1 = 14;
  bool frameMbsOnly = true;
  bool crop = false;
  uint64_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
  int refs = 1;      // max_num_ref_frames
  int bitDepth = 8;  // luma and chroma
  // A sample aspect ratio in the usability information when both are set (nothing else
  // in it); no usability information otherwise.
  int sarWidth = 0, sarHeight = 0;
};

// A NAL unit of the header byte and the RBSP, emulation prevention applied.
inline std::vector<uint8_t> Nal(uint8_t header, const std::vector<uint8_t>& rbsp) {
  std::vector<uint8_t> nal = {header};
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
    w.Ue(static_cast<uint64_t>(s.bitDepth - 8));
    w.Ue(static_cast<uint64_t>(s.bitDepth - 8));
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
    w.Ue(static_cast<uint64_t>(s.pocLsbBits - 4));
  } else if (s.pocType == 1) {
    w.Bit(0);
    w.Se(-3);
    w.Se(5);
    w.Ue(static_cast<uint64_t>(s.pocCycle));
    for (int i = 0; i < s.pocCycle; ++i) w.Se(i - 1);
  }
  w.Ue(static_cast<uint64_t>(s.refs));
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
  const bool sar = s.sarWidth > 0 && s.sarHeight > 0;
  w.Bit(sar);  // vui_parameters_present_flag
  if (sar) {
    w.Bit(1);  // aspect_ratio_info_present_flag
    w.Bits(255, 8);  // Extended_SAR
    w.Bits(static_cast<uint64_t>(s.sarWidth), 16);
    w.Bits(static_cast<uint64_t>(s.sarHeight), 16);
    w.Bits(0, 8);  // no overscan, signal type, chroma location, timing, HRD, picture
                   // structure or bitstream restriction
  }
  return Nal(0x67, w.Finish());
}

// A CAVLC PPS for SPS 0: one reference index, no weighting, no deblocking control.
inline std::vector<uint8_t> BuildPps() {
  BitWriter w;
  w.Ue(0);  // pic_parameter_set_id
  w.Ue(0);  // seq_parameter_set_id
  w.Bit(0);  // entropy_coding_mode_flag
  w.Bit(0);  // bottom_field_pic_order_in_frame_present_flag
  w.Ue(0);  // num_slice_groups_minus1
  w.Ue(0);  // num_ref_idx_l0_default_active_minus1
  w.Ue(0);  // num_ref_idx_l1_default_active_minus1
  w.Bit(0);  // weighted_pred_flag
  w.Bits(0, 2);  // weighted_bipred_idc
  w.Se(0);  // pic_init_qp_minus26
  w.Se(0);  // pic_init_qs_minus26
  w.Se(0);  // chroma_qp_index_offset
  w.Bit(0);  // deblocking_filter_control_present_flag
  w.Bit(0);  // constrained_intra_pred_flag
  w.Bit(0);  // redundant_pic_cnt_present_flag
  return Nal(0x68, w.Finish());
}

// The pictures of the SPS above (frame_num of 4 bits, picture order count of 6), every
// one a reference. `macroblocks`: the picture's count; `cut`: keep at most that many
// bytes of the NAL unit (a hostile sender's cut IDR), 0 for all.
//
// A grey IDR picture: every macroblock Intra 16x16 DC prediction without residual.
inline std::vector<uint8_t> BuildIdr(const Sps& s, uint64_t macroblocks, size_t cut = 0) {
  BitWriter w;
  w.Ue(0);  // first_mb_in_slice
  w.Ue(7);  // slice_type: I, every slice of the picture
  w.Ue(0);  // pic_parameter_set_id
  w.Bits(0, 4);  // frame_num
  w.Ue(0);  // idr_pic_id
  w.Bits(0, s.pocLsbBits);  // pic_order_cnt_lsb
  w.Bit(0);  // no_output_of_prior_pics_flag
  w.Bit(0);  // long_term_reference_flag
  w.Se(0);  // slice_qp_delta
  // Each macroblock takes at least a byte: a cut picture needs no more than `cut` of them.
  if (cut && macroblocks > cut) macroblocks = cut;
  for (uint64_t i = 0; i < macroblocks; ++i) {
    w.Ue(3);  // mb_type I_16x16_2_0_0: DC prediction, no coded blocks
    if (s.chromaFormat == 1 || s.chromaFormat == 2) w.Ue(0);  // intra_chroma_pred_mode: DC
    w.Se(0);  // mb_qp_delta
    // The DC levels of luma (and of both chroma planes in 4:4:4): no coefficients.
    for (int plane = 0; plane < (s.chromaFormat == 3 ? 3 : 1); ++plane) w.Bit(1);
  }
  std::vector<uint8_t> nal = Nal(0x65, w.Finish());
  if (cut && nal.size() > cut) nal.resize(cut);
  return nal;
}

// A P picture that skips every macroblock: a copy of the last, in a few bytes, of the
// frame number and picture order count given (their low 4 and `pocLsbBits` bits), a
// reference or not.
inline std::vector<uint8_t> BuildSkippedPicture(uint64_t macroblocks, int frameNum, int pocLsb, bool reference,
                                                int pocLsbBits = 6) {
  BitWriter w;
  w.Ue(0);  // first_mb_in_slice
  w.Ue(5);  // slice_type: P, every slice of the picture
  w.Ue(0);  // pic_parameter_set_id
  w.Bits(static_cast<uint64_t>(frameNum) & 15, 4);  // frame_num
  w.Bits(static_cast<uint64_t>(pocLsb) & ((uint64_t{1} << pocLsbBits) - 1), pocLsbBits);  // pic_order_cnt_lsb
  w.Bit(0);  // num_ref_idx_active_override_flag
  w.Bit(0);  // ref_pic_list_modification_flag_l0
  if (reference) w.Bit(0);  // adaptive_ref_pic_marking_mode_flag
  w.Se(0);  // slice_qp_delta
  w.Ue(macroblocks);  // mb_skip_run: the whole picture
  return Nal(reference ? 0x41 : 0x01, w.Finish());
}

// The same, a reference shown in decoding order: `index` counts the pictures after the
// IDR from 1.
inline std::vector<uint8_t> BuildSkippedP(uint64_t macroblocks, int index) {
  return BuildSkippedPicture(macroblocks, index, 2 * index, true);
}

// Start codes before each NAL unit.
inline std::vector<uint8_t> AnnexB(const std::vector<std::vector<uint8_t>>& nals) {
  std::vector<uint8_t> out;
  for (const auto& n : nals) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

// 4-byte big-endian lengths before each NAL unit: an AVCC access unit.
inline std::vector<uint8_t> Avcc(const std::vector<std::vector<uint8_t>>& nals) {
  std::vector<uint8_t> out;
  for (const auto& n : nals) {
    const size_t l = n.size();
    out.insert(out.end(), {uint8_t(l >> 24), uint8_t(l >> 16), uint8_t(l >> 8), uint8_t(l)});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

// An avcC record holding one SPS and one PPS.
inline std::vector<uint8_t> AvcConfig(const std::vector<uint8_t>& sps, const std::vector<uint8_t>& pps) {
  std::vector<uint8_t> out = {1, sps.size() > 1 ? sps[1] : uint8_t(100), 0, sps.size() > 3 ? sps[3] : uint8_t(40),
                              0xFF, 0xE1, uint8_t(sps.size() >> 8), uint8_t(sps.size())};
  out.insert(out.end(), sps.begin(), sps.end());
  out.insert(out.end(), {1, uint8_t(pps.size() >> 8), uint8_t(pps.size())});
  out.insert(out.end(), pps.begin(), pps.end());
  return out;
}

}  // namespace h264_bits

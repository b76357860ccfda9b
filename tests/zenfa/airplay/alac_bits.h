// ALAC frames written bit by bit, as no encoder writes them: a frame header, a channel's
// prediction parameters, residuals sent as escapes. For the decoder's tests and for
// senders of frames the decoder cannot play.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace alac_bits {

class BitWriter {
 public:
  void Put(uint32_t v, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      if (used_ % 8 == 0) bytes_.push_back(0);
      if ((v >> i) & 1) bytes_.back() |= uint8_t(0x80 >> (used_ % 8));
      ++used_;
    }
  }
  std::vector<uint8_t> Finish() {
    Put(7, 3);  // end of frame
    return bytes_;
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t used_ = 0;
};

inline void Header(BitWriter& w, int tag, bool has_count, uint32_t count, int extra_bytes, bool verbatim) {
  w.Put(uint32_t(tag), 3);
  w.Put(0, 4 + 12);
  w.Put(has_count, 1);
  w.Put(uint32_t(extra_bytes), 2);
  w.Put(verbatim, 1);
  if (has_count) w.Put(count, 32);
}

inline void ChannelParams(BitWriter& w, int mode, int shift, const std::vector<int16_t>& coefs, int count = -1) {
  w.Put(uint32_t(mode), 4);
  w.Put(uint32_t(shift), 4);
  w.Put(4, 3);  // Rice modifier
  w.Put(uint32_t(count < 0 ? int(coefs.size()) : count), 5);
  for (int16_t c : coefs) w.Put(uint16_t(c), 16);
}

// A residual sent as an escape (nine one bits and the raw coded value), which every state of
// the adaptive coder reads the same way.
inline void Escaped(BitWriter& w, int32_t residual, int width) {
  uint32_t coded = residual >= 0 ? uint32_t(residual) * 2 : uint32_t(-residual) * 2 - 1;
  w.Put(0x1FF, 9);
  w.Put(coded, width);
}

// A 16-bit mono frame of 4 samples whose channel asks for prediction mode 1, which the
// decoder does not play: silence, and a line on standard error.
inline std::vector<uint8_t> UnknownPredictionModeFrame() {
  BitWriter w;
  Header(w, 0, true, 4, 0, false);
  w.Put(0, 16);  // mix shift and weight
  ChannelParams(w, 1, 0, {});
  for (int32_t r : {100, 50, -30, 60}) Escaped(w, r, 16);
  return w.Finish();
}

}  // namespace alac_bits

#include "zenfa/airplay/alac_decoder.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "bytes/ByteReader.h"

namespace {

// Element tags of a frame; only the first two are decoded.
constexpr uint32_t kTagSingleChannel = 0;
constexpr uint32_t kTagChannelPair = 1;

// Constants of the adaptive Golomb-Rice coder.
constexpr uint32_t kHistoryShift = 9;        // history is kept in 1/512 units
constexpr uint32_t kZeroRunHistory = 128;    // history below this starts a run of zeros
constexpr uint32_t kEscapePrefix = 9;        // this many one bits escape to a raw value
constexpr uint32_t kRunLengthBits = 16;      // raw width of an escaped zero-run length
constexpr uint32_t kHistoryClampValue = 0xFFFF;
constexpr uint32_t kLongestZeroRun = 65535;  // a run this long is not followed by the +1 bias

// Big-endian bit reader over one frame. Reads past the end see zero bits and never touch
// memory outside the frame; the caller checks Overran() before trusting what it decoded.
class BitReader {
 public:
  BitReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  // The next bits at the top of a 64-bit word; at least 57 of them are valid.
  uint64_t Peek() const {
    size_t byte = pos_ >> 3;
    uint64_t v;
    if (byte + 8 <= size_) {
      std::memcpy(&v, data_ + byte, 8);
      v = __builtin_bswap64(v);
    } else {
      v = 0;
      for (size_t i = 0; i < 8; ++i) v = (v << 8) | (byte + i < size_ ? data_[byte + i] : 0u);
    }
    return v << (pos_ & 7);
  }

  // 0 to 32 bits, unsigned.
  uint32_t Read(uint32_t bits) {
    if (bits == 0) return 0;
    uint32_t v = static_cast<uint32_t>(Peek() >> (64 - bits));
    pos_ += bits;
    return v;
  }

  void Skip(size_t bits) { pos_ += bits; }
  bool Overran() const { return pos_ > size_ * 8; }

  // One value of the adaptive coder: a run of one bits; kEscapePrefix of them escape to a
  // raw value of `raw_bits`; otherwise k further bits refine it (a refinement below 2 gives
  // its last bit back to the stream).
  uint32_t ReadRice(uint32_t m, uint32_t k, uint32_t raw_bits) {
    uint64_t w = Peek();
    uint64_t inverted = ~w;
    uint32_t prefix = inverted ? static_cast<uint32_t>(__builtin_clzll(inverted)) : 64;
    if (prefix >= kEscapePrefix) {
      pos_ += kEscapePrefix + raw_bits;
      return static_cast<uint32_t>((w << kEscapePrefix) >> (64 - raw_bits));
    }
    uint32_t extra = k ? static_cast<uint32_t>((w << (prefix + 1)) >> (64 - k)) : 0;
    if (extra >= 2) {
      pos_ += prefix + 1 + k;
      return prefix * m + extra - 1;
    }
    pos_ += prefix + k;
    return prefix * m;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Sign-extends the low `bits` bits of v.
inline int32_t SignExtend(uint32_t v, uint32_t bits) {
  uint32_t shift = 32 - bits;
  return static_cast<int32_t>(v << shift) >> shift;
}

inline int32_t Sign(int32_t v) { return (v > 0) - (v < 0); }

struct RiceParams {
  uint32_t history_mult;  // pb x Rice modifier / 4
  uint32_t initial_history;
  uint32_t k_limit;
};

// Decodes n residuals of `sample_bits` width. False when a zero run reaches past the frame.
bool DecodeResiduals(BitReader& in, int32_t* out, uint32_t n, uint32_t sample_bits, const RiceParams& p) {
  const uint32_t k_limit = p.k_limit;
  const uint32_t k_mask = k_limit >= 32 ? 0xFFFFFFFFu : (1u << k_limit) - 1;
  const uint32_t pb = p.history_mult;
  uint32_t history = p.initial_history;
  uint32_t bias = 0;  // 1 right after a zero run shorter than kLongestZeroRun
  uint32_t c = 0;
  while (c < n) {
    uint32_t k = 31 - static_cast<uint32_t>(__builtin_clz((history >> kHistoryShift) + 3));
    if (k > k_limit) k = k_limit;
    uint32_t value = in.ReadRice((1u << k) - 1, k, sample_bits);
    uint32_t coded = value + bias;
    uint32_t magnitude = (coded >> 1) + (coded & 1);
    out[c++] = static_cast<int32_t>((coded & 1) ? 0u - magnitude : magnitude);
    history = pb * coded + history - ((pb * history) >> kHistoryShift);
    if (value > kHistoryClampValue) history = kHistoryClampValue;
    bias = 0;
    if (history < kZeroRunHistory && c < n) {
      uint32_t leading = history ? static_cast<uint32_t>(__builtin_clz(history)) : 32;
      uint32_t k_run = leading - 24 + ((history + 16) >> 6);
      uint32_t run = in.ReadRice(((1u << k_run) - 1) & k_mask, k_run, kRunLengthBits);
      if (run > n - c) return false;
      std::memset(out + c, 0, size_t{run} * sizeof(int32_t));
      c += run;
      bias = run < kLongestZeroRun ? 1 : 0;
      history = 0;
    }
  }
  return true;
}

// The adaptive FIR predictor: rebuilds n samples of `sample_bits` width from residuals with
// `count` coefficients (adapted in place) and quantisation shift `shift`. A count of 31 is a
// plain running sum, 0 copies the residuals.
template <int kFixedCount>
void PredictFixedOrAny(const int32_t* res, int32_t* out, uint32_t n, int16_t* coefs, int any_count,
                       uint32_t sample_bits, uint32_t shift) {
  const int count = kFixedCount ? kFixedCount : any_count;
  const uint32_t half = shift ? 1u << (shift - 1) : 0;
  const uint32_t lead = static_cast<uint32_t>(count) + 1;
  for (uint32_t j = 1; j < lead && j < n; ++j)
    out[j] = SignExtend(static_cast<uint32_t>(res[j]) + static_cast<uint32_t>(out[j - 1]), sample_bits);
  int32_t a[32];
  for (int k = 0; k < count; ++k) a[k] = coefs[k];
  for (uint32_t j = lead; j < n; ++j) {
    const int32_t top = out[j - lead];
    const int32_t* recent = out + j - 1;  // recent[-k] pairs with coefficient k
    int32_t diff[32];
    uint32_t sum = 0;
    for (int k = 0; k < count; ++k) {
      diff[k] = static_cast<int32_t>(static_cast<uint32_t>(top) - static_cast<uint32_t>(recent[-k]));
      sum -= static_cast<uint32_t>(a[k]) * static_cast<uint32_t>(diff[k]);
    }
    const int32_t residual = res[j];
    const int32_t predicted = static_cast<int32_t>(sum + half) >> shift;
    out[j] = SignExtend(static_cast<uint32_t>(residual) + static_cast<uint32_t>(top) + static_cast<uint32_t>(predicted),
                        sample_bits);
    // Move the coefficients toward the sign of the error, oldest tap first, until the part
    // of the error they explain is used up.
    int32_t left = residual;
    if (residual > 0) {
      for (int k = count - 1; k >= 0; --k) {
        const int32_t d = diff[k];
        const int32_t s = Sign(d);
        a[k] -= s;
        const uint32_t magnitude = s >= 0 ? static_cast<uint32_t>(d) : 0u - static_cast<uint32_t>(d);
        const int32_t step = static_cast<int32_t>(magnitude) >> shift;
        left = static_cast<int32_t>(static_cast<uint32_t>(left) -
                                    static_cast<uint32_t>(count - k) * static_cast<uint32_t>(step));
        if (left <= 0) break;
      }
    } else if (residual < 0) {
      for (int k = count - 1; k >= 0; --k) {
        const int32_t d = diff[k];
        const int32_t s = Sign(d);
        a[k] += s;
        const uint32_t magnitude = s >= 0 ? static_cast<uint32_t>(d) : 0u - static_cast<uint32_t>(d);
        const int32_t step = static_cast<int32_t>(0u - magnitude) >> shift;
        left = static_cast<int32_t>(static_cast<uint32_t>(left) -
                                    static_cast<uint32_t>(count - k) * static_cast<uint32_t>(step));
        if (left >= 0) break;
      }
    }
  }
  for (int k = 0; k < count; ++k) coefs[k] = static_cast<int16_t>(a[k]);
}

void Predict(const int32_t* res, int32_t* out, uint32_t n, int16_t* coefs, int count, uint32_t sample_bits,
             uint32_t shift) {
  out[0] = res[0];
  if (count == 0) {
    std::memcpy(out + 1, res + 1, size_t{n - 1} * sizeof(int32_t));
    return;
  }
  if (count == 31) {
    int32_t prev = out[0];
    for (uint32_t j = 1; j < n; ++j) {
      prev = SignExtend(static_cast<uint32_t>(res[j]) + static_cast<uint32_t>(prev), sample_bits);
      out[j] = prev;
    }
    return;
  }
  // Encoders pick 4 and 8 taps most; fixed counts let the compiler unroll them.
  switch (count) {
    case 4: PredictFixedOrAny<4>(res, out, n, coefs, count, sample_bits, shift); break;
    case 8: PredictFixedOrAny<8>(res, out, n, coefs, count, sample_bits, shift); break;
    default: PredictFixedOrAny<0>(res, out, n, coefs, count, sample_bits, shift); break;
  }
}

inline void Put16(uint8_t* p, int32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

inline void Put24(uint8_t* p, int32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
}

// Puts back the low bytes that were sent uncoded beside the coded high part.
inline int32_t Widen(int32_t v, uint32_t low, uint32_t low_bits) {
  return static_cast<int32_t>((static_cast<uint32_t>(v) << low_bits) | low);
}

template <int kBytes>
void WriteOutput(const alac_decoder* d, uint8_t* out, uint32_t n, int pair, int mix_shift, int mix_weight,
                 uint32_t low_bits) {
  const size_t stride = size_t{kBytes} * static_cast<size_t>(d->channels);
  const int32_t* a = d->samples[0];
  const int32_t* b = d->samples[1];
  const uint32_t* low_a = d->low_bytes[0];
  const uint32_t* low_b = d->low_bytes[1];
  auto put = [](uint8_t* p, int32_t v) {
    if constexpr (kBytes == 2) Put16(p, v); else Put24(p, v);
  };
  if (!pair) {
    for (uint32_t i = 0; i < n; ++i) {
      uint8_t* p = out + i * stride;
      put(p, low_bits ? Widen(a[i], low_a[i], low_bits) : a[i]);
      // A mono element on a stereo decoder: the second slot is silent, never stale memory.
      if (d->channels == 2) put(p + kBytes, 0);
    }
    return;
  }
  const int shift = mix_shift > 63 ? 63 : mix_shift;
  for (uint32_t i = 0; i < n; ++i) {
    int32_t left = a[i];
    int32_t right = b[i];
    if (mix_weight != 0) {
      right = static_cast<int32_t>(static_cast<int64_t>(a[i]) - ((int64_t{b[i]} * mix_weight) >> shift));
      left = static_cast<int32_t>(static_cast<uint32_t>(right) + static_cast<uint32_t>(b[i]));
    }
    if (low_bits) {
      left = Widen(left, low_a[i], low_bits);
      right = Widen(right, low_b[i], low_bits);
    }
    uint8_t* p = out + i * stride;
    put(p, left);
    put(p + kBytes, right);
  }
}

void FreeBuffers(alac_decoder* d) {
  for (int ch = 0; ch < 2; ++ch) {
    delete[] d->residuals[ch];
    delete[] d->samples[ch];
    delete[] d->low_bytes[ch];
    d->residuals[ch] = nullptr;
    d->samples[ch] = nullptr;
    d->low_bytes[ch] = nullptr;
  }
}

// Only streams this decoder can write in the layout it reports: the output sample size must
// be the stream's depth, or the reported size and the bytes written would disagree.
bool IsPlayable(const alac_decoder* d) {
  const bool depth_ok = (d->bit_depth == 16 || d->bit_depth == 24) && d->sample_size == d->bit_depth;
  const bool channels_ok = (d->num_channels == 1 || d->num_channels == 2) && (d->channels == 1 || d->channels == 2);
  return depth_ok && channels_ok && d->frame_length >= 1 && d->frame_length <= kAlacMaxFrameLength;
}

}  // namespace

alac_decoder* alac_decoder_create(int sample_size, int channels) {
  auto* d = new (std::nothrow) alac_decoder;
  if (!d) return nullptr;
  d->sample_size = sample_size;
  d->channels = channels;
  d->bytes_per_frame = (sample_size / 8) * channels;
  return d;
}

bool alac_decoder_alloc_buffers(alac_decoder* d) {
  FreeBuffers(d);
  d->configured = false;
  if (!IsPlayable(d)) return false;
  const size_t n = d->frame_length;
  for (int ch = 0; ch < 2; ++ch) {
    d->residuals[ch] = new (std::nothrow) int32_t[n]();
    d->samples[ch] = new (std::nothrow) int32_t[n]();
    d->low_bytes[ch] = new (std::nothrow) uint32_t[n]();
    if (!d->residuals[ch] || !d->samples[ch] || !d->low_bytes[ch]) {
      FreeBuffers(d);
      return false;
    }
  }
  d->configured = true;
  return true;
}

void alac_decoder_configure(alac_decoder* d, const uint8_t* record, size_t length) {
  if (!d) return;
  d->configured = false;
  if (!record || length < kAlacConfigBytes) return;
  ByteReader r(record, length);
  d->frame_length = r.Be32();
  d->compatible_version = r.U8();
  d->bit_depth = r.U8();
  d->history_mult = r.U8();
  d->initial_history = r.U8();
  d->k_limit = r.U8();
  d->num_channels = r.U8();
  d->max_run = r.Be16();
  d->max_frame_bytes = r.Be32();
  d->avg_bit_rate = r.Be32();
  d->sample_rate = r.Be32();
  alac_decoder_alloc_buffers(d);
}

void alac_decoder_decode(alac_decoder* d, const uint8_t* frame, size_t frame_bytes, void* output, int* out_size) {
  if (!out_size) return;
  const long capacity = *out_size;
  *out_size = 0;
  if (!d || !d->configured || !frame || !output || capacity <= 0) return;
  auto* out = static_cast<uint8_t*>(output);

  auto silence = [&](uint32_t samples) {
    const size_t bytes = size_t{samples} * static_cast<size_t>(d->bytes_per_frame);
    if (bytes > static_cast<size_t>(capacity)) return;
    std::memset(out, 0, bytes);
    *out_size = static_cast<int>(bytes);
  };

  BitReader in(frame, frame_bytes);
  const uint32_t tag = in.Read(3);
  if (in.Overran()) return;
  if (tag != kTagSingleChannel && tag != kTagChannelPair) return silence(d->frame_length);

  in.Skip(4 + 12);  // element instance and unused header bits
  const bool has_count = in.Read(1);
  const uint32_t extra_bytes = in.Read(2);
  const bool verbatim = in.Read(1);
  uint32_t n = d->frame_length;
  if (has_count) n = in.Read(32);
  if (in.Overran() || n == 0 || n > d->frame_length) return;
  const size_t bytes = size_t{n} * static_cast<size_t>(d->bytes_per_frame);
  if (bytes > static_cast<size_t>(capacity)) return;

  const int channels = tag == kTagChannelPair ? 2 : 1;
  if (channels > d->channels) return silence(n);

  int mix_shift = 0;
  int mix_weight = 0;
  uint32_t low_bits = 0;
  if (verbatim) {
    // Samples at full width, interleaved for a pair; no mixing and no low bytes.
    for (uint32_t i = 0; i < n; ++i)
      for (int ch = 0; ch < channels; ++ch) d->samples[ch][i] = SignExtend(in.Read(d->bit_depth), d->bit_depth);
    if (in.Overran()) return;
  } else {
    mix_shift = static_cast<int>(in.Read(8));
    mix_weight = static_cast<int8_t>(in.Read(8));
    uint32_t mode[2], shift[2], rice[2];
    int count[2];
    int16_t coefs[2][32];
    for (int ch = 0; ch < channels; ++ch) {
      mode[ch] = in.Read(4);
      shift[ch] = in.Read(4);
      rice[ch] = in.Read(3);
      count[ch] = static_cast<int>(in.Read(5));
      for (int k = 0; k < count[ch]; ++k) coefs[ch][k] = static_cast<int16_t>(in.Read(16));
    }
    if (in.Overran()) return;
    bool playable = true;
    for (int ch = 0; ch < channels; ++ch) {
      if (mode[ch] != 0) {
        logger_print_repeated(stderr, &d->unhandled_mode_lines, "FIXME: unhandled predicition type: %i",
                              static_cast<int>(mode[ch]));
        playable = false;
      }
    }
    if (!playable) return silence(n);

    const uint32_t coded_bits = d->bit_depth + static_cast<uint32_t>(channels - 1);
    if (extra_bytes * 8 >= coded_bits) return;
    const uint32_t sample_bits = coded_bits - extra_bytes * 8;
    low_bits = extra_bytes * 8;
    if (low_bits) {
      for (uint32_t i = 0; i < n; ++i)
        for (int ch = 0; ch < channels; ++ch) d->low_bytes[ch][i] = in.Read(low_bits);
    }
    for (int ch = 0; ch < channels; ++ch) {
      const RiceParams params{d->history_mult * rice[ch] / 4, d->initial_history, d->k_limit};
      if (!DecodeResiduals(in, d->residuals[ch], n, sample_bits, params)) return;
      if (in.Overran()) return;
      Predict(d->residuals[ch], d->samples[ch], n, coefs[ch], count[ch], sample_bits, shift[ch]);
    }
  }

  if (d->bit_depth == 16)
    WriteOutput<2>(d, out, n, channels == 2, mix_shift, mix_weight, low_bits);
  else
    WriteOutput<3>(d, out, n, channels == 2, mix_shift, mix_weight, low_bits);
  *out_size = static_cast<int>(bytes);
}

void alac_decoder_free(alac_decoder* d) {
  if (!d) return;
  logger_print_end_repeated(stderr, &d->unhandled_mode_lines, "FIXME: unhandled predicition type");
  FreeBuffers(d);
  delete d;
}

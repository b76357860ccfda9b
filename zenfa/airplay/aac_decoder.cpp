/*
 * Decodes AAC packets to interleaved signed 16-bit PCM over libavcodec. aac_decoder_create
 * allocates the frame and opens preset 0 through aac_decoder_open, which replaces the codec
 * context in place. Each aac_decoder_decode call holds the decoder's lock, sends one packet,
 * receives at most one frame, checks that the frame looks sane and converts it with
 * aac_frame_to_s16. Failed calls feed CountFailure, which reopens the codec with the next preset
 * after kAacFailuresBeforeSwitch failures in a row. A failed reopen leaves no codec context, and
 * the next decode call reopens the current preset first.
 */
#include "zenfa/airplay/aac_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <cstring>
#include <new>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

// CountFailure walks this table in index order and wraps after the last entry, so the order sets
// the sequence of guesses. Entry 0 is the one a new decoder starts with.
const AacPreset kAacPresets[kAacPresetCount] = {
    {"ELD 44100 stereo", {0xF8, 0xE8, 0x50, 0x00}, 4, 44100, 2},
    {"ELD 48000 stereo", {0xF8, 0xE6, 0x50, 0x00}, 4, 48000, 2},
    {"ELD 44100 mono", {0xF8, 0xE8, 0x30, 0x00}, 4, 44100, 1},
    {"ELD 48000 mono", {0xF8, 0xE6, 0x30, 0x00}, 4, 48000, 1},
    {"LC 44100 stereo", {0x12, 0x10}, 2, 44100, 2},
    {"LC 48000 stereo", {0x11, 0x90}, 2, 48000, 2},
};

namespace {

// Extra data is read past its size by libavcodec's bit readers.
constexpr size_t kExtraDataPadding = 64;
// av_mallocz zeroes the padding, so whatever the bit readers read past config_bytes is zero.
static_assert(kExtraDataPadding >= AV_INPUT_BUFFER_PADDING_SIZE);

// A frame decoded under the wrong preset can come out with odd parameters. Any rate outside this
// list, 0 or more than 8 channels, or an empty frame counts as a failed call.
bool IsPlausibleFrame(const AVFrame* f) {
  static const int kRates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 64000, 88200, 96000};
  bool rate_ok = false;
  for (int r : kRates) rate_ok |= f->sample_rate == r;
  const int channels = f->ch_layout.nb_channels;
  return rate_ok && channels >= 1 && channels <= 8 && f->nb_samples >= 1;
}

// Clamped to [-1, 1], times 32767, truncated toward zero; NaN, which no comparison passes,
// becomes silence.
inline int16_t FloatToS16(float v) {
  // v == v is false only for NaN.
  float c = v == v ? v : 0.0f;
  c = c < -1.0f ? -1.0f : c;
  c = c > 1.0f ? 1.0f : c;
  // Examples: 0.5 gives 16383.5, truncated to 16383; -1.0 gives -32767, so -32768 is never
  // produced.
  return static_cast<int16_t>(static_cast<int32_t>(c * 32767.0f));
}

// Eight stereo samples at a time by the rule of FloatToS16; returns how many were done. The
// scalar form does not vectorise (the compiler keeps its branches), and this conversion runs
// on every sample the receiver plays.
int StereoFloatToS16(const float* left, const float* right, int16_t* out, int samples) {
  int i = 0;
#if defined(__SSE2__) || defined(_M_X64)
  const __m128 low = _mm_set1_ps(-1.0f);
  const __m128 high = _mm_set1_ps(1.0f);
  const __m128 scale = _mm_set1_ps(32767.0f);
  auto convert = [&](const float* p) {
    __m128 x = _mm_loadu_ps(p);
    // cmpord is all ones except in NaN lanes, so the AND zeroes only those lanes.
    x = _mm_and_ps(x, _mm_cmpord_ps(x, x));  // NaN -> 0
    x = _mm_min_ps(_mm_max_ps(x, low), high);
    return _mm_cvttps_epi32(_mm_mul_ps(x, scale));
  };
  for (; i + 8 <= samples; i += 8) {
    // The values are already within ±32767, so the saturating pack does not change them. It only
    // narrows eight 32-bit results to eight 16-bit ones.
    __m128i l = _mm_packs_epi32(convert(left + i), convert(left + i + 4));
    __m128i r = _mm_packs_epi32(convert(right + i), convert(right + i + 4));
    // unpacklo interleaves the first four left and right samples into out[2i..2i+7]; unpackhi
    // writes the next four pairs after them.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_unpacklo_epi16(l, r));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i + 8), _mm_unpackhi_epi16(l, r));
  }
#else
  (void)left, (void)right, (void)out, (void)samples;
#endif
  // With 13 samples, one block of 8 is done and 8 is returned, leaving 5 for the caller's scalar
  // loop. Without SSE2 it returns 0 and the caller converts everything.
  return i;
}

void CloseCodec(aac_decoder* d) { avcodec_free_context(&d->codec_context); }

// Counts a failed call; after kAacFailuresBeforeSwitch in a row the next preset is tried.
void CountFailure(aac_decoder* d) {
  // If the switch fails, the streak stays at or above the limit and preset is unchanged. The next
  // failure then tries the same next preset again. For example, from preset 5 the next one is 0.
  if (++d->fail_streak < kAacFailuresBeforeSwitch) return;
  const int next = (d->preset + 1) % kAacPresetCount;
  if (aac_decoder_open(d, next) == 0) {
    d->preset = next;
    d->fail_streak = 0;
  }
}

}  // namespace

int aac_frame_to_s16(const AVFrame* f, uint8_t* output, int capacity) {
  const int channels = f->ch_layout.nb_channels;
  const int samples = f->nb_samples;
  if (channels < 1 || samples < 1 || capacity <= 0) return 0;
  // Computed in size_t so the product cannot overflow int. For example, 1024 samples × 2 channels
  // × 2 bytes gives 4096, which must fit in capacity.
  const size_t bytes = size_t(samples) * size_t(channels) * 2;
  if (bytes > size_t(capacity)) return 0;
  auto* out = reinterpret_cast<int16_t*>(output);
  switch (f->format) {
    case AV_SAMPLE_FMT_S16:
      // Packed s16 is already interleaved in a single plane.
      std::memcpy(output, f->extended_data[0], bytes);
      break;
    case AV_SAMPLE_FMT_FLTP:
      if (channels == 2) {  // the usual case, in one pass over both planes
        const float* left = reinterpret_cast<const float*>(f->extended_data[0]);
        const float* right = reinterpret_cast<const float*>(f->extended_data[1]);
        int i = StereoFloatToS16(left, right, out, samples);
        for (; i < samples; ++i) {
          out[2 * i] = FloatToS16(left[i]);
          out[2 * i + 1] = FloatToS16(right[i]);
        }
        break;
      }
      for (int ch = 0; ch < channels; ++ch) {
        const float* plane = reinterpret_cast<const float*>(f->extended_data[ch]);
        for (int i = 0; i < samples; ++i) out[size_t(i) * channels + ch] = FloatToS16(plane[i]);
      }
      break;
    case AV_SAMPLE_FMT_S16P:
      for (int ch = 0; ch < channels; ++ch) {
        const int16_t* plane = reinterpret_cast<const int16_t*>(f->extended_data[ch]);
        for (int i = 0; i < samples; ++i) out[size_t(i) * channels + ch] = plane[i];
      }
      break;
    default:
      return 0;
  }
  return static_cast<int>(bytes);
}

aac_decoder* aac_decoder_create() {
  auto* d = new (std::nothrow) aac_decoder;
  if (!d) return nullptr;
  d->frame = av_frame_alloc();
  // aac_decoder_free also takes this half-built decoder.
  if (!d->frame || aac_decoder_open(d, 0) != 0) {
    aac_decoder_free(d);
    return nullptr;
  }
  return d;
}

int aac_decoder_open(aac_decoder* d, int preset) {
  if (!d) return -1;
  // The old context is freed before any check, so any later failure returns with codec_context
  // null.
  CloseCodec(d);
  if (preset < 0 || preset >= kAacPresetCount) return -1;
  const AacPreset& p = kAacPresets[preset];
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
  if (!codec) return -1;
  AVCodecContext* c = avcodec_alloc_context3(codec);
  if (!c) return -1;
  c->extradata = static_cast<uint8_t*>(av_mallocz(size_t(p.config_bytes) + kExtraDataPadding));
  if (!c->extradata) {
    avcodec_free_context(&c);
    return -1;
  }
  std::memcpy(c->extradata, p.config, size_t(p.config_bytes));
  c->extradata_size = p.config_bytes;
  if (avcodec_open2(c, codec, nullptr) < 0) {
    avcodec_free_context(&c);
    return -1;
  }
  c->sample_rate = p.sample_rate;
  av_channel_layout_uninit(&c->ch_layout);
  av_channel_layout_default(&c->ch_layout, p.channels);
  d->codec_context = c;
  return 0;
}

void aac_decoder_decode(aac_decoder* d, const uint8_t* packet, int length, uint8_t* output, int* size) {
  if (!d || !size) return;
  std::lock_guard<std::mutex> hold(d->lock);
  const int capacity = *size;
  *size = 0;
  if (!packet || !output || length <= 0) return;
  // This restores a context lost to a failed switch, using the preset that is still recorded.
  if (!d->codec_context && aac_decoder_open(d, d->preset) != 0) return;
  // Skipped before the send, so these packets neither decode nor count toward a switch.
  if (length <= kAacSkippedPacketBytes) return;

  // A packet without a buffer of its own: libavcodec copies it into a padded one.
  AVPacket pkt{};
  pkt.data = const_cast<uint8_t*>(packet);
  pkt.size = length;
  pkt.pts = AV_NOPTS_VALUE;
  pkt.dts = AV_NOPTS_VALUE;
  pkt.pos = -1;
  int rc = avcodec_send_packet(d->codec_context, &pkt);
  // EAGAIN on send still goes on to receive, which can drain a pending frame.
  if (rc < 0 && rc != AVERROR(EAGAIN)) return CountFailure(d);
  rc = avcodec_receive_frame(d->codec_context, d->frame);
  // No frame is ready yet. This is not a failure and the streak is kept.
  if (rc == AVERROR_EOF || rc == AVERROR(EAGAIN)) return;
  if (rc < 0) return CountFailure(d);
  if (!IsPlausibleFrame(d->frame)) {
    av_frame_unref(d->frame);
    return CountFailure(d);
  }
  d->fail_streak = 0;
  *size = aac_frame_to_s16(d->frame, output, capacity);
  // Unreferenced after each use, so the next receive starts from an empty frame.
  av_frame_unref(d->frame);
}

void aac_decoder_free(aac_decoder* d) {
  if (!d) return;
  CloseCodec(d);
  av_frame_free(&d->frame);
  delete d;
}

/*
 * Wraps libavcodec's ALAC and AAC encoders and decoders as test helpers that turn interleaved PCM
 * into packets plus extradata and back, and makes deterministic test signals. Each encoder sets up
 * a codec context, opens it, copies the extradata it wrote, then hands a fill callback to
 * EncodeAll, which cuts the input into frames of the encoder's frame size and calls Drain after
 * every frame and after the final flush. Each decoder copies the extradata into a padded buffer
 * before opening, feeds the packets in order and converts every frame it receives. On any
 * libavcodec failure a function returns what it has gathered so far, which may be nothing.
 */
#include "ffmpeg_audio.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <cmath>
#include <cstdio>

#include "zenfa/ffmpeg/FfmpegHandles.h"

namespace ffmpeg_audio {
namespace {

// Undecodable packets are part of the tests; libavcodec's complaints about them are noise.
const int kQuietLog = (av_log_set_level(AV_LOG_FATAL), 0);

// Takes packets until receive stops returning 0 (the encoder wants more input or is drained),
// copying each one's bytes out and unreferencing it so the same packet can be reused.
void Drain(AVCodecContext* c, AVPacket* pkt, Encoded& out) {
  while (avcodec_receive_packet(c, pkt) == 0) {
    out.packets.emplace_back(pkt->data, pkt->data + pkt->size);
    av_packet_unref(pkt);
  }
}

// Feeds interleaved samples to an opened encoder in frames of its frame size (a short last
// frame when the encoder allows one) and collects every packet.
template <typename Fill>
void EncodeAll(AVCodecContext* c, int total, Fill fill, Encoded& out) {
  // For example, total 10000 with a frame size of 4096 sends frames of 4096, 4096 and 1808
  // samples, with pts 0, 4096 and 8192. The frame buffer is requested again on every pass because
  // av_frame_unref releases it along with the format and layout, which must be set before
  // av_frame_get_buffer.
  AVFramePtr frame(av_frame_alloc());
  AVPacketPtr pkt(av_packet_alloc());
  out.frame_size = c->frame_size;
  for (int start = 0; start < total; start += c->frame_size) {
    int n = std::min(c->frame_size, total - start);
    frame->nb_samples = n;
    frame->format = c->sample_fmt;
    av_channel_layout_copy(&frame->ch_layout, &c->ch_layout);
    if (av_frame_get_buffer(frame.get(), 0) < 0) return;
    fill(frame.get(), start, n);
    frame->pts = start;
    if (avcodec_send_frame(c, frame.get()) < 0) return;
    av_frame_unref(frame.get());
    Drain(c, pkt.get(), out);
  }
  // A null frame puts the encoder into draining, and the last Drain collects the packets it was
  // still holding back.
  avcodec_send_frame(c, nullptr);
  Drain(c, pkt.get(), out);
}

}  // namespace

Encoded EncodeAlac(const Pcm& pcm, int channels, int bits, int sample_rate, int level) {
  Encoded out;
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_ALAC);
  AVCodecContextPtr c(avcodec_alloc_context3(codec));
  // 16-bit input goes in as S16P; any other depth goes in as S32P with each sample moved to the
  // top bits (for 24 bits a shift of 8, so 1 becomes 256), and bits_per_raw_sample gives the
  // encoder the real depth.
  c->sample_fmt = bits == 16 ? AV_SAMPLE_FMT_S16P : AV_SAMPLE_FMT_S32P;
  c->bits_per_raw_sample = bits;
  c->sample_rate = sample_rate;
  av_channel_layout_default(&c->ch_layout, channels);
  if (level >= 0) c->compression_level = level;
  if (avcodec_open2(c.get(), codec, nullptr) < 0) return out;
  out.extradata.assign(c->extradata, c->extradata + c->extradata_size);
  EncodeAll(
      c.get(), static_cast<int>(pcm.size()) / channels,
      [&](AVFrame* f, int start, int n) {
        for (int ch = 0; ch < channels; ++ch) {
          for (int i = 0; i < n; ++i) {
            // The interleaved value for sample start + i of channel ch goes into plane ch; the
            // shift is done on uint32_t so a negative sample is not shifted as a signed value.
            int32_t v = pcm[size_t(start + i) * channels + ch];
            if (bits == 16)
              reinterpret_cast<int16_t*>(f->extended_data[ch])[i] = static_cast<int16_t>(v);
            else
              reinterpret_cast<int32_t*>(f->extended_data[ch])[i] = static_cast<int32_t>(uint32_t(v) << (32 - bits));
          }
        }
      },
      out);
  return out;
}

Pcm DecodeAlac(const Encoded& e, int channels, int bits, int sample_rate) {
  Pcm out;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_ALAC);
  AVCodecContextPtr c(avcodec_alloc_context3(codec));
  c->sample_rate = sample_rate;
  av_channel_layout_default(&c->ch_layout, channels);
  // The extradata gets AV_INPUT_BUFFER_PADDING_SIZE extra zeroed bytes, as libavcodec requires of
  // its input, and comes from av_mallocz so the context can free it.
  c->extradata = static_cast<uint8_t*>(av_mallocz(e.extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  std::copy(e.extradata.begin(), e.extradata.end(), c->extradata);
  c->extradata_size = static_cast<int>(e.extradata.size());
  if (int rc = avcodec_open2(c.get(), codec, nullptr); rc < 0) {
    std::fprintf(stderr, "libavcodec's ALAC decoder does not open: %d\n", rc);
    return out;
  }
  AVFramePtr frame(av_frame_alloc());
  AVPacketPtr pkt(av_packet_alloc());
  for (const Packet& p : e.packets) {
    if (av_new_packet(pkt.get(), static_cast<int>(p.size())) < 0) return out;
    std::copy(p.begin(), p.end(), pkt->data);
    int rc = avcodec_send_packet(c.get(), pkt.get());
    av_packet_unref(pkt.get());
    if (rc < 0) {
      std::fprintf(stderr, "libavcodec's ALAC decoder refuses a frame: %d\n", rc);
      return out;
    }
    // The decoder's output may be planar or packed and 16 or 32 bits wide; wide samples are
    // shifted right by 32 - bits to undo the encoder's top-bit alignment, and the result is always
    // interleaved in the input's order.
    while (avcodec_receive_frame(c.get(), frame.get()) == 0) {
      const bool planar = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(frame->format));
      const bool wide = av_get_bytes_per_sample(static_cast<AVSampleFormat>(frame->format)) == 4;
      for (int i = 0; i < frame->nb_samples; ++i) {
        for (int ch = 0; ch < channels; ++ch) {
          const uint8_t* base = planar ? frame->extended_data[ch] : frame->extended_data[0];
          size_t index = planar ? size_t(i) : size_t(i) * channels + ch;
          int32_t v = wide ? reinterpret_cast<const int32_t*>(base)[index] >> (32 - bits)
                           : reinterpret_cast<const int16_t*>(base)[index];
          out.push_back(v);
        }
      }
      av_frame_unref(frame.get());
    }
  }
  return out;
}

Encoded EncodeAacLc(const std::vector<int16_t>& pcm, int channels, int sample_rate, int bit_rate) {
  Encoded out;
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
  AVCodecContextPtr c(avcodec_alloc_context3(codec));
  // The AAC encoder takes planar float, so 16-bit samples are scaled by 1/32768 into [-1, 1); the
  // global header flag makes the encoder put its configuration in extradata rather than in each
  // frame.
  c->sample_fmt = AV_SAMPLE_FMT_FLTP;
  c->sample_rate = sample_rate;
  c->bit_rate = bit_rate;
  c->profile = FF_PROFILE_AAC_LOW;
  c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  av_channel_layout_default(&c->ch_layout, channels);
  if (avcodec_open2(c.get(), codec, nullptr) < 0) return out;
  out.extradata.assign(c->extradata, c->extradata + c->extradata_size);
  EncodeAll(
      c.get(), static_cast<int>(pcm.size()) / channels,
      [&](AVFrame* f, int start, int n) {
        for (int ch = 0; ch < channels; ++ch)
          for (int i = 0; i < n; ++i)
            reinterpret_cast<float*>(f->extended_data[ch])[i] = pcm[size_t(start + i) * channels + ch] / 32768.0f;
      },
      out);
  return out;
}

std::vector<FloatFrame> DecodeAac(const std::vector<uint8_t>& extradata, const std::vector<Packet>& packets) {
  std::vector<FloatFrame> out;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
  AVCodecContextPtr c(avcodec_alloc_context3(codec));
  c->extradata = static_cast<uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  std::copy(extradata.begin(), extradata.end(), c->extradata);
  c->extradata_size = static_cast<int>(extradata.size());
  if (avcodec_open2(c.get(), codec, nullptr) < 0) return out;
  AVFramePtr frame(av_frame_alloc());
  AVPacketPtr pkt(av_packet_alloc());
  for (const Packet& p : packets) {
    if (av_new_packet(pkt.get(), static_cast<int>(p.size())) < 0) return out;
    std::copy(p.begin(), p.end(), pkt->data);
    int rc = avcodec_send_packet(c.get(), pkt.get());
    av_packet_unref(pkt.get());
    // Unlike DecodeAlac, a refused packet is skipped and decoding goes on with the next one.
    if (rc < 0) continue;
    while (avcodec_receive_frame(c.get(), frame.get()) == 0) {
      FloatFrame f;
      // Channel and sample counts come from each decoded frame, and extended_data is read as one
      // float plane per channel.
      f.channels = frame->ch_layout.nb_channels;
      f.samples = frame->nb_samples;
      for (int ch = 0; ch < f.channels; ++ch) {
        const float* plane = reinterpret_cast<const float*>(frame->extended_data[ch]);
        f.planes.emplace_back(plane, plane + f.samples);
      }
      out.push_back(std::move(f));
      av_frame_unref(frame.get());
    }
  }
  return out;
}

// For 16 bits full is 32767; channel 0's tones reach at most 0.75 of it plus 0.01 of jitter, so no
// sample clips. The noise generator always starts at 12345, so every call gives the same signal,
// and time always runs at 44100 per second whatever rate the caller encodes at.
Pcm Tone(int samples, int channels, int bits, bool correlated) {
  Pcm out;
  out.reserve(size_t(samples) * channels);
  const double full = double((1 << (bits - 1)) - 1);
  uint32_t noise = 12345;
  for (int i = 0; i < samples; ++i) {
    double t = i / 44100.0;
    double base = 0.45 * std::sin(2 * M_PI * 220 * t) + 0.2 * std::sin(2 * M_PI * 331 * t + 0.3) +
                  0.1 * std::sin(2 * M_PI * 1230 * t) * std::sin(2 * M_PI * 2 * t);
    double first = 0;
    for (int ch = 0; ch < channels; ++ch) {
      noise = noise * 1664525u + 1013904223u;
      // The generator's state as a signed value divided by 2^31 lies in [-1, 1), so the jitter
      // stays within plus or minus 0.01.
      double jitter = (int32_t(noise) / 2147483648.0) * 0.01;
      double other = 0.5 * std::sin(2 * M_PI * 523 * t + ch) + jitter;
      // Correlated: the second channel follows the first closely enough to be worth mixing.
      double v = ch == 0 ? (first = base + jitter) : correlated ? 0.5 * first + other / 8 : other;
      out.push_back(static_cast<int32_t>(std::lround(v * full)));
    }
  }
  return out;
}

// Xorshift with shifts 13, 17 and 5; a seed of 0 stays 0 and gives silence. Keeping the top bits
// spans the whole signed range of the depth, for 16 bits -32768 to 32767.
Pcm Noise(int samples, int channels, int bits, uint32_t seed) {
  Pcm out;
  out.reserve(size_t(samples) * channels);
  uint32_t x = seed;
  for (int i = 0; i < samples * channels; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out.push_back(static_cast<int32_t>(x) >> (32 - bits));
  }
  return out;
}

}  // namespace ffmpeg_audio

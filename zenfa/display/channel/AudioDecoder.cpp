// AAC frames and PCM of a channel, decoded and resampled to the output's 48 kHz S16 stereo.
#include "zenfa/display/channel/AudioDecoder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/samplefmt.h>
}

#include "zenfa/display/channel/MediaChannel.h"
#include "zenfa/display/device/DebugLog.h"

namespace {

constexpr int32_t kOutFrameBytes = 4;  // one 16-bit stereo sample frame
// PCM is resampled in pieces of this many frames, so any length fits the output buffer.
constexpr int32_t kPcmPieceFrames = 8192;

// The channel's resampler for this input, made anew when the input changed. Only a
// channel whose audio state is set up owns one: the channel frees it with that state.
bool EnsureResampler(MediaChannel* c, const AVChannelLayout& layout, int format, int rate, int samples) {
  if (!c->audioReady) return false;
  if (c->resampler && c->resamplerRate == rate && c->resamplerChannels == layout.nb_channels &&
      c->resamplerFormat == format)
    return true;
  AVChannelLayout in{};
  if (layout.order == AV_CHANNEL_ORDER_UNSPEC)
    av_channel_layout_default(&in, layout.nb_channels);
  else if (av_channel_layout_copy(&in, &layout) < 0)
    av_channel_layout_default(&in, layout.nb_channels);
  AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
  SwrContext* made = nullptr;
  const int set = swr_alloc_set_opts2(&made, &stereo, AV_SAMPLE_FMT_S16, kAudioOutRate, &in,
                                      static_cast<AVSampleFormat>(format), rate, 0, nullptr);
  av_channel_layout_uninit(&in);
  c->resampler.reset(made);
  if (set < 0 || !made || swr_init(made) < 0) {
    c->resampler.reset();
    c->resamplerRate = 0;
    c->resamplerChannels = 0;
    c->resamplerFormat = -1;
    DebugLog("audio swr init error\n");
    return false;
  }
  c->resamplerRate = rate;
  c->resamplerChannels = layout.nb_channels;
  c->resamplerFormat = format;
  const char* name = av_get_sample_fmt_name(static_cast<AVSampleFormat>(format));
  DebugLog("audio swr init ctx=%p rate=%d ch=%d fmt=%s nb=%d", static_cast<void*>(made), rate, layout.nb_channels,
           name ? name : "none", samples);
  return true;
}

// Converts `samples` input frames into the channel's output buffer and hands on exactly
// what the resampler gave. -1 when the conversion failed.
int32_t Convert(MediaChannel* c, const uint8_t** in, int samples, int rate, PcmSink sink, void* context) {
  if (!c->audioOut) return -1;
  const int64_t delay = swr_get_delay(c->resampler.get(), rate);
  const int64_t room = av_rescale_rnd(delay + samples, kAudioOutRate, rate, AV_ROUND_UP);
  if (room * kOutFrameBytes > kAudioOutBytes) {
    DebugLog("audio frame too large\n");
    return 0;
  }
  uint8_t* out[1] = {c->audioOut};
  const int got = swr_convert(c->resampler.get(), out, static_cast<int>(room), in, samples);
  if (got < 0) {
    DebugLog("audio resample error\n");
    return -1;
  }
  c->audioOutSize = got * kOutFrameBytes;
  if (c->audioOutSize >= 1) sink(context, c->audioOut, c->audioOutSize);
  return c->audioOutSize;
}

// Takes every frame the decoder has ready: the bytes handed on, or without a sink the
// frames decoded (dropped as they are). -1 when a decode error ended it.
int32_t ReceiveFrames(MediaChannel* c, PcmSink sink, void* context) {
  int32_t handed = 0;
  AVFrame* f = c->audioFrame.get();
  while (true) {
    const int r = avcodec_receive_frame(c->audioContext.get(), f);
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
    if (r < 0) {
      DebugLog("audio decode error\n");
      return handed > 0 ? handed : -1;
    }
    const int channels = f->ch_layout.nb_channels;
    // Any rate and layout the decoder gives is resampled; one without either is nothing.
    if (!sink) {
      ++handed;
    } else if (f->sample_rate < 1 || channels < 1) {
      DebugLog("audio frame not played: rate=%d ch=%d\n", f->sample_rate, channels);
    } else if (EnsureResampler(c, f->ch_layout, f->format, f->sample_rate, f->nb_samples)) {
      const int32_t n = Convert(c, const_cast<const uint8_t**>(f->extended_data), f->nb_samples, f->sample_rate, sink, context);
      if (n > 0) handed += n;
    }
    av_frame_unref(f);
  }
  return handed;
}

// The packet's buffer is made once and refilled: it is writable again once the decoder
// has taken the previous packet.
bool FillPacket(AVPacket* p, const uint8_t* bytes, int32_t length) {
  const int32_t whole = kAdtsHeaderBytes + length;
  if (!p->buf || !av_buffer_is_writable(p->buf) ||
      p->buf->size < static_cast<size_t>(kMaxAdtsFrameBytes) + AV_INPUT_BUFFER_PADDING_SIZE) {
    av_packet_unref(p);
    if (av_new_packet(p, kMaxAdtsFrameBytes) < 0) return false;
  }
  p->data = p->buf->data;
  p->size = whole;
  WriteAdtsHeader(p->data, length);
  std::memcpy(p->data + kAdtsHeaderBytes, bytes, static_cast<size_t>(length));
  std::memset(p->data + whole, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  return true;
}

}  // namespace

bool WriteAdtsHeader(uint8_t h[kAdtsHeaderBytes], int32_t payload) {
  if (payload < 1 || payload > kMaxAacFrameBytes) return false;
  const uint32_t length = static_cast<uint32_t>(payload + kAdtsHeaderBytes);
  h[0] = 0xFF;
  h[1] = 0xF9;  // sync, MPEG-2, layer 0, no CRC
  h[2] = 0x4C;  // AAC LC, sampling index 3 (48,000 Hz), channel configuration 2 (high bit)
  h[3] = static_cast<uint8_t>(0x80 + (length >> 11));
  h[4] = static_cast<uint8_t>((length >> 3) & 0xFF);
  h[5] = static_cast<uint8_t>(((length & 7) << 5) + 0x1F);
  h[6] = 0xFC;  // buffer fullness 7FF, one raw data block
  return true;
}

int32_t DecodeAacFrame(MediaChannel* c, const uint8_t* bytes, int32_t length, PcmSink sink, void* context) {
  if (!bytes || length < 1) return -1;
  if (length > kMaxAacFrameBytes) {
    DebugLog("audio packet too large\n");
    return -1;
  }
  InitAudio(c);
  AVCodecContext* ctx = c->audioContext.get();
  if (!ctx || !c->audioPacket || !c->audioFrame || !FillPacket(c->audioPacket.get(), bytes, length)) {
    DebugLog("audio send packet error\n");
    return -1;
  }
  int sent = avcodec_send_packet(ctx, c->audioPacket.get());
  if (sent < 0 && sent != AVERROR(EAGAIN)) {
    DebugLog("audio send packet error\n");
    return -1;
  }
  int32_t handed = ReceiveFrames(c, sink, context);
  // A decoder that had no room takes the packet once its frames were taken; no more tries.
  if (sent == AVERROR(EAGAIN)) {
    sent = avcodec_send_packet(ctx, c->audioPacket.get());
    if (sent < 0) {
      DebugLog("audio send packet error\n");
      return handed > 0 ? handed : -1;
    }
    const int32_t more = ReceiveFrames(c, sink, context);
    if (more > 0) handed = std::max(handed, 0) + more;
  }
  return handed;
}

int32_t ResamplePcm(MediaChannel* c, const uint8_t* bytes, int32_t length, int32_t rate, PcmSink sink,
                    void* context) {
  if (!bytes || length < kOutFrameBytes || rate < 1) return -1;
  InitAudio(c);
  AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
  if (!EnsureResampler(c, stereo, AV_SAMPLE_FMT_S16, rate, length / kOutFrameBytes)) return -1;
  int32_t handed = 0;
  const int32_t frames = length / kOutFrameBytes;
  for (int32_t at = 0; at < frames;) {
    const int32_t n = std::min(frames - at, kPcmPieceFrames);
    const uint8_t* in[1] = {bytes + static_cast<size_t>(at) * kOutFrameBytes};
    const int32_t got = Convert(c, in, n, rate, sink, context);
    if (got < 0) return handed > 0 ? handed : -1;
    handed += got;
    at += n;
  }
  return handed;
}

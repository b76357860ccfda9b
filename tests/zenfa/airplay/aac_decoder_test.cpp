/*
 * Checks the AAC decoder wrapper against libavcodec. It covers how decoded float samples become
 * 16-bit, which frame layouts are converted and how too small an output buffer is handled, and the
 * switch to the next decoder preset after a run of failed packets. It also covers the skipping of
 * very short packets and calls with missing arguments or a lost codec context. Good streams come
 * from ffmpeg_audio's AAC-LC encoding of a tone; bad ones are runs of 0xFF bytes or xorshift
 * noise. Several tests set the decoder's preset and fail_streak fields directly so they start from
 * a known state.
 */
#include "zenfa/airplay/aac_decoder.h"

#include "ffmpeg_audio.h"
#include "zenfa/ffmpeg/FfmpegHandles.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using ffmpeg_audio::Encoded;
using ffmpeg_audio::Packet;

// Lets DecoderPtr release the decoder with aac_decoder_free.
struct DecoderFree {
  void operator()(aac_decoder* d) const { aac_decoder_free(d); }
};
using DecoderPtr = std::unique_ptr<aac_decoder, DecoderFree>;

// The decoder's float-to-16-bit rule (NaN gives 0, clipped to [-1, 1], times 32767),
// written out for libavcodec's float output.
int16_t Expected(float v) {
  if (std::isnan(v)) return 0;
  float c = v > 1.0f ? 1.0f : v < -1.0f ? -1.0f : v;
  // The cast truncates toward zero: 0.99999 gives 32766.67, so 32766, and 1e-5 gives 0.33, so 0.
  return static_cast<int16_t>(c * 32767.0f);
}

// 44100 x seconds stereo 16-bit tone samples, encoded as LC at 44100 Hz and 128 kbit/s.
Encoded LcStream(int seconds) {
  std::vector<int16_t> pcm;
  for (int32_t v : ffmpeg_audio::Tone(44100 * seconds, 2, 16, false)) pcm.push_back(int16_t(v));
  return ffmpeg_audio::EncodeAacLc(pcm, 2, 44100, 128000);
}

// Packets no AAC decoder makes a frame of.
Packet Garbage(size_t bytes) { return Packet(bytes, 0xFF); }

// The capacity passed in is out.size(); the return value is the number of bytes written, and 0
// means no frame came out.
int Decode(aac_decoder* d, const Packet& p, std::vector<uint8_t>& out) {
  int size = static_cast<int>(out.size());
  aac_decoder_decode(d, p.data(), static_cast<int>(p.size()), out.data(), &size);
  return size;
}

TEST(AacDecoder, FloatSamplesAreClampedScaledAndTruncated) {
  // -0.5 gives -16383, not -16384, because the clamp is symmetric and truncation goes toward zero.
  struct Case { float in; int16_t out; } cases[] = {
      {1.5f, 32767}, {-1.5f, -32767}, {0.5f, 16383}, {-0.5f, -16383}, {1.0f, 32767}, {-1.0f, -32767},
      {0.0f, 0},     {1e-5f, 0},      {0.99999f, 32766}, {NAN, 0},   {INFINITY, 32767}, {-INFINITY, -32767},
  };
  const int n = int(std::size(cases));
  AVFramePtr f(av_frame_alloc());
  f->format = AV_SAMPLE_FMT_FLTP;
  f->nb_samples = n;
  f->sample_rate = 44100;
  av_channel_layout_default(&f->ch_layout, 2);
  ASSERT_EQ(av_frame_get_buffer(f.get(), 0), 0);
  for (int i = 0; i < n; ++i) {
    reinterpret_cast<float*>(f->extended_data[0])[i] = cases[i].in;
    // The right channel gets the negated input, so its expected value is the negated left one; NaN
    // negated is still NaN and still gives 0.
    reinterpret_cast<float*>(f->extended_data[1])[i] = -cases[i].in;
  }
  std::vector<int16_t> out(size_t(n) * 2);
  // n*4 is n samples x 2 channels x 2 bytes, exactly the frame's size; the return value is the
  // number of bytes written.
  ASSERT_EQ(aac_frame_to_s16(f.get(), reinterpret_cast<uint8_t*>(out.data()), n * 4), n * 4);
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(out[size_t(i) * 2], cases[i].out) << cases[i].in;
    EXPECT_EQ(out[size_t(i) * 2 + 1], int16_t(cases[i].out == 0 ? 0 : -cases[i].out)) << -cases[i].in;
  }
}

// A frame needs samples x channels x 2 bytes (480 x 2 x 2 = 1920), and a capacity even one byte
// short yields 0: the frame is written whole or not at all.
TEST(AacDecoder, FrameLayoutsAndCapacity) {
  struct Case {
    const char* name;
    AVSampleFormat format;
    int channels, samples, capacity, expected;
  } cases[] = {
      {"stereo float planar, 480 samples", AV_SAMPLE_FMT_FLTP, 2, 480, 1920, 1920},
      {"the same with a capacity of 1000", AV_SAMPLE_FMT_FLTP, 2, 480, 1000, 0},
      {"one byte short", AV_SAMPLE_FMT_FLTP, 2, 480, 1919, 0},
      {"s16 interleaved", AV_SAMPLE_FMT_S16, 2, 480, 4096, 1920},
      {"s16 planar", AV_SAMPLE_FMT_S16P, 2, 480, 4096, 1920},
      {"mono float planar", AV_SAMPLE_FMT_FLTP, 1, 1024, 2048, 2048},
      {"float interleaved is not converted", AV_SAMPLE_FMT_FLT, 2, 480, 4096, 0},
      {"double planar is not converted", AV_SAMPLE_FMT_DBLP, 2, 480, 4096, 0},
      {"s32 planar is not converted", AV_SAMPLE_FMT_S32P, 2, 480, 4096, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AVFramePtr f(av_frame_alloc());
    f->format = c.format;
    f->nb_samples = c.samples;
    av_channel_layout_default(&f->ch_layout, c.channels);
    ASSERT_EQ(av_frame_get_buffer(f.get(), 0), 0);
    const bool planar = av_sample_fmt_is_planar(c.format);
    // A planar frame has one plane per channel; an interleaved one has a single plane holding
    // samples x channels values.
    for (int ch = 0; ch < (planar ? c.channels : 1); ++ch) {
      int per_plane = planar ? c.samples : c.samples * c.channels;
      // The i*7+ch pattern lets the S16P check below see that each sample landed in its own
      // channel slot.
      if (c.format == AV_SAMPLE_FMT_S16 || c.format == AV_SAMPLE_FMT_S16P)
        for (int i = 0; i < per_plane; ++i) reinterpret_cast<int16_t*>(f->extended_data[ch])[i] = int16_t(i * 7 + ch);
      else
        std::memset(f->extended_data[ch], 0, size_t(per_plane) * av_get_bytes_per_sample(c.format));
    }
    // 0x5A marks bytes the conversion must leave untouched.
    std::vector<uint8_t> out(4096, 0x5A);
    EXPECT_EQ(aac_frame_to_s16(f.get(), out.data(), c.capacity), c.expected);
    // Planar input must come out interleaved: sample i of channel ch at index i*channels+ch.
    if (c.expected && c.format == AV_SAMPLE_FMT_S16P) {
      const int16_t* s = reinterpret_cast<const int16_t*>(out.data());
      for (int i = 0; i < c.samples; ++i)
        for (int ch = 0; ch < c.channels; ++ch) ASSERT_EQ(s[i * c.channels + ch], int16_t(i * 7 + ch));
    }
    if (c.expected == 0) EXPECT_EQ(out[0], 0x5A) << "nothing may be written";
  }
}

TEST(AacDecoder, LcStreamWalksThePresetsThenDecodesAsLibavcodec) {
  Encoded e = LcStream(5);
  // More than 200 packets leaves plenty to compare once the 120 spent on the four ELD presets are
  // gone.
  ASSERT_GT(e.packets.size(), 200u);
  // LC, 44100 Hz, stereo: what preset 4 gives (the encoder appends an SBR-absent signal).
  ASSERT_GE(e.extradata.size(), 2u);
  ASSERT_EQ(std::vector<uint8_t>(e.extradata.begin(), e.extradata.begin() + 2), (std::vector<uint8_t>{0x12, 0x10}));
  DecoderPtr d(aac_decoder_create());
  ASSERT_TRUE(d);
  std::vector<uint8_t> out(16384);
  size_t switched_to_lc = 0;
  int last_preset = 0;
  std::vector<std::vector<int16_t>> ours;
  for (size_t i = 0; i < e.packets.size(); ++i) {
    int size = Decode(d.get(), e.packets[i], out);
    // The preset must change by exactly one each time, and the failure count must start again at
    // 0.
    if (d->preset != last_preset) {
      EXPECT_EQ(d->preset, last_preset + 1) << "presets are tried in order";
      EXPECT_EQ(d->fail_streak, 0);
      last_preset = d->preset;
      if (d->preset == 4) switched_to_lc = i;
    }
    if (d->preset < 4) EXPECT_EQ(size, 0) << "an ELD preset decoded LC packet " << i;
    // Packet switched_to_lc itself is left out: it is the failure that caused the switch, not an
    // LC decode.
    if (d->preset == 4 && i > switched_to_lc && e.packets[i].size() > size_t(kAacSkippedPacketBytes)) {
      const int16_t* s = reinterpret_cast<const int16_t*>(out.data());
      ours.emplace_back(s, s + size / 2);
    }
  }
  ASSERT_EQ(d->preset, 4);
  // Each ELD preset took exactly 30 LC packets to give up on.
  EXPECT_EQ(switched_to_lc, size_t(4 * kAacFailuresBeforeSwitch - 1));

  // libavcodec's own decoder, started at the same packet, converted by the same rule.
  // (The wrapper skips packets of 15 bytes or fewer: the encoder's last ones are that short.)
  std::vector<Packet> fed;
  // The reference decoder gets the same packets the wrapper decoded, short ones left out too, so
  // frame k of each list matches.
  for (size_t i = switched_to_lc + 1; i < e.packets.size(); ++i)
    if (e.packets[i].size() > size_t(kAacSkippedPacketBytes)) fed.push_back(e.packets[i]);
  auto frames = ffmpeg_audio::DecodeAac(e.extradata, fed);
  ASSERT_EQ(frames.size(), ours.size());
  for (size_t k = 0; k < frames.size(); ++k) {
    const auto& f = frames[k];
    ASSERT_EQ(ours[k].size(), size_t(f.samples) * f.channels) << "frame " << k;
    for (int i = 0; i < f.samples; ++i)
      for (int ch = 0; ch < f.channels; ++ch)
        ASSERT_EQ(ours[k][size_t(i) * f.channels + ch], Expected(f.planes[ch][i])) << "frame " << k << " sample " << i;
  }
}

TEST(AacDecoder, ThirtyFailuresInARowSwitchPresetAndAGoodFrameResetsTheCount) {
  Encoded e = LcStream(1);
  DecoderPtr d(aac_decoder_create());
  // Opening preset 4 directly and setting the field to match skips the 120 failures of the ELD
  // presets.
  ASSERT_EQ(aac_decoder_open(d.get(), 4), 0);
  d->preset = 4;
  std::vector<uint8_t> out(16384);
  const Packet bad = Garbage(200);
  // 29 failures is one short of a switch.
  for (int i = 0; i < 29; ++i) EXPECT_EQ(Decode(d.get(), bad, out), 0);
  EXPECT_EQ(d->fail_streak, 29);
  // A good LC frame in between: the count starts again.
  size_t good = 0;
  while (good < e.packets.size() && Decode(d.get(), e.packets[good], out) == 0) ++good;
  ASSERT_LT(good, e.packets.size()) << "no LC packet decoded";
  EXPECT_EQ(d->fail_streak, 0);
  EXPECT_EQ(d->preset, 4);
  // 58 failures in all, but not 30 in a row, so the preset stays.
  for (int i = 0; i < 29; ++i) Decode(d.get(), bad, out);
  EXPECT_EQ(d->preset, 4);
  Decode(d.get(), bad, out);  // the 30th in a row
  EXPECT_EQ(d->preset, 5);
  EXPECT_EQ(d->fail_streak, 0);
  // Preset 5 is the last; 30 more failures wrap around to preset 0.
  for (int i = 0; i < kAacFailuresBeforeSwitch; ++i) Decode(d.get(), bad, out);
  EXPECT_EQ(d->preset, 0) << "after the last preset comes the first";
  for (int i = 0; i < 29; ++i) Decode(d.get(), bad, out);
  EXPECT_EQ(d->preset, 0);
  Decode(d.get(), bad, out);
  EXPECT_EQ(d->preset, 1);
}

TEST(AacDecoder, ShortPacketsAreSkippedWithoutCounting) {
  DecoderPtr d(aac_decoder_create());
  std::vector<uint8_t> out(16384, 0x5A);
  // Packets of 15 bytes or fewer are skipped and never counted; 16 bytes counts, so 40 failures
  // switch at 30 and leave 10.
  struct Case { size_t bytes; int streak_after_40; } cases[] = {{1, 0}, {15, 0}, {16, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    // Each case reopens preset 0 and clears the count so the cases do not add up.
    ASSERT_EQ(aac_decoder_open(d.get(), 0), 0);
    d->preset = 0;
    d->fail_streak = 0;
    for (int i = 0; i < 40; ++i) EXPECT_EQ(Decode(d.get(), Garbage(c.bytes), out), 0);
    // 40 counted failures switch once (at 30) and leave 10 towards the next switch.
    EXPECT_EQ(d->fail_streak, c.streak_after_40);
    EXPECT_EQ(d->preset, c.streak_after_40 ? 1 : 0);
  }
  // No case, whether skipped or failed, wrote any output.
  EXPECT_EQ(out[0], 0x5A);
}

TEST(AacDecoder, EveryPresetOpensAndEldPresetsRejectGarbage) {
  DecoderPtr d(aac_decoder_create());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->preset, 0);
  EXPECT_NE(d->codec_context, nullptr);
  std::vector<uint8_t> out(16384, 0x5A);
  // A fixed seed gives the same noise on every run.
  uint32_t x = 2463534242u;
  for (int p = 0; p < kAacPresetCount; ++p) {
    SCOPED_TRACE(kAacPresets[p].label);
    ASSERT_EQ(aac_decoder_open(d.get(), p), 0);
    if (p >= 4) continue;  // LC makes frames of almost anything; ELD is checked harder
    d->preset = p;
    for (int i = 0; i < 20; ++i) {
      // Lengths run from 20 to 267 bytes, and each noise packet is followed by a 0xFF packet.
      Packet junk(20 + size_t(i) * 13);
      for (auto& b : junk) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = uint8_t(x);
      }
      EXPECT_EQ(Decode(d.get(), junk, out), 0);
      EXPECT_EQ(Decode(d.get(), Garbage(100), out), 0);
    }
  }
  // Index 6 is past the last preset: the open fails and clears the codec context.
  EXPECT_EQ(aac_decoder_open(d.get(), 6), -1);
  EXPECT_EQ(d->codec_context, nullptr);
  EXPECT_EQ(aac_decoder_open(d.get(), -1), -1);
}

TEST(AacDecoder, MissingArgumentsWriteNothingAndALostContextIsReopened) {
  Encoded e = LcStream(1);
  DecoderPtr d(aac_decoder_create());
  std::vector<uint8_t> out(16384);
  int size = 4096;
  // A null input, a zero length or a null output buffer each give size 0 and leave the failure
  // count unchanged.
  aac_decoder_decode(d.get(), nullptr, 100, out.data(), &size);
  EXPECT_EQ(size, 0);
  size = 4096;
  aac_decoder_decode(d.get(), e.packets[5].data(), 0, out.data(), &size);
  EXPECT_EQ(size, 0);
  size = 4096;
  aac_decoder_decode(d.get(), e.packets[5].data(), int(e.packets[5].size()), nullptr, &size);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(d->fail_streak, 0);

  // A failed open leaves no codec context; the next call opens the current preset again.
  EXPECT_EQ(aac_decoder_open(d.get(), 99), -1);
  d->preset = 4;
  int decoded = 0;
  // The failed open of 99 left no context, so these decodes must reopen preset 4 themselves before
  // more than 5 of the first 10 packets can give output.
  for (size_t i = 0; i < 10; ++i) decoded += Decode(d.get(), e.packets[i], out) > 0;
  EXPECT_NE(d->codec_context, nullptr);
  EXPECT_GT(decoded, 5);
}

}  // namespace

/*
 * Tests the ALAC decoder two ways. Streams encoded by libavcodec must decode back to the PCM that
 * went in, and must match libavcodec's own decoder. Frames built bit by bit with alac_bits cover
 * cases no encoder writes. Every decoder goes through MakeDecoder, which creates it, configures it
 * from a 24-byte record (taken from extradata or built by Record) and frees it on scope exit.
 * Other tests check truncated frames, output capacity, refused configurations, the one-line report
 * of an unplayed prediction mode, and that decoding allocates nothing.
 */
#include "zenfa/airplay/alac_decoder.h"

#include "alac_bits.h"
#include "ffmpeg_audio.h"

#include <gtest/gtest.h>
#include <sanitizer/allocator_interface.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using ffmpeg_audio::Encoded;
using ffmpeg_audio::Pcm;
using namespace alac_bits;

// Lets unique_ptr call alac_decoder_free, so the decoder is freed even when an ASSERT leaves the
// test early.
struct DecoderFree {
  void operator()(alac_decoder* d) const { alac_decoder_free(d); }
};
using DecoderPtr = std::unique_ptr<alac_decoder, DecoderFree>;

// libavcodec's ALAC extradata: 4-byte size, "alac", 4-byte version, then the 24-byte record.
constexpr size_t kRecordOffset = 12;

// The configure result is not checked here; tests that care read d->configured. Passing a length
// below kAlacConfigBytes is how a short record is tested.
DecoderPtr MakeDecoder(int bits, int channels, const uint8_t* record, size_t length = kAlacConfigBytes) {
  DecoderPtr d(alac_decoder_create(bits, channels));
  alac_decoder_configure(d.get(), record, length);
  return d;
}

// Layout as the configuration test reads it back: bytes 0-3 frame length big-endian, 5 bit depth,
// 6 history_mult 40, 7 initial_history 10, 8 k_limit, 9 channels, 10-11 max_run 255, 20-23 sample
// rate 0xAC44 = 44100. For example, frame_length 352 gives bytes 0, 0, 1, 0x60.
std::vector<uint8_t> Record(uint32_t frame_length, int bits, int channels, uint8_t kb = 14) {
  std::vector<uint8_t> r = {0, 0, 0, 0, 0, uint8_t(bits), 40, 10, kb, uint8_t(channels), 0, 255,
                            0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xAC, 0x44};
  r[0] = uint8_t(frame_length >> 24);
  r[1] = uint8_t(frame_length >> 16);
  r[2] = uint8_t(frame_length >> 8);
  r[3] = uint8_t(frame_length);
  return r;
}

// Little-endian PCM bytes back to signed sample values.
Pcm Samples(const std::vector<uint8_t>& bytes, int size, int bits) {
  Pcm out;
  const int width = bits / 8;
  // Stops at the last whole sample, so a trailing partial sample in `size` is dropped.
  for (int i = 0; i + width <= size; i += width) {
    uint32_t v = 0;
    for (int b = 0; b < width; ++b) v |= uint32_t(bytes[size_t(i + b)]) << (8 * b);
    // Sign-extends from `bits`: the 24-bit bytes FE FF FF give 0xFFFFFE, which shifts left by 8 to
    // 0xFFFFFE00 and arithmetically right by 8 to -2.
    out.push_back(static_cast<int32_t>(v << (32 - bits)) >> (32 - bits));
  }
  return out;
}

// Decodes every packet with our decoder; the output is the concatenated samples.
Pcm DecodeOurs(const Encoded& e, int channels, int bits) {
  // The 24-byte record sits after the 12-byte extradata prefix.
  DecoderPtr d = MakeDecoder(bits, channels, e.extradata.data() + kRecordOffset);
  // One frame's worth of output, e.g. 4096 samples * 2 channels * 2 bytes = 16384.
  std::vector<uint8_t> buf(size_t(e.frame_size) * channels * (bits / 8));
  Pcm out;
  for (const auto& p : e.packets) {
    int size = static_cast<int>(buf.size());
    alac_decoder_decode(d.get(), p.data(), p.size(), buf.data(), &size);
    // A refused packet reports size 0, so this catches any packet the decoder drops.
    EXPECT_GT(size, 0);
    Pcm s = Samples(buf, size, bits);
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

// The first bits of a frame, to show which features a fixture really exercises.
struct FrameHeader {
  bool has_count = false;
  int extra_bytes = 0;
  bool verbatim = false;
  int mix_weight = 0;
};
// Same bit layout Header writes: 3-bit tag, 16 unused bits, then has_count at bit 19, extra_bytes
// at 20-21, verbatim at 22.
FrameHeader ReadHeader(const std::vector<uint8_t>& p) {
  auto bit = [&](size_t i) { return (p[i / 8] >> (7 - i % 8)) & 1; };
  auto bits = [&](size_t at, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 1) | bit(at + size_t(i));
    return v;
  };
  FrameHeader h;
  h.has_count = bits(19, 1);
  h.extra_bytes = int(bits(20, 2));
  h.verbatim = bits(22, 1);
  // A 32-bit sample count follows bit 23 only when has_count is set.
  size_t at = 23 + (h.has_count ? 32 : 0);
  // Compressed frames start with an 8-bit mix shift and then the 8-bit mix weight; verbatim frames
  // have neither, so their weight stays 0.
  if (!h.verbatim) h.mix_weight = int(bits(at + 8, 8));
  return h;
}

enum class Signal { kTone, kCorrelated, kSilence, kNoise };

struct StreamCase {
  const char* name;
  int channels;
  int bits;
  Signal signal;
  int samples;
  int level;       // -1: the encoder's default
  // What the fixture must contain so that the case tests what its name says.
  bool wants_verbatim;
  bool wants_mixing;
  bool wants_extra_bytes;
};

// Sample counts that are not multiples of 4096 leave a short last frame. level -1 lets the encoder
// choose. The wants_* flags are checked against the headers before decoding, so a case whose
// fixture lacks its feature fails instead of passing without testing it.
const StreamCase kStreams[] = {
    {"16-bit mono tone, short last frame", 1, 16, Signal::kTone, 3 * 4096 + 100, -1, false, false, false},
    {"16-bit stereo correlated", 2, 16, Signal::kCorrelated, 3 * 4096 + 777, -1, false, true, false},
    {"16-bit stereo independent", 2, 16, Signal::kTone, 2 * 4096, -1, false, false, false},
    {"16-bit stereo highest compression", 2, 16, Signal::kCorrelated, 2 * 4096, 2, false, true, false},
    {"16-bit stereo fastest compression (uncompressed frames)", 2, 16, Signal::kCorrelated, 2 * 4096, 0, true, false, false},
    {"24-bit mono fastest compression (uncompressed frames)", 1, 24, Signal::kTone, 4096 + 3, 0, true, false, false},
    {"24-bit mono tone", 1, 24, Signal::kTone, 2 * 4096 + 5, -1, false, false, true},
    {"24-bit stereo correlated", 2, 24, Signal::kCorrelated, 2 * 4096 + 9, -1, false, true, true},
    {"16-bit stereo silence", 2, 16, Signal::kSilence, 2 * 4096 + 3, -1, false, false, false},
    {"24-bit mono silence", 1, 24, Signal::kSilence, 4096, -1, false, false, false},
    {"16-bit stereo full-scale noise", 2, 16, Signal::kNoise, 2 * 4096, -1, true, false, false},
    {"16-bit mono full-scale noise", 1, 16, Signal::kNoise, 4096 + 1, -1, true, false, false},
    {"24-bit stereo full-scale noise", 2, 24, Signal::kNoise, 4096 + 17, -1, true, false, false},
};

// kTone and kCorrelated differ only in the last argument to Tone; silence is all-zero interleaved
// samples.
Pcm MakeSignal(const StreamCase& c) {
  switch (c.signal) {
    case Signal::kTone: return ffmpeg_audio::Tone(c.samples, c.channels, c.bits, false);
    case Signal::kCorrelated: return ffmpeg_audio::Tone(c.samples, c.channels, c.bits, true);
    case Signal::kSilence: return Pcm(size_t(c.samples) * c.channels, 0);
    case Signal::kNoise: return ffmpeg_audio::Noise(c.samples, c.channels, c.bits, 0x9E3779B9u);
  }
  // Reached only for a value outside the enum.
  return {};
}

TEST(AlacDecoder, LibavcodecStreamsDecodeToTheOriginalPcmAndMatchLibavcodec) {
  for (const StreamCase& c : kStreams) {
    SCOPED_TRACE(c.name);
    Pcm pcm = MakeSignal(c);
    Encoded e = ffmpeg_audio::EncodeAlac(pcm, c.channels, c.bits, 44100, c.level);
    ASSERT_FALSE(e.packets.empty());
    ASSERT_GE(e.extradata.size(), kRecordOffset + kAlacConfigBytes);
    // DecodeOurs sizes its buffer from frame_size, and the feature checks assume 4096-sample
    // frames.
    ASSERT_EQ(e.frame_size, 4096);

    bool verbatim = false, mixing = false, extra = false;
    for (const auto& p : e.packets) {
      FrameHeader h = ReadHeader(p);
      verbatim |= h.verbatim;
      mixing |= h.mix_weight != 0;
      extra |= h.extra_bytes != 0;
    }
    if (c.wants_verbatim) EXPECT_TRUE(verbatim) << "the fixture has no uncompressed frame";
    if (c.wants_mixing) EXPECT_TRUE(mixing) << "the fixture never mixes its channels";
    if (c.wants_extra_bytes) EXPECT_TRUE(extra) << "the fixture sends no low bytes";
    // A short last frame must carry its own sample count, or it would decode as a full 4096
    // samples.
    if (c.samples % e.frame_size) EXPECT_TRUE(ReadHeader(e.packets.back()).has_count);

    Pcm ours = DecodeOurs(e, c.channels, c.bits);
    // Lossless round trip: every sample must equal the input.
    EXPECT_TRUE(ours == pcm) << "differs from the original PCM";
    Pcm theirs = ffmpeg_audio::DecodeAlac(e, c.channels, c.bits, 44100);
    EXPECT_TRUE(ours == theirs) << "differs from libavcodec's decoder";
  }
}

// A partly received frame must give size 0 and write nothing usable.
TEST(AlacDecoder, TruncatedFramesGiveNothingAndNeverReadPastTheFrame) {
  Pcm pcm = ffmpeg_audio::Tone(5000, 2, 16, true);
  Encoded e = ffmpeg_audio::EncodeAlac(pcm, 2, 16, 44100);
  ASSERT_GE(e.packets.size(), 2u);
  DecoderPtr d = MakeDecoder(16, 2, e.extradata.data() + kRecordOffset);
  std::vector<uint8_t> out(4096 * 4);
  // The first packet is a full frame; the last, from 5000 = 4096 + 904 samples, is short and
  // carries a sample count.
  for (size_t k : {size_t{0}, e.packets.size() - 1}) {
    const auto& p = e.packets[k];
    std::vector<size_t> lengths;
    // Every length from 0 to 63, then steps of 61, always leaving at least two bytes off the
    // packet.
    for (size_t len = 0; len + 2 <= p.size(); len += len < 64 ? 1 : 61) lengths.push_back(len);
    // Also the longest cut, two bytes short of the whole packet.
    lengths.push_back(p.size() - 2);
    for (size_t len : lengths) {
      // A heap copy of exactly `len` bytes, so that AddressSanitizer sees any read beyond it.
      std::unique_ptr<uint8_t[]> cut(new uint8_t[len ? len : 1]);
      std::memcpy(cut.get(), p.data(), len);
      int size = static_cast<int>(out.size());
      alac_decoder_decode(d.get(), cut.get(), len, out.data(), &size);
      // One decoder serves every cut, so a failed frame must also leave nothing that spoils the
      // next.
      EXPECT_EQ(size, 0) << "frame " << k << " cut to " << len << " of " << p.size() << " bytes";
    }
  }
}

TEST(AlacDecoder, OutputThatWouldNotFitTheCapacityIsRefused) {
  Pcm pcm = ffmpeg_audio::Tone(4096, 2, 16, true);
  Encoded e = ffmpeg_audio::EncodeAlac(pcm, 2, 16, 44100);
  DecoderPtr d = MakeDecoder(16, 2, e.extradata.data() + kRecordOffset);
  std::vector<uint8_t> out(4096 * 4);
  // A full stereo 16-bit frame needs exactly 4096 * 4 = 16384 bytes. One byte less, zero, or a
  // negative capacity each refuse the frame and report 0.
  struct Case { int capacity; int expected; } cases[] = {{4096 * 4, 4096 * 4}, {4096 * 4 - 1, 0}, {0, 0}, {-5, 0}};
  for (const Case& c : cases) {
    int size = c.capacity;
    alac_decoder_decode(d.get(), e.packets[0].data(), e.packets[0].size(), out.data(), &size);
    EXPECT_EQ(size, c.expected) << "capacity " << c.capacity;
  }
}

// --- Configuration ---------------------------------------------------------------------

TEST(AlacDecoder, ConfigurationOutsideWhatCanBePlayedIsRefused) {
  // The tag 3 element makes an accepted decoder produce silence without depending on the stream's
  // coding, so output size alone shows acceptance.
  const std::vector<uint8_t> other_element = {0x60, 0x00};  // tag 3: silence of the frame's length
  struct Case {
    const char* name;
    int create_bits, create_channels;
    uint32_t frame_length;
    int bits, channels;
    size_t record_length;
    bool accepted;
  } cases[] = {
      {"usual RAOP stream", 16, 2, 352, 16, 2, 24, true},
      {"one sample per frame", 16, 1, 1, 16, 1, 24, true},
      {"largest frame", 24, 2, 16384, 24, 2, 24, true},
      {"frame length 0", 16, 2, 0, 16, 2, 24, false},
      {"frame length 16385", 16, 2, 16385, 16, 2, 24, false},
      {"frame length 2^32-1", 16, 2, 0xFFFFFFFFu, 16, 2, 24, false},
      {"depth 8", 8, 2, 352, 8, 2, 24, false},
      {"depth 20", 20, 2, 352, 20, 2, 24, false},
      {"depth 32", 32, 2, 352, 32, 2, 24, false},
      {"no channels", 16, 2, 352, 16, 0, 24, false},
      {"three channels", 16, 2, 352, 16, 3, 24, false},
      {"decoder made for three channels", 16, 3, 352, 16, 2, 24, false},
      {"decoder made for 24 bits, stream of 16", 24, 2, 352, 16, 2, 24, false},
      {"record of 23 bytes", 16, 2, 352, 16, 2, 23, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> record = Record(c.frame_length, c.bits, c.channels);
    DecoderPtr d = MakeDecoder(c.create_bits, c.create_channels, record.data(), c.record_length);
    // Covers range checks (frame length 1..16384, depth 16 or 24, one or two channels), mismatches
    // between the created decoder and the record, and short records.
    EXPECT_EQ(d->configured, c.accepted);
    // Filled with 0xAA so bytes written by a refused decode would stand out.
    std::vector<uint8_t> out(16384 * 8, 0xAA);
    int size = static_cast<int>(out.size());
    alac_decoder_decode(d.get(), other_element.data(), other_element.size(), out.data(), &size);
    // An accepted decoder emits create_bits/8 * channels * frame_length bytes, e.g. 2 * 2 * 352 =
    // 1408; a refused one emits 0.
    EXPECT_EQ(size, c.accepted ? c.create_bits / 8 * c.create_channels * int(c.frame_length) : 0);
  }
}

TEST(AlacDecoder, MakingBuffersDirectlyDoesNotBypassTheChecks) {
  std::vector<uint8_t> record = Record(352, 24, 2);
  DecoderPtr d = MakeDecoder(16, 2, record.data());  // 24-bit stream on a 16-bit decoder
  EXPECT_FALSE(d->configured);
  // alloc_buffers repeats the depth check, so it refuses here and configured stays false.
  EXPECT_FALSE(alac_decoder_alloc_buffers(d.get()));
  EXPECT_FALSE(d->configured);
  d->bit_depth = 16;
  // Once bit_depth matches the created depth, the same call succeeds and marks the decoder
  // configured.
  EXPECT_TRUE(alac_decoder_alloc_buffers(d.get()));
  EXPECT_TRUE(d->configured);
}

TEST(AlacDecoder, ConfigurationReadsOnlyTheTwentyFourByteRecord) {
  // Exactly 24 bytes on the heap: a read of byte 24 or later is an AddressSanitizer error.
  std::vector<uint8_t> usual = Record(352, 16, 2);
  std::unique_ptr<uint8_t[]> record(new uint8_t[kAlacConfigBytes]);
  std::memcpy(record.get(), usual.data(), kAlacConfigBytes);
  DecoderPtr d = MakeDecoder(16, 2, record.get());
  ASSERT_TRUE(d->configured);
  // Each field parsed from its position in the record built by Record.
  EXPECT_EQ(d->frame_length, 352u);
  EXPECT_EQ(d->bit_depth, 16);
  EXPECT_EQ(d->history_mult, 40);
  EXPECT_EQ(d->initial_history, 10);
  EXPECT_EQ(d->k_limit, 14);
  EXPECT_EQ(d->num_channels, 2);
  EXPECT_EQ(d->max_run, 255);
  EXPECT_EQ(d->sample_rate, 44100u);
}

// --- Hand-made frames ------------------------------------------------------------------

struct HandCase {
  const char* name;
  int create_channels;
  uint32_t frame_length;
  int bits;
  std::vector<uint8_t> frame;
  int expected_size;
  Pcm expected;  // empty: not compared
};

// Each case gives the decoder's channel count, the record's frame length and depth, the frame
// bits, and the expected byte count and samples.
std::vector<HandCase> HandCases() {
  std::vector<HandCase> cases;
  {
    // In the pair, the first channel gets residual 5 and the second 3, with mix shift 0 and weight
    // 1; a stereo 16-bit residual is one bit wider, 17.
    BitWriter w;  // A = 5, B = 3 unmixed with weight 1, shift 0
    Header(w, 1, false, 0, 0, false);
    w.Put(0, 8);
    w.Put(1, 8);
    ChannelParams(w, 0, 9, {});
    ChannelParams(w, 0, 9, {});
    Escaped(w, 5, 17);
    Escaped(w, 3, 17);
    // Unmixed, the second channel is 5 - 3 = 2 and the first is 2 + 3 = 5.
    cases.push_back({"pair with weight 1 and shift 0", 2, 1, 16, w.Finish(), 4, {5, 2}});
  }
  {
    BitWriter w;  // the same channels with weight 0 come out unchanged
    Header(w, 1, false, 0, 0, false);
    w.Put(0, 8);
    w.Put(0, 8);
    ChannelParams(w, 0, 9, {});
    ChannelParams(w, 0, 9, {});
    Escaped(w, 5, 17);
    Escaped(w, 3, 17);
    cases.push_back({"pair with weight 0", 2, 1, 16, w.Finish(), 4, {5, 3}});
  }
  {
    // Predictor count 31 takes the running-sum path, so the coefficients of 1234 never take part.
    BitWriter w;  // a count of 31 is a plain running sum, whatever the coefficients say
    Header(w, 0, false, 0, 0, false);
    w.Put(0, 16);
    ChannelParams(w, 0, 9, std::vector<int16_t>(31, 1234));
    for (int32_t r : {100, 50, -30, 60}) Escaped(w, r, 16);
    // Running sum of 100, 50, -30, 60 gives 100, 150, 120, 180.
    cases.push_back({"31 coefficients", 1, 4, 16, w.Finish(), 8, {100, 150, 120, 180}});
  }
  {
    // Verbatim samples -15000, -14700, ... give 100 * 2 = 200 bytes, fewer than the record's 352
    // samples.
    BitWriter w;  // 100 samples announced by the sample count, in a 352-sample stream
    Header(w, 0, true, 100, 0, true);
    Pcm expected;
    for (int i = 0; i < 100; ++i) {
      w.Put(uint16_t(i * 300 - 15000), 16);
      expected.push_back(i * 300 - 15000);
    }
    cases.push_back({"sample count of 100", 1, 352, 16, w.Finish(), 200, expected});
  }
  {
    // Three samples on two output channels give 3 * 2 * 2 = 12 bytes.
    BitWriter w;  // a mono element on a stereo decoder: every other slot, the rest silent
    Header(w, 0, false, 0, 0, true);
    for (int v : {1, -2, 3}) w.Put(uint16_t(v), 16);
    cases.push_back({"mono element on a stereo decoder", 2, 3, 16, w.Finish(), 12, {1, 0, -2, 0, 3, 0}});
  }
  {
    // With one extra byte, 24-bit samples code 16 bits; the low bytes come first and each sample
    // is (coded << 8) | low.
    BitWriter w;  // 24-bit mono with one low byte sent beside the coded 16 bits
    Header(w, 0, false, 0, 1, false);
    w.Put(0, 16);
    ChannelParams(w, 0, 9, {});
    w.Put(0x34, 8);
    w.Put(0xFE, 8);
    Escaped(w, 0x1200, 16);
    Escaped(w, -0x100, 16);
    // 0x1200 << 8 | 0x34 = 0x120034, and -0x100 << 8 = -0x10000 plus 0xFE.
    cases.push_back({"24-bit with low bytes", 1, 2, 24, w.Finish(), 6, {0x120034, -0x10000 + 0xFE}});
  }
  {
    BitWriter w;  // 16-bit mono with one low byte sent beside the coded 8 bits
    Header(w, 0, false, 0, 1, false);
    w.Put(0, 16);
    ChannelParams(w, 0, 9, {});
    w.Put(0x34, 8);
    w.Put(0xFE, 8);
    Escaped(w, 0x12, 8);
    Escaped(w, -0x10, 8);
    // 0x12 << 8 | 0x34 = 0x1234, and -0x10 << 8 = -0x1000 plus 0xFE.
    cases.push_back({"16-bit with low bytes", 1, 2, 16, w.Finish(), 4, {0x1234, -0x1000 + 0xFE}});
  }
  {
    // An escape in the zero-run position carries a 16-bit run length. One sample plus a run of 7
    // fills the 8-sample frame exactly.
    BitWriter w;  // a run of zeros that ends exactly at the last sample
    Header(w, 0, false, 0, 0, false);
    w.Put(0, 16);
    ChannelParams(w, 0, 9, {});
    Escaped(w, 0, 16);  // history stays below 128: a zero run follows
    w.Put(0x1FF, 9);
    w.Put(7, 16);
    // All eight samples are zero: 8 * 2 = 16 bytes.
    cases.push_back({"zero run to the last sample", 1, 8, 16, w.Finish(), 16, Pcm(8, 0)});
  }
  {
    // 1 + 8 = 9 samples in an 8-sample frame: the whole frame is refused.
    BitWriter w;  // the same run one sample too long would write past the work buffers
    Header(w, 0, false, 0, 0, false);
    w.Put(0, 16);
    ChannelParams(w, 0, 9, {});
    Escaped(w, 0, 16);
    w.Put(0x1FF, 9);
    w.Put(8, 16);
    cases.push_back({"zero run past the last sample", 1, 8, 16, w.Finish(), 0, {}});
  }
  {
    // A count above the record's frame length is refused even though the frame is complete.
    BitWriter w;  // more samples than the configured frame length
    Header(w, 0, true, 353, 0, true);
    for (int i = 0; i < 353; ++i) w.Put(0, 16);
    cases.push_back({"sample count above the frame length", 1, 352, 16, w.Finish(), 0, {}});
  }
  {
    // A count of zero is refused rather than giving an empty frame.
    BitWriter w;
    Header(w, 0, true, 0, 0, true);
    cases.push_back({"sample count of 0", 1, 352, 16, w.Finish(), 0, {}});
  }
  {
    // Tag 3 followed by filler bits gives 352 stereo 16-bit samples of silence, 352 * 4 bytes.
    BitWriter w;  // an element this decoder does not play: silence of the frame's length
    w.Put(3, 3);
    w.Put(0xFFFF, 16);
    cases.push_back({"first element tag 3", 2, 352, 16, w.Finish(), 352 * 4, Pcm(352 * 2, 0)});
  }
  {
    // The count of 4 sets the silence's length: 4 mono samples, 8 bytes.
    BitWriter w;  // a channel pair on a one-channel decoder: silence
    Header(w, 1, true, 4, 0, true);
    for (int i = 0; i < 8; ++i) w.Put(0x1234, 16);
    cases.push_back({"pair on a mono decoder", 1, 352, 16, w.Finish(), 8, Pcm(4, 0)});
  }
  // Another prediction mode: silence, never the previous frame's samples.
  cases.push_back({"prediction mode 1", 1, 352, 16, UnknownPredictionModeFrame(), 8, Pcm(4, 0)});
  {
    // Two extra bytes on a 16-bit channel leave 16 - 16 = 0 coded bits, and the frame is refused.
    BitWriter w;  // all low bytes on a 16-bit channel leave no coded bits
    Header(w, 0, false, 0, 2, false);
    w.Put(0, 16);
    ChannelParams(w, 0, 9, {});
    w.Put(0, 16);
    cases.push_back({"extra bytes covering the whole depth", 1, 1, 16, w.Finish(), 0, {}});
  }
  return cases;
}

TEST(AlacDecoder, HandMadeFramesCoverWhatLibavcodecNeverWrites) {
  for (const HandCase& c : HandCases()) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> record = Record(c.frame_length, c.bits, c.create_channels);
    DecoderPtr d = MakeDecoder(c.bits, c.create_channels, record.data());
    ASSERT_TRUE(d->configured);
    // Stale bytes in the output, which must never come out as audio.
    std::vector<uint8_t> out(c.frame_length * 8 + 64, 0x5A);
    int size = static_cast<int>(out.size());
    alac_decoder_decode(d.get(), c.frame.data(), c.frame.size(), out.data(), &size);
    // Checked before the samples, since Samples reads only `size` bytes.
    EXPECT_EQ(size, c.expected_size);
    if (!c.expected.empty()) EXPECT_EQ(Samples(out, size, c.bits), c.expected);
  }
}

// A sender may send nothing but such frames: the first is reported, the rest counted and
// reported in one line when the decoder goes.
TEST(AlacDecoder, UnhandledPredictionModeIsReportedOnStandardErrorOnceThenCounted) {
  for (const HandCase& c : HandCases()) {
    // Only the unplayed-mode frame is used; the same frame is decoded 1000 times.
    if (std::string(c.name) != "prediction mode 1") continue;
    std::vector<uint8_t> record = Record(c.frame_length, c.bits, c.create_channels);
    DecoderPtr d = MakeDecoder(c.bits, c.create_channels, record.data());
    std::vector<uint8_t> out(c.frame_length * 8);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 1000; ++i) {
      int size = static_cast<int>(out.size());
      alac_decoder_decode(d.get(), c.frame.data(), c.frame.size(), out.data(), &size);
    }
    // 1000 decodes print only the first report.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "FIXME: unhandled predicition type: 1\n");
    testing::internal::CaptureStderr();
    // Freeing the decoder prints the other 999 in one line.
    d.reset();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "FIXME: unhandled predicition type: 999 more not logged\n");
  }
}

TEST(AlacDecoder, PlayableHandMadeFramesDecodeAsLibavcodecDecodesThem) {
  for (const HandCase& c : HandCases()) {
    // Refused frames and cases without expected samples are not compared.
    if (c.expected.empty() || c.expected_size == 0) continue;
    const std::string name = c.name;
    // Cases whose answer is ours to choose (silence for what is not played) have no peer.
    // libavcodec refuses a count of 31 coefficients, which the format defines as a running sum.
    if (name == "first element tag 3" || name == "pair on a mono decoder" || name == "prediction mode 1" ||
        name == "mono element on a stereo decoder" || name == "31 coefficients")
      continue;
    SCOPED_TRACE(c.name);
    const int channels = c.create_channels;
    Encoded e;
    e.frame_size = int(c.frame_length);
    // libavcodec's extradata: size 36 = 12 + 24, "alac", version 0, then the record.
    e.extradata = {0, 0, 0, 36, 'a', 'l', 'a', 'c', 0, 0, 0, 0};
    std::vector<uint8_t> record = Record(c.frame_length, c.bits, channels);
    e.extradata.insert(e.extradata.end(), record.begin(), record.end());
    e.packets.push_back(c.frame);
    EXPECT_EQ(ffmpeg_audio::DecodeAlac(e, channels, c.bits, 44100), c.expected);
  }
}

// --- Allocation --------------------------------------------------------------------------

std::atomic<long> allocations{0};
// Called for every allocation in the process while the hooks are installed; the atomic allows
// calls from any thread.
void CountAllocation(const volatile void*, size_t) { allocations.fetch_add(1, std::memory_order_relaxed); }
void IgnoreFree(const volatile void*) {}

TEST(AlacDecoder, DecodingAllocatesNothing) {
  Pcm pcm = ffmpeg_audio::Tone(4096 * 8, 2, 16, true);
  Encoded e = ffmpeg_audio::EncodeAlac(pcm, 2, 16, 44100);
  DecoderPtr d = MakeDecoder(16, 2, e.extradata.data() + kRecordOffset);
  std::vector<uint8_t> out(4096 * 4);
  // Static, so the hooks are installed once per process; the call returns nonzero only under a
  // sanitizer runtime.
  static bool installed = __sanitizer_install_malloc_and_free_hooks(CountAllocation, IgnoreFree) != 0;
  ASSERT_TRUE(installed) << "this test needs a sanitizer build";
  long before = allocations.load();
  for (const auto& p : e.packets) {
    int size = static_cast<int>(out.size());
    alac_decoder_decode(d.get(), p.data(), p.size(), out.data(), &size);
    ASSERT_GT(size, 0);
  }
  // Counts from decoder creation onward are excluded by reading `before` after MakeDecoder.
  EXPECT_EQ(allocations.load() - before, 0);
}

}  // namespace

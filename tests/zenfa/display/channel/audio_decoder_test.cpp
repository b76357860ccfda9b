// A channel's audio decoding against ffmpeg: the ADTS header put before each raw AAC frame
// is the one ffmpeg's muxer wrote (but for the MPEG-2 bit), decoded frames are ffmpeg's
// decode of the same file, and 44.1 kHz PCM resampled to 48 kHz is ffmpeg's resampling of
// it — in each case exactly as many bytes as the converter gave, nothing more.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zenfa/display/audio_harness.h"
#include "zenfa/display/channel/AudioDecoder.h"
#include "zenfa/display/channel/MediaChannel.h"
#include "zenfa/media_test_util.h"

namespace {

struct Collected {
  std::vector<uint8_t> bytes;
  int calls = 0;
  static void Sink(void* self, const uint8_t* bytes, int32_t length) {
    auto* c = static_cast<Collected*>(self);
    c->bytes.insert(c->bytes.end(), bytes, bytes + length);
    ++c->calls;
  }
};

std::vector<int16_t> Samples(const std::string& raw) {
  std::vector<int16_t> out(raw.size() / 2);
  std::memcpy(out.data(), raw.data(), out.size() * 2);
  return out;
}
std::vector<int16_t> Samples(const std::vector<uint8_t>& raw) {
  return Samples(std::string(raw.begin(), raw.end()));
}

int LargestDifference(const std::vector<int16_t>& a, const std::vector<int16_t>& b) {
  int d = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) d = std::max(d, std::abs(a[i] - b[i]));
  return d;
}

TEST(AudioDecoder, AdtsHeadersAreTheMuxersForEveryLengthItCarries) {
  const auto frames = audio_harness::ReadAdts(audio_harness::AacTone(2));
  ASSERT_GT(frames.size(), 50u);
  for (const auto& f : frames) {
    ASSERT_EQ(f.header.size(), 7u);
    uint8_t ours[kAdtsHeaderBytes];
    ASSERT_TRUE(WriteAdtsHeader(ours, int32_t(f.payload.size())));
    std::vector<uint8_t> expected = f.header;
    expected[1] |= 0x08;  // MPEG-2 where ffmpeg writes MPEG-4; the rest is the same
    EXPECT_EQ(std::vector<uint8_t>(ours, ours + 7), expected) << f.payload.size();
  }
  struct Edge {
    int32_t payload;
    bool carried;
  };
  for (Edge e : {Edge{0, false}, Edge{1, true}, Edge{8184, true}, Edge{8185, false}, Edge{10233, false}, Edge{-1, false}}) {
    uint8_t h[kAdtsHeaderBytes] = {};
    EXPECT_EQ(WriteAdtsHeader(h, e.payload), e.carried) << e.payload;
    if (!e.carried) continue;
    const int length = ((h[3] & 3) << 11) | (h[4] << 3) | (h[5] >> 5);
    EXPECT_EQ(length, e.payload + 7);
  }
}

TEST(AudioDecoder, AacFramesDecodeToFfmpegsSamplesAndNoMore) {
  const std::string file = audio_harness::AacTone(2);
  const auto frames = audio_harness::ReadAdts(file);
  MediaChannel channel;
  Collected got;
  for (const auto& f : frames) DecodeAacFrame(&channel, f.payload.data(), int32_t(f.payload.size()), Collected::Sink, &got);
  const std::string reference = media_test::Capture("ffmpeg -nostdin -v error -i " + file + " -f s16le -ac 2 -ar 48000 -");
  ASSERT_FALSE(reference.empty());
  EXPECT_EQ(got.bytes.size(), reference.size());
  EXPECT_LE(LargestDifference(Samples(got.bytes), Samples(reference)), 1);
  EXPECT_TRUE(channel.audioReady);
  EXPECT_EQ(channel.resamplerRate, 48000);
}

TEST(AudioDecoder, PcmResampledTo48kHzIsFfmpegsResampling) {
  const std::vector<uint8_t> tone = audio_harness::Tone(440, 44100, 1.0);
  const std::string dir = media_test::FixtureDir("audio_decoder_" + std::to_string(getpid()));
  const std::string in = dir + "/tone44k.raw";
  FILE* f = std::fopen(in.c_str(), "wb");
  ASSERT_TRUE(f);
  std::fwrite(tone.data(), 1, tone.size(), f);
  std::fclose(f);
  const std::string reference =
      media_test::Capture("ffmpeg -nostdin -v error -f s16le -ar 44100 -ac 2 -i " + in + " -ar 48000 -f s16le -");
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(reference.empty());

  // In the RAOP receiver's blocks of 352 frames.
  MediaChannel channel;
  Collected got;
  for (size_t at = 0; at < tone.size(); at += 1408)
    ResamplePcm(&channel, tone.data() + at, int32_t(std::min<size_t>(1408, tone.size() - at)), 44100, Collected::Sink, &got);
  // ffmpeg also drains the converter's last samples at the end of its input; a stream
  // never ends, so those stay in the converter here.
  ASSERT_LE(got.bytes.size(), reference.size());
  EXPECT_GE(got.bytes.size() + 64 * 4, reference.size());
  EXPECT_LE(LargestDifference(Samples(got.bytes), Samples(reference)), 2);
  EXPECT_EQ(got.bytes.size() % 4, 0u);
  // A channel's resampler belongs to its audio state.
  EXPECT_TRUE(channel.audioReady);
}

TEST(AudioDecoder, RefusedInputHandsNothingOn) {
  MediaChannel channel;
  Collected got;
  const std::vector<uint8_t> big(8185, 0);
  EXPECT_EQ(DecodeAacFrame(&channel, big.data(), int32_t(big.size()), Collected::Sink, &got), -1);
  EXPECT_FALSE(channel.audioReady);  // too long for the header: no decoder was even made
  EXPECT_EQ(DecodeAacFrame(&channel, big.data(), 0, Collected::Sink, &got), -1);
  EXPECT_EQ(DecodeAacFrame(&channel, nullptr, 10, Collected::Sink, &got), -1);
  EXPECT_EQ(ResamplePcm(&channel, big.data(), 3, 44100, Collected::Sink, &got), -1);
  EXPECT_EQ(ResamplePcm(&channel, big.data(), 400, 0, Collected::Sink, &got), -1);
  EXPECT_EQ(got.calls, 0);
}

}  // namespace

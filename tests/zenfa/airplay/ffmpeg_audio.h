// libavcodec as a test peer for the audio decoders: its encoders make the frames our
// decoders read, its decoders give the output ours must match. Also used by the benchmark.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ffmpeg_audio {

using Packet = std::vector<uint8_t>;

struct Encoded {
  std::vector<uint8_t> extradata;  // the codec's configuration as the encoder wrote it
  std::vector<Packet> packets;
  int frame_size = 0;              // samples per full frame
};

// Interleaved PCM: 16-bit streams as int16 values, 24-bit streams as 24-bit values.
using Pcm = std::vector<int32_t>;

// ALAC by libavcodec's encoder (4096-sample frames, a short last one); `level` -1 keeps its
// default compression level. Empty packets on failure (the test then fails).
Encoded EncodeAlac(const Pcm& pcm, int channels, int bits, int sample_rate, int level = -1);

// Every packet through libavcodec's ALAC decoder; the same interleaved layout as the input.
Pcm DecodeAlac(const Encoded& e, int channels, int bits, int sample_rate);

// AAC-LC raw frames (no ADTS) by libavcodec's encoder from interleaved 16-bit PCM.
Encoded EncodeAacLc(const std::vector<int16_t>& pcm, int channels, int sample_rate, int bit_rate);

// One decoded frame of libavcodec's AAC decoder: planar float.
struct FloatFrame {
  int channels = 0;
  int samples = 0;
  std::vector<std::vector<float>> planes;
};
// Decodes the packets with a fresh AAC decoder opened on `extradata`.
std::vector<FloatFrame> DecodeAac(const std::vector<uint8_t>& extradata, const std::vector<Packet>& packets);

// Test signals, interleaved, deterministic.
Pcm Tone(int samples, int channels, int bits, bool correlated);    // music-like, stereo correlated
Pcm Noise(int samples, int channels, int bits, uint32_t seed);     // full-scale white noise

}  // namespace ffmpeg_audio

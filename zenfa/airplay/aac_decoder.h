// AAC decoder for RAOP audio: raw AAC-ELD or AAC-LC frames in, interleaved signed 16-bit
// PCM out, over libavcodec's AAC decoder.
//
// Senders do not give a configuration the receiver can rely on, so the decoder starts from
// a fixed guess (preset 0, ELD 44100 Hz stereo) and moves to the next of six presets after
// 30 calls in a row that fail to decode.
//
// Threads: every call holds `lock`; the audio buffer's receive thread is the only caller in
// the system.
#pragma once

#include <cstdint>
#include <mutex>

struct AVCodecContext;
struct AVFrame;

struct AacPreset {
  const char* label;
  uint8_t config[4];  // AudioSpecificConfig given to the decoder as extra data
  int config_bytes;
  int sample_rate;
  int channels;
};

constexpr int kAacPresetCount = 6;
extern const AacPreset kAacPresets[kAacPresetCount];
// Failed calls in a row after which the next preset is tried.
constexpr int kAacFailuresBeforeSwitch = 30;
// Packets of this many bytes or fewer are not decoded (and do not count as failures).
constexpr int kAacSkippedPacketBytes = 15;

struct aac_decoder {
  AVCodecContext* codec_context = nullptr;  // null after a failed open
  AVFrame* frame = nullptr;                 // every receive goes into it
  std::mutex lock;                          // held for a whole decode call
  int preset = 0;                           // index into kAacPresets
  int fail_streak = 0;                      // failed calls since the last good frame or switch
};

// A decoder opened with preset 0; null when memory, the codec or the frame cannot be had.
aac_decoder* aac_decoder_create();

// Opens `preset` in place of the current codec context: 0, or -1 (no codec context left).
// Does not change `preset`.
int aac_decoder_open(aac_decoder* decoder, int preset);

// Decodes one packet. On entry *size is the output capacity in bytes; on return the bytes
// written: 0 for a short, undecodable or pending packet, a frame in a sample format that is
// not converted, or output that would not fit.
void aac_decoder_decode(aac_decoder* decoder, const uint8_t* packet, int length, uint8_t* output, int* size);

// Frees the frame, the codec context and the decoder. Null is ignored.
void aac_decoder_free(aac_decoder* decoder);

// Writes a decoded frame as interleaved s16 (float samples clamped to [-1, 1], times 32767,
// truncated toward zero). Returns the bytes written, 0 when it would exceed `capacity` or the
// sample format is not one of s16, s16 planar and float planar.
int aac_frame_to_s16(const AVFrame* frame, uint8_t* output, int capacity);

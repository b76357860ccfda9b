// Apple Lossless (ALAC) frame decoder for RAOP audio streams.
//
// A sender that announces "AppleLossless" sends one ALAC frame per RTP packet; the RAOP
// audio buffer decodes each frame at once into interleaved little-endian PCM. Only the
// first element of a frame is decoded (one channel or one channel pair), with adaptive
// Golomb-Rice residuals and the adaptive FIR predictor (prediction mode 0).
//
// Threads: a decoder belongs to one caller at a time (the audio buffer's receive thread);
// it holds no lock. Memory: alac_decoder_configure makes the six work buffers once; decoding
// a frame allocates nothing.
//
// What comes from the network is checked: the configuration record is refused unless it
// describes a stream this decoder can play (1..16384 samples per frame, 16 or 24 bits,
// one or two channels), a refused decoder reports 0 bytes for every frame, and a frame that
// is truncated, claims more samples than the configured frame length, or carries a zero run
// past its last sample reports 0 bytes. A well-formed frame the decoder cannot play (another
// element, another prediction mode, a channel pair on a one-channel decoder) becomes silence
// of the frame's length, never stale memory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zenfa/airplay/logger.h"

// The configuration record as senders describe it (11 numbers, 24 bytes big-endian).
constexpr size_t kAlacConfigBytes = 24;
constexpr uint32_t kAlacMaxFrameLength = 16384;

struct alac_decoder {
  // Given at creation: the output layout. bytes_per_frame = (sample_size / 8) x channels.
  int sample_size = 0;
  int channels = 0;
  int bytes_per_frame = 0;

  // Stream configuration set by alac_decoder_configure (all zero until then).
  uint32_t frame_length = 0;
  uint8_t compatible_version = 0;
  uint8_t bit_depth = 0;
  uint8_t history_mult = 0;     // pb
  uint8_t initial_history = 0;  // mb
  uint8_t k_limit = 0;          // kb
  uint8_t num_channels = 0;
  uint16_t max_run = 0;
  uint32_t max_frame_bytes = 0;
  uint32_t avg_bit_rate = 0;
  uint32_t sample_rate = 0;
  // True once a configuration was accepted and its buffers exist.
  bool configured = false;

  // Work buffers of frame_length words each, for channel A [0] and B [1].
  int32_t* residuals[2] = {nullptr, nullptr};
  int32_t* samples[2] = {nullptr, nullptr};
  uint32_t* low_bytes[2] = {nullptr, nullptr};

  // The line a frame of an unknown prediction mode writes to standard error: once, then
  // counted (a sender may send nothing else).
  logger_repeated unhandled_mode_lines;
};

// A decoder with a zeroed configuration (it decodes nothing until configured); null when
// memory cannot be had.
alac_decoder* alac_decoder_create(int sample_size, int channels);

// Reads the 24-byte configuration record at `record` (big-endian: frame length, compatible
// version, bit depth, pb, mb, kb, channels, maximum run, maximum frame bytes, average bit
// rate, sample rate) and makes the work buffers. A record shorter than 24 bytes, or one this
// decoder cannot play, leaves the decoder unconfigured.
void alac_decoder_configure(alac_decoder* decoder, const uint8_t* record, size_t length);

// (Re)makes the six work buffers for the current frame_length. False when the configuration
// is not one this decoder plays or memory cannot be had; the decoder is then unconfigured.
bool alac_decoder_alloc_buffers(alac_decoder* decoder);

// Decodes one frame of `frame_bytes` bytes into `output`. On entry *out_size is the output
// capacity in bytes; on return it holds the bytes written (0 when the frame was refused or
// would not fit).
void alac_decoder_decode(alac_decoder* decoder, const uint8_t* frame, size_t frame_bytes, void* output,
                         int* out_size);

// Frees the work buffers and the decoder. Null is ignored.
void alac_decoder_free(alac_decoder* decoder);

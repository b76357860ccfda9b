// A channel's audio on its way to the output: one raw AAC-LC frame of a sender's RAOP
// connection, wrapped in an ADTS header, decoded by the channel's AAC decoder and
// resampled to 48,000 Hz signed 16-bit stereo; or 16-bit stereo PCM resampled from its
// rate to 48,000 Hz. The result is written into the channel's output buffer and handed
// to a sink, which queues it.
//
// Threads: the caller holds VideoScreen::mutex (it guards the channel's audio fields);
// nothing here waits for anything else. Per packet nothing is allocated once the
// decoder, its packet buffer and the resampler exist.
#pragma once

#include <cstdint>

class MediaChannel;

// Receives converted PCM: `length` bytes of 48,000 Hz S16 stereo.
using PcmSink = void (*)(void* context, const uint8_t* bytes, int32_t length);

constexpr int32_t kAdtsHeaderBytes = 7;
// The ADTS frame length has 13 bits, header included.
constexpr int32_t kMaxAdtsFrameBytes = 8191;
constexpr int32_t kMaxAacFrameBytes = kMaxAdtsFrameBytes - kAdtsHeaderBytes;
constexpr int32_t kAudioOutRate = 48000;

// The ADTS header of one raw data block of `payload` bytes: MPEG-2 AAC LC, 48,000 Hz,
// two channels, buffer fullness 7FF. False (nothing written) for a payload of less than
// 1 or more than kMaxAacFrameBytes bytes, whose length the header cannot carry.
bool WriteAdtsHeader(uint8_t header[kAdtsHeaderBytes], int32_t payload);

// Decodes one raw AAC frame and hands each decoded frame, resampled, to the sink.
// Returns the bytes handed on, or -1 when the frame was refused (too large, a decoder
// that would not take it); every failure leaves a line in the debug log. Without a sink
// it only decodes: the frames are dropped unresampled, and their count is returned.
int32_t DecodeAacFrame(MediaChannel* channel, const uint8_t* bytes, int32_t length, PcmSink sink, void* context);

// Resamples 16-bit stereo PCM at `rate` to 48,000 Hz with the channel's resampler and
// hands it to the sink. Returns the bytes handed on, or -1 on failure (with a line).
int32_t ResamplePcm(MediaChannel* channel, const uint8_t* bytes, int32_t length, int32_t rate, PcmSink sink,
                    void* context);

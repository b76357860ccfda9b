// A channel's AAC path on arbitrary frames, as a sender's "$" channel-2 frames reach it: the
// ADTS header, the decoder and the resampler into the channel's buffer. Every block handed
// on must be whole 16-bit stereo frames that fit the buffer. The first byte picks a PCM
// rate for units handed to the PCM resampler instead (bit 7).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "zenfa/display/channel/AudioDecoder.h"
#include "zenfa/display/channel/MediaChannel.h"
#include "../../fuzz_units.h"

namespace {

void Check(void*, const uint8_t* bytes, int32_t length) {
  if (!bytes || length < 1 || length % 4 != 0 || length > kAudioOutBytes) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const int32_t kRates[] = {44100, 48000, 8000, 96000, 22050, 1, 192000, 11025};
  const bool pcm = data[0] & 0x80;
  const int32_t rate = kRates[data[0] & 7];
  MediaChannel ch;
  ForEachFuzzUnit(data + 1, size - 1, [&](const uint8_t* unit, size_t len) {
    if (pcm)
      ResamplePcm(&ch, unit, static_cast<int32_t>(len), rate, Check, nullptr);
    else
      DecodeAacFrame(&ch, unit, static_cast<int32_t>(len), Check, nullptr);
  });
  return 0;
}

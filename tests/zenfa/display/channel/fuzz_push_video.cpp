// PushVideo of a channel without a decoder on arbitrary units: the first byte picks the
// unit type (AVCC, avcC, Annex-B, RTP); the rest is cut into units.
#include <cstddef>
#include <cstdint>

#include "zenfa/display/channel/MediaChannel.h"
#include "../../fuzz_units.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint32_t type = data[0] % 5;  // 4: ignored
  MediaChannel ch;
  ch.waitingForIdr = data[0] & 0x80;
  ForEachFuzzUnit(data + 1, size - 1, [&](const uint8_t* unit, size_t len) {
    PushVideo(&ch, unit, static_cast<uint32_t>(len), type);
  });
  ch.FlushPackets();
  return 0;
}

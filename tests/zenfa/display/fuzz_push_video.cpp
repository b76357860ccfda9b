// PushVideo of a channel without a decoder on arbitrary units: the first byte picks the
// unit type (AVCC, avcC, Annex-B, RTP), then units of a 16-bit length and that many bytes,
// each given as an exactly sized copy so any read past its end shows.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "zenfa/display/MediaChannel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint32_t type = data[0] % 5;  // 4: ignored
  MediaChannel ch;
  ch.waitingForIdr = data[0] & 0x80;
  size_t pos = 1;
  while (size - pos >= 2) {
    size_t len = static_cast<size_t>(data[pos] << 8 | data[pos + 1]);
    pos += 2;
    if (len > size - pos) len = size - pos;
    auto* unit = new uint8_t[len ? len : 1];
    if (len) std::memcpy(unit, data + pos, len);
    PushVideo(&ch, unit, static_cast<uint32_t>(len), type);
    delete[] unit;
    pos += len;
  }
  ch.FlushPackets();
  return 0;
}

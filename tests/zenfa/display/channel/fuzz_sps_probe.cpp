// ParseSpsSize on arbitrary bytes, given as an exactly sized copy so any read past the
// end shows. A size it reports must be one the display can use.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "zenfa/display/channel/MediaChannel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto* copy = new uint8_t[size ? size : 1];
  if (size) std::memcpy(copy, data, size);
  int w = 0, h = 0;
  if (ParseSpsSize(size ? copy : nullptr, static_cast<uint32_t>(size), &w, &h)) {
    if (w < 1 || h < 1 || w > 16384 || h > 16384) std::abort();
  }
  delete[] copy;
  return 0;
}

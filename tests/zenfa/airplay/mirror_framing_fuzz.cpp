// The mirroring-stream reader on any bytes, cut into pieces by the input itself: the
// first byte of each piece gives its length.
#include "zenfa/airplay/http_framing.h"

#include <cstddef>
#include <cstdint>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mirror_reader reader;
  mirror_reader_init(&reader);
  size_t pos = 0;
  while (pos < size) {
    size_t piece = data[pos++] + 1;
    if (piece > size - pos) piece = size - pos;
    size_t done = 0;
    while (done < piece) {
      size_t used = 0;
      mirror_frame frame{};
      int result = mirror_reader_feed(&reader, data + pos + done, piece - done, &used, &frame);
      done += used;
      if (result == MIRROR_TOO_LARGE) {
        mirror_reader_clear(&reader);
        return 0;
      }
      if (result == MIRROR_FRAME && (frame.size > MIRROR_MAX_PAYLOAD || frame.payload[frame.size] != 0)) __builtin_trap();
    }
    pos += piece;
  }
  mirror_reader_clear(&reader);
  return 0;
}

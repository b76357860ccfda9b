// Window-message frames from another process: any byte stream, in any split.
#include "win32/wm_wire.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  win32_wm::FrameReader reader;
  std::vector<win32_wm::FrameReader::Frame> frames;
  // The first byte picks the chunk size, as reads of a socket would split the stream.
  size_t chunk = size_t(data[0] % 97) + 1;
  for (size_t at = 1; at < size; at += chunk) {
    const char* why = nullptr;
    size_t n = std::min(chunk, size - at);
    if (!reader.Feed(data + at, n, frames, &why)) break;
    for (auto& f : frames) {
      if (f.body.size() != f.header.bodyLen || f.name.size() != f.header.nameLen) __builtin_trap();
    }
    frames.clear();
  }
  return 0;
}

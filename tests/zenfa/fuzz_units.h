// Cuts a fuzzer's input into units of a 16-bit big-endian length and that many bytes (the
// last one cut short), and hands each on as an exactly sized copy, so that any read past
// a unit's end shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

template <typename Fn>
void ForEachFuzzUnit(const uint8_t* data, size_t size, Fn&& fn) {
  size_t pos = 0;
  while (size - pos >= 2) {
    size_t len = static_cast<size_t>(data[pos] << 8 | data[pos + 1]);
    pos += 2;
    if (len > size - pos) len = size - pos;
    std::unique_ptr<uint8_t[]> unit(new uint8_t[len ? len : 1]);
    if (len) std::memcpy(unit.get(), data + pos, len);
    fn(unit.get(), len);
    pos += len;
  }
}

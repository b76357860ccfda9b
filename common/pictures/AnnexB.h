// Walking the NAL units of Annex-B data.
#pragma once

#include <cstddef>
#include <cstdint>

// Calls f(nal, size) for each NAL unit of an Annex-B run (3- or 4-byte start codes), in
// order, while f answers true.
template <typename F>
void ForEachAnnexBUnit(const uint8_t* b, size_t n, F f) {
  auto startCodeAt = [&](size_t i) { return i + 3 <= n && b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1; };
  size_t i = 0;
  while (i < n && !startCodeAt(i)) ++i;
  while (i < n) {
    const size_t begin = i + 3;
    size_t end = begin;
    while (end < n && !startCodeAt(end)) ++end;
    size_t last = end;
    if (end < n && last > begin && b[last - 1] == 0) --last;  // the leading zero of a 4-byte code
    if (last > begin && !f(b + begin, last - begin)) return;
    i = end;
  }
}

// Reading integers and byte runs out of data that came from the network, without ever
// reading past its end; and the two big-endian stores the packet writers share.
//
// A reader is a view (pointer, size) and a position. Every read checks what remains
// first. A read or skip that does not fit fails: the reader keeps a sticky error, moves
// to the end (so a loop over what remains stops), and that read and every later one
// return zero or an empty span. A parser can then read a whole record and ask Ok() once,
// where a miss would otherwise need a check before every field.
//
// Header only, so that the per-packet paths inline it; it allocates nothing and holds no
// lock. One reader belongs to one thread; the bytes must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

class ByteReader {
 public:
  constexpr ByteReader() = default;
  // A null pointer reads as no bytes at all.
  constexpr ByteReader(const uint8_t* data, size_t size) : data_(data), size_(data ? size : 0) {}
  explicit constexpr ByteReader(std::span<const uint8_t> bytes) : ByteReader(bytes.data(), bytes.size()) {}

  constexpr size_t Size() const { return size_; }
  constexpr size_t Position() const { return position_; }
  constexpr size_t Remaining() const { return size_ - position_; }
  // False once a read or skip ran past the end.
  constexpr bool Ok() const { return !failed_; }

  constexpr uint8_t U8() {
    const uint8_t* p = Take(1);
    return p ? p[0] : 0;
  }
  constexpr uint16_t Be16() { return static_cast<uint16_t>(Big(Take(2), 2)); }
  constexpr uint32_t Be24() { return static_cast<uint32_t>(Big(Take(3), 3)); }
  constexpr uint32_t Be32() { return static_cast<uint32_t>(Big(Take(4), 4)); }
  constexpr uint64_t Be64() { return Big(Take(8), 8); }
  constexpr uint16_t Le16() { return static_cast<uint16_t>(Little(Take(2), 2)); }
  constexpr uint32_t Le32() { return static_cast<uint32_t>(Little(Take(4), 4)); }
  constexpr uint64_t Le64() { return Little(Take(8), 8); }

  constexpr void Skip(size_t n) { Take(n); }
  // The next n bytes as a view into the data; empty when they are not all there.
  constexpr std::span<const uint8_t> Bytes(size_t n) {
    const uint8_t* p = Take(n);
    return p ? std::span<const uint8_t>(p, n) : std::span<const uint8_t>();
  }
  // Everything that remains; the reader is then at the end.
  constexpr std::span<const uint8_t> Rest() { return Bytes(Remaining()); }

 private:
  // Where the next n bytes start, or null (and the sticky error) when fewer remain.
  constexpr const uint8_t* Take(size_t n) {
    if (failed_ || n > size_ - position_) {
      failed_ = true;
      position_ = size_;
      return nullptr;
    }
    const uint8_t* p = data_ + position_;
    position_ += n;
    return p;
  }
  static constexpr uint64_t Big(const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = 0; p && i < n; ++i) v = v << 8 | p[i];
    return v;
  }
  static constexpr uint64_t Little(const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = n - 1; p && i >= 0; --i) v = v << 8 | p[i];
    return v;
  }

  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t position_ = 0;
  bool failed_ = false;
};

// Big-endian stores into a buffer whose size the caller has already checked.
inline void PutBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void PutBe32(uint8_t* p, uint32_t v) {
  PutBe16(p, static_cast<uint16_t>(v >> 16));
  PutBe16(p + 2, static_cast<uint16_t>(v));
}

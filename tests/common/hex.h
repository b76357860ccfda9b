// Hexadecimal text of bytes, and bytes of hexadecimal text: keys, digests and wire bytes
// in tests, as peers (python, ffmpeg, RFC vectors) print them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace test_hex {

// Lower-case, two digits a byte, nothing between.
inline std::string HexOf(const void* data, size_t length) {
  static const char digits[] = "0123456789abcdef";
  const auto* p = static_cast<const uint8_t*>(data);
  std::string text;
  text.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    text += digits[p[i] >> 4];
    text += digits[p[i] & 15];
  }
  return text;
}
inline std::string HexOf(std::string_view bytes) { return HexOf(bytes.data(), bytes.size()); }
inline std::string HexOf(const std::vector<unsigned char>& bytes) { return HexOf(bytes.data(), bytes.size()); }

// The bytes of the pairs of digits, upper or lower case (a last lone digit is left out).
inline std::vector<unsigned char> BytesOfHex(std::string_view text) {
  const auto value = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 0;
  };
  std::vector<unsigned char> bytes;
  bytes.reserve(text.size() / 2);
  for (size_t i = 0; i + 1 < text.size(); i += 2) bytes.push_back(uint8_t(value(text[i]) << 4 | value(text[i + 1])));
  return bytes;
}

}  // namespace test_hex

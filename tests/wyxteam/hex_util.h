// Hexadecimal text of byte arrays, for tables of wire bytes ("08 03 10 80 0F").
#pragma once

#include <cctype>
#include <string>

#include "wyxteam/uProtoBuf.h"

// Pairs hex digits into bytes and skips every other character, so "08 03 10" gives 08, 03, 10. A
// final unpaired digit is dropped.
inline TBytes HexBytes(const std::string& text) {
  TBytes b;
  int high = -1;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) continue;
    // Letters fold to lower case, so 'F' and 'f' both give 15.
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
    if (high < 0) {
      high = v;
    } else {
      b.push_back(uint8_t(high * 16 + v));
      high = -1;
    }
  }
  return b;
}

// Writes two uppercase digits per byte, with one space between bytes and none at either end. An
// empty array gives an empty string.
inline std::string HexText(const TBytes& b) {
  static const char d[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) s += ' ';
    s += d[b[i] >> 4];
    s += d[b[i] & 15];
  }
  return s;
}

/*
 * Stateless text and byte helpers: hex and address formatting, copying, in-place tokenizing, a
 * UTF-8-safe cut length and locale-independent decimal reading through std::from_chars. The
 * allocating helpers use malloc, so their results are released with free.
 */
#include "zenfa/airplay/utils.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace {
const char kLowerDigits[] = "0123456789abcdef";
const char kUpperDigits[] = "0123456789ABCDEF";
}  // namespace

char* hex_lower(const unsigned char* bytes, int count) {
  // A count of 0 with null bytes is allowed and returns a newly allocated "".
  if (count < 0 || (count > 0 && !bytes)) return nullptr;
  char* text = static_cast<char*>(std::malloc(size_t(count) * 2 + 1));
  if (!text) return nullptr;
  for (int i = 0; i < count; ++i) {
    text[2 * i] = kLowerDigits[bytes[i] >> 4];
    text[2 * i + 1] = kLowerDigits[bytes[i] & 15];
  }
  text[size_t(count) * 2] = '\0';
  return text;
}

void* mem_dup(const void* bytes, int count) {
  if (!bytes || count <= 0) return nullptr;
  void* copy = std::malloc(size_t(count));
  if (copy) std::memcpy(copy, bytes, size_t(count));
  return copy;
}

char* str_cut(char** cursor, const char* separator) {
  if (!cursor || !*cursor) return nullptr;
  char* token = *cursor;
  // A null or empty separator takes the whole rest. With "a, b" and ", ", the first call returns
  // "a" and leaves "b", the second returns "b" with the cursor null, and a third returns null.
  char* found = (separator && *separator) ? std::strstr(token, separator) : nullptr;
  if (!found) {
    *cursor = nullptr;
    return token;
  }
  *found = '\0';
  *cursor = found + std::strlen(separator);
  return token;
}

int hwaddr_hex_upper(char* out, int capacity, const unsigned char* address, int count) {
  // The capacity must leave room for the zero: 6 bytes need at least 13.
  if (!out || count < 0 || (count > 0 && !address) || capacity <= 2 * count) return -1;
  for (int i = 0; i < count; ++i) {
    out[2 * i] = kUpperDigits[address[i] >> 4];
    out[2 * i + 1] = kUpperDigits[address[i] & 15];
  }
  out[2 * count] = '\0';
  return 2 * count + 1;
}

int hwaddr_colon_lower(char* out, int capacity, const unsigned char* address, int count) {
  // 3 x count holds count - 1 colons, 2 x count digits and the zero: 6 bytes give 17 characters
  // plus the zero, 18. A count of 0 needs capacity 1 and returns 0.
  if (!out || count < 0 || (count > 0 && !address) || capacity == 0 || capacity < 3 * count) return -1;
  int at = 0;
  for (int i = 0; i < count; ++i) {
    if (i > 0) out[at++] = ':';
    out[at++] = kLowerDigits[address[i] >> 4];
    out[at++] = kLowerDigits[address[i] & 15];
  }
  out[at] = '\0';
  return 3 * count;
}

size_t utf8_cut_length(const char* text, size_t length, size_t limit) {
  if (length <= limit) return length;
  size_t cut = limit;
  // Continuation bytes are 10xxxxxx; the cut may not leave one at the front of the rest.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

namespace {

template <typename T>
bool ReadDecimal(const char* text, T* value, const char** end) {
  if (!text) return false;
  const char* p = text;
  while (*p == ' ' || *p == '\t') ++p;
  // from_chars takes a minus but no plus.
  if (*p == '+' && p[1] != '-') ++p;
  T v{};
  // general accepts fixed and exponent forms but no hexadecimal; on any error, including out of
  // range, *value and *end are left untouched.
  const auto [past, error] = std::from_chars(p, p + std::strlen(p), v, std::chars_format::general);
  if (error != std::errc()) return false;
  *value = v;
  if (end) *end = past;
  return true;
}

}  // namespace

bool read_decimal(const char* text, double* value, const char** end) { return ReadDecimal(text, value, end); }

bool read_decimal(const char* text, float* value, const char** end) { return ReadDecimal(text, value, end); }

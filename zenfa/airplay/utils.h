// Text and byte helpers of the receiver stack. They keep no state.
#pragma once

#include <cstddef>

// 2 x count lower-case hexadecimal digits, zero-terminated, newly allocated (free with
// free); null without memory.
char* hex_lower(const unsigned char* bytes, int count);
// A newly allocated copy (free with free); null when count is 0 or bytes is null.
void* mem_dup(const void* bytes, int count);
// The current token of *cursor: the first occurrence of separator is overwritten with a
// zero and the cursor moves past it; without one, the cursor becomes null and the rest
// is the token. A null cursor gives null.
char* str_cut(char** cursor, const char* separator);
// Upper-case digits without separators (A1B2C3D4E5F6), zero-terminated: returns
// 2 x count + 1, or -1 when capacity is not greater than 2 x count.
int hwaddr_hex_upper(char* out, int capacity, const unsigned char* address, int count);
// Lower-case byte pairs joined by ":" (a1:b2:c3:d4:e5:f6), zero-terminated: returns
// 3 x count, or -1 when capacity is 0 or less than 3 x count.
int hwaddr_colon_lower(char* out, int capacity, const unsigned char* address, int count);
// How many of the first length bytes of a UTF-8 text fit in limit bytes without
// splitting a character: a cut inside a multi-byte sequence moves back to its start.
size_t utf8_cut_length(const char* text, size_t length, size_t limit);
// A decimal number at the start of text, read the same in every process locale (protocol
// texts write "-20.5" whatever the receiver's language): blanks, a sign, digits with an
// optional "." fraction and exponent, or "inf" or "nan". *end (when given) is set past
// it. False when there is none or it lies outside the type's range.
bool read_decimal(const char* text, double* value, const char** end = nullptr);
bool read_decimal(const char* text, float* value, const char** end = nullptr);

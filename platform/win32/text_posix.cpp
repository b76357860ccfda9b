// UTF-8 <-> UTF-16 conversion. The ANSI code page of this platform is UTF-8, so
// CP_ACP and CP_UTF8 convert alike; malformed input becomes U+FFFD, never a crash.
#include "win32/windows.h"
#include "win32/posix_internal.h"

#include <cstring>

namespace {

// Decodes one code point from s[i..n); advances i. Returns U+FFFD for malformed input.
char32_t DecodeUtf8(const unsigned char* s, size_t n, size_t& i) {
  // Only a byte below 0x80 stands for itself; each call consumes the lead byte, so a stray
  // continuation byte (0x80 to 0xBF) or a byte of 0xF8 and up yields one U+FFFD and decoding
  // resumes at the next byte.
  unsigned char c = s[i++];
  if (c < 0x80) return c;
  int extra;
  char32_t cp;
  char32_t min;
  if ((c & 0xE0) == 0xC0) { extra = 1; cp = c & 0x1F; min = 0x80; }
  else if ((c & 0xF0) == 0xE0) { extra = 2; cp = c & 0x0F; min = 0x800; }
  else if ((c & 0xF8) == 0xF0) { extra = 3; cp = c & 0x07; min = 0x10000; }
  else return 0xFFFD;
  for (int k = 0; k < extra; ++k) {
    // A missing or foreign continuation byte is not consumed, so the next call starts at it: C3 41
    // decodes as U+FFFD, then 'A'.
    if (i >= n || (s[i] & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (s[i++] & 0x3F);
  }
  // Rejects overlong forms (C0 80 decodes to 0, below min 0x80), values past U+10FFFF and
  // surrogates written in UTF-8 (ED A0 80 decodes to 0xD800).
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  return cp;
}

}  // namespace

namespace win32_posix {

// Counts every UTF-16 unit the text needs but stores only the first cap of them, so cap 0 with a
// null out measures; the return is the full count, not what was stored.
size_t Utf8ToUtf16Into(const char* text, size_t bytes, char16_t* out, size_t cap) {
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  size_t i = 0, n = 0;
  while (i < bytes) {
    char32_t cp = DecodeUtf8(s, bytes, i);
    char16_t units[2];
    size_t count = 1;
    // U+1F600 minus 0x10000 is 0xF600, which splits into 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200
    // = 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      units[0] = char16_t(0xD800 + (cp >> 10));
      units[1] = char16_t(0xDC00 + (cp & 0x3FF));
      count = 2;
    } else {
      units[0] = char16_t(cp);
    }
    for (size_t k = 0; k < count; ++k, ++n)
      if (n < cap) out[n] = units[k];
  }
  return n;
}

// Counts and stores as Utf8ToUtf16Into does, in bytes.
size_t Utf16ToUtf8Into(const char16_t* text, size_t units, char* out, size_t cap) {
  size_t n = 0;
  for (size_t i = 0; i < units; ++i) {
    char32_t c = text[i];
    // A high surrogate combines only with a low one right after it: D83D DE00 gives 0x10000 +
    // (0x3D << 10) + 0x200 = 0x1F600 and skips the second unit.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;  // lone surrogate
    }
    char bytes[4];
    size_t count;
    // The range picks the length: 0xE9 is below 0x800, so it becomes C3 A9.
    if (c < 0x80) {
      bytes[0] = char(c);
      count = 1;
    } else if (c < 0x800) {
      bytes[0] = char(0xC0 | (c >> 6));
      bytes[1] = char(0x80 | (c & 0x3F));
      count = 2;
    } else if (c < 0x10000) {
      bytes[0] = char(0xE0 | (c >> 12));
      bytes[1] = char(0x80 | ((c >> 6) & 0x3F));
      bytes[2] = char(0x80 | (c & 0x3F));
      count = 3;
    } else {
      bytes[0] = char(0xF0 | (c >> 18));
      bytes[1] = char(0x80 | ((c >> 12) & 0x3F));
      bytes[2] = char(0x80 | ((c >> 6) & 0x3F));
      bytes[3] = char(0x80 | (c & 0x3F));
      count = 4;
    }
    for (size_t k = 0; k < count; ++k, ++n)
      if (n < cap) out[n] = bytes[k];
  }
  return n;
}

}  // namespace win32_posix

// The first pass only measures, and the second fills a string of exactly that size, so nothing is
// cut.
std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out(win32_posix::Utf8ToUtf16Into(text.data(), text.size(), nullptr, 0), u'\0');
  win32_posix::Utf8ToUtf16Into(text.data(), text.size(), out.data(), out.size());
  return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out(win32_posix::Utf16ToUtf8Into(text.data(), text.size(), nullptr, 0), '\0');
  win32_posix::Utf16ToUtf8Into(text.data(), text.size(), out.data(), out.size());
  return out;
}

size_t WcsLen(LPCWSTR text) {
  if (!text) return 0;
  size_t n = 0;
  while (text[n]) ++n;
  return n;
}

int MultiByteToWideChar(UINT codePage, DWORD, LPCSTR text, int bytes, LPWSTR out, int outChars) {
  if (!text || (codePage != CP_ACP && codePage != CP_UTF8) || outChars < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // bytes == -1: the text ends at its zero, which is converted too.
  size_t n = bytes < 0 ? std::strlen(text) + 1 : size_t(bytes);
  std::u16string w = Utf8ToUtf16(std::string_view(text, n));
  // An outChars of 0 asks only for the size, so out is left untouched even when given.
  if (outChars == 0) return int(w.size());
  // Nothing is copied unless the whole result fits; a short buffer receives no partial text.
  if (!out || w.size() > size_t(outChars)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(out, w.data(), w.size() * sizeof(WCHAR));
  return int(w.size());
}

int WideCharToMultiByte(UINT codePage, DWORD, LPCWSTR text, int chars, LPSTR out, int outBytes, LPCSTR,
                        BOOL* usedDefault) {
  if (!text || (codePage != CP_ACP && codePage != CP_UTF8) || outBytes < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The default character is never used, because lone surrogates become U+FFFD instead.
  if (usedDefault) *usedDefault = FALSE;
  // A negative count measures up to the zero and includes it, as in MultiByteToWideChar.
  size_t n = chars < 0 ? WcsLen(text) + 1 : size_t(chars);
  std::string s = Utf16ToUtf8(std::u16string_view(text, n));
  if (outBytes == 0) return int(s.size());
  if (!out || s.size() > size_t(outBytes)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(out, s.data(), s.size());
  return int(s.size());
}

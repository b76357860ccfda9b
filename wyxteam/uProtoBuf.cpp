#include "wyxteam/uProtoBuf.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "win32/windows.h"

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(const uint8_t* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    // Runs of ASCII go eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    uint8_t b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (n - i < len) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (size_t k = 2; k < len; ++k)
      if ((p[i + k] & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

}  // namespace

// ---- writer ----------------------------------------------------------------------------

void TProtoBufWriter::Grow(size_t Count) {
  size_t need = size_t(FLen) + Count;
  size_t c = FCap;
  if (c >= need) return;
  if (c == 0) c = 256;
  while (c < need) c *= 2;
  // Not zero-filled: only the written bytes are ever read.
  std::unique_ptr<uint8_t[]> buf(new uint8_t[c]);
  if (FLen > 0) std::memcpy(buf.get(), FBuf.get(), size_t(FLen));
  FBuf = std::move(buf);
  FCap = c;
}

void TProtoBufWriter::WriteStringField(int32_t Field, const std::string& Value) {
  WriteBytesField(Field, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(Value.data()), Value.size()));
}

void TProtoBufWriter::WriteBytesField(int32_t Field, std::span<const uint8_t> Data) {
  WriteTag(Field, 2);
  WriteVarint(Data.size());
  if (Data.empty()) return;
  EnsureCapacity(Data.size());
  std::memcpy(FBuf.get() + FLen, Data.data(), Data.size());
  FLen += int32_t(Data.size());
}

size_t TProtoBufWriter::BeginNested(int32_t Field) {
  WriteTag(Field, 2);
  WriteByte(0);  // room for a one-byte length, the common case
  return size_t(FLen);
}

void TProtoBufWriter::EndNested(size_t Mark) {
  size_t len = size_t(FLen) - Mark;
  uint8_t prefix[10];
  size_t n = 0;
  for (uint64_t v = len; v >= 128; v >>= 7) prefix[n++] = uint8_t(v & 127) | 128;
  prefix[n] = uint8_t(len >> (7 * n));
  ++n;
  if (n > 1) {
    // A longer length: move the message up to make room for it.
    EnsureCapacity(n - 1);
    std::memmove(FBuf.get() + Mark + n - 1, FBuf.get() + Mark, len);
    FLen += int32_t(n - 1);
  }
  std::memcpy(FBuf.get() + Mark - 1, prefix, n);
}

TBytes TProtoBufWriter::ToBytes() const { return TBytes(FBuf.get(), FBuf.get() + FLen); }

// ---- reader ----------------------------------------------------------------------------

TProtoBufReader::TProtoBufReader(std::span<const uint8_t> Data) : FBuf(Data), FPos(0), FEnd(Data.size()) {}

TProtoBufReader::TProtoBufReader(std::span<const uint8_t> Data, int32_t Offset, int32_t Count) : FBuf(Data) {
  // Computed in 64 bits and clipped on both sides, so no pair of arguments reaches
  // outside the data.
  int64_t size = int64_t(Data.size());
  int64_t pos = std::clamp<int64_t>(Offset, 0, size);
  int64_t end = std::clamp<int64_t>(int64_t(Offset) + std::max<int32_t>(Count, 0), pos, size);
  FPos = size_t(pos);
  FEnd = size_t(end);
}

void TProtoBufReader::Fail(const char* Msg) { throw EProtoBufError(Msg); }

uint64_t TProtoBufReader::ReadVarint() {
  const uint8_t* p = FBuf.data();
  // One byte is the common case (tags, small numbers).
  if (FPos < FEnd && p[FPos] < 128) return p[FPos++];
  uint64_t r = 0;
  unsigned s = 0;
  for (;;) {
    if (FPos >= FEnd) Fail(kVarintIncomplete);
    uint8_t b = p[FPos++];
    r |= uint64_t(b & 127) << s;  // s stays below 64: the tenth byte adds its lowest bit only
    if (b < 128) return r;
    s += 7;
    if (s >= 64) Fail(kVarintTooLong);
  }
}

bool TProtoBufReader::ReadTag(int32_t& Field, int32_t& WireType) {
  if (FPos >= FEnd) {
    Field = 0;
    WireType = 0;
    return false;
  }
  uint64_t v = ReadVarint();
  uint64_t field = v >> 3;
  // Field 0 and numbers past 2^29-1 never come from an encoder; keeping the low bits
  // of such a tag would alias a real field.
  if (field == 0 || field > 0x1FFFFFFF) Fail(kFieldNumberInvalid);
  Field = int32_t(field);
  WireType = int32_t(v & 7);
  return true;
}

int32_t TProtoBufReader::ReadInt32() { return int32_t(uint32_t(ReadVarint())); }

size_t TProtoBufReader::ReadLength() {
  uint64_t v = ReadVarint();
  // Compared with what remains, never as FPos + L, which could wrap.
  if (v >= 0x80000000ull || v > FEnd - FPos) Fail(kLengthOutOfRange);
  return size_t(v);
}

std::span<const uint8_t> TProtoBufReader::ReadBytesView() {
  size_t l = ReadLength();
  std::span<const uint8_t> r = FBuf.subspan(FPos, l);
  FPos += l;
  return r;
}

TBytes TProtoBufReader::ReadBytes() {
  std::span<const uint8_t> v = ReadBytesView();
  return TBytes(v.begin(), v.end());
}

std::string TProtoBufReader::ReadString() {
  std::span<const uint8_t> v = ReadBytesView();
  std::string s(reinterpret_cast<const char*>(v.data()), v.size());
  if (!IsValidUtf8(v.data(), v.size())) s = Utf16ToUtf8(Utf8ToUtf16(s));
  return s;
}

void TProtoBufReader::SkipField(int32_t WireType) {
  switch (WireType) {
    case 0:
      ReadVarint();
      break;
    case 1:
      if (FEnd - FPos < 8) Fail(kFixed64Incomplete);
      FPos += 8;
      break;
    case 2:
      FPos += ReadLength();
      break;
    case 5:
      if (FEnd - FPos < 4) Fail(kFixed32Incomplete);
      FPos += 4;
      break;
    default: {
      char msg[64];
      std::snprintf(msg, sizeof msg, kWireTypeUnsupported, WireType);
      throw EProtoBufError(msg);
    }
  }
}

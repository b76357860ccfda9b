// The protocol-buffers codec of the group protocol: a writer that appends tagged fields
// to one growing buffer and a reader that walks tagged fields over a byte range. There is
// no schema and no reflection; each message class writes and reads its own fields.
//
// Only wire types 0 (varint), 1 (64-bit), 2 (length-delimited) and 5 (32-bit) are
// known; the writer produces types 0 and 2. Strings are UTF-8 in memory and on the wire.
//
// Threads: a writer or reader belongs to the one encode or decode that creates it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

using TBytes = std::vector<uint8_t>;

// Raised by the reader on malformed data; the decode that used the reader is abandoned.
class EProtoBufError : public std::runtime_error {
 public:
  explicit EProtoBufError(const std::string& Msg) : std::runtime_error(Msg) {}
  std::string Message() const { return what(); }
};

class TProtoBufWriter {
 public:
  void WriteVarint(uint64_t Value) {
    // A varint is at most ten bytes: reserve once, then store without further checks.
    EnsureCapacity(10);
    uint8_t* p = FBuf.get() + FLen;
    while (Value >= 128) {
      *p++ = uint8_t(Value & 127) | 128;
      Value >>= 7;
    }
    *p++ = uint8_t(Value);
    FLen = int32_t(p - FBuf.get());
  }
  // The tag is computed in 32 bits and sign-extended, as the int32 it is declared as.
  void WriteTag(int32_t Field, int32_t WireType) {
    WriteVarint(uint64_t(int64_t(int32_t((uint32_t(Field) << 3) | uint32_t(WireType)))));
  }
  // Negative values are sign-extended to 64 bits: ten bytes, never zig-zag.
  void WriteInt32Field(int32_t Field, int32_t Value) {
    WriteTag(Field, 0);
    WriteVarint(uint64_t(int64_t(Value)));
  }
  void WriteStringField(int32_t Field, const std::string& Value);
  void WriteBytesField(int32_t Field, std::span<const uint8_t> Data);
  // An embedded message written in place: BeginNested writes the tag and leaves room
  // for the length; EndNested, given its mark, fills the length in. The bytes are those
  // of WriteBytesField with the message's encoding, without encoding it apart first.
  size_t BeginNested(int32_t Field);
  void EndNested(size_t Mark);
  // A copy of the bytes written so far.
  TBytes ToBytes() const;

  int32_t Length() const { return FLen; }
  // The allocated length of the buffer.
  size_t Capacity() const { return FCap; }

 private:
  // Grows the buffer (256 bytes first, then doubled) so that FLen + Count bytes fit.
  void EnsureCapacity(size_t Count) {
    if (FCap - size_t(FLen) < Count) Grow(Count);
  }
  void Grow(size_t Count);
  void WriteByte(uint8_t B) {
    EnsureCapacity(1);
    FBuf[size_t(FLen)] = B;
    ++FLen;
  }

  std::unique_ptr<uint8_t[]> FBuf;  // FCap bytes, of which FLen are written
  size_t FCap = 0;
  int32_t FLen = 0;
};

class TProtoBufReader {
 public:
  // The reader keeps a view of Data: the bytes must outlive it.
  explicit TProtoBufReader(std::span<const uint8_t> Data);
  // Reads Count bytes from Offset, clipped to the data.
  TProtoBufReader(std::span<const uint8_t> Data, int32_t Offset, int32_t Count);

  bool Eof() const { return FPos >= FEnd; }
  // False (Field and WireType 0) at the end; raises on a field number outside
  // 1..2^29-1, which no encoder may write.
  bool ReadTag(int32_t& Field, int32_t& WireType);
  uint64_t ReadVarint();
  int32_t ReadInt32();
  TBytes ReadBytes();
  // Malformed UTF-8 becomes U+FFFD, so later consumers (JSON, logs) only see valid text.
  std::string ReadString();
  // The next length-delimited payload as a view into the data, without a copy.
  std::span<const uint8_t> ReadBytesView();
  void SkipField(int32_t WireType);

 private:
  size_t ReadLength();
  [[noreturn]] static void Fail(const char* Msg);

  std::span<const uint8_t> FBuf;
  size_t FPos = 0;
  size_t FEnd = 0;
};

// Texts of the reader's failures.
inline constexpr const char* kVarintIncomplete = "varint 数据不完整";
inline constexpr const char* kVarintTooLong = "varint 超长";
inline constexpr const char* kLengthOutOfRange = "length-delimited 数据越界";
inline constexpr const char* kFixed64Incomplete = "fixed64 数据不完整";
inline constexpr const char* kFixed32Incomplete = "fixed32 数据不完整";
inline constexpr const char* kWireTypeUnsupported = "不支持的 wire type %d";
inline constexpr const char* kFieldNumberInvalid = "无效的字段编号";

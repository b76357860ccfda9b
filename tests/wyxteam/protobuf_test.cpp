// The codec's writer and reader on wire bytes: varints, tags, lengths, skipping, and the
// failures every malformed input must end in (never a read outside the data).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "hex_util.h"
#include "wyxteam/uProtoBuf.h"

namespace {

TEST(ProtoBufWriter, WritesTheWireBytesOfEachOperation) {
  struct Case {
    const char* name;
    std::function<void(TProtoBufWriter&)> write;
    const char* bytes;
  };
  const Case cases[] = {
      {"negative int32 is ten bytes", [](auto& w) { w.WriteInt32Field(1, -1); }, "08 FF FF FF FF FF FF FF FF FF 01"},
      {"int32 minimum", [](auto& w) { w.WriteInt32Field(1, INT32_MIN); }, "08 80 80 80 80 F8 FF FF FF FF 01"},
      {"zero is written", [](auto& w) { w.WriteInt32Field(3, 0); }, "18 00"},
      {"empty string is tag and zero length", [](auto& w) { w.WriteStringField(2, ""); }, "12 00"},
      {"empty bytes is tag and zero length", [](auto& w) { w.WriteBytesField(2, TBytes{}); }, "12 00"},
      {"string as UTF-8", [](auto& w) { w.WriteStringField(2, "组😀"); }, "12 07 E7 BB 84 F0 9F 98 80"},
      {"varint 300", [](auto& w) { w.WriteVarint(300); }, "AC 02"},
      {"varint maximum", [](auto& w) { w.WriteVarint(UINT64_MAX); }, "FF FF FF FF FF FF FF FF FF 01"},
      {"tag of a large field", [](auto& w) { w.WriteTag(100000, 2); }, "82 EA 30"},
  };
  for (const Case& c : cases) {
    TProtoBufWriter w;
    c.write(w);
    EXPECT_EQ(HexText(w.ToBytes()), c.bytes) << c.name;
  }
}

TEST(ProtoBufWriter, BufferStartsAt256AndDoubles) {
  TProtoBufWriter w;
  EXPECT_EQ(w.Capacity(), 0u);
  w.WriteInt32Field(1, 1);
  EXPECT_EQ(w.Capacity(), 256u);

  TProtoBufWriter big;
  big.WriteBytesField(1, TBytes(300, 0xAB));
  EXPECT_EQ(big.Capacity(), 512u);
  TBytes out = big.ToBytes();
  ASSERT_EQ(out.size(), 303u);  // tag, two-byte length, payload
  EXPECT_EQ(out[302], 0xAB);

  // Many small writes keep every byte across each growth.
  TProtoBufWriter many;
  for (int i = 0; i < 5000; ++i) many.WriteInt32Field(2, i);
  TBytes all = many.ToBytes();
  TProtoBufReader r(all);
  int32_t field, wireType, expected = 0;
  while (r.ReadTag(field, wireType)) EXPECT_EQ(r.ReadInt32(), expected++);
  EXPECT_EQ(expected, 5000);
}

TEST(ProtoBufWriter, NestedWritesEqualBytesFieldsOfEveryLengthSize) {
  // Lengths of one, two, three and four varint bytes; the payload moves up when its
  // length needs more than the one byte kept for it.
  for (size_t size : {0u, 1u, 127u, 128u, 300u, 16383u, 16384u, 2097151u, 2097152u}) {
    TBytes payload(size);
    for (size_t i = 0; i < size; ++i) payload[i] = uint8_t(i * 7 + 1);  // one-byte varints once masked
    TProtoBufWriter inPlace;
    inPlace.WriteInt32Field(1, 5);
    size_t mark = inPlace.BeginNested(3);
    // Written in pieces, as nested fields are.
    for (size_t at = 0; at < size; at += 1000)
      for (size_t i = at; i < std::min(size, at + 1000); ++i) inPlace.WriteVarint(payload[i] & 127);
    inPlace.EndNested(mark);
    inPlace.WriteInt32Field(4, 6);
    for (size_t i = 0; i < size; ++i) payload[i] &= 127;
    TProtoBufWriter check;
    check.WriteInt32Field(1, 5);
    check.WriteBytesField(3, payload);
    check.WriteInt32Field(4, 6);
    EXPECT_EQ(inPlace.ToBytes(), check.ToBytes()) << size;
  }
}

// Each case reads its bytes with one operation and prints what came out, or the error.
std::string ReadCase(const std::string& hex, const std::function<std::string(TProtoBufReader&)>& read) {
  TBytes data = HexBytes(hex);
  TProtoBufReader r(data);
  try {
    return read(r);
  } catch (const EProtoBufError& e) {
    return "error: " + e.Message();
  }
}

std::string Varint(TProtoBufReader& r) { return std::to_string(r.ReadVarint()); }
std::string Int32(TProtoBufReader& r) { return std::to_string(r.ReadInt32()); }
std::string Bytes(TProtoBufReader& r) { return HexText(r.ReadBytes()); }
std::string Tag(TProtoBufReader& r) {
  int32_t f = -1, t = -1;
  bool ok = r.ReadTag(f, t);
  return (ok ? "tag " : "end ") + std::to_string(f) + "/" + std::to_string(t);
}
std::function<std::string(TProtoBufReader&)> Skip(int32_t wireType) {
  return [wireType](TProtoBufReader& r) {
    r.SkipField(wireType);
    return r.Eof() ? std::string("skipped to end") : std::string("skipped, more");
  };
}

TEST(ProtoBufReader, ReadsAndRefusesVarints) {
  struct Case {
    const char* hex;
    std::function<std::string(TProtoBufReader&)> read;
    const char* result;
  };
  const Case cases[] = {
      {"00", Varint, "0"},
      {"AC 02", Varint, "300"},
      {"FF FF FF FF FF FF FF FF FF 01", Varint, "18446744073709551615"},
      {"80 80 80 80 80 80 80 80 80 03", Varint, "9223372036854775808"},  // the tenth byte's lowest bit only
      {"FF FF FF FF FF FF FF FF FF FF 01", Varint, "error: varint 超长"},
      {"80 80", Varint, "error: varint 数据不完整"},
      {"", Varint, "error: varint 数据不完整"},
      {"FF FF FF FF FF FF FF FF FF 01", Int32, "-1"},
      {"80 80 80 80 F8 FF FF FF FF 01", Int32, "-2147483648"},
      {"FF FF FF FF 0F", Int32, "-1"},  // a uint32 varint keeps its low 32 bits
  };
  for (const Case& c : cases) EXPECT_EQ(ReadCase(c.hex, c.read), c.result) << c.hex;
}

TEST(ProtoBufReader, TagsNameFieldsOneToTheLargestFieldNumber) {
  struct Case {
    const char* hex;
    const char* result;
  };
  const Case cases[] = {
      {"", "end 0/0"},
      {"08", "tag 1/0"},
      {"12", "tag 2/2"},
      {"F8 FF FF FF 0F", "tag 536870911/0"},
      // Field 0 never comes from an encoder.
      {"00", "error: 无效的字段编号"},
      {"02", "error: 无效的字段编号"},
      // An over-long tag whose low 32 bits would read as field 1: refused, not aliased.
      {"88 80 80 80 10", "error: 无效的字段编号"},
      {"88 80 80 80 80 80 80 80 80 01", "error: 无效的字段编号"},
      {"80 80 80 80 10", "error: 无效的字段编号"},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadCase(c.hex, Tag), c.result) << c.hex;
}

TEST(ProtoBufReader, LengthsBeyondTheDataAreRefusedBeforeAnyRead) {
  struct Case {
    const char* hex;
    const char* result;
  };
  const Case cases[] = {
      {"03 41 42 43", "41 42 43"},
      {"00", ""},
      {"04 41 42 43", "error: length-delimited 数据越界"},
      {"FF FF FF FF 0F 41", "error: length-delimited 数据越界"},  // low 32 bits negative
      // Near 2^31 the sum of position and length wraps in 32 bits; the remaining
      // count is compared instead.
      {"FF FF FF FF 07 41 42", "error: length-delimited 数据越界"},
      {"80 80 80 80 08 41", "error: length-delimited 数据越界"},
      // 2^32 + 1: the low 32 bits alone would read one byte.
      {"81 80 80 80 10 41", "error: length-delimited 数据越界"},
      {"81 80 80 80 80 80 80 80 80 01 41", "error: length-delimited 数据越界"},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadCase(c.hex, Bytes), c.result) << c.hex;
}

TEST(ProtoBufReader, SkipsEachKnownWireTypeAndRefusesTheOthers) {
  struct Case {
    const char* hex;
    int32_t wireType;
    const char* result;
  };
  const Case cases[] = {
      {"96 01", 0, "skipped to end"},
      {"01 02 03 04 05 06 07 08", 1, "skipped to end"},
      {"01 02 03 04 05 06 07 08 09", 1, "skipped, more"},
      {"01 02 03 04 05 06 07", 1, "error: fixed64 数据不完整"},
      {"02 41 42", 2, "skipped to end"},
      {"05 41 42", 2, "error: length-delimited 数据越界"},
      {"FF FF FF FF 07", 2, "error: length-delimited 数据越界"},
      {"01 02 03 04", 5, "skipped to end"},
      {"01 02 03", 5, "error: fixed32 数据不完整"},
      {"00", 3, "error: 不支持的 wire type 3"},
      {"00", 4, "error: 不支持的 wire type 4"},
      {"00", 6, "error: 不支持的 wire type 6"},
      {"00", 7, "error: 不支持的 wire type 7"},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadCase(c.hex, Skip(c.wireType)), c.result) << c.hex << " type " << c.wireType;
}

TEST(ProtoBufReader, StringsAreUtf8AndMalformedBytesBecomeReplacementCharacters) {
  struct Case {
    const char* hex;
    std::string text;
  };
  const Case cases[] = {
      {"00", ""},
      {"06 E5 B0 8F E7 BB 84", "小组"},
      {"04 F0 9F 98 80", "😀"},
      {"01 FF", "\xEF\xBF\xBD"},
      {"03 41 C3 42", "A\xEF\xBF\xBD" "B"},
      {"03 ED A0 80", "\xEF\xBF\xBD"},  // a surrogate is not UTF-8
  };
  for (const Case& c : cases) {
    TBytes data = HexBytes(c.hex);
    TProtoBufReader r(data);
    EXPECT_EQ(r.ReadString(), c.text) << c.hex;
  }
}

TEST(ProtoBufReader, RangeConstructorReadsOnlyInsideTheData) {
  // Bytes 5..19: field 1 = 7, then an 8-byte fixed64 field 2, then field 3 = 1;
  // everything outside is 0xFF, which would read as an over-long varint.
  TBytes data(20, 0xFF);
  const TBytes inner = HexBytes("08 07 11 01 02 03 04 05 06 07 08 18 01 08 02");
  std::copy(inner.begin(), inner.end(), data.begin() + 5);

  struct Case {
    int32_t offset, count;
    int fields;  // how many fields a full walk finds
  };
  const Case cases[] = {
      {5, 100, 4},                  // clipped to the end of the data
      {5, 15, 4},
      {5, 2, 1},
      {5, 0, 0},
      {20, 10, 0},
      {25, 10, 0},                  // past the end
      {INT32_MAX, INT32_MAX, 0},    // the sum would wrap
      {5, -3, 0},
  };
  for (const Case& c : cases) {
    TProtoBufReader r(data, c.offset, c.count);
    int32_t f, t;
    int n = 0;
    while (r.ReadTag(f, t)) {
      r.SkipField(t);
      ++n;
    }
    EXPECT_EQ(n, c.fields) << c.offset << "+" << c.count;
  }

  // A negative offset starts at the beginning, never before it.
  TBytes tail = HexBytes("08 05");
  TProtoBufReader r(tail, -4, 6);
  int32_t f, t;
  ASSERT_TRUE(r.ReadTag(f, t));
  EXPECT_EQ(r.ReadInt32(), 5);
  EXPECT_TRUE(r.Eof());
}

}  // namespace

// The byte reader: each read's byte order and width, reads and skips that do not fit
// (sticky error, zero after, position at the end), views into the data, and the stores.
#include "bytes/ByteReader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

namespace {

// Nine distinct bytes, so each read's value shows which bytes it took and in what order: Be16 of
// the start gives 0x0102, Le16 gives 0x0201.
const std::vector<uint8_t> kBytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};

TEST(ByteReader, ReadsTakeTheirWidthInTheirByteOrderOrFailWhenShort) {
  // Each case runs `read` on a reader over the first `size` bytes. A failing case expects the
  // value 0, the position at `size`, and Ok false.
  struct Case {
    const char* name;
    size_t size;  // how many of kBytes the reader sees
    std::function<uint64_t(ByteReader&)> read;
    uint64_t value;
    // The position after the read; Remaining is then checked as size minus this.
    size_t position;
    bool ok;
  };
  // The "largest size" case skips 1 and then SIZE_MAX. If 1 + SIZE_MAX wrapped, the position could
  // end up small; instead it must land at the end (9) with the error set.
  const Case cases[] = {
      {"u8", 9, [](ByteReader& r) { return r.U8(); }, 0x01, 1, true},
      {"be16", 9, [](ByteReader& r) { return r.Be16(); }, 0x0102, 2, true},
      {"be24", 9, [](ByteReader& r) { return r.Be24(); }, 0x010203, 3, true},
      {"be32", 9, [](ByteReader& r) { return r.Be32(); }, 0x01020304, 4, true},
      {"be64", 9, [](ByteReader& r) { return r.Be64(); }, 0x0102030405060708, 8, true},
      {"le16", 9, [](ByteReader& r) { return r.Le16(); }, 0x0201, 2, true},
      {"le32", 9, [](ByteReader& r) { return r.Le32(); }, 0x04030201, 4, true},
      {"le64", 9, [](ByteReader& r) { return r.Le64(); }, 0x0807060504030201, 8, true},
      {"be32 of exactly four bytes", 4, [](ByteReader& r) { return r.Be32(); }, 0x01020304, 4, true},
      {"be32 after a skip", 9, [](ByteReader& r) { r.Skip(5); return r.Be32(); }, 0x06070809, 9, true},
      {"u8 of nothing", 0, [](ByteReader& r) { return r.U8(); }, 0, 0, false},
      {"be16 of one byte", 1, [](ByteReader& r) { return r.Be16(); }, 0, 1, false},
      {"be24 of two bytes", 2, [](ByteReader& r) { return r.Be24(); }, 0, 2, false},
      {"be32 of three bytes", 3, [](ByteReader& r) { return r.Be32(); }, 0, 3, false},
      {"le32 of three bytes", 3, [](ByteReader& r) { return r.Le32(); }, 0, 3, false},
      {"be64 of seven bytes", 7, [](ByteReader& r) { return r.Be64(); }, 0, 7, false},
      {"le64 of seven bytes", 7, [](ByteReader& r) { return r.Le64(); }, 0, 7, false},
      {"skip of everything", 9, [](ByteReader& r) { r.Skip(9); return r.Remaining(); }, 0, 9, true},
      {"skip past the end", 9, [](ByteReader& r) { r.Skip(10); return r.Remaining(); }, 0, 9, false},
      {"skip of the largest size", 9,
       [](ByteReader& r) { r.Skip(1); r.Skip(std::numeric_limits<size_t>::max()); return r.Remaining(); }, 0, 9,
       false},
      {"a failed read makes later reads zero though bytes were left", 9,
       [](ByteReader& r) { r.Skip(6); r.Be32(); return uint64_t(r.U8()); }, 0, 9, false},
      {"a failed skip makes later reads zero", 9, [](ByteReader& r) { r.Skip(20); return uint64_t(r.U8()); }, 0, 9,
       false},
  };
  // A fresh reader per case, so one case's sticky error never reaches the next.
  for (const Case& c : cases) {
    ByteReader r(kBytes.data(), c.size);
    EXPECT_EQ(c.read(r), c.value) << c.name;
    EXPECT_EQ(r.Position(), c.position) << c.name;
    EXPECT_EQ(r.Remaining(), c.size - c.position) << c.name;
    EXPECT_EQ(r.Ok(), c.ok) << c.name;
  }
}

TEST(ByteReader, BytesAreViewsIntoTheDataAndEmptyWhenShort) {
  ByteReader r{std::span<const uint8_t>(kBytes)};
  std::span<const uint8_t> head = r.Bytes(2);
  ASSERT_EQ(head.size(), 2u);
  EXPECT_EQ(head.data(), kBytes.data()) << "a view, not a copy";
  // Asking for zero bytes succeeds even where nothing would fit.
  EXPECT_TRUE(r.Bytes(0).empty());
  EXPECT_TRUE(r.Ok()) << "no bytes always fit";
  // Rest hands back everything left (bytes 2..8, seven of them) and moves the position to the end.
  // A second Rest is then empty without being an error.
  std::span<const uint8_t> rest = r.Rest();
  EXPECT_EQ(rest.data(), kBytes.data() + 2);
  EXPECT_EQ(rest.size(), 7u);
  EXPECT_EQ(r.Remaining(), 0u);
  EXPECT_TRUE(r.Rest().empty());
  EXPECT_TRUE(r.Ok());
  // One byte past the end is what fails.
  EXPECT_TRUE(r.Bytes(1).empty());
  EXPECT_FALSE(r.Ok());

  // Over three bytes, a request for four takes none of them. After that, even Rest is empty.
  ByteReader shortOne(kBytes.data(), 3);
  EXPECT_TRUE(shortOne.Bytes(4).empty());
  EXPECT_FALSE(shortOne.Ok());
  EXPECT_TRUE(shortOne.Rest().empty()) << "nothing remains after a failure";
}

TEST(ByteReader, NullDataAndDefaultReadersHoldNoBytes) {
  // Null data with a size of 100 is held as size 0, like a default reader, so a two-byte read
  // fails and sets the error.
  for (ByteReader r : {ByteReader(), ByteReader(nullptr, 100)}) {
    EXPECT_EQ(r.Size(), 0u);
    EXPECT_TRUE(r.Ok());
    EXPECT_EQ(r.Be16(), 0);
    EXPECT_FALSE(r.Ok());
  }
}

// The 0xEE fill shows that each of the six bytes gets written, most significant first, with
// nothing skipped between the two stores.
TEST(ByteReader, StoresWriteBigEndianThatTheReaderReadsBack) {
  uint8_t buffer[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  PutBe16(buffer, 0xA1B2);
  PutBe32(buffer + 2, 0xC3D4E5F6);
  const uint8_t expected[6] = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6};
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 6), std::vector<uint8_t>(expected, expected + 6));
  ByteReader r(buffer, sizeof buffer);
  EXPECT_EQ(r.Be16(), 0xA1B2);
  EXPECT_EQ(r.Be32(), 0xC3D4E5F6u);
  EXPECT_TRUE(r.Ok());
}

}  // namespace

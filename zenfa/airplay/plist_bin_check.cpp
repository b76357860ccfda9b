// The walk that every binary property list from the network passes before the library
// parses it (see plist.h). It follows the format's own structure: the 32-byte trailer
// names the sizes of offsets and references, the object count, the top object and where
// the offset table starts; each container (array, set, dictionary) holds references,
// indexes into that table. Of every other object only the marker and the length are read:
// the library checks the rest of its bytes itself.
//
// The walk keeps its own stack, so no list can take it deep; it counts every reference
// it follows, and the payload behind it, so a shared object costs once per reference (as
// it does in the library) and a reference loop ends at the depth limit.
#include "zenfa/airplay/plist.h"

#include <cstring>
#include <vector>

#include "bytes/ByteReader.h"

namespace {

constexpr size_t kHeaderSize = 8;  // "bplist00"
constexpr size_t kTrailerSize = 32;

// An unsigned big-endian number of 1 to 8 bytes.
uint64_t BigEndian(std::span<const uint8_t> bytes) {
  uint64_t v = 0;
  for (uint8_t b : bytes) v = v << 8 | b;
  return v;
}

// The count after an object's marker: its low four bits, or when they are all set an
// integer object of 1, 2, 4 or 8 bytes that follows. False when that integer is not there.
bool ReadCount(ByteReader& object, uint8_t marker, uint64_t* count) {
  *count = marker & 0x0F;
  if (*count != 0x0F) return true;
  const uint8_t integer = object.U8();
  if (integer >> 4 != 0x1 || (integer & 0x0F) > 3) return false;
  *count = BigEndian(object.Bytes(size_t(1) << (integer & 0x0F)));
  return object.Ok();
}

// What the library keeps beside the node of one object that holds no reference, as
// measured on it: the bytes of data and ASCII strings, UTF-16 strings converted to UTF-8
// (three bytes at most for each character), the value of a number, date or UID. False
// when the object's bytes run past the objects (the library refuses such a list), or for
// a UTF-16 string holding U+0000: the library converts it to a UTF-8 text whose length
// disagrees with its first zero byte, and its getter then asserts, ending the process.
bool Payload(ByteReader& object, uint8_t marker, uint64_t* bytes) {
  *bytes = 0;
  uint64_t count = 0;
  switch (marker >> 4) {
    case 0x1:  // integer
    case 0x2:  // real
    case 0x3:  // date
    case 0x8:  // UID
      *bytes = 8;
      return true;
    case 0x4:  // data
    case 0x5:  // ASCII string
      if (!ReadCount(object, marker, &count) || count > object.Remaining()) return false;
      *bytes = count;
      return true;
    case 0x6: {  // UTF-16 string, two bytes a character
      if (!ReadCount(object, marker, &count) || count > object.Remaining() / 2) return false;
      const std::span<const uint8_t> units = object.Bytes(size_t(count) * 2);
      for (size_t i = 0; i < units.size(); i += 2)
        if (units[i] == 0 && units[i + 1] == 0) return false;
      *bytes = count * 3;
      return true;
    }
    default:  // booleans and the null object keep nothing; the library refuses other kinds
      return true;
  }
}

}  // namespace

const char* plist_bin_verdict_text(plist_bin_verdict verdict) {
  switch (verdict) {
    case PLIST_BIN_OK:
      return "a property list within the limits";
    case PLIST_BIN_MALFORMED:
      return "no binary property list";
    case PLIST_BIN_TOO_DEEP:
      return "a property list nested deeper than 32 levels";
    case PLIST_BIN_TOO_LARGE:
      return "a property list of more than 4096 nodes";
    case PLIST_BIN_TOO_COSTLY:
      return "a property list holding more than four times its length and 64 KiB";
  }
  return "";
}

plist_bin_verdict plist_bin_check(const char* plist_bin, uint32_t length) {
  static_assert(kPlistMaxDepth == 32 && kPlistMaxNodes == 4096 && kPlistPayloadPerByte == 4 &&
                    kPlistPayloadSlack == 64 * 1024,
                "the verdict texts name the limits");
  if (!plist_bin || length < kHeaderSize + kTrailerSize || std::memcmp(plist_bin, "bplist00", kHeaderSize) != 0)
    return PLIST_BIN_MALFORMED;
  const auto* bytes = reinterpret_cast<const uint8_t*>(plist_bin);
  const size_t objects_end = length - kTrailerSize;

  ByteReader trailer(bytes + objects_end, kTrailerSize);
  trailer.Skip(6);  // unused, and the sort version
  const unsigned offset_size = trailer.U8();
  const unsigned ref_size = trailer.U8();
  const uint64_t count = trailer.Be64();
  const uint64_t top = trailer.Be64();
  const uint64_t table = trailer.Be64();
  if (offset_size < 1 || offset_size > 8 || ref_size < 1 || ref_size > 8) return PLIST_BIN_MALFORMED;
  // The objects lie between the header and the offset table, the table before the trailer.
  if (count == 0 || top >= count || table < kHeaderSize || table >= objects_end) return PLIST_BIN_MALFORMED;
  if (count > (objects_end - table) / offset_size) return PLIST_BIN_MALFORMED;

  struct Pending {
    uint64_t index;
    unsigned depth;  // the top object is at 1
  };
  std::vector<Pending> stack{{top, 1}};
  size_t nodes = 1;
  const uint64_t budget = plist_payload_budget(length);
  uint64_t payload = 0;
  while (!stack.empty()) {
    const Pending at = stack.back();
    stack.pop_back();
    if (at.depth > kPlistMaxDepth) return PLIST_BIN_TOO_DEEP;
    if (at.index >= count) return PLIST_BIN_MALFORMED;
    ByteReader entry(bytes + table + at.index * offset_size, offset_size);
    const uint64_t offset = BigEndian(entry.Bytes(offset_size));
    if (offset < kHeaderSize || offset >= table) return PLIST_BIN_MALFORMED;

    ByteReader object(bytes + offset, size_t(table - offset));
    const uint8_t marker = object.U8();
    const unsigned kind = marker >> 4;
    const bool dictionary = kind == 0xD;
    if (kind != 0xA && kind != 0xC && !dictionary) {
      uint64_t kept = 0;
      if (!Payload(object, marker, &kept)) return PLIST_BIN_MALFORMED;
      // Refused as soon as it is past the budget: each step adds at most the list's
      // length three times over, so the sum cannot wrap.
      payload += kept;
      if (payload > budget) return PLIST_BIN_TOO_COSTLY;
      continue;
    }
    uint64_t members = 0;
    if (!ReadCount(object, marker, &members)) return PLIST_BIN_MALFORMED;
    // A dictionary holds its keys' references, then its values'.
    if (members > kPlistMaxNodes) return PLIST_BIN_TOO_LARGE;
    const size_t references = size_t(members) * (dictionary ? 2 : 1);
    if (nodes + references > kPlistMaxNodes) return PLIST_BIN_TOO_LARGE;
    const std::span<const uint8_t> refs = object.Bytes(references * ref_size);
    if (!object.Ok()) return PLIST_BIN_MALFORMED;
    nodes += references;
    for (size_t i = 0; i < references; ++i)
      stack.push_back({BigEndian(refs.subspan(i * ref_size, ref_size)), at.depth + 1});
  }
  return PLIST_BIN_OK;
}

// Binary property lists that a hostile sender writes by hand (no writer library makes
// them): lists nested far deeper than any sender's, lists whose shared objects double at
// every level, reference loops, lists of very many objects and lists that name one large
// object thousands of times (the library copies it for every reference). Each is a whole body:
// "bplist00", the objects, the offset table (8-byte offsets) and the trailer (4-byte
// references).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hostile_plist {

inline std::string Be(uint64_t v, int bytes) {
  std::string s;
  for (int i = bytes - 1; i >= 0; --i) s += char((v >> (8 * i)) & 0xFF);
  return s;
}
inline std::string Ref(uint64_t index) { return Be(index, 4); }

// A body of these objects (already encoded, references of 4 bytes) with the given top.
inline std::string Body(const std::vector<std::string>& objects, uint64_t top = 0) {
  std::string out = "bplist00";
  std::vector<uint64_t> offsets;
  for (const std::string& o : objects) {
    offsets.push_back(out.size());
    out += o;
  }
  const uint64_t table = out.size();
  for (uint64_t o : offsets) out += Be(o, 8);
  out += std::string(6, '\0');
  out += char(8);  // offset size
  out += char(4);  // reference size
  out += Be(objects.size(), 8) + Be(top, 8) + Be(table, 8);
  return out;
}

// An array header for n members: the count in the marker, or after it as an integer.
inline std::string ArrayOf(uint64_t n) { return n < 15 ? std::string(1, char(0xA0 | n)) : "\xAF\x12" + Be(n, 4); }

// `levels` one-element arrays, each holding the next; the last is empty.
inline std::string Nested(uint64_t levels) {
  std::vector<std::string> objects;
  for (uint64_t i = 0; i + 1 < levels; ++i) objects.push_back("\xA1" + Ref(i + 1));
  objects.push_back("\xA0");
  return Body(objects);
}

// `levels` arrays, each holding two references to the next: 2^levels nodes when every
// reference is followed.
inline std::string Doubling(uint64_t levels) {
  std::vector<std::string> objects;
  for (uint64_t i = 0; i + 1 < levels; ++i) objects.push_back("\xA2" + Ref(i + 1) + Ref(i + 1));
  objects.push_back("\xA0");
  return Body(objects);
}

// An array that holds itself.
inline std::string SelfLoop() { return Body({"\xA1" + Ref(0)}); }

// A dictionary {"streams": [x]} whose array's member is the dictionary again.
inline std::string DictionaryLoop() {
  return Body({"\xD1" + Ref(1) + Ref(2), "\x57streams", "\xA1" + Ref(0)});
}

// One array of `members` distinct small integers.
inline std::string ManyObjects(uint64_t members) {
  std::string array = ArrayOf(members);
  std::vector<std::string> objects{""};
  for (uint64_t i = 0; i < members; ++i) {
    array += Ref(i + 1);
    objects.push_back("\x10" + std::string(1, char(i & 0x7F)));
  }
  objects[0] = array;
  return Body(objects);
}

// {"streams": [element x members]}: one audio stream {"type": 96, "audioFormat": 0x40000}
// (ALAC, which starts a receiver) referenced `members` times.
inline std::string SharedStreams(uint64_t members) {
  std::string array = ArrayOf(members);
  for (uint64_t i = 0; i < members; ++i) array += Ref(3);
  return Body({"\xD1" + Ref(1) + Ref(2), "\x57streams", array, "\xD2" + Ref(4) + Ref(5) + Ref(6) + Ref(7),
               "\x54type", "\x5B" "audioFormat", "\x10\x60", "\x12" + Be(0x40000, 4)});
}

// An object of this kind (the marker's high four bits) and count, the count in the marker
// or after it as an integer, followed by `bytes`.
inline std::string Counted(uint8_t kind, uint64_t n, const std::string& bytes) {
  const std::string head = n < 15 ? std::string(1, char(kind << 4 | n)) : char(kind << 4 | 0x0F) + ("\x13" + Be(n, 8));
  return head + bytes;
}
inline std::string DataObject(uint64_t bytes) { return Counted(0x4, bytes, std::string(bytes, '\xA5')); }
inline std::string AsciiObject(uint64_t chars) { return Counted(0x5, chars, std::string(chars, 'a')); }
// A UTF-16 string of `chars` times U+4E2D, three bytes each in UTF-8.
inline std::string Utf16Object(uint64_t chars) {
  std::string units;
  for (uint64_t i = 0; i < chars; ++i) units += "\x4E\x2D";
  return Counted(0x6, chars, units);
}

// An array naming `object` `members` times.
inline std::string Shared(const std::string& object, uint64_t members) {
  std::string array = ArrayOf(members);
  for (uint64_t i = 0; i < members; ++i) array += Ref(1);
  return Body({array, object});
}

// An array naming `members` times a one-element array that holds `object`: each reference
// to the container copies its member again.
inline std::string SharedContainer(const std::string& object, uint64_t members) {
  std::string array = ArrayOf(members);
  for (uint64_t i = 0; i < members; ++i) array += Ref(1);
  return Body({array, "\xA1" + Ref(2), object});
}

// A dictionary of `entries` entries whose keys all name one ASCII string of `chars`
// characters (the library keeps every one) and whose values all name one integer.
inline std::string SharedKey(uint64_t chars, uint64_t entries) {
  std::string dictionary = entries < 15 ? std::string(1, char(0xD0 | entries)) : "\xDF\x12" + Be(entries, 4);
  for (uint64_t i = 0; i < entries; ++i) dictionary += Ref(1);
  for (uint64_t i = 0; i < entries; ++i) dictionary += Ref(2);
  return Body({dictionary, AsciiObject(chars), "\x10\x01"});
}

// {"name": a UTF-16 string of these big-endian code units}.
inline std::string Utf16Name(const std::vector<uint16_t>& units) {
  std::string text;
  for (uint16_t u : units) text += Be(u, 2);
  return Body({"\xD1" + Ref(1) + Ref(2), "\x54name", Counted(0x6, units.size(), text)});
}

}  // namespace hostile_plist

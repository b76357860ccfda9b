/*
 * Parses and writes the text hello a transmitter sends over a sink's control socket, derives each
 * sink's socket path from its name, cuts the MPEG-TS payload out of RTP datagrams and picks a free
 * loopback UDP port. ParseHello checks each line's value with the file-local helpers PlainUtf8,
 * ValidMac and ParseAddress; FormatHello writes the same layout back. No function keeps state
 * between calls.
 */
#include "winrt/miracast_wire.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "win32/posix_internal.h"

namespace miracast_wire {

namespace {

// Valid UTF-8 without control characters.
bool PlainUtf8(std::string_view s) {
  // Decodes one code point per step; e.g. "é" is 0xC3 0xA9: 0xC3 gives extra 1 and bits 0x03, then
  // (0x03 << 6) | 0x29 = 0xE9.
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return false;
    size_t extra = c < 0x80 ? 0 : (c & 0xe0) == 0xc0 ? 1 : (c & 0xf0) == 0xe0 ? 2 : (c & 0xf8) == 0xf0 ? 3 : 9;
    // Rejects bytes that start no sequence, lead bytes 0xC0 and 0xC1 (their two bytes could only
    // encode a value below 0x80), and sequences running past the end.
    if (extra == 9 || (extra == 1 && c < 0xc2) || extra > s.size() - i - 1) return false;
    uint32_t cp = extra == 0 ? c : c & (0x3f >> extra);
    for (size_t k = 1; k <= extra; k++) {
      const unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    // Rejects overlong three- and four-byte forms, surrogates and values above the Unicode range.
    if ((extra == 2 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) || (extra == 3 && (cp < 0x10000 || cp > 0x10ffff)))
      return false;
    i += extra + 1;
  }
  return true;
}

bool ValidMac(std::string_view s) {
  // Only length and character set are checked, not how digits are grouped.
  if (s.size() > kMaxMacChars) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '-'))
      return false;
  return true;
}

bool ParseAddress(std::string_view s, Hello* hello) {
  const size_t colon = s.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == s.size() || s.size() - colon - 1 > 5) return false;
  std::string host(s.substr(0, colon));
  in_addr addr{};
  // inet_pton with AF_INET takes only a dotted IPv4 literal, so host names and IPv6 addresses fail
  // here.
  if (inet_pton(AF_INET, host.c_str(), &addr) != 1) return false;
  uint32_t port = 0;
  for (char c : s.substr(colon + 1)) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + uint32_t(c - '0');
  }
  // Five digits reach 99999, so values above 65535 are caught here, as is port 0.
  if (port == 0 || port > 65535) return false;
  // The fields are written only after every check has passed.
  hello->rtpHost = host;
  hello->rtpPort = uint16_t(port);
  return true;
}

}  // namespace

HelloStatus ParseHello(const char* data, size_t size, Hello* hello, size_t* consumed, std::string* error) {
  *hello = Hello{};
  // Only the first kMaxHello bytes are searched, so a hello whose blank line lies beyond them
  // never completes.
  std::string_view all(data, size < kMaxHello ? size : kMaxHello);
  bool seenName = false, seenMac = false, seenRtp = false;
  size_t pos = 0;
  for (int line = 0;; line++) {
    const size_t end = all.find('\n', pos);
    if (end == std::string_view::npos) {
      if (size >= kMaxHello) {
        *error = "hello longer than 4096 bytes";
        return HelloStatus::Invalid;
      }
      // A partial line can already be wrong; say so early rather than wait for more.
      if (line == 0 && std::string_view("MIRACAST/1").substr(0, all.size() - pos) != all.substr(pos)) {
        *error = "not a hello";
        return HelloStatus::Invalid;
      }
      return HelloStatus::Incomplete;
    }
    std::string_view text = all.substr(pos, end - pos);
    pos = end + 1;
    if (line == 0) {
      if (text != "MIRACAST/1") {
        *error = "not a hello";
        return HelloStatus::Invalid;
      }
      continue;
    }
    if (text.empty()) {
      if (!seenRtp) {
        *error = "no RTP address";
        return HelloStatus::Invalid;
      }
      *consumed = pos;
      return HelloStatus::Complete;
    }
    const size_t space = text.find(' ');
    std::string_view key = text.substr(0, space);
    // A line without a space gives an empty value, so a bare "NAME" line sets an empty name.
    std::string_view value = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    // The pointer both recognizes the key and records it, so a second line with the same key is
    // refused.
    bool* seen = key == "NAME" ? &seenName : key == "MAC" ? &seenMac : key == "RTP" ? &seenRtp : nullptr;
    if (!seen) {
      *error = "unknown line";
      return HelloStatus::Invalid;
    }
    if (*seen) {
      *error = "repeated line";
      return HelloStatus::Invalid;
    }
    *seen = true;
    if (key == "NAME") {
      if (value.size() > kMaxNameBytes || !PlainUtf8(value)) {
        *error = "bad name";
        return HelloStatus::Invalid;
      }
      hello->name = value;
    } else if (key == "MAC") {
      if (!ValidMac(value)) {
        *error = "bad MAC address";
        return HelloStatus::Invalid;
      }
      hello->mac = value;
    } else if (!ParseAddress(value, hello)) {
      *error = "bad RTP address";
      return HelloStatus::Invalid;
    }
  }
}

std::string FormatHello(const Hello& hello) {
  // Fields go out unchecked, so ParseHello accepts the result only when they keep its rules.
  return "MIRACAST/1\nNAME " + hello.name + "\nMAC " + hello.mac + "\nRTP " + hello.rtpHost + ":" +
         std::to_string(hello.rtpPort) + "\n\n";
}

std::string SinkSocketPath(const std::string& friendlyNameUtf8) {
  // FNV-1a offset basis and prime, with one xor and one multiply per byte.
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : friendlyNameUtf8) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  // "/miracast-" (10) plus 16 digits plus ".sock" (5) and the terminator need 32 bytes, within 40.
  char name[40];
  std::snprintf(name, sizeof name, "/miracast-%016llx.sock", static_cast<unsigned long long>(h));
  return win32_posix::RuntimeDir() + name;
}

bool RtpPayload(const uint8_t* p, size_t size, size_t* offset, size_t* length) {
  // Needs the 12-byte fixed header, version 2 in the top two bits of byte 0, and payload type 33
  // in the low seven bits of byte 1, whose top bit is the marker.
  if (size < 12 || (p[0] >> 6) != 2 || (p[1] & 0x7f) != kMpegTsPayloadType) return false;
  // Each contributing source adds 4 bytes; byte 0 of 0x82 gives a count of 2 and a header of 12 +
  // 8 = 20.
  size_t header = 12 + size_t(p[0] & 0x0f) * 4;
  if (header > size) return false;
  if (p[0] & 0x10) {  // extension: 4 bytes, then its length in 32-bit words
    if (size - header < 4) return false;
    const size_t words = (size_t(p[header + 2]) << 8) | p[header + 3];
    if (words * 4 > size - header - 4) return false;
    header += 4 + words * 4;
  }
  size_t end = size;
  if (p[0] & 0x20) {  // padding: its length is the last byte
    const size_t pad = p[size - 1];
    // A zero count, or one longer than what follows the header, is refused.
    if (pad == 0 || pad > end - header) return false;
    end -= pad;
  }
  *offset = header;
  *length = end - header;
  return true;
}

int FreeLoopbackUdpPort() {
  // Binding port 0 lets the system choose; getsockname reads the choice back, and the socket is
  // closed before returning, so nothing holds the port.
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}

}  // namespace miracast_wire

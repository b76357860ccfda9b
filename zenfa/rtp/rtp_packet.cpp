/*
 * Parses and writes RTP fixed headers, including the CSRC list and header extension, and holds the
 * process-wide maximum packet size that packers read when they are created. The parser fills an
 * rtp_packet whose extension and payload pointers point into the caller's bytes, so they are
 * usable only while that buffer lives. The writers work the other way: rtp_packet_write_header
 * lays out the header, and rtp_packet_write copies the payload straight after it.
 */
#include "zenfa/rtp/rtp_packet.h"

#include <atomic>
#include <cstring>

#include "bytes/ByteReader.h"

namespace {

// Atomic, so setting it on one thread and reading it on another needs no lock; every value stored
// goes through the clamp in rtp_packet_size_set.
std::atomic<int> maxPacketSize{1434};

}  // namespace

int rtp_packet_parse(rtp_packet* pkt, const void* data, int bytes) {
  // 12 bytes is the fixed header, so anything shorter fails before any field is read.
  if (!pkt || !data || bytes < 12) return -1;
  const auto* b = static_cast<const uint8_t*>(data);
  ByteReader r(b, static_cast<size_t>(bytes));
  rtp_header& h = pkt->header;
  const uint8_t first = r.U8(), second = r.U8();
  h.version = first >> 6;
  h.padding = (first >> 5) & 1;
  h.extension = (first >> 4) & 1;
  h.csrcCount = first & 0x0F;
  h.marker = second >> 7;
  h.payloadType = second & 0x7F;
  h.sequence = r.Be16();
  h.timestamp = r.Be32();
  h.ssrc = r.Be32();
  // This is the least that must follow the fixed header: 4 bytes per CSRC, the 4-byte extension
  // header, and with padding the trailing count byte. For example, 2 CSRCs plus an extension need
  // 12 more bytes. The extension body is checked separately, because its length is known only
  // after it is read.
  const size_t need = 4u * h.csrcCount + (h.extension ? 4 : 0) + (h.padding ? 1 : 0);
  if (h.version != 2 || r.Remaining() < need) return -1;
  for (unsigned i = 0; i < h.csrcCount; ++i) pkt->csrc[i] = r.Be32();
  pkt->extensionProfile = 0;
  pkt->extensionLength = 0;
  pkt->extension = nullptr;
  if (h.extension) {
    pkt->extensionProfile = r.Be16();
    const size_t words = r.Be16();
    // The length field counts 32-bit words, so 3 means 12 bytes. The span is used only after
    // r.Ok() confirms that all of them were present.
    const std::span<const uint8_t> extension = r.Bytes(4 * words);
    if (!r.Ok()) return -1;
    pkt->extensionLength = static_cast<int>(extension.size());
    pkt->extension = extension.data();
  }
  const uint8_t* payload = b + r.Position();
  size_t payloadLength = r.Remaining();
  if (h.padding) {
    // The last byte of the packet is the padding count, and it is taken off the payload. For
    // example, 40 bytes with a last byte of 4 leave 36. A count larger than the payload fails the
    // parse.
    const size_t pad = b[bytes - 1];
    if (pad > payloadLength) return -1;
    payloadLength -= pad;
  }
  pkt->payload = payload;
  pkt->payloadLength = static_cast<int>(payloadLength);
  return 0;
}

int rtp_packet_write_header(const rtp_packet* pkt, void* buffer, int size) {
  if (!pkt || !buffer || size < 0) return -1;
  const rtp_header& h = pkt->header;
  // The extension length must be whole words that fit the 16-bit length field, because it is
  // written as extensionLength / 4.
  if (h.version != 2 || h.csrcCount > 15 || pkt->extensionLength < 0 || pkt->extensionLength % 4 != 0 ||
      pkt->extensionLength / 4 > 0xFFFF)
    return -1;
  // For example, 1 CSRC and an 8-byte extension give 12 + 4 + 4 + 8 = 28 bytes.
  const size_t len = 12 + 4u * h.csrcCount + (h.extension ? 4 + static_cast<size_t>(pkt->extensionLength) : 0);
  if (static_cast<size_t>(size) < len) return -1;
  auto* b = static_cast<uint8_t*>(buffer);
  // 0x80 forces version 2. csrcCount is already checked to be at most 15, so it fits the low 4
  // bits.
  b[0] = static_cast<uint8_t>(0x80 | (h.padding & 1) << 5 | (h.extension & 1) << 4 | h.csrcCount);
  b[1] = static_cast<uint8_t>((h.marker & 1) << 7 | (h.payloadType & 0x7F));
  PutBe16(b + 2, h.sequence);
  PutBe32(b + 4, h.timestamp);
  PutBe32(b + 8, h.ssrc);
  size_t pos = 12;
  for (unsigned i = 0; i < h.csrcCount; ++i, pos += 4) PutBe32(b + pos, pkt->csrc[i]);
  if (h.extension) {
    PutBe16(b + pos, pkt->extensionProfile);
    PutBe16(b + pos + 2, static_cast<uint16_t>(pkt->extensionLength / 4));
    if (pkt->extensionLength > 0) std::memcpy(b + pos + 4, pkt->extension, static_cast<size_t>(pkt->extensionLength));
  }
  return static_cast<int>(len);
}

int rtp_packet_write(const rtp_packet* pkt, void* buffer, int size) {
  const int headerLength = rtp_packet_write_header(pkt, buffer, size);
  // The payload must fit in the room left after the header. Nothing of the payload is written when
  // it does not, although the header already is.
  if (headerLength < 0 || pkt->payloadLength < 0 || pkt->payloadLength > size - headerLength) return -1;
  if (pkt->payloadLength > 0)
    std::memcpy(static_cast<uint8_t*>(buffer) + headerLength, pkt->payload, static_cast<size_t>(pkt->payloadLength));
  return headerLength + pkt->payloadLength;
}

int rtp_packet_size_set(int bytes) {
  // Values below 564 become 564; for example, 500 gives 564 and 1500 stays 1500. Existing packers
  // keep the size they read at creation.
  maxPacketSize = bytes < 564 ? 564 : bytes;
  return maxPacketSize;
}

int rtp_packet_size_get() { return maxPacketSize; }

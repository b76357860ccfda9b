#include "zenfa/rtp/rtp_packet.h"

#include <atomic>
#include <cstring>

namespace {

std::atomic<int> maxPacketSize{1434};

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void PutBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void PutBe32(uint8_t* p, uint32_t v) {
  PutBe16(p, static_cast<uint16_t>(v >> 16));
  PutBe16(p + 2, static_cast<uint16_t>(v));
}

}  // namespace

int rtp_packet_parse(rtp_packet* pkt, const void* data, int bytes) {
  if (!pkt || !data || bytes < 12) return -1;
  const auto* b = static_cast<const uint8_t*>(data);
  const size_t n = static_cast<size_t>(bytes);
  rtp_header& h = pkt->header;
  h.version = b[0] >> 6;
  h.padding = (b[0] >> 5) & 1;
  h.extension = (b[0] >> 4) & 1;
  h.csrcCount = b[0] & 0x0F;
  h.marker = b[1] >> 7;
  h.payloadType = b[1] & 0x7F;
  h.sequence = Be16(b + 2);
  h.timestamp = Be32(b + 4);
  h.ssrc = Be32(b + 8);
  const size_t need = 12 + 4u * h.csrcCount + (h.extension ? 4 : 0) + (h.padding ? 1 : 0);
  if (h.version != 2 || n < need) return -1;
  size_t pos = 12;
  for (unsigned i = 0; i < h.csrcCount; ++i, pos += 4) pkt->csrc[i] = Be32(b + pos);
  pkt->extensionProfile = 0;
  pkt->extensionLength = 0;
  pkt->extension = nullptr;
  if (h.extension) {
    const size_t words = Be16(b + pos + 2);
    if (n - pos < 4 + 4 * words) return -1;
    pkt->extensionProfile = Be16(b + pos);
    pkt->extensionLength = static_cast<int>(4 * words);
    pkt->extension = b + pos + 4;
    pos += 4 + 4 * words;
  }
  size_t payloadLength = n - pos;
  if (h.padding) {
    const size_t pad = b[n - 1];
    if (pad > payloadLength) return -1;
    payloadLength -= pad;
  }
  pkt->payload = b + pos;
  pkt->payloadLength = static_cast<int>(payloadLength);
  return 0;
}

int rtp_packet_write_header(const rtp_packet* pkt, void* buffer, int size) {
  if (!pkt || !buffer || size < 0) return -1;
  const rtp_header& h = pkt->header;
  if (h.version != 2 || h.csrcCount > 15 || pkt->extensionLength < 0 || pkt->extensionLength % 4 != 0 ||
      pkt->extensionLength / 4 > 0xFFFF)
    return -1;
  const size_t len = 12 + 4u * h.csrcCount + (h.extension ? 4 + static_cast<size_t>(pkt->extensionLength) : 0);
  if (static_cast<size_t>(size) < len) return -1;
  auto* b = static_cast<uint8_t*>(buffer);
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
  if (headerLength < 0 || pkt->payloadLength < 0 || pkt->payloadLength > size - headerLength) return -1;
  if (pkt->payloadLength > 0)
    std::memcpy(static_cast<uint8_t*>(buffer) + headerLength, pkt->payload, static_cast<size_t>(pkt->payloadLength));
  return headerLength + pkt->payloadLength;
}

int rtp_packet_size_set(int bytes) {
  maxPacketSize = bytes < 564 ? 564 : bytes;
  return maxPacketSize;
}

int rtp_packet_size_get() { return maxPacketSize; }

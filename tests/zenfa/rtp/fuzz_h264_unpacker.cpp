// Feeds the H.264 unpacker a run of packets cut from the input: each packet is a 2-byte
// length and that many bytes, as RTP over a stream (RFC 4571) frames them.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "zenfa/rtp/h264_unpacker.h"

namespace {
int Sink(void*, const void* data, int bytes, uint32_t, int) {
  // Touch every delivered byte so a read past a buffer shows.
  volatile uint8_t sum = 0;
  const auto* p = static_cast<const uint8_t*>(data);
  for (int i = 0; i < bytes; ++i) sum = static_cast<uint8_t>(sum + p[i]);
  return sum;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rtp_payload_handler handler{nullptr, nullptr, &Sink};
  h264_unpacker* u = h264_unpacker_create(&handler, nullptr);
  size_t pos = 0;
  while (size - pos >= 2) {
    size_t len = static_cast<size_t>(data[pos] << 8 | data[pos + 1]);
    pos += 2;
    if (len > size - pos) len = size - pos;
    // A copy of exactly the packet's length, so reading past it is caught.
    auto* pkt = new uint8_t[len ? len : 1];
    if (len) std::memcpy(pkt, data + pos, len);
    h264_unpacker_input(u, pkt, static_cast<int>(len));
    delete[] pkt;
    pos += len;
  }
  h264_unpacker_destroy(u);
  return 0;
}

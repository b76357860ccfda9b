// Drives every unpacker of the payload layer with the same packets: the first byte picks
// nothing, the rest is a run of packets each led by a 16-bit length.
#include "zenfa/rtp/rtp_payload.h"

#include <cstddef>
#include <cstdint>

namespace {
volatile uint8_t checksum;
int Sink(void*, const void* data, int bytes, uint32_t, int) {
  // Every delivered byte must be readable.
  const auto* p = static_cast<const uint8_t*>(data);
  uint8_t sum = 0;
  for (int i = 0; i < bytes; ++i) sum = uint8_t(sum ^ p[i]);
  checksum = sum;
  return 0;
}
struct Kind {
  int pt;
  const char* name;
} const kKinds[] = {{96, "H264"}, {96, "H265"}, {96, "MP4V-ES"}, {96, "MP4A-LATM"}, {96, "mpeg4-generic"},
                    {96, "VP8"},  {96, "VP9"},  {96, "MP2P"},    {0, nullptr},       {14, nullptr},
                    {32, nullptr}, {33, nullptr}};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rtp_payload_handler h{nullptr, nullptr, Sink};
  for (const Kind& k : kKinds) {
    rtp_unpacker* u = rtp_unpacker_create(k.pt, k.name, &h, nullptr);
    if (!u) continue;
    for (size_t pos = 0; pos + 2 <= size;) {
      size_t len = size_t(data[pos]) << 8 | data[pos + 1];
      pos += 2;
      if (len > size - pos) len = size - pos;
      rtp_unpacker_input(u, data + pos, int(len));
      pos += len;
    }
    rtp_unpacker_destroy(u);
  }
  return 0;
}

// Feeds the H.264 unpacker a run of packets cut from the input, each framed by a 2-byte
// length as RTP over a stream (RFC 4571) frames them.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "../fuzz_units.h"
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
  ForEachFuzzUnit(data, size, [&](const uint8_t* packet, size_t len) {
    h264_unpacker_input(u, packet, static_cast<int>(len));
  });
  h264_unpacker_destroy(u);
  return 0;
}

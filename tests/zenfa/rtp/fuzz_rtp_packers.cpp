// Drives every packer of the payload layer with the same frame: the first byte picks the
// maximum packet size, the rest is the frame. Each emitted packet must be a well-formed
// RTP packet no larger than that size.
#include "zenfa/rtp/rtp_packet.h"
#include "zenfa/rtp/rtp_payload.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {
struct Limit {
  int size;
};
void* Alloc(void*, int bytes) { return std::malloc(size_t(bytes)); }
void Free(void*, void* p) { std::free(p); }
int Packet(void* context, const void* data, int bytes, uint32_t, int) {
  if (bytes > static_cast<Limit*>(context)->size) std::abort();
  rtp_packet p{};
  if (rtp_packet_parse(&p, data, bytes) != 0) std::abort();
  return 0;
}
struct Kind {
  int pt;
  const char* name;
} const kKinds[] = {{96, "H264"}, {96, "H265"}, {96, "MP4V-ES"}, {96, "MP4A-LATM"}, {96, "mpeg4-generic"},
                    {96, "VP8"},  {96, "VP9"},  {96, "MP2P"},    {0, nullptr},       {8, nullptr},
                    {14, nullptr}, {32, nullptr}, {33, nullptr}};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Limit limit{12 + 1 + data[0] * 8};
  // The frame in a buffer of exactly its size, so any read past it is caught.
  std::unique_ptr<uint8_t[]> frame(new uint8_t[size - 1]);
  std::memcpy(frame.get(), data + 1, size - 1);
  rtp_payload_handler h{Alloc, Free, Packet};
  for (const Kind& k : kKinds) {
    rtp_codec codec;
    if (rtp_codec_lookup(k.pt, k.name, &codec) != 0 || !codec.packer) continue;
    void* st = codec.packer->create(limit.size, uint8_t(k.pt), 1, 0x1234, &h, &limit);
    if (!st) continue;
    codec.packer->input(st, frame.get(), int(size - 1), 90000);
    codec.packer->destroy(st);
  }
  return 0;
}

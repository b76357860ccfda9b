// Frames from the network straight into the ALAC decoder. The first byte picks the
// stream's configuration; the rest is one frame.
#include "zenfa/airplay/alac_decoder.h"

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const uint32_t kLengths[] = {1, 4, 352, 4096};
  const uint8_t pick = data[0];
  const uint32_t frame_length = kLengths[pick & 3];
  const int bits = (pick & 4) ? 24 : 16;
  const int channels = (pick & 8) ? 2 : 1;
  const int stream_channels = (pick & 16) ? 2 : 1;
  const uint8_t kb = (pick & 32) ? 14 : uint8_t(pick >> 6) * 11;  // 0, 11, 22, 33 besides 14
  const uint8_t record[kAlacConfigBytes] = {uint8_t(frame_length >> 24), uint8_t(frame_length >> 16),
                                            uint8_t(frame_length >> 8), uint8_t(frame_length),
                                            0, uint8_t(bits), 40, 10, kb, uint8_t(stream_channels), 0, 255,
                                            0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xAC, 0x44};
  alac_decoder* d = alac_decoder_create(bits, channels);
  alac_decoder_configure(d, record, sizeof record);
  // The frame in a buffer of exactly its size, so any read past it is caught.
  std::vector<uint8_t> frame(data + 1, data + size);
  std::vector<uint8_t> out(size_t(frame_length) * 6);
  int out_size = static_cast<int>(out.size());
  alac_decoder_decode(d, frame.data(), frame.size(), out.data(), &out_size);
  if (out_size < 0 || size_t(out_size) > out.size()) __builtin_trap();
  alac_decoder_free(d);
  return 0;
}

// Audio packets from the network into the RAOP audio buffer, in any order and length. The
// first byte picks the stream (codec, encryption, frame length, how packets are numbered and
// handed out); the rest is cut into packets. Blocks handed out must lie within a slot, and
// resend requests within the window.
#include "zenfa/airplay/raop_buffer.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "../fuzz_units.h"

namespace {
void CheckResend(void*, unsigned short, unsigned short count) {
  if (count == 0 || count >= RAOP_BUFFER_SLOTS) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t pick = data[0];
  static const char* kFmtp[] = {"96 352 0 16 40 10 14 2 255 0 0 44100", "96 4096 0 16 40 10 14 2 255 0 0 44100",
                                "96 4 0 16 40 10 14 2 255 0 0 44100", "96 1 0 16 40 10 14 2 255 0 0 44100"};
  const bool aac = (pick & 4) != 0;
  const int encryption = (pick & 8) ? RAOP_ENCRYPTION_RSA : RAOP_ENCRYPTION_NONE;
  const bool use_seqnum = (pick & 16) == 0;
  const bool no_resend = (pick & 32) != 0;
  static const unsigned char kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  raop_buffer_t* buffer = raop_buffer_init(aac ? "96 mode=AAC-eld; constantDuration=480" : kFmtp[pick & 3], kKey,
                                           kKey, encryption, aac ? RAOP_CODEC_AAC_ELD : RAOP_CODEC_ALAC);
  if (!buffer) __builtin_trap();
  const raop_alac_config* config = raop_buffer_get_config(buffer);
  const size_t capacity = size_t(config->frame_length) * config->channels * (config->bit_depth / 8);
  ForEachFuzzUnit(data + 1, size - 1, [&](const uint8_t* unit, size_t length) {
    if (length == 1) {  // a flush request
      raop_buffer_flush(buffer, unit[0] == 0xff ? -1 : unit[0] * 257);
      return;
    }
    int result = raop_buffer_queue(buffer, unit, length, use_seqnum);
    if (result < -1 || result > 1) __builtin_trap();
    size_t out = 0;
    int handed = 0;
    while (const unsigned char* pcm = raop_buffer_dequeue(buffer, &out, no_resend)) {
      if (out > capacity) __builtin_trap();
      volatile unsigned char touch = out ? pcm[out - 1] : 0;
      (void)touch;
      if (++handed > 70000) __builtin_trap();  // the window cannot hand out more than it holds
    }
    raop_buffer_handle_resends(buffer, CheckResend, nullptr);
  });
  raop_buffer_destroy(buffer);
  return 0;
}

// What the sender's sockets deliver, into the RTP audio receiver's packet handlers: datagrams
// of the data and control ports (retransmissions among them), or the byte stream of the
// interleaved TCP path cut into receives of any size. The first byte picks the path and the
// stream's encryption.
#include "zenfa/airplay/raop_rtp.h"
#include "zenfa/airplay/raop_rtp_testing.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "../fuzz_units.h"

namespace {
void Init(const char*, int, int, int, int) {}
void Data(const void*, const unsigned char* data, int length, double, int) {
  if (length < 0 || length > 16384 * 4) __builtin_trap();
  volatile unsigned char touch = length ? data[length - 1] : 0;
  (void)touch;
}
void Stop(const char*) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static logger* quiet = [] {
    logger* l = logger_create();
    logger_set_level(l, 0);
    return l;
  }();
  receiver_callbacks cb{};
  cb.audio_init = Init;
  cb.audio_data = Data;
  cb.audio_stop = Stop;
  static const unsigned char kKey[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  const bool encrypted = data[0] & 1;
  raop_rtp_t* rtp = raop_rtp_create(quiet, &cb, "IN IP4 127.0.0.1", "96 AppleLossless",
                                    (data[0] & 4) ? "96 352 0 16 40 10 14 2 255 0 0 44100" : "96 mode=AAC-eld",
                                    encrypted ? kKey : nullptr, encrypted ? kKey : nullptr);
  if (!rtp) __builtin_trap();
  if (data[0] & 2) {
    // The TCP path: each unit is one receive.
    std::vector<unsigned char> hold(RAOP_TCP_HOLD);
    size_t held = 0;
    bool broken = false;
    ForEachFuzzUnit(data + 1, size - 1, [&](const uint8_t* unit, size_t length) {
      if (broken) return;
      size_t n = std::min(length, RAOP_TCP_HOLD - held);
      std::memcpy(hold.data() + held, unit, n);
      held += n;
      if (raop_rtp_tcp_frames(rtp, "127.0.0.1", hold.data(), &held) < 0) broken = true;
      // What is left is never a complete frame.
      if (!broken && held >= 4 && held >= 4 + size_t(hold[2] << 8 | hold[3])) __builtin_trap();
    });
  } else {
    // Datagrams: units alternate between the control and the data port.
    bool control = true;
    ForEachFuzzUnit(data + 1, size - 1, [&](const uint8_t* unit, size_t length) {
      if (control)
        raop_rtp_handle_control(rtp, unit, length);
      else
        raop_rtp_handle_data(rtp, "127.0.0.1", unit, length);
      control = !control;
    });
  }
  raop_rtp_destroy(rtp);
  return 0;
}

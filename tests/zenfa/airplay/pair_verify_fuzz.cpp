// Pair-verify bodies from a sender, one connection's state carried from body to body,
// so first and second steps meet in every order.
#include "zenfa/airplay/pairing.h"

#include "../fuzz_units.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pairing_state state{};
  ForEachFuzzUnit(data, size, [&](const uint8_t* body, size_t length) {
    unsigned char reply[PAIRING_REPLY_SIZE];
    size_t reply_length = 0;
    const pairing_result result = pairing_verify(&state, body, length, reply, &reply_length);
    if (reply_length != 0 && (result != PAIRING_OK || reply_length != PAIRING_REPLY_SIZE)) __builtin_trap();
    if (result == PAIRING_REFUSED && length >= PAIRING_VERIFY_BODY_SIZE && body[0] != 1) __builtin_trap();
    if (length == 32) pairing_setup(&state, body, length, reply);
  });
  return 0;
}

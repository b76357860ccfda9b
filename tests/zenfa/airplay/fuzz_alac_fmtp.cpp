// fmtp texts from ANNOUNCE and SETUP into the ALAC numbers and the buffer they configure.
#include "zenfa/airplay/raop_buffer.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string fmtp(reinterpret_cast<const char*>(data), size);
  raop_alac_config config;
  bool parsed = raop_buffer_parse_alac_fmtp(fmtp.c_str(), &config);
  raop_buffer_t* buffer = raop_buffer_init(fmtp.c_str(), nullptr, nullptr, RAOP_ENCRYPTION_NONE, RAOP_CODEC_ALAC);
  // Only a configuration that parsed and is playable makes a buffer.
  if (buffer && !(parsed && raop_buffer_alac_playable(config))) __builtin_trap();
  raop_buffer_destroy(buffer);
  return 0;
}

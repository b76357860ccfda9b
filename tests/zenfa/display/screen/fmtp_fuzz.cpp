// The parameter sets of an fmtp text, from any text: never written past the record.
#include "zenfa/display/screen/FmtpParameterSets.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  uint8_t record[128 + 16];
  for (uint8_t& b : record) b = 0xA5;
  uint32_t length = 0;
  FmtpResult result = ParseSpropParameterSets(text.c_str(), record, 128, &length);
  if (length > 128 || (result != FMTP_PARAMETER_SETS && length != 0)) __builtin_trap();
  for (size_t i = 128; i < sizeof record; ++i)
    if (record[i] != 0xA5) __builtin_trap();
  return 0;
}

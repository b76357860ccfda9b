// PTR record data as a daemon hands it on: decoded, then trimmed as the look-up does.
#include "zenfa/airplay/dnssd.h"

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The record data in a buffer of exactly its size, so any read past it is caught.
  std::vector<uint8_t> record(data, data + size);
  char name[255];
  const size_t length = dnssd_decode_ptr_name(record.data(), record.size(), name);
  if (length > 254 || std::strlen(name) > length) __builtin_trap();
  dnssd_trim_host_name(name);
  return 0;
}

/*
 * Feeds any bytes to the SDP parser and reads back every field it offers, including each
 * section's, measuring each non-null value with strlen so that a value that is unterminated or
 * lies outside the parsed text shows up under the fuzzer.
 */
#include "zenfa/airplay/sdp.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sdp_t* sdp = sdp_init(reinterpret_cast<const char*>(data), size);
  // A rejected description gives null and ends the run.
  if (!sdp) return 0;
  const char* fields[] = {sdp_get_version(sdp), sdp_get_origin(sdp), sdp_get_connection(sdp),
                          sdp_get_session_name(sdp), sdp_get_time(sdp), sdp_get_media(sdp),
                          sdp_get_rtpmap(sdp), sdp_get_fmtp(sdp), sdp_get_rsaaeskey(sdp),
                          sdp_get_fpaeskey(sdp), sdp_get_aesiv(sdp), sdp_get_min_latency(sdp)};
  size_t total = 0;
  for (const char* f : fields)
    if (f) total += std::strlen(f);  // every value is a terminated text inside the copy
  for (int i = 0; i < sdp_get_section_count(sdp); ++i)
    for (const char* f : {sdp_get_section_media(sdp, i), sdp_get_section_rtpmap(sdp, i), sdp_get_section_fmtp(sdp, i),
                          sdp_get_section_control(sdp, i)})
      if (f) total += std::strlen(f);
  (void)total;
  sdp_destroy(sdp);
  return 0;
}

// Compound RTCP of any shape into a session that already knows a few members.
#include "zenfa/rtp/rtp_session.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rtp_session_t* s = rtp_session_create(
      [](void*, const rtp_event_t* e) {
        // Each reason byte is read through a volatile, so a reasonLength longer than the stored
        // text shows up as a read out of bounds.
        if (e->reason) {
          volatile char c = 0;
          for (int i = 0; i < e->reasonLength; ++i) c = e->reason[i];
          (void)c;
        }
        if (e->data) {
          const auto* p = static_cast<const uint8_t*>(e->data);
          volatile uint8_t c = 0;
          for (int i = 0; i < e->bytes; ++i) c = p[i];
          (void)c;
        }
      },
      nullptr, 1, 90000, 100000);
  rtp_session_onrtcp(s, data, int(size));
  uint8_t out[2048];
  // Building a report after the input walks whatever member state that input left behind.
  rtp_session_rtcp_report(s, out, sizeof out);
  // Names are asked for SSRCs 0 to 3. Null answers are skipped, and strlen reads each other name
  // to its end.
  for (uint32_t ssrc = 0; ssrc < 4; ++ssrc) {
    const char* c = rtp_session_member_cname(s, ssrc);
    if (c) (void)std::strlen(c);
  }
  rtp_session_destroy(s);
  return 0;
}

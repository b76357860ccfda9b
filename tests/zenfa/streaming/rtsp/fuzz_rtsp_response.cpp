// Response header blocks as a push target's server may send them: any bytes. The session
// taken from one must never carry a line break or another control byte into RECORD.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zenfa/streaming/rtsp/RtspPushProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)streaming::IsRtspOk(text);
  size_t end = streaming::RtspHeaderEnd(text);
  if (end != std::string_view::npos && (end < 4 || end > size)) abort();
  std::string session = streaming::SessionIdFromResponse(text);
  if (session.empty()) abort();
  for (char c : session)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) abort();
  return 0;
}

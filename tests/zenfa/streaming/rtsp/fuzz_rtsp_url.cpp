// URLs as window messages deliver them: any bytes. Whatever parses must be free of
// control characters and blanks, and its pieces must come from the text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zenfa/streaming/rtsp/RtspUrl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  streaming::RtspUrl url;
  if (streaming::ParseRtspUrl(text, url) == streaming::UrlFault::None) {
    if (url.host.empty() || url.port < 0 || url.port > 65535 || url.path.empty() || url.path[0] != '/') abort();
    for (char c : url.normalised)
      if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) abort();
    if (url.normalised.find(url.host) == std::string::npos) abort();
  }
  (void)streaming::UrlForLog(text);
  return 0;
}

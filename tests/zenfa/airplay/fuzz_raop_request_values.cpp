// What senders put in RAOP requests, into the handlers' readers: SETUP property-list bodies
// (the first byte 0), a Transport, RTP-Info, "text/parameters" or User-Agent value (the
// first byte 1 to 4), or an ANNOUNCE's media line and rtpmap, split at the first line
// break (the first byte 5). Numbers read must be within their fields.
#include "zenfa/airplay/raop_parse.h"

#include <cstdint>
#include <string>
#include <vector>

#include "zenfa/airplay/plist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool loaded = plist_load() == 1;
  if (size < 1) return 0;
  // An exactly sized copy, so a read past the end shows.
  std::vector<char> rest(data + 1, data + size);
  std::string text(rest.begin(), rest.end());
  switch (data[0] % 6) {
    case 0: {
      if (!loaded) __builtin_trap();
      raop_setup_body body;
      if (raop_parse_setup_plist(rest.data(), rest.size(), &body)) {
        if (body.name[sizeof body.name - 1] != '\0') __builtin_trap();
        if (body.has_streams && body.streams.empty()) __builtin_trap();
      }
      break;
    }
    case 1:
      raop_parse_transport(text.c_str());
      break;
    case 2: {
      int next = raop_parse_rtp_info(text.c_str());
      if (next < -1 || next > 65535) __builtin_trap();
      break;
    }
    case 3:
      raop_parse_text_parameters(rest.data(), rest.size());
      break;
    case 4:
      raop_sender_version(text.c_str());
      break;
    case 5: {
      const size_t cut = text.find('\n');
      const std::string media = text.substr(0, cut);
      const std::string rtpmap = cut == std::string::npos ? "" : text.substr(cut + 1);
      raop_announces_h264_video(media.c_str(), rtpmap.c_str());
      break;
    }
  }
  return 0;
}

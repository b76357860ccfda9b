// What a sender puts in "/play" bodies (text and binary property lists) and in the
// "/scrub" and "/rate" targets. The first byte picks the reader.
#include "zenfa/airplay/airplay_playback.h"

#include "zenfa/airplay/plist.h"

#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool loaded = plist_load() == 1;
  (void)loaded;
  if (size < 1) return 0;
  // Bodies arrive with a zero byte after them (not counted); targets are C texts.
  std::vector<char> rest(data + 1, data + size);
  switch (data[0] % 4) {
    case 0:
    case 1: {
      airplay_play_request play;
      const char* type = data[0] % 4 == 0 ? "application/x-apple-binary-plist" : "text/parameters";
      rest.push_back('\0');
      airplay_read_play(type, rest.data(), int(rest.size() - 1), &play);
      break;
    }
    case 2: {
      long ms = 0;
      airplay_read_scrub(std::string(rest.begin(), rest.end()).c_str(), &ms);
      break;
    }
    default: {
      int rate = 0;
      airplay_read_rate(std::string(rest.begin(), rest.end()).c_str(), &rate);
      break;
    }
  }
  return 0;
}

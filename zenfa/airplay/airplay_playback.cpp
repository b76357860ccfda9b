#include "zenfa/airplay/airplay_playback.h"

#include "zenfa/airplay/plist.h"
#include "zenfa/airplay/utils.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

const char kBinaryPlist[] = "application/x-apple-binary-plist";
// Lengths of "/scrub?position=", "/rate?value=", "Start-Position: " and
// "Content-Location: ": the values start right after them.
const size_t kScrubPrefix = 16;
const size_t kRatePrefix = 12;
const size_t kStartPositionValue = 16;
const size_t kContentLocationValue = 18;

// The text of a string node, or empty when the key is missing or holds no string.
std::string StringItem(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  if (!node || plist_get_node_type(node) != PLIST_STRING) return {};
  char* value = nullptr;
  plist_get_string_val(node, &value);
  std::string text = value ? value : "";
  plist_free_string_val(value);
  return text;
}

double RealItem(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  double value = 0.0;
  if (node && plist_get_node_type(node) == PLIST_REAL) plist_get_real_val(node, &value);
  return value;
}

bool ReadBinary(const char* body, int length, airplay_play_request* play) {
  plist_t root = nullptr;
  const plist_bin_verdict verdict = plist_from_bin_checked(body, uint32_t(length), &root);
  if (plist_bin_refused(verdict)) play->refusal = plist_bin_verdict_text(verdict);
  if (!root) return false;
  bool playable = false;
  if (plist_get_node_type(root) == PLIST_DICT) {
    const std::string itemType = StringItem(root, "itemType");
    const std::string path = StringItem(root, "path");
    play->url = StringItem(root, "Content-Location");
    play->start_seconds = 0.0f;
    play->start_ms = RealItem(root, "Start-Position-Seconds") * 1000.0;
    playable = (itemType.rfind("purchased", 0) == 0 || path.find("iTunes_Control") != std::string::npos) &&
               !play->url.empty();
  }
  plist_free(root);
  return playable;
}

bool ReadText(std::string_view body, airplay_play_request* play) {
  if (body.size() <= kContentLocationValue) return false;
  const std::string_view rest = body.substr(kContentLocationValue);
  play->url = std::string(rest.substr(0, rest.find_first_of(" \r\n")));
  play->start_ms = 0.0;
  play->start_seconds = 0.0f;
  const size_t at = body.find("Start-Position");
  if (at != std::string_view::npos && body.size() - at > kStartPositionValue) {
    // A copy, so the number cannot be read past the body's end; no number reads as 0.
    const std::string number(body.substr(at + kStartPositionValue, 32));
    float seconds = 0.0f;
    if (read_decimal(number.c_str(), &seconds)) play->start_seconds = seconds;
  }
  return !play->url.empty();
}

// The text after a target's prefix, when there is any.
const char* ValueAfter(const char* target, size_t prefix) {
  if (!target || strnlen(target, prefix + 1) <= prefix) return nullptr;
  return target + prefix;
}

}  // namespace

bool airplay_read_play(const char* content_type, const char* body, int length, airplay_play_request* play) {
  *play = airplay_play_request{};
  if (!body || length <= 0) return false;
  if (content_type && std::strcmp(content_type, kBinaryPlist) == 0) return ReadBinary(body, length, play);
  return ReadText(std::string_view(body, size_t(length)), play);
}

bool airplay_read_scrub(const char* target, long* position_ms) {
  const char* value = ValueAfter(target, kScrubPrefix);
  if (!value) return false;
  double seconds = 0;
  if (!read_decimal(value, &seconds) || !std::isfinite(seconds)) return false;
  const double ms = std::round(seconds * 1000.0);
  // Inside long (32 bits on Windows), so the conversion below is defined.
  const double limit = sizeof(long) >= 8 ? 9.0e18 : double(LONG_MAX);
  if (std::fabs(ms) > limit) return false;
  *position_ms = long(ms);
  return true;
}

bool airplay_read_rate(const char* target, int* rate) {
  const char* value = ValueAfter(target, kRatePrefix);
  if (!value) return false;
  char* end = nullptr;
  const long number = std::strtol(value, &end, 10);
  if (end == value) return false;
  // atoi's reading, kept inside an int where strtol clamps.
  *rate = number > INT_MAX ? INT_MAX : number < INT_MIN ? INT_MIN : int(number);
  return true;
}

// The parameter sets of an fmtp text (see FmtpParameterSets.h).
#include "zenfa/display/screen/FmtpParameterSets.h"

extern "C" {
#include <libavutil/base64.h>
}

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

// The items of an fmtp text: separated by ";" or white space; a double-quoted item is
// taken whole, without its quotes.
std::vector<std::string> FmtpItems(const char* text) {
  std::vector<std::string> items;
  const char* p = text;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (*p) {
    while (*p && (space(*p) || *p == ';')) ++p;
    if (!*p) break;
    const char* start = p;
    if (*p == '"') {
      start = ++p;
      while (*p && *p != '"') ++p;
      items.emplace_back(start, size_t(p - start));
      if (*p) ++p;
      continue;
    }
    while (*p && !space(*p) && *p != ';') ++p;
    items.emplace_back(start, size_t(p - start));
  }
  return items;
}

// Appends a start code and the decoded Base64 text at out + *used; false when the text
// is no Base64 or the capacity would be passed.
bool AppendParameterSet(uint8_t* out, uint32_t capacity, uint32_t* used, const std::string& base64) {
  if (capacity - *used < sizeof kStartCode) return false;
  std::memcpy(out + *used, kStartCode, sizeof kStartCode);
  *used += sizeof kStartCode;
  if (base64.empty()) return true;
  // Decoded into a roomy buffer first: the decoder writes as much as the text holds.
  std::vector<uint8_t> decoded(AV_BASE64_DECODE_SIZE(base64.size()) + 1);
  int n = av_base64_decode(decoded.data(), base64.c_str(), int(decoded.size()));
  if (n < 0 || uint32_t(n) > capacity - *used) return false;
  std::memcpy(out + *used, decoded.data(), size_t(n));
  *used += uint32_t(n);
  return true;
}

}  // namespace

FmtpResult ParseSpropParameterSets(const char* fmtp, uint8_t* out, uint32_t capacity, uint32_t* length) {
  *length = 0;
  if (!fmtp) return FMTP_NO_PARAMETER_SETS;
  bool announced = false;
  std::string value;  // the last one wins
  for (const std::string& item : FmtpItems(fmtp)) {
    size_t eq = item.find('=');
    if (item.size() < 6 || eq == std::string::npos || item.compare(0, eq, "sprop-parameter-sets") != 0) continue;
    value = item.substr(eq + 1);
    announced = true;
  }
  if (!announced) return FMTP_NO_PARAMETER_SETS;
  size_t comma = value.find(',');
  std::string sps = comma == std::string::npos ? std::string() : value.substr(0, comma);
  std::string pps = comma == std::string::npos ? value : value.substr(comma + 1);
  uint32_t used = 0;
  if (!AppendParameterSet(out, capacity, &used, sps) || !AppendParameterSet(out, capacity, &used, pps))
    return FMTP_BAD_PARAMETER_SETS;
  *length = used;
  return FMTP_PARAMETER_SETS;
}

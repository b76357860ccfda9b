// Values read out of RAOP requests (see raop_parse.h).
#include "zenfa/airplay/raop_parse.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zenfa/airplay/plist.h"
#include "zenfa/airplay/utils.h"

namespace {

// Decimal digits at p (no sign, no blanks) as an unsigned number no greater than limit;
// *end is set past them. False when there are none or the number is greater.
bool ReadUnsigned(const char* p, uint64_t limit, uint64_t* value, const char** end) {
  uint64_t v = 0;
  const char* q = p;
  while (*q >= '0' && *q <= '9') {
    unsigned digit = unsigned(*q - '0');
    // Stops before v * 10 + digit can pass limit: with limit 65535 and v 6553, digit 6 gives
    // (65529) / 10 = 6552 < 6553, so 65536 is refused, while digit 5 gives 6553 and 65535 is
    // accepted.
    if (v > (limit - digit) / 10) return false;
    v = v * 10 + digit;
    ++q;
  }
  // With no digits, *value and *end are left as they were.
  if (q == p) return false;
  *value = v;
  *end = q;
  return true;
}

// Frees the parsed root on every return path of raop_parse_setup_plist, including the early
// refusals.
struct PlistFree {
  plist_t node;
  ~PlistFree() {
    if (node) plist_free(node);
  }
};

// False when the key is absent or not an unsigned integer, and *value is then untouched, so
// callers keep whatever default they put there.
bool UintEntry(plist_t dict, const char* key, uint64_t* value) {
  plist_t item = plist_dict_get_item(dict, key);
  if (!item || plist_get_node_type(item) != PLIST_UINT) return false;
  plist_get_uint_val(item, value);
  return true;
}

// Copies a data entry: its real length, and as many bytes as fit.
bool DataEntry(plist_t dict, const char* key, unsigned char* out, size_t capacity, size_t* length) {
  plist_t item = plist_dict_get_item(dict, key);
  if (!item || plist_get_node_type(item) != PLIST_DATA) return false;
  char* data = nullptr;
  uint64_t n = 0;
  plist_get_data_val(item, &data, &n);
  *length = size_t(n);
  // At most capacity bytes are copied, but *length keeps the real size, so a caller can tell that
  // the entry was cut short by comparing the two.
  if (data) std::memcpy(out, data, n < capacity ? size_t(n) : capacity);
  plist_free_string_val(data);
  return true;
}

}  // namespace

double raop_sender_version(const char* user_agent) {
  static const char kPrefix[] = "AirPlay/";
  // Gives 0 for a null agent or one without the "AirPlay/" prefix, the same as for an unreadable
  // number.
  if (!user_agent || std::strncmp(user_agent, kPrefix, sizeof kPrefix - 1) != 0) return 0;
  const char* number = user_agent + sizeof kPrefix - 1;
  // A version is digits and a point; the reader would also take "nan", "inf" and exponents.
  if (*number < '0' || *number > '9') return 0;
  double v = 0;
  // A number that reads as infinite or NaN also gives 0.
  return read_decimal(number, &v) && std::isfinite(v) ? v : 0;
}

raop_transport raop_parse_transport(const char* value) {
  raop_transport t;
  if (!value) return t;
  // A TCP transport returns at once, leaving both ports at their defaults.
  if (std::strncmp(value, "RTP/AVP/TCP", 11) == 0) {
    t.tcp = true;
    return t;
  }
  std::string text(value);
  size_t start = 0;
  // Using <= lets the text after the last ';' be read too; start then lands past the end and the
  // loop stops. For "RTP/AVP/UDP;control_port=6001;timing_port=6002" the ports become 6001 and
  // 6002.
  while (start <= text.size()) {
    size_t stop = text.find(';', start);
    if (stop == std::string::npos) stop = text.size();
    std::string part = text.substr(start, stop - start);
    for (auto [name, port] : {std::pair<const char*, unsigned short*>{"control_port=", &t.control_port},
                              std::pair<const char*, unsigned short*>{"timing_port=", &t.timing_port}}) {
      size_t n = std::strlen(name);
      uint64_t v;
      const char* end;
      // Only the leading digits count, so "6001x" still gives 6001; a value over 65535 leaves the
      // port unchanged; and a later repeat of a name overwrites an earlier one.
      if (part.compare(0, n, name) == 0 && ReadUnsigned(part.c_str() + n, 65535, &v, &end)) *port = uint16_t(v);
    }
    start = stop + 1;
  }
  return t;
}

bool raop_announces_h264_video(const char* media, const char* rtpmap) {
  // The media line must be exactly "video" or "video" followed by a space.
  if (!media || !rtpmap || std::strncmp(media, "video", 5) != 0 || (media[5] != ' ' && media[5] != '\0'))
    return false;
  const char* p = rtpmap;
  // The rtpmap needs a payload number, at least one space, then the encoding in any letter case
  // and only trailing blanks, so "96 H264/90000" matches.
  if (*p < '0' || *p > '9') return false;
  while (*p >= '0' && *p <= '9') ++p;
  if (*p != ' ') return false;
  while (*p == ' ') ++p;
  static const char kEncoding[] = "h264/90000";
  // A string that ends early compares '\0' with a letter of the encoding and fails here, so p
  // never runs past the terminator.
  for (const char* e = kEncoding; *e; ++e, ++p) {
    char c = *p;
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != *e) return false;
  }
  while (*p == ' ' || *p == '\t') ++p;
  return *p == '\0';
}

bool raop_url_names_control(const char* url, const char* control) {
  if (!url || !control || !*control) return false;
  const size_t u = std::strlen(url), c = std::strlen(control);
  if (c > u || std::strcmp(url + (u - c), control) != 0) return false;
  return c == u || url[u - c - 1] == '/';
}

int raop_parse_rtp_info(const char* value) {
  // Gives -1 unless the value starts with "seq=" and a number up to 65535 follows; text after the
  // digits is ignored.
  if (!value || std::strncmp(value, "seq=", 4) != 0) return -1;
  uint64_t v;
  const char* end;
  if (!ReadUnsigned(value + 4, 65535, &v, &end)) return -1;
  return int(v);
}

raop_parameters raop_parse_text_parameters(const char* body, size_t length) {
  raop_parameters p;
  if (!body) return p;
  std::string text(body, length);  // terminated, and nothing read past the body
  const char* s = text.c_str();
  // Only the first parameter in the body is recognised; anything else leaves the kind at its
  // default.
  if (std::strncmp(s, "volume: ", 8) == 0) {
    float v = 0;
    if (read_decimal(s + 8, &v)) {
      p.kind = raop_parameter_kind::volume;
      p.volume = v;
    }
  } else if (std::strncmp(s, "progress: ", 10) == 0) {
    uint64_t a, b, c;
    const char* q = s + 10;
    // Each *q++ checks for a '/' and steps past it; if any part fails, the kind stays at its
    // default.
    if (ReadUnsigned(q, UINT32_MAX, &a, &q) && *q++ == '/' && ReadUnsigned(q, UINT32_MAX, &b, &q) && *q++ == '/' &&
        ReadUnsigned(q, UINT32_MAX, &c, &q)) {
      p.kind = raop_parameter_kind::progress;
      p.start = uint32_t(a);
      p.current = uint32_t(b);
      p.end = uint32_t(c);
    }
  }
  return p;
}

bool raop_parse_setup_plist(const char* body, size_t length, raop_setup_body* out) {
  *out = raop_setup_body{};
  // The length must fit the uint32_t that plist_from_bin_checked takes.
  if (!body || length == 0 || length > UINT32_MAX) return false;
  PlistFree root{nullptr};
  const plist_bin_verdict verdict = plist_from_bin_checked(body, uint32_t(length), &root.node);
  if (plist_bin_refused(verdict)) {
    out->refusal = plist_bin_verdict_text(verdict);
    return false;
  }
  if (!root.node || plist_get_node_type(root.node) != PLIST_DICT || plist_dict_get_size(root.node) == 0) return false;

  plist_t name = plist_dict_get_item(root.node, "name");
  if (name && plist_get_node_type(name) == PLIST_STRING) {
    char* text = nullptr;
    plist_get_string_val(name, &text);
    if (text && *text) {
      size_t n = std::strlen(text);
      // When the name is too long, n backs off over UTF-8 continuation bytes, so a character is
      // never split. The reset above leaves the last byte zero, so the name stays terminated.
      if (n > sizeof out->name - 1) {
        n = sizeof out->name - 1;
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
      }
      std::memcpy(out->name, text, n);
      out->has_name = true;
    }
    plist_free_string_val(text);
  }
  out->has_eiv = DataEntry(root.node, "eiv", out->eiv, sizeof out->eiv, &out->eiv_length);
  out->has_ekey = DataEntry(root.node, "ekey", out->ekey, sizeof out->ekey, &out->ekey_length);

  plist_t streams = plist_dict_get_item(root.node, "streams");
  // An empty or missing array leaves has_streams false.
  if (streams && plist_get_node_type(streams) == PLIST_ARRAY && plist_array_get_size(streams) > 0) {
    const uint32_t count = plist_array_get_size(streams);
    if (count > kRaopMaxStreams) {
      static_assert(kRaopMaxStreams == 8, "the refusal names the limit");
      out->refusal = "a \"streams\" array of more than 8 elements";
      return false;
    }
    out->has_streams = true;
    uint64_t previous_type = 0;
    for (uint32_t i = 0; i < count; ++i) {
      plist_t element = plist_array_get_item(streams, i);
      raop_setup_stream s;
      // An element without a type inherits the previous element's type (0 for the first), though
      // has_type stays false. Elements that are not dictionaries are still appended.
      s.type = previous_type;
      if (element && plist_get_node_type(element) == PLIST_DICT) {
        s.has_type = UintEntry(element, "type", &s.type);
        s.has_connection_id = UintEntry(element, "streamConnectionID", &s.connection_id);
        UintEntry(element, "controlPort", &s.control_port);
        UintEntry(element, "audioFormat", &s.audio_format);
      }
      previous_type = s.type;
      out->streams.push_back(s);
    }
  }
  return true;
}

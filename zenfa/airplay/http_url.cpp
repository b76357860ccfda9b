// The URL splitter: the request line's URL states, then the authority's parts.
#include "zenfa/airplay/http_parser_internal.h"

using namespace http_parser_detail;

// Returns 0 when the URL splits cleanly and 1 on any rejection; url may be partly filled after a
// rejection. Offsets and lengths are 16-bit, which is why input is capped at 65535 bytes.
int http_parser_parse_url(const char* buffer, size_t length, int is_connect, http_parser_url* url) {
  if (!buffer || !url || length == 0 || length > 0xFFFF) return 1;
  std::memset(url, 0, sizeof *url);

  // First pass: split into schema, authority, path, query and fragment.
  uint8_t state = is_connect ? s_req_server_start : s_req_spaces_before_url;
  // The field the previous byte joined, -1 before any. A byte of the same field extends that run;
  // a different one starts a new run. For "/a?b": '/' opens the path at 0, 'a' makes its length 2,
  // '?' is skipped, and 'b' opens the query at 3 with length 1.
  int field = -1;
  for (size_t i = 0; i < length; ++i) {
    char ch = buffer[i];
    uint8_t next = UrlStep(state, ch);
    // A CONNECT target is host and port only, so reaching a path or a query rejects it.
    if (is_connect && (next == s_req_path || next == s_req_query_string_start)) return 1;
    int now;
    switch (next) {
      case s_dead: return 1;
      case s_req_schema_slash:
      case s_req_schema_slash_slash:
      case s_req_server_start:
      case s_req_query_string_start:
      case s_req_fragment_start:
        state = next;
        continue;  // separators belong to no field
      case s_req_schema: now = UF_SCHEMA; break;
      case s_req_server:
      case s_req_server_with_at: now = UF_HOST; break;
      case s_req_path: now = UF_PATH; break;
      case s_req_query_string: now = UF_QUERY; break;
      case s_req_fragment: now = UF_FRAGMENT; break;
      default: return 1;
    }
    if (now == field) {
      ++url->field_data[now].len;
    } else {
      url->field_data[now].off = uint16_t(i);
      url->field_data[now].len = 1;
      url->field_set |= uint16_t(1u << now);
      field = now;
    }
    state = next;
  }
  // A schema needs an authority; a CONNECT target is nothing but one.
  if ((url->field_set & (1u << UF_SCHEMA)) && !(url->field_set & (1u << UF_HOST))) return 1;
  if (is_connect && url->field_set != (1u << UF_HOST)) return 1;
  // Ending in a schema state means the text stopped before any authority, as in "http:/".
  if (state == s_req_schema || state == s_req_schema_slash || state == s_req_schema_slash_slash)
    return 1;

  if (url->field_set & (1u << UF_HOST)) {
    // Second pass over the authority: [userinfo@]host[:port], IPv6 hosts in brackets.
    uint16_t off = url->field_data[UF_HOST].off;
    uint16_t len = url->field_data[UF_HOST].len;
    const char* a = buffer + off;
    // at is the last '@' in the authority, or len when there is none.
    size_t at = len;
    for (size_t i = 0; i < len; ++i)
      if (a[i] == '@') at = i;
    size_t hostStart = 0;
    if (at < len) {
      for (size_t i = 0; i < at; ++i)
        if (!IsUserinfoChar(a[i])) return 1;
      url->field_data[UF_USERINFO].off = off;
      url->field_data[UF_USERINFO].len = uint16_t(at);
      // An empty userinfo, as in "@host", gets an offset but no bit in field_set.
      if (at > 0) url->field_set |= uint16_t(1u << UF_USERINFO);
      hostStart = at + 1;
    }
    size_t hostEnd;
    // A bracketed host allows only hex digits, ':' and '.', and needs at least one. The host field
    // is narrowed to exclude the brackets: "[::1]:80" gives a host of length 3 starting one byte
    // in.
    if (hostStart < len && a[hostStart] == '[') {
      size_t close = hostStart + 1;
      while (close < len && a[close] != ']') {
        if (!IsHex(a[close]) && a[close] != ':' && a[close] != '.') return 1;
        ++close;
      }
      if (close >= len || close == hostStart + 1) return 1;
      url->field_data[UF_HOST].off = uint16_t(off + hostStart + 1);
      url->field_data[UF_HOST].len = uint16_t(close - hostStart - 1);
      hostEnd = close + 1;
    } else {
      hostEnd = hostStart;
      while (hostEnd < len && a[hostEnd] != ':') {
        if (!IsAlnum(a[hostEnd]) && a[hostEnd] != '-' && a[hostEnd] != '.' && a[hostEnd] != '_' &&
            a[hostEnd] != '~' && a[hostEnd] != '%')
          return 1;
        ++hostEnd;
      }
      if (hostEnd == hostStart) return 1;
      url->field_data[UF_HOST].off = uint16_t(off + hostStart);
      url->field_data[UF_HOST].len = uint16_t(hostEnd - hostStart);
    }
    // Whatever follows the host must be ':' and digits.
    if (hostEnd < len) {
      // ":" and one to five digits, at most 65535.
      if (a[hostEnd] != ':' || hostEnd + 1 == len) return 1;
      uint32_t port = 0;
      for (size_t i = hostEnd + 1; i < len; ++i) {
        if (!IsDigit(a[i])) return 1;
        port = port * 10 + uint32_t(a[i] - '0');
        // The bound is checked after each digit, so the value never overflows: "65536" is rejected
        // at its fifth digit.
        if (port > 65535) return 1;
      }
      url->field_data[UF_PORT].off = uint16_t(off + hostEnd + 1);
      url->field_data[UF_PORT].len = uint16_t(len - hostEnd - 1);
      url->field_set |= uint16_t(1u << UF_PORT);
      url->port = uint16_t(port);
    }
  }
  // A CONNECT target must also name a port.
  if (is_connect && !(url->field_set & (1u << UF_PORT))) return 1;
  return 0;
}

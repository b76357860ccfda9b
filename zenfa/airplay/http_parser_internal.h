// Pieces of the request parser shared by its state machine, its request-line tables and
// its URL splitter. Not for use outside the parser.
#pragma once

#include "zenfa/airplay/http_parser.h"

#include <cstdint>
#include <cstring>

namespace http_parser_detail {

constexpr uint64_t kNoLength = ~uint64_t(0);
constexpr char CR = '\r';
constexpr char LF = '\n';

// Header names are matched through this table: token characters map to their lower
// case, everything else to 0.
struct TokenTable {
  char map[256];
  constexpr TokenTable() : map() {
    for (int c = '0'; c <= '9'; ++c) map[c] = char(c);
    for (int c = 'a'; c <= 'z'; ++c) map[c] = char(c);
    for (int c = 'A'; c <= 'Z'; ++c) map[c] = char(c - 'A' + 'a');
    for (const char* s = "!#$%&'*+-.^_`|~"; *s; ++s) map[int(*s)] = *s;
  }
};
constexpr TokenTable kTokens;

inline char Token(char c) { return kTokens.map[static_cast<unsigned char>(c)]; }
inline char Lower(char c) { return char(c | 0x20); }
inline bool IsAlpha(char c) { return Lower(c) >= 'a' && Lower(c) <= 'z'; }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline bool IsAlnum(char c) { return IsAlpha(c) || IsDigit(c); }
inline bool IsHex(char c) { return IsDigit(c) || (Lower(c) >= 'a' && Lower(c) <= 'f'); }
inline bool IsMark(char c) { return std::strchr("-_.!~*'()", c) != nullptr && c != 0; }
inline bool IsUserinfoChar(char c) {
  return IsAlnum(c) || IsMark(c) || c == '%' || c == ';' || c == ':' || c == '&' || c == '=' ||
         c == '+' || c == '$' || c == ',';
}
// Characters of a path, query or fragment: printable ASCII except '?' and '#' (which
// move between the parts), bytes above 0x7F, and leniently tab and form feed.
inline bool IsUrlChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (u >= 0x80) return true;
  if (u == '\t' || u == '\f') return true;
  return u > 0x20 && u < 0x7F && u != '?' && u != '#';
}
inline int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  return Lower(c) - 'a' + 10;
}

enum State : uint8_t {
  s_dead = 1,
  s_start_req_or_res,
  s_req_or_res_first,  // "H" or "R" read while either kind may come
  s_start_res,
  s_res_proto,
  s_res_first_http_major,
  s_res_http_major,
  s_res_first_http_minor,
  s_res_http_minor,
  s_res_first_status_code,
  s_res_status_code,
  s_res_status,
  s_res_line_almost_done,
  s_start_req,
  s_req_method,
  s_req_spaces_before_url,
  s_req_schema,
  s_req_schema_slash,
  s_req_schema_slash_slash,
  s_req_server_start,
  s_req_server,
  s_req_server_with_at,
  s_req_path,
  s_req_query_string_start,
  s_req_query_string,
  s_req_fragment_start,
  s_req_fragment,
  s_req_http_start,
  s_req_http_proto,
  s_req_first_http_major,
  s_req_http_major,
  s_req_first_http_minor,
  s_req_http_minor,
  s_req_line_almost_done,
  s_header_field_start,
  s_header_field,
  s_header_value_discard_ws,
  s_header_value_discard_ws_almost_done,
  s_header_value_discard_lws,
  s_header_value_start,
  s_header_value,
  s_header_value_lws,
  s_header_almost_done,
  s_headers_almost_done,
  // Body states: their bytes do not count against the header limit.
  s_chunk_size_start,
  s_chunk_size,
  s_chunk_parameters,
  s_chunk_size_almost_done,
  s_chunk_data,
  s_chunk_data_almost_done,
  s_chunk_data_done,
  s_body_identity,
  s_body_identity_eof,
};

// URL states shared by the request line and http_parser_parse_url. Returns the next
// state, or s_dead when the character cannot stand there.
uint8_t UrlStep(uint8_t state, char ch);

// Method names by number (the parser's method table).
extern const char* const kMethodNames[];
inline const char* MethodName(uint8_t method) { return kMethodNames[method]; }

// The candidate method for a first letter, or -1.
int MethodOfFirstLetter(char ch);

enum class MethodStep { Continue, Done, Error };

// One byte of a method after its first letter, at position parser->index. Switches the
// candidate when a shared prefix parts ways; ch is known not to be a zero byte.
MethodStep MethodByte(http_parser* parser, char ch);

}  // namespace http_parser_detail

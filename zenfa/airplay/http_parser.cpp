// The request parser's state machine. Each byte is read once, after every bounds check;
// spans are reported from the caller's buffer without copying.
#include "zenfa/airplay/http_parser.h"

#include <cstring>

namespace {

constexpr uint64_t kNoLength = ~uint64_t(0);
constexpr char CR = '\r';
constexpr char LF = '\n';

const char* const kMethodNames[] = {
    "DELETE",   "GET",      "HEAD",       "POST",     "PUT",           "CONNECT",       "OPTIONS",
    "TRACE",    "COPY",     "LOCK",       "MKCOL",    "MOVE",          "PROPFIND",      "PROPPATCH",
    "SEARCH",   "UNLOCK",   "REPORT",     "MKACTIVITY", "CHECKOUT",    "MERGE",         "M-SEARCH",
    "NOTIFY",   "SUBSCRIBE", "UNSUBSCRIBE", "PATCH",  "PURGE",         "DESCRIBE",      "ANNOUNCE",
    "SETUP",    "PLAY",     "PAUSE",      "TEARDOWN", "GET_PARAMETER", "SET_PARAMETER", "REDIRECT",
    "RECORD",   "FLUSH",
};
constexpr unsigned kMethodCount = sizeof kMethodNames / sizeof kMethodNames[0];

struct ErrorText {
  const char* name;
  const char* description;
};
const ErrorText kErrors[] = {
    {"HPE_OK", "success"},
    {"HPE_CB_message_begin", "the on_message_begin callback failed"},
    {"HPE_CB_url", "the on_url callback failed"},
    {"HPE_CB_header_field", "the on_header_field callback failed"},
    {"HPE_CB_header_value", "the on_header_value callback failed"},
    {"HPE_CB_headers_complete", "the on_headers_complete callback failed"},
    {"HPE_CB_body", "the on_body callback failed"},
    {"HPE_CB_message_complete", "the on_message_complete callback failed"},
    {"HPE_INVALID_EOF_STATE", "stream ended at an unexpected time"},
    {"HPE_HEADER_OVERFLOW", "too many header bytes seen; overflow detected"},
    {"HPE_CLOSED_CONNECTION", "data received after completed connection: close message"},
    {"HPE_INVALID_VERSION", "invalid HTTP version"},
    {"HPE_INVALID_STATUS", "invalid HTTP status code"},
    {"HPE_INVALID_METHOD", "invalid HTTP method"},
    {"HPE_INVALID_URL", "invalid URL"},
    {"HPE_INVALID_HOST", "invalid host"},
    {"HPE_INVALID_PORT", "invalid port"},
    {"HPE_INVALID_PATH", "invalid path"},
    {"HPE_INVALID_QUERY_STRING", "invalid query string"},
    {"HPE_INVALID_FRAGMENT", "invalid fragment"},
    {"HPE_LF_EXPECTED", "LF character expected"},
    {"HPE_INVALID_HEADER_TOKEN", "invalid character in header"},
    {"HPE_INVALID_CONTENT_LENGTH", "invalid character in content-length header"},
    {"HPE_INVALID_CHUNK_SIZE", "invalid character in chunk size header"},
    {"HPE_INVALID_CONSTANT", "invalid constant string"},
    {"HPE_INVALID_INTERNAL_STATE", "encountered unexpected internal state"},
    {"HPE_STRICT", "strict mode assertion failed"},
    {"HPE_PAUSED", "parser is paused"},
    {"HPE_UNKNOWN", "an unknown error occurred"},
};
constexpr unsigned kErrorCount = sizeof kErrors / sizeof kErrors[0];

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

inline bool InHeaderPhase(uint8_t state) {
  return state >= s_start_req_or_res && state <= s_headers_almost_done;
}
inline bool InUrl(uint8_t state) { return state >= s_req_schema && state <= s_req_fragment; }

enum HeaderState : uint8_t {
  h_general = 0,
  h_matching_connection,        // also "content-length" up to their shared "con"
  h_matching_proxy_connection,
  h_matching_content_length,
  h_matching_transfer_encoding,
  h_matching_upgrade,
  h_connection,
  h_content_length,
  h_transfer_encoding,
  h_upgrade,
  h_matching_transfer_encoding_chunked,
  h_matching_connection_keep_alive,
  h_matching_connection_close,
  h_transfer_encoding_chunked,
  h_connection_keep_alive,
  h_connection_close,
  h_content_length_digits,   // digits of a content length are being read
  h_content_length_ws,       // only blanks may follow the digits
};

// Text each matching state compares with, and the state reached when it is complete.
struct Matcher {
  const char* text;
  uint8_t size;
  uint8_t done;
};
Matcher MatcherOf(uint8_t headerState) {
  switch (headerState) {
    case h_matching_connection: return {"connection", 10, h_connection};
    case h_matching_proxy_connection: return {"proxy-connection", 16, h_connection};
    case h_matching_content_length: return {"content-length", 14, h_content_length};
    case h_matching_transfer_encoding: return {"transfer-encoding", 17, h_transfer_encoding};
    case h_matching_upgrade: return {"upgrade", 7, h_upgrade};
    case h_matching_transfer_encoding_chunked: return {"chunked", 7, h_transfer_encoding_chunked};
    case h_matching_connection_keep_alive: return {"keep-alive", 10, h_connection_keep_alive};
    case h_matching_connection_close: return {"close", 5, h_connection_close};
    default: return {nullptr, 0, h_general};
  }
}

// URL states shared by the request line and http_parser_parse_url. Returns the next
// state, or s_dead when the character cannot stand there.
uint8_t UrlStep(uint8_t state, char ch) {
  if (ch == ' ' || ch == CR || ch == LF) return s_dead;
  switch (state) {
    case s_req_spaces_before_url:
      if (ch == '/' || ch == '*') return s_req_path;
      if (IsAlpha(ch)) return s_req_schema;
      return s_dead;
    case s_req_schema:
      if (IsAlpha(ch)) return s_req_schema;
      if (ch == ':') return s_req_schema_slash;
      return s_dead;
    case s_req_schema_slash:
      return ch == '/' ? s_req_schema_slash_slash : s_dead;
    case s_req_schema_slash_slash:
      return ch == '/' ? s_req_server_start : s_dead;
    case s_req_server_start:
    case s_req_server:
    case s_req_server_with_at:
      if (ch == '/') return s_req_path;
      if (ch == '?') return s_req_query_string_start;
      if (ch == '@') return state == s_req_server_with_at ? s_dead : s_req_server_with_at;
      if (IsUserinfoChar(ch) || ch == '[' || ch == ']')
        return state == s_req_server_with_at ? s_req_server_with_at : s_req_server;
      return s_dead;
    case s_req_path:
      if (IsUrlChar(ch)) return s_req_path;
      if (ch == '?') return s_req_query_string_start;
      if (ch == '#') return s_req_fragment_start;
      return s_dead;
    case s_req_query_string_start:
    case s_req_query_string:
      if (IsUrlChar(ch) || ch == '?') return s_req_query_string;
      if (ch == '#') return s_req_fragment_start;
      return s_dead;
    case s_req_fragment_start:
    case s_req_fragment:
      if (IsUrlChar(ch) || ch == '?' || ch == '#') return s_req_fragment;
      return s_dead;
    default:
      return s_dead;
  }
}

// Where the request line's URL may end (a blank, CR or LF follows).
inline bool UrlMayEnd(uint8_t state) {
  return state == s_req_server || state == s_req_server_with_at || state == s_req_path ||
         state == s_req_query_string_start || state == s_req_query_string ||
         state == s_req_fragment_start || state == s_req_fragment;
}

// The candidate method for a first letter, or -1.
int MethodOfFirstLetter(char ch) {
  switch (ch) {
    case 'A': return HTTP_ANNOUNCE;
    case 'C': return HTTP_CONNECT;
    case 'D': return HTTP_DELETE;
    case 'F': return HTTP_FLUSH;
    case 'G': return HTTP_GET;
    case 'H': return HTTP_HEAD;
    case 'L': return HTTP_LOCK;
    case 'M': return HTTP_MKCOL;
    case 'N': return HTTP_NOTIFY;
    case 'O': return HTTP_OPTIONS;
    case 'P': return HTTP_POST;
    case 'R': return HTTP_REPORT;
    case 'S': return HTTP_SUBSCRIBE;
    case 'T': return HTTP_TRACE;
    case 'U': return HTTP_UNLOCK;
    default: return -1;
  }
}

enum class MethodStep { Continue, Done, Error };

// One byte of a method after its first letter, at position parser->index. Switches the
// candidate when a shared prefix parts ways; ch is known not to be a zero byte.
MethodStep MethodByte(http_parser* parser, char ch) {
  const char* text = kMethodNames[parser->method];
  unsigned index = parser->index;
  if (ch == ' ' && text[index] == '\0') return MethodStep::Done;
  if (ch == text[index]) {
    ++parser->index;
    return MethodStep::Continue;
  }
  int next = -1;
  bool keep = false;  // the byte is taken and the candidate stays
  switch (parser->method) {
    case HTTP_CONNECT:
      if (index == 1 && ch == 'H') next = HTTP_CHECKOUT;
      else if (index == 2 && ch == 'P') next = HTTP_COPY;
      break;
    case HTTP_DELETE:
      if (index == 2 && ch == 'S') next = HTTP_DESCRIBE;
      break;
    case HTTP_GET:
      if (index == 3 && ch == '_') next = HTTP_GET_PARAMETER;
      break;
    case HTTP_TRACE:
      if (index == 1 && ch == 'E') next = HTTP_TEARDOWN;
      break;
    case HTTP_SUBSCRIBE:
      if (index == 1 && ch == 'E') next = HTTP_SEARCH;
      break;
    case HTTP_MKCOL:
      if (index == 1 && ch == 'O') next = HTTP_MOVE;
      else if (index == 1 && ch == 'E') next = HTTP_MERGE;
      else if (index == 1 && ch == '-') next = HTTP_MSEARCH;
      else if (index == 2 && ch == 'A') next = HTTP_MKACTIVITY;
      break;
    case HTTP_POST:
      if (index == 1) {
        if (ch == 'A') next = HTTP_PATCH;
        else if (ch == 'L') next = HTTP_PLAY;
        else if (ch == 'R') next = HTTP_PROPFIND;
        else if (ch == 'U') next = HTTP_PUT;
      }
      break;
    case HTTP_PATCH:
      if (index == 2) {
        if (ch == 'U') next = HTTP_PAUSE;
        else keep = true;
      }
      break;
    case HTTP_PUT:
      if (index == 2) {
        if (ch == 'R') next = HTTP_PURGE;
        else keep = true;
      }
      break;
    case HTTP_REPORT:
      if (index == 2 && ch == 'D') next = HTTP_REDIRECT;
      else if (index == 2 && ch == 'C') next = HTTP_RECORD;
      break;
    case HTTP_UNLOCK:
      if (index == 2) {
        if (ch == 'S') next = HTTP_UNSUBSCRIBE;
        else keep = true;
      }
      break;
    case HTTP_SEARCH:
      if (index == 2) {
        if (ch == 'T') next = HTTP_SETUP;
        else keep = true;
      }
      break;
    case HTTP_SETUP:
      if (index == 3) {
        if (ch == '_') next = HTTP_SET_PARAMETER;
        else {
          parser->http_errno = HPE_INVALID_METHOD;
          return MethodStep::Error;
        }
      }
      break;
    case HTTP_PROPFIND:
      if (index == 4) {
        if (ch == 'P') next = HTTP_PROPPATCH;
        else {
          parser->http_errno = HPE_INVALID_METHOD;
          return MethodStep::Error;
        }
      }
      break;
    default:
      break;
  }
  if (next >= 0 || keep) {
    if (next >= 0) parser->method = uint8_t(next);
    ++parser->index;
    return MethodStep::Continue;
  }
  bool unknown = parser->method == HTTP_CONNECT || parser->method == HTTP_TRACE ||
                 parser->method == HTTP_SUBSCRIBE || parser->method == HTTP_MKCOL ||
                 (parser->method == HTTP_POST && index == 1) || index == 2;
  parser->http_errno = unknown ? HPE_UNKNOWN : HPE_INVALID_METHOD;
  return MethodStep::Error;
}

inline uint8_t StartState(const http_parser* parser) {
  return parser->type == HTTP_REQUEST    ? s_start_req
         : parser->type == HTTP_RESPONSE ? s_start_res
                                         : s_start_req_or_res;
}

// A response whose end only the close of the connection can tell.
bool NeedsEof(const http_parser* parser) {
  if (parser->type == HTTP_REQUEST) return false;
  if (parser->status_code / 100 == 1 || parser->status_code == 204 ||
      parser->status_code == 304 || (parser->flags & F_SKIPBODY))
    return false;
  if ((parser->flags & F_CHUNKED) || parser->content_length != kNoLength) return false;
  return true;
}

}  // namespace

void http_parser_init(http_parser* parser, enum http_parser_type type) {
  void* data = parser->data;
  std::memset(parser, 0, sizeof *parser);
  parser->data = data;
  parser->type = unsigned(type) & 3u;
  parser->state = StartState(parser);
  parser->content_length = kNoLength;
  parser->http_errno = HPE_OK;
}

int http_should_keep_alive(const http_parser* parser) {
  if (parser->http_major > 0 && parser->http_minor > 0) {
    if (parser->flags & F_CONNECTION_CLOSE) return 0;  // HTTP/1.1 keeps by default
  } else if (!(parser->flags & F_CONNECTION_KEEP_ALIVE)) {
    return 0;  // HTTP/1.0 and RTSP/1.0 close unless asked
  }
  return !NeedsEof(parser);
}

const char* http_method_str(enum http_method method) {
  unsigned index = unsigned(method);
  return index < kMethodCount ? kMethodNames[index] : "<unknown>";
}

const char* http_errno_name(enum http_errno error) {
  unsigned index = unsigned(error);
  return index < kErrorCount ? kErrors[index].name : "HPE_UNKNOWN";
}

const char* http_errno_description(enum http_errno error) {
  unsigned index = unsigned(error);
  return index < kErrorCount ? kErrors[index].description : kErrors[HPE_UNKNOWN].description;
}

void http_parser_pause(http_parser* parser, int paused) {
  if (parser->http_errno == HPE_OK || parser->http_errno == HPE_PAUSED)
    parser->http_errno = paused ? HPE_PAUSED : HPE_OK;
}

int http_body_is_final(const http_parser* parser) {
  return parser->state == s_body_identity && parser->content_length == 0;
}

size_t http_parser_execute(http_parser* parser, const http_parser_settings* settings,
                           const char* data, size_t length) {
  if (parser->http_errno != HPE_OK) return 0;

  // Marks the start of the URL, header name or value whose span is still open.
  const char* mark = nullptr;
  const char* p = data;
  const char* const end = data + length;

#define FAIL(code)                                   \
  do {                                               \
    parser->http_errno = (code);                     \
    return size_t(p - data);                         \
  } while (0)
  // After a callback, a set error (or a pause) stops with the current byte consumed.
#define NOTIFY(name, code)                                                        \
  do {                                                                            \
    if (settings->name && settings->name(parser) != 0) parser->http_errno = (code); \
    if (parser->http_errno != HPE_OK) return size_t(p - data + 1);                \
  } while (0)
#define EMIT(name, code, from, count)                                              \
  do {                                                                             \
    if (settings->name && settings->name(parser, (from), size_t(count)) != 0)      \
      parser->http_errno = (code);                                                 \
    if (parser->http_errno != HPE_OK) return size_t(p - data + 1);                 \
  } while (0)
  // The span that ends at p (exclusive).
#define EMIT_MARK(name, code)                    \
  do {                                           \
    const char* from_ = mark;                    \
    mark = nullptr;                              \
    EMIT(name, code, from_, p - from_);          \
  } while (0)
  // Message end: back to the start state when the connection lives on.
#define MESSAGE_DONE()                                                      \
  do {                                                                      \
    parser->state = http_should_keep_alive(parser) ? StartState(parser) : s_dead; \
    parser->nread = 0;                                                      \
    NOTIFY(on_message_complete, HPE_CB_message_complete);                   \
  } while (0)

  if (length == 0) {
    switch (parser->state) {
      case s_body_identity_eof:
        parser->state = s_dead;
        if (settings->on_message_complete && settings->on_message_complete(parser) != 0)
          parser->http_errno = HPE_CB_message_complete;
        return 0;
      case s_dead:
      case s_start_req_or_res:
      case s_start_res:
      case s_start_req:
        return 0;
      default:
        parser->http_errno = HPE_INVALID_EOF_STATE;
        return 0;
    }
  }

  if (InUrl(parser->state)) mark = data;
  else if (parser->state == s_header_field || parser->state == s_header_value) mark = data;

  for (; p < end; ++p) {
    char ch = *p;
    if (InHeaderPhase(parser->state)) {
      if (++parser->nread > HTTP_MAX_HEADER_SIZE) FAIL(HPE_HEADER_OVERFLOW);
    }

  reexecute:
    switch (parser->state) {
      case s_dead:
        if (ch == CR || ch == LF) break;
        FAIL(HPE_CLOSED_CONNECTION);

      case s_start_req_or_res:
        if (ch == CR || ch == LF) break;
        parser->flags = 0;
        parser->content_length = kNoLength;
        parser->upgrade = 0;
        if (ch == 'H' || ch == 'R') {
          parser->state = s_req_or_res_first;
          parser->method = uint8_t(ch == 'H' ? HTTP_HEAD : HTTP_REPORT);
          parser->index = 1;
          NOTIFY(on_message_begin, HPE_CB_message_begin);
          break;
        }
        parser->type = HTTP_REQUEST;
        parser->state = s_start_req;
        goto reexecute;

      case s_req_or_res_first:
        if (ch == 'T') {  // "HT" or "RT": a status line
          parser->type = HTTP_RESPONSE;
          parser->state = s_res_proto;
          parser->index = 2;
          break;
        }
        parser->type = HTTP_REQUEST;
        parser->state = s_req_method;
        goto reexecute;

      case s_start_res:
        if (ch == CR || ch == LF) break;
        parser->flags = 0;
        parser->content_length = kNoLength;
        parser->upgrade = 0;
        if (ch != 'H' && ch != 'R') FAIL(HPE_INVALID_CONSTANT);
        parser->state = s_res_proto;
        parser->index = 1;
        NOTIFY(on_message_begin, HPE_CB_message_begin);
        break;

      case s_res_proto:
        // "TTP/" or "TSP/": taken as they come.
        if (++parser->index == 5) {
          parser->state = s_res_first_http_major;
          parser->index = 0;
        }
        break;

      case s_res_first_http_major:
      case s_req_first_http_major:
        if (!IsDigit(ch)) FAIL(HPE_INVALID_VERSION);
        parser->http_major = uint16_t(ch - '0');
        parser->index = 1;
        parser->state = parser->state == s_res_first_http_major ? s_res_http_major : s_req_http_major;
        break;

      case s_res_http_major:
      case s_req_http_major:
        if (ch == '.') {
          parser->state = parser->state == s_res_http_major ? s_res_first_http_minor : s_req_first_http_minor;
          break;
        }
        if (!IsDigit(ch) || parser->index >= 3) FAIL(HPE_INVALID_VERSION);
        parser->http_major = uint16_t(parser->http_major * 10 + (ch - '0'));
        ++parser->index;
        break;

      case s_res_first_http_minor:
      case s_req_first_http_minor:
        if (!IsDigit(ch)) FAIL(HPE_INVALID_VERSION);
        parser->http_minor = uint16_t(ch - '0');
        parser->index = 1;
        parser->state = parser->state == s_res_first_http_minor ? s_res_http_minor : s_req_http_minor;
        break;

      case s_res_http_minor:
        if (ch == ' ') {
          parser->state = s_res_first_status_code;
          break;
        }
        if (!IsDigit(ch) || parser->index >= 3) FAIL(HPE_INVALID_VERSION);
        parser->http_minor = uint16_t(parser->http_minor * 10 + (ch - '0'));
        ++parser->index;
        break;

      case s_res_first_status_code:
        if (ch == ' ') break;
        if (!IsDigit(ch)) FAIL(HPE_INVALID_STATUS);
        parser->status_code = uint16_t(ch - '0');
        parser->state = s_res_status_code;
        break;

      case s_res_status_code:
        if (IsDigit(ch)) {
          parser->status_code = uint16_t(parser->status_code * 10 + (ch - '0'));
          if (parser->status_code > 999) FAIL(HPE_INVALID_STATUS);
          break;
        }
        if (ch == ' ') parser->state = s_res_status;
        else if (ch == CR) parser->state = s_res_line_almost_done;
        else if (ch == LF) parser->state = s_header_field_start;
        else FAIL(HPE_INVALID_STATUS);
        break;

      case s_res_status:
        // The reason phrase is not reported.
        if (ch == CR) parser->state = s_res_line_almost_done;
        else if (ch == LF) parser->state = s_header_field_start;
        break;

      case s_res_line_almost_done:
        if (ch != LF) FAIL(HPE_LF_EXPECTED);
        parser->state = s_header_field_start;
        break;

      case s_start_req: {
        if (ch == CR || ch == LF) break;
        parser->flags = 0;
        parser->content_length = kNoLength;
        parser->upgrade = 0;
        int method = MethodOfFirstLetter(ch);
        if (method < 0) FAIL(HPE_INVALID_METHOD);
        parser->method = uint8_t(method);
        parser->index = 1;
        parser->state = s_req_method;
        NOTIFY(on_message_begin, HPE_CB_message_begin);
        break;
      }

      case s_req_method: {
        if (ch == '\0') FAIL(HPE_INVALID_METHOD);
        MethodStep step = MethodByte(parser, ch);
        if (step == MethodStep::Error) return size_t(p - data);
        if (step == MethodStep::Done) parser->state = s_req_spaces_before_url;
        break;
      }

      case s_req_spaces_before_url: {
        if (ch == ' ') break;
        mark = p;
        uint8_t next;
        if (parser->method == HTTP_CONNECT) {
          next = UrlStep(s_req_server_start, ch);
          if (next == s_req_path || next == s_req_query_string_start) next = s_dead;
        } else {
          next = UrlStep(s_req_spaces_before_url, ch);
        }
        if (next == s_dead) FAIL(HPE_INVALID_URL);
        parser->state = next;
        break;
      }

      case s_req_schema:
      case s_req_schema_slash:
      case s_req_schema_slash_slash:
      case s_req_server_start:
      case s_req_server:
      case s_req_server_with_at:
      case s_req_path:
      case s_req_query_string_start:
      case s_req_query_string:
      case s_req_fragment_start:
      case s_req_fragment: {
        if (ch == ' ' || ch == CR || ch == LF) {
          if (!UrlMayEnd(parser->state)) FAIL(HPE_INVALID_URL);
          if (ch == ' ') {
            parser->state = s_req_http_start;
          } else {
            // A request line without a version (HTTP/0.9).
            parser->http_major = 0;
            parser->http_minor = 9;
            parser->state = ch == CR ? s_req_line_almost_done : s_header_field_start;
          }
          EMIT_MARK(on_url, HPE_CB_url);
          break;
        }
        uint8_t next = UrlStep(parser->state, ch);
        if (next == s_dead) FAIL(HPE_INVALID_URL);
        parser->state = next;
        if (next == s_req_path) {
          // Fast path through the rest of the path, within the header limit.
          size_t room = HTTP_MAX_HEADER_SIZE - parser->nread;
          const char* stop = (size_t(end - p) - 1 < room) ? end : p + 1 + room;
          const char* q = p + 1;
          while (q < stop && IsUrlChar(*q)) ++q;
          parser->nread += uint32_t(q - (p + 1));
          p = q - 1;
        }
        break;
      }

      case s_req_http_start:
        if (ch == ' ') break;
        // "HTTP/" and "RTSP/" both open the protocol token.
        if (ch != 'H' && ch != 'R') FAIL(HPE_INVALID_CONSTANT);
        parser->state = s_req_http_proto;
        parser->index = 1;
        break;

      case s_req_http_proto:
        if (++parser->index == 5) {
          parser->state = s_req_first_http_major;
          parser->index = 0;
        }
        break;

      case s_req_http_minor:
        if (ch == CR) {
          parser->state = s_req_line_almost_done;
          break;
        }
        if (ch == LF) {
          parser->state = s_header_field_start;
          break;
        }
        if (!IsDigit(ch) || parser->index >= 3) FAIL(HPE_INVALID_VERSION);
        parser->http_minor = uint16_t(parser->http_minor * 10 + (ch - '0'));
        ++parser->index;
        break;

      case s_req_line_almost_done:
        if (ch != LF) FAIL(HPE_LF_EXPECTED);
        parser->state = s_header_field_start;
        break;

      case s_header_field_start: {
        if (ch == CR) {
          parser->state = s_headers_almost_done;
          break;
        }
        if (ch == LF) {
          parser->state = s_headers_almost_done;
          goto reexecute;
        }
        char c = Token(ch);
        if (!c) FAIL(HPE_INVALID_HEADER_TOKEN);
        mark = p;
        parser->index = 0;
        parser->state = s_header_field;
        switch (c) {
          case 'c': parser->header_state = h_matching_connection; break;
          case 'p': parser->header_state = h_matching_proxy_connection; break;
          case 't': parser->header_state = h_matching_transfer_encoding; break;
          case 'u': parser->header_state = h_matching_upgrade; break;
          default: parser->header_state = h_general; break;
        }
        break;
      }

      case s_header_field: {
        if (ch == ':') {
          parser->state = s_header_value_discard_ws;
          EMIT_MARK(on_header_field, HPE_CB_header_field);
          break;
        }
        char c = Token(ch);
        if (!c) FAIL(HPE_INVALID_HEADER_TOKEN);
        if (parser->header_state == h_general) {
          size_t room = HTTP_MAX_HEADER_SIZE - parser->nread;
          const char* stop = (size_t(end - p) - 1 < room) ? end : p + 1 + room;
          const char* q = p + 1;
          while (q < stop && Token(*q)) ++q;
          parser->nread += uint32_t(q - (p + 1));
          p = q - 1;
          break;
        }
        Matcher m = MatcherOf(parser->header_state);
        if (m.text) {
          unsigned index = ++parser->index;
          if (parser->header_state == h_matching_connection && index == 3 && c == 't') {
            parser->header_state = h_matching_content_length;
            m = MatcherOf(h_matching_content_length);
          }
          if (index >= m.size || c != m.text[index]) parser->header_state = h_general;
          else if (index == m.size - 1u) parser->header_state = m.done;
        } else {
          parser->header_state = h_general;  // a complete name followed by more
        }
        break;
      }

      case s_header_value_discard_ws:
        if (ch == ' ' || ch == '\t') break;
        if (ch == CR) {
          parser->state = s_header_value_discard_ws_almost_done;
          break;
        }
        if (ch == LF) {
          parser->state = s_header_value_discard_lws;
          break;
        }
        parser->state = s_header_value_start;
        goto reexecute;

      case s_header_value_discard_ws_almost_done:
        if (ch != LF) FAIL(HPE_LF_EXPECTED);
        parser->state = s_header_value_discard_lws;
        break;

      case s_header_value_discard_lws:
        if (ch == ' ' || ch == '\t') {  // the value starts on a folded line
          parser->state = s_header_value_discard_ws;
          break;
        }
        // An empty value: reported, so names and values stay paired.
        if (parser->header_state == h_content_length) FAIL(HPE_INVALID_CONTENT_LENGTH);
        parser->state = s_header_field_start;
        EMIT(on_header_value, HPE_CB_header_value, p, 0);
        goto reexecute;

      case s_header_value_start: {
        mark = p;
        parser->state = s_header_value;
        parser->index = 0;
        char c = Lower(ch);
        switch (parser->header_state) {
          case h_upgrade:
            parser->flags |= F_UPGRADE;
            parser->header_state = h_general;
            break;
          case h_transfer_encoding:
            parser->header_state = c == 'c' ? h_matching_transfer_encoding_chunked : h_general;
            break;
          case h_content_length:
            if (!IsDigit(ch)) FAIL(HPE_INVALID_CONTENT_LENGTH);
            // Two lengths cannot frame one body.
            if (parser->content_length != kNoLength) FAIL(HPE_INVALID_CONTENT_LENGTH);
            parser->content_length = uint64_t(ch - '0');
            parser->header_state = h_content_length_digits;
            break;
          case h_connection:
            parser->header_state = c == 'k'   ? h_matching_connection_keep_alive
                                   : c == 'c' ? h_matching_connection_close
                                              : h_general;
            break;
          default:
            parser->header_state = h_general;
            break;
        }
        break;
      }

      case s_header_value: {
        if (ch == CR || ch == LF) {
          parser->state = ch == CR ? s_header_almost_done : s_header_value_lws;
          switch (parser->header_state) {
            case h_connection_keep_alive: parser->flags |= F_CONNECTION_KEEP_ALIVE; break;
            case h_connection_close: parser->flags |= F_CONNECTION_CLOSE; break;
            case h_transfer_encoding_chunked: parser->flags |= F_CHUNKED; break;
            default: break;
          }
          EMIT_MARK(on_header_value, HPE_CB_header_value);
          break;
        }
        switch (parser->header_state) {
          case h_general: {
            size_t room = HTTP_MAX_HEADER_SIZE - parser->nread;
            const char* stop = (size_t(end - p) - 1 < room) ? end : p + 1 + room;
            const char* q = p + 1;
            while (q < stop && *q != CR && *q != LF) ++q;
            parser->nread += uint32_t(q - (p + 1));
            p = q - 1;
            break;
          }
          case h_content_length_digits:
            if (ch == ' ' || ch == '\t') {
              parser->header_state = h_content_length_ws;
            } else {
              if (!IsDigit(ch)) FAIL(HPE_INVALID_CONTENT_LENGTH);
              uint64_t digit = uint64_t(ch - '0');
              if (parser->content_length > (kNoLength - 1 - digit) / 10) FAIL(HPE_INVALID_CONTENT_LENGTH);
              parser->content_length = parser->content_length * 10 + digit;
            }
            break;
          case h_content_length_ws:
            if (ch != ' ' && ch != '\t') FAIL(HPE_INVALID_CONTENT_LENGTH);
            break;
          case h_connection_keep_alive:
          case h_connection_close:
          case h_transfer_encoding_chunked:
            if (ch != ' ' && ch != '\t') parser->header_state = h_general;
            break;
          default: {
            Matcher m = MatcherOf(parser->header_state);
            unsigned index = ++parser->index;
            char c = Lower(ch);
            if (!m.text || index >= m.size || c != m.text[index]) parser->header_state = h_general;
            else if (index == m.size - 1u) parser->header_state = m.done;
            break;
          }
        }
        break;
      }

      case s_header_almost_done:
        if (ch != LF) FAIL(HPE_LF_EXPECTED);
        parser->state = s_header_value_lws;
        break;

      case s_header_value_lws:
        if (ch == ' ' || ch == '\t') {
          // A folded line continues the value, joined by one blank.
          parser->state = s_header_value_discard_ws;
          switch (parser->header_state) {
            case h_content_length_digits:
            case h_content_length_ws: parser->header_state = h_content_length_ws; break;
            case h_connection_keep_alive:
            case h_connection_close:
            case h_transfer_encoding_chunked: break;
            default: parser->header_state = h_general; break;
          }
          EMIT(on_header_value, HPE_CB_header_value, " ", 1);
          break;
        }
        parser->state = s_header_field_start;
        goto reexecute;

      case s_headers_almost_done: {
        if (ch != LF) FAIL(HPE_LF_EXPECTED);
        parser->nread = 0;
        if (parser->flags & F_TRAILING) {  // the end of the trailers of a chunked body
          MESSAGE_DONE();
          break;
        }
        if (parser->type == HTTP_REQUEST)
          parser->upgrade = (parser->flags & F_UPGRADE) || parser->method == HTTP_CONNECT;
        else
          parser->upgrade = (parser->flags & F_UPGRADE) && parser->status_code == 101;
        if (settings->on_headers_complete) {
          int r = settings->on_headers_complete(parser);
          if (r == 1) parser->flags |= F_SKIPBODY;
          else if (r != 0) parser->http_errno = HPE_CB_headers_complete;
          if (parser->http_errno != HPE_OK) return size_t(p - data + 1);
        }
        if (parser->upgrade) {
          // The rest belongs to the protocol the message switches to.
          parser->state = StartState(parser);
          NOTIFY(on_message_complete, HPE_CB_message_complete);
          return size_t(p - data + 1);
        }
        if (parser->flags & F_SKIPBODY) {
          MESSAGE_DONE();
        } else if (parser->flags & F_CHUNKED) {
          parser->state = s_chunk_size_start;
        } else if (parser->content_length == 0) {
          MESSAGE_DONE();
        } else if (parser->content_length != kNoLength) {
          parser->state = s_body_identity;
        } else if (NeedsEof(parser)) {
          parser->state = s_body_identity_eof;
        } else {
          MESSAGE_DONE();  // a request without a length has no body
        }
        break;
      }

      case s_body_identity: {
        uint64_t left = uint64_t(end - p);
        uint64_t take = parser->content_length < left ? parser->content_length : left;
        parser->content_length -= take;
        const char* from = p;
        p += take - 1;  // p now points at the last byte taken
        EMIT(on_body, HPE_CB_body, from, take);
        if (parser->content_length == 0) MESSAGE_DONE();
        break;
      }

      case s_body_identity_eof: {
        const char* from = p;
        p = end - 1;
        EMIT(on_body, HPE_CB_body, from, end - from);
        break;
      }

      case s_chunk_size_start:
        if (!IsHex(ch)) FAIL(HPE_INVALID_CHUNK_SIZE);
        parser->content_length = uint64_t(HexValue(ch));
        parser->state = s_chunk_size;
        break;

      case s_chunk_size:
        if (ch == CR) {
          parser->state = s_chunk_size_almost_done;
          break;
        }
        if (ch == LF) {
          parser->state = s_chunk_size_almost_done;
          goto reexecute;
        }
        if (ch == ';' || ch == ' ' || ch == '\t') {
          parser->state = s_chunk_parameters;
          break;
        }
        if (!IsHex(ch)) FAIL(HPE_INVALID_CHUNK_SIZE);
        if (parser->content_length > (kNoLength - 1) / 16) FAIL(HPE_INVALID_CONTENT_LENGTH);
        parser->content_length = parser->content_length * 16 + uint64_t(HexValue(ch));
        break;

      case s_chunk_parameters:
        // Chunk extensions are read over.
        if (ch == CR) parser->state = s_chunk_size_almost_done;
        else if (ch == LF) {
          parser->state = s_chunk_size_almost_done;
          goto reexecute;
        }
        break;

      case s_chunk_size_almost_done:
        if (ch != LF) FAIL(HPE_LF_EXPECTED);
        if (parser->content_length == 0) {
          parser->flags |= F_TRAILING;
          parser->state = s_header_field_start;
        } else {
          parser->state = s_chunk_data;
        }
        break;

      case s_chunk_data: {
        uint64_t left = uint64_t(end - p);
        uint64_t take = parser->content_length < left ? parser->content_length : left;
        parser->content_length -= take;
        const char* from = p;
        p += take - 1;
        if (parser->content_length == 0) parser->state = s_chunk_data_almost_done;
        EMIT(on_body, HPE_CB_body, from, take);
        break;
      }

      case s_chunk_data_almost_done:
        // The CR after a chunk's data (taken leniently, as any byte).
        parser->state = s_chunk_data_done;
        break;

      case s_chunk_data_done:
        parser->state = s_chunk_size_start;
        if (ch != LF) goto reexecute;  // a bare line end: this byte starts the next size
        break;

      default:
        FAIL(HPE_INVALID_INTERNAL_STATE);
    }
  }

  // Spans still open at the end of the buffer are reported as pieces.
  if (mark) {
    p = end - 1;
    if (InUrl(parser->state)) {
      EMIT(on_url, HPE_CB_url, mark, end - mark);
    } else if (parser->state == s_header_field) {
      EMIT(on_header_field, HPE_CB_header_field, mark, end - mark);
    } else if (parser->state == s_header_value) {
      EMIT(on_header_value, HPE_CB_header_value, mark, end - mark);
    }
  }
  return length;

#undef FAIL
#undef NOTIFY
#undef EMIT
#undef EMIT_MARK
#undef MESSAGE_DONE
}

int http_parser_parse_url(const char* buffer, size_t length, int is_connect, http_parser_url* url) {
  if (!buffer || !url || length == 0 || length > 0xFFFF) return 1;
  std::memset(url, 0, sizeof *url);

  // First pass: split into schema, authority, path, query and fragment.
  uint8_t state = is_connect ? s_req_server_start : s_req_spaces_before_url;
  int field = -1;
  for (size_t i = 0; i < length; ++i) {
    char ch = buffer[i];
    uint8_t next = UrlStep(state, ch);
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
  if (state == s_req_schema || state == s_req_schema_slash || state == s_req_schema_slash_slash)
    return 1;

  if (url->field_set & (1u << UF_HOST)) {
    // Second pass over the authority: [userinfo@]host[:port], IPv6 hosts in brackets.
    uint16_t off = url->field_data[UF_HOST].off;
    uint16_t len = url->field_data[UF_HOST].len;
    const char* a = buffer + off;
    size_t at = len;
    for (size_t i = 0; i < len; ++i)
      if (a[i] == '@') at = i;
    size_t hostStart = 0;
    if (at < len) {
      for (size_t i = 0; i < at; ++i)
        if (!IsUserinfoChar(a[i])) return 1;
      url->field_data[UF_USERINFO].off = off;
      url->field_data[UF_USERINFO].len = uint16_t(at);
      if (at > 0) url->field_set |= uint16_t(1u << UF_USERINFO);
      hostStart = at + 1;
    }
    size_t hostEnd;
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
    if (hostEnd < len) {
      // ":" and one to five digits, at most 65535.
      if (a[hostEnd] != ':' || hostEnd + 1 == len) return 1;
      uint32_t port = 0;
      for (size_t i = hostEnd + 1; i < len; ++i) {
        if (!IsDigit(a[i])) return 1;
        port = port * 10 + uint32_t(a[i] - '0');
        if (port > 65535) return 1;
      }
      url->field_data[UF_PORT].off = uint16_t(off + hostEnd + 1);
      url->field_data[UF_PORT].len = uint16_t(len - hostEnd - 1);
      url->field_set |= uint16_t(1u << UF_PORT);
      url->port = uint16_t(port);
    }
  }
  if (is_connect && !(url->field_set & (1u << UF_PORT))) return 1;
  return 0;
}

// The tables of the request line: methods and how their candidates part ways, the
// characters a URL may hold, and the names of the parser's errors.
#include "zenfa/airplay/http_parser_internal.h"

namespace http_parser_detail {
// Indexed by http_method value, so the entries must stay in the enum's order; MethodByte compares
// each incoming byte against the name of the current candidate, kMethodNames[parser->method].
const char* const kMethodNames[] = {
    "DELETE",   "GET",      "HEAD",       "POST",     "PUT",           "CONNECT",       "OPTIONS",
    "TRACE",    "COPY",     "LOCK",       "MKCOL",    "MOVE",          "PROPFIND",      "PROPPATCH",
    "SEARCH",   "UNLOCK",   "REPORT",     "MKACTIVITY", "CHECKOUT",    "MERGE",         "M-SEARCH",
    "NOTIFY",   "SUBSCRIBE", "UNSUBSCRIBE", "PATCH",  "PURGE",         "DESCRIBE",      "ANNOUNCE",
    "SETUP",    "PLAY",     "PAUSE",      "TEARDOWN", "GET_PARAMETER", "SET_PARAMETER", "REDIRECT",
    "RECORD",   "FLUSH",
};
}  // namespace http_parser_detail

namespace {
using http_parser_detail::kMethodNames;
constexpr unsigned kMethodCount = sizeof kMethodNames / sizeof kMethodNames[0];
// Adding a method means adding both its enum member and its name here; otherwise the build stops.
// This keeps every http_method up to HTTP_FLUSH a valid index into the table.
static_assert(HTTP_FLUSH + 1 == kMethodCount);

struct ErrorText {
  const char* name;
  const char* description;
};
// Indexed by http_errno value, so the entries must follow the enum's order. http_errno_description
// also uses HPE_UNKNOWN directly as an index, so that member must fall inside this table.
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
// Bounds the lookups in http_errno_name and http_errno_description. Any value at or past it falls
// back to the HPE_UNKNOWN text.
constexpr unsigned kErrorCount = sizeof kErrors / sizeof kErrors[0];

}  // namespace

namespace http_parser_detail {

// Advances the state of the request target by one byte, and returns s_dead when the byte cannot
// follow. Example "/x?y#z": '/' leads to s_req_path, '?' to s_req_query_string_start, then
// s_req_query_string, '#' to s_req_fragment_start, then s_req_fragment.
uint8_t UrlStep(uint8_t state, char ch) {
  // A space, CR or LF is never part of a target in any state, so it is rejected before the state
  // is looked at.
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
      // Only one '@' is allowed in the server part. A second one arrives while in
      // s_req_server_with_at and kills the target.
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

// Picks the first candidate method from the first byte; MethodByte then narrows it. For example,
// 'P' starts as HTTP_POST and may switch to PUT, PATCH, PLAY or PROPFIND. A letter that begins no
// known method gives -1.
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

// parser->index counts how many bytes of the candidate's name have matched so far. Example "PUT ":
// the candidate POST has index 1, and 'U' differs from 'O', so the candidate switches to HTTP_PUT
// at index 2. 'T' then matches, and the space after the complete name returns Done.
MethodStep MethodByte(http_parser* parser, char ch) {
  const char* text = kMethodNames[parser->method];
  unsigned index = parser->index;
  // Done requires the whole name to have matched: a space in the middle of a name differs from
  // text[index] and falls into the mismatch handling below.
  if (ch == ' ' && text[index] == '\0') return MethodStep::Done;
  if (ch == text[index]) {
    ++parser->index;
    return MethodStep::Continue;
  }
  int next = -1;
  bool keep = false;  // the byte is taken and the candidate stays
  // Each case lists the candidates that share the already matched prefix and first differ at this
  // index. An example is CONNECT and COPY, which both begin "CO" and part at index 2.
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
    // After "SET", only '_' leads on (to SET_PARAMETER). Any other mismatch there is rejected at
    // once as an invalid method.
    case HTTP_SETUP:
      if (index == 3) {
        if (ch == '_') next = HTTP_SET_PARAMETER;
        else {
          parser->http_errno = HPE_INVALID_METHOD;
          return MethodStep::Error;
        }
      }
      break;
    // "PROPF" and "PROPP" part at index 4. A mismatch there that is not 'P' is an invalid method.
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
  // Switching takes the byte just as a match does. The new candidate already agrees with the first
  // index bytes, so comparison continues from index + 1.
  if (next >= 0 || keep) {
    if (next >= 0) parser->method = uint8_t(next);
    ++parser->index;
    return MethodStep::Continue;
  }
  // The kind of error depends on where the mismatch happened. Example "GEX": the mismatch is at
  // index 2, with no switch, so the error is HPE_UNKNOWN. Example "GETX": the mismatch is at index
  // 3 on GET, so the error is HPE_INVALID_METHOD.
  bool unknown = parser->method == HTTP_CONNECT || parser->method == HTTP_TRACE ||
                 parser->method == HTTP_SUBSCRIBE || parser->method == HTTP_MKCOL ||
                 (parser->method == HTTP_POST && index == 1) || index == 2;
  parser->http_errno = unknown ? HPE_UNKNOWN : HPE_INVALID_METHOD;
  return MethodStep::Error;
}

}  // namespace http_parser_detail

const char* http_method_str(enum http_method method) {
  // A negative value becomes a large unsigned one, so it too falls outside the table and gives
  // "<unknown>".
  unsigned index = unsigned(method);
  return index < kMethodCount ? kMethodNames[index] : "<unknown>";
}

const char* http_errno_name(enum http_errno error) {
  unsigned index = unsigned(error);
  return index < kErrorCount ? kErrors[index].name : "HPE_UNKNOWN";
}

const char* http_errno_description(enum http_errno error) {
  unsigned index = unsigned(error);
  // An out-of-range error takes the HPE_UNKNOWN description, which matches the name
  // http_errno_name gives.
  return index < kErrorCount ? kErrors[index].description : kErrors[HPE_UNKNOWN].description;
}

// Incremental HTTP/1.x and RTSP/1.0 request parser of the receiver stack.
//
// A byte-at-a-time state machine that never allocates and never copies: it reports
// spans of the caller's bytes through data callbacks (URL, header names and values,
// body), possibly several times for one element when that element arrives in pieces,
// and notifies the start of a message, the end of its headers and its end. It accepts
// the HTTP methods and the RTSP methods (ANNOUNCE ... FLUSH) and the protocol tokens
// "HTTP/" and "RTSP/". Lenient where peers are: tab and form feed in URLs, a bare LF as
// line end, the four bytes after "H"/"R" of the protocol token unchecked.
//
// Threads: a parser belongs to one connection and is used on that connection's thread.
#pragma once

#include <cstddef>
#include <cstdint>

// Limit of the request line (or status line) and headers together.
#define HTTP_MAX_HEADER_SIZE (80 * 1024)

enum http_parser_type { HTTP_REQUEST = 0, HTTP_RESPONSE = 1, HTTP_BOTH = 2 };

enum http_method : int {
  HTTP_DELETE = 0,
  HTTP_GET = 1,
  HTTP_HEAD = 2,
  HTTP_POST = 3,
  HTTP_PUT = 4,
  HTTP_CONNECT = 5,
  HTTP_OPTIONS = 6,
  HTTP_TRACE = 7,
  HTTP_COPY = 8,
  HTTP_LOCK = 9,
  HTTP_MKCOL = 10,
  HTTP_MOVE = 11,
  HTTP_PROPFIND = 12,
  HTTP_PROPPATCH = 13,
  HTTP_SEARCH = 14,
  HTTP_UNLOCK = 15,
  HTTP_REPORT = 16,
  HTTP_MKACTIVITY = 17,
  HTTP_CHECKOUT = 18,
  HTTP_MERGE = 19,
  HTTP_MSEARCH = 20,
  HTTP_NOTIFY = 21,
  HTTP_SUBSCRIBE = 22,
  HTTP_UNSUBSCRIBE = 23,
  HTTP_PATCH = 24,
  HTTP_PURGE = 25,
  HTTP_DESCRIBE = 26,
  HTTP_ANNOUNCE = 27,
  HTTP_SETUP = 28,
  HTTP_PLAY = 29,
  HTTP_PAUSE = 30,
  HTTP_TEARDOWN = 31,
  HTTP_GET_PARAMETER = 32,
  HTTP_SET_PARAMETER = 33,
  HTTP_REDIRECT = 34,
  HTTP_RECORD = 35,
  HTTP_FLUSH = 36,
};

enum http_errno : int {
  HPE_OK = 0,
  HPE_CB_message_begin,
  HPE_CB_url,
  HPE_CB_header_field,
  HPE_CB_header_value,
  HPE_CB_headers_complete,
  HPE_CB_body,
  HPE_CB_message_complete,
  HPE_INVALID_EOF_STATE,
  HPE_HEADER_OVERFLOW,
  HPE_CLOSED_CONNECTION,
  HPE_INVALID_VERSION,
  HPE_INVALID_STATUS,
  HPE_INVALID_METHOD,
  HPE_INVALID_URL,
  HPE_INVALID_HOST,
  HPE_INVALID_PORT,
  HPE_INVALID_PATH,
  HPE_INVALID_QUERY_STRING,
  HPE_INVALID_FRAGMENT,
  HPE_LF_EXPECTED,
  HPE_INVALID_HEADER_TOKEN,
  HPE_INVALID_CONTENT_LENGTH,
  HPE_INVALID_CHUNK_SIZE,
  HPE_INVALID_CONSTANT,
  HPE_INVALID_INTERNAL_STATE,
  HPE_STRICT,
  HPE_PAUSED,
  HPE_UNKNOWN,
};

// Bits of http_parser::flags.
enum http_flags {
  F_CHUNKED = 1 << 0,
  F_CONNECTION_KEEP_ALIVE = 1 << 1,
  F_CONNECTION_CLOSE = 1 << 2,
  F_TRAILING = 1 << 3,
  F_UPGRADE = 1 << 4,
  F_SKIPBODY = 1 << 5,
};

struct http_parser {
  unsigned int type : 2;   // http_parser_type
  unsigned int flags : 6;  // http_flags
  uint8_t state;
  uint8_t header_state;
  uint8_t index;           // position inside the token being matched
  uint32_t nread;          // bytes of the request line and headers seen so far
  uint64_t content_length; // bytes of body (or chunk) left; all ones when none given
  unsigned short http_major;
  unsigned short http_minor;
  unsigned short status_code;  // responses only
  unsigned char method;        // http_method, requests only
  unsigned char http_errno : 7;
  unsigned char upgrade : 1;   // set when the message asked for another protocol
  void* data;                  // for the owner
};

struct http_parser;
typedef int (*http_data_cb)(http_parser* parser, const char* at, size_t length);
typedef int (*http_cb)(http_parser* parser);

// A null callback is skipped. A nonzero result stops parsing with that callback's error
// code, except that on_headers_complete may return 1 to say the message has no body.
struct http_parser_settings {
  http_cb on_message_begin;
  http_data_cb on_url;
  http_data_cb on_header_field;
  http_data_cb on_header_value;
  http_cb on_headers_complete;
  http_data_cb on_body;
  http_cb on_message_complete;
};

enum http_parser_url_fields {
  UF_SCHEMA = 0,
  UF_HOST = 1,
  UF_PORT = 2,
  UF_PATH = 3,
  UF_QUERY = 4,
  UF_FRAGMENT = 5,
  UF_USERINFO = 6,
  UF_MAX = 7,
};

// Result of http_parser_parse_url: field_set has bit (1 << UF_x) for each field found;
// offsets and lengths index the parsed text.
struct http_parser_url {
  uint16_t field_set;
  uint16_t port;
  struct {
    uint16_t off;
    uint16_t len;
  } field_data[UF_MAX];
};

// Clears the record (keeping data) and sets the start state for the type.
void http_parser_init(http_parser* parser, enum http_parser_type type);

// Parses length bytes; returns how many were consumed. Stops at the failing byte on an
// error (http_errno set), after the byte that completed the message when a callback
// paused the parser, and after the headers of a message that upgrades to another
// protocol (the rest belongs to that protocol). Once http_errno is set nothing more is
// consumed. length 0 signals the end of the stream.
size_t http_parser_execute(http_parser* parser, const http_parser_settings* settings,
                           const char* data, size_t length);

// Whether the connection may carry another message after this one.
int http_should_keep_alive(const http_parser* parser);

// Method text of a method index; "<unknown>" above the table.
const char* http_method_str(enum http_method method);

const char* http_errno_name(enum http_errno error);
const char* http_errno_description(enum http_errno error);

// Splits a URL (or, for CONNECT, an authority host:port) into its fields. Returns 0, or
// nonzero when the text is not a valid URL. Hosts in brackets are IPv6; ports 0-65535.
int http_parser_parse_url(const char* buffer, size_t length, int is_connect, http_parser_url* url);

// Pauses (HPE_PAUSED) or resumes a parser that is otherwise without error.
void http_parser_pause(http_parser* parser, int paused);

// Whether the body callback being run delivers the last bytes of the body.
int http_body_is_final(const http_parser* parser);

// The request parser's state machine. Each byte is read once, after every bounds check;
// spans are reported from the caller's buffer without copying.
#include "zenfa/airplay/http_parser.h"

#include "zenfa/airplay/http_parser_internal.h"

#include <bit>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

using namespace http_parser_detail;

namespace {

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

// A whole header name, compared once: the states its per-byte matching would end in.
uint8_t NamedHeader(const char* name, size_t size) {
  const auto is = [&](const char* text, size_t n) {
    if (size != n) return false;
    for (size_t i = 0; i < n; ++i)
      if (Token(name[i]) != text[i]) return false;
    return true;
  };
  switch (Token(name[0])) {
    case 'c':
      if (is("connection", 10)) return h_connection;
      if (is("content-length", 14)) return h_content_length;
      return h_general;
    case 'p': return is("proxy-connection", 16) ? h_connection : h_general;
    case 't': return is("transfer-encoding", 17) ? h_transfer_encoding : h_general;
    case 'u': return is("upgrade", 7) ? h_upgrade : h_general;
    default: return h_general;
  }
}

// Each URL state's next state for every byte (UrlStep as a table), so that the request
// line's URL costs one look-up per byte; a run of bytes that keep the state is read in
// one tight loop.
struct UrlTable {
  uint8_t next[s_req_fragment + 1][256] = {};
  UrlTable() {
    for (int state = s_req_spaces_before_url; state <= s_req_fragment; ++state)
      for (int c = 0; c < 256; ++c) next[state][c] = UrlStep(uint8_t(state), char(c));
  }
};
const UrlTable& Urls() {
  static const UrlTable table;
  return table;
}

// The first CR or LF in [from, stop), or stop: sixteen bytes at a time where the
// processor has SSE2 (every x86-64 one), the rest one by one.
inline const char* FindLineEnd(const char* from, const char* stop) {
#if defined(__SSE2__) || defined(_M_X64)
  const __m128i cr = _mm_set1_epi8(CR), lf = _mm_set1_epi8(LF);
  while (stop - from >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    const unsigned ends =
        unsigned(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(bytes, cr), _mm_cmpeq_epi8(bytes, lf))));
    if (ends) return from + std::countr_zero(ends);
    from += 16;
  }
#endif
  while (from < stop && *from != CR && *from != LF) ++from;
  return from;
}

// Where the request line's URL may end (a blank, CR or LF follows).
inline bool UrlMayEnd(uint8_t state) {
  return state == s_req_server || state == s_req_server_with_at || state == s_req_path ||
         state == s_req_query_string_start || state == s_req_query_string ||
         state == s_req_fragment_start || state == s_req_fragment;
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
  // The header limit as an offset into this buffer: the first byte of the request line
  // and headers that would pass HTTP_MAX_HEADER_SIZE. Counting by position keeps the
  // per-byte work to one comparison; parser->nread is brought up to date on the way out.
  size_t headerLimit = HTTP_MAX_HEADER_SIZE - parser->nread;
  // The count starts again after the byte at p.
  const auto restartCount = [&] { headerLimit = size_t(p - data) + 1 + HTTP_MAX_HEADER_SIZE; };
  // Header bytes counted up to `seen` (exclusive) since the count last started.
  const auto saveCount = [&](const char* seen) {
    parser->nread =
        InHeaderPhase(parser->state) ? uint32_t(size_t(seen - data) + HTTP_MAX_HEADER_SIZE - headerLimit) : 0u;
  };
  // Where a tight scan from p + 1 must stop: the buffer's end or the header limit.
  const auto scanStop = [&] { return size_t(end - data) < headerLimit ? end : data + headerLimit; };
  // After a header name's colon: the blanks before the value are read over at once, and
  // a first byte of the value that is plainly no line end goes straight to its start.
  // true when the value's first byte, at p + 1 and within the limit, is then to be read.
  const auto skipBlanksBeforeValue = [&] {
    const char* stop = scanStop();
    while (p + 1 < stop && (p[1] == ' ' || p[1] == '\t')) ++p;
    if (p + 1 < stop && p[1] != CR && p[1] != LF) {
      parser->state = s_header_value_start;
      return true;
    }
    return false;
  };
  // Reads over the bytes after p up to the value's line end.
  const auto skipValueRun = [&] { p = FindLineEnd(p + 1, scanStop()) - 1; };

#define FAIL(code)                                   \
  do {                                               \
    parser->http_errno = (code);                     \
    saveCount(p + 1);                                \
    return size_t(p - data);                         \
  } while (0)
  // After a callback, a set error (or a pause) stops with the current byte consumed.
#define NOTIFY(name, code)                                                        \
  do {                                                                            \
    if (settings->name && settings->name(parser) != 0) parser->http_errno = (code); \
    if (parser->http_errno != HPE_OK) {                                           \
      saveCount(p + 1);                                                           \
      return size_t(p - data + 1);                                                \
    }                                                                             \
  } while (0)
#define EMIT(name, code, from, count)                                              \
  do {                                                                             \
    if (settings->name && settings->name(parser, (from), size_t(count)) != 0)      \
      parser->http_errno = (code);                                                 \
    if (parser->http_errno != HPE_OK) {                                            \
      saveCount(p + 1);                                                            \
      return size_t(p - data + 1);                                                 \
    }                                                                              \
  } while (0)
  // The span that ends at p (exclusive).
#define EMIT_MARK(name, code)                    \
  do {                                           \
    const char* from_ = mark;                    \
    mark = nullptr;                              \
    EMIT(name, code, from_, p - from_);          \
  } while (0)
  // Message end: back to the start state, whatever the connection headers say. RTSP/1.0
  // senders pipeline requests on one connection without keep-alive; whether to close
  // after a response is the owner's choice, not the parser's.
#define MESSAGE_DONE()                                                      \
  do {                                                                      \
    parser->state = StartState(parser);                                     \
    restartCount();                                                         \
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

  const UrlTable& urls = Urls();
  if (InUrl(parser->state)) mark = data;
  else if (parser->state == s_header_field || parser->state == s_header_value) mark = data;

  for (; p < end; ++p) {
    char ch = *p;
    if (size_t(p - data) >= headerLimit && InHeaderPhase(parser->state)) FAIL(HPE_HEADER_OVERFLOW);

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
        // The common "1.0" or "1.1" before the line end, taken at once.
        if (parser->state == s_req_first_http_major && p + 3 < scanStop() && IsDigit(ch) && p[1] == '.' &&
            IsDigit(p[2]) && (p[3] == CR || p[3] == LF)) {
          parser->http_major = uint16_t(ch - '0');
          parser->http_minor = uint16_t(p[2] - '0');
          parser->index = 1;
          parser->state = s_req_http_minor;
          p += 2;
          break;
        }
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
        // The method's bytes in one loop, within the buffer and the header limit: compared
        // with the candidate's name, which changes only where names part ways.
        const char* stop = scanStop();
        const char* name = MethodName(parser->method);
        unsigned index = parser->index;
        for (;;) {
          if (ch == name[index] && ch != '\0') {
            ++index;
          } else if (ch == ' ' && name[index] == '\0') {
            parser->index = index;
            parser->state = s_req_spaces_before_url;
            break;
          } else {
            parser->index = index;
            if (ch == '\0') FAIL(HPE_INVALID_METHOD);
            MethodStep step = MethodByte(parser, ch);
            if (step == MethodStep::Error) return size_t(p - data);
            if (step == MethodStep::Done) {
              parser->state = s_req_spaces_before_url;
              break;
            }
            name = MethodName(parser->method);
            index = parser->index;
          }
          if (p + 1 >= stop) {
            parser->index = index;
            break;
          }
          ch = *++p;
        }
        break;
      }

      case s_req_spaces_before_url: {
        if (ch == ' ') break;
        mark = p;
        uint8_t next;
        if (parser->method == HTTP_CONNECT) {
          next = urls.next[s_req_server_start][static_cast<unsigned char>(ch)];
          if (next == s_req_path || next == s_req_query_string_start) next = s_dead;
        } else {
          next = urls.next[s_req_spaces_before_url][static_cast<unsigned char>(ch)];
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
        uint8_t next = urls.next[parser->state][static_cast<unsigned char>(ch)];
        if (next == s_dead) FAIL(HPE_INVALID_URL);
        parser->state = next;
        // The rest of a run of bytes that stay in this state, within the header limit; a
        // byte that moves to another URL state goes on here, without a pass through the
        // state loop, and a blank or line end is taken by the loop.
        const char* stop = scanStop();
        for (;;) {
          const uint8_t* steps = urls.next[next];
          const char* q = p + 1;
          while (q < stop && steps[static_cast<unsigned char>(*q)] == next) ++q;
          p = q - 1;
          if (q >= stop || *q == ' ' || *q == CR || *q == LF) break;
          next = steps[static_cast<unsigned char>(*q)];
          if (next == s_dead) break;  // failed by the loop, at its byte
          p = q;
          parser->state = next;
        }
        break;
      }

      case s_req_http_start:
        if (ch == ' ') break;
        // "HTTP/" and "RTSP/" both open the protocol token.
        if (ch != 'H' && ch != 'R') FAIL(HPE_INVALID_CONSTANT);
        parser->state = s_req_http_proto;
        parser->index = 1;
        if (p + 4 < scanStop()) {  // the other four bytes of the token, read over at once
          p += 4;
          parser->state = s_req_first_http_major;
          parser->index = 0;
        }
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
        // A name that ends within the buffer is read in one run and compared whole;
        // one that runs on into the next buffer is matched byte by byte.
        const char* stop = scanStop();
        const char* q = p + 1;
        while (q < stop && Token(*q)) ++q;
        if (q < stop) {
          parser->header_state = NamedHeader(p, size_t(q - p));
          p = q - 1;
          if (*q == ':') {
            p = q;
            parser->state = s_header_value_discard_ws;
            EMIT_MARK(on_header_field, HPE_CB_header_field);
            if (skipBlanksBeforeValue()) {
              ch = *++p;
              if (parser->header_state != h_general) goto reexecute;
              // A value nothing is read from: its bytes up to the line end at once.
              mark = p;
              parser->state = s_header_value;
              parser->index = 0;
              const char* lineEnd = FindLineEnd(p + 1, stop);
              p = lineEnd - 1;
              if (lineEnd < stop) {
                ch = *++p;
                goto value_end;
              }
            }
          }
        }
        break;
      }

      case s_header_field: {
        if (ch == ':') {
          parser->state = s_header_value_discard_ws;
          EMIT_MARK(on_header_field, HPE_CB_header_field);
          if (skipBlanksBeforeValue()) {
            ch = *++p;
            goto reexecute;
          }
          break;
        }
        char c = Token(ch);
        if (!c) FAIL(HPE_INVALID_HEADER_TOKEN);
        if (parser->header_state == h_general) {
          const char* stop = scanStop();
          const char* q = p + 1;
          while (q < stop && Token(*q)) ++q;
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
        if (parser->header_state == h_general) skipValueRun();
        break;
      }

      case s_header_value: {
      value_end:
        if (ch == CR || ch == LF) {
          parser->state = ch == CR ? s_header_almost_done : s_header_value_lws;
          switch (parser->header_state) {
            case h_connection_keep_alive: parser->flags |= F_CONNECTION_KEEP_ALIVE; break;
            case h_connection_close: parser->flags |= F_CONNECTION_CLOSE; break;
            case h_transfer_encoding_chunked: parser->flags |= F_CHUNKED; break;
            default: break;
          }
          EMIT_MARK(on_header_value, HPE_CB_header_value);
          // CR LF and a next line that is no fold: its LF is read over at once, and the
          // next byte, within the limit, starts a header name (or the headers' end).
          if (ch == CR && p + 2 < scanStop() && p[1] == LF && p[2] != ' ' && p[2] != '\t') {
            p += 2;
            ch = *p;
            parser->state = s_header_field_start;
            goto reexecute;
          }
          break;
        }
        switch (parser->header_state) {
          case h_general:
            skipValueRun();
            break;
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
        restartCount();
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
          if (parser->http_errno != HPE_OK) {
            saveCount(p + 1);
            return size_t(p - data + 1);
          }
        }
        if (parser->upgrade) {
          // The rest belongs to the protocol the message switches to.
          parser->state = StartState(parser);
          NOTIFY(on_message_complete, HPE_CB_message_complete);
          saveCount(p + 1);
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
          restartCount();  // trailers are counted on their own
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
  saveCount(end);
  return length;

#undef FAIL
#undef NOTIFY
#undef EMIT
#undef EMIT_MARK
#undef MESSAGE_DONE
}

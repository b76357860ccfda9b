// The request object: the parser's callbacks collect target, headers and body into one
// owned text area. Every allocation is checked; a failure fails the request.
#include "zenfa/airplay/http_request.h"

#include "zenfa/airplay/http_parser.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Bytes of text and header positions a request holds in its own record, which stays
// small enough for the allocator's fastest sizes; more text moves to an allocated area
// and more headers to an allocated array, each doubled as often as needed. Most requests
// of senders fit: one small allocation each.
constexpr uint32_t kInlineText = 640;
constexpr int32_t kInlineHeaderSlots = 32;
constexpr uint32_t kMaxText = 1u << 30;

}  // namespace

// The texts (target, header names and values, body) lie one after the other in `text`,
// each followed by a zero byte; the parser delivers each element in one or more pieces
// before the next begins, so a piece always continues the last text or starts a new one.
// Elements are kept as their offset + 1 in the area (0: none), so that the area may move.
struct http_request {
  http_parser parser;
  const char* method;     // from the parser's method table, not owned
  char* text;             // inline_text, or an allocated area once that is too small
  uint32_t text_length;   // bytes in use, the last zero byte included
  uint32_t text_capacity;
  uint32_t last;          // the element written last
  uint32_t uri;           // the target
  uint32_t body;
  uint32_t body_length;
  int32_t header_index;   // position being filled: names at even positions, values at odd
  int32_t header_used;    // positions begun (header_text[0 .. header_used - 1] are set)
  int32_t header_slots;   // positions header_text has room for
  uint32_t* header_text;  // inline_headers, or an allocated array once that is too small
  uint32_t complete;
  int consumed;           // what the last feed returned
  const char* failure;    // the object's own reason for failing, or null
  uint32_t inline_headers[kInlineHeaderSlots];
  char inline_text[kInlineText];
};

namespace {

constexpr const char* kNoMemory = "out of memory";
constexpr const char* kBodyTooLarge = "request body larger than 4194304 bytes";
constexpr const char* kTooManyHeaders = "more than 100 headers";

http_request* RequestOf(http_parser* parser) { return static_cast<http_request*>(parser->data); }

const char* TextAt(const http_request* r, uint32_t element) { return element ? r->text + element - 1 : nullptr; }

// Copies a piece into the text area. Most pieces are names and values of a few bytes:
// those are moved in at most two overlapping words, without a call.
inline void CopyPiece(char* to, const char* from, size_t length) {
  if (length >= 8 && length <= 16) {
    uint64_t head, tail;
    std::memcpy(&head, from, 8);
    std::memcpy(&tail, from + length - 8, 8);
    std::memcpy(to, &head, 8);
    std::memcpy(to + length - 8, &tail, 8);
  } else if (length >= 4 && length < 8) {
    uint32_t head, tail;
    std::memcpy(&head, from, 4);
    std::memcpy(&tail, from + length - 4, 4);
    std::memcpy(to, &head, 4);
    std::memcpy(to + length - 4, &tail, 4);
  } else if (length < 4) {
    for (size_t i = 0; i < length; ++i) to[i] = from[i];
  } else {
    std::memcpy(to, from, length);
  }
}

// Makes room for `needed` bytes of text in all. false without memory.
bool Reserve(http_request* r, uint32_t needed) {
  if (needed <= r->text_capacity) return true;
  uint32_t capacity = r->text_capacity;
  while (capacity < needed) capacity *= 2;
  char* grown = static_cast<char*>(std::malloc(capacity));
  if (!grown) return false;
  std::memcpy(grown, r->text, r->text_length);
  if (r->text != r->inline_text) std::free(r->text);
  r->text = grown;
  r->text_capacity = capacity;
  return true;
}

// Appends a piece as a new element at the end of the area: the element (its offset + 1),
// or 0 without memory.
uint32_t AppendNew(http_request* r, const char* at, size_t length) {
  const uint32_t start = r->text_length;
  // Far above what the parser's header limit and the body limit let through.
  if (length > kMaxText - start) return 0;
  const uint32_t needed = start + uint32_t(length) + 1;
  if (!Reserve(r, needed)) return 0;
  char* text = r->text;
  CopyPiece(text + start, at, length);
  text[needed - 1] = '\0';
  r->text_length = needed;
  r->last = start + 1;
  return start + 1;
}

// Appends a piece to `element`: a new text when it is 0, else the continuation of the
// last one (its zero byte overwritten). false without memory.
bool Append(http_request* r, uint32_t* element, const char* at, size_t length) {
  if (!*element) {
    const uint32_t made = AppendNew(r, at, length);
    *element = made;
    return made != 0;
  }
  if (*element != r->last) return false;  // never: the parser ends an element before the next
  const uint32_t start = r->text_length - 1;  // over its zero byte
  if (length > kMaxText - start) return false;
  const uint32_t needed = start + uint32_t(length) + 1;
  if (!Reserve(r, needed)) return false;
  CopyPiece(r->text + start, at, length);
  r->text[needed - 1] = '\0';
  r->text_length = needed;
  return true;
}

// Twice the room for header positions: many headers cost copies in proportion to their
// count, not to its square. false without memory.
bool GrowHeaders(http_request* r) {
  const int32_t slots = std::min(r->header_slots * 2, 2 * HTTP_REQUEST_MAX_HEADERS);
  auto* grown = static_cast<uint32_t*>(std::malloc(size_t(slots) * sizeof(uint32_t)));
  if (!grown) return false;
  std::memcpy(grown, r->header_text, size_t(r->header_used) * sizeof(uint32_t));
  if (r->header_text != r->inline_headers) std::free(r->header_text);
  r->header_text = grown;
  r->header_slots = slots;
  return true;
}

int Failed(http_request* r, const char* reason) {
  r->failure = reason;
  return -1;
}

int OnUrl(http_parser* parser, const char* at, size_t length) {
  http_request* r = RequestOf(parser);
  return Append(r, &r->uri, at, length) ? 0 : Failed(r, kNoMemory);
}

// A piece of the header name (`value` false) or value at position `index`: the first
// piece begins a new position, later ones continue it.
int OnHeaderPiece(http_request* r, int32_t index, const char* at, size_t length) {
  r->header_index = index;
  if (index < r->header_used) return Append(r, &r->header_text[index], at, length) ? 0 : Failed(r, kNoMemory);
  const uint32_t made = AppendNew(r, at, length);
  if (!made) return Failed(r, kNoMemory);
  r->header_text[index] = made;
  r->header_used = index + 1;
  return 0;
}

int OnHeaderField(http_parser* parser, const char* at, size_t length) {
  http_request* r = RequestOf(parser);
  const int32_t index = r->header_index + (r->header_index & 1);  // past a value being filled
  if (index == r->header_used) {
    if (index == 2 * HTTP_REQUEST_MAX_HEADERS) return Failed(r, kTooManyHeaders);
    if (index == r->header_slots && !GrowHeaders(r)) return Failed(r, kNoMemory);
  }
  return OnHeaderPiece(r, index, at, length);
}

int OnHeaderValue(http_parser* parser, const char* at, size_t length) {
  http_request* r = RequestOf(parser);
  const int32_t index = r->header_index | 1;
  if (index > r->header_used) return -1;  // a value without a name
  return OnHeaderPiece(r, index, at, length);
}

// A declared length above the limit fails at once, before any of the body is read.
int OnHeadersComplete(http_parser* parser) {
  http_request* r = RequestOf(parser);
  if (parser->content_length != ~uint64_t(0) && parser->content_length > HTTP_REQUEST_MAX_BODY)
    return Failed(r, kBodyTooLarge);
  return 0;
}

int OnBody(http_parser* parser, const char* at, size_t length) {
  http_request* r = RequestOf(parser);
  // A chunked body has no declared length: the limit is checked as it grows.
  if (length > HTTP_REQUEST_MAX_BODY - r->body_length) return Failed(r, kBodyTooLarge);
  if (!Append(r, &r->body, at, length)) return Failed(r, kNoMemory);
  r->body_length += uint32_t(length);
  return 0;
}

// The request ends here: the parser pauses so that it stops right after the request's
// last byte, and the bytes after it stay with the caller.
int OnMessageComplete(http_parser* parser) {
  http_request* r = RequestOf(parser);
  r->method = http_method_str(http_method(parser->method));
  r->complete = 1;
  http_parser_pause(parser, 1);
  return 0;
}

const http_parser_settings kSettings = [] {
  http_parser_settings settings{};
  settings.on_url = OnUrl;
  settings.on_header_field = OnHeaderField;
  settings.on_header_value = OnHeaderValue;
  settings.on_headers_complete = OnHeadersComplete;
  settings.on_body = OnBody;
  settings.on_message_complete = OnMessageComplete;
  return settings;
}();

}  // namespace

http_request* http_request_create() {
  // Not cleared whole: the text area and header positions are written before they are read.
  auto* r = static_cast<http_request*>(std::malloc(sizeof(http_request)));
  if (!r) return nullptr;
  std::memset(r, 0, offsetof(http_request, inline_headers));
  http_parser_init(&r->parser, HTTP_REQUEST);
  r->parser.data = r;
  r->text = r->inline_text;
  r->text_capacity = kInlineText;
  r->header_text = r->inline_headers;
  r->header_slots = kInlineHeaderSlots;
  return r;
}

int http_request_feed(http_request* request, const char* bytes, int length) {
  if (!request || request->complete || !bytes || length <= 0) {
    if (request) request->consumed = 0;
    return 0;
  }
  size_t used = http_parser_execute(&request->parser, &kSettings, bytes, size_t(length));
  if (request->complete && request->parser.http_errno == HPE_PAUSED)
    http_parser_pause(&request->parser, 0);
  request->consumed = int(used);
  return request->consumed;
}

int http_request_consumed(const http_request* request) { return request ? request->consumed : 0; }

int http_request_done(const http_request* request) { return request ? int(request->complete) : 0; }

int http_request_failed(const http_request* request) {
  return request && request->parser.http_errno != HPE_OK;
}

int http_request_too_many_headers(const http_request* request) {
  return request && request->failure == kTooManyHeaders;
}

const char* http_request_error_name(const http_request* request) {
  return http_errno_name(http_errno(request ? request->parser.http_errno : unsigned(HPE_OK)));
}

const char* http_request_error_description(const http_request* request) {
  if (request && request->failure) return request->failure;
  return http_errno_description(http_errno(request ? request->parser.http_errno : unsigned(HPE_OK)));
}

const char* http_request_method(const http_request* request) { return request ? request->method : nullptr; }

const char* http_request_uri(const http_request* request) { return request ? TextAt(request, request->uri) : nullptr; }

namespace {
// Header names are compared in place: most differ within their first letters, where a
// call would cost more than the comparison. Letters are folded as in the C locale.
inline char Lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
inline bool Same(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}
inline bool SameNoCase(const char* a, const char* b) {
  while (*a && Lower(*a) == Lower(*b)) ++a, ++b;
  return Lower(*a) == Lower(*b);
}

// The name and value at a pair of positions (either null when it never came).
void HeaderAt(const http_request* r, int32_t i, const char** name, const char** value) {
  *name = TextAt(r, r->header_text[i]);
  *value = i + 1 < r->header_used ? TextAt(r, r->header_text[i + 1]) : nullptr;
}

const char* FindHeader(const http_request* request, const char* name, bool anyCase) {
  if (!request || !name) return nullptr;
  for (int32_t i = 0; i < request->header_used; i += 2) {
    const char *key, *value;
    HeaderAt(request, i, &key, &value);
    if (!key) continue;
    if (anyCase ? SameNoCase(key, name) : Same(key, name)) return value ? value : "";
  }
  return nullptr;
}
}  // namespace

const char* http_request_header(const http_request* request, const char* name) {
  return FindHeader(request, name, false);
}

const char* http_request_header_nocase(const http_request* request, const char* name) {
  return FindHeader(request, name, true);
}

int http_request_header_count(const http_request* request) {
  return request ? (request->header_used + 1) / 2 : 0;
}

void http_request_header_at(const http_request* request, int index, const char** name, const char** value) {
  *name = *value = nullptr;
  if (index < 0 || index >= http_request_header_count(request)) return;
  HeaderAt(request, 2 * index, name, value);
  if (!*value) *value = "";
}

const char* http_request_body(const http_request* request, int* length) {
  if (length) *length = request ? int(request->body_length) : 0;
  return request && request->body_length ? TextAt(request, request->body) : nullptr;
}

void http_request_print_headers(const http_request* request) { http_request_print_headers_except(request, nullptr); }

void http_request_print_headers_except(const http_request* request, const char* hidden) {
  if (!request) return;
  for (int32_t i = 0; i < request->header_used; i += 2) {
    const char *name, *value;
    HeaderAt(request, i, &name, &value);
    if (hidden && name && std::strcmp(name, hidden) == 0) value = "(not shown)";
    std::fprintf(stderr, "%s:%s\n", name ? name : "", value ? value : "");
  }
}

void http_request_free(http_request* request) {
  if (!request) return;
  if (request->text != request->inline_text) std::free(request->text);
  if (request->header_text != request->inline_headers) std::free(request->header_text);
  std::free(request);
}

// The request object: the parser's callbacks collect target, headers and body into
// owned texts. Every allocation is checked; a failure fails the request.
#include "zenfa/airplay/http_request.h"

#include "zenfa/airplay/http_parser.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

struct http_request {
  http_parser parser;
  http_parser_settings settings;
  const char* method;     // from the parser's method table, not owned
  char* uri;              // owned, zero-terminated
  char** headers;         // owned texts: names at even positions, values at odd ones
  int32_t header_slots;   // positions allocated, always even
  int32_t header_index;   // position being filled
  char* body;             // owned, a zero byte after body_length bytes
  uint32_t body_length;
  uint32_t body_capacity;
  uint32_t complete;
  int consumed;           // what the last feed returned
  const char* failure;    // the object's own reason for failing, or null
};

namespace {

constexpr const char* kNoMemory = "out of memory";
constexpr const char* kBodyTooLarge = "request body larger than 4194304 bytes";

http_request* RequestOf(http_parser* parser) { return static_cast<http_request*>(parser->data); }

// Appends a span to an owned zero-terminated text; false without memory.
bool AppendText(char** text, const char* at, size_t length) {
  size_t old = *text ? std::strlen(*text) : 0;
  char* grown = static_cast<char*>(std::realloc(*text, old + length + 1));
  if (!grown) return false;
  std::memcpy(grown + old, at, length);
  grown[old + length] = '\0';
  *text = grown;
  return true;
}

int OnUrl(http_parser* parser, const char* at, size_t length) {
  http_request* r = RequestOf(parser);
  if (AppendText(&r->uri, at, length)) return 0;
  r->failure = kNoMemory;
  return -1;
}

int OnHeaderField(http_parser* parser, const char* at, size_t length) {
  http_request* r = RequestOf(parser);
  if (r->header_index % 2 == 1) ++r->header_index;  // a value was being filled
  if (r->header_index == r->header_slots) {
    size_t slots = size_t(r->header_index) + 2;
    char** grown = static_cast<char**>(std::realloc(r->headers, slots * sizeof(char*)));
    if (!grown) {
      r->failure = kNoMemory;
      return -1;
    }
    grown[slots - 2] = nullptr;
    grown[slots - 1] = nullptr;
    r->headers = grown;
    r->header_slots = int32_t(slots);
  }
  if (AppendText(&r->headers[r->header_index], at, length)) return 0;
  r->failure = kNoMemory;
  return -1;
}

int OnHeaderValue(http_parser* parser, const char* at, size_t length) {
  http_request* r = RequestOf(parser);
  if (r->header_index % 2 == 0) ++r->header_index;
  if (r->header_index >= r->header_slots) return -1;  // a value without a name
  if (AppendText(&r->headers[r->header_index], at, length)) return 0;
  r->failure = kNoMemory;
  return -1;
}

// A declared length above the limit fails at once, before any of the body is read.
int OnHeadersComplete(http_parser* parser) {
  http_request* r = RequestOf(parser);
  if (parser->content_length != ~uint64_t(0) && parser->content_length > HTTP_REQUEST_MAX_BODY) {
    r->failure = kBodyTooLarge;
    return -1;
  }
  return 0;
}

int OnBody(http_parser* parser, const char* at, size_t length) {
  http_request* r = RequestOf(parser);
  // A chunked body has no declared length: the limit is checked as it grows.
  if (length > HTTP_REQUEST_MAX_BODY - r->body_length) {
    r->failure = kBodyTooLarge;
    return -1;
  }
  uint32_t needed = r->body_length + uint32_t(length);
  if (needed + 1 > r->body_capacity) {
    uint32_t capacity = r->body_capacity ? r->body_capacity : 1024;
    while (capacity < needed + 1) capacity *= 2;
    char* grown = static_cast<char*>(std::realloc(r->body, capacity));
    if (!grown) {
      r->failure = kNoMemory;
      return -1;
    }
    r->body = grown;
    r->body_capacity = capacity;
  }
  std::memcpy(r->body + r->body_length, at, length);
  r->body_length = needed;
  r->body[needed] = '\0';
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

}  // namespace

http_request* http_request_create() {
  auto* r = static_cast<http_request*>(std::calloc(1, sizeof(http_request)));
  if (!r) return nullptr;
  r->parser.data = r;
  http_parser_init(&r->parser, HTTP_REQUEST);
  r->settings.on_url = OnUrl;
  r->settings.on_header_field = OnHeaderField;
  r->settings.on_header_value = OnHeaderValue;
  r->settings.on_headers_complete = OnHeadersComplete;
  r->settings.on_body = OnBody;
  r->settings.on_message_complete = OnMessageComplete;
  return r;
}

int http_request_feed(http_request* request, const char* bytes, int length) {
  if (!request || request->complete || !bytes || length <= 0) {
    if (request) request->consumed = 0;
    return 0;
  }
  size_t used = http_parser_execute(&request->parser, &request->settings, bytes, size_t(length));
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

const char* http_request_error_name(const http_request* request) {
  return http_errno_name(http_errno(request ? request->parser.http_errno : unsigned(HPE_OK)));
}

const char* http_request_error_description(const http_request* request) {
  if (request && request->failure) return request->failure;
  return http_errno_description(http_errno(request ? request->parser.http_errno : unsigned(HPE_OK)));
}

const char* http_request_method(const http_request* request) { return request ? request->method : nullptr; }

const char* http_request_uri(const http_request* request) { return request ? request->uri : nullptr; }

namespace {
const char* FindHeader(const http_request* request, const char* name, bool anyCase) {
  if (!request || !name) return nullptr;
  for (int32_t i = 0; i + 1 < request->header_slots; i += 2) {
    const char* key = request->headers[i];
    if (!key) continue;
    if (anyCase ? strcasecmp(key, name) == 0 : std::strcmp(key, name) == 0)
      return request->headers[i + 1] ? request->headers[i + 1] : "";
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

const char* http_request_body(const http_request* request, int* length) {
  if (length) *length = request ? int(request->body_length) : 0;
  return request && request->body_length ? request->body : nullptr;
}

void http_request_print_headers(const http_request* request) { http_request_print_headers_except(request, nullptr); }

void http_request_print_headers_except(const http_request* request, const char* hidden) {
  if (!request) return;
  for (int32_t i = 0; i + 1 < request->header_slots; i += 2) {
    const char* name = request->headers[i];
    const char* value = request->headers[i + 1];
    if (hidden && name && std::strcmp(name, hidden) == 0) value = "(not shown)";
    std::fprintf(stderr, "%s:%s\n", name ? name : "", value ? value : "");
  }
}

void http_request_free(http_request* request) {
  if (!request) return;
  std::free(request->uri);
  for (int32_t i = 0; i < request->header_slots; ++i) std::free(request->headers[i]);
  std::free(request->headers);
  std::free(request->body);
  std::free(request);
}

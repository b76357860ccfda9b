// The response object: one growable text, first 1,024 bytes, doubled as needed, with a
// zero byte kept after the text.
#include "zenfa/airplay/http_request.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// capacity counts the trailing zero byte as well. After a successful create, length stays below
// capacity.
struct http_response {
  uint32_t complete;    // 1 after http_response_end
  uint32_t disconnect;  // 1: close the connection after sending
  char* text;           // owned; a zero byte after length bytes
  uint32_t length;
  uint32_t capacity;
  uint32_t failed;      // an append ran out of memory: the text is incomplete
};

namespace {

constexpr uint32_t kFirstCapacity = 1024;
// Caps length so that length + count + 1 in Append cannot overflow 32 bits.
constexpr uint32_t kMaxText = 0x40000000;  // far beyond any reply of the stack

// Once an append has failed, every later append is dropped, so the text never has a gap in the
// middle. Example: with length 1000 and count 100, needed is 1101, which is more than 1024, so
// capacity doubles to 2048.
void Append(http_response* response, const char* bytes, size_t count) {
  if (response->failed) return;
  // Compares against the room left rather than adding, so a huge count cannot wrap the sum.
  if (count > kMaxText - response->length) {
    response->failed = 1;
    return;
  }
  uint32_t needed = response->length + uint32_t(count) + 1;
  if (needed > response->capacity) {
    uint32_t capacity = response->capacity;
    while (capacity < needed) capacity *= 2;
    char* grown = static_cast<char*>(std::realloc(response->text, capacity));
    // realloc leaves the old block in place when it fails; text still owns it, and
    // http_response_free releases it.
    if (!grown) {
      response->failed = 1;
      return;
    }
    response->text = grown;
    response->capacity = capacity;
  }
  if (count) std::memcpy(response->text + response->length, bytes, count);
  response->length += uint32_t(count);
  response->text[response->length] = '\0';
}

void AppendText(http_response* response, const char* text) {
  if (text) Append(response, text, std::strlen(text));
}

}  // namespace

// Example: "RTSP/1.0", 200, "OK" gives "RTSP/1.0 200 OK\r\n". A null protocol or message is
// skipped by AppendText. If an append fails here, the object is still returned, with failed set.
http_response* http_response_create(const char* protocol, int code, const char* message) {
  auto* response = static_cast<http_response*>(std::calloc(1, sizeof(http_response)));
  if (!response) return nullptr;
  response->text = static_cast<char*>(std::malloc(kFirstCapacity));
  if (!response->text) {
    std::free(response);
    return nullptr;
  }
  response->capacity = kFirstCapacity;
  response->text[0] = '\0';
  char number[16];
  // 16 bytes hold the longest form, " -2147483648 " plus its zero byte.
  std::snprintf(number, sizeof number, " %d ", code);
  AppendText(response, protocol);
  AppendText(response, number);
  AppendText(response, message);
  Append(response, "\r\n", 2);
  return response;
}

void http_response_header(http_response* response, const char* name, const char* value) {
  if (!response || response->complete) return;
  AppendText(response, name);
  Append(response, ": ", 2);
  AppendText(response, value);
  Append(response, "\r\n", 2);
}

// Example: a body of length 5 adds "Content-Length: 5\r\n\r\n" and the 5 bytes. A null body or a
// length below 1 adds only the blank line. In every case complete is set, so later header and end
// calls are ignored.
void http_response_end(http_response* response, const char* body, int length) {
  if (!response || response->complete) return;
  if (body && length >= 1) {
    char header[48];
    int n = std::snprintf(header, sizeof header, "Content-Length: %d\r\n\r\n", length);
    Append(response, header, size_t(n));
    Append(response, body, size_t(length));
  } else {
    Append(response, "\r\n", 2);
  }
  response->complete = 1;
}

void http_response_close_after(http_response* response, int flag) {
  if (response) response->disconnect = flag ? 1 : 0;
}

int http_response_closes(const http_response* response) {
  return response ? int(response->disconnect) : 0;
}

const char* http_response_bytes(const http_response* response, int* length) {
  // A failed text is never handed out, not even in part.
  if (!response || response->failed) {
    if (length) *length = 0;
    return nullptr;
  }
  if (length) *length = int(response->length);
  return response->text;
}

void http_response_free(http_response* response) {
  if (!response) return;
  std::free(response->text);
  std::free(response);
}

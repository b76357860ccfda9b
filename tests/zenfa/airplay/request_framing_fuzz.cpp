// The request-connection reader (requests, interleaved frames, carry-over between them)
// on any bytes, cut into pieces by the input itself, through both feed and space/commit.
// Parse errors are answered in turn by each of the answers a server gives.
#include "zenfa/airplay/http_framing.h"
#include "zenfa/airplay/http_request.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace {

int errors = 0;

int OnFrame(void*, int, unsigned char* data, uint32_t length) {
  if (length > INTERLEAVED_MAX_DATA) __builtin_trap();
  volatile unsigned char sink = length ? data[length - 1] : 0;
  (void)sink;
  return REQUEST_GO_ON;
}

int OnRequest(void*, http_request* request) {
  int length = 0;
  http_request_body(request, &length);
  return http_request_method(request) ? REQUEST_GO_ON : REQUEST_CLOSE;
}

int OnError(void*, http_request*, const char* fragment, int length) {
  if (length < 1) __builtin_trap();
  (void)fragment[length - 1];
  return ++errors % 3;  // keep, start fresh, close
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  request_reader_sink sink{nullptr, OnFrame, OnRequest, OnError};
  request_reader reader;
  request_reader_init(&reader, &sink);
  size_t pos = 0;
  bool viaSpace = false;
  while (pos < size) {
    size_t piece = data[pos++] + 1;
    piece = std::min(piece, size - pos);
    int result = 0;
    if (viaSpace) {
      for (size_t done = 0; done < piece && result == 0;) {
        uint32_t wanted = 0;
        unsigned char* space = request_reader_space(&reader, &wanted);
        uint32_t count = uint32_t(std::min<size_t>(wanted, piece - done));
        std::memcpy(space, data + pos + done, count);
        result = request_reader_commit(&reader, count);
        done += count;
      }
    } else {
      result = request_reader_feed(&reader, data + pos, piece);
    }
    if (result != 0) break;
    pos += piece;
    viaSpace = !viaSpace;
  }
  request_reader_clear(&reader);
  return 0;
}

// Connection bytes into request objects the way the connection server feeds them: cut
// into fragments, the unused rest of a fragment carried over to the next request, "$"
// frames between requests read over. The last byte picks the fragment size.
#include "zenfa/airplay/http_parser.h"
#include "zenfa/airplay/http_request.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// Looks at everything a handler may read, so any bad pointer or length shows.
void ReadAll(const http_request* r) {
  const char* method = http_request_method(r);
  Check(method != nullptr);
  volatile size_t sink = std::strlen(method);
  if (const char* uri = http_request_uri(r)) sink = sink + std::strlen(uri);
  for (const char* name : {"CSeq", "Content-Length", "content-type", "Transport", "Session"}) {
    if (const char* v = http_request_header_nocase(r, name)) sink = sink + std::strlen(v);
    if (const char* v = http_request_header(r, name)) sink = sink + std::strlen(v);
  }
  int length = -1;
  const char* body = http_request_body(r, &length);
  Check(length >= 0 && length <= HTTP_REQUEST_MAX_BODY);
  Check((body == nullptr) == (length == 0));
  if (body) Check(body[length] == '\0');
  (void)sink;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const size_t kFragments[] = {1, 2, 3, 7, 64, 1024, 4096, size_t(-1)};
  const size_t fragment = kFragments[data[size - 1] & 7];
  // Each fragment in a buffer of exactly its size, so any read past it is caught.
  std::vector<char> pending;
  http_request* request = nullptr;
  for (size_t at = 0; at < size;) {
    size_t n = size - at < fragment ? size - at : fragment;
    pending.insert(pending.end(), data + at, data + at + n);
    at += n;
    for (;;) {
      if (!request && !pending.empty() && pending[0] == '$') {
        if (pending.size() < 4) break;
        size_t length = (size_t(uint8_t(pending[2])) << 8) | uint8_t(pending[3]);
        if (pending.size() < 4 + length) break;
        pending.erase(pending.begin(), pending.begin() + long(4 + length));
        continue;
      }
      if (pending.empty()) break;
      if (!request) request = http_request_create();
      std::vector<char> piece(pending.begin(), pending.end());
      int used = http_request_feed(request, piece.data(), int(piece.size()));
      Check(used >= 0 && size_t(used) <= piece.size());
      Check(used == http_request_consumed(request));
      if (http_request_failed(request)) {
        Check(std::strlen(http_request_error_name(request)) > 0);
        Check(std::strlen(http_request_error_description(request)) > 0);
        http_request_free(request);  // as the connection server does in mode 2
        request = nullptr;
        pending.clear();
        break;
      }
      pending.erase(pending.begin(), pending.begin() + used);
      if (!http_request_done(request)) {
        Check(used == int(piece.size()));  // an unfinished request takes everything
        break;
      }
      ReadAll(request);
      http_request_free(request);
      request = nullptr;
    }
  }
  http_request_free(request);

  // The raw parser as either kind, and the URL splitter, over the same bytes.
  http_parser parser{};
  http_parser_init(&parser, HTTP_BOTH);
  http_parser_settings settings{};
  size_t used = http_parser_execute(&parser, &settings, reinterpret_cast<const char*>(data), size);
  Check(used <= size);
  http_parser_execute(&parser, &settings, nullptr, 0);
  http_parser_url url;
  if (http_parser_parse_url(reinterpret_cast<const char*>(data), size, data[size - 1] & 1, &url) == 0) {
    for (int f = 0; f < UF_MAX; ++f)
      if (url.field_set & (1 << f)) Check(size_t(url.field_data[f].off) + url.field_data[f].len <= size);
  }
  return 0;
}

// Whole RTSP requests from a sender into the RAOP dispatcher and its handlers, on one
// connection: each unit is parsed as the connection server would parse it and, when
// complete, answered. Nothing a sender writes may crash the server or leak.
#include <cstdint>
#include <cstring>

#include "../fuzz_units.h"
#include "zenfa/airplay/http_request.h"
#include "zenfa/airplay/logger.h"
#include "zenfa/airplay/plist.h"
#include "zenfa/airplay/raop.h"

namespace {
void Init(const char*, int, int, int, int) {}
void Data(const void*, const unsigned char*, int, double, int) {}
void Stop(const char*) {}
void Key(conn_head*, const unsigned char*, const unsigned char*) {}
void MirrorStop(conn_head*) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static raop_t* raop = [] {
    plist_load();
    receiver_callbacks cb{};
    cb.audio_init = Init;
    cb.audio_data = Data;
    cb.audio_stop = Stop;
    cb.mirroring_key = Key;
    cb.mirroring_stop = MirrorStop;
    raop_t* r = raop_init(10, &cb);
    raop_set_log_level(r, 0);
    return r;
  }();
  if (size < 1) return 0;
  // The first byte picks whether the server asks for a password.
  std::strcpy(raop->password, data[0] & 1 ? "secret" : "");
  const unsigned char address[4] = {127, 0, 0, 1};
  conn_head* conn = raop_conn_open(raop, address, 4, address, 4);
  if (!conn) __builtin_trap();
  ForEachFuzzUnit(data + 1, size - 1, [&](const uint8_t* unit, size_t length) {
    http_request* request = http_request_create();
    http_request_feed(request, reinterpret_cast<const char*>(unit), int(length));
    if (http_request_done(request) && !http_request_failed(request)) {
      http_response* response = nullptr;
      raop_conn_request(conn, request, &response);
      int bytes = 0;
      if (response) http_response_bytes(response, &bytes);
      http_response_free(response);
    }
    http_request_free(request);
  });
  raop_conn_close(conn);
  return 0;
}

// The RAOP server, its connections and the request dispatcher (see raop.h).
#include "zenfa/airplay/raop.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "zenfa/airplay/digest.h"
#include "zenfa/airplay/http_request.h"
#include "zenfa/airplay/http_server.h"
#include "zenfa/airplay/logger.h"
#include "zenfa/airplay/netutils.h"
#include "zenfa/airplay/raop_event.h"
#include "zenfa/airplay/raop_handlers.h"
#include "zenfa/airplay/raop_rtp.h"
#include "zenfa/airplay/stream_traffic.h"
#include "zenfa/airplay/utils.h"
#include "win32/windows.h"

namespace {

// The asctime form ("Thu Dec 10 12:34:56 2026", without its line break) in English
// whatever the process locale, which the forms layer takes from the environment.
void AsctimeDate(const std::tm& t, char* out, size_t size) {
  static const char kDays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The double modulo keeps both table indexes in range even for out-of-range fields: tm_mon of -1
  // gives (-1 % 12 + 12) % 12 = 11, "Dec". %2d pads the day with a space (5 becomes " 5"), and
  // tm_year counts from 1900, so 126 prints 2026.
  std::snprintf(out, size, "%s %s %2d %02d:%02d:%02d %d", kDays[(t.tm_wday % 7 + 7) % 7],
                kMonths[(t.tm_mon % 12 + 12) % 12], t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, t.tm_year + 1900);
}

// The same realm goes to digest_check and into the WWW-Authenticate header, so the two always
// agree.
constexpr const char* kRealm = "AppleTV";
// Sent only as the Public header of an OPTIONS reply.
constexpr const char* kPublic =
    "ANNOUNCE, SETUP, PLAY, DESCRIBE, REDIRECT, RECORD, PAUSE, FLUSH, TEARDOWN, OPTIONS, GET_PARAMETER, "
    "SET_PARAMETER, POST, GET";
// Bodies are dumped at debug level only this far: enough to recognise a request, never a
// megabyte of hexadecimal per request.
constexpr int kBodyDumpBytes = 64;

// Prints four bytes as a dotted IPv4 address and sixteen as eight hexadecimal groups; any other
// length prints nothing.
void LogAddress(logger* log, const char* label, const unsigned char* a, int length) {
  if (length == 4) {
    logger_write(log, LOGGER_INFO, "%s%d.%d.%d.%d", label, a[0], a[1], a[2], a[3]);
  } else if (length == 16) {
    logger_write(log, LOGGER_INFO,
                 "%s%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x", label, a[0], a[1],
                 a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12], a[13], a[14], a[15]);
  }
}

// Requests whose bodies carry key material (pairing keys and signatures, "ekey" and "eiv",
// the session description's keys): their bytes never reach the log.
bool BodyHoldsKeys(const char* method, const char* url) {
  // url is looked at only for POST and may be null.
  return std::strcmp(method, "SETUP") == 0 || std::strcmp(method, "ANNOUNCE") == 0 ||
         (std::strcmp(method, "POST") == 0 && url &&
          (std::strcmp(url, "/pair-setup") == 0 || std::strcmp(url, "/pair-verify") == 0));
}

// Runs the digest check; false (and *response replaced by a 401) when it fails.
bool CheckDigest(raop_conn_t* conn, http_request* request, http_response** response) {
  raop_t* raop = conn->raop;
  // A missing Authorization header still goes to digest_check, as a null pointer.
  const char* authorization = http_request_header(request, "Authorization");
  if (authorization) logger_write(raop->log, LOGGER_DEBUG, "Our nonce: %s", conn->nonce);
  if (digest_check(kRealm, raop->password, conn->nonce, http_request_method(request), http_request_uri(request),
                   authorization)) {
    // Clearing the flag means later requests on this connection skip the check in
    // raop_conn_request.
    conn->auth_pending = 0;
    logger_write(raop->log, LOGGER_DEBUG, "Authentication successful!");
    return true;
  }
  conn->auth_pending = 1;
  // The caller's 200 response is released before the 401 replaces it, so only one response is ever
  // held.
  http_response_free(*response);
  *response = http_response_create("RTSP/1.0", 401, "Unauthorized");
  char value[128];
  // A nonce too long for the 128-byte buffer is cut short by snprintf.
  std::snprintf(value, sizeof value, "Digest realm=\"%s\", nonce=\"%s\"", kRealm, conn->nonce);
  http_response_header(*response, "WWW-Authenticate", value);
  logger_write(raop->log, LOGGER_DEBUG, "Authentication unsuccessful, sending Unauthorized");
  return false;
}

// The first match wins, so each POST with a known URL is tested before anything more general.
// Handlers that take body and length may leave a malloc'd reply there, which raop_conn_request
// releases with std::free.
void Route(raop_conn_t* conn, http_request* request, http_response** response, const char* method, const char* url,
           char** body, int* length) {
  auto is = [&](const char* m) { return std::strcmp(method, m) == 0; };
  // False for a null URL, so a POST without one reaches no handler.
  auto at = [&](const char* u) { return url && std::strcmp(url, u) == 0; };
  if (is("POST") && at("/pair-setup")) {
    raop_handle_pair_setup(conn, request, response, body, length);
  } else if (is("POST") && at("/pair-verify")) {
    raop_handle_pair_verify(conn, request, response, body, length);
  } else if (is("GET") && at("/info")) {
    raop_handle_info(conn, request, response, body, length);
  } else if (is("GET") && at("/stream.xml")) {
    raop_handle_stream_xml(conn, request, response, body, length);
  } else if (is("ANNOUNCE")) {
    raop_handle_announce(conn, request, response);
  } else if (is("SETUP")) {
    raop_handle_setup(conn, request, response, body, length);
  } else if (is("SET_PARAMETER")) {
    raop_handle_set_parameter(conn, request, response);
  } else if (is("FLUSH")) {
    raop_handle_flush(conn, request, response);
  } else if (is("TEARDOWN")) {
    raop_handle_teardown(conn, request, response);
  } else if (is("RECORD")) {
    raop_handle_record(conn, request, response);
  } else if (is("GET_PARAMETER")) {
    raop_handle_get_parameter(conn, request, response, body, length);
  } else if (is("POST") && at("/feedback")) {
    http_response_header(*response, "Content-Type", "application/octet-stream");
  } else if (is("OPTIONS")) {
    http_response_header(*response, "Public", kPublic);
  }
  // Anything else (PLAY, PAUSE, DESCRIBE, other URLs) gets the common headers only.
}

// The requests by which a sender keeps its session alive while its picture is still or
// its sound paused (the feedback that "/info" asks for, volume and parameter exchanges,
// OPTIONS). Those that set a stream up or end it (SETUP, RECORD, TEARDOWN) say nothing
// about traffic: a SETUP with nothing after it proves nothing.
bool KeepsSessionAlive(const char* method, const char* url) {
  // url is only read for POST, and a null URL counts as no keep-alive.
  return std::strcmp(method, "OPTIONS") == 0 || std::strcmp(method, "GET_PARAMETER") == 0 ||
         std::strcmp(method, "SET_PARAMETER") == 0 ||
         (std::strcmp(method, "POST") == 0 && url && std::strcmp(url, "/feedback") == 0);
}

}  // namespace

raop_t* raop_init(int max_connections, const receiver_callbacks* callbacks) {
  // Each of the three audio callbacks must be set; refusing before net_startup means there is
  // nothing to undo.
  if (!callbacks || !callbacks->audio_init || !callbacks->audio_data || !callbacks->audio_stop) return nullptr;
  if (net_startup() != 0) return nullptr;
  // calloc leaves the password empty and every length and pointer zero until raop_start fills
  // them.
  auto* raop = static_cast<raop_t*>(std::calloc(1, sizeof(raop_t)));
  if (!raop) {
    net_cleanup();
    return nullptr;
  }
  // The server is given a pointer into this copy, so the caller's struct need not outlive the
  // call.
  raop->callbacks = *callbacks;
  raop->log = logger_create();
  http_server_callbacks server{};
  server.opaque = raop;
  server.receivers = &raop->callbacks;
  server.conn_open = raop_conn_open;
  server.conn_request = raop_conn_request;
  server.conn_close = raop_conn_close;
  server.conn_streaming = raop_conn_streaming;
  // Without a logger no server is created, and the whole initialisation is undone below.
  raop->server = raop->log ? http_server_create(raop->log, &server, max_connections, -1) : nullptr;
  // Undone in the reverse order of setup, ending with net_cleanup to balance net_startup.
  if (!raop->server) {
    logger_destroy(raop->log);
    std::free(raop);
    net_cleanup();
    return nullptr;
  }
  return raop;
}

int raop_start(raop_t* raop, unsigned short* port, const unsigned char* hwaddr, int hwaddr_length,
               const char* password, int width, int height) {
  // Both lengths are checked before anything is written, so a refused call leaves the earlier
  // settings in place. The password needs room for its terminator.
  if (hwaddr_length < 0 || hwaddr_length > int(sizeof raop->hwaddr)) return -1;
  if (password && std::strlen(password) > sizeof raop->password - 1) return -1;
  if (hwaddr_length > 0) std::memcpy(raop->hwaddr, hwaddr, size_t(hwaddr_length));
  raop->hwaddr_length = uint32_t(hwaddr_length);
  // Zeroed first, so no byte of an earlier, longer password remains past the new terminator.
  std::memset(raop->password, 0, sizeof raop->password);
  if (password) std::strcpy(raop->password, password);
  raop->width = width;
  raop->height = height;
  return http_server_start(raop->server, port);
}

void raop_stop(raop_t* raop) { http_server_stop(raop->server); }

int raop_is_running(raop_t* raop) { return http_server_is_running(raop->server); }

void raop_set_log_level(raop_t* raop, int level) { logger_set_level(raop->log, level); }

void raop_drop_connections(raop_t* raop) { http_server_drop_connections(raop->server); }

// The server is stopped and destroyed before the logger and this object it was given as opaque are
// freed.
void raop_destroy(raop_t* raop) {
  if (!raop) return;
  http_server_stop(raop->server);
  http_server_destroy(raop->server);
  logger_destroy(raop->log);
  std::free(raop);
  net_cleanup();
}

conn_head* raop_conn_open(void* opaque, const unsigned char* local, int local_length, const unsigned char* remote,
                          int remote_length) {
  auto* raop = static_cast<raop_t*>(opaque);
  // Value-initialised, so every pointer, flag and counter starts at zero.
  auto* conn = new (std::nothrow) raop_conn_t{};
  if (!conn) return nullptr;
  // raop_conn_close and raop_conn_request cast the head back to raop_conn_t, so head must stay at
  // the start of the connection object.
  conn_head_init(&conn->head, CONN_TYPE_RAOP, remote, remote_length);
  conn->raop = raop;
  // Non-zero exactly when a password is set, so without one no request on this connection is
  // checked.
  conn->auth_pending = uint32_t(std::strlen(raop->password));
  LogAddress(raop->log, "Raop Local: ", local, local_length);
  LogAddress(raop->log, "Raop Remote: ", remote, remote_length);
  // Stored only for IPv4 or IPv6 lengths; otherwise local_length stays 0.
  if (local && (local_length == 4 || local_length == 16)) {
    std::memcpy(conn->local_address, local, size_t(local_length));
    conn->local_length = uint32_t(local_length);
  }
  conn->data_port = 7100;
  // A refused connection is deleted before any nonce is made for it, and the server gets null.
  if (raop->callbacks.conn_accept &&
      !raop->callbacks.conn_accept(&conn->head, conn->head.remote_address, int(conn->head.remote_length))) {
    delete conn;
    return nullptr;
  }
  // One nonce for the connection's lifetime, used by every digest check on it.
  digest_make_nonce(conn->nonce, sizeof conn->nonce);
  return &conn->head;
}

void raop_conn_close(conn_head* head) {
  auto* conn = reinterpret_cast<raop_conn_t*>(head);
  if (!conn) return;
  raop_rtp_destroy(conn->rtp);
  raop_event_listener_destroy(conn->event_listener);
  // Writes the count of requests not logged since the last logged one, so it is not lost when the
  // connection ends.
  logger_end_repeated(conn->raop->log, &conn->requests_logged.later, LOGGER_DEBUG, "Requests not logged");
  // The connection's secrets never stay behind in freed memory.
  pairing_end(&conn->pairing);
  // SecureZeroMemory is used because a plain memset right before delete may be removed by the
  // compiler.
  SecureZeroMemory(conn->session_key, sizeof conn->session_key);
  SecureZeroMemory(conn->audio_key, sizeof conn->audio_key);
  delete conn;
}

int raop_conn_streaming(conn_head* head) {
  auto* conn = reinterpret_cast<raop_conn_t*>(head);
  // An ANNOUNCE makes the receiver; only a SETUP starts it.
  return raop_rtp_running(conn->rtp) || conn->mirroring_set_up;
}

void raop_conn_request(conn_head* head, http_request* request, http_response** response) {
  auto* conn = reinterpret_cast<raop_conn_t*>(head);
  raop_t* raop = conn->raop;
  *response = nullptr;

  // The date is taken before any early return, as the stamp of the reply's Date header.
  char date[64] = "";
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  // gmtime_r gives UTC, as the Date header needs, whatever the local time zone.
  gmtime_r(&now, &utc);
  AsctimeDate(utc, date, sizeof date);

  const char* method = http_request_method(request);
  const char* url = http_request_uri(request);
  const char* cseq = http_request_header(request, "CSeq");
  // Returning with *response still null tells the server to send no answer.
  if (!method || !cseq) return;  // no sequence number, no answer

  conn_head_set_client_name(&conn->head, http_request_header(request, "X-Apple-Client-Name"));

  // A request only counted writes none of its lines, its handler's included.
  uint32_t held = 0;
  // Decides whether this request is logged, and through held how many requests were skipped before
  // it.
  const bool logged = logger_request_due(&conn->requests_logged, &held);
  // Stays in force to the end of the function, so handler lines written during Route are
  // suppressed as well.
  logger_request_quiet quiet(!logged);
  logger_write(raop->log, LOGGER_DEBUG,
               "===================================================================================");
  if (held)
    logger_write(raop->log, LOGGER_DEBUG, "http request %s %s (%u more requests not logged)", method, url ? url : "",
                 unsigned(held));
  else
    logger_write(raop->log, LOGGER_DEBUG, "http request %s %s", method, url ? url : "");
  // The Authorization header is left out of the dump, so digest responses never reach the log.
  if (logged) http_request_print_headers_except(request, "Authorization");
  int body_length = 0;
  const char* body = http_request_body(request, &body_length);
  if (logged && body && body_length > 0) {
    if (BodyHoldsKeys(method, url)) {
      logger_write(raop->log, LOGGER_DEBUG, "data: %d bytes (not shown)", body_length);
    } else {
      // At most 64 bytes are shown: a 200-byte body prints 128 hexadecimal characters followed by
      // "...".
      int shown = body_length < kBodyDumpBytes ? body_length : kBodyDumpBytes;
      char* hex = hex_lower(reinterpret_cast<const unsigned char*>(body), shown);
      logger_write(raop->log, LOGGER_DEBUG, "data: %s%s", hex ? hex : "", shown < body_length ? "..." : "");
      std::free(hex);
    }
  }

  *response = http_response_create("RTSP/1.0", 200, "OK");
  // If the response cannot be made, the server gets null and no answer is sent.
  if (!*response) return;
  char* reply = nullptr;
  int reply_length = 0;
  bool allowed = true;
  // OPTIONS never needs authentication, so a sender can always ask for the methods first.
  if (std::strcmp(method, "OPTIONS") != 0 && conn->auth_pending) {
    allowed = CheckDigest(conn, request, response);
    logger_write(raop->log, LOGGER_DEBUG, "Auth: %u", conn->auth_pending);
  }
  // A request that failed the check is answered 401 and goes no further.
  if (allowed) Route(conn, request, response, method, url, &reply, &reply_length);
  // A session's keep-alive: its sender still streams, however still its picture.
  if (allowed && raop_conn_streaming(&conn->head) && KeepsSessionAlive(method, url))
    stream_traffic_heard(conn->head.remote_address, int(conn->head.remote_length));

  // The common headers go on every answer, a 401 included, and CSeq echoes the request's own
  // number.
  http_response_header(*response, "Server", "AirTunes/150.33");
  http_response_header(*response, "CSeq", cseq);
  http_response_header(*response, "Date", date);
  // reply stays null with length 0 when the handler wrote no body.
  http_response_end(*response, reply, reply_length);
  // The handler's reply buffer belongs to this function once the response has it.
  std::free(reply);
  logger_write(raop->log, LOGGER_DEBUG, "Handled request %s with URL %s", method, url ? url : "");
}

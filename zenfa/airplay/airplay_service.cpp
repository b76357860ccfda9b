/*
 * Runs the receiver's HTTP control service on three servers that share one callback set whose
 * opaque pointer is the service. airplay_init creates them, airplay_start binds mirror, alternate
 * and main in that order and unwinds on failure, airplay_stop and airplay_destroy undo this. Each
 * accepted connection becomes an airplay_conn in airplay_conn_open. Its requests pass through
 * airplay_conn_request to Route and the handlers, and airplay_conn_close frees it. Two
 * process-wide atomics are shared by every connection: the alternate-port toggle and the playback
 * rate.
 */
#include "zenfa/airplay/airplay_service.h"

#include "zenfa/airplay/airplay_playback.h"
#include "zenfa/airplay/dnssd.h"
#include "zenfa/airplay/http_request.h"
#include "zenfa/airplay/http_server.h"
#include "zenfa/airplay/logger.h"
#include "zenfa/airplay/netutils.h"
#include "zenfa/airplay/plist.h"
#include "zenfa/airplay/receiver_callbacks.h"
#include "win32/windows.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace {

// The content type of a pair-verify reply.
const char kOctetStream[] = "application/octet-stream";

// Process-wide: the alternate port flips at every start, so one reception's leftover
// connections never meet the next one's server; the rate is set by "/play" and "/rate"
// on any port and read by "/playback-info".
std::atomic<int> alt_port_toggle{0};
std::atomic<int32_t> playback_rate{0};

// One line for an end of a new connection: "_Local: 10.0.0.5" for IPv4, the sixteen bytes
// of an IPv6 address in eight hex groups without the underscore; nothing for other lengths.
void LogAddress(logger* log, const char* end, const unsigned char* a, int length) {
  if (length == 4) {
    logger_write(log, LOGGER_INFO, "_%s: %d.%d.%d.%d", end, a[0], a[1], a[2], a[3]);
  } else if (length == 16) {
    logger_write(log, LOGGER_INFO, "%s: %02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x", end,
                 a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12], a[13], a[14], a[15]);
  }
}

}  // namespace

// Owns the logger and the three servers; the callbacks are copied in by airplay_init.
struct airplay_service {
  receiver_callbacks callbacks;
  logger* log = nullptr;
  http_server* http_server_main = nullptr;    // kind 0, the given port
  http_server* http_server_mirror = nullptr;  // kind 1, 7100
  http_server* http_server_alt = nullptr;     // kind 2, 55556 or 55557
  unsigned char hwaddr[6] = {};
  int hwaddr_length = 0;
  // 64 characters and a NUL, matching the length check in airplay_start.
  char password[65] = {};
};

airplay_service* airplay_init(int max_connections, const receiver_callbacks* callbacks) {
  // Only the audio callbacks are required; each video callback is checked before it is called.
  if (!callbacks || !callbacks->audio_init || !callbacks->audio_data || !callbacks->audio_stop) return nullptr;
  // Balanced by net_cleanup in airplay_destroy, or right here when the allocation fails.
  if (net_startup() != 0) return nullptr;
  airplay_service* service = new (std::nothrow) airplay_service();
  if (!service) {
    net_cleanup();
    return nullptr;
  }
  service->callbacks = *callbacks;
  service->log = logger_create();
  // Its connections run no stream beyond the video the server sees them carry.
  http_server_callbacks serverCallbacks{service, &service->callbacks, &airplay_conn_open, &airplay_conn_request,
                                        &airplay_conn_close, nullptr};
  // Without a logger no server is created, so the check below fails init.
  if (service->log) {
    service->http_server_main = http_server_create(service->log, &serverCallbacks, max_connections, 0);
    service->http_server_mirror = http_server_create(service->log, &serverCallbacks, max_connections, 1);
    service->http_server_alt = http_server_create(service->log, &serverCallbacks, max_connections, 2);
  }
  if (!service->http_server_main || !service->http_server_mirror || !service->http_server_alt) {
    airplay_destroy(service);
    return nullptr;
  }
  return service;
}

int airplay_start(airplay_service* service, unsigned short* port, const unsigned char* hwaddr, int hwaddr_length,
                  const char* password) {
  // fetch_xor returns the old value, and XOR with 1 gives the new one. Starting from 0 it returns
  // 0, the new value is 1 and FIRST is used; the next start gives 0 and SECOND. The toggle flips
  // before the arguments are checked.
  const unsigned short alt = (alt_port_toggle.fetch_xor(1) ^ 1) ? AIRPLAY_ALT_PORT_FIRST : AIRPLAY_ALT_PORT_SECOND;
  if (!service || !port || hwaddr_length < 0 || hwaddr_length > 6 || (hwaddr_length > 0 && !hwaddr)) {
    return AIRPLAY_START_BAD_ARGUMENTS;
  }
  if (password && std::strlen(password) > 64) return AIRPLAY_START_BAD_ARGUMENTS;
  // hwaddr is null only when the length is 0 (checked above), so the self-copy then moves no
  // bytes.
  std::memcpy(service->hwaddr, hwaddr ? hwaddr : service->hwaddr, size_t(hwaddr_length));
  service->hwaddr_length = hwaddr_length;
  std::snprintf(service->password, sizeof service->password, "%s", password ? password : "");

  // 0 means the server already runs: that port is served.
  unsigned short mirror = AIRPLAY_MIRROR_PORT;
  // The failing server's port is the return value; nothing has started yet to unwind.
  if (http_server_start(service->http_server_mirror, &mirror) < 0) return AIRPLAY_MIRROR_PORT;
  unsigned short altPort = alt;
  if (http_server_start(service->http_server_alt, &altPort) < 0) {
    http_server_stop(service->http_server_mirror);
    return alt;
  }
  // Kept because http_server_start may write the bound port through `port`.
  const unsigned short requested = *port;
  // Servers already started are stopped in reverse order, so a failed start leaves none running.
  if (http_server_start(service->http_server_main, port) < 0) {
    http_server_stop(service->http_server_alt);
    http_server_stop(service->http_server_mirror);
    return requested;
  }
  return AIRPLAY_START_OK;
}

void airplay_stop(airplay_service* service) {
  if (!service) return;
  // Each stop wakes its server's thread, so one after the other costs no waiting.
  http_server_stop(service->http_server_main);
  http_server_stop(service->http_server_mirror);
  http_server_stop(service->http_server_alt);
}

void airplay_destroy(airplay_service* service) {
  if (!service) return;
  // The servers go before the logger they were created with.
  http_server_destroy(service->http_server_main);
  http_server_destroy(service->http_server_mirror);
  http_server_destroy(service->http_server_alt);
  logger_destroy(service->log);
  delete service;
  net_cleanup();
}

void airplay_set_log_level(airplay_service* service, int level) {
  if (service) logger_set_level(service->log, level);
}

void airplay_drop_connections(airplay_service* service) {
  if (!service) return;
  http_server_drop_connections(service->http_server_main);
  http_server_drop_connections(service->http_server_mirror);
  http_server_drop_connections(service->http_server_alt);
}

conn_head* airplay_conn_open(void* opaque, const unsigned char* local, int local_length, const unsigned char* remote,
                             int remote_length) {
  auto* service = static_cast<airplay_service*>(opaque);
  airplay_conn* conn = new (std::nothrow) airplay_conn();
  if (!conn) return nullptr;
  conn_head_init(&conn->head, CONN_TYPE_AIRPLAY, remote, remote_length);
  conn->service = service;
  // Addresses of any other length are not kept, and local_length keeps its default.
  if (local && (local_length == 4 || local_length == 16)) {
    std::memcpy(conn->local_address, local, size_t(local_length));
    conn->local_length = local_length;
  }
  LogAddress(service->log, "Local", local, local_length);
  LogAddress(service->log, "Remote", remote, remote_length);
  // Close and request cast this pointer straight back to airplay_conn.
  return &conn->head;
}

void airplay_conn_close(conn_head* head) {
  auto* conn = reinterpret_cast<airplay_conn*>(head);
  if (!conn) return;
  logger_end_repeated(conn->service->log, &conn->requests_logged.later, LOGGER_INFO, "Requests not logged");
  // Ended before the delete, so its state goes with the connection.
  pairing_end(&conn->pairing);  // its secrets never stay behind in freed memory
  delete conn;
}

namespace {

http_response* Reply(int code = 200, const char* message = "OK") { return http_response_create("HTTP/1.1", code, message); }

// A null body is passed as zero bytes.
http_response* PairVerify(airplay_conn* conn, http_request* request) {
  int length = 0;
  const char* body = http_request_body(request, &length);
  unsigned char reply[PAIRING_REPLY_SIZE];
  size_t replyLength = 0;
  const pairing_result result = pairing_verify(&conn->pairing, reinterpret_cast<const unsigned char*>(body),
                                               body ? size_t(length) : 0, reply, &replyLength);
  // Refused input gets an empty 400 and no pairing reply.
  if (result == PAIRING_REFUSED) {
    logger_write(conn->service->log, LOGGER_WARNING, "pair-verify refused: %d bytes or a key of small order", length);
    http_response* refused = Reply(400, "Bad Request");
    if (refused) http_response_end(refused, nullptr, 0);
    return refused;
  }
  http_response* response = Reply();
  if (!response) return nullptr;
  http_response_header(response, "Content-Type", kOctetStream);
  if (result == PAIRING_BAD_SIGNATURE) {
    // Only a hint to the sender: the connection stays open until it closes it.
    logger_write(conn->service->log, LOGGER_WARNING, "pair-verify: the sender's signature does not verify");
    // The reply is still sent with 200, only with this header added.
    http_response_header(response, "Connection", "close");
  }
  http_response_end(response, reinterpret_cast<const char*>(reply), int(replyLength));
  return response;
}

// A property list written as XML text, sent in its binary form.
void EndWithBinaryPlist(http_response* response, const std::string& xml) {
  plist_t root = nullptr;
  plist_from_xml(xml.data(), uint32_t(xml.size()), &root);
  char* bin = nullptr;
  uint32_t length = 0;
  if (root) plist_to_bin(root, &bin, &length);
  http_response_end(response, bin, bin ? int(length) : 0);
  plist_to_bin_free(bin);
  plist_free(root);
}

const char kPlistHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n<dict>\n";
const char kPlistTail[] = "</dict>\n</plist>\n";

void ServerInfo(http_response* response) {
  EndWithBinaryPlist(response, std::string(kPlistHead) +
                                   "<key>width</key><integer>1280</integer>\n"
                                   "<key>height</key><integer>720</integer>\n"
                                   "<key>version</key><string>110.92</string>\n" +
                                   kPlistTail);
}

// The callbacks give milliseconds, cut here to whole seconds; a missing callback reports 0. For
// example, a position of 12,345 ms at a non-zero rate is sent as 12 + 1 = 13.
void PlaybackInfo(airplay_conn* conn, http_response* response) {
  const receiver_callbacks& cb = conn->service->callbacks;
  const long duration = cb.video_duration ? cb.video_duration(&conn->head) / 1000 : 0;
  const int32_t rate = playback_rate.load();
  const long position = (cb.video_position ? cb.video_position(&conn->head) / 1000 : 0) + (rate != 0 ? 1 : 0);
  const std::string d = std::to_string(duration);
  // The same 0-to-duration range is sent as both the loaded and the seekable range.
  const std::string range = "<array><dict><key>duration</key><real>" + d +
                            "</real><key>start</key><real>0</real></dict></array>\n";
  EndWithBinaryPlist(response, std::string(kPlistHead) + "<key>duration</key><real>" + d + "</real>\n" +
                                   "<key>loadedTimeRanges</key>" + range +
                                   "<key>playbackBufferEmpty</key><true/>\n"
                                   "<key>playbackBufferFull</key><false/>\n"
                                   "<key>playbackLikelyToKeepUp</key><true/>\n"
                                   "<key>position</key><real>" +
                                   std::to_string(position) + "</real>\n" + "<key>rate</key><real>" +
                                   std::to_string(rate) + "</real>\n" + "<key>readyToPlay</key><true/>\n" +
                                   "<key>seekableTimeRanges</key>" + range + kPlistTail);
}

void DeviceInfo(http_response* response) {
  // Zeroed, so a field the lookup leaves unfilled is sent as an empty string.
  char id[DNSSD_DEVICE_ID_SIZE] = {};
  char pk[DNSSD_PUBLIC_KEY_TEXT_SIZE] = {};
  char name[DNSSD_NAME_SIZE] = {};
  dnssd_get_device_info(nullptr, id, pk, name);
  // nlohmann escapes quotes and control characters; bytes that are no UTF-8 become
  // U+FFFD instead of an exception on this server's thread. The members keep this order.
  const nlohmann::ordered_json info = {{"device_id", id}, {"pk", pk}, {"name", name}};
  const std::string text = info.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  http_response_end(response, text.data(), int(text.size()));
}

// False when the body was refused (logged).
bool Play(airplay_conn* conn, http_request* request) {
  const receiver_callbacks& cb = conn->service->callbacks;
  // Without a play callback, and for a body with no URL that was not refused, the sender still
  // gets an empty 200.
  if (!cb.video_play) return true;
  int length = 0;
  const char* body = http_request_body(request, &length);
  airplay_play_request play;
  if (!airplay_read_play(http_request_header(request, "Content-Type"), body, length, &play)) {
    if (!play.refusal) return true;
    logger_write(conn->service->log, LOGGER_ERR, "POST /play with %s: refused", play.refusal);
    return false;
  }
  cb.video_play(&conn->head, play.url.c_str(), play.start_seconds, play.start_ms);
  // Set only after a successful play, so "/playback-info" then reports a rate of 1.
  playback_rate = 1;
  return true;
}

// For example, "/scrub?position=12.7" routes as "/scrub", while the full uri goes to
// airplay_read_scrub, which skips its fixed prefix. Unknown routes get an empty 200.
http_response* Route(airplay_conn* conn, http_request* request, const std::string& method, const char* uri) {
  const receiver_callbacks& cb = conn->service->callbacks;
  // The path alone is compared: "/rated" is no "/rate", and a query never hides a route.
  const std::string path(uri, std::strcspn(uri, "?"));
  // Pair-verify builds its own response, so it returns before the default 200 is made.
  if (method == "POST" && path == "/pair-verify") return PairVerify(conn, request);
  // Owned here until it is handed back, so an exception on the way frees it.
  std::unique_ptr<http_response, decltype(&http_response_free)> owned(Reply(), &http_response_free);
  http_response* response = owned.get();
  if (!response) return nullptr;
  if (method == "GET" && path == "/server-info") {
    ServerInfo(response);
  } else if (method == "GET" && path == "/playback-info") {
    PlaybackInfo(conn, response);
  } else if (method == "GET" && path == "/device-info") {
    DeviceInfo(response);
  } else {
    if (method == "POST" && path == "/play") {
      if (!Play(conn, request)) {
        // reset frees the 200 and owns the 400 in its place.
        owned.reset(Reply(400, "Bad Request"));
        response = owned.get();
        if (!response) return nullptr;
      }
    } else if (method == "POST" && path == "/stop") {
      if (cb.video_stop) cb.video_stop(&conn->head);
    } else if (method == "POST" && path == "/scrub") {
      long position = 0;
      if (cb.video_seek && airplay_read_scrub(uri, &position)) cb.video_seek(&conn->head, position);
    } else if (method == "POST" && path == "/rate") {
      int rate = 0;
      if (airplay_read_rate(uri, &rate)) {
        // Stored even when no pause or resume callback is set. Rate 0 pauses and any other value
        // resumes.
        playback_rate = rate;
        if (rate != 0 && cb.video_resume) cb.video_resume(&conn->head);
        if (rate == 0 && cb.video_pause) cb.video_pause(&conn->head);
      }
    }
    http_response_end(response, nullptr, 0);
  }
  return owned.release();
}

}  // namespace

void airplay_conn_request(conn_head* head, http_request* request, http_response** response) {
  auto* conn = reinterpret_cast<airplay_conn*>(head);
  *response = nullptr;
  const char* clientName = http_request_header(request, "X-Apple-Client-Name");
  // Recorded on every request that carries the header.
  if (clientName) conn_head_set_client_name(&conn->head, clientName);
  const char* method = http_request_method(request) ? http_request_method(request) : "";
  const char* uri = http_request_uri(request) ? http_request_uri(request) : "";
  // A request only counted writes none of its lines, its handler's included.
  uint32_t held = 0;
  // held receives how many requests went unlogged since the last logged one; it is reported in
  // this request's line.
  logger_request_quiet quiet(!logger_request_due(&conn->requests_logged, &held));
  if (held)
    logger_write(conn->service->log, LOGGER_INFO, "Method: %s uri: %s (%u more requests not logged)", method, uri,
                 unsigned(held));
  else
    logger_write(conn->service->log, LOGGER_INFO, "Method: %s uri: %s", method, uri);
  // Route's owner frees its response during unwinding, and a fresh empty 500 is sent instead.
  try {
    *response = Route(conn, request, method, uri);
  } catch (const std::exception& e) {
    // Nothing a sender sends may end the server's thread.
    logger_write(conn->service->log, LOGGER_ERR, "%s %s failed: %s", method, uri, e.what());
    *response = Reply(500, "Internal Server Error");
    if (*response) http_response_end(*response, nullptr, 0);
  }
}

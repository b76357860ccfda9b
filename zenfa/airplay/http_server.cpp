// The connection server (see http_server.h).
#include "zenfa/airplay/http_server.h"

#include "zenfa/airplay/http_framing.h"
#include "zenfa/airplay/http_request.h"
#include "zenfa/airplay/logger.h"
#include "zenfa/airplay/netutils.h"
#include "zenfa/airplay/receiver_callbacks.h"
#include "zenfa/airplay/worker_stop.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>

namespace {

// How many 1 s time-outs a sender may stall inside a payload or an interleaved frame.
constexpr int kMaxStalls = 5;
// Pause after an accept that failed for want of descriptors, so the thread does not spin
// on a listening socket that stays readable.
constexpr DWORD kAcceptPauseMs = 100;
constexpr uint32_t kMaxCountedParseErrors = 50;
// Audio in a channel-2 frame follows a 16-byte header of its own.
constexpr uint32_t kAudioFrameHeader = 16;

}  // namespace

struct http_connection {
  http_server* server;
  uint32_t connected;
  SOCKET socket;
  conn_head* conn;
  uint32_t parse_errors;
  // Mirroring data or a codec configuration went to the sessions from this connection.
  uint32_t carried_video;
  mirror_reader mirror;      // kind 1
  request_reader requests;   // every other kind
};

struct http_server {
  logger* log = nullptr;
  http_server_callbacks callbacks{};
  int max_connections = 0;
  int connection_count = 0;  // the server thread's
  std::unique_ptr<http_connection[]> connections;
  int kind = 0;
  std::mutex lock;  // guards running and joined
  bool running = false;
  bool joined = true;
  std::atomic<bool> drop_requested{false};
  std::thread thread;
  SOCKET listen_socket = INVALID_SOCKET;
  // The thread's wake (net_wake_socket): a stop or a drop ends its wait at once. Made
  // before the thread starts, closed after it ended; woken only while running holds.
  SOCKET wake = INVALID_SOCKET;
  // The server thread's frame buffer (FRAME_BUFFER_SIZE bytes) while it runs.
  unsigned char* frame = nullptr;
};

namespace {

bool StillRunning(http_server* s) {
  std::lock_guard<std::mutex> guard(s->lock);
  return s->running;
}

// After a 1 s time-out inside a frame: whether to wait once more.
bool KeepWaiting(http_server* s, int* stalls) {
  return ++*stalls < kMaxStalls && StillRunning(s) && !s->drop_requested.load();
}

// Every connection ends a mirroring from its sender's address when it closes, except a
// request connection of the AirPlay service that carried no video: a sender's status
// query on 7000 must not end the picture it is showing.
bool EndsMirroring(const http_server* s, const http_connection* c) {
  return s->kind == 1 || c->conn->conn_type != CONN_TYPE_AIRPLAY || c->carried_video;
}

// Close steps: A and B log the close, C (logged = false) does the work.
void CloseConnection(http_server* s, http_connection* c, bool logged) {
  if (logged) logger_write(s->log, LOGGER_INFO, "Connection closed for socket %d", int(c->socket));
  if (EndsMirroring(s, c)) s->callbacks.receivers->mirroring_stop(c->conn);
  request_reader_clear(&c->requests);
  s->callbacks.conn_close(c->conn);
  shutdown(c->socket, SD_SEND);
  closesocket(c->socket);
  c->connected = 0;
  c->socket = INVALID_SOCKET;
  c->conn = nullptr;
  --s->connection_count;
}

void CloseAll(http_server* s, bool logged) {
  for (int i = 0; i < s->max_connections; ++i) {
    http_connection* c = &s->connections[i];
    if (!c->connected) continue;
    if (logged) logger_write(s->log, LOGGER_INFO, "Removing connection for socket %d", int(c->socket));
    CloseConnection(s, c, false);
  }
}

// Sends every byte unless the connection fails; false on failure.
bool SendAll(SOCKET socket, const char* bytes, int length) {
  for (int sent = 0; sent < length;) {
    int n = send(socket, bytes + sent, length - sent, 0);
    if (n <= 0) return false;
    sent += n;
  }
  return true;
}

// ---- request connections ----------------------------------------------------------------

int OnFrame(void* context, int channel, unsigned char* data, uint32_t length) {
  auto* c = static_cast<http_connection*>(context);
  const receiver_callbacks* receivers = c->server->callbacks.receivers;
  if (channel == 0) {
    c->carried_video = 1;
    receivers->mirroring_data(c->conn, data, int(length), 3, 0, c->socket);
  } else if (channel == 2 && length > kAudioFrameHeader && receivers->audio_data) {
    receivers->audio_data(c->conn, data + kAudioFrameHeader, int(length - kAudioFrameHeader), 0.0, 1);
  }
  c->parse_errors = 0;
  return REQUEST_GO_ON;
}

int OnRequest(void* context, http_request* request) {
  auto* c = static_cast<http_connection*>(context);
  http_server* s = c->server;
  http_response* response = nullptr;
  s->callbacks.conn_request(c->conn, request, &response);
  if (!response) {
    logger_write(s->log, LOGGER_INFO, "Didn't get response");
    return REQUEST_GO_ON;
  }
  int length = 0;
  const char* bytes = http_response_bytes(response, &length);
  if (!SendAll(c->socket, bytes, length)) logger_write(s->log, LOGGER_INFO, "Error in sending data");
  int answer = REQUEST_GO_ON;
  if (http_response_closes(response)) {
    logger_write(s->log, LOGGER_INFO, "Disconnecting on software request");
    answer = REQUEST_CLOSE;
  }
  http_response_free(response);
  return answer;
}

// A request that cannot be parsed will never be answered: tell the sender so, in its own
// protocol, instead of leaving the connection wedged.
void SendBadRequest(http_connection* c, http_request* request) {
  bool rtsp = c->conn->conn_type == CONN_TYPE_RAOP;
  http_response* response = http_response_create(rtsp ? "RTSP/1.0" : "HTTP/1.1", 400, "Bad Request");
  if (!response) return;
  if (const char* cseq = rtsp ? http_request_header_nocase(request, "CSeq") : nullptr)
    http_response_header(response, "CSeq", cseq);
  http_response_end(response, nullptr, 0);
  int length = 0;
  const char* bytes = http_response_bytes(response, &length);
  if (!SendAll(c->socket, bytes, length)) logger_write(c->server->log, LOGGER_INFO, "Error in sending data");
  http_response_free(response);
}

int OnParseError(void* context, http_request* request, const char* fragment, int length) {
  auto* c = static_cast<http_connection*>(context);
  http_server* s = c->server;
  uint32_t mode = c->conn->parse_mode;
  logger_write(s->log, LOGGER_INFO, "Error in parsing: %d, %s, %.*s, %d", int(c->conn->conn_type),
               http_request_error_name(request), length, fragment, int(mode));
  OutputDebugStringA(std::string(fragment, size_t(length)).c_str());
  if (mode == 1) {
    // RTSP methods (ANNOUNCE, DESCRIBE, ..., TEARDOWN) are not counted: audio frames
    // misread as text are what the count is for.
    if (fragment[0] != '\0' && std::strchr("ADEORTW", fragment[0])) return REQUEST_KEEP_FAILED;
    if (c->parse_errors++ == kMaxCountedParseErrors) return REQUEST_CLOSE;
    return REQUEST_KEEP_FAILED;
  }
  if (mode == 2) return REQUEST_START_FRESH;
  SendBadRequest(c, request);
  logger_write(s->log, LOGGER_INFO, "Connection closed for socket %d", int(c->socket));
  return REQUEST_CLOSE;
}

void ServeRequests(http_server* s, http_connection* c) {
  uint32_t wanted = 0;
  unsigned char* space = request_reader_space(&c->requests, &wanted);
  // The socket is readable: this takes what has arrived and does not wait for more.
  int n = recv(c->socket, reinterpret_cast<char*>(space), int(wanted), 0);
  if (n <= 0) {
    CloseConnection(s, c, true);
    return;
  }
  int result = request_reader_commit(&c->requests, uint32_t(n));
  // An interleaved frame is read whole before the next connection is served.
  int stalls = 0;
  while (result == 0 && request_reader_in_frame(&c->requests)) {
    space = request_reader_space(&c->requests, &wanted);
    n = recv_timeout_or_wake(c->socket, s->wake, reinterpret_cast<char*>(space), int(wanted));
    if (n > 0) {
      stalls = 0;
      result = request_reader_commit(&c->requests, uint32_t(n));
      continue;
    }
    if (n == 0 && KeepWaiting(s, &stalls)) continue;
    logger_write(s->log, LOGGER_INFO, "=================reader packet(close)================");
    CloseConnection(s, c, true);
    return;
  }
  if (result == REQUEST_READER_NO_MEMORY) {
    logger_write(s->log, LOGGER_ERR, "No memory for a request on socket %d", int(c->socket));
    CloseConnection(s, c, true);
  } else if (result != 0) {
    CloseConnection(s, c, false);
  } else if (request_reader_in_request(&c->requests)) {
    logger_write(s->log, LOGGER_DEBUG, "Request not complete, waiting for more data...");
  }
}

// ---- mirroring stream -------------------------------------------------------------------

void ServeMirror(http_server* s, http_connection* c) {
  const receiver_callbacks* receivers = s->callbacks.receivers;
  int stalls = 0;
  for (;;) {
    uint32_t wanted = 0;
    unsigned char* space = mirror_reader_space(&c->mirror, &wanted);
    int n = recv_timeout_or_wake(c->socket, s->wake, reinterpret_cast<char*>(space), int(wanted));
    if (n > 0) {
      stalls = 0;
      mirror_frame frame{};
      switch (mirror_reader_commit(&c->mirror, uint32_t(n), &frame)) {
        case MIRROR_MORE:
          continue;
        case MIRROR_FRAME:
          if (frame.type == 0) {
            c->carried_video = 1;
            receivers->mirroring_data(c->conn, frame.payload, int(frame.size), 0, 0, c->socket);
          } else if (frame.type == 1) {
            c->carried_video = 1;
            receivers->mirroring_play(c->conn, 0, 0, frame.payload, int(frame.size) + 1, 1, 0, c->socket);
          }
          return;
        case MIRROR_SKIPPED:
          return;
        default:
          logger_write(s->log, LOGGER_WARNING, "Mirroring frame larger than %d bytes on socket %d",
                       MIRROR_MAX_PAYLOAD, int(c->socket));
          CloseConnection(s, c, true);
          return;
      }
    }
    // A header must come at once; a payload may pause, for a while.
    if (!mirror_reader_in_payload(&c->mirror)) {
      CloseConnection(s, c, true);
      return;
    }
    if (n == 0 && KeepWaiting(s, &stalls)) continue;
    logger_write(s->log, LOGGER_DEBUG, "=================reader packet(close)================");
    CloseConnection(s, c, true);
    return;
  }
}

// ---- accepting --------------------------------------------------------------------------

// 0 ends the pass at once; 1 goes on.
int Accept(http_server* s) {
  sockaddr_storage remote{};
  int remoteLength = int(sizeof remote);
  SOCKET socket = accept(s->listen_socket, reinterpret_cast<sockaddr*>(&remote), &remoteLength);
  if (socket == INVALID_SOCKET) {
    // A failed accept (a client gone before it was taken, descriptors used up) must not
    // end the server: every later sender would find the port dead.
    int error = WSAGetLastError();
    logger_write(s->log, LOGGER_ERR, "Error accepting connection: %d", error);
    if (error == WSAEMFILE || error == WSAENOBUFS) Sleep(kAcceptPauseMs);
    return 1;
  }
  sockaddr_storage local{};
  int localLength = int(sizeof local);
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &localLength) == SOCKET_ERROR) {
    logger_write(s->log, LOGGER_INFO, "@@ Accepted %s client on socket %d", "IPv4", int(socket));
    closesocket(socket);
    return 0;
  }
  logger_write(s->log, LOGGER_INFO, "Accepted %s client on socket %d", "IPv4", int(socket));
  http_connection* slot = nullptr;
  for (int i = 0; i < s->max_connections && !slot; ++i) {
    if (!s->connections[i].connected) slot = &s->connections[i];
  }
  if (!slot) {
    logger_write(s->log, LOGGER_INFO, "Max connections reached");
    shutdown(socket, SD_BOTH);
    closesocket(socket);
    return 1;
  }
  int localBytes = 0, remoteBytes = 0;
  const unsigned char* localAddress = net_address_bytes(reinterpret_cast<sockaddr*>(&local), &localBytes);
  const unsigned char* remoteAddress = net_address_bytes(reinterpret_cast<sockaddr*>(&remote), &remoteBytes);
  conn_head* conn = s->callbacks.conn_open(s->callbacks.opaque, localAddress, localBytes, remoteAddress, remoteBytes);
  if (!conn) {
    logger_write(s->log, LOGGER_INFO, "Connection REJECT");
    shutdown(socket, SD_BOTH);
    closesocket(socket);
    return 1;
  }
  std::memset(slot, 0, sizeof *slot);
  slot->server = s;
  slot->connected = 1;
  slot->socket = socket;
  slot->conn = conn;
  mirror_reader_init(&slot->mirror, s->frame);
  request_reader_sink sink{slot, OnFrame, OnRequest, OnParseError};
  request_reader_init(&slot->requests, &sink, s->frame);
  ++s->connection_count;
  return 1;
}

// ---- the thread -------------------------------------------------------------------------

void ServerThread(http_server* s) {
  std::unique_ptr<unsigned char[]> frame(new (std::nothrow) unsigned char[FRAME_BUFFER_SIZE]);
  s->frame = frame.get();
  if (!frame) logger_write(s->log, LOGGER_ERR, "No memory for the frame buffer");
  while (frame && StillRunning(s)) {
    if (s->drop_requested.exchange(false)) {
      CloseAll(s, false);
      continue;
    }
    fd_set readSet;
    FD_ZERO(&readSet);
    // First, so that it always fits in the set.
    if (s->wake != INVALID_SOCKET) FD_SET(s->wake, &readSet);
    if (s->connection_count < s->max_connections) FD_SET(s->listen_socket, &readSet);
    for (int i = 0; i < s->max_connections; ++i) {
      if (s->connections[i].connected) FD_SET(s->connections[i].socket, &readSet);
    }
    timeval timeout{1, 5000};
    int ready = select(0, &readSet, nullptr, nullptr, &timeout);
    if (ready == 0) continue;
    if (ready < 0) {
      logger_write(s->log, LOGGER_INFO, "Error in select");
      break;
    }
    // A stop or a drop: seen at the top of the next pass, before a sender's data could
    // hold the thread inside a frame (what is ready stays ready for the pass after).
    if (s->wake != INVALID_SOCKET && FD_ISSET(s->wake, &readSet)) {
      net_wake_take(s->wake);
      continue;
    }
    if (FD_ISSET(s->listen_socket, &readSet) && Accept(s) == 0) continue;
    for (int i = 0; i < s->max_connections; ++i) {
      http_connection* c = &s->connections[i];
      if (!c->connected || !FD_ISSET(c->socket, &readSet)) continue;
      if (s->kind == 1) {
        ServeMirror(s, c);
      } else {
        ServeRequests(s, c);
      }
    }
  }
  CloseAll(s, true);
  closesocket(s->listen_socket);
  s->listen_socket = INVALID_SOCKET;
  logger_write(s->log, LOGGER_INFO, "Exiting HTTP thread");
  s->frame = nullptr;
}

void CloseWake(http_server* s) {
  if (s->wake != INVALID_SOCKET) closesocket(s->wake);
  s->wake = INVALID_SOCKET;
}

}  // namespace

http_server* http_server_create(logger* log, const http_server_callbacks* callbacks, int max_connections, int kind) {
  if (!callbacks || max_connections < 1) return nullptr;
  auto* s = new (std::nothrow) http_server();
  if (!s) return nullptr;
  s->connections.reset(new (std::nothrow) http_connection[size_t(max_connections)]());
  if (!s->connections) {
    delete s;
    return nullptr;
  }
  s->log = log;
  s->callbacks = *callbacks;
  s->max_connections = max_connections;
  s->kind = kind;
  return s;
}

void http_server_destroy(http_server* server) {
  if (!server) return;
  http_server_stop(server);
  delete server;
}

int http_server_start(http_server* server, unsigned short* port) {
  {
    std::lock_guard<std::mutex> guard(server->lock);
    if (server->running || !server->joined) return 0;
  }
  SOCKET listener = net_bind_socket(port, 0, 0);
  if (listener == INVALID_SOCKET) {
    logger_write(server->log, LOGGER_ERR, "Error initialising socket %d", WSAGetLastError());
    return -1;
  }
  if (listen(listener, 5) == SOCKET_ERROR) {
    logger_write(server->log, LOGGER_ERR, "Error listening to IPv4 socket");
    closesocket(listener);
    return -2;
  }
  logger_write(server->log, LOGGER_INFO, "Initialized server socket(s)");
  server->listen_socket = listener;
  server->wake = net_wake_socket();
  if (server->wake == INVALID_SOCKET)
    logger_write(server->log, LOGGER_WARNING, "No wake socket (%d): a stop waits for the server's 1 s time-out",
                 WSAGetLastError());
  server->drop_requested = false;
  std::lock_guard<std::mutex> guard(server->lock);
  server->running = true;
  server->joined = false;
  try {
    server->thread = std::thread(ServerThread, server);
  } catch (const std::system_error&) {
    logger_write(server->log, LOGGER_ERR, "Error starting the server thread");
    server->running = false;
    server->joined = true;
    closesocket(listener);
    server->listen_socket = INVALID_SOCKET;
    CloseWake(server);
    return -1;
  }
  return 1;
}

void http_server_stop(http_server* server) {
  if (!server) return;
  worker_stop(
      server->lock, server->running, server->joined, server->thread, [server] { net_wake(server->wake); },
      [server] { CloseWake(server); });
}

int http_server_is_running(http_server* server) {
  if (!server) return 0;
  std::lock_guard<std::mutex> guard(server->lock);
  return server->running || !server->joined;
}

void http_server_drop_connections(http_server* server) {
  if (!server) return;
  server->drop_requested = true;
  // Under the lock: a stop closes the wake only after it cleared running.
  std::lock_guard<std::mutex> guard(server->lock);
  if (server->running) net_wake(server->wake);
}

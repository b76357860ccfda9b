// The connection server (see http_server.h).
#include "zenfa/airplay/http_server.h"

#include "zenfa/airplay/http_framing.h"
#include "zenfa/airplay/http_request.h"
#include "zenfa/airplay/logger.h"
#include "zenfa/airplay/netutils.h"
#include "zenfa/airplay/receiver_callbacks.h"
#include "zenfa/airplay/stream_traffic.h"
#include "zenfa/airplay/worker_stop.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>

namespace {

// The longest wait of a pass: a thread without its wake socket sees a stop this late.
constexpr ULONGLONG kWaitMs = 1005;
// Pause after an accept that failed for want of descriptors, so the thread does not spin
// on a listening socket that stays readable.
constexpr DWORD kAcceptPauseMs = 100;
constexpr uint32_t kMaxCountedParseErrors = 50;
// Audio in a channel-2 frame follows a 16-byte header of its own.
constexpr uint32_t kAudioFrameHeader = 16;
// How long a connection closed by the server while its peer still sends is read and
// dropped after its last reply (see Linger).
constexpr ULONGLONG kLingerMs = 1000;
// Bytes read from one connection in one pass before the others get their turn: a sender
// that never pauses must not keep the thread to itself.
constexpr size_t kPassBytes = MIRROR_HEADER_SIZE + MIRROR_MAX_PAYLOAD;
// The same for a request connection: its largest piece is an interleaved frame, and each
// request in a pass is served in it (a sender that sends requests back to back would hold
// the thread for thousands of them).
constexpr size_t kRequestPassBytes = INTERLEAVED_GAP + INTERLEAVED_MAX_DATA;

ULONGLONG Now() { return GetTickCount64(); }

}  // namespace

struct http_connection {
  http_server* server = nullptr;
  uint32_t connected = 0;
  SOCKET socket = INVALID_SOCKET;
  conn_head* conn = nullptr;
  uint32_t parse_errors = 0;
  // Mirroring data or a codec configuration went to the sessions from this connection.
  uint32_t carried_video = 0;
  // The sessions took a frame of this connection as its sender's stream's (it parsed, its
  // AAC decoded): the connection belongs to that stream. A frame they refused (empty,
  // broken) makes it belong to none.
  bool streamed = false;
  // The peer's address bytes (4 or 16), for the slots one address holds.
  unsigned char remote[16] = {};
  int remote_length = 0;
  // A request or frame was completed: the connection is no longer a new one.
  bool served = false;
  ULONGLONG opened = 0;  // when it was accepted
  ULONGLONG heard = 0;   // when its last bytes came (line ends between requests aside)
  // The frame being read: when its first byte came and by when it must be whole (both 0
  // while none is begun).
  ULONGLONG frame_started = 0;
  ULONGLONG frame_deadline = 0;
  // Reply bytes the socket has not taken yet, and by when it must have.
  std::string output;
  size_t output_sent = 0;
  ULONGLONG output_deadline = 0;
  // Close once the output is out (a reply that ends the connection, a 400).
  bool close_after_output = false;
  // The output is out and the sending side shut: what still comes is dropped until the
  // peer closes or the time is up.
  bool lingering = false;
  ULONGLONG linger_deadline = 0;
  mirror_reader mirror{};     // kind 1
  request_reader requests{};  // every other kind
  // A request that comes a few bytes at a time would write a line for every read.
  logger_repeated incomplete_lines;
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
};

namespace {

bool StillRunning(http_server* s) {
  std::lock_guard<std::mutex> guard(s->lock);
  return s->running;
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
  logger_end_repeated(s->log, &c->incomplete_lines, LOGGER_DEBUG, "Incomplete requests waited for");
  if (EndsMirroring(s, c)) s->callbacks.receivers->mirroring_stop(c->conn);
  request_reader_clear(&c->requests);
  mirror_reader_clear(&c->mirror);
  s->callbacks.conn_close(c->conn);
  shutdown(c->socket, SD_SEND);
  closesocket(c->socket);
  *c = http_connection{};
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

// What serving a readable connection came to.
enum Served {
  kClosed,   // the connection was closed
  kDrained,  // everything that had arrived was read
  kPaused,   // reading stopped: replies wait to be taken, or this pass's share was read
};

// A read that found nothing: the peer has sent nothing more for now.
bool WouldBlock(int n) { return n == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK; }

// ---- sending ----------------------------------------------------------------------------

// Queues reply bytes; the time the peer has to take them runs from the first.
void QueueOutput(http_connection* c, const char* bytes, int length) {
  if (length <= 0) return;
  if (c->output.size() == c->output_sent) {
    c->output.clear();
    c->output_sent = 0;
    c->output_deadline = Now() + HTTP_SERVER_SEND_MS;
  }
  c->output.append(bytes, size_t(length));
}

bool OutputPending(const http_connection* c) { return c->output_sent < c->output.size(); }

// A connection to close after its last reply: closed at once, bytes the peer still sends
// (the rest of a request cut short by a 400) would make the system reset the connection,
// and a reset destroys the reply in the peer's receive buffer before it is read. Whether
// more is on its way cannot be told from what has arrived, so the sending side is shut
// and what still comes is read and dropped until the peer closes, for at most kLingerMs.
// Always true: the connection stays until then.
bool Linger(http_server*, http_connection* c) {
  shutdown(c->socket, SD_SEND);
  c->lingering = true;
  c->linger_deadline = Now() + kLingerMs;
  return true;
}

// Sends what the socket takes without waiting. false when the send failed and the
// connection was closed; a connection to close after its output lingers once it is out.
bool Flush(http_server* s, http_connection* c) {
  while (OutputPending(c)) {
    const size_t left = std::min<size_t>(c->output.size() - c->output_sent, 1 << 30);
    int n = send(c->socket, c->output.data() + c->output_sent, int(left), 0);
    if (n > 0) {
      c->output_sent += size_t(n);
      continue;
    }
    if (n == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) return true;
    logger_write(s->log, LOGGER_INFO, "Error in sending data");
    CloseConnection(s, c, true);
    return false;
  }
  c->output.clear();
  c->output_sent = 0;
  c->output_deadline = 0;
  if (c->close_after_output) return Linger(s, c);
  return true;
}

// Reads and drops what a lingering connection's peer still sends; closes it at the end
// of the stream.
Served Drop(http_server* s, http_connection* c) {
  char scratch[16384];
  for (;;) {
    int n = recv(c->socket, scratch, int(sizeof scratch), 0);
    if (WouldBlock(n)) return kDrained;
    if (n <= 0) {
      CloseConnection(s, c, false);
      return kClosed;
    }
  }
}

// ---- request connections ----------------------------------------------------------------

// Hands a frame to the sessions; the connection belongs to its sender's stream once they
// took one as that stream's.
template <typename Hand>
void HandFrame(http_connection* c, Hand hand) {
  const uint64_t before = stream_traffic_heard_here();
  hand();
  if (stream_traffic_heard_here() != before) c->streamed = true;
}

int OnFrame(void* context, int channel, unsigned char* data, uint32_t length) {
  auto* c = static_cast<http_connection*>(context);
  const receiver_callbacks* receivers = c->server->callbacks.receivers;
  c->served = true;
  c->frame_started = 0;
  c->frame_deadline = 0;
  if (channel == 0) {
    c->carried_video = 1;
    HandFrame(c, [&] { receivers->mirroring_data(c->conn, data, int(length), 3, 0, c->socket); });
  } else if (channel == 2 && length > kAudioFrameHeader && receivers->audio_data) {
    HandFrame(c, [&] {
      receivers->audio_data(c->conn, data + kAudioFrameHeader, int(length - kAudioFrameHeader), 0.0, 1);
    });
  }
  c->parse_errors = 0;
  return REQUEST_GO_ON;
}

int OnRequest(void* context, http_request* request) {
  auto* c = static_cast<http_connection*>(context);
  http_server* s = c->server;
  c->served = true;
  http_response* response = nullptr;
  s->callbacks.conn_request(c->conn, request, &response);
  if (!response) {
    logger_write(s->log, LOGGER_INFO, "Didn't get response");
    return REQUEST_GO_ON;
  }
  int length = 0;
  const char* bytes = http_response_bytes(response, &length);
  QueueOutput(c, bytes, length);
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
void QueueBadRequest(http_connection* c, http_request* request) {
  bool rtsp = c->conn->conn_type == CONN_TYPE_RAOP;
  http_response* response = http_response_create(rtsp ? "RTSP/1.0" : "HTTP/1.1", 400, "Bad Request");
  if (!response) return;
  if (const char* cseq = rtsp ? http_request_header_nocase(request, "CSeq") : nullptr)
    http_response_header(response, "CSeq", cseq);
  http_response_end(response, nullptr, 0);
  int length = 0;
  const char* bytes = http_response_bytes(response, &length);
  QueueOutput(c, bytes, length);
  http_response_free(response);
}

int OnParseError(void* context, http_request* request, const char* fragment, int length) {
  auto* c = static_cast<http_connection*>(context);
  http_server* s = c->server;
  uint32_t mode = c->conn->parse_mode;
  logger_write(s->log, LOGGER_INFO, "Error in parsing: %d, %s, %.*s, %d", int(c->conn->conn_type),
               http_request_error_name(request), length, fragment, int(mode));
  OutputDebugStringA(std::string(fragment, size_t(length)).c_str());
  // No sender's request breaks the request object's limits: whatever the mode, it is
  // answered and closed, not read on as audio misread as text.
  if (http_request_too_many_headers(request)) mode = 0;
  if (mode == 1) {
    // RTSP methods (ANNOUNCE, DESCRIBE, ..., TEARDOWN) are not counted: audio frames
    // misread as text are what the count is for.
    if (fragment[0] != '\0' && std::strchr("ADEORTW", fragment[0])) return REQUEST_KEEP_FAILED;
    if (c->parse_errors++ == kMaxCountedParseErrors) return REQUEST_CLOSE;
    return REQUEST_KEEP_FAILED;
  }
  if (mode == 2) return REQUEST_START_FRESH;
  QueueBadRequest(c, request);
  logger_write(s->log, LOGGER_INFO, "Connection closed for socket %d", int(c->socket));
  return REQUEST_CLOSE;
}

// Only line ends, which the reader skips between requests: a sender that sends nothing
// else says nothing, and keeps no silent slot from being freed.
bool OnlyLineEnds(const unsigned char* bytes, int length) {
  for (int i = 0; i < length; ++i)
    if (bytes[i] != '\r' && bytes[i] != '\n') return false;
  return true;
}

Served ServeRequests(http_server* s, http_connection* c) {
  for (size_t taken = 0;;) {
    uint32_t wanted = 0;
    unsigned char* space = request_reader_space(&c->requests, &wanted);
    int n = recv(c->socket, reinterpret_cast<char*>(space), int(wanted), 0);
    if (WouldBlock(n)) break;
    if (n <= 0) {
      if (request_reader_in_frame(&c->requests))
        logger_write(s->log, LOGGER_INFO, "=================reader packet(close)================");
      CloseConnection(s, c, true);
      return kClosed;
    }
    const ULONGLONG now = Now();
    const bool between = !request_reader_in_frame(&c->requests) && !request_reader_in_request(&c->requests);
    if (!between || !OnlyLineEnds(space, n)) c->heard = now;
    int result = request_reader_commit(&c->requests, uint32_t(n));
    if (!request_reader_in_frame(&c->requests)) {
      c->frame_started = 0;
      c->frame_deadline = 0;
    } else if (!c->frame_started) {
      c->frame_started = now;
      c->frame_deadline = now + HTTP_SERVER_FRAME_MS;
    }
    if (result == REQUEST_READER_NO_MEMORY) {
      logger_write(s->log, LOGGER_ERR, "No memory for a request on socket %d", int(c->socket));
      CloseConnection(s, c, true);
      return kClosed;
    }
    if (result != 0) {
      // Stop reading; what was queued goes out first (a reply asking for the close, a 400).
      c->close_after_output = true;
      if (!Flush(s, c)) return kClosed;
      return c->lingering ? kDrained : kPaused;
    }
    if (OutputPending(c)) {
      if (!Flush(s, c)) return kClosed;
      // A peer that does not take its replies gets nothing more read until it does.
      if (OutputPending(c)) return kPaused;
    }
    taken += size_t(n);
    if (uint32_t(n) < wanted) break;  // a short read: nothing more had arrived
    if (taken >= kRequestPassBytes) return kPaused;
  }
  if (request_reader_in_request(&c->requests))
    logger_write_repeated(s->log, &c->incomplete_lines, LOGGER_DEBUG, "Request not complete, waiting for more data...");
  return kDrained;
}

// ---- mirroring stream -------------------------------------------------------------------

// The time a frame of this payload may take from its first byte.
ULONGLONG FrameAllowance(uint32_t payload) {
  return std::max<ULONGLONG>(HTTP_SERVER_FRAME_MS, ULONGLONG(payload) * 1000 / HTTP_SERVER_MIN_FRAME_RATE);
}

Served ServeMirror(http_server* s, http_connection* c) {
  const receiver_callbacks* receivers = s->callbacks.receivers;
  for (size_t taken = 0;;) {
    uint32_t wanted = 0;
    unsigned char* space = mirror_reader_space(&c->mirror, &wanted);
    int n = recv(c->socket, reinterpret_cast<char*>(space), int(wanted), 0);
    if (WouldBlock(n)) return kDrained;
    if (n <= 0) {
      if (mirror_reader_in_payload(&c->mirror))
        logger_write(s->log, LOGGER_DEBUG, "=================reader packet(close)================");
      CloseConnection(s, c, true);
      return kClosed;
    }
    const ULONGLONG now = Now();
    c->heard = now;
    if (!mirror_reader_in_frame(&c->mirror)) c->frame_started = now;
    mirror_frame frame{};
    switch (mirror_reader_commit(&c->mirror, uint32_t(n), &frame)) {
      case MIRROR_MORE:
        // A header must come at once; a payload may pause, for a while.
        c->frame_deadline = c->frame_started + (mirror_reader_in_payload(&c->mirror)
                                                    ? FrameAllowance(c->mirror.payload_size)
                                                    : ULONGLONG(HTTP_SERVER_HEADER_MS));
        break;
      case MIRROR_FRAME:
        c->served = true;
        c->frame_started = 0;
        c->frame_deadline = 0;
        if (frame.type == 0) {
          c->carried_video = 1;
          HandFrame(c, [&] { receivers->mirroring_data(c->conn, frame.payload, int(frame.size), 0, 0, c->socket); });
        } else if (frame.type == 1) {
          c->carried_video = 1;
          HandFrame(c, [&] {
            receivers->mirroring_play(c->conn, 0, 0, frame.payload, int(frame.size) + 1, 1, 0, c->socket);
          });
        } else if (c->streamed) {
          // A frame of another type that arrived whole on a stream whose configuration or
          // pictures parsed, as a sender sends between pictures: its sender still streams,
          // whatever the sessions make of it. On a connection that carried no stream it
          // proves nothing.
          stream_traffic_heard(c->remote, c->remote_length);
        }
        break;
      case MIRROR_SKIPPED:
        c->served = true;
        c->frame_started = 0;
        c->frame_deadline = 0;
        break;
      case MIRROR_NO_MEMORY:
        logger_write(s->log, LOGGER_ERR, "No memory for a mirroring frame on socket %d", int(c->socket));
        CloseConnection(s, c, true);
        return kClosed;
      default:
        logger_write(s->log, LOGGER_WARNING, "Mirroring frame larger than %d bytes on socket %d",
                     MIRROR_MAX_PAYLOAD, int(c->socket));
        CloseConnection(s, c, true);
        return kClosed;
    }
    taken += size_t(n);
    if (uint32_t(n) < wanted) return kDrained;  // a short read: nothing more had arrived
    if (taken >= kPassBytes) return kPaused;
  }
}

// ---- time limits ------------------------------------------------------------------------

// A new connection has HTTP_SERVER_FIRST_REQUEST_MS for its first request or frame, but
// once a mirroring header has announced a payload, that frame's own allowance rules: a
// first frame of 4 MiB at the slowest rate allowed takes 16 s.
bool FirstRequestLimitRules(const http_connection* c) {
  return !c->served && !mirror_reader_in_payload(&c->mirror);
}

// The earliest moment one of the connection's limits runs out (0: none runs).
ULONGLONG NextDeadline(const http_connection* c) {
  ULONGLONG next = 0;
  auto consider = [&next](ULONGLONG at) {
    if (at && (!next || at < next)) next = at;
  };
  if (c->lingering) return c->linger_deadline;
  consider(c->frame_deadline);
  if (FirstRequestLimitRules(c)) consider(c->opened + HTTP_SERVER_FIRST_REQUEST_MS);
  if (OutputPending(c)) consider(c->output_deadline);
  return next;
}

// Closes the connection, with a line saying why, when one of its limits has run out;
// true when it did.
bool CloseIfOverdue(http_server* s, http_connection* c, ULONGLONG now) {
  if (c->lingering) {
    if (now < c->linger_deadline) return false;
    CloseConnection(s, c, false);
    return true;
  }
  if (OutputPending(c) && now >= c->output_deadline) {
    logger_write(s->log, LOGGER_WARNING, "Socket %d did not take its reply within %d ms", int(c->socket),
                 HTTP_SERVER_SEND_MS);
  } else if (c->frame_deadline && now >= c->frame_deadline) {
    logger_write(s->log, LOGGER_WARNING, "Socket %d left a frame unfinished %llu ms after its first byte",
                 int(c->socket), static_cast<unsigned long long>(now - c->frame_started));
  } else if (FirstRequestLimitRules(c) && now >= c->opened + HTTP_SERVER_FIRST_REQUEST_MS) {
    logger_write(s->log, LOGGER_WARNING, "Socket %d sent no whole request within %d ms", int(c->socket),
                 HTTP_SERVER_FIRST_REQUEST_MS);
  } else {
    return false;
  }
  CloseConnection(s, c, true);
  return true;
}

// ---- accepting --------------------------------------------------------------------------

bool SameAddress(const http_connection* a, const unsigned char* address, int length) {
  return a->remote_length == length && std::memcmp(a->remote, address, size_t(length)) == 0;
}

// The one silent longest of the address that holds more than half of the slots; null
// when no address does.
http_connection* CrowdingAddressSlot(http_server* s) {
  for (int i = 0; i < s->max_connections; ++i) {
    const http_connection* a = &s->connections[i];
    if (!a->connected) continue;
    int held = 0;
    http_connection* silent = nullptr;
    for (int j = 0; j < s->max_connections; ++j) {
      http_connection* b = &s->connections[j];
      if (!b->connected || !SameAddress(b, a->remote, a->remote_length)) continue;
      ++held;
      if (!silent || b->heard < silent->heard) silent = b;
    }
    if (held * 2 > s->max_connections) return silent;
  }
  return nullptr;
}

// A connection runs a stream while it belongs to one (the sessions took video or audio it
// carried as its sender's stream's, or the owner knows it set one up: an audio receiver,
// a mirroring session) and its sender's streams carry traffic the receiver accepts. A
// claim alone (a SETUP with nothing after it, an empty or broken frame) proves nothing,
// also while the sender's traffic flows elsewhere, and a sender gone from the network
// without closing stops streaming STREAM_TRAFFIC_MS after its last packet: from then on
// its connections are judged as any silent one.
bool RunsStream(const http_server* s, const http_connection* c) {
  const bool belongs = c->streamed || (s->callbacks.conn_streaming && s->callbacks.conn_streaming(c->conn));
  return belongs && stream_traffic_flows(c->remote, c->remote_length);
}

// Whether closing this connection would end a stream: its own, or, since the close ends
// the mirroring of its whole sender, one that another connection of its address runs (a
// tablet that mirrors may keep a quiet second connection on the same port).
bool EndsAStream(const http_server* s, const http_connection* c) {
  if (RunsStream(s, c)) return true;
  if (!EndsMirroring(s, c)) return false;
  for (int i = 0; i < s->max_connections; ++i) {
    const http_connection* b = &s->connections[i];
    if (b != c && b->connected && SameAddress(b, c->remote, c->remote_length) && RunsStream(s, b)) return true;
  }
  return false;
}

// The connection silent longest among those that run no stream; null when every one runs
// a stream.
http_connection* SilentLongestStreamless(http_server* s) {
  http_connection* silent = nullptr;
  for (int i = 0; i < s->max_connections; ++i) {
    http_connection* c = &s->connections[i];
    if (c->connected && (!silent || c->heard < silent->heard) && !EndsAStream(s, c)) silent = c;
  }
  return silent;
}

// Why a slot is freed for a newcomer.
enum FreedFor { kNotFreed, kCrowdingAddress, kSilence };

// The connection to close for a newcomer while every slot is taken (see http_server.h);
// null when none may be (the newcomer then waits in the backlog).
http_connection* SlotToFree(http_server* s, ULONGLONG now, FreedFor* why = nullptr) {
  if (http_connection* c = CrowdingAddressSlot(s)) {
    if (why) *why = kCrowdingAddress;
    return c;
  }
  // A tablet that sleeps or leaves the network without closing must not hold its slot for
  // as long as reception runs.
  http_connection* c = SilentLongestStreamless(s);
  if (c && now >= c->heard + HTTP_SERVER_SILENCE_MS) {
    if (why) *why = kSilence;
    return c;
  }
  return nullptr;
}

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
  // The thread never waits on one peer: every read and send returns at once.
  u_long nonBlocking = 1;
  if (ioctlsocket(socket, FIONBIO, &nonBlocking) == SOCKET_ERROR) {
    logger_write(s->log, LOGGER_ERR, "Socket %d cannot be made non-blocking: %d", int(socket), WSAGetLastError());
    closesocket(socket);
    return 1;
  }
  http_connection* slot = nullptr;
  for (int i = 0; i < s->max_connections && !slot; ++i) {
    if (!s->connections[i].connected) slot = &s->connections[i];
  }
  FreedFor why = kNotFreed;
  http_connection* evicted = slot ? nullptr : SlotToFree(s, Now(), &why);
  if (!slot && !evicted) {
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
  if (evicted) {
    // A sender that dropped off the network and came back must not be locked out by its
    // own dead connections, nor may one host keep the others out.
    if (why == kCrowdingAddress)
      logger_write(s->log, LOGGER_WARNING, "Closing socket %d, silent longest of an address holding most connections",
                   int(evicted->socket));
    else
      logger_write(s->log, LOGGER_WARNING, "Closing socket %d, silent %llu ms and running no stream, for a newcomer",
                   int(evicted->socket), static_cast<unsigned long long>(Now() - evicted->heard));
    CloseConnection(s, evicted, true);
    slot = evicted;
  }
  *slot = http_connection{};
  slot->server = s;
  slot->connected = 1;
  slot->socket = socket;
  slot->conn = conn;
  if (remoteAddress && remoteBytes > 0 && remoteBytes <= int(sizeof slot->remote)) {
    std::memcpy(slot->remote, remoteAddress, size_t(remoteBytes));
    slot->remote_length = remoteBytes;
  }
  slot->opened = slot->heard = Now();
  mirror_reader_init(&slot->mirror);
  request_reader_sink sink{slot, OnFrame, OnRequest, OnParseError};
  request_reader_init(&slot->requests, &sink);
  ++s->connection_count;
  return 1;
}

// ---- the thread -------------------------------------------------------------------------

void ServerThread(http_server* s) {
  while (StillRunning(s)) {
    if (s->drop_requested.exchange(false)) {
      CloseAll(s, false);
      continue;
    }
    fd_set readSet, writeSet;
    FD_ZERO(&readSet);
    FD_ZERO(&writeSet);
    // First, so that it always fits in the set.
    if (s->wake != INVALID_SOCKET) FD_SET(s->wake, &readSet);
    ULONGLONG now = Now();
    ULONGLONG wait = kWaitMs;
    // A full server leaves newcomers in the backlog until a slot may be freed for them;
    // its wait ends when the silent longest connection without a stream reaches the bound.
    if (s->connection_count < s->max_connections || SlotToFree(s, now)) {
      FD_SET(s->listen_socket, &readSet);
    } else if (const http_connection* silent = SilentLongestStreamless(s)) {
      wait = std::min(wait, silent->heard + HTTP_SERVER_SILENCE_MS - now);
    }
    for (int i = 0; i < s->max_connections; ++i) {
      const http_connection* c = &s->connections[i];
      if (!c->connected) continue;
      if (OutputPending(c)) {
        FD_SET(c->socket, &writeSet);
      } else {
        FD_SET(c->socket, &readSet);
      }
      if (ULONGLONG at = NextDeadline(c)) wait = std::min(wait, at > now ? at - now : 0);
    }
    timeval timeout{long(wait / 1000), long(wait % 1000) * 1000};
    int ready = select(0, &readSet, &writeSet, nullptr, &timeout);
    if (ready < 0) {
      logger_write(s->log, LOGGER_INFO, "Error in select");
      break;
    }
    // A stop or a drop: seen at the top of the next pass (what is ready stays ready for
    // the pass after).
    if (s->wake != INVALID_SOCKET && FD_ISSET(s->wake, &readSet)) {
      net_wake_take(s->wake);
      continue;
    }
    if (FD_ISSET(s->listen_socket, &readSet) && Accept(s) == 0) continue;
    for (int i = 0; i < s->max_connections; ++i) {
      http_connection* c = &s->connections[i];
      if (!c->connected) continue;
      if (FD_ISSET(c->socket, &writeSet)) {
        if (!Flush(s, c)) continue;
        // Replies taken: reading goes on in the next pass.
      } else if (FD_ISSET(c->socket, &readSet)) {
        Served served = c->lingering ? Drop(s, c) : s->kind == 1 ? ServeMirror(s, c) : ServeRequests(s, c);
        if (served == kClosed) continue;
      }
      // Judged after every pass, also when its pass ended at its share of bytes: a sender
      // that never pauses (line ends from several threads) must not outrun its limits.
      CloseIfOverdue(s, c, Now());
    }
  }
  CloseAll(s, true);
  closesocket(s->listen_socket);
  s->listen_socket = INVALID_SOCKET;
  logger_write(s->log, LOGGER_INFO, "Exiting HTTP thread");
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

#include "zenfa/streaming/ServerClientReader.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iterator>
#include <string>

#include "zenfa/airplay/http_framing.h"
#include "zenfa/airplay/logger.h"
#include "zenfa/airplay/http_request.h"
#include "zenfa/streaming/StreamLog.h"

namespace streaming {
namespace {

constexpr size_t kReadPiece = 16 * 1024;

// One client's reading. Owned by references: one for each of its three sources (given up
// when the source is destroyed) and one for its "closed" handler (given up when the
// handler is disconnected); the last one frees it.
struct ClientReader {
  std::atomic<int> refs{1};
  std::atomic<bool> closed{false};  // the client's connection is closed: read and hand on nothing more
  GstRTSPClient* client = nullptr;  // a reference
  GSocket* socket = nullptr;        // a reference
  GSource* drain = nullptr;         // a reference; reads the socket
  GSource* work = nullptr;          // a reference; hands what was read to the client
  GSource* overdue = nullptr;       // a reference; closes a client whose request is late
  gulong closedHandler = 0;
  std::string peer;
  // Touched on the loop thread only.
  std::string unread;  // received, not yet handed to the request reader
  request_reader reader{};
  size_t requestBytes = 0;  // text fed since the last whole request or frame
  GstRTSPStatusCode refusal = GST_RTSP_STS_INVALID;

  ~ClientReader() {
    request_reader_clear(&reader);
    if (drain) g_source_unref(drain);
    if (work) g_source_unref(work);
    if (overdue) g_source_unref(overdue);
    if (socket) g_object_unref(socket);
    if (client) g_object_unref(client);
  }
};

ClientReader* Ref(ClientReader* r) {
  r->refs.fetch_add(1);
  return r;
}

void Unref(gpointer data) {
  auto* r = static_cast<ClientReader*>(data);
  if (r->refs.fetch_sub(1) == 1) delete r;
}

// The lines of each kind written and held back. Loop thread, and EndServerLines once the
// loop has ended.
logger_repeated serverLines[size_t(ServerLine::kCount)];

void Log(const ClientReader* r, ServerLine kind, const std::string& what) {
  LogServerLine(kind, "client " + r->peer + ": " + what + ", closed");
}

// ---- the request reader's sink: whole messages go to the library's client ----

int Handed(ClientReader* r, GstRTSPMessage* message) {
  r->requestBytes = 0;
  g_source_set_ready_time(r->overdue, -1);
  gst_rtsp_client_handle_message(r->client, message);
  gst_rtsp_message_free(message);
  // The client may have closed itself while it handled the message (a write that failed).
  return r->closed ? REQUEST_CLOSE : REQUEST_GO_ON;
}

int OnFrame(void* context, int channel, unsigned char* data, uint32_t length) {
  GstRTSPMessage* message = nullptr;
  gst_rtsp_message_new_data(&message, guint8(channel));
  gst_rtsp_message_set_body(message, data, length);
  return Handed(static_cast<ClientReader*>(context), message);
}

int OnRequest(void* context, http_request* request) {
  const char* uri = http_request_uri(request);
  GstRTSPMessage* message = nullptr;
  gst_rtsp_message_new_request(&message, gst_rtsp_find_method(http_request_method(request)), uri ? uri : "");
  for (int i = 0, n = http_request_header_count(request); i < n; ++i) {
    const char *name, *value;
    http_request_header_at(request, i, &name, &value);
    gst_rtsp_message_add_header_by_name(message, name, value);
  }
  int length = 0;
  const char* body = http_request_body(request, &length);
  if (body) gst_rtsp_message_set_body(message, reinterpret_cast<const guint8*>(body), guint(length));
  return Handed(static_cast<ClientReader*>(context), message);
}

bool AnnouncesTooMuch(const http_request* request) {
  const char* length = http_request_header_nocase(request, "Content-Length");
  return length && std::strtoull(length, nullptr, 10) > kMaxServerRequest;
}

int OnParseError(void* context, http_request* request, const char*, int) {
  auto* r = static_cast<ClientReader*>(context);
  r->refusal = http_request_too_many_headers(request) || AnnouncesTooMuch(request)
                   ? GST_RTSP_STS_REQUEST_ENTITY_TOO_LARGE
                   : GST_RTSP_STS_BAD_REQUEST;
  return REQUEST_CLOSE;
}

// Answers a refused request and closes the connection; the answer goes out first when the
// socket takes it at once, as it does for a client that has no stream running.
void Refuse(ClientReader* r) {
  GstRTSPMessage* answer = nullptr;
  gst_rtsp_message_new_response(&answer, r->refusal, nullptr, nullptr);
  gst_rtsp_message_add_header(answer, GST_RTSP_HDR_CONNECTION, "close");
  gst_rtsp_client_send_message(r->client, nullptr, answer);
  gst_rtsp_message_free(answer);
  if (r->refusal == GST_RTSP_STS_REQUEST_ENTITY_TOO_LARGE)
    Log(r, ServerLine::kTooLarge, "a request over " + std::to_string(kMaxServerRequest) + " bytes");
  else
    Log(r, ServerLine::kUnparsed, "a request that does not parse");
  gst_rtsp_client_close(r->client);
}

// Hands everything received so far to the request reader, in pieces, so that the text
// of a request is counted as it comes.
void HandleUnread(ClientReader* r) {
  std::string bytes;
  bytes.swap(r->unread);
  const auto* at = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = at + bytes.size();
  while (at < end && !r->closed && r->refusal == GST_RTSP_STS_INVALID) {
    const size_t piece = std::min<size_t>(size_t(end - at), REQUEST_FRAGMENT_SIZE);
    const bool text = !request_reader_in_frame(&r->reader);
    const int answer = request_reader_feed(&r->reader, at, piece);
    at += piece;
    if (answer == REQUEST_READER_NO_MEMORY) r->refusal = GST_RTSP_STS_INTERNAL_SERVER_ERROR;
    if (answer != REQUEST_GO_ON) break;
    if (text) r->requestBytes += piece;
    if (r->requestBytes > kMaxServerRequest) r->refusal = GST_RTSP_STS_REQUEST_ENTITY_TOO_LARGE;
  }
  if (r->refusal != GST_RTSP_STS_INVALID && !r->closed) Refuse(r);
}

gboolean Drain(GSocket*, GIOCondition, gpointer data) {
  auto* r = static_cast<ClientReader*>(data);
  if (r->closed) return G_SOURCE_REMOVE;
  char piece[kReadPiece];
  bool ended = false;
  while (r->unread.size() <= kMaxServerUnread) {
    GError* error = nullptr;
    const gssize n = g_socket_receive_with_blocking(r->socket, piece, sizeof piece, FALSE, nullptr, &error);
    if (n > 0) {
      r->unread.append(piece, size_t(n));
      continue;
    }
    const bool later = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
    // Another thread is closing the client (the server's stop): the closer does the rest.
    const bool closing = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED);
    if (error) g_error_free(error);
    if (closing) return G_SOURCE_REMOVE;
    ended = !later;  // the end of the stream, or an error
    break;
  }
  const bool ahead = r->unread.size() > kMaxServerUnread;
  if (ended || ahead) {
    // What came is handled first: a TEARDOWN before the end, or the request that made a
    // flood too large, which is answered as such. Then the connection goes, as the library
    // closes a connection whose peer has gone. This source goes too, at once: a socket at
    // its end stays readable. Both happen once per connection.
    HandleUnread(r);
    if (!r->closed) {
      if (ahead) Log(r, ServerLine::kAhead, "sent over " + std::to_string(kMaxServerUnread) + " bytes ahead of its answers");
      gst_rtsp_client_close(r->client);
    }
    return G_SOURCE_REMOVE;
  }
  if (!r->unread.empty()) g_source_set_ready_time(r->work, 0);
  return G_SOURCE_CONTINUE;
}

gboolean Work(gpointer data) {
  auto* r = static_cast<ClientReader*>(data);
  g_source_set_ready_time(r->work, -1);
  if (r->closed) return G_SOURCE_CONTINUE;
  HandleUnread(r);
  // A reader sends a frame (its RTCP) every few seconds at most: between frames the
  // connection holds no frame space, as a connection of the full count of clients that
  // had sent one frame would hold its 64 KiB for its whole life.
  request_reader_release_frame(&r->reader);
  // A request or frame begun here starts its time; a whole one stopped it (Handed).
  const bool begun = request_reader_in_request(&r->reader) || request_reader_in_frame(&r->reader);
  if (begun && g_source_get_ready_time(r->overdue) == -1)
    g_source_set_ready_time(r->overdue, g_get_monotonic_time() + kServerRequestSeconds * G_USEC_PER_SEC);
  return G_SOURCE_CONTINUE;
}

gboolean Overdue(gpointer data) {
  auto* r = static_cast<ClientReader*>(data);
  g_source_set_ready_time(r->overdue, -1);
  if (!r->closed) {
    Log(r, ServerLine::kOverdue, "a request not whole within " + std::to_string(kServerRequestSeconds) + " s");
    gst_rtsp_client_close(r->client);
  }
  return G_SOURCE_CONTINUE;
}

// A source that is ready when its ready time says so, and then runs its callback.
gboolean DispatchWork(GSource*, GSourceFunc callback, gpointer data) { return callback(data); }
GSourceFuncs kWorkFuncs = {nullptr, nullptr, DispatchWork, nullptr, nullptr, nullptr};

void OnClosed(GstRTSPClient* client, gpointer data) {
  auto* r = Ref(static_cast<ClientReader*>(data));
  r->closed = true;
  g_signal_handler_disconnect(client, r->closedHandler);
  g_source_destroy(r->drain);
  g_source_destroy(r->work);
  g_source_destroy(r->overdue);
  Unref(r);
}

// What a count held back at the server's stop stands for, by kind.
constexpr const char* kHeldLines[] = {
    "clients refused as more than the server takes at once", "requests over the size bound, closed",
    "requests that do not parse, closed", "clients too far ahead of their answers, closed",
    "requests not whole in time, closed"};
static_assert(std::size(kHeldLines) == size_t(ServerLine::kCount));

}  // namespace

void LogServerLine(ServerLine kind, const std::string& text) {
  uint32_t held = 0;
  if (!logger_repeated_due(&serverLines[size_t(kind)], &held)) return;
  AppendLogLine("RtspServer.log",
                held ? text + " (" + std::to_string(held) + " more like it not logged)" : text);
}

void EndServerLines() {
  for (size_t kind = 0; kind < size_t(ServerLine::kCount); ++kind) {
    if (const uint32_t held = logger_repeated_take(&serverLines[kind]))
      AppendLogLine("RtspServer.log", std::string(kHeldLines[kind]) + ": " + std::to_string(held) + " more not logged");
    serverLines[kind] = {};
  }
}

void ReadServerClient(GstRTSPClient* client, GMainContext* context) {
  GstRTSPConnection* connection = gst_rtsp_client_get_connection(client);
  GSocket* socket = connection ? gst_rtsp_connection_get_read_socket(connection) : nullptr;
  if (!socket) return;
  auto* r = new ClientReader;
  r->client = GST_RTSP_CLIENT(g_object_ref(client));
  r->socket = G_SOCKET(g_object_ref(socket));
  const char* ip = gst_rtsp_connection_get_ip(connection);
  r->peer = ip ? ip : "?";
  const request_reader_sink sink{r, OnFrame, OnRequest, OnParseError};
  request_reader_init(&r->reader, &sink);

  r->drain = g_socket_create_source(socket, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), nullptr);
  g_source_set_priority(r->drain, G_PRIORITY_HIGH);
  g_source_set_callback(r->drain, reinterpret_cast<GSourceFunc>(Drain), Ref(r), Unref);
  r->work = g_source_new(&kWorkFuncs, sizeof(GSource));
  g_source_set_callback(r->work, Work, Ref(r), Unref);
  r->overdue = g_source_new(&kWorkFuncs, sizeof(GSource));
  g_source_set_callback(r->overdue, Overdue, Ref(r), Unref);
  // The reference the reader was made with goes with the handler.
  r->closedHandler = g_signal_connect_data(
      client, "closed", G_CALLBACK(OnClosed), r, [](gpointer data, GClosure*) { Unref(data); }, GConnectFlags(0));
  g_source_attach(r->drain, context);
  g_source_attach(r->work, context);
  g_source_attach(r->overdue, context);
}

}  // namespace streaming

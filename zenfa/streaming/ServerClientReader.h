// Reads what the screen server's clients send, in place of the RTSP server library, so
// that no request can grow without bound. The library keeps every header line of a
// request until the request ends and has no limit on them: one connection sending short
// header lines for ever grew the server by several megabytes a second.
//
// Each connection's bytes go through the receiver stack's request reader (at most 100
// headers), and a request, its request line, headers and body together, is held to
// kMaxServerRequest bytes: a larger one is answered 413 and its connection closed, as is
// one the reader cannot parse (400); each closing is logged as LogServerLine says. Whole requests and interleaved frames (a reader's
// RTCP) are handed to the library's client as messages; its answers and the stream
// still go out through the library's own watch on the connection.
//
// The watch would read the socket too, when it is dispatched while the socket has bytes:
// the reading source runs at a higher priority than the watch, so the watch is never
// dispatched while there is anything to read, and it drains the socket each time. The
// requests are handled by a second source at the default priority, beside the library's
// own sources, so a client that sends without pause takes no more of the loop than it
// did when the library read it. A client that sends kMaxServerUnread bytes ahead of what
// has been handled is closed.
//
// A request begun must be whole within kServerRequestSeconds of its first byte, else its
// connection is closed: each connection could hold up to kMaxServerRequest for ever, and
// there may be as many as the server takes clients. A connection between requests is left
// alone, as readers keep theirs for hours between keep-alive requests; it holds no frame
// space between the frames (RTCP) it sends.
//
// Threads: the clients must be attached to `context` (the server's thread pool gives
// none of its own), whose loop thread runs everything here, except the client's "closed"
// signal, which may come from the thread that removes the clients.
#pragma once

#include <gst/rtsp-server/rtsp-server.h>

#include <cstddef>
#include <string>

namespace streaming {

// The largest request a client may send, headers included; a reader's are a few hundred
// bytes.
constexpr size_t kMaxServerRequest = 64 * 1024;
// The most bytes of one client received and not yet handled.
constexpr size_t kMaxServerUnread = 2 * kMaxServerRequest;
// How long a request may take to arrive whole, from its first byte; a reader's arrive
// whole in one packet.
constexpr int kServerRequestSeconds = 10;

// The lines a peer can make the server write once for each connection it opens: a client
// refused as one too many, and the connections closed here, by their reason.
enum class ServerLine { kRefused, kTooLarge, kUnparsed, kAhead, kOverdue, kCount };
// Writes `text` to "RtspServer.log" when a line of its kind is due: the first is written,
// the next ones are counted, and one is written again at most once a minute with the count
// of those held back, so that a peer opening connections over and over writes a few lines
// however long it goes on. Loop thread.
void LogServerLine(ServerLine kind, const std::string& text);
// Writes, for each kind, the count held back since its last line, and starts the counts
// again: as the server stops, once its loop has ended.
void EndServerLines();

// Takes over the reading of a client that has just connected (from the server's
// "client-connected" signal, on the loop thread of `context`). Does nothing when the
// client has no socket.
void ReadServerClient(GstRTSPClient* client, GMainContext* context);

}  // namespace streaming

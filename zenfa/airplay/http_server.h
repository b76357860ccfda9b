// The TCP server engine of the receiver stack: one listening IPv4 port, one thread, a
// fixed table of connections. The thread waits over every socket at once and reads from
// each what has arrived, so no connection's unfinished frame or request holds another:
// each connection keeps its own framing state and frame space between passes, and the
// thread goes back to its wait whenever a connection has nothing more to read.
//
// A server of kind 1 reads the mirroring stream (http_framing.h) and hands each frame to
// the receiver callbacks: a video frame to mirroring_data (unit type 0), a codec
// configuration to mirroring_play; a frame of another type goes no further, but on a
// connection whose configuration or pictures the sessions took it tells that its sender
// still streams (stream_traffic.h). A server of any other kind reads text requests and
// hands each complete one to conn_request, sending back the response it stores; between
// requests it reads interleaved "$" frames: channel 0 goes to mirroring_data (unit type
// 3), channel 2 without its first 16 bytes to audio_data (when set), other channels are
// read and dropped.
//
// A request that fails to parse is handled by the connection's parse_mode (conn_head.h):
//   1 (RAOP after RECORD): a fragment beginning with A, D, E, O, R, T or W is ignored;
//     other failures are counted and the 51st since the last "$" frame closes the
//     connection. The request stays failed.
//   2 (RAOP after RECORD of an ".sdp/" URL): the request is dropped; the next text starts
//     a fresh one.
//   any other (0 for AirPlay, and RAOP before RECORD): 400 in the connection's protocol
//     (RTSP/1.0 for RAOP, HTTP/1.1 otherwise), then the connection is closed.
// A request refused for one of the request object's limits (more headers than
// HTTP_REQUEST_MAX_HEADERS) is answered 400 and closed in every mode.
//
// Time limits, each closing only the connection that breaks it, with a log line:
//   - a mirroring header must be whole HTTP_SERVER_HEADER_MS after its first byte;
//   - a frame (a mirroring header and its payload, an interleaved frame) must be whole
//     HTTP_SERVER_FRAME_MS after its first byte, or, for a larger mirroring payload, the
//     time it takes at HTTP_SERVER_MIN_FRAME_RATE bytes a second;
//   - a new connection must complete its first request or frame within
//     HTTP_SERVER_FIRST_REQUEST_MS, unless a mirroring header has announced its first
//     payload: that frame's own allowance then rules (a first frame of 4 MiB at the
//     slowest rate takes longer);
//   - a reply must be taken by the peer within HTTP_SERVER_SEND_MS: replies are sent
//     without waiting, and what the socket does not take is kept and sent as the peer
//     reads, while the connection's reading pauses.
// The limits are judged after every pass over the connections, also for one whose pass
// ended at its share of bytes: a sender that never pauses outruns none of them. Text is
// never waited for: what has arrived is parsed at once.
//
// Slots: while every slot is taken, a new client waits in the listen backlog, unless a
// slot can be freed for it, in this order:
//   - one remote address holds more than half of the slots: that address's connection
//     that has been silent longest is closed for the newcomer;
//   - among the connections that run no stream, the one silent longest has been silent
//     HTTP_SERVER_SILENCE_MS or more: it is closed for the newcomer. Line ends between
//     requests are not heard as speaking. A connection runs a stream while it belongs to
//     one (the sessions took video or audio it carried here as its sender's stream's, or
//     conn_streaming says it set one up) and its sender's streams carry traffic the
//     receiver accepts (stream_traffic.h: heard within STREAM_TRAFFIC_MS); what was set
//     up or claimed once proves nothing, and a frame the sessions refused makes a
//     connection belong to nothing, whatever its sender's traffic elsewhere. A connection
//     that runs a stream is never closed by this rule: its close would end the sender's
//     mirroring or audio. Nor is one whose close ends its sender's mirroring (see below)
//     while another connection of its address runs a stream.
// A connection with nothing to say may otherwise stay for ever: nothing asks a sender to
// keep its connections busy.
//
// Closing a connection calls mirroring_stop with its record, except for a request
// connection of the AirPlay service (type 2 on a server of another kind than 1) that
// carried no mirroring data: a status query ends nobody's mirroring. Then the request
// being filled is freed and conn_close called.
//
// Sockets: every connection's socket is non-blocking from its accept on. Its number is
// handed to mirroring_play and mirroring_data; a session that writes to it must not wait
// either.
//
// Threads: create, start, stop, drop_connections and destroy may be called from any
// thread, but not concurrently for one server. conn_open, conn_request, conn_close and
// the receiver callbacks run on the server's thread, one connection after the other.
#pragma once

#include "zenfa/airplay/conn_head.h"

// Milliseconds a mirroring header may take from its first byte.
#define HTTP_SERVER_HEADER_MS 1000
// Milliseconds a frame may take from its first byte ...
#define HTTP_SERVER_FRAME_MS 5000
// ... or, when longer, the time its payload takes at this many bytes a second (2 Mbit/s).
#define HTTP_SERVER_MIN_FRAME_RATE (256 * 1024)
// Milliseconds from a connection's accept to its first complete request or frame.
#define HTTP_SERVER_FIRST_REQUEST_MS 10000
// Milliseconds a reply may wait for the peer to take it.
#define HTTP_SERVER_SEND_MS 5000
// Milliseconds a connection that runs no stream may stay silent before its slot may go to
// a newcomer that finds every slot taken.
#define HTTP_SERVER_SILENCE_MS 15000

struct http_request;
struct http_response;
struct http_server;
struct logger;
struct receiver_callbacks;

struct http_server_callbacks {
  // The owning service; handed to conn_open.
  void* opaque;
  // The owner's copy of the receiver callbacks. mirroring_play, mirroring_data and
  // mirroring_stop must be set while the server runs; audio_data is tested before each
  // call. Must outlive the server.
  const receiver_callbacks* receivers;
  // A new connection: address bytes are 4 for IPv4 (also IPv4-mapped IPv6) or 16. Returns
  // the service's connection record, whose first member is a conn_head, or null to
  // refuse the connection.
  conn_head* (*conn_open)(void* opaque, const unsigned char* local, int local_length, const unsigned char* remote,
                          int remote_length);
  // Handles one complete request; stores a response (which the server sends and frees)
  // or null (nothing is sent).
  void (*conn_request)(conn_head* conn, http_request* request, http_response** response);
  // Frees the connection record.
  void (*conn_close)(conn_head* conn);
  // Nonzero while the connection has a stream of its own whose end its close would be
  // (an audio receiver, a mirroring session it set up): while its sender's streams carry
  // accepted traffic, its slot is not freed for a newcomer by the silence rule. Null: no
  // connection has, beyond the video and audio the server sees it carry.
  int (*conn_streaming)(conn_head* conn);
};

// A stopped server (null without memory). The callbacks record is copied; log may be
// null (lines then go to standard output).
http_server* http_server_create(logger* log, const http_server_callbacks* callbacks, int max_connections,
                                int kind);
// Stops the server and frees it; null is ignored.
void http_server_destroy(http_server* server);
// Listens on any IPv4 address at *port (0 picks a free one; the bound port is written
// back) with a backlog of 5 and starts the server thread. 1 started; 0 when it runs or
// its last thread is not yet joined; -1 when the socket cannot be made or bound; -2 when
// listening fails.
int http_server_start(http_server* server, unsigned short* port);
// Stops the thread and closes every connection. The thread is woken from its wait and
// never waits on a peer, so this returns as soon as it has closed them (within about 1 s
// when the server could not make its wake socket).
void http_server_stop(http_server* server);
// 1 from start until stop has joined the thread.
int http_server_is_running(http_server* server);
// Asks the thread to close every open connection at the start of its next pass, and
// wakes it for that pass.
void http_server_drop_connections(http_server* server);

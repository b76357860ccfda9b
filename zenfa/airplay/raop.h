// The RAOP server: the RTSP endpoint (port 5000) that AirPlay senders talk to first. It
// owns one connection server, keeps one raop_conn_t per sender connection, routes every
// request to the pairing and session handlers and stamps every answer with "Server",
// "CSeq" and "Date".
//
// Threads: raop_init, raop_start, raop_stop, raop_drop_connections and raop_destroy are
// called by the display object (its constructor, destructor and the display thread). The
// connection callbacks and every handler run on the connection server's thread; a
// connection record is touched only there, so it has no lock. Its RTP audio receiver and
// event listener have threads and locks of their own.
#pragma once

#include <cstdint>
#include <string>

#include "zenfa/airplay/conn_head.h"
#include "zenfa/airplay/logger.h"
#include "zenfa/airplay/pairing.h"
#include "zenfa/airplay/receiver_callbacks.h"

struct http_request;
struct http_response;
struct http_server;
struct logger;
struct raop_rtp_t;
struct raop_event_listener_t;

struct raop_t {
  receiver_callbacks callbacks;  // copied at init; slot 0 is the receiver's context
  logger* log;
  http_server* server;
  unsigned char hwaddr[6];
  uint32_t hwaddr_length;
  int32_t height;
  int32_t width;
  char password[65];  // empty: no authentication
};

struct raop_conn_t {
  conn_head head;  // first: the connection server and the sessions read it
  raop_t* raop;
  raop_rtp_t* rtp;
  raop_event_listener_t* event_listener;
  unsigned char local_address[16];
  uint32_t local_length;
  // Nonzero: every request but OPTIONS must pass the digest check.
  uint32_t auth_pending;
  char nonce[33];
  unsigned short control_port, timing_port, data_port, event_port;
  // Key material of the session; has_session_key once an "ekey" was taken.
  unsigned char session_key[16];
  bool has_session_key;
  unsigned char eiv[16];
  unsigned char audio_key[16];
  unsigned char audio_iv[16];
  pairing_state pairing;
  // The last ANNOUNCE described an H.264 video stream (a group screen pushing its screen
  // by RECORD, or a clip pushed with its sound): its RTP packets come interleaved on this
  // connection, channel 0, to the mirroring session; the connection has no audio receiver.
  bool video_announced;
  // Of such an announcement: the "a=control" value by which a SETUP names the video track
  // (empty: every SETUP is the video's, as in a description of that track alone), and the
  // first of the next pair of interleaved channels answered to another track, whose frames
  // are read and dropped.
  std::string video_control;
  int dropped_channels;
  // A mirroring stream was set up on this connection (SETUP of type 110): its close ends
  // the sender's mirroring, so its silence never frees its slot for a newcomer.
  bool mirroring_set_up;
  // The requests whose lines are written (logger_request_due).
  logger_requests requests_logged;
};

// A stopped server for up to max_connections connections at a time; null when the socket
// library cannot start, the record lacks audio_init, audio_data or audio_stop, or memory
// runs out.
raop_t* raop_init(int max_connections, const receiver_callbacks* callbacks);
// Stores the hardware address (at most 6 bytes), the password (at most 64 characters; null
// or empty: none) and the display size, then starts the connection server at *port (the
// bound port is written back). -1 for an over-long address or password; otherwise what
// http_server_start returns (1 started).
int raop_start(raop_t* raop, unsigned short* port, const unsigned char* hwaddr, int hwaddr_length,
               const char* password, int width, int height);
void raop_stop(raop_t* raop);
int raop_is_running(raop_t* raop);
void raop_set_log_level(raop_t* raop, int level);
// Closes every open connection (the user closed the display).
void raop_drop_connections(raop_t* raop);
// Stops and frees the server. Null is ignored.
void raop_destroy(raop_t* raop);

// The connection callbacks (exposed for tests that drive the dispatcher without sockets).
conn_head* raop_conn_open(void* opaque, const unsigned char* local, int local_length, const unsigned char* remote,
                          int remote_length);
void raop_conn_request(conn_head* conn, http_request* request, http_response** response);
void raop_conn_close(conn_head* conn);
// 1 while the connection runs a stream: an audio receiver, or a mirroring stream set up.
int raop_conn_streaming(conn_head* conn);

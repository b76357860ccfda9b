// The HTTP side of AirPlay: three connection servers, one on the "_airplay._tcp" port
// (7000) with pair-verify, server, playback and device information and URL playback, one
// on 7100 for the mirroring stream, and one request port that alternates between 55556
// and 55557 from one start to the next. Playback requests go to the video slots (16 to
// 24) of the receiver callbacks; slots left empty make them answer 200 and do nothing.
//
// Threads: init, start, stop, drop_connections and destroy run on the thread that owns
// the display object. Each server runs its own thread; requests of one port are handled
// one after the other. A connection's pairing lives in its own record, so senders on
// different ports never share keys; the playback rate shared by all is atomic.
#pragma once

#include "zenfa/airplay/conn_head.h"
#include "zenfa/airplay/logger.h"
#include "zenfa/airplay/pairing.h"

struct airplay_service;
struct http_request;
struct http_response;
struct receiver_callbacks;

// The mirroring port and the two alternating request ports.
#define AIRPLAY_MIRROR_PORT 7100
#define AIRPLAY_ALT_PORT_FIRST 55556
#define AIRPLAY_ALT_PORT_SECOND 55557

// Results of airplay_start besides a port number.
#define AIRPLAY_START_OK 0
#define AIRPLAY_START_BAD_ARGUMENTS (-1)

// One accepted socket on any of the three ports; zeroed at creation.
struct airplay_conn {
  conn_head head;  // first: the connection server reads it
  airplay_service* service;
  unsigned char local_address[16];
  int local_length;
  pairing_state pairing;
  // The requests whose lines are written (logger_request_due).
  logger_requests requests_logged;
};

// A stopped service with its logger and three servers, or null when the socket library
// cannot start, audio_init, audio_data or audio_stop is missing, or memory or a server
// cannot be made. The callbacks record is copied.
airplay_service* airplay_init(int max_connections, const receiver_callbacks* callbacks);
// Flips the alternate port (55556 on the first start of a process, then 55557, ...), then
// starts the servers on 7100, the alternate port and *port (0 picks a free one; the bound
// port is written back). AIRPLAY_START_OK; AIRPLAY_START_BAD_ARGUMENTS (nothing started)
// for an address over 6 bytes or a password over 64 characters; otherwise the port that
// could not be served, with the servers already started stopped again.
int airplay_start(airplay_service* service, unsigned short* port, const unsigned char* hwaddr, int hwaddr_length,
                  const char* password);
void airplay_stop(airplay_service* service);
// Stops and frees the servers and the service; null is ignored.
void airplay_destroy(airplay_service* service);
void airplay_set_log_level(airplay_service* service, int level);
// Closes every connection of the three servers; they keep listening.
void airplay_drop_connections(airplay_service* service);
// The servers' connection callbacks.
conn_head* airplay_conn_open(void* service, const unsigned char* local, int local_length,
                             const unsigned char* remote, int remote_length);
void airplay_conn_close(conn_head* conn);
void airplay_conn_request(conn_head* conn, http_request* request, http_response** response);

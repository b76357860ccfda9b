// The head that every connection record of the receiver stack begins with: the RAOP
// connection (type 1) and the AirPlay connection (type 2) each declare it as their first
// member, so the connection server and the receiver sessions can read a record of either
// kind through a conn_head pointer without knowing the rest of it.
//
// Threads: a record belongs to one connection and is read and written on the thread of
// the connection server that serves it.
#pragma once

#include <cstdint>

#define CONN_TYPE_RAOP 1
#define CONN_TYPE_AIRPLAY 2

// The longest client name kept, in bytes.
#define CONN_CLIENT_NAME_MAX 63

struct conn_head {
  // CONN_TYPE_RAOP or CONN_TYPE_AIRPLAY. Never 0: audio_data tells a record from a host
  // text by this field.
  uint32_t conn_type;
  // How the connection server treats a request that fails to parse: 0 at creation (400
  // and close), 1 and 2 once the RAOP RECORD handler has set them (see http_server.h).
  uint32_t parse_mode;
  // The sender's address bytes: 4 for IPv4 (also an IPv4-mapped IPv6 peer), 16 for IPv6.
  unsigned char remote_address[16];
  uint32_t remote_length;
  // The name the sender gave itself, UTF-8, zero-terminated; empty until it names itself.
  char client_name[CONN_CLIENT_NAME_MAX + 1];
};

// Fills a zeroed head: type, parse mode 0 and the remote address (a length other than 4
// or 16 keeps no address).
void conn_head_init(conn_head* head, uint32_t type, const unsigned char* remote, int remote_length);
// Keeps the first non-empty name a sender gives; later names are ignored. A longer name
// is cut to at most CONN_CLIENT_NAME_MAX bytes at a character boundary, so the caption
// never shows half a character.
void conn_head_set_client_name(conn_head* head, const char* name);

// Socket helpers of the receiver stack over Winsock 2.
//
// Threads: they keep no state; any thread may call them.
#pragma once

#include "win32/winsock2.h"

// Starts Winsock 2.2: 0, or -1 when it failed or granted another version.
int net_startup();
// Ends one net_startup.
void net_cleanup();
// A TCP (udp nonzero: UDP) socket of the family (ipv6 nonzero: IPv6) bound to the
// wildcard address at *port (0: any free port); the bound port is written back. On
// failure -1 (INVALID_SOCKET), with the socket closed and WSAGetLastError kept.
SOCKET net_bind_socket(unsigned short* port, int ipv6, int udp);
// Waits up to `microseconds` for one socket to be readable (a listening socket: for a
// connection to accept): 1, 0 on time-out, negative when the wait failed.
int net_wait_readable(SOCKET socket, long microseconds);
// Accepts the connection waiting on a listening socket, writing the peer's address to
// *from (when given); on failure INVALID_SOCKET, with "Error in accept <code> <reason>"
// logged.
SOCKET net_accept(struct logger* log, SOCKET listener, struct sockaddr_storage* from);
// The address bytes inside a socket address: 4 for IPv4 and for an IPv4-mapped IPv6
// address (its last 4), 16 for other IPv6; null and 0 for any other family.
const unsigned char* net_address_bytes(const struct sockaddr* address, int* length);
// Whether two socket addresses name one host (an IPv4 address and its IPv4-mapped IPv6
// form are one); false when either is of another family.
bool net_same_address(const struct sockaddr_storage& a, const struct sockaddr_storage& b);
// Parses a numeric IPv4 or IPv6 address (no name look-up) of the family (AF_INET or
// AF_INET6) into address; returns the length written, or -1 when the family is another,
// the text is no numeric address of it, or it does not fit in capacity.
int net_parse_address(int family, const char* text, struct sockaddr* address, int capacity);
// Parses a connection text as the RAOP handlers make it: "IN", a blank, "IP4" or "IP6", a
// blank and a numeric address (one containing ":" is IPv6, whatever the second token
// says). Returns the length written to address and sets *ipv6, or -1.
int net_parse_remote_text(const char* text, struct sockaddr_storage* address, int* ipv6);
// Waits up to 1 s plus 5,000 microseconds for data and reads at most 32,768 bytes:
// the count read, 0 on time-out (and for socket -1), the negative result of a failed
// wait, -1 when the peer closed the stream or the read failed.
int recv_timeout(SOCKET socket, char* buffer, int count);
// The same wait, ended early by a wake of wake (a net_wake_socket; INVALID_SOCKET for
// none): 0 then too, with the wake taken.
int recv_timeout_or_wake(SOCKET socket, SOCKET wake, char* buffer, int count);

// A worker thread's wake: a UDP socket on the loopback address connected to itself, so
// that only datagrams it sends itself arrive. A thread that adds it to the sockets it
// waits on sees a stop the moment another thread calls net_wake, instead of at the end of
// its time-out. INVALID_SOCKET when none could be made (the waits then end only at their
// time-outs); closed with closesocket.
SOCKET net_wake_socket();
// Ends the wait of the thread watching wake (nothing for INVALID_SOCKET). Any thread.
void net_wake(SOCKET wake);
// Takes one wake that select found waiting, so the next wait sleeps again.
void net_wake_take(SOCKET wake);

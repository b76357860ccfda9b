// Socket helpers of the receiver stack.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "zenfa/airplay/netutils.h"
#include "zenfa/airplay/logger.h"
#include "zenfa/airplay/utils.h"

namespace {
// Each read in recv_timeout_or_wake asks for at most this many bytes; a larger count is cut to
// 32,768.
constexpr int kMaxRead = 32768;
}

// Asks for version 2.2 and undoes its own startup when another version is granted, so each
// net_startup that returns 0 needs exactly one net_cleanup.
int net_startup() {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return -1;
  if (LOBYTE(data.wVersion) != 2 || HIBYTE(data.wVersion) != 2) {
    WSACleanup();
    return -1;
  }
  return 0;
}

void net_cleanup() { WSACleanup(); }

// A null port binds port 0, so the system picks a free port, and nothing is written back.
SOCKET net_bind_socket(unsigned short* port, int ipv6, int udp) {
  int family = ipv6 ? AF_INET6 : AF_INET;
  SOCKET s = socket(family, udp ? SOCK_DGRAM : SOCK_STREAM, udp ? IPPROTO_UDP : IPPROTO_TCP);
  if (s == INVALID_SOCKET) return INVALID_SOCKET;
  sockaddr_storage address{};
  int length;
  if (ipv6) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&address);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_any;
    a6->sin6_port = htons(port ? *port : 0);
    length = int(sizeof(sockaddr_in6));
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&address);
    a4->sin_family = AF_INET;
    a4->sin_addr.s_addr = htonl(INADDR_ANY);
    a4->sin_port = htons(port ? *port : 0);
    length = int(sizeof(sockaddr_in));
  }
  // length goes in as the address size and comes back from getsockname; getsockname is what
  // reports the port the system picked when 0 was asked.
  if (bind(s, reinterpret_cast<sockaddr*>(&address), length) == SOCKET_ERROR ||
      getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == SOCKET_ERROR) {
    int error = WSAGetLastError();
    closesocket(s);
    // closesocket can change the last error, so the error from bind or getsockname is saved first
    // and restored after it.
    WSASetLastError(error);
    return INVALID_SOCKET;
  }
  if (port) {
    *port = ipv6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
                 : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  }
  return s;
}

int net_wait_readable(SOCKET socket, long microseconds) {
  WSAFdSet ready;
  FD_ZERO(&ready);
  FD_SET(socket, &ready);
  // The whole wait is in tv_usec, with tv_sec left at 0.
  timeval timeout{0, microseconds};
  return select(0, &ready, nullptr, nullptr, &timeout);
}

SOCKET net_accept(logger* log, SOCKET listener, sockaddr_storage* from) {
  sockaddr_storage address{};
  int from_length = int(sizeof address);
  SOCKET client = accept(listener, reinterpret_cast<sockaddr*>(&address), &from_length);
  if (client == INVALID_SOCKET) {
    const int error = WSAGetLastError();
    logger_write(log, LOGGER_ERR, "Error in accept %d %s", error, std::strerror(errno));
    return INVALID_SOCKET;
  }
  if (from) *from = address;
  return client;
}

// The pointer returned points into *address itself and stays valid only while that address lives.
const unsigned char* net_address_bytes(const sockaddr* address, int* length) {
  if (address && address->sa_family == AF_INET) {
    *length = 4;
    return reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
  }
  if (address && address->sa_family == AF_INET6) {
    const auto* bytes =
        reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
    static const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(bytes, kMappedPrefix, sizeof kMappedPrefix) == 0) {
      *length = 4;
      return bytes + 12;
    }
    *length = 16;
    return bytes;
  }
  *length = 0;
  return nullptr;
}

bool net_same_address(const sockaddr_storage& a, const sockaddr_storage& b) {
  int la = 0, lb = 0;
  const unsigned char* x = net_address_bytes(reinterpret_cast<const sockaddr*>(&a), &la);
  const unsigned char* y = net_address_bytes(reinterpret_cast<const sockaddr*>(&b), &lb);
  // Both lengths must match, so an IPv4 address never equals a full 16-byte IPv6 one.
  return x && y && la == lb && std::memcmp(x, y, size_t(la)) == 0;
}

int net_parse_address(int family, const char* text, sockaddr* address, int capacity) {
  if ((family != AF_INET && family != AF_INET6) || !text || !address || capacity <= 0) return -1;
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* results = nullptr;
  // AI_NUMERICHOST makes getaddrinfo fail on a host name instead of looking it up; the first
  // result of the family that fits is copied.
  if (getaddrinfo(text, nullptr, &hints, &results) != 0) return -1;
  int written = -1;
  for (addrinfo* r = results; r; r = r->ai_next) {
    if (r->ai_family == family && int(r->ai_addrlen) <= capacity) {
      std::memcpy(address, r->ai_addr, r->ai_addrlen);
      written = int(r->ai_addrlen);
      break;
    }
  }
  freeaddrinfo(results);
  return written;
}

int net_parse_remote_text(const char* text, sockaddr_storage* address, int* ipv6) {
  if (!text || !address || !ipv6) return -1;
  char* copy = strdup(text);
  if (!copy) return -1;
  char* cursor = copy;
  const char* in = str_cut(&cursor, " ");
  const char* family = str_cut(&cursor, " ");
  const char* host = str_cut(&cursor, " ");
  int length = -1;
  if (in && family && host && std::strcmp(in, "IN") == 0 &&
      (std::strcmp(family, "IP4") == 0 || std::strcmp(family, "IP6") == 0)) {
    *ipv6 = std::strchr(host, ':') != nullptr;
    length = net_parse_address(*ipv6 ? AF_INET6 : AF_INET, host, reinterpret_cast<sockaddr*>(address),
                               int(sizeof *address));
  }
  std::free(copy);
  return length;
}

int recv_timeout(SOCKET socket, char* buffer, int count) {
  return recv_timeout_or_wake(socket, INVALID_SOCKET, buffer, count);
}

int recv_timeout_or_wake(SOCKET socket, SOCKET wake, char* buffer, int count) {
  if (socket == INVALID_SOCKET) return 0;
  fd_set readSet;
  FD_ZERO(&readSet);
  FD_SET(socket, &readSet);
  if (wake != INVALID_SOCKET) FD_SET(wake, &readSet);
  timeval timeout{};
  timeout.tv_sec = 1;
  timeout.tv_usec = 5000;
  // The wait lasts 1.005 s. Winsock ignores select's first argument.
  int ready = select(int(socket) + 1, &readSet, nullptr, nullptr, &timeout);
  if (ready == 0) return 0;
  if (ready < 0) return ready;
  // A ready count with the data socket unset means only the wake fired. Taking its byte keeps the
  // next select from returning at once.
  if (!FD_ISSET(socket, &readSet)) {
    net_wake_take(wake);
    return 0;
  }
  int n = recv(socket, buffer, count < kMaxRead ? count : kMaxRead, 0);
  // A graceful close (recv returns 0) and SOCKET_ERROR both come back as -1.
  return n <= 0 ? -1 : n;
}

SOCKET net_wake_socket() {
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return INVALID_SOCKET;
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = int(sizeof self);
  // Binding to loopback port 0 and reading the port back lets the socket connect to itself. The
  // connect filters out datagrams from any other source.
  if (bind(s, reinterpret_cast<sockaddr*>(&self), length) == SOCKET_ERROR ||
      getsockname(s, reinterpret_cast<sockaddr*>(&self), &length) == SOCKET_ERROR ||
      connect(s, reinterpret_cast<sockaddr*>(&self), length) == SOCKET_ERROR) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

void net_wake(SOCKET wake) {
  if (wake == INVALID_SOCKET) return;
  const char byte = 0;
  // The send result is ignored; when no wake can be sent, the watcher ends its wait at the
  // time-out.
  send(wake, &byte, 1, 0);
}

void net_wake_take(SOCKET wake) {
  if (wake == INVALID_SOCKET) return;
  char byte;
  // Each call takes one datagram, so wakes that were not taken each end one later wait early.
  recv(wake, &byte, 1, 0);
}

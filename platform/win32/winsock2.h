// The part of Winsock 2 that the receiver stack calls, with Windows names and types.
// The Linux implementation (winsock_posix.cpp) maps each call onto POSIX sockets:
//  - SOCKET is an unsigned pointer-sized handle as on Windows; INVALID_SOCKET is ~0, so
//    the -1 of a failed POSIX socket() converts to it.
//  - select keeps the Windows fd_set (a counted array of at most FD_SETSIZE = 64 sockets,
//    any descriptor value) and waits with poll, so descriptors above 1023 work.
//  - send and sendto never raise SIGPIPE (a closed peer is an error, as on Windows).
//  - TCP sockets get SO_REUSEADDR before bind, so a restarted server can take its port
//    back while old connections sit in TIME_WAIT (Windows allows that by default). As on
//    Linux, a second TCP socket may then bind a port that is bound but not yet listening:
//    the conflict shows at listen.
//  - calls interrupted by a signal are retried.
//  - failures set WSAGetLastError to the Windows error code.
// The socket functions below are overloads of the POSIX ones, chosen by the SOCKET type
// of their first argument (and, for the data calls, by their char buffer).
//
// Include this header after other system headers: it renames fd_set and the FD_ macros.
#pragma once

#include "win32/windows.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <sys/select.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>

#include <type_traits>

typedef UINT_PTR SOCKET;
#define INVALID_SOCKET ((SOCKET)(~0))
#define SOCKET_ERROR (-1)

typedef struct sockaddr SOCKADDR;
typedef struct sockaddr* PSOCKADDR;
typedef struct sockaddr_in SOCKADDR_IN;
typedef struct sockaddr_in6 SOCKADDR_IN6;
typedef struct sockaddr_storage SOCKADDR_STORAGE;
typedef struct addrinfo ADDRINFOA;
typedef unsigned short ADDRESS_FAMILY;

#ifndef MAKEWORD
#define MAKEWORD(low, high) ((WORD)(((BYTE)((low) & 0xff)) | ((WORD)((BYTE)((high) & 0xff))) << 8))
#endif
#ifndef LOBYTE
#define LOBYTE(w) ((BYTE)((w) & 0xff))
#endif
#ifndef HIBYTE
#define HIBYTE(w) ((BYTE)(((w) >> 8) & 0xff))
#endif

#define WSADESCRIPTION_LEN 256
#define WSASYS_STATUS_LEN 128
struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
  unsigned short iMaxSockets;
  unsigned short iMaxUdpDg;
  char* lpVendorInfo;
  char szDescription[WSADESCRIPTION_LEN + 1];
  char szSystemStatus[WSASYS_STATUS_LEN + 1];
};
typedef WSADATA* LPWSADATA;

// Starts the socket library: 0 on success with the granted version in data->wVersion
// (the requested one, at most 2.2), WSAVERNOTSUPPORTED below 1.1. Counted: every
// successful WSAStartup needs its WSACleanup.
int WSAStartup(WORD versionRequested, LPWSADATA data);
int WSACleanup();
int WSAGetLastError();
void WSASetLastError(int error);

// The Windows fd_set: a counted array, not a bit set. Renamed below so that it can live
// beside the C library's.
#undef FD_SETSIZE
#define FD_SETSIZE 64
struct WSAFdSet {
  u_int fd_count;
  SOCKET fd_array[FD_SETSIZE];
};
#define fd_set WSAFdSet

#undef FD_ZERO
#undef FD_SET
#undef FD_CLR
#undef FD_ISSET
int __WSAFDIsSet(SOCKET s, WSAFdSet* set);
#define FD_ZERO(set) (((WSAFdSet*)(set))->fd_count = 0)
#define FD_ISSET(s, set) __WSAFDIsSet((SOCKET)(s), (WSAFdSet*)(set))
#define FD_SET(s, set)                                                                \
  do {                                                                                \
    WSAFdSet* fdSet_ = (WSAFdSet*)(set);                                              \
    u_int i_ = 0;                                                                     \
    while (i_ < fdSet_->fd_count && fdSet_->fd_array[i_] != (SOCKET)(s)) ++i_;        \
    if (i_ == fdSet_->fd_count && fdSet_->fd_count < FD_SETSIZE)                      \
      fdSet_->fd_array[fdSet_->fd_count++] = (SOCKET)(s);                             \
  } while (0)
#define FD_CLR(s, set)                                                                \
  do {                                                                                \
    WSAFdSet* fdSet_ = (WSAFdSet*)(set);                                              \
    for (u_int i_ = 0; i_ < fdSet_->fd_count; ++i_) {                                 \
      if (fdSet_->fd_array[i_] == (SOCKET)(s)) {                                      \
        fdSet_->fd_array[i_] = fdSet_->fd_array[--fdSet_->fd_count];                  \
        break;                                                                        \
      }                                                                               \
    }                                                                                 \
  } while (0)

// Windows select: nfds is ignored; the sets are rewritten to the ready sockets; the
// result is the number of ready sockets, 0 on time-out (null time-out waits for ever),
// SOCKET_ERROR with WSAEINVAL when every set is empty or null. A signal does not end
// the wait early: the remaining time is waited.
int select(int nfds, WSAFdSet* readSet, WSAFdSet* writeSet, WSAFdSet* exceptSet,
           const struct timeval* timeout);

int bind(SOCKET s, const struct sockaddr* name, int nameLength);
int listen(SOCKET s, int backlog);
SOCKET accept(SOCKET s, struct sockaddr* address, int* addressLength);
int connect(SOCKET s, const struct sockaddr* name, int nameLength);
namespace winsock_detail {
int recv(SOCKET s, char* buffer, int length, int flags);
int recvfrom(SOCKET s, char* buffer, int length, int flags, struct sockaddr* from, int* fromLength);
int send(SOCKET s, const char* buffer, int length, int flags);
int sendto(SOCKET s, const char* buffer, int length, int flags, const struct sockaddr* to, int toLength);
}  // namespace winsock_detail
// The data calls take any integer length (sizeof included) as Windows code passes them.
template <typename Length, std::enable_if_t<std::is_integral_v<Length>, int> = 0>
inline int recv(SOCKET s, char* buffer, Length length, int flags) {
  return winsock_detail::recv(s, buffer, int(length), flags);
}
template <typename Length, std::enable_if_t<std::is_integral_v<Length>, int> = 0>
inline int recvfrom(SOCKET s, char* buffer, Length length, int flags, struct sockaddr* from, int* fromLength) {
  return winsock_detail::recvfrom(s, buffer, int(length), flags, from, fromLength);
}
template <typename Length, std::enable_if_t<std::is_integral_v<Length>, int> = 0>
inline int send(SOCKET s, const char* buffer, Length length, int flags) {
  return winsock_detail::send(s, buffer, int(length), flags);
}
template <typename Length, typename ToLength,
          std::enable_if_t<std::is_integral_v<Length> && std::is_integral_v<ToLength>, int> = 0>
inline int sendto(SOCKET s, const char* buffer, Length length, int flags, const struct sockaddr* to,
                  ToLength toLength) {
  return winsock_detail::sendto(s, buffer, int(length), flags, to, int(toLength));
}
int shutdown(SOCKET s, int how);
int closesocket(SOCKET s);
int getsockname(SOCKET s, struct sockaddr* name, int* nameLength);
int getpeername(SOCKET s, struct sockaddr* name, int* nameLength);
int setsockopt(SOCKET s, int level, int option, const char* value, int valueLength);
int getsockopt(SOCKET s, int level, int option, char* value, int* valueLength);
// FIONBIO (argument nonzero: non-blocking) and FIONREAD (bytes waiting to be read).
int ioctlsocket(SOCKET s, long command, u_long* argument);

#define SD_RECEIVE 0
#define SD_SEND 1
#define SD_BOTH 2

#define WSAEINTR 10004
#define WSAEBADF 10009
#define WSAEACCES 10013
#define WSAEFAULT 10014
#define WSAEINVAL 10022
#define WSAEMFILE 10024
#define WSAEWOULDBLOCK 10035
#define WSAEINPROGRESS 10036
#define WSAEALREADY 10037
#define WSAENOTSOCK 10038
#define WSAEDESTADDRREQ 10039
#define WSAEMSGSIZE 10040
#define WSAEPROTOTYPE 10041
#define WSAENOPROTOOPT 10042
#define WSAEPROTONOSUPPORT 10043
#define WSAEOPNOTSUPP 10045
#define WSAEAFNOSUPPORT 10047
#define WSAEADDRINUSE 10048
#define WSAEADDRNOTAVAIL 10049
#define WSAENETDOWN 10050
#define WSAENETUNREACH 10051
#define WSAECONNABORTED 10053
#define WSAECONNRESET 10054
#define WSAENOBUFS 10055
#define WSAEISCONN 10056
#define WSAENOTCONN 10057
#define WSAESHUTDOWN 10058
#define WSAETIMEDOUT 10060
#define WSAECONNREFUSED 10061
#define WSAEHOSTUNREACH 10065
#define WSANOTINITIALISED 10093
#define WSAVERNOTSUPPORTED 10092

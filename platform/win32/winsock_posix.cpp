// Linux implementation of winsock2.h over POSIX sockets.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "win32/winsock2.h"

namespace {

// Counts successful WSAStartup calls against WSACleanup calls; the mutex lets threads start and
// stop the library at the same time.
std::mutex startupMutex;
int startupCount = 0;

// Turns a POSIX errno into the nearest Windows code. EBADF becomes WSAENOTSOCK, because a handle
// that is not an open descriptor is "not a socket" to Windows callers. EPIPE becomes
// WSAECONNRESET: with MSG_NOSIGNAL a send to a closed peer gets EPIPE instead of SIGPIPE. Any
// errno not listed becomes WSAEINVAL.
int WsaCodeOf(int err) {
  switch (err) {
    case 0: return 0;
    case EINTR: return WSAEINTR;
    case EBADF: return WSAENOTSOCK;
    case EACCES: case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE: case ENFILE: return WSAEMFILE;
#if EAGAIN != EWOULDBLOCK
    case EAGAIN:
#endif
    case EWOULDBLOCK: return WSAEWOULDBLOCK;
    case EINPROGRESS: return WSAEWOULDBLOCK;  // a non-blocking connect under way
    case EALREADY: return WSAEALREADY;
    case ENOTSOCK: return WSAENOTSOCK;
    case EDESTADDRREQ: return WSAEDESTADDRREQ;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EPROTOTYPE: return WSAEPROTOTYPE;
    case ENOPROTOOPT: return WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET: case EPIPE: return WSAECONNRESET;
    case ENOBUFS: case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    default: return WSAEINVAL;
  }
}

// Records the failure of the last POSIX call and returns SOCKET_ERROR.
int Fail() {
  // Reads errno, so it must come right after the failing call, before anything else can change
  // errno.
  SetLastError(DWORD(WsaCodeOf(errno)));
  return SOCKET_ERROR;
}

// Handles above INT_MAX, INVALID_SOCKET among them, become -1. POSIX calls then fail with EBADF,
// which is reported as WSAENOTSOCK.
int Fd(SOCKET s) {
  return s > SOCKET(INT_MAX) ? -1 : int(s);
}

// The monotonic clock keeps deadlines steady when the wall clock is changed.
int64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A null or non-positive Windows length becomes 0, so the kernel writes no address bytes.
socklen_t LengthOf(const int* length) {
  return length && *length > 0 ? socklen_t(*length) : 0;
}

}  // namespace

// The low byte is the major version and the high byte the minor. A request for 3.0 or 2.5 is
// granted 2.2, a request for 1.1 is granted as asked, and 1.0 fails. Failures are returned
// directly, not through the last error.
int WSAStartup(WORD versionRequested, LPWSADATA data) {
  BYTE major = LOBYTE(versionRequested);
  BYTE minor = HIBYTE(versionRequested);
  if (!data) return WSAEFAULT;
  if (major < 1 || (major == 1 && minor < 1)) return WSAVERNOTSUPPORTED;
  WORD granted = (major > 2 || (major == 2 && minor > 2)) ? MAKEWORD(2, 2) : versionRequested;
  *data = WSADATA{};
  data->wVersion = granted;
  data->wHighVersion = MAKEWORD(2, 2);
  snprintf(data->szDescription, sizeof data->szDescription, "WinSock 2.0");
  snprintf(data->szSystemStatus, sizeof data->szSystemStatus, "Running");
  // Only a successful start is counted, so each WSACleanup pairs with a 0 returned here.
  std::lock_guard<std::mutex> lock(startupMutex);
  ++startupCount;
  return 0;
}

int WSACleanup() {
  std::lock_guard<std::mutex> lock(startupMutex);
  // An unbalanced WSACleanup fails instead of letting the count go negative.
  if (startupCount == 0) {
    SetLastError(WSANOTINITIALISED);
    return SOCKET_ERROR;
  }
  --startupCount;
  return 0;
}

int WSAGetLastError() { return int(GetLastError()); }
void WSASetLastError(int error) { SetLastError(DWORD(error)); }

int __WSAFDIsSet(SOCKET s, WSAFdSet* set) {
  if (!set) return 0;
  // The FD_SETSIZE bound keeps a corrupt fd_count from reading past the array.
  for (u_int i = 0; i < set->fd_count && i < FD_SETSIZE; ++i)
    if (set->fd_array[i] == s) return 1;
  return 0;
}

int select(int, WSAFdSet* readSet, WSAFdSet* writeSet, WSAFdSet* exceptSet, const timeval* timeout) {
  WSAFdSet* sets[3] = {readSet, writeSet, exceptSet};
  const short events[3] = {POLLIN, POLLOUT, POLLPRI};
  // One poll entry per socket of each set; a socket in two sets gets two entries.
  pollfd fds[3 * FD_SETSIZE];
  // Records which set each poll entry came from, so a result can be written back to that set.
  int owner[3 * FD_SETSIZE];
  nfds_t count = 0;
  for (int k = 0; k < 3; ++k) {
    if (!sets[k]) continue;
    for (u_int i = 0; i < sets[k]->fd_count && i < FD_SETSIZE; ++i) {
      int fd = Fd(sets[k]->fd_array[i]);
      // One bad handle fails the whole call before any set is changed.
      if (fd < 0) {
        SetLastError(WSAENOTSOCK);
        return SOCKET_ERROR;
      }
      fds[count] = pollfd{fd, events[k], 0};
      owner[count] = k;
      ++count;
    }
  }
  if (count == 0) {
    SetLastError(WSAEINVAL);
    return SOCKET_ERROR;
  }
  int64_t waitMs = -1;
  if (timeout) {
    if (timeout->tv_sec < 0 || timeout->tv_usec < 0) {
      SetLastError(WSAEINVAL);
      return SOCKET_ERROR;
    }
    // Rounded up, so a wait of 1 s plus 5,000 microseconds never ends early.
    waitMs = int64_t(timeout->tv_sec) * 1000 + (int64_t(timeout->tv_usec) + 999) / 1000;
  }
  // An absolute deadline lets a wait cut short by a signal resume with only the time left. A null
  // time-out keeps waitMs at -1, so poll blocks for ever.
  int64_t deadline = waitMs >= 0 ? MonotonicMs() + waitMs : 0;
  int ready;
  for (;;) {
    int slice = -1;
    if (waitMs >= 0) {
      int64_t left = deadline - MonotonicMs();
      // Each wait is clamped to poll's int range. Once the deadline has passed, a poll of 0 still
      // collects anything already ready.
      slice = left <= 0 ? 0 : int(left > INT_MAX ? INT_MAX : left);
    }
    ready = poll(fds, count, slice);
    if (ready >= 0) break;
    if (errno != EINTR) return Fail();
  }
  // Every set given is emptied first, so on time-out (ready is 0) all of them come back empty and
  // 0 is returned.
  for (int k = 0; k < 3; ++k)
    if (sets[k]) sets[k]->fd_count = 0;
  int total = 0;
  for (nfds_t i = 0; i < count && ready > 0; ++i) {
    short got = fds[i].revents;
    // POLLNVAL means the descriptor is not open, which Windows reports as WSAENOTSOCK.
    if (got & POLLNVAL) {
      SetLastError(WSAENOTSOCK);
      return SOCKET_ERROR;
    }
    int k = owner[i];
    // A closed or failed socket is readable (recv then reports it), as on Windows.
    bool hit = (k == 0 && (got & (POLLIN | POLLHUP | POLLERR))) ||
               (k == 1 && (got & (POLLOUT | POLLERR | POLLHUP))) ||
               (k == 2 && (got & POLLPRI));
    if (hit) {
      // A socket that is ready in two sets counts twice in the total, once for each set.
      sets[k]->fd_array[sets[k]->fd_count++] = SOCKET(fds[i].fd);
      ++total;
    }
  }
  return total;
}

int bind(SOCKET s, const sockaddr* name, int nameLength) {
  int fd = Fd(s);
  int type = 0;
  socklen_t typeLength = sizeof type;
  // Only stream sockets get SO_REUSEADDR, so UDP sockets keep exclusive ports. A failure of this
  // setsockopt is ignored and the bind goes ahead.
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) == 0 && type == SOCK_STREAM) {
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  if (nameLength < 0) {
    SetLastError(WSAEFAULT);
    return SOCKET_ERROR;
  }
  return ::bind(fd, name, socklen_t(nameLength)) == 0 ? 0 : Fail();
}

int listen(SOCKET s, int backlog) {
  return ::listen(Fd(s), backlog) == 0 ? 0 : Fail();
}

SOCKET accept(SOCKET s, sockaddr* address, int* addressLength) {
  socklen_t length = LengthOf(addressLength);
  int fd;
  do {
    // SOCK_CLOEXEC keeps accepted sockets out of programs started with exec.
    fd = ::accept4(Fd(s), address, addressLength ? &length : nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    Fail();
    return INVALID_SOCKET;
  }
  // Reports the address length the kernel actually wrote.
  if (addressLength) *addressLength = int(length);
  return SOCKET(fd);
}

int connect(SOCKET s, const sockaddr* name, int nameLength) {
  if (nameLength < 0) {
    SetLastError(WSAEFAULT);
    return SOCKET_ERROR;
  }
  // After EINTR, POSIX does not stop a blocking connect. Calling connect again would fail with
  // EALREADY.
  int r = ::connect(Fd(s), name, socklen_t(nameLength));
  if (r < 0 && errno == EINTR) {
    // The connection goes on in the background: wait for its outcome.
    pollfd p{Fd(s), POLLOUT, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    int err = 0;
    socklen_t len = sizeof err;
    // SO_ERROR holds the connection's result. A nonzero value is put in errno so that Fail reports
    // it like a direct failure, and r stays negative.
    getsockopt(Fd(s), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err == 0) return 0;
    errno = err;
  }
  return r == 0 ? 0 : Fail();
}

int winsock_detail::recv(SOCKET s, char* buffer, int length, int flags) {
  if (length < 0) {
    SetLastError(WSAEFAULT);
    return SOCKET_ERROR;
  }
  ssize_t n;
  do {
    // A result of 0 means the peer closed the connection in order, as on Windows.
    n = ::recv(Fd(s), static_cast<void*>(buffer), size_t(length), flags);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? Fail() : int(n);
}

int winsock_detail::recvfrom(SOCKET s, char* buffer, int length, int flags, sockaddr* from, int* fromLength) {
  if (length < 0) {
    SetLastError(WSAEFAULT);
    return SOCKET_ERROR;
  }
  socklen_t addressLength = LengthOf(fromLength);
  ssize_t n;
  do {
    n = ::recvfrom(Fd(s), static_cast<void*>(buffer), size_t(length), flags, from, fromLength ? &addressLength : nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail();
  if (fromLength) *fromLength = int(addressLength);
  return int(n);
}

int winsock_detail::send(SOCKET s, const char* buffer, int length, int flags) {
  if (length < 0) {
    SetLastError(WSAEFAULT);
    return SOCKET_ERROR;
  }
  ssize_t n;
  do {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of SIGPIPE. On a stream
    // socket the count returned may be less than length.
    n = ::send(Fd(s), static_cast<const void*>(buffer), size_t(length), flags | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? Fail() : int(n);
}

int winsock_detail::sendto(SOCKET s, const char* buffer, int length, int flags, const sockaddr* to, int toLength) {
  if (length < 0 || toLength < 0) {
    SetLastError(WSAEFAULT);
    return SOCKET_ERROR;
  }
  ssize_t n;
  do {
    n = ::sendto(Fd(s), static_cast<const void*>(buffer), size_t(length), flags | MSG_NOSIGNAL, to, socklen_t(toLength));
  } while (n < 0 && errno == EINTR);
  return n < 0 ? Fail() : int(n);
}

int shutdown(SOCKET s, int how) {
  // Any value other than SD_RECEIVE or SD_SEND shuts down both directions.
  int posixHow = how == SD_RECEIVE ? SHUT_RD : how == SD_SEND ? SHUT_WR : SHUT_RDWR;
  return ::shutdown(Fd(s), posixHow) == 0 ? 0 : Fail();
}

int closesocket(SOCKET s) {
  int fd = Fd(s);
  if (fd < 0) {
    SetLastError(WSAENOTSOCK);
    return SOCKET_ERROR;
  }
  // The descriptor is gone after close even when it reports EINTR: never retry.
  if (::close(fd) == 0 || errno == EINTR) return 0;
  return Fail();
}

namespace {
// getsockname and getpeername with Windows lengths.
int AddressOf(int (*call)(int, sockaddr*, socklen_t*), SOCKET s, sockaddr* name, int* nameLength) {
  // POSIX needs the length to know how much room there is, so a null length pointer fails before
  // the call.
  if (!nameLength) {
    SetLastError(WSAEFAULT);
    return SOCKET_ERROR;
  }
  socklen_t length = LengthOf(nameLength);
  if (call(Fd(s), name, &length) != 0) return Fail();
  *nameLength = int(length);
  return 0;
}
}  // namespace

int getsockname(SOCKET s, sockaddr* name, int* nameLength) {
  return AddressOf(::getsockname, s, name, nameLength);
}

int getpeername(SOCKET s, sockaddr* name, int* nameLength) {
  return AddressOf(::getpeername, s, name, nameLength);
}

int setsockopt(SOCKET s, int level, int option, const char* value, int valueLength) {
  if (valueLength < 0) {
    SetLastError(WSAEFAULT);
    return SOCKET_ERROR;
  }
  // Windows takes the receive and send time-outs as a DWORD of milliseconds (0: none);
  // POSIX takes a timeval. A call passed through as it is would set nonsense.
  if (level == SOL_SOCKET && (option == SO_RCVTIMEO || option == SO_SNDTIMEO)) {
    DWORD ms = 0;
    if (!value || size_t(valueLength) < sizeof ms) {
      SetLastError(WSAEFAULT);
      return SOCKET_ERROR;
    }
    std::memcpy(&ms, value, sizeof ms);
    timeval tv{};
    // For example, 2500 ms becomes 2 s and 500000 µs. A value of 0 gives a zero timeval, which
    // POSIX also reads as no time-out.
    tv.tv_sec = time_t(ms / 1000);
    tv.tv_usec = suseconds_t((ms % 1000) * 1000);
    return ::setsockopt(Fd(s), level, option, &tv, sizeof tv) == 0 ? 0 : Fail();
  }
  // Every other option passes through with its bytes unchanged.
  return ::setsockopt(Fd(s), level, option, static_cast<const void*>(value), socklen_t(valueLength)) == 0 ? 0 : Fail();
}

int getsockopt(SOCKET s, int level, int option, char* value, int* valueLength) {
  if (!valueLength) {
    SetLastError(WSAEFAULT);
    return SOCKET_ERROR;
  }
  socklen_t length = LengthOf(valueLength);
  // Values come back in POSIX form. The length is updated to the number of bytes the kernel wrote.
  if (::getsockopt(Fd(s), level, option, static_cast<void*>(value), &length) != 0) return Fail();
  *valueLength = int(length);
  return 0;
}

int ioctlsocket(SOCKET s, long command, u_long* argument) {
  if (!argument) {
    SetLastError(WSAEFAULT);
    return SOCKET_ERROR;
  }
  int fd = Fd(s);
  if (command == long(FIONBIO)) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return Fail();
    // Only O_NONBLOCK changes; the socket's other status flags are kept.
    flags = *argument ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return fcntl(fd, F_SETFL, flags) == 0 ? 0 : Fail();
  }
  if (command == long(FIONREAD)) {
    int available = 0;
    // The kernel counts in an int, which is widened into the caller's u_long.
    if (::ioctl(fd, FIONREAD, &available) != 0) return Fail();
    *argument = u_long(available);
    return 0;
  }
  // Commands other than FIONBIO and FIONREAD fail with WSAEINVAL, and the argument is left
  // untouched.
  SetLastError(WSAEINVAL);
  return SOCKET_ERROR;
}

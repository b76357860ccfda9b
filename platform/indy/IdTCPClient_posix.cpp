// The TCP client over POSIX sockets: non-blocking sockets waited on with poll, so both
// time-outs are exact and a shutdown from another thread wakes every waiter.
#include "indy/IdTCPClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

namespace {

// The input buffer's capacity, allocated on the first Fill or ReadBytes; ReadBytes takes any count
// up to this size in one piece.
constexpr size_t kInputBufferSize = 256 * 1024;
// Write(TStream*) copies the stream through a buffer of at most this size, so a large stream is
// never held whole in memory.
constexpr size_t kWriteChunk = 64 * 1024;

// The Winsock code for an errno, so callers see the numbers the client library reports.
int WinsockError(int err) {
  switch (err) {
    case ECONNREFUSED: return 10061;
    case ECONNRESET: return 10054;
    case EPIPE: return 10054;
    case ECONNABORTED: return 10053;
    case ETIMEDOUT: return 10060;
    case ENETUNREACH: return 10051;
    case ENETDOWN: return 10050;
    case EHOSTUNREACH: return 10065;
    case EADDRNOTAVAIL: return 10049;
    case EADDRINUSE: return 10048;
    case ENOBUFS: return 10055;
    case EMFILE: return 10024;
    case ENOTCONN: return 10057;
    // An errno with no entry above is offset by 10000; for example, errno 13 becomes 10013.
    default: return 10000 + err;
  }
}

[[noreturn]] void ThrowErrno(int err) {
  int code = WinsockError(err);
  // The message carries the mapped code, then the system's text for the original errno.
  throw EIdSocketError(code, "Socket Error # " + std::to_string(code) + "\r\n" + std::strerror(err) + ".");
}

using Clock = std::chrono::steady_clock;

// Milliseconds left until deadline for poll; -1 when there is no deadline.
int PollWait(bool limited, Clock::time_point deadline) {
  // With no limit, poll waits forever.
  if (!limited) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Once the deadline has passed, poll returns at once and the caller sees a time-out; for
  // example, 250 ms allowed and 300 ms gone gives 0.
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : int(left);
}

}  // namespace

// ---- TIdTCPClient -------------------------------------------------------------------

TIdTCPClient::TIdTCPClient() : IOHandler(&handler_), handler_(this) {}

// Closes the open socket and every deferred descriptor without waiting for busy_ to reach zero.
TIdTCPClient::~TIdTCPClient() {
  // No events: their handlers may belong to an owner that is going away.
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (fd_ >= 0) {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
  for (int fd : pendingClose_) ::close(fd);
}

void TIdTCPClient::Connect() {
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (fd_ >= 0 && !closedGracefully_) throw EIdAlreadyConnected("Already connected.");
    // This retires the old socket the way Disconnect does, but without OnDisconnected; its unread
    // bytes are dropped by ResetBuffer below.
    if (fd_ >= 0) {  // the peer had closed: finish that socket before a new one
      ::shutdown(fd_, SHUT_RDWR);
      if (busy_ == 0) ::close(fd_);
      else pendingClose_.push_back(fd_);
      fd_ = -1;
    }
  }
  // The checks come after the old socket is retired, so a failed Connect still leaves the client
  // closed.
  if (Host.empty()) throw EIdHostRequired("A host is required");
  if (Port == 0) throw EIdException("A port is required");

  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // Only IPv4 is looked up and only the first result is used; any lookup failure is reported as
  // 11001.
  if (::getaddrinfo(Host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
    throw EIdSocketError(11001, "Socket Error # 11001\r\nHost not found.");
  sockaddr_in address = *reinterpret_cast<sockaddr_in*>(found->ai_addr);
  ::freeaddrinfo(found);
  address.sin_port = htons(Port);

  // The socket is non-blocking, so connect returns EINPROGRESS and the wait below can keep the
  // deadline.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) ThrowErrno(errno);
  int connectTimeout = ConnectTimeout.load();
  bool limited = connectTimeout > 0;
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limited ? connectTimeout : 0);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno != EINPROGRESS) {
    int err = errno;
    ::close(fd);
    ThrowErrno(err);
  }
  // Waits for writability; a poll error other than EINTR falls through to the SO_ERROR check.
  if (rc != 0) {
    for (;;) {
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, PollWait(limited, deadline));
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) {
        ::close(fd);
        throw EIdConnectTimeout("Connect timed out.");
      }
      break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    // SO_ERROR holds the outcome of the pending connect; for example, ECONNREFUSED becomes
    // EIdSocketError 10061.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) {
      ::close(fd);
      ThrowErrno(err);
    }
  }
  {
    // The buffer is cleared, and discard_ reset, before fd_ is published, so a reader on the new
    // socket never gets bytes from the previous one.
    std::lock_guard<std::mutex> lock(handler_.readMutex_);
    handler_.ResetBuffer();
  }
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    fd_ = fd;
    closedGracefully_ = false;
  }
  // OnConnected runs outside stateMutex_, so the handler may call Disconnect or the I/O handler.
  if (OnConnected) OnConnected(this);
}

void TIdTCPClient::Disconnect() {
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (fd_ < 0) return;
    // shutdown wakes a thread waiting on the socket; the descriptor itself is closed
    // only when no operation still uses it.
    ::shutdown(fd_, SHUT_RDWR);
    // While an operation holds the descriptor it stays open, so its number cannot be reused under
    // that operation; Release closes it.
    if (busy_ == 0) ::close(fd_);
    else pendingClose_.push_back(fd_);
    fd_ = -1;
    closedGracefully_ = false;
    // Disconnect cannot touch head_ or tail_ without readMutex_, which a blocked reader holds, so
    // the next reader drops the buffer; zeroing buffered_ makes Connected and InputBufferIsEmpty
    // report empty at once.
    handler_.discard_.store(true);
    handler_.buffered_.store(0);
  }
  if (OnDisconnected) OnDisconnected(this);
}

bool TIdTCPClient::Connected() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  // After the peer closes, this stays true until the buffered bytes are read; for example, 10
  // bytes sent before the close keep it true until all 10 are taken.
  return (fd_ >= 0 && !closedGracefully_) || handler_.buffered_.load() > 0;
}

int TIdTCPClient::Acquire(bool forRead) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (fd_ < 0) throw EIdNotConnected("Not Connected");
  // Only reads are refused after a graceful close; writes still acquire the socket.
  if (forRead && closedGracefully_) throw EIdConnClosedGracefully("Connection Closed Gracefully.");
  ++busy_;
  return fd_;
}

void TIdTCPClient::Release() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  // Deferred descriptors are closed only when no operation holds any socket.
  if (--busy_ == 0) {
    for (int fd : pendingClose_) ::close(fd);
    pendingClose_.clear();
  }
}

bool TIdTCPClient::PeerClosed(int fd) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  // A different fd_ means this side closed or replaced the socket, so the 0-byte read came from
  // the shutdown.
  if (fd_ != fd) return false;
  closedGracefully_ = true;
  return true;
}

void TIdTCPClient::RaiseSocketError(int fd, int err) {
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    // An error on a socket already closed here is reported as a disconnect, not as a socket error.
    if (fd_ != fd) throw EIdNotConnected("Disconnected.");
  }
  ThrowErrno(err);
}

// ---- TIdIOHandlerSocket --------------------------------------------------------------

void TIdIOHandlerSocket::ResetBuffer() {
  head_ = tail_ = 0;
  buffered_.store(0);
  discard_.store(false);
}

void TIdIOHandlerSocket::DropBufferIfDisconnected() {
  if (discard_.load()) ResetBuffer();
}

bool TIdIOHandlerSocket::Fill(int waitMs, bool raiseOnTimeout) {
  if (buf_.empty()) buf_.resize(kInputBufferSize);
  // An empty buffer rewinds; data is moved only when the tail reaches the end. For example, with
  // head_ 250 KiB into a full 256 KiB buffer, 6 KiB moves to the front.
  if (head_ == tail_) {
    head_ = tail_ = 0;
  } else if (tail_ == buf_.size()) {
    std::memmove(buf_.data(), buf_.data() + head_, tail_ - head_);
    tail_ -= head_;
    head_ = 0;
  }
  int readTimeout = owner_->ReadTimeout.load();
  // An explicit wait, even 0, sets a deadline; -1 follows ReadTimeout, with no deadline when that
  // is 0 or less.
  int timeout = waitMs >= 0 ? waitMs : readTimeout;
  bool limited = waitMs >= 0 || readTimeout > 0;
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limited ? timeout : 0);

  int fd = owner_->Acquire(true);
  // Release runs on every exit from here, including exceptions.
  struct Releaser {
    TIdTCPClient* c;
    ~Releaser() { c->Release(); }
  } releaser{owner_};
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, PollWait(limited, deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) owner_->RaiseSocketError(fd, errno);
    if (n == 0) {
      if (raiseOnTimeout) throw EIdReadTimeout("Read timed out.");
      return false;
    }
    // Every caller enters with fewer bytes buffered than the buffer holds, so after the compaction
    // above there is always room here.
    ssize_t got = ::recv(fd, buf_.data() + tail_, buf_.size() - tail_, 0);
    if (got > 0) {
      tail_ += size_t(got);
      buffered_.store(Available());
      return true;
    }
    if (got == 0) {
      if (owner_->PeerClosed(fd)) throw EIdConnClosedGracefully("Connection Closed Gracefully.");
      throw EIdNotConnected("Disconnected.");
    }
    // poll reported readiness but nothing could be read, so wait again within the same deadline.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    owner_->RaiseSocketError(fd, errno);
  }
}

void TIdIOHandlerSocket::Take(uint8_t* out, size_t bytes) {
  std::memcpy(out, buf_.data() + head_, bytes);
  head_ += bytes;
  buffered_.store(Available());
}

void TIdIOHandlerSocket::SendAll(const uint8_t* data, size_t bytes) {
  int fd = owner_->Acquire(false);
  struct Releaser {
    TIdTCPClient* c;
    ~Releaser() { c->Release(); }
  } releaser{owner_};
  while (bytes > 0) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE (10054) instead of raising a
    // signal.
    ssize_t n = ::send(fd, data, bytes, MSG_NOSIGNAL);
    if (n > 0) {
      data += n;
      bytes -= size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The client library has no write time-out: wait until the peer reads, or until
      // Disconnect shuts the socket down.
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) owner_->RaiseSocketError(fd, errno);
      continue;
    }
    // A send that returns 0 is treated as EPIPE.
    owner_->RaiseSocketError(fd, n < 0 ? errno : EPIPE);
  }
}

void TIdIOHandlerSocket::WriteInt32(int32_t value, bool convert) {
  uint32_t v = static_cast<uint32_t>(value);
  // For example, 258 goes out as the bytes 00 00 01 02.
  if (convert) v = htonl(v);
  std::lock_guard<std::mutex> lock(writeMutex_);
  SendAll(reinterpret_cast<const uint8_t*>(&v), 4);
}

int32_t TIdIOHandlerSocket::ReadInt32(bool convert) {
  std::lock_guard<std::mutex> lock(readMutex_);
  DropBufferIfDisconnected();
  // Nothing is taken until the whole integer is there, so a time-out loses no bytes.
  while (Available() < 4) Fill(-1, true);
  uint32_t v;
  // Taken only once all four bytes are buffered.
  Take(reinterpret_cast<uint8_t*>(&v), 4);
  return static_cast<int32_t>(convert ? ntohl(v) : v);
}

void TIdIOHandlerSocket::Write(const void* data, size_t bytes) {
  std::lock_guard<std::mutex> lock(writeMutex_);
  SendAll(static_cast<const uint8_t*>(data), bytes);
}

void TIdIOHandlerSocket::Write(const TIdBytes& buffer, int length, int offset) {
  if (offset < 0 || size_t(offset) > buffer.size()) throw EIdException("Invalid offset");
  // For example, with 10 bytes and offset 4, length -1 or 20 both send 6.
  size_t n = length < 0 ? buffer.size() - size_t(offset) : std::min(size_t(length), buffer.size() - size_t(offset));
  Write(buffer.data() + offset, n);
}

void TIdIOHandlerSocket::Write(TStream* stream, int64_t size, bool writeByteCount) {
  if (size == 0) {
    // Size 0 rewinds the stream and sends all of it.
    stream->SetPosition(0);
    size = stream->Size();
  } else if (size < 0) {
    size = stream->Size() - stream->Position();
  }
  if (size < 0) size = 0;  // a position past the end leaves nothing to send
  if (writeByteCount) {
    if (size > INT32_MAX) throw EIdException("Stream too large for a 32-bit byte count");
    // The count is sent in its own locked write before the data.
    WriteInt32(static_cast<int32_t>(size));
  }
  // A size of 0 gives an empty chunk and the loop sends nothing.
  std::vector<uint8_t> chunk(static_cast<size_t>(std::min<int64_t>(size, kWriteChunk)));
  std::lock_guard<std::mutex> lock(writeMutex_);
  for (int64_t done = 0; done < size;) {
    int64_t n = std::min<int64_t>(size - done, int64_t(chunk.size()));
    stream->ReadBuffer(chunk.data(), n);
    SendAll(chunk.data(), size_t(n));
    done += n;
  }
}

int64_t TIdIOHandlerSocket::WriteFile(const std::string& fileName) {
  std::unique_ptr<TFileStream> file;
  try {
    file = std::make_unique<TFileStream>(fileName, fmOpenRead | fmShareDenyWrite);
  } catch (const EFOpenError&) {
    throw EIdFileNotFound("File \"" + fileName + "\" not found");
  }
  // The size is read before Write rewinds the stream and sends it from the start.
  int64_t size = file->Size();
  Write(file.get(), 0, false);
  return size;
}

void TIdIOHandlerSocket::ReadBytes(TIdBytes& buffer, int byteCount, bool append) {
  if (byteCount < 0) throw EIdException("Invalid byte count");
  std::lock_guard<std::mutex> lock(readMutex_);
  DropBufferIfDisconnected();
  if (!append) buffer.clear();
  size_t at = buffer.size();
  // The buffer grows before any data arrives; for example, 3 bytes plus a count of 5 gives 8,
  // filled from index 3.
  buffer.resize(at + size_t(byteCount));
  size_t need = size_t(byteCount);
  if (buf_.empty()) buf_.resize(kInputBufferSize);
  // A count that fits the input buffer is taken whole, so a time-out loses nothing.
  if (need <= buf_.size()) {
    while (Available() < need) Fill(-1, true);
    Take(buffer.data() + at, need);
    return;
  }
  // Larger counts are taken piece by piece, so a time-out part-way leaves the earlier pieces taken
  // from the input buffer.
  while (need > 0) {
    if (Available() == 0) Fill(-1, true);
    size_t n = std::min(Available(), need);
    Take(buffer.data() + at, n);
    at += n;
    need -= n;
  }
}

void TIdIOHandlerSocket::ReadStream(TStream* stream, int64_t byteCount, bool readUntilDisconnect) {
  if (byteCount < 0 && !readUntilDisconnect) {
    // ReadInt32 takes readMutex_ itself, so the lock is taken only after it.
    byteCount = ReadInt32();
    if (byteCount < 0) throw EIdException("Invalid byte count");
  }
  std::lock_guard<std::mutex> lock(readMutex_);
  DropBufferIfDisconnected();
  // Drains whatever is buffered, then waits for more; only a graceful close ends the loop, while
  // time-outs and socket errors propagate.
  if (readUntilDisconnect) {
    for (;;) {
      if (Available() > 0) {
        size_t n = Available();
        stream->WriteBuffer(buf_.data() + head_, int64_t(n));
        head_ += n;
        buffered_.store(Available());
      }
      try {
        Fill(-1, true);
      } catch (const EIdConnClosedGracefully&) {
        return;
      }
    }
  }
  int64_t need = byteCount;
  while (need > 0) {
    if (Available() == 0) Fill(-1, true);
    size_t n = size_t(std::min<int64_t>(int64_t(Available()), need));
    stream->WriteBuffer(buf_.data() + head_, int64_t(n));
    head_ += n;
    buffered_.store(Available());
    need -= int64_t(n);
  }
}

bool TIdIOHandlerSocket::CheckForDataOnSource(int timeout) {
  std::lock_guard<std::mutex> lock(readMutex_);
  DropBufferIfDisconnected();
  if (Available() > 0) return true;
  // A negative timeout is treated as 0, a check without waiting.
  return Fill(timeout < 0 ? 0 : timeout, false);
}

// The TCP client component the group client's link uses, with the client library's
// names and behaviour: Host, Port, ConnectTimeout, ReadTimeout, Connect/Disconnect with
// their events, and an I/O handler with an input buffer, 32-bit big-endian integers,
// byte counts read into streams, and writes of bytes, streams and files.
//
// Errors are exceptions derived from EIdException, one class per cause: refused and
// other socket failures (EIdSocketError with the Winsock code), connect and read
// time-outs, the peer closing (EIdConnClosedGracefully), use after a local disconnect.
//
// Threads: one thread reads and one thread writes at a time (the link serialises whole
// frames itself); Disconnect may come from any thread and wakes a reader or writer that
// is blocked on the socket, which then raises.
#pragma once

#include "indy/IdStream.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

using TIdBytes = std::vector<uint8_t>;

class EIdException : public std::runtime_error {
 public:
  explicit EIdException(const std::string& message) : std::runtime_error(message), Message(message) {}
  std::string Message;
};
// A socket call failed; LastError is the Winsock error code (10061 refused, 10054
// reset, 10060 timed out, 11001 host not found, ...).
class EIdSocketError : public EIdException {
 public:
  EIdSocketError(int lastError, const std::string& message) : EIdException(message), LastError(lastError) {}
  int LastError;
};
class EIdConnectTimeout : public EIdException {
  using EIdException::EIdException;
};
class EIdReadTimeout : public EIdException {
  using EIdException::EIdException;
};
// The peer closed its side; what it sent before stays readable from the input buffer.
class EIdConnClosedGracefully : public EIdException {
  using EIdException::EIdException;
};
// The socket was closed on this side (Disconnect), or was never connected.
class EIdNotConnected : public EIdException {
  using EIdException::EIdException;
};
class EIdAlreadyConnected : public EIdException {
  using EIdException::EIdException;
};
class EIdHostRequired : public EIdException {
  using EIdException::EIdException;
};
class EIdFileNotFound : public EIdException {
  using EIdException::EIdException;
};

class TIdTCPClient;
class TIdIOHandlerSocket;

// The I/O handler of one client. Reads wait for data at most the client's ReadTimeout
// each time the input buffer runs dry (a slow but steady peer never times out).
class TIdIOHandlerSocket {
 public:
  explicit TIdIOHandlerSocket(TIdTCPClient* owner) : owner_(owner) {}

  // Integers in network byte order when convert is true (the default).
  void WriteInt32(int32_t value, bool convert = true);
  int32_t ReadInt32(bool convert = true);

  // length -1: from offset to the end.
  void Write(const TIdBytes& buffer, int length = -1, int offset = 0);
  void Write(const void* data, size_t bytes);
  // size 0: the whole stream from its start; size -1: from its position to its end;
  // otherwise size bytes from its position. writeByteCount sends the count first as a
  // 32-bit integer.
  void Write(TStream* stream, int64_t size = 0, bool writeByteCount = false);
  // The file's contents; returns their size. EIdFileNotFound when it cannot be opened.
  int64_t WriteFile(const std::string& fileName);

  // Appends byteCount bytes (append true) or replaces the buffer's contents.
  void ReadBytes(TIdBytes& buffer, int byteCount, bool append = true);
  // byteCount >= 0: exactly that many bytes into the stream at its position. -1: a
  // 32-bit count first, then that many (readUntilDisconnect: everything until the peer
  // closes). Data goes from the socket to the stream in large pieces.
  void ReadStream(TStream* stream, int64_t byteCount = -1, bool readUntilDisconnect = false);

  // Waits up to timeout ms (0: no wait) for data and moves what arrived into the input
  // buffer; true when something arrived. Raises EIdConnClosedGracefully when the peer
  // has closed.
  bool CheckForDataOnSource(int timeout = 0);
  bool InputBufferIsEmpty() const { return buffered_.load() == 0; }

 private:
  friend class TIdTCPClient;
  // Makes at least one byte available in the input buffer, waiting up to waitMs
  // (-1: the client's ReadTimeout). Returns false on a time-out when raiseOnTimeout is
  // false.
  bool Fill(int waitMs, bool raiseOnTimeout);
  void SendAll(const uint8_t* data, size_t bytes);
  void Take(uint8_t* out, size_t bytes);  // from the buffer; caller made sure it holds them
  size_t Available() const { return tail_ - head_; }
  void ResetBuffer();
  void DropBufferIfDisconnected();  // under readMutex_

  TIdTCPClient* owner_;
  // The input buffer: bytes [head_, tail_) of buf_. Touched only by the reading thread
  // (under readMutex_); buffered_ mirrors its size for InputBufferIsEmpty.
  std::vector<uint8_t> buf_;
  size_t head_ = 0, tail_ = 0;
  std::atomic<size_t> buffered_{0};
  std::atomic<bool> discard_{false};  // set by Disconnect: the buffer belongs to a closed socket
  std::mutex readMutex_;
  std::mutex writeMutex_;
};

class TIdTCPClient {
 public:
  using TIdNotifyEvent = std::function<void(TIdTCPClient* Sender)>;

  TIdTCPClient();
  ~TIdTCPClient();
  TIdTCPClient(const TIdTCPClient&) = delete;
  TIdTCPClient& operator=(const TIdTCPClient&) = delete;

  std::string Host;         // IPv4 address or name
  uint16_t Port = 0;
  // Atomic: the link sets them on its send thread while its receive thread may read.
  std::atomic<int> ConnectTimeout{0};  // ms; 0 or less: the system's own limit
  std::atomic<int> ReadTimeout{-1};    // ms; 0 or less: wait without limit
  TIdNotifyEvent OnConnected;     // on the connecting thread, inside Connect
  TIdNotifyEvent OnDisconnected;  // on the thread that calls Disconnect

  // Connects to Host:Port, then runs OnConnected. Raises EIdAlreadyConnected,
  // EIdHostRequired, EIdConnectTimeout or EIdSocketError (10061 when refused).
  void Connect();
  // Closes the socket (shutdown first, so a thread blocked on it wakes) and runs
  // OnDisconnected when a socket was open. Never raises for a closed client.
  void Disconnect();
  // A socket is open and the peer has not closed, or unread data is buffered.
  bool Connected() const;

  TIdIOHandlerSocket* const IOHandler;

 private:
  friend class TIdIOHandlerSocket;
  // Marks one socket operation as running and returns the socket, or raises
  // EIdNotConnected; Release ends it. A socket closed while operations run is closed
  // for real when the last one ends, so no operation ever uses a reused descriptor.
  int Acquire(bool forRead);
  void Release();
  // After a read of 0 bytes on fd: true when the peer closed (the client is then marked
  // closed gracefully); false when this side closed the socket in the meantime.
  bool PeerClosed(int fd);
  // Raises for a failed socket call on fd: EIdNotConnected when this side closed it in
  // the meantime, else EIdSocketError with the Winsock code of err.
  [[noreturn]] void RaiseSocketError(int fd, int err);

  mutable std::mutex stateMutex_;
  int fd_ = -1;
  bool closedGracefully_ = false;
  int busy_ = 0;
  std::vector<int> pendingClose_;
  TIdIOHandlerSocket handler_;
};

// Window sockets, frames and published window state in the runtime folder.
#include "win32/wm_wire.h"
#include "win32/posix_internal.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

namespace win32_wm {
namespace {

// Formats the id as 16 zero-padded lowercase hex digits, e.g. 0x2A becomes "000000000000002a"; the
// fixed width is what lets ListPublishedIds recognise state files by a name length of exactly 21.
std::string IdName(uint64_t id) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%016" PRIx64, id);
  return buf;
}

std::string InfoPath(const std::string& dir, uint64_t id) { return dir + "/" + IdName(id) + ".info"; }
std::string InfoPath(uint64_t id) { return InfoPath(win32_posix::RuntimeDir(), id); }

// Fails when the path and its terminating NUL do not fit in sun_path (hence >=, not >); callers
// then treat the window as unreachable.
bool FillAddress(uint64_t id, sockaddr_un& addr) {
  std::string path = SocketPath(id);
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Clamped to 0..2^30 so poll never gets a negative time-out, which would wait without end, and the
// int cast cannot overflow; a deadline already past gives 0, a single non-blocking check.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return int(std::clamp<int64_t>(left, 0, 1 << 30));
}

// Waits for an fd event until the deadline; false on time-out.
bool WaitFd(int fd, short events, Clock::time_point deadline) {
  // An interrupted poll is retried with the time still left, so EINTR never shortens or extends
  // the wait.
  for (;;) {
    pollfd p{fd, events, 0};
    int rc = poll(&p, 1, RemainingMs(deadline));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return true;  // let the next call report the error
  }
}

// Texts in the state file: UTF-8 with '%', CR and LF escaped, one per line.
std::string Escape(const std::u16string& text) {
  // Escapes bytes of the UTF-8 form, e.g. "50%" becomes "50%25" and a line feed "%0A", so each
  // value stays on one line for the getline loop in ReadPublished.
  std::string out;
  for (char c : Utf16ToUtf8(text)) {
    if (c == '%' || c == '\n' || c == '\r') {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", unsigned(static_cast<unsigned char>(c)));
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

std::u16string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A '%' needs two more characters to be decoded; one in the last two positions is copied as it
    // is.
    if (text[i] == '%' && i + 2 < text.size()) {
      out += char(std::strtoul(text.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return Utf8ToUtf16(out);
}

}  // namespace

// Only the first failing check is reported. The caps on nameLen and bodyLen are checked here,
// before FrameReader::Feed reserves those sizes, so a header cannot make the reader allocate more
// than 1024 name bytes and 16 MiB of body. hasBody may be 1 with bodyLen 0 (an empty copy-data),
// but bodyLen above 0 needs hasBody 1.
bool CheckHeader(const FrameHeader& h, const char** why) {
  const char* reason = nullptr;
  if (h.magic != kFrameMagic) reason = "bad magic";
  else if (h.type < kPost || h.type > kReply) reason = "bad frame type";
  else if (h.nameLen > kMaxName) reason = "message name too long";
  else if (h.bodyLen > kMaxBody) reason = "copy-data body beyond 16 MiB";
  else if (h.hasBody > 1 || (h.bodyLen > 0 && !h.hasBody)) reason = "bad copy-data flags";
  else if (h.type == kReply && (h.nameLen || h.bodyLen)) reason = "reply with a body";
  if (reason && why) *why = reason;
  return reason == nullptr;
}

// got_ counts header bytes only and stays at the header size while name and body fill; their
// progress is the size of frame_.name and frame_.body. The loop parses as many frames as the input
// holds and returns true as soon as input runs out, keeping the partial frame for the next call.
bool FrameReader::Feed(const uint8_t* data, size_t size, std::vector<Frame>& out, const char** why) {
  for (;;) {
    if (got_ < sizeof(FrameHeader)) {
      if (size == 0) return true;
      size_t take = std::min(sizeof(FrameHeader) - got_, size);
      std::memcpy(reinterpret_cast<uint8_t*>(&header_) + got_, data, take);
      got_ += take;
      data += take;
      size -= take;
      if (got_ < sizeof(FrameHeader)) return true;
      // Validation comes before the reserves below, which trust nameLen and bodyLen.
      if (!CheckHeader(header_, why)) return false;
      frame_ = Frame{};
      frame_.header = header_;
      frame_.name.reserve(header_.nameLen);
      frame_.body.reserve(header_.bodyLen);  // exactly: the receiver sees cbData bytes
    }
    // The name is filled first; the body is only taken once the name is complete, matching the
    // wire order header, name, body.
    if (frame_.name.size() < header_.nameLen) {
      size_t take = std::min<size_t>(header_.nameLen - frame_.name.size(), size);
      frame_.name.append(reinterpret_cast<const char*>(data), take);
      data += take;
      size -= take;
    }
    if (frame_.name.size() == header_.nameLen && frame_.body.size() < header_.bodyLen) {
      size_t take = std::min<size_t>(header_.bodyLen - frame_.body.size(), size);
      frame_.body.insert(frame_.body.end(), data, data + take);
      data += take;
      size -= take;
    }
    // A frame with nameLen and bodyLen both 0 is complete right after its header; after a push the
    // loop returns to the header step, which returns true when no bytes are left.
    if (frame_.name.size() < header_.nameLen || frame_.body.size() < header_.bodyLen) return true;
    out.push_back(std::move(frame_));
    frame_ = Frame{};
    got_ = 0;
  }
}

std::string SocketPath(uint64_t id) { return win32_posix::RuntimeDir() + "/" + IdName(id) + ".sock"; }

// flock serialises allocations across processes. The counter is the raw 8-byte value at offset 0.
// Example: at 1,000,000 seconds fromClock is 1,000,000 << 20 = 1,048,576,000,000; a stored counter
// below that jumps to it, otherwise the result is the stored value plus 1.
uint64_t AllocateWindowId() {
  std::string path = win32_posix::RuntimeDir() + "/hwnd.counter";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // Started from the clock (2^20 ids per second), so even a counter file that was lost
  // continues above every id handed out before.
  uint64_t fromClock = uint64_t(std::time(nullptr)) << 20;
  // Without the file, ids from different processes in the same second are told apart by the low 20
  // bits of their pid.
  if (fd < 0) return fromClock + (uint64_t(getpid()) & 0xFFFFF);
  // Retries only on EINTR; any other flock error falls through and the counter is used unlocked.
  while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  uint64_t last = 0;
  // A short read, as on a freshly created empty file, counts as 0, so the clock value is used.
  if (pread(fd, &last, sizeof last, 0) != ssize_t(sizeof last)) last = 0;
  uint64_t next = std::max(last + 1, fromClock);
  if (pwrite(fd, &next, sizeof next, 0) != ssize_t(sizeof next)) {
    // Still unique within this boot's clock; the next allocation retries the file.
  }
  flock(fd, LOCK_UN);
  close(fd);
  return next;
}

// A leftover socket file of the same id is removed first, since bind fails on an existing path.
// With a backlog of 64, Connect sees EAGAIN once it is full and retries.
int ListenWindowSocket(uint64_t id) {
  sockaddr_un addr;
  if (!FillAddress(id, addr)) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  unlink(addr.sun_path);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// An empty dir means the current runtime folder. The first line and the five key lines written
// here are exactly what ReadPublished requires.
bool Publish(const PublishedState& s) {
  std::string path = s.dir.empty() ? InfoPath(s.id) : InfoPath(s.dir, s.id);
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    if (!out) return false;
    out << "LWM1\npid=" << s.pid << "\nvisible=" << (s.visible ? 1 : 0) << "\nnoloop=" << (s.noUiLoop ? 1 : 0)
        << "\nclass=" << Escape(s.className) << "\ntitle=" << Escape(s.title) << "\n";
    // The stream is flushed and closed at the end of this scope before the rename, so a failed
    // write leaves the old state file in place.
    if (!out.flush()) return false;
  }
  return rename(tmp.c_str(), path.c_str()) == 0;  // readers see the old or the new state
}

// The socket path is built from dir rather than SocketPath, which would use whatever folder the
// environment names now. unlink errors are ignored, so withdrawing files already removed has no
// further effect.
void Withdraw(const std::string& dir, uint64_t id) {
  unlink(InfoPath(dir, id).c_str());
  unlink((dir + "/" + IdName(id) + ".sock").c_str());
}

void Withdraw(uint64_t id) { Withdraw(win32_posix::RuntimeDir(), id); }

// Returns nullopt when the file is missing, its first line is not "LWM1", or fewer than five
// recognised key lines are counted. Lines without '=' and unknown keys are skipped; dir is left
// empty.
std::optional<PublishedState> ReadPublished(uint64_t id) {
  std::ifstream in(InfoPath(id));
  std::string line;
  if (!std::getline(in, line) || line != "LWM1") return std::nullopt;
  PublishedState s;
  s.id = id;
  int fields = 0;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "pid") s.pid = DWORD(std::strtoul(value.c_str(), nullptr, 10));
    else if (key == "visible") s.visible = value == "1";
    else if (key == "noloop") s.noUiLoop = value == "1";
    else if (key == "class") s.className = Unescape(value);
    else if (key == "title") s.title = Unescape(value);
    else continue;
    ++fields;
  }
  if (fields < 5) return std::nullopt;
  return s;
}

// Only names of 16 characters plus ".info" are taken, so Publish's ".info.tmp" files are excluded;
// the 16 characters must all parse as hex and id 0 is skipped. readdir gives no order, hence the
// sort.
std::vector<uint64_t> ListPublishedIds() {
  std::vector<uint64_t> ids;
  DIR* d = opendir(win32_posix::RuntimeDir().c_str());
  if (!d) return ids;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.size() != 21 || name.compare(16, 5, ".info") != 0) continue;
    std::string digits = name.substr(0, 16);
    char* end = nullptr;
    uint64_t id = std::strtoull(digits.c_str(), &end, 16);
    if (end && *end == '\0' && id != 0) ids.push_back(id);
  }
  closedir(d);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// A non-blocking connect: success, or EAGAIN (full backlog), EINPROGRESS or EINTR, shows a
// listener exists. Only ECONNREFUSED (file with no listener) or ENOENT (no file) counts as gone
// and removes the files; other errors keep the window. A path too long for sun_path returns kGone
// without removing anything.
Liveness Probe(uint64_t id) {
  sockaddr_un addr;
  if (!FillAddress(id, addr)) return Liveness::kGone;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Liveness::kAlive;  // cannot tell: keep it
  int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int err = errno;
  close(fd);
  if (rc == 0 || err == EAGAIN || err == EINPROGRESS || err == EINTR) return Liveness::kAlive;
  if (err == ECONNREFUSED || err == ENOENT) {
    Withdraw(id);
    return Liveness::kGone;
  }
  return Liveness::kAlive;
}

Connection::~Connection() {
  if (fd >= 0) close(fd);
}

// Each attempt uses a fresh socket, retried every millisecond while the backlog is full until the
// deadline. On success c.in is cleared so no reply bytes from an earlier connection are parsed on
// this one. A failing socket() is reported as kTimeout, not kGone.
IoResult Connect(uint64_t id, Connection& c, Clock::time_point deadline) {
  sockaddr_un addr;
  if (!FillAddress(id, addr)) return IoResult::kGone;
  for (;;) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return IoResult::kTimeout;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      c.fd = fd;
      c.in.clear();
      return IoResult::kOk;
    }
    int err = errno;
    close(fd);
    if (err == ECONNREFUSED || err == ENOENT) {
      Withdraw(id);
      return IoResult::kGone;
    }
    if (err != EAGAIN && err != EINTR) return IoResult::kGone;
    // The window's backlog is full: its owner is busy. Try again shortly.
    if (Clock::now() >= deadline) return IoResult::kTimeout;
    Sleep(1);
  }
}

// Header, name and body go out in one sendmsg. After a partial send, fully sent entries are
// skipped and the first partly sent one is advanced: with 80 header, 10 name and 100 body bytes, n
// = 85 leaves first = 1 with the name starting 5 bytes in and 5 left. MSG_NOSIGNAL turns a closed
// peer into EPIPE, hence kGone, instead of SIGPIPE.
IoResult WriteFrame(Connection& c, const FrameHeader& h, const std::string& name, const void* body,
                    Clock::time_point deadline) {
  iovec iov[3] = {{const_cast<FrameHeader*>(&h), sizeof h},
                  {const_cast<char*>(name.data()), name.size()},
                  {const_cast<void*>(body), body ? h.bodyLen : 0}};
  size_t total = sizeof h + name.size() + (body ? h.bodyLen : 0);
  size_t sent = 0;
  int first = 0;
  while (sent < total) {
    msghdr m{};
    m.msg_iov = iov + first;
    m.msg_iovlen = size_t(3 - first);
    ssize_t n = sendmsg(c.fd, &m, MSG_NOSIGNAL);
    if (n > 0) {
      sent += size_t(n);
      size_t left = size_t(n);
      while (first < 3 && left >= iov[first].iov_len) left -= iov[first++].iov_len;
      if (first < 3) {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
        iov[first].iov_len -= left;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (WaitFd(c.fd, POLLOUT, deadline)) continue;
      // A time-out before any byte was sent leaves the connection usable for a retry.
      if (sent > 0) {
        // Half a frame is on the wire: the stream cannot carry another frame.
        close(c.fd);
        c.fd = -1;
      }
      return IoResult::kTimeout;
    }
    return IoResult::kGone;
  }
  return IoResult::kOk;
}

// Whole headers are taken from c.in; replies with another seq are discarded, while a bad header or
// a non-reply frame ends the connection as kGone. A partial header stays in c.in for the next
// call. recv returning 0 means the receiver closed its end.
IoResult ReadReply(Connection& c, uint64_t seq, FrameHeader& reply, Clock::time_point deadline) {
  for (;;) {
    while (c.in.size() >= sizeof(FrameHeader)) {
      std::memcpy(&reply, c.in.data(), sizeof reply);
      c.in.erase(c.in.begin(), c.in.begin() + sizeof(FrameHeader));
      if (!CheckHeader(reply, nullptr) || reply.type != kReply) return IoResult::kGone;
      if (reply.seq == seq) return IoResult::kOk;
      // The late answer of a send that timed out: dropped, as on Windows.
    }
    // The reply cannot be there before the receiver had a turn: wait first.
    if (!WaitFd(c.fd, POLLIN, deadline)) return IoResult::kTimeout;
    uint8_t buf[4096];
    ssize_t n = recv(c.fd, buf, sizeof buf, 0);
    if (n > 0) {
      c.in.insert(c.in.end(), buf, buf + n);
      continue;
    }
    if (n == 0) return IoResult::kGone;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return IoResult::kGone;
  }
}

bool WriteReplyFrame(int fd, uint64_t seq, int64_t result, uint32_t status) {
  // Zero-initialised, so nameLen, bodyLen, hasBody and reserved are 0, which CheckHeader requires
  // of a reply.
  FrameHeader h{};
  h.magic = kFrameMagic;
  h.type = kReply;
  h.seq = seq;
  h.result = result;
  h.status = status;
  const auto* p = reinterpret_cast<const uint8_t*>(&h);
  size_t sent = 0;
  // Its own two-second limit; a time-out returns false even if part of the header was already
  // sent.
  auto deadline = Clock::now() + std::chrono::seconds(2);
  while (sent < sizeof h) {
    ssize_t n = send(fd, p + sent, sizeof h - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += size_t(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      if (!WaitFd(fd, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace win32_wm

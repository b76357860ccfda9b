// The wire side of window messages: frames on window sockets, the published state of
// each window, handle allocation. Shared by wm_posix.cpp and the tests; not for system
// code.
#pragma once

#include "win32/windows.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace win32_wm {

constexpr uint32_t kFrameMagic = 0x314D574C;  // "LWM1"
constexpr uint32_t kMaxBody = 16u << 20;       // WM_COPYDATA cap
constexpr uint32_t kMaxName = 1024;            // registered message name, UTF-8 bytes

enum FrameType : uint32_t { kPost = 1, kSend = 2, kReply = 3 };
enum ReplyStatus : uint32_t { kHandled = 0, kNoWindow = 1 };

// Fixed little-endian layout, the same in both processes (same machine, same build).
struct FrameHeader {
  uint32_t magic;
  uint32_t type;
  uint64_t seq;       // matches a reply to its send
  uint64_t target;    // window id
  uint32_t message;
  uint32_t nameLen;   // registered message name that follows the header
  uint64_t wParam;
  int64_t lParam;
  uint64_t dwData;    // WM_COPYDATA
  uint32_t bodyLen;   // WM_COPYDATA bytes that follow the name
  uint32_t hasBody;   // 1: lParam was a COPYDATASTRUCT
  int64_t result;     // reply
  uint32_t status;    // reply: ReplyStatus
  uint32_t reserved;
};
static_assert(sizeof(FrameHeader) == 80);

// Checks a received header before anything it announces is read or allocated; on
// failure says why (for the log line).
bool CheckHeader(const FrameHeader& h, const char** why);

// Incremental parser of one connection's byte stream into frames.
class FrameReader {
 public:
  struct Frame {
    FrameHeader header{};
    std::string name;
    std::vector<uint8_t> body;
  };
  // Consumes bytes; complete frames are appended to out. Returns false (and the reason)
  // when the stream is bad: the connection must then be dropped.
  bool Feed(const uint8_t* data, size_t size, std::vector<Frame>& out, const char** why);
  bool MidFrame() const { return got_ > 0; }

 private:
  FrameHeader header_{};
  size_t got_ = 0;  // bytes of the current frame so far
  Frame frame_;
};

using Clock = std::chrono::steady_clock;

// Socket and published-state paths of a window id in the runtime folder.
std::string SocketPath(uint64_t id);

// A fresh window id, never used before on this machine: a counter in a locked file of
// the runtime folder, started from the clock when the file is new.
uint64_t AllocateWindowId();

// Listening socket for a window (non-blocking, close-on-exec); -1 on failure.
int ListenWindowSocket(uint64_t id);

struct PublishedState {
  std::string dir;  // the runtime folder the window was created in
  uint64_t id = 0;
  DWORD pid = 0;
  bool visible = false;
  bool noUiLoop = false;
  std::u16string className;
  std::u16string title;
};
bool Publish(const PublishedState& state);
// Removes state and socket. A window passes the folder it was created in: the
// environment may name another folder by now.
void Withdraw(const std::string& dir, uint64_t id);
void Withdraw(uint64_t id);
std::optional<PublishedState> ReadPublished(uint64_t id);
std::vector<uint64_t> ListPublishedIds();  // ascending

enum class Liveness { kAlive, kGone };
// Connects to the window's socket: a refusal means its process has gone, and the
// window's files are removed.
Liveness Probe(uint64_t id);

// Client connection to a window's socket (one per sending thread and window).
struct Connection {
  int fd = -1;
  uint64_t nextSeq = 1;
  std::vector<uint8_t> in;  // bytes of replies read so far
  ~Connection();
};
enum class IoResult { kOk, kTimeout, kGone };
// Connects; kGone when nobody listens (files removed), kTimeout when the backlog stays full.
IoResult Connect(uint64_t id, Connection& c, Clock::time_point deadline);
IoResult WriteFrame(Connection& c, const FrameHeader& h, const std::string& name, const void* body,
                    Clock::time_point deadline);
IoResult ReadReply(Connection& c, uint64_t seq, FrameHeader& reply, Clock::time_point deadline);

// Writes all of a reply on a receiver's connection (non-blocking fd); false when the
// sender has gone.
bool WriteReplyFrame(int fd, uint64_t seq, int64_t result, uint32_t status);

}  // namespace win32_wm

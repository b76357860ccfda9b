// What the browser's web-process extension and the child-process executable say to each
// other over their socket pair. Both ends are ours; the page drives what the extension
// sends (names and argument values of native calls), so every reader checks each length
// against what remains and refuses a message it cannot read whole.
//
// A message is a 32-bit little-endian body length followed by the body; the body starts
// with its kind. Strings are a 32-bit length and UTF-8 bytes.
//   child -> extension: kRegister (name, script), then kReady once every extension is in;
//                       kReply (handled, value, exception text) for each call.
//   extension -> child: kCall (extension number, name, argument count, values).
// Calls are synchronous: the extension waits for the reply of a call before the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace cefwire {

// Bodies past this are refused on both ends: a page's argument that large is not a call
// any handler of the system answers (the longest text it forwards is a copy-data body,
// whose own limit is 16 MiB).
inline constexpr uint32_t kMaxBody = 32u << 20;
// More arguments than this in one call are refused before anything is read.
inline constexpr uint32_t kMaxArguments = 1024;

enum class Kind : uint8_t { kRegister = 1, kReady = 2, kCall = 3, kReply = 4 };

// A script value as it crosses the socket. kArgument stands for "the call's argument
// number Index, unchanged", so a handler that answers with an argument hands the page
// back its own value (objects included), not a copy.
struct Value {
  enum class Type : uint8_t { kUndefined = 0, kNull, kBool, kNumber, kString, kObject, kArgument };
  Type type = Type::kUndefined;
  bool boolean = false;
  double number = 0;
  std::string text;
  uint32_t index = 0;  // kArgument only
};

struct Register {
  std::string name, code;
};
struct Call {
  uint32_t extension = 0;  // in the order the extensions were registered
  std::string name;
  std::vector<Value> arguments;
};
struct Reply {
  bool handled = false;
  Value result;
  std::string exception;  // empty: none
};

// Bodies, without the length prefix.
std::string EncodeRegister(const Register& r);
std::string EncodeReady();
std::string EncodeCall(const Call& c);
std::string EncodeReply(const Reply& r);
// The kind of a body, or nullopt for an empty body or an unknown kind.
std::optional<Kind> KindOf(std::span<const uint8_t> body);
// Each answers nullopt when the body is not exactly one message of its kind.
std::optional<Register> DecodeRegister(std::span<const uint8_t> body);
std::optional<Call> DecodeCall(std::span<const uint8_t> body);
std::optional<Reply> DecodeReply(std::span<const uint8_t> body);

// Takes bytes in any pieces and hands out whole bodies. A length past kMaxBody marks the
// stream broken: nothing after it can be framed again.
class FrameReader {
 public:
  void Feed(std::span<const uint8_t> bytes);
  // The next whole body, or nullopt when none is complete yet (or the stream is broken).
  std::optional<std::string> Next();
  bool Broken() const { return broken_; }

 private:
  std::string buffer_;
  size_t start_ = 0;
  bool broken_ = false;
};

// Blocking I/O on a socket of the pair (EINTR retried, MSG_NOSIGNAL). WriteFrame adds the
// length; ReadFrame answers nullopt on end of stream, an error or a length past kMaxBody.
bool WriteFrame(int fd, const std::string& body);
std::optional<std::string> ReadFrame(int fd);

}  // namespace cefwire

/*
 * Encodes, decodes and frames the messages of the socket pair. Encoders write the kind byte first,
 * integers little-endian, strings as a length and then bytes, and values as a type byte and then
 * their payload. Decoders open a ByteReader past the kind byte and read the same fields in the
 * same order. They refuse a body when any read ran short (the reader's error is sticky) or when
 * bytes are left over. FrameReader and the blocking ReadFrame/WriteFrame share the same 4-byte
 * length prefix and the same kMaxBody limit.
 */
#include "cef/cef_wire.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bytes/ByteReader.h"

namespace cefwire {
namespace {

// Low byte first: 0x01020304 is written as 04 03 02 01, which is what ByteReader::Le32 reads back.
void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(char(uint8_t(v >> (8 * i))));
}
void PutText(std::string& out, const std::string& s) {
  PutU32(out, uint32_t(s.size()));
  out += s;
}
// Null, undefined and object carry only their type byte. A number's IEEE bits go out low half
// first, so the two halves read back as one Le64.
void PutValue(std::string& out, const Value& v) {
  out.push_back(char(v.type));
  switch (v.type) {
    case Value::Type::kBool: out.push_back(v.boolean ? 1 : 0); break;
    case Value::Type::kNumber: {
      uint64_t bits;
      std::memcpy(&bits, &v.number, sizeof bits);
      PutU32(out, uint32_t(bits));
      PutU32(out, uint32_t(bits >> 32));
      break;
    }
    case Value::Type::kString: PutText(out, v.text); break;
    case Value::Type::kArgument: PutU32(out, v.index); break;
    default: break;
  }
}

// A length larger than what remains fails inside Bytes before any copy is made. The empty result
// is then caught by the caller's Ok() check.
std::string Text(ByteReader& r) {
  uint32_t n = r.Le32();
  std::span<const uint8_t> b = r.Bytes(n);
  return r.Ok() ? std::string(reinterpret_cast<const char*>(b.data()), b.size()) : std::string();
}
bool ReadValue(ByteReader& r, Value& v) {
  uint8_t t = r.U8();
  // A failed read also yields 0 (undefined), and the final Ok() catches that case.
  if (t > uint8_t(Value::Type::kArgument)) return false;
  v.type = Value::Type(t);
  switch (v.type) {
    case Value::Type::kBool: v.boolean = r.U8() != 0; break;
    case Value::Type::kNumber: {
      uint64_t bits = r.Le64();
      std::memcpy(&v.number, &bits, sizeof bits);
      break;
    }
    case Value::Type::kString: v.text = Text(r); break;
    case Value::Type::kArgument: v.index = r.Le32(); break;
    default: break;
  }
  return r.Ok();
}
// The reader past its kind byte, when the body is of that kind.
std::optional<ByteReader> Open(std::span<const uint8_t> body, Kind kind) {
  if (KindOf(body) != kind) return std::nullopt;
  ByteReader r(body);
  // KindOf has already checked that the body is not empty, so this skip cannot fail.
  r.Skip(1);
  return r;
}

}  // namespace

std::string EncodeRegister(const Register& m) {
  std::string out(1, char(Kind::kRegister));
  PutText(out, m.name);
  PutText(out, m.code);
  return out;
}
std::string EncodeReady() { return std::string(1, char(Kind::kReady)); }
// The field order here must match DecodeCall's reads exactly.
std::string EncodeCall(const Call& c) {
  std::string out(1, char(Kind::kCall));
  PutU32(out, c.extension);
  PutText(out, c.name);
  PutU32(out, uint32_t(c.arguments.size()));
  for (const Value& v : c.arguments) PutValue(out, v);
  return out;
}
std::string EncodeReply(const Reply& m) {
  std::string out(1, char(Kind::kReply));
  out.push_back(m.handled ? 1 : 0);
  PutValue(out, m.result);
  PutText(out, m.exception);
  return out;
}

std::optional<Kind> KindOf(std::span<const uint8_t> body) {
  // Only kinds 1 through 4 are valid; 0 and anything from 5 up give nullopt.
  if (body.empty() || body[0] < uint8_t(Kind::kRegister) || body[0] > uint8_t(Kind::kReply)) return std::nullopt;
  return Kind(body[0]);
}

std::optional<Register> DecodeRegister(std::span<const uint8_t> body) {
  auto r = Open(body, Kind::kRegister);
  if (!r) return std::nullopt;
  Register m;
  m.name = Text(*r);
  m.code = Text(*r);
  // Bytes left over mean the body was not exactly one message.
  if (!r->Ok() || r->Remaining()) return std::nullopt;
  return m;
}

std::optional<Call> DecodeCall(std::span<const uint8_t> body) {
  auto r = Open(body, Kind::kCall);
  if (!r) return std::nullopt;
  Call c;
  c.extension = r->Le32();
  c.name = Text(*r);
  uint32_t count = r->Le32();
  // Each value takes at least its type byte: a count past what remains is a lie.
  if (!r->Ok() || count > kMaxArguments || count > r->Remaining()) return std::nullopt;
  c.arguments.resize(count);
  for (Value& v : c.arguments)
    if (!ReadValue(*r, v) || v.type == Value::Type::kArgument) return std::nullopt;
  if (r->Remaining()) return std::nullopt;
  return c;
}

std::optional<Reply> DecodeReply(std::span<const uint8_t> body) {
  auto r = Open(body, Kind::kReply);
  if (!r) return std::nullopt;
  Reply m;
  m.handled = r->U8() != 0;
  if (!ReadValue(*r, m.result)) return std::nullopt;
  m.exception = Text(*r);
  if (!r->Ok() || r->Remaining()) return std::nullopt;
  return m;
}

// Once the stream is broken, bytes are dropped. The buffer is compacted only when every body has
// been handed out; a partial body keeps the prefix before it.
void FrameReader::Feed(std::span<const uint8_t> bytes) {
  if (broken_) return;
  // Drop what was handed out before growing, so a long stream does not pile up.
  if (start_ > 0 && start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  buffer_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::optional<std::string> FrameReader::Next() {
  if (broken_) return std::nullopt;
  size_t have = buffer_.size() - start_;
  // Four header bytes are needed first. If 10 bytes are held and the header says 8, then 12 are
  // needed, so the call waits for more.
  if (have < 4) return std::nullopt;
  ByteReader r(reinterpret_cast<const uint8_t*>(buffer_.data() + start_), have);
  uint32_t n = r.Le32();
  if (n > kMaxBody) {
    // The buffer is freed, and every later Feed and Next does nothing.
    broken_ = true;
    buffer_.clear();
    start_ = 0;
    return std::nullopt;
  }
  if (have - 4 < n) return std::nullopt;
  std::string body = buffer_.substr(start_ + 4, n);
  start_ += 4 + size_t(n);
  // Resetting the buffer as soon as it has been fully consumed keeps start_ from growing without
  // bound.
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  return body;
}

namespace {
bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    // With MSG_NOSIGNAL, a closed peer gives an error instead of raising SIGPIPE. A return of zero
    // bytes is treated as failure, so the loop cannot spin.
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}
bool ReadAll(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    // Zero means end of stream, and a partial read followed by end of stream is also false.
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}
}  // namespace

bool WriteFrame(int fd, const std::string& body) {
  // Refused before anything is sent, so the peer never receives a length that it would reject.
  if (body.size() > kMaxBody) return false;
  std::string head;
  PutU32(head, uint32_t(body.size()));
  return WriteAll(fd, head.data(), head.size()) && WriteAll(fd, body.data(), body.size());
}

std::optional<std::string> ReadFrame(int fd) {
  uint8_t head[4];
  if (!ReadAll(fd, reinterpret_cast<char*>(head), 4)) return std::nullopt;
  uint32_t n = ByteReader(head, 4).Le32();
  // The length is checked before the body is allocated; a zero-length body skips the read.
  if (n > kMaxBody) return std::nullopt;
  std::string body(n, '\0');
  if (n && !ReadAll(fd, body.data(), n)) return std::nullopt;
  return body;
}

}  // namespace cefwire

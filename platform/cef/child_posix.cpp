// The child process: the extension registrations of OnWebKitInitialized, then one native
// call after another from the web process, until that process closes its end.

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "cef/cef_child.h"
#include "cef/cef_internal.h"

TCefApplication* GlobalCEFApp = nullptr;

TCefApplication::TCefApplication() : impl_(new Impl) {}

TCefApplication::~TCefApplication() {
  // Only StartMainProcess leaves a release function and a context; in the child both stay null.
  if (impl_->release && impl_->context) impl_->release(impl_->context);
  delete impl_;
}

void DestroyGlobalCEFApp() {
  delete GlobalCEFApp;
  GlobalCEFApp = nullptr;
}

// ---- values ---------------------------------------------------------------------------

TCefv8Value TCefv8Value::Made(TType type) {
  TCefv8Value v;
  v.type_ = type;
  v.set_ = true;
  return v;
}
TCefv8Value TCefv8Value::NewNull() { return Made(TType::Null); }
TCefv8Value TCefv8Value::NewBool(bool b) {
  TCefv8Value v = Made(TType::Bool);
  v.boolean_ = b;
  return v;
}
TCefv8Value TCefv8Value::NewInt(int32_t i) {
  TCefv8Value v = Made(TType::Int);
  v.number_ = i;
  return v;
}
// 5.0 is Int, -0.0 stays Double because of its sign, 3000000000.0 is UInt, and 2.5, NaN and 5e9
// stay Double.
TCefv8Value TCefv8Value::NewDouble(double d) {
  // Numbers are typed as the runtime types them: whole ones that fit 32 bits are integers.
  TType type = TType::Double;
  if (std::trunc(d) == d && d >= -2147483648.0 && d <= 2147483647.0 && !(d == 0 && std::signbit(d)))
    type = TType::Int;
  else if (std::trunc(d) == d && d > 2147483647.0 && d <= 4294967295.0)
    type = TType::UInt;
  TCefv8Value v = Made(type);
  v.number_ = d;
  return v;
}
TCefv8Value TCefv8Value::NewString(const std::string& s) {
  TCefv8Value v = Made(TType::String);
  v.text_ = s;
  return v;
}
TCefv8Value TCefv8Value::NewObject() { return Made(TType::Object); }

int32_t TCefv8Value::GetIntValue() const {
  if (type_ == TType::Int) return int32_t(number_);
  // A UInt wraps when it is read as 32 bits: 3000000000 gives -1294967296.
  if (type_ == TType::UInt) return int32_t(uint32_t(number_));
  return 0;
}

namespace cefchild {

// An object arrives with no content, only as an empty object; undefined, argument references and
// any other type become undefined.
TCefv8Value FromWire(const cefwire::Value& v) {
  using T = cefwire::Value::Type;
  switch (v.type) {
    case T::kNull: return TCefv8Value::NewNull();
    case T::kBool: return TCefv8Value::NewBool(v.boolean);
    case T::kNumber: return TCefv8Value::NewDouble(v.number);
    case T::kString: return TCefv8Value::NewString(v.text);
    case T::kObject: return TCefv8Value::NewObject();
    default: {
      TCefv8Value u = TCefv8Value::NewUndefined();
      return u;
    }
  }
}

cefwire::Value ToWire(const TCefv8Value& v) {
  using T = cefwire::Value::Type;
  cefwire::Value w;
  // A non-negative index marks one of the call's own arguments, which is sent back by position
  // rather than by value.
  if (v.ArgumentIndex() >= 0) {
    w.type = T::kArgument;
    w.index = uint32_t(v.ArgumentIndex());
    return w;
  }
  switch (v.Type()) {
    case TCefv8Value::TType::Null: w.type = T::kNull; break;
    case TCefv8Value::TType::Bool:
      w.type = T::kBool;
      w.boolean = v.GetBoolValue();
      break;
    case TCefv8Value::TType::Int:
    case TCefv8Value::TType::UInt:
    case TCefv8Value::TType::Double:
      w.type = T::kNumber;
      w.number = v.GetDoubleValue();
      break;
    case TCefv8Value::TType::String:
      w.type = T::kString;
      w.text = v.GetStringValue();
      break;
    default: w.type = T::kUndefined; break;  // a handler cannot make a page object
  }
  return w;
}

// Numbers follow the order of registration, which is the order of the kRegister frames, so a
// call's extension number indexes handlers_ directly.
uint32_t Dispatcher::Add(const std::string& name, const std::string& code, ICefv8Handler handler) {
  registered_.push_back({name, code});
  handlers_.push_back(std::move(handler));
  return uint32_t(handlers_.size() - 1);
}

// Every complete body in this chunk is handled, and a partial body waits for the next chunk.
// Bodies that are not calls yield no reply.
bool Dispatcher::Feed(std::span<const uint8_t> bytes, std::vector<std::string>& replies) {
  reader_.Feed(bytes);
  while (auto body = reader_.Next()) {
    std::string reply = Handle({reinterpret_cast<const uint8_t*>(body->data()), body->size()});
    if (!reply.empty()) replies.push_back(std::move(reply));
  }
  return !reader_.Broken();
}

std::string Dispatcher::Handle(std::span<const uint8_t> body) {
  // A call that cannot be decoded, names no extension, or reaches an empty handler still gets a
  // reply with handled false, so the extension waiting on it receives an answer.
  if (cefwire::KindOf(body) != cefwire::Kind::kCall) return {};
  cefwire::Reply reply;
  auto call = cefwire::DecodeCall(body);
  if (call && call->extension < handlers_.size() && handlers_[call->extension]) {
    TCefv8ValueArray arguments;
    arguments.reserve(call->arguments.size());
    for (size_t i = 0; i < call->arguments.size(); ++i) {
      arguments.push_back(FromWire(call->arguments[i]));
      // Each argument is tagged with its position, so a handler that returns it unchanged is sent
      // back as an argument reference by ToWire.
      arguments.back().SetArgumentIndex(int(i));
    }
    TCefv8Value retval;
    std::string exception;
    reply.handled = handlers_[call->extension]->Execute(call->name, TCefv8Value::NewUndefined(), arguments, retval,
                                                         exception);
    if (reply.handled) {
      // An argument index past the call's arguments cannot come from the call itself.
      if (retval.ArgumentIndex() >= int(arguments.size())) retval.SetArgumentIndex(-1);
      reply.result = ToWire(retval);
      reply.exception = exception;
    }
  }
  return cefwire::EncodeReply(reply);
}

namespace {
// The child being started: extensions may be registered while it is set.
Dispatcher* registering = nullptr;

// Reads this process's NUL-separated arguments. The first switch whose remainder parses completely
// as a number in [0, 65536) wins: "--cef-ipc-fd=7" gives 7, while "--cef-ipc-fd=7x" is skipped and
// later arguments are still tried.
int IpcFdFromCommandLine() {
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t n = std::strlen(kIpcSwitch);
  for (size_t pos = 0; pos < all.size();) {
    size_t end = all.find('\0', pos);
    if (end == std::string::npos) end = all.size();
    std::string arg = all.substr(pos, end - pos);
    if (arg.compare(0, n, kIpcSwitch) == 0) {
      char* stop = nullptr;
      long fd = std::strtol(arg.c_str() + n, &stop, 10);
      if (stop && *stop == '\0' && fd >= 0 && fd < 65536) return int(fd);
    }
    pos = end + 1;
  }
  return -1;
}
}  // namespace
}  // namespace cefchild

bool CefRegisterExtension(const std::string& aName, const std::string& aCode, const ICefv8Handler& aHandler) {
  // Extensions can be registered only while StartSubProcess runs OnWebKitInitialized; empty names
  // or scripts are refused.
  if (!cefchild::registering || aName.empty() || aCode.empty()) return false;
  cefchild::registering->Add(aName, aCode, aHandler);
  return true;
}

bool TCefApplication::StartSubProcess() {
  const int fd = cefchild::IpcFdFromCommandLine();
  if (fd < 0) return false;
  cefchild::Dispatcher dispatcher;
  // The registration window is open only during the callback, so a later registration returns
  // false.
  cefchild::registering = &dispatcher;
  if (OnWebKitInitialized) OnWebKitInitialized();
  cefchild::registering = nullptr;
  bool ok = true;
  // Every kRegister frame must precede kReady. The chain stops at the first failed write, and
  // nothing more is sent after it.
  for (const cefwire::Register& r : dispatcher.Registered()) ok = ok && cefwire::WriteFrame(fd, cefwire::EncodeRegister(r));
  ok = ok && cefwire::WriteFrame(fd, cefwire::EncodeReady());
  // The dispatcher's FrameReader reassembles bodies that are split across these chunks.
  uint8_t chunk[65536];
  while (ok) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the web process has gone
    std::vector<std::string> replies;
    ok = dispatcher.Feed({chunk, size_t(n)}, replies);
    // Replies are written in the order of their calls.
    for (const std::string& r : replies) ok = ok && cefwire::WriteFrame(fd, r);
  }
  close(fd);
  // True whenever the switch was found, even if a write failed or the stream broke; false only
  // when no descriptor was given.
  return true;
}

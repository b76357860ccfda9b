// The child process's side of the socket pair, apart from its socket so that tests and
// the fuzz target drive it with bytes. Not for system code.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "cef/cef_wire.h"
#include "cef/uCEFv8Handler.h"

namespace cefchild {

// The registered extensions of this child and the dispatch of native calls to their
// handlers. Threads: the child's main thread.
class Dispatcher {
 public:
  // Answers the extension's number.
  uint32_t Add(const std::string& name, const std::string& code, ICefv8Handler handler);
  const std::vector<cefwire::Register>& Registered() const { return registered_; }

  // Takes bytes as they come from the socket; answers the reply bodies to send, one per
  // call, in order. False once the stream cannot be framed any more.
  bool Feed(std::span<const uint8_t> bytes, std::vector<std::string>& replies);
  // One body: the reply to a call (a call that cannot be read, or for an extension that
  // does not exist, is answered "not handled"), or "" for anything else.
  std::string Handle(std::span<const uint8_t> body);

 private:
  std::vector<cefwire::Register> registered_;
  std::vector<ICefv8Handler> handlers_;
  cefwire::FrameReader reader_;
};

// A page's value as the handler sees it.
TCefv8Value FromWire(const cefwire::Value& v);
// What the handler answered, as it goes back.
cefwire::Value ToWire(const TCefv8Value& v);

}  // namespace cefchild

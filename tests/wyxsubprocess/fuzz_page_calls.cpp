// WyxSubProcess's reading of its socket pair: whatever bytes arrive (a page decides the
// names and values inside), the child frames, decodes and answers them without fault.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cef/cef_child.h"
#include "wyxsubprocess/uV8Handler.h"

namespace {
struct SilentJsHandler : TAbsJsHandler {
  void OnAppStatus(int32_t) override {}
  void OpenScreen() override {}
  void CloseScreen() override {}
  void SetStudentInfo(const std::string&) override {}
} silent;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  JsHandler = &silent;
  cefchild::Dispatcher dispatcher;
  dispatcher.Add(kWyxExtensionName, kWyxExtensionCode, std::make_shared<TV8Handler>());
  std::vector<std::string> replies;
  // Two pieces, split where the first byte says, as reads from a socket come.
  const size_t cut = size ? data[0] % (size + 1) : 0;
  dispatcher.Feed({data, cut}, replies);
  dispatcher.Feed({data + cut, size - cut}, replies);
  for (const std::string& r : replies)
    if (!cefwire::DecodeReply({reinterpret_cast<const uint8_t*>(r.data()), r.size()})) __builtin_trap();
  // The same bytes as one body of each kind.
  std::span<const uint8_t> body(data, size);
  (void)cefwire::DecodeCall(body);
  (void)cefwire::DecodeReply(body);
  (void)cefwire::DecodeRegister(body);
  JsHandler = nullptr;
  return 0;
}

// Any bytes, parsed whole and one byte at a time: the parser reads runs of ordinary bytes
// in tight loops when they lie in the buffer, and byte by byte when they do not, and both
// readings must report the same error, the same count of bytes and, without an error,
// the same messages.
#include "parser_collector.h"

#include <cstdint>
#include <string>

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

bool Same(const ParsedMessage& a, const ParsedMessage& b) {
  return a.method == b.method && a.url == b.url && a.headers == b.headers && a.body == b.body && a.major == b.major &&
         a.minor == b.minor && a.status == b.status && a.keepAlive == b.keepAlive && a.upgrade == b.upgrade;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const http_parser_type type = http_parser_type(data[0] % 3);
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  ParserCollector whole(type);
  const size_t wholeUsed = whole.Feed(bytes);
  ParserCollector split(type);
  size_t splitUsed = 0;
  for (size_t at = 0; at < bytes.size() && split.Error() == HPE_OK; ++at) splitUsed += split.Feed(bytes.substr(at, 1));

  Check(whole.Error() == split.Error());
  Check(wholeUsed == splitUsed);
  Check(whole.completed == split.completed);
  // Before an error, pieces of an open span differ by nature: a buffer's end reports the
  // piece it holds, a failing byte inside one buffer reports none.
  if (whole.Error() != HPE_OK) return 0;
  Check(whole.messages.size() == split.messages.size());
  for (size_t i = 0; i < whole.messages.size(); ++i) Check(Same(whole.messages[i], split.messages[i]));
  return 0;
}

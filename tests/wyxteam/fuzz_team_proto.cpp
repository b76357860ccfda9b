// Any bytes as a body of every message class: decoding either succeeds or raises
// EProtoBufError, never reads outside the data; and what decoded re-encodes to bytes that
// decode to the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "wyxteam/uTeamProto.h"

namespace {

template <class T>
void RoundTrip(std::span<const uint8_t> data) {
  T first;
  try {
    first.Decode(data);
  } catch (const EProtoBufError&) {
    return;
  }
  TBytes once = first.Encode();
  T second;
  second.Decode(once);  // our own bytes must always decode
  if (second.Encode() != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> body(data, size);
  RoundTrip<TSTCException>(body);
  RoundTrip<TTeamLoginReq>(body);
  RoundTrip<TTeamLoginRes>(body);
  RoundTrip<TTeamPb>(body);
  RoundTrip<TTeamScreenStatusPb>(body);
  RoundTrip<TPushTeamScreen>(body);
  RoundTrip<TPushTeamScreenStatus>(body);
  RoundTrip<TTeamScreenStatusRes>(body);

  // A plain walk over every field, as a message that knows none of them.
  TProtoBufReader r(body);
  try {
    int32_t field, wireType;
    while (r.ReadTag(field, wireType)) r.SkipField(wireType);
  } catch (const EProtoBufError&) {
  }
  return 0;
}

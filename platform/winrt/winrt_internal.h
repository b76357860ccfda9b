// Internals of the Windows Runtime layer shared by its files. Not for system code.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <mutex>
#include <string>

#include "winrt/Windows.Media.Miracast.h"
#include "winrt/Windows.Media.Playback.h"
#include "winrt/winrt_testing.h"

namespace winrt_impl {

// One transmitter's stream: the datagram socket bound to the address it sends to.
struct MediaSourceImpl {
  int fd = -1;
  std::u16string transmitter;
  // The transmitter's address (network order): the stream's datagrams from any other are
  // dropped unread, since the port is open to whoever finds it.
  uint32_t sender = htonl(INADDR_LOOPBACK);
  std::string share;  // where its pictures count in the picture budget
  std::atomic<bool> ended{false};  // the connection is gone: readers see the end
  ~MediaSourceImpl();
};

// Hooks of winrt_testing.h, read by the layer's files.
struct Hooks {
  std::mutex mutex;
  HRESULT apartmentFailure = S_OK;
  int applyStatus = 0;
  HRESULT applyError = S_OK;
  std::function<winrt_testing::StartAnswer()> start;
  int surfaceFailureCountdown = 0;
  HRESULT surfaceFailure = S_OK;
  bool repeatCreated = false;
  bool repeatSource = false;
};
Hooks& TestHooks();

// Every session of the process (for DisconnectAllAndApplySettings and the hooks).
void DisconnectAllTransmitters();
// The friendly name applied by the last successful DisconnectAllAndApplySettings.
std::u16string AppliedFriendlyName();

}  // namespace winrt_impl

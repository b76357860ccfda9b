// The background look-up of an AirPlay sender's host name for its channel's caption.
//
// Threads: one detached thread per look-up, living for one query (about 2 s at most);
// nothing waits for it. It holds the display object only after the query returned, so a
// stop of reception never waits for the network.
#include "zenfa/airplay/dnssd.h"
#include "zenfa/display/channel/MediaChannel.h"
#include "zenfa/display/device/DebugLog.h"
#include "zenfa/display/screen/ReceiverHooks.h"
#include "zenfa/display/screen/VideoScreen.h"

#include "win32/windows.h"

#include <memory>
#include <string>

namespace {

const int kLookupTimeoutMs = 2000;
const int kNameCapacity = 256;

DWORD WINAPI LookupThreadProc(LPVOID argument) {
  std::unique_ptr<std::string> key(static_cast<std::string*>(argument));
  ClientNameLookupThread(*key);
  return 0;
}

}  // namespace

void ClientNameLookupThread(const std::string& key) {
  char name[kNameCapacity];
  if (dnssd_lookup_host_name(key.c_str(), name, sizeof name, kLookupTimeoutMs) != 0 || name[0] == '\0') return;
  ScreenUse use;
  if (!use) return;
  VideoScreen* screen = use.get();
  ScreenLock hold(screen);
  auto it = screen->channels.find(key);
  // A channel removed meanwhile, or one that found a better name, keeps what it has.
  if (it == screen->channels.end() || it->second->caption != key) return;
  it->second->caption = name;
  DebugLog("airplay client name via mDNS PTR: %s", name);
}

void StartClientNameLookup(const std::string& key) {
  auto* copy = new std::string(key);
  HANDLE thread = CreateThread(nullptr, 0, &LookupThreadProc, copy, 0, nullptr);
  if (!thread) {
    DebugLog("StartClientNameLookup %s: no thread\n", key.c_str());
    delete copy;
    return;
  }
  CloseHandle(thread);
}

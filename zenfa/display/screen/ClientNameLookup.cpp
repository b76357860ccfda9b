// The background look-up of an AirPlay sender's host name for its channel's caption.
//
// Threads: one worker thread at a time asks the network, one sender key after the other,
// from a short queue; it is started when a key is queued and none runs, and ends when the
// queue is empty; nothing waits for it. Each query opens a name-service connection of its
// own and may wait up to 2 s (or as long as the name service holds it), so look-ups are
// bounded in number whatever the rate of new channels: a key is asked at most once while
// it is remembered (queued, being asked, or answered among the last kRemembered), and a
// key that finds the queue full is not asked. The worker holds the display object only
// after a query returned, so a stop of reception never waits for the network.
//
// Lock order: VideoScreen::mutex, then the look-ups' own lock (StartClientNameLookup runs
// under the display's mutex); the worker never takes the display's mutex while it holds
// its own.
#include "zenfa/airplay/dnssd.h"
#include "zenfa/display/channel/MediaChannel.h"
#include "zenfa/display/device/DebugLog.h"
#include "zenfa/display/screen/ReceiverHooks.h"
#include "zenfa/display/screen/VideoScreen.h"

#include "win32/windows.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

namespace {

const int kLookupTimeoutMs = 2000;
const int kNameCapacity = 256;
// Keys waiting for the worker: at 2 s a key with no answer, a few seconds of senders.
const size_t kQueueLength = 8;
// Keys answered with a name, which are not asked again: more than the channels a
// display shows, so a sender that comes back is named at once.
const size_t kRemembered = 64;

struct Lookups {
  std::mutex mutex;
  std::deque<std::string> waiting;
  std::string asking;  // the key the worker asks now (empty: none)
  bool worker = false;
  // Keys answered, oldest first, with the name found ("" when none was).
  std::deque<std::pair<std::string, std::string>> answered;
};

// Never destroyed: a worker may still run while the process ends.
Lookups& State() {
  static Lookups* lookups = new Lookups;
  return *lookups;
}

// The name remembered for a key; false when the key was not answered yet.
bool Remembered(Lookups& l, const std::string& key, std::string* name) {
  auto it = std::find_if(l.answered.begin(), l.answered.end(), [&](const auto& a) { return a.first == key; });
  if (it == l.answered.end()) return false;
  *name = it->second;
  return true;
}

void Remember(Lookups& l, const std::string& key, const std::string& name) {
  l.answered.emplace_back(key, name);
  while (l.answered.size() > kRemembered) l.answered.pop_front();
}

// Asks the name service for the sender's host name: empty when none came.
std::string LookUpName(const std::string& key) {
  char name[kNameCapacity];
  if (dnssd_lookup_host_name(key.c_str(), name, sizeof name, kLookupTimeoutMs) != 0) return "";
  return name;
}

// Captions the key's channel with the name, when it still exists and is still captioned
// by its key.
void CaptionChannel(const std::string& key, const std::string& name) {
  if (name.empty()) return;
  ScreenUse use;
  if (!use) return;
  VideoScreen* screen = use.get();
  ScreenLock hold(screen);
  auto it = screen->channels.find(key);
  // A channel removed meanwhile, or one that found a better name, keeps what it has.
  if (it == screen->channels.end() || it->second->caption != key) return;
  it->second->caption = name;
  DebugLog("airplay client name via mDNS PTR: %s", name.c_str());
}

// Whether the key still has a channel that waits for a name: a sender that has gone
// again is not asked about.
bool StillWanted(const std::string& key) {
  ScreenUse use;
  if (!use) return false;
  VideoScreen* screen = use.get();
  ScreenLock hold(screen);
  auto it = screen->channels.find(key);
  return it != screen->channels.end() && it->second->caption == key;
}

DWORD WINAPI WorkerProc(LPVOID) {
  Lookups& l = State();
  for (;;) {
    std::string key;
    {
      std::lock_guard<std::mutex> lock(l.mutex);
      l.asking.clear();
      if (l.waiting.empty()) {
        l.worker = false;
        return 0;
      }
      key = std::move(l.waiting.front());
      l.waiting.pop_front();
      l.asking = key;
    }
    if (!StillWanted(key)) continue;
    const std::string name = LookUpName(key);
    {
      std::lock_guard<std::mutex> lock(l.mutex);
      // A look-up that found nothing is not kept: the sender's next channel asks again,
      // once the name service may answer.
      if (!name.empty()) Remember(l, key, name);
    }
    CaptionChannel(key, name);
  }
}

}  // namespace

void ClientNameLookupThread(const std::string& key) { CaptionChannel(key, LookUpName(key)); }

void StartClientNameLookup(const std::string& key) {
  Lookups& l = State();
  std::string name;
  {
    std::lock_guard<std::mutex> lock(l.mutex);
    if (Remembered(l, key, &name)) {
      // Asked before: its answer stands.
    } else if (key == l.asking || std::find(l.waiting.begin(), l.waiting.end(), key) != l.waiting.end()) {
      return;
    } else if (l.waiting.size() >= kQueueLength) {
      DebugLog("StartClientNameLookup %s: the look-ups' queue is full\n", key.c_str());
      return;
    } else {
      l.waiting.push_back(key);
      if (l.worker) return;
      HANDLE thread = CreateThread(nullptr, 0, &WorkerProc, nullptr, 0, nullptr);
      if (!thread) {
        DebugLog("StartClientNameLookup %s: no thread\n", key.c_str());
        l.waiting.pop_back();
        return;
      }
      l.worker = true;
      CloseHandle(thread);
      return;
    }
  }
  CaptionChannel(key, name);
}

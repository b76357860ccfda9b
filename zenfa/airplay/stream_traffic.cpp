// When each sender's streams last carried accepted traffic (see stream_traffic.h).
#include "zenfa/airplay/stream_traffic.h"

#include <cstring>
#include <mutex>

namespace {

// Senders kept. A sender is heard only through a connection (ten a port) or the audio
// receiver of one, so many times more than the senders that can hold slots at once: to
// push out one that streams, heard a moment ago, a flood would need this many addresses
// heard since.
constexpr size_t kSenders = 256;

struct Sender {
  unsigned char address[16];
  int length;  // 0: a free slot
  ULONGLONG heard;
};

std::mutex g_lock;
Sender g_senders[kSenders];
thread_local uint64_t t_heard = 0;

bool Usable(const unsigned char* address, int length) { return address && (length == 4 || length == 16); }

Sender* Find(const unsigned char* address, int length) {
  for (Sender& s : g_senders)
    if (s.length == length && std::memcmp(s.address, address, size_t(length)) == 0) return &s;
  return nullptr;
}

}  // namespace

void stream_traffic_heard(const unsigned char* address, int length) {
  if (!Usable(address, length)) return;
  ++t_heard;
  const ULONGLONG now = GetTickCount64();
  std::lock_guard<std::mutex> lock(g_lock);
  Sender* slot = Find(address, length);
  if (!slot) {
    // A free slot, else the one heard longest ago.
    slot = &g_senders[0];
    for (Sender& s : g_senders) {
      if (!s.length) {
        slot = &s;
        break;
      }
      if (s.heard < slot->heard) slot = &s;
    }
    std::memcpy(slot->address, address, size_t(length));
    slot->length = length;
  }
  slot->heard = now;
}

ULONGLONG stream_traffic_age(const unsigned char* address, int length) {
  if (!Usable(address, length)) return ~ULONGLONG{0};
  const ULONGLONG now = GetTickCount64();
  std::lock_guard<std::mutex> lock(g_lock);
  const Sender* s = Find(address, length);
  if (!s) return ~ULONGLONG{0};
  return now > s->heard ? now - s->heard : 0;
}

uint64_t stream_traffic_heard_here() { return t_heard; }

void stream_traffic_clear() {
  std::lock_guard<std::mutex> lock(g_lock);
  for (Sender& s : g_senders) s = Sender{};
}

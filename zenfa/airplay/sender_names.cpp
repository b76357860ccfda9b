// The process-wide table of sender names (see sender_names.h).
#include "zenfa/airplay/sender_names.h"

#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// address holds text from sender_address_text, and an empty one marks a free slot; name is
// zero-terminated.
struct Slot {
  char address[SENDER_ADDRESS_TEXT_SIZE];
  char name[SENDER_NAME_SIZE];
};

std::mutex g_lock;
// Eight slots, zeroed at start as statics; every access holds g_lock.
Slot g_slots[8];

// Copies at most SENDER_NAME_SIZE - 1 bytes without cutting a UTF-8 character in two.
void CopyName(char* out, const char* name) {
  size_t n = std::strlen(name);
  if (n > SENDER_NAME_SIZE - 1) {
    n = SENDER_NAME_SIZE - 1;
    while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(out, name, n);
  out[n] = '\0';
}

}  // namespace

void sender_address_text(const unsigned char* a, int length, char out[SENDER_ADDRESS_TEXT_SIZE]) {
  out[0] = '\0';
  if (!a) return;
  if (length == 4) {
    std::snprintf(out, SENDER_ADDRESS_TEXT_SIZE, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
  } else if (length == 16) {
    // No zero groups are compressed, so one address always gives one text and strcmp finds it; the
    // longest text is 39 characters.
    std::snprintf(out, SENDER_ADDRESS_TEXT_SIZE,
                  "%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x", a[0], a[1], a[2], a[3],
                  a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12], a[13], a[14], a[15]);
  }
}

void sender_names_set(const unsigned char* address, int length, const char* name) {
  if (!name || !*name) return;
  char text[SENDER_ADDRESS_TEXT_SIZE];
  sender_address_text(address, length, text);
  // A null address or a length other than 4 or 16 leaves the text empty, and nothing is stored.
  if (!text[0]) return;
  std::lock_guard<std::mutex> lock(g_lock);
  Slot* slot = nullptr;
  for (Slot& s : g_slots)
    if (std::strcmp(s.address, text) == 0) {
      slot = &s;
      break;
    }
  if (!slot)
    for (Slot& s : g_slots)
      if (!s.address[0]) {
        slot = &s;
        break;
      }
  // All eight taken: the oldest entry is not tracked, slot 0 gives way.
  if (!slot) slot = &g_slots[0];
  std::memcpy(slot->address, text, sizeof text);
  CopyName(slot->name, name);
}

bool sender_names_lookup(const unsigned char* address, int length, char out[SENDER_NAME_SIZE]) {
  out[0] = '\0';
  char text[SENDER_ADDRESS_TEXT_SIZE];
  sender_address_text(address, length, text);
  if (!text[0]) return false;
  std::lock_guard<std::mutex> lock(g_lock);
  for (const Slot& s : g_slots) {
    if (s.address[0] && std::strcmp(s.address, text) == 0) {
      // The whole buffer is copied while the lock is held.
      std::memcpy(out, s.name, SENDER_NAME_SIZE);
      return true;
    }
  }
  return false;
}

void sender_names_clear() {
  std::lock_guard<std::mutex> lock(g_lock);
  for (Slot& s : g_slots) s = Slot{};
}

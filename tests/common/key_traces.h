// Where copies of a key stay behind once the code that used it has returned: in a block
// handed back to the allocator, or in the stack below the caller's frame, where the frames
// of the calls it made were. Both are read under AddressSanitizer only: its allocator calls
// a free hook before it releases a block, and the stack is read without instrumentation
// (those bytes belong to no live variable). Tests skip where KEY_TRACES_WATCHED is 0.
//
// Use:
//   key_traces::ScrubStackBelow();            // what is found after this, later calls left
//   ... run the code with the key ...
//   EXPECT_FALSE(key_traces::OnTheStackBelow(key));
//   key_traces::FreedWatch watch(key);        // watches every block freed from now on
//   ... free what held the key ...
//   EXPECT_FALSE(watch.Seen());
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KEY_TRACES_WATCHED 1
#include <sanitizer/allocator_interface.h>
#endif
#endif
#ifndef KEY_TRACES_WATCHED
#define KEY_TRACES_WATCHED 0
#endif

namespace key_traces {

// Whether the 16 bytes of key lie anywhere in bytes[0, size).
inline bool Holds(const uint8_t* bytes, size_t size, const uint8_t* key) {
  for (size_t i = 0; i + 16 <= size; ++i)
    if (std::equal(key, key + 16, bytes + i)) return true;
  return false;
}

#if KEY_TRACES_WATCHED

// The key watched in freed blocks (null: none), and whether a freed block held it.
inline std::atomic<const uint8_t*> watched{nullptr};
inline std::atomic<bool> freedWithKey{false};

inline void IgnoreMalloc(const volatile void*, size_t) {}
inline void CheckFree(const volatile void* block) {
  const uint8_t* key = watched.load();
  if (!key || !block) return;
  const uint8_t* bytes = static_cast<const uint8_t*>(const_cast<const void*>(block));
  if (Holds(bytes, __sanitizer_get_allocated_size(bytes), key)) freedWithKey = true;
}
inline const bool hooked = __sanitizer_install_malloc_and_free_hooks(IgnoreMalloc, CheckFree) != 0;

constexpr size_t kStackSpan = 16 * 1024;

// Zeroes the stack below the caller's frame, so that what is found there afterwards was
// left by the calls the caller made after this one.
__attribute__((noinline)) inline void ScrubStackBelow() {
  volatile uint8_t area[kStackSpan + 4096];
  for (size_t i = 0; i < sizeof area; ++i) area[i] = 0;
}

// Whether the 16 bytes lie in the stack below the caller's frame.
__attribute__((noinline, no_sanitize("address"))) inline bool OnTheStackBelow(const uint8_t* key) {
  volatile uint8_t mark = 0;
  const uintptr_t top = reinterpret_cast<uintptr_t>(&mark);
  for (uintptr_t at = top - kStackSpan; at + 16 <= top; ++at) {
    const volatile uint8_t* p = reinterpret_cast<const volatile uint8_t*>(at);
    size_t i = 0;
    while (i < 16 && p[i] == key[i]) ++i;
    if (i == 16) return true;
  }
  return false;
}

// Watches the blocks freed while it lives for the key (one watch at a time).
class FreedWatch {
 public:
  explicit FreedWatch(const uint8_t* key) {
    freedWithKey = false;
    watched = key;
  }
  ~FreedWatch() { watched = nullptr; }
  FreedWatch(const FreedWatch&) = delete;
  FreedWatch& operator=(const FreedWatch&) = delete;
  // True when a block freed so far held the key.
  bool Seen() const { return freedWithKey.load(); }
};

#endif

}  // namespace key_traces

// The one queue of the receiving side: a thread-safe, intrusive first-in-first-out list
// that hands video units, audio blocks and decoded audio from a producing thread to a
// consuming thread.
//
// The queue never allocates, copies or frees an item: every item embeds a fifo_link, the
// producer allocates the item and the consumer frees it. Push and pop are constant-time.
// The list and the count change only under the queue's own lock; callbacks and hooks run
// on the calling thread without it, so an on-full callback may pop from the same queue.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

// The link an item embeds; the owner finds its record from the link's address.
struct fifo_link {
  fifo_link* next;
  fifo_link* prev;
};

struct fifo;

// Flag bits of fifo_init.
enum : uint32_t {
  FIFO_WAIT_POP = 1u << 0,   // a pop waits while the queue is empty
  FIFO_WAIT_PUSH = 1u << 1,  // a push waits while the queue is full
};

// Keys of fifo_set_option.
enum : int {
  FIFO_OPT_CAPACITY = 0,   // value: the count at which the queue counts as full
  FIFO_OPT_ON_EMPTY = 1,   // value: fifo_callback, data: its word
  FIFO_OPT_ON_FULL = 2,    // value: fifo_callback, data: its word
  FIFO_OPT_PUSH_HOOK = 3,  // value: fifo_hook
  FIFO_OPT_POP_HOOK = 4,   // value: fifo_hook
  FIFO_OPT_USER_WORD = 5,  // value: any word; the queue never reads it
};

using fifo_callback = void (*)(void* data);
using fifo_hook = void (*)(fifo* queue, fifo_link* item);

// A manual-reset event: set by the opposite operation, reset by the waiter after waking.
struct fifo_event {
  std::mutex lock;
  std::condition_variable cond;
  bool signalled = false;
};

struct fifo {
  // The record is the list head: an empty queue has both ends pointing at the record.
  fifo_link head;
  std::mutex lock;  // guards the list and the count
  std::atomic<int32_t> count{0};      // read without the lock by fifo_count
  std::atomic<int32_t> capacity{65535};  // full means count >= capacity
  uint32_t flags = 0;
  fifo_event* notEmpty = nullptr;  // exists only with FIFO_WAIT_POP
  fifo_event* notFull = nullptr;   // exists only with FIFO_WAIT_PUSH
  fifo_callback onFull = nullptr;
  void* onFullData = nullptr;
  fifo_callback onEmpty = nullptr;
  void* onEmptyData = nullptr;
  fifo_hook pushHook = nullptr;
  fifo_hook popHook = nullptr;
  uintptr_t userWord = 0;
};

// Empty list, capacity 65535, the flags' events created;
// callbacks, hooks and userWord unset. 0, or -1 when the queue cannot be set up.
int32_t fifo_init(fifo* queue, uint32_t flags);
// Under the lock; see the FIFO_OPT_ keys. Any other key changes nothing.
void fifo_set_option(fifo* queue, int key, uintptr_t value, void* data);
// Appends at the tail. Without FIFO_WAIT_PUSH a full queue calls onFull once and still
// appends; with it the push waits (calling onFull each round) until there is room.
int32_t fifo_push(fifo_link* item, fifo* queue);
// Removes the first item. Without FIFO_WAIT_POP an empty queue calls onEmpty and gives
// null; with it the pop waits. The item's own link fields are left as they were.
fifo_link* fifo_pop(fifo* queue);
fifo_link* fifo_peek_first(fifo* queue);
fifo_link* fifo_peek_last(fifo* queue);
// Momentary values, read without the lock.
bool fifo_is_empty(const fifo* queue);
int32_t fifo_count(const fifo* queue);
int32_t fifo_capacity(const fifo* queue);
// Closes the events; items still in the list are not touched (the owner drains first).
void fifo_destroy(fifo* queue);
// Moves a queue into another record: the new record keeps the items, count, options,
// callbacks and hooks; its list ends are re-linked to the new head; the old events are
// closed and fresh ones made for the flags. `to` must not be in use; `from` is left
// destroyed.
void fifo_move(fifo* to, fifo* from);

// The list steps push and pop use inline, for lists headed by a fifo_link.
void fifo_list_init(fifo_link* head);
void fifo_list_insert_front(fifo_link* head, fifo_link* item);
void fifo_list_insert_back(fifo_link* head, fifo_link* item);
void fifo_list_unlink(fifo_link* item);
bool fifo_list_empty(const fifo_link* head);

// The record that embeds `link` as its member `member`.
#define FIFO_ITEM(link, type, member) \
  reinterpret_cast<type*>(reinterpret_cast<char*>(link) - offsetof(type, member))

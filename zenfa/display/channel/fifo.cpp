/*
 * An intrusive FIFO queue: callers embed a fifo_link in their items, and the queue threads them on
 * a circular doubly linked list around a sentinel head. A mutex guards the list, while an atomic
 * count lets size and fullness be read without it. With FIFO_WAIT_PUSH or FIFO_WAIT_POP set, push
 * or pop sleeps on a mutex-and-condition event until the other side makes room or adds an item.
 * The onFull and onEmpty callbacks run outside the lock before a push or pop decides, and the
 * hooks run after each item goes in or out.
 */
#include "zenfa/display/channel/fifo.h"

#include <new>

namespace {

// These relaxed loads, read outside the lock, may be a moment old; the waiting push path tests
// again under the lock before it sleeps.
bool IsFull(const fifo* q) { return q->count.load(std::memory_order_relaxed) >= q->capacity.load(std::memory_order_relaxed); }
bool IsEmpty(const fifo* q) { return q->count.load(std::memory_order_relaxed) == 0; }

void SetEvent(fifo_event* e) {
  {
    std::lock_guard<std::mutex> hold(e->lock);
    e->signalled = true;
  }
  e->cond.notify_all();
}

// A waiter resets the event only under the queue's lock, having found its condition
// false there; the opposite operation changes the queue under that lock before it sets
// the event. So a set that matters always comes after the reset, every waiter wakes (as
// with a manual-reset event), and none can sleep beside an item or a free place.
void Reset(fifo_event* e) {
  std::lock_guard<std::mutex> hold(e->lock);
  e->signalled = false;
}

void Wait(fifo_event* e) {
  std::unique_lock<std::mutex> hold(e->lock);
  e->cond.wait(hold, [e] { return e->signalled; });
}

void MakeEvents(fifo* q) {
  // Events exist only for the directions that wait; nothrow allocation turns a failure into null,
  // which fifo_init checks.
  q->notEmpty = (q->flags & FIFO_WAIT_POP) ? new (std::nothrow) fifo_event : nullptr;
  q->notFull = (q->flags & FIFO_WAIT_PUSH) ? new (std::nothrow) fifo_event : nullptr;
}

void CloseEvents(fifo* q) {
  delete q->notEmpty;
  delete q->notFull;
  q->notEmpty = nullptr;
  q->notFull = nullptr;
}

}  // namespace

// An empty list is the head pointing at itself both ways, so insertion and unlinking never meet a
// null neighbour.
void fifo_list_init(fifo_link* head) { head->next = head->prev = head; }

void fifo_list_insert_front(fifo_link* head, fifo_link* item) {
  item->next = head->next;
  item->prev = head;
  head->next->prev = item;
  head->next = item;
}

void fifo_list_insert_back(fifo_link* head, fifo_link* item) {
  item->next = head;
  item->prev = head->prev;
  head->prev->next = item;
  head->prev = item;
}

// The item's own pointers are left as they were; it must be on a list, and the head itself is
// never passed here.
void fifo_list_unlink(fifo_link* item) {
  item->prev->next = item->next;
  item->next->prev = item->prev;
}

bool fifo_list_empty(const fifo_link* head) { return head->next == head; }

int32_t fifo_init(fifo* q, uint32_t flags) {
  fifo_list_init(&q->head);
  q->count = 0;
  q->capacity = 65535;
  q->flags = flags;
  MakeEvents(q);
  // On a failed allocation the other event is freed too and -1 returned, with the callbacks and
  // hooks left unset.
  if (((flags & FIFO_WAIT_POP) && !q->notEmpty) || ((flags & FIFO_WAIT_PUSH) && !q->notFull)) {
    CloseEvents(q);
    return -1;
  }
  q->onFull = nullptr;
  q->onFullData = nullptr;
  q->onEmpty = nullptr;
  q->onEmptyData = nullptr;
  q->pushHook = nullptr;
  q->popHook = nullptr;
  q->userWord = 0;
  return 0;
}

void fifo_set_option(fifo* q, int key, uintptr_t value, void* data) {
  std::lock_guard<std::mutex> hold(q->lock);
  switch (key) {
    case FIFO_OPT_CAPACITY:
      q->capacity = static_cast<int32_t>(value);
      break;
    case FIFO_OPT_ON_EMPTY:
      q->onEmpty = reinterpret_cast<fifo_callback>(value);
      q->onEmptyData = data;
      break;
    case FIFO_OPT_ON_FULL:
      q->onFull = reinterpret_cast<fifo_callback>(value);
      q->onFullData = data;
      break;
    case FIFO_OPT_PUSH_HOOK:
      q->pushHook = reinterpret_cast<fifo_hook>(value);
      break;
    case FIFO_OPT_POP_HOOK:
      q->popHook = reinterpret_cast<fifo_hook>(value);
      break;
    case FIFO_OPT_USER_WORD:
      q->userWord = value;
      break;
    default:
      break;
  }
}

int32_t fifo_push(fifo_link* item, fifo* q) {
  // The full test and onFull run outside the lock: the channel's overflow handler pops
  // from this very queue.
  if (!(q->flags & FIFO_WAIT_PUSH)) {
    // Without waiting, onFull gets one chance to make room, and the item is inserted after it
    // either way.
    if (IsFull(q) && q->onFull) q->onFull(q->onFullData);
  } else {
    while (IsFull(q)) {
      if (q->onFull) q->onFull(q->onFullData);
      {
        std::lock_guard<std::mutex> hold(q->lock);
        if (!IsFull(q)) break;
        Reset(q->notFull);
      }
      Wait(q->notFull);
    }
  }
  {
    std::lock_guard<std::mutex> hold(q->lock);
    fifo_list_insert_back(&q->head, item);
    q->count.fetch_add(1, std::memory_order_relaxed);
  }
  // The event is set only once the item is on the list, the order the reset rule above relies on.
  if (q->flags & FIFO_WAIT_POP) SetEvent(q->notEmpty);
  if (q->pushHook) q->pushHook(q, item);
  return 0;
}

fifo_link* fifo_pop(fifo* q) {
  std::unique_lock<std::mutex> hold(q->lock);
  if (!(q->flags & FIFO_WAIT_POP)) {
    if (fifo_list_empty(&q->head)) {
      hold.unlock();
      // A non-waiting pop on an empty queue calls onEmpty, then returns null without looking for
      // anything onEmpty added.
      if (q->onEmpty) q->onEmpty(q->onEmptyData);
      return nullptr;
    }
  } else {
    while (fifo_list_empty(&q->head)) {
      // onEmpty may push into this queue, so the lock is dropped while it runs and the list is
      // looked at again before sleeping.
      if (q->onEmpty) {
        hold.unlock();
        q->onEmpty(q->onEmptyData);
        hold.lock();
        if (!fifo_list_empty(&q->head)) break;
      }
      Reset(q->notEmpty);
      hold.unlock();
      Wait(q->notEmpty);
      hold.lock();
    }
  }
  // Pop takes from the front and push adds at the back, so items leave in the order they came.
  fifo_link* item = q->head.next;
  fifo_list_unlink(item);
  q->count.fetch_sub(1, std::memory_order_relaxed);
  hold.unlock();
  if (q->flags & FIFO_WAIT_PUSH) SetEvent(q->notFull);
  if (q->popHook) q->popHook(q, item);
  return item;
}

fifo_link* fifo_peek_first(fifo* q) {
  std::lock_guard<std::mutex> hold(q->lock);
  return fifo_list_empty(&q->head) ? nullptr : q->head.next;
}

fifo_link* fifo_peek_last(fifo* q) {
  std::lock_guard<std::mutex> hold(q->lock);
  return fifo_list_empty(&q->head) ? nullptr : q->head.prev;
}

bool fifo_is_empty(const fifo* q) { return IsEmpty(q); }
int32_t fifo_count(const fifo* q) { return q->count.load(std::memory_order_relaxed); }
int32_t fifo_capacity(const fifo* q) { return q->capacity.load(std::memory_order_relaxed); }

void fifo_destroy(fifo* q) { CloseEvents(q); }

void fifo_move(fifo* to, fifo* from) {
  std::lock_guard<std::mutex> hold(from->lock);
  if (fifo_list_empty(&from->head)) {
    fifo_list_init(&to->head);
  } else {
    // Copying the head copies from's sentinel pointers, but the first and last items still point
    // back at from->head, so both are turned to to->head: with items A and B, only A->prev and
    // B->next change.
    to->head = from->head;
    to->head.next->prev = &to->head;
    to->head.prev->next = &to->head;
  }
  fifo_list_init(&from->head);
  to->count = from->count.load();
  to->capacity = from->capacity.load();
  to->flags = from->flags;
  to->onFull = from->onFull;
  to->onFullData = from->onFullData;
  to->onEmpty = from->onEmpty;
  to->onEmptyData = from->onEmptyData;
  to->pushHook = from->pushHook;
  to->popHook = from->popHook;
  to->userWord = from->userWord;
  from->count = 0;
  // from's events are freed and to gets fresh ones matching its copied flags; from is left an
  // empty list with count 0.
  CloseEvents(from);
  MakeEvents(to);
}

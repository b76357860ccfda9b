/*
 * Tests an intrusive FIFO queue: items embed a fifo_link, and FIFO_ITEM turns a link back into its
 * Item. Each fixture test gets a queue made with no flags and destroyed afterwards. Capacity,
 * on-full and on-empty callbacks with a data pointer, push and pop hooks and a user word are all
 * set through fifo_set_option. Beyond single-thread behaviour, the tests cover per-producer order
 * under concurrent pushes, blocking on the FIFO_WAIT flags, and fifo_move giving the new queue
 * links that point at its own head.
 */
#include "zenfa/display/channel/fifo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// The queue stores only the embedded link, so an Item must stay alive while it is queued. Every
// test keeps them in arrays or vectors that outlive the queue.
struct Item {
  int value = 0;
  fifo_link link{};
};

// A null link maps to -1, which no test value equals, so an empty pop never matches an expected
// item.
int ValueOf(fifo_link* link) { return link ? FIFO_ITEM(link, Item, link)->value : -1; }

struct Fifo : ::testing::Test {
  fifo q;
  void SetUp() override { ASSERT_EQ(fifo_init(&q, 0), 0); }
  void TearDown() override { fifo_destroy(&q); }
};

struct Counter {
  int calls = 0;
  fifo* drain = nullptr;  // when set, the callback pops every item of this queue
};

// Serves as both the on-full and the on-empty callback, receiving the data pointer passed with the
// option. Draining inside on-full shows the push appends after the callback returns: with capacity
// 3 the count goes 3, then 0, then 1.
void CountAndDrain(void* data) {
  auto* c = static_cast<Counter*>(data);
  ++c->calls;
  if (c->drain)
    while (fifo_pop(c->drain)) {
    }
}

TEST_F(Fifo, FreshQueueIsEmptyWithDefaultCapacity) {
  EXPECT_TRUE(fifo_is_empty(&q));
  EXPECT_EQ(fifo_count(&q), 0);
  EXPECT_EQ(fifo_capacity(&q), 65535);
  EXPECT_EQ(fifo_peek_first(&q), nullptr);
  EXPECT_EQ(fifo_peek_last(&q), nullptr);
}

TEST_F(Fifo, PopOfEmptyQueueCallsOnEmptyWithItsWordAndReturnsNone) {
  Counter c;
  fifo_set_option(&q, FIFO_OPT_ON_EMPTY, reinterpret_cast<uintptr_t>(&CountAndDrain), &c);
  EXPECT_EQ(fifo_pop(&q), nullptr);
  EXPECT_EQ(c.calls, 1);
}

TEST_F(Fifo, PushOntoFullQueueCallsOnFullOnceAndStillAppends) {
  struct Case {
    bool drainInCallback;
    int countAfter;
  };
  // Capacity is not a hard limit. Without draining, the fourth push still leaves 4 items; with
  // draining, only the new item remains, and it is always the last.
  for (Case tc : {Case{false, 4}, Case{true, 1}}) {
    fifo f;
    ASSERT_EQ(fifo_init(&f, 0), 0);
    Counter c;
    if (tc.drainInCallback) c.drain = &f;
    fifo_set_option(&f, FIFO_OPT_CAPACITY, 3, nullptr);
    fifo_set_option(&f, FIFO_OPT_ON_FULL, reinterpret_cast<uintptr_t>(&CountAndDrain), &c);
    Item items[4];
    for (int i = 0; i < 3; ++i) fifo_push(&items[i].link, &f);
    EXPECT_EQ(c.calls, 0);
    EXPECT_EQ(fifo_push(&items[3].link, &f), 0);
    EXPECT_EQ(c.calls, 1);
    EXPECT_EQ(fifo_count(&f), tc.countAfter) << "drain=" << tc.drainInCallback;
    EXPECT_EQ(fifo_peek_last(&f), &items[3].link);
    fifo_destroy(&f);
  }
}

TEST_F(Fifo, SmallerCapacityKeepsItemsAndNextPushReportsFull) {
  Counter c;
  fifo_set_option(&q, FIFO_OPT_ON_FULL, reinterpret_cast<uintptr_t>(&CountAndDrain), &c);
  Item items[6];
  for (int i = 0; i < 5; ++i) fifo_push(&items[i].link, &q);
  // Lowering the capacity below the current count (2 < 5) removes nothing. Only the next push
  // reports full, and it still appends.
  fifo_set_option(&q, FIFO_OPT_CAPACITY, 2, nullptr);
  EXPECT_EQ(fifo_count(&q), 5);
  EXPECT_EQ(c.calls, 0);
  fifo_push(&items[5].link, &q);
  EXPECT_EQ(c.calls, 1);
  EXPECT_EQ(fifo_count(&q), 6);
}

TEST_F(Fifo, PeekOfOneItemQueueGivesThatItemAtBothEnds) {
  Item a;
  fifo_push(&a.link, &q);
  EXPECT_EQ(fifo_peek_first(&q), &a.link);
  EXPECT_EQ(fifo_peek_last(&q), &a.link);
  EXPECT_EQ(fifo_count(&q), 1);
}

TEST_F(Fifo, UnknownOptionKeyChangesNothing) {
  // None of these keys may alter capacity, callbacks, hooks or the user word.
  for (int key : {-1, 6, 100}) fifo_set_option(&q, key, 7, &q);
  EXPECT_EQ(fifo_capacity(&q), 65535);
  EXPECT_EQ(q.onFull, nullptr);
  EXPECT_EQ(q.onEmpty, nullptr);
  EXPECT_EQ(q.pushHook, nullptr);
  EXPECT_EQ(q.popHook, nullptr);
  EXPECT_EQ(q.userWord, 0u);
}

// Hooks get no data pointer, so they record into a global. Pops are stored negated, so {1, 2, -1,
// -2} shows the push order followed by the pop order.
std::vector<int> hooked;
void RecordPush(fifo*, fifo_link* item) { hooked.push_back(ValueOf(item)); }
void RecordPop(fifo*, fifo_link* item) { hooked.push_back(-ValueOf(item)); }

TEST_F(Fifo, HooksSeeEveryItemInOrder) {
  hooked.clear();
  fifo_set_option(&q, FIFO_OPT_PUSH_HOOK, reinterpret_cast<uintptr_t>(&RecordPush), nullptr);
  fifo_set_option(&q, FIFO_OPT_POP_HOOK, reinterpret_cast<uintptr_t>(&RecordPop), nullptr);
  fifo_set_option(&q, FIFO_OPT_USER_WORD, 42, nullptr);
  Item a{1}, b{2};
  fifo_push(&a.link, &q);
  fifo_push(&b.link, &q);
  EXPECT_EQ(ValueOf(fifo_pop(&q)), 1);
  EXPECT_EQ(ValueOf(fifo_pop(&q)), 2);
  EXPECT_EQ(hooked, (std::vector<int>{1, 2, -1, -2}));
  EXPECT_EQ(q.userWord, 42u);
}

TEST_F(Fifo, ItemsFromSeveralProducersKeepEachProducersOrder) {
  constexpr int kProducers = 4, kPerProducer = 5000;
  std::vector<Item> items(kProducers * kPerProducer);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        Item& it = items[p * kPerProducer + i];
        it.value = p * kPerProducer + i;
        fifo_push(&it.link, &q);
      }
    });
  std::vector<int> last(kProducers, -1);
  int popped = 0;
  // The fixture queue has no wait flags, so an empty pop returns null at once and the consumer
  // yields and retries.
  while (popped < kProducers * kPerProducer) {
    fifo_link* l = fifo_pop(&q);
    if (!l) {
      std::this_thread::yield();
      continue;
    }
    int v = ValueOf(l);
    // Values are numbered per producer, so integer division recovers the producer: 12345 / 5000 =
    // 2. Each producer's values must arrive strictly increasing.
    int p = v / kPerProducer;
    ASSERT_GT(v, last[p]);
    last[p] = v;
    ++popped;
  }
  for (auto& t : producers) t.join();
  EXPECT_TRUE(fifo_is_empty(&q));
}

TEST(FifoWaiting, PopWaitsForPushAndPushWaitsForRoom) {
  fifo q;
  // With both wait flags and capacity 2, pop blocks until an item arrives and push blocks until
  // there is room. The count therefore never exceeds 2, unlike the non-waiting push that
  // overshoots.
  ASSERT_EQ(fifo_init(&q, FIFO_WAIT_POP | FIFO_WAIT_PUSH), 0);
  fifo_set_option(&q, FIFO_OPT_CAPACITY, 2, nullptr);
  constexpr int kItems = 2000;
  std::vector<Item> items(kItems);
  std::thread producer([&] {
    for (int i = 0; i < kItems; ++i) {
      items[i].value = i;
      fifo_push(&items[i].link, &q);
    }
  });
  for (int i = 0; i < kItems; ++i) {
    ASSERT_EQ(ValueOf(fifo_pop(&q)), i);
    EXPECT_LE(fifo_count(&q), 2);
  }
  producer.join();
  fifo_destroy(&q);
}

// Two waiting poppers and two quick pushes: each popper gets an item. A waiter that
// resets the event after another has been woken must not sleep beside the second item.
TEST(FifoWaiting, EveryWaitingPopperWakesForItsItem) {
  // A lost wake-up shows only in some interleavings, hence 200 rounds, stopping at the first
  // failure.
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    fifo q;
    ASSERT_EQ(fifo_init(&q, FIFO_WAIT_POP), 0);
    std::atomic<int> popped{0};
    std::vector<std::thread> poppers;
    for (int i = 0; i < 2; ++i)
      poppers.emplace_back([&] {
        if (fifo_pop(&q)) ++popped;
      });
    Item items[4];
    fifo_push(&items[0].link, &q);
    fifo_push(&items[1].link, &q);
    // Bounded: a lost wake-up leaves a popper asleep; two more items free it so the
    // test can end and report.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (popped < 2 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(popped.load(), 2);
    if (popped < 2) {
      fifo_push(&items[2].link, &q);
      fifo_push(&items[3].link, &q);
    }
    for (auto& t : poppers) t.join();
    fifo_destroy(&q);
    if (HasFailure()) break;
  }
}

TEST(FifoMoved, KeepsItemsAndOptionsWithLinksOnTheNewHead) {
  // Zero items covers moving an empty queue. Afterwards, b's emptied list must link back to b's
  // own head, not to a's.
  for (int n : {0, 1, 3}) {
    fifo a, b;
    ASSERT_EQ(fifo_init(&a, FIFO_WAIT_POP), 0);
    fifo_set_option(&a, FIFO_OPT_CAPACITY, 9, nullptr);
    std::vector<Item> items(n);
    for (int i = 0; i < n; ++i) {
      items[i].value = i;
      fifo_push(&items[i].link, &a);
    }
    fifo_move(&b, &a);
    EXPECT_EQ(fifo_count(&b), n);
    EXPECT_EQ(fifo_capacity(&b), 9);
    ASSERT_NE(b.notEmpty, nullptr);
    for (int i = 0; i < n; ++i) EXPECT_EQ(ValueOf(fifo_pop(&b)), i);
    EXPECT_TRUE(fifo_is_empty(&b));
    EXPECT_EQ(b.head.next, &b.head);
    EXPECT_EQ(b.head.prev, &b.head);
    fifo_destroy(&b);
  }
}

}  // namespace

/*
 * Checks how events fan out from a broadcaster to one bounded queue per subscriber, and how those
 * queues behave when full, closed, cancelled or used from several threads. Publishing puts an
 * event in each open queue that has room, and the subscriber takes it out by polling or by a
 * blocking pop. Closing, whether of one subscription or of the whole broadcaster, stops new events
 * but leaves queued ones readable.
 */
#include "daemon/broadcaster.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace corvane::daemon {
namespace {

// Pops without blocking until the queue is empty and returns the events as type=data, oldest
// first. An empty queue gives an empty vector.
std::vector<std::string> Drain(EventQueue& q) {
  std::vector<std::string> out;
  while (auto e = q.TryPop()) out.push_back(e->Type() + "=" + e->Data());
  return out;
}

TEST(Broadcaster, IdsStartAtOne) {
  Broadcaster b;
  EXPECT_EQ(b.Subscribe().first, 1u);
  EXPECT_EQ(b.Subscribe().first, 2u);
  EXPECT_EQ(b.SubscriberCount(), 2u);
}

TEST(Broadcaster, FullQueueDropsOnlyForThatSubscriber) {
  Broadcaster b;
  auto [slow_id, slow] = b.Subscribe();
  auto [fast_id, fast] = b.Subscribe();
  std::vector<std::string> fast_got;
  // The fast queue is drained after each event, so it holds one at most. The slow one fills at 32
  // events, and the newer ones, 32 to 99, are dropped while the oldest stay.
  for (int i = 0; i < 100; ++i) {
    b.Publish("e", std::to_string(i));
    for (auto& s : Drain(*fast)) fast_got.push_back(s);
  }
  ASSERT_EQ(fast_got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(fast_got[i], "e=" + std::to_string(i));
  // The slow one kept the first 32 and lost the rest, but it is still subscribed.
  auto slow_got = Drain(*slow);
  ASSERT_EQ(slow_got.size(), EventQueue::kCapacity);
  EXPECT_EQ(slow_got.front(), "e=0");
  EXPECT_EQ(slow_got.back(), "e=31");
  b.Publish("e", "again");
  EXPECT_EQ(Drain(*slow), std::vector<std::string>{"e=again"});
}

TEST(Broadcaster, PayloadIsSharedNotCopied) {
  Broadcaster b;
  auto [id1, q1] = b.Subscribe();
  auto [id2, q2] = b.Subscribe();
  b.Publish("e", std::string(1000, 'x'));
  auto e1 = q1->TryPop();
  auto e2 = q2->TryPop();
  ASSERT_TRUE(e1 && e2);
  // Equal addresses show that both events refer to one string, so the cost of a large payload
  // doesn't grow with the number of subscribers.
  EXPECT_EQ(&e1->Data(), &e2->Data());
}

TEST(Broadcaster, CloseAndUnsubscribe) {
  Broadcaster b;
  auto [id, q] = b.Subscribe();
  b.Publish("e", "1");
  b.Unsubscribe(id);
  // Repeating the call or passing an id that was not issued must do nothing.
  b.Unsubscribe(id);
  b.Unsubscribe(999);
  // A closed queue still hands out what it held, then is finished.
  EXPECT_FALSE(q->Finished());
  EXPECT_EQ(Drain(*q), std::vector<std::string>{"e=1"});
  EXPECT_TRUE(q->Finished());

  auto [id2, q2] = b.Subscribe();
  b.Close();
  b.Close();
  EXPECT_TRUE(q2->Finished());
  b.Publish("e", "late");
  EXPECT_EQ(q2->Size(), 0u);
  auto [id3, q3] = b.Subscribe();
  // Subscribing after Close still returns a usable pointer, but to a queue that is already
  // finished. Its id is 0, which can't clash with a real one because those start at 1.
  EXPECT_EQ(id3, 0u);
  EXPECT_TRUE(q3->Finished());
  EXPECT_FALSE(q3->TryPush(SSEEvent("e", "x")));
  EXPECT_EQ(b.SubscriberCount(), 0u);
}

TEST(EventQueue, WakerRunsWhenItBecomesNonEmptyAndOnClose) {
  EventQueue q(4);
  int wakes = 0;
  q.SetWaker([&] { ++wakes; });
  // The first push finds the queue empty and wakes the consumer; the second finds an event waiting
  // and doesn't.
  q.TryPush(SSEEvent("a", ""));
  q.TryPush(SSEEvent("b", ""));
  EXPECT_EQ(wakes, 1) << "a consumer drains before it sleeps: one wake per empty queue";
  q.TryPop();
  q.TryPop();
  q.TryPush(SSEEvent("c", ""));
  EXPECT_EQ(wakes, 2);
  // Closing wakes the consumer even though an event is still queued, and a second close does
  // nothing.
  q.Close();
  EXPECT_EQ(wakes, 3);
  q.Close();
  EXPECT_EQ(wakes, 3);
  // wakes is declared after q and is destroyed first, so the waker that refers to it is removed
  // before then.
  q.SetWaker(nullptr);
}

// The event is pushed before the close, so the first pop gets it whichever thread runs first, and
// the second finds the queue closed and returns nothing. On a queue that stays open, cancelling
// the context has to end the wait.
TEST(EventQueue, BlockingPopEndsWithCloseOrContext) {
  EventQueue q;
  std::thread t([&] {
    EXPECT_TRUE(q.TryPush(SSEEvent("a", "1")));
    q.Close();
  });
  auto e = q.Pop(base::Context::Background());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Type(), "a");
  t.join();
  EXPECT_FALSE(q.Pop(base::Context::Background()));

  EventQueue idle;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread c([&] { cancel(); });
  EXPECT_FALSE(idle.Pop(ctx));
  c.join();
}

// Many publishers and subscribers at once: every subscriber that keeps up sees each
// publisher's events in that publisher's order.
TEST(Broadcaster, PerPublisherOrderUnderConcurrency) {
  Broadcaster b;
  constexpr int kPublishers = 4, kEach = 2000;
  std::vector<std::shared_ptr<EventQueue>> queues;
  for (int i = 0; i < 3; ++i) queues.push_back(b.Subscribe().second);
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  // Each reader writes just its own row, so no lock is needed. Starting at -1 lets sequence number
  // 0 count as in order.
  std::vector<std::vector<int>> last(queues.size(), std::vector<int>(kPublishers, -1));
  std::atomic<int> disorder{0};
  for (std::size_t r = 0; r < queues.size(); ++r) {
    readers.emplace_back([&, r] {
      for (;;) {
        auto e = queues[r]->TryPop();
        if (!e) {
          // The size is looked at again because a last event may have arrived between the failed
          // pop and the reading of done.
          if (done && queues[r]->Size() == 0) return;
          std::this_thread::yield();
          continue;
        }
        const int pub = std::stoi(e->Type());
        const int seq = std::stoi(e->Data());
        // Gaps are allowed, since a full queue drops events; a number that repeats or goes back is
        // not.
        if (seq <= last[r][pub]) ++disorder;
        last[r][pub] = seq;
      }
    });
  }
  std::vector<std::thread> pubs;
  for (int p = 0; p < kPublishers; ++p) {
    pubs.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) b.Publish(std::to_string(p), std::to_string(i));
    });
  }
  for (auto& t : pubs) t.join();
  // Set after the publishers are joined and before the readers are: the readers leave their loop
  // just when they see it, so joining them first would hang.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(disorder.load(), 0);
}

}  // namespace
}  // namespace corvane::daemon

/*
 * Drives the primitives of base/sync.h from real threads: semaphore, wait group, notify, bounded
 * queue, channel and shared-pointer slot, along with the count of usable processors. A recurring
 * shape is to start a thread that has to block, sleep a few milliseconds, check that it has not
 * moved on, then unblock it and join. Results shared between threads are atomics or are read after
 * the join. Cancellation is checked once for all blocking calls through a table of cases, while
 * stress tests repeat the short races and account for every value passed.
 */
#include "base/sync.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/timer.h"

namespace corvane::base {
namespace {

using namespace std::chrono_literals;

// Cancelled before it is returned, so a call given this context must either complete from what is
// already there or give up. Tests use it to prove that a permit or signal was available without
// waiting.
Context Ended() {
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  return ctx;
}

// Every blocking call of this file, set up so that it has to block: it must give up when its
// context ends, whether that happened before the call or while it waited.
struct BlockingCase {
  const char* name;
  // Runs the blocking call; true when it (wrongly) completed.
  std::function<bool(const Context&)> call;
};

// The closures capture shared pointers by value, so the primitives outlive this function for as
// long as the cases do.
std::vector<BlockingCase> BlockingCases() {
  auto sem = std::make_shared<Semaphore>(0);
  auto wg = std::make_shared<WaitGroup>();
  // No Done follows, so the count stays at 1 and Wait cannot complete.
  wg->Add(1);
  auto notify = std::make_shared<Notify>();
  auto empty_queue = std::make_shared<BoundedQueue<int>>(1);
  auto full_queue = std::make_shared<BoundedQueue<int>>(1);
  // Takes the single slot, so the later Push of 2 finds no room. A push that gives up leaves the
  // queue full, which lets the same case run again.
  full_queue->TryPush(1);
  auto empty_chan = std::make_shared<Channel<int>>(1);
  auto full_chan = std::make_shared<Channel<int>>(1);
  full_chan->TrySend(1);
  auto unbuffered = std::make_shared<Channel<int>>(0);
  // The first tick is an hour away, far beyond the length of the test.
  auto ticker = std::make_shared<Ticker>(1h);
  return {
      {"Semaphore::Acquire", [=](const Context& c) { return sem->Acquire(c); }},
      {"WaitGroup::Wait", [=](const Context& c) { return wg->Wait(c); }},
      {"Notify::Wait", [=](const Context& c) { return notify->Wait(c); }},
      {"BoundedQueue::Pop", [=](const Context& c) { return empty_queue->Pop(c).has_value(); }},
      {"BoundedQueue::Push", [=](const Context& c) { return full_queue->Push(2, c); }},
      {"Channel::Recv", [=](const Context& c) { return empty_chan->Recv(c).has_value(); }},
      {"Channel::Send", [=](const Context& c) { return full_chan->Send(2, c); }},
      {"unbuffered Channel::Send", [=](const Context& c) { return unbuffered->Send(2, c); }},
      {"Ticker::Wait", [=](const Context& c) { return ticker->Wait(c); }},
  };
}

// Three rounds per case: a context that ended beforehand, one cancelled during the wait, and one
// that times out. All three use the same primitive, so a call that gives up must not change its
// state in a way that lets the next one complete.
TEST(Sync, BlockingCallsGiveUpWhenTheContextEnds) {
  for (const BlockingCase& c : BlockingCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.call(Ended()));

    auto [ctx, cancel] = WithCancel(Context());
    // -1 means the call has not returned; the stored bool turns it into 0 for gave up or 1 for
    // completed.
    std::atomic<int> result{-1};
    std::thread caller([&, &ctx = ctx] { result.store(c.call(ctx)); });
    // Time for the thread to reach the wait. On a slow machine the cancel may come first, which
    // must give the same result.
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(result.load(), -1);
    cancel();
    caller.join();
    EXPECT_EQ(result.load(), 0);

    // Time moves here by Advance, so the one-second timeout costs no real second. The thread may
    // enter the call before or after the deadline passes; both must end in 0.
    ManualClock clock;
    TimerQueue queue(clock);
    auto [timed, cancel_timed] = WithTimeout(Context(), 1s, queue);
    std::thread timed_caller([&, &timed = timed] { result.store(c.call(timed)); });
    clock.Advance(1s);
    timed_caller.join();
    EXPECT_EQ(result.load(), 0);
  }
}

// Readers keep what they loaded alive while a writer replaces it over and over: every value
// read is whole (the sanitizer build catches a value freed under a reader).
TEST(AtomicSharedPtr, LoadsStayValidWhileStoresReplaceTheValue) {
  AtomicSharedPtr<const std::vector<int>> slot;
  EXPECT_EQ(slot.load(), nullptr);
  // Stored before the readers start, because they dereference what they load without a null check.
  slot.store(std::make_shared<const std::vector<int>>(64, 0));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto v = slot.load();
        const int first = (*v)[0];
        // Each stored vector is 64 copies of one number, so another size or two differing elements
        // means the value was not whole.
        if (v->size() != 64 || std::any_of(v->begin(), v->end(), [&](int x) { return x != first; }))
          ++bad;
      }
    });
  for (int i = 1; i <= 20000; ++i) slot.store(std::make_shared<const std::vector<int>>(64, i));
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ((*slot.load())[0], 20000);
}

TEST(Semaphore, ReleasedOnAnotherThread) {
  Semaphore sem(1);
  EXPECT_TRUE(sem.TryAcquire());
  EXPECT_FALSE(sem.TryAcquire());
  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    sem.Acquire();
    acquired.store(true);
  });
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(acquired.load());
  // The permit was taken on the test's thread and is given back on this one: permits do not belong
  // to a thread.
  std::thread releaser([&] { sem.Release(); });
  waiter.join();
  releaser.join();
  EXPECT_TRUE(acquired.load());
  // The count went from 0 to 1 with the release and back to 0 when the waiter took it.
  EXPECT_EQ(sem.Available(), 0);

  // A failed Acquire(ctx) leaves the count alone.
  EXPECT_FALSE(sem.Acquire(Ended()));
  // Goes from 0 to 2, past the initial 1: the starting count is not a ceiling.
  sem.Release(2);
  EXPECT_EQ(sem.Available(), 2);
  EXPECT_TRUE(sem.Acquire(Ended()));  // a free permit wins over the ended context
}

TEST(Semaphore, BoundsConcurrency) {
  constexpr int kPermits = 3;
  Semaphore sem(kPermits);
  std::atomic<int> inside{0}, peak{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        sem.Acquire();
        const int now = inside.fetch_add(1) + 1;
        int seen = peak.load();
        // Raises the maximum without a lock. A failed exchange reloads seen, so with now at 2 and
        // another thread having just written 3, the loop stops and keeps the 3.
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        // Yields while holding the permit, so that other threads get a chance to overlap with this
        // one.
        std::this_thread::yield();
        // Must come before Release: otherwise the next holder could count itself while this thread
        // is still counted, and peak could reach 4 with the semaphore working correctly.
        inside.fetch_sub(1);
        sem.Release();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(peak.load(), kPermits);
  EXPECT_EQ(sem.Available(), kPermits);
}

TEST(WaitGroup, WaitsForEveryTask) {
  WaitGroup wg;
  wg.Wait();  // zero: returns at once
  std::atomic<int> finished{0};
  std::vector<std::thread> tasks;
  // Added before any thread starts, or Wait could see zero and return while tasks are still to
  // come.
  wg.Add(8);
  for (int i = 0; i < 8; ++i) {
    tasks.emplace_back([&] {
      std::this_thread::sleep_for(1ms);
      finished.fetch_add(1);
      wg.Done();
    });
  }
  wg.Wait();
  // Read before the joins, so it is Wait that guarantees all eight increments, each made ahead of
  // its Done.
  EXPECT_EQ(finished.load(), 8);
  EXPECT_EQ(wg.Count(), 0);
  for (auto& t : tasks) t.join();
}

// The waiter frees the group as soon as Wait returns, while Done may still be on its way out.
TEST(WaitGroup, MayBeDestroyedRightAfterWait) {
  for (int i = 0; i < 2000; ++i) {
    auto wg = std::make_unique<WaitGroup>();
    wg->Add(1);
    std::thread task([g = wg.get()] { g->Done(); });
    // Odd rounds take the plain Wait and even ones the Wait with a context, as both must allow the
    // destruction.
    if (i % 2) {
      wg->Wait();
    } else {
      EXPECT_TRUE(wg->Wait(WithTimeout(Context(), 10s).first));
    }
    // Freed before the join on purpose: joining first would let Done return and hide the race.
    wg.reset();
    task.join();
  }
}

TEST(WaitGroupDeathTest, NegativeCounterAborts) {
  EXPECT_DEATH(
      {
        WaitGroup wg;
        wg.Done();
      },
      "negative");
}

TEST(Notify, SignalsMergeUntilTaken) {
  Notify n;
  EXPECT_FALSE(n.TryWait());
  n.Signal();
  n.Signal();
  n.Signal();
  EXPECT_TRUE(n.TryWait());
  EXPECT_FALSE(n.TryWait());
  n.Signal();
  EXPECT_TRUE(n.Wait(Ended()));  // a waiting signal wins over the ended context

  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    n.Wait();
    woke.store(true);
  });
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(woke.load());
  n.Signal();
  waiter.join();
  EXPECT_TRUE(woke.load());
}

// One worker waits on two signals through a third: the observer runs once per signal that
// became pending, not for the ones a pending signal absorbs.
TEST(Notify, ObserverWakesAWorkerOfSeveralSignals) {
  auto wake = std::make_shared<Notify>();
  std::atomic<int> observed{0};
  Notify a, b;
  for (Notify* n : {&a, &b}) {
    n->SetObserver([wake, &observed] {
      observed.fetch_add(1);
      wake->Signal();
    });
  }
  // The second signal is absorbed by the first, which is still pending, so the observer has run
  // once.
  a.Signal();
  a.Signal();
  EXPECT_EQ(observed.load(), 1);
  std::thread other([&] { b.Signal(); });
  other.join();
  // Two observer calls merged into one wake-up, so a worker woken here has to check both a and b.
  EXPECT_TRUE(wake->Wait(Ended()));
  EXPECT_TRUE(a.TryWait());
  EXPECT_TRUE(b.TryWait());
  EXPECT_EQ(observed.load(), 2);
  // TryWait emptied a, so this signal becomes pending anew and the count goes from 2 to 3.
  a.Signal();
  EXPECT_EQ(observed.load(), 3);
}

// A Notify signalled from another thread and destroyed by the waiter at once.
TEST(Notify, MayBeDestroyedRightAfterWait) {
  for (int i = 0; i < 2000; ++i) {
    auto n = std::make_unique<Notify>();
    std::thread signaller([p = n.get()] { p->Signal(); });
    n->Wait();
    n.reset();
    signaller.join();
  }
}

TEST(BoundedQueue, CountsDropsWhenFull) {
  struct Case {
    std::size_t capacity;
    int pushes;
    std::uint64_t dropped;
  };
  // With capacity 2 and five pushes, 0 and 1 are kept and 2, 3 and 4 are dropped. Capacity 0 still
  // accepts one value, so three pushes drop two.
  for (const Case& c : {Case{1, 1, 0}, Case{2, 5, 3}, Case{4, 4, 0}, Case{0, 3, 2}}) {
    SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << " pushes " << c.pushes);
    BoundedQueue<int> q(c.capacity);
    int accepted = 0;
    for (int i = 0; i < c.pushes; ++i) accepted += q.TryPush(i);
    EXPECT_EQ(q.Dropped(), c.dropped);
    EXPECT_EQ(static_cast<std::uint64_t>(accepted + q.Dropped()),
              static_cast<std::uint64_t>(c.pushes));
    // FIFO: the first ones were kept.
    for (int i = 0; i < accepted; ++i) EXPECT_EQ(q.TryPop(), i);
    EXPECT_EQ(q.TryPop(), std::nullopt);
  }
}

TEST(BoundedQueue, CloseFailsPushesAndDrainsPops) {
  BoundedQueue<std::string> q(4);
  ASSERT_TRUE(q.TryPush("a"));
  ASSERT_TRUE(q.Push("b", Context()));
  q.Close();
  EXPECT_TRUE(q.Closed());
  EXPECT_FALSE(q.TryPush("c"));
  EXPECT_FALSE(q.Push("d", Context()));
  EXPECT_EQ(q.Dropped(), 0u);  // refused for being closed, not for being full
  EXPECT_EQ(q.Pop(Context()), "a");
  EXPECT_EQ(q.Pop(Context()), "b");
  EXPECT_EQ(q.Pop(Context()), std::nullopt);  // closed and drained: no blocking
  EXPECT_EQ(q.TryPop(), std::nullopt);
}

TEST(BoundedQueue, CloseWakesBlockedPoppersAndPushers) {
  BoundedQueue<int> empty(1), full(1);
  full.TryPush(1);
  std::thread popper([&] { EXPECT_EQ(empty.Pop(Context()), std::nullopt); });
  std::thread pusher([&] { EXPECT_FALSE(full.Push(2, Context())); });
  std::this_thread::sleep_for(5ms);
  empty.Close();
  full.Close();
  popper.join();
  pusher.join();
  // The refused 2 was not stored, and the 1 from before the close can still be taken.
  EXPECT_EQ(full.TryPop(), 1);
}

TEST(BoundedQueue, RejectedValueStaysWithTheCaller) {
  BoundedQueue<std::unique_ptr<int>> q(1);
  ASSERT_TRUE(q.TryPush(std::make_unique<int>(1)));
  auto buffer = std::make_unique<int>(2);
  // std::move is just a cast; the pointer leaves buffer if the queue takes it. A refused push must
  // not, so the caller can try again with the same value.
  EXPECT_FALSE(q.TryPush(std::move(buffer)));
  ASSERT_TRUE(buffer);
  EXPECT_FALSE(q.Push(std::move(buffer), Ended()));
  ASSERT_TRUE(buffer);
  EXPECT_EQ(*buffer, 2);
}

TEST(BoundedQueue, ProducersAndConsumersLoseNothing) {
  BoundedQueue<int> q(8);
  constexpr int kProducers = 4, kPerProducer = 5000;
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  std::vector<std::thread> consumers, producers;
  for (int c = 0; c < 3; ++c) {
    consumers.emplace_back([&] {
      while (auto v = q.Pop(Context())) {
        sum.fetch_add(*v);
        count.fetch_add(1);
      }
    });
  }
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      // The values are distinct and cover 0 to 19999; producer 1 starts at 5000, for example.
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(q.Push(p * kPerProducer + i, Context()));
    });
  }
  for (auto& t : producers) t.join();
  // Closed after the producers are joined, since a push on a closed queue fails. The consumers
  // drain what is left, then get nullopt and leave their loops.
  q.Close();
  for (auto& t : consumers) t.join();
  const long n = kProducers * kPerProducer;
  EXPECT_EQ(count.load(), n);
  // The sum of 0 to n-1, here 20000 * 19999 / 2 = 199990000; together with the count it exposes
  // lost or repeated values.
  EXPECT_EQ(sum.load(), n * (n - 1) / 2);
  EXPECT_EQ(q.Dropped(), 0u);
}

TEST(Channel, BufferedSendsUntilFullThenBlocks) {
  Channel<int> ch(2);
  EXPECT_EQ(ch.Capacity(), 2u);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.Send(2, Context()));
  EXPECT_FALSE(ch.TrySend(3));
  std::thread sender([&] { EXPECT_TRUE(ch.Send(3, Context())); });
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ch.Size(), 2u);
  // Frees a slot, and the blocked sender's 3 goes in behind the 2. The join then makes sure it is
  // there, because TryRecv does not wait.
  EXPECT_EQ(ch.Recv(Context()), 1);
  sender.join();
  EXPECT_EQ(ch.TryRecv(), 2);
  EXPECT_EQ(ch.TryRecv(), 3);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
}

TEST(Channel, UnbufferedSendReturnsOnlyOnceReceived) {
  Channel<int> ch(0);
  EXPECT_EQ(ch.Capacity(), 0u);
  EXPECT_FALSE(ch.TrySend(1));  // no receiver waiting
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(7, Context()));
    sent.store(true);
  });
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.Recv(Context()), 7);
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(Channel, UnbufferedSendGivesUpAndTakesItsValueBack) {
  Channel<std::unique_ptr<int>> ch(0);
  auto value = std::make_unique<int>(5);
  auto [ctx, cancel] = WithCancel(Context());
  std::thread canceller([&cancel = cancel] {
    std::this_thread::sleep_for(5ms);
    cancel();
  });
  // The send may already have offered the value when the context ends, so giving up has to put the
  // pointer back into value.
  EXPECT_FALSE(ch.Send(std::move(value), ctx));
  canceller.join();
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 5);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);  // nothing left behind for a later receiver
  EXPECT_EQ(ch.Size(), 0u);
}

TEST(Channel, UnbufferedTrySendReachesAWaitingReceiver) {
  Channel<int> ch(0);
  std::optional<int> got;
  // TrySend succeeds once this thread is waiting in Recv, so the loop below retries instead of
  // guessing at a sleep. The plain optional is read after the join.
  std::thread receiver([&] { got = ch.Recv(Context()); });
  while (!ch.TrySend(9)) std::this_thread::yield();
  receiver.join();
  EXPECT_EQ(got, 9);
}

TEST(Channel, CloseWakesEveryoneAndFailsUnbufferedSenders) {
  Channel<int> unbuffered(0), empty(3);
  std::thread sender([&] { EXPECT_FALSE(unbuffered.Send(1, Context())); });
  std::thread receiver([&] { EXPECT_EQ(empty.Recv(Context()), std::nullopt); });
  std::this_thread::sleep_for(5ms);
  unbuffered.Close();
  empty.Close();
  sender.join();
  receiver.join();
  EXPECT_TRUE(unbuffered.Closed());
  EXPECT_EQ(unbuffered.TryRecv(), std::nullopt);
  EXPECT_FALSE(empty.TrySend(1));
}

TEST(Channel, BufferedCloseDrains) {
  Channel<int> ch(3);
  ch.TrySend(1);
  ch.TrySend(2);
  ch.Close();
  EXPECT_FALSE(ch.Send(3, Context()));
  EXPECT_EQ(ch.Recv(Context()), 1);
  EXPECT_EQ(ch.Recv(Context()), 2);
  EXPECT_EQ(ch.Recv(Context()), std::nullopt);
}

// Unbuffered hand-offs between several senders and receivers, some giving up on short
// timeouts: every value is either received exactly once or returned to its sender.
TEST(Channel, UnbufferedStress) {
  Channel<int> ch(0);
  constexpr int kSenders = 4, kPerSender = 1000;
  // One counter per value: 1 is received and 100 is returned. A lost value would show 0, a
  // duplicate 2, and one both received and returned 101.
  std::vector<std::atomic<int>> seen(kSenders * kPerSender);
  std::atomic<int> returned{0}, received{0};
  std::vector<std::thread> receivers, senders;
  for (int r = 0; r < 3; ++r) {
    receivers.emplace_back([&] {
      while (auto v = ch.Recv(Context())) {
        seen[*v].fetch_add(1);
        received.fetch_add(1);
      }
    });
  }
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kPerSender; ++i) {
        const int v = s * kPerSender + i;
        // Timeouts run from 0 to 49 microseconds, so that contexts can end before, during or after
        // the hand-off.
        auto [ctx, cancel] = WithTimeout(Context(), std::chrono::microseconds(i % 50));
        if (!ch.Send(v, ctx)) {
          returned.fetch_add(1);
          seen[v].fetch_add(100);  // marks "came back"
        }
      }
    });
  }
  for (auto& t : senders) t.join();
  // Ends the receivers' loops, once no sender is left that the close could turn away.
  ch.Close();
  for (auto& t : receivers) t.join();
  EXPECT_EQ(received.load() + returned.load(), kSenders * kPerSender);
  for (std::size_t v = 0; v < seen.size(); ++v) {
    const int s = seen[v].load();
    ASSERT_TRUE(s == 1 || s == 100) << "value " << v << " seen " << s;
  }
}

TEST(UsableProcessors, FollowsTheAffinityNotTheMachine) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(UsableProcessors(), CPU_COUNT(&all));
  // A thread narrowed to one processor sees one, on a machine with any number of them.
  int narrowed = 0;
  // Affinity belongs to a thread, so narrowing it on a separate one leaves the test's own thread
  // as it was.
  std::thread t([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    // Picks the first processor this process may use; a fixed number such as 0 might lie outside
    // the allowed set.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &all)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    // Pid 0 means the calling thread. If the call fails, narrowed stays 0 and the check after the
    // join reports it.
    if (::sched_setaffinity(0, sizeof one, &one) == 0) narrowed = UsableProcessors();
  });
  t.join();
  EXPECT_EQ(narrowed, 1);
}

}  // namespace
}  // namespace corvane::base

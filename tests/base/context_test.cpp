/*
 * Tests the Context tree: cancellation and deadlines travel from a parent to its descendants,
 * never upwards or sideways, and the first reason to end a context stays. Most deadline tests use
 * a ManualClock with their own TimerQueue, so time moves only on Advance, and the queue's pending
 * count shows whether timers were given back. The rest run real threads against each other to
 * check waiting, callbacks and unlinking under races. Handles matter throughout, since dropping
 * them releases a context just as cancelling does.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/timer.h"

namespace corvane::base {
namespace {

using namespace std::chrono_literals;

// A cause unlike the built-in errors, so a test can tell a passed-on cause from the default
// ErrCanceled.
const Error kShutdown = Error::New("shutting down");

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.CanEnd());
  EXPECT_TRUE(bg.Err().ok());
  EXPECT_TRUE(bg.Cause().ok());
  EXPECT_FALSE(bg.Deadline());
  bool ran = false;
  Registration reg = bg.OnDone([&] { ran = true; });
  // False normally means the callback has run; here there was nothing to remove, as ran is still
  // false at the end.
  EXPECT_FALSE(reg.Unregister());
  EXPECT_FALSE(bg.WaitFor(1ms));
  EXPECT_TRUE(SleepFor(bg, 1ms));
  EXPECT_FALSE(ran);
}

// root (cancel with cause) -> mid (cancel) -> leaf (timeout), plus a sibling of mid.
struct Tree {
  Tree() {
    std::tie(root, cancel_root) = WithCancelCause(Context());
    std::tie(mid, cancel_mid) = WithCancel(root);
    std::tie(leaf, cancel_leaf) = WithTimeout(mid, 1h, queue);
    std::tie(sibling, cancel_sibling) = WithCancel(root);
  }
  // The order matches Case::done below, index by index. The pointers lead into this Tree, so it
  // must outlive them and stay in place.
  std::array<Context*, 4> All() { return {&root, &mid, &leaf, &sibling}; }

  // The clock and queue come before the contexts, so they are destroyed after them; the leaf's
  // timer sits in this queue until the leaf ends or goes away.
  ManualClock clock;
  TimerQueue queue{clock};
  Context root, mid, leaf, sibling;
  CancelCauseFunc cancel_root;
  CancelFunc cancel_mid, cancel_leaf, cancel_sibling;
};

TEST(ContextTree, CancelEndsExactlyTheSubtree) {
  struct Case {
    const char* name;
    std::function<void(Tree&)> cancel;
    std::array<bool, 4> done;  // root, mid, leaf, sibling
    Error cause;
  };
  // An empty Error given to the root's cancel falls back to ErrCanceled, which the second case
  // pins down.
  const Case cases[] = {
      {"root with cause",
       [](Tree& t) { t.cancel_root(kShutdown); },
       {true, true, true, true},
       kShutdown},
      {"root without cause",
       [](Tree& t) { t.cancel_root(Error()); },
       {true, true, true, true},
       ErrCanceled},
      {"mid", [](Tree& t) { t.cancel_mid(); }, {false, true, true, false}, ErrCanceled},
      {"leaf", [](Tree& t) { t.cancel_leaf(); }, {false, false, true, false}, ErrCanceled},
      {"leaf's deadline",
       [](Tree& t) { t.clock.Advance(1h); },
       {false, false, true, false},
       ErrDeadlineExceeded},
  };
  for (const Case& c : cases) {
    Tree t;
    c.cancel(t);
    auto all = t.All();
    for (std::size_t i = 0; i < all.size(); ++i) {
      const Context& ctx = *all[i];
      SCOPED_TRACE(std::string(c.name) + ", context " + std::to_string(i));
      ASSERT_EQ(ctx.Done(), c.done[i]);
      if (!ctx.Done()) {
        EXPECT_TRUE(ctx.Err().ok());
        EXPECT_TRUE(ctx.Cause().ok());
        continue;
      }
      EXPECT_TRUE(ctx.WaitFor(0s));
      // Err() tells only cancellation from deadline, while Cause() keeps the detail. Cancelling
      // the root with kShutdown gives Err() ErrCanceled and Cause() kShutdown, in the descendants
      // too.
      EXPECT_EQ(ctx.Err(), c.cause == ErrDeadlineExceeded ? ErrDeadlineExceeded : ErrCanceled);
      EXPECT_EQ(ctx.Cause(), c.cause);
    }
  }
}

TEST(ContextTree, FirstCancelWinsAndLaterOnesChangeNothing) {
  Tree t;
  t.cancel_mid();
  // Ends only the root and sibling, since mid and leaf already have their reason. The clock then
  // passes the leaf's one-hour deadline without effect.
  t.cancel_root(kShutdown);
  t.clock.Advance(2h);
  EXPECT_EQ(t.mid.Cause(), ErrCanceled);
  EXPECT_EQ(t.leaf.Err(), ErrCanceled);
  EXPECT_EQ(t.sibling.Cause(), kShutdown);
  EXPECT_EQ(t.queue.PendingCount(), 0u);  // the ended leaf gave its timer back
}

TEST(ContextTree, CallbacksRunAfterTheWholeSubtreeEnded) {
  Tree t;
  std::vector<std::string> seen;
  Registration r1 = t.root.OnDone(
      [&] { seen.push_back(std::string("root sees leaf done=") + (t.leaf.Done() ? "1" : "0")); });
  Registration r2 = t.leaf.OnDone(
      [&] { seen.push_back(std::string("leaf sees root done=") + (t.root.Done() ? "1" : "0")); });
  t.cancel_root(kShutdown);
  // Both lines read done=1 because every context in the subtree is marked ended before the first
  // callback runs. The root's callback comes ahead of the leaf's.
  EXPECT_EQ(seen, (std::vector<std::string>{"root sees leaf done=1", "leaf sees root done=1"}));
}

TEST(Context, ChildOfEndedParentStartsEnded) {
  auto [parent, cancel] = WithCancelCause(Context());
  cancel(kShutdown);
  auto [child, cancel_child] = WithCancel(parent);
  ManualClock clock;
  TimerQueue queue(clock);
  auto [timed, cancel_timed] = WithTimeout(parent, 1h, queue);
  for (const Context& c : {child, timed}) {
    EXPECT_TRUE(c.Done());
    EXPECT_EQ(c.Err(), ErrCanceled);
    EXPECT_EQ(c.Cause(), kShutdown);
  }
  // A child born ended is neither linked to its parent nor given a timer, so there is nothing to
  // clean up later.
  EXPECT_EQ(parent.ChildCount(), 0u);
  EXPECT_EQ(queue.PendingCount(), 0u);
}

TEST(Context, DeadlineIsTheEarlierOfOwnAndParents) {
  ManualClock clock;
  TimerQueue queue(clock);
  const MonoTime t0 = clock.Now();
  auto [parent, cancel_parent] = WithTimeout(Context(), 5s, queue);
  auto [later, cancel_later] = WithTimeout(parent, 10s, queue);
  auto [earlier, cancel_earlier] = WithDeadline(parent, t0 + 2s, queue);
  auto [plain, cancel_plain] = WithCancel(later);
  EXPECT_EQ(parent.Deadline(), t0 + 5s);
  EXPECT_EQ(later.Deadline(), t0 + 5s);
  EXPECT_EQ(plain.Deadline(), t0 + 5s);
  EXPECT_EQ(earlier.Deadline(), t0 + 2s);
  // The two timers belong to parent (5 s) and earlier (2 s). The 10 s context is capped at its
  // parent's 5 s and ends through the parent, as does plain below it.
  EXPECT_EQ(queue.PendingCount(), 2u);  // no timer for a deadline the parent beats

  clock.Advance(2s);
  EXPECT_TRUE(earlier.Done());
  EXPECT_FALSE(parent.Done());
  // Now at 4.999 s, one millisecond short of the parent's deadline.
  clock.Advance(2999ms);
  EXPECT_FALSE(later.Done());
  clock.Advance(1ms);
  for (const Context& c : {parent, later, plain}) {
    EXPECT_TRUE(c.Done());
    EXPECT_EQ(c.Err(), ErrDeadlineExceeded);
    EXPECT_EQ(c.Cause(), ErrDeadlineExceeded);
  }
}

TEST(Context, PassedDeadlineEndsAtOnce) {
  ManualClock clock;
  TimerQueue queue(clock);
  // A zero or negative timeout is already due, so the context is ended on return, without the
  // clock moving.
  for (Duration d : {Duration(0), Duration(-1s)}) {
    auto [ctx, cancel] = WithTimeout(Context(), d, queue);
    EXPECT_TRUE(ctx.Done());
    EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
  }
  EXPECT_EQ(queue.PendingCount(), 0u);
}

TEST(Context, CancelBeforeDeadlineIsCanceledAndReleasesTheTimer) {
  ManualClock clock;
  TimerQueue queue(clock);
  auto [ctx, cancel] = WithTimeout(Context(), 1s, queue);
  EXPECT_EQ(queue.PendingCount(), 1u);
  cancel();
  EXPECT_EQ(ctx.Err(), ErrCanceled);
  EXPECT_EQ(queue.PendingCount(), 0u);
  clock.Advance(2s);
  EXPECT_EQ(ctx.Err(), ErrCanceled);

  { auto dropped = WithTimeout(Context(), 1s, queue); }
  EXPECT_EQ(queue.PendingCount(), 0u);  // dropping every handle releases it too
}

TEST(Context, RealClockDeadline) {
  const auto start = std::chrono::steady_clock::now();
  auto [ctx, cancel] = WithTimeout(Context(), 20ms);
  EXPECT_TRUE(ctx.WaitFor(10s));
  // start was taken before the context was made, so a smaller difference would mean that the
  // deadline fired early.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
  EXPECT_FALSE(SleepFor(ctx, 1h));
}

// Many threads make real-clock deadlines (some nested under an earlier or later parent deadline,
// some cancelled around their due time, some dropped) on the default queue, which thus holds
// many timers being armed and disarmed at once: a context must never end with
// ErrDeadlineExceeded before its Deadline(), and every one left alone must end.
TEST(Context, RealClockDeadlinesNeverEndEarly) {
  std::atomic<int> early{0};
  std::atomic<int> deadline_ends{0};
  std::atomic<int> never_ended{0};
  // Runs on the thread that ended the context, for deadlines the timer thread.
  auto check = [&](const Context& ctx) {
    // The time is read first, so that any delay inside check cannot hide an early end. Contexts
    // ended by a cancel are then skipped.
    const MonoTime now = std::chrono::steady_clock::now();
    if (ctx.Err() != ErrDeadlineExceeded) return;
    deadline_ends.fetch_add(1);
    if (now < *ctx.Deadline()) early.fetch_add(1);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Seeding with the thread index gives each thread its own repeatable sequence of delays.
      std::mt19937 rng(t);
      auto us = [&](int max) { return std::chrono::microseconds(rng() % max); };
      for (int round = 0; round < 60; ++round) {
        auto [parent, cancel_parent] = WithTimeout(Context(), us(6000));
        std::vector<std::pair<Context, CancelFunc>> kids;
        std::vector<Registration> regs;
        for (int i = 0; i < 16; ++i) {
          // Odd children hang under the parent, whose random deadline may fall before or after
          // theirs; even ones stand alone. All are due within 6 ms.
          kids.push_back(WithTimeout(i % 2 ? parent : Context(), us(6000)));
          // The callback keeps its own copy of the context, so check has a live one even when it
          // runs on the timer thread.
          regs.push_back(kids.back().first.OnDone([&, c = kids.back().first] { check(c); }));
        }
        std::this_thread::sleep_for(us(4000));
        // By now up to 4 ms have passed, so the chosen child may have ended already or may be
        // racing its own deadline. The last child is then dropped, its registration first.
        kids[rng() % kids.size()].second();
        regs.pop_back();
        kids.pop_back();
        for (auto& [ctx, cancel] : kids) {
          if (!ctx.WaitFor(10s)) never_ended.fetch_add(1);
          check(ctx);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(early.load(), 0) << "of " << deadline_ends.load() << " deadline ends";
  EXPECT_EQ(never_ended.load(), 0);
  // Guards against an empty pass: if every context had ended by cancel, early would be zero
  // without proving anything. A context can be counted twice, by its callback and after the wait.
  EXPECT_GT(deadline_ends.load(), 0);
}

TEST(Context, SleepForOnManualClock) {
  ManualClock clock;
  TimerQueue queue(clock);
  auto [ctx, cancel] = WithCancel(Context());
  std::atomic<int> result{-1};
  std::thread sleeper([&, &ctx = ctx] { result.store(SleepFor(ctx, 5s, queue)); });
  while (queue.PendingCount() == 0) std::this_thread::yield();
  // The loop above waits until the sleeper has armed its timer. Advancing sooner would make its 5
  // s count from a later time, and the sleep would not end at the 5 s mark.
  clock.Advance(4s);
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(result.load(), -1);
  clock.Advance(1s);
  sleeper.join();
  // SleepFor returns true, stored as 1, after the full time and false, stored as 0, when the
  // context ends first. The initial -1 means it has not returned.
  EXPECT_EQ(result.load(), 1);

  std::thread interrupted([&, &ctx = ctx] { result.store(SleepFor(ctx, 5s, queue)); });
  while (queue.PendingCount() == 0) std::this_thread::yield();
  cancel();
  interrupted.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(queue.PendingCount(), 0u);
}

TEST(Context, ChildrenLeaveTheirParent) {
  auto [parent, cancel_parent] = WithCancel(Context());
  ManualClock clock;
  TimerQueue queue(clock);
  for (int i = 0; i < 10000; ++i) {
    auto [child, cancel] = WithCancel(parent);
    auto [grandchild, cancel_grandchild] = WithTimeout(child, 1h, queue);
    // The two levels end in three ways by i % 3: cancelling the child takes the grandchild along,
    // cancelling the grandchild leaves the child to its handles, and otherwise both just go out of
    // scope. None may leave a link or timer behind.
    EXPECT_EQ(child.ChildCount(), 1u);
    if (i % 3 == 0) cancel();             // cancelled, handles still alive here
    if (i % 3 == 1) cancel_grandchild();  // only the grandchild ends
    // else: every handle simply goes away
  }
  EXPECT_EQ(parent.ChildCount(), 0u);
  EXPECT_EQ(queue.PendingCount(), 0u);

  auto [kept, cancel_kept] = WithCancel(parent);
  EXPECT_EQ(parent.ChildCount(), 1u);
  cancel_kept();
  EXPECT_EQ(parent.ChildCount(), 0u);
}

TEST(Context, OnDoneRunsOnceAndUnregisterReportsWhetherItRan) {
  auto [ctx, cancel] = WithCancel(Context());
  int a = 0, b = 0, late = 0;
  Registration ra = ctx.OnDone([&] { ++a; });
  Registration rb = ctx.OnDone([&] { ++b; });
  // True means the callback was removed in time and will not run. After it has run, or when it ran
  // at once on an ended context, the answer is false.
  EXPECT_TRUE(rb.Unregister());
  cancel();
  cancel();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  EXPECT_FALSE(ra.Unregister());
  Registration rl = ctx.OnDone([&] { ++late; });  // already ended: runs right here
  EXPECT_EQ(late, 1);
  EXPECT_FALSE(rl.Unregister());
}

TEST(Context, CallbackMayUnregisterItselfAndOthers) {
  auto [ctx, cancel] = WithCancel(Context());
  // The optionals exist before the callbacks are registered, so the first callback can refer to
  // its own registration and to the second one, which is assigned later.
  std::optional<Registration> self, other;
  bool other_ran = false;
  self = ctx.OnDone([&] {
    EXPECT_FALSE(self->Unregister());  // from inside: returns at once
    // The same cancel still has this callback ahead of it, yet removing it works, so a callback
    // can stop those after it.
    EXPECT_TRUE(other->Unregister());
  });
  other = ctx.OnDone([&] { other_ran = true; });
  cancel();
  EXPECT_FALSE(other_ran);
}

// Unregister racing the cancel that runs the callback: after Unregister returns the callback
// is not running, so what it touches may be freed right away.
TEST(Context, UnregisterRacingCancel) {
  for (int i = 0; i < 3000; ++i) {
    auto [ctx, cancel] = WithCancel(Context());
    auto target = std::make_unique<std::atomic<int>>(0);
    std::atomic<bool> inside{false};
    Registration reg = ctx.OnDone([&, p = target.get()] {
      inside.store(true);
      // Two increments around a yield make a half-finished run visible: the total may be 0 if
      // removed or 2 if run, but a 1 would mean that Unregister returned too early.
      p->fetch_add(1);
      std::this_thread::yield();
      p->fetch_add(1);
      inside.store(false);
    });
    std::thread canceller([&cancel = cancel] { cancel(); });
    // Yielding in odd rounds shifts the timing, so that either side gets a chance to win the race.
    if (i % 2) std::this_thread::yield();
    const bool removed = reg.Unregister();
    EXPECT_FALSE(inside.load());
    EXPECT_EQ(target->load(), removed ? 0 : 2);
    // Freed while the cancelling thread may still be inside cancel(), which is fine only because
    // Unregister has waited for a running callback. The join comes later on purpose.
    target.reset();
    canceller.join();
  }
}

TEST(Context, WaitWakesEveryThread) {
  auto [ctx, cancel] = WithCancelCause(Context());
  std::atomic<int> woke{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 8; ++i) {
    waiters.emplace_back([&, &ctx = ctx] {
      ctx.Wait();
      EXPECT_EQ(ctx.Cause(), kShutdown);
      woke.fetch_add(1);
    });
  }
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(woke.load(), 0);
  cancel(kShutdown);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woke.load(), 8);
}

// Children created and cancelled on several threads while the parent is cancelled: every
// child that exists after the parent's cancel returned has ended, and none stays linked.
TEST(Context, ConcurrentChildrenAndCancel) {
  for (int round = 0; round < 50; ++round) {
    auto [parent, cancel_parent] = WithCancelCause(Context());
    std::atomic<bool> parent_cancelled{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, &parent = parent] {
        for (int i = 0; i < 200; ++i) {
          auto [child, cancel] = WithCancel(parent);
          auto [grandchild, cancel_grandchild] = WithCancel(child);
          // Read after both contexts were made but before this thread cancels. If true, the
          // parent's cancel had already returned, so they were either reached by it or born ended,
          // and in both cases carry kShutdown.
          const bool after = parent_cancelled.load();
          if (after) {
            EXPECT_TRUE(grandchild.Done());
            EXPECT_EQ(grandchild.Cause(), kShutdown);
          }
          if (i % 2) cancel();
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    cancel_parent(kShutdown);
    // Set only after cancel_parent returned; set earlier, the threads could expect an end that has
    // not reached their contexts yet.
    parent_cancelled.store(true);
    for (auto& t : threads) t.join();
    EXPECT_EQ(parent.ChildCount(), 0u);
  }
}

// The deadline's timer callback ends the context, whose callback drops the last handle: the
// node (and its timer) go away inside that timer's own callback.
TEST(Context, LastHandleDroppedFromItsOwnDeadline) {
  ManualClock clock;
  TimerQueue queue(clock);
  auto holder = std::make_unique<std::optional<Context>>();
  auto [ctx, cancel] = WithTimeout(Context(), 1s, queue);
  holder->emplace(ctx);
  bool ran = false;
  Registration reg = ctx.OnDone([&] {
    holder->reset();
    ran = true;
  });
  // Leaves the copy in holder as the one remaining context handle; the cancel function and the
  // registration are let go next.
  ctx = Context();
  cancel = nullptr;
  reg = Registration();  // unregisters: the callback must not run any more...
  clock.Advance(1s);
  EXPECT_FALSE(ran);

  // ...and now with the registration kept only by the callback's owner.
  auto [ctx2, cancel2] = WithTimeout(Context(), 1s, queue);
  // Kept on the heap so that the callback can destroy its own registration while it is still
  // running.
  auto reg2 = std::make_unique<Registration>();
  *reg2 = ctx2.OnDone([&] {
    reg2.reset();  // destroys the registration (and with it the node) from inside
    ran = true;
  });
  ctx2 = Context();
  cancel2 = nullptr;
  clock.Advance(1s);
  // ran was false up to here, so this comes from the second callback: a registration alone keeps a
  // context alive until its deadline.
  EXPECT_TRUE(ran);
  EXPECT_EQ(queue.PendingCount(), 0u);
}

}  // namespace
}  // namespace corvane::base

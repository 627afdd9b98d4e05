#include "base/timer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"

namespace corvane::base {
namespace {

using namespace std::chrono_literals;

// A queue on a manual clock, recording which timers fired and at what clock time.
class ManualTimers : public ::testing::Test {
 protected:
  void Record(const std::string& name) {
    std::lock_guard<std::mutex> lk(mu_);
    fired_.push_back(name + "@" + std::to_string((clock_.Now() - start_) / 1ms));
  }
  std::vector<std::string> Fired() {
    std::lock_guard<std::mutex> lk(mu_);
    return std::exchange(fired_, {});
  }

  ManualClock clock_;
  const MonoTime start_ = clock_.Now();
  TimerQueue queue_{clock_};
  std::mutex mu_;
  std::vector<std::string> fired_;
};

TEST_F(ManualTimers, FireInDueOrderAtTheirOwnTimeTiesFirstArmedFirst) {
  Timer c(queue_, [&] { Record("c"); });
  Timer a(queue_, [&] { Record("a"); });
  Timer b1(queue_, [&] { Record("b1"); });
  Timer b2(queue_, [&] { Record("b2"); });
  c.Reset(3s);
  b1.Reset(2s);
  a.Reset(1s);
  b2.Reset(2s);

  clock_.Advance(999ms);
  EXPECT_TRUE(Fired().empty());
  clock_.Advance(1500ms);
  EXPECT_EQ(Fired(), (std::vector<std::string>{"a@1000", "b1@2000", "b2@2000"}));
  EXPECT_EQ(clock_.Now() - start_, 2499ms);
  clock_.Advance(10s);
  EXPECT_EQ(Fired(), (std::vector<std::string>{"c@3000"}));
}

TEST_F(ManualTimers, QueuesOnOneClockShareTheOrder) {
  TimerQueue other(clock_);
  Timer x(queue_, [&] { Record("x"); });
  Timer y(other, [&] { Record("y"); });
  Timer z(queue_, [&] { Record("z"); });
  x.Reset(3s);
  y.Reset(2s);
  z.Reset(1s);
  clock_.Advance(5s);
  EXPECT_EQ(Fired(), (std::vector<std::string>{"z@1000", "y@2000", "x@3000"}));
}

TEST_F(ManualTimers, ResetAndStopReportWhetherArmed) {
  int runs = 0;
  Timer t(queue_, [&] { ++runs; });
  struct Step {
    const char* what;
    bool result;
    bool pending_after;
  };
  const std::vector<std::pair<std::function<bool()>, Step>> steps = {
      {[&] { return t.Stop(); }, {"stop idle", false, false}},
      {[&] { return t.Reset(1s); }, {"arm", false, true}},
      {[&] { return t.Reset(2s); }, {"re-arm", true, true}},
      {[&] { return t.Stop(); }, {"stop armed", true, false}},
      {[&] { return t.ResetAt(clock_.Now() + 1s); }, {"arm at", false, true}},
      {[&] {
         clock_.Advance(1s);
         return t.Stop();
       },
       {"stop after firing", false, false}},
  };
  for (const auto& [op, want] : steps) {
    EXPECT_EQ(op(), want.result) << want.what;
    EXPECT_EQ(t.Pending(), want.pending_after) << want.what;
  }
  EXPECT_EQ(runs, 1);  // the stopped armings never ran
  EXPECT_EQ(queue_.PendingCount(), 0u);
}

TEST_F(ManualTimers, ResetMovesADeadlineBothWays) {
  Timer t(queue_, [&] { Record("t"); });
  t.Reset(5s);
  t.Reset(1s);  // earlier
  clock_.Advance(1s);
  t.Reset(5s);
  t.Reset(10s);  // later
  clock_.Advance(9s);
  EXPECT_EQ(Fired(), (std::vector<std::string>{"t@1000"}));
  clock_.Advance(1s);
  EXPECT_EQ(Fired(), (std::vector<std::string>{"t@11000"}));
}

TEST_F(ManualTimers, CallbackMayRearmStopOrDestroyItsOwnTimer) {
  int periodic_runs = 0;
  std::optional<Timer> periodic;
  periodic.emplace(queue_, [&] {
    if (++periodic_runs < 10) periodic->Reset(1s);
  });
  periodic->Reset(1s);

  auto self_stopping = std::make_unique<std::optional<Timer>>();
  self_stopping->emplace(queue_, [&] {
    EXPECT_FALSE((*self_stopping)->Stop());
    (*self_stopping)->Reset(1s);
    EXPECT_TRUE((*self_stopping)->Stop());
  });
  (*self_stopping)->Reset(2s);

  std::unique_ptr<Timer> self_destroying;
  bool destroyed = false;
  self_destroying = std::make_unique<Timer>(queue_, [&] {
    self_destroying.reset();  // must neither deadlock nor free the running callback
    destroyed = true;
  });
  self_destroying->Reset(3s);

  clock_.Advance(20s);
  EXPECT_EQ(periodic_runs, 10);
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(queue_.PendingCount(), 0u);
}

TEST_F(ManualTimers, DestroyedTimerNeverRuns) {
  int runs = 0;
  {
    Timer t(queue_, [&] { ++runs; });
    t.Reset(1s);
    EXPECT_EQ(queue_.PendingCount(), 1u);
  }
  EXPECT_EQ(queue_.PendingCount(), 0u);
  clock_.Advance(5s);
  EXPECT_EQ(runs, 0);
}

TEST_F(ManualTimers, HugeTimeoutsSaturateInsteadOfWrapping) {
  int runs = 0;
  Timer t(queue_, [&] { ++runs; });
  t.Reset(Duration::max());
  clock_.Advance(24h * 365 * 100);
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(t.Pending());
}

TEST(TimerQueue, ManyTimersArmAndDisarm) {
  ManualClock clock;
  TimerQueue queue(clock);
  std::atomic<int> runs{0};
  std::vector<std::unique_ptr<Timer>> timers;
  std::mt19937 rng(7);
  for (int i = 0; i < 100000; ++i) {
    timers.push_back(std::make_unique<Timer>(queue, [&] { runs.fetch_add(1); }));
    timers.back()->Reset(std::chrono::milliseconds(1 + rng() % 100000));
  }
  EXPECT_EQ(queue.PendingCount(), 100000u);
  for (std::size_t i = 0; i < timers.size(); i += 2) timers[i]->Stop();
  for (std::size_t i = 1; i < timers.size(); i += 4) timers[i].reset();
  clock.Advance(101s);
  EXPECT_EQ(runs.load(), 25000);
  EXPECT_EQ(queue.PendingCount(), 0u);
}

TEST(TimerQueue, RealClockRunsTimersInOrder) {
  TimerQueue queue;
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::unique_ptr<Timer>> timers;
  for (int i = 0; i < 5; ++i) {
    timers.push_back(std::make_unique<Timer>(queue, [&, i] {
      std::lock_guard<std::mutex> lk(mu);
      order.push_back(i);
    }));
  }
  // One base time, so that a slow arming loop cannot reorder them.
  const MonoTime base = std::chrono::steady_clock::now();
  for (int i = 4; i >= 0; --i) timers[i]->ResetAt(base + std::chrono::milliseconds(5 + 15 * i));
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    {
      std::lock_guard<std::mutex> lk(mu);
      if (order.size() == 5 || std::chrono::steady_clock::now() > give_up) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// A real-clock timer that checks each run against the time it was armed for. Runs of one timer
// come in the order of the armings that started them, so a queue of due times pairs them up:
// Arm adds one unless it only moved the pending run, Stop drops the pending one.
class CheckedTimer {
 public:
  CheckedTimer(TimerQueue& queue, std::atomic<int>& runs, std::atomic<int>& early)
      : runs_(runs), early_(early), timer_(queue, [this] { Fired(); }) {}

  void Arm(MonoTime when) {
    std::lock_guard<std::mutex> lk(mu_);
    if (timer_.ResetAt(when)) {
      due_.back() = when;
    } else {
      due_.push_back(when);
    }
  }
  void Stop() {
    std::lock_guard<std::mutex> lk(mu_);
    if (timer_.Stop()) due_.pop_back();
  }

 private:
  void Fired() {
    const MonoTime now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lk(mu_);
    if (now < due_.front()) early_.fetch_add(1);
    due_.pop_front();
    runs_.fetch_add(1);
  }

  std::atomic<int>& runs_;
  std::atomic<int>& early_;
  std::mutex mu_;
  std::deque<MonoTime> due_;
  Timer timer_;  // last: destroyed first, waiting for a running Fired
};

// Threads arm, re-arm (both ways), stop and destroy timers that share one real-clock queue, so
// its earliest timer keeps changing under the waiting queue thread: no run may come early.
TEST(TimerQueue, RealClockTimersNeverFireEarly) {
  TimerQueue queue;
  std::atomic<int> runs{0};
  std::atomic<int> early{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      auto us = [&](int max) { return std::chrono::microseconds(rng() % max); };
      for (int round = 0; round < 40; ++round) {
        std::vector<std::unique_ptr<CheckedTimer>> timers;
        for (int i = 0; i < 16; ++i)
          timers.push_back(std::make_unique<CheckedTimer>(queue, runs, early));
        for (int op = 0; op < 64; ++op) {
          CheckedTimer& timer = *timers[rng() % timers.size()];
          if (rng() % 4 == 0) {
            timer.Stop();
          } else {
            timer.Arm(std::chrono::steady_clock::now() + us(3000));
          }
          if (rng() % 8 == 0) std::this_thread::sleep_for(us(1000));
        }
        std::this_thread::sleep_for(us(4000));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(early.load(), 0) << "of " << runs.load() << " runs";
  EXPECT_GT(runs.load(), 0);
}

TEST(TimerQueue, DestructorJoinsAndLeftoverTimersNeverFire) {
  std::atomic<int> runs{0};
  auto queue = std::make_unique<TimerQueue>();
  Timer late(*queue, [&] { runs.fetch_add(1); });
  late.Reset(1h);
  Timer now(*queue, [&] { runs.fetch_add(1); });
  now.Reset(0s);
  while (runs.load() == 0) std::this_thread::sleep_for(1ms);
  queue.reset();
  EXPECT_TRUE(late.Pending());
  late.Reset(0s);  // still safe to use
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs.load(), 1);
}

// ~Timer racing a callback that is running on the queue thread: once the destructor returns
// the callback must be finished, so freeing what it touches is safe (ASan/TSan see it if not).
TEST(TimerQueue, DestructorWaitsForRunningCallback) {
  TimerQueue queue;
  std::mt19937 rng(11);
  for (int i = 0; i < 2000; ++i) {
    auto scratch = std::make_unique<std::vector<int>>(16, 0);
    std::atomic<bool> inside{false};
    auto t = std::make_unique<Timer>(queue, [&, p = scratch.get()] {
      inside.store(true);
      for (int& v : *p) ++v;
      std::this_thread::yield();
      for (int& v : *p) ++v;
      inside.store(false);
    });
    t->Reset(std::chrono::microseconds(rng() % 50));
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 60));
    t.reset();
    EXPECT_FALSE(inside.load());
    scratch.reset();
  }
}

// A callback that arms its own timer again (as a ticker does) while the timer's destructor
// waits for it: once the destructor returns, nothing of the timer may stay queued, or the
// queue would read it after it was freed.
TEST(TimerQueue, CallbackArmingItselfDuringTheDestructorLeavesNothingQueued) {
  TimerQueue queue;
  const pid_t main_tid = ::gettid();
  // Whether the main thread sleeps, which it does here only in the destructor's wait.
  auto main_sleeps = [main_tid] {
    std::ifstream stat("/proc/self/task/" + std::to_string(main_tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'S';
  };
  for (int i = 0; i < 20; ++i) {
    std::atomic<bool> inside{false}, destroying{false};
    Timer* self = nullptr;
    auto t = std::make_unique<Timer>(queue, [&] {
      inside.store(true);
      while (!destroying.load()) std::this_thread::yield();
      for (auto end = std::chrono::steady_clock::now() + 2s;
           !main_sleeps() && std::chrono::steady_clock::now() < end;)
        std::this_thread::yield();
      self->Reset(1h);
    });
    self = t.get();
    t->Reset(0s);
    while (!inside.load()) std::this_thread::yield();
    destroying.store(true);
    t.reset();
    EXPECT_EQ(queue.PendingCount(), 0u) << i;
  }
}

// A callback that keeps arming its timer already due (a ticker with a tiny interval on a slow
// machine): the queue would run it again before the destructor's wait saw it idle, forever.
TEST(TimerQueue, DestructorReturnsWhileTheCallbackKeepsArmingItDue) {
  TimerQueue queue;
  std::atomic<int> runs{0};
  Timer* self = nullptr;
  auto t = std::make_unique<Timer>(queue, [&] {
    runs.fetch_add(1);
    self->Reset(0s);
  });
  self = t.get();
  t->Reset(0s);
  while (runs.load() < 100) std::this_thread::yield();
  t.reset();
  EXPECT_EQ(queue.PendingCount(), 0u);
}

TEST(TimerQueue, StopFromInsideCallbackOnRealQueue) {
  TimerQueue queue;
  std::atomic<bool> done{false};
  std::unique_ptr<Timer> t;
  t = std::make_unique<Timer>(queue, [&] {
    t->Stop();
    t.reset();
    done.store(true);
  });
  t->Reset(1ms);
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!done.load() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(done.load());
}

class ManualTicker : public ::testing::Test {
 protected:
  static Context Ended() {
    auto [ctx, cancel] = WithCancel(Context());
    cancel();
    return ctx;
  }
  // Ticks waiting to be taken, without blocking.
  static int Waiting(Ticker& t) {
    int n = 0;
    while (t.Wait(Ended())) ++n;
    return n;
  }

  ManualClock clock_;
  TimerQueue queue_{clock_};
};

TEST_F(ManualTicker, MissedTicksCollapseIntoOneAndPhaseIsKept) {
  Ticker t(queue_, 1s);
  EXPECT_EQ(Waiting(t), 0);
  clock_.Advance(1s);
  EXPECT_EQ(Waiting(t), 1);
  clock_.Advance(4500ms);  // ticks at 2s..5s, nobody waiting
  EXPECT_EQ(Waiting(t), 1);
  clock_.Advance(499ms);
  EXPECT_EQ(Waiting(t), 0);
  clock_.Advance(1ms);  // 6s: still on the original phase
  EXPECT_EQ(Waiting(t), 1);
}

TEST_F(ManualTicker, StopDropsThePendingTickAndResetRestartsFromNow) {
  Ticker t(queue_, 1s);
  clock_.Advance(1s);
  t.Stop();
  EXPECT_EQ(Waiting(t), 0);
  clock_.Advance(10s);
  EXPECT_EQ(Waiting(t), 0);

  t.Reset(3s);
  clock_.Advance(2999ms);
  EXPECT_EQ(Waiting(t), 0);
  clock_.Advance(1ms);
  EXPECT_EQ(Waiting(t), 1);
  clock_.Advance(3s);
  EXPECT_EQ(Waiting(t), 1);
}

TEST_F(ManualTicker, WaitBlocksUntilTheClockReachesATick) {
  Ticker t(queue_, 1s);
  std::atomic<bool> got{false};
  std::thread waiter([&] { got.store(t.Wait(Context())); });
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(got.load());
  clock_.Advance(1s);
  waiter.join();
  EXPECT_TRUE(got.load());
}

TEST(Ticker, RejectsNonPositiveInterval) {
  EXPECT_THROW(Ticker(0s), std::invalid_argument);
  Ticker t(1s);
  EXPECT_THROW(t.Reset(-1s), std::invalid_argument);
}

TEST(Ticker, RealClockTicksAndWaitEndsWithContext) {
  Ticker t(5ms);
  auto [ctx, cancel] = WithTimeout(Context(), 10s);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(t.Wait(ctx));
  t.Stop();
  std::thread canceller([&, &cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  EXPECT_FALSE(t.Wait(ctx));
  EXPECT_EQ(ctx.Err(), ErrCanceled);
  canceller.join();
}

}  // namespace
}  // namespace corvane::base

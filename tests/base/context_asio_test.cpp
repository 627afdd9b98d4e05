/*
 * Checks how Asio coroutines react when a Context ends, whether by a cancel from another thread,
 * by a deadline or before the wait began. Each coroutine is spawned with a handler that turns its
 * exception into an Outcome, and the executor is then run for a bounded time. Waiting for the
 * context itself completes normally, whereas work wrapped in a context that ends is aborted.
 */
#include "base/context_asio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "base/sync.h"

namespace corvane::base {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// What a coroutine ended with.
enum class Outcome { kPending, kCompleted, kAborted, kOtherError };

// A null pointer means a normal return. Only operation_aborted counts as cancellation, so an
// unrelated failure cannot pass for one.
Outcome Classify(std::exception_ptr e) {
  if (!e) return Outcome::kCompleted;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    return err.code() == asio::error::operation_aborted ? Outcome::kAborted : Outcome::kOtherError;
  } catch (...) {
    return Outcome::kOtherError;
  }
}

// Spawns aw on ioc and records how it ended.
template <class Awaitable>
void Spawn(asio::io_context& ioc, Awaitable aw, Outcome& out) {
  // The handler writes through a reference, so out must outlive the run of ioc.
  asio::co_spawn(ioc, std::move(aw), [&out](std::exception_ptr e) { out = Classify(e); });
}

// Cancels from another thread after a moment, while ioc runs on this one.
std::thread CancelLater(CancelFunc cancel) {
  // The delay gives the coroutine time to suspend first. The caller has to join the returned
  // thread.
  return std::thread([cancel = std::move(cancel)] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
}

asio::awaitable<void> SleepAnHour() {
  // An hour is far beyond the 10 s run limit of these tests, so only cancellation can end this
  // wait in time.
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(ContextAsio, WaitDoneResumesAfterCancelFromAnotherThread) {
  asio::io_context ioc;
  auto [ctx, cancel] = WithCancel(Context());
  Outcome out = Outcome::kPending;
  Spawn(ioc, WaitDone(ctx), out);
  std::thread canceller = CancelLater(cancel);
  const auto start = std::chrono::steady_clock::now();
  ioc.run_for(10s);  // returns early once the wait completed: it holds the only work
  canceller.join();
  EXPECT_EQ(out, Outcome::kCompleted);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(ctx.Done());
}

TEST(ContextAsio, WaitDoneOnEndedContextCompletesAtOnce) {
  asio::io_context ioc;
  auto [ctx, cancel] = WithCancel(Context());
  // Cancelled before the coroutine starts, so no later event will wake it: WaitDone has to notice
  // the ended state itself.
  cancel();
  Outcome out = Outcome::kPending;
  Spawn(ioc, WaitDone(ctx), out);
  ioc.run_for(10s);
  EXPECT_EQ(out, Outcome::kCompleted);
}

// Cancelling the awaiting coroutine ends the wait and unregisters it from the context: the
// io_context runs out of work although the context never ends.
TEST(ContextAsio, CancelledWaitDoneLeavesNothingBehind) {
  asio::io_context ioc;
  auto [ctx, cancel] = WithCancel(Context());
  asio::cancellation_signal stop;
  Outcome out = Outcome::kPending;
  asio::co_spawn(ioc, WaitDone(ctx),
                 asio::bind_cancellation_slot(stop.slot(),
                                              [&out](std::exception_ptr e) { out = Classify(e); }));
  // The signal is emitted from a timer on the same io_context, because a cancellation_signal is
  // not thread-safe and must not be used while the coroutine runs elsewhere.
  asio::steady_timer kick(ioc, 5ms);
  kick.async_wait([&](boost::system::error_code) { stop.emit(asio::cancellation_type::terminal); });
  ioc.run_for(10s);
  EXPECT_EQ(out, Outcome::kAborted);
  // stopped() is true only if the work ran out; had run_for merely timed out, it would be false.
  EXPECT_TRUE(ioc.stopped());
  EXPECT_FALSE(ctx.Done());
}

TEST(ContextAsio, WithContextCancelsALongTimerWait) {
  asio::io_context ioc;
  auto [ctx, cancel] = WithCancel(Context());
  Outcome out = Outcome::kPending;
  Spawn(ioc, WithContext(ctx, SleepAnHour()), out);
  std::thread canceller = CancelLater(cancel);
  ioc.run_for(10s);
  canceller.join();
  EXPECT_EQ(out, Outcome::kAborted);
  EXPECT_TRUE(ioc.stopped());
}

TEST(ContextAsio, WithContextPassesResultsAndEndedContextsThrough) {
  asio::io_context ioc;
  auto answer = []() -> asio::awaitable<int> { co_return 42; };
  int got = 0;
  asio::co_spawn(ioc, WithContext(Context(), answer()), [&](std::exception_ptr e, int v) {
    EXPECT_FALSE(e);
    got = v;
  });
  auto [ended, cancel] = WithCancel(Context());
  cancel();
  Outcome out = Outcome::kPending;
  bool ran = false;
  // The closure holds the captures, not the coroutine frame, so mark must stay alive until the
  // coroutine can no longer run.
  auto mark = [&]() -> asio::awaitable<void> {
    ran = true;
    co_return;
  };
  Spawn(ioc, WithContext(ended, mark()), out);
  ioc.run_for(10s);
  EXPECT_EQ(got, 42);
  EXPECT_EQ(out, Outcome::kAborted);
  // With a context that has already ended, the inner coroutine is not even started.
  EXPECT_FALSE(ran);
}

TEST(ContextAsio, DeadlineCancelsThroughBinding) {
  asio::io_context ioc;
  auto [ctx, cancel] = WithTimeout(Context(), 10ms);
  Outcome out = Outcome::kPending;
  auto wait = [](Context ctx) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Declared before the timer so that the slot outlives the wait bound to it. Asio reports just
    // operation_aborted; the deadline as the reason shows in ctx.Err().
    CancellationBinding binding(ctx, ex);
    asio::steady_timer timer(ex, 1h);
    co_await timer.async_wait(asio::bind_cancellation_slot(binding.slot(), asio::use_awaitable));
  };
  Spawn(ioc, wait(ctx), out);
  ioc.run_for(10s);
  EXPECT_EQ(out, Outcome::kAborted);
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
}

// Many coroutines on strands of a thread pool, each waiting on its own child context or in a
// cancelled WithContext, while the parent is cancelled from yet another thread.
TEST(ContextAsio, ManyWaitersOnAThreadPool) {
  asio::thread_pool pool(4);
  auto [root, cancel_root] = WithCancel(Context());
  constexpr int kWaiters = 400;
  std::atomic<int> completed{0}, aborted{0};
  WaitGroup wg;
  wg.Add(kWaiters);
  std::vector<CancelFunc> cancels;
  for (int i = 0; i < kWaiters; ++i) {
    auto [child, cancel] = WithCancel(root);
    cancels.push_back(cancel);
    auto strand = asio::make_strand(pool);
    auto body = i % 2 ? WaitDone(child) : WithContext(child, SleepAnHour());
    asio::co_spawn(strand, std::move(body), [&](std::exception_ptr e) {
      (Classify(e) == Outcome::kCompleted ? completed : aborted).fetch_add(1);
      wg.Done();
    });
  }
  std::thread canceller([&, &cancel_root = cancel_root] {
    // Every third index hits both even and odd ones, so both kinds of waiter see a direct cancel
    // as well as one coming from the root.
    for (int i = 0; i < kWaiters; i += 3) cancels[i]();
    cancel_root();
  });
  EXPECT_TRUE(wg.Wait(WithTimeout(Context(), 30s).first));
  canceller.join();
  pool.join();
  // Odd indexes use WaitDone and complete, even ones use WithContext and abort: 200 each,
  // whichever cancel reached them first.
  EXPECT_EQ(completed.load(), kWaiters / 2);
  EXPECT_EQ(aborted.load(), kWaiters / 2);
  EXPECT_EQ(root.ChildCount(), 0u);
}

}  // namespace
}  // namespace corvane::base

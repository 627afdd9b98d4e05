// Main-thread tasks on virtual time: cancellation, waiting for an end, generations, and the
// real boot clock's timerfd sleep.

#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/clock.h"
#include "app/main_loop.h"
#include "app/task.h"

namespace corvane::app {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(VirtualClock, SleepsEndInDueOrderAtTheirDueTime) {
  asio::io_context io;
  VirtualClock clock(io);
  std::vector<std::string> log;
  // A lambda coroutine refers to its closure instead of copying it, so the lambda is a named local
  // that lives until its sleeps have ended.
  auto sleeper = [&](std::string name, Duration d) -> asio::awaitable<void> {
    co_await clock.Sleep(d);
    // Virtual time starts at one hour. Subtracting it logs milliseconds since the start, so the
    // first wake-up reads "a@1000".
    log.push_back(name + "@" + std::to_string((clock.Now() - 1h) / 1ms));
    if (name == "a") {
      // A sleep started by a woken task falls due within the same Advance.
      co_await clock.Sleep(500ms);
      log.push_back("a2@" + std::to_string((clock.Now() - 1h) / 1ms));
    }
  };
  MainTask::Start(io.get_executor(), sleeper("b", 2s));
  MainTask::Start(io.get_executor(), sleeper("a", 1s));
  MainTask::Start(io.get_executor(), sleeper("c", 5s));
  RunUntilIdle(io);
  EXPECT_EQ(clock.Pending(), 3u);
  // Passes 1s, 1.5s and 2s in turn. Each sleeper sees its own due time as now, not the 3s at the
  // end of the step.
  clock.Advance(3s);
  EXPECT_EQ(log, (std::vector<std::string>{"a@1000", "a2@1500", "b@2000"}));
  EXPECT_EQ(clock.Pending(), 1u);
  // Reaches 5s exactly, which shows that a sleep ends at its due time and not after it.
  clock.Advance(2s);
  EXPECT_EQ(log.back(), "c@5000");
}

TEST(MainTask, CancelEndsTheWaitAndWaitersResume) {
  asio::io_context io;
  VirtualClock clock(io);
  bool aborted = false, after = false, waited = false;
  auto body = [&]() -> asio::awaitable<void> {
    try {
      co_await clock.Sleep(10s);
      after = true;
    } catch (const boost::system::system_error& e) {
      aborted = e.code() == asio::error::operation_aborted;
      // Thrown on, so the task ends with an exception. Its waiter below still resumes normally and
      // does not receive it.
      throw;
    }
  };
  MainTask task = MainTask::Start(io.get_executor(), body());
  MainTask::Start(io.get_executor(), [&]() -> asio::awaitable<void> {
    co_await task.Wait();
    waited = true;
  });
  RunUntilIdle(io);
  EXPECT_TRUE(task.Running());
  task.Cancel();
  // Runs the loop so that the cancellation reaches the sleeping coroutine and then the waiter.
  RunUntilIdle(io);
  EXPECT_TRUE(aborted);
  EXPECT_FALSE(after);
  EXPECT_TRUE(waited);
  EXPECT_FALSE(task.Running());
  EXPECT_TRUE(task.CancelRequested());
  // The cancelled sleep has also left the clock, so a later Advance would find nothing to wake.
  EXPECT_EQ(clock.Pending(), 0u);
  // Cancelling an ended task, and waiting for it, do nothing.
  task.Cancel();
  bool waited_again = false;
  MainTask::Start(io.get_executor(), [&]() -> asio::awaitable<void> {
    co_await task.Wait();
    waited_again = true;
  });
  RunUntilIdle(io);
  EXPECT_TRUE(waited_again);
}

TEST(MainTask, CancelBeforeTheFirstSuspensionStopsAtTheFirstWait) {
  asio::io_context io;
  VirtualClock clock(io);
  int steps = 0;
  MainTask task = MainTask::Start(io.get_executor(), [&]() -> asio::awaitable<void> {
    ++steps;
    co_await clock.Sleep(1s);
    ++steps;
  });
  task.Cancel();  // not started yet
  RunUntilIdle(io);
  // Goes past the end of the sleep. Had the cancellation been lost, steps would now be 2.
  clock.Advance(2s);
  // The code before the first wait still ran: cancelling early does not keep the body from
  // starting.
  EXPECT_EQ(steps, 1);
  EXPECT_FALSE(task.Running());
}

TEST(MainTask, IdentityAndAWaiterCancelledOnItsOwn) {
  asio::io_context io;
  VirtualClock clock(io);
  MainTask a = MainTask::Start(io.get_executor(), clock.Sleep(5s));
  MainTask copy = a;
  MainTask b = MainTask::Start(io.get_executor(), clock.Sleep(5s));
  // Copies of a handle stand for the same task. Two tasks with equal work are different, and an
  // empty handle equals neither.
  EXPECT_TRUE(a == copy);
  EXPECT_FALSE(a == b);
  EXPECT_FALSE(MainTask() == a);
  // A waiter that is itself cancelled leaves the awaited task running.
  bool waiter_aborted = false;
  MainTask waiter = MainTask::Start(io.get_executor(), [&]() -> asio::awaitable<void> {
    try {
      co_await a.Wait();
    } catch (const boost::system::system_error&) {
      waiter_aborted = true;
    }
  });
  RunUntilIdle(io);
  waiter.Cancel();
  RunUntilIdle(io);
  EXPECT_TRUE(waiter_aborted);
  EXPECT_TRUE(a.Running());
  // Both sleeps end here, which also shows that cancelling the waiter did not shorten the one it
  // waited for.
  clock.Advance(5s);
  EXPECT_FALSE(a.Running());
  EXPECT_FALSE(b.Running());
}

// A late result of a superseded request is dropped: the pattern every task with a reply
// that may arrive late follows.
TEST(GenerationCounter, LateStepOfAnOlderRequestIsDropped) {
  asio::io_context io;
  VirtualClock clock(io);
  GenerationCounter generation;
  std::vector<std::string> applied;
  auto request = [&](std::string name, Duration delay) -> asio::awaitable<void> {
    // The number is taken before the wait and compared after it. A check made before the wait
    // would miss a newer request that starts in between.
    const auto gen = generation.Next();
    co_await clock.Sleep(delay);
    if (!generation.IsCurrent(gen)) co_return;
    applied.push_back(name);
  };
  MainTask::Start(io.get_executor(), request("slow", 3s));
  // Lets "slow" take its number before "fast" starts, so that "fast" is the newer request.
  RunUntilIdle(io);
  MainTask::Start(io.get_executor(), request("fast", 1s));
  // "fast" wakes at 1s and is current. "slow" wakes at 3s, finds a newer number and adds nothing.
  clock.Advance(5s);
  EXPECT_EQ(applied, std::vector<std::string>{"fast"});
}

TEST(BootClock, SleepsOnATimerfdAndIsCancellable) {
  asio::io_context io;
  Clock& clock = BootClock();
  const Duration start = clock.Now();
  bool done = false;
  MainTask::Start(io.get_executor(), [&]() -> asio::awaitable<void> {
    co_await clock.Sleep(20ms);
    done = true;
  });
  // Real time here. The call returns once the work has run out, so five seconds is a limit and not
  // the usual duration.
  io.run_for(5s);
  EXPECT_TRUE(done);
  // Just the lower bound is checked, since a busy machine may wake the sleeper late.
  EXPECT_GE(clock.Now() - start, 20ms);

  // The context stopped when it ran out of work. Without a restart the next run would return at
  // once and the second sleep would not start.
  io.restart();
  bool aborted = false;
  MainTask long_sleep = MainTask::Start(io.get_executor(), [&]() -> asio::awaitable<void> {
    try {
      co_await clock.Sleep(1h);
    } catch (const boost::system::system_error&) {
      aborted = true;
    }
  });
  // Lets the long sleep begin first, so that the cancellation meets a pending wait.
  RunUntilIdle(io);
  long_sleep.Cancel();
  io.run_for(5s);
  EXPECT_TRUE(aborted);
}

TEST(MonotonicClock, Sleeps) {
  asio::io_context io;
  bool done = false;
  MainTask::Start(io.get_executor(), [&]() -> asio::awaitable<void> {
    co_await MonotonicClock().Sleep(5ms);
    done = true;
  });
  io.run_for(5s);
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace corvane::app

namespace corvane::app {
namespace {

// The descriptor lets a foreign event loop wait for this one: it polls the descriptor and calls
// Poll when it turns readable.
TEST(MainLoop, ReactorFdTurnsReadableWhenATimerIsDue) {
  MainLoop loop;
  ASSERT_GE(loop.ReactorFd(), 0);
  bool fired = false;
  asio::steady_timer timer(loop.Io(), 30ms);
  timer.async_wait([&](const boost::system::error_code&) { fired = true; });
  loop.Poll();
  EXPECT_FALSE(fired);
  pollfd p{loop.ReactorFd(), POLLIN, 0};
  // Returns as soon as the timer is due; the 5000 milliseconds keep a failure from hanging the
  // test.
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  loop.Poll();
  EXPECT_TRUE(fired);
  // Nothing ready any more: the descriptor is quiet again.
  p.revents = 0;
  // A timeout of zero asks for the present state without waiting. A descriptor that stayed
  // readable would make the outer loop spin.
  EXPECT_EQ(::poll(&p, 1, 0), 0);
}

TEST(MainLoop, PostFromAnotherThreadWakesTheReactorFd) {
  MainLoop loop;
  loop.Poll();
  bool ran = false;
  // The thread is joined before the descriptor is examined, so the handler is queued by then. It
  // runs in Poll on this thread, and ran needs no lock.
  std::thread([&] { loop.PostFromAnyThread([&] { ran = true; }); }).join();
  pollfd p{loop.ReactorFd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  loop.Poll();
  EXPECT_TRUE(ran);
}

TEST(MainLoop, NestedPollRunsNothing) {
  MainLoop loop;
  int order = 0, inner = -1, second = -1;
  asio::post(loop.Io(), [&] {
    // Posted before the nested Poll, so there is work that it could wrongly run. In that case
    // second would get 0 and inner 1.
    asio::post(loop.Io(), [&] { second = order++; });
    EXPECT_EQ(loop.Poll(), 0u);
    inner = order++;
  });
  // The outer call goes on to run the handler that was queued inside the first one, so a single
  // Poll completes both.
  loop.Poll();
  EXPECT_EQ(inner, 0);
  EXPECT_EQ(second, 1);
}

}  // namespace
}  // namespace corvane::app

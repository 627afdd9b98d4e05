// The refresh scheduler on virtual time.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "app/auth/refresh_scheduler.h"
#include "app/clock.h"

namespace corvane::app::auth {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using std::chrono::system_clock;

// Checks when the refresh scheduler runs an action, with no real waiting. A test schedules an
// action, moves the virtual clock, then reads ran, where Record's actions note their name and the
// whole seconds since start. The scheduler takes its wall time from the same clock, so expiry
// times and timers agree. Its time callback reads start, which is set only after the scheduler is
// constructed.
struct SchedulerTest : ::testing::Test {
  asio::io_context io;
  VirtualClock clock{io};
  // Wall time moves with the virtual clock.
  const system_clock::time_point epoch = system_clock::time_point(1767225600s);
  TokenRefreshScheduler scheduler{
      io.get_executor(), clock, [this] {
        return epoch + std::chrono::duration_cast<system_clock::duration>(clock.Now() - start);
      }};
  Duration start = clock.Now();
  std::vector<std::string> ran;

  TokenRefreshScheduler::Action Record(std::string name) {
    return [this, name]() -> asio::awaitable<void> {
      ran.push_back(name + "@" + std::to_string((clock.Now() - start) / 1s));
      co_return;
    };
  }
};

TEST_F(SchedulerTest, FiresLeadTimeBeforeExpiryAndANewScheduleReplacesThePending) {
  // The action is due five minutes before expiry: 600 s less 300 s gives a@300, so nothing may
  // have run at 299 s.
  scheduler.Schedule(epoch + 10min, Record("a"));
  clock.Advance(299s);
  EXPECT_TRUE(ran.empty());
  clock.Advance(1s);
  EXPECT_EQ(ran, (std::vector<std::string>{"a@300"}));

  // Two in a row: only the second runs, at its own time.
  scheduler.Schedule(epoch + 20min, Record("b"));
  scheduler.Schedule(epoch + 30min, Record("c"));
  clock.Advance(30min);
  EXPECT_EQ(ran, (std::vector<std::string>{"a@300", "c@1500"}));
  EXPECT_EQ(clock.Pending(), 0u);
}

TEST_F(SchedulerTest, PastExpiryRetryAndCancel) {
  scheduler.Schedule(epoch + 4min, Record("soon"));  // inside the lead time: at once
  RunUntilIdle(io);
  EXPECT_EQ(ran, (std::vector<std::string>{"soon@0"}));

  scheduler.ScheduleRetry(30s, Record("retry"));
  clock.Advance(29s);
  EXPECT_EQ(ran.size(), 1u);
  clock.Advance(1s);
  EXPECT_EQ(ran.back(), "retry@30");

  scheduler.ScheduleRetry(0s, Record("now"));
  RunUntilIdle(io);
  EXPECT_EQ(ran.back(), "now@30");

  scheduler.Schedule(epoch + 1h, Record("never"));
  // Lets the scheduled task reach its wait, so that Cancel has to end a sleep already under way.
  RunUntilIdle(io);
  scheduler.Cancel();
  EXPECT_FALSE(scheduler.RefreshTask());
  clock.Advance(2h);
  EXPECT_EQ(ran.back(), "now@30");
  EXPECT_EQ(clock.Pending(), 0u);
}

TEST_F(SchedulerTest, AScheduleFromTheRunningActionCancelsItsLaterWaits) {
  bool second_wait_ended = false;
  scheduler.ScheduleRetry(1s, [&]() -> asio::awaitable<void> {
    // Replacing the schedule from inside the action cancels the task it runs in, so its next wait
    // throws instead of lasting 10 s. The new action is due at 3600 - 300 = 3300 s.
    scheduler.Schedule(epoch + 1h, Record("next"));
    try {
      co_await clock.Sleep(10s);
    } catch (...) {
      second_wait_ended = true;
      throw;
    }
  });
  clock.Advance(1s);
  EXPECT_TRUE(second_wait_ended);
  clock.Advance(1h);
  EXPECT_EQ(ran, (std::vector<std::string>{"next@3300"}));
}

}  // namespace
}  // namespace corvane::app::auth

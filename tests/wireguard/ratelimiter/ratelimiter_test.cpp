#include "wireguard/ratelimiter/ratelimiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "doubles/wait.h"

namespace corvane::wireguard::ratelimiter {
namespace {

using corvane::testing::WaitFor;

using namespace std::chrono_literals;

struct FakeClock {
  std::atomic<std::int64_t> ns{1'000'000'000'000};
  std::atomic<int> reads{0};  // each sweep reads the time once
  TimeSource Source() {
    return [this] {
      ++reads;
      return MonoTime(std::chrono::nanoseconds(ns.load()));
    };
  }
  void Advance(std::chrono::nanoseconds d) { ns += d.count(); }
};

base::Addr A(std::string_view s) {
  return *base::Addr::Parse(s);
}

// Polls cond for up to 10 s of real time; the sweeper runs on its own thread.
class RatelimiterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rl_.SetTimeNow(clock_.Source());
    rl_.SetSweepInterval(10ms);
    rl_.Init();
  }
  void TearDown() override { rl_.Close(); }

  FakeClock clock_;
  Ratelimiter rl_;
};

TEST_F(RatelimiterTest, BurstOfFiveThenTwentyPerSecond) {
  const auto a = A("192.0.2.1");
  std::vector<bool> got;
  for (int i = 0; i < 6; ++i) {
    got.push_back(rl_.Allow(a));
    clock_.Advance(1ms);
  }
  EXPECT_EQ(got, (std::vector<bool>{true, true, true, true, true, false}));
  clock_.Advance(49ms);  // 50 ms after the refused one
  EXPECT_TRUE(rl_.Allow(a));
  EXPECT_FALSE(rl_.Allow(a));
}

TEST_F(RatelimiterTest, FrozenClockLetsFourThrough) {
  // A packet needs strictly more than one packet's cost in tokens.
  const auto a = A("198.51.100.7");
  int allowed = 0;
  for (int i = 0; i < 10; ++i) allowed += rl_.Allow(a);
  EXPECT_EQ(allowed, 4);
}

TEST_F(RatelimiterTest, SteadyRateIsTwentyPerSecond) {
  const auto a = A("203.0.113.9");
  int allowed = 0;
  // Ten seconds of a packet every millisecond: the burst plus 20 per second.
  for (int i = 0; i < 10000; ++i) {
    allowed += rl_.Allow(a);
    clock_.Advance(1ms);
  }
  EXPECT_GE(allowed, 200);
  EXPECT_LE(allowed, 206);
}

TEST_F(RatelimiterTest, AddressesAreKeyedWhole) {
  // Exhaust one address, then look at its neighbours.
  const auto v6 = A("2001:db8:1:2::1");
  const auto v4 = A("192.0.2.1");
  for (int i = 0; i < 10; ++i) {
    rl_.Allow(v6);
    rl_.Allow(v4);
  }
  EXPECT_FALSE(rl_.Allow(v6));
  EXPECT_FALSE(rl_.Allow(v4));
  struct Case {
    const char* addr;
    bool allowed;
  } cases[] = {
      {"2001:db8:1:2::2", true},  // same /64, another address: its own bucket
      {"2001:db8:1:2:ffff::1", true}, {"192.0.2.2", true},
      {"::ffff:192.0.2.1", false},  // the same IPv4 host through a dual-stack socket
      {"2001:db8:1:2::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(rl_.Allow(A(c.addr)), c.allowed) << c.addr;
}

TEST_F(RatelimiterTest, SweeperRemovesQuietEntriesAndWakesAgain) {
  rl_.Allow(A("192.0.2.1"));
  rl_.Allow(A("2001:db8::1"));
  EXPECT_EQ(rl_.Entries(), 2u);

  // Quiet for less than a second: several sweeps later, still there.
  const int reads = clock_.reads.load();
  clock_.Advance(900ms);
  ASSERT_TRUE(WaitFor([&] { return clock_.reads.load() >= reads + 3; }));
  EXPECT_EQ(rl_.Entries(), 2u);

  rl_.Allow(A("192.0.2.1"));  // refreshes one of them
  clock_.Advance(200ms);      // the other is now quiet for 1.1 s
  ASSERT_TRUE(WaitFor([&] { return rl_.Entries() == 1; }));
  clock_.Advance(1100ms);
  ASSERT_TRUE(WaitFor([&] { return rl_.Entries() == 0; }));

  // The sweeper goes idle on the empty table; a new entry must wake it. (The pause only makes
  // it likely that the sweeper is idle by then; woken or not, it must sweep the entry.)
  std::this_thread::sleep_for(30ms);
  rl_.Allow(A("192.0.2.3"));
  clock_.Advance(2s);
  EXPECT_TRUE(WaitFor([&] { return rl_.Entries() == 0; }));

  // A swept address starts over with a full burst.
  int allowed = 0;
  for (int i = 0; i < 5; ++i) {
    allowed += rl_.Allow(A("192.0.2.1"));
    clock_.Advance(1ms);
  }
  EXPECT_EQ(allowed, 5);
}

TEST_F(RatelimiterTest, CloseStopsSweepingAndInitStartsOver) {
  rl_.Allow(A("192.0.2.1"));
  rl_.Close();
  rl_.Close();  // idempotent
  clock_.Advance(5s);
  EXPECT_EQ(rl_.Entries(), 1u);  // nobody sweeps after Close: it joined the sweeper

  rl_.Init();
  EXPECT_EQ(rl_.Entries(), 0u);
  rl_.Init();  // replaces (and joins) the previous sweeper
  rl_.Allow(A("192.0.2.1"));
  clock_.Advance(2s);
  EXPECT_TRUE(WaitFor([&] { return rl_.Entries() == 0; }));
}

TEST(Ratelimiter, DefaultClockAndDestructorJoin) {
  Ratelimiter rl;
  rl.Init();
  // Refused once the burst is spent (however slowly the calls come, at most 20 a second
  // refill), and allowed again as the steady clock moves on.
  int allowed = 0;
  while (rl.Allow(A("192.0.2.1")) && allowed < 1000) ++allowed;
  EXPECT_GE(allowed, 4);
  EXPECT_LT(allowed, 1000);
  EXPECT_TRUE(WaitFor([&] { return rl.Allow(A("192.0.2.1")); }));
}  // no Close: the destructor joins the sweeper

TEST(Ratelimiter, AllowStormWhileSweepingDoesNotDeadlock) {
  // Many threads insert into a table that the sweeper keeps emptying, so the "first entry
  // wakes the sweeper" path races with sweeps all the time.
  FakeClock clock;
  Ratelimiter rl;
  rl.SetTimeNow(clock.Source());
  rl.SetSweepInterval(1ms);
  rl.Init();

  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> calls{0};
  auto storm = std::async(std::launch::async, [&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        std::uint32_t i = 0;
        while (!stop) {
          const auto addr = base::Addr::From4(0xc0000200u + (i++ % 4) + 4u * t);
          rl.Allow(addr);
          ++calls;
        }
      });
    }
    threads.emplace_back([&] {
      while (!stop) {
        clock.Advance(1500ms);  // everything goes stale at once
        std::this_thread::sleep_for(200us);
      }
    });
    threads.emplace_back([&] {
      // Init and Close race with it too.
      for (int i = 0; i < 20 && !stop; ++i) {
        std::this_thread::sleep_for(10ms);
        rl.Init();
      }
    });
    std::this_thread::sleep_for(500ms);
    stop = true;
    for (auto& th : threads) th.join();
  });
  if (storm.wait_for(60s) != std::future_status::ready) {
    std::fprintf(stderr, "ratelimiter storm deadlocked\n");
    std::abort();
  }
  rl.Close();
  EXPECT_GT(calls.load(), 1000u);
}

}  // namespace
}  // namespace corvane::wireguard::ratelimiter

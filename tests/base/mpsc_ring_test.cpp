#include "base/mpsc_ring.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace corvane::base {
namespace {

using namespace std::chrono_literals;

TEST(MpscRing, RefusesWhenFullAndKeepsTheValue) {
  MpscRing<std::unique_ptr<int>, 4> ring;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(ring.TryPush(std::make_unique<int>(i)));
  auto extra = std::make_unique<int>(99);
  EXPECT_FALSE(ring.TryPush(std::move(extra)));
  ASSERT_TRUE(extra);
  EXPECT_FALSE(ring.TryFill([](std::unique_ptr<int>&) { ADD_FAILURE() << "filled a full ring"; }));

  // Lap after lap the slots come back in order.
  std::unique_ptr<int> out;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(ring.TryPop(out));
    EXPECT_EQ(*out, i);
    ASSERT_TRUE(ring.TryPush(std::make_unique<int>(10 + i)));
  }
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(ring.TryPop(out));
    EXPECT_EQ(*out, 10 + i);
  }
  EXPECT_FALSE(ring.TryPop(out));
  EXPECT_FALSE(ring.Ready());
}

// Producers on several threads against a consumer that parks whenever the ring is empty: every
// value arrives exactly once, each producer's in its order, and no wake-up is lost (a lost one
// leaves the consumer asleep until its far deadline, failing the bound below).
TEST(MpscRing, ProducersAndParkingConsumerLoseNothing) {
  constexpr int kProducers = 4;
  constexpr std::uint64_t kPerProducer = 20000;
  MpscRing<std::uint64_t, 64> ring;
  std::vector<std::thread> producers;
  std::atomic<std::uint64_t> refused{0};
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (std::uint64_t i = 0; i < kPerProducer; ++i) {
        std::uint64_t v = (static_cast<std::uint64_t>(p) << 32) | i;
        // Bursts of pushes with pauses, so the consumer both keeps up and parks.
        while (!ring.TryPush(std::move(v))) {
          refused.fetch_add(1, std::memory_order_relaxed);
          std::this_thread::yield();
        }
        if (i % 512 == 0) std::this_thread::yield();
      }
    });
  }
  using Clock = MpscRing<std::uint64_t, 64>::Clock;
  std::vector<std::uint64_t> next(kProducers, 0);
  std::uint64_t got = 0;
  std::uint64_t v;
  while (got < kProducers * kPerProducer) {
    if (!ring.TryPop(v)) {
      // Something is always still to come: only a lost wake-up lets the wait run out.
      const auto deadline = Clock::now() + 30s;
      ring.WaitUntil(deadline);
      ASSERT_LT(Clock::now(), deadline) << "wake-up lost after " << got;
      continue;
    }
    const auto p = static_cast<std::size_t>(v >> 32);
    ASSERT_LT(p, next.size());
    ASSERT_EQ(v & 0xffffffffu, next[p]) << "producer " << p;
    ++next[p];
    ++got;
  }
  for (auto& t : producers) t.join();
  EXPECT_FALSE(ring.TryPop(v));
}

TEST(MpscRing, WakeEndsAWaitWithNothingQueued) {
  MpscRing<int, 8> ring;
  using Clock = MpscRing<int, 8>::Clock;
  std::thread waker([&] { ring.Wake(); });
  ring.WaitUntil(Clock::now() + 60s);
  waker.join();
  // A wake that came before the wait ends the next one at once.
  ring.Wake();
  const auto start = Clock::now();
  ring.WaitUntil(start + 60s);
  EXPECT_LT(Clock::now() - start, 30s);
}

}  // namespace
}  // namespace corvane::base

#include "wireguard/device/pools.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

namespace corvane::wireguard::device {
namespace {

struct Item {
  int id = 0;
};

WaitPool<Item> MakePool(std::uint32_t cap) {
  return WaitPool<Item>(cap, [] { return std::make_unique<Item>(); });
}

TEST(WaitPool, CappedGetManyHandsOutWhatItMayAndWaitsForTheRest) {
  auto pool = MakePool(4);
  std::vector<Item*> held(3);
  pool.GetMany(held);
  EXPECT_EQ(pool.Outstanding(), 3u);

  // Four more with one left under the cap: the call takes that one and waits for the rest.
  std::vector<Item*> more(4);
  std::atomic<bool> done{false};
  std::thread taker([&] {
    pool.GetMany(more);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done);
  EXPECT_EQ(pool.Outstanding(), 4u) << "the one it may take is taken at once";
  pool.Put(held[0]);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done);
  pool.PutMany(std::span<Item* const>(held).subspan(1));
  taker.join();
  EXPECT_EQ(pool.Outstanding(), 4u);
  EXPECT_EQ(std::set<Item*>(more.begin(), more.end()).size(), 4u) << "no object handed out twice";
}

TEST(WaitPool, UncappedGetManyReusesReturnedObjectsFirst) {
  auto pool = MakePool(0);
  std::vector<Item*> first(3);
  pool.GetMany(first);
  pool.PutMany(first);
  std::vector<Item*> again(4);
  pool.GetMany(again);
  const std::set<Item*> reused(first.begin(), first.end());
  int old = 0;
  for (Item* i : again) old += reused.count(i) ? 1 : 0;
  EXPECT_EQ(old, 3);
  EXPECT_EQ(std::set<Item*>(again.begin(), again.end()).size(), 4u);
}

}  // namespace
}  // namespace corvane::wireguard::device

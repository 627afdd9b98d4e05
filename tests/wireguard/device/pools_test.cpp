#include "wireguard/device/pools.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <utility>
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

// The ring keeps FIFO order when it grows while its items wrap around the end of its slots.
TEST(GrowingRing, KeepsOrderAcrossGrowthWhileWrapped) {
  GrowingRing<int> ring;
  int next_in = 0, next_out = 0;
  // Push two, pop one: the head moves on as the ring grows through 8, 16, 32 and 64 slots.
  for (int round = 0; round < 40; ++round) {
    ring.push_back(next_in++);
    ring.push_back(next_in++);
    ASSERT_EQ(ring.front(), next_out);
    ring.pop_front();
    ++next_out;
  }
  while (!ring.empty()) {
    ASSERT_EQ(ring.front(), next_out++);
    ring.pop_front();
  }
  EXPECT_EQ(next_out, next_in);
}

// A batch's packets go to one container per peer, the peers in the order they first appear.
TEST(BatchByPeer, OneContainerPerPeerInOrderOfFirstPacket) {
  auto* p1 = reinterpret_cast<Peer*>(0x10);
  auto* p2 = reinterpret_cast<Peer*>(0x20);
  auto* p3 = reinterpret_cast<Peer*>(0x30);
  std::vector<std::unique_ptr<std::vector<int>>> made;
  auto make = [&] { return made.emplace_back(std::make_unique<std::vector<int>>()).get(); };
  BatchByPeer<std::vector<int>> by_peer(8);
  const std::vector<std::pair<Peer*, int>> packets = {{p2, 0}, {p2, 1}, {p1, 2}, {p3, 3},
                                                      {p1, 4}, {p2, 5}, {p2, 6}, {p3, 7}};
  for (int round = 0; round < 2; ++round) {
    made.clear();
    for (const auto& [peer, n] : packets) by_peer.For(peer, make)->push_back(n);
    std::vector<std::pair<Peer*, std::vector<int>>> got;
    for (auto& [peer, c] : by_peer) got.emplace_back(peer, *c);
    const std::vector<std::pair<Peer*, std::vector<int>>> want = {
        {p2, {0, 1, 5, 6}}, {p1, {2, 4}}, {p3, {3, 7}}};
    EXPECT_EQ(got, want) << "round " << round;
    EXPECT_EQ(made.size(), 3u);
    by_peer.clear();  // the next batch starts empty
  }
}

}  // namespace
}  // namespace corvane::wireguard::device

#pragma once
// A bounded set of flow tuples with least-recently-used eviction, shared by every thread that
// judges or records packets (a reader per TUN queue, a writer per device pipeline). It is split
// into shards by tuple hash, each with its own lock, so those threads do not queue on one lock:
// a call takes the lock of its tuple's shard only. Recency is a stamp from the state's clock:
// a call on its own ticks the clock, a batch of packets ticks it once for all of them (Tick),
// and a full state evicts the tuple with the oldest stamp of all shards. One thread calling
// alone therefore sees exact least-recently-used order. All memory is taken when it is built:
// evicted slots are reused, so a flood of new flows allocates nothing.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <vector>

#include "base/netip.h"
#include "filter/filter.h"

namespace corvane::filter {

class FlowState {
 public:
  explicit FlowState(std::size_t capacity);
  FlowState(const FlowState&) = delete;
  FlowState& operator=(const FlowState&) = delete;

  // Moves a present tuple to the front, or inserts it there (evicting the oldest one when
  // full).
  void Touch(const FlowTuple& t) { Touch(t, Tick()); }
  // Whether the tuple is present; a hit moves it to the front.
  bool Has(const FlowTuple& t) { return Has(t, Tick()); }
  std::size_t size() const { return total_.load(std::memory_order_relaxed); }
  std::size_t Capacity() const { return capacity_; }

  // A new recency stamp; a batch takes one and passes it to each of its calls.
  std::uint64_t Tick() { return clock_.fetch_add(1, std::memory_order_relaxed) + 1; }
  void Touch(const FlowTuple& t, std::uint64_t stamp);
  bool Has(const FlowTuple& t, std::uint64_t stamp);

 private:
  static constexpr std::uint32_t kNone = 0xffffffffu;
  static constexpr std::uint64_t kEmpty = std::numeric_limits<std::uint64_t>::max();
  static constexpr std::size_t kShards = 8;
  struct Node {
    FlowTuple t;
    std::uint32_t hash = 0;
    std::uint32_t prev = kNone, next = kNone;
    std::uint64_t stamp = 0;
  };
  struct alignas(64) Shard {
    std::mutex mu;
    // Reserved at the state's capacity (one shard may hold every tuple); freed nodes are
    // chained through next from free.
    std::vector<Node> nodes;
    // Open addressing with linear probing: node index + 1, 0 for an empty slot.
    std::vector<std::uint32_t> slots;
    std::uint32_t mask = 0;
    std::uint32_t head = kNone, tail = kNone, free = kNone;
    std::uint32_t count = 0;
    // The stamp of the tail (kEmpty when none), read without the lock to find the oldest.
    std::atomic<std::uint64_t> tail_stamp{kEmpty};
  };

  static std::size_t ShardOf(std::uint32_t hash) { return hash >> 29; }
  static_assert(kShards == 8, "ShardOf takes the hash's top three bits");
  // Slot of t in the shard's index, or kNone.
  static std::uint32_t FindLocked(const Shard& s, const FlowTuple& t, std::uint32_t hash);
  static void EraseSlotLocked(Shard& s, std::uint32_t slot);
  static void UnlinkLocked(Shard& s, std::uint32_t n);
  static void PushFrontLocked(Shard& s, std::uint32_t n);
  static void NoteTailLocked(Shard& s);
  // A tuple seen again: its stamp moves up and it goes to the front of its shard.
  static void RefreshLocked(Shard& s, std::uint32_t slot, std::uint64_t stamp);
  // Leaves the count of all shards to the caller.
  static void EvictTailLocked(Shard& s);
  // Makes room for one more tuple in own, whose lock the caller holds: there was room (now
  // counted in the total), a tuple was evicted for it (the total stays), or own's lock was
  // let go for a while and the caller must look again.
  enum class Room { kFree, kReplaced, kRetry };
  Room MakeRoomLocked(Shard& own, std::unique_lock<std::mutex>& lock);

  const std::size_t capacity_;
  std::atomic<std::uint64_t> clock_{0};
  std::atomic<std::size_t> total_{0};
  std::array<Shard, kShards> shards_;
};

}  // namespace corvane::filter

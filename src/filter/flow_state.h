#pragma once
// A bounded set of flow tuples with least-recently-used eviction, shared by every thread that
// judges or records packets (a reader per TUN queue, a writer per device pipeline). It is split
// into shards by tuple hash, each with its own lock, so those threads do not queue on one lock:
// a call takes the lock of its tuple's shard only, and a batch takes each shard's lock once
// for all of its tuples there (Lock, then HasLocked/TouchLocked). Recency is a stamp from the
// state's clock: a call on its own ticks the clock, a batch of packets ticks it once for all of
// them (Tick), and a full state evicts the tuple with the oldest stamp of all shards. One
// thread calling alone therefore sees exact least-recently-used order. The tuples live in one
// pool of exactly the capacity that the shards share (a tuple evicted from one shard makes room
// in another); each shard has its own index. All memory is taken when it is built, so a flood
// of new flows allocates nothing.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "base/netip.h"
#include "base/sync.h"
#include "filter/filter.h"

namespace corvane::filter {

class FlowState {
 public:
  // At most kMaxCapacity tuples (a larger capacity is cut to it).
  static constexpr std::size_t kMaxCapacity = 0xffff;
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

  // The shard of a tuple by its Hash; the same in every state.
  static constexpr std::size_t kShards = 8;
  static std::size_t ShardOf(std::uint32_t hash) { return hash >> 29; }
  // Holds the shard's lock for a run of calls on its tuples.
  std::unique_lock<std::mutex> Lock(std::size_t shard) {
    return base::LockSpinning(shards_[shard].mu);
  }
  // The shard's lock itself, for callers that take several shards in an order of their own.
  std::mutex& ShardMutex(std::size_t shard) { return shards_[shard].mu; }
  // Has and Touch for a tuple of the shard whose lock the caller holds (hash is t.Hash()).
  // TouchLocked may let the lock go for a while when it must wait for another shard.
  bool HasLocked(const FlowTuple& t, std::uint32_t hash, std::uint64_t stamp);
  void TouchLocked(std::unique_lock<std::mutex>& lock, const FlowTuple& t, std::uint32_t hash,
                   std::uint64_t stamp);

 private:
  static constexpr std::uint32_t kNone = 0xffffffffu;
  static constexpr std::uint64_t kEmpty = std::numeric_limits<std::uint64_t>::max();
  // A cache line each: shards on different threads share the pool, and a hit writes its node.
  struct alignas(64) Node {
    FlowTuple t;
    std::uint32_t hash = 0;
    std::uint32_t prev = kNone, next = kNone;
    std::uint64_t stamp = 0;
  };
  static_assert(sizeof(Node) == 64, "a pool node fits one cache line");
  // What a call reads of its shard fits in the line of the shard's lock: with several threads
  // every insert also evicts from some other thread's shard, and each line more is a miss.
  struct alignas(64) Shard {
    std::mutex mu;
    // Open addressing with linear probing: pool index + 1, 0 for an empty slot. Sized for
    // every tuple of the state (hashing may put them all in one shard), so its entries are
    // kept small.
    std::unique_ptr<std::uint16_t[]> slots;
    std::uint32_t mask = 0;
    std::uint32_t head = kNone, tail = kNone;
    std::uint32_t count = 0;
  };
  static_assert(sizeof(Shard) == 64, "a shard's header fits one cache line");

  static_assert(kShards == 8, "ShardOf takes the hash's top three bits");
  // Slot of t in the shard's index, or kNone.
  std::uint32_t FindLocked(const Shard& s, const FlowTuple& t, std::uint32_t hash) const;
  void EraseSlotLocked(Shard& s, std::uint32_t slot);
  void UnlinkLocked(Shard& s, std::uint32_t n);
  void PushFrontLocked(Shard& s, std::uint32_t n);
  void NoteTailLocked(Shard& s);
  // A tuple seen again: its stamp moves up and it goes to the front of its shard.
  void RefreshLocked(Shard& s, std::uint32_t slot, std::uint64_t stamp);
  // Takes the shard's oldest tuple out and returns its node, which the caller now holds; the
  // count of all shards stays.
  std::uint32_t EvictTailLocked(Shard& s);
  // A node for one more tuple in own, whose lock the caller holds: a free one (now counted in
  // the total) or one evicted for it (the total stays); kNone when own's lock was let go for a
  // while and the caller must look again.
  std::uint32_t TakeNodeLocked(Shard& own, std::unique_lock<std::mutex>& lock);

  const std::size_t capacity_;
  std::atomic<std::uint64_t> clock_{0};
  std::atomic<std::size_t> total_{0};
  // The pool: a node belongs to the shard whose list holds it, to the call that took it, or
  // to the free list. A place counted in total_ always has a free node behind it.
  std::vector<Node> nodes_;
  std::mutex free_mu_;
  std::vector<std::uint32_t> free_;
  std::array<Shard, kShards> shards_;
  // The stamp of each shard's tail (kEmpty when none), read without the shards' locks to find
  // the oldest: all of them in one line, so that an insert that evicts reads one line, not
  // one per shard.
  struct alignas(64) TailStamps {
    std::array<std::atomic<std::uint64_t>, kShards> of;
  };
  TailStamps tail_stamps_;
  std::atomic<std::uint64_t>& TailStamp(const Shard& s) {
    return tail_stamps_.of[static_cast<std::size_t>(&s - shards_.data())];
  }
};

}  // namespace corvane::filter

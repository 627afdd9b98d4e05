#include "filter/flow_state.h"

#include <algorithm>
#include <thread>

namespace corvane::filter {

FlowState::FlowState(std::size_t capacity)
    : capacity_(std::clamp<std::size_t>(capacity, 1, kMaxCapacity)), nodes_(capacity_) {
  free_.reserve(capacity_);
  for (std::size_t i = capacity_; i-- > 0;) free_.push_back(static_cast<std::uint32_t>(i));
  std::size_t n = 4;
  while (n < capacity_ * 2) n *= 2;  // load factor at most one half
  for (Shard& s : shards_) {
    s.slots = std::make_unique<std::uint16_t[]>(n);
    s.mask = static_cast<std::uint32_t>(n - 1);
  }
  for (auto& stamp : tail_stamps_.of) stamp.store(kEmpty, std::memory_order_relaxed);
}

std::uint32_t FlowState::FindLocked(const Shard& s, const FlowTuple& t, std::uint32_t hash) const {
  for (std::uint32_t i = hash & s.mask;; i = (i + 1) & s.mask) {
    const std::uint32_t slot = s.slots[i];
    if (slot == 0) return kNone;
    const Node& n = nodes_[slot - 1];
    if (n.hash == hash && n.t == t) return i;
  }
}

// Backward-shift deletion keeps every probe chain unbroken without tombstones.
void FlowState::EraseSlotLocked(Shard& s, std::uint32_t i) {
  std::uint32_t j = i;
  for (;;) {
    j = (j + 1) & s.mask;
    const std::uint32_t slot = s.slots[j];
    if (slot == 0) break;
    const std::uint32_t home = nodes_[slot - 1].hash & s.mask;
    // Move the entry at j into the hole at i unless its home lies cyclically in (i, j].
    const bool between = i <= j ? (home > i && home <= j) : (home > i || home <= j);
    if (!between) {
      s.slots[i] = slot;
      i = j;
    }
  }
  s.slots[i] = 0;
}

void FlowState::UnlinkLocked(Shard& s, std::uint32_t n) {
  Node& x = nodes_[n];
  if (x.prev != kNone)
    nodes_[x.prev].next = x.next;
  else
    s.head = x.next;
  if (x.next != kNone)
    nodes_[x.next].prev = x.prev;
  else
    s.tail = x.prev;
  x.prev = x.next = kNone;
}

void FlowState::PushFrontLocked(Shard& s, std::uint32_t n) {
  Node& x = nodes_[n];
  x.prev = kNone;
  x.next = s.head;
  if (s.head != kNone) nodes_[s.head].prev = n;
  s.head = n;
  if (s.tail == kNone) s.tail = n;
}

void FlowState::NoteTailLocked(Shard& s) {
  const std::uint64_t stamp = s.tail == kNone ? kEmpty : nodes_[s.tail].stamp;
  std::atomic<std::uint64_t>& tail_stamp = TailStamp(s);
  if (tail_stamp.load(std::memory_order_relaxed) != stamp)
    tail_stamp.store(stamp, std::memory_order_relaxed);
}

std::uint32_t FlowState::EvictTailLocked(Shard& s) {
  const std::uint32_t n = s.tail;
  EraseSlotLocked(s, FindLocked(s, nodes_[n].t, nodes_[n].hash));
  UnlinkLocked(s, n);
  --s.count;
  NoteTailLocked(s);
  return n;
}

std::uint32_t FlowState::TakeNodeLocked(Shard& own, std::unique_lock<std::mutex>& lock) {
  // A free place is taken by counting it, so that racing inserts never pass the capacity; the
  // count itself never does either (size() may be read at any time).
  for (std::size_t total = total_.load(std::memory_order_relaxed); total < capacity_;) {
    if (total_.compare_exchange_weak(total, total + 1, std::memory_order_relaxed)) {
      std::lock_guard free_lock(free_mu_);
      const std::uint32_t n = free_.back();
      free_.pop_back();
      return n;
    }
  }
  // The oldest tail of all shards; own's on a tie, whose lock is held already.
  Shard* victim = own.count > 0 ? &own : nullptr;
  std::uint64_t oldest = own.count > 0 ? TailStamp(own).load(std::memory_order_relaxed) : kEmpty;
  for (std::size_t i = 0; i < kShards; ++i) {
    const std::uint64_t stamp = tail_stamps_.of[i].load(std::memory_order_relaxed);
    if (stamp < oldest) {
      oldest = stamp;
      victim = &shards_[i];
    }
  }
  if (!victim) {
    // Every place is counted by inserts still on their way: let them finish.
    lock.unlock();
    std::this_thread::yield();
    lock.lock();
    return kNone;
  }
  if (victim == &own) return EvictTailLocked(own);
  {
    // Never wait for a second lock while holding one: a busy shard leaves the choice to own.
    std::unique_lock other(victim->mu, std::try_to_lock);
    if (other.owns_lock() && victim->count > 0) return EvictTailLocked(*victim);
  }
  if (own.count > 0) return EvictTailLocked(own);
  // Own is empty and the oldest's shard busy: wait for it with own let go, free its tuple's
  // place (the node before the count, so a counted place always finds a node) and look again.
  lock.unlock();
  {
    std::lock_guard other(victim->mu);
    if (victim->count > 0) {
      const std::uint32_t n = EvictTailLocked(*victim);
      {
        std::lock_guard free_lock(free_mu_);
        free_.push_back(n);
      }
      total_.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  lock.lock();
  return kNone;
}

void FlowState::Touch(const FlowTuple& t, std::uint64_t stamp) {
  const std::uint32_t hash = t.Hash();
  std::unique_lock lock = Lock(ShardOf(hash));
  TouchLocked(lock, t, hash, stamp);
}

void FlowState::TouchLocked(std::unique_lock<std::mutex>& lock, const FlowTuple& t,
                            std::uint32_t hash, std::uint64_t stamp) {
  Shard& s = shards_[ShardOf(hash)];
  std::uint32_t n;
  do {
    if (const std::uint32_t slot = FindLocked(s, t, hash); slot != kNone) {
      RefreshLocked(s, slot, stamp);
      return;
    }
    n = TakeNodeLocked(s, lock);
  } while (n == kNone);
  Node& x = nodes_[n];
  x.t = t;
  x.hash = hash;
  x.stamp = stamp;
  PushFrontLocked(s, n);
  std::uint32_t i = hash & s.mask;
  while (s.slots[i] != 0) i = (i + 1) & s.mask;
  s.slots[i] = static_cast<std::uint16_t>(n + 1);
  ++s.count;
  if (s.tail == n) NoteTailLocked(s);  // only the tail's stamp is published
}

bool FlowState::Has(const FlowTuple& t, std::uint64_t stamp) {
  const std::uint32_t hash = t.Hash();
  const std::unique_lock lock = Lock(ShardOf(hash));
  return HasLocked(t, hash, stamp);
}

bool FlowState::HasLocked(const FlowTuple& t, std::uint32_t hash, std::uint64_t stamp) {
  Shard& s = shards_[ShardOf(hash)];
  const std::uint32_t slot = FindLocked(s, t, hash);
  if (slot == kNone) return false;
  RefreshLocked(s, slot, stamp);
  return true;
}

void FlowState::RefreshLocked(Shard& s, std::uint32_t slot, std::uint64_t stamp) {
  const std::uint32_t n = s.slots[slot] - 1;
  const bool tail = n == s.tail;  // only the tail's stamp is published
  nodes_[n].stamp = std::max(nodes_[n].stamp, stamp);
  if (n != s.head) {
    UnlinkLocked(s, n);
    PushFrontLocked(s, n);
  }
  if (tail) NoteTailLocked(s);
}

}  // namespace corvane::filter

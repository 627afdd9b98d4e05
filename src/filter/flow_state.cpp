#include "filter/flow_state.h"

#include <algorithm>
#include <thread>

namespace corvane::filter {

FlowState::FlowState(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {
  std::size_t n = 4;
  while (n < capacity_ * 2) n *= 2;  // load factor at most one half
  for (Shard& s : shards_) {
    s.nodes.reserve(capacity_);
    s.slots.assign(n, 0);
    s.mask = static_cast<std::uint32_t>(n - 1);
  }
}

std::uint32_t FlowState::FindLocked(const Shard& s, const FlowTuple& t, std::uint32_t hash) {
  for (std::uint32_t i = hash & s.mask;; i = (i + 1) & s.mask) {
    const std::uint32_t slot = s.slots[i];
    if (slot == 0) return kNone;
    const Node& n = s.nodes[slot - 1];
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
    const std::uint32_t home = s.nodes[slot - 1].hash & s.mask;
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
  Node& x = s.nodes[n];
  if (x.prev != kNone)
    s.nodes[x.prev].next = x.next;
  else
    s.head = x.next;
  if (x.next != kNone)
    s.nodes[x.next].prev = x.prev;
  else
    s.tail = x.prev;
  x.prev = x.next = kNone;
}

void FlowState::PushFrontLocked(Shard& s, std::uint32_t n) {
  Node& x = s.nodes[n];
  x.prev = kNone;
  x.next = s.head;
  if (s.head != kNone) s.nodes[s.head].prev = n;
  s.head = n;
  if (s.tail == kNone) s.tail = n;
}

void FlowState::NoteTailLocked(Shard& s) {
  const std::uint64_t stamp = s.tail == kNone ? kEmpty : s.nodes[s.tail].stamp;
  if (s.tail_stamp.load(std::memory_order_relaxed) != stamp)
    s.tail_stamp.store(stamp, std::memory_order_relaxed);
}

void FlowState::EvictTailLocked(Shard& s) {
  const std::uint32_t n = s.tail;
  EraseSlotLocked(s, FindLocked(s, s.nodes[n].t, s.nodes[n].hash));
  UnlinkLocked(s, n);
  s.nodes[n].next = s.free;
  s.free = n;
  --s.count;
  NoteTailLocked(s);
}

FlowState::Room FlowState::MakeRoomLocked(Shard& own, std::unique_lock<std::mutex>& lock) {
  if (own.count == capacity_) {
    EvictTailLocked(own);
    return Room::kReplaced;
  }
  // A free place is taken by counting it, so that racing inserts never pass the capacity.
  if (total_.load(std::memory_order_relaxed) < capacity_) {
    if (total_.fetch_add(1, std::memory_order_relaxed) < capacity_) return Room::kFree;
    total_.fetch_sub(1, std::memory_order_relaxed);
  }
  // The oldest tail of all shards; own's on a tie, whose lock is held already.
  Shard* victim = own.count > 0 ? &own : nullptr;
  std::uint64_t oldest = own.count > 0 ? own.tail_stamp.load(std::memory_order_relaxed) : kEmpty;
  for (Shard& s : shards_) {
    const std::uint64_t stamp = s.tail_stamp.load(std::memory_order_relaxed);
    if (stamp < oldest) {
      oldest = stamp;
      victim = &s;
    }
  }
  if (!victim) {
    // Every place is counted by inserts still on their way: let them finish.
    lock.unlock();
    std::this_thread::yield();
    lock.lock();
    return Room::kRetry;
  }
  if (victim == &own) {
    EvictTailLocked(own);
    return Room::kReplaced;
  }
  {
    // Never wait for a second lock while holding one: a busy shard leaves the choice to own.
    std::unique_lock other(victim->mu, std::try_to_lock);
    if (other.owns_lock() && victim->count > 0) {
      EvictTailLocked(*victim);
      return Room::kReplaced;
    }
  }
  if (own.count > 0) {
    EvictTailLocked(own);
    return Room::kReplaced;
  }
  // Own is empty and the oldest's shard busy: wait for it with own let go, then look again.
  lock.unlock();
  {
    std::lock_guard other(victim->mu);
    if (victim->count > 0) {
      EvictTailLocked(*victim);
      total_.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  lock.lock();
  return Room::kRetry;
}

void FlowState::Touch(const FlowTuple& t, std::uint64_t stamp) {
  const std::uint32_t hash = t.Hash();
  Shard& s = shards_[ShardOf(hash)];
  std::unique_lock lock(s.mu);
  Room room;
  do {
    if (const std::uint32_t slot = FindLocked(s, t, hash); slot != kNone) {
      RefreshLocked(s, slot, stamp);
      return;
    }
    room = MakeRoomLocked(s, lock);
  } while (room == Room::kRetry);
  std::uint32_t n;
  if (s.free != kNone) {
    n = s.free;
    s.free = s.nodes[n].next;
  } else {
    n = static_cast<std::uint32_t>(s.nodes.size());
    s.nodes.emplace_back();  // within the reserved capacity: no allocation
  }
  s.nodes[n].t = t;
  s.nodes[n].hash = hash;
  s.nodes[n].stamp = stamp;
  PushFrontLocked(s, n);
  std::uint32_t i = hash & s.mask;
  while (s.slots[i] != 0) i = (i + 1) & s.mask;
  s.slots[i] = n + 1;
  ++s.count;
  NoteTailLocked(s);
}

bool FlowState::Has(const FlowTuple& t, std::uint64_t stamp) {
  const std::uint32_t hash = t.Hash();
  Shard& s = shards_[ShardOf(hash)];
  std::lock_guard lock(s.mu);
  const std::uint32_t slot = FindLocked(s, t, hash);
  if (slot == kNone) return false;
  RefreshLocked(s, slot, stamp);
  return true;
}

void FlowState::RefreshLocked(Shard& s, std::uint32_t slot, std::uint64_t stamp) {
  const std::uint32_t n = s.slots[slot] - 1;
  s.nodes[n].stamp = std::max(s.nodes[n].stamp, stamp);
  if (n != s.head) {
    UnlinkLocked(s, n);
    PushFrontLocked(s, n);
  }
  NoteTailLocked(s);
}

}  // namespace corvane::filter

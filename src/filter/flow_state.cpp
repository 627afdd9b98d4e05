#include "filter/flow_state.h"

namespace corvane::filter {

FlowState::FlowState(std::size_t capacity) : nodes_(capacity == 0 ? 1 : capacity) {
  std::size_t n = 4;
  while (n < nodes_.size() * 2) n *= 2;  // load factor at most one half
  slots_.assign(n, 0);
  mask_ = static_cast<std::uint32_t>(n - 1);
}

std::uint32_t FlowState::findLocked(const FlowTuple& t, std::uint32_t hash) const {
  for (std::uint32_t i = hash & mask_;; i = (i + 1) & mask_) {
    const std::uint32_t s = slots_[i];
    if (s == 0) return kNone;
    const node& n = nodes_[s - 1];
    if (n.hash == hash && n.t == t) return i;
  }
}

// Backward-shift deletion keeps every probe chain unbroken without tombstones.
void FlowState::eraseSlotLocked(std::uint32_t i) {
  std::uint32_t j = i;
  for (;;) {
    j = (j + 1) & mask_;
    const std::uint32_t s = slots_[j];
    if (s == 0) break;
    const std::uint32_t home = nodes_[s - 1].hash & mask_;
    // Move the entry at j into the hole at i unless its home lies cyclically in (i, j].
    const bool between = i <= j ? (home > i && home <= j) : (home > i || home <= j);
    if (!between) {
      slots_[i] = s;
      i = j;
    }
  }
  slots_[i] = 0;
}

void FlowState::unlinkLocked(std::uint32_t n) {
  node& x = nodes_[n];
  if (x.prev != kNone)
    nodes_[x.prev].next = x.next;
  else
    head_ = x.next;
  if (x.next != kNone)
    nodes_[x.next].prev = x.prev;
  else
    tail_ = x.prev;
  x.prev = x.next = kNone;
}

void FlowState::pushFrontLocked(std::uint32_t n) {
  node& x = nodes_[n];
  x.prev = kNone;
  x.next = head_;
  if (head_ != kNone) nodes_[head_].prev = n;
  head_ = n;
  if (tail_ == kNone) tail_ = n;
}

void FlowState::touch(const FlowTuple& t) {
  std::lock_guard lock(mu_);
  touchLocked(t);
}

bool FlowState::has(const FlowTuple& t) {
  std::lock_guard lock(mu_);
  return hasLocked(t);
}

void FlowState::touchLocked(const FlowTuple& t) {
  const std::uint32_t hash = t.Hash();
  if (const std::uint32_t slot = findLocked(t, hash); slot != kNone) {
    const std::uint32_t n = slots_[slot] - 1;
    if (n != head_) {
      unlinkLocked(n);
      pushFrontLocked(n);
    }
    return;
  }
  std::uint32_t n;
  if (count_ < nodes_.size()) {
    n = count_++;
  } else {
    n = tail_;
    eraseSlotLocked(findLocked(nodes_[n].t, nodes_[n].hash));
    unlinkLocked(n);
  }
  nodes_[n].t = t;
  nodes_[n].hash = hash;
  pushFrontLocked(n);
  std::uint32_t i = hash & mask_;
  while (slots_[i] != 0) i = (i + 1) & mask_;
  slots_[i] = n + 1;
}

bool FlowState::hasLocked(const FlowTuple& t) {
  const std::uint32_t hash = t.Hash();
  const std::uint32_t slot = findLocked(t, hash);
  if (slot == kNone) return false;
  const std::uint32_t n = slots_[slot] - 1;
  if (n != head_) {
    unlinkLocked(n);
    pushFrontLocked(n);
  }
  return true;
}

std::size_t FlowState::size() const {
  std::lock_guard lock(mu_);
  return count_;
}

}  // namespace corvane::filter

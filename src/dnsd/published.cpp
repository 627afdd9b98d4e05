/*
 * Keeps a process-wide list of hazard slots in which threads announce the pointers they are
 * reading. A thread claims slots as it needs them, caches them in thread-local storage and hands
 * them back when it exits. A writer gathers the announced pointers through Hazards and holds on to
 * the nodes it finds there.
 */
#include "dnsd/published.h"

#include <array>

namespace corvane::dnsd::detail {

namespace {

constexpr int kSlotsPerThread = 4;
constexpr int kBlockSlots = 64;

struct Block {
  std::array<HazardSlot, kBlockSlots> slots;
  std::atomic<Block*> next{nullptr};
};

std::atomic<Block*> g_head{nullptr};
std::mutex g_grow_mu;

HazardSlot* Claim() {
  for (;;) {
    for (Block* b = g_head.load(std::memory_order_acquire); b;
         b = b->next.load(std::memory_order_acquire)) {
      for (HazardSlot& s : b->slots) {
        bool expected = false;
        // The plain load skips taken slots cheaply; the exchange settles a race for a free one.
        if (!s.owned.load(std::memory_order_relaxed) &&
            s.owned.compare_exchange_strong(expected, true, std::memory_order_acq_rel))
          return &s;
      }
    }
    std::lock_guard lock(g_grow_mu);
    // Blocks live for the whole process: scanners walk them without a lock.
    auto* b = new Block;
    b->next.store(g_head.load(std::memory_order_acquire), std::memory_order_relaxed);
    g_head.store(b, std::memory_order_release);
  }
}

struct ThreadSlots {
  std::array<HazardSlot*, kSlotsPerThread> slots{};
  ~ThreadSlots() {
    for (HazardSlot* s : slots) {
      if (!s) continue;
      // The pointer is cleared first, so the slot's next owner finds it empty.
      s->ptr.store(nullptr, std::memory_order_release);
      s->owned.store(false, std::memory_order_release);
    }
  }
};

thread_local ThreadSlots t_slots;

}  // namespace

HazardSlot* TakeSlot() {
  for (HazardSlot*& s : t_slots.slots) {
    if (!s) s = Claim();
    if (s->ptr.load(std::memory_order_relaxed) == nullptr) return s;
  }
  return nullptr;
}

void Hazards(std::vector<const void*>& out) {
  for (Block* b = g_head.load(std::memory_order_acquire); b;
       b = b->next.load(std::memory_order_acquire)) {
    for (const HazardSlot& s : b->slots) {
      // Pairs with the reader's store and recheck: either this scan sees the pointer or the reader
      // sees that the node was replaced.
      if (const void* p = s.ptr.load(std::memory_order_seq_cst)) out.push_back(p);
    }
  }
}

}  // namespace corvane::dnsd::detail

/*
 * Limits how many threads compete for one turn lock, judging demand by how many reads in each
 * window leave packets behind. Takers numbered at or above the active count sleep on a condition
 * variable before they may try the lock. Read moves that count by at most one per window, and Stop
 * raises it to the full number for good.
 */
#include "wireguard/device/turns.h"

#include <algorithm>

namespace corvane::wireguard::device {

Turns::Turns(int takers, int least)
    : takers_(std::max(1, takers)),
      least_(std::clamp(least, 1, std::max(1, takers))),
      active_(least_) {}

void Turns::Take(int taker) {
  if (taker >= active_.load(std::memory_order_acquire)) {
    std::unique_lock lock(wait_mu_);
    joined_.wait(lock, [&] { return stopped_ || taker < active_.load(std::memory_order_relaxed); });
  }
  turn_.lock();
}

void Turns::Read(bool more) {
  full_ += more ? 1 : 0;
  if (++reads_ < kWindow) return;
  const int full = full_;
  reads_ = full_ = 0;
  const int active = active_.load(std::memory_order_relaxed);
  // Stop may have let everyone in meanwhile: the count changes only under wait_mu_, and
  // never once stopped.
  if (full >= kJoinAt && active < takers_) {
    {
      std::lock_guard lock(wait_mu_);
      if (stopped_) return;
      active_.fetch_add(1, std::memory_order_release);
    }
    // Waiters wait for different counts, so waking just one could pick a taker that still may not
    // enter.
    joined_.notify_all();
  } else if (full <= kLeaveAt && active > least_) {
    std::lock_guard lock(wait_mu_);
    if (!stopped_) active_.fetch_sub(1, std::memory_order_release);
  }
}

void Turns::Stop() {
  {
    std::lock_guard lock(wait_mu_);
    stopped_ = true;
    active_.store(takers_, std::memory_order_release);
  }
  joined_.notify_all();
}

}  // namespace corvane::wireguard::device

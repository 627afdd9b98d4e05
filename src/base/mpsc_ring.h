#pragma once
// A bounded queue for many producers and one consumer in which a producer never blocks and
// never takes a lock: it claims a slot with one compare-and-swap, moves its value in and
// publishes the slot. A full queue refuses the value, which stays with the caller. The
// consumer may park until a value arrives; only a producer that finds it parked pays for the
// wake-up.
//
// Every slot carries a sequence number: slot i holds the value of position p (p mod N == i)
// when its number is p + 1 and is free for position p when its number is p.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace corvane::base {

template <class T, std::size_t N>
class MpscRing {
  static_assert(N > 0 && (N & (N - 1)) == 0, "capacity must be a power of two");

 public:
  using Clock = std::chrono::steady_clock;

  MpscRing() : cells_(std::make_unique<Cell[]>(N)) {
    for (std::size_t i = 0; i < N; ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
  }
  MpscRing(const MpscRing&) = delete;
  MpscRing& operator=(const MpscRing&) = delete;

  static constexpr std::size_t Capacity() { return N; }

  // Any thread. False when full; v is moved from only on success.
  bool TryPush(T&& v) {
    return TryFill([&v](T& slot) { slot = std::move(v); });
  }

  // Any thread: fill(T&) writes the value straight into its slot, which holds what the
  // consumer left of an earlier value (fill sets every part of it) and must not throw: a
  // claimed slot is always published. False when full, without calling fill.
  template <class F>
  bool TryFill(F&& fill) {
    std::uint64_t pos = tail_.load(std::memory_order_relaxed);
    Cell* cell;
    for (;;) {
      cell = &cells_[pos & (N - 1)];
      const std::uint64_t seq = cell->seq.load(std::memory_order_acquire);
      const auto diff = static_cast<std::int64_t>(seq - pos);
      if (diff == 0) {
        // Sequentially consistent: with the load of parked_ below it pairs with WaitUntil.
        if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_seq_cst,
                                        std::memory_order_relaxed)) {
          break;
        }
      } else if (diff < 0) {
        return false;  // the slot still holds the value of the previous lap
      } else {
        pos = tail_.load(std::memory_order_relaxed);
      }
    }
    fill(cell->value);
    cell->seq.store(pos + 1, std::memory_order_release);
    // The claim above comes before this load in one total order with the consumer's store of
    // parked_ and its load of tail_: either the consumer saw the claim or this producer sees
    // it parked. No further fence, so the slot's stores drain in the background.
    if (parked_.load(std::memory_order_seq_cst)) Wake();
    return true;
  }

  // The consumer only. False when the next slot is not published yet.
  bool TryPop(T& out) {
    Cell& cell = cells_[head_ & (N - 1)];
    if (cell.seq.load(std::memory_order_acquire) != head_ + 1) return false;
    out = std::move(cell.value);
    cell.seq.store(head_ + N, std::memory_order_release);
    ++head_;
    return true;
  }

  // The consumer only: whether the next value is published.
  bool Ready() const {
    return cells_[head_ & (N - 1)].seq.load(std::memory_order_acquire) == head_ + 1;
  }

  // The consumer only: sleeps until a value is ready, Wake is called or the deadline passes.
  void WaitUntil(Clock::time_point deadline) {
    // A producer between claiming its slot and publishing it may not see the consumer parked:
    // while a slot is claimed the consumer only naps.
    constexpr auto kNap = std::chrono::microseconds(100);
    std::unique_lock lock(mu_);
    parked_.store(true, std::memory_order_seq_cst);
    while (!woken_ && !Ready()) {
      const auto now = Clock::now();
      if (now >= deadline) break;
      if (tail_.load(std::memory_order_seq_cst) != head_) {
        cv_.wait_until(lock, std::min(deadline, now + kNap));
      } else {
        cv_.wait_until(lock, deadline);
      }
    }
    parked_.store(false, std::memory_order_relaxed);
    woken_ = false;
  }

  // Any thread: ends the consumer's current or next WaitUntil.
  void Wake() {
    {
      std::lock_guard lock(mu_);
      woken_ = true;
    }
    cv_.notify_one();
  }

 private:
  struct Cell {
    std::atomic<std::uint64_t> seq{0};
    T value{};
  };

  const std::unique_ptr<Cell[]> cells_;
  // Producers share the tail; the consumer's head lives on another cache line.
  alignas(64) std::atomic<std::uint64_t> tail_{0};
  alignas(64) std::uint64_t head_ = 0;
  std::atomic<bool> parked_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
};

}  // namespace corvane::base

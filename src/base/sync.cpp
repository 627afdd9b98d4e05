/*
 * Implements the futex calls and the blocking primitives that stop on a Context. The blocking
 * methods share one pattern: make a ContextWaiter, lock mu_, wait on the condition variable, then
 * take the permit or signal under that same lock, so two threads cannot take the same one. The
 * forms without a context pass Context::Background().
 */
#include "base/sync.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace corvane::base {

// The kernel reads the futex as a plain 32-bit integer, so the atomic must be exactly that, with
// no lock beside it.
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

void FutexWait(const std::atomic<std::uint32_t>& word, std::uint32_t expected) {
  // EAGAIN (the word changed), EINTR and spurious returns all go back to the caller's loop.
  ::syscall(SYS_futex, reinterpret_cast<const std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected,
            nullptr, nullptr, 0);
}

void FutexWake(const std::atomic<std::uint32_t>& word, int count) {
  ::syscall(SYS_futex, reinterpret_cast<const std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count,
            nullptr, nullptr, 0);
}

void Semaphore::Acquire() {
  Acquire(Context::Background());
}

bool Semaphore::Acquire(const Context& ctx) {
  ContextWaiter waiter(ctx);
  std::unique_lock<std::mutex> lk(mu_);
  if (!waiter.Wait(lk, cv_, [this] { return permits_ > 0; })) return false;
  --permits_;
  return true;
}

bool Semaphore::TryAcquire() {
  std::lock_guard<std::mutex> lk(mu_);
  if (permits_ <= 0) return false;
  --permits_;
  return true;
}

void Semaphore::Release(std::int64_t n) {
  if (n <= 0) return;
  {
    std::lock_guard<std::mutex> lk(mu_);
    permits_ += n;
  }
  // One permit can satisfy one waiter. Releasing 3 may let three go on, so all are woken, and
  // those that find none left wait again.
  if (n == 1) {
    cv_.notify_one();
  } else {
    cv_.notify_all();
  }
}

std::int64_t Semaphore::Available() const {
  std::lock_guard<std::mutex> lk(mu_);
  return permits_;
}

void WaitGroup::Add(std::int64_t n) {
  std::lock_guard<std::mutex> lk(mu_);
  count_ += n;
  // Add(2) followed by three Done calls goes 2, 1, 0, -1 and aborts at the last.
  if (count_ < 0) {
    std::fputs("WaitGroup: negative counter\n", stderr);
    std::abort();
  }
  // Notified under the lock: a waiter may destroy the group as soon as it sees zero.
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  Wait(Context::Background());
}

bool WaitGroup::Wait(const Context& ctx) {
  ContextWaiter waiter(ctx);
  std::unique_lock<std::mutex> lk(mu_);
  return waiter.Wait(lk, cv_, [this] { return count_ == 0; });
}

std::int64_t WaitGroup::Count() const {
  std::lock_guard<std::mutex> lk(mu_);
  return count_;
}

void Notify::Signal() {
  // A local copy, called after the lock is released: the observer may use this object again
  // without deadlock, and the object may already be destroyed by its waiter.
  std::function<void()> observer;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (pending_) return;
    pending_ = true;
    // Under the lock: the waiter may destroy this as soon as it has the signal.
    cv_.notify_one();
    observer = observer_;
  }
  if (observer) observer();
}

void Notify::SetObserver(std::function<void()> fn) {
  std::lock_guard<std::mutex> lk(mu_);
  observer_ = std::move(fn);
}

bool Notify::Wait(const Context& ctx) {
  ContextWaiter waiter(ctx);
  std::unique_lock<std::mutex> lk(mu_);
  if (!waiter.Wait(lk, cv_, [this] { return pending_; })) return false;
  pending_ = false;
  return true;
}

bool Notify::TryWait() {
  std::lock_guard<std::mutex> lk(mu_);
  if (!pending_) return false;
  pending_ = false;
  return true;
}

int UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  // Reached when the affinity cannot be read, as when the kernel's mask is larger than cpu_set_t.
  // hardware_concurrency may return 0 for unknown, hence the max.
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

void StartOrRun(std::vector<std::thread>& tasks, std::function<void()> fn) {
  try {
    // The thread gets a copy of fn, so the original is still whole for the direct call below if no
    // thread starts.
    tasks.emplace_back(fn);
    return;
  } catch (const std::system_error&) {
  }
  fn();
}

}  // namespace corvane::base

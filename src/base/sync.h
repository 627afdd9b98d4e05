#pragma once
// Blocking primitives for threads that stop on a Context: a counting semaphore, a wait
// group, a bounded queue that counts what it drops, a closable channel and a coalescing
// signal. All are thread-safe.
//
// Every blocking call takes a Context and returns false (or nullopt) when it ended first. An
// operation that can complete without blocking does so even when the context has already
// ended, so a loop drains what is ready before it notices.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"

namespace corvane::base {

// Takes mu, trying for a while before it blocks: for a lock whose holders keep it for a short
// run of work, where sleeping in the kernel and being woken costs more than the wait.
inline std::unique_lock<std::mutex> LockSpinning(std::mutex& mu) {
  for (int i = 0; i < 256; ++i) {
    if (mu.try_lock()) return std::unique_lock(mu, std::adopt_lock);
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }
  return std::unique_lock(mu);
}

// Calls visit(i, lock) for each shard i < N that wanted(i), with lock holding mutex_of(i):
// first the shards whose lock is free now, then the others, each waited for in turn. For
// sharded tables that every batch visits in the same order, where waiting at a busy shard
// would line several threads up behind each other shard after shard.
template <std::size_t N, class Wanted, class MutexOf, class Visit>
void LockEachFreeFirst(Wanted&& wanted, MutexOf&& mutex_of, Visit&& visit) {
  static_assert(N <= 256, "shard indices are kept in bytes");
  std::array<std::uint8_t, N> busy;
  std::size_t busy_count = 0;
  for (std::size_t i = 0; i < N; ++i) {
    if (!wanted(i)) continue;
    std::unique_lock<std::mutex> lock(mutex_of(i), std::try_to_lock);
    if (lock.owns_lock()) {
      visit(i, std::move(lock));
    } else {
      busy[busy_count++] = static_cast<std::uint8_t>(i);
    }
  }
  for (std::size_t b = 0; b < busy_count; ++b) visit(busy[b], LockSpinning(mutex_of(busy[b])));
}

// A shared_ptr that threads load and store concurrently. Not std::atomic<std::shared_ptr>:
// GCC 12's library releases that one's internal lock with a relaxed store after reading the
// pointer, so a concurrent store races with the read (ThreadSanitizer reports it, and weakly
// ordered processors can act on it). A small lock instead; the value a store replaces is
// released outside it.
template <class T>
class AtomicSharedPtr {
 public:
  AtomicSharedPtr() = default;
  AtomicSharedPtr(const AtomicSharedPtr&) = delete;
  AtomicSharedPtr& operator=(const AtomicSharedPtr&) = delete;

  std::shared_ptr<T> load() const {
    std::lock_guard lock(mu_);
    return p_;
  }
  void store(std::shared_ptr<T> p) {
    {
      std::lock_guard lock(mu_);
      p_.swap(p);
    }
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> p_;
};

// Sleeping on and waking a 32-bit word (Linux futexes, process-private). FutexWait returns
// at once when the word no longer holds `expected`, and may return spuriously: wait in a loop
// that checks the condition. Not std::atomic::wait/notify: GCC 12's library spins and yields
// before it sleeps, and keeps its waiters in a small shared table, so a notify makes a system
// call whenever any thread waits on any word that hashes alike. These cost a system call only
// where the caller knows a thread sleeps.
void FutexWait(const std::atomic<std::uint32_t>& word, std::uint32_t expected);
void FutexWake(const std::atomic<std::uint32_t>& word, int count);
inline constexpr int kFutexWakeAll = 0x7fffffff;

// The processors this process may run on (its CPU affinity, which taskset, cgroup cpusets and
// container runtimes narrow), at least 1. A pool sized by every processor of the machine
// would put more threads on them than they can run, and wake them in turn for nothing.
int UsableProcessors();

// For a fan-out of blocking calls joined by its caller: starts fn on a thread added to tasks,
// or, when no thread can be had, runs it on the calling thread. The fan-out then goes one
// call after another instead of ending the process.
void StartOrRun(std::vector<std::thread>& tasks, std::function<void()> fn);

// A counting semaphore. Acquire on one thread and Release on another is normal use.
class Semaphore {
 public:
  explicit Semaphore(std::int64_t permits) : permits_(permits) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  void Acquire();
  // False when ctx ended first; no permit is taken then.
  bool Acquire(const Context& ctx);
  bool TryAcquire();
  void Release(std::int64_t n = 1);
  std::int64_t Available() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::int64_t permits_;
};

// Waits for a number of tasks to finish (Go's sync.WaitGroup). Add before starting a task,
// Done when it ends. The counter must not go negative; that aborts. The group may be destroyed
// as soon as a Wait returns.
class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  void Add(std::int64_t n);
  void Done() { Add(-1); }
  void Wait();
  // False when ctx ended before the counter reached zero.
  bool Wait(const Context& ctx);
  std::int64_t Count() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::int64_t count_ = 0;
};

// A capacity-one signal: Signal never blocks and signals that nobody has taken yet merge
// into one. What callbacks that must never block use to wake a worker.
class Notify {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void Signal();
  // Takes the signal, blocking until there is one; false when ctx ended first.
  bool Wait(const Context& ctx);
  void Wait() { Wait(Context::Background()); }
  bool TryWait();
  // Runs fn, without the lock, after every signal that becomes pending (not one absorbed by a
  // pending signal): how one worker waits on several signals at once. One observer; fn must
  // not block.
  void SetObserver(std::function<void()> fn);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  std::function<void()> observer_;
};

namespace detail {

// A fixed ring of slots; no allocation after construction.
template <class T>
class Ring {
 public:
  explicit Ring(std::size_t capacity)
      : slots_(std::make_unique<std::optional<T>[]>(capacity)), capacity_(capacity) {}
  std::size_t size() const { return size_; }
  std::size_t Capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  bool Full() const { return size_ == capacity_; }
  template <class U>
  void Push(U&& v) {
    slots_[(head_ + size_) % capacity_].emplace(std::forward<U>(v));
    ++size_;
  }
  T Pop() {
    std::optional<T>& slot = slots_[head_];
    T v = std::move(*slot);
    slot.reset();
    head_ = (head_ + 1) % capacity_;
    --size_;
    return v;
  }

 private:
  std::unique_ptr<std::optional<T>[]> slots_;
  std::size_t capacity_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace detail

// A fixed-capacity FIFO queue that counts what it drops. Producers that must never block use
// TryPush; a value that does not fit is dropped and counted. After Close, pushes fail and pops
// drain what is left, then return nullopt.
//
// Pushes take their value by rvalue reference and move from it only on success, so a
// rejected value (a pooled buffer, say) stays with the caller.
template <class T>
class BoundedQueue {
 public:
  // A capacity of 0 is taken as 1.
  explicit BoundedQueue(std::size_t capacity) : ring_(capacity ? capacity : 1) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Never blocks. False when full (counted in Dropped) or closed (not counted).
  bool TryPush(T&& v) { return TryPushImpl(std::move(v)); }
  bool TryPush(const T& v) { return TryPushImpl(v); }
  // Blocks while full. False when closed or ctx ended first.
  bool Push(T&& v, const Context& ctx) { return PushImpl(std::move(v), ctx); }
  bool Push(const T& v, const Context& ctx) { return PushImpl(v, ctx); }

  std::optional<T> TryPop() {
    std::optional<T> v;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (ring_.empty()) return std::nullopt;
      v.emplace(ring_.Pop());
    }
    not_full_.notify_one();
    return v;
  }
  // Blocks while empty and open. nullopt when closed and drained, or ctx ended first.
  std::optional<T> Pop(const Context& ctx) {
    std::optional<T> v;
    {
      ContextWaiter waiter(ctx);
      std::unique_lock<std::mutex> lk(mu_);
      if (!waiter.Wait(lk, not_empty_, [this] { return !ring_.empty() || closed_; })) {
        return std::nullopt;
      }
      if (ring_.empty()) return std::nullopt;
      v.emplace(ring_.Pop());
    }
    not_full_.notify_one();
    return v;
  }

  void Close() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }
  bool Closed() const {
    std::lock_guard<std::mutex> lk(mu_);
    return closed_;
  }
  std::size_t Size() const {
    std::lock_guard<std::mutex> lk(mu_);
    return ring_.size();
  }
  std::size_t Capacity() const { return ring_.capacity(); }
  // Values TryPush dropped because the queue was full.
  std::uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  template <class U>
  bool TryPushImpl(U&& v) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (closed_) return false;
      if (ring_.Full()) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
      }
      ring_.Push(std::forward<U>(v));
    }
    not_empty_.notify_one();
    return true;
  }
  template <class U>
  bool PushImpl(U&& v, const Context& ctx) {
    {
      ContextWaiter waiter(ctx);
      std::unique_lock<std::mutex> lk(mu_);
      if (!waiter.Wait(lk, not_full_, [this] { return !ring_.Full() || closed_; })) return false;
      if (closed_) return false;
      ring_.Push(std::forward<U>(v));
    }
    not_empty_.notify_one();
    return true;
  }

  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  detail::Ring<T> ring_;
  bool closed_ = false;
  std::atomic<std::uint64_t> dropped_{0};
};

// A closable channel (Go's chan T). With a capacity, Send blocks only while the buffer is
// full. With capacity 0 it is unbuffered: Send returns once a receiver has taken the value,
// and TrySend succeeds only when a receiver is waiting (should that receiver give up at the
// same moment, the value waits for the next one). After Close, sends fail (an unbuffered Send
// still waiting for its receiver gets its value back and fails) and receives drain the
// buffer, then return nullopt.
//
// Sends move from their value only on success.
template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity = 0)
      : ring_(capacity ? capacity : 1), unbuffered_(capacity == 0) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  bool Send(T&& v, const Context& ctx) { return SendImpl(std::move(v), ctx); }
  bool Send(const T& v, const Context& ctx) { return SendImpl(v, ctx); }
  bool TrySend(T&& v) { return TrySendImpl(std::move(v)); }
  bool TrySend(const T& v) { return TrySendImpl(v); }

  std::optional<T> Recv(const Context& ctx) {
    std::optional<T> v;
    {
      ContextWaiter waiter(ctx);
      std::unique_lock<std::mutex> lk(mu_);
      ++receivers_;
      const bool ok = waiter.Wait(lk, recv_cv_, [this] { return !ring_.empty() || closed_; });
      --receivers_;
      if (!ok || ring_.empty()) return std::nullopt;
      v.emplace(TakeLocked());
    }
    send_cv_.notify_all();
    return v;
  }
  std::optional<T> TryRecv() {
    std::optional<T> v;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (ring_.empty()) return std::nullopt;
      v.emplace(TakeLocked());
    }
    send_cv_.notify_all();
    return v;
  }

  void Close() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      closed_ = true;
    }
    recv_cv_.notify_all();
    send_cv_.notify_all();
  }
  bool Closed() const {
    std::lock_guard<std::mutex> lk(mu_);
    return closed_;
  }
  // Values sent and not yet received.
  std::size_t Size() const {
    std::lock_guard<std::mutex> lk(mu_);
    return ring_.size();
  }
  std::size_t Capacity() const { return unbuffered_ ? 0 : ring_.Capacity(); }

 private:
  T TakeLocked() {
    ++taken_;
    return ring_.Pop();
  }

  template <class U>
  bool TrySendImpl(U&& v) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (closed_ || ring_.Full()) return false;
      // Unbuffered: only a waiting receiver that has not got a value yet can take this one.
      if (unbuffered_ && receivers_ == 0) return false;
      ring_.Push(std::forward<U>(v));
      ++put_;
    }
    recv_cv_.notify_one();
    return true;
  }

  template <class U>
  bool SendImpl(U&& v, const Context& ctx) {
    ContextWaiter waiter(ctx);
    std::unique_lock<std::mutex> lk(mu_);
    if (!waiter.Wait(lk, send_cv_, [this] { return !ring_.Full() || closed_; }) || closed_) {
      return false;
    }
    ring_.Push(std::forward<U>(v));
    const std::uint64_t ticket = ++put_;
    recv_cv_.notify_one();
    if (!unbuffered_) return true;
    // Values are taken in order, so ours is gone once `ticket` values have been taken; until
    // then it is the one value in the slot and can be taken back.
    waiter.Wait(lk, send_cv_, [this, ticket] { return taken_ >= ticket || closed_; });
    if (taken_ >= ticket) return true;
    T back = ring_.Pop();
    --put_;
    if constexpr (!std::is_lvalue_reference_v<U>) v = std::move(back);
    lk.unlock();
    send_cv_.notify_all();
    return false;
  }

  mutable std::mutex mu_;
  std::condition_variable recv_cv_;  // a value or close
  std::condition_variable send_cv_;  // room, a value taken, or close
  detail::Ring<T> ring_;
  const bool unbuffered_;
  bool closed_ = false;
  std::size_t receivers_ = 0;  // blocked in Recv
  std::uint64_t put_ = 0;      // values put in
  std::uint64_t taken_ = 0;    // values taken out
};

}  // namespace corvane::base

#pragma once
// Recycled buffers, elements and containers, the device-wide limit of outbound packets in
// flight, and the queues that carry batches between the device's threads.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/sync.h"
#include "wireguard/conn/conn.h"
#include "wireguard/device/constants.h"

namespace corvane::wireguard::device {

class Peer;
class Keypair;

struct MessageBuffer {
  alignas(64) std::uint8_t data[kMaxMessageSize];
};

// A pool that hands out objects it made with `make`, optionally capped: with a cap, Get
// waits while `max` objects are out. Objects are owned by the pool for its whole life.
template <class T>
class WaitPool {
 public:
  WaitPool(std::uint32_t max, std::function<std::unique_ptr<T>()> make)
      : max_(max), make_(std::move(make)) {}
  WaitPool(const WaitPool&) = delete;
  WaitPool& operator=(const WaitPool&) = delete;

  T* Get() {
    std::unique_lock lock(mu_);
    if (max_ != 0) {
      cond_.wait(lock, [&] { return count_ < max_; });
      ++count_;
    }
    if (!free_.empty()) {
      T* obj = free_.back();
      free_.pop_back();
      return obj;
    }
    all_.push_back(make_());
    return all_.back().get();
  }

  void Put(T* obj) {
    {
      std::lock_guard lock(mu_);
      free_.push_back(obj);
      if (max_ == 0) return;
      --count_;
    }
    cond_.notify_one();
  }

  // Batches under one lock: the packet paths take and return whole batches, and a lock per
  // packet shared by the reader and the workers costs more than the work it guards.
  void PutMany(std::span<T* const> objs) {
    if (objs.empty()) return;
    {
      std::lock_guard lock(mu_);
      free_.insert(free_.end(), objs.begin(), objs.end());
      if (max_ == 0) return;
      count_ -= static_cast<std::uint32_t>(objs.size());
    }
    cond_.notify_all();
  }
  // Fills out under one lock. A capped pool hands out what it may and waits, as Get does,
  // for room for the rest.
  void GetMany(std::span<T*> out) {
    std::unique_lock lock(mu_);
    std::size_t i = 0;
    while (i < out.size()) {
      std::size_t take = out.size() - i;
      if (max_ != 0) {
        cond_.wait(lock, [&] { return count_ < max_; });
        take = std::min<std::size_t>(take, max_ - count_);
        count_ += static_cast<std::uint32_t>(take);
      }
      for (const std::size_t end = i + take; i < end; ++i) {
        if (!free_.empty()) {
          out[i] = free_.back();
          free_.pop_back();
        } else {
          all_.push_back(make_());
          out[i] = all_.back().get();
        }
      }
    }
  }

  // Objects handed out and not yet returned (capped pools only).
  std::uint32_t Outstanding() const {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  const std::uint32_t max_;
  std::function<std::unique_ptr<T>()> make_;
  mutable std::mutex mu_;
  std::condition_variable cond_;
  std::uint32_t count_ = 0;
  std::vector<T*> free_;
  std::vector<std::unique_ptr<T>> all_;
};

struct QueueOutboundElement {
  MessageBuffer* buffer = nullptr;
  std::span<std::uint8_t> packet;
  std::uint64_t nonce = 0;
  Keypair* keypair = nullptr;
  Peer* peer = nullptr;
};

struct QueueInboundElement {
  MessageBuffer* buffer = nullptr;
  std::span<std::uint8_t> packet;  // empty data() when decryption failed
  bool decrypted = false;
  std::uint64_t counter = 0;
  Keypair* keypair = nullptr;
  conn::Endpoint endpoint;
};

// Asks for what the crypto loop over elems will touch next: the element after next and the
// first two lines of the next one's buffer. Both were last written on another processor (the
// reader or receive thread), and a miss on each, packet after packet, stalled the workers.
template <class Elem>
inline void PrefetchAhead(const std::vector<Elem*>& elems, std::size_t k) {
  if (k + 2 < elems.size()) __builtin_prefetch(elems[k + 2], 1);
  if (k + 1 < elems.size()) {
    const std::uint8_t* next = elems[k + 1]->buffer->data;
    __builtin_prefetch(next, 1);
    __builtin_prefetch(next + 64, 1);
  }
}

// The containers of one batch by peer, in the order the peers first appear. A batch mostly
// holds one peer's packets, so the last peer found is tried first; the list is reserved for a
// whole batch once, so grouping allocates nothing per batch.
template <class Container>
class BatchByPeer {
 public:
  using Entry = std::pair<Peer*, Container*>;
  explicit BatchByPeer(std::size_t batch) { entries_.reserve(batch); }

  // The peer's container in this batch; make() gives one to a peer not seen yet.
  template <class Make>
  Container* For(Peer* peer, Make&& make) {
    if (last_ < entries_.size() && entries_[last_].first == peer) return entries_[last_].second;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].first == peer) {
        last_ = i;
        return entries_[i].second;
      }
    }
    last_ = entries_.size();
    entries_.emplace_back(peer, make());
    return entries_.back().second;
  }
  typename std::vector<Entry>::iterator begin() { return entries_.begin(); }
  typename std::vector<Entry>::iterator end() { return entries_.end(); }
  void clear() {
    entries_.clear();
    last_ = 0;
  }

 private:
  std::vector<Entry> entries_;
  std::size_t last_ = 0;
};

struct QueueHandshakeElement {
  std::uint32_t msg_type = 0;
  std::span<std::uint8_t> packet;
  conn::Endpoint endpoint;
  MessageBuffer* buffer = nullptr;
};

// The "processed" signal of a container, a binary semaphore: the producer hands the container
// on unsignalled, the worker releases it when done, and the peer's in-order stage (or a flush)
// acquires it. Threads differ, so a mutex would not do. Not std::binary_semaphore: its
// TryAcquire spins and yields before it gives up, which the in-order stage does under its
// queue's lock for every container still in a worker's hands, and its release makes a system
// call whether or not anybody waits.
class ProcessedSignal {
 public:
  void release() {
    if (state_.exchange(kSignalled, std::memory_order_acq_rel) == kAwaited)
      base::FutexWake(state_, base::kFutexWakeAll);
  }
  bool TryAcquire() {
    std::uint32_t one = kSignalled;
    return state_.load(std::memory_order_relaxed) == kSignalled &&
           state_.compare_exchange_strong(one, kUnsignalled, std::memory_order_acq_rel);
  }
  void Acquire() {
    for (;;) {
      if (TryAcquire()) return;
      std::uint32_t s = kUnsignalled;
      // Marks the wait, so that a release without a waiter makes no system call.
      if (state_.compare_exchange_strong(s, kAwaited, std::memory_order_acq_rel) || s == kAwaited)
        base::FutexWait(state_, kAwaited);
    }
  }

 private:
  static constexpr std::uint32_t kUnsignalled = 0, kSignalled = 1, kAwaited = 2;
  std::atomic<std::uint32_t> state_{kUnsignalled};
};

struct QueueOutboundElementsContainer {
  ProcessedSignal processed;
  std::vector<QueueOutboundElement*> elems;
  int inflight = 0;
  // Keep the peer and the keypair alive while the batch is queued.
  std::shared_ptr<Peer> peer;
  std::shared_ptr<Keypair> keypair;
};

struct QueueInboundElementsContainer {
  ProcessedSignal processed;
  std::vector<QueueInboundElement*> elems;
  // The in-order stage's output: per write lane, the packets to write to the TUN, and the
  // lanes that have still to write theirs (the last one recycles the container).
  std::vector<std::vector<std::span<std::uint8_t>>> lane_bufs;
  std::atomic<int> lanes_left{0};
  std::shared_ptr<Peer> peer;
  std::vector<std::shared_ptr<Keypair>> keypairs;
  void Hold(const std::shared_ptr<Keypair>& kp) {
    if (keypairs.empty() || keypairs.back() != kp) keypairs.push_back(kp);
  }
};

// At most `max` outbound packets between staging and the end of their send, device-wide; a
// batch of any size is admitted when nothing is in flight.
class InflightLimiter {
 public:
  void Init(std::int64_t max) { max_ = max; }
  void Acquire(std::int64_t n) {
    std::unique_lock lock(mu_);
    cond_.wait(lock, [&] { return count_ <= 0 || count_ + n <= max_; });
    count_ += n;
  }
  void Release(std::int64_t n) {
    {
      std::lock_guard lock(mu_);
      count_ -= n;
    }
    cond_.notify_all();
  }
  std::int64_t Count() const {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cond_;
  std::int64_t count_ = 0;
  std::int64_t max_ = kOutboundInflightMax;
};

// A FIFO of values for the queues below: it grows by doubling to the most it has held and
// never shrinks, so a queue that fills and empties at a steady rate allocates nothing (a deque
// allocated a block every few dozen items), and an idle peer's queues stay small.
template <class T>
class GrowingRing {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& front() { return slots_[head_]; }
  void push_back(T v) {
    if (size_ == slots_.size()) Grow();
    slots_[(head_ + size_) % slots_.size()] = std::move(v);
    ++size_;
  }
  void pop_front() {
    slots_[head_] = T{};
    head_ = (head_ + 1) % slots_.size();
    --size_;
  }

 private:
  void Grow() {
    std::vector<T> bigger(std::max<std::size_t>(8, slots_.size() * 2));
    for (std::size_t i = 0; i < size_; ++i)
      bigger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_.swap(bigger);
    head_ = 0;
  }
  std::vector<T> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// A device-wide work queue: bounded, many writers and readers. Every thread that may write
// holds it; the queue closes when its last hold is released, and readers then drain what is
// left.
//
// Idle readers sleep on a flag of their own, and a writer wakes the one that went to sleep
// last: its processor is the likeliest to be awake still and its cache warm. Waking costs
// one futex call and no lock hand-over. Readers never spin: on a shared machine the spinning
// took the processors the rest of the data path needed, and lost more than it saved.
template <class T>
class DeviceQueue {
 public:
  explicit DeviceQueue(std::size_t capacity) : capacity_(capacity) {}

  void Hold(int n = 1) { holds_.fetch_add(n, std::memory_order_relaxed); }
  void Release(int n = 1) {
    if (holds_.fetch_sub(n, std::memory_order_acq_rel) == n) Close();
  }

  // Waits for room; false when the queue is closed.
  bool Push(T v) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return items_.size() < capacity_ || closed_; });
    if (closed_) return false;
    items_.push_back(std::move(v));
    Sleeper* w = TakeSleeper();
    lock.unlock();
    Wake(w);
    return true;
  }
  // Never waits; false when full or closed.
  bool TryPush(T v) {
    std::unique_lock lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(v));
    Sleeper* w = TakeSleeper();
    lock.unlock();
    Wake(w);
    return true;
  }
  // Waits for an item; false once the queue is closed and empty.
  bool Pop(T& out) {
    std::unique_lock lock(mu_);
    while (items_.empty() && !closed_) {
      Sleeper* me = SleeperOfThisThread();
      me->woken.store(0, std::memory_order_relaxed);
      idle_.push_back(me);
      lock.unlock();
      while (me->woken.load(std::memory_order_acquire) == 0) base::FutexWait(me->woken, 0);
      lock.lock();
    }
    if (items_.empty()) return false;
    out = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return true;
  }
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  // Owned by the queue, not the sleeping thread: a writer may still be notifying one after
  // its reader woke up and moved on.
  struct Sleeper {
    std::atomic<std::uint32_t> woken{0};
  };

  Sleeper* SleeperOfThisThread() {  // under mu_
    auto [it, fresh] = sleeper_of_.try_emplace(std::this_thread::get_id(), nullptr);
    if (fresh) it->second = &sleepers_.emplace_back();
    return it->second;
  }
  Sleeper* TakeSleeper() {  // under mu_
    if (idle_.empty()) return nullptr;
    Sleeper* w = idle_.back();
    idle_.pop_back();
    return w;
  }
  static void Wake(Sleeper* w) {
    if (!w) return;
    w->woken.store(1, std::memory_order_release);
    base::FutexWake(w->woken, 1);
  }

  void Close() {
    std::vector<Sleeper*> all;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      all.swap(idle_);
    }
    for (Sleeper* w : all) Wake(w);
    not_full_.notify_all();
  }

  const std::size_t capacity_;
  std::atomic<int> holds_{1};  // the device's own
  mutable std::mutex mu_;
  std::condition_variable not_full_;
  GrowingRing<T> items_;
  bool closed_ = false;
  std::vector<Sleeper*> idle_;    // sleeping readers, the latest last
  std::deque<Sleeper> sleepers_;  // one per reader thread, stable addresses
  std::unordered_map<std::thread::id, Sleeper*> sleeper_of_;
};

// A peer's in-order queue: bounded, never closed; its head is taken only once processed.
template <class C>
class PeerQueue {
 public:
  explicit PeerQueue(std::size_t capacity) : capacity_(capacity) {}
  void Push(C* c) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return items_.size() < capacity_; });
    items_.push_back(c);
  }
  // The head if its worker has finished with it (taking the processed signal), else null.
  C* TryPopProcessed() {
    std::lock_guard lock(mu_);
    if (items_.empty() || !items_.front()->processed.TryAcquire()) return nullptr;
    C* c = items_.front();
    items_.pop_front();
    not_full_.notify_one();
    return c;
  }
  // The head whatever its state; the caller waits for its processed signal.
  C* TryPop() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return nullptr;
    C* c = items_.front();
    items_.pop_front();
    not_full_.notify_one();
    return c;
  }
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_full_;
  GrowingRing<C*> items_;
};

}  // namespace corvane::wireguard::device

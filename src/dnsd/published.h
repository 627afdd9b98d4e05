#pragma once
// A value that readers take without a lock while a writer replaces it: the resolver snapshot
// and the server's hooks. Readers announce the node they read in a per-thread hazard slot; a
// writer frees a replaced node only once no slot holds it. A read costs two atomic loads and
// a store to the thread's own slot.
//
//   Published<Config> cfg;
//   cfg.Store(std::make_shared<Config>(...));
//   if (auto g = cfg.Load()) use(*g);   // g pins the value; never keep it across a suspension
//   std::shared_ptr<Config> keep = cfg.LoadShared();   // to keep it longer

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace corvane::dnsd {

namespace detail {

struct alignas(64) HazardSlot {
  std::atomic<const void*> ptr{nullptr};
  std::atomic<bool> owned{false};
};

// One of the calling thread's free slots, or null when it holds them all.
HazardSlot* TakeSlot();
// Every pointer some thread has announced now.
void Hazards(std::vector<const void*>& out);

}  // namespace detail

template <class T>
class Published {
  struct Node {
    std::shared_ptr<T> value;
  };

 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept
        : slot_(std::exchange(o.slot_, nullptr)), value_(o.value_), keep_(std::move(o.keep_)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (slot_) slot_->ptr.store(nullptr, std::memory_order_release);
    }
    T* get() const { return value_; }
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    explicit operator bool() const { return value_ != nullptr; }

   private:
    friend class Published;
    detail::HazardSlot* slot_ = nullptr;
    T* value_ = nullptr;
    std::shared_ptr<T> keep_;  // when the thread had no slot left
  };

  Published() = default;
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;
  ~Published() {
    delete cur_.load();
    for (Node* n : retired_) delete n;
  }

  Guard Load() const {
    Guard g;
    Node* n = cur_.load(std::memory_order_acquire);
    if (!n) return g;
    g.slot_ = detail::TakeSlot();
    if (!g.slot_) {
      g.keep_ = LoadShared();
      g.value_ = g.keep_.get();
      return g;
    }
    for (;;) {
      g.slot_->ptr.store(n, std::memory_order_seq_cst);
      Node* again = cur_.load(std::memory_order_seq_cst);
      if (again == n) break;
      n = again;
      if (!n) {
        g.slot_->ptr.store(nullptr, std::memory_order_release);
        g.slot_ = nullptr;
        return g;
      }
    }
    g.value_ = n->value.get();
    return g;
  }

  std::shared_ptr<T> LoadShared() const {
    std::shared_ptr<T> out;
    detail::HazardSlot* slot = detail::TakeSlot();
    if (!slot) {
      // Every slot of this thread is busy: the writers' lock keeps the node alive instead.
      std::lock_guard lock(mu_);
      Node* n = cur_.load();
      return n ? n->value : nullptr;
    }
    Node* n = cur_.load(std::memory_order_acquire);
    while (n) {
      slot->ptr.store(n, std::memory_order_seq_cst);
      Node* again = cur_.load(std::memory_order_seq_cst);
      if (again == n) {
        out = n->value;
        break;
      }
      n = again;
    }
    slot->ptr.store(nullptr, std::memory_order_release);
    return out;
  }

  void Store(std::shared_ptr<T> value) {
    Node* n = value ? new Node{std::move(value)} : nullptr;
    std::vector<Node*> freed;
    {
      std::lock_guard lock(mu_);
      Node* old = cur_.exchange(n, std::memory_order_seq_cst);
      if (old) retired_.push_back(old);
      std::vector<const void*> live;
      detail::Hazards(live);
      std::erase_if(retired_, [&](Node* r) {
        for (const void* p : live)
          if (p == r) return false;
        freed.push_back(r);
        return true;
      });
    }
    // The values' destructors run outside the lock.
    for (Node* r : freed) delete r;
  }

 private:
  std::atomic<Node*> cur_{nullptr};
  mutable std::mutex mu_;
  std::vector<Node*> retired_;
};

}  // namespace corvane::dnsd

#pragma once
// Cancellation contexts after Go's context package: a tree in which cancelling a context
// cancels all of its descendants, with deadlines and a cause.
//
//   auto [ctx, cancel] = base::WithTimeout(parent, std::chrono::seconds(5));
//   while (!ctx.Done()) { ... }                          // threads poll or block: ctx.WaitFor(d)
//   auto reg = ctx.OnDone([&] { wake.Signal(); });       // or get a callback
//   co_await base::WaitDone(ctx);                        // coroutines: base/context_asio.h
//
// A Context is a cheap shared handle; copies refer to the same node. A default-constructed
// Context is Background(): never done, no deadline. Everything here is thread-safe.
//
// Callbacks registered with OnDone run on the thread that cancels (for deadlines, the timer
// queue's thread), one after another, after every descendant is already done. They must be
// short, must not throw, and must not block on anything the registering side holds while it
// unregisters.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/timer.h"

namespace corvane::base {

// Err() of a context ended by a cancel function or by an ancestor's.
inline const Error ErrCanceled = Error::New("context canceled");
// Err() of a context whose deadline (or an ancestor's) passed.
inline const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

namespace detail {
// The part of a context node that Done() reads without a call or a lock.
struct ContextBase {
  std::atomic<bool> done{false};
};
struct ContextNode;
}  // namespace detail

class Context;

// Keeps an OnDone callback registered; destroying it unregisters. Move-only.
class Registration {
 public:
  Registration() noexcept = default;
  Registration(Registration&& other) noexcept = default;
  Registration& operator=(Registration&& other) noexcept;
  ~Registration() { Unregister(); }

  // Removes the callback; true when it had not run and now never will. If it is running on
  // another thread, waits for it to return (from inside the callback itself, returns at once).
  bool Unregister();

 private:
  friend class Context;
  Registration(std::shared_ptr<detail::ContextBase> node, std::uint64_t id) noexcept
      : node_(std::move(node)), id_(id) {}
  std::shared_ptr<detail::ContextBase> node_;
  std::uint64_t id_ = 0;
};

class Context {
 public:
  Context() noexcept = default;
  static Context Background() noexcept { return Context(); }

  // Lock-free: one atomic load.
  bool Done() const noexcept { return node_ && node_->done.load(std::memory_order_acquire); }
  // No error while running, then ErrCanceled or ErrDeadlineExceeded.
  Error Err() const;
  // The cause given to the cancel function (of this context or of the ancestor that ended
  // it), else Err().
  Error Cause() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<MonoTime> Deadline() const;
  // False only for Background(), which never ends.
  bool CanEnd() const noexcept { return node_ != nullptr; }

  // Blocks until done. On Background() that is forever.
  void Wait() const;
  // Block until done or the time passes on the real clock; true when done.
  bool WaitFor(Duration d) const;
  bool WaitUntil(MonoTime t) const;

  // Runs fn once when the context ends: at once on this thread when it has already ended,
  // never on Background().
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  // Live children not yet cancelled: long-lived parents must not collect dead ones.
  std::size_t ChildCount() const;

 private:
  friend struct detail::ContextNode;
  explicit Context(std::shared_ptr<detail::ContextBase> node) noexcept : node_(std::move(node)) {}
  std::shared_ptr<detail::ContextBase> node_;
};

using CancelFunc = std::function<void()>;
// Cancels with a cause; no error means ErrCanceled.
using CancelCauseFunc = std::function<void(Error)>;

// Cancel functions may be called any number of times from any thread; the first call wins.
// Call them when done with the context: that releases its deadline timer and its place in
// the parent at once (dropping every handle does too).
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
// Ends with ErrDeadlineExceeded at deadline (or with the parent, if the parent's deadline is
// earlier). Deadlines are timed on TimerQueue::Default() unless a queue is given; a queue on
// a ManualClock makes them fire in ManualClock::Advance.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, MonoTime deadline);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, MonoTime deadline,
                                            TimerQueue& timers);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout,
                                           TimerQueue& timers);

// Sleeps for d; false when ctx ended first.
bool SleepFor(const Context& ctx, Duration d);
bool SleepFor(const Context& ctx, Duration d, TimerQueue& timers);

// For blocking primitives built on a mutex and a condition variable: waits until the
// primitive's own condition holds or a context ends. The wake-up callback takes the same
// mutex, so declare the waiter before the lock: it must unregister with the lock released.
//
//   ContextWaiter waiter(ctx);
//   std::unique_lock<std::mutex> lk(mu_);
//   if (!waiter.Wait(lk, cv_, [&] { return !items_.empty(); })) return std::nullopt;
class ContextWaiter {
 public:
  explicit ContextWaiter(const Context& ctx) noexcept : ctx_(ctx) {}
  ContextWaiter(const ContextWaiter&) = delete;
  ContextWaiter& operator=(const ContextWaiter&) = delete;

  // lk is locked on entry and on return. True when ready() holds, which wins over the context
  // having ended; false when the context ended first.
  template <class Ready>
  bool Wait(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Ready&& ready);

 private:
  const Context& ctx_;
  Registration reg_;
  bool armed_ = false;
};

template <class Ready>
bool ContextWaiter::Wait(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                         Ready&& ready) {
  if (!ctx_.CanEnd()) {
    cv.wait(lk, ready);
    return true;
  }
  for (;;) {
    if (ready()) return true;
    if (ctx_.Done()) return false;
    if (!armed_) {
      armed_ = true;
      std::mutex* mu = lk.mutex();
      lk.unlock();
      // Taking the mutex before notifying closes the gap between the waiter's check of Done()
      // and its wait.
      reg_ = ctx_.OnDone([mu, &cv] {
        std::lock_guard<std::mutex> g(*mu);
        cv.notify_all();
      });
      lk.lock();
      continue;
    }
    cv.wait(lk);
  }
}

}  // namespace corvane::base

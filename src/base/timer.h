#pragma once
// Clocks, timer queues, timers and tickers.
//
// Timers do not get a thread each: a TimerQueue keeps every timer of its clock in one heap and
// runs due callbacks on a single thread, so tens of thousands of per-peer timers stay cheap.
// Tests bind queues to a ManualClock and drive time with Advance, which runs the callbacks
// that became due on the calling thread, in due order.
//
//   base::Timer keepalive(base::TimerQueue::Default(), [this] { SendKeepalive(); });
//   keepalive.Reset(std::chrono::seconds(10));
//
// Callbacks run on the queue's thread and must be short and must not throw: post long work
// to a worker, an io_context or a queue instead. A callback may Reset, Stop or destroy its
// own timer.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace corvane::base {

using Duration = std::chrono::nanoseconds;  // the same alias as format.h's
using MonoTime = std::chrono::steady_clock::time_point;

class Context;

namespace detail {
struct TimerCore;
struct TimerNode;
// t + d, saturating at the ends of MonoTime instead of overflowing on "forever" timeouts.
MonoTime AddClamped(MonoTime t, Duration d);
}  // namespace detail

class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoTime Now() const = 0;
};

// std::chrono::steady_clock. Lives for the whole process.
Clock& RealClock();

// A clock that moves only when told to. Queues bound to it have no thread: Advance and Set
// run their due callbacks on the calling thread. Must outlive the queues and timers bound to
// it, and must not be advanced from inside one of its callbacks.
class ManualClock final : public Clock {
 public:
  // The start is arbitrary but far from steady_clock's epoch so that "now minus a timeout"
  // stays a valid time.
  explicit ManualClock(MonoTime start = MonoTime(std::chrono::hours(24 * 365)));
  ~ManualClock() override;
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  MonoTime Now() const override;

  // Moves time forward by d, running every timer that becomes due by then in due order; each
  // callback sees Now() equal to its own due time. Timers armed by callbacks fire in the same
  // call when they fall due before the end. Advance(0) runs timers that are already due.
  void Advance(Duration d);
  // Moves to t as Advance does. Going backwards is allowed for tests and runs nothing.
  void Set(MonoTime t);

 private:
  friend class TimerQueue;
  friend struct detail::TimerCore;
  std::atomic<MonoTime::rep> now_;
  std::mutex advance_mu_;  // one Advance at a time: callbacks run one after the other
  std::shared_ptr<detail::TimerCore> core_;
};

// Runs timer callbacks at their due time. A queue on the real clock (or any clock other than a
// ManualClock) starts one thread when its first timer is armed and joins it in the destructor;
// all queues bound to one ManualClock share that clock's heap and run in Advance.
// A queue should outlive its timers; timers left behind stay safe to use but never fire. A
// queue must not be destroyed from one of its own callbacks.
class TimerQueue {
 public:
  TimerQueue();
  explicit TimerQueue(Clock& clock);
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // The process-wide queue on the real clock. Never destroyed, so timers in objects with
  // static storage duration stay valid at exit.
  static TimerQueue& Default();

  Clock& clock() const noexcept { return *clock_; }
  // Armed timers: a leak check for owners of many timers.
  std::size_t PendingCount() const;

 private:
  friend class Timer;
  Clock* clock_;
  std::shared_ptr<detail::TimerCore> core_;
};

// A callback run once at a chosen time, re-armable (Go's time.AfterFunc). All methods are
// thread-safe. Stop and Reset do not wait for a callback that is already running; the
// destructor does (except when called from that callback), so after ~Timer the callback is
// neither running nor going to run.
class Timer {
 public:
  Timer(TimerQueue& queue, std::function<void()> fn);
  // On TimerQueue::Default().
  explicit Timer(std::function<void()> fn);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Arms the timer to fire after d (now when d <= 0), replacing any earlier arming.
  // Returns whether it was armed before.
  bool Reset(Duration d);
  bool ResetAt(MonoTime when);
  // Disarms; returns whether this prevented a pending run.
  bool Stop();
  bool Pending() const;

 private:
  std::shared_ptr<detail::TimerNode> node_;
};

// Ticks every interval, keeping its phase; like Go's time.Ticker, at most one tick waits to be
// taken and the rest of the ticks nobody waited for are dropped.
class Ticker {
 public:
  // interval must be positive (std::invalid_argument otherwise).
  explicit Ticker(Duration interval);
  Ticker(TimerQueue& queue, Duration interval);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Blocks until a tick is available and takes it. False when ctx ended first; a tick that
  // is already waiting is taken even when ctx has ended.
  bool Wait(const Context& ctx);
  // No more ticks; a tick not yet taken is dropped.
  void Stop();
  // Restarts with a new interval counted from now; a tick not yet taken is dropped.
  void Reset(Duration interval);

 private:
  void Fire();

  Clock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool stopped_ = false;
  Duration interval_;
  MonoTime next_;
  Timer timer_;  // declared last: destroyed first, so Fire never sees a half-destroyed ticker
};

}  // namespace corvane::base

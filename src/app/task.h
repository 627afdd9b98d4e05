#pragma once
// Tasks of the main thread: coroutines on the application's io_context, which the main
// thread drives (from Qt's event loop, or on its own without a display). A MainTask is the
// handle of one: cancel it, await its end, compare handles by identity.
//
//   task_ = MainTask::Start(ex, [this, gen]() -> asio::awaitable<void> { ... });
//   task_.Cancel();               // its pending wait throws operation_aborted, and so does
//                                 // every later wait
//   co_await task_.Wait();        // returns once it has ended, however it ended
//
// A task whose result may arrive late re-checks, after every suspension, that the
// generation it started under is still the current one (GenerationCounter), and ends
// quietly when it is not.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>

namespace corvane::app {

class MainTask {
 public:
  MainTask() = default;

  // Spawns body on ex; it starts on a later turn of the loop. An exception other than a
  // cancellation that escapes the body is logged ("app.task.failed") and ends the task.
  static MainTask Start(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> body);
  // The same for a callable that returns the body, kept alive for as long as the task runs:
  // a lambda's captures live in the lambda, which a coroutine started from a temporary lambda
  // would outlive.
  template <class F>
  requires std::is_invocable_r_v<boost::asio::awaitable<void>, F&> static MainTask Start(
      const boost::asio::any_io_executor& ex, F fn) {
    return Start(ex, [](F f) -> boost::asio::awaitable<void> { co_await f(); }(std::move(fn)));
  }

  // Asks the task to stop: the operation it waits on completes with operation_aborted, and
  // every later co_await of an asynchronous operation throws. No effect once it has ended.
  void Cancel() const;
  // Completes when the task has ended. Cancelling the awaiting task throws operation_aborted
  // from here without touching this one.
  boost::asio::awaitable<void> Wait() const;
  // True from Start until the body has ended.
  bool Running() const;
  // Whether Cancel was called.
  bool CancelRequested() const;

  explicit operator bool() const { return static_cast<bool>(state_); }
  friend bool operator==(const MainTask& a, const MainTask& b) { return a.state_ == b.state_; }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Generations of one kind of request: each new request takes Next(); a late step of an older
// one sees IsCurrent false and ends without effect.
class GenerationCounter {
 public:
  std::uint64_t Next() { return ++current_; }
  std::uint64_t Current() const { return current_; }
  bool IsCurrent(std::uint64_t generation) const { return generation == current_; }

 private:
  std::uint64_t current_ = 0;
};

// Throws operation_aborted when the calling task was cancelled; for tasks that compute for a
// while between waits.
boost::asio::awaitable<void> ThrowIfCancelled();

class Clock;
// Calls tick at the start of each wall-clock minute (the wall time read from now, the wait
// slept on clock, so virtual time drives it in tests) until tick returns false or the task is
// cancelled. For views whose texts move on by the minute.
MainTask StartMinuteTicks(const boost::asio::any_io_executor& ex, Clock* clock,
                          std::function<std::chrono::system_clock::time_point()> now,
                          std::function<bool()> tick);

}  // namespace corvane::app

#pragma once
// The application's clocks for waits. Two real ones, because the waits differ in what a
// suspended machine means to them: the monotonic clock stops while the machine sleeps, the
// boot clock (CLOCK_BOOTTIME) keeps counting. Code takes a Clock& so that tests run it on a
// VirtualClock, whose time moves only when the test says so.
//
//   co_await clocks.boot->Sleep(std::chrono::milliseconds(1500));  // cancelled with its task

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace corvane::app {

using Duration = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  // Time since an arbitrary start: only differences mean anything.
  virtual Duration Now() const = 0;
  // Completes once d has passed on this clock (at once for d <= 0). When the awaiting task is
  // cancelled it throws boost::system::system_error with operation_aborted.
  virtual boost::asio::awaitable<void> Sleep(Duration d) = 0;
};

// CLOCK_MONOTONIC.
Clock& MonotonicClock();
// CLOCK_BOOTTIME.
Clock& BootClock();

// The pair every component is given.
struct Clocks {
  Clock* monotonic;
  Clock* boot;
  static Clocks Real() { return {&MonotonicClock(), &BootClock()}; }
};

// Virtual time for tests, bound to the io_context the sleeping tasks run on. Sleeps complete
// only inside Advance, in due order, each seeing Now() equal to its due time; work that a
// woken task schedules runs before the next due time is reached.
class VirtualClock final : public Clock {
 public:
  explicit VirtualClock(boost::asio::io_context& io);
  ~VirtualClock() override;
  VirtualClock(const VirtualClock&) = delete;
  VirtualClock& operator=(const VirtualClock&) = delete;

  Duration Now() const override { return now_; }
  boost::asio::awaitable<void> Sleep(Duration d) override;

  // Moves time forward by d, running the io_context's ready work at each step.
  void Advance(Duration d);
  // Sleeps not yet completed or cancelled.
  std::size_t Pending() const;
  // When the earliest of those is due; none when nothing sleeps.
  std::optional<Duration> NextDue() const;

 private:
  struct Waiter;
  void RunReady();
  boost::asio::io_context& io_;
  Duration now_{std::chrono::hours(1)};
  std::uint64_t seq_ = 0;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

// Runs every handler of io that is ready, including those they make ready, without waiting.
void RunUntilIdle(boost::asio::io_context& io);

}  // namespace corvane::app

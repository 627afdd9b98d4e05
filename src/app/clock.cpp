/*
 * Provides sleeping and time reading on two kernel clocks and on a virtual one. The real clocks
 * suspend the coroutine on an Asio timer or a timerfd. In VirtualClock, Sleep and Advance work
 * together through waiters_: Sleep records a due time and suspends, Advance moves now_ to the
 * earliest due time, wakes that waiter and drains the io_context before it looks for the next. The
 * list has no lock, so these calls must not run at the same time on different threads.
 */
#include "app/clock.h"

#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <limits>

namespace corvane::app {
namespace asio = boost::asio;

namespace {

Duration ReadClock(clockid_t id) {
  timespec ts{};
  ::clock_gettime(id, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

[[noreturn]] void ThrowAborted() {
  throw boost::system::system_error(asio::error::operation_aborted);
}

class MonotonicClockImpl final : public Clock {
 public:
  Duration Now() const override { return ReadClock(CLOCK_MONOTONIC); }
  asio::awaitable<void> Sleep(Duration d) override {
    if (d <= Duration::zero()) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

// A timerfd on CLOCK_BOOTTIME per sleep: its expiry counts the time the machine slept.
class BootClockImpl final : public Clock {
 public:
  Duration Now() const override { return ReadClock(CLOCK_BOOTTIME); }
  asio::awaitable<void> Sleep(Duration d) override {
    if (d <= Duration::zero()) co_return;
    int fd = ::timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0) throw boost::system::system_error(errno, boost::system::system_category());
    // From here the descriptor owns fd and closes it on each way out, including the throw below
    // and a cancelled wait.
    asio::posix::stream_descriptor desc(co_await asio::this_coro::executor, fd);
    itimerspec due{};
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
    due.it_value.tv_sec = secs.count();
    // The nanosecond field must stay below one second, hence the split: 1500 ms becomes 1 s and
    // 500000000 ns. Both fields zero would disarm the timer, which the early return for d <= 0
    // rules out.
    due.it_value.tv_nsec = (d - secs).count();
    if (::timerfd_settime(fd, 0, &due, nullptr) != 0) {
      throw boost::system::system_error(errno, boost::system::system_category());
    }
    co_await desc.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
  }
};

}  // namespace

Clock& MonotonicClock() {
  static MonotonicClockImpl clock;
  return clock;
}

Clock& BootClock() {
  static BootClockImpl clock;
  return clock;
}

// A sleeping task waits on a timer that never expires by itself: Advance fires it by
// cancelling the wait after marking it fired, which tells the two outcomes apart.
struct VirtualClock::Waiter {
  explicit Waiter(const asio::any_io_executor& ex)
      : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  Duration due{};
  // Orders sleeps with the same due time: the one that began first wakes first.
  std::uint64_t seq = 0;
  bool fired = false;
  bool done = false;
};

VirtualClock::VirtualClock(asio::io_context& io) : io_(io) {}
VirtualClock::~VirtualClock() = default;

asio::awaitable<void> VirtualClock::Sleep(Duration d) {
  if (d <= Duration::zero()) co_return;
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  waiter->due = now_ + d;
  waiter->seq = ++seq_;
  waiters_.push_back(waiter);
  boost::system::error_code ec;
  // Advance and a cancelled task both end this wait with operation_aborted, so the error code says
  // nothing and the fired flag decides below.
  co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  waiter->done = true;
  // Removed before the throw, so that a cancelled sleep no longer counts in Pending or NextDue.
  std::erase(waiters_, waiter);
  if (!waiter->fired) ThrowAborted();
}

std::size_t VirtualClock::Pending() const {
  return static_cast<std::size_t>(
      std::count_if(waiters_.begin(), waiters_.end(), [](const auto& w) { return !w->fired; }));
}

std::optional<Duration> VirtualClock::NextDue() const {
  std::optional<Duration> next;
  for (const auto& w : waiters_) {
    if (!w->fired && (!next || w->due < *next)) next = w->due;
  }
  return next;
}

void VirtualClock::RunReady() {
  RunUntilIdle(io_);
}

void VirtualClock::Advance(Duration d) {
  const Duration target = now_ + std::max(d, Duration::zero());
  // Lets tasks that are posted but have not run yet reach their Sleep, so that their due times
  // count from the old now_.
  RunReady();
  for (;;) {
    std::shared_ptr<Waiter> next;
    // Searched afresh in each round, because a woken task may sleep again. With Advance(10 s) and
    // sleeps due after 3 s and 7 s, a task woken at 3 s that sleeps 2 s more is woken at 5 s,
    // before the one at 7 s.
    for (const auto& w : waiters_) {
      if (w->fired || w->due > target) continue;
      if (!next || w->due < next->due || (w->due == next->due && w->seq < next->seq)) next = w;
    }
    if (!next) break;
    now_ = std::max(now_, next->due);
    next->fired = true;
    next->timer.cancel();
    RunReady();
  }
  now_ = target;
  RunReady();
}

void RunUntilIdle(asio::io_context& io) {
  for (;;) {
    // An io_context that ran out of work is stopped, and poll would then return 0 without running
    // handlers posted since.
    if (io.stopped()) io.restart();
    if (io.poll() == 0) break;
  }
}

}  // namespace corvane::app

#include "managed/timer_wait.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "base/context_asio.h"

namespace corvane::managed {

namespace asio = boost::asio;

namespace {

// The coroutine waits on an Asio timer that never expires by itself; the queue's timer ends
// that wait by cancelling it after marking it fired, which tells the two outcomes apart.
struct Wake {
  explicit Wake(asio::any_io_executor ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  bool fired = false;
};

}  // namespace

asio::awaitable<bool> SleepUntil(base::TimerQueue& timers, base::Context ctx, base::MonoTime due) {
  if (ctx.Done()) co_return false;
  if (timers.clock().Now() >= due) co_return true;
  auto ex = co_await asio::this_coro::executor;
  auto wake = std::make_shared<Wake>(ex);
  base::Timer alarm(timers, [wake, ex] {
    asio::post(ex, [wake] {
      wake->fired = true;
      wake->timer.cancel();
    });
  });
  alarm.ResetAt(due);
  base::CancellationBinding cancel_on(ctx, ex);
  boost::system::error_code ec;
  co_await wake->timer.async_wait(asio::bind_cancellation_slot(
      cancel_on.slot(), asio::redirect_error(asio::use_awaitable, ec)));
  alarm.Stop();
  co_return wake->fired;
}

}  // namespace corvane::managed

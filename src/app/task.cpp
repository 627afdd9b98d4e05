/*
 * Runs coroutines as cancellable tasks whose handles share one reference-counted state. Starting a
 * task spawns its body with a completion handler that marks the end, logs a failure and wakes the
 * waiters by cancelling the timers they are parked on. A cancel request travels the other way,
 * through the signal in the same state. Nothing here is locked, so the handles belong on the
 * thread that runs the executor.
 */
#include "app/task.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <vector>

#include "app/clock.h"
#include "base/log.h"

namespace corvane::app {
namespace asio = boost::asio;

struct MainTask::State {
  asio::cancellation_signal signal;
  bool running = true;
  bool cancel_requested = false;
  // Each waiter parks on a timer that never expires by itself; the end cancels them all.
  std::vector<std::weak_ptr<asio::steady_timer>> waiters;
};

MainTask MainTask::Start(const asio::any_io_executor& ex, asio::awaitable<void> body) {
  MainTask task;
  task.state_ = std::make_shared<State>();
  auto state = task.state_;
  // The handler holds its own reference to the state, so the signal outlives the body even when no
  // handle is left. Dropping a handle therefore does not stop the task.
  asio::co_spawn(ex, std::move(body),
                 asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr e) {
                   // Must be cleared before the waiters are woken: Wait reads it to tell the end
                   // of this task from its own cancellation.
                   state->running = false;
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const boost::system::system_error& err) {
                       if (err.code() != asio::error::operation_aborted) {
                         base::log::Error("app.task.failed", {{"err", std::string(err.what())}});
                       }
                     } catch (const std::exception& err) {
                       base::log::Error("app.task.failed", {{"err", std::string(err.what())}});
                     } catch (...) {
                       base::log::Error("app.task.failed", {{"err", "unknown exception"}});
                     }
                   }
                   auto waiters = std::move(state->waiters);
                   for (auto& w : waiters) {
                     // The timer belongs to the waiting coroutine; a waiter that was cancelled
                     // earlier has left an expired entry, which is skipped.
                     if (auto timer = w.lock()) timer->cancel();
                   }
                 }));
  return task;
}

void MainTask::Cancel() const {
  if (!state_ || !state_->running) return;
  // Set before the signal is emitted, so code that the emission runs at once already sees the
  // request.
  state_->cancel_requested = true;
  state_->signal.emit(asio::cancellation_type::terminal);
}

bool MainTask::Running() const {
  return state_ && state_->running;
}
bool MainTask::CancelRequested() const {
  return state_ && state_->cancel_requested;
}

asio::awaitable<void> MainTask::Wait() const {
  // The local copy keeps the state alive across the suspension. The handle must still exist when
  // the awaitable is first resumed, because the body runs only then.
  auto state = state_;
  if (!state || !state->running) co_return;
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                    asio::steady_timer::time_point::max());
  state->waiters.push_back(timer);
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // The timer ends with an error both when the task finishes and when the waiting coroutine is
  // cancelled, so the flag decides, not ec.
  if (state->running) throw boost::system::system_error(asio::error::operation_aborted);
}

asio::awaitable<void> ThrowIfCancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

MainTask StartMinuteTicks(const asio::any_io_executor& ex, Clock* clock,
                          std::function<std::chrono::system_clock::time_point()> now,
                          std::function<bool()> tick) {
  return MainTask::Start(
      ex, [clock, now = std::move(now), tick = std::move(tick)]() -> asio::awaitable<void> {
        for (;;) {
          const auto at = now();
          // At 10:15:42 the next minute is 10:16:00 and the sleep 18 s; at exactly 10:16:00 it is
          // a full minute. Reading the time anew each round keeps delays in tick from adding up.
          const auto next = std::chrono::floor<std::chrono::minutes>(at) + std::chrono::minutes(1);
          co_await clock->Sleep(std::chrono::duration_cast<Duration>(next - at));
          if (!tick()) co_return;
        }
      });
}

}  // namespace corvane::app

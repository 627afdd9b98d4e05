#include "app/auth/refresh_scheduler.h"

#include <utility>

namespace corvane::app::auth {

TokenRefreshScheduler::TokenRefreshScheduler(boost::asio::any_io_executor executor,
                                             Clock& monotonic, WallClock wall_now)
    : executor_(std::move(executor)), monotonic_(monotonic), wall_now_(std::move(wall_now)) {
  if (!wall_now_) wall_now_ = [] { return std::chrono::system_clock::now(); };
}

// The pending task would outlive its owner otherwise and run an action on a gone client.
TokenRefreshScheduler::~TokenRefreshScheduler() {
  Cancel();
}

void TokenRefreshScheduler::Schedule(std::chrono::system_clock::time_point expires_at,
                                     Action action) {
  const Duration delay = std::chrono::duration_cast<Duration>(expires_at - wall_now_()) - kLeadTime;
  Start(delay, std::move(action));
}

void TokenRefreshScheduler::ScheduleRetry(Duration delay, Action action) {
  Start(delay, std::move(action));
}

void TokenRefreshScheduler::Cancel() {
  refresh_task_.Cancel();
  refresh_task_ = MainTask();
}

void TokenRefreshScheduler::Start(Duration delay, Action action) {
  refresh_task_.Cancel();
  // The monotonic clock's sleeps fire at their due time; the tolerance the waits allow (30 s
  // before expiry, a fifth of a retry delay up to 5 s) is room for lateness we do not need.
  refresh_task_ = MainTask::Start(
      executor_,
      [&clock = monotonic_, delay, action = std::move(action)]() -> boost::asio::awaitable<void> {
        if (delay > Duration::zero()) co_await clock.Sleep(delay);
        co_await ThrowIfCancelled();
        co_await action();
      });
}

}  // namespace corvane::app::auth

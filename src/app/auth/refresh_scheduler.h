#pragma once
// The one pending token refresh of the sign-in client: the action runs 300 s before the access
// token expires, or after a retry delay; every new schedule replaces the pending one. Waits
// run on the monotonic clock, which stops while the machine sleeps, so a wait resumes after
// wake where it left off.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>

#include "app/clock.h"
#include "app/task.h"

namespace corvane::app::auth {

class TokenRefreshScheduler {
 public:
  using Action = std::function<boost::asio::awaitable<void>()>;
  using WallClock = std::function<std::chrono::system_clock::time_point()>;
  static constexpr Duration kLeadTime = std::chrono::seconds(300);

  // wall_now reads the time the expiry is measured against (the system clock by default).
  TokenRefreshScheduler(boost::asio::any_io_executor executor, Clock& monotonic,
                        WallClock wall_now = nullptr);
  ~TokenRefreshScheduler();
  TokenRefreshScheduler(const TokenRefreshScheduler&) = delete;
  TokenRefreshScheduler& operator=(const TokenRefreshScheduler&) = delete;

  // Runs action kLeadTime before expires_at; at once when that lies in the past.
  void Schedule(std::chrono::system_clock::time_point expires_at, Action action);
  // Runs action after delay (at once for a delay of 0 or less).
  void ScheduleRetry(Duration delay, Action action);
  void Cancel();
  // The pending or running task; none after Cancel.
  const MainTask& RefreshTask() const { return refresh_task_; }

 private:
  void Start(Duration delay, Action action);
  boost::asio::any_io_executor executor_;
  Clock& monotonic_;
  WallClock wall_now_;
  MainTask refresh_task_;
};

}  // namespace corvane::app::auth

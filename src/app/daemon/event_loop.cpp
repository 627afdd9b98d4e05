/*
 * Runs a reconnect loop as one task and, for every connection, two more beside it: one reads
 * events, the other watches for silence. Start launches the loop, which awaits RunOneConnection,
 * then backs off and tries again until cancelled. The tasks share last_event_at_, through which
 * the reader shows the watchdog it is alive, and connection_task_, through which the watchdog ends
 * a silent reader. The coroutines are static and hold a shared_ptr, so the object outlives them.
 */
#include "app/daemon/event_loop.h"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <random>

namespace corvane::app::daemon {

namespace asio = boost::asio;

namespace {

Duration RandomJitter() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<std::int64_t> pick(0, 499'999'999);
  return std::chrono::nanoseconds(pick(rng));
}

asio::awaitable<bool> Cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

std::shared_ptr<EventStreamLoop> EventStreamLoop::Create(
    asio::any_io_executor ex, const UnixSocketClient& transport, DaemonAppState& app_state,
    DaemonEventHandler& handler, Logger logger, Clock& clock, std::function<Duration()> jitter) {
  // Start calls shared_from_this, which needs a shared_ptr owner; make_shared cannot reach the
  // private constructor.
  return std::shared_ptr<EventStreamLoop>(new EventStreamLoop(
      std::move(ex), transport, app_state, handler, std::move(logger), clock, std::move(jitter)));
}

EventStreamLoop::EventStreamLoop(asio::any_io_executor ex, const UnixSocketClient& transport,
                                 DaemonAppState& app_state, DaemonEventHandler& handler,
                                 Logger logger, Clock& clock, std::function<Duration()> jitter)
    : ex_(std::move(ex)),
      transport_(transport),
      app_state_(app_state),
      handler_(handler),
      logger_(std::move(logger)),
      clock_(clock),
      jitter_(jitter ? std::move(jitter) : RandomJitter) {}

// Without a time nothing is stale, which lets Connection suspend the check; exactly 45 s is still
// fresh.
bool EventStreamLoop::IsSSEStale(std::optional<Duration> last_event_at, Duration now) {
  return last_event_at && now - *last_event_at > kIdleLimit;
}

void EventStreamLoop::Start() {
  sse_task_ = MainTask::Start(ex_, RunLoop(shared_from_this()));
}

void EventStreamLoop::Stop() {
  for (MainTask* task : {&sse_task_, &connection_task_, &watchdog_task_}) {
    if (*task) task->Cancel();
    *task = MainTask();
  }
  connected_ = false;
  reconnect_delay_ = kInitialDelay;
}

asio::awaitable<void> EventStreamLoop::RunLoop(std::shared_ptr<EventStreamLoop> self) {
  for (;;) {
    co_await RunOneConnection(self);
    // Tested before the app state is touched, so a stopped loop does not report the daemon
    // unreachable.
    if (co_await Cancelled()) co_return;
    self->connected_ = false;
    if (self->app_state_.Daemon() != DaemonState::kUnreachable) {
      self->app_state_.SetDaemon(DaemonState::kUnreachable);
    }
    self->app_state_.MarkDaemonUnreachable(kUnreachableGrace);
    const Duration wait = self->reconnect_delay_ + self->jitter_();
    // Doubled only after wait is taken: the bases run 1, 2, 4, 8, 16, 30 s, as 32 is capped, with
    // jitter on top.
    self->reconnect_delay_ = std::min(self->reconnect_delay_ * 2, kMaxDelay);
    self->logger_.Debug("daemon_client.reconnect.retrying",
                        {{"delay_s", Fixed(std::chrono::duration<double>(wait).count(), 1)}});
    co_await self->clock_.Sleep(wait);
  }
}

asio::awaitable<void> EventStreamLoop::RunOneConnection(std::shared_ptr<EventStreamLoop> self) {
  // Counts the attempt itself as activity, so a connection that never delivers an event also
  // expires.
  self->last_event_at_ = self->clock_.Now();
  MainTask watchdog = MainTask::Start(self->ex_, Watchdog(self));
  self->watchdog_task_ = watchdog;
  MainTask connection = MainTask::Start(self->ex_, Connection(self));
  self->connection_task_ = connection;
  co_await connection.Wait();
  watchdog.Cancel();
  // Stop may have replaced the handles during the wait; only those set here are cleared.
  if (self->watchdog_task_ == watchdog) self->watchdog_task_ = MainTask();
  if (self->connection_task_ == connection) self->connection_task_ = MainTask();
}

asio::awaitable<void> EventStreamLoop::Watchdog(std::shared_ptr<EventStreamLoop> self) {
  for (;;) {
    co_await self->clock_.Sleep(kWatchdogPeriod);
    if (IsSSEStale(self->last_event_at_, self->clock_.Now())) {
      self->logger_.Error("daemon_client.sse.expired",
                          {{"reason", "idle_timeout"}, {"action", "reconnect"}});
      if (self->connection_task_) self->connection_task_.Cancel();
      co_return;
    }
  }
}

asio::awaitable<void> EventStreamLoop::Connection(std::shared_ptr<EventStreamLoop> self) {
  std::string error;
  try {
    EventStreamConnection stream = co_await self->transport_.EventStream("/v1/events");
    for (;;) {
      std::optional<SSEEvent> event = co_await stream.Next();
      if (!event) co_return;
      // An event that arrives after cancellation is dropped, or it would set connected_ again
      // after Stop cleared it.
      if (co_await Cancelled()) co_return;
      self->last_event_at_ = self->clock_.Now();
      if (!self->connected_) {
        self->connected_ = true;
        // Reset by an event rather than by connecting, so a daemon that accepts and then drops
        // keeps backing off.
        self->reconnect_delay_ = kInitialDelay;
        if (self->app_state_.Daemon() != DaemonState::kRunning) {
          self->app_state_.SetDaemon(DaemonState::kRunning);
        }
        self->app_state_.MarkDaemonReachable();
        // A slow snapshot is not silence.
        self->last_event_at_.reset();
        co_await self->handler_.FetchAndApplySnapshot();
        self->last_event_at_ = self->clock_.Now();
      }
      self->handler_.HandleSSEEvent(*event);
    }
  } catch (const std::exception& e) {
    // A handler may not contain co_await, so the text is carried out to the cancellation test
    // below, which keeps a cancelled connection from being logged as stopped.
    error = e.what();
  }
  if (co_await Cancelled()) co_return;
  self->logger_.Error("daemon_client.sse.stopped", {{"err", error}});
}

}  // namespace corvane::app::daemon

#pragma once
// Keeps one event stream to the daemon open for the life of the app: reconnects after every
// drop with a doubling back-off (1 s to 30 s, plus up to 0.5 s of jitter), takes a snapshot
// before applying the first event of each connection, and abandons a connection that has
// been silent for more than 45 s (checked every 5 s). Waits run on the given clock, the boot
// clock in the app, so a wait spanning a system sleep is over on wake.
//
//   auto loop = EventStreamLoop::Create(transport, app_state, handler, logger, BootClock());
//   loop->Start();  ...  loop->Stop();

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>

#include "app/clock.h"
#include "app/daemon/records.h"
#include "app/daemon/unix_socket_client.h"
#include "app/log.h"
#include "app/task.h"

namespace corvane::app::daemon {

// What the loop needs of the app's state.
class DaemonAppState {
 public:
  virtual ~DaemonAppState() = default;
  virtual DaemonState Daemon() const = 0;
  virtual void SetDaemon(DaemonState state) = 0;
  virtual void MarkDaemonReachable() = 0;
  // Shows the daemon unreachable unless a connection delivers an event within grace.
  virtual void MarkDaemonUnreachable(Duration grace) = 0;
};

// What the loop hands the events to: the snapshot taken on a connection's first event, and
// the dispatch of every event.
class DaemonEventHandler {
 public:
  virtual ~DaemonEventHandler() = default;
  virtual boost::asio::awaitable<void> FetchAndApplySnapshot() = 0;
  virtual void HandleSSEEvent(const SSEEvent& event) = 0;
};

class EventStreamLoop : public std::enable_shared_from_this<EventStreamLoop> {
 public:
  static constexpr Duration kInitialDelay = std::chrono::seconds(1);
  static constexpr Duration kMaxDelay = std::chrono::seconds(30);
  static constexpr Duration kUnreachableGrace = std::chrono::seconds(3);
  static constexpr Duration kWatchdogPeriod = std::chrono::seconds(5);
  static constexpr Duration kIdleLimit = std::chrono::seconds(45);

  // jitter returns a duration in [0, 0.5 s); random when not given.
  static std::shared_ptr<EventStreamLoop> Create(boost::asio::any_io_executor ex,
                                                 const UnixSocketClient& transport,
                                                 DaemonAppState& app_state,
                                                 DaemonEventHandler& handler, Logger logger,
                                                 Clock& clock,
                                                 std::function<Duration()> jitter = nullptr);

  // Starts the loop; call once.
  void Start();
  // Cancels the loop, the connection and the watchdog; leaves the app state alone.
  void Stop();

  bool Connected() const { return connected_; }
  Duration ReconnectDelay() const { return reconnect_delay_; }

  // True when last_event_at is known and more than 45 s before now.
  static bool IsSSEStale(std::optional<Duration> last_event_at, Duration now);

 private:
  EventStreamLoop(boost::asio::any_io_executor ex, const UnixSocketClient& transport,
                  DaemonAppState& app_state, DaemonEventHandler& handler, Logger logger,
                  Clock& clock, std::function<Duration()> jitter);
  static boost::asio::awaitable<void> RunLoop(std::shared_ptr<EventStreamLoop> self);
  static boost::asio::awaitable<void> RunOneConnection(std::shared_ptr<EventStreamLoop> self);
  static boost::asio::awaitable<void> Watchdog(std::shared_ptr<EventStreamLoop> self);
  static boost::asio::awaitable<void> Connection(std::shared_ptr<EventStreamLoop> self);

  boost::asio::any_io_executor ex_;
  const UnixSocketClient& transport_;
  DaemonAppState& app_state_;
  DaemonEventHandler& handler_;
  Logger logger_;
  Clock& clock_;
  std::function<Duration()> jitter_;

  MainTask sse_task_;
  MainTask connection_task_;
  MainTask watchdog_task_;
  std::optional<Duration> last_event_at_;
  Duration reconnect_delay_ = kInitialDelay;
  bool connected_ = false;
};

}  // namespace corvane::app::daemon

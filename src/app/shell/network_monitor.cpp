/*
 * Reduces the kernel's network notices to one yes-or-no answer and hands it to the application
 * state and, in some cases, to the daemon. NetlinkPathSource waits on a descriptor, reads
 * interfaces and default routes again after a wake-up, and reports through a callback that leads
 * to NetworkMonitor::HandlePath. Pending handlers hold weak pointers, so one that runs after the
 * source was stopped or the monitor released does nothing.
 */
#include "app/shell/network_monitor.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <optional>

#include "app/state/app_state.h"
#include "app/task.h"
#include "logvalue/logvalue.h"

namespace corvane::app::shell {
namespace {

namespace asio = boost::asio;

class NetlinkPathSource final : public PathSource {
 public:
  NetlinkPathSource(asio::any_io_executor ex, Logger log) : ex_(ex), log_(std::move(log)) {}
  ~NetlinkPathSource() override { Stop(); }

  base::Error Start(std::function<void(bool)> on_path) override {
    // Listening first, so that nothing changes unheard between the first read and the watch.
    auto listener = netlink::ChangeListener::Open();
    if (!listener) return listener.error();
    // The stream descriptor closes the number it is given, while the listener goes on using its
    // own for Drain. Both numbers refer to the same socket, so waiting on the duplicate tells when
    // the listener has something to read.
    const int fd = ::dup((*listener)->Fd());
    if (fd < 0) return base::Error::FromErrno(errno);
    state_ = std::make_shared<State>(ex_, fd);
    state_->listener = std::move(*listener);
    state_->on_path = std::move(on_path);
    state_->log = log_;
    // Posted, so that on_path is not called from inside Start. If Stop comes first, the weak
    // pointer is empty and this report is dropped.
    asio::post(ex_, [weak = std::weak_ptr<State>(state_)] {
      if (auto s = weak.lock()) s->Report();
    });
    State::Wait(state_);
    return {};
  }

  void Stop() override {
    // Closing cancels the pending wait, whose handler then returns. A second Stop, such as the
    // destructor's, finds state_ empty.
    if (state_) state_->descriptor.close();
    state_.reset();
  }

 private:
  // Held by a shared pointer apart from the source, so that a running handler keeps it alive even
  // when on_path calls Stop and the source lets go of it.
  struct State {
    State(asio::any_io_executor ex, int fd) : descriptor(ex, fd) {}
    // One wait covers one wake-up, so the handler arms the next itself; an error ends the chain.
    static void Wait(const std::shared_ptr<State>& self) {
      self->descriptor.async_wait(
          asio::posix::stream_descriptor::wait_read,
          [weak = std::weak_ptr<State>(self)](const boost::system::error_code& ec) {
            auto s = weak.lock();
            if (!s || ec) return;
            // One path for everything that arrived together.
            if (s->listener->Drain()) s->Report();
            // Report may have led to Stop, which closes the descriptor, so it is checked before
            // waiting again.
            if (s->descriptor.is_open()) Wait(s);
          });
    }
    void Report() {
      // A failed read reports nothing: the last known availability stands instead of turning into
      // false.
      auto available = Read();
      if (available && on_path) on_path(*available);
    }
    std::optional<bool> Read() {
      auto interfaces = netlink::ListInterfaces();
      if (!interfaces) {
        log.Debug("network_monitor.read_failed",
                  {{"err", logvalue::LogValue(interfaces.error().Message())}});
        return std::nullopt;
      }
      // Both families share one list, and repeats do no harm because it is only searched:
      // interface 2 with an IPv4 and an IPv6 default route gives 2 twice. If either family cannot
      // be read the whole reading is dropped, since half of the routes could give a wrong no.
      std::vector<int> defaults;
      for (int family : {AF_INET, AF_INET6}) {
        auto found = netlink::DefaultRouteInterfaces(family);
        if (!found) {
          log.Debug("network_monitor.read_failed",
                    {{"err", logvalue::LogValue(found.error().Message())}});
          return std::nullopt;
        }
        defaults.insert(defaults.end(), found->begin(), found->end());
      }
      return PathSatisfied(*interfaces, defaults);
    }
    asio::posix::stream_descriptor descriptor;
    std::unique_ptr<netlink::ChangeListener> listener;
    std::function<void(bool)> on_path;
    Logger log;
  };

  asio::any_io_executor ex_;
  Logger log_;
  std::shared_ptr<State> state_;
};

}  // namespace

// The lists are matched by interface index. With interface 2 up and running, default routes {2}
// give true; an empty list gives false, and so does {3} when 3 is down.
bool PathSatisfied(const std::vector<netlink::Interface>& interfaces,
                   const std::vector<int>& default_route_interfaces) {
  return std::any_of(interfaces.begin(), interfaces.end(), [&](const netlink::Interface& i) {
    return i.up && i.running && !i.loopback &&
           std::find(default_route_interfaces.begin(), default_route_interfaces.end(), i.index) !=
               default_route_interfaces.end();
  });
}

std::unique_ptr<PathSource> NewNetlinkPathSource(asio::any_io_executor ex, Logger log) {
  return std::make_unique<NetlinkPathSource>(ex, std::move(log));
}

std::shared_ptr<NetworkMonitor> NetworkMonitor::Create(asio::any_io_executor ex,
                                                       std::weak_ptr<state::AppState> app,
                                                       Logger log,
                                                       std::unique_ptr<PathSource> source) {
  return std::shared_ptr<NetworkMonitor>(
      new NetworkMonitor(ex, std::move(app), std::move(log), std::move(source)));
}

NetworkMonitor::NetworkMonitor(asio::any_io_executor ex, std::weak_ptr<state::AppState> app,
                               Logger log, std::unique_ptr<PathSource> source)
    : ex_(ex), app_(std::move(app)), log_(std::move(log)), source_(std::move(source)) {}

void NetworkMonitor::Start() {
  if (started_) return;
  // Set before the source is tried, so a start that failed is not repeated by a later call.
  started_ = true;
  if (!source_) return;
  // The source calls back on the main loop; a path that comes after the monitor is gone is
  // dropped.
  base::Error err = source_->Start([weak = weak_from_this()](bool available) {
    if (auto self = weak.lock()) self->HandlePath(available);
  });
  if (err) {
    log_.Warn("network_monitor.unavailable", {{"err", logvalue::LogValue(err.Message())}});
    return;
  }
  log_.Debug("network_monitor.started");
}

void NetworkMonitor::Stop() {
  if (source_) source_->Stop();
  log_.Debug("network_monitor.stopped");
}

void NetworkMonitor::HandlePath(bool available) {
  auto app = app_.lock();
  if (!app) return;
  app->is_network_available.Set(available);
  log_.Debug("network_monitor.path.changed", {{"available", available}});
  // The old value is taken before the flag is set, so the first path never notifies. With the
  // daemon running, the paths true, true notify on the second; false, true also notify on the
  // second, because an unusable path counts as the first; true, false, true notify on the third
  // only.
  const bool seen_before = seen_first_path_;
  seen_first_path_ = true;
  if (!available || !seen_before || app->daemon.Peek() != models::DaemonState::kRunning) return;
  // Each usable path after the first gets its own notice; the client logs its own failure.
  log_.Debug("network_monitor.daemon_notified");
  MainTask::Start(ex_, [client = app->SharedDaemonClient()]() -> asio::awaitable<void> {
    co_await client->NotifyNetworkChanged();
  });
}

}  // namespace corvane::app::shell

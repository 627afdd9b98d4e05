// The exit-network group of the state: loading the daemon's status (one refresh at a time,
// which later callers join), the member's selection, the bookkeeping of the exit part of the
// settings pushed to the tunnel, and what the views show of it. Every result is checked
// against the account generation after each wait: nothing of a previous account lands.

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "app/daemon/daemon_client.h"
#include "app/state/app_state.h"

namespace corvane::app::state {

namespace {
namespace asio = boost::asio;
using DisplayState = ExitNetworkStatus::DisplayState;

class DaemonExitNetworks final : public ExitNetworkDaemon {
 public:
  explicit DaemonExitNetworks(std::shared_ptr<daemon::DaemonClient> client)
      : client_(std::move(client)) {}
  asio::awaitable<ExitNetworkStatus> FetchExitNetworks() override {
    auto client = client_;
    co_return co_await client->FetchExitNetworks();
  }
  asio::awaitable<void> SelectExitNetwork(std::string network_id) override {
    auto client = client_;
    co_await client->SelectExitNetwork(std::move(network_id));
  }

 private:
  std::shared_ptr<daemon::DaemonClient> client_;
};

bool IsCancellation(const std::exception& e) {
  auto* s = dynamic_cast<const boost::system::system_error*>(&e);
  return s != nullptr && s->code() == asio::error::operation_aborted;
}

}  // namespace

std::shared_ptr<ExitNetworkDaemon> ExitNetworksOf(std::shared_ptr<daemon::DaemonClient> client) {
  return std::make_shared<DaemonExitNetworks>(std::move(client));
}

std::chrono::system_clock::time_point AppState::WallNow() const {
  return wall_clock_();
}

asio::awaitable<void> AppState::LoadExitNetworks(std::uint64_t g) {
  auto self = shared_from_this();
  auto source = exit_networks_;
  std::optional<ExitNetworkStatus> status;
  std::string failure;
  try {
    status = co_await source->FetchExitNetworks();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // A result or failure of an earlier account is dropped without a word.
  if (exit_network_account_generation.Peek() != g) co_return;
  if (status) {
    ApplyExitNetworkStatus(std::move(*status));
  } else {
    exit_logger_.Error("exit_network.load_failed", {{"err", failure}});
    exit_networks_load_failed.Set(true);
  }
}

asio::awaitable<void> AppState::RefreshExitNetworks() {
  // Callers join the refresh under way.
  if (const MainTask running = exit_network_refresh.Peek(); running && running.Running()) {
    co_await running.Wait();
    co_return;
  }
  if (!account.Peek().IsAuthenticated() || exit_network_switching_id.Peek()) co_return;
  const std::uint64_t g = exit_network_account_generation.Peek();
  auto self = shared_from_this();
  auto slot = std::make_shared<MainTask>();
  auto ex = ex_;
  MainTask task = MainTask::Start(ex_, [self, g, slot, ex]() -> asio::awaitable<void> {
    // A task started from a task runs at once: let the caller keep the handle first.
    co_await asio::post(ex, asio::use_awaitable);
    co_await self->LoadExitNetworks(g);
    // After an account change the reset has cleared (and cancelled) it already.
    if (self->exit_network_account_generation.Peek() == g &&
        self->exit_network_refresh.Peek() == *slot) {
      self->exit_network_refresh.Set(MainTask());
    }
  });
  *slot = task;
  exit_network_refresh.Set(task);
  co_await task.Wait();
}

void AppState::ApplyExitNetworkStatus(ExitNetworkStatus status) {
  if (!account.Peek().IsAuthenticated()) return;
  if (!(status == exit_network_status.Peek())) exit_network_switch_failed.Set(false);
  exit_networks_load_failed.Set(false);
  const bool inactive = status.GetDisplayState() == DisplayState::kInactive;
  exit_network_status.Set(std::move(status));
  if (inactive) {
    exit_network_apply_pending.Set(false);
    exit_network_apply_error.Set(std::nullopt);
    applied_exit_settings.Set(std::nullopt);
  }
}

asio::awaitable<void> AppState::SelectExitNetwork(std::string network_id) {
  if (!account.Peek().IsAuthenticated() || account_switch.Peek() ||
      exit_network_switching_id.Peek()) {
    co_return;
  }
  auto self = shared_from_this();
  const std::uint64_t g = exit_network_account_generation.Peek();
  exit_network_switching_id.Set(network_id);
  exit_network_switch_failed.Set(false);
  auto current = [this, g] { return exit_network_account_generation.Peek() == g; };
  bool cancelled = false;
  if (const MainTask running = exit_network_refresh.Peek(); running && running.Running()) {
    try {
      co_await running.Wait();
    } catch (const std::exception&) {
      cancelled = true;  // only our wait ends; the refresh goes on
    }
  }
  if (current() && !cancelled) {
    auto source = exit_networks_;
    std::optional<std::string> refused;
    try {
      co_await source->SelectExitNetwork(network_id);
    } catch (const std::exception& e) {
      if (IsCancellation(e)) {
        cancelled = true;
      } else {
        refused = e.what();
      }
    }
    if (refused && current()) {
      exit_logger_.Error("exit_network.switch_failed", {{"err", *refused}});
      exit_network_switch_failed.Set(true);
    } else if (!refused && !cancelled && current()) {
      co_await LoadExitNetworks(g);
    }
  }
  if (current()) exit_network_switching_id.Set(std::nullopt);
}

void AppState::BeginExitNetworkApplication(tunnelsettings::TunnelSettings settings) {
  ++exit_network_applications_;
  const bool usable =
      account.Peek().IsAuthenticated() && settings.exit && settings.ExitRoutePlan(WallNow());
  if (!usable) {
    exit_network_apply_pending.Set(false);
    exit_network_apply_error.Set(std::nullopt);
    applied_exit_settings.Set(std::nullopt);
    return;
  }
  // The tunnel already runs with this very exit.
  if (applied_exit_settings.Peek() == settings.exit) return;
  exit_network_apply_pending.Set(true);
  exit_network_apply_error.Set(std::nullopt);
}

void AppState::CompleteExitNetworkApplication(const tunnelsettings::TunnelSettings& settings,
                                              std::optional<std::string> error) {
  ++exit_network_applications_;
  const bool usable =
      account.Peek().IsAuthenticated() && settings.exit && settings.ExitRoutePlan(WallNow());
  exit_network_apply_pending.Set(false);
  if (!usable) {
    exit_network_apply_error.Set(std::nullopt);
    applied_exit_settings.Set(std::nullopt);
  } else if (error) {
    exit_network_apply_error.Set(std::move(error));
    applied_exit_settings.Set(std::nullopt);
  } else {
    exit_network_apply_error.Set(std::nullopt);
    applied_exit_settings.Set(settings.exit);
  }
}

ExitNetworkStatus::DisplayState AppState::ExitNetworkDisplayState() const {
  if (exit_network_apply_pending.Get()) return DisplayState::kUnavailable;
  if (exit_network_apply_error.Get()) return DisplayState::kUnavailable;
  const ExitNetworkStatus& status = exit_network_status.Get();
  if (daemon.Get() != DaemonState::kRunning && !status.requested_network_id.empty()) {
    return DisplayState::kUnavailable;
  }
  return status.GetDisplayState();
}

std::string AppState::ExitNetworkName(const std::string& network_id) const {
  if (network_id.empty()) return "Direct";
  for (const auto& n : exit_network_status.Get().available) {
    if (n.id == network_id) return n.name;
  }
  return "Exit network";
}

ExitNetworkFact AppState::GetExitNetworkFact() const {
  if (const auto& switching = exit_network_switching_id.Get()) {
    return {ExitNetworkName(*switching), false, true};
  }
  const std::string& requested = exit_network_status.Get().requested_network_id;
  if (requested.empty()) return {"Direct", false, false};
  if (exit_network_apply_pending.Get()) return {ExitNetworkName(requested), false, true};
  const DisplayState state = ExitNetworkDisplayState();
  if (state == DisplayState::kUnavailable) return {"Unavailable", true, false};
  return {ExitNetworkName(requested), false, state == DisplayState::kInactive};
}

std::optional<std::string> AppState::ExitNetworkNodeName() const {
  const auto& effective = exit_network_status.Get().effective;
  if (!effective) return std::nullopt;
  for (const auto& d : device_nodes.Get()) {
    if (d.node_id == effective->node_device_id) return models::ShortHostname(d.DisplayName());
  }
  // The device list names devices by key, the exit by device id: the daemon's own name of the
  // serving device stands in.
  if (effective->node_hostname && !effective->node_hostname->empty()) {
    return models::ShortHostname(*effective->node_hostname);
  }
  return std::nullopt;
}

bool AppState::ExitNetworksLoading() const {
  // The refresh clears its handle as it ends (or the account reset does).
  return static_cast<bool>(exit_network_refresh.Get());
}

}  // namespace corvane::app::state

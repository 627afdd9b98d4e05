#pragma once
// The application's client of the daemon's local API: one method per route over a
// UnixSocketClient, replies decoded strictly into the daemon records. Runs on the main loop.
// Operations fail with the transport's, encoder's or decoder's error unchanged; none retries
// or interprets a status (callers look at HTTPStatusError's status_code and code).
//
// The app's client (Create) also keeps the event stream open, dispatches its events and
// refreshes the app's state from the daemon's snapshot and lists. Those refreshes never
// throw: a failure is logged, the previous data stays, and a list's load-failed flag is
// raised only while that list has never loaded.
//
//   auto client = DaemonClient::Create(io.get_executor(), app_state_weak);
//   client->Start();   // event stream with reconnect and watchdog
//   ...
//   client->Stop();

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/daemon/app_state.h"
#include "app/daemon/event_loop.h"
#include "app/daemon/records.h"
#include "app/daemon/unix_socket_client.h"
#include "app/log.h"

namespace corvane::app::daemon {

// The sign-in client's two roles of the daemon client.
class ManagedEnrollService {
 public:
  virtual ~ManagedEnrollService() = default;
  virtual boost::asio::awaitable<void> EnrollManaged(std::string access_token,
                                                     std::string controlplane_url) = 0;
};

class ManagedSignOutService {
 public:
  virtual ~ManagedSignOutService() = default;
  virtual boost::asio::awaitable<void> LogoutManaged() = 0;
  // Never fails.
  virtual boost::asio::awaitable<void> RefreshSignedOutNetworkSettings() = 0;
};

class DaemonClient : public ManagedEnrollService,
                     public ManagedSignOutService,
                     public DaemonEventHandler,
                     public std::enable_shared_from_this<DaemonClient> {
 public:
  // The routes only. socket_path empty: DefaultSocketPath(). logger: category "Daemon".
  explicit DaemonClient(std::string socket_path = {}, Logger logger = {},
                        Clock& clock = MonotonicClock());
  // The app's client: results go to app_state (held weakly; every step is skipped once it is
  // gone), background steps start on ex and hold the client alive while they run. Requests
  // time out on clocks.monotonic; the event stream's waits run on clocks.boot.
  static std::shared_ptr<DaemonClient> Create(boost::asio::any_io_executor ex,
                                              std::weak_ptr<DaemonClientAppState> app_state,
                                              std::string socket_path = {}, Logger logger = {},
                                              Clocks clocks = Clocks::Real());
  ~DaemonClient() override;
  void SetAppState(std::weak_ptr<DaemonClientAppState> app_state) {
    app_state_ = std::move(app_state);
  }

  // <home>/.local/share/net.corvane.Corvane/daemon.sock, the folder the daemon and the tunnel
  // host share; the folder is created (0700) when missing, and a failure to create it is left
  // to the connect to report.
  static std::string DefaultSocketPath();

  const UnixSocketClient& transport() const { return transport_; }

  boost::asio::awaitable<DaemonStateResponse> FetchState();
  boost::asio::awaitable<void> SwitchProfile(std::string id);
  boost::asio::awaitable<ExitNetworkStatus> FetchExitNetworks();
  boost::asio::awaitable<void> SelectExitNetwork(std::string network_id);
  boost::asio::awaitable<void> EnrollManaged(std::string access_token,
                                             std::string controlplane_url) override;
  boost::asio::awaitable<void> LogoutManaged() override;
  // Never fails: a failure is logged at debug level and dropped.
  boost::asio::awaitable<void> NotifyNetworkChanged();
  // The reply re-serialised with sorted keys, one member per line; fails when it is not a JSON
  // object or array. 60 s deadline.
  boost::asio::awaitable<std::string> FeedbackDiagnostics();
  boost::asio::awaitable<void> SendFeedback(std::string message, bool include_diagnostics);
  boost::asio::awaitable<std::vector<NetCheckResult>> Netcheck();
  boost::asio::awaitable<PingReport> PingDevice(std::string node_id, std::int64_t count);
  boost::asio::awaitable<SSHConfigStatus> FetchSSHConfig();
  boost::asio::awaitable<SSHConfigStatus> SetSSHAutosync(bool autosync);
  boost::asio::awaitable<KubeConfigStatus> FetchKubeConfig();
  boost::asio::awaitable<KubeConfigStatus> SetKubeAutosync(bool autosync, std::string path);
  boost::asio::awaitable<KubeSyncResult> SyncKubeconfig(std::string resource_id, std::string path);
  boost::asio::awaitable<std::vector<models::AccountProfile>> FetchProfiles();

  // The event stream: Start once (a second Start while running does nothing); Stop cancels
  // the loop, its connection and its watchdog and leaves the app's state alone.
  void Start();
  void Stop();
  const EventStreamLoop* EventLoop() const { return loop_.get(); }

  // One event, applied at once; work that must wait is started as tasks of its own.
  void HandleSSEEvent(const SSEEvent& event) override;

  // Profiles, state, devices and resources, exit networks, traffic, then an automatic
  // connection or the adoption of a running tunnel. Stops after the profiles when the state
  // cannot be read.
  boost::asio::awaitable<void> FetchAndApplySnapshot() override;
  boost::asio::awaitable<void> RefreshOnLogin();
  void ForgetTunnelSnapshot();
  // State and connection only; true when a state record was read and applied. One at a time:
  // a call while one runs returns false at once.
  boost::asio::awaitable<bool> RefreshConnectionSnapshot();
  boost::asio::awaitable<void> RefreshDevicesSnapshot();
  // Devices and resources for their pages; one at a time.
  boost::asio::awaitable<void> RefreshLists();
  boost::asio::awaitable<void> RefreshProfiles();
  // One at a time each.
  boost::asio::awaitable<void> FetchConnections();
  boost::asio::awaitable<void> FetchAppTraffic();
  boost::asio::awaitable<void> RefreshSignedOutNetworkSettings() override;

  // Connected, idle and disconnected: a daemon reading may replace them.
  static bool IsSteady(const models::ConnectionState& state);

  const std::optional<std::string>& CachedVpnAddress() const { return cached_vpn_address_; }
  const std::optional<tunnelsettings::TunnelSettings>& CachedTunnelSettings() const {
    return cached_tunnel_settings_;
  }

 private:
  class LoopAppState;
  struct ListOutcome;

  std::shared_ptr<DaemonClientAppState> AppState() const { return app_state_.lock(); }
  bool SignedIn() const;
  void ApplyDaemonHealth(const DaemonStateResponse& state);
  void ApplyConnection(const DaemonConnectionDTO& connection);
  // Starts body as a task of its own when the client is owned by a shared_ptr and has an
  // executor; the task is neither kept nor awaited.
  enum class Step {
    kFetchAppTraffic,
    kRefreshDevices,
    kRefreshExitNetworks,
    kRefreshConnection,
    kRefreshConnectionThenAutoConnect,
    kRefreshSignedOut,
    kApplyTunnelSettings,
    kAdoptRunningSession,
    kReconcileDNSOnly,
  };
  // Starts one step as a task of its own, neither kept nor awaited, holding the client alive;
  // nothing when the client has no executor or is not owned by a shared_ptr.
  void Detach(Step step, std::optional<tunnelsettings::TunnelSettings> settings = std::nullopt,
              std::string address = {});
  static boost::asio::awaitable<void> RunStep(
      std::shared_ptr<DaemonClient> self, Step step,
      std::optional<tunnelsettings::TunnelSettings> settings, std::string address);
  void ApplyDaemonStateEvent(const SSEDaemonStatePayload& payload);
  void ApplyNetworkSettingsEvent(const tunnelsettings::TunnelSettings& settings);

  static boost::asio::awaitable<void> FetchDevicesInto(std::shared_ptr<DaemonClient> self,
                                                       std::shared_ptr<ListOutcome> out);
  static boost::asio::awaitable<void> FetchResourcesInto(std::shared_ptr<DaemonClient> self,
                                                         std::shared_ptr<ListOutcome> out);
  // Starts the devices and resources requests in parallel and waits for both.
  boost::asio::awaitable<std::shared_ptr<ListOutcome>> FetchDevicesAndResources();

  boost::asio::any_io_executor ex_;
  UnixSocketClient transport_;
  Logger logger_;
  Clock* loop_clock_ = nullptr;
  std::weak_ptr<DaemonClientAppState> app_state_;
  std::shared_ptr<LoopAppState> loop_app_state_;
  std::shared_ptr<EventStreamLoop> loop_;
  std::optional<std::string> cached_vpn_address_;
  std::optional<tunnelsettings::TunnelSettings> cached_tunnel_settings_;
  bool list_refresh_in_flight_ = false;
  // List events applied so far: a list whose request was under way when one came in may be
  // older than the event, and every later change comes as an event of its own.
  std::uint64_t devices_events_ = 0;
  std::uint64_t resources_events_ = 0;
  bool connection_snapshot_in_flight_ = false;
  bool app_traffic_fetch_in_flight_ = false;
  bool connections_fetch_in_flight_ = false;
};

// Pretty-printed JSON with object keys in ascending order, two spaces per level.
std::string PrettySorted(const boost::json::value& v);

}  // namespace corvane::app::daemon

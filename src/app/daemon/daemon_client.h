#pragma once
// The application's client of the daemon's local API: one method per route over a
// UnixSocketClient, replies decoded strictly into the daemon records. Runs on the main loop.
// Operations fail with the transport's, encoder's or decoder's error unchanged; none retries
// or interprets a status (callers look at HTTPStatusError's status_code and code).

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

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
};

class DaemonClient : public ManagedEnrollService, public ManagedSignOutService {
 public:
  // socket_path empty: DefaultSocketPath(). logger: category "Daemon".
  explicit DaemonClient(std::string socket_path = {}, Logger logger = {},
                        Clock& clock = MonotonicClock());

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

 private:
  UnixSocketClient transport_;
  Logger logger_;
};

// Pretty-printed JSON with object keys in ascending order, two spaces per level.
std::string PrettySorted(const boost::json::value& v);

}  // namespace corvane::app::daemon

#pragma once
// The services the app's state owns, as the state sees them: the sign-in client, the VPN
// service, the network monitor, the transparent-proxy and system-extension services and the
// console client. The program builds the real ones (the VPN, transparent-proxy and
// system-extension services over the tunnel host: src/app/vpn/); the stand-ins of fakes.h
// serve the unit tests and the services whose subsystems are still to come.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/daemon/daemon_client.h"
#include "app/models/account.h"
#include "app/task.h"
#include "base/error.h"
#include "tunnelsettings/tunnel_settings.h"

namespace corvane::app::state {

class AppState;

class AuthClient {
 public:
  virtual ~AuthClient() = default;
  virtual void SetEnrollService(std::shared_ptr<daemon::ManagedEnrollService> service) = 0;
  virtual void SetSignOutService(std::shared_ptr<daemon::ManagedSignOutService> service) = 0;
  // The active subject's access token while it has not expired.
  virtual std::optional<std::string> CurrentAccessToken() const = 0;
  virtual void StartLogin() = 0;
  virtual void StartLoginRequiringMFA() = 0;
  virtual void StartAddingAccount() = 0;
  // A sign-in that renews the signed-in account's tokens for a resource, without signing out.
  virtual void StartResourceReauthentication(bool require_mfa) = 0;
  // Cancels only a resource re-authentication that waits for the browser.
  virtual void CancelResourceReauthentication() = 0;
  virtual void CancelLogin() = 0;
  // Restores the active subject's saved session from the keyring and enrols it.
  virtual boost::asio::awaitable<void> LoadSavedSession() = 0;
  // The subject whose saved tokens are used.
  virtual std::optional<std::string> ActiveSubject() const = 0;
  virtual void SetActiveSubject(std::optional<std::string> subject) = 0;
  // The daemon logout of the latest sign-out (an empty handle before the first).
  virtual MainTask SignOutTask() const = 0;
  // Makes the profile's account the active one and restores its saved session.
  virtual boost::asio::awaitable<void> ActivateAccount(models::AccountProfile profile) = 0;
  virtual bool AddingAccount() const = 0;
  virtual bool PreserveAccountDuringLogin() const = 0;
  virtual bool EnrollInFlight() const = 0;
  virtual bool SignOutInFlight() const = 0;
  // Signs the active account out; never fails.
  virtual void SignOut() = 0;
  virtual boost::asio::awaitable<void> RefreshAfterTenantRestored() = 0;
};

enum class SecureDNSRuntimeState { kActive, kNotConnected, kDaemonUnavailable, kSettingsPending };

class VPNManager {
 public:
  virtual ~VPNManager() = default;
  virtual boost::asio::awaitable<void> Connect(
      std::string vpn_address, std::optional<tunnelsettings::TunnelSettings> settings,
      bool dns_only) = 0;
  virtual void Disconnect() = 0;
  virtual boost::asio::awaitable<void> DisconnectAndWait() = 0;
  // On-demand off, tunnel settings removed from the configuration, tunnel stopped.
  virtual boost::asio::awaitable<void> EnforceDisconnectedNoOnDemand() = 0;
  virtual boost::asio::awaitable<void> ApplyTunnelSettings(
      tunnelsettings::TunnelSettings settings) = 0;
  virtual boost::asio::awaitable<void> AdoptRunningSessionOrSyncAddress(
      std::string address, std::optional<tunnelsettings::TunnelSettings> settings) = 0;
  virtual SecureDNSRuntimeState GetSecureDNSRuntimeState() const = 0;
  // The packet-tunnel configuration: whether it is installed (once the first load has
  // ended), installing it (saved, enabled and named), and whether it is installed after
  // reading the saved ones again.
  virtual boost::asio::awaitable<bool> HasInstalledProfile() = 0;
  virtual boost::asio::awaitable<base::Error> InstallProfile() = 0;
  virtual boost::asio::awaitable<bool> ReloadInstalledProfile() = 0;
};

class NetworkMonitor {
 public:
  virtual ~NetworkMonitor() = default;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

class TransparentProxyManager {
 public:
  virtual ~TransparentProxyManager() = default;
  virtual void SyncWithConnection(bool is_connected) = 0;
};

class SystemExtensionManager {
 public:
  virtual ~SystemExtensionManager() = default;
  // Asks for the tunnel host's activation: the state goes to activating, then to what the
  // answer says.
  virtual void Activate() = 0;
  // Checks the host without changing anything; the state follows what is found.
  virtual void RefreshState() = 0;
};

// The console service's view of the signed-in member: the tenants it may act in.
struct TenantContext {
  std::string tenant_id;
  std::optional<std::string> tenant_slug;
  std::string tenant_name;
  std::string workspace_kind;
  std::optional<std::string> plan;
  bool IsAdmin() const { return workspace_kind == "tenant-admin"; }
  friend bool operator==(const TenantContext&, const TenantContext&) = default;
};

struct AccountAccess {
  std::optional<std::string> active_tenant_id;
  std::vector<TenantContext> contexts;
  std::optional<TenantContext> ActiveContext() const;
};

// What the console made of an access request.
struct AccessRequestOutcome {
  std::optional<std::string> status;
  std::optional<bool> auto_approved;
  bool IsAutoApproved() const { return status == "approved" && auto_approved == true; }
  friend bool operator==(const AccessRequestOutcome&, const AccessRequestOutcome&) = default;
};

// Why the console did not give what was asked; what() names the case with its values
// ("http(status: 403)", "notSignedIn"). The HTTPS client's own errors (no network, the time
// limit, a reply too large) are not this: they reach the caller as they are.
class ConsoleFailure : public std::runtime_error {
 public:
  enum class Kind { kHttp, kRejected, kNotSignedIn, kMalformedResponse };
  // A refusal without a usable error body.
  static ConsoleFailure Http(int status);
  // A refusal whose error body carries a message (the code may be empty).
  static ConsoleFailure Rejected(std::string code, std::string message);
  // No access token, or no tenant to send to: nothing was sent.
  static ConsoleFailure NotSignedIn();
  static ConsoleFailure MalformedResponse();

  Kind kind() const { return kind_; }
  int status() const { return status_; }
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  friend bool operator==(const ConsoleFailure& a, const ConsoleFailure& b) {
    return a.kind_ == b.kind_ && a.status_ == b.status_ && a.code_ == b.code_ &&
           a.message_ == b.message_;
  }

 private:
  ConsoleFailure(Kind kind, int status, std::string code, std::string message);
  Kind kind_;
  int status_ = 0;
  std::string code_;
  std::string message_;
};

class ConsoleAPIClient {
 public:
  using Failure = ConsoleFailure;
  virtual ~ConsoleAPIClient() = default;
  // GET /api/v1/iam/principals with the member's token.
  virtual boost::asio::awaitable<AccountAccess> FetchAccountAccess() = 0;
  // Files a request for access to a resource with the member's reason and, when given, the
  // duration it asks for.
  virtual boost::asio::awaitable<AccessRequestOutcome> CreateAccessRequest(
      std::string tenant_id, std::string resource_id, std::string message,
      std::optional<std::string> duration) = 0;
};

// How the state builds its services. Each factory gets what the service may keep of the
// state: a weak reference, a plain pointer (the extension service, which the state outlives)
// or nothing.
struct ServiceFactory {
  std::function<std::shared_ptr<AuthClient>(std::weak_ptr<AppState>)> auth_client;
  std::function<std::shared_ptr<NetworkMonitor>(std::weak_ptr<AppState>)> network_monitor;
  // no_saved_configs: the loader of saved tunnel configurations finds none.
  std::function<std::shared_ptr<VPNManager>(std::weak_ptr<AppState>, bool no_saved_configs)>
      vpn_manager;
  std::function<std::shared_ptr<TransparentProxyManager>()> transparent_proxy_manager;
  std::function<std::shared_ptr<SystemExtensionManager>(AppState*)> system_extension_manager;
  // Registers fn for every change of the saved tunnel configurations; it lasts as long as
  // the returned handle. None: nothing tells of changes.
  std::function<std::shared_ptr<void>(std::function<void()> fn)> observe_vpn_configurations;
  std::function<std::shared_ptr<ConsoleAPIClient>(
      std::string base_url, std::function<std::optional<std::string>()> access_token)>
      console_api;
};

}  // namespace corvane::app::state

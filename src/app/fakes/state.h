#pragma once
// Stand-ins for the services the state owns, for unit tests and the gallery's pictures. Each
// records its calls in order ("SignOut", "EnforceDisconnectedNoOnDemand", ...) so a test can
// see what a reaction asked for.
//
// FakeAuthClient behaves as the sign-in client does towards the state, without browser or
// keyring: ActivateAccount signs in as the profile's account (LoadSavedSession as the active
// subject), SignOut signs out locally
// (account signed out, connection disconnected, devices emptied, the daemon's current profile
// forgotten when it was this account).

#include <memory>
#include <string>
#include <vector>

#include "app/state/app_state.h"

namespace corvane::app::state {

struct CallLog {
  std::vector<std::string> calls;
  int Count(const std::string& name) const;
};

class FakeAuthClient final : public AuthClient {
 public:
  FakeAuthClient(std::weak_ptr<AppState> app, std::shared_ptr<CallLog> log)
      : app_(std::move(app)), log_(std::move(log)) {}
  void SetEnrollService(std::shared_ptr<daemon::ManagedEnrollService> s) override {
    enroll_service = std::move(s);
  }
  void SetSignOutService(std::shared_ptr<daemon::ManagedSignOutService> s) override {
    sign_out_service = std::move(s);
  }
  std::optional<std::string> CurrentAccessToken() const override { return access_token; }
  void StartLogin() override { log_->calls.push_back("StartLogin"); }
  void StartLoginRequiringMFA() override { log_->calls.push_back("StartLoginRequiringMFA"); }
  void StartAddingAccount() override { log_->calls.push_back("StartAddingAccount"); }
  void StartResourceReauthentication(bool) override {
    log_->calls.push_back("StartResourceReauthentication");
  }
  void CancelResourceReauthentication() override {
    log_->calls.push_back("CancelResourceReauthentication");
  }
  void CancelLogin() override;
  boost::asio::awaitable<void> LoadSavedSession() override;
  std::optional<std::string> ActiveSubject() const override { return active_subject; }
  void SetActiveSubject(std::optional<std::string> subject) override {
    active_subject = std::move(subject);
  }
  MainTask SignOutTask() const override { return sign_out_task; }
  boost::asio::awaitable<void> ActivateAccount(models::AccountProfile profile) override;
  bool AddingAccount() const override { return false; }
  bool PreserveAccountDuringLogin() const override { return false; }
  bool EnrollInFlight() const override { return enroll_in_flight; }
  bool SignOutInFlight() const override { return false; }
  void SignOut() override;
  boost::asio::awaitable<void> RefreshAfterTenantRestored() override;

  std::shared_ptr<daemon::ManagedEnrollService> enroll_service;
  std::shared_ptr<daemon::ManagedSignOutService> sign_out_service;
  std::optional<std::string> access_token;
  std::optional<std::string> active_subject;
  MainTask sign_out_task;
  bool enroll_in_flight = false;
  // When set, ActivateAccount fails with it.
  std::string activate_error;

 private:
  std::weak_ptr<AppState> app_;
  std::shared_ptr<CallLog> log_;
};

class FakeVPNManager final : public VPNManager {
 public:
  explicit FakeVPNManager(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  boost::asio::awaitable<void> Connect(std::string vpn_address,
                                       std::optional<tunnelsettings::TunnelSettings>,
                                       bool dns_only) override;
  void Disconnect() override { log_->calls.push_back("Disconnect"); }
  boost::asio::awaitable<void> DisconnectAndWait() override;
  boost::asio::awaitable<void> EnforceDisconnectedNoOnDemand() override;
  boost::asio::awaitable<void> ApplyTunnelSettings(tunnelsettings::TunnelSettings) override;
  boost::asio::awaitable<void> AdoptRunningSessionOrSyncAddress(
      std::string address, std::optional<tunnelsettings::TunnelSettings>) override;
  SecureDNSRuntimeState GetSecureDNSRuntimeState() const override { return runtime; }
  boost::asio::awaitable<bool> HasInstalledProfile() override;
  boost::asio::awaitable<base::Error> InstallProfile() override;
  boost::asio::awaitable<bool> ReloadInstalledProfile() override;

  SecureDNSRuntimeState runtime = SecureDNSRuntimeState::kNotConnected;
  // The packet-tunnel configuration as the profile operations see it; install_error makes
  // the next installations fail.
  bool profile_installed = false;
  base::Error install_error;

 private:
  std::shared_ptr<CallLog> log_;
};

class FakeNetworkMonitor final : public NetworkMonitor {
 public:
  void Start() override {}
  void Stop() override {}
};

class FakeTransparentProxyManager final : public TransparentProxyManager {
 public:
  void SyncWithConnection(bool) override {}
};

class FakeSystemExtensionManager final : public SystemExtensionManager {
 public:
  explicit FakeSystemExtensionManager(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  void Activate() override { log_->calls.push_back("Activate"); }
  void RefreshState() override { log_->calls.push_back("RefreshState"); }

 private:
  std::shared_ptr<CallLog> log_;
};

// Answers with access, or fails with error when it is set; access requests get outcome, or
// fail with request_failure ("CreateAccessRequest TENANT RESOURCE" in the log).
class FakeConsoleAPI final : public ConsoleAPIClient {
 public:
  explicit FakeConsoleAPI(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  boost::asio::awaitable<AccountAccess> FetchAccountAccess() override;
  boost::asio::awaitable<AccessRequestOutcome> CreateAccessRequest(
      std::string tenant_id, std::string resource_id, std::string message,
      std::optional<std::string> duration) override;
  AccountAccess access;
  std::string error;
  // When set, each fetch and request waits on it first (so a test can let replies arrive late).
  std::function<boost::asio::awaitable<void>()> delay;
  AccessRequestOutcome outcome;
  std::exception_ptr request_failure;
  // The message and duration of the last request.
  std::string last_message;
  std::optional<std::string> last_duration;

 private:
  std::shared_ptr<CallLog> log_;
};

// The configuration-change notices of the fakes: Notify() tells every registration.
struct FakeConfigurationNotices {
  std::vector<std::weak_ptr<std::function<void()>>> registrations;
  void Notify();
};

// Every service as a fake, recording into log; the created fakes are reachable through the
// state's accessors. notices, when given, delivers configuration changes.
ServiceFactory FakeServices(std::shared_ptr<CallLog> log,
                            std::shared_ptr<FakeConfigurationNotices> notices = nullptr);

}  // namespace corvane::app::state

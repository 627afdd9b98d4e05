#pragma once
// The application's one state object: account, connection, daemon health and gates, data
// lists, exit networks, updates and onboarding, observed by every view; it owns the services
// and carries the user's actions. Main thread only.
//
// Every tracked property announces a change only when the written value differs (the traffic
// list always announces); properties with a reaction run it after every write, equal or not.
//
//   auto state = AppState::Create(options);   // builds the services
//   state->daemon_client()->Start();           // the app's start-up does this
//   Track([&] { return Render(*state); }, [&] { host.Invalidate(); });

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/auth/auth_config.h"
#include "app/clock.h"
#include "app/daemon/app_state.h"
#include "app/daemon/daemon_client.h"
#include "app/daemon/records.h"
#include "app/log.h"
#include "app/models/favorites.h"
#include "app/models/onboarding.h"
#include "app/models/terminal.h"
#include "app/models/update.h"
#include "app/observe.h"
#include "app/preferences.h"
#include "app/state/exit_networks.h"
#include "app/state/resources.h"
#include "app/state/services.h"
#include "app/task.h"

namespace corvane::app {
class UrlOpener;
}  // namespace corvane::app

namespace corvane::app::update {
class UpdateChecker;
class UpdateDownloader;
}  // namespace corvane::app::update

namespace corvane::app::state {

using daemon::DaemonState;
using daemon::ExitNetworkStatus;
using daemon::ResourceAuthenticationChallenge;
using daemon::ResourceItem;
using daemon::SecureDNSHealth;
using models::AccountProfile;
using models::AccountState;
using models::AppTrafficEntry;
using models::AuthFailure;
using models::ConnectionEntry;
using models::ConnectionState;
using models::DeviceNode;
using models::FavoriteResourceStore;
using models::OnboardingPage;
using models::StatusSummary;
using models::SystemExtensionState;
using models::TerminalState;
using models::UpdateRequirement;
using models::VPNProfileState;

// An account change under way: the profile it goes to, and whether the tunnel comes back up.
struct AccountSwitch {
  AccountProfile target;
  bool reconnects = false;
  friend bool operator==(const AccountSwitch&, const AccountSwitch&) = default;
};

class AppState final : public daemon::DaemonClientAppState,
                       public std::enable_shared_from_this<AppState> {
 public:
  using SleepFn = std::function<boost::asio::awaitable<void>(Duration)>;
  using ConnectFn = std::function<boost::asio::awaitable<void>(
      std::string, std::optional<tunnelsettings::TunnelSettings>)>;
  using DisconnectFn = std::function<boost::asio::awaitable<void>()>;

  struct Options {
    boost::asio::any_io_executor executor;
    Clocks clocks = Clocks::Real();
    AppLog* log = nullptr;
    // Default: a sleep on the boot clock, which keeps counting while the machine sleeps.
    SleepFn daemon_grace_sleep;
    std::optional<std::string> daemon_socket_path;
    std::shared_ptr<ConsoleAPIClient> console_api;
    // The daemon's exit-network routes; the daemon client's when not given.
    std::shared_ptr<ExitNetworkDaemon> exit_networks;
    // The wall clock (lease times, the panel's minute); the system's when not given.
    std::function<std::chrono::system_clock::time_point()> wall_clock;
    std::function<SecureDNSRuntimeState()> secure_dns_runtime;
    Preferences* defaults = nullptr;  // required
    // The standard store, where update attempts are always kept; defaults when not given.
    Preferences* standard_defaults = nullptr;
    ConnectFn connect;
    DisconnectFn disconnect;
    ServiceFactory services;
    // Every outside address: the console API's base, the billing pages.
    auth::AuthConfig auth_config = auth::AuthConfig::Built();
    // Built inside a test host: no system services, no onboarding page, a socket where no
    // daemon listens.
    bool inert = false;
  };

  static std::shared_ptr<AppState> Create(Options options);
  ~AppState() override;

  // ---- Tracked properties (public get and set) ----
  Tracked<AccountState> account;
  Tracked<ConnectionState> connection;
  Tracked<DaemonState> daemon;
  Tracked<SecureDNSHealth> secure_dns_health{SecureDNSHealth::Unknown()};
  Tracked<bool> daemon_reachable_for_display{false};
  Tracked<std::optional<AuthFailure>> auth_failure;
  Tracked<std::string> sign_in_policy_reason;
  Tracked<std::optional<ResourceAuthenticationChallenge>> resource_authentication_challenge;
  Tracked<std::vector<ResourceItem>> resources;
  Tracked<std::optional<bool>> mfa_enrolled;
  Tracked<std::set<std::string>> pending_resource_requests;
  Tracked<std::set<std::string>> favorite_resource_ids;
  Tracked<std::optional<AccessRequestRecord>> last_access_request;
  Tracked<std::optional<TenantContext>> account_context;
  Tracked<std::vector<AccountProfile>> profiles;
  Tracked<std::optional<AccountSwitch>> account_switch;
  Tracked<models::SoftwareUpdateState> software_update;
  Tracked<std::optional<TimePoint>> last_update_check;
  Tracked<std::optional<UpdateRequirement>> update_requirement;
  Tracked<bool> shows_feedback{false};
  Tracked<bool> resources_endpoint_available{true};
  Tracked<MainTask> update_check_task;
  Tracked<models::UpdateDownloadState> update_download;
  Tracked<MainTask> update_download_task;
  Tracked<std::uint64_t> update_download_generation{0};
  Tracked<bool> update_handed_to_installer{false};
  Tracked<std::optional<std::string>> overlay_dns_name;
  Tracked<bool> onboarding_completed{false};
  Tracked<std::optional<OnboardingPage>> onboarding_page;
  Tracked<VPNProfileState> vpn_profile{VPNProfileState{VPNProfileState::Kind::kUnknown, ""}};
  Tracked<SystemExtensionState> system_extension{
      SystemExtensionState{SystemExtensionState::Kind::kActive, ""}};
  Tracked<std::vector<DeviceNode>> device_nodes;
  Tracked<bool> devices_loaded{false};
  Tracked<bool> resources_loaded{false};
  Tracked<bool> devices_load_failed{false};
  Tracked<bool> resources_load_failed{false};
  Tracked<bool> connections_loaded{false};
  Tracked<bool> connections_load_failed{false};
  Tracked<bool> resource_reauthentication_in_flight{false};
  Tracked<std::optional<std::string>> reauthenticating_resource_id;
  Tracked<std::vector<AppTrafficEntry>, NeverEqual> app_traffic;
  Tracked<std::vector<ConnectionEntry>> connections;
  Tracked<ExitNetworkStatus> exit_network_status{ExitNetworkStatus::Direct()};
  Tracked<std::uint64_t> exit_network_account_generation{0};
  Tracked<MainTask> exit_network_refresh;
  Tracked<bool> exit_networks_load_failed{false};
  Tracked<std::optional<std::string>> exit_network_switching_id;
  Tracked<bool> exit_network_switch_failed{false};
  Tracked<std::optional<std::string>> exit_network_apply_error;
  Tracked<bool> exit_network_apply_pending{false};
  Tracked<std::optional<tunnelsettings::TunnelSettings::ExitSettings>> applied_exit_settings;
  Tracked<bool> daemon_needs_reauth{false};
  Tracked<bool> daemon_blocked{false};
  Tracked<bool> daemon_tenant_suspended{false};
  Tracked<bool> daemon_account_disabled{false};
  Tracked<std::optional<TimePoint>> connected_since;
  Tracked<bool> is_network_available{true};
  Tracked<bool> did_auto_connect{false};
  Tracked<bool> user_disconnected_this_session{false};
  Tracked<std::optional<bool>> connection_intent;
  // Signed-out and device gates started and not yet done: until then their write of the
  // configuration (on-demand off) may still come.
  Tracked<int> vpn_gates_in_flight{0};

  // ---- Untracked ----
  std::uint64_t connection_revision = 0;
  MainTask daemon_grace_task;
  bool reconnect_after_suspension = false;
  std::optional<std::string> last_auto_connect_rejection;
  std::optional<Duration> last_wake_reconcile_at;
  Duration connection_intent_timeout = std::chrono::seconds(15);
  MainTask connection_intent_expiry;
  // The connect that waits for the daemon's settings; a switch-off cancels it.
  MainTask connect_task;
  ConnectFn connect_action;
  DisconnectFn disconnect_action;

  // ---- Services (present after construction, but for the inert case's gaps) ----
  AuthClient* auth_client() const { return auth_client_.get(); }
  daemon::DaemonClient* daemon_client() const { return daemon_client_.get(); }
  NetworkMonitor* network_monitor() const { return network_monitor_.get(); }
  VPNManager* VpnManager() const { return vpn_manager_.get(); }
  TransparentProxyManager* transparent_proxy_manager() const { return transparent_proxy_.get(); }
  SystemExtensionManager* system_extension_manager() const { return system_extension_.get(); }
  ConsoleAPIClient* ConsoleApi() const { return console_api_.get(); }
  const std::shared_ptr<daemon::DaemonClient>& SharedDaemonClient() const { return daemon_client_; }
  const FavoriteResourceStore& FavoriteStore() const { return favorite_store_; }
  models::UpdateAttemptLog& UpdateAttempts() { return update_attempts_; }
  Preferences* Defaults() const { return defaults_; }
  // The main loop, where the views start their tasks.
  const boost::asio::any_io_executor& Executor() const { return ex_; }

  // ---- Account and login gate ----
  void EnforceLoginGate();
  boost::asio::awaitable<void> RefreshAccountContext();
  void ForgetCurrentProfile();
  void HandleAccountEntryTap();
  void CancelLogin();
  void StartLogin();
  void StartLoginRequiringMFA();
  // The user's sign-out: the recorded failure goes, then the sign-in client signs out.
  void SignOut();
  std::optional<AccountProfile> CurrentProfile() const;
  std::vector<AccountProfile> AccountChoices() const;
  std::vector<AccountProfile> AccountMenuProfiles() const;
  std::optional<std::string> LocalAddressForDisplay() const;
  bool ShowsAdminConsole() const;
  std::optional<std::string> ManagePlanURL() const;
  bool DashboardNavigationEnabled() const;
  // The daemon's current account becomes the app's when another one (or none) is active.
  void FollowDaemonCurrentAccount();
  void CancelResourceReauthentication();

  // ---- Account switching and session restore ----
  using AccountOperation = std::function<boost::asio::awaitable<void>()>;
  // Runs operation as the one account change under way: the lists emptied, the tunnel down
  // and up again around it when it was up, a fresh snapshot afterwards. Fails at once with
  // operation_aborted while another change runs, else with the operation's error.
  boost::asio::awaitable<void> ChangeAccount(AccountProfile target, AccountOperation operation);
  // The user's choice of a saved account; never fails (a failure is logged).
  boost::asio::awaitable<void> SwitchAccount(AccountProfile profile);
  // A browser sign-in that adds an account, unless an account change runs.
  void AddAnotherAccount();
  // At launch: the daemon's current account (else legacy_subject) restored from the keyring,
  // then the daemon's profiles applied. Never fails.
  boost::asio::awaitable<void> RestoreSavedSession(std::optional<std::string> legacy_subject);
  // Whether the daemon is on this account: no subject, no current profile, or its account.
  bool DaemonIsOnAccount(const std::optional<std::string>& subject) const;
  // The failures of an enrolment, each followed by a sign-out.
  void FailLoginAsDeviceBlocked();
  void FailLoginAsDeviceLimitReached(std::string detail);
  void FailLoginAsEnrollFailed(std::string detail);

  // ---- Daemon reachability, gates and sign-in policy ----
  // Returns the grace task, or an empty handle when the daemon is already shown unreachable.
  MainTask MarkDaemonUnreachableWithGrace(Duration grace);
  void FailLoginForSignInPolicy(std::optional<std::string> reason);
  void SignOutAsSessionExpired();
  void SignOutForSignInPolicyOrExpiry();
  void EnforceDeviceGate();
  // The gates' disconnect, counted in vpn_gates_in_flight while it runs.
  void SpawnGateDisconnect();

  // ---- Status texts ----
  std::optional<TerminalState> GetTerminalState() const;
  std::string StatusTitle() const;
  std::string StatusSubtitle() const;
  std::optional<std::string> ConnectionToggleDisabledReason() const;
  std::string SecureDNSHealthTitle() const;
  std::string SecureDNSShortValue() const;
  std::string SecureDNSHealthDetail() const;
  bool SecureDNSHealthNeedsAttention() const;
  static std::string SecureDNSHealthTitleFor(const SecureDNSHealth& h, bool runtime_active);
  static std::string SecureDNSShortValueFor(const SecureDNSHealth& h, bool runtime_active);
  static std::string SecureDNSHealthDetailFor(const SecureDNSHealth& h,
                                              SecureDNSRuntimeState runtime);
  static bool SecureDNSHealthNeedsAttentionFor(const SecureDNSHealth& h, bool runtime_active);
  StatusSummary GetStatusSummary() const;

  // ---- Lists ----
  void ClearNetworkData();

  // ---- Resources, favourites, access requests, re-authentication (resources.cpp) ----
  // Files a request for access to item with the member's reason and optional duration: true
  // when the console approved it at once, false when it waits for a decision (the id is then
  // pending, unless the account changed while the console answered). Throws ConsoleFailure
  // (NotSignedIn without a tenant context; nothing sent) or the HTTPS client's errors.
  boost::asio::awaitable<bool> RequestResourceAccess(ResourceItem item, std::string message,
                                                     std::optional<std::string> duration);
  // Adds the id to the signed-in account's favourites or removes it, and stores them.
  void ToggleFavoriteResource(const std::string& resource_id);
  // The sign-in that the pending challenge asks for; none without a challenge.
  std::optional<display::ResourceReauthentication> GetResourceReauthentication() const;
  // A browser sign-in that keeps the account, for one resource; ignored while one runs.
  void StartResourceReauthentication(std::string resource_id,
                                     display::ResourceReauthentication kind);

  // ---- Connection, switch and automatic connection (connection.cpp) ----
  // The switch: what an account change restores, the fresh request, else whether the tunnel
  // is up or coming up. Writing it is the member's request to connect or disconnect.
  bool ConnectionToggleOn() const;
  void SetConnectionToggleOn(bool on);
  // The tunnel was stopped outside the app: no automatic connection for this session.
  void MarkUserDisconnectedExternally();
  // After every wake of the machine; now on the monotonic clock.
  boost::asio::awaitable<void> ReconcileAfterWake(Duration now);
  // At quit: the tunnel stopped, its on-demand rule and settings removed.
  boost::asio::awaitable<void> TearDownForExit();
  // The signed-out DNS-only tunnel's settings from the daemon's: a fixed address, no routes,
  // the daemon's DNS part; none without a DNS server.
  static std::optional<tunnelsettings::TunnelSettings> DnsOnlyTunnelSettings(
      const std::optional<tunnelsettings::TunnelSettings>& settings);

  // ---- Exit networks (exit_networks.cpp) ----
  // A status the daemon reported, unless signed out: a different one clears a refused
  // selection, and one that is neither active nor unavailable clears the tunnel's part.
  void ApplyExitNetworkStatus(ExitNetworkStatus status);
  // The member's choice of exit network ("" for none): one at a time, not while signed out
  // or while the account changes; after a running refresh, the daemon is told and asked
  // again. Never fails (a refusal is logged and shown).
  boost::asio::awaitable<void> SelectExitNetwork(std::string network_id);
  // The VPN service's word on settings pushed to the tunnel: whether their exit is in place.
  void CompleteExitNetworkApplication(const tunnelsettings::TunnelSettings& settings,
                                      std::optional<std::string> error);
  ExitNetworkStatus::DisplayState ExitNetworkDisplayState() const;
  ExitNetworkFact GetExitNetworkFact() const;
  // The short host name of the device that serves the exit in effect, when it is known.
  std::optional<std::string> ExitNetworkNodeName() const;
  // A refresh of the list is running.
  bool ExitNetworksLoading() const;
  // "Direct" for "", else the listed name, else "Exit network".
  std::string ExitNetworkName(const std::string& network_id) const;
  std::chrono::system_clock::time_point WallNow() const;

  // ---- VPN profile, system extension and onboarding gates (permissions.cpp) ----
  // The permissions page's action: the packet-tunnel configuration found or installed.
  void InstallVPNProfile();
  // Installs it unless it is installed or being installed; only with the extension service.
  void EnsureVPNProfile();
  // The start-up check: installed when a configuration exists, else unchanged.
  boost::asio::awaitable<void> RefreshVPNProfileState();
  boost::asio::awaitable<void> RevalidateVPNProfile();
  // Probes the extension (unless it is activating) and revalidates the profile: whenever
  // the app becomes active, and at every configuration change.
  void RevalidatePermissions();
  void ObserveVPNConfigurationChanges();
  // Reopens the permissions page for a member who completed onboarding and has since lost
  // a permission.
  void EnforceOnboardingGate();
  void AdvanceOnboarding();
  void OnboardingBack();
  void CompleteOnboarding();
  // Closes the onboarding (the page becomes none).
  void DismissOnboarding();
  // Activates the tunnel host again; nothing without its service.
  void ActivateSystemExtensions();
  // The permissions page's buttons: the help page on allowing the network service (through
  // opener), another activation, or the configuration's installation.
  void PerformPermissionAction(models::PermissionAction action, UrlOpener* opener);

  // ---- Software updates (updates.cpp) ----
  static constexpr Duration kUpdateCheckInterval = std::chrono::hours(6);
  // The checker and downloader the update slice works with; without them a check fails and
  // nothing is downloaded.
  void UseUpdateServices(std::shared_ptr<update::UpdateChecker> checker,
                         std::shared_ptr<update::UpdateDownloader> downloader);
  // Starts the periodic check once: the first at once, each next one interval after the
  // previous ended, on the boot clock.
  void StartUpdateChecks(Duration interval = kUpdateCheckInterval);
  // One check, at least minimum_duration in checking; none while one runs. Never fails.
  boost::asio::awaitable<void> PerformUpdateCheck(Duration minimum_duration);
  // The one update button: cancel, install, retry, download, or a manual check.
  void HandleUpdateAction();
  // For the quit path: deletes a ready package that was never handed to the installer.
  void DiscardUpdateForExit();
  // The running version, as the checker compares it.
  std::string UpdateCurrentVersion() const;

  // ---- What the daemon client reads and writes ----
  DaemonState Daemon() const override { return daemon.Get(); }
  void SetDaemon(DaemonState state) override { daemon.Set(state); }
  void MarkDaemonReachable() override;
  void MarkDaemonUnreachable(Duration grace) override { MarkDaemonUnreachableWithGrace(grace); }
  void MarkDaemonUnreachableNow() override;
  const AccountState& Account() const override { return account.Get(); }
  const ConnectionState& Connection() const override { return connection.Get(); }
  std::uint64_t ConnectionRevision() const override { return connection_revision; }
  void SetSignInPolicyReason(std::string reason) override;
  void SetDaemonNeedsReauth(bool needs_reauth) override { daemon_needs_reauth.Set(needs_reauth); }
  void ApplyDaemonBlocked(bool blocked, std::optional<std::string> reason) override;
  void ApplyDevicePolicyDenied() override;
  void SetResourceAuthenticationChallenge(
      std::optional<ResourceAuthenticationChallenge> challenge) override;
  void ApplySecureDNSHealth(SecureDNSHealth health) override;
  bool MaybeAutoConnect() override;
  void ApplyConnectionState(ConnectionState state) override;
  void ApplyConnectionSince(std::optional<TimePoint> since) override;
  void ApplyNetworkSettingsSnapshot(
      std::optional<tunnelsettings::TunnelSettings> settings) override;
  void BeginExitNetworkApplication(tunnelsettings::TunnelSettings settings) override;
  boost::asio::awaitable<void> RefreshExitNetworks() override;
  std::optional<tunnelsettings::TunnelSettings> AuthoritativeSignedOutDNSOnlySettings(
      std::optional<std::string> mode,
      std::optional<tunnelsettings::TunnelSettings> settings) const override;
  boost::asio::awaitable<void> ReconcileSignedOutDNSOnlyTunnel(
      std::optional<tunnelsettings::TunnelSettings> authoritative_settings) override;
  boost::asio::awaitable<void> ApplyTunnelSettings(
      tunnelsettings::TunnelSettings settings) override;
  boost::asio::awaitable<void> AdoptRunningSessionOrSyncAddress(
      std::string address, std::optional<tunnelsettings::TunnelSettings> settings) override;
  void ApplyProfiles(std::vector<AccountProfile> profiles) override;
  void ApplyResources(std::vector<ResourceItem> resources,
                      std::optional<bool> mfa_enrolled) override;
  bool ResourcesLoaded() const override { return resources_loaded.Get(); }
  void SetResourcesLoadFailed(bool failed) override { resources_load_failed.Set(failed); }
  void SetResourcesEndpointAvailable(bool available) override {
    resources_endpoint_available.Set(available);
  }
  void ApplyDeviceNodes(std::vector<DeviceNode> devices) override;
  bool DevicesLoaded() const override { return devices_loaded.Get(); }
  void SetDevicesLoadFailed(bool failed) override { devices_load_failed.Set(failed); }
  const std::vector<ConnectionEntry>& Connections() const override { return connections.Get(); }
  void ApplyConnections(std::vector<ConnectionEntry> connections) override;
  void MarkConnectionsLoaded() override;
  bool ConnectionsLoaded() const override { return connections_loaded.Get(); }
  void SetConnectionsLoadFailed(bool failed) override { connections_load_failed.Set(failed); }
  void ApplyAppTraffic(std::vector<AppTrafficEntry> traffic) override;

  // Every tracked property, for observers that watch them all (the state dump, tests).
  std::vector<std::pair<const char*, ChangeSource*>> TrackedProperties();

 private:
  explicit AppState(Options& options);
  void Build(Options& options);
  void OnAccount(const AccountState& old);
  void OnSystemExtension();
  void OnDaemonNeedsReauth(bool old);
  void OnDaemonBlocked(bool old);
  void OnDaemonTenantSuspended(bool old);
  void ResetAccountScopedData();
  void ReloadFavoriteResources(const AccountState& previous);
  // Up to about 5 s until the daemon client holds an overlay address.
  boost::asio::awaitable<void> WaitForOverlayAddress();
  // Starts the tunnel with the daemon's current overlay address and, once known, settings.
  void TriggerConnect();
  void TriggerDisconnect();
  void OnConnection(const ConnectionState& old);
  void RejectAutoConnect(const std::string& reason, bool address_present);
  // Starts a task that is neither kept nor cancelled.
  void Spawn(std::function<boost::asio::awaitable<void>()> body);
  SecureDNSRuntimeState RuntimeState() const;
  // One load of the exit-network status for account generation g: applied, or the failure
  // recorded, only while that generation is current.
  boost::asio::awaitable<void> LoadExitNetworks(std::uint64_t g);
  static boost::asio::awaitable<void> GraceTask(std::weak_ptr<AppState> weak, SleepFn sleep,
                                                Duration grace);
  void StartUpdateDownload();
  void CancelUpdateDownload();
  void InstallUpdate();
  void DiscardDownloadIfStale();
  void FlagIneffectiveUpdate();
  void DiscardUnlessInstalling(const std::string& file);

  boost::asio::any_io_executor ex_;
  Clocks clocks_;
  Logger connection_logger_;
  Logger auto_connect_logger_;
  Logger exit_logger_;
  Logger app_logger_;
  std::function<SecureDNSRuntimeState()> secure_dns_runtime_;
  SleepFn daemon_grace_sleep_;
  Preferences* defaults_;
  FavoriteResourceStore favorite_store_;
  models::UpdateAttemptLog update_attempts_;
  auth::AuthConfig auth_config_;

  std::shared_ptr<AuthClient> auth_client_;
  std::shared_ptr<daemon::DaemonClient> daemon_client_;
  std::shared_ptr<NetworkMonitor> network_monitor_;
  std::shared_ptr<VPNManager> vpn_manager_;
  std::shared_ptr<TransparentProxyManager> transparent_proxy_;
  std::shared_ptr<SystemExtensionManager> system_extension_;
  std::shared_ptr<ConsoleAPIClient> console_api_;
  std::shared_ptr<ExitNetworkDaemon> exit_networks_;
  // Counts the tunnel's answers on pushed settings (and new settings about to be pushed).
  std::uint64_t exit_network_applications_ = 0;
  std::function<std::chrono::system_clock::time_point()> wall_clock_;
  std::function<std::shared_ptr<void>(std::function<void()>)> observe_vpn_configurations_;
  std::shared_ptr<void> vpn_config_observer_;
  // Counts the re-reads of the installed configurations: their answers may arrive out of
  // order, and only the newest one's is kept.
  std::uint64_t vpn_profile_revalidations_ = 0;
  std::shared_ptr<update::UpdateChecker> update_checker_;
  std::shared_ptr<update::UpdateDownloader> update_downloader_;
  MainTask update_install_task_;
};

// The state as one JSON object: what the headless program prints and tests read. Reads go
// through the tracked getters, so a tracking scope around it hears of every change it shows.
std::string DumpStateJson(const AppState& state);
// The same with the texts that depend on the time (last seen, expiry) written for `now`.
std::string DumpStateJson(const AppState& state, TimePoint now);

}  // namespace corvane::app::state

#pragma once
// The VPN service: the one owner of the packet-tunnel configuration ("Corvane") and of every
// request to start, switch or stop the tunnel that corvane-extension runs. Connect opens an
// intent generation; each step that waits re-checks it and ends quietly when a newer connect
// or a disconnect has come, so the latest request always wins. Main thread only.
//
//   auto vpn = VPNManager::Create({.executor = ex, .configurations = host, .app = weak, ...});
//   co_await vpn->Connect("100.64.1.2/10", settings, /*dns_only=*/false);  // full tunnel
//   co_await vpn->ApplyTunnelSettings(newer);     // persisted, and pushed to a running tunnel
//   vpn->Disconnect();                            // intent dropped, on-demand off, stopped
//
// A tunnel is started for a purpose: the full tunnel of a signed-in member, or the DNS-only
// tunnel that keeps the daemon's DNS settings in force while nobody is signed in. The purpose
// is kept in the configuration ("tunnelPurpose"), beside the address and settings the host
// reads for starts it makes on demand, so that a tunnel found running after a restart of the
// app is recognised and taken over.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/clock.h"
#include "app/log.h"
#include "app/state/services.h"
#include "app/task.h"
#include "app/vpn/profile_store.h"
#include "base/format.h"
#include "extshared/stop_reason.h"
#include "tunnelsettings/tunnel_settings.h"

namespace corvane::app::vpn {

class VPNManager final : public state::VPNManager, public std::enable_shared_from_this<VPNManager> {
 public:
  enum class ConnectionPurpose { kNone, kDnsOnly, kFull };
  // "none", "dns-only", "full": what "tunnelPurpose" holds and the log lines print.
  static std::string_view ProfileValue(ConnectionPurpose purpose);
  // Exact, case-sensitive.
  static std::optional<ConnectionPurpose> PurposeFromProfileValue(std::string_view text);

  struct Options {
    boost::asio::any_io_executor executor;
    std::shared_ptr<TunnelConfigurations> configurations;
    std::weak_ptr<state::AppState> app;
    Logger log;
    // Waits that must count the time the machine sleeps.
    Clock* boot = &BootClock();
    // The shared folder where the tunnel host leaves why its tunnel stopped.
    std::string shared_folder;
    // The wall clock the stop reason is dated with.
    std::function<base::SystemTime()> wall_now;
    // The loader of saved configurations finds none (a test host).
    bool no_saved_configs = false;
  };
  static std::shared_ptr<VPNManager> Create(Options options);
  ~VPNManager() override;

  ProfileStore& Store() { return *store_; }

  // ---- What the state uses ----
  boost::asio::awaitable<void> Connect(std::string vpn_address,
                                       std::optional<tunnelsettings::TunnelSettings> settings,
                                       bool dns_only) override;
  void Disconnect() override;
  boost::asio::awaitable<void> DisconnectAndWait() override;
  boost::asio::awaitable<void> EnforceDisconnectedNoOnDemand() override;
  boost::asio::awaitable<void> ApplyTunnelSettings(
      tunnelsettings::TunnelSettings settings) override;
  boost::asio::awaitable<void> AdoptRunningSessionOrSyncAddress(
      std::string address, std::optional<tunnelsettings::TunnelSettings> settings) override;
  state::SecureDNSRuntimeState GetSecureDNSRuntimeState() const override;
  boost::asio::awaitable<bool> HasInstalledProfile() override;
  boost::asio::awaitable<base::Error> InstallProfile() override;
  boost::asio::awaitable<bool> ReloadInstalledProfile() override;

  // Drops the standing intent without touching the tunnel.
  void AbandonConnectIntent();
  boost::asio::awaitable<void> SyncVPNAddress(std::string address);

  // ---- The rules, without side effects ----
  static bool RequiresTunnelRestart(ConnectionPurpose from, ConnectionPurpose to) {
    return from != ConnectionPurpose::kNone && from != to;
  }
  static bool MayStartTunnel(bool profile_persisted, bool intent_current) {
    return profile_persisted && intent_current;
  }
  static bool ReusedSessionRestoresDNSRuntime(ConnectionPurpose purpose, bool settings_have_dns) {
    return purpose == ConnectionPurpose::kDnsOnly && settings_have_dns;
  }
  static bool MayStartPurposeTransition(bool on_demand_disabled, bool old_session_stopped) {
    return on_demand_disabled && old_session_stopped;
  }
  static bool MayDisarmOnDemand(bool on_demand_enabled, bool transition_in_flight) {
    return on_demand_enabled && !transition_in_flight;
  }
  static bool MayCommitProfileMutation(std::int64_t captured_generation,
                                       std::int64_t current_generation, bool settings_current) {
    return captured_generation == current_generation && settings_current;
  }
  static bool IsAdoptableSettings(const tunnelsettings::TunnelSettings& settings);
  static state::SecureDNSRuntimeState SecureDNSRuntimeStateFor(extshared::VPNStatus provider_status,
                                                               bool active_has_dns,
                                                               bool daemon_running);
  // The next generation; reaching past the largest value ends the process (a wrapped
  // generation would make old steps current again).
  static std::int64_t NextGeneration(std::int64_t generation);

  // ---- For tests: the fields as they stand ----
  bool DesiredConnect() const { return desired_connect_; }
  ConnectionPurpose DesiredPurpose() const { return desired_purpose_; }
  ConnectionPurpose ActivePurpose() const { return active_purpose_; }
  bool ActiveHasDNS() const { return active_has_dns_; }
  bool StartRequested() const { return start_requested_; }
  std::int64_t ConnectionGeneration() const { return connection_generation_; }
  const std::optional<tunnelsettings::TunnelSettings>& LatestSettings() const {
    return latest_settings_;
  }
  const std::optional<std::string>& LastPushedSettings() const { return last_pushed_settings_; }

 private:
  explicit VPNManager(Options options);
  using Manager = std::shared_ptr<TunnelManager>;

  // Runs body as a task of the manager's own and awaits its end: a caller that is cancelled
  // stops waiting, but never cuts a step of the manager short.
  boost::asio::awaitable<void> Own(std::function<boost::asio::awaitable<void>()> body);
  void Spawn(std::function<boost::asio::awaitable<void>()> body);

  boost::asio::awaitable<void> ConnectSteps(std::string vpn_address,
                                            std::optional<tunnelsettings::TunnelSettings> settings,
                                            bool dns_only);
  boost::asio::awaitable<void> DisconnectAndWaitSteps();
  boost::asio::awaitable<void> EnforceSteps();
  // settings lives as long as the caller's frame; the steps copy what outlives it.
  boost::asio::awaitable<void> ApplySteps(const tunnelsettings::TunnelSettings& settings);
  boost::asio::awaitable<void> AdoptOrSyncSteps(
      std::string address, std::optional<tunnelsettings::TunnelSettings> settings);

  bool IsCurrentConnectionIntent(std::int64_t generation, ConnectionPurpose purpose) const;
  void RaiseGeneration();
  bool OnDemandDesired() const;
  bool ArmedValue() const;
  std::optional<ConnectionPurpose> ProfilePurpose(const TunnelManager& m) const;
  void SurfaceConnectFailure(const std::string& message);
  boost::asio::awaitable<bool> StopForPurposeTransition(Manager m, std::int64_t generation,
                                                        ConnectionPurpose next);
  boost::asio::awaitable<void> SetOnDemandEnabled(bool enabled);
  void DisarmOnDemandAfterUnexpectedStop();
  boost::asio::awaitable<void> PersistProviderConfig(
      std::shared_ptr<const tunnelsettings::TunnelSettings> settings,
      std::shared_ptr<const std::string> encoded);
  boost::asio::awaitable<void> ReplayTunnelSettings(tunnelsettings::TunnelSettings settings);
  void HandleStatusChange(extshared::VPNStatus status);
  void ScheduleConfirmationTimeout();
  void SurfaceDisconnected(extshared::VPNStatus status, bool start_requested,
                           ConnectionPurpose active_purpose);
  boost::asio::awaitable<void> AdoptSessionIfAlreadyConnected();
  void AdoptRunningSession(const TunnelManager& m);
  bool ShouldAdoptRunningSession() const;
  boost::asio::awaitable<void> AdoptRunningSessionFromDaemonSnapshot();
  void CancelConfirmTask();

  Options options_;
  extshared::TunnelStopReasonStore stop_reasons_;
  std::shared_ptr<ProfileStore> store_;
  bool desired_connect_ = false;
  bool dns_only_connect_ = false;
  ConnectionPurpose desired_purpose_ = ConnectionPurpose::kNone;
  ConnectionPurpose active_purpose_ = ConnectionPurpose::kNone;
  bool active_has_dns_ = false;
  std::int64_t connection_generation_ = 0;
  bool start_requested_ = false;
  bool transition_in_flight_ = false;
  std::optional<tunnelsettings::TunnelSettings> latest_settings_;
  std::optional<std::string> last_pushed_settings_;
  MainTask provider_persist_task_;
  TunnelConfigurations::Registration status_observer_;
  MainTask confirm_task_;
  MainTask adopt_task_;
};

}  // namespace corvane::app::vpn

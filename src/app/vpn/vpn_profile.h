#pragma once
// The packet-tunnel configuration's side of the VPN service: the profile store over the
// tunnel host ("Corvane"), the profile operations the state's gates use, and the
// connect-time write of the provider configuration and on-demand rule. The tunnel itself
// (connect, disconnect, settings pushes, adoption) is the VPN manager's, which is still to
// come and keeps these; until then those calls do nothing here. Main thread only.
//
//   auto vpn = ProfileVPNManager::Create(ex, configurations, log);
//   bool installed = co_await vpn->HasInstalledProfile();
//   auto m = co_await vpn->Store().Ensure();
//   bool saved = co_await ApplyOnDemandConfig(**m, "100.64.1.2/10", settings, "full", true, log);

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <optional>
#include <string>

#include "app/log.h"
#include "app/state/services.h"
#include "app/vpn/profile_store.h"
#include "tunnelsettings/tunnel_settings.h"

namespace corvane::app::vpn {

// The folder the app shares with the daemon and the tunnel host, for the user the app runs as
// ($HOME, else the user database): <home>/.local/share/net.corvane.Corvane. Found once;
// nothing is made or checked on disk. The tunnel host's stop reason is read there
// (extshared::TunnelStopReasonStore).
const std::string& SharedFolderForCurrentUser();

// The connect-time write: the provider configuration's "vpnAddress", "tunnelSettings" (the
// settings' encoded JSON; removed without settings) and "tunnelPurpose", one connect rule
// unless the configuration holds exactly one rule, and the on-demand flag set to armed.
// Saved and read back when anything changed; true when the configuration is stored as
// wanted. A failed save is logged and the configuration read back.
boost::asio::awaitable<bool> ApplyOnDemandConfig(
    TunnelManager& manager, std::string vpn_address,
    const std::optional<tunnelsettings::TunnelSettings>& settings, std::string purpose, bool armed,
    const Logger& log);

class ProfileVPNManager final : public state::VPNManager {
 public:
  // no_saved_configs: the loader finds nothing (a test host).
  static std::shared_ptr<ProfileVPNManager> Create(
      boost::asio::any_io_executor ex, std::shared_ptr<TunnelConfigurations> configurations,
      Logger log, bool no_saved_configs = false);
  ~ProfileVPNManager() override;

  ProfileStore& Store() { return *store_; }

  boost::asio::awaitable<bool> HasInstalledProfile() override;
  boost::asio::awaitable<base::Error> InstallProfile() override;
  boost::asio::awaitable<bool> ReloadInstalledProfile() override;

  // The tunnel's own operations arrive with the VPN manager.
  boost::asio::awaitable<void> Connect(std::string, std::optional<tunnelsettings::TunnelSettings>,
                                       bool) override;
  void Disconnect() override {}
  boost::asio::awaitable<void> DisconnectAndWait() override;
  boost::asio::awaitable<void> EnforceDisconnectedNoOnDemand() override;
  boost::asio::awaitable<void> ApplyTunnelSettings(tunnelsettings::TunnelSettings) override;
  boost::asio::awaitable<void> AdoptRunningSessionOrSyncAddress(
      std::string, std::optional<tunnelsettings::TunnelSettings>) override;
  state::SecureDNSRuntimeState GetSecureDNSRuntimeState() const override {
    return state::SecureDNSRuntimeState::kNotConnected;
  }

 private:
  explicit ProfileVPNManager(Logger log) : log_(std::move(log)) {}
  Logger log_;
  std::shared_ptr<ProfileStore> store_;
};

}  // namespace corvane::app::vpn

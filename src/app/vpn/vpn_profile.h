#pragma once
// What the VPN service (vpn_manager.h) writes into the packet-tunnel configuration at
// connect time, and where the app finds the folder it shares with the tunnel host. Main
// thread only.
//
//   bool saved = co_await ApplyOnDemandConfig(*m, "100.64.1.2/10", settings, "full", true, log);

#include <optional>
#include <string>

#include "app/log.h"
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

}  // namespace corvane::app::vpn

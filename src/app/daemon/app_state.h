#pragma once
// What the daemon client reads and writes of the application's state. The app's state object
// implements it; the client holds it weakly and skips every step once it is gone. Everything
// runs on the main loop.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/daemon/event_loop.h"
#include "app/daemon/records.h"
#include "app/models/account.h"
#include "app/models/network.h"
#include "app/models/states.h"
#include "tunnelsettings/tunnel_settings.h"

namespace corvane::app::daemon {

class DaemonClientAppState : public DaemonAppState {
 public:
  // Reachability beyond the loop's drop with grace: a daemon reporting any state other than
  // running is shown unreachable at once.
  virtual void MarkDaemonUnreachableNow() = 0;

  virtual const models::AccountState& Account() const = 0;
  virtual const models::ConnectionState& Connection() const = 0;
  // Bumped by every local change of the connection, so a reading that raced one is dropped.
  virtual std::uint64_t ConnectionRevision() const = 0;

  virtual void SetSignInPolicyReason(std::string reason) = 0;
  virtual void SetDaemonNeedsReauth(bool needs_reauth) = 0;
  virtual void ApplyDaemonBlocked(bool blocked, std::optional<std::string> reason) = 0;
  virtual void ApplyDevicePolicyDenied() = 0;
  virtual void SetResourceAuthenticationChallenge(
      std::optional<ResourceAuthenticationChallenge> challenge) = 0;
  virtual void ApplySecureDNSHealth(SecureDNSHealth health) = 0;
  // Starts an automatic connection when one is due; true when it did.
  virtual bool MaybeAutoConnect() = 0;

  // Sets the connection only while signed in.
  virtual void ApplyConnectionState(models::ConnectionState state) = 0;
  // Sets when the connection came up, only while connected and when given.
  virtual void ApplyConnectionSince(std::optional<TimePoint> since) = 0;

  virtual void ApplyNetworkSettingsSnapshot(
      std::optional<tunnelsettings::TunnelSettings> settings) = 0;
  virtual void BeginExitNetworkApplication(tunnelsettings::TunnelSettings settings) = 0;
  virtual boost::asio::awaitable<void> RefreshExitNetworks() = 0;
  // The DNS-only settings of a signed-out device: none unless mode is "unenrolled" and the
  // settings carry DNS.
  virtual std::optional<tunnelsettings::TunnelSettings> AuthoritativeSignedOutDNSOnlySettings(
      std::optional<std::string> mode,
      std::optional<tunnelsettings::TunnelSettings> settings) const = 0;
  virtual boost::asio::awaitable<void> ReconcileSignedOutDNSOnlyTunnel(
      std::optional<tunnelsettings::TunnelSettings> authoritative_settings) = 0;
  // The VPN service's two steps the client starts.
  virtual boost::asio::awaitable<void> ApplyTunnelSettings(
      tunnelsettings::TunnelSettings settings) = 0;
  virtual boost::asio::awaitable<void> AdoptRunningSessionOrSyncAddress(
      std::string address, std::optional<tunnelsettings::TunnelSettings> settings) = 0;

  // Replaces the profiles when they differ, then follows the daemon's current account.
  virtual void ApplyProfiles(std::vector<models::AccountProfile> profiles) = 0;
  virtual void ApplyResources(std::vector<ResourceItem> resources,
                              std::optional<bool> mfa_enrolled) = 0;
  virtual bool ResourcesLoaded() const = 0;
  virtual void SetResourcesLoadFailed(bool failed) = 0;
  virtual void SetResourcesEndpointAvailable(bool available) = 0;

  virtual void ApplyDeviceNodes(std::vector<models::DeviceNode> devices) = 0;
  virtual bool DevicesLoaded() const = 0;
  virtual void SetDevicesLoadFailed(bool failed) = 0;

  virtual const std::vector<models::ConnectionEntry>& Connections() const = 0;
  // Replaces the list and marks it loaded and not failed.
  virtual void ApplyConnections(std::vector<models::ConnectionEntry> connections) = 0;
  // Marks the list loaded and not failed without touching it.
  virtual void MarkConnectionsLoaded() = 0;
  virtual bool ConnectionsLoaded() const = 0;
  virtual void SetConnectionsLoadFailed(bool failed) = 0;

  virtual void ApplyAppTraffic(std::vector<models::AppTrafficEntry> traffic) = 0;
};

}  // namespace corvane::app::daemon

#pragma once
// The parts of frame application that other components own: the running engine and the owner
// of the data plane, the state store, the DNS server's configuration, exit networks and the
// exit node, connection telemetry with the connection log, and the app connector. The frame
// applier calls them at fixed points of every frame and engine replay; each but the data plane
// may be absent (null), and the applier then does what the component's absence means (nothing
// published, no DNS settings, no exit, no telemetry, no connector).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/netip.h"
#include "daemon/network_settings.h"
#include "daemon/records.h"
#include "peer/config.h"
#include "tunnel/access.h"
#include "tunnel/records.h"
#include "tunnel/relay_infra.h"

namespace corvane::netmap {
struct NetMapFrame;
struct NetMapRelayMap;
}  // namespace corvane::netmap
namespace corvane::agent {
using netmap::NetMapFrame;
}
namespace corvane::dnsd {
struct QueryEvent;
}
namespace corvane::tunnel {
class Engine;
struct ResourceAuthenticationChallenge;
}  // namespace corvane::tunnel
namespace corvane::filter {
class Filter;
}
namespace corvane::daemon {
class StateStore;
}

namespace corvane::managed {

class TelemetryView;

// The calls a frame makes on one running engine. Setters keep their values for the engine's
// next run; ReconfigurePeers fails while the engine has no WireGuard device yet.
class FrameEngine {
 public:
  virtual ~FrameEngine() = default;
  // The engine keeps its own transport off the tunnel, so no endpoint lies inside it.
  virtual bool TransportBypassActive() = 0;
  virtual void SetPacketFilter(std::shared_ptr<filter::Filter> filter) = 0;
  virtual void SetResourceAuthenticationHandler(
      std::function<void(const tunnel::ResourceAuthenticationChallenge&)> handler) = 0;
  virtual void SetResourceAuthenticationChallenges(
      const std::vector<tunnel::ResourceAuthenticationChallenge>& challenges) = 0;
  virtual void SetAccessLockTargets(const std::vector<tunnel::AccessLockTarget>& targets) = 0;
  virtual void SetConnectionObserver(std::shared_ptr<tunnel::ConnectionObserver> observer) = 0;
  virtual void SetForwardingEnabled(bool on) = 0;
  // The overlay IPv6 prefix of the interface the engine creates itself.
  virtual void SetLocalIPv6(std::string_view prefix) = 0;
  virtual void UpdateInfra(const std::string& relay, const std::string& stun,
                           const std::string& ticket) = 0;
  virtual void SetRelayMap(std::shared_ptr<const netmap::NetMapRelayMap> map,
                           const std::unordered_map<std::string, tunnel::PeerRelayHome>& homes) = 0;
  virtual void SetHomeRegion(const std::string& region) = 0;
  virtual void SetRelayRanking(std::shared_ptr<const tunnel::RelayRanking> ranking) = 0;
  virtual void SetRelayProbeTrigger(std::function<void()> trigger) = 0;
  virtual void SetHomeRelayNodeChangeCallback(std::function<void(const std::string&)> cb) = 0;
  virtual void SetEndpointChangeCallback(std::function<void(base::AddrPort)> cb) = 0;
  virtual void SetPeerTransportEndpointsChangeCallback(
      std::function<void(const std::vector<base::Addr>&)> cb) = 0;
  virtual base::Error ReconfigurePeers(const std::vector<peer::PeerConfig>& peers) = 0;
  // After a change of the host's network.
  virtual base::Error RebindTransport() = 0;
  virtual std::vector<base::Addr> CurrentPeerTransportEndpoints() = 0;
  // The engine itself, the same for every wrapper of it while it lives: what a frame handed
  // one engine is not handed again to the same one. Empty: cannot tell, everything is handed.
  virtual std::weak_ptr<const void> Identity() = 0;
};

// The engine calls of a frame on a tunnel engine; null for none.
std::shared_ptr<FrameEngine> FrameEngineOf(std::shared_ptr<tunnel::Engine> engine);

// The owner of the data plane: the engine running now, and what the owner builds around it
// (the next engine's configuration, user-space mode's forwarding switch, resolver search
// domains and bypass routes). Each operation but Engine may do nothing.
class FrameDataPlane {
 public:
  virtual ~FrameDataPlane() = default;
  // The running engine, or null. Called with the applier's lock held: it may take the owner's
  // own lock, never the applier's.
  virtual std::shared_ptr<FrameEngine> Engine() = 0;
  // The configuration the next engine is built from (relay and STUN servers changed).
  virtual void SetConfig(const peer::Config& cfg) { (void)cfg; }
  virtual void SetForwardingWanted(bool on) { (void)on; }
  virtual void SetSearchDomains(const std::vector<std::string>& domains) { (void)domains; }
  // The bypass detail routes (user-space mode) and their removal.
  virtual base::Error ReconcileBypassRoutes(const std::vector<base::Prefix>& routes) {
    (void)routes;
    return {};
  }
  virtual base::Error ClearBypassRoutes() { return {}; }
};

// What a frame publishes through the local API's state store.
class FrameStore {
 public:
  virtual ~FrameStore() = default;
  virtual void SetNetworkSettings(daemon::NetworkSettings settings) = 0;
  // Returns the revision of the resources that now stand (ResourcesRevision).
  virtual std::uint64_t SetResources(std::vector<daemon::Resource> resources,
                                     std::optional<bool> mfa_enrolled) = 0;
  // Changes with every change of the resources, whoever made it: a frame that set them and
  // finds the same revision later knows they still stand.
  virtual std::uint64_t ResourcesRevision() const = 0;
  virtual void SetSSHHostAuthorities(std::optional<std::vector<daemon::Authority>> list) = 0;
  virtual void SetKubernetesClusters(std::optional<std::vector<daemon::Cluster>> list) = 0;
  // Drops the pending challenges of resources the frame no longer challenges.
  virtual void ReconcileResourceAuthenticationChallenges(const std::set<std::string>& ids) = 0;
  // A resource that refused this device's traffic until it authenticates; called on the
  // engine's packet path.
  virtual void SetResourceAuthenticationChallenge(const std::string& resource_id,
                                                  const std::string& resource_name,
                                                  const std::string& reason) = 0;
  // The device list from the configuration alone, while no engine runs.
  virtual void PublishDeviceBaseline() {}
};

// The state store as frames write it; baseline (may be empty) publishes the device list
// without an engine.
std::shared_ptr<FrameStore> FrameStoreOf(std::shared_ptr<daemon::StateStore> store,
                                         std::function<void()> baseline);

// The daemon's DNS server as frames configure it.
class FrameDNS {
 public:
  virtual ~FrameDNS() = default;
  // Configures the server from the frame's DNS sections (as overridden by this device's own
  // secure-DNS settings); returns the search domains that apply.
  virtual std::vector<std::string> Apply(const agent::NetMapFrame& frame) = 0;
  // The DNS settings published with the tunnel settings for this frame; none without DNS.
  virtual std::optional<daemon::DNSSettings> Settings(const agent::NetMapFrame& frame) = 0;
  // Closes the server's open DNS-over-HTTPS connections (they may now run elsewhere).
  virtual void ResetSecureDNSConnections() = 0;
  // After a network change, with the bound latest frame: a new secure-DNS health generation,
  // the system's resolvers captured again, the server reconfigured.
  virtual void Refresh(const agent::NetMapFrame& frame) { (void)frame; }
  // A new bearer token for the running secure-DNS configuration.
  virtual void SetSecureDNSAuthorization(const std::string& token) { (void)token; }
};

// Exit networks: this device as an exit client and as an exit node.
class FrameExit {
 public:
  virtual ~FrameExit() = default;
  // Drops the exit client's routes (the selection cannot be used).
  virtual void ClearExitClient() = 0;
  // Ends what only a running data plane holds: exit client and exit node alike.
  virtual void ClearExitExecution() = 0;
  virtual std::optional<daemon::ExitNetworkSettings> Settings(const agent::NetMapFrame& frame) = 0;
  virtual void ApplyExitNode(const agent::NetMapFrame& frame) = 0;
  virtual void ApplyExitClient(const agent::NetMapFrame& frame) = 0;
};

// Connection telemetry and the connection log.
class FrameTelemetry {
 public:
  virtual ~FrameTelemetry() = default;
  virtual void SetFrame(const std::string& device_id, const agent::NetMapFrame& frame) = 0;
  // Every answered DNS query; called on the DNS server's query tasks, concurrently.
  virtual void ObserveQuery(const dnsd::QueryEvent& event) { (void)event; }
  // A pure function of the frame: the engine replay calls it with the orchestrator's lock
  // held, so it takes no lock.
  virtual std::vector<tunnel::AccessLockTarget> AccessLockTargets(
      const agent::NetMapFrame& frame) = 0;
  // The connection log as the engine's connection observer; null when there is none. Called
  // with the orchestrator's lock held: a getter, taking no lock.
  virtual std::shared_ptr<tunnel::ConnectionObserver> ConnectionLog() = 0;
  // The lookup tables of the latest frame; null when there are none.
  virtual std::shared_ptr<const TelemetryView> View() const { return nullptr; }
};

// The app connector (user-space and direct mode only).
class FrameAppConnector {
 public:
  virtual ~FrameAppConnector() = default;
  // The frame's connector domains (managed, public, excluded) and translation pool.
  virtual void ApplyFrame(const agent::NetMapFrame& frame) = 0;
  // The learned routes and translations belong to one device: taken over at every resume,
  // saved before an account switch and at shutdown, deleted at logout.
  virtual void Adopt(const std::string& device_id) { (void)device_id; }
  virtual void Save() {}
  virtual void Forget() {}
  // A peer's answered query: grants it the resources that view names for the patterns behind
  // the answered addresses, on the running engine. Called on the DNS server's query tasks,
  // concurrently.
  virtual void GrantResolvedAccess(tunnel::Engine& engine, const TelemetryView& view,
                                   const dnsd::QueryEvent& event) {
    (void)engine;
    (void)view;
    (void)event;
  }
};

}  // namespace corvane::managed

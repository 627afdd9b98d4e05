#pragma once
// Exit networks on this device: the selection the user makes through the local API, the status
// it reads back, the exit part of the published network settings, and the gateway throughput
// that an exit node or subnet router reports.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/netip.h"
#include "daemon/controllers.h"
#include "managed/frame_hooks.h"
#include "tunnel/records.h"

namespace corvane::tunnel {
class Engine;
}
namespace corvane::dnsos {
class DnsApplier;
}

namespace corvane::managed {

class ManagedOrchestrator;

// Valid addresses without repeats (same address and zone; the first counts), IPv4 before IPv6,
// then by bytes and zone.
std::vector<base::Addr> UniqueAddrs(std::vector<base::Addr> addrs);

// The host of a URL ("https://[::1]:8443/x" -> "::1"); empty when there is none.
std::string URLHost(std::string_view url);

// Host names to addresses on the physical network.
using ExitResolveHostFunc =
    std::function<base::Result<std::vector<base::Addr>>(const base::Context&, std::string_view)>;

// What the addresses an exit must leave on the physical network are taken from.
struct ExitBypassSources {
  std::string controlplane_url;
  // Peer transport addresses the engine reported since the last network change.
  std::vector<base::Addr> dynamic_bypass;
  // The running engine, or null.
  std::shared_ptr<tunnel::Engine> engine;
  // This device's public addresses, for the peers' endpoints as the engine gets them.
  base::Addr self_v4;
  base::Addr self_v6;
  // The system-DNS applier (its physical and bootstrap resolvers), or null.
  dnsos::DnsApplier* sys_dns = nullptr;
  // Empty: no physical resolver.
  ExitResolveHostFunc resolve_host;
  // The lookups' 5 s deadline hangs off it.
  base::Context root;
};

// Every address that must keep reaching the physical network while all traffic goes to the
// exit: the control plane, relay and STUN servers, the peers' endpoints and current transport
// addresses, the relay map's nodes, and the system's resolvers. Host names are resolved
// within 5 s; any failure, or a host without an IPv4 address, is an error (the exit is then
// withheld).
base::Result<std::vector<base::Addr>> ExitBypassHosts(const ExitBypassSources& sources,
                                                      const agent::NetMapFrame& frame);

// The exit's bypass routes: the frame's IPv4 bypass prefixes (/1 to /32) and the IPv4 bypass
// hosts as /32s, each once, sorted by text.
std::vector<std::string> ExitBypassRoutes(const agent::NetMapFrame& frame,
                                          const std::vector<base::Addr>& hosts);

// What the exit client installs: all IPv4 traffic to the node, the bypass routes outside.
struct ExitRouteIntent {
  std::string network_id;
  std::string node_device_id;
  base::SystemTime lease_expires_at{};
  std::vector<base::Addr> bypass_hosts;
  // ExitBypassRoutes of the frame and the hosts.
  std::vector<base::Prefix> bypass_routes;
};

// Installs the exit client's route on a device that owns its tunnel interface.
class ExitRouteApplier {
 public:
  virtual ~ExitRouteApplier() = default;
  // An exit route is installed.
  virtual bool Active() const = 0;
  // The installed exit route is this one.
  virtual bool ActiveFor(std::string_view network_id, std::string_view node_device_id) const = 0;
  // Installs or replaces the exit route.
  virtual base::Error Apply(const ExitRouteIntent& intent) = 0;
  // Removes any exit route.
  virtual base::Error Clear() = 0;
};

// The exit client: a frame's usable selection installed through the applier, or the direct
// path kept (cleared) when the selection cannot be used, its bypass hosts cannot be resolved
// or the applier fails. One operation at a time; the bypass lookups may hold it up to 5 s.
class ExitClient {
 public:
  using BypassFunc =
      std::function<base::Result<std::vector<base::Addr>>(const agent::NetMapFrame&)>;
  using LatestFunc = std::function<std::shared_ptr<const agent::NetMapFrame>()>;
  // applier may be null (nothing is installed then).
  ExitClient(std::shared_ptr<ExitRouteApplier> applier, BypassFunc bypass, LatestFunc latest);

  // Applies frame unless latest names another frame: a newer one was recorded, and its own
  // call applies it.
  void Apply(const std::shared_ptr<const agent::NetMapFrame>& frame);
  // The same with the lock held by the caller: after a network change.
  void ApplyLocked(const agent::NetMapFrame& frame);
  void Clear();
  void ClearLocked();
  std::mutex& Mu() { return mu_; }
  ExitRouteApplier* Applier() const { return applier_.get(); }

 private:
  const std::shared_ptr<ExitRouteApplier> applier_;
  const BypassFunc bypass_;
  const LatestFunc latest_;
  std::mutex mu_;
};

// Average forwarding rates between two samples of the engine's per-peer byte counters.
class ThroughputMeter {
 public:
  struct Rates {
    std::int64_t rx_kbps = 0;
    std::int64_t tx_kbps = 0;
  };
  // Kilobits (1000 bits) per second since the previous sample; zeros for the first sample, a
  // clock that did not move, or counters that went back. Each call is the next one's baseline.
  Rates Sample(base::SystemTime now, const std::map<std::string, tunnel::PeerTrafficTotal>& totals);

 private:
  std::mutex mu_;
  base::SystemTime last_at_{};
  std::uint64_t last_rx_ = 0;
  std::uint64_t last_tx_ = 0;
};

// The meter's sample of a forwarding engine; none (and the meter untouched) without an engine,
// with forwarding off or without statistics.
std::optional<ThroughputMeter::Rates> GatewayThroughput(ThroughputMeter& meter,
                                                        tunnel::Engine* engine);

// What an exit node installs to forward its clients' traffic to the outside.
class ExitNodeFirewall {
 public:
  virtual ~ExitNodeFirewall() = default;
  // Admits forwarded traffic from the client prefixes and keeps it out of the protected ones.
  virtual base::Error Apply(const std::vector<std::string>& protected_prefixes,
                            const std::vector<std::string>& client_prefixes) = 0;
  virtual base::Error Clear() = 0;
  // What Apply installed is in force.
  virtual bool Ready() const = 0;
};

// The frame's exit-node assignment to firewall: cleared without one; a client without a peer
// or an IPv4 overlay address clears it and applies nothing.
void ApplyExitNode(ExitNodeFirewall& firewall, const agent::NetMapFrame& frame);

// The orchestrator's exit-network handling as the frame hooks and the local API see it.
class OrchestratorExit final : public FrameExit,
                               public daemon::ExitNetworkSelector,
                               public daemon::ExitNetworkStatusProvider {
 public:
  explicit OrchestratorExit(ManagedOrchestrator& o) : o_(o) {}
  void ClearExitClient() override {}
  void ClearExitExecution() override;
  std::optional<daemon::ExitNetworkSettings> Settings(const agent::NetMapFrame& frame) override;
  void ApplyExitNode(const agent::NetMapFrame& frame) override { (void)frame; }
  void ApplyExitClient(const agent::NetMapFrame& frame) override { (void)frame; }
  base::Error SelectExitNetwork(const base::Context& ctx, std::string_view network_id) override;
  daemon::ExitNetworkStatus ExitNetworkStatus() override;

 private:
  ManagedOrchestrator& o_;
};

}  // namespace corvane::managed

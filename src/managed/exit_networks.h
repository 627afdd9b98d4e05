#pragma once
// Exit networks on this device: the selection the user makes through the local API, the status
// it reads back, the exit part of the published network settings, and the gateway throughput
// that an exit node or subnet router reports.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/netip.h"
#include "daemon/controllers.h"
#include "managed/frame_hooks.h"
#include "tunnel/records.h"

namespace corvane::tunnel {
class Engine;
}

namespace corvane::managed {

class ManagedOrchestrator;

// Valid addresses without repeats (same address and zone; the first counts), IPv4 before IPv6,
// then by bytes and zone.
std::vector<base::Addr> UniqueAddrs(std::vector<base::Addr> addrs);

// The host of a URL ("https://[::1]:8443/x" -> "::1"); empty when there is none.
std::string URLHost(std::string_view url);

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

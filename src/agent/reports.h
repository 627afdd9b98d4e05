#pragma once
// What the daemon reports to the control plane beyond heartbeats: the traffic of a time
// window, the network report (addresses, NAT type, routes, relay choice and probes, load,
// gateway metrics, subnet reachability), privileged sessions and the web applications' token
// signing keys; and the subnet reachability probe whose results ride in the network report.
//
//   client->ReportNetwork(ctx, report);                       // Client methods (client.h)
//   report.ProbeResults = agent::ProbeSubnets(ctx, frame.ProbeSubnets);
//
// The Marshal functions give the exact request bodies.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/netmap.h"
#include "base/context.h"
#include "base/netip.h"

namespace corvane::agent {

struct PeerTraffic {
  std::string peer_device_id;
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_bytes = 0;
};

// One connection record of a traffic report.
struct ConnectionEvent {
  std::string proto;
  std::string direction;
  std::string remote_addr;
  std::uint16_t remote_port = 0;
  std::string local_addr;
  std::uint16_t local_port = 0;
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_bytes = 0;
  TimePoint started_at{};
  TimePoint ended_at{};
  std::string status;
  std::string reason;
  std::string reason_detail;
  std::string resource_id;
  std::string peer_device_id;
  std::string path;
  std::string relay_region;
  std::string peer_public_ip;
  std::string domain;
  std::uint64_t packets = 0;
  std::string resource_attribution;
};

struct TrafficReport {
  std::string report_id;
  TimePoint window_start{};
  TimePoint window_end{};
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_bytes = 0;
  std::uint64_t sessions_started = 0;
  std::vector<PeerTraffic> peers;
  std::vector<ConnectionEvent> events;
  std::uint64_t events_truncated = 0;
  std::uint64_t blocked_packets_truncated = 0;
};

struct PrivilegedSession {
  std::string id;
  std::string resource_id;
  std::string protocol;
  std::string source_addr;
  std::string username;
  std::string outcome;
  std::string reason;
  TimePoint started_at{};
  std::optional<TimePoint> ended_at;  // none while the session is active
  std::int64_t bytes_in = 0;
  std::int64_t bytes_out = 0;
  std::string recording;
  std::int64_t requests = 0;
  std::int64_t denied_requests = 0;
};

using netmap::WebAppSigningKey;

struct RelayProbe {
  std::string node_id;
  std::string region_code;
  std::int64_t rtt_ms = 0;
  bool ok = false;
};

using netmap::DomainRoute;

struct ProbeResult {
  std::string subnet;  // as given
  bool reachable = false;
};

struct GatewayMetrics {
  std::int64_t throughput_rx_kbps = 0;
  std::int64_t throughput_tx_kbps = 0;
  std::int64_t latency_ms = 0;
};

struct NetworkReport {
  std::string udp_endpoint;  // public host:port of the WireGuard socket
  std::string public_ipv4;
  std::string private_ipv4;
  std::string public_ipv6;
  std::string nat_type;
  std::vector<std::string> advertised_routes;
  std::optional<std::vector<DomainRoute>> domain_routes;  // none: no new list to send
  std::string relay_home_region;
  std::string relay_selected_node_id;
  std::uint16_t wire_guard_port = 0;
  std::vector<RelayProbe> relay_probes;
  double cpu_percent = 0;
  double ram_percent = 0;
  std::int64_t active_tunnels = 0;
  std::optional<GatewayMetrics> gateway;  // only on a device that serves as a gateway
  std::vector<ProbeResult> probe_results;
};

// Request bodies. A JSON failure (a NaN figure) is returned as an error.
base::Result<std::string> MarshalTrafficReport(const TrafficReport& r);
base::Result<std::string> MarshalNetworkReport(const NetworkReport& r,
                                               std::string_view client_version);
base::Result<std::string> MarshalPrivilegedSessions(const std::vector<PrivilegedSession>& sessions);
base::Result<std::string> MarshalWebAppSigningKeys(const std::vector<WebAppSigningKey>& keys);

// At most the first 32 probes; a good probe's figure kept within 1..10000 ms, a failed one's 0.
std::vector<RelayProbe> SanitizeRelayProbes(const std::vector<RelayProbe>& probes);
// "unknown" for an empty type.
std::string NatTypeOrUnknown(std::string_view nat_type);

// Subnet reachability, one subnet at a time: the first host of each IPv4 prefix accepts a TCP
// connection on 22, 80 or 443 (2 s each), or else answers one ping (2 s). A subnet that does
// not parse, or is IPv6, is unreachable. Empty when subnets is, or when ctx ends before every
// subnet is probed (no partial list). probe answers for one subnet: ProbeSubnet unless the
// caller brings its own.
using ProbeSubnetFunc = std::function<bool(const base::Context&, const std::string& subnet)>;
bool ProbeSubnet(const base::Context& ctx, const std::string& subnet);
std::vector<ProbeResult> ProbeSubnets(const base::Context& ctx,
                                      const std::vector<std::string>& subnets,
                                      const ProbeSubnetFunc& probe = ProbeSubnet);

}  // namespace corvane::agent

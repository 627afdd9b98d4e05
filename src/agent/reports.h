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
  std::string PeerDeviceID;
  std::uint64_t TxBytes = 0;
  std::uint64_t RxBytes = 0;
};

// One connection record of a traffic report.
struct ConnectionEvent {
  std::string Proto;
  std::string Direction;
  std::string RemoteAddr;
  std::uint16_t RemotePort = 0;
  std::string LocalAddr;
  std::uint16_t LocalPort = 0;
  std::uint64_t TxBytes = 0;
  std::uint64_t RxBytes = 0;
  TimePoint StartedAt{};
  TimePoint EndedAt{};
  std::string Status;
  std::string Reason;
  std::string ReasonDetail;
  std::string ResourceID;
  std::string PeerDeviceID;
  std::string Path;
  std::string RelayRegion;
  std::string PeerPublicIP;
  std::string Domain;
  std::uint64_t Packets = 0;
  std::string ResourceAttribution;
};

struct TrafficReport {
  std::string ReportID;
  TimePoint WindowStart{};
  TimePoint WindowEnd{};
  std::uint64_t TxBytes = 0;
  std::uint64_t RxBytes = 0;
  std::uint64_t SessionsStarted = 0;
  std::vector<PeerTraffic> Peers;
  std::vector<ConnectionEvent> Events;
  std::uint64_t EventsTruncated = 0;
  std::uint64_t BlockedPacketsTruncated = 0;
};

struct PrivilegedSession {
  std::string ID;
  std::string ResourceID;
  std::string Protocol;
  std::string SourceAddr;
  std::string Username;
  std::string Outcome;
  std::string Reason;
  TimePoint StartedAt{};
  std::optional<TimePoint> EndedAt;  // none while the session is active
  std::int64_t BytesIn = 0;
  std::int64_t BytesOut = 0;
  std::string Recording;
  std::int64_t Requests = 0;
  std::int64_t DeniedRequests = 0;
};

// The public half of a token signing key as a JSON Web Key.
struct WebAppSigningKey {
  std::string KID;
  std::string Kty;
  std::string Crv;
  std::string X;
  std::string Use;
  std::string Alg;
};

struct RelayProbe {
  std::string NodeID;
  std::string RegionCode;
  std::int64_t RTTMs = 0;
  bool OK = false;
};

using netmap::DomainRoute;

struct ProbeResult {
  std::string Subnet;  // as given
  bool Reachable = false;
};

struct GatewayMetrics {
  std::int64_t ThroughputRxKbps = 0;
  std::int64_t ThroughputTxKbps = 0;
  std::int64_t LatencyMs = 0;
};

struct NetworkReport {
  std::string UDPEndpoint;  // public host:port of the WireGuard socket
  std::string PublicIPv4;
  std::string PrivateIPv4;
  std::string PublicIPv6;
  std::string NATType;
  std::vector<std::string> AdvertisedRoutes;
  std::optional<std::vector<DomainRoute>> DomainRoutes;  // none: no new list to send
  std::string RelayHomeRegion;
  std::string RelaySelectedNodeID;
  std::uint16_t WireGuardPort = 0;
  std::vector<RelayProbe> RelayProbes;
  double CPUPercent = 0;
  double RAMPercent = 0;
  std::int64_t ActiveTunnels = 0;
  std::optional<GatewayMetrics> Gateway;  // only on a device that serves as a gateway
  std::vector<ProbeResult> ProbeResults;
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

// The network-report task of a generation: this device's public endpoint, NAT type, routes,
// relay region and probes, sent at start, every 60 s and on demand, skipped when unchanged.

#include <chrono>
#include <memory>
#include <optional>

#include "agent/reports.h"
#include "base/log.h"
#include "managed/managed_runtime.h"
#include "nat/classify.h"
#include "nat/stun.h"
#include "netcheck/netcheck.h"

namespace corvane::managed {

namespace log = base::log;
using namespace std::chrono_literals;

namespace {

constexpr base::Duration kMappedDiscoveryTimeout = 3s;
constexpr base::Duration kPortRaceTimeout = 5s;
constexpr base::Duration kClassifyTimeout = 5s;
constexpr base::Duration kRelayProbeTimeout = 8s;
constexpr base::Duration kRelayProbeEvery = 600s;
constexpr base::Duration kForcedRelayProbeEvery = 30s;
constexpr std::uint16_t kDefaultWireGuardPort = 51820;

bool SameTargets(const std::vector<netcheck::NodeTarget>& a,
                 const std::vector<netcheck::NodeTarget>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto& x = a[i];
    const auto& y = b[i];
    if (x.Region != y.Region || x.NodeID != y.NodeID || x.Hostname != y.Hostname ||
        x.Endpoint != y.Endpoint || x.Weight != y.Weight || x.IPv4 != y.IPv4 || x.IPv6 != y.IPv6)
      return false;
  }
  return true;
}

bool SameResults(const std::vector<agent::ProbeResult>& a,
                 const std::vector<agent::ProbeResult>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].Subnet != b[i].Subnet || a[i].Reachable != b[i].Reachable) return false;
  }
  return true;
}

}  // namespace

std::vector<netcheck::NodeTarget> RelayNodeTargets(
    const std::optional<agent::NetMapRelayMap>& map) {
  std::vector<netcheck::NodeTarget> out;
  if (!map) return out;
  for (const auto& region : map->Regions) {
    for (const auto& node : region.Nodes) {
      std::string endpoint = node.RelayEndpoint();
      if (endpoint.empty()) continue;
      netcheck::NodeTarget t;
      t.Region = region.Code;
      t.NodeID = node.NodeID;
      t.Hostname = node.Hostname;
      t.Endpoint = std::move(endpoint);
      t.Weight = node.Weight;
      t.IPv4 = node.IPv4;
      t.IPv6 = node.IPv6;
      out.push_back(std::move(t));
    }
  }
  return out;
}

// What the last accepted report carried, and the relay-probe memory; only the report task
// touches it.
struct ReportMemory {
  base::AddrPort last_ep;
  std::uint16_t last_reported_port = 0;
  std::string last_public_ipv6;
  std::vector<std::string> last_reported_routes;
  std::string last_reported_region;
  std::string last_reported_node_id;
  std::int64_t last_active_tunnels = 0;
  std::vector<agent::ProbeResult> last_probe_results;
  base::MonoTime last_home_probe_at{};
  bool probed = false;
  std::vector<netcheck::NodeTarget> last_probe_targets;
  std::vector<agent::RelayProbe> last_relay_probes;
  bool relay_probes_fresh = false;
  std::optional<netcheck::Stabilizer> stabilizer;
  int stun_fail_streak = 0;
  // Some report was accepted in this generation.
  bool sent_any = false;
  // The domain routes last delivered in this generation (none: never) and when.
  std::optional<std::vector<agent::DomainRoute>> last_domain_routes;
  agent::TimePoint last_domain_routes_at{};
  std::string nat_type;
  base::Addr last_class_ep;
};

// What a report says beside its IPv4 endpoint, which the skip check compares and an accepted
// report leaves in the memory.
struct ReportFields {
  base::AddrPort endpoint;  // none for the IPv6-only report
  std::uint16_t port = 0;   // the listen port it reports
  std::string ipv6;
  std::vector<std::string> routes;
  std::string region;
  std::string node_id;
  std::int64_t tunnels = 0;
  std::vector<agent::ProbeResult> results;
  // Present when the domain routes are due.
  std::optional<std::vector<agent::DomainRoute>> domain_routes;
};

namespace {

bool SameRoutes(const std::vector<agent::DomainRoute>& a,
                const std::vector<agent::DomainRoute>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!a[i].Equal(b[i])) return false;
  return true;
}

}  // namespace

std::optional<std::vector<agent::DomainRoute>> ManagedRuntime::DomainRoutesToSend() const {
  auto source = domain_routes_.load();
  if (!source || !*source) return std::nullopt;
  std::vector<agent::DomainRoute> routes = (*source)();
  const ReportMemory& m = *report_memory_;
  if (!m.last_domain_routes || !SameRoutes(*m.last_domain_routes, routes) ||
      (!routes.empty() && WallNow() - m.last_domain_routes_at >= kDomainRoutesResend))
    return routes;
  return std::nullopt;
}

namespace {

struct Endpoint {
  base::AddrPort ep;
  bool mapped = false;
};

base::Result<Endpoint> DiscoverEndpoint(ManagedRuntime& rt, ReportMemory& m,
                                        const base::Context& ctx, std::uint16_t reported_port,
                                        const std::vector<std::string>& servers) {
  const RuntimeHooks& hooks = rt.hooks();
  if (hooks.discover_mapped) {
    auto [c, cancel] = base::WithTimeout(ctx, kMappedDiscoveryTimeout);
    auto got = hooks.discover_mapped(c, servers);
    cancel();
    if (got.ok()) return Endpoint{*got, true};
    if (ctx.Done()) return ctx.Err();
    log::Debug("managed.stun.mapped_failed",
               {{"err", got.error()}, {"fallback", "ephemeral_port"}});
  }
  if (ctx.Done()) return ctx.Err();
  auto [c, cancel] = base::WithTimeout(ctx, kPortRaceTimeout);
  auto raced = nat::DiscoverViaPortRace(c, servers, 0);
  cancel();
  if (!raced.ok()) return raced.error();
  if (raced->Addr() == m.last_ep.Addr() && reported_port == m.last_reported_port) {
    return Endpoint{m.last_ep, false};
  }
  return Endpoint{
      base::AddrPort(raced->Addr(), reported_port ? reported_port : kDefaultWireGuardPort), false};
}

// The region of the best working relay node, probing at most every 10 min (30 s when forced)
// while the targets stay the same.
std::string ProbeRelayNodesThrottled(ManagedRuntime& rt, ReportMemory& m, const base::Context& ctx,
                                     base::TimerQueue& timers) {
  const RuntimeHooks& hooks = rt.hooks();
  auto targets = RelayNodeTargets(hooks.relay_map ? hooks.relay_map() : std::nullopt);
  if (targets.empty()) return {};
  const base::MonoTime now = timers.clock().Now();
  const base::Duration every = rt.ForceProbePending() ? kForcedRelayProbeEvery : kRelayProbeEvery;
  if (m.probed && SameTargets(targets, m.last_probe_targets) && now - m.last_home_probe_at < every)
    return m.last_reported_region;
  rt.TakeProbeRequest();
  m.probed = true;
  m.last_home_probe_at = now;
  m.last_probe_targets = targets;

  auto [c, cancel] = base::WithTimeout(ctx, kRelayProbeTimeout);
  std::vector<netcheck::NodeLatency> rows =
      netcheck::ProbeNodes(c, targets, [](std::string_view name) {
        netcheck::TLSConfig tls;
        tls.ServerName = std::string(name);
        tls.MinVersion = netcheck::TLSVersion::kTLS12;
        return tls;
      });
  cancel();
  m.last_relay_probes.clear();
  for (const auto& row : rows) {
    m.last_relay_probes.push_back(
        {row.NodeID, row.Region,
         std::chrono::duration_cast<std::chrono::milliseconds>(row.RTT).count(), row.OK});
  }
  m.relay_probes_fresh = !rows.empty();
  if (!m.stabilizer) m.stabilizer.emplace();
  netcheck::RankingPtr stable = m.stabilizer->Apply(netcheck::Rank(rows));
  if (hooks.on_relay_ranking_change) hooks.on_relay_ranking_change(stable);
  for (const auto& node : netcheck::All(stable)) {
    if (node.OK) return node.Region;
  }
  return {};
}

}  // namespace

void ManagedRuntime::ReportOnce(const base::Context& ctx, const Generation& gen) {
  if (DataPlaneStopped() || ctx.Done()) return;
  ReportMemory& m = *report_memory_;
  const std::string ipv6 = nat::LocalPublicIPv6();
  const std::uint16_t reported_port = hooks_.listen_port ? hooks_.listen_port() : 0;
  const std::vector<std::string> servers = hooks_.stun_servers();

  auto found = DiscoverEndpoint(*this, m, ctx, reported_port, servers);
  if (!found.ok()) {
    if (ctx.Done()) return;
    ++m.stun_fail_streak;
    RefreshSelfIPv6(ipv6);
    if (!m.last_ep.IsValid() || m.stun_fail_streak >= 3) {
      std::string region = ProbeRelayNodesThrottled(*this, m, ctx, Timers());
      if (ctx.Done()) return;
      const std::vector<std::string> subnets = ProbeSubnets();
      std::vector<agent::ProbeResult> results;
      if (!subnets.empty()) results = agent::ProbeSubnets(ctx, subnets);
      if (ctx.Done()) return;
      ReportPublicIPv6(ctx, gen, ipv6, region, results);
    }
    log::Debug("managed.stun.failed", {{"family", "ipv4"},
                                       {"fallback", "ipv6"},
                                       {"err", found.error()},
                                       {"streak", static_cast<std::int64_t>(m.stun_fail_streak)}});
    return;
  }
  m.stun_fail_streak = 0;
  const Endpoint ep = *found;
  if (ep.ep.Addr() != m.last_class_ep) {
    auto [c, cancel] = base::WithTimeout(ctx, kClassifyTimeout);
    std::string type = nat::ClassifyNAT(c, servers, 0);
    cancel();
    if (ctx.Done()) return;
    m.nat_type = type == "blocked" ? "unknown" : type;
    m.last_class_ep = ep.ep.Addr();
  }
  std::uint16_t port = ep.ep.Port();
  if (ep.mapped && m.nat_type == "symmetric") {
    port = reported_port ? reported_port : kDefaultWireGuardPort;
  }
  const base::AddrPort endpoint(ep.ep.Addr(), port);

  const std::vector<std::string>& routes = hooks_.advertised_routes;
  std::string region = ProbeRelayNodesThrottled(*this, m, ctx, Timers());
  if (ctx.Done()) return;
  const std::string node_id = hooks_.home_relay_node_id ? hooks_.home_relay_node_id() : "";
  const std::vector<std::string> subnets = ProbeSubnets();
  std::vector<agent::ProbeResult> results;
  if (!subnets.empty()) results = agent::ProbeSubnets(ctx, subnets);
  if (ctx.Done()) return;
  const std::int64_t tunnels = hooks_.active_tunnels ? hooks_.active_tunnels() : 0;
  std::optional<std::vector<agent::DomainRoute>> domain_routes = DomainRoutesToSend();

  if (endpoint == m.last_ep && reported_port == m.last_reported_port && !domain_routes &&
      ipv6 == m.last_public_ipv6 && routes == m.last_reported_routes &&
      region == m.last_reported_region && node_id == m.last_reported_node_id &&
      tunnels == m.last_active_tunnels && SameResults(results, m.last_probe_results) &&
      !m.relay_probes_fresh) {
    log::Debug("managed.network_report.skipped",
               {{"reason", "unchanged"}, {"ep", endpoint.String()}});
    return;
  }

  base::Addr self_v6;
  if (auto parsed = base::ParseAddr(ipv6); parsed.ok()) self_v6 = *parsed;
  const SelfEndpoints self{endpoint.Addr(), self_v6};
  if (SnapshotSelf() != self) {
    SetSelf(self);
    if (hooks_.on_self_public_change) hooks_.on_self_public_change();
  }

  agent::NetworkReport report;
  report.UDPEndpoint = endpoint.String();
  report.PublicIPv4 = endpoint.Addr().String();
  report.NATType = m.nat_type;
  SendNetworkReport(ctx, gen, report,
                    {endpoint, reported_port, ipv6, routes, region, node_id, tunnels, results,
                     std::move(domain_routes)},
                    "");
}

void ManagedRuntime::ReportPublicIPv6(const base::Context& ctx, const Generation& gen,
                                      const std::string& ipv6, const std::string& region,
                                      const std::vector<agent::ProbeResult>& results) {
  ReportMemory& m = *report_memory_;
  const std::vector<std::string>& routes = hooks_.advertised_routes;
  const std::string node_id = hooks_.home_relay_node_id ? hooks_.home_relay_node_id() : "";
  const std::uint16_t port = hooks_.listen_port ? hooks_.listen_port() : 0;
  const std::int64_t tunnels = hooks_.active_tunnels ? hooks_.active_tunnels() : 0;
  std::optional<std::vector<agent::DomainRoute>> domain_routes = DomainRoutesToSend();
  if (!m.last_ep.IsValid() && m.sent_any && port == m.last_reported_port && !domain_routes &&
      ipv6 == m.last_public_ipv6 && routes == m.last_reported_routes &&
      region == m.last_reported_region && node_id == m.last_reported_node_id &&
      tunnels == m.last_active_tunnels && SameResults(results, m.last_probe_results) &&
      !m.relay_probes_fresh) {
    return;
  }
  agent::NetworkReport report;
  SendNetworkReport(
      ctx, gen, report,
      {{}, port, ipv6, routes, region, node_id, tunnels, results, std::move(domain_routes)},
      "ipv6_only");
}

void ManagedRuntime::SendNetworkReport(const base::Context& ctx, const Generation& gen,
                                       agent::NetworkReport& report, const ReportFields& f,
                                       std::string_view kind) {
  ReportMemory& m = *report_memory_;
  std::vector<base::Prefix> exclusions;
  for (const auto& text : f.routes) {
    if (auto p = base::ParsePrefix(text); p.ok()) exclusions.push_back(p->Masked());
  }
  for (const auto& text : ProbeSubnets()) {
    if (auto p = base::ParsePrefix(text); p.ok()) exclusions.push_back(p->Masked());
  }
  if (f.domain_routes) {
    for (const agent::DomainRoute& r : *f.domain_routes)
      for (const auto& text : r.Prefixes)
        if (auto p = base::ParsePrefix(text); p.ok()) exclusions.push_back(p->Masked());
  }
  report.PrivateIPv4 = nat::LocalPrivateIPv4(exclusions);
  report.PublicIPv6 = f.ipv6;
  report.AdvertisedRoutes = f.routes;
  report.RelayHomeRegion = f.region;
  report.RelaySelectedNodeID = f.node_id;
  report.WireGuardPort = f.port;
  report.RelayProbes = m.last_relay_probes;
  report.ActiveTunnels = f.tunnels;
  report.ProbeResults = f.results;
  report.DomainRoutes = f.domain_routes;
  auto [ran, err] = WhileUp([&] { return gen.client->ReportNetwork(ctx, report); });
  if (!ran) return;
  if (err) {
    if (IsTerminalDeviceFault(err)) {
      if (gen.on_fault) gen.on_fault(err);
    } else if (!ctx.Done()) {
      if (kind.empty()) {
        log::Warn("managed.network_report.failed", {{"err", err}});
      } else {
        log::Warn("managed.network_report.failed", {{"report", kind}, {"err", err}});
      }
    }
    return;
  }
  m.last_ep = f.endpoint;
  m.sent_any = true;
  m.last_reported_port = f.port;
  m.last_public_ipv6 = f.ipv6;
  m.last_reported_routes = f.routes;
  m.last_reported_node_id = f.node_id;
  m.last_active_tunnels = f.tunnels;
  m.relay_probes_fresh = false;
  m.last_probe_results = f.results;
  if (f.domain_routes) {
    m.last_domain_routes = f.domain_routes;
    m.last_domain_routes_at = WallNow();
  }
  if (f.region != m.last_reported_region) {
    m.last_reported_region = f.region;
    if (hooks_.on_home_region_change) hooks_.on_home_region_change(f.region);
  }
}

void ManagedRuntime::ResetReportMemory() {
  report_memory_ = std::make_shared<ReportMemory>();
}

}  // namespace corvane::managed

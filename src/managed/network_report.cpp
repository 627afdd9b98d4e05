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

// One pass can spend each of these limits in turn: 3 s on the mapped attempt, 5 s on the port
// race, 5 s on classification and 8 s on relay probes, 21 s together before the subnet probes,
// given callees that honour their context.
constexpr base::Duration kMappedDiscoveryTimeout = 3s;
constexpr base::Duration kPortRaceTimeout = 5s;
constexpr base::Duration kClassifyTimeout = 5s;
constexpr base::Duration kRelayProbeTimeout = 8s;
constexpr base::Duration kRelayProbeEvery = 600s;
constexpr base::Duration kForcedRelayProbeEvery = 30s;
constexpr std::uint16_t kDefaultWireGuardPort = 51820;

// Compares by position, so the same nodes in another order count as a change and bring on a new
// probe ahead of time.
bool SameTargets(const std::vector<netcheck::NodeTarget>& a,
                 const std::vector<netcheck::NodeTarget>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto& x = a[i];
    const auto& y = b[i];
    if (x.region != y.region || x.node_id != y.node_id || x.hostname != y.hostname ||
        x.endpoint != y.endpoint || x.weight != y.weight || x.ipv4 != y.ipv4 || x.ipv6 != y.ipv6)
      return false;
  }
  return true;
}

// Looks only at the subnet and whether it was reachable, position by position; a difference in
// anything else does not cause a report.
bool SameResults(const std::vector<agent::ProbeResult>& a,
                 const std::vector<agent::ProbeResult>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].subnet != b[i].subnet || a[i].reachable != b[i].reachable) return false;
  }
  return true;
}

}  // namespace

std::vector<netcheck::NodeTarget> RelayNodeTargets(
    const std::optional<agent::NetMapRelayMap>& map) {
  std::vector<netcheck::NodeTarget> out;
  if (!map) return out;
  for (const auto& region : map->regions) {
    for (const auto& node : region.nodes) {
      std::string endpoint = node.RelayEndpoint();
      // A node without a relay endpoint cannot be probed, so it never becomes a target. No map and
      // a map with no usable node both give an empty list.
      if (endpoint.empty()) continue;
      netcheck::NodeTarget t;
      t.region = region.code;
      t.node_id = node.node_id;
      t.hostname = node.hostname;
      t.endpoint = std::move(endpoint);
      t.weight = node.weight;
      t.ipv4 = node.ipv4;
      t.ipv6 = node.ipv6;
      out.push_back(std::move(t));
    }
  }
  return out;
}

// What the last accepted report carried, and the relay-probe memory; only the report task
// touches it.
struct ReportMemory {
  // Not valid before the first accepted IPv4 report, and again after an accepted IPv6-only one,
  // whose endpoint is empty. Both failure handling and the skip checks read that as "no IPv4
  // endpoint stands".
  base::AddrPort last_ep;
  std::uint16_t last_reported_port = 0;
  std::string last_public_ipv6;
  std::vector<std::string> last_reported_routes;
  // Also the answer of ProbeRelayNodesThrottled while the throttle holds.
  std::string last_reported_region;
  std::string last_reported_node_id;
  // Kept across generations: the host sample, the probe results and the NAT type.
  HostMetric last_metric;
  std::vector<agent::ProbeResult> last_probe_results;
  // Means something only while probed is true; a fresh memory has probed false and so probes on
  // its first pass with targets.
  base::MonoTime last_home_probe_at{};
  bool probed = false;
  std::vector<netcheck::NodeTarget> last_probe_targets;
  std::vector<agent::RelayProbe> last_relay_probes;
  // Set by a probe that returned rows and cleared only by an accepted report, so results from a
  // failed send still force the next one.
  bool relay_probes_fresh = false;
  std::optional<netcheck::Stabilizer> stabilizer;
  // Failed IPv4 discoveries in a row; the first success sets it back to 0.
  int stun_fail_streak = 0;
  std::string nat_type;
  // The address nat_type was found for. The two are kept and copied together, so an unchanged
  // address is not classified again.
  base::Addr last_class_ep;
  // The domain routes last delivered (none: not in this generation), and when (kept across
  // generations).
  std::optional<std::vector<agent::DomainRoute>> last_domain_routes;
  agent::TimePoint last_domain_routes_at{};
};

// What a report says beside its IPv4 endpoint, which the skip check compares and an accepted
// report leaves in the memory.
struct ReportFields {
  // ReportOnce and ReportPublicIPv6 fill this struct by position, so moving or inserting a field
  // means changing both initialisers.
  base::AddrPort endpoint;  // none for the IPv6-only report
  std::uint16_t port = 0;   // the listen port it reports
  std::string ipv6;
  std::vector<std::string> routes;
  std::string region;
  std::string node_id;
  HostMetric host;
  std::vector<agent::ProbeResult> results;
  std::optional<std::vector<agent::DomainRoute>> domain_routes;  // only when due
};

namespace {

struct Endpoint {
  base::AddrPort ep;
  // True when the port came with the address from the mapped-discovery hook, false when it was
  // filled in locally.
  bool mapped = false;
};

// Tries the mapped-discovery hook first and falls back to a port race. The race uses a socket of
// its own, so only the address it finds is of use, and the port has to come from elsewhere.
base::Result<Endpoint> DiscoverEndpoint(ManagedRuntime& rt, ReportMemory& m,
                                        const base::Context& ctx, std::uint16_t reported_port,
                                        const std::vector<std::string>& servers) {
  const RuntimeHooks& hooks = rt.hooks();
  if (hooks.discover_mapped) {
    auto [c, cancel] = base::WithTimeout(ctx, kMappedDiscoveryTimeout);
    auto got = hooks.discover_mapped(c, servers);
    cancel();
    if (got.ok()) return Endpoint{*got, true};
    // Tells the end of the caller's context from the 3 s limit: only the latter may go on to the
    // fallback.
    if (ctx.Done()) return ctx.Err();
    log::Debug("managed.stun.mapped_failed",
               {{"err", got.error()}, {"fallback", "ephemeral_port"}});
  }
  if (ctx.Done()) return ctx.Err();
  auto [c, cancel] = base::WithTimeout(ctx, kPortRaceTimeout);
  auto raced = nat::DiscoverViaPortRace(c, servers, 0);
  cancel();
  if (!raced.ok()) return raced.error();
  // With the address and listen port unchanged, the last accepted endpoint is reused. If it was
  // sent with mapped port 41000 and the device listens on 51820, one failed mapped attempt keeps
  // 41000 and does not flip the report to 51820.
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
  // Example: with the same targets and a last probe 45 s ago, a pending request probes now, while
  // an ordinary pass waits for 600 s.
  const base::Duration every = rt.ForceProbePending() ? kForcedRelayProbeEvery : kRelayProbeEvery;
  if (m.probed && SameTargets(targets, m.last_probe_targets) && now - m.last_home_probe_at < every)
    return m.last_reported_region;
  // Taken only past the throttle check, so a request made within 30 s of the last probe stays
  // pending for a later pass.
  rt.TakeProbeRequest();
  m.probed = true;
  // Time and targets are noted before the probe runs, so one that finds nothing also starts the
  // wait.
  m.last_home_probe_at = now;
  m.last_probe_targets = targets;

  auto [c, cancel] = base::WithTimeout(ctx, kRelayProbeTimeout);
  std::vector<netcheck::NodeLatency> rows =
      hooks.probe_nodes ? hooks.probe_nodes(c, targets)
                        : netcheck::ProbeNodes(c, targets, [](std::string_view name) {
                            netcheck::TLSConfig tls;
                            // Each handshake names the host being probed and accepts nothing below
                            // TLS 1.2.
                            tls.server_name = std::string(name);
                            tls.min_version = netcheck::TLSVersion::kTLS12;
                            return tls;
                          });
  cancel();
  m.last_relay_probes.clear();
  for (const auto& row : rows) {
    m.last_relay_probes.push_back(
        {row.node_id, row.region,
         std::chrono::duration_cast<std::chrono::milliseconds>(row.rtt).count(), row.ok});
  }
  m.relay_probes_fresh = !rows.empty();
  // Made at the first probe and then kept, so rankings within one generation pass through the same
  // stabilizer; ResetReportMemory does not carry it over.
  if (!m.stabilizer) m.stabilizer.emplace();
  netcheck::RankingPtr stable = m.stabilizer->Apply(netcheck::Rank(rows));
  if (hooks.on_relay_ranking_change) hooks.on_relay_ranking_change(stable);
  for (const auto& node : netcheck::All(stable)) {
    // The ranking is walked in order, so the first working node decides. If none works, the region
    // is empty, which the reports treat as a value like any other.
    if (node.ok) return node.region;
  }
  return {};
}

}  // namespace

// Without a metrics hook the sample stays at its defaults. client may be null; the gateway latency
// is then left as the hook gave it.
HostMetric ManagedRuntime::SampleHost(const agent::Client* client) {
  const std::int64_t tunnels = hooks_.active_tunnels ? hooks_.active_tunnels() : 0;
  HostMetric host;
  if (hooks_.metrics) {
    host = hooks_.metrics(tunnels);
  }
  if (host.gateway && client != nullptr) {
    const auto rtt = std::chrono::duration_cast<std::chrono::milliseconds>(client->HeartbeatRTT());
    // Zero also stands for a round trip under 1 ms, which the cast has already cut to 0.
    host.gateway->latency_ms = rtt.count() > 0 ? rtt.count() : 0;
  }
  // Stored as a new immutable object, so a reader holding the earlier sample is not affected.
  latest_host_.store(std::make_shared<const HostMetric>(host));
  return host;
}

// An installed source comes before the hook, the same order CurrentDomainRoutes follows; the two
// must agree, or an empty list could be sent for a source that does not exist.
bool ManagedRuntime::HasDomainRoutes() const {
  auto source = domain_routes_.load();
  return (source && *source) || hooks_.domain_routes;
}

std::vector<agent::DomainRoute> ManagedRuntime::CurrentDomainRoutes() const {
  if (auto source = domain_routes_.load(); source && *source) return (*source)();
  if (hooks_.domain_routes)
    return hooks_.domain_routes().value_or(std::vector<agent::DomainRoute>{});
  return {};
}

// The flag says whether the list belongs in this report. It does if none was delivered in this
// generation, if it differs from the last one, or if a non-empty list is older than
// kDomainRoutesResend; an unchanged empty list is not repeated.
std::pair<std::vector<agent::DomainRoute>, bool> ManagedRuntime::DomainRoutesToSend() const {
  if (!HasDomainRoutes()) return {{}, false};
  // No list yet is sent as an empty one, not left out.
  std::vector<agent::DomainRoute> routes = CurrentDomainRoutes();
  const ReportMemory& m = *report_memory_;
  bool due = !m.last_domain_routes;
  if (!due) {
    const auto& last = *m.last_domain_routes;
    due = last.size() != routes.size();
    // Entered only with equal sizes, so last[i] stays in range. Order counts: the same routes
    // rearranged are due again.
    for (std::size_t i = 0; !due && i < routes.size(); ++i) due = !routes[i].Equal(last[i]);
  }
  if (!due && !routes.empty()) due = WallNow() - m.last_domain_routes_at >= kDomainRoutesResend;
  if (!due) return {{}, false};
  return {std::move(routes), true};
}

// Call only once a report was accepted, since ResolvedGrantSettled takes what is stored here as
// delivered.
void ManagedRuntime::MarkDomainRoutesSent(const std::vector<agent::DomainRoute>& routes) {
  ReportMemory& m = *report_memory_;
  m.last_domain_routes = routes;
  m.last_domain_routes_at = WallNow();
  auto delivered = std::make_shared<DeliveredRoutes>();
  for (const auto& route : routes) {
    for (const auto& text : route.prefixes) {
      auto p = base::ParsePrefix(text);
      // Only single-address prefixes can answer a lookup by address; wider ones and text that does
      // not parse are passed over.
      if (!p.ok() || !p->IsSingleIP()) continue;
      delivered->emplace(route.domain, p->Addr());
    }
  }
  // The set is built in full and then swapped in, so a concurrent lookup sees the old or the new
  // one and never part of it.
  delivered_domain_routes_.store(std::move(delivered));
}

// True when an accepted report paired this very address with one of the resource's patterns. The
// domain has to equal the pattern's text, so no wildcard matching happens here. Before the first
// delivery of a generation the answer is false.
bool ManagedRuntime::ResolvedGrantSettled(base::Addr address,
                                          const std::string& resource_id) const {
  auto delivered = delivered_domain_routes_.load();
  if (!delivered || delivered->empty() || !hooks_.resource_patterns) return false;
  for (const auto& pattern : hooks_.resource_patterns(resource_id)) {
    if (delivered->count({pattern, address})) return true;
  }
  return false;
}

void ManagedRuntime::ReportOnce(const base::Context& ctx, const Generation& gen) {
  // Published on every pass, also while nothing is sent.
  const HostMetric host = SampleHost(gen.client.get());
  if (DataPlaneStopped() || ctx.Done()) return;
  ReportMemory& m = *report_memory_;
  const std::string ipv6 = nat::LocalPublicIPv6();
  const std::uint16_t reported_port = hooks_.listen_port ? hooks_.listen_port() : 0;
  const std::vector<std::string> servers = hooks_.stun_servers();

  auto found = DiscoverEndpoint(*this, m, ctx, reported_port, servers);
  if (!found.ok()) {
    // A stop in the middle of discovery is not a STUN failure and must not add to the streak.
    if (ctx.Done()) return;
    ++m.stun_fail_streak;
    RefreshSelfIPv6(ipv6);
    // With an IPv4 endpoint on record, failures one and two leave it standing and the third sends
    // the IPv6-only report. Without one, the first failure already does.
    if (!m.last_ep.IsValid() || m.stun_fail_streak >= 3) {
      std::string region = ProbeRelayNodesThrottled(*this, m, ctx, Timers());
      if (ctx.Done()) return;
      const std::vector<std::string> subnets = ProbeSubnets();
      std::vector<agent::ProbeResult> results;
      if (!subnets.empty()) results = agent::ProbeSubnets(ctx, subnets);
      if (ctx.Done()) return;
      ReportPublicIPv6(ctx, gen, ipv6, region, host, results);
    }
    if (ctx.Done()) return;
    log::Debug("managed.stun.failed", {{"family", "ipv4"},
                                       {"fallback", "ipv6"},
                                       {"err", found.error()},
                                       {"streak", static_cast<std::int64_t>(m.stun_fail_streak)}});
    return;
  }
  m.stun_fail_streak = 0;
  const Endpoint ep = *found;
  // Classification runs only when the public address changes, or for the first one found; a new
  // port alone does not repeat it.
  if (ep.ep.Addr() != m.last_class_ep) {
    auto [c, cancel] = base::WithTimeout(ctx, kClassifyTimeout);
    std::string type = nat::ClassifyNAT(c, servers, 0);
    cancel();
    // Leaves before anything is stored, so a verdict cut short is not remembered for this address.
    if (ctx.Done()) return;
    // An address was just obtained with these servers, so "blocked" is not kept as the type.
    m.nat_type = type == "blocked" ? "unknown" : type;
    m.last_class_ep = ep.ep.Addr();
  }
  std::uint16_t port = ep.ep.Port();
  // A symmetric NAT gives each destination its own port, so the one the STUN server saw is of no
  // use to peers. With 41234 mapped and 51820 listened on, 51820 is reported.
  if (ep.mapped && m.nat_type == "symmetric") {
    port = reported_port ? reported_port : kDefaultWireGuardPort;
  }
  const base::AddrPort endpoint(ep.ep.Addr(), port);

  const std::vector<std::string>& routes = hooks_.advertised_routes;
  auto [domain_routes, domain_due] = DomainRoutesToSend();
  std::string region = ProbeRelayNodesThrottled(*this, m, ctx, Timers());
  if (ctx.Done()) return;
  // Read after the relay probe, which may just have passed a new ranking to
  // on_relay_ranking_change.
  const std::string node_id = hooks_.home_relay_node_id ? hooks_.home_relay_node_id() : "";
  const std::vector<std::string> subnets = ProbeSubnets();
  std::vector<agent::ProbeResult> results;
  if (!subnets.empty()) results = agent::ProbeSubnets(ctx, subnets);
  // Subnet results cut short by a stop would look like lost reachability, so they are dropped.
  if (ctx.Done()) return;

  // Compares with the last accepted report, not the last attempt, so a failed send is tried again
  // on the next pass. A new generation starts without last_ep and therefore sends its first
  // report.
  if (endpoint == m.last_ep && reported_port == m.last_reported_port &&
      ipv6 == m.last_public_ipv6 && routes == m.last_reported_routes && !domain_due &&
      region == m.last_reported_region && node_id == m.last_reported_node_id &&
      SameHostLoad(host, m.last_metric) && SameResults(results, m.last_probe_results) &&
      !m.relay_probes_fresh) {
    log::Debug("managed.network_report.skipped",
               {{"reason", "unchanged"}, {"ep", endpoint.String()}});
    return;
  }

  base::Addr self_v6;
  // No IPv6, or text that does not parse, leaves self_v6 as the empty address.
  if (auto parsed = base::ParseAddr(ipv6); parsed.ok()) self_v6 = *parsed;
  const SelfEndpoints self{endpoint.Addr(), self_v6};
  if (SnapshotSelf() != self) {
    // Stored before the hook runs, so the hook sees the new addresses. This does not wait for the
    // report to be accepted.
    SetSelf(self);
    if (hooks_.on_self_public_change) hooks_.on_self_public_change();
  }

  agent::NetworkReport report;
  report.udp_endpoint = endpoint.String();
  report.public_ipv4 = endpoint.Addr().String();
  report.nat_type = m.nat_type;
  // No value means the routes are not part of this report, while an empty list is a delivered
  // statement that there are none.
  std::optional<std::vector<agent::DomainRoute>> due;
  if (domain_due) due = std::move(domain_routes);
  SendNetworkReport(
      ctx, gen, report,
      {endpoint, reported_port, ipv6, routes, region, node_id, host, results, std::move(due)}, "");
}

// Used when IPv4 discovery has failed. The endpoint, public IPv4 and NAT type stay at their
// defaults; the rest is filled in as in an ordinary report.
void ManagedRuntime::ReportPublicIPv6(const base::Context& ctx, const Generation& gen,
                                      const std::string& ipv6, const std::string& region,
                                      const HostMetric& host,
                                      const std::vector<agent::ProbeResult>& results) {
  ReportMemory& m = *report_memory_;
  const std::vector<std::string>& routes = hooks_.advertised_routes;
  auto [domain_routes, domain_due] = DomainRoutesToSend();
  const std::string node_id = hooks_.home_relay_node_id ? hooks_.home_relay_node_id() : "";
  const std::uint16_t port = hooks_.listen_port ? hooks_.listen_port() : 0;
  // A valid last_ep means the last accepted report named an IPv4 endpoint. That alone forces a
  // send, even when all other fields match.
  if (!m.last_ep.IsValid() && port == m.last_reported_port && ipv6 == m.last_public_ipv6 &&
      routes == m.last_reported_routes && !domain_due && region == m.last_reported_region &&
      node_id == m.last_reported_node_id && SameHostLoad(host, m.last_metric) &&
      SameResults(results, m.last_probe_results) && !m.relay_probes_fresh) {
    return;
  }
  std::optional<std::vector<agent::DomainRoute>> due;
  if (domain_due) due = std::move(domain_routes);
  agent::NetworkReport report;
  SendNetworkReport(ctx, gen, report,
                    {{}, port, ipv6, routes, region, node_id, host, results, std::move(due)},
                    "ipv6_only");
}

// Shared last step of both reports. The memory changes only after the call was accepted; each
// earlier return leaves it as it was, so the next pass finds the difference again.
void ManagedRuntime::SendNetworkReport(const base::Context& ctx, const Generation& gen,
                                       agent::NetworkReport& report, const ReportFields& f,
                                       std::string_view kind) {
  ReportMemory& m = *report_memory_;
  // Networks this device routes or probes are passed as exclusions to the choice of its private
  // address. Text that does not parse is passed over.
  std::vector<base::Prefix> exclusions;
  for (const auto& text : f.routes) {
    if (auto p = base::ParsePrefix(text); p.ok()) exclusions.push_back(p->Masked());
  }
  for (const auto& text : ProbeSubnets()) {
    if (auto p = base::ParsePrefix(text); p.ok()) exclusions.push_back(p->Masked());
  }
  // Takes the current routes and not f.domain_routes, which is empty when no delivery is due;
  // otherwise the private address could change with the resend timing.
  for (const auto& route : CurrentDomainRoutes()) {
    for (const auto& text : route.prefixes) {
      if (auto p = base::ParsePrefix(text); p.ok()) exclusions.push_back(p->Masked());
    }
  }
  report.private_ipv4 = nat::LocalPrivateIPv4(exclusions);
  report.public_ipv6 = f.ipv6;
  report.advertised_routes = f.routes;
  report.relay_home_region = f.region;
  report.relay_selected_node_id = f.node_id;
  report.wire_guard_port = f.port;
  report.relay_probes = m.last_relay_probes;
  report.domain_routes = f.domain_routes;
  report.cpu_percent = f.host.cpu_percent;
  report.ram_percent = f.host.ram_percent;
  report.active_tunnels = f.host.active_tunnels;
  report.gateway = f.host.gateway;
  report.probe_results = f.results;
  // gen.client must be set here, although SampleHost accepts null. If WhileUp did not run the
  // call, nothing was sent and nothing is recorded.
  auto [ran, err] = WhileUp([&] { return gen.client->ReportNetwork(ctx, report); });
  if (!ran) return;
  if (err) {
    // A terminal fault goes to the generation's handler and is not logged here. Other errors are
    // logged unless ctx has ended, when a failed call is expected.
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
  m.last_reported_port = f.port;
  m.last_public_ipv6 = f.ipv6;
  m.last_reported_routes = f.routes;
  // When no routes were due, the earlier list and its time stay, so the resend period keeps
  // running from the last real delivery.
  if (f.domain_routes) MarkDomainRoutesSent(*f.domain_routes);
  m.last_reported_node_id = f.node_id;
  m.last_metric = f.host;
  m.relay_probes_fresh = false;
  m.last_probe_results = f.results;
  // Done last and stored before the callback, so the callback finds the memory already up to date.
  if (f.region != m.last_reported_region) {
    m.last_reported_region = f.region;
    if (hooks_.on_home_region_change) hooks_.on_home_region_change(f.region);
  }
}

// Starts a generation with a new memory. Endpoint, region, relay probes and domain routes are
// forgotten, so they are found and sent anew, while the values copied below spare a repeated NAT
// classification and keep the last host sample and probe results.
void ManagedRuntime::ResetReportMemory() {
  auto fresh = std::make_shared<ReportMemory>();
  // Null on the first call, when there is nothing to carry over.
  if (report_memory_) {
    const ReportMemory& old = *report_memory_;
    fresh->last_metric = old.last_metric;
    fresh->last_probe_results = old.last_probe_results;
    fresh->nat_type = old.nat_type;
    fresh->last_class_ep = old.last_class_ep;
    fresh->last_domain_routes_at = old.last_domain_routes_at;
  }
  report_memory_ = std::move(fresh);
  // Grants count as unsettled until this generation has delivered its own routes.
  delivered_domain_routes_.store(nullptr);
  // A pending request can be dropped, because the new memory has probed false and the next pass
  // with targets probes anyway.
  probe_requested_.store(false);
}

}  // namespace corvane::managed

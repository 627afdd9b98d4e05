/*
 * Handles exit networks from both ends: the node that forwards for clients, and the device that
 * sends its traffic through such a node. For the node, ApplyExitNode turns a frame into firewall
 * rules. For the device, ExitBypassHosts collects the addresses that must stay on the physical
 * network and ExitBypassRoutes reduces them to IPv4 prefixes. These go to a route applier through
 * ExitClient, or into the published network settings through ManagedOrchestrator. Both ways need a
 * valid selection in the frame, and both give up the exit when the bypass list cannot be
 * completed.
 */
#include "managed/exit_networks.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "agent/errors.h"
#include "agent/state.h"
#include "base/log.h"
#include "daemon/errors.h"
#include "daemon/state_store.h"
#include "dnsos/sysdns.h"
#include "managed/frame.h"
#include "managed/orchestrator.h"
#include "tunnel/engine.h"

namespace corvane::managed {

namespace log = base::log;
namespace {

// One budget for a whole ExitBypassHosts call, not for each name, because the context is created
// once before the loop.
constexpr auto kBypassResolveTimeout = std::chrono::seconds(5);

// The host of "host:port" with the brackets removed; false when it does not split.
bool EndpointHost(std::string_view endpoint, std::string* host) {
  std::string_view h, port;
  if (!base::SplitHostPort(endpoint, &h, &port)) return false;
  *host = std::string(h);
  return true;
}

std::string StripBrackets(std::string_view s) {
  // Both brackets must be present: "[::1]" becomes "::1", while a lone "[" is kept.
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  return std::string(s);
}

}  // namespace

// Invalid addresses are dropped. Sorting makes the result depend on the set of addresses alone,
// not on the order in which the sources were read.
std::vector<base::Addr> UniqueAddrs(std::vector<base::Addr> addrs) {
  std::vector<base::Addr> out;
  out.reserve(addrs.size());
  for (const base::Addr& a : addrs) {
    if (!a.IsValid()) continue;
    if (std::find(out.begin(), out.end(), a) != out.end()) continue;
    out.push_back(a);
  }
  std::sort(out.begin(), out.end(),
            [](const base::Addr& a, const base::Addr& b) { return a.Compare(b) < 0; });
  return out;
}

std::string URLHost(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view rest = url.substr(scheme + 3);
  // The path, query and fragment go first; otherwise an "@" inside them would be taken for the end
  // of the user part.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    rest = rest.substr(at + 1);
  }
  // An IPv6 literal contains colons itself, so it must be handled before the port is cut at the
  // first colon.
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return "";
    return std::string(rest.substr(1, close - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

ThroughputMeter::Rates ThroughputMeter::Sample(
    base::SystemTime now, const std::map<std::string, tunnel::PeerTrafficTotal>& totals) {
  std::uint64_t rx = 0, tx = 0;
  for (const auto& [key, t] : totals) {
    rx += t.rx_bytes;
    tx += t.tx_bytes;
  }
  std::lock_guard lk(mu_);
  Rates r;
  const double elapsed = std::chrono::duration<double>(now - last_at_).count();
  // A rate needs an earlier sample, a clock that moved forward and totals that did not shrink, as
  // they do when a peer's counters vanish from the map. The unsigned subtractions below rely on
  // the last test.
  if (last_at_ != base::SystemTime{} && elapsed > 0 && rx >= last_rx_ && tx >= last_tx_) {
    // Bytes become kilobits per second: 250000 more bytes over 2 seconds is 250000 * 8 / 1000 / 2
    // = 1000.
    r.rx_kbps = static_cast<std::int64_t>(static_cast<double>(rx - last_rx_) * 8 / 1000 / elapsed);
    r.tx_kbps = static_cast<std::int64_t>(static_cast<double>(tx - last_tx_) * 8 / 1000 / elapsed);
  }
  // The baseline moves even when no rate was computed, so the sample after a counter drop is
  // measured from the new totals.
  last_at_ = now;
  last_rx_ = rx;
  last_tx_ = tx;
  return r;
}

// No value means there is nothing to measure, as distinct from a measured rate of zero. The meter
// is not touched then, so the next sample averages over the whole gap.
std::optional<ThroughputMeter::Rates> GatewayThroughput(ThroughputMeter& meter,
                                                        tunnel::Engine* engine) {
  if (engine == nullptr || !engine->ForwardingEnabled()) return std::nullopt;
  auto totals = engine->PeerTrafficTotals();
  if (!totals) return std::nullopt;
  return meter.Sample(std::chrono::system_clock::now(), *totals);
}

// The assignment is applied as a whole or not at all: one client without a usable IPv4 overlay
// address clears the firewall. A frame without an exit assignment clears it too.
void ApplyExitNode(ExitNodeFirewall& firewall, const agent::NetMapFrame& frame) {
  if (!frame.exit_node || frame.exit_node->network_id.empty()) {
    if (base::Error err = firewall.Clear()) {
      log::Warn("exit_node.firewall.cleanup_failed", {{"err", err}});
    }
    return;
  }
  std::map<std::string, const agent::NetMapPeer*> by_id;
  // The pointers refer into frame.peers, which outlives the map. If a device id appears twice, the
  // later peer wins.
  for (const agent::NetMapPeer& p : frame.peers) by_id[p.device_id] = &p;
  std::vector<std::string> clients;
  for (const std::string& id : frame.exit_node->client_device_ids) {
    std::string reason;
    const auto it = by_id.find(id);
    if (it == by_id.end() || it->second->overlay_ipv4.empty()) {
      reason = "client_peer_missing";
    } else {
      std::string cidr = it->second->overlay_ipv4;
      if (cidr.find('/') == std::string::npos) cidr += "/32";
      auto prefix = base::ParsePrefix(cidr);
      if (!prefix.ok() || !prefix->Addr().Is4()) {
        reason = "client_overlay_invalid";
      } else {
        // Only the address is kept from the parsed prefix, so a client is admitted as a single /32
        // even if its peer entry carries a wider prefix.
        clients.push_back(prefix->Addr().String() + "/32");
      }
    }
    if (!reason.empty()) {
      // Rules from an earlier frame may still be in place, so they are removed before returning.
      if (base::Error err = firewall.Clear()) {
        log::Warn("exit_node.firewall.cleanup_failed",
                  {{"reason", "invalid_assignment"}, {"err", err}});
      }
      log::Warn("exit_node.assignment.invalid",
                {{"reason", reason}, {"ready", false}, {"device_id", id}});
      return;
    }
  }
  if (base::Error err = firewall.Apply(frame.exit_node->protected_prefixes, clients)) {
    log::Warn("exit_node.firewall.apply_failed", {{"ready", false}, {"err", err}});
  }
}

// Callers get a complete list or an error: a required host that cannot be parsed or resolved fails
// the call. Resolver addresses are the exception, as unreadable ones are skipped.
base::Result<std::vector<base::Addr>> ExitBypassHosts(const ExitBypassSources& sources,
                                                      const agent::NetMapFrame& frame) {
  std::vector<base::Addr> addrs = sources.dynamic_bypass;
  const std::string cp_host = URLHost(sources.controlplane_url);
  if (cp_host.empty()) return base::Error::New("controlplane endpoint unavailable");
  std::vector<std::string> hosts{cp_host};
  for (const std::optional<agent::NetMapInfra>* infra : {&frame.relay, &frame.stun}) {
    // An absent or empty relay or STUN endpoint is simply not needed, but one that is present and
    // does not split into host and port is an error.
    if (!*infra || (*infra)->endpoint.empty()) continue;
    std::string h;
    if (!EndpointHost((*infra)->endpoint, &h)) return base::Error::New("invalid endpoint");
    hosts.push_back(std::move(h));
  }
  if (!frame.exit || !frame.exit->selection) {
    return base::Error::New("exit selection unavailable");
  }
  const bool off_tunnel = sources.engine && sources.engine->TransportBypassActive();
  for (const peer::PeerConfig& p :
       FramePeers(sources.self_v4, sources.self_v6, off_tunnel, frame)) {
    // A peer without an endpoint has no physical address to keep off the exit.
    if (p.endpoint.empty()) continue;
    std::string h;
    if (!EndpointHost(p.endpoint, &h)) return base::Error::New("invalid endpoint");
    hosts.push_back(std::move(h));
  }
  if (frame.relay_map) {
    for (const agent::NetMapRelayRegion& region : frame.relay_map->regions) {
      for (const agent::NetMapRelayNode& node : region.nodes) {
        if (!node.hostname.empty()) hosts.push_back(node.hostname);
      }
    }
  }
  if (sources.engine) {
    for (const base::Addr& a : sources.engine->CurrentPeerTransportEndpoints()) addrs.push_back(a);
  }
  if (sources.sys_dns != nullptr) {
    auto [fallback, bootstrap] = sources.sys_dns->ResolverSnapshot();
    addrs.insert(addrs.end(), bootstrap.begin(), bootstrap.end());
    for (const std::string& text : fallback) {
      std::string h = text;
      std::string_view sh, port;
      // The port is optional: when the text does not split, it is tried whole, with surrounding
      // brackets removed.
      if (base::SplitHostPort(text, &sh, &port)) h = std::string(sh);
      if (auto a = base::Addr::Parse(StripBrackets(h)); a.ok()) addrs.push_back(*a);
    }
  }
  // A resolver is required even if each host turns out to be a literal address that needs no
  // lookup.
  if (!sources.resolve_host) return base::Error::New("physical resolver unavailable");
  auto [ctx, cancel] = base::WithTimeout(sources.root, kBypassResolveTimeout);
  for (const std::string& host : hosts) {
    const std::string bare = StripBrackets(host);
    // Literals are added as they are, including IPv6, and skip the IPv4 requirement that applies
    // to resolved names.
    if (auto a = base::Addr::Parse(bare); a.ok()) {
      addrs.push_back(*a);
      continue;
    }
    auto answer = sources.resolve_host(ctx, host);
    if (!answer.ok()) {
      cancel();
      return base::Error::Wrap("resolve required bypass host", answer.error());
    }
    bool any = false;
    for (const base::Addr& a : *answer) {
      // An IPv4 address wrapped in IPv6 form counts as IPv4 once unwrapped. Other IPv6 answers are
      // ignored, so a name with only those fails below.
      const base::Addr u = a.Unmap();
      if (u.Is4()) {
        addrs.push_back(u);
        any = true;
      }
    }
    if (!any) {
      cancel();
      return base::Error::New("required bypass host " + host + " has no IPv4 address");
    }
  }
  cancel();
  return UniqueAddrs(std::move(addrs));
}

std::vector<std::string> ExitBypassRoutes(const agent::NetMapFrame& frame,
                                          const std::vector<base::Addr>& hosts) {
  // The set removes duplicates and orders the routes by text, not numerically.
  std::set<std::string> bypass;
  for (const std::string& text : frame.self.bypass_prefixes) {
    const std::optional<base::Prefix> p = ParseAllowedIP(text);
    // A /0 prefix is refused because it would bypass the exit for all IPv4 traffic. IPv6 and
    // unparsable prefixes are skipped without an error.
    if (p && p->Addr().Is4() && p->Bits() >= 1 && p->Bits() <= 32) {
      // Masking clears the host bits, so two spellings of the same network become one route.
      bypass.insert(p->Masked().String());
    }
  }
  for (const base::Addr& a : UniqueAddrs(hosts)) {
    if (a.Is4()) bypass.insert(a.String() + "/32");
  }
  return std::vector<std::string>(bypass.begin(), bypass.end());
}

ExitClient::ExitClient(std::shared_ptr<ExitRouteApplier> applier, BypassFunc bypass,
                       LatestFunc latest)
    : applier_(std::move(applier)), bypass_(std::move(bypass)), latest_(std::move(latest)) {}

// Frames may queue on the mutex while a slow lookup runs. The newest frame is therefore read after
// the lock is taken, and a superseded one is dropped by pointer comparison, so it cannot overwrite
// newer routes. If latest_ returns null, the given frame is applied.
void ExitClient::Apply(const std::shared_ptr<const agent::NetMapFrame>& frame) {
  if (!frame) return;
  std::lock_guard lk(mu_);
  if (latest_) {
    const std::shared_ptr<const agent::NetMapFrame> latest = latest_();
    if (latest && latest != frame) return;
  }
  ApplyLocked(*frame);
}

// The caller holds mu_. Each path that does not end in a successful apply clears the routes, so
// those of an earlier selection do not linger.
void ExitClient::ApplyLocked(const agent::NetMapFrame& frame) {
  // The reads of frame.exit->selection further down depend on this test having found a node.
  if (!applier_ || ValidExitSelectionNode(std::chrono::system_clock::now(), frame).empty()) {
    ClearLocked();
    return;
  }
  auto hosts = bypass_ ? bypass_(frame)
                       : base::Result<std::vector<base::Addr>>(
                             base::Error::New("physical resolver unavailable"));
  if (!hosts.ok()) {
    ClearLocked();
    log::Warn("exit_network.bypass.resolve_failed",
              {{"fallback", "physical_direct"}, {"err", hosts.error()}});
    return;
  }
  ExitRouteIntent intent;
  intent.network_id = frame.exit->selection->network_id;
  intent.node_device_id = frame.exit->selection->node_device_id;
  intent.lease_expires_at = frame.exit->selection->lease_expires_at;
  for (const std::string& text : ExitBypassRoutes(frame, *hosts)) {
    if (auto p = base::ParsePrefix(text); p.ok()) intent.bypass_routes.push_back(*p);
  }
  // Moved only now, because ExitBypassRoutes above still reads the list.
  intent.bypass_hosts = std::move(*hosts);
  if (base::Error err = applier_->Apply(intent)) {
    // A failed apply may have installed part of the routes, so they are cleared as well.
    ClearLocked();
    log::Warn("exit_network.route.apply_failed", {{"fallback", "physical_direct"}, {"err", err}});
  }
}

void ExitClient::Clear() {
  std::lock_guard lk(mu_);
  ClearLocked();
}

// The caller holds mu_. A cleanup error is logged and not returned, since the callers have no
// further fallback.
void ExitClient::ClearLocked() {
  if (!applier_) return;
  if (base::Error err = applier_->Clear()) {
    log::Warn("exit_network.route.cleanup_failed", {{"err", err}});
  }
}

// ---- the orchestrator's side ----

base::Error ManagedOrchestrator::SelectExitNetwork(const base::Context& ctx,
                                                   std::string_view network_id) {
  if (wiring_.userspace_mode) return daemon::ErrExitNetworksUserspace;
  // The cast gives null both when no applier is wired and when it is of another kind; either way
  // the exit is unavailable.
  const auto* sys = dynamic_cast<const dnsos::SysDNSApplier*>(wiring_.sys_dns.get());
  if (sys == nullptr || !sys->SystemDNSReady()) return daemon::ErrExitNetworkUnavailable;
  auto stored = agent::LoadState(state_dir_);
  if (!stored.ok() || !*stored || (*stored)->private_key.empty() || (*stored)->device_id.empty() ||
      (*stored)->controlplane_url.empty()) {
    return daemon::ErrNotEnrolled;
  }
  // Surrounding whitespace is trimmed, so a blank id becomes empty and means that the exit is
  // deselected.
  std::string_view id = network_id;
  while (!id.empty() && std::isspace(static_cast<unsigned char>(id.front()))) id.remove_prefix(1);
  while (!id.empty() && std::isspace(static_cast<unsigned char>(id.back()))) id.remove_suffix(1);
  const agent::State& st = **stored;
  auto client = NewAgentClient(st.controlplane_url, st.device_token, st.device_id);
  // The control plane is told first; if it refuses, the published settings stay as they are. A
  // non-empty choice changes nothing locally here, as the settings are built from the selection in
  // a frame.
  if (base::Error err = client->SelectExitNetwork(ctx, id)) return ControlplaneFailure(err);
  if (id.empty()) {
    // No route applier on this system: the published settings carry the exit.
    std::lock_guard ex(exit_mu_);
    ClearNetworkSettingsExit();
  }
  return {};
}

void ManagedOrchestrator::ClearNetworkSettingsExit() {
  if (!store_) return;
  daemon::NetworkSettings s = store_->GetNetworkSettings();
  // Settings are written back only if an exit was set, so clearing twice publishes once.
  if (!s.exit) return;
  s.exit.reset();
  store_->SetNetworkSettings(std::move(s));
}

// Compares what was asked for with what is in force. "active" needs a valid selection in the
// latest frame and published settings that match it; a request without that is "unavailable", and
// with no request the status keeps its default.
daemon::ExitNetworkStatus ManagedOrchestrator::ExitNetworkStatus() {
  const std::shared_ptr<const agent::NetMapFrame> frame = frames_->LatestFrame();
  daemon::ExitNetworkStatus st;
  if (!frame || !frame->exit) return st;
  const agent::NetMapExit& exit = *frame->exit;
  st.requested_network_id = exit.requested_network_id;
  st.requested_network_name = exit.requested_network_name;
  st.unavailable_reason = exit.unavailable_reason;
  for (const agent::NetMapExitAvailable& a : exit.available) st.available.push_back({a.id, a.name});
  const auto now = std::chrono::system_clock::now();
  bool active = false;
  if (exit.selection && !ValidExitSelectionNode(now, *frame).empty() && store_) {
    const daemon::NetworkSettings published = store_->GetNetworkSettings();
    const std::int64_t now_s =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // The clock is cut to whole seconds and the lease must be strictly later: a lease of 100 is
    // already over at 100.9, since 100 > 100 is false.
    active = published.exit && published.exit->network_id == exit.selection->network_id &&
             published.exit->node_device_id == exit.selection->node_device_id &&
             published.exit->lease_expires_at_unix > now_s;
  }
  if (active) {
    st.status = "active";
    daemon::ExitNetworkEffective eff;
    eff.network_id = exit.selection->network_id;
    eff.node_device_id = exit.selection->node_device_id;
    eff.lease_expires_at = exit.selection->lease_expires_at;
    for (const agent::NetMapPeer& p : frame->peers) {
      // If the node is not among the peers, the hostname stays empty and the status is still
      // active.
      if (p.device_id == eff.node_device_id) {
        eff.node_hostname = p.hostname;
        break;
      }
    }
    st.effective = std::move(eff);
  } else if (!st.requested_network_id.empty()) {
    st.status = "unavailable";
  }
  return st;
}

// No value covers both the lack of a valid selection and a failed bypass lookup; only the second
// is logged.
std::optional<daemon::ExitNetworkSettings> ManagedOrchestrator::DesiredExitNetworkSettings(
    const agent::NetMapFrame& frame) {
  if (ValidExitSelectionNode(std::chrono::system_clock::now(), frame).empty()) return std::nullopt;
  auto hosts = ExitBypassHosts(frame);
  if (!hosts.ok()) {
    log::Warn(
        "exit_network.bypass.resolve_failed",
        {{"path", "network_extension"}, {"fallback", "physical_direct"}, {"err", hosts.error()}});
    return std::nullopt;
  }
  daemon::ExitNetworkSettings s;
  s.network_id = frame.exit->selection->network_id;
  s.node_device_id = frame.exit->selection->node_device_id;
  // The cast drops fractions, so a lease ending at 100.9 is published as 100, early rather than
  // late.
  s.lease_expires_at_unix = std::chrono::duration_cast<std::chrono::seconds>(
                                frame.exit->selection->lease_expires_at.time_since_epoch())
                                .count();
  s.bypass_routes = ExitBypassRoutes(frame, *hosts);
  return s;
}

base::Result<std::vector<base::Addr>> ManagedOrchestrator::ExitBypassHosts(
    const agent::NetMapFrame& frame) {
  ExitBypassSources sources;
  {
    // mu_ is held only to copy the URL, because the lookups that follow can take seconds.
    std::lock_guard lk(mu_);
    sources.controlplane_url = controlplane_url_;
  }
  sources.dynamic_bypass = frames_->ExitDynamicBypass();
  sources.engine = Engine();
  const SelfEndpoints self = runtime_->SnapshotSelf();
  sources.self_v4 = self.public_ipv4;
  sources.self_v6 = self.public_ipv6;
  sources.sys_dns = wiring_.sys_dns.get();
  sources.resolve_host = wiring_.exit_resolve_host;
  sources.root = root_;
  // The namespace qualifier is needed: the bare name would find this member function instead of
  // the free one.
  return managed::ExitBypassHosts(sources, frame);
}

// ---- the hooks ----

void OrchestratorExit::ClearExitExecution() {
  o_.ClearNetworkSettingsExit();
}

std::optional<daemon::ExitNetworkSettings> OrchestratorExit::Settings(
    const agent::NetMapFrame& frame) {
  return o_.DesiredExitNetworkSettings(frame);
}

base::Error OrchestratorExit::SelectExitNetwork(const base::Context& ctx,
                                                std::string_view network_id) {
  return o_.SelectExitNetwork(ctx, network_id);
}

daemon::ExitNetworkStatus OrchestratorExit::ExitNetworkStatus() {
  return o_.ExitNetworkStatus();
}

}  // namespace corvane::managed

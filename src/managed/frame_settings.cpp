// The published tunnel settings and the routes that stay off the tunnel.

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "managed/frame.h"
#include "tunnel/routes.h"

namespace corvane::managed {

namespace {

// Sorts by canonical text; texts are computed once, not per comparison.
void SortByText(std::vector<base::Prefix>& list) {
  std::vector<std::pair<std::string, base::Prefix>> keyed;
  keyed.reserve(list.size());
  for (const base::Prefix& p : list) keyed.emplace_back(p.String(), p);
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < list.size(); ++i) list[i] = keyed[i].second;
}

std::optional<base::Addr> ParseHost(std::string_view text) {
  // An absent address is common; a failed parse builds an error text.
  if (text.empty()) return std::nullopt;
  auto a = base::ParseAddr(text);
  if (!a.ok()) return std::nullopt;
  // Unmapping lets an IPv4-mapped address be matched against IPv4 prefixes.
  return a->Unmap();
}

}  // namespace

std::string OverlayVPNAddress(std::string_view overlay) {
  if (overlay.empty() || overlay.find('/') != std::string_view::npos) return std::string(overlay);
  return std::string(overlay) + "/10";
}

std::string OverlayCIDR(std::string_view address) {
  if (address.empty() || address.find('/') != std::string_view::npos) return std::string(address);
  return std::string(address) + "/32";
}

std::set<base::Prefix> NormalizeBypassSet(const std::vector<std::string>& entries,
                                          WarnBudget* warn) {
  std::set<base::Prefix> out;
  for (const std::string& e : entries) {
    if (auto p = ParseAllowedIP(e)) {
      out.insert(*p);
      continue;
    }
    const std::initializer_list<base::LogAttr> attrs = {{"reason", "invalid"}, {"prefix", e}};
    if (warn != nullptr) {
      warn->Log(base::LogLevel::kWarn, "managed.bypass_prefix.skipped", attrs);
    } else {
      base::log::Warn("managed.bypass_prefix.skipped", attrs);
    }
  }
  return out;
}

std::vector<base::Prefix> DetailBypassPrefixes(std::span<const base::Prefix> peer_prefixes,
                                               std::span<const base::Prefix> bypass) {
  std::vector<base::Prefix> out;
  for (const base::Prefix& b : bypass) {
    for (const base::Prefix& p : peer_prefixes) {
      if (p == b) break;
      if (p.Addr().Is6() == b.Addr().Is6() && p.Bits() < b.Bits() && p.Contains(b.Addr())) {
        out.push_back(b);
        break;
      }
    }
  }
  return out;
}

// Collects, over all peers of the frame whether online or not, the bypass prefixes that lie inside
// a wider allowed prefix. The final sort makes the result independent of the peer order, so equal
// frames give equal lists.
std::vector<base::Prefix> FrameBypassDetailRoutes(const agent::NetMapFrame& frame) {
  WarnBudget warn;
  const std::set<base::Prefix> set = NormalizeBypassSet(frame.self.bypass_prefixes, &warn);
  if (set.empty()) return {};
  const std::vector<base::Prefix> bypass(set.begin(), set.end());
  std::vector<base::Prefix> collected;
  std::unordered_set<base::Prefix> seen;
  std::vector<base::Prefix> prefixes;
  for (const agent::NetMapPeer& p : frame.peers) {
    prefixes.clear();
    for (const std::string& entry : p.allowed_ips) {
      // Invalid entries are skipped without a log line here; PeerAllowedIPs already warns about
      // them for the peers in use.
      if (auto prefix = ParseAllowedIP(entry)) prefixes.push_back(*prefix);
    }
    if (prefixes.empty()) continue;
    for (const base::Prefix& d : DetailBypassPrefixes(prefixes, bypass)) {
      // Several peers may cover the same bypass prefix; only its first occurrence is collected.
      if (seen.insert(d).second) collected.push_back(d);
    }
    // Every bypass prefix is already taken: no peer can add more.
    if (collected.size() == bypass.size()) break;
  }
  SortByText(collected);
  return collected;
}

std::vector<base::Prefix> FrameTransportBypassRoutes(const std::vector<peer::PeerConfig>& peers,
                                                     std::span<const base::Addr> extra,
                                                     const agent::NetMapFrame& frame) {
  PrefixSet tunnel;
  std::vector<base::Prefix> taken;
  for (const peer::PeerConfig& p : peers) AppendTunnelPrefixes(taken, p.allowed_ips);
  // Without tunnel prefixes nothing can be captured, so the frame's addresses need not be parsed.
  if (taken.empty()) return {};
  for (const base::Prefix& t : taken) tunnel.Add(t);

  std::vector<base::Prefix> out;
  auto consider = [&](base::Addr a) {
    a = a.Unmap();
    if (a.IsValid() && tunnel.Contains(a)) out.emplace_back(a, a.BitLen());
  };
  for (const base::Addr& a : extra) consider(a);
  // All addresses of a peer are considered, not just the endpoint chosen for it, because
  // PreferredEndpoint may pick any of the three.
  for (const agent::NetMapPeer& p : frame.peers) {
    if (!PeerUsed(p)) continue;
    if (!p.endpoint.empty()) {
      // A host name is not resolved here and adds no route.
      if (auto ep = base::ParseAddrPort(p.endpoint); ep.ok()) consider(ep->Addr());
    }
    if (auto a = ParseHost(p.private_ipv4)) consider(*a);
    if (auto a = ParseHost(p.public_ipv6)) consider(*a);
  }
  return out;
}

std::vector<base::Prefix> SettingsBypassRoutes(const std::vector<peer::PeerConfig>& peers,
                                               std::span<const base::Addr> extra,
                                               const agent::NetMapFrame& frame) {
  std::vector<base::Prefix> out = FrameBypassDetailRoutes(frame);
  std::vector<base::Prefix> transport = FrameTransportBypassRoutes(peers, extra, frame);
  out.insert(out.end(), transport.begin(), transport.end());
  // Detail and transport routes can coincide, and std::unique removes only neighbours, so the
  // merged list must be sorted first.
  SortByText(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> SettingsTunnelRoutes(const std::optional<peer::Config>& cfg,
                                              const std::vector<peer::PeerConfig>& peers,
                                              std::string_view own_v6) {
  std::vector<std::string> routes;
  if (!cfg) return routes;
  std::vector<base::Prefix> overlays;
  if (auto local = cfg->local.LocalAddr(); local.ok()) overlays.push_back(local->Masked());
  if (auto v6 = base::ParsePrefix(own_v6); v6.ok()) overlays.push_back(v6->Masked());
  for (const base::Prefix& p : tunnel::ComputeExtraRoutes(peers, overlays))
    routes.push_back(p.String());
  return routes;
}

daemon::NetworkSettings NetworkSettingsWithRoutes(const std::optional<peer::Config>& cfg,
                                                  std::vector<std::string> routes,
                                                  std::optional<daemon::DNSSettings> dns,
                                                  std::string_view own_v6,
                                                  std::optional<daemon::ExitNetworkSettings> exit,
                                                  std::span<const base::Prefix> bypass) {
  daemon::NetworkSettings s;
  s.dns = std::move(dns);
  s.exit = std::move(exit);
  s.detail_bypass_routes.reserve(bypass.size());
  for (const base::Prefix& p : bypass) s.detail_bypass_routes.push_back(p.Masked().String());
  // DNS, exit and bypass routes are filled in even without a configuration; the addresses and
  // tunnel routes then keep their defaults, and the routes passed in are dropped.
  if (!cfg) return s;
  s.vpn_address = cfg->local.vpn_address;
  s.vpn_address6 = std::string(own_v6);
  s.routes = std::move(routes);
  return s;
}

// Computes the tunnel routes and leaves the rest to NetworkSettingsWithRoutes, which a caller that
// already holds the routes can use directly.
daemon::NetworkSettings DesiredNetworkSettings(const std::optional<peer::Config>& cfg,
                                               const std::vector<peer::PeerConfig>& peers,
                                               std::optional<daemon::DNSSettings> dns,
                                               std::string_view own_v6,
                                               std::optional<daemon::ExitNetworkSettings> exit,
                                               std::span<const base::Prefix> bypass) {
  return NetworkSettingsWithRoutes(cfg, SettingsTunnelRoutes(cfg, peers, own_v6), std::move(dns),
                                   own_v6, std::move(exit), bypass);
}

}  // namespace corvane::managed

// The engine's peers, their endpoints, the tunnel route key, relay homes and exit selection.

#include <algorithm>
#include <utility>

#include "base/strings.h"
#include "managed/frame.h"
#include "tunnel/routes.h"
#include "wireguard/keys/keys.h"

namespace corvane::managed {

namespace log = base::log;

// ---- warnings ----

WarnBudget::~WarnBudget() {
  // A summary is written when the budget goes out of scope, one line per event that ran over its
  // limit, so held-back warnings still leave a count in the log.
  for (const Count& c : counts_) {
    if (c.dropped > 0) {
      log::Warn("managed.frame.warnings_suppressed", {{"event", c.event}, {"count", c.dropped}});
    }
  }
}

// The budget is kept per event name, whatever the level. The first kFrameWarnings lines of an
// event are written in full and later ones are only counted for the destructor's summary.
void WarnBudget::Log(base::LogLevel level, std::string_view event,
                     std::initializer_list<base::LogAttr> attrs) {
  // A disabled level returns before any counting, so the summary counts only lines that would
  // really have been written.
  if (!log::Enabled(level)) return;
  auto it = std::find_if(counts_.begin(), counts_.end(),
                         [&](const Count& c) { return c.event == event; });
  if (it == counts_.end()) it = counts_.insert(counts_.end(), Count{std::string(event)});
  if (it->logged >= kFrameWarnings) {
    ++it->dropped;
    return;
  }
  ++it->logged;
  log::Log(level, event, attrs);
}

namespace {

// Logs through the budget when there is one, else straight.
void Warn(WarnBudget* warn, std::string_view event, std::initializer_list<base::LogAttr> attrs) {
  if (warn != nullptr) {
    warn->Log(base::LogLevel::kWarn, event, attrs);
  } else {
    log::Log(base::LogLevel::kWarn, event, attrs);
  }
}

// An address that may carry an IPv6 zone, which is dropped.
std::optional<base::Addr> ParseAddrNoZone(std::string_view text) {
  // Both characters are required: "fe80::1%eth0" becomes "fe80::1", while a text without a colon
  // keeps its percent sign and is left to the parser.
  if (const auto pct = text.find('%');
      pct != std::string_view::npos && text.find(':') != std::string_view::npos) {
    text = text.substr(0, pct);
  }
  auto a = base::ParseAddr(text);
  if (!a.ok()) return std::nullopt;
  return *a;
}

std::optional<base::AddrPort> ParseEndpoint(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto ap = base::ParseAddrPort(text);
  if (!ap.ok()) return std::nullopt;
  return *ap;
}

}  // namespace

// ---- peers ----

bool PeerOnline(const agent::NetMapPeer& p) {
  // A peer without a presence value counts as online; any value other than "online" takes it out.
  return p.presence.empty() || p.presence == "online";
}

// This is the shared gate for the engine's peers and for the transport bypass routes. If the two
// judged peers differently, routes would be made for peers that are not configured, or be missing
// for those that are.
bool PeerUsed(const agent::NetMapPeer& p) {
  return !p.public_key.empty() && !p.overlay_ipv4.empty() && PeerOnline(p);
}

// The hex form of the parsed key is what FramePeerRelayHomes uses as its map key. A key that does
// not parse gives no ID instead of an error.
std::optional<std::string> NodeIDOf(std::string_view public_key) {
  auto key = wireguard::keys::ParsePublicKeyBase64(public_key);
  if (!key.ok()) return std::nullopt;
  return key->Hex();
}

// Prefixes are grouped by family and length, and a group holds only masked network addresses.
// Duplicates are kept, since they do not change the answer of a lookup.
void PrefixSet::Add(base::Prefix p) {
  if (!p.IsValid()) return;
  p = p.Masked();
  const bool v6 = p.Addr().Is6();
  auto it = std::find_if(buckets_.begin(), buckets_.end(),
                         [&](const Bucket& b) { return b.v6 == v6 && b.bits == p.Bits(); });
  if (it == buckets_.end()) it = buckets_.insert(buckets_.end(), Bucket{v6, p.Bits(), true, {}});
  // Only an address below the last one breaks the order, so input that arrives ascending never
  // needs the sort in Contains.
  if (!it->addrs.empty() && p.Addr() < it->addrs.back()) it->sorted = false;
  it->addrs.push_back(p.Addr());
}

bool PrefixSet::Contains(base::Addr addr) const {
  addr = addr.Unmap();
  if (!addr.IsValid()) return false;
  for (const Bucket& b : buckets_) {
    if (b.v6 != addr.Is6()) continue;
    // Sorting waits for the first lookup after an unordered Add. This const method therefore may
    // write to the set, and such a first lookup must not overlap with another one.
    if (!b.sorted) {
      std::sort(b.addrs.begin(), b.addrs.end());
      b.sorted = true;
    }
    const base::Addr masked = base::Prefix(addr, b.bits).Masked().Addr();
    if (std::binary_search(b.addrs.begin(), b.addrs.end(), masked)) return true;
  }
  return false;
}

std::optional<base::Prefix> ParseAllowedIP(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.find('/') == std::string_view::npos) {
    auto a = ParseAddrNoZone(text);
    if (!a) return std::nullopt;
    return base::Prefix(*a, a->BitLen());
  }
  auto p = base::ParsePrefix(text);
  if (!p.ok()) return std::nullopt;
  return p->Masked();
}

void AppendTunnelPrefixes(std::vector<base::Prefix>& out, const std::vector<std::string>& texts) {
  for (const std::string& t : texts) {
    auto p = base::ParsePrefix(t);
    // A default route is left out because it would contain every address of its family, and every
    // endpoint would then be judged to lie inside the tunnel.
    if (!p.ok() || p->Bits() == 0) continue;
    out.push_back(p->Masked());
  }
}

// Each entry is parsed, checked for being routable and compared with the bypass set; what remains
// is returned as sorted canonical text. The result has at least one element, because an emptied
// list falls back to the peer's overlay address.
std::vector<std::string> PeerAllowedIPs(const std::set<base::Prefix>& bypass,
                                        const agent::NetMapPeer& p, WarnBudget* warn,
                                        bool exit_node) {
  std::vector<std::string> out;
  out.reserve(p.allowed_ips.size());
  for (const std::string& entry : p.allowed_ips) {
    auto prefix = ParseAllowedIP(entry);
    if (!prefix) {
      Warn(warn, "managed.allowed_ips.skipped",
           {{"reason", "invalid"}, {"peer", p.device_id}, {"entry", entry}});
      continue;
    }
    if (!tunnel::RouteInjectable(*prefix)) {
      // The exit node's own IPv4 default route is expected here and dropped without a warning;
      // FramePeersWithExit adds it back once the tunnel prefixes are collected.
      if (exit_node && prefix->Bits() == 0 && prefix->Addr().Is4()) continue;
      Warn(warn, "managed.allowed_ips.rejected",
           {{"reason", "not_routable"}, {"peer", p.device_id}, {"entry", entry}});
      continue;
    }
    if (bypass.count(*prefix) != 0) continue;
    out.push_back(prefix->String());
  }
  if (out.empty()) return {OverlayCIDR(p.overlay_ipv4)};
  // The order of the entries in the frame must not show in the result, or a mere reordering would
  // look like a changed peer.
  std::sort(out.begin(), out.end());
  return out;
}

std::string LanDirectEndpoint(std::string_view endpoint, std::string_view private_v4,
                              base::Addr self_v4, std::uint16_t port) {
  if (private_v4.empty() || !self_v4.IsValid()) return {};
  auto ep = ParseEndpoint(endpoint);
  if (!ep || ep->Addr().Unmap() != self_v4.Unmap()) return {};
  auto lan = base::ParseAddr(private_v4);
  if (!lan.ok() || !lan->Is4()) return {};
  return base::AddrPort(*lan, port).String();
}

std::string IPv6DirectEndpoint(std::string_view public_v6, std::uint16_t port) {
  auto a = base::ParseAddr(public_v6);
  // An IPv4-mapped address is refused, as it would be reached over IPv4 and not over a direct IPv6
  // path.
  if (!a.ok() || !a->Is6() || a->Is4In6()) return {};
  return base::AddrPort(*a, port).String();
}

// An endpoint that does not parse as address and port, such as one with a host name, counts as
// outside the tunnel and is therefore kept.
bool EndpointViaTunnel(std::string_view endpoint, const PrefixSet& tunnel) {
  if (tunnel.empty()) return false;
  auto ep = ParseEndpoint(endpoint);
  return ep && tunnel.Contains(ep->Addr());
}

namespace {

std::string PreferredEndpointLogged(std::string_view endpoint, std::string_view private_v4,
                                    std::string_view public_v6, int wireguard_port,
                                    base::Addr self_v4, base::Addr self_v6, const PrefixSet& tunnel,
                                    WarnBudget* warn) {
  // A port outside 1 to 65535, zero included, is replaced by the default before the cast, which
  // would otherwise wrap it to an unrelated port.
  const std::uint16_t port = wireguard_port >= 1 && wireguard_port <= 65535
                                 ? static_cast<std::uint16_t>(wireguard_port)
                                 : kDefaultWireGuardPort;
  // Candidates are tried in a fixed order: private IPv4, public IPv6, then the endpoint from the
  // frame. One that lies inside the tunnel is passed over, since the tunnel's own encrypted
  // packets would be routed back into the tunnel.
  if (std::string lan = LanDirectEndpoint(endpoint, private_v4, self_v4, port); !lan.empty()) {
    if (!EndpointViaTunnel(lan, tunnel)) return lan;
    if (warn != nullptr) {
      warn->Log(base::LogLevel::kDebug, "managed.lan_candidate.skipped",
                {{"reason", "via_tunnel"}, {"candidate", lan}});
    } else {
      log::Debug("managed.lan_candidate.skipped", {{"reason", "via_tunnel"}, {"candidate", lan}});
    }
  }
  // A peer's IPv6 address is of use only when this device has an IPv6 address as well.
  if (self_v6.IsValid() && !public_v6.empty()) {
    std::string v6 = IPv6DirectEndpoint(public_v6, port);
    if (!v6.empty() && !EndpointViaTunnel(v6, tunnel)) return v6;
  }
  // Empty tells the caller that no direct endpoint is left; FramePeersWithExit then keeps the peer
  // and logs the fallback.
  if (EndpointViaTunnel(endpoint, tunnel)) return {};
  return std::string(endpoint);
}

}  // namespace

std::string PreferredEndpoint(std::string_view endpoint, std::string_view private_v4,
                              std::string_view public_v6, int wireguard_port, base::Addr self_v4,
                              base::Addr self_v6, const PrefixSet& tunnel) {
  return PreferredEndpointLogged(endpoint, private_v4, public_v6, wireguard_port, self_v4, self_v6,
                                 tunnel, nullptr);
}

std::vector<peer::PeerConfig> FramePeers(base::Addr self_v4, base::Addr self_v6, bool off_tunnel,
                                         const agent::NetMapFrame& frame, base::SystemTime now) {
  return FramePeersWithExit(self_v4, self_v6, off_tunnel, frame,
                            ValidExitSelectionNode(now, frame));
}

// Two passes are needed: the first collects the tunnel prefixes of all used peers, the second
// judges endpoints against them. In a single pass, an endpoint inside the prefix of a later peer
// would go unnoticed.
std::vector<peer::PeerConfig> FramePeersWithExit(base::Addr self_v4, base::Addr self_v6,
                                                 bool off_tunnel, const agent::NetMapFrame& frame,
                                                 const std::string& exit_node) {
  // One budget serves the whole call, helpers included, and its summary is written on return.
  WarnBudget warn;
  const std::set<base::Prefix> bypass = NormalizeBypassSet(frame.self.bypass_prefixes, &warn);

  // The pointer refers into frame.peers, so the frame must stay unchanged until the second pass is
  // done.
  struct Used {
    const agent::NetMapPeer* p;
    std::vector<std::string> allowed;
  };
  std::vector<Used> used;
  used.reserve(frame.peers.size());
  PrefixSet tunnel;
  std::vector<base::Prefix> taken;
  for (const agent::NetMapPeer& p : frame.peers) {
    if (!PeerUsed(p)) continue;
    // The overlay address becomes a route when nothing else is left: it must be one.
    if (auto overlay = base::ParseAddr(p.overlay_ipv4); !overlay.ok() || !overlay->Is4()) {
      warn.Log(
          base::LogLevel::kWarn, "managed.peer.skipped",
          {{"reason", "invalid_overlay_ipv4"}, {"peer", p.device_id}, {"overlay", p.overlay_ipv4}});
      continue;
    }
    const bool is_exit = !exit_node.empty() && p.device_id == exit_node;
    Used u{&p, PeerAllowedIPs(bypass, p, &warn, is_exit)};
    taken.clear();
    AppendTunnelPrefixes(taken, u.allowed);
    for (const base::Prefix& t : taken) tunnel.Add(t);
    // After the tunnel prefixes were taken: the default route is never one of them.
    if (is_exit) {
      u.allowed.push_back("0.0.0.0/0");
      // The appended default route breaks the order PeerAllowedIPs returned, so the list is sorted
      // again.
      std::sort(u.allowed.begin(), u.allowed.end());
    }
    used.push_back(std::move(u));
  }

  static const PrefixSet kNone;
  // When the transport bypasses the tunnel, no endpoint can loop. Judging against an empty set
  // makes EndpointViaTunnel false throughout, so no candidate is passed over.
  const PrefixSet& judged = off_tunnel ? kNone : tunnel;
  std::vector<peer::PeerConfig> out;
  out.reserve(used.size());
  for (Used& u : used) {
    const agent::NetMapPeer& p = *u.p;
    peer::PeerConfig pc;
    pc.name = p.hostname.empty() ? p.device_id : p.hostname;
    pc.endpoint = PreferredEndpointLogged(p.endpoint, p.private_ipv4, p.public_ipv6,
                                          p.wire_guard_port, self_v4, self_v6, judged, &warn);
    // Warns only if the frame did offer an endpoint; a peer that came without one has lost
    // nothing.
    if (pc.endpoint.empty() && !p.endpoint.empty()) {
      warn.Log(base::LogLevel::kWarn, "managed.peer_endpoint.skipped",
               {{"reason", "via_tunnel"},
                {"fallback", "inbound_or_relay"},
                {"peer", pc.name},
                {"endpoint", p.endpoint}});
    }
    pc.public_key = p.public_key;
    pc.overlay_ipv4 = p.overlay_ipv4;
    pc.allowed_ips = std::move(u.allowed);
    out.push_back(std::move(pc));
  }
  return out;
}

std::string TunnelRouteKey(const std::vector<peer::PeerConfig>& peers) {
  std::vector<std::string_view> all;
  std::size_t bytes = 0;
  for (const peer::PeerConfig& p : peers) {
    for (const std::string& a : p.allowed_ips) {
      all.push_back(a);
      bytes += a.size() + 1;
    }
  }
  std::sort(all.begin(), all.end());
  std::string key;
  key.reserve(bytes);
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (i != 0) key += ',';
    key += all[i];
  }
  return key;
}

std::unordered_map<std::string, tunnel::PeerRelayHome> FramePeerRelayHomes(
    const agent::NetMapFrame& frame) {
  std::unordered_map<std::string, tunnel::PeerRelayHome> out;
  for (const agent::NetMapPeer& p : frame.peers) {
    // A region or a relay node alone is enough for an entry. Presence is not checked, so offline
    // peers are listed too.
    if (p.home_region.empty() && p.relay_node_id.empty()) continue;
    auto id = NodeIDOf(p.public_key);
    if (!id) continue;
    out[*id] = tunnel::PeerRelayHome{p.home_region, p.relay_node_id};
  }
  return out;
}

// ---- exit networks ----

std::string ValidExitSelectionNode(base::SystemTime now, const agent::NetMapFrame& frame) {
  // An empty result means no usable exit, and FramePeersWithExit then adds no default route. The
  // selection has to pass every check below; one failure voids it as a whole.
  if (!frame.exit || !frame.exit->selection) return {};
  const agent::NetMapExitSelection& sel = *frame.exit->selection;
  // The lease must end strictly after now, so one that ends at this very moment has already
  // expired.
  if (sel.network_id.empty() || sel.node_device_id.empty() || !(sel.lease_expires_at > now))
    return {};
  const std::string& node = sel.node_device_id;

  // The selected node must be the only peer with a default route, and an IPv4 one. An IPv6 default
  // route on any peer, or any default route on another peer, voids the selection, even if that
  // peer is offline.
  bool node_default = false;
  for (const agent::NetMapPeer& p : frame.peers) {
    for (const std::string& entry : p.allowed_ips) {
      auto prefix = base::ParsePrefix(entry);
      if (!prefix.ok() || prefix->Bits() != 0) continue;
      if (prefix->Addr().Is6()) return {};
      if (p.device_id != node) return {};
      node_default = true;
    }
  }
  if (!node_default) return {};

  const agent::NetMapPeer* np = nullptr;
  for (const agent::NetMapPeer& p : frame.peers) {
    if (p.device_id == node && !p.public_key.empty() && !p.overlay_ipv4.empty() &&
        !p.endpoint.empty() && PeerOnline(p)) {
      np = &p;
      break;
    }
  }
  if (np == nullptr) return {};
  std::string_view host, port;
  if (!base::SplitHostPort(np->endpoint, &host, &port) || host.empty() || port.empty()) return {};
  // Only a literal address that is not IPv4 is refused; a host name fails to parse and passes.
  if (auto a = base::ParseAddr(host); a.ok() && !a->Is4()) return {};
  return node;
}

std::vector<std::string> ProtectedExitPrefixes(const std::vector<std::string>& extra) {
  std::vector<base::Prefix> list;
  for (const char* fixed : {"0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8",
                            "169.254.0.0/16", "172.16.0.0/12", "192.168.0.0/16", "224.0.0.0/4"}) {
    list.push_back(base::MustParsePrefix(fixed));
  }
  for (const std::string& text : extra) {
    auto p = base::ParsePrefix(base::TrimSpace(text));
    // A /0 is refused because it would protect the whole address space and leave nothing for the
    // exit. IPv6 entries and unparsable ones are skipped too.
    if (!p.ok() || !p->Addr().Is4() || p->Bits() < 1 || p->Bits() > 32) continue;
    const base::Prefix masked = p->Masked();
    if (std::find(list.begin(), list.end(), masked) == list.end()) list.push_back(masked);
  }
  std::sort(list.begin(), list.end(), [](const base::Prefix& a, const base::Prefix& b) {
    if (a.Bits() != b.Bits()) return a.Bits() > b.Bits();
    return a.Addr() < b.Addr();
  });
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const base::Prefix& p : list) out.push_back(p.String());
  return out;
}

}  // namespace corvane::managed

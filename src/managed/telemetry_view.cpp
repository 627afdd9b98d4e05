/*
 * Turns one network-map frame into lookup tables and answers telemetry's questions from them. The
 * TelemetryView constructor does the parsing: peers are indexed by key and overlay address, and
 * resources become either address prefixes or domain patterns. The const lookups then only search
 * those tables, taking the most specific match when several fit. FrameAccessLockTargets works
 * straight from a frame without a view, but shares the same address parsing and lock test, so both
 * read a resource's address alike. Addresses are unmapped both when stored and when looked up.
 */
#include "managed/telemetry_view.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <set>

#include "appc/collector.h"
#include "base/encoding.h"
#include "base/strings.h"
#include "wireguard/keys/keys.h"

namespace corvane::managed {

namespace {

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' ||
                        s.front() == '\r' || s.front() == '\v' || s.front() == '\f')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' ||
                        s.back() == '\r' || s.back() == '\v' || s.back() == '\f')) {
    s.remove_suffix(1);
  }
  return s;
}

// The most specific of patterns (the first minimum).
const std::string* MostSpecific(const std::vector<std::string>& patterns) {
  // Null comes back only for an empty list, so callers check for that before dereferencing. The
  // pointer aims into patterns and dies with it.
  const std::string* best = nullptr;
  for (const auto& p : patterns) {
    if (!best || ComparePatternSpecificity(p, *best) < 0) best = &p;
  }
  return best;
}

// Shared carrier-grade NAT space: the /10 spans second octets 64 to 127. PublicAddr tests it
// separately from the private ranges.
const base::Prefix kCGNAT = base::MustParsePrefix("100.64.0.0/10");

// a covers the locked (prefix, port): no longer, contains its address, any port or the same.
bool Covers(const ResourcePrefixResult& grant, const base::Prefix& p, std::uint16_t port) {
  // A /8 grant on any port covers a lock on port 22 of a /16 inside it. A grant on port 443 does
  // not cover a lock with port 0, since that lock spans every port.
  return grant.prefix.Bits() <= p.Bits() && grant.prefix.Contains(p.Addr()) &&
         (grant.port == 0 || grant.port == port);
}

}  // namespace

int ComparePatternSpecificity(std::string_view a, std::string_view b) {
  const bool wa = a.starts_with("*."), wb = b.starts_with("*.");
  if (wa != wb) return wa ? 1 : -1;
  if (a.size() != b.size()) return a.size() > b.size() ? -1 : 1;
  // Byte order settles equal lengths, so two different patterns never compare as 0 and the choice
  // does not depend on input order.
  return a.compare(b);
}

std::optional<base::Addr> ParseHostAddr(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Accepts a bare address or one with a prefix length, whose length is dropped. Unmapping turns
  // an IPv4-mapped IPv6 address into plain IPv4, the form PeerByAddr looks up.
  if (auto a = base::ParseAddr(text); a.ok()) return a->Unmap();
  if (auto p = base::ParsePrefix(text); p.ok()) return p->Addr().Unmap();
  return std::nullopt;
}

std::optional<ResourcePrefixResult> ResourcePrefix(std::string_view type,
                                                   std::string_view address) {
  if (type != "cidr" && type != "host") return std::nullopt;
  const std::string_view text = TrimSpace(address);
  // Three forms are tried in turn: prefix, bare address, address with port. Masking clears the
  // host bits, while a single host becomes a /32 or /128. Port 0 means any port.
  if (auto p = base::ParsePrefix(text); p.ok()) return ResourcePrefixResult{p->Masked(), 0};
  auto host = [](base::Addr a) {
    a = a.Unmap();
    return base::Prefix(a, a.BitLen());
  };
  if (auto a = base::ParseAddr(text); a.ok()) return ResourcePrefixResult{host(*a), 0};
  if (auto ap = base::ParseAddrPort(text); ap.ok()) {
    return ResourcePrefixResult{host(ap->Addr()), ap->Port()};
  }
  return std::nullopt;
}

std::vector<std::string> ResourceDomainPatterns(std::string_view type, std::string_view address) {
  const std::string_view text = TrimSpace(address);
  if (type == "dns") {
    if (text.empty()) return {};
    std::string_view name = text;
    if (name.ends_with('.')) name.remove_suffix(1);
    return {base::ToLower(name)};
  }
  if (type != "allowlisted_app") return {};
  std::string name(text);
  // A bare name parses as a path with an empty host and is kept as it stands; only a URL with an
  // authority has its host taken out.
  if (auto u = boost::urls::parse_uri_reference(text); u.has_value()) {
    if (std::string host = u->host(); !host.empty()) name = std::move(host);
  }
  if (name.ends_with('.')) name.pop_back();
  name = base::ToLower(name);
  // Leftover paths, host:port text and IPv6 literals are not names and give no pattern. Otherwise
  // "Example.com." yields "example.com" and "*.example.com".
  if (name.empty() || name.find('/') != std::string::npos || name.find(':') != std::string::npos) {
    return {};
  }
  return {name, "*." + name};
}

bool ResourceLocked(const agent::NetMapResource& r) {
  return (r.access.state == "locked" && r.access.reason != "plan_feature_locked") ||
         (r.access.state == "requestable" && r.access.reason == "usage_lock");
}

bool PublicAddr(base::Addr a) {
  a = a.Unmap();
  return a.IsValid() && a.IsGlobalUnicast() && !a.IsPrivate() && !kCGNAT.Contains(a);
}

TelemetryView::TelemetryView(std::string device_id, const agent::NetMapFrame& frame)
    : self_id_(std::move(device_id)), digest_(frame.digest) {
  const agent::NetMapSelf& self = frame.self;
  self_hostname_ = self.hostname;
  if (auto a = ParseHostAddr(self.overlay_ipv4)) self_overlay_ = *a;
  // The frame keeps no difference between an absent and an empty list: an empty one counts
  // as absent.
  gateway_ = self.gateway || !self.site_resources.empty() || !self.connector_domains.empty() ||
             !self.probe_subnets.empty();

  // Built before the peers, which look up their relay node here. A node listed under two regions
  // keeps the last one.
  std::map<std::string, std::string> region_by_node;
  if (frame.relay_map) {
    for (const auto& region : frame.relay_map->regions) {
      for (const auto& node : region.nodes) region_by_node[node.node_id] = region.code;
    }
  }
  for (const auto& p : frame.peers) {
    // The home region is only the starting value; the region of the peer's relay node replaces it
    // when the relay map knows that node.
    TelemetryPeer peer{p.device_id, p.hostname, p.user_id, p.home_region};
    if (auto it = region_by_node.find(p.relay_node_id); it != region_by_node.end()) {
      peer.relay_region = it->second;
    }
    // A peer whose key does not parse is missing from the key table but is still indexed by
    // address below.
    if (auto key = wireguard::keys::ParsePublicKeyBase64(p.public_key); key.ok()) {
      peers_by_key_[key->Hex()] = peer;
    }
    for (const std::string* text : {&p.overlay_ipv4, &p.overlay_ipv6}) {
      if (auto a = ParseHostAddr(*text)) peer_by_addr_[*a] = peer;
    }
  }
  // With no routes the matcher stays null, and RouteZones returns null; connector domains behave
  // the same way.
  if (frame.dns && !frame.dns->routes.empty()) {
    std::vector<std::string> zones;
    for (const auto& [zone, resolvers] : frame.dns->routes) zones.push_back(zone);
    route_zones_ = appc::NewMatcher(zones);
  }
  if (!self.connector_domains.empty())
    connector_domains_ = appc::NewMatcher(self.connector_domains);

  std::vector<std::string> domain_keys;
  auto add = [&](const std::string& id, const std::string& name, const std::string& type,
                 const std::string& address) {
    // The first resource with an id wins, and a later duplicate is dropped whole, its address and
    // patterns included.
    if (resource_by_id_.count(id)) return;
    resource_by_id_[id] = TelemetryResource{id, name, address, {}, 0};
    // A resource lands in the address list or the pattern table, not both. The entry by id keeps
    // an empty prefix and port 0 even for an address resource.
    if (auto p = ResourcePrefix(type, address)) {
      ip_resources_.push_back(TelemetryResource{id, name, address, p->prefix, p->port});
      return;
    }
    for (auto& pattern : ResourceDomainPatterns(type, address)) {
      // The first resource to claim a pattern owns it. The map entry is written before the pattern
      // is moved into domain_keys, which would leave it unspecified.
      if (domain_by_key_.count(pattern)) continue;
      domain_by_key_[pattern] = TelemetryResource{id, name, address, {}, 0};
      domain_keys.push_back(std::move(pattern));
    }
  };
  // Site resources go first so that they win over a plain resource with the same id or pattern.
  for (const auto& r : self.site_resources) add(r.id, r.name, r.type, r.address);
  for (const auto& r : self.resources) add(r.id, r.name, r.type, r.address);

  std::vector<std::string> locked, granted;
  for (const auto& r : self.resources) {
    auto patterns = ResourceDomainPatterns(r.type, r.address);
    if (r.access.state == "granted") {
      granted.insert(granted.end(), patterns.begin(), patterns.end());
    } else if (ResourceLocked(r)) {
      for (auto& p : patterns) {
        if (locked_by_pattern_.count(p)) continue;
        locked_by_pattern_[p] = LockedDomain{r.id, r.access.reason};
        locked.push_back(std::move(p));
      }
    }
  }
  // ResourceFor returns the first hit, so this order is what makes it the most specific: a /32 on
  // any port precedes a /24 on port 443, and within the same length a fixed port precedes any
  // port. Ties keep frame order.
  std::stable_sort(ip_resources_.begin(), ip_resources_.end(),
                   [](const TelemetryResource& a, const TelemetryResource& b) {
                     if (a.prefix.Bits() != b.prefix.Bits())
                       return a.prefix.Bits() > b.prefix.Bits();
                     return a.port != 0 && b.port == 0;
                   });
  // Grants matter only as exceptions to locks, so without locked patterns neither matcher is built
  // and LockedDomainFor returns at once.
  if (!locked.empty()) {
    locked_domains_ = appc::NewMatcher(locked);
    granted_domains_ = appc::NewMatcher(granted);
  }
  if (!domain_keys.empty()) domain_matcher_ = appc::NewMatcher(domain_keys);
}

const TelemetryPeer* TelemetryView::PeerByKey(const std::string& key_hex) const {
  auto it = peers_by_key_.find(key_hex);
  return it == peers_by_key_.end() ? nullptr : &it->second;
}

const TelemetryPeer* TelemetryView::PeerByAddr(base::Addr a) const {
  auto it = peer_by_addr_.find(a.Unmap());
  return it == peer_by_addr_.end() ? nullptr : &it->second;
}

const TelemetryResource* TelemetryView::ResourceByID(const std::string& id) const {
  auto it = resource_by_id_.find(id);
  return it == resource_by_id_.end() ? nullptr : &it->second;
}

std::optional<LockedDomain> TelemetryView::LockedDomainFor(std::string_view name) const {
  if (!locked_domains_) return std::nullopt;
  const auto keys = locked_domains_->MatchKeys(name);
  if (keys.empty()) return std::nullopt;
  // Any matching grant lifts the lock, even one less specific than the locked pattern.
  if (granted_domains_ && !granted_domains_->MatchKeys(name).empty()) return std::nullopt;
  return locked_by_pattern_.at(*MostSpecific(keys));
}

std::vector<std::string> TelemetryView::DomainResourceIDs(std::string_view name) const {
  if (!domain_matcher_) return {};
  auto keys = domain_matcher_->MatchKeys(name);
  std::stable_sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
    return ComparePatternSpecificity(a, b) < 0;
  });
  std::vector<std::string> ids;
  // Ids come out most specific first and are not deduplicated: a resource owning two matched
  // patterns appears twice.
  for (const auto& k : keys) ids.push_back(domain_by_key_.at(k).id);
  return ids;
}

std::optional<TelemetryResource> TelemetryView::DomainResource(
    std::string_view name, std::string_view learned_pattern) const {
  if (!name.empty() && domain_matcher_) {
    const auto keys = domain_matcher_->MatchKeys(name);
    if (!keys.empty()) return domain_by_key_.at(*MostSpecific(keys));
  }
  if (learned_pattern.empty()) return std::nullopt;
  // The learned pattern is a fallback, looked up as an exact key rather than matched, so it must
  // be spelled as stored: lower case, with any "*." prefix.
  auto it = domain_by_key_.find(std::string(learned_pattern));
  if (it == domain_by_key_.end()) return std::nullopt;
  return it->second;
}

std::optional<TelemetryResource> TelemetryView::ResourceFor(base::Addr a, std::uint16_t port,
                                                            std::string_view domain) const {
  a = a.Unmap();
  // Address resources take precedence; the domain is consulted only when no prefix and port fit.
  for (const auto& r : ip_resources_) {
    if (r.prefix.Contains(a) && (r.port == 0 || r.port == port)) return r;
  }
  return DomainResource(domain, "");
}

PathFields TelemetryView::PathFieldsFor(const std::string& peer_key_hex, bool relayed,
                                        base::Addr endpoint) const {
  PathFields f;
  if (peer_key_hex.empty()) return f;
  // An unknown key still gets a path, with the peer fields left empty; an empty key gets no path
  // either.
  if (const TelemetryPeer* p = PeerByKey(peer_key_hex)) f.peer = *p;
  if (relayed) {
    f.path = "relay";
    f.relay_region = f.peer.relay_region;
  } else {
    f.path = "direct";
    if (PublicAddr(endpoint)) f.public_ip = endpoint.Unmap().String();
  }
  return f;
}

std::vector<std::string> TelemetryView::ResourcePatterns(const std::string& resource_id) const {
  std::vector<std::string> out;
  // Lists only the patterns this resource won in the constructor; one claimed earlier by another
  // resource shows up under that one.
  for (const auto& [pattern, r] : domain_by_key_) {
    if (r.id == resource_id) out.push_back(pattern);
  }
  return out;
}

std::vector<tunnel::AccessLockTarget> FrameAccessLockTargets(const agent::NetMapFrame& frame) {
  const auto& self = frame.self;
  // Grants are collected first because both locked passes below test against the complete list.
  std::vector<ResourcePrefixResult> granted;
  for (const auto& r : self.resources) {
    if (r.access.state != "granted") continue;
    if (auto p = ResourcePrefix(r.type, r.address)) granted.push_back(*p);
  }
  std::set<std::tuple<std::string, base::Prefix, std::uint16_t>> seen;
  std::vector<tunnel::AccessLockTarget> targets;
  for (const auto& r : self.resources) {
    if (!ResourceLocked(r)) continue;
    auto p = ResourcePrefix(r.type, r.address);
    // The resource id is part of the key, so two resources locking the same prefix and port both
    // stay.
    if (!p || !seen.insert({r.id, p->prefix, p->port}).second) continue;
    const bool covered = std::any_of(granted.begin(), granted.end(),
                                     [&](const auto& g) { return Covers(g, p->prefix, p->port); });
    if (!covered) targets.push_back({r.id, r.access.reason, p->prefix, p->port, false});
  }
  for (const auto& c : self.resource_authentication_challenges) {
    auto parsed = base::ParsePrefix(TrimSpace(c.route_prefix));
    if (!parsed.ok()) continue;
    const base::Prefix prefix = parsed->Masked();
    // A challenge applies to its whole prefix on any port. Sharing seen with the pass above skips
    // it if the same resource already locked that prefix with port 0.
    if (!seen.insert({c.resource_id, prefix, 0}).second) continue;
    const bool covered = std::any_of(granted.begin(), granted.end(), [&](const auto& g) {
      return g.port == 0 && Covers(g, prefix, 0);
    });
    if (!covered) targets.push_back({c.resource_id, c.reason, prefix, 0, false});
  }
  // Fixed before exceptions are appended to the same vector, so the inner loop compares grants
  // with locks only.
  const std::size_t locked_count = targets.size();
  for (const auto& g : granted) {
    for (std::size_t i = 0; i < locked_count; ++i) {
      const auto& t = targets[i];
      // The reverse of Covers: here the lock must contain the grant. A /16 locked on any port with
      // a /24 granted on port 443 inside it adds that /24 and port as an exception; a lock on port
      // 22 alone would not.
      if (t.prefix.Bits() <= g.prefix.Bits() && t.prefix.Contains(g.prefix.Addr()) &&
          (t.port == 0 || t.port == g.port)) {
        targets.push_back({"", "", g.prefix, g.port, true});
        // One exception per grant is enough, and t must not be used after the push_back, which may
        // reallocate targets.
        break;
      }
    }
  }
  return targets;
}

}  // namespace corvane::managed

/*
 * Compiles one configuration into lookup tables and answers from them the queries that need no
 * upstream. Compile brings names and zones to one text form, so later lookups are plain string
 * comparisons, and sorts the route zones longest first, an order that PickExplicitRouteUpstreams
 * and OwnsName depend on. AnswerLocal tries the address tables, then the reverse tables, then the
 * zone rules, and leaves the reply buffer untouched when it returns false.
 */
#include "dnsd/resolver.h"

#include <algorithm>
#include <cstdio>

#include "base/strings.h"

namespace corvane::dnsd {

namespace {

constexpr std::uint32_t kLocalTTL = 600;

// The one place configuration names are normalised: lower case, one trailing dot. A name
// given with its trailing dot means the same name as without.
std::string Fqdn(std::string_view s) {
  std::string out = base::ToLower(s);
  // "Host" and "host." both become "host."; an empty string becomes ".".
  if (!out.empty() && out.back() == '.') out.pop_back();
  out.push_back('.');
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' ||
                        s.front() == '\r' || s.front() == '\v' || s.front() == '\f'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' ||
                        s.back() == '\r' || s.back() == '\v' || s.back() == '\f'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

bool InZone(std::string_view name, std::string_view zone) {
  if (name == zone) return true;
  // The strict size test keeps the index below from wrapping. The dot test keeps badcorp. out of
  // the zone corp., while a.corp. is in it.
  return name.size() > zone.size() && name.ends_with(zone) &&
         name[name.size() - zone.size() - 1] == '.';
}

// Walks the bytes from last to first, low nibble before high: 2001:db8::1 starts with "1.0.0." and
// ends with "8.b.d.0.1.0.0.2.ip6.arpa.".
std::string Ip6ArpaName(const base::Addr& a) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto b = a.As16();
  std::string out;
  // 32 nibbles with a dot each make 64 characters, and the suffix adds 9.
  out.reserve(73);
  for (int i = 15; i >= 0; --i) {
    out.push_back(kHex[b[i] & 0x0f]);
    out.push_back('.');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back('.');
  }
  out += "ip6.arpa.";
  return out;
}

std::shared_ptr<Resolver> Compile(const std::vector<Record>& records,
                                  const std::vector<std::string>& resolvers,
                                  const std::map<std::string, std::vector<std::string>>& routes,
                                  std::string_view local_zone,
                                  const std::vector<std::string>& private_zones,
                                  std::shared_ptr<const SecureDNSConfig> secure_dns,
                                  const std::vector<std::string>& fallback_resolvers) {
  auto r = std::make_shared<Resolver>();
  for (const Record& rec : records) {
    const std::string name = Fqdn(rec.name);
    Name wire;
    if (!ParseNameText(name, &wire)) continue;  // not a name a query could ask
    // A target wins over an address in the same record. In these tables a later record with the
    // same key replaces the earlier one.
    if (!rec.target.empty()) {
      const std::string target = Fqdn(rec.target);
      Name t;
      if (!ParseNameText(target, &t)) continue;
      r->cnames[name] = target;
      continue;
    }
    if (rec.addr.Is4()) {
      const auto o = rec.addr.As4();
      // The longest reverse name, 255.255.255.255.in-addr.arpa., takes 29 characters and the
      // terminator.
      char rev[32];
      std::snprintf(rev, sizeof rev, "%d.%d.%d.%d.in-addr.arpa.", o[3], o[2], o[1], o[0]);
      r->fwd4[name] = rec.addr;
      r->rev[rev] = wire;
    } else if (rec.addr.Is6()) {
      r->fwd6[name] = rec.addr;
      r->rev6[Ip6ArpaName(rec.addr)] = wire;
    }
  }
  if (!local_zone.empty()) r->local_zone = Fqdn(local_zone);
  for (const std::string& z : private_zones) {
    std::string_view t = TrimSpace(z);
    // A blank entry or a lone dot ends up empty and is skipped; Fqdn would turn it into the root.
    if (!t.empty() && t.back() == '.') t.remove_suffix(1);
    if (t.empty()) continue;
    r->private_zones.push_back(Fqdn(t));
  }
  for (const auto& [zone, ups] : routes) r->route_zones.push_back({Fqdn(zone), ups});
  // Zones that hold the same name are suffixes of one another, so the first match in this order is
  // the most specific.
  std::stable_sort(
      r->route_zones.begin(), r->route_zones.end(),
      [](const RouteZone& a, const RouteZone& b) { return a.zone.size() > b.zone.size(); });
  r->resolvers = resolvers;
  r->secure_dns = std::move(secure_dns);
  r->fallback_resolvers = fallback_resolvers;
  return r;
}

// The result points into this snapshot and lives no longer than it does; null means that no route
// zone holds the name.
const std::vector<std::string>* Resolver::PickExplicitRouteUpstreams(std::string_view name) const {
  for (const RouteZone& z : route_zones)
    if (InZone(name, z.zone)) return &z.upstreams;
  return nullptr;
}

bool Resolver::OwnsName(std::string_view name) const {
  if (local_zone.empty() || !InZone(name, local_zone)) return false;
  for (const RouteZone& z : route_zones) {
    // Routes from here on are no more specific than the local zone and take nothing from it. With
    // local zone corp. and route dev.corp., a.corp. is owned and a.dev.corp. is not.
    if (z.zone.size() <= local_zone.size()) return true;
    if (InZone(name, z.zone)) return false;
  }
  return true;
}

bool Resolver::Sealed(std::string_view name) const {
  bool in_private = false;
  for (const std::string& z : private_zones) {
    if (InZone(name, z)) {
      in_private = true;
      break;
    }
  }
  if (!in_private) return false;
  // Unlike in OwnsName, a matching route of any length lifts the seal, even one shorter than the
  // private zone.
  for (const RouteZone& z : route_zones)
    if (InZone(name, z.zone)) return false;
  return true;
}

bool Resolver::AnswerLocal(const Request& req, Bytes& out) const {
  const std::string_view key = req.key.view();
  const auto f4 = fwd4.find(key);
  const auto f6 = fwd6.find(key);
  if (f4 != fwd4.end() || f6 != fwd6.end()) {
    if (req.qtype == kTypeA && f4 != fwd4.end()) {
      const auto b = f4->second.As4();
      LocalReply(req, kRcodeNoError, kTypeA, kLocalTTL, b, out);
    } else if (req.qtype == kTypeAAAA && f6 != fwd6.end()) {
      const auto b = f6->second.As16();
      LocalReply(req, kRcodeNoError, kTypeAAAA, kLocalTTL, b, out);
    } else {
      // The name exists but has no data of this type, so the reply is an empty success; NXDOMAIN
      // would deny its other records too.
      BuildReply(req, kRcodeNoError, true, out);
    }
    return true;
  }
  if (req.qtype == kTypePTR) {
    const Name* target = nullptr;
    if (auto it = rev.find(key); it != rev.end()) {
      target = &it->second;
    } else if (auto it6 = rev6.find(key); it6 != rev6.end()) {
      target = &it6->second;
    }
    if (target) {
      LocalReply(req, kRcodeNoError, kTypePTR, kLocalTTL, target->bytes(), out);
      return true;
    }
  }
  if (OwnsName(key)) {
    BuildReply(req, kRcodeNXDomain, true, out);
    return true;
  }
  // The rules below hold only for this device's own queries; the ones above apply to remote
  // clients as well.
  if (req.remote) return false;
  if (Sealed(key) || req.qname.Labels() == 1) {
    BuildReply(req, kRcodeNXDomain, true, out);
    return true;
  }
  return false;
}

}  // namespace corvane::dnsd

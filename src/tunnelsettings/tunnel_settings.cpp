/*
 * Decodes the settings record from JSON, writes it back, and derives interface routes from its
 * texts. Decoding checks presence and types only: prefixes stay text and are parsed anew by each
 * planning method, so a malformed one shows up there. The prefix types keep their network as
 * canonical text and turn it back into numbers or bytes to compare. ParseRoutes filters the
 * tunnel's routes through IsInjectable, and both plans measure bypass routes against that filtered
 * list plus the tunnel's own address. The planning methods are const and leave the record
 * unchanged, so they can run in any order.
 */
#include "tunnelsettings/tunnel_settings.h"

#include <arpa/inet.h>

#include <bit>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstring>

#include "base/json.h"
#include "base/json_read.h"

namespace corvane::tunnelsettings {
namespace {

// Optional sign, then at least one decimal digit; nothing on overflow or anything else.
std::optional<std::int64_t> ReadInteger(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Reached with an empty text or a lone sign.
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tests before multiplying, so v * 10 + digit never passes INT64_MAX: 9223372036854775807 is
    // read, while a last digit of 8 is refused. The magnitude is built as a positive number, so
    // INT64_MIN is refused too and the negation below cannot overflow.
    if (v > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

// The sign and leading zeros that ReadInteger takes pass here as well: "+7" and "007" both give 7,
// "256" gives nothing.
std::optional<std::uint32_t> ReadOctet(std::string_view s) {
  auto v = ReadInteger(s);
  if (!v || *v < 0 || *v > 255) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

// Pieces between separators; empty ones kept or dropped.
std::vector<std::string_view> Split(std::string_view s, char sep, bool keep_empty) {
  // The pieces are views into the caller's text and must not outlive it.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = s.find(sep, start);
    std::string_view piece = s.substr(start, at == std::string_view::npos ? s.npos : at - start);
    // The last piece is pushed before the return, so with keep_empty an empty text yields one
    // empty piece and "1." yields "1" and an empty one.
    if (keep_empty || !piece.empty()) out.push_back(piece);
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

using Bytes16 = std::array<std::uint8_t, 16>;

// The bytes come in network order, most significant first, which MaskedBytes relies on.
std::optional<Bytes16> AddressBytes(const std::string& text) {
  Bytes16 b{};
  if (::inet_pton(AF_INET6, text.c_str(), b.data()) != 1) return std::nullopt;
  return b;
}

Bytes16 MaskedBytes(Bytes16 b, int prefix_length) {
  for (int i = 0; i < 16; ++i) {
    // r is how many prefix bits are left at byte i: 8 or more keep the byte, 0 or fewer clear it.
    // For a /10, byte 1 has r = 2 and keeps its top two bits, so febf:: becomes fe80::.
    const int r = prefix_length - 8 * i;
    if (r >= 8) continue;
    b[i] = r <= 0 ? 0 : static_cast<std::uint8_t>(b[i] & (0xFF << (8 - r)));
  }
  return b;
}

// Takes 0 to 32, which Parse checks first. The shift runs in 64 bits and the cast drops the upper
// half: length 10 shifts by 22 and gives 0xFFC00000.
std::uint32_t MaskOf(int length) {
  return length == 0 ? 0 : static_cast<std::uint32_t>(0xFFFFFFFFull << (32 - length));
}

}  // namespace

std::optional<std::uint32_t> ParseDottedQuad(std::string_view text) {
  // Empty pieces are kept so that "1..2.3" fails: it has four pieces, but ReadOctet refuses the
  // empty one.
  auto pieces = Split(text, '.', true);
  if (pieces.size() != 4) return std::nullopt;
  std::uint32_t v = 0;
  for (auto p : pieces) {
    auto o = ReadOctet(p);
    if (!o) return std::nullopt;
    v = (v << 8) | *o;
  }
  return v;
}

std::string FormatIPv4(std::uint32_t v) {
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 0xFF) + "." +
         std::to_string((v >> 8) & 0xFF) + "." + std::to_string(v & 0xFF);
}

// The table is static, so the span stays valid after the return. Each network has no bits outside
// its mask; IsInjectable compares for equality and would miss a row that had.
std::span<const TunnelIPv4Config::DangerousRoute> TunnelIPv4Config::DangerousRoutes() {
  static constexpr DangerousRoute kRoutes[] = {
      {0x00000000, 0xFF000000},  // this network
      {0x7F000000, 0xFF000000},  // loopback
      {0xA9FE0000, 0xFFFF0000},  // link-local
      {0xE0000000, 0xF0000000},  // multicast
      {0xFFFFFFFF, 0xFFFFFFFF},  // limited broadcast
  };
  return kRoutes;
}

std::optional<TunnelIPv4Config> TunnelIPv4Config::Parse(std::string_view text) {
  auto pieces = Split(text, '/', false);
  if (pieces.size() != 2) return std::nullopt;
  auto length = ReadInteger(pieces[1]);
  if (!length || *length < 0 || *length > 32) return std::nullopt;
  auto address = ParseDottedQuad(pieces[0]);
  if (!address) return std::nullopt;
  const std::uint32_t mask = MaskOf(static_cast<int>(*length));
  TunnelIPv4Config c;
  c.address_ = FormatIPv4(*address);
  c.subnet_mask_ = FormatIPv4(mask);
  c.network_address_ = FormatIPv4(*address & mask);
  return c;
}

int TunnelIPv4Config::PrefixLength() const {
  int bits = 0;
  for (auto p : Split(subnet_mask_, '.', false)) {
    if (auto o = ReadOctet(p)) bits += std::popcount(*o);
  }
  return bits;
}

bool TunnelIPv4Config::Overlaps(const TunnelIPv4Config& other) const {
  auto n1 = ParseDottedQuad(network_address_), m1 = ParseDottedQuad(subnet_mask_);
  auto n2 = ParseDottedQuad(other.network_address_), m2 = ParseDottedQuad(other.subnet_mask_);
  // A default-constructed config has empty texts and lands here. It counts as overlapping
  // everything, which makes ExitRoutePlan refuse.
  if (!n1 || !m1 || !n2 || !m2) return true;
  const std::uint32_t m = *m1 & *m2;
  return (m & *n1) == (m & *n2);
}

// Two prefixes are either nested or disjoint, so an overlap with one that is no shorter means
// containment. Equal prefixes contain each other, which is why IsStrictlyWithin tests both
// directions.
bool TunnelIPv4Config::Contains(const TunnelIPv4Config& other) const {
  return PrefixLength() <= other.PrefixLength() && Overlaps(other);
}

bool TunnelIPv4Config::IsInjectable() const {
  if (PrefixLength() < 8) return false;
  auto network = ParseDottedQuad(network_address_), mask = ParseDottedQuad(subnet_mask_);
  if (!network || !mask) return false;
  for (const auto& d : DangerousRoutes()) {
    if (d.network == (d.mask & *network) || *network == (*mask & d.network)) return false;
  }
  return true;
}

std::span<const TunnelIPv6Config::DangerousRoute> TunnelIPv6Config::DangerousRoutes() {
  static constexpr DangerousRoute kRoutes[] = {
      {"::", 128},     // unspecified
      {"::1", 128},    // loopback
      {"fe80::", 10},  // link-local
      {"ff00::", 8},   // multicast
  };
  return kRoutes;
}

std::optional<TunnelIPv6Config> TunnelIPv6Config::Parse(std::string_view text) {
  auto pieces = Split(text, '/', false);
  if (pieces.size() != 2) return std::nullopt;
  auto length = ReadInteger(pieces[1]);
  // Unlike IPv4, length 0 is refused here, so a parsed config is never the default route.
  if (!length || *length < 1 || *length > 128) return std::nullopt;
  std::string address(pieces[0]);
  auto bytes = AddressBytes(address);
  if (!bytes) return std::nullopt;
  const Bytes16 masked = MaskedBytes(*bytes, static_cast<int>(*length));
  char buf[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET6, masked.data(), buf, sizeof buf) == nullptr) return std::nullopt;
  TunnelIPv6Config c;
  // The address keeps the caller's spelling, so FD00::1/64 and fd00::1/64 share the network text
  // fd00:: but compare unequal.
  c.address_ = std::move(address);
  c.prefix_length_ = static_cast<int>(*length);
  c.network_address_ = buf;
  return c;
}

bool TunnelIPv6Config::Contains(const TunnelIPv6Config& other) const {
  if (other.prefix_length_ < prefix_length_) return false;
  auto own = AddressBytes(network_address_), theirs = AddressBytes(other.network_address_);
  if (!own || !theirs) return false;
  // The other network is cut to this length: fd12:3456::/32 masked to 8 bits is fd00::, so
  // fd00::/8 contains it. The length check above keeps a shorter prefix with the same leading bits
  // from passing.
  return MaskedBytes(*theirs, prefix_length_) == *own;
}

bool TunnelIPv6Config::IsInjectable() const {
  if (prefix_length_ <= 15) return false;
  auto own = AddressBytes(network_address_);
  if (!own) return false;
  for (const auto& d : DangerousRoutes()) {
    auto row = AddressBytes(d.prefix);
    if (!row) continue;
    // The same two-way test as for IPv4, on bytes: fe80:1::/32 masked to 10 bits is fe80:: and is
    // refused.
    if (MaskedBytes(*own, d.length) == *row) return false;
    if (MaskedBytes(*row, prefix_length_) == *own) return false;
  }
  return true;
}

ParsedRoutes ParseRoutes(const std::vector<std::string>& texts) {
  ParsedRoutes out;
  for (const auto& t : texts) {
    if (t.find(':') != std::string::npos) {
      if (auto p = TunnelIPv6Config::Parse(t); p && p->IsInjectable()) out.ipv6.push_back(*p);
    } else if (auto p = TunnelIPv4Config::Parse(t); p && p->IsInjectable()) {
      out.ipv4.push_back(*p);
    }
  }
  return out;
}

namespace {

namespace json = boost::json;

// Each reader fails the whole record on a rule break.
bool ReadStrings(const json::object& o, std::string_view key, std::vector<std::string>& out) {
  auto v = base::GetStrings(o, key);
  if (!v) return false;
  out = std::move(*v);
  return true;
}

bool ReadOptionalStrings(const json::object& o, std::string_view key,
                         std::optional<std::vector<std::string>>& out) {
  // Two layers of optional: an empty outer one is a rule break and fails the record, an empty
  // inner one means the key held no list and is passed on.
  auto v = base::GetOptionalStrings(o, key);
  if (!v) return false;
  out = std::move(*v);
  return true;
}

bool ReadOptionalString(const json::object& o, std::string_view key,
                        std::optional<std::string>& out) {
  auto v = base::GetOptionalString(o, key);
  if (!v) return false;
  out = std::move(*v);
  return true;
}

std::optional<TunnelSettings::DNSSettings> ReadDNS(const json::object& o) {
  TunnelSettings::DNSSettings d;
  std::optional<std::vector<std::string>> search;
  if (!ReadStrings(o, "servers", d.servers) || !ReadOptionalStrings(o, "searchDomains", search) ||
      !ReadStrings(o, "matchDomains", d.match_domains) ||
      !ReadOptionalString(o, "selfName", d.self_name))
    return std::nullopt;
  // An absent list becomes an empty one, so Encoded writes "searchDomains":[] for a record that
  // had no such key.
  if (search) d.search_domains = std::move(*search);
  return d;
}

// Empty ids and an expired lease are accepted here; ExitRoutePlan is what turns them down.
std::optional<TunnelSettings::ExitSettings> ReadExit(const json::object& o) {
  TunnelSettings::ExitSettings e;
  auto network = base::GetString(o, "networkId");
  auto node = base::GetString(o, "nodeDeviceId");
  auto lease = base::GetInt64(o, "leaseExpiresAtUnix");
  if (!network || !node || !lease || !ReadStrings(o, "bypassRoutes", e.bypass_routes))
    return std::nullopt;
  e.network_id = std::move(*network);
  e.node_device_id = std::move(*node);
  e.lease_expires_at_unix = *lease;
  return e;
}

void WriteStrings(base::JsonWriter& w, const std::vector<std::string>& list) {
  w.BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

}  // namespace

std::optional<TunnelSettings> TunnelSettings::Decode(std::string_view text) {
  auto doc = base::ParseJson(text);
  if (!doc) return std::nullopt;
  auto obj = base::AsObject(*doc);
  if (!obj) return std::nullopt;
  const json::object& o = **obj;
  TunnelSettings s;
  auto vpn = base::GetString(o, "vpnAddress");
  if (!vpn) return std::nullopt;
  s.vpn_address = std::move(*vpn);
  if (!ReadOptionalString(o, "vpnAddress6", s.vpn_address6) ||
      !ReadStrings(o, "routes", s.routes) ||
      !ReadOptionalStrings(o, "detailBypassRoutes", s.detail_bypass_routes))
    return std::nullopt;
  auto dns = base::GetOptionalObject(o, "dns");
  if (!dns) return std::nullopt;
  if (*dns) {
    s.dns = ReadDNS(**dns);
    // A section that is present but malformed refuses the whole record, so the caller never takes
    // it for one without DNS settings. The exit section below follows the same rule.
    if (!s.dns) return std::nullopt;
  }
  auto exit = base::GetOptionalObject(o, "exit");
  if (!exit) return std::nullopt;
  if (*exit) {
    s.exit = ReadExit(**exit);
    if (!s.exit) return std::nullopt;
  }
  return s;
}

// The sorted order comes only from the order of the statements, at each nesting level. A new key
// must be written at its sorted place, as "searchDomains" stands before "selfName" and "servers".
std::string TunnelSettings::Encoded() const {
  base::JsonWriter w;
  w.SetEscapeHTML(false);
  w.BeginObject();
  // An empty list that is set is written as [], while an unset one leaves the key out, so the two
  // stay distinct.
  if (detail_bypass_routes) {
    w.Key("detailBypassRoutes");
    WriteStrings(w, *detail_bypass_routes);
  }
  if (dns) {
    w.Key("dns").BeginObject();
    w.Key("matchDomains");
    WriteStrings(w, dns->match_domains);
    w.Key("searchDomains");
    WriteStrings(w, dns->search_domains);
    if (dns->self_name) w.Key("selfName").String(*dns->self_name);
    w.Key("servers");
    WriteStrings(w, dns->servers);
    w.EndObject();
  }
  if (exit) {
    w.Key("exit").BeginObject();
    w.Key("bypassRoutes");
    WriteStrings(w, exit->bypass_routes);
    w.Key("leaseExpiresAtUnix").Int(exit->lease_expires_at_unix);
    w.Key("networkId").String(exit->network_id);
    w.Key("nodeDeviceId").String(exit->node_device_id);
    w.EndObject();
  }
  w.Key("routes");
  WriteStrings(w, routes);
  w.Key("vpnAddress").String(vpn_address);
  if (vpn_address6) w.Key("vpnAddress6").String(*vpn_address6);
  w.EndObject();
  return w.Take();
}

TunnelSettings TunnelSettings::FailOpenSettings() const {
  TunnelSettings copy = *this;
  copy.exit.reset();
  return copy;
}

std::vector<TunnelIPv4Config> TunnelSettings::RouteConfigs() const {
  return ParseRoutes(routes).ipv4;
}

std::vector<TunnelIPv6Config> TunnelSettings::RouteConfigs6() const {
  return ParseRoutes(routes).ipv6;
}

// Gives nullopt both for an absent address and for a malformed one. IsInjectable is not applied.
std::optional<TunnelIPv6Config> TunnelSettings::IPv6Config() const {
  if (!vpn_address6) return std::nullopt;
  return TunnelIPv6Config::Parse(*vpn_address6);
}

std::vector<std::string> TunnelSettings::ServiceAddresses() const {
  std::vector<std::string> out;
  if (!dns) return out;
  for (const auto& s : dns->servers) {
    // Only a text the interface will take back as this very address: a canonical dotted quad
    // in the overlay block.
    auto v = ParseDottedQuad(s);
    if (!v || (*v & 0xFFC00000u) != 0x64400000u || FormatIPv4(*v) != s) continue;
    out.push_back(s);
  }
  return out;
}

DetailBypassPlan TunnelSettings::DetailBypassPlan() const {
  // The method's name hides the type's inside this class, so the type needs its namespace.
  tunnelsettings::DetailBypassPlan plan;
  std::vector<TunnelIPv4Config> covered4;
  // The tunnel's own prefix counts as cover next to the routes, without the IsInjectable test they
  // went through.
  if (auto own = TunnelIPv4Config::Parse(vpn_address)) covered4.push_back(*own);
  for (auto& r : RouteConfigs()) covered4.push_back(std::move(r));
  std::vector<TunnelIPv6Config> covered6;
  if (auto own = IPv6Config()) covered6.push_back(*own);
  for (auto& r : RouteConfigs6()) covered6.push_back(std::move(r));
  if (!detail_bypass_routes) return plan;
  for (const auto& t : *detail_bypass_routes) {
    if (t.find(':') != std::string::npos) {
      auto p = TunnelIPv6Config::Parse(t);
      // Malformed and default texts are skipped without an entry in dropped_routes.
      if (!p || p->IsDefaultRoute()) continue;
      if (IsStrictlyWithin(*p, covered6)) {
        plan.ipv6_routes.push_back(*p);
      } else {
        plan.dropped_routes.push_back(t);
      }
    } else {
      auto p = TunnelIPv4Config::Parse(t);
      if (!p || p->IsDefaultRoute()) continue;
      if (IsStrictlyWithin(*p, covered4)) {
        plan.ipv4_routes.push_back(*p);
      } else {
        plan.dropped_routes.push_back(t);
      }
    }
  }
  return plan;
}

std::optional<ExitRoutePlan> TunnelSettings::ExitRoutePlan(base::SystemTime now) const {
  if (!exit || exit->network_id.empty() || exit->node_device_id.empty()) return std::nullopt;
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // The lease ends at its own second: with 1000, a time of 999.9 truncates to 999 and still
  // passes, 1000.0 does not.
  if (seconds >= exit->lease_expires_at_unix) return std::nullopt;
  if (exit->bypass_routes.empty()) return std::nullopt;
  tunnelsettings::ExitRoutePlan plan;
  for (const auto& t : exit->bypass_routes) {
    // One unusable entry voids the whole plan, where DetailBypassPlan would skip it; a partial
    // exclusion list is never returned.
    if (t.find(':') != std::string::npos) return std::nullopt;
    auto p = TunnelIPv4Config::Parse(t);
    if (!p || p->IsDefaultRoute()) return std::nullopt;
    plan.excluded_routes.push_back(*p);
  }
  std::vector<TunnelIPv4Config> covered = RouteConfigs();
  if (auto own = TunnelIPv4Config::Parse(vpn_address)) covered.push_back(*own);
  for (const auto& b : plan.excluded_routes) {
    for (const auto& c : covered) {
      if (b.Overlaps(c)) return std::nullopt;
    }
  }
  plan.includes_default_route = true;
  return plan;
}

}  // namespace corvane::tunnelsettings

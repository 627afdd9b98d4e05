#pragma once
// The tunnel settings as the desktop application and the tunnel host see them: the record the
// daemon publishes as its network settings (decoded strictly, encoded with sorted keys), the
// IPv4 and IPv6 prefix types that keep dangerous prefixes off the tunnel, and the pure route
// planning the tunnel host applies to its interface.
//
//   auto settings = tunnelsettings::TunnelSettings::Decode(json);   // nullopt: refuse it
//   for (const auto& r : settings->RouteConfigs()) AddRoute(r.NetworkAddress(), r.PrefixLength());
//   auto bypass = settings->DetailBypassPlan();   // dropped_routes: log them
//   if (auto exit = settings->ExitRoutePlan(base::SystemTime::clock::now())) ...

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"

namespace corvane::tunnelsettings {

// The four octets of a dotted quad (each 0-255, a sign and leading zeros accepted); nothing
// unless there are exactly four non-empty pieces.
std::optional<std::uint32_t> ParseDottedQuad(std::string_view text);
std::string FormatIPv4(std::uint32_t value);

class TunnelIPv4Config {
 public:
  struct DangerousRoute {
    std::uint32_t network;
    std::uint32_t mask;
  };
  // This network, loopback, link-local, multicast, limited broadcast.
  static std::span<const DangerousRoute> DangerousRoutes();

  // "a.b.c.d/len" with len 0-32; empty pieces between slashes are ignored.
  static std::optional<TunnelIPv4Config> Parse(std::string_view text);

  const std::string& Address() const { return address_; }
  const std::string& SubnetMask() const { return subnet_mask_; }
  const std::string& NetworkAddress() const { return network_address_; }
  int PrefixLength() const;

  bool IsDefaultRoute() const { return subnet_mask_ == "0.0.0.0"; }
  // At least /8 and neither inside nor around a dangerous prefix.
  bool IsInjectable() const;
  bool Overlaps(const TunnelIPv4Config& other) const;
  bool Contains(const TunnelIPv4Config& other) const;

  friend bool operator==(const TunnelIPv4Config&, const TunnelIPv4Config&) = default;

 private:
  std::string address_, subnet_mask_, network_address_;
};

class TunnelIPv6Config {
 public:
  struct DangerousRoute {
    const char* prefix;
    int length;
  };
  // Unspecified, loopback, link-local, multicast.
  static std::span<const DangerousRoute> DangerousRoutes();

  // "addr/len" with len 1-128 (never a default route); a zone suffix is refused.
  static std::optional<TunnelIPv6Config> Parse(std::string_view text);

  // As written.
  const std::string& Address() const { return address_; }
  int PrefixLength() const { return prefix_length_; }
  // Canonical compressed lower-case text of the masked address.
  const std::string& NetworkAddress() const { return network_address_; }

  bool IsDefaultRoute() const { return prefix_length_ == 0; }
  // At least /16 and neither inside nor around a dangerous prefix.
  bool IsInjectable() const;
  bool Contains(const TunnelIPv6Config& other) const;

  friend bool operator==(const TunnelIPv6Config&, const TunnelIPv6Config&) = default;

 private:
  std::string address_;
  int prefix_length_ = 0;
  std::string network_address_;
};

struct ParsedRoutes {
  std::vector<TunnelIPv4Config> ipv4;
  std::vector<TunnelIPv6Config> ipv6;
};
// The injectable prefixes among texts, by family, in input order (duplicates kept); the rest
// is skipped.
ParsedRoutes ParseRoutes(const std::vector<std::string>& texts);

// Some route contains the candidate and is not contained by it: a shorter prefix around it.
template <class Prefix>
bool IsStrictlyWithin(const Prefix& candidate, const std::vector<Prefix>& routes) {
  for (const auto& r : routes) {
    if (r.Contains(candidate) && !candidate.Contains(r)) return true;
  }
  return false;
}

struct DetailBypassPlan {
  std::vector<TunnelIPv4Config> ipv4_routes;
  std::vector<TunnelIPv6Config> ipv6_routes;
  // Well-formed, non-default texts not strictly inside a tunnel route, as given.
  std::vector<std::string> dropped_routes;
};

struct ExitRoutePlan {
  bool includes_default_route = true;
  std::vector<TunnelIPv4Config> excluded_routes;
};

struct TunnelSettings {
  struct DNSSettings {
    std::vector<std::string> servers;
    std::vector<std::string> search_domains;  // absent or null decodes as empty
    std::vector<std::string> match_domains;
    std::optional<std::string> self_name;
    friend bool operator==(const DNSSettings&, const DNSSettings&) = default;
  };
  struct ExitSettings {
    std::string network_id;
    std::string node_device_id;
    std::int64_t lease_expires_at_unix = 0;
    std::vector<std::string> bypass_routes;
    friend bool operator==(const ExitSettings&, const ExitSettings&) = default;
  };

  std::string vpn_address;
  std::optional<std::string> vpn_address6;
  std::vector<std::string> routes;
  std::optional<std::vector<std::string>> detail_bypass_routes;
  std::optional<DNSSettings> dns;
  std::optional<ExitSettings> exit;

  friend bool operator==(const TunnelSettings&, const TunnelSettings&) = default;

  // Nothing when the bytes are not JSON or break a presence or type rule: a missing or null
  // required key, a wrong type, a lease that is not a 64-bit integer.
  static std::optional<TunnelSettings> Decode(std::string_view json);
  // Compact JSON with the keys sorted; absent optionals left out.
  std::string Encoded() const;

  // A copy without the exit settings, for when the full settings are refused.
  TunnelSettings FailOpenSettings() const;

  std::vector<TunnelIPv4Config> RouteConfigs() const;
  std::vector<TunnelIPv6Config> RouteConfigs6() const;
  std::optional<TunnelIPv6Config> IPv6Config() const;
  // The DNS servers that become extra /32 addresses of the interface: canonical dotted quads
  // inside 100.64.0.0/10.
  std::vector<std::string> ServiceAddresses() const;
  tunnelsettings::DetailBypassPlan DetailBypassPlan() const;
  // Nothing unless the exit lease runs past now and every bypass route is a non-default IPv4
  // prefix clear of the tunnel's own prefixes.
  std::optional<tunnelsettings::ExitRoutePlan> ExitRoutePlan(base::SystemTime now) const;
};

}  // namespace corvane::tunnelsettings

#pragma once
// The resolver snapshot: one configuration compiled into lookup tables that never change once
// published, so any number of queries read it at once without a lock.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/netip.h"
#include "dnsd/message.h"

namespace corvane::dnsd {

// A name the network map gives: an address record (Addr) or, with a Target, an alias.
struct Record {
  std::string name;
  base::Addr addr;
  std::string target;
};

// "automatic" allows the plain-DNS fallback; any other value forbids it.
using SecureDNSFallback = std::string;

struct SecureDNSConfig {
  std::string resolver_url;
  SecureDNSFallback fallback;
  std::vector<base::Addr> bootstrap_ips;
  std::string authorization;

  friend bool operator==(const SecureDNSConfig&, const SecureDNSConfig&) = default;
};

// String keys looked up by string_view without a copy.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};
template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

struct RouteZone {
  std::string zone;
  std::vector<std::string> upstreams;
};

// Names and zones here are lower case and end in exactly one dot.
struct Resolver {
  std::uint64_t health_generation = 0;
  std::uint64_t config_generation = 0;
  TextMap<base::Addr> fwd4;
  TextMap<base::Addr> fwd6;
  TextMap<Name> rev;  // reverse name -> owner (wire form, for the PTR data)
  TextMap<Name> rev6;
  std::string local_zone;
  std::vector<std::string> private_zones;
  std::vector<RouteZone> route_zones;  // longest first
  std::vector<std::string> resolvers;
  std::shared_ptr<const SecureDNSConfig> secure_dns;
  std::vector<std::string> fallback_resolvers;
  TextMap<std::string> cnames;

  // The upstreams of the most specific route zone holding name (lower case, with its dot).
  const std::vector<std::string>* PickExplicitRouteUpstreams(std::string_view name) const;
  bool OwnsName(std::string_view name) const;
  bool Sealed(std::string_view name) const;
  const std::vector<std::string>& ConnectorUpstreams() const {
    return fallback_resolvers.empty() ? resolvers : fallback_resolvers;
  }

  // Local answers: own names (A, AAAA), their reverse names (PTR), NXDOMAIN in the local
  // zone and, for queries from this device, for sealed zones and single labels. True when
  // out holds the reply.
  bool AnswerLocal(const Request& req, Bytes& out) const;
};

// Names and zones may come with or without one trailing dot; both mean the same.
std::shared_ptr<Resolver> Compile(const std::vector<Record>& records,
                                  const std::vector<std::string>& resolvers,
                                  const std::map<std::string, std::vector<std::string>>& routes,
                                  std::string_view local_zone,
                                  const std::vector<std::string>& private_zones,
                                  std::shared_ptr<const SecureDNSConfig> secure_dns,
                                  const std::vector<std::string>& fallback_resolvers);

// name lies in zone: equal, or ends with "." + zone. Both lower case and fully qualified.
bool InZone(std::string_view name, std::string_view zone);
// The nibble form of an IPv6 address under ip6.arpa.
std::string Ip6ArpaName(const base::Addr& a);

}  // namespace corvane::dnsd

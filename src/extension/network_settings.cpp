/*
 * Turns the daemon's tunnel record into one NetworkSettings value and leaves applying it to the
 * caller. The IPv4 address, mask and overlay route are filled in even without a record; further
 * routes, bypasses, the exit plan, IPv6 and DNS are then added from the record.
 */
#include "extension/network_settings.h"

#include "base/log.h"

namespace corvane::extension {

using tunnelsettings::TunnelIPv4Config;
using tunnelsettings::TunnelSettings;

NetworkSettings BuildNetworkSettings(const std::optional<TunnelSettings>& settings,
                                     base::SystemTime now) {
  std::optional<TunnelIPv4Config> v4;
  if (settings) v4 = TunnelIPv4Config::Parse(settings->vpn_address);
  if (!v4) v4 = TunnelIPv4Config::Parse("100.64.0.1/10");

  NetworkSettings ns;
  ns.ipv4.addresses.push_back(v4->Address());
  ns.ipv4.subnet_masks.push_back(v4->SubnetMask());
  if (settings) {
    // Each service address is a single host, and its mask is pushed with it to keep both lists
    // index for index.
    for (const std::string& a : settings->ServiceAddresses()) {
      ns.ipv4.addresses.push_back(a);
      ns.ipv4.subnet_masks.push_back("255.255.255.255");
    }
  }
  ns.ipv4.included_routes.push_back({v4->NetworkAddress(), v4->SubnetMask()});
  if (!settings) return ns;

  for (const TunnelIPv4Config& r : settings->RouteConfigs())
    ns.ipv4.included_routes.push_back({r.NetworkAddress(), r.SubnetMask()});

  const tunnelsettings::DetailBypassPlan bypass = settings->DetailBypassPlan();
  if (!bypass.dropped_routes.empty()) {
    std::string joined;
    for (const std::string& d : bypass.dropped_routes) {
      if (!joined.empty()) joined += ',';
      joined += d;
    }
    base::log::Error("tunnel_provider.bypass_route.dropped",
                     {{"reason", "outside_tunnel_route"}, {"prefixes", joined}});
  }
  for (const TunnelIPv4Config& r : bypass.ipv4_routes)
    ns.ipv4.excluded_routes.push_back({r.NetworkAddress(), r.SubnetMask()});

  // Without a plan for now, neither the default route nor the plan's exclusions are added.
  if (auto plan = settings->ExitRoutePlan(now)) {
    if (plan->includes_default_route) ns.ipv4.included_routes.push_back({"0.0.0.0", "0.0.0.0"});
    for (const TunnelIPv4Config& r : plan->excluded_routes)
      ns.ipv4.excluded_routes.push_back({r.NetworkAddress(), r.SubnetMask()});
  }

  if (auto v6 = settings->IPv6Config()) {
    IPv6Settings s6;
    s6.addresses.push_back(v6->Address());
    s6.prefix_lengths.push_back(v6->PrefixLength());
    s6.included_routes.push_back({v6->NetworkAddress(), v6->PrefixLength()});
    for (const auto& r : settings->RouteConfigs6())
      s6.included_routes.push_back({r.NetworkAddress(), r.PrefixLength()});
    for (const auto& r : bypass.ipv6_routes)
      s6.excluded_routes.push_back({r.NetworkAddress(), r.PrefixLength()});
    ns.ipv6 = std::move(s6);
  }

  // An empty server list leaves dns unset.
  if (settings->dns && !settings->dns->servers.empty()) {
    ns.dns = DNSSettings{settings->dns->servers, settings->dns->search_domains,
                         settings->dns->match_domains};
  }
  return ns;
}

}  // namespace corvane::extension

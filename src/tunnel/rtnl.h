#pragma once
// Interface addresses, routes and policy rules as the engine asks for them, through the one
// rtnetlink layer (netlink/rtnl.h, where the calls are described).

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netip.h"
#include "netlink/rtnl.h"

namespace corvane::tunnel::rtnl {

base::Result<int> LinkIndex(std::string_view name);
base::Error SetLinkUp(int ifindex, bool up);
base::Error SetLinkMTU(int ifindex, int mtu);

// local is the interface's own address with its prefix length. No prefix route is made for
// it (routes go to the engine's table), and IPv6 addresses skip duplicate address detection.
base::Error AddAddress(int ifindex, base::Prefix local);
base::Error DelAddress(int ifindex, base::Prefix local);

// A link-scope route of dst through ifindex in table; prefsrc, when valid, is the source
// address the kernel picks for it. Adding fails with EEXIST when the table has a route for
// dst already; deleting names the interface, so a route through another one is never hit.
base::Error AddRoute(int ifindex, base::Prefix dst, std::uint32_t table, base::Addr prefsrc = {});
base::Error DelRoute(int ifindex, base::Prefix dst, std::uint32_t table);

// A throw route for dst in table: lookups for dst leave the table and go on with the next
// rule, so the destination takes the system's own routes.
base::Error AddThrowRoute(base::Prefix dst, std::uint32_t table);
base::Error DelThrowRoute(base::Prefix dst, std::uint32_t table);
// The destinations of the throw routes of family (AF_INET, AF_INET6) in table.
base::Result<std::vector<base::Prefix>> ThrowRoutes(int family, std::uint32_t table);

using Rule = netlink::Rule;
base::Error AddRule(const Rule& rule);
base::Error DelRule(const Rule& rule);

}  // namespace corvane::tunnel::rtnl

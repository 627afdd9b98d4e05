/*
 * Passes link, address, route and policy rule calls from the engine to the netlink layer with
 * arguments and results unchanged, so an error reaches the caller just as that layer reports it
 * and no state is kept here.
 */
#include "tunnel/rtnl.h"

namespace corvane::tunnel::rtnl {

base::Result<int> LinkIndex(std::string_view name) {
  return netlink::LinkIndex(name);
}
base::Error SetLinkUp(int ifindex, bool up) {
  return netlink::SetLinkUp(ifindex, up);
}
base::Error SetLinkMTU(int ifindex, int mtu) {
  return netlink::SetLinkMTU(ifindex, mtu);
}

base::Error AddAddress(int ifindex, base::Prefix local) {
  return netlink::AddAddress(ifindex, local);
}
base::Error DelAddress(int ifindex, base::Prefix local) {
  return netlink::DelAddress(ifindex, local);
}

// The prefsrc default sits in the declaration, so a call without it arrives here with an empty
// address, which is passed on like a given one and leaves the route without a preferred source.
base::Error AddRoute(int ifindex, base::Prefix dst, std::uint32_t table, base::Addr prefsrc) {
  return netlink::AddRoute(ifindex, dst, table, prefsrc);
}
base::Error DelRoute(int ifindex, base::Prefix dst, std::uint32_t table) {
  return netlink::DelRoute(ifindex, dst, table);
}

base::Error AddThrowRoute(base::Prefix dst, std::uint32_t table) {
  return netlink::AddThrowRoute(dst, table);
}
base::Error DelThrowRoute(base::Prefix dst, std::uint32_t table) {
  return netlink::DelThrowRoute(dst, table);
}

base::Result<std::vector<base::Prefix>> ThrowRoutes(int family, std::uint32_t table) {
  return netlink::ThrowRoutes(family, table);
}

base::Error AddRule(const Rule& rule) {
  return netlink::AddRule(rule);
}
base::Error DelRule(const Rule& rule) {
  return netlink::DelRule(rule);
}

}  // namespace corvane::tunnel::rtnl

/*
 * Decides which of the peers' allowed prefixes get a route through the tunnel, and changes routes,
 * addresses and link state through rtnetlink. The route selection is pure computation over texts
 * and overlay prefixes; the functions that change the system look the interface up by name on each
 * call and put their routes into one table, sockmark::kRouteTable. The interface set-up notes in
 * InterfaceChanges what it really added, and TeardownInterface works from that record.
 * ConfigureInterface has to run before ConfigureInterfaceV6, which neither sets the MTU nor brings
 * the link up.
 */
#include "tunnel/routes.h"

#include <sys/socket.h>

#include <cerrno>
#include <map>

#include "base/format.h"
#include "base/log.h"
#include "sockmark/sockmark.h"
#include "tunnel/dns_tun.h"
#include "tunnel/rtnl.h"

namespace corvane::tunnel {

namespace log = base::log;

bool RouteInjectable(base::Prefix p) {
  if (!p.IsValid()) return false;
  if (p.Addr().Is4In6()) p = base::Prefix(p.Addr().Unmap(), p.Bits());
  if (!p.IsValid()) return false;
  const base::Addr a = p.Addr();
  if (a.Is4() ? p.Bits() < 8 : p.Bits() < 16) return false;
  if (a.IsLoopback() || a.IsLinkLocalUnicast() || a.IsLinkLocalMulticast() || a.IsMulticast() ||
      a.IsInterfaceLocalMulticast() || a.IsUnspecified()) {
    return false;
  }
  if (a.Is4() && (a.As4()[0] == 0 || a.As4Uint32() == 0xffffffff)) return false;
  for (const base::Prefix& r : kReservedPrefixes) {
    if (r.Addr().Is4() != a.Is4()) continue;
    if (r.Contains(a) || p.Contains(r.Addr())) return false;
  }
  return true;
}

bool ContainsOverlay(base::Prefix p, std::span<const base::Prefix> overlays) {
  for (const base::Prefix& o : overlays) {
    if (o.IsValid() && p.Bits() < o.Bits() && p.Contains(o.Addr())) return true;
  }
  return false;
}

bool CoveredByOverlay(base::Prefix p, std::span<const base::Prefix> overlays) {
  for (const base::Prefix& o : overlays) {
    if (o.IsValid() && p.Bits() >= o.Bits() && o.Contains(p.Addr())) return true;
  }
  return false;
}

std::vector<base::Prefix> ComputeExtraRoutes(std::span<const peer::PeerConfig> peers,
                                             std::span<const base::Prefix> overlays) {
  std::map<std::string, base::Prefix> wanted;
  for (const peer::PeerConfig& peer : peers) {
    for (const std::string& text : peer.allowed_ips) {
      auto parsed = base::ParsePrefix(text);
      if (!parsed) continue;
      const base::Prefix p = parsed->Masked();
      if (!RouteInjectable(p) || ContainsOverlay(p, overlays)) {
        log::Warn("tunnel.route.rejected", {{"peer", peer.name}, {"prefix", text}});
        continue;
      }
      if (CoveredByOverlay(p, overlays)) continue;
      wanted.emplace(p.String(), p);
    }
  }
  std::vector<base::Prefix> out;
  out.reserve(wanted.size());
  for (const auto& [text, p] : wanted) out.push_back(p);
  return out;
}

base::Error AddIfaceRoute(std::string_view ifname, base::Prefix prefix) {
  // The index is looked up for each call, so an interface recreated under the same name is found
  // again.
  auto idx = rtnl::LinkIndex(ifname);
  if (!idx) return base::Errorf("route add %s: %w", prefix, idx.error());
  if (base::Error err = rtnl::AddRoute(*idx, prefix, sockmark::kRouteTable))
    return base::Errorf("route add %s: %w", prefix, err);
  return {};
}

base::Error DelIfaceRoute(std::string_view ifname, base::Prefix prefix) {
  auto idx = rtnl::LinkIndex(ifname);
  // Without the interface its routes are gone too.
  if (!idx) return {};
  base::Error err = rtnl::DelRoute(*idx, prefix, sockmark::kRouteTable);
  // ESRCH and ENOENT mean the route was not there, which is the wanted result, so deleting twice
  // succeeds.
  if (!err || err.IsErrno(ESRCH) || err.IsErrno(ENOENT)) return {};
  return base::Errorf("route delete %s: %w", prefix, err);
}

base::Error NetlinkRouteOps::Add(std::string_view ifname, base::Prefix prefix) {
  return AddIfaceRoute(ifname, prefix);
}

base::Error NetlinkRouteOps::Del(std::string_view ifname, base::Prefix prefix) {
  return DelIfaceRoute(ifname, prefix);
}

// Default for implementations without throw routes: adding and deleting fail, while Throws reports
// an empty list and no error.
base::Error RouteOps::AddThrow(base::Prefix prefix) {
  return base::Errorf("throw route add %s: unsupported", prefix);
}

base::Error RouteOps::DelThrow(base::Prefix prefix) {
  return base::Errorf("throw route delete %s: unsupported", prefix);
}

base::Result<std::vector<base::Prefix>> RouteOps::Throws() {
  return std::vector<base::Prefix>{};
}

// A throw route ends the lookup in this table and lets the next policy rule decide. It belongs to
// no interface, so none is looked up, and it does not vanish with the tunnel interface but has to
// be deleted.
base::Error NetlinkRouteOps::AddThrow(base::Prefix prefix) {
  if (base::Error err = rtnl::AddThrowRoute(prefix, sockmark::kRouteTable))
    return base::Errorf("throw route add %s: %w", prefix, err);
  return {};
}

base::Error NetlinkRouteOps::DelThrow(base::Prefix prefix) {
  base::Error err = rtnl::DelThrowRoute(prefix, sockmark::kRouteTable);
  if (!err || err.IsErrno(ESRCH) || err.IsErrno(ENOENT)) return {};
  return base::Errorf("throw route delete %s: %w", prefix, err);
}

base::Result<std::vector<base::Prefix>> NetlinkRouteOps::Throws() {
  return rtnl::ThrowRoutes(AF_INET, sockmark::kRouteTable);
}

namespace {

// A route of the interface set-up: failures other than an existing route are warnings.
void AddSetupRoute(int ifindex, base::Prefix dst, base::Addr src, InterfaceChanges& added,
                   std::string_view fail_event, std::string_view key) {
  base::Error err = rtnl::AddRoute(ifindex, dst, sockmark::kRouteTable, src);
  if (!err) {
    // Recorded only when newly added. A route that already existed (EEXIST) is passed over
    // silently and left out, so the tear-down leaves it in place.
    added.routes.push_back(dst.Masked());
  } else if (!err.IsErrno(EEXIST)) {
    log::Warn(fail_event, {{"action", "continue"}, {key, dst.Masked().String()}, {"err", err}});
  }
}

}  // namespace

base::Error ConfigureInterface(std::string_view ifname, base::Prefix addr,
                               InterfaceChanges& added) {
  auto idx = rtnl::LinkIndex(ifname);
  if (!idx) return idx.error();
  if (base::Error err = rtnl::SetLinkMTU(*idx, kTunnelMTU))
    return base::Errorf("set mtu %d: %w", kTunnelMTU, err);
  // An address already on the interface is accepted but not recorded. Because added is filled step
  // by step, it also tells what to undo when a later step fails.
  if (base::Error err = rtnl::AddAddress(*idx, addr)) {
    if (!err.IsErrno(EEXIST)) return base::Errorf("configure address %s: %w", addr, err);
  } else {
    added.addresses.push_back(addr);
  }
  // The link must be up before the routes below, as the kernel refuses routes through an interface
  // that is down.
  if (base::Error err = rtnl::SetLinkUp(*idx, true)) return base::Errorf("set link up: %w", err);

  const base::Prefix network = addr.Masked();
  AddSetupRoute(*idx, network, addr.Addr(), added, "tunnel.interface.route.add_failed", "network");
  // The DNS server's address is not local: queries to it must enter the tunnel, where the DNS
  // hook answers them, so it gets a host route rather than an address.
  AddSetupRoute(*idx, base::Prefix(kDNSServerAddr, 32), addr.Addr(), added,
                "tunnel.interface.alias.add_failed", "addr");
  log::Info("tunnel.interface.applied",
            {{"interface", ifname}, {"addr", addr.Addr().String()}, {"route", network.String()}});
  return {};
}

base::Error ConfigureInterfaceV6(std::string_view ifname, base::Prefix addr6,
                                 InterfaceChanges& added) {
  auto idx = rtnl::LinkIndex(ifname);
  if (!idx) return idx.error();
  // As for IPv4, an existing address is kept and not recorded, and its network is still routed.
  if (base::Error err = rtnl::AddAddress(*idx, addr6)) {
    if (!err.IsErrno(EEXIST)) return base::Errorf("add inet6 address %s: %w", addr6, err);
  } else {
    added.addresses.push_back(addr6);
  }
  const base::Prefix network = addr6.Masked();
  AddSetupRoute(*idx, network, addr6.Addr(), added, "tunnel.interface.route.add_failed", "network");
  log::Info("tunnel.interface.ipv6.applied",
            {{"interface", ifname}, {"addr", addr6.Addr().String()}, {"route", network.String()}});
  return {};
}

void TeardownInterface(std::string_view ifname, const InterfaceChanges& added) {
  auto idx = rtnl::LinkIndex(ifname);
  if (!idx) return;  // gone, and with it everything on it
  // Routes go before the addresses they name as their source. A failed removal is logged and the
  // loop goes on, so one error does not leave the rest behind.
  for (const base::Prefix& r : added.routes) {
    base::Error err = rtnl::DelRoute(*idx, r, sockmark::kRouteTable);
    if (err && !err.IsErrno(ESRCH) && !err.IsErrno(ENOENT))
      log::Warn("tunnel.interface.route.remove_failed", {{"network", r.String()}, {"err", err}});
  }
  for (const base::Prefix& a : added.addresses) {
    base::Error err = rtnl::DelAddress(*idx, a);
    // EADDRNOTAVAIL means the address is already gone, so it is no failure.
    if (err && !err.IsErrno(EADDRNOTAVAIL))
      log::Warn("tunnel.interface.address.remove_failed", {{"addr", a.String()}, {"err", err}});
  }
  if (base::Error err = rtnl::SetLinkUp(*idx, false))
    log::Warn("tunnel.interface.down_failed", {{"interface", ifname}, {"err", err}});
}

}  // namespace corvane::tunnel

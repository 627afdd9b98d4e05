#pragma once
// Which peer prefixes may be routed into the tunnel, the route operations the engine's route
// owner uses, and the set-up and tear-down of a tunnel interface the engine created itself.
//
// Routes live in the engine's own routing table (sockmark::kRouteTable), which a policy rule
// consults for every packet that does not carry the daemon's socket mark (sockmark.h).

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netip.h"
#include "peer/config.h"

namespace corvane::tunnel {

// Prefixes never routed into the tunnel, in this order.
inline constexpr std::array<base::Prefix, 9> kReservedPrefixes = {
    base::Prefix(base::Addr::From4({0, 0, 0, 0}), 8),
    base::Prefix(base::Addr::From4({127, 0, 0, 0}), 8),
    base::Prefix(base::Addr::From4({169, 254, 0, 0}), 16),
    base::Prefix(base::Addr::From4({224, 0, 0, 0}), 4),
    base::Prefix(base::Addr::From4({255, 255, 255, 255}), 32),
    base::Prefix(base::Addr::IPv6Unspecified(), 128),
    base::Prefix(base::Addr::IPv6Loopback(), 128),
    base::Prefix(base::Addr::From16({0xfe, 0x80}), 10),
    base::Prefix(base::Addr::From16({0xff}), 8),
};

// The tunnel interface's MTU.
inline constexpr int kTunnelMTU = 1420;

// Whether p may be routed into the tunnel: valid, not shorter than /8 (IPv4) or /16 (IPv6),
// not a special-purpose address, and overlapping no reserved prefix. An IPv4-mapped address
// is judged as IPv4 (with the length as written).
bool RouteInjectable(base::Prefix p);

// The sorted (by text, bytewise), de-duplicated, masked prefixes of the peers' allowed IPs to
// route into the tunnel. Texts that do not parse are skipped; prefixes that may not be routed
// or that would contain an overlay are logged ("tunnel.route.rejected") and skipped; prefixes
// inside an overlay need no route and are skipped silently.
std::vector<base::Prefix> ComputeExtraRoutes(std::span<const peer::PeerConfig> peers,
                                             std::span<const base::Prefix> overlays);

// p is strictly shorter than a valid overlay and contains its address.
bool ContainsOverlay(base::Prefix p, std::span<const base::Prefix> overlays);
// p is at least as long as a valid overlay that contains its address.
bool CoveredByOverlay(base::Prefix p, std::span<const base::Prefix> overlays);

// How the route owner adds and removes one route through an interface.
class RouteOps {
 public:
  virtual ~RouteOps() = default;
  // Fails with an error carrying EEXIST when the table already has a route for prefix
  // (somebody else's: it is not taken over).
  virtual base::Error Add(std::string_view ifname, base::Prefix prefix) = 0;
  // A route that is already gone counts as removed.
  virtual base::Error Del(std::string_view ifname, base::Prefix prefix) = 0;
  // Throw routes in the engine's table: destinations that leave it for the system's own
  // routes. Adding fails with EEXIST when the table has a route for prefix; a throw route
  // that is already gone counts as removed.
  virtual base::Error AddThrow(base::Prefix prefix);
  virtual base::Error DelThrow(base::Prefix prefix);
  // The IPv4 throw routes in the engine's table.
  virtual base::Result<std::vector<base::Prefix>> Throws();
};

// RouteOps through rtnetlink: AddIfaceRoute and DelIfaceRoute.
class NetlinkRouteOps final : public RouteOps {
 public:
  base::Error Add(std::string_view ifname, base::Prefix prefix) override;
  base::Error Del(std::string_view ifname, base::Prefix prefix) override;
  base::Error AddThrow(base::Prefix prefix) override;
  base::Error DelThrow(base::Prefix prefix) override;
  base::Result<std::vector<base::Prefix>> Throws() override;
};

// A route of prefix through ifname in the engine's table. Errors: "route add %s: %w" (the
// EEXIST of an existing route stays testable), "route delete %s: %w".
base::Error AddIfaceRoute(std::string_view ifname, base::Prefix prefix);
base::Error DelIfaceRoute(std::string_view ifname, base::Prefix prefix);

// What an interface set-up added, so that the tear-down removes exactly that.
struct InterfaceChanges {
  std::vector<base::Prefix> addresses;  // as given (address and length)
  std::vector<base::Prefix> routes;     // masked, in the engine's table
};

// Gives ifname its MTU, the overlay address addr (address and prefix length) and brings it
// up; then routes addr's network and the DNS server's address into it (warnings only).
// Errors: "configure address %s: %w" and the like for the fatal first steps.
base::Error ConfigureInterface(std::string_view ifname, base::Prefix addr, InterfaceChanges& added);
// Adds the IPv6 overlay address and routes its network. Error: "add inet6 address %s: %w".
base::Error ConfigureInterfaceV6(std::string_view ifname, base::Prefix addr6,
                                 InterfaceChanges& added);
// Removes the routes and addresses in added and brings the interface down; failures are
// logged.
void TeardownInterface(std::string_view ifname, const InterfaceChanges& added);

}  // namespace corvane::tunnel

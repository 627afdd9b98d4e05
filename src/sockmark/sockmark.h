#pragma once
// Keeps the daemon's own traffic out of its own tunnel. Every socket the daemon opens for
// transport (WireGuard UDP, control plane, relays, STUN, DNS upstreams) passes Control before
// it binds or connects.
//
// A privileged daemon (CAP_NET_ADMIN) marks them with kMark (SO_MARK). The tunnel's routes
// live in a table of their own, kRouteTable, which the policy rule "not fwmark
// kMark/kMarkMask lookup kRouteTable" consults before the main table: ordinary traffic
// reaches the tunnel routes, marked traffic never sees them and leaves through the main
// table, even when a peer's allowed IPs cover a peer's, a relay's or a DNS server's address.
//
// A daemon run as a user may not set the mark. It binds its sockets to an interface instead
// (SO_BINDTOIFINDEX, open to every user since Linux 5.7): the one the system's routes take
// towards the destination when it is known, else the one of the physical default route of
// the socket's family. Lookups in the tunnel's table then find no route through that
// interface and fall through to the main table. The network watch calls RefreshInterfaces
// when links or routes change, so sockets opened later bind to the new default interface;
// open unconnected sockets (WireGuard's) have to be opened again.
//
//   int fd = socket(AF_INET, SOCK_DGRAM, 0);
//   if (auto err = sockmark::Control("udp4", "192.0.2.1:3478", fd)) return err;

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::sockmark {

// The mark of the daemon's own sockets, matched under kMarkMask so that other users of the
// low bits of the firewall mark do not disturb it.
inline constexpr std::uint32_t kMark = 0x63760000;
inline constexpr std::uint32_t kMarkMask = 0xffff0000;
// The routing table that holds the tunnel's routes.
inline constexpr std::uint32_t kRouteTable = 25462;
// Priority of the policy rule that sends unmarked traffic to kRouteTable; before the main
// table's rule (32766).
inline constexpr std::uint32_t kRulePriority = 5262;

enum class Mode { kMark, kBindInterface };

// How this process keeps its sockets out, decided on the first call by trying the mark on a
// socket of its own: kMark where it may be set, else kBindInterface.
Mode CurrentMode();
// "mark" or "bind_interface".
std::string_view ModeName(Mode mode);
// Logs "sockmark.mode" with the mode (and, binding, the interfaces chosen), once per process.
void LogMode();

// The control hook of the daemon's transport sockets. network ("udp4", "tcp", ...) is not
// needed; address is where the socket will connect ("ip:port"), or empty or unspecified when
// not known. Marking: sets kMark on fd. Binding: binds fd to the interface of the route
// towards address (no binding for loopback and this host's own addresses), or of the
// default route; with no route at all it leaves fd as it is.
base::Error Control(std::string_view network, std::string_view address, int fd);

// Binding: reads the default routes' interfaces again (the network watch calls it). True when
// either family's interface changed; each change is logged. Marking: false, nothing read.
bool RefreshInterfaces();
// The interface index of family's default route that sockets bind to (0: none).
int DefaultInterface(int family);

// The mark on fd, for checks.
base::Result<std::uint32_t> MarkOf(int fd);
// The interface fd is bound to (0: none), for checks.
base::Result<int> BoundInterfaceOf(int fd);

namespace internal {
// Tests: forces the mode as if decided so.
void SetModeForTest(Mode mode);
}  // namespace internal

}  // namespace corvane::sockmark

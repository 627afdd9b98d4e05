#pragma once
// Keeps the daemon's own traffic out of its own tunnel. Every socket the daemon opens for
// transport (WireGuard UDP, control plane, relays, STUN, DNS upstreams) carries kMark
// (SO_MARK). The engine puts its tunnel routes into a table of its own, kRouteTable, which
// the policy rule "not fwmark kMark/kMarkMask lookup kRouteTable" consults before the main
// table: ordinary traffic reaches the tunnel routes, marked traffic never sees them and
// leaves through the main table, even when a peer's allowed IPs cover a peer's, a relay's or
// a DNS server's address.
//
//   int fd = socket(AF_INET, SOCK_DGRAM, 0);
//   if (auto err = sockmark::Control("udp4", "192.0.2.1:3478", fd)) return err;

#include <cstdint>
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

// The control hook of the daemon's transport sockets: sets SO_MARK to kMark on fd. network
// and address (where the socket will connect, when known) are not needed on Linux. Without
// CAP_NET_ADMIN the mark cannot be set; that is no error, since such a daemon installs no
// routes either.
base::Error Control(std::string_view network, std::string_view address, int fd);

// The mark on fd, for checks.
base::Result<std::uint32_t> MarkOf(int fd);

}  // namespace corvane::sockmark

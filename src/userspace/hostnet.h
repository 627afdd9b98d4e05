#pragma once
// Connections on the host's own network stack, with the same interface as connections through
// the user-space stack: what the forwarder dials and relays to.

#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/timer.h"
#include "userspace/conn.h"

namespace corvane::userspace {

// Connects on the host network. network is "tcp" or "udp" (a trailing 4 or 6 is accepted);
// address is an IP address and a port joined by a colon, IPv6 in square brackets. A TCP
// connect gives up after connect_timeout or when ctx ends, whichever is first. TCP
// connections have Nagle's algorithm off.
base::Result<std::shared_ptr<Conn>> DialHost(const base::Context& ctx, std::string_view network,
                                             std::string_view address,
                                             base::Duration connect_timeout);

// Takes over a connected stream or datagram socket (it is made non-blocking and closed by
// Close).
std::shared_ptr<Conn> NewSocketConn(int fd);

}  // namespace corvane::userspace

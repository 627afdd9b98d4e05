#pragma once
// Steps of the subnet probe apart from the sockets and the ping command they drive:
// reports.cpp and its tests use them.

#include <optional>
#include <string_view>

#include "base/netip.h"

namespace corvane::agent {

// The address to probe in prefix: the masked address for /31 and /32, else the first host
// (last octet of the masked address plus one); none for IPv6.
std::optional<base::Addr> ProbeTarget(const base::Prefix& prefix);
// Whether the output of "ping -c 1" tells of a reply: "N received" with N at least 1, or a
// packet loss figure of exactly 0 % ("100% packet loss" is not one).
bool PingOutputReachable(std::string_view output);

}  // namespace corvane::agent

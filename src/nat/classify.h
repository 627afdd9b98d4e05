#pragma once
// The NAT in front of the device, and the device's own addresses worth reporting.
//
//   std::string type = nat::ClassifyNAT(ctx, servers, 0);   // "symmetric", ...
//   std::string lan = nat::LocalPrivateIPv4(excluded);       // "192.168.1.20" or ""
//   std::string v6 = nat::LocalPublicIPv6();                 // a stable global address or ""

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/netip.h"
#include "nat/netif.h"

namespace corvane::nat {

// What ClassifyNAT reports.
inline constexpr std::string_view kNATOpenInternet = "open_internet";
inline constexpr std::string_view kNATPortRestrictedCone = "port_restricted_cone";
inline constexpr std::string_view kNATSymmetric = "symmetric";
inline constexpr std::string_view kNATBlocked = "blocked";
inline constexpr std::string_view kNATUnknown = "unknown";

// Sends one binding request to each server (at distinct addresses) from one UDP socket on
// local_port and names the NAT from the mapped endpoints: a mapped address that is one of the
// machine's own gives "open_internet"; two servers seeing the same endpoint
// "port_restricted_cone", different ones "symmetric"; requests sent and nothing usable back
// within 2 s of the last "blocked"; everything else (no servers, no socket, one answer,
// ctx ended) "unknown". Resolution is bounded by 3 s or ctx's deadline. Never fails.
class ClassifyConn;
struct ClassifyOptions {
  // Opens the UDP socket on the port; empty: a socket of the system's, marked as the daemon's
  // own.
  std::function<base::Result<std::unique_ptr<ClassifyConn>>(const base::Context&, std::uint16_t)>
      listen;
};
std::string ClassifyNAT(const base::Context& ctx, const std::vector<std::string>& servers,
                        std::uint16_t local_port, const ClassifyOptions& options = {});

// The first private LAN IPv4 address (10/8, 172.16/12, 192.168/16) of an up, non-loopback
// interface that no excluded prefix covers; empty when none.
std::string LocalPrivateIPv4(std::span<const base::Prefix> excluded);

// The first global public IPv6 address of an up, non-loopback interface that is neither
// temporary nor deprecated, else the first such address at all; empty when none.
std::string LocalPublicIPv6();

}  // namespace corvane::nat

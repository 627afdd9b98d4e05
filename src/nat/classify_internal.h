#pragma once
// The steps of NAT classification and of choosing the addresses to report, apart from the
// sockets and interfaces they read: classify.cpp and its tests use them.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netip.h"
#include "nat/classify.h"
#include "nat/netif.h"

namespace corvane::nat {

// The type named by the stored mappings (none: "blocked").
std::string ClassifyMappings(const std::vector<base::AddrPort>& mappings,
                             const std::function<bool(base::Addr)>& is_local);
// Whether a is configured on any interface of this machine (false when they cannot be read).
bool IsLocalIP(base::Addr a);
bool CoveredBy(base::Addr a, std::span<const base::Prefix> excluded);
bool IsLANPrivateIPv4(base::Addr a);
std::string FirstLANPrivateIPv4(std::span<const base::Addr> addrs,
                                std::span<const base::Prefix> excluded);

struct Ipv6Candidate {
  std::string iface;
  base::Addr addr;
};
bool IsGlobalPublicIPv6(base::Addr a);
std::vector<Ipv6Candidate> GlobalUnicastIPv6Candidates(std::span<const Iface> ifaces);
// The first candidate whose flags can be read and carry neither temporary nor deprecated.
std::optional<Ipv6Candidate> PreferStableIPv6(
    std::span<const Ipv6Candidate> candidates,
    const std::function<base::Result<std::uint32_t>(const Ipv6Candidate&)>& flags_of);
// The IFA_F_* flags of addr on the named interface, from ifaces.
base::Result<std::uint32_t> Ipv6AddrFlags(std::span<const Iface> ifaces, std::string_view name,
                                          base::Addr addr);

}  // namespace corvane::nat

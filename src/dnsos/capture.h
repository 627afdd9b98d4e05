#pragma once
// Reading the system's resolver configuration: which DNS servers the system uses on its
// physical interfaces.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netip.h"

namespace corvane::dnsos {

// The overlay's DNS server: never a physical resolver.
inline constexpr base::Addr kOverlayDNSAddr = base::Addr::From4({100, 127, 53, 53});
// systemd-resolved's local stub listeners.
inline constexpr base::Addr kResolvedStubAddr = base::Addr::From4({127, 0, 0, 53});
inline constexpr base::Addr kResolvedStubAddr2 = base::Addr::From4({127, 0, 0, 54});

inline constexpr std::string_view kResolvConfPath = "/etc/resolv.conf";
// systemd-resolved's own file listing the upstream servers it uses.
inline constexpr std::string_view kResolvedUpstreamConfPath = "/run/systemd/resolve/resolv.conf";

// What glibc's resolver reads from resolv.conf and the daemon's resolver uses.
struct ResolvConf {
  std::vector<std::string> nameservers;  // as written (an IPv6 one may carry a zone)
  std::vector<std::string> search;       // the last "search" or "domain" line wins
  int ndots = 1;
};
ResolvConf ParseResolvConf(std::string_view text);

// True when every name server is a systemd-resolved stub address (and there is one).
bool NamesOnlyResolvedStub(const ResolvConf& conf);

// The physical resolvers among addresses given as text: IPv4-mapped addresses become IPv4;
// unparsable, loopback and unspecified addresses and the overlay's DNS server are skipped;
// repeats are dropped (first one wins).
std::vector<std::string> PhysicalResolvers(const std::vector<std::string>& addresses);

struct CapturePaths {
  std::string resolv_conf{kResolvConfPath};
  std::string resolved_upstream_conf{kResolvedUpstreamConfPath};
};
// The physical resolvers of this system: the name servers of resolv.conf or, when that names
// only the systemd-resolved stub, those of resolved's own upstream file. Read errors are
// returned.
base::Result<std::vector<std::string>> CaptureLinuxDNSResolvers(const CapturePaths& paths = {});

// The resolvers in `scutil --dns` output, skipping blocks on tunnel (utun*) and loopback (lo*)
// interfaces; filtered as PhysicalResolvers does.
std::vector<std::string> ParseDarwinDNSResolvers(std::string_view text);
// Whether one block of that output names a utun* or lo* interface on its first if_index line.
bool DarwinResolverUsesTunnelInterface(std::string_view block);

// The host of an https URL (without port or IPv6 brackets); none for another scheme, an
// unparsable URL or an empty host.
std::optional<std::string> SecureDNSHostname(std::string_view url);

// IPv4-mapped addresses become IPv4; invalid and unspecified addresses and repeats go.
std::vector<base::Addr> NormalizeBootstrapIPs(const std::vector<base::Addr>& ips);

}  // namespace corvane::dnsos

#pragma once
// Resolver addresses as text: IP addresses that may carry an IPv6 zone ("fe80::1%eth0"), and
// host:port targets built from them.

#include <sys/socket.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/netip.h"

namespace corvane::dnsos {

struct ZonedAddr {
  base::Addr addr;
  std::string zone;  // IPv6 only; empty when none

  // The address's text with "%zone" when it has one.
  std::string String() const;
};

// An IP address literal, optionally with a zone after "%" (IPv6 only, not empty).
base::Result<ZonedAddr> ParseZonedAddr(std::string_view text);

// Whether text splits into host and port.
bool SplitTarget(std::string_view text);

struct SockaddrBuf {
  sockaddr_storage storage{};
  socklen_t len = 0;
};
// A host:port target whose host is an IP literal (zone by interface name or number) and whose
// port is a number from 1 to 65535.
base::Result<SockaddrBuf> TargetSockaddr(std::string_view target);

}  // namespace corvane::dnsos

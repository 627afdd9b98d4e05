#pragma once
// The machine's interfaces and their addresses, read through rtnetlink in the calling
// thread's network namespace (internal to package nat).

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/netip.h"

namespace corvane::nat {

// Linux's per-address flags (IFA_F_*) that decide whether an IPv6 address is worth reporting.
inline constexpr std::uint32_t kAddrFlagTemporary = 0x01;   // IFA_F_TEMPORARY
inline constexpr std::uint32_t kAddrFlagDeprecated = 0x20;  // IFA_F_DEPRECATED

struct ifaceAddr {
  base::Addr addr;
  int prefixLen = 0;
  std::uint32_t flags = 0;  // IFA_F_* of the address
};

struct iface {
  int index = 0;
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<ifaceAddr> addrs;  // in the kernel's order
};

// Every interface in index order with its addresses.
base::Result<std::vector<iface>> listInterfaces();

}  // namespace corvane::nat

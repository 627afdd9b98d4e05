#pragma once
// The machine's interfaces and their addresses as NAT discovery reads them, through the
// rtnetlink layer.

#include <vector>

#include "base/error.h"
#include "netlink/rtnl.h"

namespace corvane::nat {

using netlink::kAddrFlagDeprecated;
using netlink::kAddrFlagTemporary;
using IfaceAddr = netlink::InterfaceAddr;
using Iface = netlink::Interface;

// Every interface in index order with its addresses.
inline base::Result<std::vector<Iface>> ListInterfaces() {
  return netlink::ListInterfaces();
}

}  // namespace corvane::nat

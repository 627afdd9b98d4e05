#pragma once
// The one rtnetlink layer: links, interface addresses, routes and policy rules. Each call opens
// its own netlink socket in the calling thread's network namespace, sends one request and
// waits for the kernel's acknowledgement (or the end of a dump). Failures carry the kernel's errno
// (IsErrno(EEXIST) for something already there, IsErrno(ESRCH)/IsErrno(ENOENT)/
// IsErrno(EADDRNOTAVAIL) for something already gone).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netip.h"

namespace corvane::netlink {

base::Result<int> LinkIndex(std::string_view name);
base::Error SetLinkUp(int ifindex, bool up);
base::Error SetLinkMTU(int ifindex, int mtu);

// local is the interface's own address with its prefix length. No prefix route is made for
// it (routes go to the engine's table), and IPv6 addresses skip duplicate address detection.
base::Error AddAddress(int ifindex, base::Prefix local);
base::Error DelAddress(int ifindex, base::Prefix local);

// A link-scope route of dst through ifindex in table; prefsrc, when valid, is the source
// address the kernel picks for it. Adding fails with EEXIST when the table has a route for
// dst already; deleting names the interface, so a route through another one is never hit.
base::Error AddRoute(int ifindex, base::Prefix dst, std::uint32_t table, base::Addr prefsrc = {});
base::Error DelRoute(int ifindex, base::Prefix dst, std::uint32_t table);

// A throw route for dst in table: lookups for dst leave the table and go on with the next
// rule, so the destination takes the system's own routes.
base::Error AddThrowRoute(base::Prefix dst, std::uint32_t table);
base::Error DelThrowRoute(base::Prefix dst, std::uint32_t table);
// The destinations of the throw routes of family (AF_INET, AF_INET6) in table.
base::Result<std::vector<base::Prefix>> ThrowRoutes(int family, std::uint32_t table);

// Every route of family in table: its destination, outgoing interface (0 for none) and
// whether it is a throw route.
struct TableRoute {
  base::Prefix dst;
  int ifindex = 0;
  bool is_throw = false;
};
base::Result<std::vector<TableRoute>> TableRoutes(int family, std::uint32_t table);

// The outgoing interface that the system's routing picks for dst when a socket carries mark
// (0: none), as `ip route get dst mark M` tells it; any user may ask. local: dst is an address
// of this host. IsErrno(ENETUNREACH) and the like when no route leads there.
struct RouteChoice {
  int ifindex = 0;
  bool local = false;
};
base::Result<RouteChoice> RouteGet(base::Addr dst, std::uint32_t mark);

// The interface of the main table's default route of family (AF_INET, AF_INET6) with the
// lowest metric; 0 when there is none.
base::Result<int> DefaultRouteInterface(int family);
// The interfaces of every unicast default route of family in the main table (a multipath
// route by its first hop), in the kernel's order.
base::Result<std::vector<int>> DefaultRouteInterfaces(int family);

// A local route for dst in table through ifindex (the loopback interface). In the local table
// (255) it makes dst this host's own address without an interface holding it: packets to it
// are delivered to local sockets, which may also answer from it. Adding fails with EEXIST when
// the table has a route for dst already.
base::Error AddLocalRoute(int ifindex, base::Prefix dst, std::uint32_t table);
base::Error DelLocalRoute(int ifindex, base::Prefix dst, std::uint32_t table);

// "[not] fwmark mark/mask lookup table" at priority, for AF_INET or AF_INET6. Adding fails
// with EEXIST when the same rule exists.
struct Rule {
  int family = 0;
  std::uint32_t mark = 0;
  std::uint32_t mask = 0;
  bool invert = false;
  std::uint32_t table = 0;
  std::uint32_t priority = 0;
};
base::Error AddRule(const Rule& rule);
base::Error DelRule(const Rule& rule);

// Linux's per-address flags (IFA_F_*) that decide whether an IPv6 address is worth reporting.
inline constexpr std::uint32_t kAddrFlagTemporary = 0x01;   // IFA_F_TEMPORARY
inline constexpr std::uint32_t kAddrFlagDeprecated = 0x20;  // IFA_F_DEPRECATED

struct InterfaceAddr {
  base::Addr addr;
  int prefix_len = 0;
  std::uint32_t flags = 0;  // IFA_F_* of the address
};

struct Interface {
  int index = 0;
  std::string name;
  bool up = false;
  bool running = false;  // IFF_RUNNING: operationally up (a carrier, for a cable)
  bool loopback = false;
  std::vector<InterfaceAddr> addrs;  // in the kernel's order
};

// Every interface in index order with its addresses.
base::Result<std::vector<Interface>> ListInterfaces();

// A socket that hears the kernel's notices of link, address and route changes (IPv4 and
// IPv6), for a caller that polls Fd().
class ChangeListener {
 public:
  static base::Result<std::unique_ptr<ChangeListener>> Open();
  ~ChangeListener();
  ChangeListener(const ChangeListener&) = delete;
  ChangeListener& operator=(const ChangeListener&) = delete;

  int Fd() const { return fd_; }
  // Reads every queued notice without waiting; true when one of them is a link, address or
  // route change, or when notices were lost to an overrun. Datagrams from anyone but the
  // kernel, truncated ones and messages of other types are skipped.
  bool Drain();

 private:
  explicit ChangeListener(int fd) : fd_(fd) {}
  const int fd_;
};

// One link's state as a kernel notice (or the answer to Request) tells it.
struct LinkNotice {
  int index = 0;
  bool deleted = false;  // RTM_DELLINK: the interface is gone
  bool up = false;       // IFF_UP
  std::optional<std::uint32_t> mtu;
};

// A non-blocking socket that hears the kernel's link notices, for a caller that polls Fd().
class LinkWatcher {
 public:
  static base::Result<std::unique_ptr<LinkWatcher>> Open();
  ~LinkWatcher();
  LinkWatcher(const LinkWatcher&) = delete;
  LinkWatcher& operator=(const LinkWatcher&) = delete;

  int Fd() const { return fd_; }
  // Asks for ifindex's current state: a new interface announces nothing by itself, and after
  // an overrun the notices in between are lost. The answer comes in as a notice.
  base::Error Request(int ifindex);
  // The link notices of one datagram, read without waiting; messages from anyone but the
  // kernel and truncated datagrams give an empty list. IsErrno(EAGAIN) when nothing is
  // queued, IsErrno(ENOBUFS) after an overrun.
  base::Result<std::vector<LinkNotice>> Read();

 private:
  explicit LinkWatcher(int fd) : fd_(fd) {}
  const int fd_;
  std::vector<char> buf_;
};

}  // namespace corvane::netlink

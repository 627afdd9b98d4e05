/*
 * Turns calls on links, addresses, routes and policy rules into rtnetlink messages, and the
 * kernel's answers into plain values. Changes and single route lookups build a Request and pass it
 * through Transact, which waits for the acknowledgement; listings go through Dump, which feeds
 * each message to a callback that filters and collects. These calls open a fresh socket each time
 * and share no connection state. The two listeners instead keep a socket subscribed to kernel
 * multicast groups: one reduces pending notices to a yes or no, the other decodes link messages
 * one datagram at a time.
 */
#include "netlink/rtnl.h"

#include <libmnl/libmnl.h>
#include <linux/fib_rules.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/format.h"

namespace corvane::netlink {
namespace {

base::Error Errno(int e) {
  return base::Error::FromErrno(e);
}

// Owns one libmnl socket for a single request or dump. Copying is deleted because two owners would
// close the same socket twice.
class Socket {
 public:
  Socket() : nl_(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC)) {}
  ~Socket() {
    if (nl_) mnl_socket_close(nl_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Sends the request and reads until its acknowledgement; messages before it go to fn.
  base::Error Transact(nlmsghdr* nlh, const std::function<void(const nlmsghdr*)>& fn = {}) {
    // The constructor cannot report a failed open, so the error is picked up here from errno,
    // which nothing may overwrite in between.
    if (!nl_) return Errno(errno);
    // The kernel picks the port id; mnl_cb_run later compares it, and the sequence number, with
    // those in the replies.
    if (mnl_socket_bind(nl_, 0, MNL_SOCKET_AUTOPID) < 0) return Errno(errno);
    const unsigned portid = mnl_socket_get_portid(nl_);
    // The flags are added with |= so that the caller's NLM_F_CREATE and NLM_F_EXCL survive.
    // Without NLM_F_ACK a successful change would send nothing back and the loop below would wait
    // forever.
    nlh->nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
    nlh->nlmsg_seq = static_cast<std::uint32_t>(::time(nullptr));
    if (mnl_socket_sendto(nl_, nlh, nlh->nlmsg_len) < 0) return Errno(errno);
    alignas(nlmsghdr) char buf[MNL_SOCKET_BUFFER_SIZE];
    for (;;) {
      const ssize_t n = mnl_socket_recvfrom(nl_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Errno(errno);
      }
      // The callback run ends with MNL_CB_STOP at the acknowledgement, or fails with the
      // kernel's error in errno.
      const int rc =
          fn ? mnl_cb_run(
                   buf, static_cast<std::size_t>(n), nlh->nlmsg_seq, portid,
                   [](const nlmsghdr* m, void* data) {
                     (*static_cast<const std::function<void(const nlmsghdr*)>*>(data))(m);
                     return MNL_CB_OK;
                   },
                   const_cast<std::function<void(const nlmsghdr*)>*>(&fn))
             : mnl_cb_run(buf, static_cast<std::size_t>(n), nlh->nlmsg_seq, portid, nullptr,
                          nullptr);
      if (rc == MNL_CB_ERROR) return Errno(errno);
      // An acknowledgement is an error message with code zero, which libmnl reports as a stop.
      // Other results mean that more datagrams must be read.
      if (rc == MNL_CB_STOP) return {};
    }
  }

  // Sends a dump request and hands every message of the answer to fn.
  base::Error Dump(std::uint16_t type, std::uint8_t family,
                   const std::function<void(const nlmsghdr*)>& fn) {
    if (!nl_) return base::Error::FromErrno(errno);
    if (mnl_socket_bind(nl_, 0, MNL_SOCKET_AUTOPID) < 0) return base::Error::FromErrno(errno);
    // A header and an rtgenmsg; MNL_SOCKET_BUFFER_SIZE is no constant.
    alignas(nlmsghdr) char req[256] = {};
    nlmsghdr* nlh = mnl_nlmsg_put_header(req);
    nlh->nlmsg_type = type;
    // A dump needs no NLM_F_ACK: the kernel closes it with NLMSG_DONE, which ends the callback run
    // with MNL_CB_STOP.
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    nlh->nlmsg_seq = static_cast<std::uint32_t>(::time(nullptr));
    auto* gen = static_cast<rtgenmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtgenmsg)));
    gen->rtgen_family = family;
    if (mnl_socket_sendto(nl_, nlh, nlh->nlmsg_len) < 0) return base::Error::FromErrno(errno);
    const unsigned portid = mnl_socket_get_portid(nl_);
    // Kept off the stack and reused by later dumps on the thread. The callback must therefore not
    // start another Dump, which would overwrite the messages being walked, nor keep pointers into
    // them.
    alignas(nlmsghdr) static thread_local char buf[32768];
    for (;;) {
      const ssize_t n = mnl_socket_recvfrom(nl_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Error::FromErrno(errno);
      }
      const int rc = mnl_cb_run(
          buf, static_cast<std::size_t>(n), nlh->nlmsg_seq, portid,
          [](const nlmsghdr* m, void* data) {
            (*static_cast<const std::function<void(const nlmsghdr*)>*>(data))(m);
            return MNL_CB_OK;
          },
          const_cast<std::function<void(const nlmsghdr*)>*>(&fn));
      // This also covers a dump that libmnl finds was interrupted by a concurrent change. The
      // callers then return the error and discard what they collected.
      if (rc == MNL_CB_ERROR) return base::Error::FromErrno(errno);
      if (rc == MNL_CB_STOP) return {};
    }
  }

 private:
  mnl_socket* nl_;
};

// A zeroed message buffer with its header already in place, so fields left unset go out as zero.
// nlh points into buf, so a copied Request would still write to the original's buffer; buf must
// also stay declared before nlh.
struct Request {
  alignas(nlmsghdr) char buf[512] = {};
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
};

// Writes the raw address, 4 bytes for IPv4 and 16 otherwise; the attribute length has to agree
// with the family in the message header.
void PutAddr(nlmsghdr* nlh, std::uint16_t type, base::Addr a) {
  if (a.Is4()) {
    const auto b = a.As4();
    mnl_attr_put(nlh, type, b.size(), b.data());
  } else {
    const auto b = a.As16();
    mnl_attr_put(nlh, type, b.size(), b.data());
  }
}

std::uint8_t Family(base::Addr a) {
  return a.Is4() ? AF_INET : AF_INET6;
}

// RTM_NEWLINK with the index of an existing link modifies that link. Only the flag bits set in
// change are altered, and an mtu of zero or less is left out of the message.
base::Error LinkRequest(int ifindex, unsigned flags, unsigned change, int mtu) {
  Request r;
  r.nlh->nlmsg_type = RTM_NEWLINK;
  auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(r.nlh, sizeof(ifinfomsg)));
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = ifindex;
  ifi->ifi_flags = flags;
  ifi->ifi_change = change;
  if (mtu > 0) mnl_attr_put_u32(r.nlh, IFLA_MTU, static_cast<std::uint32_t>(mtu));
  return Socket().Transact(r.nlh);
}

base::Error AddressRequest(std::uint16_t type, std::uint16_t flags, int ifindex,
                           base::Prefix local) {
  Request r;
  r.nlh->nlmsg_type = type;
  r.nlh->nlmsg_flags = flags;
  auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(r.nlh, sizeof(ifaddrmsg)));
  const base::Addr a = local.Addr();
  ifa->ifa_family = Family(a);
  ifa->ifa_prefixlen = static_cast<std::uint8_t>(local.Bits());
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  ifa->ifa_index = static_cast<unsigned>(ifindex);
  // Local and peer address are the same, which describes an ordinary address rather than a
  // point-to-point pair.
  PutAddr(r.nlh, IFA_LOCAL, a);
  PutAddr(r.nlh, IFA_ADDRESS, a);
  if (type == RTM_NEWADDR) {
    // Stops the kernel from adding its own route for the prefix, so routes come from explicit
    // calls such as AddRoute. The flag does not fit the 8-bit ifa_flags, hence the separate
    // attribute.
    std::uint32_t f = IFA_F_NOPREFIXROUTE;
    // Skips duplicate address detection, so an IPv6 address is usable at once instead of staying
    // tentative.
    if (a.Is6()) f |= IFA_F_NODAD;
    mnl_attr_put_u32(r.nlh, IFA_FLAGS, f);
  }
  return Socket().Transact(r.nlh);
}

base::Error RouteRequest(std::uint16_t type, std::uint16_t flags, int ifindex, base::Prefix dst,
                         std::uint32_t table, base::Addr prefsrc,
                         unsigned char route_type = RTN_UNICAST) {
  Request r;
  r.nlh->nlmsg_type = type;
  r.nlh->nlmsg_flags = flags;
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(r.nlh, sizeof(rtmsg)));
  const base::Prefix p = dst.Masked();
  rtm->rtm_family = Family(p.Addr());
  rtm->rtm_dst_len = static_cast<unsigned char>(p.Bits());
  // The header field has one byte. Table 1000 goes out as RT_TABLE_UNSPEC here and in full in
  // RTA_TABLE below.
  rtm->rtm_table =
      table < 256 ? static_cast<unsigned char>(table) : static_cast<unsigned char>(RT_TABLE_UNSPEC);
  // Deletion matches on the protocol too, so a route installed under another one is left alone.
  rtm->rtm_protocol = RTPROT_STATIC;
  // On deletion RT_SCOPE_NOWHERE acts as a wildcard. For new routes the scope follows the type:
  // link for directly attached destinations without a gateway, host for local ones.
  rtm->rtm_scope = type != RTM_NEWROUTE      ? RT_SCOPE_NOWHERE
                   : route_type == RTN_THROW ? RT_SCOPE_UNIVERSE
                   : route_type == RTN_LOCAL ? RT_SCOPE_HOST
                                             : RT_SCOPE_LINK;
  rtm->rtm_type = route_type;
  PutAddr(r.nlh, RTA_DST, p.Addr());
  // Throw routes pass 0, as they lead to no interface.
  if (ifindex > 0) mnl_attr_put_u32(r.nlh, RTA_OIF, static_cast<std::uint32_t>(ifindex));
  mnl_attr_put_u32(r.nlh, RTA_TABLE, table);
  if (prefsrc.IsValid()) PutAddr(r.nlh, RTA_PREFSRC, prefsrc);
  return Socket().Transact(r.nlh);
}

// Builds a rule that sends packets to a table by their firewall mark. With mark 0x10 and mask
// 0xff, a packet marked 0x310 matches, because only the masked bits are compared.
base::Error RuleRequest(std::uint16_t type, std::uint16_t flags, const Rule& rule) {
  Request r;
  r.nlh->nlmsg_type = type;
  r.nlh->nlmsg_flags = flags;
  auto* frh = static_cast<fib_rule_hdr*>(mnl_nlmsg_put_extra_header(r.nlh, sizeof(fib_rule_hdr)));
  frh->family = static_cast<std::uint8_t>(rule.family);
  frh->table = rule.table < 256 ? static_cast<std::uint8_t>(rule.table)
                                : static_cast<std::uint8_t>(RT_TABLE_UNSPEC);
  frh->action = FR_ACT_TO_TBL;
  // Inversion selects the packets that do not match the mark.
  frh->flags = rule.invert ? FIB_RULE_INVERT : 0;
  mnl_attr_put_u32(r.nlh, FRA_FWMARK, rule.mark);
  mnl_attr_put_u32(r.nlh, FRA_FWMASK, rule.mask);
  mnl_attr_put_u32(r.nlh, FRA_TABLE, rule.table);
  // Rules are tried in ascending priority, so a smaller number is consulted earlier.
  mnl_attr_put_u32(r.nlh, FRA_PRIORITY, rule.priority);
  return Socket().Transact(r.nlh);
}

// mnl_attr_for_each, without the C casts C++ refuses.
template <class F>
void ForEachAttr(const nlmsghdr* m, std::size_t offset, F&& fn) {
  const char* tail = static_cast<const char*>(mnl_nlmsg_get_payload_tail(m));
  // The remaining length is worked out anew for each attribute, so the walk stops before one that
  // would run past the end of the message.
  for (auto* a = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(m, offset));
       mnl_attr_ok(a, static_cast<int>(tail - reinterpret_cast<const char*>(a)));
       a = mnl_attr_next(a)) {
    fn(a);
  }
}

}  // namespace

base::Result<int> LinkIndex(std::string_view name) {
  // A string_view need not end in NUL, which the C call requires, hence the copy.
  const unsigned idx = ::if_nametoindex(std::string(name).c_str());
  if (idx == 0) return base::Errorf("interface %s: %w", name, Errno(errno));
  return static_cast<int>(idx);
}

base::Error SetLinkUp(int ifindex, bool up) {
  // Naming IFF_UP in the change mask even when taking the link down is what lets the zero flag
  // clear it.
  return LinkRequest(ifindex, up ? IFF_UP : 0, IFF_UP, 0);
}

base::Error SetLinkMTU(int ifindex, int mtu) {
  // Zero flags with a zero mask leave the link's up or down state as it is. The mtu must be
  // positive to be sent at all.
  return LinkRequest(ifindex, 0, 0, mtu);
}

base::Error AddAddress(int ifindex, base::Prefix local) {
  // NLM_F_EXCL makes an address that is already present fail with EEXIST instead of being silently
  // updated.
  return AddressRequest(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, ifindex, local);
}

base::Error DelAddress(int ifindex, base::Prefix local) {
  return AddressRequest(RTM_DELADDR, 0, ifindex, local);
}

base::Error AddRoute(int ifindex, base::Prefix dst, std::uint32_t table, base::Addr prefsrc) {
  return RouteRequest(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, ifindex, dst, table, prefsrc);
}

base::Error DelRoute(int ifindex, base::Prefix dst, std::uint32_t table) {
  // No preferred source is given, so the caller need not repeat the one passed to AddRoute.
  return RouteRequest(RTM_DELROUTE, 0, ifindex, dst, table, {});
}

base::Error AddThrowRoute(base::Prefix dst, std::uint32_t table) {
  // A throw route ends the lookup in this table and lets it continue with the next policy rule,
  // which carves dst out of a wider route in the same table.
  return RouteRequest(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, 0, dst, table, {}, RTN_THROW);
}

base::Error DelThrowRoute(base::Prefix dst, std::uint32_t table) {
  return RouteRequest(RTM_DELROUTE, 0, 0, dst, table, {}, RTN_THROW);
}

base::Error AddLocalRoute(int ifindex, base::Prefix dst, std::uint32_t table) {
  // A local route makes the kernel deliver packets for the whole prefix to this host, even where
  // no interface holds the address.
  return RouteRequest(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, ifindex, dst, table, {}, RTN_LOCAL);
}

base::Error DelLocalRoute(int ifindex, base::Prefix dst, std::uint32_t table) {
  return RouteRequest(RTM_DELROUTE, 0, ifindex, dst, table, {}, RTN_LOCAL);
}

base::Result<std::vector<TableRoute>> TableRoutes(int family, std::uint32_t table) {
  std::vector<TableRoute> found;
  Socket s;
  // The request names only a family, so the table is filtered in the callback.
  base::Error err = s.Dump(RTM_GETROUTE, static_cast<std::uint8_t>(family), [&](const nlmsghdr* m) {
    const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(m));
    const nlattr* tb[RTA_MAX + 1] = {};
    mnl_attr_parse(
        m, sizeof(*rtm),
        [](const nlattr* attr, void* data) {
          const int type = mnl_attr_get_type(attr);
          // A newer kernel may send attribute types above RTA_MAX; they are skipped, as storing
          // them would write past tb.
          if (type >= 0 && type <= RTA_MAX) static_cast<const nlattr**>(data)[type] = attr;
          return MNL_CB_OK;
        },
        tb);
    // RTA_TABLE holds the full number, while the header byte cannot express tables above 255.
    const std::uint32_t t = tb[RTA_TABLE] ? mnl_attr_get_u32(tb[RTA_TABLE]) : rtm->rtm_table;
    if (t != table) return;
    base::Addr dst = rtm->rtm_family == AF_INET ? base::Addr::From4({0, 0, 0, 0})
                                                : base::Addr::IPv6Unspecified();
    if (const nlattr* a = tb[RTA_DST]) {
      const auto* bytes = static_cast<const std::uint8_t*>(mnl_attr_get_payload(a));
      const std::size_t len = mnl_attr_get_payload_len(a);
      if (rtm->rtm_family == AF_INET && len == 4) {
        dst = base::Addr::From4({bytes[0], bytes[1], bytes[2], bytes[3]});
      } else if (rtm->rtm_family == AF_INET6 && len == 16) {
        std::array<std::uint8_t, 16> b{};
        std::copy(bytes, bytes + 16, b.begin());
        dst = base::Addr::From16(b);
      } else {
        // Drops a route whose destination length does not fit its family, rather than reading
        // bytes that are not there.
        return;
      }
    }
    TableRoute r{.dst = base::Prefix(dst, rtm->rtm_dst_len),
                 .is_throw = rtm->rtm_type == RTN_THROW};
    if (tb[RTA_OIF]) r.ifindex = static_cast<int>(mnl_attr_get_u32(tb[RTA_OIF]));
    found.push_back(r);
  });
  if (err) return err;
  return found;
}

namespace {

// tb must have RTA_MAX + 1 entries, all null beforehand, since absent attributes are not touched.
// The stored pointers lead into the receive buffer and are valid only during the callback.
void ParseRouteAttrs(const nlmsghdr* m, const nlattr** tb) {
  mnl_attr_parse(
      m, sizeof(rtmsg),
      [](const nlattr* attr, void* data) {
        const int type = mnl_attr_get_type(attr);
        if (type >= 0 && type <= RTA_MAX) static_cast<const nlattr**>(data)[type] = attr;
        return MNL_CB_OK;
      },
      tb);
}

// The route's outgoing interface: RTA_OIF, else the first hop of a multipath route.
int RouteInterface(const nlattr* const* tb) {
  if (tb[RTA_OIF]) return static_cast<int>(mnl_attr_get_u32(tb[RTA_OIF]));
  if (const nlattr* mp = tb[RTA_MULTIPATH];
      mp && mnl_attr_get_payload_len(mp) >= sizeof(rtnexthop)) {
    return static_cast<const rtnexthop*>(mnl_attr_get_payload(mp))->rtnh_ifindex;
  }
  // Zero is no valid interface index, so callers can read it as no interface, as with throw
  // routes.
  return 0;
}

}  // namespace

// Asks the kernel for the route it would choose for one address, so policy rules and the mark are
// taken into account, unlike in the dumps that list table entries.
base::Result<RouteChoice> RouteGet(base::Addr dst, std::uint32_t mark) {
  Request r;
  r.nlh->nlmsg_type = RTM_GETROUTE;
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(r.nlh, sizeof(rtmsg)));
  rtm->rtm_family = Family(dst);
  // A lookup is for a single host, so the full length is given: 32 bits for IPv4, 128 for IPv6.
  rtm->rtm_dst_len = static_cast<unsigned char>(dst.BitLen());
  PutAddr(r.nlh, RTA_DST, dst);
  if (mark != 0) mnl_attr_put_u32(r.nlh, RTA_MARK, mark);
  std::optional<RouteChoice> found;
  base::Error err = Socket().Transact(r.nlh, [&](const nlmsghdr* m) {
    // Keeps the first route message and ignores the rest.
    if (m->nlmsg_type != RTM_NEWROUTE || found) return;
    const auto* got = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(m));
    const nlattr* tb[RTA_MAX + 1] = {};
    ParseRouteAttrs(m, tb);
    found = RouteChoice{.ifindex = RouteInterface(tb), .local = got->rtm_type == RTN_LOCAL};
  });
  if (err) return err;
  // An acknowledgement without a route is reported as an unreachable network, so the optional is
  // not read while empty.
  if (!found) return Errno(ENETUNREACH);
  return *found;
}

// Picks the main table's default route with the lowest metric. No such route gives 0, not an
// error, so callers must check for it.
base::Result<int> DefaultRouteInterface(int family) {
  int best = 0;
  std::uint32_t best_metric = 0;
  Socket s;
  base::Error err = s.Dump(RTM_GETROUTE, static_cast<std::uint8_t>(family), [&](const nlmsghdr* m) {
    if (m->nlmsg_type != RTM_NEWROUTE) return;
    const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(m));
    // Prefix length 0 marks a default route; the unicast test leaves out blackhole, unreachable
    // and throw entries.
    if (rtm->rtm_family != family || rtm->rtm_dst_len != 0 || rtm->rtm_type != RTN_UNICAST) return;
    const nlattr* tb[RTA_MAX + 1] = {};
    ParseRouteAttrs(m, tb);
    const std::uint32_t t = tb[RTA_TABLE] ? mnl_attr_get_u32(tb[RTA_TABLE]) : rtm->rtm_table;
    if (t != RT_TABLE_MAIN) return;
    const int ifindex = RouteInterface(tb);
    const std::uint32_t metric = tb[RTA_PRIORITY] ? mnl_attr_get_u32(tb[RTA_PRIORITY]) : 0;
    // best == 0 admits the first candidate, since no metric is below the initial 0. With metrics
    // 100, 50 and 50 on interfaces 2, 3 and 4 the result is 3: a tie keeps the earlier one.
    if (ifindex > 0 && (best == 0 || metric < best_metric)) {
      best = ifindex;
      best_metric = metric;
    }
  });
  if (err) return err;
  return best;
}

// Collects the interface of each default route in the main table, in dump order and regardless of
// metric. An interface with two such routes appears twice.
base::Result<std::vector<int>> DefaultRouteInterfaces(int family) {
  std::vector<int> found;
  Socket s;
  base::Error err = s.Dump(RTM_GETROUTE, static_cast<std::uint8_t>(family), [&](const nlmsghdr* m) {
    if (m->nlmsg_type != RTM_NEWROUTE) return;
    if (mnl_nlmsg_get_payload_len(m) < sizeof(rtmsg)) return;
    const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(m));
    if (rtm->rtm_family != family || rtm->rtm_dst_len != 0 || rtm->rtm_type != RTN_UNICAST) return;
    const nlattr* tb[RTA_MAX + 1] = {};
    ParseRouteAttrs(m, tb);
    const std::uint32_t t = tb[RTA_TABLE] ? mnl_attr_get_u32(tb[RTA_TABLE]) : rtm->rtm_table;
    if (t != RT_TABLE_MAIN) return;
    if (const int ifindex = RouteInterface(tb); ifindex > 0) found.push_back(ifindex);
  });
  if (err) return err;
  return found;
}

base::Result<std::vector<base::Prefix>> ThrowRoutes(int family, std::uint32_t table) {
  auto routes = TableRoutes(family, table);
  if (!routes) return routes.error();
  std::vector<base::Prefix> found;
  for (const TableRoute& r : *routes) {
    if (r.is_throw) found.push_back(r.dst);
  }
  return found;
}

base::Error AddRule(const Rule& rule) {
  return RuleRequest(RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL, rule);
}

base::Error DelRule(const Rule& rule) {
  // The kernel finds the rule by its fields, so pass the same values that were given to AddRule.
  return RuleRequest(RTM_DELRULE, 0, rule);
}

// Joins two dumps, links first and then addresses, because each address message names its link
// only by index.
base::Result<std::vector<Interface>> ListInterfaces() {
  std::map<int, Interface> by_index;
  Socket links;
  base::Error err = links.Dump(RTM_GETLINK, AF_UNSPEC, [&](const nlmsghdr* m) {
    if (m->nlmsg_type != RTM_NEWLINK) return;
    const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(m));
    Interface& i = by_index[ifi->ifi_index];
    i.index = ifi->ifi_index;
    // IFF_UP is the administrative setting, while IFF_RUNNING tells whether the link is
    // operational; a port without a cable can be up but not running.
    i.up = (ifi->ifi_flags & IFF_UP) != 0;
    i.running = (ifi->ifi_flags & IFF_RUNNING) != 0;
    i.loopback = (ifi->ifi_flags & IFF_LOOPBACK) != 0;
    ForEachAttr(m, sizeof(ifinfomsg), [&](const nlattr* a) {
      // The check for a terminating NUL comes first because the name is then read as a C string.
      if (mnl_attr_get_type(a) == IFLA_IFNAME && mnl_attr_validate(a, MNL_TYPE_NUL_STRING) >= 0)
        i.name = mnl_attr_get_str(a);
    });
  });
  if (err) return err;

  Socket addrs;
  err = addrs.Dump(RTM_GETADDR, AF_UNSPEC, [&](const nlmsghdr* m) {
    if (m->nlmsg_type != RTM_NEWADDR) return;
    const auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(m));
    auto it = by_index.find(static_cast<int>(ifa->ifa_index));
    // A link that appeared between the two dumps has no entry, so its addresses are left out.
    if (it == by_index.end()) return;
    InterfaceAddr out;
    out.prefix_len = ifa->ifa_prefixlen;
    out.flags = ifa->ifa_flags;
    base::Addr local, address;
    ForEachAttr(m, sizeof(ifaddrmsg), [&](const nlattr* a) {
      const auto type = mnl_attr_get_type(a);
      const auto len = mnl_attr_get_payload_len(a);
      const auto* p = static_cast<const std::uint8_t*>(mnl_attr_get_payload(a));
      if (type == IFA_LOCAL) {
        local = base::Addr::FromSlice({p, len});
      } else if (type == IFA_ADDRESS) {
        address = base::Addr::FromSlice({p, len});
      } else if (type == IFA_FLAGS && len >= 4) {
        // The full 32-bit flags; ifa_flags has only the low eight.
        out.flags = mnl_attr_get_u32(a);
      }
    });
    // On point-to-point links IFA_ADDRESS is the far end; IFA_LOCAL is always ours.
    out.addr = local.IsValid() ? local : address;
    // Without a usable local or interface address there is nothing to list.
    if (!out.addr.IsValid()) return;
    it->second.addrs.push_back(out);
  });
  if (err) return err;

  std::vector<Interface> out;
  out.reserve(by_index.size());
  // The map is ordered, so the result is sorted by interface index.
  for (auto& [index, i] : by_index) out.push_back(std::move(i));
  return out;
}

base::Result<std::unique_ptr<ChangeListener>> ChangeListener::Open() {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return Errno(errno);
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  // Subscribes to link, address and route changes for both IP families; the kernel then sends
  // notices without being asked.
  addr.nl_groups =
      RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // close may overwrite errno, so the reason for the failed bind is saved first.
    const int e = errno;
    ::close(fd);
    return Errno(e);
  }
  return std::unique_ptr<ChangeListener>(new ChangeListener(fd));
}

ChangeListener::~ChangeListener() {
  ::close(fd_);
}

// Empties the queue without blocking and folds a burst of notices into one answer, so the caller
// can re-read the state once. It does not say what changed.
bool ChangeListener::Drain() {
  // Large enough for any notice the kernel sends, so none of its own arrives truncated.
  alignas(nlmsghdr) static thread_local char buf[64 * 1024];
  bool changed = false;
  for (;;) {
    sockaddr_nl from{};
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // The socket itself is blocking, so this flag is what lets the loop end once the queue is
    // empty.
    const ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOBUFS) {  // overrun: something changed, details lost
        changed = true;
        continue;
      }
      // Usually EAGAIN, meaning the queue is empty; other errors end the loop too and are not
      // reported apart.
      return changed;
    }
    // Only the kernel announces changes.
    if (from.nl_pid != 0 || (msg.msg_flags & MSG_TRUNC)) continue;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      switch (h->nlmsg_type) {
        case RTM_NEWLINK:
        case RTM_DELLINK:
        case RTM_NEWADDR:
        case RTM_DELADDR:
        case RTM_NEWROUTE:
        case RTM_DELROUTE:
          changed = true;
      }
    }
  }
}

namespace {

// mtu stays empty when the message carries no valid IFLA_MTU, which keeps unknown apart from a
// real value.
struct LinkAttrs {
  std::optional<std::uint32_t> mtu;
};

int OnLinkAttr(const nlattr* attr, void* data) {
  auto* attrs = static_cast<LinkAttrs*>(data);
  if (mnl_attr_get_type(attr) == IFLA_MTU && mnl_attr_validate(attr, MNL_TYPE_U32) >= 0)
    attrs->mtu = mnl_attr_get_u32(attr);
  // An unknown or malformed attribute does not stop the parse, so the ones after it are still
  // seen.
  return MNL_CB_OK;
}

// Large enough for any link message, so none arrives truncated.
constexpr std::size_t kLinkBufferSize = 64 * 1024;

}  // namespace

base::Result<std::unique_ptr<LinkWatcher>> LinkWatcher::Open() {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return Errno(errno);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  // One socket receives both the link notices and the replies to Request, so Read handles them
  // alike.
  local.nl_groups = RTMGRP_LINK;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    const int e = errno;
    ::close(fd);
    return Errno(e);
  }
  return std::unique_ptr<LinkWatcher>(new LinkWatcher(fd));
}

LinkWatcher::~LinkWatcher() {
  ::close(fd_);
}

// Only sends the question. The kernel answers with an RTM_NEWLINK message that a later Read
// returns, in the same form as an unprompted notice.
base::Error LinkWatcher::Request(int ifindex) {
  alignas(nlmsghdr) char buf[256] = {};
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = RTM_GETLINK;
  nlh->nlmsg_flags = NLM_F_REQUEST;
  auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = ifindex;
  // Leaves the interface statistics out of the reply, which keeps it small.
  mnl_attr_put_u32(nlh, IFLA_EXT_MASK, RTEXT_FILTER_SKIP_STATS);
  // Port id 0, left by the zeroing, addresses the kernel.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    if (::sendto(fd_, nlh, nlh->nlmsg_len, 0, reinterpret_cast<const sockaddr*>(&kernel),
                 sizeof kernel) >= 0) {
      return {};
    }
    if (errno != EINTR) return base::Errorf("failed to request link state: %w", Errno(errno));
  }
}

// Reads a single datagram, which may hold several notices. With nothing waiting it returns the
// EAGAIN error, so callers must tell that apart from real failures; an empty list means a datagram
// without link news.
base::Result<std::vector<LinkNotice>> LinkWatcher::Read() {
  // Allocated on the first read and reused afterwards.
  if (buf_.empty()) buf_.resize(kLinkBufferSize);
  ssize_t n;
  sockaddr_nl from{};
  msghdr msg{};
  do {
    // recvmsg writes into both structures, so they are set up afresh before each retry.
    from = {};
    iovec iov{buf_.data(), buf_.size()};
    msg = {};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    n = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Errno(errno);

  std::vector<LinkNotice> notices;
  // Only the kernel speaks on this socket.
  if (from.nl_pid != 0 || (msg.msg_flags & MSG_TRUNC)) return notices;
  int len = static_cast<int>(n);
  for (const auto* nlh = reinterpret_cast<const nlmsghdr*>(buf_.data()); mnl_nlmsg_ok(nlh, len);
       nlh = mnl_nlmsg_next(nlh, &len)) {
    // An error reply to Request has another type and so yields no notice.
    if (nlh->nlmsg_type != RTM_NEWLINK && nlh->nlmsg_type != RTM_DELLINK) continue;
    if (mnl_nlmsg_get_payload_len(nlh) < sizeof(ifinfomsg)) continue;
    const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
    LinkNotice notice;
    notice.index = ifi->ifi_index;
    notice.deleted = nlh->nlmsg_type == RTM_DELLINK;
    notice.up = (ifi->ifi_flags & IFF_UP) != 0;
    // For a deleted link the mtu is left unset, as it no longer means anything.
    if (!notice.deleted) {
      LinkAttrs attrs;
      mnl_attr_parse(nlh, sizeof(ifinfomsg), OnLinkAttr, &attrs);
      notice.mtu = attrs.mtu;
    }
    notices.push_back(notice);
  }
  return notices;
}

}  // namespace corvane::netlink

#include "tunnel/rtnl.h"

#include <libmnl/libmnl.h>
#include <linux/fib_rules.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <string>

#include "base/format.h"

namespace corvane::tunnel::rtnl {
namespace {

base::Error Errno(int e) {
  return base::Error::FromErrno(e);
}

class Socket {
 public:
  Socket() : nl_(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC)) {}
  ~Socket() {
    if (nl_) mnl_socket_close(nl_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Sends the request and reads until its acknowledgement.
  base::Error Transact(nlmsghdr* nlh) {
    if (!nl_) return Errno(errno);
    if (mnl_socket_bind(nl_, 0, MNL_SOCKET_AUTOPID) < 0) return Errno(errno);
    const unsigned portid = mnl_socket_get_portid(nl_);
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
          mnl_cb_run(buf, static_cast<std::size_t>(n), nlh->nlmsg_seq, portid, nullptr, nullptr);
      if (rc == MNL_CB_ERROR) return Errno(errno);
      if (rc == MNL_CB_STOP) return {};
    }
  }

  // Sends a dump request and hands every message of the answer to cb, up to its end.
  base::Error Dump(nlmsghdr* nlh, mnl_cb_t cb, void* data) {
    if (!nl_) return Errno(errno);
    if (mnl_socket_bind(nl_, 0, MNL_SOCKET_AUTOPID) < 0) return Errno(errno);
    const unsigned portid = mnl_socket_get_portid(nl_);
    nlh->nlmsg_flags |= NLM_F_REQUEST | NLM_F_DUMP;
    nlh->nlmsg_seq = static_cast<std::uint32_t>(::time(nullptr));
    if (mnl_socket_sendto(nl_, nlh, nlh->nlmsg_len) < 0) return Errno(errno);
    alignas(nlmsghdr) char buf[MNL_SOCKET_BUFFER_SIZE];
    for (;;) {
      const ssize_t n = mnl_socket_recvfrom(nl_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Errno(errno);
      }
      const int rc = mnl_cb_run(buf, static_cast<std::size_t>(n), nlh->nlmsg_seq, portid, cb, data);
      if (rc == MNL_CB_ERROR) return Errno(errno);
      if (rc == MNL_CB_STOP) return {};
    }
  }

 private:
  mnl_socket* nl_;
};

struct Request {
  alignas(nlmsghdr) char buf[512] = {};
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
};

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
  PutAddr(r.nlh, IFA_LOCAL, a);
  PutAddr(r.nlh, IFA_ADDRESS, a);
  if (type == RTM_NEWADDR) {
    std::uint32_t f = IFA_F_NOPREFIXROUTE;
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
  rtm->rtm_table =
      table < 256 ? static_cast<unsigned char>(table) : static_cast<unsigned char>(RT_TABLE_UNSPEC);
  rtm->rtm_protocol = RTPROT_STATIC;
  rtm->rtm_scope = type != RTM_NEWROUTE      ? RT_SCOPE_NOWHERE
                   : route_type == RTN_THROW ? RT_SCOPE_UNIVERSE
                                             : RT_SCOPE_LINK;
  rtm->rtm_type = route_type;
  PutAddr(r.nlh, RTA_DST, p.Addr());
  if (ifindex > 0) mnl_attr_put_u32(r.nlh, RTA_OIF, static_cast<std::uint32_t>(ifindex));
  mnl_attr_put_u32(r.nlh, RTA_TABLE, table);
  if (prefsrc.IsValid()) PutAddr(r.nlh, RTA_PREFSRC, prefsrc);
  return Socket().Transact(r.nlh);
}

base::Error RuleRequest(std::uint16_t type, std::uint16_t flags, const Rule& rule) {
  Request r;
  r.nlh->nlmsg_type = type;
  r.nlh->nlmsg_flags = flags;
  auto* frh = static_cast<fib_rule_hdr*>(mnl_nlmsg_put_extra_header(r.nlh, sizeof(fib_rule_hdr)));
  frh->family = static_cast<std::uint8_t>(rule.family);
  frh->table = rule.table < 256 ? static_cast<std::uint8_t>(rule.table)
                                : static_cast<std::uint8_t>(RT_TABLE_UNSPEC);
  frh->action = FR_ACT_TO_TBL;
  frh->flags = rule.invert ? FIB_RULE_INVERT : 0;
  mnl_attr_put_u32(r.nlh, FRA_FWMARK, rule.mark);
  mnl_attr_put_u32(r.nlh, FRA_FWMASK, rule.mask);
  mnl_attr_put_u32(r.nlh, FRA_TABLE, rule.table);
  mnl_attr_put_u32(r.nlh, FRA_PRIORITY, rule.priority);
  return Socket().Transact(r.nlh);
}

struct ThrowDump {
  std::uint32_t table = 0;
  std::vector<base::Prefix> found;
};

int ThrowRouteAttr(const nlattr* attr, void* data) {
  auto** tb = static_cast<const nlattr**>(data);
  const int type = mnl_attr_get_type(attr);
  if (type >= 0 && type <= RTA_MAX) tb[type] = attr;
  return MNL_CB_OK;
}

int ThrowRouteMessage(const nlmsghdr* nlh, void* data) {
  auto* dump = static_cast<ThrowDump*>(data);
  const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
  if (rtm->rtm_type != RTN_THROW) return MNL_CB_OK;
  const nlattr* tb[RTA_MAX + 1] = {};
  mnl_attr_parse(nlh, sizeof(*rtm), ThrowRouteAttr, tb);
  const std::uint32_t table = tb[RTA_TABLE] ? mnl_attr_get_u32(tb[RTA_TABLE]) : rtm->rtm_table;
  if (table != dump->table) return MNL_CB_OK;
  base::Addr dst =
      rtm->rtm_family == AF_INET ? base::Addr::From4({0, 0, 0, 0}) : base::Addr::IPv6Unspecified();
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
      return MNL_CB_OK;
    }
  }
  dump->found.push_back(base::Prefix(dst, rtm->rtm_dst_len));
  return MNL_CB_OK;
}

}  // namespace

base::Result<int> LinkIndex(std::string_view name) {
  const unsigned idx = ::if_nametoindex(std::string(name).c_str());
  if (idx == 0) return base::Errorf("interface %s: %w", name, Errno(errno));
  return static_cast<int>(idx);
}

base::Error SetLinkUp(int ifindex, bool up) {
  return LinkRequest(ifindex, up ? IFF_UP : 0, IFF_UP, 0);
}

base::Error SetLinkMTU(int ifindex, int mtu) {
  return LinkRequest(ifindex, 0, 0, mtu);
}

base::Error AddAddress(int ifindex, base::Prefix local) {
  return AddressRequest(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, ifindex, local);
}

base::Error DelAddress(int ifindex, base::Prefix local) {
  return AddressRequest(RTM_DELADDR, 0, ifindex, local);
}

base::Error AddRoute(int ifindex, base::Prefix dst, std::uint32_t table, base::Addr prefsrc) {
  return RouteRequest(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, ifindex, dst, table, prefsrc);
}

base::Error DelRoute(int ifindex, base::Prefix dst, std::uint32_t table) {
  return RouteRequest(RTM_DELROUTE, 0, ifindex, dst, table, {});
}

base::Error AddThrowRoute(base::Prefix dst, std::uint32_t table) {
  return RouteRequest(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, 0, dst, table, {}, RTN_THROW);
}

base::Error DelThrowRoute(base::Prefix dst, std::uint32_t table) {
  return RouteRequest(RTM_DELROUTE, 0, 0, dst, table, {}, RTN_THROW);
}

base::Result<std::vector<base::Prefix>> ThrowRoutes(int family, std::uint32_t table) {
  Request r;
  r.nlh->nlmsg_type = RTM_GETROUTE;
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(r.nlh, sizeof(rtmsg)));
  rtm->rtm_family = static_cast<unsigned char>(family);
  ThrowDump dump;
  dump.table = table;
  if (base::Error err = Socket().Dump(r.nlh, ThrowRouteMessage, &dump)) return err;
  return std::move(dump.found);
}

base::Error AddRule(const Rule& rule) {
  return RuleRequest(RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL, rule);
}

base::Error DelRule(const Rule& rule) {
  return RuleRequest(RTM_DELRULE, 0, rule);
}

}  // namespace corvane::tunnel::rtnl

/*
 * Asks the kernel over rtnetlink for its links and then its addresses and joins both into one
 * list. Each dump runs on its own Socket, whose Dump passes message after message to a callback,
 * and ForEachAttr walks the attributes behind a message's fixed header. The links must come first:
 * they fill a map keyed by interface index, and addresses are attached only to entries found
 * there. An error in either dump ends the call without a partial list.
 */
#include "nat/netif.h"

#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <functional>
#include <map>

namespace corvane::nat {
namespace {

class Socket {
 public:
  Socket() : nl_(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC)) {}
  ~Socket() {
    if (nl_) mnl_socket_close(nl_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Sends a dump request and hands every message of the answer to fn.
  base::Error Dump(std::uint16_t type, std::uint8_t family,
                   const std::function<void(const nlmsghdr*)>& fn) {
    if (!nl_) return base::Error::FromErrno(errno);
    // Binding happens here, so a Socket serves one Dump: the kernel refuses to bind a bound
    // netlink socket anew. listInterfaces makes a new Socket for each dump.
    if (mnl_socket_bind(nl_, 0, MNL_SOCKET_AUTOPID) < 0) return base::Error::FromErrno(errno);
    // A header and an rtgenmsg; MNL_SOCKET_BUFFER_SIZE is no constant.
    alignas(nlmsghdr) char req[256] = {};
    nlmsghdr* nlh = mnl_nlmsg_put_header(req);
    nlh->nlmsg_type = type;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    nlh->nlmsg_seq = static_cast<std::uint32_t>(::time(nullptr));
    auto* gen = static_cast<rtgenmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtgenmsg)));
    gen->rtgen_family = family;
    if (mnl_socket_sendto(nl_, nlh, nlh->nlmsg_len) < 0) return base::Error::FromErrno(errno);
    const unsigned portid = mnl_socket_get_portid(nl_);
    // One buffer per thread, shared by every Dump on it: fn must not start another Dump, nor keep
    // a pointer into a message after it returns.
    alignas(nlmsghdr) static thread_local char buf[32768];
    for (;;) {
      const ssize_t n = mnl_socket_recvfrom(nl_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Error::FromErrno(errno);
      }
      // Checks the messages against our sequence number and port id, so an answer to some other
      // request ends in an error. The closing NLMSG_DONE comes back as MNL_CB_STOP; until then
      // another receive is needed.
      const int rc = mnl_cb_run(
          buf, static_cast<std::size_t>(n), nlh->nlmsg_seq, portid,
          [](const nlmsghdr* m, void* data) {
            (*static_cast<const std::function<void(const nlmsghdr*)>*>(data))(m);
            return MNL_CB_OK;
          },
          const_cast<std::function<void(const nlmsghdr*)>*>(&fn));
      if (rc == MNL_CB_ERROR) return base::Error::FromErrno(errno);
      if (rc == MNL_CB_STOP) return {};
    }
  }

 private:
  mnl_socket* nl_;
};

// mnl_attr_for_each, without the C casts C++ refuses.
template <class F>
void ForEachAttr(const nlmsghdr* m, std::size_t offset, F&& fn) {
  const char* tail = static_cast<const char*>(mnl_nlmsg_get_payload_tail(m));
  // An attribute whose declared length runs past the tail ends the walk.
  for (auto* a = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(m, offset));
       mnl_attr_ok(a, static_cast<int>(tail - reinterpret_cast<const char*>(a)));
       a = mnl_attr_next(a)) {
    fn(a);
  }
}

}  // namespace

base::Result<std::vector<iface>> listInterfaces() {
  std::map<int, iface> byIndex;
  Socket links;
  base::Error err = links.Dump(RTM_GETLINK, AF_UNSPEC, [&](const nlmsghdr* m) {
    if (m->nlmsg_type != RTM_NEWLINK) return;
    const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(m));
    iface& i = byIndex[ifi->ifi_index];
    i.index = ifi->ifi_index;
    i.up = (ifi->ifi_flags & IFF_UP) != 0;
    i.loopback = (ifi->ifi_flags & IFF_LOOPBACK) != 0;
    ForEachAttr(m, sizeof(ifinfomsg), [&](const nlattr* a) {
      // The check finds the terminating NUL inside the payload; without it the string could be
      // read past the end of the attribute.
      if (mnl_attr_get_type(a) == IFLA_IFNAME && mnl_attr_validate(a, MNL_TYPE_NUL_STRING) >= 0)
        i.name = mnl_attr_get_str(a);
    });
  });
  if (err) return err;

  Socket addrs;
  err = addrs.Dump(RTM_GETADDR, AF_UNSPEC, [&](const nlmsghdr* m) {
    if (m->nlmsg_type != RTM_NEWADDR) return;
    const auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(m));
    // find rather than []: an address whose link was not in the first dump, such as that of an
    // interface created in between, would otherwise make an entry without a name.
    auto it = byIndex.find(static_cast<int>(ifa->ifa_index));
    if (it == byIndex.end()) return;
    ifaceAddr out;
    out.prefixLen = ifa->ifa_prefixlen;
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
    if (!out.addr.IsValid()) return;
    it->second.addrs.push_back(out);
  });
  if (err) return err;

  std::vector<iface> out;
  out.reserve(byIndex.size());
  for (auto& [index, i] : byIndex) out.push_back(std::move(i));
  return out;
}

}  // namespace corvane::nat

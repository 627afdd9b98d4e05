// The server's own UDP and TCP listeners.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <set>

#include "base/context_asio.h"
#include "base/format.h"
#include "base/log.h"
#include "base/sync.h"
#include "base/task_group.h"
#include "base/udp_segment.h"
#include "dnsd/server.h"

namespace corvane::dnsd {

namespace asio = boost::asio;
using boost::system::error_code;
namespace log = base::log;

namespace {

constexpr int kUDPQueries = 256;
constexpr int kTCPConns = 64;
constexpr auto kBindRetry = std::chrono::seconds(2);
constexpr auto kReconcileEvery = std::chrono::seconds(2);
constexpr int kBatch = 32;
// Queries are small (a name, an OPT record): a larger datagram is counted and dropped.
constexpr std::size_t kRecvBuffer = 4096;
constexpr int kRoundsBeforeYield = 16;
// Replies to one client in a batch leave as one message the kernel cuts into datagrams
// (UDP_SEGMENT) when each fits a 1280-byte path, so no route's MTU refuses the message.
constexpr std::size_t kMaxSegment = 1232;
static_assert(kBatch * kMaxSegment <= 65507, "a segmented message fits one IPv4 datagram's length");
constexpr int kSocketBuffer = 4 << 20;

auto Tuple() {
  return asio::as_tuple(asio::use_awaitable);
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int release() { return std::exchange(fd, -1); }
};

base::Result<base::AddrPort> LocalOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return base::Error::FromErrno(errno);
  return base::FromSockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
}

base::Result<Fd> BindSocket(const base::AddrPort& at, int type, bool reuseport) {
  const int family = at.Addr().Is4() ? AF_INET : AF_INET6;
  Fd fd(::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.fd < 0) return base::Error::FromErrno(errno);
  const int one = 1;
  if (type == SOCK_STREAM) ::setsockopt(fd.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (reuseport && ::setsockopt(fd.fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
    return base::Error::FromErrno(errno);
  if (family == AF_INET6) ::setsockopt(fd.fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_storage ss;
  socklen_t len = 0;
  if (!base::ToSockaddr(at, &ss, &len)) return base::Error::New("invalid listen address");
  if (::bind(fd.fd, reinterpret_cast<sockaddr*>(&ss), len) != 0)
    return base::Error::FromErrno(errno);
  return fd;
}

}  // namespace

// One UDP socket of a listener pair and what its reader needs.
struct UDPSocket {
  asio::ip::udp::socket sock;
  int fd;
  base::AddrPort local;
  std::optional<base::Addr> intended;
  bool pktinfo = false;
  // Segmented replies: on while the kernel takes them; off for good when it says the socket
  // cannot segment.
  bool gso = false;
  bool gso_confirmed = false;

  UDPSocket(asio::any_io_executor ex, Fd f, base::AddrPort l) : sock(ex), fd(f.fd), local(l) {
    gso = base::CanSegment(fd);
    error_code ec;
    sock.assign(l.Addr().Is4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), f.release(), ec);
  }
};

// One read's worth of queries and their replies.
struct UDPBatch {
  std::array<std::array<std::uint8_t, kRecvBuffer>, kBatch> bufs;
  std::array<mmsghdr, kBatch> msgs;
  std::array<iovec, kBatch> iov;
  std::array<sockaddr_storage, kBatch> from;
  alignas(cmsghdr) std::array<std::array<char, 64>, kBatch> cmsg;
  std::array<Bytes, kBatch> out;
  // A reply each.
  std::array<mmsghdr, kBatch> smsgs;
  std::array<iovec, kBatch> siov;
  std::array<sockaddr_storage, kBatch> sto;
  alignas(cmsghdr) std::array<std::array<char, 64>, kBatch> scmsg;
  // The replies gathered by client: a message each, its replies' buffers in order.
  std::array<int, kBatch> order;
  std::array<mmsghdr, kBatch> gmsgs;
  std::array<iovec, kBatch> giov;
  // The reply's source address (sockets that answer from each query's destination), then the
  // segment size.
  static constexpr std::size_t kGroupControl =
      CMSG_SPACE(sizeof(in6_pktinfo)) + base::kUDPSegmentSpace;
  alignas(cmsghdr) std::array<std::array<char, kGroupControl>, kBatch> gcmsg;
};

// Whether two replies go to one client from one address: same destination, same control
// data (none, or the source address, written alike for alike addresses).
int CompareClient(const msghdr& a, const msghdr& b) {
  if (a.msg_namelen != b.msg_namelen) return a.msg_namelen < b.msg_namelen ? -1 : 1;
  if (const int d = std::memcmp(a.msg_name, b.msg_name, a.msg_namelen); d != 0) return d;
  if (a.msg_controllen != b.msg_controllen) return a.msg_controllen < b.msg_controllen ? -1 : 1;
  return a.msg_controllen == 0 ? 0 : std::memcmp(a.msg_control, b.msg_control, a.msg_controllen);
}

// Sends msgs[0..count) as far as the send buffer takes them; the rest are lost like any
// datagram. A segmented message the kernel refuses goes again as one datagram per reply.
// Returns the replies that left in segmented messages.
std::uint64_t SendAll(UDPSocket& u, mmsghdr* msgs, int count) {
  std::uint64_t segmented = 0;
  for (int done = 0; done < count;) {
    const int m = ::sendmmsg(u.fd, msgs + done, static_cast<unsigned>(count - done), MSG_DONTWAIT);
    if (m > 0) {
      for (int k = done; k < done + m; ++k) {
        if (msgs[k].msg_hdr.msg_iovlen < 2) continue;
        segmented += msgs[k].msg_hdr.msg_iovlen;
        u.gso_confirmed = true;
      }
      done += m;
      continue;
    }
    const int e = m < 0 ? errno : EAGAIN;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) break;
    msghdr& h = msgs[done].msg_hdr;
    if (h.msg_iovlen > 1 && base::UDPSegmentRefused(e)) {
      if (base::SegmentingRefusedForGood(e, u.gso_confirmed)) u.gso = false;
      for (std::size_t k = 0; k < h.msg_iovlen; ++k) {
        msghdr one{};
        one.msg_name = h.msg_name;
        one.msg_namelen = h.msg_namelen;
        one.msg_iov = &h.msg_iov[k];
        one.msg_iovlen = 1;
        // The source address, if any, comes before the segment size.
        one.msg_control = h.msg_controllen > base::kUDPSegmentSpace ? h.msg_control : nullptr;
        one.msg_controllen = h.msg_controllen - base::kUDPSegmentSpace;
        (void)::sendmsg(u.fd, &one, MSG_DONTWAIT);
      }
    }
    ++done;  // an error for one destination: skip it
  }
  return segmented;
}

// Sends a batch's replies: one message per client with all of its replies that have one
// size (and one shorter after them, as the kernel allows), so that they take one trip
// down the stack and wake the client once. Replies may leave in another order than their
// queries came, as datagrams may.
std::uint64_t SendReplies(UDPSocket& u, UDPBatch& b, int count) {
  if (!u.gso || count < 2) return SendAll(u, b.smsgs.data(), count);
  for (int i = 0; i < count; ++i) b.order[i] = i;
  std::sort(b.order.begin(), b.order.begin() + count, [&](int x, int y) {
    if (const int d = CompareClient(b.smsgs[x].msg_hdr, b.smsgs[y].msg_hdr); d != 0) return d < 0;
    return b.siov[x].iov_len > b.siov[y].iov_len;
  });
  int groups = 0;
  for (int i = 0; i < count;) {
    const int first = b.order[i];
    const msghdr& to = b.smsgs[first].msg_hdr;
    const std::size_t segment = b.siov[first].iov_len;
    int j = i;
    b.giov[j++] = b.siov[first];
    if (segment <= kMaxSegment) {
      while (j < count && b.siov[b.order[j]].iov_len == segment &&
             CompareClient(to, b.smsgs[b.order[j]].msg_hdr) == 0)
        b.giov[j] = b.siov[b.order[j]], ++j;
      // One shorter reply may end the message.
      if (j < count && b.siov[b.order[j]].iov_len < segment &&
          CompareClient(to, b.smsgs[b.order[j]].msg_hdr) == 0)
        b.giov[j] = b.siov[b.order[j]], ++j;
    }
    msghdr& h = b.gmsgs[groups].msg_hdr;
    h = msghdr{};
    h.msg_name = to.msg_name;
    h.msg_namelen = to.msg_namelen;
    h.msg_iov = &b.giov[i];
    h.msg_iovlen = static_cast<std::size_t>(j - i);
    h.msg_control = to.msg_control;
    h.msg_controllen = to.msg_controllen;
    if (j - i > 1) {
      // The source address first, as the fallback in SendAll expects.
      char* control = b.gcmsg[groups].data();
      if (to.msg_controllen != 0) std::memcpy(control, to.msg_control, to.msg_controllen);
      base::SetUDPSegment(h, control + to.msg_controllen, static_cast<std::uint16_t>(segment));
      h.msg_control = control;
      h.msg_controllen = to.msg_controllen + base::kUDPSegmentSpace;
    }
    ++groups;
    i = j;
  }
  return SendAll(u, b.gmsgs.data(), groups);
}

// A bound pair: the UDP sockets sharing the port and the TCP listener.
struct Pair {
  std::vector<Fd> udp;
  Fd tcp;
  base::AddrPort local;
  std::optional<base::Addr> intended;
  bool loopback_fallback = false;
};

// The limits every pair of one Run shares.
struct Limits {
  base::TaskGroup queries;
  base::TaskGroup conns;
  Limits(asio::any_io_executor ex, const base::Context& ctx)
      : queries(ex, ctx, "dnsd.udp", kUDPQueries), conns(ex, ctx, "dnsd.tcp", kTCPConns) {}
};

// Ports a listener asked to pick its own port tries before it gives up.
constexpr int kPortPicks = 8;

struct ListenImpl {
  using Self = std::shared_ptr<Server>;

  // Port 0: the kernel picks a port free for UDP only, and a TCP socket may hold it. Such a
  // pick is kept bound while another one is tried, so the same port does not come back.
  static base::Result<Pair> ListenPair(const Self& s, base::Addr addr, std::uint16_t port) {
    std::vector<Fd> held;
    for (int attempt = 1;; ++attempt) {
      std::uint16_t picked = 0;
      auto p = ListenPairOnce(s, addr, port, &picked);
      if (p.ok() || port != 0 || picked == 0 || attempt == kPortPicks ||
          !p.error().IsErrno(EADDRINUSE))
        return p;
      auto hold = BindSocket(base::AddrPort(addr, picked), SOCK_DGRAM, false);
      if (!hold.ok()) return p;
      held.push_back(std::move(*hold));
    }
  }

  static base::Result<Pair> ListenPairOnce(const Self& s, base::Addr addr, std::uint16_t port,
                                           std::uint16_t* picked) {
    Pair p;
    const int n = s->opts_.udp_sockets > 0 ? s->opts_.udp_sockets : base::UsableProcessors();
    // A plain bind first: it fails while anyone holds the port, where a socket with
    // SO_REUSEPORT could join another program's group and take a share of its queries.
    auto probe = BindSocket(base::AddrPort(addr, port), SOCK_DGRAM, false);
    if (!probe.ok()) return probe.error();
    auto local = LocalOf(probe->fd);
    if (!local.ok()) return local.error();
    *picked = local->Port();
    if (n <= 1) {
      p.udp.push_back(std::move(*probe));
    } else {
      probe->reset();
      for (int i = 0; i < n; ++i) {
        auto u = BindSocket(*local, SOCK_DGRAM, true);
        if (!u.ok()) {
          if (i == 0) return u.error();
          break;
        }
        p.udp.push_back(std::move(*u));
      }
    }
    for (Fd& u : p.udp) {
      ::setsockopt(u.fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
      ::setsockopt(u.fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
    }
    auto tcp = BindSocket(*local, SOCK_STREAM, false);
    if (!tcp.ok()) return tcp.error();
    if (::listen(tcp->fd, 128) != 0) return base::Error::FromErrno(errno);
    p.tcp = std::move(*tcp);
    p.local = *local;
    return p;
  }

  static base::Result<Pair> Bind(const Self& s) {
    const base::Addr addr = s->listen_.Addr();
    const std::uint16_t port = s->listen_.Port();
    const bool concrete = addr.IsValid() && !addr.IsUnspecified();
    auto p = ListenPair(s, addr.IsValid() ? addr : base::Addr::IPv4Unspecified(), port);
    if (p.ok()) return p;
    const base::Error& err = p.error();
    if (concrete && (err.IsErrno(EACCES) || err.IsErrno(EPERM))) {
      log::Info(
          "dnsd.concrete_bind.rejected",
          {{"intended", s->listen_.String()}, {"fallback", "wildcard_dst_filter"}, {"err", err}});
      auto w = ListenPair(s, base::Addr::IPv4Unspecified(), port);
      if (!w.ok()) return w.error();
      w->intended = addr;
      return w;
    }
    if (!concrete && err.IsErrno(EADDRINUSE)) {
      auto lo = ListenPair(s, base::Addr::From4({127, 0, 0, 1}), port);
      if (!lo.ok()) return err;
      log::Warn("dnsd.wildcard_bind.unavailable",
                {{"reason", "address_in_use"}, {"fallback", "loopback"}, {"err", err}});
      lo->loopback_fallback = true;
      return lo;
    }
    return err;
  }

  static bool DstAllowed(const Self& s, const base::Addr& dst) {
    auto set = s->allowed_dsts_.Load();
    if (!set) return true;
    const base::Addr a = dst.Unmap();
    for (const base::Addr& x : *set)
      if (x == a) return true;
    return false;
  }

  // Sleeps d on the server's timers; false when ctx ended first.
  static asio::awaitable<bool> Sleep(const Self& s, base::Context ctx, base::Duration d) {
    auto [t, cancel] = base::WithTimeout(ctx, d, s->timers_);
    co_await base::WaitDone(t);
    cancel();
    co_return !ctx.Done();
  }

  static asio::awaitable<void> Run(Self s, base::Context ctx) {
    Limits limits(s->ex_, ctx);
    co_await limits.queries.JoinAfter(limits.conns.JoinAfter(BindAndServe(s, ctx, &limits)));
  }

  static asio::awaitable<void> BindAndServe(Self s, base::Context ctx, Limits* limits) {
    bool failed_before = false;
    while (!ctx.Done()) {
      auto p = Bind(s);
      if (!p.ok()) {
        if (!failed_before)
          log::Warn("dnsd.bind.retrying", {{"addr", s->listen_.String()}, {"err", p.error()}});
        failed_before = true;
        co_await Sleep(s, ctx, kBindRetry);
        continue;
      }
      failed_before = false;
      {
        std::lock_guard lock(s->mu_);
        s->local_addr_ = p->local;
      }
      base::TaskGroup reconciler(s->ex_, ctx, "dnsd.reconcile");
      co_await reconciler.JoinAfter(ServeBound(s, ctx, std::move(*p), limits, &reconciler));
      {
        std::lock_guard lock(s->mu_);
        s->local_addr_ = base::AddrPort();
      }
    }
  }

  // Serves a bound pair until its loops end; on the loopback fallback the accepted
  // destinations get listeners of their own beside it, as tasks of reconciler.
  static asio::awaitable<void> ServeBound(Self s, base::Context ctx, Pair p, Limits* limits,
                                          base::TaskGroup* reconciler) {
    if (p.loopback_fallback) {
      const base::AddrPort local = p.local;
      (void)reconciler->Spawn(
          [&](const base::Context& c) { return ServeAllowedDsts(s, c, local, limits); });
    }
    co_await Serve(s, ctx, std::move(p), limits);
  }

  static asio::awaitable<void> Serve(Self s, base::Context ctx, Pair p, Limits* limits) {
    base::TaskGroup loops(s->ex_, ctx, "dnsd.listen");
    co_await loops.JoinAfter(StartLoops(s, std::move(p), limits, &loops));
  }

  // Starts a loop for each socket of p; completes when they have all ended.
  static asio::awaitable<void> StartLoops(Self s, Pair p, Limits* limits, base::TaskGroup* loops) {
    for (Fd& f : p.udp) {
      auto u = std::make_shared<UDPSocket>(s->ex_, std::move(f), p.local);
      u->intended = p.intended;
      // A socket bound to every address learns each datagram's destination: the intended
      // and accepted-destination filters need it, and the reply leaves from there. One bound
      // to a single address gets only datagrams for it and answers from it: the control
      // messages would cost a good share of each query's time in the kernel for nothing.
      if (!p.local.Addr().IsUnspecified() && !p.intended) {
        (void)loops->Spawn([&](const base::Context& c) { return ServeUDP(s, c, u, limits); });
        continue;
      }
      const int one = 1;
      const int rc = p.local.Addr().Is4()
                         ? ::setsockopt(u->fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one)
                         : ::setsockopt(u->fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one);
      if (rc == 0) {
        u->pktinfo = true;
      } else {
        log::Warn("dnsd.ingress_filter.unavailable",
                  {{"reason", "control_message_failed"}, {"err", base::Error::FromErrno(errno)}});
      }
      (void)loops->Spawn([&](const base::Context& c) { return ServeUDP(s, c, u, limits); });
    }
    auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(s->ex_);
    error_code ec;
    acceptor->assign(p.local.Addr().Is4() ? asio::ip::tcp::v4() : asio::ip::tcp::v6(),
                     p.tcp.release(), ec);
    if (!ec) {
      (void)loops->Spawn(
          [&](const base::Context& c) { return ServeTCP(s, c, acceptor, p.intended, limits); });
    }
    co_await loops->Join();
  }

  // One datagram's way back: the reply leaves from the address the query was sent to, so
  // that a query to a secondary address is not answered from another one.
  static void FillSend(const UDPSocket& u, const sockaddr_storage& to, socklen_t tolen,
                       const std::optional<base::Addr>& from, Bytes& reply, msghdr* m, iovec* iov,
                       char* cbuf, std::size_t clen, sockaddr_storage* tostore) {
    *tostore = to;
    iov->iov_base = reply.data();
    iov->iov_len = reply.size();
    std::memset(m, 0, sizeof *m);
    m->msg_name = tostore;
    m->msg_namelen = tolen;
    m->msg_iov = iov;
    m->msg_iovlen = 1;
    if (!u.pktinfo || !from) return;
    std::memset(cbuf, 0, clen);
    m->msg_control = cbuf;
    if (from->Is4()) {
      m->msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
      cmsghdr* c = CMSG_FIRSTHDR(m);
      c->cmsg_level = IPPROTO_IP;
      c->cmsg_type = IP_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
      in_pktinfo pi{};
      const auto b = from->As4();
      std::memcpy(&pi.ipi_spec_dst, b.data(), 4);
      std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
    } else {
      m->msg_controllen = CMSG_SPACE(sizeof(in6_pktinfo));
      cmsghdr* c = CMSG_FIRSTHDR(m);
      c->cmsg_level = IPPROTO_IPV6;
      c->cmsg_type = IPV6_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
      in6_pktinfo pi{};
      const auto b = from->As16();
      std::memcpy(&pi.ipi6_addr, b.data(), 16);
      std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
    }
  }

  static std::optional<base::Addr> Destination(msghdr* m) {
    for (cmsghdr* c = CMSG_FIRSTHDR(m); c; c = CMSG_NXTHDR(m, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo pi;
        std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
        std::array<std::uint8_t, 4> b;
        std::memcpy(b.data(), &pi.ipi_addr, 4);
        return base::Addr::From4(b);
      }
      if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
        in6_pktinfo pi;
        std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
        std::array<std::uint8_t, 16> b;
        std::memcpy(b.data(), &pi.ipi6_addr, 16);
        return base::Addr::From16(b).Unmap();
      }
    }
    return std::nullopt;
  }

  static void Fit(const Self& s, const Request& req, Bytes& out) {
    const std::size_t before = out.size();
    FitUDP(req, 0, out);
    if (out.size() != before) s->truncated_.fetch_add(1, std::memory_order_relaxed);
  }

  // A query that went upstream, answered on a task of its own.
  static asio::awaitable<void> UpstreamUDP(Self s, base::Context ctx, std::shared_ptr<UDPSocket> u,
                                           std::shared_ptr<const Resolver> rs, Bytes query,
                                           sockaddr_storage to, socklen_t tolen,
                                           std::optional<base::Addr> from, bool remote,
                                           base::Addr src) {
    auto reply = co_await s->AnswerUpstream(ctx, std::move(rs), query, false, remote);
    if (!reply) co_return;
    Request req;
    if (!ParseRequest(query, false, remote, &req)) co_return;
    Fit(s, req, *reply);
    s->ObserveQuery(*reply, remote, src);
    msghdr m;
    iovec iov;
    alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(in6_pktinfo))];
    sockaddr_storage store;
    FillSend(*u, to, tolen, from, *reply, &m, &iov, cbuf, sizeof cbuf, &store);
    (void)::sendmsg(u->fd, &m, MSG_DONTWAIT);
  }

  static asio::awaitable<void> ServeUDP(Self s, base::Context ctx, std::shared_ptr<UDPSocket> u,
                                        Limits* limits) {
    auto b = std::make_unique<UDPBatch>();
    for (Bytes& o : b->out) o.reserve(512);
    Request req;
    for (;;) {
      auto [ec] = co_await u->sock.async_wait(asio::socket_base::wait_read, Tuple());
      if (ec || ctx.Done()) co_return;
      for (int round = 0;; ++round) {
        if (round == kRoundsBeforeYield) {
          // Leave the thread to other work now and then under a steady flood.
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          if (ctx.Done()) co_return;
          round = 0;
        }
        for (int i = 0; i < kBatch; ++i) {
          b->iov[i] = {b->bufs[i].data(), kRecvBuffer};
          msghdr& h = b->msgs[i].msg_hdr;
          h.msg_name = &b->from[i];
          h.msg_namelen = sizeof(sockaddr_storage);
          h.msg_iov = &b->iov[i];
          h.msg_iovlen = 1;
          h.msg_control = u->pktinfo ? b->cmsg[i].data() : nullptr;
          h.msg_controllen = u->pktinfo ? b->cmsg[i].size() : 0;
          h.msg_flags = 0;
        }
        const int n = ::recvmmsg(u->fd, b->msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
        if (n < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNREFUSED)
            break;
          co_return;
        }
        if (n == 0) break;
        int sends = 0;
        for (int i = 0; i < n; ++i) {
          msghdr& h = b->msgs[i].msg_hdr;
          if (h.msg_flags & MSG_TRUNC) {
            s->dropped_.fetch_add(1, std::memory_order_relaxed);
            continue;
          }
          // Bound to one address, every datagram was sent to it.
          const std::optional<base::Addr> dst =
              u->pktinfo ? Destination(&h)
                         : (u->local.Addr().IsUnspecified() ? std::nullopt
                                                            : std::optional(u->local.Addr()));
          if ((u->intended && (!dst || *dst != *u->intended)) ||
              (s->allowed_dsts_.Load() && (!dst || !DstAllowed(s, *dst)))) {
            s->dropped_.fetch_add(1, std::memory_order_relaxed);
            continue;
          }
          const base::Addr dest = dst ? *dst : u->local.Addr();
          const base::AddrPort peer =
              base::FromSockaddr(reinterpret_cast<const sockaddr*>(&b->from[i]), h.msg_namelen);
          const bool remote = !LocalDst(dest);
          const std::span<const std::uint8_t> query(b->bufs[i].data(), b->msgs[i].msg_len);
          Bytes& out = b->out[sends];
          std::shared_ptr<const Resolver> rs;
          switch (s->AnswerNow(query, false, remote, req, &rs, out)) {
            case Server::Step::kDrop:
              break;
            case Server::Step::kReply:
              Fit(s, req, out);
              s->ObserveQuery(out, remote, peer.Addr().Unmap());
              FillSend(*u, b->from[i], h.msg_namelen, dst, out, &b->smsgs[sends].msg_hdr,
                       &b->siov[sends], b->scmsg[sends].data(), b->scmsg[sends].size(),
                       &b->sto[sends]);
              ++sends;
              break;
            case Server::Step::kUpstream: {
              base::Error err = limits->queries.Spawn([&](const base::Context& c) {
                return UpstreamUDP(s, c, u, std::move(rs), Bytes(query.begin(), query.end()),
                                   b->from[i], h.msg_namelen, dst, remote, peer.Addr().Unmap());
              });
              if (err) s->shed_.fetch_add(1, std::memory_order_relaxed);
              break;
            }
          }
        }
        if (const std::uint64_t g = SendReplies(*u, *b, sends))
          s->segmented_.fetch_add(g, std::memory_order_relaxed);
        if (n < kBatch) break;
      }
    }
  }

  static asio::awaitable<void> ServeTCP(Self s, base::Context ctx,
                                        std::shared_ptr<asio::ip::tcp::acceptor> acceptor,
                                        std::optional<base::Addr> intended, Limits* limits) {
    for (;;) {
      auto [ec, sock] = co_await acceptor->async_accept(Tuple());
      if (ec) {
        if (ctx.Done() || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
          co_return;
        // Out of descriptors and the like: the listener stays.
        co_await Sleep(s, ctx, std::chrono::milliseconds(50));
        continue;
      }
      error_code lec;
      const auto le = sock.local_endpoint(lec);
      if (lec) continue;
      base::Addr local = base::Addr::FromSlice(
          le.address().is_v4() ? std::span<const std::uint8_t>(le.address().to_v4().to_bytes())
                               : std::span<const std::uint8_t>(le.address().to_v6().to_bytes()));
      local = local.Unmap();
      if (intended && local != *intended) continue;
      if (s->allowed_dsts_.Load() && !DstAllowed(s, local)) continue;
      auto conn = std::make_shared<asio::ip::tcp::socket>(std::move(sock));
      base::Error err = limits->conns.Spawn(
          [&](const base::Context& c) { return ServeTCPConn(s, c, conn, local); });
      if (err) s->shed_.fetch_add(1, std::memory_order_relaxed);
    }
  }

  static asio::awaitable<void> ServeTCPConn(Self s, base::Context ctx,
                                            std::shared_ptr<asio::ip::tcp::socket> sock,
                                            base::Addr local) {
    auto ex = co_await asio::this_coro::executor;
    error_code ec;
    const auto re = sock->remote_endpoint(ec);
    std::optional<base::Addr> src;
    if (!ec) {
      src = (re.address().is_v4() ? base::Addr::FromSlice(re.address().to_v4().to_bytes())
                                  : base::Addr::FromSlice(re.address().to_v6().to_bytes()))
                .Unmap();
    }
    Bytes msg;
    Bytes framed;
    for (;;) {
      if (ctx.Done()) co_return;
      if (s->allowed_dsts_.Load() && !DstAllowed(s, local)) co_return;
      const bool remote = !LocalDst(local);
      auto [qctx, cancel] = base::WithTimeout(ctx, s->opts_.tcp_idle_timeout, s->timers_);
      base::CancellationBinding binding(qctx, ex);
      std::uint8_t len[2];
      std::tie(ec, std::ignore) = co_await asio::async_read(
          *sock, asio::buffer(len, 2), asio::bind_cancellation_slot(binding.slot(), Tuple()));
      if (ec) co_return;
      msg.resize(Load16(len));
      if (msg.empty()) co_return;
      std::tie(ec, std::ignore) = co_await asio::async_read(
          *sock, asio::buffer(msg), asio::bind_cancellation_slot(binding.slot(), Tuple()));
      if (ec) co_return;
      auto reply = co_await s->HandleQuery(ctx, msg, true, remote, src, SIZE_MAX);
      if (!reply || reply->size() > 0xffff) co_return;
      framed.resize(2 + reply->size());
      Store16(framed.data(), static_cast<std::uint16_t>(reply->size()));
      std::copy(reply->begin(), reply->end(), framed.begin() + 2);
      std::tie(ec, std::ignore) = co_await asio::async_write(
          *sock, asio::buffer(framed), asio::bind_cancellation_slot(binding.slot(), Tuple()));
      if (ec) co_return;
      cancel();
    }
  }

  static asio::awaitable<void> ServeAllowedDsts(Self s, base::Context ctx, base::AddrPort local,
                                                Limits* limits) {
    base::TaskGroup extras(s->ex_, ctx, "dnsd.extra");
    co_await extras.JoinAfter(ReconcileExtras(s, ctx, local, limits, &extras));
  }

  // Keeps a listener on each accepted destination other than local's address, each a task of
  // extras, until ctx ends.
  static asio::awaitable<void> ReconcileExtras(Self s, base::Context ctx, base::AddrPort local,
                                               Limits* limits, base::TaskGroup* extras) {
    struct Extra {
      base::CancelFunc stop;
      std::shared_ptr<std::atomic<bool>> done;
    };
    std::map<base::Addr, Extra> running;
    std::set<base::Addr> logged;
    for (;;) {
      std::set<base::Addr> wanted;
      const std::uint64_t seen = s->allowed_dsts_gen_.load();
      if (auto set = s->allowed_dsts_.Load()) {
        for (const base::Addr& a : *set)
          if (a != local.Addr()) wanted.insert(a);
      }
      for (auto it = running.begin(); it != running.end();) {
        if (it->second.done->load()) {
          it = running.erase(it);
        } else if (!wanted.count(it->first)) {
          it->second.stop();
          // Its task ends once its loops see the cancellation; the port is free then.
          it = running.erase(it);
        } else {
          ++it;
        }
      }
      std::erase_if(logged, [&](const base::Addr& a) { return !wanted.count(a); });
      for (const base::Addr& a : wanted) {
        if (!a.Is4() || running.count(a)) continue;
        auto p = ListenPair(s, a, local.Port());
        if (!p.ok()) {
          if (!logged.count(a) && !p.error().IsErrno(EADDRNOTAVAIL)) {
            log::Warn("dnsd.remote_listener.bind_failed",
                      {{"addr", base::AddrPort(a, local.Port()).String()}, {"err", p.error()}});
            logged.insert(a);
          }
          continue;
        }
        logged.erase(a);
        log::Info("dnsd.remote_listener.started",
                  {{"addr", base::AddrPort(a, local.Port()).String()}});
        // Under the group's context: stopping the group ends the listener.
        auto [c, stop] = base::WithCancel(extras->Ctx());
        auto done = std::make_shared<std::atomic<bool>>(false);
        base::Error err = extras->Spawn([&, c = c](const base::Context&) {
          return ServeAndMark(s, c, std::move(*p), limits, done);
        });
        if (err) {
          stop();
          continue;
        }
        running.emplace(a, Extra{stop, done});
      }
      auto [tick, wake] = base::WithTimeout(ctx, kReconcileEvery, s->timers_);
      {
        std::lock_guard lock(s->wake_mu_);
        s->wake_ = wake;
      }
      // A change that came while reconciling found no wake-up to call.
      if (s->allowed_dsts_gen_.load() != seen) wake();
      co_await base::WaitDone(tick);
      {
        std::lock_guard lock(s->wake_mu_);
        s->wake_ = nullptr;
      }
      wake();
      if (ctx.Done()) break;
    }
  }

  static asio::awaitable<void> ServeAndMark(Self s, base::Context ctx, Pair p, Limits* limits,
                                            std::shared_ptr<std::atomic<bool>> done) {
    co_await Serve(s, ctx, std::move(p), limits);
    done->store(true);
  }
};

asio::awaitable<void> Server::Run(base::Context ctx) {
  co_await ListenImpl::Run(shared_from_this(), std::move(ctx));
}

void Server::SetAllowedDsts(std::optional<std::vector<base::Addr>> dsts) {
  if (!dsts) {
    allowed_dsts_.Store(nullptr);
  } else {
    for (base::Addr& a : *dsts) a = a.Unmap();
    allowed_dsts_.Store(std::make_shared<const std::vector<base::Addr>>(std::move(*dsts)));
  }
  allowed_dsts_gen_.fetch_add(1);
  std::lock_guard lock(wake_mu_);
  if (wake_) wake_();
}

}  // namespace corvane::dnsd

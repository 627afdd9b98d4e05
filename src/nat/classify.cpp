// NAT classification from one socket and several STUN servers, and the local addresses the
// device reports.

#include "nat/classify.h"

#include <algorithm>
#include <map>
#include <thread>

#include "base/format.h"
#include "base/sync.h"
#include "nat/classify_internal.h"
#include "nat/stun_internal.h"

namespace corvane::nat {
namespace {

// The overlay's own range: never a LAN address.
const base::Prefix kOverlayRange = base::MustParsePrefix("100.64.0.0/10");

// What a reply is checked against: the address the request went to, and the server's position in
// the list, which decides between servers that share an address.
struct ClassifyTx {
  base::Addr ip;
  int order = 0;
};

}  // namespace

// The order of the tests matters: a local address decides even with a single mapping, and only
// then does one mapping mean unknown. Whole endpoints are compared, so the same address with ports
// 4000 and 4001 is symmetric.
std::string ClassifyMappings(const std::vector<base::AddrPort>& mappings,
                             const std::function<bool(base::Addr)>& is_local) {
  if (mappings.empty()) return std::string(kNATBlocked);
  if (is_local(mappings[0].Addr())) return std::string(kNATOpenInternet);
  if (mappings.size() == 1) return std::string(kNATUnknown);
  if (mappings[0] == mappings[1]) return std::string(kNATPortRestrictedCone);
  return std::string(kNATSymmetric);
}

// One task per server resolves and sends while the calling thread reads from the shared socket.
// The last task to finish sets the read deadline, or closes the socket if nothing went out, so
// slow name resolution does not eat into the time allowed for replies.
std::string ClassifyNAT(const base::Context& ctx, const std::vector<std::string>& list,
                        std::uint16_t local_port, const ClassifyOptions& options) {
  const std::vector<std::string> servers = DedupeNonEmpty(list);
  if (servers.empty() || ctx.Done()) return std::string(kNATUnknown);

  base::MonoTime window = base::RealClock().Now() + std::chrono::seconds(3);
  // The earlier of the two wins: a caller with 1 s left gives resolution 1 s, not 3.
  if (auto d = ctx.Deadline(); d && *d < window) window = *d;
  // Bounds name resolution only.
  auto [derived, cancel] = base::WithDeadline(ctx, window);

  auto opened =
      options.listen ? options.listen(ctx, local_port) : ListenClassifyConn(ctx, local_port);
  if (!opened) {
    cancel();
    return std::string(kNATUnknown);
  }
  std::unique_ptr<ClassifyConn> conn = std::move(*opened);
  ClassifyConn* sock = conn.get();
  // Closing the socket ends a blocked read when the caller's context ends. Declared after conn, so
  // it is destroyed before the socket.
  base::Registration close_on_done = ctx.OnDone([sock] { sock->Close(); });

  // Shared by the tasks and the reader, with mu held for each access once tasks run. The tasks
  // hold references to it, so they must be joined before this function returns.
  struct Shared {
    std::mutex mu;
    std::map<stun::TxID, ClassifyTx> txs;
    std::map<base::Addr, int> claims;  // server address -> lowest order that claimed it
    std::size_t running = 0;
    int sent = 0;
    std::optional<base::MonoTime> last_send;
  } st;
  st.running = servers.size();
  const std::optional<base::MonoTime> caller_deadline = ctx.Deadline();

  std::vector<std::thread> tasks;
  tasks.reserve(servers.size());
  for (std::size_t i = 0; i < servers.size(); ++i) {
    base::StartOrRun(tasks, [&st, sock, &caller_deadline, server = servers[i],
                             order = static_cast<int>(i), c = derived] {
      // The inner lambda lets each early return still reach the bookkeeping below. A task that
      // skipped it would keep running above zero, and the reader would never get its deadline.
      [&] {
        auto addr = ResolveUDP4(c, server);
        if (!addr || !addr->IsValid()) return;
        const base::AddrPort dst(addr->Addr().Unmap(), addr->Port());
        auto id = stun::NewTransactionID();
        if (!id) return;
        {
          std::lock_guard lock(st.mu);
          auto claim = st.claims.find(dst.Addr());
          // Of several names for one address the lowest position counts. If order 2 has already
          // sent when order 0 arrives, order 0 takes the claim and sends too, and the reply to
          // order 2 is later ignored; in the reverse case order 2 sends nothing.
          if (claim != st.claims.end() && claim->second < order) return;
          st.claims[dst.Addr()] = order;
          // Stored before the send, because the reply can reach the reader before the write
          // returns.
          st.txs[*id] = ClassifyTx{dst.Addr(), order};
          ++st.sent;
        }
        const auto request = stun::BuildBindingRequest(*id);
        auto sent = sock->WriteToUDPAddrPort(request, dst);
        std::lock_guard lock(st.mu);
        // Takes the request back, so that sent counts only requests that went out; the choice
        // between blocked and unknown depends on it.
        if (!sent) {
          st.txs.erase(*id);
          --st.sent;
          return;
        }
        const base::MonoTime now = base::RealClock().Now();
        if (!st.last_send || now > *st.last_send) st.last_send = now;
      }();
      bool last, nothing_sent;
      std::optional<base::MonoTime> last_send;
      {
        std::lock_guard lock(st.mu);
        // Counting down and testing under one lock makes exactly one task the last.
        last = --st.running == 0;
        nothing_sent = st.sent == 0;
        last_send = st.last_send;
      }
      if (!last) return;
      // With the last send at 1 s, reading stops at 3 s. If the caller's deadline is at 2.5 s,
      // none is set here.
      if (last_send) {
        const base::MonoTime read_until = *last_send + std::chrono::seconds(2);
        // A caller's deadline that comes first ends the read by itself.
        if (!caller_deadline || *caller_deadline > read_until) sock->SetReadDeadline(read_until);
      }
      // No reply can come, so the read is ended at once. The result is then unknown rather than
      // blocked.
      if (nothing_sent) sock->Close();
    });
  }

  // Keyed by server address, so two entries mean two distinct servers.
  std::map<base::Addr, base::AddrPort> mappings;
  bool open_internet = false;
  std::array<std::uint8_t, kReadBufferSize> buf;
  while (mappings.size() < 2) {
    auto got = sock->ReadFromUDPAddrPort(buf);
    if (!got) break;
    // Also keeps the copy of the transaction id, which starts at byte 8 of a STUN header, within
    // the bytes received.
    if (got->n < stun::kHeaderSize) continue;
    stun::TxID id;
    std::copy_n(buf.begin() + 8, id.size(), id.begin());
    const base::Addr from = got->from.Addr().Unmap();
    bool counts = false;
    {
      std::lock_guard lock(st.mu);
      auto it = st.txs.find(id);
      // A reply from the wrong address leaves the entry in place, so the real server's answer can
      // still match.
      if (it == st.txs.end() || it->second.ip != from) continue;
      const ClassifyTx tx = it->second;
      // Used up here, so a repeated reply no longer matches, even if this one turns out not to
      // parse.
      st.txs.erase(it);
      auto claim = st.claims.find(tx.ip);
      counts = claim != st.claims.end() && claim->second == tx.order;
    }
    if (!counts) continue;
    auto ep = stun::ParseBindingResponse(std::span(buf).first(got->n), id);
    if (!ep) continue;
    if (IsLocalIP(ep->Addr())) {
      open_internet = true;
      break;
    }
    mappings[from] = *ep;
  }

  // Cuts short pending name resolution; the joins must come before st and the socket go away.
  cancel();
  for (std::thread& t : tasks) t.join();
  if (open_internet) return std::string(kNATOpenInternet);
  // A context that ended makes the result unknown even when mappings were collected, but a local
  // address already found still counts.
  if (ctx.Done()) return std::string(kNATUnknown);
  int sent;
  {
    std::lock_guard lock(st.mu);
    sent = st.sent;
  }
  // With requests sent and no mappings, the empty list goes on to ClassifyMappings, which answers
  // blocked.
  if (mappings.empty() && sent == 0) return std::string(kNATUnknown);
  std::vector<base::AddrPort> found;
  for (const auto& [server, ep] : mappings) found.push_back(ep);
  return ClassifyMappings(found, IsLocalIP);
}

bool IsLocalIP(base::Addr a) {
  // Both sides are unmapped, so an IPv4 address in IPv6-mapped form equals the plain one.
  const base::Addr want = a.Unmap();
  auto ifaces = ListInterfaces();
  if (!ifaces) return false;
  for (const Iface& i : *ifaces) {
    for (const IfaceAddr& ia : i.addrs)
      if (ia.addr.Unmap() == want) return true;
  }
  return false;
}

bool CoveredBy(base::Addr a, std::span<const base::Prefix> excluded) {
  return std::any_of(excluded.begin(), excluded.end(),
                     [&](const base::Prefix& p) { return p.Contains(a); });
}

bool IsLANPrivateIPv4(base::Addr a) {
  static const base::Prefix kLAN[] = {base::MustParsePrefix("10.0.0.0/8"),
                                      base::MustParsePrefix("172.16.0.0/12"),
                                      base::MustParsePrefix("192.168.0.0/16")};
  static const base::Prefix kLinkLocal = base::MustParsePrefix("169.254.0.0/16");
  if (!a.Is4()) return false;
  if (kLinkLocal.Contains(a) || kOverlayRange.Contains(a)) return false;
  return std::any_of(std::begin(kLAN), std::end(kLAN),
                     [&](const base::Prefix& p) { return p.Contains(a); });
}

std::string FirstLANPrivateIPv4(std::span<const base::Addr> addrs,
                                std::span<const base::Prefix> excluded) {
  for (const base::Addr& a : addrs) {
    if (IsLANPrivateIPv4(a) && !CoveredBy(a, excluded)) return a.String();
  }
  return "";
}

std::string LocalPrivateIPv4(std::span<const base::Prefix> excluded) {
  auto ifaces = ListInterfaces();
  if (!ifaces) return "";
  std::vector<base::Addr> addrs;
  for (const Iface& i : *ifaces) {
    if (!i.up || i.loopback) continue;
    for (const IfaceAddr& ia : i.addrs) addrs.push_back(ia.addr.Unmap());
  }
  return FirstLANPrivateIPv4(addrs, excluded);
}

bool IsGlobalPublicIPv6(base::Addr a) {
  static const base::Prefix kULA = base::MustParsePrefix("fc00::/7");
  static const base::Prefix kLinkLocal = base::MustParsePrefix("fe80::/10");
  // Mapped IPv4 addresses are turned away before the range tests, which are meant for real IPv6.
  if (!a.Is6() || a.Is4In6()) return false;
  return a.IsGlobalUnicast() && !kULA.Contains(a) && !kLinkLocal.Contains(a);
}

std::vector<Ipv6Candidate> GlobalUnicastIPv6Candidates(std::span<const Iface> ifaces) {
  std::vector<Ipv6Candidate> out;
  for (const Iface& i : ifaces) {
    if (!i.up || i.loopback) continue;
    for (const IfaceAddr& ia : i.addrs)
      if (IsGlobalPublicIPv6(ia.addr)) out.push_back({i.name, ia.addr});
  }
  return out;
}

// Either flag rules a candidate out, and so do flags that cannot be read. An empty result is not a
// failure: LocalPublicIPv6 then takes the first candidate.
std::optional<Ipv6Candidate> PreferStableIPv6(
    std::span<const Ipv6Candidate> candidates,
    const std::function<base::Result<std::uint32_t>(const Ipv6Candidate&)>& flags_of) {
  for (const Ipv6Candidate& c : candidates) {
    auto flags = flags_of(c);
    if (!flags) continue;
    if ((*flags & (kAddrFlagTemporary | kAddrFlagDeprecated)) == 0) return c;
  }
  return std::nullopt;
}

base::Result<std::uint32_t> Ipv6AddrFlags(std::span<const Iface> ifaces, std::string_view name,
                                          base::Addr addr) {
  for (const Iface& i : ifaces) {
    // Name and address must both match, since the same address can sit on more than one interface
    // with different flags.
    if (i.name != name) continue;
    for (const IfaceAddr& ia : i.addrs)
      if (ia.addr == addr) return ia.flags;
  }
  return base::Error::FromErrno(EADDRNOTAVAIL);
}

std::string LocalPublicIPv6() {
  auto ifaces = ListInterfaces();
  if (!ifaces) return "";
  const std::vector<Ipv6Candidate> candidates = GlobalUnicastIPv6Candidates(*ifaces);
  if (candidates.empty()) return "";
  // The flags come with the same dump as the addresses.
  auto preferred = PreferStableIPv6(
      candidates, [&](const Ipv6Candidate& c) { return Ipv6AddrFlags(*ifaces, c.iface, c.addr); });
  // front() relies on the check for an empty list above.
  return (preferred ? preferred->addr : candidates.front().addr).String();
}

}  // namespace corvane::nat

/*
 * Ties the in-process DNS server to the tunnel, the user-space stack, the connector and the system
 * resolver. A netmap frame is turned into a server config and into system settings, and
 * ServerFrameDNS writes both, feeding the applier's fallback resolvers into the server on the way.
 * Queries enter through small adapters that await the server or, for the connector's resolver,
 * block on its callback. Upstream connections leave through a replaced dialer that picks the stack
 * or the host by address. That dialer makes the server hold the connector, so the resolver's
 * answer holds the server only weakly.
 */
#include "runtime/overlay_dns.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <mutex>
#include <set>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "dnsd/forward.h"
#include "dnsd/server.h"
#include "dnsos/sysdns.h"
#include "userspace/proxy_io.h"

namespace corvane::runtime {

namespace asio = boost::asio;
namespace log = base::log;

namespace {

// Named coroutines (not capturing lambdas) keep the server alive for the whole answer.
asio::awaitable<std::optional<std::vector<std::uint8_t>>> AnswerOwn(
    std::shared_ptr<dnsd::Server> server, base::Context ctx, std::vector<std::uint8_t> query) {
  co_return co_await server->AnswerUDPQuery(std::move(ctx), std::move(query));
}

asio::awaitable<std::optional<std::vector<std::uint8_t>>> AnswerPeer(
    std::shared_ptr<dnsd::Server> server, base::Context ctx, std::vector<std::uint8_t> query,
    bool tcp, base::Addr source) {
  co_return co_await server->AnswerPeerQuery(std::move(ctx), std::move(query), tcp, source);
}

// An upstream connection through the user-space stack, driven from the DNS server's loop.
class StackUpstream final : public dnsd::UpstreamConn {
 public:
  // conn_ copies the pointer before stream_ takes it by move. Members initialise in declaration
  // order, so conn_ must stay declared ahead of stream_.
  StackUpstream(asio::any_io_executor ex, std::shared_ptr<userspace::Conn> conn, bool stream)
      : conn_(conn), stream_(std::move(ex), std::move(conn)), is_stream_(stream) {}
  ~StackUpstream() override { stream_.Close(); }

  asio::awaitable<base::Error> Write(base::Context ctx,
                                     std::span<const std::uint8_t> data) override {
    // The stack's calls end when the connection closes: ctx's end closes it.
    // Closing ends pending I/O; its error changes nothing.
    base::Registration on_done = ctx.OnDone([conn = conn_] { (void)conn->Close(); });
    boost::system::error_code ec;
    if (is_stream_) {
      std::tie(ec, std::ignore) = co_await asio::async_write(
          stream_, asio::buffer(data.data(), data.size()), asio::as_tuple(asio::use_awaitable));
    } else if (auto sent = conn_->Write(data); !sent.ok()) {
      co_return sent.error();  // a datagram leaves the stack at once
    }
    // When ctx ends, the close shows up as an ordinary I/O error in ec. Asking ctx first reports
    // the cancellation or timeout instead of that side effect.
    if (ctx.Done()) co_return ctx.Err();
    if (ec) co_return Failed(ec);
    co_return base::Error();
  }

  asio::awaitable<base::Result<std::size_t>> Read(base::Context ctx,
                                                  std::span<std::uint8_t> buf) override {
    // Closing ends pending I/O; its error changes nothing.
    base::Registration on_done = ctx.OnDone([conn = conn_] { (void)conn->Close(); });
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                    asio::as_tuple(asio::use_awaitable));
    if (ctx.Done()) co_return ctx.Err();
    // The end of the stream is a successful read of zero bytes, so callers must test the count as
    // well as the error.
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return Failed(ec);
    co_return n;
  }

 private:
  // Prefers the error the stream recorded itself; the text of the boost code is the fallback when
  // it recorded none.
  base::Error Failed(const boost::system::error_code& ec) {
    if (base::Error last = stream_.LastError()) return last;
    return base::Error::New(ec.message());
  }

  std::shared_ptr<userspace::Conn> conn_;
  userspace::proxyio::Stream stream_;
  const bool is_stream_;
};

using DialResult = base::Result<std::shared_ptr<userspace::Conn>>;

asio::awaitable<base::Result<std::unique_ptr<dnsd::UpstreamConn>>> DialThroughConnector(
    std::shared_ptr<userspace::Connector> connector, std::shared_ptr<base::TaskGroup> threads,
    dnsd::UpstreamDialer direct, base::Context ctx, std::string network, std::string address) {
  auto ap = base::ParseAddrPort(address);
  if (!ap.ok() || !connector->Captures(ap->Addr().Unmap()))
    co_return co_await direct(std::move(ctx), std::move(network), std::move(address));
  const bool stream = network.starts_with("tcp");
  DialResult conn = base::Error();
  if (stream) {
    // A TCP dial waits for the handshake through the tunnel: not on the loop. Named, not
    // written inside the co_await: g++ 12 destroys such a temporary twice.
    std::function<DialResult(base::Context)> dial = [connector, ctx, network,
                                                     address](base::Context) {
      return connector->DialUpstream(ctx, network, address);
    };
    // Two results are nested here: the outer one tells whether the call ran on a thread, the inner
    // one how the dial went. Both failures are flattened into conn, so the check below handles
    // them alike.
    base::Result<DialResult> dialed = co_await threads->CallOnThread<DialResult>(std::move(dial));
    conn = dialed.ok() ? std::move(*dialed) : DialResult(dialed.error());
  } else {
    // A datagram socket of the stack opens at once.
    conn = connector->DialUpstream(ctx, network, address);
  }
  if (!conn.ok()) co_return conn.error();
  co_return std::unique_ptr<dnsd::UpstreamConn>(
      new StackUpstream(co_await asio::this_coro::executor, std::move(*conn), stream));
}

}  // namespace

// The task group is shared by the installed dialer and by each dial in progress, whose coroutine
// holds its own copy. It therefore outlives this call and stays usable while a dial still waits on
// one of its threads.
void DialUpstreamsThroughConnector(dnsd::Server& server,
                                   std::shared_ptr<userspace::Connector> connector,
                                   asio::any_io_executor ex, const base::Context& ctx) {
  auto threads = std::make_shared<base::TaskGroup>(std::move(ex), ctx, "dnsd.upstream_dial");
  server.SetUpstreamDialer([connector = std::move(connector), threads, direct = dnsd::HostDial()](
                               base::Context c, std::string network, std::string address) {
    return DialThroughConnector(connector, threads, direct, std::move(c), std::move(network),
                                std::move(address));
  });
}

// The responder shares ownership of the server, which therefore lives at least as long as the
// responder does.
tunnel::DNSResponder TunnelDNSResponder(std::shared_ptr<dnsd::Server> server) {
  return [server](base::Context ctx, std::vector<std::uint8_t> query) {
    return AnswerOwn(server, std::move(ctx), std::move(query));
  };
}

userspace::DNSAnswer PeerDNSAnswer(std::shared_ptr<dnsd::Server> server) {
  return [server](base::Context ctx, std::vector<std::uint8_t> query, bool tcp, base::Addr source) {
    return AnswerPeer(server, std::move(ctx), std::move(query), tcp, source);
  };
}

// Makes a blocking call out of the server's callback. The weak pointer breaks a cycle: the
// server's dialer holds the connector, and the connector holds this function, so a strong one
// would keep both alive for good. A server already gone, or no answer within limit, gives an empty
// reply. rt is captured by reference and must outlive the returned function.
userspace::Answer ResolverDNSAnswer(base::Runtime& rt, std::weak_ptr<dnsd::Server> weak_server,
                                    base::Duration limit) {
  return [&rt, weak_server = std::move(weak_server), limit](
             const base::Context& ctx, std::span<const std::uint8_t> query) -> dnsd::Reply {
    // The server may dial its upstreams through the connector that owns this resolver.
    auto server = weak_server.lock();
    if (!server) return {};
    struct Slot {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      dnsd::Reply reply;
    };
    // Shared with the callback, which may still fire after the wait has timed out and this call
    // has returned; a slot on the stack would be gone by then.
    auto slot = std::make_shared<Slot>();
    auto [qctx, cancel] = base::WithTimeout(ctx, limit);
    server->AnswerUDPQuery(qctx, query, [slot](dnsd::Reply r) {
      std::lock_guard<std::mutex> lk(slot->mu);
      slot->reply = std::move(r);
      slot->done = true;
      slot->cv.notify_all();
    });
    dnsd::Reply out;
    {
      base::ContextWaiter waiter(qctx);
      std::unique_lock<std::mutex> lk(slot->mu);
      // A loop thread must not wait: only an answer given before the call returned counts.
      if (rt.InLoop() ? slot->done : waiter.Wait(lk, slot->cv, [&] { return slot->done; })) {
        out = std::move(slot->reply);
      }
    }
    // Ends the upstream task when the answer did not arrive in time.
    cancel();
    return out;
  };
}

// Checks lengths only, not characters: 1 to 253 in total and 1 to 63 for each label. A trailing
// dot is refused, because it leaves an empty last label: for "a.b." the final round starts at 4,
// the end of the name, and finds a length of 0.
bool ValidDNSName(const std::string& name) {
  if (name.empty() || name.size() >= 254) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = name.find('.', start);
    const std::size_t len = (dot == std::string::npos ? name.size() : dot) - start;
    if (len < 1 || len > 63) return false;
    if (dot == std::string::npos) return true;
    start = dot + 1;
  }
}

// Accepts a bare address or one with a prefix length, which is dropped. IPv4 and IPv4-mapped
// addresses give nothing, so the caller can rely on a true IPv6 address.
std::optional<base::Addr> ParseOverlayIPv6(const std::string& text) {
  base::Addr a;
  if (auto parsed = base::ParseAddr(text); parsed.ok()) {
    a = *parsed;
  } else if (auto prefix = base::ParsePrefix(text); prefix.ok()) {
    a = prefix->Addr();
  } else {
    return std::nullopt;
  }
  if (!a.Is6() || a.Is4In6()) return std::nullopt;
  return a;
}

namespace {

// Shared by both families; parse decides which address texts are acceptable. The length limit
// applies to the joined name: a 241-character name in the zone "corp.example" makes 241 + 1 + 12 =
// 254 and yields no record.
std::optional<dnsd::Record> HostRecordWith(const std::string& name, const std::string& text,
                                           const std::string& zone,
                                           std::optional<base::Addr> (*parse)(const std::string&)) {
  if (name.empty() || text.empty()) return std::nullopt;
  std::string fqdn = name + "." + zone;
  if (fqdn.size() > 253) return std::nullopt;
  auto addr = parse(text);
  if (!addr) return std::nullopt;
  return dnsd::Record{std::move(fqdn), *addr, {}};
}

// Accepts either family and, unlike ParseOverlayIPv6, makes no attempt to read a prefix.
std::optional<base::Addr> ParseAnyAddr(const std::string& text) {
  auto parsed = base::ParseAddr(text);
  if (!parsed.ok()) return std::nullopt;
  return *parsed;
}

}  // namespace

std::optional<dnsd::Record> HostRecord(const std::string& name, const std::string& addr,
                                       const std::string& zone) {
  return HostRecordWith(name, addr, zone, ParseAnyAddr);
}

std::optional<dnsd::Record> HostRecord6(const std::string& name, const std::string& addr,
                                        const std::string& zone) {
  return HostRecordWith(name, addr, zone, ParseOverlayIPv6);
}

// Entries that fail a check are skipped without an error, so one bad record does not cost the
// others. Types are compared exactly: "a" or an unlisted type adds nothing.
std::vector<dnsd::Record> HostRecordsFromExtra(const std::vector<agent::NetMapDNSRecord>& records) {
  std::vector<dnsd::Record> out;
  for (const auto& r : records) {
    if (!ValidDNSName(r.name)) continue;
    if (r.type == "A") {
      auto a = base::ParseAddr(r.value);
      if (a.ok() && a->Is4()) out.push_back({r.name, *a, {}});
    } else if (r.type == "AAAA") {
      // Zones never parse (base::ParseAddr refuses them).
      auto a = base::ParseAddr(r.value);
      if (a.ok() && a->Is6() && !a->Is4In6()) out.push_back({r.name, *a, {}});
    } else if (r.type == "CNAME") {
      // A name that is an alias of itself could never resolve. The comparison ignores case because
      // DNS names do. The record carries a default address and puts the target in the last field.
      if (ValidDNSName(r.value) && !base::EqualFold(r.value, r.name)) {
        out.push_back({r.name, base::Addr(), r.value});
      }
    }
  }
  return out;
}

// Secure DNS is read before the early return, so a frame that has it but no DNS section still
// yields it. Its bootstrap addresses stay empty here; DnsdConfigFromManagedFrame fills them in.
DNSServerConfig DnsdConfigFromFrame(const agent::NetMapFrame& frame) {
  DNSServerConfig c;
  if (frame.secure_dns) {
    c.secure_dns = dnsd::SecureDNSConfig{frame.secure_dns->resolver_url,
                                         frame.secure_dns->fallback,
                                         {},
                                         frame.secure_dns->authorization};
  }
  if (!frame.dns) return c;
  const agent::NetMapDNS& dns = *frame.dns;
  c.resolvers = dns.resolvers;
  c.routes = dns.routes;
  c.private_zones = dns.private_zones;
  // Host records need a zone to be named in, and the first search domain supplies it. Without one,
  // neither this node nor its peers get records. With one, each host adds up to two, so this node
  // and three peers give at most eight.
  if (!dns.search_domains.empty()) {
    const std::string& zone = dns.search_domains.front();
    c.local_zone = zone;
    auto add = [&c](std::optional<dnsd::Record> r) {
      if (r) c.records.push_back(std::move(*r));
    };
    add(HostRecord(frame.self.hostname, frame.self.overlay_ipv4, zone));
    add(HostRecord6(frame.self.hostname, frame.self.overlay_ipv6, zone));
    for (const auto& p : frame.peers) {
      add(HostRecord(p.hostname, p.overlay_ipv4, zone));
      add(HostRecord6(p.hostname, p.overlay_ipv6, zone));
    }
  }
  // Added even when there is no search domain, since these names are used as given and never
  // joined to a zone.
  auto extra = HostRecordsFromExtra(dns.extra_records);
  c.records.insert(c.records.end(), extra.begin(), extra.end());
  return c;
}

DNSServerConfig DnsdConfigFromManagedFrame(const std::vector<std::string>& fallback,
                                           const std::vector<base::Addr>& bootstrap,
                                           const agent::NetMapFrame& frame) {
  DNSServerConfig c = DnsdConfigFromFrame(frame);
  c.fallback_resolvers = fallback;
  if (c.secure_dns) c.secure_dns->bootstrap_ips = bootstrap;
  return c;
}

// Secure DNS is tested first and wins even without a DNS section; it and the override return a
// single entry before any name is collected. Otherwise names keep the order of their first
// appearance: search domains a and b with a route for a give a, b, not a twice.
std::optional<std::vector<std::string>> MatchDomains(const agent::NetMapFrame& frame) {
  if (frame.secure_dns) return std::vector<std::string>{""};
  if (!frame.dns) return std::nullopt;
  if (frame.dns->override_local_dns) return std::vector<std::string>{""};
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& d) {
    if (seen.insert(d).second) out.push_back(d);
  };
  for (const auto& d : frame.dns->search_domains) add(d);
  for (const auto& [zone, _] : frame.dns->routes) add(zone);
  // Names the server would not serve must not reach the system resolver's configuration
  // either.
  for (const auto& r : frame.dns->extra_records) {
    if (ValidDNSName(r.name)) add(r.name);
  }
  for (int n = 64; n <= 127; ++n) add(base::Sprintf("%d.100.in-addr.arpa", n));
  // An ip6.arpa label stands for one hex digit, so these twelve labels cover a whole /48.
  add("4.b.7.4.7.6.0.e.8.4.d.f.ip6.arpa");
  return out;
}

// No value means the frame asks for no DNS at all, which WriteDNSFrame takes as the signal to
// revert. The node's own name is set only when both a hostname and a search domain exist.
std::optional<daemon::DNSSettings> DesiredDNSSettings(const agent::NetMapFrame& frame) {
  if (!frame.dns && !frame.secure_dns) return std::nullopt;
  daemon::DNSSettings s;
  s.servers = {dnsd::kServerAddr.String()};
  if (frame.dns) s.search_domains = frame.dns->search_domains;
  if (frame.dns && !frame.self.hostname.empty() && !frame.dns->search_domains.empty()) {
    s.self_name = frame.self.hostname + "." + frame.dns->search_domains.front();
  }
  s.match_domains = MatchDomains(frame);
  return s;
}

namespace {

dnsos::DNSFrame ApplierFrame(const agent::NetMapFrame& frame) {
  dnsos::DNSFrame f;
  // Passed separately because an empty search list alone cannot tell a missing DNS section from
  // one without search domains.
  f.has_dns = frame.dns.has_value();
  if (frame.dns) f.search_domains = frame.dns->search_domains;
  if (frame.secure_dns) f.secure_dnsurl = frame.secure_dns->resolver_url;
  return f;
}

void SetServerConfig(dnsd::Server& server, const DNSServerConfig& c) {
  server.SetConfig(c.records, c.resolvers, c.routes, c.local_zone, c.private_zones, c.secure_dns,
                   c.fallback_resolvers);
}

// Either pointer may be null, and each use is guarded, so one half works without the other. mu_
// keeps the multi-step sequences of Apply and Refresh from interleaving, which could pair one
// frame's server config with another's system settings.
class ServerFrameDNS final : public managed::FrameDNS {
 public:
  ServerFrameDNS(std::shared_ptr<dnsd::Server> server, std::shared_ptr<dnsos::DnsApplier> applier)
      : server_(std::move(server)), applier_(std::move(applier)) {}

  std::vector<std::string> Apply(const agent::NetMapFrame& frame) override {
    // One frame's DNS is written whole before the next one's.
    std::lock_guard<std::mutex> lk(mu_);
    WriteDNSFrame(frame);
    if (!frame.dns) return {};
    return frame.dns->search_domains;
  }

  std::optional<daemon::DNSSettings> Settings(const agent::NetMapFrame& frame) override {
    return DesiredDNSSettings(frame);
  }

  // This and the token setter below do not take mu_, so they never wait behind a frame that is
  // being written.
  void ResetSecureDNSConnections() override {
    if (server_) server_->ResetSecureDNSConnections();
  }

  void SetSecureDNSAuthorization(const std::string& token) override {
    if (server_) server_->SetSecureDNSAuthorization(token);
  }

  // Without an applier this only marks secure DNS as being checked. With one, the order matters:
  // the snapshot is taken after the applier's refresh, and the server gets the result before the
  // system settings are reapplied. A failed reapply is logged and the server keeps its new config.
  void Refresh(const agent::NetMapFrame& frame) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (server_) server_->MarkSecureDNSChecking();
    if (!applier_) return;
    applier_->Refresh(ApplierFrame(frame));
    if (server_) {
      auto [fallback, bootstrap] = applier_->ResolverSnapshot();
      SetServerConfig(*server_, DnsdConfigFromManagedFrame(fallback, bootstrap, frame));
    }
    if (base::Error err = applier_->Reapply()) {
      log::Warn("sysdns.reapply_failed", {{"trigger", "network_change"}, {"err", err}});
    }
  }

 private:
  // Call with mu_ held. A frame that wants no DNS replaces the server's config with an empty one
  // before the system settings are reverted.
  void WriteDNSFrame(const agent::NetMapFrame& frame) {
    if (!DesiredDNSSettings(frame)) {
      if (server_) SetServerConfig(*server_, DNSServerConfig{});
      if (applier_) {
        if (base::Error err = applier_->Revert()) log::Warn("sysdns.revert_failed", {{"err", err}});
      }
      return;
    }
    std::vector<std::string> fallback;
    std::vector<base::Addr> bootstrap;
    if (applier_) {
      const dnsos::DNSFrame f = ApplierFrame(frame);
      // Prepare comes before the snapshot, so the resolvers read are those that follow it. Without
      // an applier both lists stay empty and the server is configured with no fallback.
      applier_->Prepare(f);
      std::tie(fallback, bootstrap) = applier_->ResolverSnapshot();
    }
    if (server_) SetServerConfig(*server_, DnsdConfigFromManagedFrame(fallback, bootstrap, frame));
    // The server answers in process, so it is always bound here.
    if (applier_) applier_->Apply(ApplierFrame(frame));
  }

  const std::shared_ptr<dnsd::Server> server_;
  const std::shared_ptr<dnsos::DnsApplier> applier_;
  std::mutex mu_;
};

}  // namespace

std::shared_ptr<managed::FrameDNS> NewFrameDNS(std::shared_ptr<dnsd::Server> server,
                                               std::shared_ptr<dnsos::DnsApplier> applier) {
  return std::make_shared<ServerFrameDNS>(std::move(server), std::move(applier));
}

}  // namespace corvane::runtime

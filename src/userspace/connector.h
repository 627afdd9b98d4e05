#pragma once
// The dialer behind the local proxies: it resolves a destination, sorts its addresses into
// those the tunnel captures and those it does not, and dials them through the user-space
// stack, through the system's routes into the tunnel interface, or directly on the host
// network when proxy-direct allows it.
//
//   auto resolver = userspace::NewResolver(answer, dnsos::ProcessResolveFunc());
//   auto connector = userspace::NewConnector(resolver, std::chrono::seconds(15));
//   connector->SetTunnelRoutes([&] { return engine.TunnelPrefixes(); });
//   connector->SetStack(stack);
//   auto c = connector->Dial(ctx, "tcp", "db.corp.example", 5432);

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/netip.h"
#include "base/sync.h"
#include "base/timer.h"
#include "userspace/conn.h"
#include "userspace/hostnet.h"
#include "userspace/stack.h"

namespace corvane::userspace {

// The destination is outside the overlay and proxy-direct is off.
extern const base::Error ErrOutsideNetwork;
// A captured destination while no tunnel path exists.
extern const base::Error ErrTunnelNotConnected;
// The name has no address.
extern const base::Error ErrNoAddressForHost;

// The proxies' dialer: network ("tcp"), a host name or address literal, and a port.
using Dialer = std::function<base::Result<std::shared_ptr<Conn>>(
    const base::Context& ctx, std::string_view network, std::string_view host, std::uint16_t port)>;

// Answers one raw DNS query with the raw reply, or nullopt for no reply (the daemon's DNS
// server in process).
using Answer = std::function<std::optional<std::vector<std::uint8_t>>(
    const base::Context& ctx, std::span<const std::uint8_t> query)>;

// The host resolver: addresses for a name, or an error.
using HostResolveFunc = std::function<base::Result<std::vector<base::Addr>>(
    const base::Context& ctx, std::string_view host)>;

class Resolver {
 public:
  // Either function may be empty.
  Resolver(Answer answer, HostResolveFunc host);

  // Replaces the search domains: each lower-cased, stripped of leading and trailing dots,
  // empty ones dropped.
  void SetSearchDomains(const std::vector<std::string>& domains);
  std::vector<std::string> SearchDomains() const;

  // An IP literal (brackets and a zone allowed) as it is; else the overlay's DNS with the
  // search domains, then (when that failed other than for a missing name) the host resolver.
  base::Result<std::vector<base::Addr>> Resolve(const base::Context& ctx,
                                                std::string_view host) const;

  // The names tried for a lower-cased name, in order.
  std::vector<std::string> Candidates(std::string_view name) const;
  // A and then AAAA for one candidate through the answer function.
  base::Result<std::vector<base::Addr>> Lookup(const base::Context& ctx,
                                               std::string_view candidate) const;

 private:
  base::Result<std::vector<base::Addr>> resolve_host(const base::Context& ctx,
                                                     std::string_view name) const;

  Answer answer_;
  HostResolveFunc host_;
  mutable std::shared_mutex mu_;
  std::vector<std::string> search_;
};

std::shared_ptr<Resolver> NewResolver(Answer answer, HostResolveFunc host);

// A recursive query for name (without its final dot) and type: a random id, only the
// recursion-desired flag, no EDNS.
base::Result<std::vector<std::uint8_t>> BuildQuery(std::string_view name, std::uint16_t type);
// The addresses of the asked type in the answer section, in order, and the reply code.
struct ParsedAddrs {
  int rcode = 0;
  std::vector<base::Addr> addrs;
};
base::Result<ParsedAddrs> ParseAddrs(std::span<const std::uint8_t> reply, std::uint16_t type);

// One snapshot of the prefixes a dial decides by.
struct RouteTable {
  std::vector<base::Prefix> tunnel;
  std::vector<base::Prefix> bypass;
  // No bypass prefix holds a and some tunnel prefix does.
  bool Captures(base::Addr a) const;
};

class Connector : public std::enable_shared_from_this<Connector> {
 public:
  using TunnelRoutes = std::function<std::vector<base::Prefix>()>;

  Connector(std::shared_ptr<Resolver> resolver, HostDialer host, base::Duration timeout);

  void SetStack(std::shared_ptr<Stack> stack);
  void SetTunnelRoutes(TunnelRoutes routes);
  void SetDirect(bool on) { direct_.store(on); }
  void SetKernelRouted(bool on) { kernel_.store(on); }
  // Whether the list differs from the one before.
  bool SetBypassRoutes(const std::vector<base::Prefix>& prefixes);

  bool Captures(base::Addr a) const;
  // Resolves host and tries its captured addresses, then (with proxy-direct) the others.
  base::Result<std::shared_ptr<Conn>> Dial(const base::Context& ctx, std::string_view network,
                                           std::string_view host, std::uint16_t port) const;
  // One address: through the tunnel when captured, else directly; proxy-direct plays no part.
  base::Result<std::shared_ptr<Conn>> DialAddr(const base::Context& ctx, std::string_view network,
                                               base::Addr addr, std::uint16_t port) const;
  // The DNS server's upstream dialer: an address:port goes through DialAddr, anything else
  // straight to the host dialer.
  base::Result<std::shared_ptr<Conn>> DialUpstream(const base::Context& ctx,
                                                   std::string_view network,
                                                   std::string_view address) const;

  // Dial as a Dialer value (keeps the connector alive).
  Dialer AsDialer() const;

  const std::shared_ptr<Resolver>& resolver() const { return resolver_; }

 private:
  RouteTable snapshot() const;
  base::Result<std::shared_ptr<Conn>> DialOne(const base::Context& ctx, std::string_view network,
                                              base::Addr addr, std::uint16_t port,
                                              bool captured) const;

  std::shared_ptr<Resolver> resolver_;
  HostDialer host_;
  base::AtomicSharedPtr<Stack> stack_;
  base::AtomicSharedPtr<const TunnelRoutes> tunnel_;
  std::atomic<bool> direct_{false};
  std::atomic<bool> kernel_{false};
  mutable std::shared_mutex mu_;
  std::vector<base::Prefix> bypass_;
  const base::Duration timeout_;
};

// host is the system dialer (DialHost) when empty.
std::shared_ptr<Connector> NewConnector(std::shared_ptr<Resolver> resolver, base::Duration timeout,
                                        HostDialer host = nullptr);

}  // namespace corvane::userspace

#pragma once
// Public endpoint discovery with STUN (RFC 5389 binding requests, IPv4 only, no attributes):
// the address and port under which STUN servers see this device.
//
//   auto ep = nat::DiscoverViaPortRace(ctx, servers, 41641);       // a socket of its own
//   auto ep = nat::DiscoverOver(ctx, servers, [&](auto& c, auto req, auto server) {
//     return sink->STUNExchange(c, req, server);                  // somebody else's socket
//   });
//   auto w = nat::NewWatcher([&] { return Servers(); }, std::chrono::seconds(60));
//   w.Seed(*ep);
//   w.Run(ctx, [](base::AddrPort now) { ... });                    // until ctx ends
//
// A server is "host:port" (an IPv6 literal in brackets, which is then refused: IPv4 only).
// Lists are used without empty strings and repeats, in their order. Names are looked up
// through the process resolver, never the C library's.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/netip.h"
#include "base/timer.h"

namespace corvane::nat {

// The built-in public STUN servers.
const std::vector<std::string>& DefaultSTUNServers();

// The STUN servers asked after the network map's own (if any): the comma-separated list in
// CORVANE_STUN_SERVERS when that is set (empty: none, so a device on a closed network, or a
// test, never asks outside), otherwise DefaultSTUNServers().
std::vector<std::string> BuiltInSTUNServers();

// Sends one STUN request over a socket the caller owns to server and returns the one datagram
// that answers it; ctx bounds the wait. A deadline expiry must be reported as ctx's own error
// (base::ErrDeadlineExceeded), which makes the caller send again with a longer wait.
using Exchange = std::function<base::Result<std::vector<std::uint8_t>>(
    const base::Context& ctx, std::span<const std::uint8_t> request, base::AddrPort server)>;

// Asks every server at once through exchange; the first mapping wins. Each server is asked
// again after 500 ms, 1 s, 2 s, ... until ctx ends. Errors: "no stun servers provided", or
// "stun over shared socket: ..." with one "server: cause" line per server.
base::Result<base::AddrPort> DiscoverOver(const base::Context& ctx,
                                          const std::vector<std::string>& servers,
                                          const Exchange& exchange);

// Asks every server at once from one UDP socket bound to 0.0.0.0:local_port (0: any port),
// marked as the daemon's own; the first good answer wins. Without a deadline on ctx the
// socket waits 5 s. Errors: "no stun servers provided", ctx's error when it has already
// ended, "bind udp port N: ...", or "stun race: no valid response: ..." listing each failure.
base::Result<base::AddrPort> DiscoverViaPortRace(const base::Context& ctx,
                                                 const std::vector<std::string>& servers,
                                                 std::uint16_t local_port);

// Probes the public endpoint every interval from a fresh socket and reports a changed address
// (a change of the port alone is none). Seed before Run; after that only Run touches it.
class Watcher {
 public:
  Watcher(std::function<std::vector<std::string>()> stun_servers_fn, base::Duration interval);

  // Records a known public endpoint; its port is dropped.
  void Seed(base::AddrPort ep);
  // Probes until ctx ends, the first time one interval after the start. A failed probe is
  // logged at debug level ("nat_watcher.probe_failed"); the first success of an unseeded
  // watcher only seeds it ("nat_watcher.endpoint.discovered"); after that on_change is called
  // on this thread with every new address and its port.
  void Run(const base::Context& ctx, const std::function<void(base::AddrPort)>& on_change);

 private:
  std::function<std::vector<std::string>()> stun_servers_fn_;
  base::Duration interval_;
  bool seeded_ = false;
  base::Addr last_addr_;
};

Watcher NewWatcher(std::function<std::vector<std::string>()> stun_servers_fn,
                   base::Duration interval);

}  // namespace corvane::nat

#pragma once
// The daemon's host-name resolver. It sends DNS queries itself (ldns messages over its own
// sockets) instead of asking the C library, and reaches DNS servers only through the
// physical-resolver dialer (physical.h), so lookups neither wait for the overlay nor leak into
// it. C++ has no process-wide resolver hook: every component that resolves host names (the
// control-plane client, the relay dialer, the proxies) takes a ResolveFunc and is given
// ProcessResolveFunc(); nothing in the daemon calls getaddrinfo.
//
//   dnsos::InstallProcessResolver();                       // once, at the start of main
//   auto addrs = dnsos::ProcessResolver().Lookup(ctx, "cp.example.net");
//   client.SetResolver(dnsos::ProcessResolveFunc());

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/netip.h"

namespace corvane::dnsos {

// A host name lookup: the addresses, IPv4 first, or an error.
using ResolveFunc = std::function<base::Result<std::vector<base::Addr>>(const base::Context&,
                                                                        std::string_view host)>;

// The name does not exist (or has no address) according to the servers.
inline const base::Error ErrNoSuchHost = base::Error::New("no such host");
// No server answered in time.
inline const base::Error ErrLookupTimeout = base::Error::New("i/o timeout");

// How long one query waits for one server before the next server is asked, and how many
// rounds over the servers a lookup makes. A deadline on the context shortens the waits so
// that every server still gets its turn.
inline constexpr std::chrono::milliseconds kServerTimeout{2000};
inline constexpr int kAttempts = 2;

struct ResolverPaths {
  std::string resolv_conf = "/etc/resolv.conf";
  std::string resolved_upstream_conf = "/run/systemd/resolve/resolv.conf";
  std::string hosts = "/etc/hosts";
};

class Resolver {
 public:
  explicit Resolver(ResolverPaths paths = {});
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // An IP literal is returned as it is; then /etc/hosts; then DNS for A and AAAA through the
  // physical-resolver dialer, with the system's search domains for relative names. One of the
  // two address types failing is tolerated when the other gives addresses. The result has
  // IPv4 addresses before IPv6 ones, without repeats.
  base::Result<std::vector<base::Addr>> Lookup(const base::Context& ctx,
                                               std::string_view host) const;
  ResolveFunc Func() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The process's resolver: what every host-name lookup of the daemon uses.
Resolver& ProcessResolver();
// Makes the process resolver ready (the entry's second step); later calls do nothing.
void InstallProcessResolver();
// ProcessResolver().Lookup as a function for components that take a resolver.
ResolveFunc ProcessResolveFunc();

// Resolves host through the given resolvers only (IP addresses or host:port targets), in list
// order, skipping one that stays silent: both address types must succeed. No search domains,
// no hosts file. Errors: "dnsos: no physical resolver for bootstrap" when no resolver is
// usable, "dnsos: no usable bootstrap address" when the answer holds none, else the lookup's.
base::Result<std::vector<base::Addr>> ResolveHostname(const base::Context& ctx,
                                                      std::string_view host,
                                                      const std::vector<std::string>& resolvers);

}  // namespace corvane::dnsos

#pragma once
// Proxy choice for the control-plane transport: the standard environment variables, and a
// reachability check so that a dead proxy never fails a request. A proxy that does not accept
// a TCP connection within 2 s is skipped (requests go direct) for the next 30 s.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/transport.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timer.h"

namespace corvane::agent {

// The proxy variables: HTTP_PROXY, HTTPS_PROXY and NO_PROXY, each falling back to its
// lower-case form. HTTP_PROXY is ignored under CGI (REQUEST_METHOD set), as it could come
// from a request header there.
struct ProxySettings {
  std::string http_proxy;
  std::string https_proxy;
  std::string no_proxy;

  static ProxySettings FromEnvironment();

  // The proxy for a request URL: nullopt for a direct connection (no proxy configured for the
  // scheme, "localhost" or a loopback address, or a NO_PROXY match). A proxy setting that
  // does not parse is an error. Settings without a scheme are taken as http://.
  //
  // NO_PROXY: "*" matches every host; otherwise a comma-separated list of host names (also
  // matching their subdomains), ".domain" (subdomains only), IP addresses and CIDR prefixes,
  // each optionally with ":port".
  base::Result<std::optional<ProxyURL>> ProxyFor(std::string_view url) const;
};

// "host:port" of a proxy (IPv6 in brackets); without a port, 443 for https, 1080 for socks5
// and socks5h, else 80.
std::string ProxyAddr(const ProxyURL& proxy);

// Opens and at once closes a TCP connection to host:port.
using DialFunc = std::function<base::Error(const base::Context& ctx, const std::string& host,
                                           std::uint16_t port)>;

// The proxy function for a transport: settings from the environment as they are now, a
// verdict cache of 30 s.
ProxyFunc ProxyOrDirect(DialFunc dial);

struct ProxyCheckOptions {
  base::Duration cache_lifetime = std::chrono::seconds(30);
  base::Duration probe_timeout = std::chrono::seconds(2);
  base::Clock* clock = nullptr;  // null: the real clock
};

// For every request: the configured proxy when it accepted a TCP connection within the
// probe timeout at its last check (checked again once the verdict is older than the cache
// lifetime), else a direct connection. Logs "agent.proxy.unreachable" when a proxy is first
// found dead and "agent.proxy.reachable" when a dead one answers again.
ProxyFunc ProxyOrDirectWith(ProxySettings settings, DialFunc dial, ProxyCheckOptions options = {});

}  // namespace corvane::agent

#pragma once
// The local HTTP and SOCKS5 proxies: applications on this host (or, when allowed, on the
// network) reach the overlay, and with proxy-direct outside destinations, through them. Every
// outbound connection is made by the Dialer (the connector's Dial).
//
//   auto fd = userspace::ListenProxy("127.0.0.1:8080");
//   auto proxy = userspace::NewHTTPProxy(*runtime, connector->AsDialer(), auth);
//   base::Error err = proxy->Serve(ctx, *fd);   // until ctx ends
//
// Both run as coroutines on the daemon's event loop: one per client connection, one per
// direction of a relayed tunnel; no thread per connection or per direction. Only a dial (the
// resolver and the connector block) runs on a thread of its own, for as long as it takes, and
// at most a few at once (later ones wait their turn). Tunnels between two kernel sockets are
// spliced, so their bytes never pass through this process.
// The HTTP proxy forwards http and https URLs in absolute form (https over TLS checked
// against the system's roots) through a pool of at most 64 idle upstream connections.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/netip.h"
#include "userspace/connector.h"
#include "userspace/proxy_auth.h"

namespace corvane::base {
class Runtime;
}  // namespace corvane::base

namespace corvane::userspace {

// Opens a listening TCP socket on a proxy address as configured: "host:port" with an IP
// literal, "localhost" (127.0.0.1) or nothing (every address) as host. The descriptor is the
// caller's, until handed to Serve.
base::Result<int> ListenProxy(std::string_view address);

// The address a listening descriptor is bound to.
base::AddrPort ListenerAddr(int fd);

class HTTPProxy {
 public:
  virtual ~HTTPProxy() = default;
  // Serves the listening socket (taken over) until ctx ends, then closes it at once, closes
  // idle client connections and waits up to 2 s for requests in progress; tunnels already
  // made by CONNECT run on. No error when stopped through ctx.
  virtual base::Error Serve(const base::Context& ctx, int listener) = 0;
};

// The proxies run on rt's loop, which must outlive them and their tunnels.
std::shared_ptr<HTTPProxy> NewHTTPProxy(base::Runtime& rt, Dialer dial,
                                        std::optional<ProxyAuth> auth);

class SOCKS5Proxy {
 public:
  virtual ~SOCKS5Proxy() = default;
  // Serves the listening socket (taken over) until ctx ends, which closes it; connections
  // already accepted run on. No error when stopped through ctx, else the accept error.
  virtual base::Error Serve(const base::Context& ctx, int listener) = 0;
};

std::shared_ptr<SOCKS5Proxy> NewSOCKS5Proxy(base::Runtime& rt, Dialer dial,
                                            std::optional<ProxyAuth> auth);

// Splits "host:port" (an IPv6 host in brackets); without a port, the brackets are stripped
// and default_port applies. Errors: "invalid port %q", "missing host".
base::Result<std::pair<std::string, std::uint16_t>> SplitHostPort(std::string_view text,
                                                                  std::uint16_t default_port);

}  // namespace corvane::userspace

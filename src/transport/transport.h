#pragma once
// The HTTP/1.1 client transport of the control-plane client and the daemon's services: HTTPS with
// OpenSSL (the system's trusted roots plus an optional extra CA file), plain HTTP for development,
// a pool of keep-alive connections, redirects, and proxies (HTTP CONNECT and SOCKS5). Its
// connections live on a strand of the daemon's event loop. Coroutines use the awaitable API
// (transport_async.h); the calls here block the calling thread until done or until its context
// ends, for one-shot command-line modes and callers on threads of their own, and fail on a thread
// of the loop.
//
//   transport::Transport t(*runtime, {.ca_file = "/tmp/test-ca.pem"});
//   auto resp = co_await transport::RoundTripAsync(t, ctx, {.method = "GET", .url = url});
//   if (!resp) co_return resp.error();
//   auto body = co_await transport::ReadAllAsync(*resp, ctx, 64 << 10);
//
// OpenSSL's own SSL_CERT_FILE and SSL_CERT_DIR variables replace the system's roots as usual.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/netip.h"
#include "base/timer.h"
#include "httpio/limits.h"

namespace corvane::base {
class Runtime;
}  // namespace corvane::base

namespace corvane::transport {

struct TransportAccess;

// Name resolution for the transport: the addresses of host, in the order to try them.
// Called on a thread of its own for the lookup (never on the event loop); it may block, and
// should return soon after ctx ends. Replaceable so that the daemon's own resolver can serve
// the control plane's name; the default is SystemResolver().
using ResolveFunc = std::function<base::Result<std::vector<base::Addr>>(const base::Context& ctx,
                                                                        std::string_view host)>;

// The daemon's process resolver (physical resolvers, /etc/hosts included); nothing in the
// daemon uses the C library's resolver.
ResolveFunc SystemResolver();

// A proxy as configured: scheme "http", "https", "socks5" or "socks5h". Port 0 means the
// scheme's default (see ProxyAddr in proxy.h).
struct ProxyURL {
  std::string scheme;
  std::string host;  // without brackets
  std::uint16_t port = 0;
  bool has_userinfo = false;
  std::string username{};
  std::string password{};

  // "scheme://host:port" without credentials, for logs and errors.
  std::string String() const;
};

// Chooses the proxy for a request URL: nullopt for a direct connection. An error fails the
// request. Called on a thread of its own (it may probe the proxy).
using ProxyFunc = std::function<base::Result<std::optional<ProxyURL>>(const base::Context& ctx,
                                                                      std::string_view url)>;

struct TransportOptions {
  ResolveFunc resolve{};      // empty: SystemResolver()
  std::string ca_file{};      // PEM roots trusted beside the system's
  bool ca_file_only = false;  // trust ca_file's roots alone, not the system's
  ProxyFunc proxy{};          // empty: always direct
  // Called with every socket before it connects (the daemon marks its sockets so that the
  // tunnel's routes never carry them); an error fails that dial.
  std::function<base::Error(std::string_view network, std::string_view address, int fd)> control{};
  base::Duration connect_timeout = std::chrono::seconds(30);
  base::Duration tls_handshake_timeout = std::chrono::seconds(10);
  base::Duration keepalive = std::chrono::seconds(30);
  base::Duration idle_timeout = std::chrono::seconds(90);
  std::size_t max_idle_per_host = 4;
  int max_redirects = 10;  // negative: redirects are not followed, the 3xx reply is the reply
};

struct HttpRequest {
  std::string method;
  std::string url;  // absolute http:// or https:// URL
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// What a reply may hold unread at most: its head, a chunk-size line, a trailer.
httpio::Limits ReplyReadLimits();

// Headers that carry credentials: never sent to a host other than the request's own on a
// redirect.
bool IsCredentialHeader(std::string_view name);

// A reply whose head has arrived; the body is read on demand. Move-only. Reading the body
// to its end returns the connection to the pool; Close (or destruction) before that closes it.
class HttpResponse {
 public:
  HttpResponse();
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  int status() const;
  // The first header of that name (any letter case); empty when absent.
  std::string_view Header(std::string_view name) const;
  // The URL that answered, after redirects.
  const std::string& Url() const;

  // Reads body bytes into buf: how many, 0 at the end of the body.
  base::Result<std::size_t> Read(const base::Context& ctx, char* buf, std::size_t n);
  // Reads the body, but never more than limit bytes; *truncated tells whether more followed.
  base::Result<std::string> ReadAll(const base::Context& ctx, std::size_t limit,
                                    bool* truncated = nullptr);
  void Close();

  struct State;

 private:
  friend class Transport;
  friend struct TransportAccess;
  std::unique_ptr<State> s_;
};

class Transport {
 public:
  // rt runs the transport's connections; it must outlive the transport.
  explicit Transport(base::Runtime& rt, TransportOptions options = {});
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends req and follows up to max_redirects redirects (301, 302 and 303 continue as GET
  // without a body; 307 and 308 keep method and body). Credential headers go only to the
  // scheme, host and port of req.url. Errors read like `Get "URL": cause`.
  base::Result<HttpResponse> RoundTrip(const base::Context& ctx, HttpRequest req);

  // Opens a TCP connection to host:port (resolved with the transport's resolver, within the
  // connect timeout) and closes it again.
  base::Error Dial(const base::Context& ctx, const std::string& host, std::uint16_t port);

  struct Impl;

 private:
  friend struct TransportAccess;
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::transport

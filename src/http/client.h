#pragma once
// The client side: a transport that sends requests to one kind of upstream over TLS and keeps
// a pool of connections to it, HTTP/2 ones shared by many requests at once and idle HTTP/1.1
// ones reused one request at a time.
//
//   http::Transport t({.dial = dial, .roots = pool, .server_name = "api.internal"});
//   auto res = co_await t.RoundTrip(req);   // req.host is the address dialled
//   if (res) { ... co_await res->body->Read(buf) ... }
//
// The request's body is read by the transport while the response comes in; a failure reading
// it fails the request. Callers may run on any executor; the pool is shared between them.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/timer.h"
#include "http/message.h"
#include "http/tls.h"

namespace corvane::userspace {
class Conn;
}  // namespace corvane::userspace

namespace corvane::http {

struct TransportOptions {
  // Opens a connection ("tcp", "address:port"). It may block: it runs on a thread of its own.
  std::function<base::Result<std::shared_ptr<userspace::Conn>>(
      const base::Context& ctx, std::string_view network, std::string_view address)>
      dial;
  // The only authorities trusted; required unless insecureSkipVerify or plaintext.
  std::shared_ptr<CertPool> roots;
  // Sent as SNI and checked against the server's certificate, whatever address is dialled. An
  // IP address is checked against the certificate's IP names and not sent.
  std::string server_name;
  // When set, every connection goes to this "address:port"; the request's host is then only
  // its Host field (or :authority).
  std::string address;
  // The server's certificate is not checked at all.
  bool insecure_skip_verify = false;
  // Plain HTTP/1.1 over TCP, no TLS.
  bool plaintext = false;
  bool try_http2 = true;
  base::Duration handshake_timeout = std::chrono::seconds(15);
  base::Duration idle_timeout = std::chrono::seconds(90);
  // A request that asks for 100 Continue holds its body back this long for the server's
  // answer to its head, over HTTP/1.1 and HTTP/2 alike: a 100 sends it, a final answer first
  // keeps it back. Zero sends the body at once.
  base::Duration expect_continue_timeout{};
  std::size_t max_idle_conns = 8;
  std::size_t max_response_header_bytes = 1 << 20;
};

class Transport {
 public:
  explicit Transport(TransportOptions opts);
  // Closes idle connections; requests still running keep theirs until they end.
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends r to r.host. The path and query go out as r.rawPath and r.rawQuery; Content-Length
  // and Transfer-Encoding come from r.contentLength, never from r.header. The response's body
  // must be read to its end or closed.
  Task<base::Result<Response>> RoundTrip(Request& r);
  void CloseIdleConnections();

  // Connections open now (for tests): idle HTTP/1.1 ones and HTTP/2 ones.
  std::size_t IdleHTTP1() const;
  std::size_t OpenHTTP2() const;

  struct Impl;  // inside the library only

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::http

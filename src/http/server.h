#pragma once
// An HTTP server for TLS connections handed to it: HTTP/2 when the client agrees to "h2"
// through ALPN, HTTP/1.1 otherwise. Each connection runs on one strand: the reader, the
// writer and every request handler of the connection (several at once under HTTP/2).
//
//   http::Server srv(handler, cert, {"h2", "http/1.1"}, opts);
//   co_await srv.Serve(listener);   // until the listener fails; waits for its connections
//
// Time limits: the request head (an HTTP/2 header block) must arrive within
// read_header_timeout; a connection with no request in progress is closed after idle_timeout;
// body reads stop at the deadline a handler sets through ResponseWriter::SetReadDeadline. An
// HTTP/2 client that takes none of a response waiting for it for write_stall_timeout loses the
// stream (the handler's writes fail), and the connection when its socket took nothing for that
// long. Nothing limits how long a handler runs.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/netip.h"
#include "base/timer.h"
#include "http/message.h"
#include "http/tls.h"

namespace corvane::userspace {
class Conn;
}  // namespace corvane::userspace

namespace corvane::http {

// A connection that wants to know the bytes that pass it, TLS records included (the server
// counts them where it drives the connection's socket itself).
class ByteCounter {
 public:
  virtual ~ByteCounter() = default;
  virtual void CountIn(std::int64_t n) = 0;
  virtual void CountOut(std::int64_t n) = 0;
};

struct ServerOptions {
  base::Duration handshake_timeout = std::chrono::seconds(30);
  base::Duration read_header_timeout = std::chrono::seconds(30);
  base::Duration idle_timeout = std::chrono::seconds(90);
  base::Duration write_stall_timeout = std::chrono::seconds(60);
  std::uint32_t max_concurrent_streams = 100;
  std::size_t max_header_bytes = 1 << 20;
  // HTTP/2 handlers of one connection that may wait at once for the client to take their
  // output (each may hold an upstream meanwhile); another one that would wait has its stream
  // reset instead.
  std::size_t max_waiting_writers = 16;
  // Header fields of a request: more get 431 (each field costs every later step that edits
  // the header).
  std::size_t max_header_fields = 1000;
};

// Yields connections to a server. Accept and Close may run on different tasks.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual Task<base::Result<std::shared_ptr<userspace::Conn>>> Accept() = 0;
  virtual base::Error Close() = 0;
  virtual base::AddrPort Addr() const = 0;
};

class Server {
 public:
  Server(Handler& handler, ServerCertificate cert, std::vector<std::string> alpn,
         ServerOptions opts = {});
  // Each handshake's certificate comes from choose, by the server name the client sent.
  Server(Handler& handler, CertificateFunc choose, std::vector<std::string> alpn,
         ServerOptions opts = {});
  ~Server();

  // Accepts until the listener fails; each connection is served on the strand this runs on.
  // Returns the listener's error once every connection it accepted has ended.
  Task<base::Error> Serve(Listener& listener);
  // Serves one connection: the TLS handshake, then requests until it ends.
  Task<void> ServeConn(std::shared_ptr<userspace::Conn> conn);

  struct Impl;  // inside the library only

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::http

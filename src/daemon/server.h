#pragma once
// The local API's HTTP/1.1 server on the daemon's Unix stream socket. It runs on the daemon's
// event loop: every connection is a task of a bounded task group, and a connection beyond
// the limit is closed at once (and logged). Each connection's peer is read with SO_PEERCRED
// when it is accepted.
//
//   auto srv = Server::Listen(path, rt.Io(), mux);      // folder 0700, socket 0600
//   if (!srv.ok()) ...;
//   (*srv)->Start(ctx);
//   ...
//   (*srv)->Shutdown();   // ends the event streams, lets requests finish, then stops
//
// Limits: headers 16 KiB read within 5 s of the connection's start (or, on a kept-alive
// connection, of the next request's first byte), the whole request within 10 s, 120 s idle
// between requests, no write limit (event streams stay open as long as the client reads).

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/timer.h"
#include "daemon/api.h"

namespace boost::asio {
class io_context;
}

namespace corvane::daemon {

struct ServerOptions {
  base::Duration read_timeout = std::chrono::seconds(10);
  base::Duration read_header_timeout = std::chrono::seconds(5);
  base::Duration idle_timeout = std::chrono::seconds(120);
  // The event stream's keep-alive.
  base::Duration ping_interval = std::chrono::seconds(15);
  // How long Shutdown lets requests in progress finish.
  base::Duration shutdown_timeout = std::chrono::seconds(5);
  std::size_t max_connections = 1024;
};

class Server {
 public:
  // Creates the socket's folder (0700, parents too) and binds the socket so that it is 0600
  // from the moment it exists; a stale socket at path is replaced, anything else at path is
  // an error.
  static base::Result<std::unique_ptr<Server>> Listen(const std::string& path,
                                                      boost::asio::io_context& io,
                                                      std::shared_ptr<ServeMux> mux,
                                                      ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts accepting. Connections and requests end when ctx ends.
  base::Error Start(const base::Context& ctx);

  // Stops accepting, closes the broadcaster (ending every event stream), closes idle
  // connections, and gives requests in progress the shutdown timeout before cancelling them.
  // False when it had to cancel. Blocks: call it from outside the event loop.
  bool Shutdown();
  // The same with grace's end in place of the shutdown timeout: a caller whose other steps of
  // shutdown share one deadline with the drain.
  bool Shutdown(const base::Context& grace);

  const std::string& Path() const;
  // Connections open now.
  std::size_t Connections() const;

  // The implementation's state, shared with its connections.
  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::daemon

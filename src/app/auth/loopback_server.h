#pragma once
// The one-shot HTTP listener on 127.0.0.1 that receives the browser's redirect at the end of a
// browser sign-in. It serves exactly one GET of "/callback": the browser goes on to the
// sign-in service's completion page, and the redirect's query parameters reach the sign-in
// client on the main thread. It closes after that redirect, on Stop, or after its idle limit.
// Everything runs on the application's loop; no call blocks it.
//
//   auto server = LoopbackCallbackServer::Create(env.executor, *env.clocks.monotonic, log, {
//       .completion_url = ..., .on_timeout = ..., .on_params = ...});
//   auto port = server->Start();  // std::uint16_t, or the error

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/auth/auth_error.h"
#include "app/clock.h"
#include "app/log.h"
#include "base/error.h"

namespace corvane::app::auth {

class LoopbackCallbackServer {
 public:
  using Params = std::map<std::string, std::string>;
  // A request is read in one receive of at most this many bytes; only they are examined.
  static constexpr std::size_t kMaxRequestBytes = 8192;
  // A connection that sends nothing for this long is closed without an answer.
  static constexpr Duration kReadTimeout = std::chrono::seconds(30);

  struct Options {
    std::string completion_url;  // where the browser is sent after the callback
    Duration idle_timeout = std::chrono::seconds(300);
    std::function<void()> on_timeout;       // on the loop, once, when the idle limit passes
    std::function<void(Params)> on_params;  // on the loop, once, with the callback's query
    // Puts the bound acceptor into listening; a seam for tests of a listener that fails.
    std::function<boost::system::error_code(boost::asio::ip::tcp::acceptor&)> listen;
  };

  static std::unique_ptr<LoopbackCallbackServer> Create(boost::asio::any_io_executor executor,
                                                        Clock& monotonic, Logger log,
                                                        Options options);
  ~LoopbackCallbackServer();
  LoopbackCallbackServer(const LoopbackCallbackServer&) = delete;
  LoopbackCallbackServer& operator=(const LoopbackCallbackServer&) = delete;

  // Listens on 127.0.0.1 on a port the system picks and arms the idle timer. A socket that
  // cannot be created gives the system's error; one that cannot bind or listen (whatever port
  // it reports) gives AuthError kLoopbackListenFailed and leaves nothing open. A server is
  // started at most once.
  std::variant<std::uint16_t, AuthError, base::Error> Start();
  // Closes the listener and stops the idle timer; any number of times. Connections already
  // accepted finish their own answer.
  void Stop();

  // The target of a request's first line when it is a GET: the line is split at spaces, runs
  // of them counting as one; none for anything else.
  static std::optional<std::string> RequestTarget(std::string_view request);
  // The query items of a target that parses as the path of an http URL: percent-decoded, the
  // last of a name wins, items without "=" skipped; empty when it does not parse.
  static Params QueryParams(std::string_view target);
  // base with an "error" query item of the parameters' error kept to [A-Za-z0-9_]; base
  // unchanged when that leaves nothing or base is not a URL.
  static std::string CompletionLocation(std::string_view base, const Params& params);

 private:
  struct Core;
  explicit LoopbackCallbackServer(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

}  // namespace corvane::app::auth

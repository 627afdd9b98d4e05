#pragma once
// The application's transport to the daemon's local API: HTTP/1.1 over the daemon's Unix
// socket, one connection per request, the answer read until the server closes. Runs as
// coroutines on the main loop's io_context; deadlines run on an injectable clock.
//
//   UnixSocketClient client(path);
//   std::string body = co_await client.Request("GET", "/v1/state", {}, std::nullopt);

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/clock.h"
#include "app/daemon/event_stream.h"
#include "app/daemon/http_reply.h"

namespace corvane::app::daemon {

// An answer larger than this fails as a bad server response rather than growing without end.
inline constexpr std::size_t kMaxAnswerBytes = 16u << 20;

// One open event stream: its own connection, read as the consumer asks for events. Events
// that arrive together are queued until taken. Destroying it or Close() drops the connection.
class EventStreamConnection {
 public:
  EventStreamConnection(EventStreamConnection&&) noexcept;
  EventStreamConnection& operator=(EventStreamConnection&&) noexcept;
  ~EventStreamConnection();

  // The next event; nothing once the daemon has closed the stream. Throws TransportError on a
  // read failure, a malformed chunked body, or after Close().
  boost::asio::awaitable<std::optional<SSEEvent>> Next();
  // Cancels the connection; a pending Next() fails.
  void Close();

 private:
  friend class UnixSocketClient;
  struct State;
  explicit EventStreamConnection(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

class UnixSocketClient {
 public:
  explicit UnixSocketClient(std::string socket_path, Clock& clock = MonotonicClock(),
                            Duration connect_timeout = std::chrono::seconds(3),
                            Duration request_timeout = std::chrono::seconds(10));

  const std::string& SocketPath() const { return socket_path_; }

  // Body of a 2xx answer (possibly empty). Throws TransportError or HTTPStatusError. The
  // connect has its own deadline; sending, reading and parsing share timeout (default 10 s).
  boost::asio::awaitable<std::string> Request(std::string method, std::string path,
                                              HeaderList headers, std::optional<std::string> body,
                                              std::optional<Duration> timeout = std::nullopt) const;

  // Opens the server-sent event stream at path: connects under the connect deadline and sends
  // the GET (Accept: text/event-stream, Cache-Control: no-cache); no deadline after that.
  boost::asio::awaitable<EventStreamConnection> EventStream(std::string path) const;

 private:
  std::string socket_path_;
  Clock* clock_;
  Duration connect_timeout_;
  Duration request_timeout_;
};

}  // namespace corvane::app::daemon

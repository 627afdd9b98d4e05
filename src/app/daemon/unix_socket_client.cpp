/*
 * Sends HTTP requests over a fresh Unix stream socket and either collects the whole answer or
 * hands the open connection on as an event stream. Connect and Exchange throw TransportError on
 * socket failures, and RunWithDeadline races them against the client's clock. For a stream, the
 * socket, the parser and the queue of parsed events live in a shared State, so a pending Next()
 * and the owning object can end in either order.
 */
#include "app/daemon/unix_socket_client.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <exception>

namespace corvane::app::daemon {

namespace asio = boost::asio;
using asio::local::stream_protocol;
using namespace asio::experimental::awaitable_operators;

namespace {

// Bytes asked for per read, not a cap on an answer; that is kMaxAnswerBytes.
constexpr std::size_t kReadLimit = 65536;

// Completes when op does, with op's exception caught into *error: a failing operation must
// end the race at once, not wait for the deadline.
asio::awaitable<void> Caught(asio::awaitable<void> op, std::exception_ptr* error) {
  try {
    co_await std::move(op);
  } catch (...) {
    *error = std::current_exception();
  }
}

// Runs op under a deadline on clock: on expiry op is cancelled and the failure is a time-out,
// whatever op reports.
asio::awaitable<void> RunWithDeadline(Clock& clock, Duration deadline, asio::awaitable<void> op) {
  std::exception_ptr error;
  // The losing side is cancelled, and the wait resumes only once both have finished, so error and
  // whatever op points to stay valid throughout.
  auto outcome = co_await (Caught(std::move(op), &error) || clock.Sleep(deadline));
  // Tested before error: on expiry the cancelled op has usually stored a failure of its own, which
  // would hide the time-out.
  if (outcome.index() == 1) throw TransportError(TransportErrorKind::kTimedOut);
  if (error) std::rethrow_exception(error);
}

TransportError FromSystem(const boost::system::error_code& ec) {
  // Asio reports this code for an operation cut short by a cancel or by closing the socket, so it
  // is kept apart from real network failures.
  if (ec == asio::error::operation_aborted) return TransportError(TransportErrorKind::kCancelled);
  return TransportError(TransportErrorKind::kNetwork, ec);
}

// The path is taken by value and lives in the coroutine's frame; the socket is only pointed to and
// must outlive the call.
asio::awaitable<void> Connect(stream_protocol::socket* socket, std::string path) {
  boost::system::error_code ec;
  co_await socket->async_connect(stream_protocol::endpoint(path),
                                 asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw FromSystem(ec);
}

asio::awaitable<void> Exchange(stream_protocol::socket* socket, std::string request,
                               std::string* body) {
  boost::system::error_code ec;
  co_await asio::async_write(*socket, asio::buffer(request),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw FromSystem(ec);
  std::string raw;
  for (;;) {
    const std::size_t old = raw.size();
    // Grows by one read's worth, then shrinks to what arrived: with 100 bytes held and 40 read,
    // the size goes 100, 65636, 140.
    raw.resize(old + kReadLimit);
    std::size_t n = co_await socket->async_read_some(asio::buffer(raw.data() + old, kReadLimit),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    raw.resize(old + n);
    // End of file arrives as an error code but marks a complete answer, so it is tested before the
    // failures.
    if (ec == asio::error::eof) break;
    if (ec) throw FromSystem(ec);
    // Counts raw bytes, headers included. Exactly 16 MiB passes; the check follows the read, so
    // raw may exceed the limit by up to one read before this throws.
    if (raw.size() > kMaxAnswerBytes) throw TransportError(TransportErrorKind::kBadServerResponse);
  }
  *body = ParseResponse(raw);
}

}  // namespace

struct EventStreamConnection::State {
  explicit State(const asio::any_io_executor& ex) : socket(ex) {}
  stream_protocol::socket socket;
  EventStreamReader reader;
  std::deque<SSEEvent> ready;
  // Set when the daemon ends the stream, whereas closed is set by our own Close(); Next() reports
  // the first as a normal end and the second as a cancellation.
  bool ended = false;
  bool closed = false;
};

EventStreamConnection::EventStreamConnection(std::shared_ptr<State> state)
    : state_(std::move(state)) {}
// A moved-from connection has a null state_: its destructor then does nothing, and Next() must not
// be called on it.
EventStreamConnection::EventStreamConnection(EventStreamConnection&&) noexcept = default;
EventStreamConnection& EventStreamConnection::operator=(EventStreamConnection&&) noexcept = default;
EventStreamConnection::~EventStreamConnection() {
  // Dropping the pointer would not be enough: a pending Next() holds the state too, and closing
  // the socket is what wakes it.
  Close();
}

void EventStreamConnection::Close() {
  if (!state_ || state_->closed) return;
  state_->closed = true;
  // The overload with an error code does not throw, which matters because the destructor comes
  // through here.
  boost::system::error_code ignored;
  state_->socket.close(ignored);
}

asio::awaitable<std::optional<SSEEvent>> EventStreamConnection::Next() {
  // Kept alive across the read even if the owner drops this object meanwhile.
  std::shared_ptr<State> state = state_;
  std::string buffer(kReadLimit, '\0');
  // Queued events are handed out before either flag is looked at, so those that came with the last
  // bytes are not lost.
  while (state->ready.empty()) {
    if (state->ended) co_return std::nullopt;
    if (state->closed) throw TransportError(TransportErrorKind::kCancelled);
    boost::system::error_code ec;
    std::size_t n = co_await state->socket.async_read_some(
        asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    // Bytes are fed before the code is examined. One read may complete no event or several, hence
    // the loop.
    if (n > 0) state->reader.Feed(std::string_view(buffer.data(), n), state->ready);
    if (ec == asio::error::eof) {
      state->ended = true;
    } else if (ec) {
      throw FromSystem(ec);
    }
  }
  SSEEvent event = std::move(state->ready.front());
  state->ready.pop_front();
  co_return event;
}

UnixSocketClient::UnixSocketClient(std::string socket_path, Clock& clock, Duration connect_timeout,
                                   Duration request_timeout)
    : socket_path_(std::move(socket_path)),
      clock_(&clock),
      connect_timeout_(connect_timeout),
      request_timeout_(request_timeout) {}

asio::awaitable<std::string> UnixSocketClient::Request(std::string method, std::string path,
                                                       HeaderList headers,
                                                       std::optional<std::string> body,
                                                       std::optional<Duration> timeout) const {
  stream_protocol::socket socket(co_await asio::this_coro::executor);
  co_await RunWithDeadline(*clock_, connect_timeout_, Connect(&socket, socket_path_));
  std::string request = BuildRequest(method, path, headers, body);
  std::string answer;
  // A second, separate deadline: with the defaults a call may take 3 s to connect and another 10 s
  // here. Leaving this function, by return or throw, destroys the socket and so closes the
  // connection.
  co_await RunWithDeadline(*clock_, timeout.value_or(request_timeout_),
                           Exchange(&socket, std::move(request), &answer));
  co_return answer;
}

asio::awaitable<EventStreamConnection> UnixSocketClient::EventStream(std::string path) const {
  auto state = std::make_shared<EventStreamConnection::State>(co_await asio::this_coro::executor);
  // Made before connecting, so a throw below closes the socket through its destructor.
  EventStreamConnection stream(state);
  co_await RunWithDeadline(*clock_, connect_timeout_, Connect(&state->socket, socket_path_));
  std::string request = BuildRequest(
      "GET", path, {{"Accept", "text/event-stream"}, {"Cache-Control", "no-cache"}}, std::nullopt);
  boost::system::error_code ec;
  co_await asio::async_write(state->socket, asio::buffer(request),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw FromSystem(ec);
  // Nothing has been read yet: the answer's status line and headers first reach the reader in
  // Next().
  co_return stream;
}

}  // namespace corvane::app::daemon

/*
 * Listens on the loopback address for the browser's sign-in redirect and reports its query
 * parameters once. Start opens the port, AcceptLoop gives each connection its own Handle task, and
 * Handle picks an answer that Send writes before closing. The first callback request closes the
 * listener after its answer; otherwise the timeout, Stop or the destructor does. The state lives
 * in a shared Core that running coroutines keep alive after the server object is gone, so they
 * check owner_alive before calling back. No lock guards that state: everything must run on one
 * thread.
 */
#include "app/auth/loopback_server.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <vector>

#include "app/task.h"
#include "base/utf8.h"

namespace corvane::app::auth {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// How long a closing connection waits for the browser to close its side, so that bytes it
// sent beyond what was read do not turn the close into a reset that loses the answer.
constexpr Duration kDrainTimeout = std::chrono::seconds(5);

std::string Answer(std::string_view status, std::string_view body) {
  std::string out = "HTTP/1.1 ";
  out += status;
  out += "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

// The location goes into the header as given. CompletionLocation adds nothing from the request but
// letters, digits and "_", so a request cannot insert a line break here.
std::string Redirect(std::string_view location) {
  std::string out = "HTTP/1.1 302 Found\r\nLocation: ";
  out += location;
  out += "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  return out;
}

}  // namespace

struct LoopbackCallbackServer::Core : std::enable_shared_from_this<Core> {
  Core(asio::any_io_executor ex, Clock& clock, Logger logger, Options opts)
      : executor(std::move(ex)),
        monotonic(clock),
        log(std::move(logger)),
        options(std::move(opts)),
        acceptor(executor) {}

  asio::any_io_executor executor;
  Clock& monotonic;
  Logger log;
  Options options;
  tcp::acceptor acceptor;
  bool started = false;
  bool owner_alive = true;  // false once the server object is gone
  // Set by the first callback request and never reset; later ones get a 404.
  bool delivered = false;
  MainTask accept_task;
  MainTask timeout_task;
  // Weak, so the list does not hold finished sockets open; the destructor uses it to close those
  // still in use.
  std::vector<std::weak_ptr<tcp::socket>> connections;

  // Can be called repeatedly, as the tasks are replaced by empty ones and the close error is
  // ignored. Accepted connections are left alone, so an answer under way still goes out.
  void StopListening() {
    timeout_task.Cancel();
    timeout_task = MainTask();
    accept_task.Cancel();
    accept_task = MainTask();
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }

  asio::awaitable<void> AcceptLoop() {
    auto self = shared_from_this();
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      // This test comes before the retry below, since a closed acceptor would fail every time. It
      // also ends the loop when the listener was closed during the pause.
      if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
      if (ec) {
        // Out of descriptors and the like: let the pressure pass rather than spin.
        co_await monotonic.Sleep(std::chrono::milliseconds(100));
        continue;
      }
      auto conn = std::make_shared<tcp::socket>(std::move(socket));
      std::erase_if(connections, [](const auto& w) { return w.expired(); });
      connections.push_back(conn);
      MainTask::Start(executor, [self, conn]() { return self->Handle(conn); });
    }
  }

  // Closes conn when it has not finished within d.
  MainTask Guard(const std::shared_ptr<tcp::socket>& conn, Duration d) {
    // The weak pointer keeps the timer from prolonging the socket's life. Closing the socket makes
    // its pending read or write complete with an error, which resumes the waiting coroutine.
    return MainTask::Start(
        executor, [&clock = monotonic, weak = std::weak_ptr(conn), d]() -> asio::awaitable<void> {
          co_await clock.Sleep(d);
          if (auto c = weak.lock()) {
            boost::system::error_code ignored;
            c->close(ignored);
          }
        });
  }

  asio::awaitable<void> Handle(std::shared_ptr<tcp::socket> conn) {
    auto self = shared_from_this();
    // Only what a single read returns is examined; anything the browser sends beyond it is drained
    // in Send.
    std::array<char, kMaxRequestBytes> buf{};
    MainTask guard = Guard(conn, kReadTimeout);
    auto [ec, n] =
        co_await conn->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    guard.Cancel();
    // The guard or the destructor may have closed the socket during the read. A read that merely
    // failed arrives with n at 0 and gets the 400 below.
    if (!owner_alive || !conn->is_open()) co_return;
    const std::string_view text(buf.data(), n);
    std::string answer;
    bool callback = false;
    Params params;
    if (n == 0 || !base::ValidUTF8(text)) {
      answer = Answer("400 Bad Request", "bad request");
    } else if (auto target = RequestTarget(text); !target) {
      answer = Answer("400 Bad Request", "bad request");
    } else if (target->starts_with("/callback") && !delivered) {
      // Set before the next suspension, so another connection's handler cannot deliver a second
      // time.
      delivered = true;
      callback = true;
      params = QueryParams(*target);
      answer = Redirect(CompletionLocation(options.completion_url, params));
      // The client hears of the parameters independently of the answer's send.
      asio::post(executor, [self, params] {
        // The server object may have been destroyed between the post and this call, hence the
        // second look at owner_alive; self keeps Core and its options valid meanwhile.
        if (self->owner_alive && self->options.on_params) self->options.on_params(params);
      });
    } else {
      answer = Answer("404 Not Found", "not found");
    }
    // Send takes the answer by reference; awaiting it here keeps the string in this frame until
    // the write is over.
    co_await Send(conn, answer, callback);
  }

  // Sends the answer, closing the listener once it is out when stop is set.
  asio::awaitable<void> Send(std::shared_ptr<tcp::socket> conn, const std::string& answer,
                             bool stop) {
    // One guard covers both the write and the drain, so together they get a single kDrainTimeout.
    MainTask guard = Guard(conn, kDrainTimeout);
    auto [ec, n] = co_await asio::async_write(*conn, asio::buffer(answer),
                                              asio::as_tuple(asio::use_awaitable));
    // Done before the drain, so a browser slow to close does not keep the port open, and done even
    // when the write failed.
    if (stop) StopListening();
    if (!ec) {
      // One request per connection: end our side, then wait for the browser to end its own.
      boost::system::error_code ignored;
      conn->shutdown(tcp::socket::shutdown_send, ignored);
      std::array<char, 4096> sink{};
      for (;;) {
        auto [rec, got] =
            co_await conn->async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        // The browser's end of stream and the guard's close both show up as an error here, so the
        // loop ends either way.
        if (rec) break;
      }
    }
    guard.Cancel();
    boost::system::error_code ignored;
    conn->close(ignored);
  }
};

std::unique_ptr<LoopbackCallbackServer> LoopbackCallbackServer::Create(
    asio::any_io_executor executor, Clock& monotonic, Logger log, Options options) {
  return std::unique_ptr<LoopbackCallbackServer>(new LoopbackCallbackServer(
      std::make_shared<Core>(std::move(executor), monotonic, std::move(log), std::move(options))));
}

LoopbackCallbackServer::LoopbackCallbackServer(std::shared_ptr<Core> core)
    : core_(std::move(core)) {}

LoopbackCallbackServer::~LoopbackCallbackServer() {
  // Cleared first, so that handlers and posted callbacks that run later find no owner and do
  // nothing for it.
  core_->owner_alive = false;
  core_->StopListening();
  // Connections still waiting for their request get no answer.
  for (auto& w : core_->connections) {
    if (auto c = w.lock()) {
      boost::system::error_code ignored;
      c->close(ignored);
    }
  }
}

// Gives the port on success. Failing to open the socket returns the system's error; a failed bind
// or listen, or a second call, returns kLoopbackListenFailed. A server cannot be restarted after
// Stop, because started stays set.
std::variant<std::uint16_t, AuthError, base::Error> LoopbackCallbackServer::Start() {
  Core& c = *core_;
  const AuthError failed{AuthError::Kind::kLoopbackListenFailed, {}};
  if (c.started) return failed;
  c.started = true;
  boost::system::error_code ec;
  c.acceptor.open(tcp::v4(), ec);
  if (ec) return base::Error::FromErrno(ec.value());
  // Port 0 asks the system for a free one, which is why the real number is read back from the
  // acceptor below.
  c.acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  std::uint16_t port = 0;
  if (!ec) {
    ec = c.options.listen ? c.options.listen(c.acceptor)
                          : c.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (!ec) port = c.acceptor.local_endpoint(ec).port();
  // A listener that failed is no listener, whatever port it reports.
  if (ec || port == 0) {
    c.StopListening();
    return failed;
  }
  c.accept_task = MainTask::Start(c.executor, [core = core_]() { return core->AcceptLoop(); });
  // The accept task owns Core, but this one holds it weakly so that a long sleep does not keep it
  // alive. The time runs from Start, and connections do not extend it.
  c.timeout_task =
      MainTask::Start(c.executor,
                      [weak = std::weak_ptr(core_), &clock = c.monotonic,
                       idle = c.options.idle_timeout]() -> asio::awaitable<void> {
                        co_await clock.Sleep(idle);
                        auto core = weak.lock();
                        if (!core || !core->owner_alive) co_return;
                        core->log.Error("auth.loopback.expired", {{"action", "close_listener"}});
                        core->timeout_task = MainTask();  // this task: ending, not to be cancelled
                        core->StopListening();
                        asio::post(core->executor, [core] {
                          if (core->owner_alive && core->options.on_timeout)
                            core->options.on_timeout();
                        });
                      });
  c.log.Debug("auth.loopback.started", {{"port", port}});
  return port;
}

void LoopbackCallbackServer::Stop() {
  // Unlike the destructor this leaves open connections and owner_alive as they are, so a callback
  // already being handled can still report its parameters.
  core_->StopListening();
}

}  // namespace corvane::app::auth

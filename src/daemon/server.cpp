#include "daemon/server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "base/context_asio.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "daemon/broadcaster.h"
#include "daemon/state_store.h"
#include "svclog/svclog.h"

namespace corvane::daemon {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using Socket = asio::local::stream_protocol::socket;
using Acceptor = asio::local::stream_protocol::acceptor;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// ---- bounds on what a client can make the server hold ----
// Every byte a client sends is read into one of these, each with a maximum: the header
// (parser limit), the connection's read buffer (which also bounds a chunk-size line), and the
// route's body cap.
constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kReadBufferLimit = 32 * 1024;
// The first read of a request.
constexpr std::size_t kFirstRead = 4096;
// What a client may send on an event stream is read and thrown away in pieces of this size.
constexpr std::size_t kDiscardChunk = 512;

// The Date header's value, formatted once a second per thread.
const std::string& DateHeader() {
  thread_local std::time_t last = -1;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    text.assign(buf, std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm));
    last = now;
  }
  return text;
}

std::string StatusLine(int status) {
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  std::string line = "HTTP/1.1 ";
  line += std::to_string(status);
  line += ' ';
  line.append(reason.data(), reason.size());
  line += "\r\n";
  return line;
}

// The response head for a complete reply.
std::string Head(const Reply& reply, bool keep_alive, bool http10) {
  std::string h = StatusLine(reply.status);
  if (!reply.content_type.empty()) h += "Content-Type: " + reply.content_type + "\r\n";
  for (const auto& [k, v] : reply.headers) h += k + ": " + v + "\r\n";
  h += "Date: " + DateHeader() + "\r\n";
  if (reply.status != 204 && reply.status != 304 && reply.status >= 200) {
    h += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  }
  if (!keep_alive) {
    h += "Connection: close\r\n";
  } else if (http10) {
    h += "Connection: keep-alive\r\n";
  }
  h += "\r\n";
  return h;
}

Reply PlainReply(int status, std::string text) {
  Reply r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  r.body = std::move(text);
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return r;
}

base::Error FromCode(const error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return base::Error::FromErrno(ec.value());
  }
  return base::Error::New(ec.message());
}

// Splits an origin-form (or absolute-form) target into path and query.
void SplitTarget(std::string_view target, std::string_view& path, std::string_view& query) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    const std::size_t host = target.find("://") + 3;
    const std::size_t slash = target.find('/', host);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  const std::size_t q = target.find('?');
  path = target.substr(0, q);
  query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& i, std::shared_ptr<ServeMux> m, ServerOptions o, std::string p)
      : io(i), mux(std::move(m)), opt(o), path(std::move(p)) {}

  asio::io_context& io;
  std::shared_ptr<ServeMux> mux;
  ServerOptions opt;
  std::string path;
  std::unique_ptr<Acceptor> acceptor;

  std::unique_ptr<base::TaskGroup> accepting;
  std::unique_ptr<base::TaskGroup> conns;
  std::unique_ptr<base::TaskGroup> blocking;
  // Ends when shutdown begins: idle connections close, busy ones close after their reply.
  base::Context draining;
  base::CancelFunc drain;
  std::once_flag shutdown_once;
  bool shutdown_clean = true;

  std::mutex refusal_mu;
  SteadyTime last_refusal_log{};
  std::uint64_t refused = 0;

  void Refused(const base::Error& err) {
    std::lock_guard<std::mutex> lk(refusal_mu);
    ++refused;
    const SteadyTime now = std::chrono::steady_clock::now();
    if (now - last_refusal_log < std::chrono::seconds(1)) return;
    last_refusal_log = now;
    base::log::Warn("daemon.api.conn_refused",
                    {{"err", err}, {"limit", opt.max_connections}, {"refused", refused}});
    refused = 0;
  }
};

namespace {

// Watches a connection while its request is served without reading from it: an event stream
// or a long controller call ends when the client goes away.
struct ClientWatch {
  bool gone = false;
  std::function<void()> on_gone;
};

// Wakes a sleeping event stream; used only on the connection's strand.
struct StreamWake {
  std::function<void()> resume;  // set while the stream sleeps
  bool signalled = false;        // a signal came while it was awake
  bool ping_due = false;

  void Signal() {
    if (!resume) {
      signalled = true;
      return;
    }
    auto r = std::move(resume);
    resume = nullptr;
    r();
  }
};

// Sleeps until the next signal (at once when one came since the last sleep).
asio::awaitable<void> Sleep(std::shared_ptr<StreamWake> wake) {
  auto initiation = [&wake](auto handler) {
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    auto resume = [h] {
      auto ex = asio::get_associated_executor(*h);
      asio::dispatch(ex, [h] { std::move (*h)(); });
    };
    if (wake->signalled) {
      wake->signalled = false;
      auto ex = asio::get_associated_executor(*h);
      asio::post(ex, [h] { std::move (*h)(); });
      return;
    }
    wake->resume = std::move(resume);
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiation,
                                                                        asio::use_awaitable);
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<Server::Impl> srv, Socket sock, base::Context ctx,
             asio::any_io_executor ex)
      : srv_(std::move(srv)),
        sock_(std::move(sock)),
        ctx_(std::move(ctx)),
        ex_(ex),
        timer_(ex),
        on_drain_(srv_->draining, ex),
        buffer_(kReadBufferLimit) {
    peer_ = PeerCredentials(sock_.native_handle());
  }

  asio::awaitable<void> Run();

 private:
  // ---- deadlines ----
  // One timer per connection watches the current read deadline: setting a deadline only
  // writes a field unless it is earlier than the timer's, so a busy kept-alive connection
  // does not touch the timer queue for every request.
  void Arm(SteadyTime when) {
    timed_out_ = false;
    deadline_ = when;
    if (!watch_pending_ || when < watch_at_) WatchDeadline(when);
  }
  void Disarm() { deadline_ = SteadyTime::max(); }
  void WatchDeadline(SteadyTime at) {
    watch_pending_ = true;
    watch_at_ = at;
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this(), gen = ++watch_gen_](error_code ec) {
      if (gen != self->watch_gen_) return;  // replaced by an earlier deadline
      self->watch_pending_ = false;
      if (ec || self->deadline_ == SteadyTime::max()) return;
      if (std::chrono::steady_clock::now() < self->deadline_) {
        self->WatchDeadline(self->deadline_);
        return;
      }
      self->timed_out_ = true;
      // Reads end at once, also one started after a read whose bytes arrived just before the
      // deadline (a cancel alone misses a read that has already completed); a reply can
      // still be written.
      error_code ignored;
      self->sock_.cancel(ignored);
      self->sock_.shutdown(Socket::shutdown_receive, ignored);
    });
  }

  // Waits for the first byte of a request; false when the connection should close.
  asio::awaitable<bool> WaitForRequest(bool first, SteadyTime start);
  // The request loop's one step; false when the connection should close.
  asio::awaitable<bool> ServeOne(SteadyTime start);
  asio::awaitable<bool> ReadBody(http::request_parser<http::buffer_body>& parser, std::size_t cap,
                                 std::string& body, bool& truncated, SteadyTime deadline);
  asio::awaitable<bool> WriteReply(const Reply& reply, bool head_only, bool keep_alive,
                                   bool http10);
  // Writes all of bufs: what the socket takes at once is sent right away, only the rest waits.
  template <std::size_t N>
  asio::awaitable<error_code> Write(std::array<asio::const_buffer, N> bufs);
  asio::awaitable<Reply> RunBlocking(const Route& route, const Request& request);
  asio::awaitable<void> ServeEvents(bool head_only, bool http10);
  // One event as "event: <type>\ndata: <data>\n\n"; false when the client is gone.
  asio::awaitable<bool> WriteSSE(bool chunked, std::string_view type, std::string_view data);
  void Watch(std::shared_ptr<ClientWatch> watch, bool discard);
  void Close() {
    error_code ignored;
    sock_.shutdown(Socket::shutdown_both, ignored);
    sock_.close(ignored);
  }

  std::shared_ptr<Server::Impl> srv_;
  Socket sock_;
  base::Context ctx_;
  asio::any_io_executor ex_;
  asio::steady_timer timer_;
  SteadyTime deadline_ = SteadyTime::max();
  SteadyTime watch_at_{};
  bool watch_pending_ = false;
  std::uint64_t watch_gen_ = 0;
  bool timed_out_ = false;
  // Cuts the wait for a request short when the server begins to shut down.
  base::CancellationBinding on_drain_;
  beast::flat_buffer buffer_;
  std::optional<Peer> peer_;
  std::array<char, kDiscardChunk> discard_{};
};

asio::awaitable<void> Connection::Run() {
  // The deadline timer's wait holds the connection: end it however the loop ends.
  struct StopTimer {
    Connection* c;
    ~StopTimer() {
      c->Disarm();
      c->timer_.cancel();
    }
  } stop_timer{this};
  // A new connection's first request is timed from the accept, a kept-alive connection's
  // next one from its first byte.
  SteadyTime start = std::chrono::steady_clock::now();
  bool first = true;
  for (;;) {
    if (!co_await WaitForRequest(first, start)) break;
    if (!first) start = std::chrono::steady_clock::now();
    first = false;
    if (!co_await ServeOne(start)) break;
  }
  Close();
}

asio::awaitable<bool> Connection::WaitForRequest(bool first, SteadyTime start) {
  if (buffer_.size() > 0) co_return true;  // a pipelined request is already here
  if (srv_->draining.Done()) co_return false;
  const auto& opt = srv_->opt;
  Arm(first ? start + opt.read_header_timeout
            : std::chrono::steady_clock::now() + opt.idle_timeout);
  // The first bytes of the request, read rather than only waited for, so that a request that
  // arrives whole needs no second trip through the event loop.
  auto [ec, n] = co_await sock_.async_read_some(
      buffer_.prepare(std::min(kFirstRead, kReadBufferLimit - buffer_.size())),
      asio::bind_cancellation_slot(on_drain_.slot(), kTuple));
  buffer_.commit(n);
  Disarm();
  co_return !ec && !timed_out_ && n > 0;
}

asio::awaitable<bool> Connection::ServeOne(SteadyTime start) {
  const auto& opt = srv_->opt;
  http::request_parser<http::buffer_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);  // bodies are read through the route's own cap

  // A header that has arrived whole is parsed at once, without another trip through the loop.
  error_code ec;
  const std::size_t used = parser.put(buffer_.data(), ec);
  buffer_.consume(used);
  if (ec == http::error::need_more) ec = {};
  if (!ec && !parser.is_header_done()) {
    Arm(start + opt.read_header_timeout);
    auto [rec, n] = co_await http::async_read_header(sock_, buffer_, parser, kTuple);
    Disarm();
    ec = rec;
  }
  if (ec) {
    if (timed_out_ || ec == http::error::end_of_stream || ec == asio::error::eof ||
        ec == http::error::partial_message || ec == asio::error::operation_aborted ||
        ec == asio::error::connection_reset) {
      co_return false;
    }
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      co_await WriteReply(PlainReply(431, "431 Request Header Fields Too Large"), false, false,
                          false);
    } else {
      co_await WriteReply(PlainReply(400, "400 Bad Request"), false, false, false);
    }
    co_return false;
  }

  const auto& msg = parser.get();
  const std::string method(msg.method_string());
  std::string_view path, query;
  SplitTarget(msg.target(), path, query);
  const std::string path_text(path);
  const bool http10 = msg.version() < 11;
  const bool head = method == "HEAD";
  bool keep_alive = msg.keep_alive();
  const auto began = std::chrono::steady_clock::now();

  Request request;
  request.method = method;
  request.path = path;
  request.query = query;
  request.peer = peer_ ? &*peer_ : nullptr;
  request.ctx = ctx_;

  const ServeMux& mux = *srv_->mux;
  ServeMux::Match match = mux.Find(method, path);
  Reply reply;
  std::string body;
  if (match.route == nullptr) {
    reply = std::move(match.reply);
  } else if (match.route->stream) {
    // A stream is logged when it opens as well: it may last as long as the daemon.
    base::log::Debug("daemon.api.stream.opened", {{"method", method}, {"path", path_text}});
    co_await ServeEvents(head, http10);
    base::log::Debug("daemon.api.request.completed",
                     {{"method", method},
                      {"path", path_text},
                      {"status", 200},
                      {"duration", std::chrono::steady_clock::now() - began}});
    co_return false;
  } else if (auto failed = mux.RunChecks(*match.route, request)) {
    reply = std::move(*failed);
  } else {
    if (match.route->body == Route::Body::kCapped) {
      bool truncated = false;
      if (!co_await ReadBody(parser, match.route->body_cap, body, truncated,
                             start + opt.read_timeout)) {
        keep_alive = false;
      }
      request.body = body;
      request.body_truncated = truncated;
    }
    if (match.route->blocking) {
      reply = co_await RunBlocking(*match.route, request);
    } else {
      reply = match.route->handle(request);
    }
  }
  // A body left unread would be taken for the next request.
  if (!parser.is_done()) keep_alive = false;
  if (srv_->draining.Done()) keep_alive = false;

  const bool written = co_await WriteReply(reply, head, keep_alive, http10);
  base::log::Debug("daemon.api.request.completed",
                   {{"method", method},
                    {"path", path_text},
                    {"status", reply.status},
                    {"duration", std::chrono::steady_clock::now() - began}});
  co_return (written && keep_alive);
}

// Reads at most cap bytes of the body into body. truncated: more followed, or the body could
// not be read to its end. False when the connection cannot go on.
asio::awaitable<bool> Connection::ReadBody(http::request_parser<http::buffer_body>& parser,
                                           std::size_t cap, std::string& body, bool& truncated,
                                           SteadyTime deadline) {
  const auto& msg = parser.get();
  if (parser.is_done()) co_return true;
  if (msg.version() >= 11 &&
      base::EqualFold(std::string_view(msg[http::field::expect]), "100-continue")) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(kContinue), kTuple);
    if (ec) co_return false;
  }
  // One byte beyond the cap tells a body that ends exactly at the cap from a longer one.
  body.assign(cap + 1, '\0');
  std::size_t have = 0;
  bool ok = true;
  Arm(deadline);
  while (!parser.is_done() && have < body.size()) {
    parser.get().body().data = body.data() + have;
    parser.get().body().size = body.size() - have;
    parser.get().body().more = true;
    auto [ec, n] = co_await http::async_read(sock_, buffer_, parser, kTuple);
    have = body.size() - parser.get().body().size;
    if (ec == http::error::need_buffer) continue;
    if (ec) {
      ok = false;
      break;
    }
  }
  Disarm();
  truncated = have > cap || !ok;
  body.resize(std::min(have, cap));
  co_return ok;
}

template <std::size_t N>
asio::awaitable<error_code> Connection::Write(std::array<asio::const_buffer, N> bufs) {
  std::array<iovec, N> iov;
  std::size_t total = 0;
  for (std::size_t i = 0; i < N; ++i) {
    iov[i] = iovec{const_cast<void*>(bufs[i].data()), bufs[i].size()};
    total += bufs[i].size();
  }
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = N;
  const ssize_t sent = ::sendmsg(sock_.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent == static_cast<ssize_t>(total)) co_return error_code();
  if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    co_return error_code(errno, boost::system::system_category());
  }
  std::size_t skip = sent > 0 ? static_cast<std::size_t>(sent) : 0;
  for (auto& b : bufs) {
    const std::size_t drop = std::min(skip, b.size());
    b += drop;
    skip -= drop;
  }
  auto [ec, n] = co_await asio::async_write(sock_, bufs, kTuple);
  co_return ec;
}

asio::awaitable<bool> Connection::WriteReply(const Reply& reply, bool head_only, bool keep_alive,
                                             bool http10) {
  const std::string head = Head(reply, keep_alive, http10);
  std::array<asio::const_buffer, 2> bufs{asio::buffer(head),
                                         asio::buffer(head_only ? std::string_view() : reply.body)};
  const error_code ec = co_await Write(bufs);
  if (ec) {
    base::log::Debug("daemon.api.json_write_failed", {{"err", FromCode(ec)}});
    co_return false;
  }
  co_return true;
}

// Runs a handler that may block on a thread of its own, so that the event loop's threads stay
// free; the request's context ends when the client goes away.
asio::awaitable<Reply> Connection::RunBlocking(const Route& route, const Request& request) {
  auto [rctx, cancel] = base::WithCancel(ctx_);
  Request req = request;
  req.ctx = rctx;
  auto watch = std::make_shared<ClientWatch>();
  watch->on_gone = cancel;
  Watch(watch, false);
  auto initiation = [this, &route, &req](auto handler) {
    using Handler = decltype(handler);
    auto h = std::make_shared<Handler>(std::move(handler));
    auto finish = [h](Reply r) {
      auto ex = asio::get_associated_executor(*h);
      asio::post(ex, [h, r = std::move(r)]() mutable { std::move (*h)(std::move(r)); });
    };
    base::Error err = srv_->blocking->SpawnThread(
        [finish, &route, &req](base::Context) { finish(route.handle(req)); });
    if (err) finish(WriteError(503, "unavailable", "the daemon is shutting down"));
  };
  Reply reply = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Reply)>(
      initiation, asio::use_awaitable);
  watch->on_gone = nullptr;
  cancel();
  co_return reply;
}

void Connection::Watch(std::shared_ptr<ClientWatch> watch, bool discard) {
  auto self = shared_from_this();
  auto on_ready = [self, watch, discard](error_code ec) {
    if (watch->gone || !watch->on_gone) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      watch->gone = true;
      watch->on_gone();
      return;
    }
    const int fd = self->sock_.native_handle();
    const ssize_t n = discard
                          ? ::recv(fd, self->discard_.data(), self->discard_.size(), MSG_DONTWAIT)
                          : ::recv(fd, self->discard_.data(), 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      watch->gone = true;
      watch->on_gone();
      return;
    }
    // Bytes that the watch may not consume (the next request) end the watch.
    if (n > 0 && !discard) return;
    self->Watch(watch, discard);
  };
  // On the connection's strand, beside the coroutine that reads the watch's flags.
  sock_.async_wait(Socket::wait_read, asio::bind_executor(ex_, on_ready));
}

asio::awaitable<bool> Connection::WriteSSE(bool chunked, std::string_view type,
                                           std::string_view data) {
  static constexpr std::string_view kEnd = "\n\n\r\n";
  std::string frame;
  if (chunked) frame = base::Sprintf("%x\r\n", 7 + type.size() + 7 + data.size() + 2);
  frame += "event: ";
  frame += type;
  frame += "\ndata: ";
  std::array<asio::const_buffer, 3> bufs{asio::buffer(frame), asio::buffer(data),
                                         asio::buffer(chunked ? kEnd : kEnd.substr(0, 2))};
  const error_code ec = co_await Write(bufs);
  if (ec) {
    base::log::Debug("daemon.api.sse_write_failed", {{"err", FromCode(ec)}});
    co_return false;
  }
  co_return true;
}

// GET /v1/events: the current connection state, then every published event, and a ping
// while nothing else is sent.
asio::awaitable<void> Connection::ServeEvents(bool head_only, bool http10) {
  std::string head = StatusLine(200);
  head +=
      "Cache-Control: no-cache\r\n"
      "Connection: keep-alive\r\n"
      "Content-Type: text/event-stream\r\n"
      "Date: " +
      DateHeader() + "\r\nX-Accel-Buffering: no\r\n";
  const bool chunked = !http10;
  if (chunked) head += "Transfer-Encoding: chunked\r\n";
  head += "\r\n";
  {
    auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(head), kTuple);
    if (ec || head_only) co_return;
  }

  Broadcaster& broadcaster = srv_->mux->broadcaster();
  auto [id, queue] = broadcaster.Subscribe();
  // Every way out of the stream unsubscribes.
  struct Unsubscribe {
    Broadcaster& b;
    std::uint64_t id;
    std::shared_ptr<EventQueue> q;
    ~Unsubscribe() {
      q->SetWaker(nullptr);
      b.Unsubscribe(id);
    }
  } unsubscribe{broadcaster, id, queue};

  // The stream sleeps until something is signalled: an event in an empty queue, the queue's
  // close, the ping's tick, the client's departure or the server's stop. Each signal posts
  // one call to this connection's strand; no timer moves for an event.
  auto wake = std::make_shared<StreamWake>();
  auto ex = ex_;
  queue->SetWaker([wake, ex] { asio::post(ex, [wake] { wake->Signal(); }); });
  auto watch = std::make_shared<ClientWatch>();
  watch->on_gone = [wake] { wake->Signal(); };
  Watch(watch, true);
  base::Registration on_stop =
      ctx_.OnDone([wake, ex] { asio::post(ex, [wake] { wake->Signal(); }); });
  auto ping = std::make_shared<asio::steady_timer>(ex_);
  const auto interval = srv_->opt.ping_interval;
  auto arm_ping = [&] {
    ping->expires_after(interval);
    ping->async_wait([wake](error_code ec) {
      if (ec) return;
      wake->ping_due = true;
      wake->Signal();
    });
  };
  arm_ping();

  bool ok = co_await WriteSSE(chunked, kEventConnectionState,
                              MustJSON(srv_->mux->store().GetConnection()));
  while (ok) {
    while (ok) {
      std::optional<SSEEvent> e = queue->TryPop();
      if (!e) break;
      ok = co_await WriteSSE(chunked, e->Type(), e->Data());
    }
    if (!ok || queue->Finished() || watch->gone || ctx_.Done()) break;
    if (wake->ping_due) {
      wake->ping_due = false;
      arm_ping();
      const base::SystemTime wall = std::chrono::system_clock::now();
      base::JsonWriter w;
      w.BeginObject().Member("ts", base::FormatRFC3339(wall, base::LocalOffset(wall))).EndObject();
      ok = co_await WriteSSE(chunked, "ping", w.str());
      continue;
    }
    co_await Sleep(wake);
  }
  ping->cancel();
  watch->on_gone = nullptr;
  if (ok && chunked && !watch->gone) {
    static constexpr std::string_view kLast = "0\r\n\r\n";
    co_await asio::async_write(sock_, asio::buffer(kLast), kTuple);
  }
}

asio::awaitable<void> ServeConnection(std::shared_ptr<Server::Impl> srv, Socket sock,
                                      base::Context ctx) {
  auto ex = co_await asio::this_coro::executor;
  auto conn = std::make_shared<Connection>(std::move(srv), std::move(sock), std::move(ctx), ex);
  co_await conn->Run();
}

asio::awaitable<void> AcceptLoop(std::shared_ptr<Server::Impl> srv, base::Context ctx) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer backoff(ex);
  auto delay = std::chrono::milliseconds(5);
  while (!ctx.Done()) {
    auto [ec, accepted] = co_await srv->acceptor->async_accept(srv->io, kTuple);
    if (ec == asio::error::operation_aborted || ctx.Done()) break;
    if (ec) {
      // Out of descriptors, most likely: wait a little rather than spin.
      svclog::HTTPErrorLog("daemon.api")
          .Write(base::Sprintf("http: Accept error: %s; retrying in %s", ec.message(),
                               base::FormatDuration(delay)));
      backoff.expires_after(delay);
      co_await backoff.async_wait(kTuple);
      delay = std::min<std::chrono::milliseconds>(delay * 2, std::chrono::seconds(1));
      continue;
    }
    delay = std::chrono::milliseconds(5);
    Socket sock = std::move(accepted);
    auto start = [&srv, &sock](base::Context c) {
      return ServeConnection(srv, std::move(sock), std::move(c));
    };
    if (base::Error err = srv->conns->Spawn(start)) {
      srv->Refused(err);
      error_code ignored;
      sock.close(ignored);
    }
  }
}

// Binds a Unix stream socket at path that is 0600 from the start: the mode is set on the
// socket before bind gives it a name, and the name is moved over path only once it listens.
base::Result<int> BindPrivateSocket(const std::string& path) {
  if (path.empty() || path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    return base::Errorf("socket path %q is empty or too long", path);
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
    return base::Errorf("%s exists and is not a socket", path);
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Errorf("socket: %w", base::Error::FromErrno(errno));
  auto fail = [fd](std::string_view what, int err) {
    ::close(fd);
    return base::Errorf("%s: %w", what, base::Error::FromErrno(err));
  };
  if (::fchmod(fd, 0600) != 0) return fail("chmod 0600", errno);

  // Bound under a temporary name beside the final one when that fits, so that the socket
  // replaces a stale one in a single rename and the path never goes missing.
  std::string bind_path =
      base::JoinPath(base::Dirname(path), base::Sprintf(".sock.%d", ::getpid()));
  const bool staged = bind_path.size() < sizeof(sockaddr_un{}.sun_path);
  if (!staged) bind_path = path;
  ::unlink(bind_path.c_str());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, bind_path.c_str(), bind_path.size() + 1);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return fail("bind " + bind_path, errno);
  }
  if (::chmod(bind_path.c_str(), 0600) != 0) {
    const int err = errno;
    ::unlink(bind_path.c_str());
    return fail("chmod 0600", err);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    ::unlink(bind_path.c_str());
    return fail("listen", err);
  }
  if (staged && ::rename(bind_path.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(bind_path.c_str());
    return fail("rename to " + path, err);
  }
  return fd;
}

}  // namespace

base::Result<std::unique_ptr<Server>> Server::Listen(const std::string& path, asio::io_context& io,
                                                     std::shared_ptr<ServeMux> mux,
                                                     ServerOptions options) {
  if (base::Error err = base::MkdirAll(base::Dirname(path), 0700)) {
    return base::Errorf("create socket folder: %w", err);
  }
  auto fd = BindPrivateSocket(path);
  if (!fd) return fd.error();
  auto impl = std::make_shared<Impl>(io, std::move(mux), options, path);
  impl->acceptor = std::make_unique<Acceptor>(io);
  error_code ec;
  impl->acceptor->assign(asio::local::stream_protocol(), *fd, ec);
  if (ec) {
    ::close(*fd);
    return base::Errorf("listen %s: %w", path, FromCode(ec));
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  if (impl_->conns) Shutdown();
}

base::Error Server::Start(const base::Context& ctx) {
  Impl& s = *impl_;
  auto ex = s.io.get_executor();
  s.conns = std::make_unique<base::TaskGroup>(ex, ctx, "daemon.api.conn", s.opt.max_connections);
  s.blocking = std::make_unique<base::TaskGroup>(ex, ctx, "daemon.api.call");
  s.accepting = std::make_unique<base::TaskGroup>(ex, ctx, "daemon.api");
  std::tie(s.draining, s.drain) = base::WithCancel(s.conns->Ctx());
  auto start = [srv = impl_](base::Context c) { return AcceptLoop(srv, std::move(c)); };
  return s.accepting->Spawn(start);
}

bool Server::Shutdown() {
  auto [grace, cancel] =
      base::WithTimeout(base::Context::Background(), impl_->opt.shutdown_timeout);
  const bool clean = Shutdown(grace);
  cancel();
  return clean;
}

bool Server::Shutdown(const base::Context& grace) {
  Impl& s = *impl_;
  std::call_once(s.shutdown_once, [&s, &grace] {
    if (!s.conns) return;
    s.drain();
    s.accepting->Stop();
    s.accepting->Wait();
    error_code ignored;
    s.acceptor->close(ignored);
    // The streams end with the broadcaster; requests in progress get the grace period.
    s.mux->broadcaster().Close();
    s.shutdown_clean = s.conns->Wait(grace);
    s.conns->Stop();
    s.blocking->Stop();
    s.conns->Wait();
    s.blocking->Wait();
  });
  return s.shutdown_clean;
}

const std::string& Server::Path() const {
  return impl_->path;
}

std::size_t Server::Connections() const {
  return impl_->conns ? impl_->conns->Active() : 0;
}

}  // namespace corvane::daemon

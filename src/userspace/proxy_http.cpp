// The local HTTP proxy: CONNECT tunnels and absolute-form requests, forwarded through a pool
// of upstream connections. One coroutine per client connection on a strand of the proxies'
// loop; request and response bodies stream through a fixed buffer.

#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <unordered_map>

#include "base/encoding.h"
#include "base/format.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/strings.h"
#include "httpio/beast.h"
#include "userspace/proxy.h"
#include "userspace/proxy_http_framing.h"
#include "userspace/proxy_io.h"

namespace corvane::userspace {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using proxyio::Deadline;
using proxyio::Stream;
using Clock = std::chrono::steady_clock;

// Accepts client connections and serves each as a loop of requests that are tunnelled, forwarded
// or refused. Serve hands sockets to Session objects, whose Run reads a head, checks credentials
// and picks Connect or Forward. Forward takes an idle connection from UpstreamPool or dials,
// streams the request out and the answer back, and returns the connection to the pool if it can
// carry more. Sessions share the proxy's dial queue and pool, and a ServeState through which Serve
// asks idle sessions to close and waits for busy ones.
constexpr auto kReadHeadLimit = std::chrono::seconds(30);
// Runs from the moment the request has been sent and is not restarted by interim answers.
constexpr auto kResponseHeadLimit = std::chrono::seconds(60);
constexpr auto kIdleUpstream = std::chrono::seconds(60);
constexpr auto kShutdownWait = std::chrono::seconds(2);
constexpr std::size_t kMaxIdleUpstream = 64;
// One buffer of this size serves a forwarded request and then its response, so bodies of any
// length take constant memory.
constexpr std::size_t kBodyChunk = 64 * 1024;

using proxyio::DialOutcome;
using proxyio::DialQueue;

// Whether a read failed on what the peer sent (rather than on the connection).
bool IsMessageError(const boost::system::error_code& ec) {
  // Beast's category is taken from one of its codes. A clean or premature end of stream belongs to
  // the same category but says that the connection ended, so it is left out; Run answers message
  // errors and closes silently on the rest.
  return ec && (ec.category() == httpio::Category() ||
                (ec.category() == http::make_error_code(http::error::bad_chunk).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message));
}

// An empty result means that no Content-Length was parsed, which is different from a length of 0.
std::optional<std::uint64_t> OptionalLength(boost::optional<std::uint64_t> n) {
  if (n) return *n;
  return std::nullopt;
}

std::string ErrorCodeText(const boost::system::error_code& ec) {
  if (ec == asio::error::eof || ec == http::error::end_of_stream ||
      ec == http::error::partial_message) {
    return "EOF";
  }
  return ec.message();
}

// The trust of https upstreams: the system's roots.
asio::ssl::context& TLSContext() {
  // Built on first use and never freed, so that TLS streams still alive while the process exits do
  // not lose their context.
  static asio::ssl::context* ctx = [] {
    auto* c = new asio::ssl::context(asio::ssl::context::tls_client);
    boost::system::error_code ec;
    // The error is dropped: with no roots loaded, verify_peer makes the handshakes fail rather
    // than pass unchecked.
    c->set_default_verify_paths(ec);
    c->set_verify_mode(asio::ssl::verify_peer);
    return c;
  }();
  return *ctx;
}

// An upstream connection of forwarded requests: plain for http URLs, TLS for https.
class Upstream {
 public:
  using executor_type = asio::any_io_executor;

  explicit Upstream(std::unique_ptr<Stream> raw) : raw_(std::move(raw)) {}
  executor_type get_executor() { return raw_->get_executor(); }
  Stream& Raw() { return *raw_; }
  void Close() { raw_->Close(); }
  base::Error LastError() const { return raw_->LastError(); }

  // The TLS handshake, checking the certificate against host (a name or an address).
  asio::awaitable<base::Error> StartTLS(std::string host) {
    // From here on, reads and writes go through tls_, which refers to *raw_ and does not own it.
    tls_ = std::make_unique<asio::ssl::stream<Stream&>>(*raw_, TLSContext());
    // Server name indication carries DNS names only, so it is left out when host is an IP address.
    if (!base::ParseAddr(host).ok()) SSL_set_tlsext_host_name(tls_->native_handle(), host.c_str());
    // verify_peer alone would accept a valid certificate issued for some other host; this ties it
    // to the one asked for.
    tls_->set_verify_callback(asio::ssl::host_name_verification(host));
    boost::system::error_code ec;
    co_await tls_->async_handshake(asio::ssl::stream_base::client,
                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return base::Errorf("tls: %s", ec.message());
    co_return base::Error();
  }

  // Lets Beast and Asio use an Upstream as one stream type; the choice between TLS and plain is
  // made when the operation starts.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          if (tls_) {
            tls_->async_read_some(b, std::move(handler));
          } else {
            raw_->async_read_some(b, std::move(handler));
          }
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          if (tls_) {
            tls_->async_write_some(b, std::move(handler));
          } else {
            raw_->async_write_some(b, std::move(handler));
          }
        },
        token, buffers);
  }

 private:
  std::unique_ptr<Stream> raw_;
  std::unique_ptr<asio::ssl::stream<Stream&>> tls_;  // destroyed before raw_
};

// Idle upstream connections of one proxy, by dial target; at most 64 in all, each closed
// after a minute unused.
class UpstreamPool : public std::enable_shared_from_this<UpstreamPool> {
 public:
  explicit UpstreamPool(asio::any_io_executor ex) : ex_(std::move(ex)) {}

  // Hands out the most recently stored connection for key, which is the least likely to have been
  // closed meanwhile. It leaves the pool, so the caller becomes its only owner. If that one proves
  // dead the result is null, without a look at older ones, and the caller dials.
  std::unique_ptr<Upstream> Take(const std::string& key) {
    std::lock_guard<std::mutex> lk(mu_);
    Expire(Clock::now());
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if (it->key != key) continue;
      std::unique_ptr<Upstream> s = std::move(it->stream);
      // A reverse iterator's base() points one element past it, hence the next: in A, B, C with it
      // at C, base() is the end and next(it).base() is C.
      idle_.erase(std::next(it).base());
      if (Alive(*s)) return s;
      return nullptr;
    }
    return nullptr;
  }

  void Put(std::string key, std::unique_ptr<Upstream> s) {
    bool start = false;
    {
      std::lock_guard<std::mutex> lk(mu_);
      const auto now = Clock::now();
      Expire(now);
      // With 64 entries the oldest is closed first, so the new one makes 64 again.
      if (idle_.size() >= kMaxIdleUpstream) idle_.pop_front();
      idle_.push_back({std::move(key), std::move(s), now});
      // Both lines run under mu_, so two concurrent Puts cannot each start a sweeper.
      start = !sweeping_;
      sweeping_ = true;
    }
    // On a strand of its own, so it never runs inside this call.
    if (start) {
      asio::co_spawn(asio::make_strand(ex_), Sweep(shared_from_this()), asio::detached);
    }
  }

  std::size_t Size() {
    std::lock_guard<std::mutex> lk(mu_);
    return idle_.size();
  }

 private:
  struct Idle {
    std::string key;
    std::unique_ptr<Upstream> stream;
    Clock::time_point since;
  };

  // The caller must hold mu_. Put appends with the current time, so the front is the oldest and
  // the loop can stop at the first entry that is young enough.
  void Expire(Clock::time_point now) {
    while (!idle_.empty() && now - idle_.front().since >= kIdleUpstream) idle_.pop_front();
  }

  // A kernel socket that the upstream closed (or wrote to unasked) is not reused.
  static bool Alive(Upstream& s) {
    tcp::socket* sock = s.Raw().socket();
    // Without a kernel socket there is nothing to peek at, so the connection counts as usable;
    // Forward's retry covers the case where it is not.
    if (sock == nullptr) return true;
    char b;
    const ssize_t n = ::recv(sock->native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    // Having nothing to read is the good case: 0 would mean that the peer closed, and a positive
    // count that it sent bytes nobody asked for.
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  // Closes expired connections even when no request comes in. It owns a reference to the pool
  // while it runs, and it holds mu_ only in the inner block, never across the wait.
  static asio::awaitable<void> Sweep(std::shared_ptr<UpstreamPool> self) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (;;) {
      Clock::time_point next;
      {
        std::lock_guard<std::mutex> lk(self->mu_);
        self->Expire(Clock::now());
        if (self->idle_.empty()) {
          // Cleared under the same lock that saw the list empty, so a later Put starts a new
          // sweeper and no entry is left without one.
          self->sweeping_ = false;
          co_return;
        }
        // No entry can expire before the front does: one stored at second 10 wakes the sweep at
        // second 70. If it was taken by then, the loop finds the next front.
        next = self->idle_.front().since + kIdleUpstream;
      }
      t.expires_at(next);
      boost::system::error_code ec;
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  const asio::any_io_executor ex_;
  std::mutex mu_;
  std::list<Idle> idle_;  // oldest first
  // Guarded by mu_ like idle_; true from the Put that starts a sweeper until that sweeper ends.
  bool sweeping_ = false;
};

// Watches a client connection that has nothing more to send while the proxy works on its
// behalf (a dial, the wait for a response head): when the client ends its side or its
// connection fails, on_gone runs once, on the connection's strand. Data from the client (a
// pipelined request) ends the watch. Destroy it on that strand.
class ClientWatch {
 public:
  ClientWatch(tcp::socket& sock, std::function<void()> on_gone)
      : sock_(sock), over_(std::make_shared<bool>(false)) {
    sock_.async_wait(tcp::socket::wait_read,
                     [over = over_, fd = sock_.native_handle(),
                      fn = std::move(on_gone)](const boost::system::error_code& ec) {
                       // The flag is tested first because this handler may run after the watch is
                       // gone, when fd and whatever fn refers to may no longer be valid.
                       if (*over || ec) return;
                       char b;
                       // Peeking leaves a pipelined request in the socket for the next read.
                       const ssize_t n = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
                       if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) fn();
                     });
  }
  ~ClientWatch() {
    *over_ = true;
    boost::system::error_code ec;
    // This cancels every asynchronous operation on the socket, not just the wait, so no other read
    // or write of the client may be pending when a watch is destroyed.
    sock_.cancel(ec);
  }
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;

 private:
  tcp::socket& sock_;
  // Shared with the handler, which can outlive this object.
  std::shared_ptr<bool> over_;
};

// A dial that a client going away cancels.
asio::awaitable<DialOutcome> DialForClient(tcp::socket& client, DialQueue& dials, std::string host,
                                           std::uint16_t port) {
  // The context has no parent, so a shutdown of the proxy does not cancel the dial; the client's
  // departure does.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  DialOutcome d;
  {
    ClientWatch watch(client, [cancel = cancel] { cancel(); });
    d = co_await dials.Dial(ctx, std::move(host), port);
  }
  cancel();
  co_return d;
}

// What Serve shares with its connections: the shutdown flag and the connections that a
// shutdown waits for (tunnels taken over by CONNECT leave the set).
struct ServeState {
  // Read by sessions without mu; once it is set, they take no further request.
  std::atomic<bool> closing{false};
  std::mutex mu;
  std::condition_variable cv;
  // Keyed by the session's address. Serve calls these functions with mu held, so they may only
  // post work and must not call Leave themselves.
  std::unordered_map<void*, std::function<void()>> live;  // close-if-idle, posted to its strand

  // May be called twice for one session, as happens after CONNECT; the second call finds nothing
  // and wakes nobody.
  void Leave(void* who) {
    std::lock_guard<std::mutex> lk(mu);
    if (live.erase(who) > 0) cv.notify_all();
  }
};

class HTTPProxyImpl;

// One client connection. Its coroutine and the posted close run on the socket's executor, which is
// what keeps idle_ and sock_ free of locks.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<const HTTPProxyImpl> proxy, std::shared_ptr<ServeState> state,
          tcp::socket sock)
      : proxy_(std::move(proxy)), state_(std::move(state)), sock_(std::move(sock)) {}

  void Start();

 private:
  using Parser = http::request_parser<http::buffer_body>;

  asio::awaitable<void> Run();
  // Each returns whether the client connection may carry another request.
  asio::awaitable<bool> Connect(Parser& p);
  asio::awaitable<bool> Forward(Parser& p, boost::urls::url_view url);
  asio::awaitable<bool> Reply(unsigned version, bool keep_alive, http::status status,
                              std::string message, bool challenge = false);
  bool Authorized(const http::fields& h) const;

  // Keeps the dial queue and the pool alive for a session that outlasts Serve, such as a tunnel.
  std::shared_ptr<const HTTPProxyImpl> proxy_;
  std::shared_ptr<ServeState> state_;
  tcp::socket sock_;
  // Lives as long as the connection, because bytes read past one request belong to the next
  // request or to the tunnel.
  httpio::Reader reader_{kProxyClientLimits};
  bool idle_ = true;  // on the strand: waiting for a request with nothing of it read
};

// Holds what all sessions share. It must be owned by a shared_ptr, since Serve passes
// shared_from_this to each session.
class HTTPProxyImpl final : public HTTPProxy, public std::enable_shared_from_this<HTTPProxyImpl> {
 public:
  HTTPProxyImpl(base::Runtime& rt, Dialer dial, std::optional<ProxyAuth> auth)
      : rt_(rt),
        dials_(std::make_unique<DialQueue>(rt.Io().get_executor(), std::move(dial), "proxy.http")),
        auth_(std::move(auth)),
        pool_(std::make_shared<UpstreamPool>(rt.Io().get_executor())) {}

  // Blocks the calling thread until the accept loop ends, then shuts down in order: set the flag,
  // ask idle sessions to close, wait for the others. Sessions still busy after the wait are left
  // running, and the accept loop's result is returned.
  base::Error Serve(const base::Context& ctx, int listener) override {
    auto state = std::make_shared<ServeState>();
    base::log::Info("proxy.http.started", {{"addr", ListenerAddr(listener).String()}});
    std::shared_ptr<const HTTPProxyImpl> self = shared_from_this();
    base::Error err = proxyio::AcceptLoop(
        rt_.Io().get_executor(), ctx, listener,
        [self, state](tcp::socket s) {
          std::make_shared<Session>(self, state, std::move(s))->Start();
        },
        true, "proxy.http");
    // Set before the walk over live: a session that is just finishing a request sees the flag at
    // the top of its loop, while one already waiting is closed by its posted function.
    state->closing.store(true);
    std::unique_lock<std::mutex> lk(state->mu);
    for (auto& entry : state->live) entry.second();
    // Waiting releases mu, which Leave needs in order to remove a session.
    state->cv.wait_for(lk, kShutdownWait, [&] { return state->live.empty(); });
    return err;
  }

  // Const because sessions hold the proxy as const; the queue behind the pointer can still be
  // changed, and so can the pool below.
  DialQueue& Dials() const { return *dials_; }
  const std::optional<ProxyAuth>& Auth() const { return auth_; }
  UpstreamPool& Pool() const { return *pool_; }

 private:
  base::Runtime& rt_;
  std::unique_ptr<DialQueue> dials_;
  std::optional<ProxyAuth> auth_;
  std::shared_ptr<UpstreamPool> pool_;
};

// Registers the session before its coroutine starts, so that Leave cannot run ahead of the entry
// it is to remove.
void Session::Start() {
  {
    std::lock_guard<std::mutex> lk(state_->mu);
    // A weak reference, so the entry in live does not prolong the session's life.
    std::weak_ptr<Session> weak = shared_from_this();
    auto ex = sock_.get_executor();
    state_->live.emplace(this, [weak, ex] {
      // Called from Serve's thread, so the look at idle_ and the close are moved to the socket's
      // executor.
      asio::post(ex, [weak] {
        if (auto s = weak.lock(); s && s->idle_) {
          boost::system::error_code ec;
          s->sock_.close(ec);
        }
      });
    });
  }
  // The captured pointer keeps the session alive until Run returns.
  asio::co_spawn(
      sock_.get_executor(),
      [self = shared_from_this()]() -> asio::awaitable<void> { co_await self->Run(); },
      asio::detached);
}

// Serves requests one after another until a handler returns false, a head cannot be read or
// shutdown begins. The parser is new for each request, while reader_ carries over bytes that have
// already arrived.
asio::awaitable<void> Session::Run() {
  Deadline head_limit(sock_.get_executor());
  for (;;) {
    if (state_->closing.load()) break;
    Parser p;
    reader_.Prepare(p);
    // Leftover bytes mean that a pipelined request has begun, and a shutdown must not close the
    // connection under it.
    idle_ = reader_.Buffer().size() == 0;
    // Also bounds how long a kept connection may sit between requests. Closing the socket makes
    // the pending read fail, and the session then ends without a reply.
    head_limit.Arm(kReadHeadLimit, [this] {
      boost::system::error_code ec;
      sock_.close(ec);
    });
    boost::system::error_code ec = co_await reader_.ReadHeader(sock_, p);
    head_limit.Disarm();
    idle_ = false;
    // A body whose length the head does not settle (a transfer coding other than a final
    // chunked) cannot be passed on.
    if (!ec && UnsettledRequestBody(p.get(), p.chunked())) ec = http::error::bad_transfer_encoding;
    // The connection ends in all these cases, as it is unknown where a next request would begin.
    // The version is given as 11 because the head was not parsed successfully.
    if (ec) {
      if (ec == httpio::Errc::kHeadTooLarge) {
        co_await Reply(11, false, http::status::request_header_fields_too_large,
                       "431 Request Header Fields Too Large");
      } else if (IsMessageError(ec)) {
        co_await Reply(11, false, http::status::bad_request, "400 Bad Request");
      }
      break;
    }
    auto& req = p.get();
    const unsigned version = req.version();
    // A request with a body that is not read here ends the connection after the reply.
    const bool bodiless = p.is_done();
    // Once shutdown has begun, replies announce that the connection closes.
    const bool keep_alive = req.keep_alive() && !state_->closing.load();
    bool again = false;
    // Checked ahead of the method, so CONNECT needs credentials as well.
    if (proxy_->Auth() && !Authorized(req)) {
      again = co_await Reply(version, keep_alive && bodiless,
                             http::status::proxy_authentication_required,
                             "proxy authentication required", true);
    } else if (req.method() == http::verb::connect) {
      again = co_await Connect(p);
    } else {
      // An origin-form target such as "/index.html" does not parse as an absolute URI and gets the
      // 400 below.
      auto url = boost::urls::parse_absolute_uri(std::string_view(req.target()));
      if (url && !url->scheme().empty()) {
        again = co_await Forward(p, *url);
      } else {
        again = co_await Reply(version, keep_alive && bodiless, http::status::bad_request,
                               "this is a proxy: use an absolute URI or CONNECT");
      }
    }
    if (!again) break;
  }
  state_->Leave(this);
  boost::system::error_code ec;
  // The head timer or a shutdown may already have closed the socket.
  if (sock_.is_open()) {
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    sock_.close(ec);
  }
}

// Accepts the Basic scheme only; a missing header, an unknown scheme, bad base64 or a missing
// colon all count as a refusal.
bool Session::Authorized(const http::fields& h) const {
  auto it = h.find(http::field::proxy_authorization);
  if (it == h.end()) return false;
  const std::string_view value = it->value();
  const auto space = value.find(' ');
  if (space == std::string_view::npos) return false;
  if (!base::EqualFold(value.substr(0, space), "Basic")) return false;
  auto decoded = base::Base64Decode(base::TrimSpace(value.substr(space + 1)));
  if (!decoded) return false;
  const std::string_view creds = *decoded;
  // Split at the first colon, so the password may contain more of them: "alice:a:b" is user
  // "alice" with password "a:b".
  const auto colon = creds.find(':');
  if (colon == std::string_view::npos) return false;
  return proxy_->Auth()->Matches(creds.substr(0, colon), creds.substr(colon + 1));
}

// Sends a short text answer and returns whether the connection can go on, which takes both
// keep_alive and a successful write.
asio::awaitable<bool> Session::Reply(unsigned version, bool keep_alive, http::status status,
                                     std::string message, bool challenge) {
  http::response<http::string_body> res(status, version < 10 ? 11 : version);
  if (challenge) res.set(http::field::proxy_authenticate, "Basic realm=\"Corvane\"");
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(message) + "\n";
  res.keep_alive(keep_alive);
  // Sets Content-Length from the body; without it a client on a kept connection could not tell
  // where the answer ends.
  res.prepare_payload();
  boost::system::error_code ec;
  co_await http::async_write(sock_, res, asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec && keep_alive;
}

// Dials the target before answering, so a failed dial can still be reported as 403 or 502. After
// the 200 the connection carries raw bytes, so the result is false even when the tunnel ended
// normally.
asio::awaitable<bool> Session::Connect(Parser& p) {
  auto& req = p.get();
  const unsigned version = req.version();
  // A CONNECT whose body is still unread cannot be followed by another request.
  const bool keep_alive = req.keep_alive() && p.is_done() && !state_->closing.load();
  auto target = SplitHostPort(std::string_view(req.target()), 443);
  if (!target)
    co_return co_await Reply(version, keep_alive, http::status::bad_request,
                             target.error().Message());
  DialOutcome d = co_await DialForClient(sock_, proxy_->Dials(), target->first, target->second);
  if (d.err) {
    co_return co_await Reply(
        version, keep_alive,
        d.err.Is(ErrOutsideNetwork) ? http::status::forbidden : http::status::bad_gateway,
        "dial failed: " + d.err.Message());
  }
  // The tunnel is no longer part of the server's shutdown.
  state_->Leave(this);
  Stream up(sock_.get_executor(), d.conn);
  static constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
  boost::system::error_code ec;
  co_await asio::async_write(sock_, asio::buffer(kEstablished),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return false;
  // What the client sent after the request head goes first.
  auto& buf = reader_.Buffer();
  // These bytes have already left the socket, so Pipe would never read them; a client may send its
  // TLS hello without waiting for the 200.
  std::vector<std::uint8_t> early(buf.size());
  asio::buffer_copy(asio::buffer(early), buf.data());
  buf.consume(buf.size());
  co_await proxyio::Pipe(sock_, up, std::move(early));
  co_return false;
}

// Rewrites the request in place, sends it on a pooled or new connection, then streams the answer
// back. Expects p with its head parsed; the body is pulled from the client as the upstream takes
// it.
asio::awaitable<bool> Session::Forward(Parser& p, boost::urls::url_view url) {
  auto& req = p.get();
  const unsigned version = req.version();
  const bool client_keep = req.keep_alive() && !state_->closing.load();
  // p.is_done() is evaluated at the time of the failure, so a request body not fully read by then
  // ends the connection after the answer.
  auto fail = [&](base::Error err) -> asio::awaitable<bool> {
    co_return co_await Reply(
        version, client_keep && p.is_done(),
        err.Is(ErrOutsideNetwork) ? http::status::forbidden : http::status::bad_gateway,
        "upstream request failed: " + err.Message());
  };
  const std::string scheme = base::ToLower(url.scheme());
  if (scheme != "http" && scheme != "https") {
    co_return co_await fail(
        base::Errorf("unsupported protocol scheme %q", std::string(url.scheme())));
  }
  if (url.encoded_host().empty()) {
    co_return co_await fail(base::Error::New("http: no Host in request URL"));
  }
  const std::string host(url.encoded_host_and_port());
  const bool tls = scheme == "https";
  auto target = SplitHostPort(host, tls ? 443 : 80);
  if (!target) co_return co_await fail(target.error());
  const std::string key = base::Sprintf("%s://%s:%d", scheme, target->first, target->second);

  // The outgoing request: origin form, the URL's host, no hop-by-hop or proxy headers.
  std::string origin(url.encoded_path());
  if (origin.empty()) origin = "/";
  if (url.has_query()) origin += "?" + std::string(url.encoded_query());
  const bool head = req.method() == http::verb::head;
  // Read before the headers are edited below; when it is set, the proxy itself tells the client to
  // go on.
  const bool expect_continue =
      base::EqualFold(base::TrimSpace(std::string_view(req[http::field::expect])), "100-continue");
  // url is a view into the old target, so everything needed from it has been copied into strings
  // by now; do not use it after this line.
  req.target(origin);
  req.version(11);
  RemoveHopByHop(req);
  // These credentials are meant for this proxy and must not reach the upstream.
  req.erase(http::field::proxy_authorization);
  // The host of the URL replaces whatever Host header the client sent.
  req.set(http::field::host, host);
  // The framing as parsed, whatever the headers said.
  FrameRequest(req, p.chunked(), OptionalLength(p.content_length()));

  std::unique_ptr<Upstream> up;
  bool reused = false;
  std::array<char, kBodyChunk> chunk;
  using ResponseParser = http::response_parser<http::buffer_body>;
  bool sent_all = false;
  // At most two passes: a retry requires a reused connection, and the second pass always dials.
  for (int attempt = 0;; ++attempt) {
    up = attempt == 0 ? proxy_->Pool().Take(key) : nullptr;
    reused = up != nullptr;
    if (!up) {
      DialOutcome d = co_await DialForClient(sock_, proxy_->Dials(), target->first, target->second);
      if (d.err) co_return co_await fail(d.err);
      up = std::make_unique<Upstream>(std::make_unique<Stream>(sock_.get_executor(), d.conn));
      if (tls) {
        std::string name = target->first;
        if (base::Error err = co_await up->StartTLS(std::move(name))) co_return co_await fail(err);
      }
    }
    // The request head, then its body as it arrives.
    http::request_serializer<http::buffer_body> sr(req);
    // Body pieces are not kept after sending, so once this is true the request cannot be repeated
    // on another connection.
    bool body_started = false;
    boost::system::error_code ec;
    if (p.is_done()) {
      req.body().data = nullptr;
      req.body().size = 0;
      req.body().more = false;
      co_await http::async_write(*up, sr, asio::redirect_error(asio::use_awaitable, ec));
    } else {
      // No data but more to come makes the serializer send the head alone.
      req.body().data = nullptr;
      req.body().more = true;
      co_await http::async_write_header(*up, sr, asio::redirect_error(asio::use_awaitable, ec));
      // The client may be holding its body back until it sees this, so it has to go out before the
      // first body read. HTTP/1.0 has no interim answers.
      if (!ec && expect_continue && version >= 11) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        boost::system::error_code cec;
        co_await asio::async_write(sock_, asio::buffer(kContinue),
                                   asio::redirect_error(asio::use_awaitable, cec));
        if (cec) co_return false;
      }
      while (!ec && !sr.is_done()) {
        body_started = true;
        if (!p.is_done()) {
          req.body().data = chunk.data();
          req.body().size = chunk.size();
          boost::system::error_code rec = co_await reader_.ReadAll(sock_, p);
          // The chunk is full and the body goes on, which is not a failure.
          if (rec == http::error::need_buffer) rec = {};
          if (IsMessageError(rec)) {
            // A body the proxy cannot frame: the upstream request fails, and the connection
            // ends with the answer.
            co_return co_await Reply(version, false, http::status::bad_gateway,
                                     "upstream request failed: " + rec.message());
          }
          if (rec) co_return false;  // the client went away mid-body
          // The parser leaves the unused room in size: if 65036 of 65536 bytes remain, 500 were
          // read and are sent.
          SetBodyPiece(req.body(), chunk.data(), chunk.size() - req.body().size, !p.is_done());
        } else {
          // The client's body is complete but the serializer is not; an empty final piece lets it
          // write the end of the message.
          SetBodyPiece(req.body(), nullptr, 0, false);
        }
        co_await http::async_write(*up, sr, asio::redirect_error(asio::use_awaitable, ec));
        // The serializer has used up this piece and wants another, so the loop goes on.
        if (ec == http::error::need_buffer) ec = {};
      }
    }
    if (ec) {
      if (reused && !body_started) continue;  // a kept connection the upstream had closed
      // The connection's own error is preferred, being closer to the cause than the stream's code.
      base::Error err = up->LastError();
      if (!err) err = base::Error::New(ErrorCodeText(ec));
      co_return co_await fail(err);
    }
    sent_all = true;

    // The response head, within a minute; interim answers are passed over.
    // Per attempt; the parser refers to its reader, so it comes after it.
    httpio::Reader ureader(kProxyUpstreamLimits);
    // A parser handles one message only, so each interim answer needs a new one; ureader stays and
    // keeps the bytes already received.
    std::optional<ResponseParser> rpo;
    auto fresh = [&]() -> ResponseParser& {
      rpo.emplace();
      ureader.Prepare(*rpo);
      // An answer to HEAD may state a length without a body following; without this the parser
      // would wait for it.
      if (head) rpo->skip(true);
      return *rpo;
    };
    fresh();
    bool timed_out = false;
    bool client_gone = false;
    Deadline limit(sock_.get_executor());
    limit.Arm(kResponseHeadLimit, [&timed_out, s = up.get()] {
      // The flag tells this close apart from one by the upstream, which decides on the retry and
      // on the error text.
      timed_out = true;
      s->Close();
    });
    {
      // The upstream request ends when the client goes away.
      ClientWatch watch(sock_, [&client_gone, s = up.get()] {
        client_gone = true;
        s->Close();
      });
      for (;;) {
        ec = co_await ureader.ReadHeader(*up, *rpo);
        if (ec) break;
        const unsigned code = rpo->get().result_int();
        // Codes such as 100 and 103 announce a later answer; 101 is treated as final.
        if (code < 100 || code >= 200 || code == 101) break;
        fresh();
      }
    }
    // Must come before up can be replaced or pooled, as the callback holds a plain pointer to it.
    limit.Disarm();
    if (client_gone) co_return false;
    if (ec) {
      // No byte of an answer on a kept connection suggests that it was closed while idle, so a new
      // one is tried. After a timeout the upstream may well be working on the request, so it is
      // not repeated.
      if (reused && !body_started && !timed_out && ureader.Buffer().size() == 0) continue;
      base::Error err;
      if (timed_out) {
        err = base::Error::New("net/http: timeout awaiting response headers");
      } else {
        err = up->LastError();
        if (!err || err.Is(ErrEOF)) err = base::Error::New(ErrorCodeText(ec));
      }
      co_return co_await fail(err);
    }

    // The response: status and end-to-end headers as received, the body streamed.
    ResponseParser& rp = *rpo;
    auto& res = rp.get();
    // Determined before the Connection header is removed and rewritten. A body that runs to the
    // end of the connection uses it up.
    const bool upstream_keep = res.keep_alive() && !rp.need_eof();
    RemoveHopByHop(res);
    const unsigned code = res.result_int();
    // These answers have no body whatever their headers say, so their framing headers are not
    // rebuilt.
    const bool no_body = head || code == 204 || code == 304 || code / 100 == 1;
    bool client_again = client_keep && p.is_done();
    // The framing as parsed: a length stays, anything else is chunked anew (or, for an
    // HTTP/1.0 client, ends with the connection).
    if (!no_body && !FrameResponse(res, rp.chunked(), OptionalLength(rp.content_length()),
                                   version < 10 ? 11 : version)) {
      client_again = false;  // the end of the connection ends the body
    }
    res.version(version < 10 ? 11 : version);
    // Set after RemoveHopByHop and the framing, since both would otherwise undo or outdate it.
    res.keep_alive(client_again);
    http::response_serializer<http::buffer_body> rs(res);
    if (rp.is_done()) {
      res.body().data = nullptr;
      res.body().size = 0;
      res.body().more = false;
      co_await http::async_write(sock_, rs, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return false;
    } else {
      res.body().data = nullptr;
      res.body().more = true;
      co_await http::async_write_header(sock_, rs, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return false;
      while (!rs.is_done()) {
        if (!rp.is_done()) {
          res.body().data = chunk.data();
          res.body().size = chunk.size();
          boost::system::error_code rec = co_await ureader.ReadAll(*up, rp);
          if (rec == http::error::need_buffer) rec = {};
          if (rec) co_return false;  // cut short: the client must see it too
          SetBodyPiece(res.body(), chunk.data(), chunk.size() - res.body().size, !rp.is_done());
        } else {
          SetBodyPiece(res.body(), nullptr, 0, false);
        }
        co_await http::async_write(sock_, rs, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == http::error::need_buffer) ec = {};
        // Part of the answer has already gone out, so no error reply is possible and the
        // connection just ends.
        if (ec) co_return false;
      }
    }
    // Pooled only when both messages are complete and nothing is left over; stray bytes would be
    // taken for the start of the next answer.
    if (sent_all && upstream_keep && rp.is_done() && ureader.Buffer().size() == 0) {
      proxy_->Pool().Put(key, std::move(up));
    }
    co_return client_again && !state_->closing.load();
  }
}

}  // namespace

std::shared_ptr<HTTPProxy> NewHTTPProxy(base::Runtime& rt, Dialer dial,
                                        std::optional<ProxyAuth> auth) {
  // make_shared is required, as Serve calls shared_from_this.
  return std::make_shared<HTTPProxyImpl>(rt, std::move(dial), std::move(auth));
}

}  // namespace corvane::userspace

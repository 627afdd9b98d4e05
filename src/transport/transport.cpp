/*
 * Sends HTTP/1.1 requests over TCP or TLS, directly or through an HTTP or SOCKS5 proxy, and
 * returns a response whose body is read on demand. A round trip parses the URL, asks the proxy
 * function, exchanges one request on a pooled or new connection and starts over for a redirect.
 * Socket work and the idle pool belong to one strand, so they need no lock; Run carries an
 * operation there and its result back. A response holds its connection until the body ends, a read
 * fails or it is closed. The blocking calls wrap the awaitable ones and refuse to run on the event
 * loop, which would then wait for itself.
 */
#include "transport/transport.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cerrno>
#include <cstring>
#include <map>

#include "base/context_asio.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/runtime_asio.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "dnsos/resolver.h"
#include "httpio/beast.h"
#include "transport/transport_async.h"

namespace corvane::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A reply's head, a chunk-size line and a trailer are bounded; the body is as long as the
// caller reads.
constexpr httpio::Limits kReplyLimits{
    .head = 64 << 10, .chunk_line = 4096, .trailer = 16 << 10, .body = std::nullopt};

// An error code as a base error: errno values keep their identity (IsErrno works), and so do
// the reading limits.
base::Error FromCode(const error_code& ec) {
  // The reading limits are looked for first, so that they come back as their own error values and
  // not just as a message text.
  if (base::Error limit = httpio::SentinelOf(ec)) return limit;
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category() ||
      ec.category() == asio::error::get_system_category())
    return base::Error::FromErrno(ec.value());
  // Codes of other categories, such as TLS or the HTTP parser, have numbers that mean nothing as
  // errno, so only their text is kept.
  return base::Error::New(ec.message());
}

// Go's spelling of a method in error texts: "Get", "Post", "Delete".
std::string MethodWord(std::string_view method) {
  std::string out = base::ToLower(method);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 32);
  return out;
}

// A request URL taken apart, made anew for each redirect. The host is kept without brackets
// because address parsing, name lookup and the certificate check need it bare; HostPort and
// HostHeader put the brackets back for IPv6, so "::1" with port 8443 becomes "[::1]:8443".
struct Target {
  bool tls = false;
  std::string host;  // without brackets
  std::uint16_t port = 0;
  std::string origin_form;  // path and query
  std::string url;          // the whole URL text

  std::string HostPort() const {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
  }
  // The Host header: the port only when it is not the scheme's default.
  std::string HostHeader() const {
    const bool v6 = host.find(':') != std::string::npos;
    std::string h = v6 ? "[" + host + "]" : host;
    if (port != (tls ? 443 : 80)) h += ":" + std::to_string(port);
    return h;
  }
  // Lower-cased and always with the port, so that "Host" and "host:443" under https are the same
  // origin. Both the pool key and the decision to send credentials after a redirect rest on this
  // text.
  std::string Origin() const { return (tls ? "https://" : "http://") + base::ToLower(HostPort()); }
};

// Unreserved characters and sub-delimiters: a registered name without percent-encoding.
bool IsRegNameChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

// Accepts absolute http and https URLs only. The result always has a host, a port other than zero
// and an origin_form that starts with the path or "/", which the connecting and request-building
// code relies on without checking again.
base::Result<Target> ParseTarget(std::string_view text) {
  auto u = boost::urls::parse_uri(text);
  if (!u) return base::Errorf("parse %q: %s", text, u.error().message());
  Target t;
  const std::string scheme = base::ToLower(u->scheme());
  if (scheme == "https") {
    t.tls = true;
  } else if (scheme != "http") {
    return base::Errorf("unsupported protocol scheme %q", scheme);
  }
  if (u->host_type() == boost::urls::host_type::ipv6) {
    t.host = u->host_address();
    if (t.host.size() >= 2 && t.host.front() == '[') t.host = t.host.substr(1, t.host.size() - 2);
  } else {
    t.host = u->encoded_host().decode();
    // Decoded, a name could carry line ends into the Host header or bytes into the TLS
    // server name: only what a registered name may hold passes.
    for (char c : t.host) {
      if (!IsRegNameChar(c))
        return base::Errorf("parse %q: invalid character %q in host name", text, std::string(1, c));
    }
  }
  if (t.host.empty()) return base::Errorf("parse %q: no host in request URL", text);
  if (u->has_port()) {
    // port_number() gives zero for an empty port and for one that does not fit 16 bits, such as
    // 70000, as well as for a literal 0; all of them are refused here.
    if (u->port_number() == 0) return base::Errorf("parse %q: invalid port", text);
    t.port = u->port_number();
  } else {
    t.port = t.tls ? 443 : 80;
  }
  t.origin_form = u->encoded_path();
  // A request line needs a path, so a URL that goes from the host straight to "?x=1" yields
  // "/?x=1". The fragment is not part of origin_form.
  if (t.origin_form.empty()) t.origin_form = "/";
  if (u->has_query()) t.origin_form += "?" + std::string(u->encoded_query());
  t.url = std::string(text);
  return t;
}

base::Error SocksError(const std::string& where, std::string_view what) {
  return base::Errorf("socks connect tcp %s: %s", where, what);
}

bool IsIPLiteral(const std::string& host) {
  return base::Addr::Parse(host).ok();
}

std::string BasicAuth(const ProxyURL& p) {
  return "Basic " + base::Base64Encode(p.username + ":" + p.password);
}

// One connection with the state for reading replies from it. The reader lives as long as the
// connection, while the parser is made anew for each reply and dropped when the connection goes
// idle. key is the pool entry it returns to, and idle_since is set on each return.
struct Conn {
  explicit Conn(const asio::any_io_executor& ex) : plain(std::in_place, ex) {}

  // Exactly one of these is in use: plain, or tls wrapping what plain was.
  std::optional<beast::tcp_stream> plain;
  std::optional<ssl::stream<beast::tcp_stream>> tls;
  httpio::Reader reader{kReplyLimits};
  std::optional<http::response_parser<http::buffer_body>> parser;
  std::string key;
  base::MonoTime idle_since{};

  // The TCP layer under either form, for work on the socket itself. Handshake moves the stream
  // from plain into tls, so a reference taken before it must not be used afterwards.
  beast::tcp_stream& Lowest() { return tls ? tls->next_layer() : *plain; }

  // An idle connection the server has closed (or sent something unasked) is unusable.
  bool StillUsable() {
    if (!Lowest().socket().is_open()) return false;
    char c;
    // Peeks at one byte without waiting or consuming it. Zero means the server closed, one means
    // data nobody asked for, and only "would block" shows an open, quiet connection.
    const ssize_t n = ::recv(Lowest().socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
};

// What Exchange hands back once a reply's head is read: copies of status and headers, and the
// connection if there is still a body to fetch.
struct Head {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<Conn> conn;  // null when the body is already complete
};

}  // namespace

httpio::Limits ReplyReadLimits() {
  return kReplyLimits;
}

// Decides which headers RoundTripAsync takes off a request when a redirect leaves the first
// origin. Another header that carries a secret has to be added here, or it would travel along to
// the new host.
bool IsCredentialHeader(std::string_view name) {
  return base::EqualFold(name, "Authorization") ||
         base::EqualFold(name, "X-Corvane-Device-Token") || base::EqualFold(name, "Cookie") ||
         base::EqualFold(name, "Proxy-Authorization");
}

// Leaves user name and password out, since this text goes into error messages.
std::string ProxyURL::String() const {
  const bool v6 = host.find(':') != std::string::npos;
  std::string out = scheme + "://" + (v6 ? "[" + host + "]" : host);
  if (port != 0) out += ":" + std::to_string(port);
  return out;
}

ResolveFunc SystemResolver() {
  return dnsos::ProcessResolveFunc();
}

// Shares ownership of the transport's state, so that a response can still be read after its
// Transport object is gone. conn is null once the body is finished or closed, and the read
// functions take that as the end of the body.
struct HttpResponse::State {
  std::shared_ptr<Transport::Impl> impl;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string url;
  std::shared_ptr<Conn> conn;
};

struct Transport::Impl {
  Impl(base::Runtime& r, TransportOptions o)
      : rt(r),
        ex(asio::make_strand(r.Io())),
        opt(std::move(o)),
        blocking(r.Io().get_executor(), base::Context::Background(), "agent.transport"),
        tls_ctx(ssl::context::tls_client) {
    if (!opt.resolve) opt.resolve = SystemResolver();
    // Without ca_file_only the system's roots are loaded and ca_file adds to them; with it,
    // ca_file is the only source of roots.
    if (!opt.ca_file_only) tls_ctx.set_default_verify_paths();
    tls_ctx.set_verify_mode(ssl::verify_peer);
    SSL_CTX_set_min_proto_version(tls_ctx.native_handle(), TLS1_2_VERSION);
    // The protocol list for ALPN is length-prefixed: 8, then the eight characters of the name.
    // Only HTTP/1.1 is offered, because the parser here reads nothing newer.
    static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_CTX_set_alpn_protos(tls_ctx.native_handle(), kAlpn, sizeof kAlpn);
    if (!opt.ca_file.empty()) {
      // A CA file that fails to load does not stop construction. The error is kept and Handshake
      // returns it, so plain HTTP requests still work while TLS ones fail with the reason.
      error_code ec;
      tls_ctx.load_verify_file(opt.ca_file, ec);
      if (ec) ca_error = base::Errorf("load CA file %s: %s", opt.ca_file, ec.message());
    }
  }

  // co_spawn wants results it can default-construct.
  template <class T>
  struct Box {
    std::optional<base::Result<T>> v;
  };

  // Turns a system_error thrown by op, such as one from a cancelled wait, into an ordinary error
  // result. Other exceptions pass through to the catch in Run.
  template <class T>
  static asio::awaitable<Box<T>> Boxed(asio::awaitable<base::Result<T>> op) {
    // (co_await only as a whole statement: GCC 12 mishandles temporaries of co_await inside
    // braced initialisers and conditional expressions.)
    Box<T> b;
    try {
      base::Result<T> r = co_await std::move(op);
      b.v.emplace(std::move(r));
    } catch (const boost::system::system_error& e) {
      b.v.emplace(FromCode(e.code()));
    }
    co_return b;
  }

  // Runs op on the transport's strand, where its connections live, and resumes the awaiting
  // coroutine with its result; ctx's end cancels it.
  template <class T>
  asio::awaitable<base::Result<T>> Run(base::Context ctx,
                                       std::function<asio::awaitable<base::Result<T>>()> make) {
    // A context that has already ended starts nothing, so no connection is taken from the pool or
    // dialed for it.
    if (ctx.Done()) co_return ctx.Err();
    Box<T> b;
    try {
      b = co_await asio::co_spawn(ex, RunHere<T>(ctx, std::move(make)), asio::use_awaitable);
    } catch (const std::exception&) {
    }
    // The box is still empty when the spawned work threw instead of delivering a result.
    if (!b.v) co_return base::Error::New("operation failed");
    // An operation cut short by ctx fails with some abort error; the caller gets the context's own
    // reason instead. A result that succeeded is returned even if ctx has ended in the meantime.
    if (!b.v->ok() && ctx.Done()) co_return ctx.Err();
    co_return std::move(*b.v);
  }

  // On the strand: op with ctx's cancellation bound to it.
  template <class T>
  asio::awaitable<Box<T>> RunHere(base::Context ctx,
                                  std::function<asio::awaitable<base::Result<T>>()> make) {
    // The binding has to outlive the operation, so it sits in this coroutine's frame until the
    // inner one finishes. The inner co_spawn is what gives the operation a cancellation slot of
    // its own.
    base::CancellationBinding binding(ctx, ex);
    co_return co_await asio::co_spawn(
        ex, Boxed<T>(make()), asio::bind_cancellation_slot(binding.slot(), asio::use_awaitable));
  }

  // A blocking lookup on the pool, its result handed back to the event loop. (Set up in a
  // plain function: GCC 12 mishandles lambdas that capture a coroutine's parameters.)
  struct Lookup {
    // Points into the waiting coroutine's frame. It is read and cleared on the strand only, so a
    // late answer finds null and does not touch a timer that no longer exists.
    asio::steady_timer* timer = nullptr;  // null once the waiting coroutine has gone
    std::optional<base::Result<std::vector<base::Addr>>> result;
  };

  void StartLookup(std::shared_ptr<Lookup> lookup, base::Context ctx, std::string host) {
    base::Error err =
        blocking.SpawnThread([resolve = opt.resolve, loop = ex, lookup, ctx = std::move(ctx),
                              host = std::move(host)](base::Context) {
          auto r = resolve(ctx, host);
          // The result is stored before the cancel, because the woken coroutine takes a missing
          // result to mean that it was cancelled itself.
          asio::post(loop, [lookup, r = std::move(r)]() mutable {
            if (!lookup->timer) return;
            lookup->result.emplace(std::move(r));
            lookup->timer->cancel();
          });
        });
    if (err) {
      // No thread for the lookup: it fails with that.
      asio::post(ex, [lookup, err] {
        if (!lookup->timer) return;
        lookup->result.emplace(base::Errorf("lookup: %w", err));
        lookup->timer->cancel();
      });
    }
  }

  // The resolver's answer, or nullopt when the awaiting coroutine was cancelled first (the
  // lookup then finishes on its own and its answer is dropped).
  asio::awaitable<std::optional<base::Result<std::vector<base::Addr>>>> ResolveOffLoop(
      base::Context ctx, std::string host) {
    // Used as a signal, not as a clock: it never expires, and cancelling it wakes the waiter. The
    // answer is posted to the same strand, and this coroutine does not suspend between StartLookup
    // and the wait, so the cancel cannot come before there is a wait to end.
    asio::steady_timer timer(ex, asio::steady_timer::time_point::max());
    auto lookup = std::make_shared<Lookup>();
    lookup->timer = &timer;
    StartLookup(lookup, std::move(ctx), std::move(host));
    co_await timer.async_wait(kTuple);
    lookup->timer = nullptr;
    co_return std::move(lookup->result);
  }

  // Turns a host into endpoints in the order the resolver gave them. A literal address skips the
  // lookup, and success means at least one endpoint, so Connect has something to try.
  asio::awaitable<base::Result<std::vector<tcp::endpoint>>> Resolve(base::Context ctx,
                                                                    std::string host,
                                                                    std::uint16_t port) {
    std::vector<base::Addr> addrs;
    if (auto a = base::Addr::Parse(host); a.ok()) {
      addrs.push_back(*a);
    } else {
      auto resolved = co_await ResolveOffLoop(ctx, host);
      // Cancelled before an answer came. Run replaces this with the error of the context when that
      // is what ended.
      if (!resolved) co_return base::ErrCanceled;
      if (!resolved->ok()) co_return resolved->error();
      addrs = std::move(resolved->value());
    }
    std::vector<tcp::endpoint> out;
    for (const base::Addr& a : addrs) {
      // An IPv4 address in IPv6-mapped form becomes plain IPv4, so the socket is opened as IPv4
      // and the control hook sees "tcp4".
      const base::Addr u = a.Unmap();
      if (u.Is4()) {
        out.emplace_back(asio::ip::address_v4(u.As4()), port);
      } else {
        out.emplace_back(asio::ip::address_v6(u.As16()), port);
      }
    }
    if (out.empty()) co_return base::Errorf("lookup %s: no addresses", host);
    co_return out;
  }

  // TCP to host:port within the connect timeout, with keep-alive probes.
  asio::awaitable<base::Result<std::shared_ptr<Conn>>> Connect(base::Context ctx, std::string host,
                                                               std::uint16_t port) {
    auto eps = co_await Resolve(ctx, host, port);
    if (!eps.ok()) co_return eps.error();
    auto conn = std::make_shared<Conn>(ex);
    // One deadline for all addresses together, not one for each. It starts after the lookup, whose
    // time is therefore not counted.
    conn->plain->expires_after(opt.connect_timeout);
    // One address after the other, each socket opened here so that the control hook sees it
    // before it connects.
    error_code ec = asio::error::host_not_found;
    for (const tcp::endpoint& ep : *eps) {
      auto& s = conn->plain->socket();
      error_code ignored;
      // A socket that failed to connect is not reused, and the next address may be of the other
      // family, so each attempt opens a new one.
      if (s.is_open()) s.close(ignored);
      s.open(ep.protocol(), ec);
      if (ec) continue;
      if (opt.control) {
        const bool v4 = ep.address().is_v4();
        const base::Addr a = v4 ? base::Addr::From4(ep.address().to_v4().to_bytes())
                                : base::Addr::From16(ep.address().to_v6().to_bytes());
        const std::string addr = base::AddrPort(a, ep.port()).String();
        // An error from the hook ends the whole dial; the remaining addresses are not tried.
        if (base::Error err = opt.control(v4 ? "tcp4" : "tcp6", addr, s.native_handle())) {
          co_return base::Errorf("dial tcp %s: %w", addr, err);
        }
      }
      std::tie(ec) = co_await conn->plain->async_connect(ep, kTuple);
      // Success, the deadline and cancellation end the loop. Another failure, such as a refused
      // connection, moves on to the next address, so the error reported below is the one from the
      // last address tried.
      if (!ec || ec == beast::error::timeout || ec == asio::error::operation_aborted ||
          ctx.Done()) {
        break;
      }
    }
    const std::string where = base::Sprintf(
        "dial tcp %s", (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                           std::to_string(port));
    if (ec == beast::error::timeout) co_return base::Errorf("%s: i/o timeout", where);
    if (ec) co_return base::Errorf("%s: %w", where, FromCode(ec));
    // The deadline was for connecting only. Left in place, it would cut off later reads and writes
    // on this connection.
    conn->plain->expires_never();
    auto& sock = conn->plain->socket();
    const int on = 1;
    // Whole seconds, rounded down: 500 ms gives 0, which leaves keep-alive probes off. The same
    // value serves as idle time and as interval between probes.
    const int secs =
        static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(opt.keepalive).count());
    if (secs > 0) {
      ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
      ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
      ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
    }
    ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    co_return conn;
  }

  // Tests whether a TCP connection can be made and closes it at once, with no TLS and no proxy.
  // The value is always true on success; Run just needs a result type to carry.
  asio::awaitable<base::Result<bool>> ConnectOnly(base::Context ctx, std::string host,
                                                  std::uint16_t port) {
    auto c = co_await Connect(ctx, host, port);
    if (!c.ok()) co_return c.error();
    error_code ignored;
    (*c)->plain->socket().close(ignored);
    co_return true;
  }

  // Asks an HTTP proxy for a tunnel to the target. It runs on the plain stream before Handshake,
  // so TLS is then spoken with the target itself through the proxy, and the proxy credentials go
  // in this request rather than in the one the target sees.
  asio::awaitable<base::Error> HttpConnect(Conn& c, const Target& t, const ProxyURL& proxy) {
    http::request<http::empty_body> req{http::verb::connect, t.HostPort(), 11};
    req.set(http::field::host, t.HostPort());
    if (proxy.has_userinfo) req.set(http::field::proxy_authorization, BasicAuth(proxy));
    c.plain->expires_after(opt.connect_timeout);
    auto [wec, wn] = co_await http::async_write(*c.plain, req, kTuple);
    if (wec) co_return base::Errorf("proxy %s: %w", proxy.String(), FromCode(wec));
    // This reader lasts for the CONNECT reply only; the connection's own reader starts empty after
    // the tunnel is up.
    httpio::Reader reader(kReplyLimits);
    http::response_parser<http::empty_body> p;
    reader.Prepare(p);
    p.skip(true);  // a CONNECT reply has no body
    const error_code rec = co_await reader.ReadAll(*c.plain, p);
    c.plain->expires_never();
    if (rec) co_return base::Errorf("proxy %s: %w", proxy.String(), FromCode(rec));
    if (p.get().result_int() != 200)
      co_return base::Errorf("proxy %s: CONNECT %s: %d %s", proxy.String(), t.HostPort(),
                             p.get().result_int(), std::string(p.get().reason()));
    // Bytes read past the reply would stay in this local buffer and be missing from the TLS
    // stream, which reads from the socket. A TLS server does not speak before the client, so such
    // data is treated as an error.
    if (reader.Buffer().size() != 0)
      co_return base::Errorf("proxy %s: data after CONNECT reply", proxy.String());
    co_return base::Error();
  }

  // The SOCKS5 handshake: agree on a method, log in if asked, then request the connection. One
  // deadline covers all steps, and each reply is read to its last byte so that the next read on
  // the socket starts at the target's own data.
  asio::awaitable<base::Error> Socks5Connect(Conn& c, const Target& t, const ProxyURL& proxy) {
    const std::string where = proxy.String() + "->" + t.HostPort();
    auto& s = *c.plain;
    s.expires_after(opt.connect_timeout);
    // Version 5, one method offered: no authentication. With user info two are offered, none (0)
    // and user name with password (2), and the proxy picks.
    std::vector<std::uint8_t> hello = {5, 1, 0};
    if (proxy.has_userinfo) hello = {5, 2, 0, 2};
    auto [e1, n1] = co_await asio::async_write(s, asio::buffer(hello), kTuple);
    std::uint8_t reply[2];
    auto [e2, n2] = co_await asio::async_read(s, asio::buffer(reply), kTuple);
    if (e1 || e2) co_return SocksError(where, (e1 ? e1 : e2).message());
    if (reply[0] != 5) co_return SocksError(where, "unexpected protocol version");
    // Method 2 counts only if it was offered. Chosen without user info, it falls into the branch
    // below and fails, like a refusal of every method.
    if (reply[1] == 2 && proxy.has_userinfo) {
      // The login exchange has its own version byte, 1 instead of 5, and a second reply byte of
      // zero means success.
      std::vector<std::uint8_t> auth = {1};
      auth.push_back(static_cast<std::uint8_t>(std::min<std::size_t>(proxy.username.size(), 255)));
      auth.insert(auth.end(), proxy.username.begin(), proxy.username.begin() + auth.back());
      auth.push_back(static_cast<std::uint8_t>(std::min<std::size_t>(proxy.password.size(), 255)));
      auth.insert(auth.end(), proxy.password.begin(), proxy.password.begin() + auth.back());
      auto [e3, n3] = co_await asio::async_write(s, asio::buffer(auth), kTuple);
      auto [e4, n4] = co_await asio::async_read(s, asio::buffer(reply), kTuple);
      if (e3 || e4) co_return SocksError(where, (e3 ? e3 : e4).message());
      if (reply[1] != 0) co_return SocksError(where, "username/password authentication failed");
    } else if (reply[1] != 0) {
      co_return SocksError(where, "no acceptable authentication methods");
    }
    // Version, connect command, reserved byte; then address type, address and port. The name
    // "example.com" with port 443 gives 5 1 0, 3, 11, the eleven characters, then 1 187, since 1 *
    // 256 + 187 = 443.
    std::vector<std::uint8_t> req = {5, 1, 0};
    if (auto a = base::Addr::Parse(t.host); a.ok()) {
      const base::Addr u = a->Unmap();
      req.push_back(u.Is4() ? 1 : 4);
      for (std::uint8_t b : u.AsSlice()) req.push_back(b);
    } else {
      if (t.host.size() > 255) co_return SocksError(where, "host name too long");
      // A name is sent as it stands, so the proxy does the lookup, for "socks5" as well as for
      // "socks5h". Its length has to fit one byte, hence the limit of 255.
      req.push_back(3);
      req.push_back(static_cast<std::uint8_t>(t.host.size()));
      req.insert(req.end(), t.host.begin(), t.host.end());
    }
    req.push_back(static_cast<std::uint8_t>(t.port >> 8));
    req.push_back(static_cast<std::uint8_t>(t.port & 0xff));
    auto [e5, n5] = co_await asio::async_write(s, asio::buffer(req), kTuple);
    std::uint8_t head[4];
    auto [e6, n6] = co_await asio::async_read(s, asio::buffer(head), kTuple);
    if (e5 || e6) co_return SocksError(where, (e5 ? e5 : e6).message());
    if (head[1] != 0)
      co_return SocksError(where, base::Sprintf("proxy refused with code %d", int(head[1])));
    // The reply goes on with the address the proxy bound: 4 bytes for IPv4, 16 for IPv6, or a
    // length byte and a name. Nothing here uses it, but left unread it would be taken for the
    // start of the target's data. With the two port bytes, an IPv4 reply has a tail of 6.
    std::size_t rest = head[3] == 1 ? 4 : head[3] == 4 ? 16 : 0;
    if (head[3] == 3) {
      std::uint8_t len;
      auto [e7, n7] = co_await asio::async_read(s, asio::buffer(&len, 1), kTuple);
      if (e7) co_return SocksError(where, e7.message());
      rest = len;
    }
    std::vector<std::uint8_t> tail(rest + 2);
    auto [e8, n8] = co_await asio::async_read(s, asio::buffer(tail), kTuple);
    if (e8) co_return SocksError(where, e8.message());
    s.expires_never();
    co_return base::Error();
  }

  // Wraps the connection in TLS and checks the server's certificate against the target's host, not
  // the proxy's. It needs the stream still in plain, with any tunnel already set up.
  asio::awaitable<base::Error> Handshake(Conn& c, const Target& t) {
    if (ca_error) co_return ca_error;
    // The stream changes owner: plain is emptied and tls holds it from here on, which is how later
    // code tells which of the two to use.
    beast::tcp_stream plain = std::move(*c.plain);
    c.plain.reset();
    c.tls.emplace(std::move(plain), tls_ctx);
    SSL* s = c.tls->native_handle();
    // A literal address is matched against the addresses in the certificate, and no server name is
    // sent, since that extension carries host names only. For a name both are set: the one to send
    // and the one to verify.
    if (IsIPLiteral(t.host)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), t.host.c_str());
    } else {
      SSL_set_tlsext_host_name(s, t.host.c_str());
      SSL_set1_host(s, t.host.c_str());
    }
    c.tls->next_layer().expires_after(opt.tls_handshake_timeout);
    auto [ec] = co_await c.tls->async_handshake(ssl::stream_base::client, kTuple);
    c.tls->next_layer().expires_never();
    if (ec == beast::error::timeout) co_return base::Error::New("tls: handshake timeout");
    if (ec) {
      // The handshake error itself only says that verification failed; the verify result tells
      // why, for example that the certificate has expired.
      const long verify = SSL_get_verify_result(s);
      if (verify != X509_V_OK)
        co_return base::Errorf("tls: failed to verify certificate: %s",
                               X509_verify_cert_error_string(verify));
      co_return base::Errorf("tls: %s", ec.message());
    }
    co_return base::Error();
  }

  // Builds a connection from the bottom up: TCP to the proxy or the target, then the proxy's
  // tunnel, then TLS. For plain http through an HTTP proxy no tunnel is made; Exchange puts the
  // whole URL into the request instead. A failure at any layer drops the connection.
  asio::awaitable<base::Result<std::shared_ptr<Conn>>> Dial(base::Context ctx, Target t,
                                                            std::optional<ProxyURL> proxy) {
    const bool socks = proxy && (proxy->scheme == "socks5" || proxy->scheme == "socks5h");
    std::string host = t.host;
    std::uint16_t port = t.port;
    if (proxy) {
      if (proxy->scheme != "http" && !socks)
        co_return base::Errorf("proxy %s: unsupported proxy scheme %q", proxy->String(),
                               proxy->scheme);
      host = proxy->host;
      // A proxy URL without a port gets the usual one: 1080 for SOCKS, 80 for HTTP.
      port = proxy->port ? proxy->port : (socks ? 1080 : 80);
    }
    auto conn = co_await Connect(ctx, host, port);
    if (!conn.ok()) {
      if (proxy) co_return base::Errorf("proxyconnect tcp: %w", conn.error());
      co_return conn.error();
    }
    Conn& c = **conn;
    if (socks) {
      base::Error err = co_await Socks5Connect(c, t, *proxy);
      if (err) co_return err;
    } else if (proxy && t.tls) {
      base::Error err = co_await HttpConnect(c, t, *proxy);
      if (err) co_return err;
    }
    if (t.tls) {
      base::Error err = co_await Handshake(c, t);
      if (err) co_return err;
    }
    co_return *conn;
  }

  // Connections are interchangeable only with the same origin, the same proxy and the same proxy
  // user, so all three go into the key. A direct connection has the origin alone.
  static std::string PoolKey(const Target& t, const std::optional<ProxyURL>& proxy) {
    std::string key = t.Origin();
    if (proxy) key += "|" + proxy->String() + "|" + proxy->username;
    return key;
  }

  std::shared_ptr<Conn> TakeIdle(const std::string& key) {
    const base::MonoTime now = std::chrono::steady_clock::now();
    // Each candidate leaves the pool before it is tested, so a stale or closed one is destroyed on
    // the way, and the search starts anew because erase made the iterator invalid. The loop ends
    // with a usable connection or with none left under the key.
    for (auto it = idle.find(key); it != idle.end() && it->first == key; it = idle.find(key)) {
      std::shared_ptr<Conn> c = std::move(it->second);
      idle.erase(it);
      if (now - c->idle_since < opt.idle_timeout && c->StillUsable()) return c;
    }
    return nullptr;
  }

  // Takes back a connection whose reply has been read to the end and that may be kept alive;
  // callers check both. The parser goes here, so nothing may refer to the reply's message after
  // this call. When the key already has max_idle_per_host connections, this one is simply let go.
  void PutIdle(std::shared_ptr<Conn> c) {
    c->parser.reset();
    c->idle_since = std::chrono::steady_clock::now();
    if (idle.count(c->key) >= opt.max_idle_per_host) return;
    const std::string key = c->key;
    idle.emplace(key, std::move(c));
  }

  template <class Stream>
  asio::awaitable<error_code> WriteRequest(Stream& s, const http::request<http::string_body>& req) {
    auto [ec, n] = co_await http::async_write(s, req, kTuple);
    co_return ec;
  }

  template <class Stream>
  asio::awaitable<error_code> ReadHead(Stream& s, Conn& c) {
    const error_code ec = co_await c.reader.ReadHeader(s, *c.parser);
    co_return ec;
  }

  template <class Stream>
  asio::awaitable<error_code> ReadSome(Stream& s, Conn& c) {
    const error_code ec = co_await c.reader.ReadSome(s, *c.parser);
    co_return ec;
  }

  // One request on a pooled or new connection, up to the reply's head.
  asio::awaitable<base::Result<Head>> Exchange(base::Context ctx, const HttpRequest& r,
                                               const Target& t, std::optional<ProxyURL> proxy) {
    const std::string key = PoolKey(t, proxy);
    // A proxy that forwards plain http learns the target from the full URL in the request line.
    // Through a tunnel, a SOCKS proxy or a direct connection the target itself reads the line and
    // gets the path form.
    const bool absolute_form = proxy && proxy->scheme == "http" && !t.tls;
    http::request<http::string_body> req;
    req.method_string(r.method);
    req.target(absolute_form ? t.url : t.origin_form);
    req.version(11);
    req.set(http::field::host, t.HostHeader());
    // insert adds a field even when the name is there already, so headers given more than once all
    // go out; set would keep only the last.
    for (const auto& [name, value] : r.headers) req.insert(name, value);
    if (absolute_form && proxy->has_userinfo)
      req.set(http::field::proxy_authorization, BasicAuth(*proxy));
    // prepare_payload sets Content-Length from the body. POST and PUT get it even with an empty
    // body, so that the server does not wait for or guess at one.
    if (!r.body.empty() || r.method == "POST" || r.method == "PUT" || r.method == "PATCH") {
      req.body() = r.body;
      req.prepare_payload();
    }

    // At most two passes: only a failure on a reused connection in the first pass leads to
    // another, and any failure in the second is final.
    for (int attempt = 0;; ++attempt) {
      std::shared_ptr<Conn> conn = TakeIdle(key);
      const bool reused = conn != nullptr;
      if (!conn) {
        auto dialed = co_await Dial(ctx, t, proxy);
        if (!dialed.ok()) co_return dialed.error();
        conn = std::move(*dialed);
        conn->key = key;
      }
      Conn& c = *conn;
      // (No co_await inside ?: here: GCC 12 miscompiles it.)
      error_code ec;
      if (c.tls) {
        ec = co_await WriteRequest(*c.tls, req);
      } else {
        ec = co_await WriteRequest(*c.plain, req);
      }
      if (!ec) {
        // A parser serves one message, so each reply gets a new one, prepared by the reader before
        // the first read.
        c.parser.emplace();
        c.reader.Prepare(*c.parser);
        if (c.tls) {
          ec = co_await ReadHead(*c.tls, c);
        } else {
          ec = co_await ReadHead(*c.plain, c);
        }
      }
      if (ec) {
        // A kept-alive connection the server closed meanwhile: once more on a new one.
        const bool closed = ec == http::error::end_of_stream || ec == asio::error::eof ||
                            ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
                            ec == ssl::error::stream_truncated;
        // Only errors that mean "closed by the other side" qualify. A new connection that fails
        // this way is not tried again, since there the close is the server's answer to this
        // request.
        if (reused && attempt == 0 && closed && !ctx.Done()) continue;
        if (ec == http::error::end_of_stream || ec == asio::error::eof)
          co_return base::Error::New("EOF");
        co_return FromCode(ec);
      }
      Head head;
      const auto& msg = c.parser->get();
      head.status = msg.result_int();
      // The fields are copied before PutIdle below, which destroys the parser that owns them.
      for (const auto& f : msg) head.headers.emplace_back(f.name_string(), f.value());
      // A reply without a body, such as a 204, is complete with its head. The connection can go
      // back at once, and a null conn in the result tells the reader that nothing follows.
      if (c.parser->is_done()) {
        if (c.parser->keep_alive()) PutIdle(std::move(conn));
      } else {
        head.conn = std::move(conn);
      }
      co_return head;
    }
  }

  // Body bytes into buf; returns the count (0 at the end). At the end a kept-alive
  // connection goes back to the pool and conn is released.
  asio::awaitable<base::Result<std::size_t>> ReadBody(std::shared_ptr<Conn>& conn, char* buf,
                                                      std::size_t n) {
    // conn must be set and n above zero; ReadAsync checks both before it gets here. conn is a
    // reference to the response's own pointer, so resetting it below is what marks the body as
    // finished.
    Conn& c = *conn;
    // A read may bring only a chunk header and no body bytes. Since 0 means the end to the caller,
    // the loop goes on until there is data, the end or an error.
    for (;;) {
      if (c.parser->is_done()) {
        if (c.parser->keep_alive()) PutIdle(std::move(conn));
        conn.reset();
        co_return std::size_t{0};
      }
      auto& body = c.parser->get().body();
      // The parser writes straight into the caller's buffer and leaves in size the room not used:
      // with n = 4096 and 1096 left over, 3000 bytes arrived.
      body.data = buf;
      body.size = n;
      error_code ec;
      if (c.tls) {
        ec = co_await ReadSome(*c.tls, c);
      } else {
        ec = co_await ReadSome(*c.plain, c);
      }
      // Says only that the buffer is full while more body follows, which is the normal case for a
      // large body.
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        // The position in the message is unknown after a failure, so the connection is dropped and
        // never pooled.
        conn.reset();
        if (ec == http::error::partial_message || ec == asio::error::eof ||
            ec == ssl::error::stream_truncated)
          co_return base::Error::New("unexpected EOF");
        co_return FromCode(ec);
      }
      const std::size_t got = n - body.size;
      if (got > 0) {
        // When the last bytes complete the message, the connection is released now and not on a
        // further read, so it can be reused even if the caller stops here. The next read finds
        // conn null and returns 0.
        if (c.parser->is_done()) {
          if (c.parser->keep_alive()) PutIdle(conn);
          conn.reset();
        }
        co_return got;
      }
    }
  }

  // Held by reference, and responses share this state, so the runtime has to outlive the transport
  // and its responses.
  base::Runtime& rt;
  // The transport's strand: every connection and the idle pool live on it.
  asio::any_io_executor ex;
  TransportOptions opt;
  // Threads for blocking calls: name lookups, the proxy function. They hold copies of what
  // they use, none of this state: the last reference may go on a loop thread (a response read
  // there), where the group does not wait for them.
  base::TaskGroup blocking;
  ssl::context tls_ctx;
  base::Error ca_error;
  std::multimap<std::string, std::shared_ptr<Conn>> idle;  // on the strand only
};

// What the awaitable API (transport_async.h) needs of the private parts.
struct TransportAccess {
  static Transport::Impl& Of(Transport& t) { return *t.impl_; }
  static HttpResponse::State* Of(HttpResponse& r) { return r.s_.get(); }
  static void Set(HttpResponse& r, std::unique_ptr<HttpResponse::State> s) { r.s_ = std::move(s); }
  static std::shared_ptr<Transport::Impl> Shared(Transport& t) { return t.impl_; }
};

HttpResponse::HttpResponse() = default;
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
// Close comes first, so that the connection being replaced is released on its strand and not in
// the calling thread. The destructor does the same.
HttpResponse& HttpResponse::operator=(HttpResponse&& o) noexcept {
  if (this != &o) {
    Close();
    s_ = std::move(o.s_);
  }
  return *this;
}
HttpResponse::~HttpResponse() {
  Close();
}

int HttpResponse::status() const {
  return s_ ? s_->status : 0;
}

// The first header of that name in any letter case, or empty text. The view points into this
// response and ends with it.
std::string_view HttpResponse::Header(std::string_view name) const {
  if (!s_) return {};
  for (const auto& [k, v] : s_->headers)
    if (base::EqualFold(k, name)) return v;
  return {};
}

const std::string& HttpResponse::Url() const {
  // An empty response has no stored URL, and a reference needs something to refer to that outlives
  // the call.
  static const std::string kEmpty;
  return s_ ? s_->url : kEmpty;
}

base::Result<std::size_t> HttpResponse::Read(const base::Context& ctx, char* buf, std::size_t n) {
  if (!s_ || !s_->conn) return std::size_t{0};
  if (n == 0) return std::size_t{0};
  base::Runtime& rt = s_->impl->rt;
  if (rt.InLoop()) return base::Error::New("agent transport: blocking read on the event loop");
  return base::RunBlocking(rt, ReadAsync(*this, ctx, buf, n));
}

base::Result<std::string> HttpResponse::ReadAll(const base::Context& ctx, std::size_t limit,
                                                bool* truncated) {
  if (truncated) *truncated = false;
  if (!s_ || !s_->conn) return std::string();
  base::Runtime& rt = s_->impl->rt;
  if (rt.InLoop()) return base::Error::New("agent transport: blocking read on the event loop");
  return base::RunBlocking(rt, ReadAllAsync(*this, ctx, limit, truncated));
}

// Gives up an unfinished body. The connection is not pooled, because the rest of the reply would
// still be in it. Status, headers and URL stay available, later reads return 0, and calling it
// again does nothing.
void HttpResponse::Close() {
  if (!s_ || !s_->conn) return;
  // Dropped on the transport's strand, where its socket lives.
  asio::post(s_->impl->ex, [c = std::move(s_->conn)] {});
}

Transport::Transport(base::Runtime& rt, TransportOptions options)
    : impl_(std::make_shared<Impl>(rt, std::move(options))) {}

Transport::~Transport() = default;

base::Result<HttpResponse> Transport::RoundTrip(const base::Context& ctx, HttpRequest req) {
  if (impl_->rt.InLoop()) {
    return base::Error::New("agent transport: blocking round trip on the event loop");
  }
  return base::RunBlocking(impl_->rt, RoundTripAsync(*this, ctx, std::move(req)));
}

base::Error Transport::Dial(const base::Context& ctx, const std::string& host, std::uint16_t port) {
  if (impl_->rt.InLoop())
    return base::Error::New("agent transport: blocking dial on the event loop");
  return base::RunBlocking(impl_->rt, DialAsync(*this, ctx, host, port));
}

asio::awaitable<base::Result<std::size_t>> ReadAsync(HttpResponse& resp, base::Context ctx,
                                                     char* buf, std::size_t n) {
  HttpResponse::State* s = TransportAccess::Of(resp);
  if (!s || !s->conn || n == 0) co_return std::size_t{0};
  Transport::Impl* impl = s->impl.get();
  // A reference, not a copy, so that ReadBody can clear the response's pointer at the end. The
  // response must therefore stay where it is while the read runs.
  std::shared_ptr<Conn>& conn = s->conn;
  // Named first: g++ 12 mishandles a capturing lambda written inside a co_await expression.
  std::function<asio::awaitable<base::Result<std::size_t>>()> read = [impl, &conn, buf, n] {
    return impl->ReadBody(conn, buf, n);
  };
  auto r = co_await impl->Run<std::size_t>(ctx, std::move(read));
  // Covers cancellation too, where the operation may have stopped in the middle of a message.
  // Reads after a failed one return 0, not the error again.
  if (!r.ok()) resp.Close();
  co_return r;
}

asio::awaitable<base::Result<std::string>> ReadAllAsync(HttpResponse& resp, base::Context ctx,
                                                        std::size_t limit, bool* truncated) {
  std::string out;
  if (truncated) *truncated = false;
  std::vector<char> buf(16384);
  while (out.size() < limit) {
    // Each read is capped by what the limit leaves: with a limit of 20000 and 16384 bytes in hand,
    // at most 3616 are asked for, so the text never grows beyond the limit.
    auto n = co_await ReadAsync(resp, ctx, buf.data(), std::min(buf.size(), limit - out.size()));
    if (!n.ok()) co_return n.error();
    if (*n == 0) co_return out;
    out.append(buf.data(), *n);
  }
  // Reached with exactly limit bytes read. If the message is known to be complete, conn is already
  // null and there is nothing to probe; otherwise the end may just not have been read yet, as with
  // the closing chunk.
  if (HttpResponse::State* s = TransportAccess::Of(resp); s && s->conn) {
    // Is there more? One more byte tells.
    auto n = co_await ReadAsync(resp, ctx, buf.data(), 1);
    if (n.ok() && *n > 0 && truncated) *truncated = true;
    resp.Close();
  }
  co_return out;
}

// Follows redirects, one pass of the loop for each request sent. req and t always describe the
// current hop and are rewritten for the next one, so errors name the URL and method that failed,
// not the first ones.
asio::awaitable<base::Result<HttpResponse>> RoundTripAsync(Transport& transport, base::Context ctx,
                                                           HttpRequest req) {
  Transport::Impl& self = TransportAccess::Of(transport);
  auto first = ParseTarget(req.url);
  if (!first.ok()) co_return first.error();
  const std::string origin = first->Origin();
  Target t = std::move(*first);
  std::vector<std::pair<std::string, std::string>> credentials;
  // Copies, because every redirect erases these headers from req and a later hop may need them
  // again.
  for (const auto& h : req.headers)
    if (IsCredentialHeader(h.first)) credentials.push_back(h);
  auto wrap = [&](const base::Error& err) {
    return base::Errorf("%s %q: %w", MethodWord(req.method), t.url, err);
  };

  for (int hops = 0;; ++hops) {
    std::optional<ProxyURL> proxy;
    if (self.opt.proxy) {
      // The proxy function may probe the proxy: a blocking call, on a thread.
      std::function<base::Result<std::optional<ProxyURL>>(base::Context)> choose =
          [fn = self.opt.proxy, ctx, url = t.url](base::Context) { return fn(ctx, url); };
      // Three layers come back: the outer result fails when the call could not be run, the inner
      // one when the proxy function failed, and the optional inside is empty for a direct
      // connection. It is asked again at each hop, as the next host may need another proxy.
      auto p = co_await self.blocking.CallOnThread(std::move(choose));
      if (!p.ok()) co_return wrap(p.error());
      if (!p->ok()) co_return wrap(p->error());
      proxy = std::move(**p);
    }
    Transport::Impl* impl = &self;
    // The references stay valid because this coroutine waits for Run, and its frame holds what
    // they refer to.
    std::function<asio::awaitable<base::Result<Head>>()> exchange = [impl, &req, &t, &proxy, &ctx] {
      return impl->Exchange(ctx, req, t, proxy);
    };
    auto head = co_await impl->Run<Head>(ctx, std::move(exchange));
    if (!head.ok()) co_return wrap(head.error());

    HttpResponse resp;
    auto state = std::make_unique<HttpResponse::State>();
    state->impl = TransportAccess::Shared(transport);
    state->status = head->status;
    state->headers = std::move(head->headers);
    state->url = t.url;
    state->conn = std::move(head->conn);
    TransportAccess::Set(resp, std::move(state));

    const int st = head->status;
    const bool redirect = st == 301 || st == 302 || st == 303 || st == 307 || st == 308;
    const std::string_view location = resp.Header("Location");
    // A negative max_redirects returns redirect replies to the caller as they are. Zero is
    // different: the first redirect is then an error. With 2, two are followed and a third fails.
    if (!redirect || location.empty() || self.opt.max_redirects < 0) co_return resp;
    if (hops >= self.opt.max_redirects)
      co_return wrap(base::Errorf("stopped after %d redirects", self.opt.max_redirects));

    boost::urls::url next;
    auto base_url = boost::urls::parse_uri(t.url);
    auto ref = boost::urls::parse_uri_reference(location);
    if (!base_url || !ref)
      co_return wrap(base::Errorf("failed to parse Location header %q", location));
    // Location may be relative: "b?x=1" received for the path "/v1/a" leads to "/v1/b?x=1" on the
    // same host.
    if (auto r = boost::urls::resolve(*base_url, *ref, next); !r)
      co_return wrap(base::Errorf("failed to resolve Location header %q", location));
    next.remove_fragment();
    auto nt = ParseTarget(next.buffer());
    if (!nt.ok()) co_return wrap(nt.error());
    // Drops a redirect reply whose body was not read. If it had none, the connection is already
    // back in the pool and this does nothing.
    resp.Close();

    // After 301, 302 and 303 the next request is a GET without body, and the headers that
    // described the body go with it. 307 and 308 repeat method and body unchanged.
    if ((st == 301 || st == 302 || st == 303) && req.method != "GET" && req.method != "HEAD") {
      req.method = "GET";
      req.body.clear();
      std::erase_if(req.headers, [](const auto& h) {
        return base::EqualFold(h.first, "Content-Type") ||
               base::EqualFold(h.first, "Content-Length");
      });
    }
    t = std::move(*nt);
    // Credentials only ever go to the origin they were given for.
    std::erase_if(req.headers, [](const auto& h) { return IsCredentialHeader(h.first); });
    // Compared with the first URL's origin, not with the previous hop's: on a chain from A to B
    // and back to A, B gets no credentials and A gets them again.
    if (t.Origin() == origin)
      req.headers.insert(req.headers.end(), credentials.begin(), credentials.end());
  }
}

asio::awaitable<base::Error> DialAsync(Transport& transport, base::Context ctx, std::string host,
                                       std::uint16_t port) {
  Transport::Impl* impl = &TransportAccess::Of(transport);
  std::function<asio::awaitable<base::Result<bool>>()> connect = [impl, &ctx, &host, port] {
    return impl->ConnectOnly(ctx, host, port);
  };
  // The lambda's references to ctx and host point into this coroutine's frame, which lives until
  // Run returns.
  auto r = co_await impl->Run<bool>(ctx, std::move(connect));
  co_return r.ok() ? base::Error() : r.error();
}

}  // namespace corvane::transport

/*
 * Sends a DNS query to a DNS-over-HTTPS resolver by POST and returns the checked answer or the
 * kind of failure. Exchange builds a Plan, then takes the shared HTTP/2 connection, an idle
 * HTTP/1.1 one or a new one, and runs the request on that connection's strand; a stale connection
 * earns one more attempt. ALPN in the handshake picks between H2RoundTrip and the HTTP/1.1 path of
 * RoundTrip. Impl holds what exchanges share, guarded by its mutex, while HTTP/2 session state
 * belongs to the strand. The epoch keeps connections of an earlier endpoint from being pooled
 * again.
 */
#include "dnsd/doh.h"

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>
#include <cstring>
#include <map>
#include <mutex>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "dnsd/doh_internal.h"
#include "dnsos/target.h"
#include "httpio/beast.h"
#include "sockmark/sockmark.h"

namespace corvane::dnsd {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

// Used when Options gives no positive timeout. It covers a whole exchange, including the second
// attempt.
constexpr auto kDefaultTimeout = std::chrono::seconds(5);
constexpr std::int64_t kDefaultMaxResponse = 65536;
constexpr std::size_t kMaxResponseHead = 16 << 10;
// PutIdle drops a connection that would be the seventeenth, which closes it.
constexpr std::size_t kMaxIdle = 16;
constexpr const char* kDNSMessage = "application/dns-message";

const char* ResultText(DoHResult r) {
  switch (r) {
    case DoHResult::kDoHOK:
      return "";
    case DoHResult::kDoHNetworkFailure:
      return "dnsd doh: network failure";
    case DoHResult::kDoHTLSFailure:
      return "dnsd doh: TLS failure";
    case DoHResult::kDoHHTTPFailure:
      return "dnsd doh: HTTP failure";
    case DoHResult::kDoHTimeout:
      return "dnsd doh: timeout";
    case DoHResult::kDoHProtocolFailure:
      break;
  }
  return "dnsd doh: protocol failure";
}

// The error text follows from the result alone; details such as the dial error go to the debug log
// in RoundTrip.
DoHResponse Fail(DoHResult r) {
  DoHResponse out;
  out.result = r;
  out.err = base::Error::New(ResultText(r));
  return out;
}

// One parsed URL. host is what the certificate is checked against, authority is what the request
// names, and target is sent as written, still percent-encoded.
struct Endpoint {
  std::string host;  // without brackets
  std::string port;
  std::string authority;  // Host header: host as written, with the port when given
  std::string target;     // path and query
  bool ip_literal = false;
};

// Accepts only https URLs without user info or a fragment. A missing or empty port becomes 443 for
// dialing, but authority keeps the form in the URL, so a default port isn't added to the Host
// header. An empty path becomes "/", and a query string is appended after "?".
std::optional<Endpoint> ParseDoHEndpoint(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return std::nullopt;
  if (u->scheme_id() != boost::urls::scheme::https) return std::nullopt;
  if (u->has_userinfo() || u->has_fragment()) return std::nullopt;
  Endpoint e;
  e.ip_literal = u->host_type() == boost::urls::host_type::ipv4 ||
                 u->host_type() == boost::urls::host_type::ipv6;
  // An IPv6 literal loses its brackets here; JoinHostPort puts them back for dialing, while the
  // certificate check needs the bare address.
  e.host = e.ip_literal ? std::string(u->host_address()) : std::string(u->host());
  if (e.host.empty()) return std::nullopt;
  e.port = u->has_port() && !u->port().empty() ? std::string(u->port()) : "443";
  e.authority = std::string(u->encoded_host_and_port());
  e.target = std::string(u->encoded_path());
  if (e.target.empty()) e.target = "/";
  if (u->has_query()) e.target += "?" + std::string(u->encoded_query());
  return e;
}

std::string JoinHostPort(const std::string& host, const std::string& port) {
  // A colon can only come from an IPv6 address, whose own colons would otherwise run into the
  // port.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

// The places to dial, in bootstrap order. A literal address in the URL is the only target and
// bootstrap is ignored; a host name is never resolved here, so without a usable bootstrap address
// the list is empty and Exchange reports a network failure.
std::vector<std::string> Targets(const Endpoint& e, const std::vector<base::Addr>& bootstrap) {
  if (e.ip_literal) return {JoinHostPort(e.host, e.port)};
  std::vector<std::string> out;
  for (base::Addr a : bootstrap) {
    // Unmapping comes before the duplicate check, so an IPv4-mapped IPv6 address and its plain
    // IPv4 form yield one target.
    a = a.Unmap();
    if (!a.IsValid() || a.IsUnspecified()) continue;
    std::string t = JoinHostPort(a.String(), e.port);
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(std::move(t));
  }
  return out;
}

// Steps over one resource record; false when it does not fit.
bool SkipRecord(std::span<const std::uint8_t> msg, std::size_t& pos) {
  // After the owner name come 10 fixed bytes: type 2, class 2, TTL 4 and data length 2. The length
  // therefore sits at offset 8, and all 10 must be present before it is read.
  if (!SkipName(msg, pos) || pos + 10 > msg.size()) return false;
  const std::size_t rdlen = Load16(msg.data() + pos + 8);
  pos += 10;
  if (pos + rdlen > msg.size()) return false;
  pos += rdlen;
  return true;
}

struct Question {
  Name name;
  std::uint16_t type = 0, cls = 0;
};

// Reads a message with exactly one question and walks over all its records, so a count in the
// header that the bytes don't bear out makes the whole message invalid. response says which value
// the QR bit must have.
std::optional<std::pair<Header, Question>> ReadSingle(std::span<const std::uint8_t> msg,
                                                      bool response) {
  auto h = ParseHeader(msg);
  if (!h || h->Qr() != response || h->qdcount != 1) return std::nullopt;
  std::size_t pos = kHeaderLen;
  Question q;
  if (!ReadName(msg, pos, &q.name) || pos + 4 > msg.size()) return std::nullopt;
  q.type = Load16(msg.data() + pos);
  q.cls = Load16(msg.data() + pos + 2);
  pos += 4;
  // The sum of three 16-bit counts is at most 196605, which fits in an int.
  const int records = h->ancount + h->nscount + h->arcount;
  for (int i = 0; i < records; ++i) {
    if (!SkipRecord(msg, pos)) return std::nullopt;
  }
  return std::make_pair(*h, q);
}

// Beast offers its error codes but no direct accessor for their category, so it is taken from a
// code made for the purpose.
const boost::system::error_category& HTTPCategory() {
  return bhttp::make_error_code(bhttp::error::end_of_stream).category();
}

// The peer spoke HTTP wrongly or past a limit, as opposed to the network failing.
bool IsHTTPFailure(const error_code& ec) {
  return ec.category() == HTTPCategory() || ec.category() == httpio::Category();
}

// Tells a rejected certificate from a handshake that broke off for another reason, such as a
// reset, where the verify result is still X509_V_OK.
bool IsVerifyFailure(SSL* ssl) {
  return SSL_get_verify_result(ssl) != X509_V_OK;
}

}  // namespace

// Compares enumerator values, so the order in which DoHResult declares its members decides which
// failures qualify. Adding or moving one can change the answer.
bool AllowsPlaintextFallback(DoHResult r) {
  return r >= DoHResult::kDoHNetworkFailure && r <= DoHResult::kDoHTimeout;
}

const char* DoHFailureReason(DoHResult r) {
  switch (r) {
    case DoHResult::kDoHNetworkFailure:
      return "network_failure";
    case DoHResult::kDoHTLSFailure:
      return "tls_failure";
    case DoHResult::kDoHHTTPFailure:
      return "http_failure";
    case DoHResult::kDoHTimeout:
      return "timeout";
    // kDoHOK ends up here as well, so the word means something only for a failed result.
    default:
      return "protocol_failure";
  }
}

bool SingleDNSQuestion(std::span<const std::uint8_t> msg, bool response) {
  return ReadSingle(msg, response).has_value();
}

// An answer counts only if it repeats the query's ID, opcode, name, type and class. Both messages
// must pass ReadSingle first, so an answer without its question section is refused.
bool ValidDNSResponse(std::span<const std::uint8_t> query, std::span<const std::uint8_t> response) {
  auto q = ReadSingle(query, false);
  auto r = ReadSingle(response, true);
  if (!q || !r) return false;
  if (q->first.id != r->first.id || q->first.Opcode() != r->first.Opcode()) return false;
  return NameString(q->second.name, true) == NameString(r->second.name, true) &&
         q->second.type == r->second.type && q->second.cls == r->second.cls;
}

// Cuts off parameters and surrounding blanks, then lowers the case: " Application/DNS-Message;
// charset=utf-8" gives "application/dns-message". Without a semicolon find returns npos and the
// whole value is kept; an empty value stays empty.
std::string MediaType(std::string_view content_type) {
  content_type = content_type.substr(0, content_type.find(';'));
  while (!content_type.empty() && (content_type.front() == ' ' || content_type.front() == '\t'))
    content_type.remove_prefix(1);
  while (!content_type.empty() && (content_type.back() == ' ' || content_type.back() == '\t'))
    content_type.remove_suffix(1);
  return base::ToLower(content_type);
}

// nullopt means the URL was refused; an empty list means the URL is fine but bootstrap held no
// usable address.
std::optional<std::vector<std::string>> DoHBootstrapTargets(
    std::string_view url, const std::vector<base::Addr>& bootstrap) {
  auto e = ParseDoHEndpoint(url);
  if (!e) return std::nullopt;
  return Targets(*e, bootstrap);
}

// ---------------------------------------------------------------------------------------

using Stream = beast::ssl_stream<beast::tcp_stream>;

// One connection. It stays in the owner's tracked set from its dial until it is destroyed,
// so CloseConnections can end it even while an exchange uses it.
struct Conn {
  Conn(asio::any_io_executor strand, ssl::context& tls, std::weak_ptr<DoHClient::Impl> owner,
       std::uint64_t id, std::uint64_t epoch, std::size_t max_body)
      : strand(strand),
        stream(strand, tls),
        reader(httpio::Limits{.head = kMaxResponseHead, .body = max_body}),
        owner(std::move(owner)),
        id(id),
        epoch(epoch) {}
  ~Conn();

  asio::any_io_executor strand;
  Stream stream;
  // The resolver's bytes: read no further than a head, a chunk line or the body limit allow.
  httpio::Reader reader;
  // Weak, because Impl's idle list owns connections and a strong pointer back would keep both
  // alive forever.
  std::weak_ptr<DoHClient::Impl> owner;
  const std::uint64_t id;
  // Impl's epoch when this connection was made. PutIdle compares it, so a connection that outlived
  // a change of endpoint or a CloseConnections isn't pooled.
  const std::uint64_t epoch;
  std::string key;
  // Set once the TCP connect succeeds; RoundTrip dials only while it is false.
  bool connected = false;
};

struct H2Conn;

// State shared by the client, its running exchanges and the HTTP/2 read loops, each of which holds
// it by shared_ptr. mu guards the fields below it; those above are set in New before the client is
// handed out.
struct DoHClient::Impl {
  asio::any_io_executor ex;
  ssl::context tls{ssl::context::tls_client};
  base::Duration timeout = kDefaultTimeout;
  std::size_t max_body = kDefaultMaxResponse;

  mutable std::mutex mu;
  std::string key;  // the endpoint and targets the idle connections belong to
  std::uint64_t epoch = 0;
  std::vector<std::shared_ptr<Conn>> idle;
  std::map<std::uint64_t, int> conns;  // tracked connection -> its socket
  std::shared_ptr<H2Conn> h2;          // the shared HTTP/2 connection for key, if any
  std::uint64_t next_id = 0;
  std::uint64_t dials = 0;

  // An idle connection for key, or none. A new key drops the idle connections of the old one.
  std::shared_ptr<Conn> TakeIdle(const std::string& k, std::uint64_t* ep,
                                 std::vector<std::shared_ptr<Conn>>* drop) {
    // Key change, epoch and idle list are handled under one lock, so the epoch returned belongs to
    // k. With exchanges for A, B and A again the epochs run 1, 2, 3, and a connection made under 1
    // stays out of the pool although its key matches again.
    std::lock_guard lk(mu);
    if (k != key) {
      key = k;
      ++epoch;
      // Handed to the caller instead of destroyed here: ~Conn locks mu, which this function
      // already holds.
      drop->swap(idle);
      h2.reset();
    }
    *ep = epoch;
    if (idle.empty()) return nullptr;
    // Takes the connection used last, which is the least likely to have been closed by the server
    // for idleness.
    auto c = std::move(idle.back());
    idle.pop_back();
    return c;
  }

  // The HTTP/2 connection for key when one is open.
  std::shared_ptr<H2Conn> SharedH2(const std::string& k);
  void SetH2(const std::shared_ptr<H2Conn>& h);
  void DropH2(const std::shared_ptr<H2Conn>& h);

  // c is passed by value so that a refused connection is destroyed after the lock is released,
  // since ~Conn locks mu itself.
  void PutIdle(std::shared_ptr<Conn> c) {
    std::lock_guard lk(mu);
    if (c->epoch != epoch || c->key != key || idle.size() >= kMaxIdle) return;  // closes it
    idle.push_back(std::move(c));
  }

  // Called after a successful TCP connect, so dials counts connections made and not failed
  // attempts.
  void Track(std::uint64_t id, int fd) {
    std::lock_guard lk(mu);
    conns[id] = fd;
    ++dials;
  }

  // Ends the connection's transfers at once; its owner closes the socket.
  void Shut(std::uint64_t id) {
    std::lock_guard lk(mu);
    // Looked up by id, not by descriptor: once ~Conn has removed the entry, a late call finds
    // nothing and does nothing.
    if (auto it = conns.find(id); it != conns.end()) ::shutdown(it->second, SHUT_RDWR);
  }
};

Conn::~Conn() {
  // Untracked before the socket closes, so its descriptor is never shut after reuse.
  if (auto o = owner.lock()) {
    std::lock_guard lk(o->mu);
    o->conns.erase(id);
  }
}

// One HTTP/2 connection shared by every exchange with its endpoint. Everything touching the
// session runs on the connection's strand.
struct H2Stream {
  std::string body_out;  // the query
  std::size_t sent = 0;
  int status = 0;
  std::string content_type;
  std::string body;
  bool done = false;
  bool failed = false;    // reset, or the connection ended
  bool oversize = false;  // longer than the limit: reset by us
  // Points at the timer in H2RoundTrip's frame and is null before the wait is set up and after it
  // ends, so callbacks must go through Wake.
  asio::steady_timer* wake = nullptr;
};

// Owns the nghttp2 session on top of a Conn. The session keeps a raw pointer to this object for
// its callbacks, so it lives behind a shared_ptr and isn't moved.
struct H2Conn {
  explicit H2Conn(std::shared_ptr<Conn> c, std::size_t max_body)
      : conn(std::move(c)), max_body(max_body) {}
  ~H2Conn() {
    if (session != nullptr) nghttp2_session_del(session);
  }

  std::shared_ptr<Conn> conn;
  const std::size_t max_body;
  nghttp2_session* session = nullptr;
  std::map<std::int32_t, std::shared_ptr<H2Stream>> streams;
  // Once set it stays set: H2Flush sends nothing more and H2RoundTrip reports the connection
  // stale.
  bool dead = false;
  bool writing = false;

  static H2Stream* StreamOf(nghttp2_session* s, std::int32_t id) {
    return static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(s, id));
  }

  // Cancelling only schedules the waiter to resume on the strand. It doesn't run here, so it can't
  // erase from streams while Fail walks the map.
  void Wake(H2Stream* st) {
    if (st->wake != nullptr) st->wake->cancel();
  }

  // The connection is gone: every open exchange fails.
  void Fail() {
    dead = true;
    for (auto& [id, st] : streams) {
      // A stream that already closed keeps its own result, even if its waiter hasn't resumed yet.
      if (st->done) continue;
      st->done = st->failed = true;
      Wake(st.get());
    }
  }

  // Creates the client session and queues the first SETTINGS frame; nothing reaches the network
  // until H2Flush runs. False leaves the connection unusable.
  bool Start() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
    nghttp2_session_callbacks_set_on_header_callback(
        cbs,
        [](nghttp2_session* s, const nghttp2_frame* f, const std::uint8_t* name,
           std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
           void*) -> int {
          if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_RESPONSE) return 0;
          H2Stream* st = StreamOf(s, f->hd.stream_id);
          if (st == nullptr) return 0;
          const std::string_view n(reinterpret_cast<const char*>(name), namelen);
          const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
          if (n == ":status") {
            st->status = std::atoi(std::string(v).c_str());
          } else if (n == "content-type") {
            st->content_type = std::string(v);
          }
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cbs,
        [](nghttp2_session* s, std::uint8_t, std::int32_t id, const std::uint8_t* data,
           std::size_t len, void* user) -> int {
          auto* self = static_cast<H2Conn*>(user);
          H2Stream* st = StreamOf(s, id);
          if (st == nullptr || st->oversize) return 0;
          // Checked before appending, so body never exceeds the limit. With a limit of 65536 and
          // 60000 bytes held, a chunk of 6000 is refused and the stream is reset; the connection
          // and its other streams go on.
          if (st->body.size() + len > self->max_body) {
            st->oversize = true;
            nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
            return 0;
          }
          st->body.append(reinterpret_cast<const char*>(data), len);
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        cbs, [](nghttp2_session* s, std::int32_t id, std::uint32_t error, void* user) -> int {
          H2Stream* st = StreamOf(s, id);
          if (st == nullptr) return 0;
          st->done = true;
          // Our own reset also closes the stream with an error code. Leaving failed unset lets
          // Judge report the oversized body instead of a network failure.
          if (error != NGHTTP2_NO_ERROR && !st->oversize) st->failed = true;
          static_cast<H2Conn*>(user)->Wake(st);
          return 0;
        });
    const int rv = nghttp2_session_client_new(&session, cbs, this);
    // The session has its own copy of the callbacks by now, so the table is freed whether or not
    // creation succeeded.
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return false;
    // Tells the server not to push streams.
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0}};
    return nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 1) == 0;
  }
};

// The connection returned may have died meanwhile. dead belongs to the strand, so H2RoundTrip
// checks it there and not this function under mu.
std::shared_ptr<H2Conn> DoHClient::Impl::SharedH2(const std::string& k) {
  std::lock_guard lk(mu);
  if (k != key || !h2) return nullptr;
  return h2;
}

void DoHClient::Impl::SetH2(const std::shared_ptr<H2Conn>& h) {
  std::lock_guard lk(mu);
  // If the endpoint changed during the handshake, the connection serves only the exchange that
  // dialed it. When two exchanges dial at once, the later one replaces the earlier here, and the
  // earlier runs on until its read loop ends.
  if (h->conn->epoch == epoch && h->conn->key == key) h2 = h;
}

void DoHClient::Impl::DropH2(const std::shared_ptr<H2Conn>& h) {
  std::lock_guard lk(mu);
  // Compares first, because a newer connection may already have taken the place of the failed one.
  if (h2 == h) h2.reset();
}

namespace {

// Sends whatever the session has queued; one writer at a time, which loops until nothing is
// left, so frames queued while it writes go out too.
asio::awaitable<void> H2Flush(std::shared_ptr<H2Conn> h) {
  // Two overlapping writes on one TLS stream aren't allowed. Returning is enough, since the
  // running writer asks the session for more after each write.
  if (h->writing || h->dead) co_return;
  h->writing = true;
  Bytes out;
  for (;;) {
    out.clear();
    for (;;) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(h->session, &data);
      if (n <= 0) break;
      // The bytes nghttp2 hands out are valid only until the next call into the session, so they
      // are copied; this also joins several frames into one write.
      out.insert(out.end(), data, data + n);
    }
    if (out.empty()) break;
    auto [ec, n] = co_await asio::async_write(h->conn->stream, asio::buffer(out),
                                              asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) {
      // Shutting the socket makes the pending read in H2ReadLoop return, and that loop then drops
      // and closes the connection.
      beast::get_lowest_layer(h->conn->stream)
          .socket()
          .shutdown(asio::socket_base::shutdown_both, ec);
      h->Fail();
      break;
    }
  }
  h->writing = false;
}

// Runs for the life of an HTTP/2 connection and holds both h and impl, so the session survives
// between exchanges. Each way out of the loop fails the open streams, then removes h from Impl,
// then closes the socket.
asio::awaitable<void> H2ReadLoop(std::shared_ptr<DoHClient::Impl> impl, std::shared_ptr<H2Conn> h) {
  std::array<std::uint8_t, 16384> buf;
  for (;;) {
    auto [ec, n] = co_await h->conn->stream.async_read_some(asio::buffer(buf),
                                                            asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    if (nghttp2_session_mem_recv(h->session, buf.data(), n) < 0) break;
    // Receiving may queue replies, such as acknowledgements of SETTINGS and PING or window
    // updates, which must be sent even when no exchange is running.
    co_await H2Flush(h);
    // When the session wants neither to read nor to write it is finished, for instance after the
    // server's GOAWAY once the last stream has closed.
    if (h->dead ||
        (!nghttp2_session_want_read(h->session) && !nghttp2_session_want_write(h->session)))
      break;
  }
  h->Fail();
  impl->DropH2(h);
  error_code ec;
  beast::get_lowest_layer(h->conn->stream).socket().close(ec);
}

// nghttp2 calls this while H2Flush collects frames. It copies the next part of the query and sets
// EOF with the last one: for a 40-byte query and a larger buffer, one call copies 40 bytes and
// ends the body.
ssize_t H2ReadBody(nghttp2_session* s, std::int32_t id, std::uint8_t* buf, std::size_t len,
                   std::uint32_t* flags, nghttp2_data_source*, void*) {
  H2Stream* st = H2Conn::StreamOf(s, id);
  // The exchange has given up and detached its H2Stream; this error resets the one stream and
  // leaves the session working.
  if (st == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  const std::size_t n = std::min(len, st->body_out.size() - st->sent);
  std::memcpy(buf, st->body_out.data() + st->sent, n);
  st->sent += n;
  if (st->sent == st->body_out.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

// The casts only satisfy nghttp2's struct. Without the no-copy flags nghttp2 copies name and value
// on submit, so the strings need to live no longer than that call.
nghttp2_nv NvPair(std::string_view name, std::string_view value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
          value.size(), NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

namespace {

struct Attempt {
  DoHResponse out;
  bool stale = false;  // a reused connection failed before any answer: try a fresh one
  bool keep = false;
};

// The inputs of one exchange. It lives in Exchange's frame and the round trips take it by
// reference, which holds because Exchange waits for each of them to finish.
struct Plan {
  Endpoint endpoint;
  std::vector<std::string> targets;
  std::string url;
  std::string authorization;
  Bytes query;
  std::chrono::steady_clock::time_point deadline;
};

bool TimedOut(const base::Context& xctx, const Plan& plan) {
  return xctx.Done() || std::chrono::steady_clock::now() >= plan.deadline;
}

// The status comes first, so an oversized error page counts as an HTTP failure, while an oversized
// 200 is a protocol failure.
DoHResponse Judge(const Plan& plan, int status, std::string_view content_type, bool oversize,
                  const std::string& body) {
  if (status != 200) return Fail(DoHResult::kDoHHTTPFailure);
  if (MediaType(content_type) != kDNSMessage || oversize) {
    return Fail(DoHResult::kDoHProtocolFailure);
  }
  Bytes reply(body.begin(), body.end());
  if (!ValidDNSResponse(plan.query, reply)) return Fail(DoHResult::kDoHProtocolFailure);
  DoHResponse out;
  out.reply = std::move(reply);
  return out;
}

// One exchange as a stream of h's connection, on its strand.
asio::awaitable<Attempt> H2RoundTrip(std::shared_ptr<H2Conn> h, const Plan& plan,
                                     base::Context xctx) {
  Attempt a;
  // The connection can end between SharedH2 and the moment this coroutine reaches the strand.
  if (h->dead) {
    a.stale = true;
    a.out = Fail(DoHResult::kDoHNetworkFailure);
    co_return a;
  }
  auto st = std::make_shared<H2Stream>();
  st->body_out.assign(plan.query.begin(), plan.query.end());
  const std::string length = std::to_string(plan.query.size());
  const std::string bearer = "Bearer " + plan.authorization;
  // HTTP/2 requires the pseudo-headers, those with a colon, ahead of the others, and lower-case
  // names throughout.
  std::vector<nghttp2_nv> nv = {
      NvPair(":method", "POST"),
      NvPair(":scheme", "https"),
      NvPair(":authority", plan.endpoint.authority),
      NvPair(":path", plan.endpoint.target),
      NvPair("content-type", kDNSMessage),
      NvPair("accept", kDNSMessage),
      NvPair("content-length", length),
  };
  if (!plan.authorization.empty()) nv.push_back(NvPair("authorization", bearer));
  nghttp2_data_provider dp{};
  dp.read_callback = H2ReadBody;
  const std::int32_t id =
      nghttp2_submit_request(h->session, nullptr, nv.data(), nv.size(), &dp, st.get());
  if (id < 0) {
    // The connection takes no new streams (it is going away): a fresh one will.
    a.stale = true;
    a.out = Fail(DoHResult::kDoHNetworkFailure);
    co_return a;
  }
  // Registered so that H2Conn::Fail can reach this exchange if the connection ends.
  h->streams[id] = st;
  // The timer doubles as a signal: it expires at the deadline, and Wake or the end of the context
  // cancels it early. Which of these happened is read from st afterwards, not from the timer's
  // error.
  asio::steady_timer wake(co_await asio::this_coro::executor);
  wake.expires_at(plan.deadline);
  st->wake = &wake;
  std::weak_ptr<H2Stream> weak = st;
  auto strand = h->conn->strand;
  auto on_done = [strand, weak] {
    // Posted because st and its timer may be touched only on the strand. It also means that a
    // context already ended cancels the timer after the wait below has begun, not before, when
    // cancelling would have no effect.
    asio::post(strand, [weak] {
      if (auto s = weak.lock(); s && s->wake) s->wake->cancel();
    });
  };
  base::Registration reg = xctx.OnDone(on_done);
  // Spawned, not awaited, so that a slow write can't hold this exchange past its deadline.
  asio::co_spawn(strand, H2Flush(h), asio::detached);
  if (!st->done) co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
  st->wake = nullptr;
  h->streams.erase(id);
  if (!st->done) {
    // st is about to go away while the session still knows the stream. With the pointer cleared,
    // later callbacks find null and skip it.
    nghttp2_session_set_stream_user_data(h->session, id, nullptr);
    nghttp2_submit_rst_stream(h->session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    asio::co_spawn(strand, H2Flush(h), asio::detached);
    a.out = Fail(DoHResult::kDoHTimeout);
    co_return a;
  }
  if (st->failed) {
    // Status 0 means no response header arrived, so the query may be sent again, unless time is
    // up.
    a.stale = st->status == 0 && !TimedOut(xctx, plan);
    a.out = Fail(TimedOut(xctx, plan) ? DoHResult::kDoHTimeout : DoHResult::kDoHNetworkFailure);
    co_return a;
  }
  a.out = Judge(plan, st->status, st->content_type, st->oversize, st->body);
  co_return a;
}

// Dials the targets in order until one accepts. The deadline is shared by all of them, not
// divided; if none accepts, the error joins one entry per target.
asio::awaitable<base::Error> Connect(std::shared_ptr<DoHClient::Impl> impl, std::shared_ptr<Conn> c,
                                     const Plan& plan) {
  std::vector<base::Error> errs;
  auto& tcp = beast::get_lowest_layer(c->stream);
  for (const std::string& t : plan.targets) {
    auto sa = dnsos::TargetSockaddr(t);
    if (!sa.ok()) {
      errs.push_back(sa.error());
      continue;
    }
    const int family = sa->storage.ss_family;
    // Opened by hand so that sockmark::Control gets the descriptor before the connect. Until
    // assign succeeds the descriptor must be closed here; afterwards the Asio socket owns it.
    const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      errs.push_back(base::Error::FromErrno(errno));
      continue;
    }
    if (base::Error err = sockmark::Control("tcp", t, fd)) {
      ::close(fd);
      errs.push_back(err);
      continue;
    }
    error_code ec;
    tcp.socket().assign(family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      errs.push_back(base::Error::New(ec.message()));
      continue;
    }
    asio::ip::tcp::endpoint ep;
    std::memcpy(ep.data(), &sa->storage, sa->len);
    tcp.expires_at(plan.deadline);
    auto [cec] = co_await tcp.async_connect(ep, asio::as_tuple(asio::use_awaitable));
    if (!cec) {
      // Requests and answers are small and come in turns: never hold one back.
      tcp.socket().set_option(asio::ip::tcp::no_delay(true), ec);
      impl->Track(c->id, fd);
      c->connected = true;
      co_return base::Error{};
    }
    errs.push_back(base::Errorf("dial %s: %s", t, cec.message()));
    // The stream has a single socket, which must be closed before the next target's descriptor can
    // be assigned to it.
    tcp.socket().close(ec);
  }
  if (errs.empty()) co_return base::Error::New("no targets");
  co_return base::Error::Join(std::move(errs));
}

// One request on c, on c's strand.
asio::awaitable<Attempt> RoundTrip(std::shared_ptr<DoHClient::Impl> impl, std::shared_ptr<Conn> c,
                                   bool reused, const Plan& plan, base::Context xctx) {
  Attempt a;
  // The stream's own deadline may fire a moment before the context's.
  auto classify = [&xctx, &plan](DoHResult otherwise) {
    const bool ended = xctx.Done() || std::chrono::steady_clock::now() >= plan.deadline;
    return ended ? DoHResult::kDoHTimeout : otherwise;
  };
  auto send_failed = [&](DoHResult r, const base::Error& err) {
    base::log::Debug("dnsd.doh.request_failed", {{"endpoint", plan.endpoint.authority},
                                                 {"targets", base::Join(plan.targets, ",")},
                                                 {"err", err}});
    a.out = Fail(r);
  };
  auto& tcp = beast::get_lowest_layer(c->stream);
  if (!c->connected) {
    if (base::Error err = co_await Connect(impl, c, plan)) {
      send_failed(classify(DoHResult::kDoHNetworkFailure), err);
      co_return a;
    }
  }
  // The caller's end (or the deadline) ends every transfer at once.
  const std::uint64_t id = c->id;
  // Holds impl so the callback stays valid, and the id instead of c so it doesn't keep the
  // connection alive.
  auto on_done = [impl, id] { impl->Shut(id); };
  base::Registration reg = xctx.OnDone(on_done);
  if (!reused) {
    SSL* s = c->stream.native_handle();
    const std::string& host = plan.endpoint.host;
    // The certificate must name the host from the URL, whichever bootstrap address was dialed. SNI
    // carries host names only, so a literal address is just checked against the certificate's IP
    // entries.
    if (plan.endpoint.ip_literal) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), host.c_str());
    } else {
      SSL_set_tlsext_host_name(s, host.c_str());
      SSL_set1_host(s, host.c_str());
    }
    tcp.expires_at(plan.deadline);
    auto [hec] = co_await c->stream.async_handshake(ssl::stream_base::client,
                                                    asio::as_tuple(asio::use_awaitable));
    if (hec) {
      DoHResult r = IsVerifyFailure(s) ? DoHResult::kDoHTLSFailure : DoHResult::kDoHNetworkFailure;
      send_failed(classify(r), base::Errorf("tls handshake: %s", hec.message()));
      co_return a;
    }
    const unsigned char* proto = nullptr;
    unsigned int proto_len = 0;
    SSL_get0_alpn_selected(s, &proto, &proto_len);
    if (std::string_view(reinterpret_cast<const char*>(proto), proto_len) == "h2") {
      // From here on the connection belongs to its HTTP/2 session, shared by every exchange.
      auto h = std::make_shared<H2Conn>(c, impl->max_body);
      if (!h->Start()) {
        a.out = Fail(DoHResult::kDoHProtocolFailure);
        co_return a;
      }
      // The handshake deadline belonged to this exchange; left in place, it would end the shared
      // connection for the others. Each stream has its own timer instead.
      tcp.expires_never();
      impl->SetH2(h);
      asio::co_spawn(c->strand, H2ReadLoop(impl, h), asio::detached);
      // Otherwise the end of this caller's context would shut a socket that other exchanges now
      // use. H2RoundTrip registers its own callback, which ends just the stream.
      reg.Unregister();
      a = co_await H2RoundTrip(h, plan, xctx);
      a.stale = false;  // a new connection: nothing to try again
      a.keep = false;
      co_return a;
    }
  }

  bhttp::request<bhttp::string_body> req{bhttp::verb::post, plan.endpoint.target, 11};
  req.set(bhttp::field::host, plan.endpoint.authority);
  req.set(bhttp::field::content_type, kDNSMessage);
  req.set(bhttp::field::accept, kDNSMessage);
  if (!plan.authorization.empty())
    req.set(bhttp::field::authorization, "Bearer " + plan.authorization);
  req.body().assign(plan.query.begin(), plan.query.end());
  // Sets Content-Length from the body, so it must follow the assignment of the body.
  req.prepare_payload();
  req.keep_alive(true);
  tcp.expires_at(plan.deadline);
  auto [wec, wn] = co_await bhttp::async_write(c->stream, req, asio::as_tuple(asio::use_awaitable));
  (void)wn;
  if (wec) {
    // The server may have closed an idle connection before the write. On a new connection the same
    // error is final.
    a.stale = reused && !xctx.Done();
    send_failed(classify(DoHResult::kDoHNetworkFailure), base::Errorf("write: %s", wec.message()));
    co_return a;
  }
  bhttp::response_parser<bhttp::string_body> p;
  c->reader.Prepare(p);
  const error_code hec = co_await c->reader.ReadHeader(c->stream, p);
  if (hec) {
    // A kept-alive connection the server has since closed fails before any answer.
    a.stale = reused && !xctx.Done() && !p.got_some();
    DoHResult r =
        IsHTTPFailure(hec) ? DoHResult::kDoHProtocolFailure : DoHResult::kDoHNetworkFailure;
    send_failed(classify(r), base::Errorf("read: %s", hec.message()));
    co_return a;
  }
  // Status and media type are judged from the head, before the body is read. On these returns keep
  // stays false, so the connection is closed with the rest of its answer unread.
  if (p.get().result_int() != 200) {
    a.out = Fail(DoHResult::kDoHHTTPFailure);
    co_return a;
  }
  if (MediaType(p.get()[bhttp::field::content_type]) != kDNSMessage) {
    a.out = Fail(DoHResult::kDoHProtocolFailure);
    co_return a;
  }
  const error_code bec = co_await c->reader.ReadAll(c->stream, p);
  if (bec) {
    if (bec == httpio::Errc::kBodyTooLarge) {
      a.out = Fail(DoHResult::kDoHProtocolFailure);
    } else {
      a.out = Fail(classify(IsHTTPFailure(bec) ? DoHResult::kDoHProtocolFailure
                                               : DoHResult::kDoHNetworkFailure));
    }
    co_return a;
  }
  const std::string& body = p.get().body();
  Bytes reply(body.begin(), body.end());
  if (!ValidDNSResponse(plan.query, reply)) {
    a.out = Fail(DoHResult::kDoHProtocolFailure);
    co_return a;
  }
  a.out.reply = std::move(reply);
  a.out.result = DoHResult::kDoHOK;
  // Reached only after the whole body was read, so the next answer starts at a clean boundary. The
  // server's wish to close is respected.
  a.keep = p.get().keep_alive() && !xctx.Done();
  tcp.expires_never();
  co_return a;
}

}  // namespace

// Values of zero or below leave the defaults in place. Fails only when a CA file is named and
// can't be loaded.
base::Result<std::shared_ptr<DoHClient>> DoHClient::New(asio::any_io_executor ex, Options opts) {
  auto impl = std::make_shared<Impl>();
  impl->ex = std::move(ex);
  if (opts.timeout > base::Duration::zero()) impl->timeout = opts.timeout;
  if (opts.max_response_bytes > 0)
    impl->max_body = static_cast<std::size_t>(opts.max_response_bytes);
  error_code ec;
  impl->tls.set_options(ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                        ssl::context::no_tlsv1_1);
  impl->tls.set_verify_mode(ssl::verify_peer);
  impl->tls.set_default_verify_paths(ec);
  if (!opts.ca_file.empty()) {
    // Adds to the system's default authorities; it doesn't replace them.
    impl->tls.load_verify_file(opts.ca_file, ec);
    if (ec) return base::Errorf("dnsd doh: CA file %q: %s", opts.ca_file, ec.message());
  }
  // ALPN wire form: each name follows a byte with its length, in order of preference, so HTTP/2 is
  // offered first.
  static const unsigned char kALPN[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(impl->tls.native_handle(), kALPN, sizeof(kALPN));
  return std::shared_ptr<DoHClient>(new DoHClient(std::move(impl)));
}

DoHClient::~DoHClient() {
  // Read loops hold Impl, so releasing it here wouldn't end them. Shutting the sockets makes their
  // reads fail, and they let go of it.
  CloseConnections();
}

asio::awaitable<DoHResponse> DoHClient::Exchange(base::Context ctx, std::string url,
                                                 std::vector<base::Addr> bootstrap, Bytes query,
                                                 std::string authorization) {
  // Own reference, since the client may be destroyed while this coroutine is suspended.
  auto impl = impl_;
  if (!SingleDNSQuestion(query, false)) co_return Fail(DoHResult::kDoHProtocolFailure);
  Plan plan;
  auto endpoint = ParseDoHEndpoint(url);
  if (!endpoint) co_return Fail(DoHResult::kDoHProtocolFailure);
  plan.endpoint = std::move(*endpoint);
  plan.targets = Targets(plan.endpoint, bootstrap);
  if (plan.targets.empty()) co_return Fail(DoHResult::kDoHNetworkFailure);
  auto trim = [](std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return std::string();
    return std::string(s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1));
  };
  plan.authorization = trim(authorization);
  plan.url = std::move(url);
  plan.query = std::move(query);
  // Set once, before the loop, so a second attempt gets only the time the first one left.
  plan.deadline = std::chrono::steady_clock::now() + impl->timeout;
  auto [xctx, cancel] = base::WithTimeout(ctx, impl->timeout);
  // The path isn't part of the key, so URLs that differ only there share connections. The target
  // list is, in its order, so a changed bootstrap list starts new connections. The NUL keeps
  // neighbouring entries from running together.
  std::string key = "https://" + plan.endpoint.authority;
  for (const auto& t : plan.targets) key += '\0' + t;

  // At most two passes: a stale result on the first starts over, and the second result stands
  // whatever it is.
  for (int attempt = 0;; ++attempt) {
    if (auto h = impl->SharedH2(key)) {
      auto task = H2RoundTrip(h, plan, xctx);
      // Runs on the connection's strand, where the session may be touched, and resumes on this
      // coroutine's own executor.
      Attempt a = co_await asio::co_spawn(h->conn->strand, std::move(task), asio::use_awaitable);
      if (a.stale) impl->DropH2(h);
      if (a.stale && attempt == 0) continue;
      cancel();
      co_return std::move(a.out);
    }
    std::uint64_t epoch = 0;
    std::vector<std::shared_ptr<Conn>> dropped;
    std::shared_ptr<Conn> c = impl->TakeIdle(key, &epoch, &dropped);
    dropped.clear();  // the replaced endpoint's idle connections close here
    const bool reused = c != nullptr;
    if (!c) {
      std::uint64_t id;
      {
        std::lock_guard lk(impl->mu);
        id = ++impl->next_id;
      }
      // Each connection gets its own strand, which later serializes its read loop, its writer and
      // the exchanges sharing it.
      c = std::make_shared<Conn>(asio::make_strand(impl->ex), impl->tls, impl, id, epoch,
                                 impl->max_body);
      c->key = key;
    }
    auto task = RoundTrip(impl, c, reused, plan, xctx);
    Attempt a = co_await asio::co_spawn(c->strand, std::move(task), asio::use_awaitable);
    if (a.stale && attempt == 0) continue;
    if (a.keep) impl->PutIdle(std::move(c));
    cancel();
    co_return std::move(a.out);
  }
}

// Ends pooled and running connections alike; the client stays usable and dials again on the next
// Exchange.
void DoHClient::CloseConnections() {
  std::vector<std::shared_ptr<Conn>> idle;
  {
    std::lock_guard lk(impl_->mu);
    // Swapped into a local so that the connections are destroyed after the lock is released,
    // because ~Conn locks the same mutex.
    idle.swap(impl_->idle);
    impl_->h2.reset();
    impl_->key.clear();
    // Connections still in use now carry an older epoch, so PutIdle and SetH2 turn them away.
    ++impl_->epoch;
    // Connections in use fail at once; their exchanges drop them.
    for (const auto& [id, fd] : impl_->conns) ::shutdown(fd, SHUT_RDWR);
  }
}

DoHClient::Stats DoHClient::GetStats() const {
  std::lock_guard lk(impl_->mu);
  // The second number counts tracked connections, idle and in use, including HTTP/2 ones.
  return {impl_->dials, impl_->conns.size()};
}

}  // namespace corvane::dnsd

/*
 * Sends HTTP requests over pooled upstream connections. RoundTrip picks an HTTP/2 connection with
 * room, then an idle HTTP/1.1 one, and dials when there is neither; an attempt marked retryable
 * runs again. An HTTP/1.1 connection serves one request at a time and returns to the pool when its
 * response ends. HTTP/2 requests share an H2Client, whose read and write loops drive an nghttp2
 * session under the client's mutex and wake requests through signals. Where both locks are needed,
 * the pool's mutex is taken before a connection's.
 */
#include "http/client.h"

#include <nghttp2/nghttp2.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <map>
#include <mutex>

#include "base/format.h"
#include "base/netip.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "http/h1_parse.h"
#include "http/io.h"
#include "http/target.h"

namespace corvane::http {

using internal::Signal;
using internal::TlsStream;
namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::use_awaitable;
using boost::system::error_code;

namespace {

constexpr std::size_t kReadChunk = 16 << 10;
// Upload stops reading the body while more than this is unsent. The check comes before a read of
// up to 32 KiB, so a stream can hold 256 + 32 = 288 KiB unsent.
constexpr std::size_t kUploadLimit = 256 << 10;
// Response bytes a server may have outstanding on one stream, 4 MiB. They count until H2ClientBody
// hands them to its caller, so a slow reader stalls its own stream instead of filling memory.
constexpr std::int32_t kStreamWindow = 4 << 20;
// The same for a whole connection: 32 MiB, or eight streams with full windows.
constexpr std::int32_t kConnWindow = 32 << 20;

base::MonoTime Now() {
  return std::chrono::steady_clock::now();
}

// Fields that belong to one connection, or that the round trips write themselves from the request.
// Copying the caller's as well could give the upstream two different framings of one message.
bool ConnectionSpecific(std::string_view name) {
  return base::EqualFold(name, "Connection") || base::EqualFold(name, "Keep-Alive") ||
         base::EqualFold(name, "Proxy-Connection") || base::EqualFold(name, "Transfer-Encoding") ||
         base::EqualFold(name, "Upgrade") || base::EqualFold(name, "Host") ||
         base::EqualFold(name, "Content-Length") || base::EqualFold(name, "Te");
}

// RoundTrip has checked that there is one.
std::string RequestTarget(const Request& r) {
  return OriginTarget(r).value_or("/");
}

// The protocol an HTTP/1.1 request asks to switch to; empty when it asks for none.
std::string UpgradeType(const Header& h) {
  // An Upgrade field that Connection does not name counts as no upgrade, and the request goes out
  // as an ordinary one.
  if (!HasToken(h, "Connection", "upgrade")) return "";
  return std::string(h.Get("Upgrade"));
}

// Methods whose requests carry a length even when empty.
bool WantsLength(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

class EmptyBody final : public Body {
 public:
  Task<base::Result<std::size_t>> Read(std::span<std::uint8_t>) override { co_return ErrBodyEOF; }
};

// The connection to the upstream: TLS, or plain TCP for an http upstream.
class ClientConn {
 public:
  using executor_type = asio::any_io_executor;

  // Exactly one of the two pointers is set, by the constructor used, and each method branches on
  // tls_.
  explicit ClientConn(std::unique_ptr<TlsStream> tls) : tls_(std::move(tls)) {}
  explicit ClientConn(std::unique_ptr<internal::NetStream> plain) : plain_(std::move(plain)) {}

  executor_type get_executor() { return tls_ ? tls_->get_executor() : plain_->get_executor(); }
  void Close() {
    if (tls_) {
      // Goes straight to the layer below TLS: no closing handshake is run, so Close has nothing to
      // wait for.
      tls_->next_layer().Close();
    } else {
      plain_->Close();
    }
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    // Turns whatever completion token the caller gave into a handler for the chosen stream. This
    // is what lets both co_await and asio::async_write work on the wrapper.
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          if (tls_) {
            tls_->async_read_some(b, std::move(handler));
          } else {
            plain_->async_read_some(b, std::move(handler));
          }
        },
        token, buffers);
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          if (tls_) {
            tls_->async_write_some(b, std::move(handler));
          } else {
            plain_->async_write_some(b, std::move(handler));
          }
        },
        token, buffers);
  }

 private:
  std::unique_ptr<TlsStream> tls_;
  std::unique_ptr<internal::NetStream> plain_;
};

}  // namespace

// ======================================================================================
// Pool
// ======================================================================================

struct H1Client;
struct H2Client;

// HTTP/1.1 bodies and running round trips hold this by shared_ptr, so it can outlive the
// Transport. HTTP/2 clients hold it weakly, because it holds them.
struct Transport::Impl : std::enable_shared_from_this<Transport::Impl> {
  TransportOptions opts;
  std::shared_ptr<ssl::context> tls;
  std::shared_ptr<ssl::context> tls_h1;  // offers only http/1.1: for protocol upgrades
  base::Error tls_err;

  // Guards idle, h2 and closed. A connection's own mutex may be taken while this one is held but
  // not the reverse, or two threads could wait for each other.
  mutable std::mutex mu;
  std::vector<std::shared_ptr<H1Client>> idle;
  // Unlike idle, this lists connections that are in use as well; they leave it through DropH2.
  std::vector<std::shared_ptr<H2Client>> h2;
  bool closed = false;

  // Dials may block (a resolver, the user-space stack): each runs on a thread of this group,
  // made on the first dial with that dial's executor.
  std::mutex dial_mu;
  std::unique_ptr<base::TaskGroup> dials;
  base::TaskGroup& Dials(asio::any_io_executor ex) {
    std::lock_guard<std::mutex> lk(dial_mu);
    if (!dials)
      dials = std::make_unique<base::TaskGroup>(ex, base::Context::Background(), "http.dial");
    return *dials;
  }

  void PutIdle(std::shared_ptr<H1Client> c);
  std::shared_ptr<H1Client> TakeIdle();
  std::shared_ptr<H2Client> PickH2();
  void DropH2(H2Client* c);
};

// ======================================================================================
// HTTP/1.1 connections
// ======================================================================================

struct H1Client : std::enable_shared_from_this<H1Client> {
  explicit H1Client(std::unique_ptr<ClientConn> s) : stream(std::move(s)) {}
  std::unique_ptr<ClientConn> stream;
  // Bytes read from the connection, of which those before in_start are consumed. One read can
  // bring more than the current head or chunk, so the rest waits here for the next parse.
  std::vector<std::uint8_t> in;
  std::size_t in_start = 0;
  bool eof = false;
  // Set once the connection has been in the pool. A failure may then only mean that the server
  // closed it while it was idle, which RoundTripH1 takes as a reason to allow another try.
  bool reused = false;
  // Goes up at each PutIdle and TakeIdle, so that a timer set for one idle spell can tell when
  // that spell is over.
  std::uint64_t generation = 0;
  std::unique_ptr<asio::steady_timer> idle_timer;

  std::span<const std::uint8_t> Data() const {
    return {in.data() + in_start, in.size() - in_start};
  }
  void Consume(std::size_t n) {
    in_start += n;
    if (in_start == in.size()) {
      in.clear();
      in_start = 0;
    }
  }
  // Reads more; false at the end or on an error.
  asio::awaitable<bool> Fill(std::size_t limit) {
    if (eof) co_return false;
    // Bounds the unconsumed bytes before the read, so one read may still pass the limit by nearly
    // kReadChunk. Callers tell this false from the end of the stream by looking at eof.
    if (in.size() - in_start >= limit) co_return false;
    if (in_start > 0) {
      in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(in_start));
      in_start = 0;
    }
    const std::size_t old = in.size();
    // The buffer grows before the read and is cut afterwards to what arrived. While the read is
    // pending Data() covers bytes not yet received, so nothing may parse or consume until it ends.
    in.resize(old + kReadChunk);
    auto [ec, n] = co_await stream->async_read_some(asio::buffer(in.data() + old, kReadChunk),
                                                    asio::as_tuple(use_awaitable));
    in.resize(old + n);
    // Bytes that came together with an error still return true; the next call then stops at eof.
    if (ec) eof = true;
    co_return n > 0;
  }
  void Close() { stream->Close(); }
};

void Transport::Impl::PutIdle(std::shared_ptr<H1Client> c) {
  std::unique_lock lk(mu);
  // A full pool, or one whose Transport is gone, closes the connection instead, after letting go
  // of the lock so that other requests need not wait for it.
  if (closed || idle.size() >= opts.max_idle_conns) {
    lk.unlock();
    c->Close();
    return;
  }
  c->reused = true;
  // The first PutIdle makes this 1, TakeIdle 2 and the next PutIdle 3. Setting the timer anew
  // cancels the old wait, but a handler already queued can still run; it holds 1, sees 3 and
  // leaves the connection alone.
  const std::uint64_t gen = ++c->generation;
  idle.push_back(c);
  // The idle limit: a timer that closes it unless it was taken again meanwhile.
  if (!c->idle_timer)
    c->idle_timer = std::make_unique<asio::steady_timer>(c->stream->get_executor());
  c->idle_timer->expires_after(opts.idle_timeout);
  // The connection owns the timer, so a strong pointer in the handler would make the two keep each
  // other alive while it waits.
  std::weak_ptr<Impl> weak = shared_from_this();
  std::weak_ptr<H1Client> wc = c;
  c->idle_timer->async_wait([weak, wc, gen](error_code ec) {
    if (ec) return;
    auto self = weak.lock();
    auto conn = wc.lock();
    if (!self || !conn) return;
    {
      std::lock_guard g(self->mu);
      auto it = std::find(self->idle.begin(), self->idle.end(), conn);
      if (it == self->idle.end() || conn->generation != gen) return;
      self->idle.erase(it);
    }
    conn->Close();
  });
}

std::shared_ptr<H1Client> Transport::Impl::TakeIdle() {
  std::lock_guard lk(mu);
  while (!idle.empty()) {
    // The connection returned last is used first, as it has been idle for the shortest time. Older
    // ones stay at the front until their timers close them.
    auto c = idle.back();
    idle.pop_back();
    ++c->generation;
    // No read runs on an idle connection, so this knows only what an earlier Fill saw. A close by
    // the server since then shows up when the request is written or its answer read.
    if (c->eof) {
      c->Close();
      continue;
    }
    return c;
  }
  return nullptr;
}

// The body of an HTTP/1.1 response: decoded from the connection, which goes back to the pool
// once the body ended cleanly.
class H1ClientBody final : public Body {
 public:
  H1ClientBody(std::shared_ptr<Transport::Impl> pool, std::shared_ptr<H1Client> c,
               std::unique_ptr<H1Parser> p, bool reusable, base::Context ctx)
      : pool_(std::move(pool)),
        c_(std::move(c)),
        p_(std::move(p)),
        reusable_(reusable),
        ctx_(std::move(ctx)) {}
  ~H1ClientBody() override { Close(); }

  Task<base::Result<std::size_t>> Read(std::span<std::uint8_t> buf) override {
    // The connection is gone after a clean end as well as after Close or an error. done_ tells
    // them apart, so reads after the end keep returning ErrBodyEOF.
    if (!c_) co_return done_ ? ErrBodyEOF : ErrConnClosed;
    if (buf.empty()) co_return std::size_t{0};
    for (;;) {
      auto step = p_->ParseBody(c_->Data(), buf, c_->eof);
      if (!step) {
        Drop();
        co_return base::Errorf("%w: %v", ErrBodyFraming, step.error());
      }
      c_->Consume(step->consumed);
      // Finish moves c_ away. The last bytes are still returned, and done_ has to be tested before
      // the loop turns again, since c_ is null from here on.
      if (p_->Done()) Finish();
      if (step->produced > 0) co_return step->produced;
      if (done_) co_return ErrBodyEOF;
      // A chunk line or the like: what follows may be buffered already.
      if (step->consumed > 0) continue;
      // Tested only when the connection has to be waited for, so bytes already buffered are handed
      // out even after the context ended.
      if (ctx_.Done()) {
        Drop();
        co_return base::Error::Wrap("read response body", ctx_.Err());
      }
      if (!co_await c_->Fill(p_->BufferLimit())) {
        if (c_->eof) continue;  // let the parser see the end
        Drop();
        co_return base::Errorf("%w: response framing over its limits", ErrBodyFraming);
      }
    }
  }
  const Header& Trailers() const override { return p_->Trailers(); }
  void Close() override {
    if (c_) Drop();
  }

 private:
  void Finish() {
    done_ = true;
    // Once c_ is moved out, a later Close or the destructor does nothing, so neither can close a
    // connection that already serves another request.
    auto c = std::move(c_);
    // Leftover bytes would be taken for the start of the next response, so a connection that has
    // some is closed.
    if (reusable_ && c->in_start == c->in.size() && !c->eof) {
      pool_->PutIdle(std::move(c));
    } else {
      c->Close();
    }
  }
  void Drop() {
    if (!c_) return;
    c_->Close();
    c_.reset();
  }
  std::shared_ptr<Transport::Impl> pool_;
  std::shared_ptr<H1Client> c_;
  std::unique_ptr<H1Parser> p_;
  bool reusable_;
  bool done_ = false;
  base::Context ctx_;
};

// An upstream connection after 101 Switching Protocols, the bytes read ahead first.
class H1Upgraded final : public HijackedConn {
 public:
  explicit H1Upgraded(std::shared_ptr<H1Client> c) : c_(std::move(c)) {}
  ~H1Upgraded() override { Close(); }
  Task<base::Result<std::size_t>> Read(std::span<std::uint8_t> buf) override {
    if (c_->in.size() > c_->in_start) {
      const std::size_t n = std::min(buf.size(), c_->in.size() - c_->in_start);
      std::memcpy(buf.data(), c_->in.data() + c_->in_start, n);
      c_->Consume(n);
      co_return n;
    }
    auto [ec, n] = co_await c_->stream->async_read_some(asio::buffer(buf.data(), buf.size()),
                                                        asio::as_tuple(use_awaitable));
    if (n > 0) co_return n;
    co_return ec ? internal::FromCode(ec, "read") : ErrBodyEOF;
  }
  Task<base::Error> Write(std::span<const std::uint8_t> buf) override {
    auto [ec, n] = co_await asio::async_write(*c_->stream, asio::buffer(buf.data(), buf.size()),
                                              asio::as_tuple(use_awaitable));
    if (ec) co_return internal::FromCode(ec, "write");
    co_return base::Error{};
  }
  void Close() override { c_->Close(); }

 private:
  std::shared_ptr<H1Client> c_;
};

namespace {

struct Attempt {
  base::Result<Response> result = base::Error::New("not sent");
  // Nothing reached the server's application: safe to send again on a new connection.
  bool retryable = false;
};

// A read of the response begun while the body waits for 100 Continue; the body goes once the
// wait is over, while this read may still be pending.
struct PendingFill {
  explicit PendingFill(asio::any_io_executor ex) : sig(std::move(ex)) {}
  Signal sig;
  // Set after ok, so whoever sees it true may read ok. A wait that reached its deadline finds it
  // false.
  std::atomic<bool> done{false};
  bool ok = false;
};

// Shares ownership of both objects, because the caller may go on to send the body while this read
// is still pending.
asio::awaitable<void> FillInto(std::shared_ptr<H1Client> c, std::shared_ptr<PendingFill> p,
                               std::size_t limit) {
  p->ok = co_await c->Fill(limit);
  p->done.store(true);
  p->sig.Notify();
}

enum class Continue { kSendBody, kFinalFirst };

// After a head with Expect: 100-continue: waits until deadline for the server's answer. A 100
// (after any other interim answers) is consumed and the body goes; a final answer first is left
// for the response's parse and the body stays back; at the deadline the body goes, and the
// read still pending is left in *pending for the caller to finish before it parses. Runs on
// the connection's strand, like the reads and writes it mixes with.
asio::awaitable<base::Result<Continue>> AwaitContinue(std::shared_ptr<H1Client> c,
                                                      const H1Parser::Limits& limits,
                                                      base::MonoTime deadline,
                                                      std::shared_ptr<PendingFill>* pending) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    if (!c->Data().empty()) {
      // Each turn parses anew from the first unconsumed byte. Nothing is consumed before the head
      // is complete, so a partial head stays whole for the next turn, and a final one for
      // RoundTripH1.
      H1Parser parser(H1Parser::Kind::kResponse, limits);
      auto used = parser.ParseHead(c->Data(), c->eof);
      if (!used) co_return base::Error::Wrap("read response", used.error());
      if (parser.HeadDone()) {
        const int status = parser.head().status;
        if (status == 100) {
          c->Consume(*used);
          co_return Continue::kSendBody;
        }
        // Other interim answers, such as 103, are dropped and the wait goes on. 101 counts as
        // final, because the connection changes its protocol after it.
        if (status > 100 && status < 200 && status != 101) {
          c->Consume(*used);
          continue;
        }
        co_return Continue::kFinalFirst;
      }
    }
    // Closed or failed: the response's parse reports it.
    if (c->eof) co_return Continue::kFinalFirst;
    auto p = std::make_shared<PendingFill>(ex);
    asio::co_spawn(ex, FillInto(c, p, limits.header_bytes), asio::detached);
    (void)co_await p->sig.Wait(deadline);
    // The deadline passed while the read was still running. No second read may start beside it on
    // the same buffer, so the caller gets it to finish.
    if (!p->done.load()) {
      *pending = std::move(p);
      co_return Continue::kSendBody;
    }
    // False without eof means that Fill refused to read: header_bytes are buffered and still hold
    // no complete head.
    if (!p->ok && !c->eof) co_return base::Errorf("read response: %w", ErrTooLarge);
  }
}

asio::awaitable<Attempt> RoundTripH1(std::shared_ptr<Transport::Impl> pool,
                                     std::shared_ptr<H1Client> c, Request& r) {
  Attempt a;
  // Closing the connection is what ends its reads and writes when the request's context ends.
  std::weak_ptr<H1Client> weak = c;
  base::Registration reg = r.ctx.OnDone([weak] {
    if (auto conn = weak.lock()) conn->Close();
  });

  // Asked for by the flag, or by the field itself (an HTTP/2 member's request carries it).
  const bool expect_continue =
      r.expect_continue || base::EqualFold(r.header.Get("Expect"), "100-continue");
  std::string head = r.method + " " + RequestTarget(r) + " HTTP/1.1\r\nHost: " + r.host + "\r\n";
  for (const Field& f : r.header.fields()) {
    // Invalid names and values are left out, since a line break inside one would start a new field
    // in the text built here.
    if (ConnectionSpecific(f.name) || !ValidFieldName(f.name) || !ValidFieldValue(f.value))
      continue;
    if (base::EqualFold(f.name, "Expect") && expect_continue) continue;
    head += f.name + ": " + f.value + "\r\n";
  }
  const std::string upgrade = UpgradeType(r.header);
  if (!upgrade.empty() && ValidFieldValue(upgrade))
    head += "Connection: Upgrade\r\nUpgrade: " + upgrade + "\r\n";
  // The length picks the framing: above 0 it goes out as Content-Length, 0 means no body, and
  // below 0 means unknown and is sent chunked. A POST without a body still states Content-Length:
  // 0.
  bool has_body = r.body != nullptr && r.content_length != 0;
  const bool chunked = has_body && r.content_length < 0;
  if (has_body && expect_continue) head += "Expect: 100-continue\r\n";
  if (chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (has_body || WantsLength(r.method)) {
    head += "Content-Length: " + std::to_string(has_body ? r.content_length : 0) + "\r\n";
  }
  head += "\r\n";
  auto [ec, n] =
      co_await asio::async_write(*c->stream, asio::buffer(head), asio::as_tuple(use_awaitable));
  if (ec) {
    c->Close();
    // The server may have closed a pooled connection while it was idle, so a request without a
    // body gets another try. On a fresh connection the error is reported.
    a.retryable = c->reused && !has_body;
    a.result = internal::FromCode(ec, "write request");
    co_return a;
  }
  if (r.wrote_headers) r.wrote_headers();

  H1Parser::Limits limits;
  limits.header_bytes = pool->opts.max_response_header_bytes;
  // Held back until the server asks for it (or says no first, or keeps silent too long).
  std::shared_ptr<PendingFill> pending;
  bool body_held_back = false;
  if (has_body && expect_continue && pool->opts.expect_continue_timeout > base::Duration{}) {
    auto waited =
        co_await AwaitContinue(c, limits, Now() + pool->opts.expect_continue_timeout, &pending);
    if (!waited) {
      c->Close();
      a.result = waited.error();
      co_return a;
    }
    if (*waited == Continue::kFinalFirst) {
      body_held_back = true;
      // Skips the upload below. The body has not been read, so for a retry the request counts as
      // one without a body.
      has_body = false;
    }
  }

  if (has_body) {
    std::vector<std::uint8_t> buf(32 << 10);
    std::int64_t sent = 0;
    for (;;) {
      auto got = co_await r.body->Read(std::span<std::uint8_t>(buf.data(), buf.size()));
      if (!got) {
        if (got.error().Is(ErrBodyEOF)) break;
        c->Close();
        a.result = base::Error::Wrap("read request body", got.error());
        co_return a;
      }
      // Counted before the write, so bytes past the stated length never leave. With a length of 10
      // and reads of 8 and 4, sent reaches 12 and the second piece is refused; the connection is
      // closed because 8 bytes are already out.
      sent += static_cast<std::int64_t>(*got);
      if (!chunked && sent > r.content_length) {
        c->Close();
        a.result = base::Errorf("%w: request body longer than its length", ErrBodyFraming);
        co_return a;
      }
      std::vector<asio::const_buffer> out;
      char hex[24];
      if (chunked) {
        const int hn = std::snprintf(hex, sizeof hex, "%zx\r\n", *got);
        out.push_back(asio::buffer(hex, static_cast<std::size_t>(hn)));
      }
      out.push_back(asio::buffer(buf.data(), *got));
      if (chunked) out.push_back(asio::buffer("\r\n", 2));
      // One gathered write for size line, data and line break. The buffers only point at hex and
      // buf, so both must stay unchanged until it completes.
      auto [wec, wn] = co_await asio::async_write(*c->stream, out, asio::as_tuple(use_awaitable));
      if (wec) {
        c->Close();
        a.result = internal::FromCode(wec, "write request body");
        co_return a;
      }
    }
    // The server still expects the missing bytes and would take the next request for them, so this
    // connection cannot be kept.
    if (!chunked && sent != r.content_length) {
      c->Close();
      a.result = base::Errorf("%w: request body shorter than its length", ErrBodyFraming);
      co_return a;
    }
    if (chunked) {
      auto [wec, wn] = co_await asio::async_write(*c->stream, asio::buffer("0\r\n\r\n", 5),
                                                  asio::as_tuple(use_awaitable));
      if (wec) {
        c->Close();
        a.result = internal::FromCode(wec, "write request body");
        co_return a;
      }
    }
  }

  // A read begun while the body waited ends before the response is parsed.
  if (pending) {
    while (!pending->done.load()) (void)co_await pending->sig.Wait();
  }

  // The response head; interim responses other than 101 are skipped.
  for (;;) {
    // Each head gets a new parser, while the connection's buffer goes on from where the last
    // interim response ended.
    auto parser = std::make_unique<H1Parser>(H1Parser::Kind::kResponse, limits);
    // The answer to HEAD may state a length with no body behind it, which cannot be seen from the
    // response alone.
    if (r.method == "HEAD") parser->SetHeadRequest();
    // Whether any byte of this head has come. A head that breaks off after its first bytes is
    // reported, not tried again.
    bool got_any = c->in.size() > c->in_start;
    for (;;) {
      auto used = parser->ParseHead(c->Data(), c->eof);
      if (!used) {
        c->Close();
        a.retryable = c->reused && !has_body && !got_any;
        a.result = base::Error::Wrap("read response", used.error());
        co_return a;
      }
      c->Consume(*used);
      if (parser->HeadDone()) break;
      if (!co_await c->Fill(limits.header_bytes)) {
        // The loop turns once more with eof passed in, so the parser itself judges whether the
        // head was cut short.
        if (c->eof) continue;
        c->Close();
        a.result = base::Errorf("read response: %w", ErrTooLarge);
        co_return a;
      }
      got_any = true;
    }
    const MessageHead& h = parser->head();
    if (h.status >= 100 && h.status < 200 && h.status != 101) continue;
    Response res;
    res.status = h.status;
    res.proto_major = 1;
    res.header = h.header;
    if (h.status == 101) {
      res.body = std::make_shared<EmptyBody>();
      res.content_length = 0;
      // After a 101 nobody asked for, the connection can carry no further HTTP request. It is
      // closed, and the caller gets the status without an upgraded connection.
      if (upgrade.empty()) {
        c->Close();
      } else {
        // The connection now speaks the new protocol: it belongs to the caller.
        res.upgraded = std::make_shared<H1Upgraded>(c);
      }
      a.result = std::move(res);
      co_return a;
    }
    res.content_length = h.content_length ? static_cast<std::int64_t>(*h.content_length) : -1;
    // These have no body whatever the head says: a HEAD answer with Content-Length: 500 reports 0
    // here.
    if (r.method == "HEAD" || h.status == 204 || h.status == 304) res.content_length = 0;
    // A body never sent leaves the connection out of step with the server.
    const bool reusable = h.keep_alive && !h.until_close && !body_held_back;
    // Has to happen before the connection can reach the pool; otherwise this request's context,
    // ending later, would close it under another request.
    reg.Unregister();
    if (parser->Done()) {
      // The response ended with its head, so the connection is returned here and not by a body,
      // under the same test as in H1ClientBody::Finish.
      if (reusable && c->in.size() == c->in_start && !c->eof) {
        pool->PutIdle(c);
      } else {
        c->Close();
      }
      res.body = std::make_shared<EmptyBody>();
    } else {
      res.body = std::make_shared<H1ClientBody>(pool, c, std::move(parser), reusable, r.ctx);
    }
    a.result = std::move(res);
    co_return a;
  }
}

}  // namespace

// ======================================================================================
// HTTP/2 connections
// ======================================================================================

struct ClientStream {
  // Once the request is submitted, the fields that change are shared by the requester, the
  // uploader, the response body and the nghttp2 callbacks, under the connection's mu.
  std::int32_t id = -1;
  std::shared_ptr<Signal> sig;     // the requester's: response progress
  std::shared_ptr<Signal> up_sig;  // the uploader's: room in the upload buffer
  std::function<void()> wrote_headers;

  int status = 0;
  Header header;
  Header trailer;
  bool head_done = false;
  bool in_head = true;  // HEADERS frames still make up the response head
  // Response bytes not yet read, starting at in_off. They stay charged to the flow-control windows
  // until the reader takes them.
  std::string in;
  std::size_t in_off = 0;
  bool in_end = false;

  std::string up;
  std::size_t up_off = 0;
  bool up_end = false;
  // ReadUpload had nothing to give, so nghttp2 stopped asking. It asks again only after
  // nghttp2_session_resume_data, which Upload calls when it adds bytes or the end.
  bool up_deferred = false;
  base::Error up_err;
  bool continued = false;     // a 100 came: the body may go
  bool up_abandoned = false;  // the final answer came first: the body never goes

  bool closed = false;
  // Stays 0 when the whole connection fails, so RoundTripH2 does not take such a request for a
  // refused one and send it again.
  std::uint32_t close_code = 0;
  base::Error err;
};

struct H2Client : std::enable_shared_from_this<H2Client> {
  H2Client(asio::any_io_executor e, std::unique_ptr<ClientConn> s, std::weak_ptr<Transport::Impl> p)
      : ex(e), stream(std::move(s)), pool(std::move(p)), write_sig(e), idle_timer(e) {}
  ~H2Client() {
    if (session != nullptr) nghttp2_session_del(session);
  }

  asio::any_io_executor ex;  // the connection's own strand
  std::unique_ptr<ClientConn> stream;
  std::weak_ptr<Transport::Impl> pool;
  Signal write_sig;
  asio::steady_timer idle_timer;

  std::mutex mu;  // guards everything below
  // A session must not be used by two threads at once. Its callbacks run inside the receive and
  // send calls, with mu already held, so they must not lock it.
  nghttp2_session* session = nullptr;
  std::map<std::int32_t, std::shared_ptr<ClientStream>> streams;
  // Raised by PickH2 or Dial and lowered by RoundTripH2. Without it two requests could both count
  // on the last free place, or the idle timer could close a connection just picked.
  int pending = 0;  // requests holding a place before their stream exists
  bool dead = false;
  bool goaway = false;
  base::Error dead_err;

  // Under mu.
  std::size_t Capacity() const {
    if (dead || goaway || session == nullptr) return 0;
    const std::uint32_t limit =
        nghttp2_session_get_remote_settings(session, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
    const std::size_t used = streams.size() + static_cast<std::size_t>(pending);
    // With a limit of 100, 3 streams and 2 pending, 95 places are left. The comparison comes first
    // because a server may lower its limit below what is in use, and the unsigned difference would
    // wrap.
    return used >= limit ? 0 : limit - used;
  }

  // Under mu.
  void FailAll(base::Error err) {
    dead = true;
    // The first cause is kept: closing the connection makes the other loop fail as well, and that
    // later error would hide the real one.
    if (!dead_err) dead_err = err;
    for (auto& [id, st] : streams) {
      if (st->closed) continue;
      st->closed = true;
      if (!st->err) st->err = err;
      st->sig->Notify();
      st->up_sig->Notify();
    }
  }

  void Kill(base::Error err) {
    {
      std::lock_guard lk(mu);
      FailAll(err);
    }
    // mu is released by now, because DropH2 takes the pool's mutex, which comes first in the lock
    // order. Closing the stream ends ReadLoop, and the signal wakes WriteLoop, which sees dead and
    // returns.
    stream->Close();
    write_sig.Notify();
    if (auto p = pool.lock()) p->DropH2(this);
  }

  // ---- callbacks, under mu ----

  static ClientStream* Get(nghttp2_session* s, std::int32_t id) {
    return static_cast<ClientStream*>(nghttp2_session_get_stream_user_data(s, id));
  }

  static int OnHeader(nghttp2_session* s, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                      std::uint8_t, void* user) {
    auto* c = static_cast<H2Client*>(user);
    ClientStream* st = Get(s, frame->hd.stream_id);
    if (st == nullptr || frame->hd.type != NGHTTP2_HEADERS) return 0;
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    // Fields that come after the response head are trailers; pseudo-fields do not belong there and
    // are dropped.
    if (!st->in_head) {
      if (!n.empty() && n[0] != ':') st->trailer.Add(CanonicalKey(n), v);
      return 0;
    }
    if (n == ":status") {
      int code = 0;
      // Digits build the number step by step: 2, 20, 200. Any other character makes it 1000, above
      // the range of real statuses.
      for (char ch : v) code = ch >= '0' && ch <= '9' ? code * 10 + (ch - '0') : 1000;
      st->status = code;
      return 0;
    }
    (void)c;
    if (!n.empty() && n[0] != ':') st->header.Add(CanonicalKey(n), v);
    return 0;
  }

  static int OnFrameRecv(nghttp2_session* s, const nghttp2_frame* frame, void* user) {
    auto* c = static_cast<H2Client*>(user);
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      // Capacity is 0 from now on, so no new request picks this connection, while streams the
      // server did take run to their end.
      c->goaway = true;
      // Streams above the last one the server took were never seen: they fail retryably.
      for (auto& [id, st] : c->streams) {
        // With a last_stream_id of 5, streams 7 and 9 fail here and stream 5 goes on. Because
        // closed is set now, OnStreamClose will not overwrite the code that allows a retry.
        if (id > frame->goaway.last_stream_id && !st->closed) {
          st->closed = true;
          st->close_code = NGHTTP2_REFUSED_STREAM;
          st->err = base::Error::New("http2: server sent GOAWAY");
          st->sig->Notify();
          st->up_sig->Notify();
        }
      }
      return 0;
    }
    ClientStream* st = Get(s, frame->hd.stream_id);
    if (st == nullptr) return 0;
    const bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame->hd.type == NGHTTP2_HEADERS && st->in_head) {
      if (st->status >= 100 && st->status < 200 && st->status != 101) {
        // An interim response: the real head follows.
        if (st->status == 100) st->continued = true;
        // Cleared so that the next HEADERS frame starts afresh. in_head stays true, or the final
        // head would be taken for trailers.
        st->status = 0;
        st->header.clear();
      } else {
        st->in_head = false;
        st->head_done = true;
      }
    }
    if (end) st->in_end = true;
    st->sig->Notify();
    return 0;
  }

  static int OnDataChunk(nghttp2_session* s, std::uint8_t, std::int32_t id,
                         const std::uint8_t* data, std::size_t len, void*) {
    ClientStream* st = Get(s, id);
    if (st == nullptr || st->closed) {
      // Nobody will read these bytes, so they are given back at once; they would otherwise stay
      // charged to the window that all streams share.
      nghttp2_session_consume(s, id, len);
      return 0;
    }
    // Not consumed here: H2ClientBody::Read does that as the caller takes the bytes, which holds a
    // fast server to the reader's pace.
    st->in.append(reinterpret_cast<const char*>(data), len);
    st->sig->Notify();
    return 0;
  }

  static int OnFrameSend(nghttp2_session* s, const nghttp2_frame* frame, void*) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    ClientStream* st = Get(s, frame->hd.stream_id);
    if (st != nullptr && st->wrote_headers) {
      // Moved out first, so that it runs only once per stream. It is called with mu held, so it
      // must not call back into this connection.
      auto fn = std::move(st->wrote_headers);
      st->wrote_headers = nullptr;
      fn();
    }
    return 0;
  }

  static int OnStreamClose(nghttp2_session* s, std::int32_t id, std::uint32_t code, void* user) {
    auto* c = static_cast<H2Client*>(user);
    auto it = c->streams.find(id);
    if (it == c->streams.end()) return 0;
    ClientStream* st = it->second.get();
    if (!st->closed) {
      st->closed = true;
      st->close_code = code;
      // A stream closed with NO_ERROR leaves err empty; a reader that has not seen the end then
      // gets ErrConnClosed.
      if (code != NGHTTP2_NO_ERROR && !st->err) {
        st->err = base::Errorf("http2: stream reset (%s)", nghttp2_http2_strerror(code));
      }
    }
    st->sig->Notify();
    st->up_sig->Notify();
    // The map may hold the last reference to the stream, so nghttp2's raw pointer is cleared
    // before the entry goes.
    nghttp2_session_set_stream_user_data(s, id, nullptr);
    c->streams.erase(it);
    return 0;
  }

  static ssize_t ReadUpload(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                            std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* st = static_cast<ClientStream*>(source->ptr);
    const std::size_t avail = st->up.size() - st->up_off;
    if (avail > 0) {
      const std::size_t n = std::min(avail, length);
      std::memcpy(buf, st->up.data() + st->up_off, n);
      st->up_off += n;
      if (st->up_off == st->up.size()) {
        st->up.clear();
        st->up_off = 0;
        // The end flag may only go with the last bytes. If the end is learnt after the buffer has
        // drained, a later call returns 0 bytes with the flag, which closes the stream with an
        // empty frame.
        if (st->up_end) *flags |= NGHTTP2_DATA_FLAG_EOF;
      }
      st->up_sig->Notify();
      return static_cast<ssize_t>(n);
    }
    if (st->up_end) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    st->up_deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }

  static asio::awaitable<void> ReadLoop(std::shared_ptr<H2Client> c);
  static asio::awaitable<void> WriteLoop(std::shared_ptr<H2Client> c);

  void ArmIdle(base::Duration idle) {
    std::weak_ptr<H2Client> weak = shared_from_this();
    idle_timer.expires_after(idle);
    idle_timer.async_wait([weak, idle](error_code ec) {
      if (ec) return;
      auto c = weak.lock();
      if (!c) return;
      bool quiet = false;
      {
        std::lock_guard lk(c->mu);
        // Traffic does not move the timer: it looks once per period, and a connection that is busy
        // then is looked at again a full period later.
        quiet = c->streams.empty() && c->pending == 0;
      }
      if (quiet) {
        c->Kill(base::Error::New("http2: idle connection closed"));
      } else {
        c->ArmIdle(idle);
      }
    });
  }
};

std::shared_ptr<H2Client> Transport::Impl::PickH2() {
  std::lock_guard lk(mu);
  std::shared_ptr<H2Client> best;
  std::size_t best_cap = 0;
  for (auto& c : h2) {
    std::lock_guard g(c->mu);
    const std::size_t cap = c->Capacity();
    // The connection with the most free places wins. One that is full, dead or going away has 0,
    // which is never above best_cap.
    if (cap > best_cap) {
      best = c;
      best_cap = cap;
    }
  }
  if (best) {
    std::lock_guard g(best->mu);
    // Keeps the place until RoundTripH2 turns it into a stream. Should the connection die before
    // that, the round trip sees dead and allows another try.
    ++best->pending;
  }
  return best;
}

void Transport::Impl::DropH2(H2Client* c) {
  std::lock_guard lk(mu);
  h2.erase(std::remove_if(h2.begin(), h2.end(), [c](const auto& p) { return p.get() == c; }),
           h2.end());
}

asio::awaitable<void> H2Client::ReadLoop(std::shared_ptr<H2Client> c) {
  std::vector<std::uint8_t> buf(kReadChunk);
  for (;;) {
    auto [ec, n] =
        co_await c->stream->async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
    // Bytes are handled before the error, so frames that arrived with it are not lost.
    if (n > 0) {
      ssize_t r;
      {
        std::lock_guard lk(c->mu);
        r = c->dead ? 0 : nghttp2_session_mem_recv(c->session, buf.data(), n);
      }
      // Received frames often call for output, such as SETTINGS and PING replies, and only the
      // write loop sends it.
      c->write_sig.Notify();
      if (r < 0) {
        c->Kill(base::Errorf("http2: %s", nghttp2_strerror(static_cast<int>(r))));
        co_return;
      }
    }
    if (ec) {
      c->Kill(internal::FromCode(ec, "http2 read"));
      co_return;
    }
  }
}

asio::awaitable<void> H2Client::WriteLoop(std::shared_ptr<H2Client> c) {
  std::vector<std::uint8_t> out;
  for (;;) {
    out.clear();
    bool done = false;
    {
      std::lock_guard lk(c->mu);
      if (c->dead) {
        done = true;
      } else {
        // Gathers small frames into one write. The size is tested before each piece, so a batch
        // can pass 64 KiB by one piece. The bytes are copied because nghttp2 may reuse its buffer
        // at the next call.
        while (out.size() < (64 << 10)) {
          const std::uint8_t* data = nullptr;
          const ssize_t n = nghttp2_session_mem_send(c->session, &data);
          if (n <= 0) break;
          out.insert(out.end(), data, data + n);
        }
      }
    }
    if (done) co_return;
    if (!out.empty()) {
      auto [ec, n] =
          co_await asio::async_write(*c->stream, asio::buffer(out), asio::as_tuple(use_awaitable));
      if (ec) {
        c->Kill(internal::FromCode(ec, "http2 write"));
        co_return;
      }
      // More output may have been queued during the write, which ran without mu, so the loop
      // sleeps only after a pass that gave nothing.
      continue;
    }
    co_await c->write_sig.Wait();
  }
}

// A response body streamed from an HTTP/2 stream.
class H2ClientBody final : public Body {
 public:
  H2ClientBody(std::shared_ptr<H2Client> c, std::shared_ptr<ClientStream> st, base::Context ctx)
      : c_(std::move(c)), st_(std::move(st)), ctx_(std::move(ctx)) {
    auto sig = st_->sig;
    // Captures the signal alone, so the callback does not depend on the body still being there.
    // Read finds the ended context when it wakes.
    reg_ = ctx_.OnDone([sig] { sig->Notify(); });
  }
  ~H2ClientBody() override { Close(); }

  Task<base::Result<std::size_t>> Read(std::span<std::uint8_t> buf) override {
    if (buf.empty()) co_return std::size_t{0};
    for (;;) {
      {
        std::unique_lock lk(c_->mu);
        ClientStream& st = *st_;
        const std::size_t avail = st.in.size() - st.in_off;
        // Buffered bytes come before the end, an error or the context, so what arrived ahead of a
        // reset is still delivered.
        if (avail > 0) {
          const std::size_t n = std::min(avail, buf.size());
          std::memcpy(buf.data(), st.in.data() + st.in_off, n);
          st.in_off += n;
          if (st.in_off == st.in.size()) {
            st.in.clear();
            st.in_off = 0;
          }
          // Reading is what opens the windows again. A closed stream has no window of its own any
          // more, but its bytes still count for the connection, so only that share is returned.
          if (!c_->dead && !st.closed)
            nghttp2_session_consume(c_->session, st.id, n);
          else if (!c_->dead)
            nghttp2_session_consume_connection(c_->session, n);
          lk.unlock();
          c_->write_sig.Notify();
          co_return n;
        }
        if (st.in_end) {
          // Copied while mu is held, so that Trailers() can be read without the lock.
          trailer_ = st.trailer;
          ended_ = true;
          co_return ErrBodyEOF;
        }
        if (st.closed) co_return st.err ? st.err : ErrConnClosed;
      }
      if (ctx_.Done()) {
        Close();
        co_return base::Error::Wrap("read response body", ctx_.Err());
      }
      co_await st_->sig->Wait();
    }
  }
  const Header& Trailers() const override { return trailer_; }
  void Close() override {
    if (closed_) return;
    closed_ = true;
    reg_.Unregister();
    {
      std::lock_guard lk(c_->mu);
      // A body held back for good leaves our half open: the reset ends the stream.
      if ((!ended_ || st_->up_abandoned) && !st_->closed && !c_->dead) {
        // Without the reset the server would go on sending a response that nobody reads any more.
        nghttp2_submit_rst_stream(c_->session, NGHTTP2_FLAG_NONE, st_->id, NGHTTP2_CANCEL);
      }
    }
    c_->write_sig.Notify();
  }

 private:
  std::shared_ptr<H2Client> c_;
  std::shared_ptr<ClientStream> st_;
  base::Context ctx_;
  base::Registration reg_;
  Header trailer_;
  bool ended_ = false;
  bool closed_ = false;
};

namespace {

// Copies the request body into the stream's upload buffer as the server's window allows.
asio::awaitable<void> Upload(std::shared_ptr<H2Client> c, std::shared_ptr<ClientStream> st,
                             std::shared_ptr<Body> body) {
  std::vector<std::uint8_t> buf(32 << 10);
  for (;;) {
    {
      std::unique_lock lk(c->mu);
      if (st->closed || c->dead) co_return;
      if (st->up.size() - st->up_off > kUploadLimit) {
        // The wait must not hold mu: ReadUpload, which makes the room, runs under it.
        lk.unlock();
        co_await st->up_sig->Wait();
        continue;
      }
    }
    auto got = co_await body->Read(std::span<std::uint8_t>(buf.data(), buf.size()));
    {
      std::lock_guard lk(c->mu);
      // The body was read without mu and may have taken long, so the stream can be gone by now.
      if (st->closed || c->dead) co_return;
      if (!got) {
        if (got.error().Is(ErrBodyEOF)) {
          st->up_end = true;
        } else {
          // The request cannot be completed: the server must not take a cut-short body.
          st->up_err = base::Error::Wrap("read request body", got.error());
          nghttp2_submit_rst_stream(c->session, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
          st->sig->Notify();
        }
      } else {
        st->up.append(reinterpret_cast<const char*>(buf.data()), *got);
      }
      // Resumes for the end as well as for new bytes; a parked stream would otherwise never send
      // its end flag.
      if (st->up_deferred) {
        st->up_deferred = false;
        nghttp2_session_resume_data(c->session, st->id);
      }
    }
    c->write_sig.Notify();
    if (!got) co_return;
  }
}

// continue_timeout: how long a body that asks for it waits for the server's 100 (0: not at all).
asio::awaitable<Attempt> RoundTripH2(std::shared_ptr<H2Client> c, Request& r,
                                     base::Duration continue_timeout) {
  Attempt a;
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<ClientStream>();
  st->sig = std::make_shared<Signal>(ex);
  st->up_sig = std::make_shared<Signal>(ex);
  st->wrote_headers = r.wrote_headers;
  const bool has_body = r.body != nullptr && r.content_length != 0;
  // As over HTTP/1.1: asked for by the flag or by the field itself.
  const bool expect_continue =
      has_body && (r.expect_continue || base::EqualFold(r.header.Get("Expect"), "100-continue"));
  const bool wait_continue = expect_continue && continue_timeout > base::Duration{};

  std::vector<std::pair<std::string, std::string>> fields;
  // Pseudo-fields have to come before the ordinary fields, whose names HTTP/2 wants in lower case.
  fields.emplace_back(":method", r.method);
  fields.emplace_back(":scheme", "https");  // HTTP/2 is only spoken over TLS here
  fields.emplace_back(":authority", r.host);
  fields.emplace_back(":path", RequestTarget(r));
  for (const Field& f : r.header.fields()) {
    if (ConnectionSpecific(f.name) || !ValidFieldName(f.name) || !ValidFieldValue(f.value))
      continue;
    if (base::EqualFold(f.name, "Expect") && expect_continue) continue;
    fields.emplace_back(base::ToLower(f.name), f.value);
  }
  if (expect_continue) fields.emplace_back("expect", "100-continue");
  if (has_body && r.content_length > 0) {
    fields.emplace_back("content-length", std::to_string(r.content_length));
  } else if (!has_body && WantsLength(r.method)) {
    fields.emplace_back("content-length", "0");
  }
  std::vector<nghttp2_nv> nva;
  for (auto& [n, v] : fields) {
    // Points into fields, which must stay unchanged until the submit; with no flags set, nghttp2
    // makes its own copies there.
    nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(n.data()),
                             reinterpret_cast<std::uint8_t*>(v.data()), n.size(), v.size(),
                             NGHTTP2_NV_FLAG_NONE});
  }
  {
    std::lock_guard lk(c->mu);
    // Gives back the place that PickH2 or Dial took, whatever follows. The stream joins the map
    // under the same lock, so Capacity never counts the request twice or misses it.
    --c->pending;
    if (c->dead) {
      a.result = c->dead_err ? c->dead_err : ErrConnClosed;
      // Nothing was sent and the body is untouched, so even a request with a body may go to
      // another connection.
      a.retryable = true;
      co_return a;
    }
    nghttp2_data_provider prd;
    prd.source.ptr = st.get();
    prd.read_callback = H2Client::ReadUpload;
    const std::int32_t id = nghttp2_submit_request(c->session, nullptr, nva.data(), nva.size(),
                                                   has_body ? &prd : nullptr, st.get());
    if (id < 0) {
      a.result = base::Errorf("http2: %s", nghttp2_strerror(id));
      a.retryable = true;
      co_return a;
    }
    st->id = id;
    // nghttp2 holds only raw pointers to the stream. This entry keeps it alive until
    // OnStreamClose, even if the requester has left.
    c->streams[id] = st;
  }
  c->write_sig.Notify();
  // The stream's data waits (deferred) until the upload fills it: held back, the body waits
  // for the server's 100, its final answer, or the time-out.
  bool uploading = false;
  auto upload = [&] {
    uploading = true;
    // Upload gets its own copies of the pointers, because the server may answer early and this
    // round trip return while the body is still going out.
    asio::co_spawn(ex, Upload(c, st, r.body), asio::detached);
  };
  if (has_body && !wait_continue) upload();
  const base::MonoTime continue_deadline =
      wait_continue ? Now() + continue_timeout : base::MonoTime{};

  auto sig = st->sig;
  base::Registration reg = r.ctx.OnDone([sig] { sig->Notify(); });
  for (;;) {
    bool go = false;
    {
      std::lock_guard lk(c->mu);
      // The order matters: a failure of the caller's own body is reported ahead of the reset it
      // caused, and a head that has arrived is used even if the stream closed right after it.
      if (st->up_err) {
        a.result = st->up_err;
        co_return a;
      }
      if (st->head_done) {
        if (has_body && !uploading) st->up_abandoned = true;
        break;
      }
      go = has_body && !uploading && st->continued;
      if (st->closed) {
        // Refused means that the server did not process the request. One with a body is still not
        // repeated, since part of the body may be used up.
        a.retryable = st->close_code == NGHTTP2_REFUSED_STREAM && !has_body;
        a.result = st->err ? st->err : ErrConnClosed;
        co_return a;
      }
      if (r.ctx.Done()) {
        if (!c->dead)
          nghttp2_submit_rst_stream(c->session, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
        a.result = base::Error::Wrap("http2", r.ctx.Err());
        c->write_sig.Notify();
        co_return a;
      }
    }
    // Started outside the lock: the upload takes it.
    if (go) {
      upload();
      continue;
    }
    const bool held = has_body && !uploading;
    // Only a body that is held back has a deadline. When it passes, the upload starts without a
    // 100, as the server may be one that never sends it.
    if (!co_await sig->Wait(held ? continue_deadline : base::MonoTime{}) && held) upload();
  }
  reg.Unregister();
  Response res;
  {
    std::lock_guard lk(c->mu);
    res.status = st->status;
    res.header = st->header;
  }
  res.proto_major = 2;
  res.content_length = -1;
  if (const std::string_view cl = res.header.Get("Content-Length"); !cl.empty()) {
    std::int64_t v = 0;
    // Eighteen digits stay below the 64-bit limit of about 9.2e18, so the sum cannot overflow. A
    // longer or non-numeric value leaves the length at -1, unknown.
    bool ok = cl.size() <= 18;
    for (char ch : cl) {
      ok = ok && ch >= '0' && ch <= '9';
      if (ok) v = v * 10 + (ch - '0');
    }
    if (ok) res.content_length = v;
  }
  if (r.method == "HEAD" || res.status == 204 || res.status == 304) res.content_length = 0;
  res.body = std::make_shared<H2ClientBody>(c, st, r.ctx);
  a.result = std::move(res);
  co_return a;
}

// Starts an HTTP/2 session on a connection that agreed to h2.
base::Result<std::shared_ptr<H2Client>> StartH2(std::shared_ptr<Transport::Impl> pool,
                                                std::unique_ptr<ClientConn> stream,
                                                asio::any_io_executor io) {
  auto c = std::make_shared<H2Client>(asio::make_strand(io), std::move(stream), pool);
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(cbs, H2Client::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, H2Client::OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, H2Client::OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, H2Client::OnStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, H2Client::OnFrameSend);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Windows then open only through the consume calls. With automatic updates the server could send
  // without regard to how fast the body is read.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_option_set_max_send_header_block_length(opt, 1 << 20);
  const int rv = nghttp2_session_client_new2(&c->session, cbs, c.get(), opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return base::Errorf("http2: %s", nghttp2_strerror(rv));
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
       static_cast<std::uint32_t>(pool->opts.max_response_header_bytes)},
  };
  nghttp2_submit_settings(c->session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  // The initial window setting covers streams only; the connection's own window, stream 0, has to
  // be raised separately.
  nghttp2_session_set_local_window_size(c->session, NGHTTP2_FLAG_NONE, 0, kConnWindow);
  // Each loop holds a reference, so the client lives at least until Kill has made both of them
  // end.
  asio::co_spawn(c->ex, H2Client::ReadLoop(c), asio::detached);
  asio::co_spawn(c->ex, H2Client::WriteLoop(c), asio::detached);
  // Posted so that the timer is armed on the connection's strand, where its handler runs too.
  asio::post(c->ex, [c, idle = pool->opts.idle_timeout] { c->ArmIdle(idle); });
  return c;
}

struct Dialed {
  std::shared_ptr<H1Client> h1;
  std::shared_ptr<H2Client> h2;
  base::Error err;
};

asio::awaitable<Dialed> Dial(std::shared_ptr<Transport::Impl> pool, Request& r, bool h1_only) {
  Dialed d;
  auto ex = co_await asio::this_coro::executor;
  auto dial = pool->opts.dial;
  base::Context ctx = r.ctx;
  // A configured address sends every request to one place, whatever host the request names.
  std::string address = pool->opts.address.empty() ? r.host : pool->opts.address;
  std::function<userspace::proxyio::DialOutcome(base::Context)> fn = [dial, ctx,
                                                                      address](base::Context) {
    userspace::proxyio::DialOutcome out;
    auto conn = dial(ctx, "tcp", address);
    if (conn) {
      out.conn = std::move(*conn);
    } else {
      out.err = conn.error();
    }
    return out;
  };
  auto& dials = pool->Dials(ex);
  auto called = co_await dials.CallOnThread<userspace::proxyio::DialOutcome>(std::move(fn));
  if (!called.ok()) {
    d.err = called.error();
    co_return d;
  }
  auto outcome = std::move(*called);
  if (outcome.err) {
    d.err = outcome.err;
    co_return d;
  }
  if (pool->opts.plaintext) {
    // There is no ALPN on a plain connection to agree on h2, so it speaks HTTP/1.1.
    d.h1 = std::make_shared<H1Client>(
        std::make_unique<ClientConn>(std::make_unique<internal::NetStream>(ex, outcome.conn)));
    co_return d;
  }
  // For an upgrade only http/1.1 is offered, so that the server cannot settle on h2, over which
  // this client sends no upgrades.
  auto tls = std::make_unique<TlsStream>(internal::NetStream(ex, outcome.conn),
                                         h1_only ? *pool->tls_h1 : *pool->tls);
  SSL* ssl = tls->native_handle();
  const std::string& name = pool->opts.server_name;
  if (base::Addr::Parse(name).ok()) {
    // An address is checked against the certificate's IP names and never sent as SNI.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, name.c_str());
    SSL_set1_host(ssl, name.c_str());
  }
  if (base::Error err = co_await internal::Handshake(*tls, ssl::stream_base::client,
                                                     pool->opts.handshake_timeout)) {
    tls->next_layer().Close();
    d.err = err;
    co_return d;
  }
  const bool use_h2 = internal::Negotiated(*tls) == "h2";
  auto stream = std::make_unique<ClientConn>(std::move(tls));
  if (use_h2) {
    auto h2 = StartH2(pool, std::move(stream), ex);
    if (!h2) {
      d.err = h2.error();
      co_return d;
    }
    d.h2 = *h2;
    std::lock_guard lk(pool->mu);
    {
      std::lock_guard g(d.h2->mu);
      // Taken before the connection is listed, so this request has its place and the idle checks
      // see it as busy once others can find it.
      ++d.h2->pending;
    }
    pool->h2.push_back(d.h2);
    co_return d;
  }
  d.h1 = std::make_shared<H1Client>(std::move(stream));
  co_return d;
}

}  // namespace

// ======================================================================================

Transport::Transport(TransportOptions opts) : impl_(std::make_shared<Impl>()) {
  impl_->opts = std::move(opts);
  std::vector<std::string> alpn;
  // ALPN lists protocols in order of preference, so h2 goes ahead of http/1.1.
  if (impl_->opts.try_http2) alpn.push_back("h2");
  alpn.push_back("http/1.1");
  auto ctx = internal::ClientContext(impl_->opts.roots, alpn, impl_->opts.insecure_skip_verify);
  auto ctx_h1 =
      internal::ClientContext(impl_->opts.roots, {"http/1.1"}, impl_->opts.insecure_skip_verify);
  if (ctx_h1) impl_->tls_h1 = std::move(*ctx_h1);
  if (ctx) {
    impl_->tls = std::move(*ctx);
  } else {
    // A constructor has no result to return, so the error is kept and RoundTrip reports it.
    impl_->tls_err = ctx.error();
  }
}

Transport::~Transport() {
  {
    std::lock_guard lk(impl_->mu);
    // Bodies still being read keep the pool alive. With this set, PutIdle closes their connections
    // instead of storing them where nobody would take them.
    impl_->closed = true;
  }
  CloseIdleConnections();
}

void Transport::CloseIdleConnections() {
  std::vector<std::shared_ptr<H1Client>> idle;
  std::vector<std::shared_ptr<H2Client>> h2;
  {
    std::lock_guard lk(impl_->mu);
    idle.swap(impl_->idle);
    for (auto& c : impl_->h2) {
      std::lock_guard g(c->mu);
      // Connections with requests on them, or with one about to start, are left to finish.
      if (c->streams.empty() && c->pending == 0) h2.push_back(c);
    }
  }
  for (auto& c : idle) c->Close();
  // Runs after the lock is released, because Kill calls DropH2, which takes the same mutex.
  for (auto& c : h2) c->Kill(base::Error::New("http2: connection closed by its pool"));
}

std::size_t Transport::IdleHTTP1() const {
  std::lock_guard lk(impl_->mu);
  return impl_->idle.size();
}

std::size_t Transport::OpenHTTP2() const {
  std::lock_guard lk(impl_->mu);
  return impl_->h2.size();
}

Task<base::Result<Response>> Transport::RoundTrip(Request& r) {
  auto pool = impl_;
  if (!pool->tls) co_return base::Error::Wrap("http transport", pool->tls_err);
  if (r.host.empty()) co_return base::Error::New("http transport: no host");
  // The path goes on exactly as it was judged, or not at all.
  if (!OriginTarget(r)) co_return base::Error::New("http transport: invalid request target");
  for (int attempt = 0;; ++attempt) {
    if (r.ctx.Done()) co_return base::Error::Wrap("http transport", r.ctx.Err());
    Attempt a;
    // A protocol upgrade needs an HTTP/1.1 connection of its own.
    const bool upgrade = !UpgradeType(r.header).empty();
    // An upgrade passes over HTTP/2 but may still use an idle HTTP/1.1 connection.
    std::shared_ptr<H2Client> h2 = upgrade ? nullptr : pool->PickH2();
    if (h2) {
      a = co_await RoundTripH2(h2, r, pool->opts.expect_continue_timeout);
    } else if (auto h1 = pool->TakeIdle()) {
      a = co_await RoundTripH1(pool, h1, r);
    } else {
      Dialed d = co_await Dial(pool, r, upgrade);
      if (d.err) co_return d.err;
      if (d.h2) {
        a = co_await RoundTripH2(d.h2, r, pool->opts.expect_continue_timeout);
      } else {
        a = co_await RoundTripH1(pool, d.h1, r);
      }
    }
    // Attempts 0, 1 and 2 make three tries at most. Each place that sets retryable does so with
    // the body absent or still unread, so the same request can be sent again.
    if (a.result.ok() || !a.retryable || attempt >= 2) co_return std::move(a.result);
  }
}

}  // namespace corvane::http

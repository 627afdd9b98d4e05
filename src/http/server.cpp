/*
 * Accepts connections, does the TLS handshake and runs the handler over HTTP/2 when ALPN chose it,
 * over HTTP/1.1 otherwise. On HTTP/1.1 a read coroutine fills a buffer while one loop parses a
 * request, runs its handler and finishes the response before taking the next. On HTTP/2 the bytes
 * read are fed to an nghttp2 session, whose callbacks build streams and start a handler coroutine
 * per request, and a write loop drains the session when signalled. Handlers and loops share the
 * connection object and wake each other through signals. Serve returns once accepting fails and
 * the connections it started have ended.
 */
#include "http/server.h"

#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <map>

#include "base/log.h"
#include "base/strings.h"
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

constexpr std::size_t kServerReadChunk = 16 << 10;
// Response bytes a handler may have queued on an HTTP/2 stream before its writes wait.
constexpr std::size_t kStreamOutLimit = 256 << 10;
// Request body bytes the client may send ahead on one HTTP/2 stream, and on the connection.
constexpr std::int32_t kServerStreamWindow = 1 << 20;
// Sixteen full stream windows fit in the connection's. Body bytes count against both until they
// are consumed, so handlers that don't read hold back other streams too.
constexpr std::int32_t kServerConnWindow = 16 << 20;
// Tokens of a request's Connection fields: each names a field a proxy removes.
constexpr std::size_t kMaxConnectionTokens = 32;

// Deadlines here are points on the steady clock, so a change of the wall clock neither shortens
// nor extends a time-out.
base::MonoTime SteadyNow() {
  return std::chrono::steady_clock::now();
}

// An exclusive right to write on a connection, taken in turn.
class WriteLock {
 public:
  // The channel holds at most one token, and holding the token is holding the lock. It is sent
  // once here so that the lock starts out free.
  explicit WriteLock(asio::any_io_executor ex) : ch_(ex, 1) { ch_.try_send(error_code{}); }
  // Takes the token, suspending the coroutine and not the thread while another holds it. Every
  // Lock needs its Unlock, or later writers wait forever.
  asio::awaitable<void> Lock() { co_await ch_.async_receive(asio::as_tuple(use_awaitable)); }
  void Unlock() { ch_.try_send(error_code{}); }

 private:
  asio::experimental::channel<void(error_code)> ch_;
};

// 404 gives "HTTP/1.1 404 Not Found" and a line end. A code without a known text keeps the space
// after the number and has an empty reason.
std::string StatusLine(int code) {
  std::string line = "HTTP/1.1 " + std::to_string(code) + " ";
  line += StatusText(code);
  line += "\r\n";
  return line;
}

// False for 1xx, 204 and 304, whose responses end with the head. A body sent after one would be
// read as the start of the next response.
bool BodyAllowed(int code) {
  return !(code < 200 || code == 204 || code == 304);
}

// Hop-by-hop fields that HTTP/2 forbids.
bool HopByHopField(std::string_view name) {
  return base::EqualFold(name, "Connection") || base::EqualFold(name, "Keep-Alive") ||
         base::EqualFold(name, "Proxy-Connection") || base::EqualFold(name, "Transfer-Encoding") ||
         base::EqualFold(name, "Upgrade");
}

}  // namespace

// Shared by the server and its connection coroutines, so the options and the TLS context last as
// long as any of them. The handler is a plain reference: its owner must keep it alive until the
// connections have ended.
struct Server::Impl {
  Handler& handler;
  ServerCertificate cert;
  std::vector<std::string> alpn;
  ServerOptions opts;
  std::shared_ptr<ssl::context> tls;
  base::Error tls_err;
};

// ======================================================================================
// HTTP/1.1
// ======================================================================================

namespace {

// One HTTP/1.1 connection: the reader that runs ahead of the handler, the parser state of the
// request at hand, and the writer's lock.
struct H1Conn : std::enable_shared_from_this<H1Conn> {
  H1Conn(asio::any_io_executor ex, std::unique_ptr<TlsStream> s, const ServerOptions& o)
      : stream(std::move(s)), opts(o), data_sig(ex), room_sig(ex), write_lock(ex) {}

  std::unique_ptr<TlsStream> stream;
  ServerOptions opts;

  // Bytes read and not yet parsed: in_[in_start_, end).
  std::vector<std::uint8_t> in;
  // Consuming moves this offset instead of shifting the bytes; in_start never exceeds in.size().
  std::size_t in_start = 0;
  // Starts at zero, at which ReadLoop pauses at once, so it has to be set before the loop is
  // started.
  std::size_t limit = 0;  // the reader pauses when this many bytes wait
  // Nothing more will arrive, but bytes already buffered can still be parsed. closed means that
  // this side gave the connection up.
  bool ended = false;     // end of stream or a read error
  bool closed = false;
  Signal data_sig;
  Signal room_sig;
  WriteLock write_lock;
  // ReadLoop calls this when the client goes away; it is null between requests.
  base::CancelFunc cancel_request;  // of the request being handled

  // The span points into in, which Consume and ReadLoop both change, so it must not be kept across
  // a Consume or a co_await.
  std::span<const std::uint8_t> Data() const {
    return {in.data() + in_start, in.size() - in_start};
  }
  std::size_t Buffered() const { return in.size() - in_start; }
  // Drops n bytes from the front; n must not exceed Buffered(). The bytes are moved only when more
  // than 64 KiB, and more than half of the vector, is spent: 70000 spent of 100000 moves the last
  // 30000 to the front, while 70000 of 200000 waits. This keeps the copying small next to the
  // bytes consumed.
  void Consume(std::size_t n) {
    in_start += n;
    if (in_start == in.size()) {
      in.clear();
      in_start = 0;
    } else if (in_start > (64 << 10) && in_start * 2 > in.size()) {
      in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(in_start));
      in_start = 0;
    }
    // The reader may be paused at the limit and has to look at the buffer again.
    room_sig.Notify();
  }
  // Closes the socket and wakes both sides, so that a paused reader and a waiting parser see
  // closed. Later calls do nothing.
  void Close() {
    if (closed) return;
    closed = true;
    stream->next_layer().Close();
    data_sig.Notify();
    room_sig.Notify();
  }

  // Waits for more bytes than are buffered now; false at the deadline.
  asio::awaitable<bool> WaitData(base::MonoTime deadline) { return data_sig.Wait(deadline); }

  // Takes the connection by shared_ptr, so the object survives while a read is pending even after
  // the serving coroutine has returned, as it does after a hijack.
  static asio::awaitable<void> ReadLoop(std::shared_ptr<H1Conn> c) {
    std::vector<std::uint8_t> buf(kServerReadChunk);
    while (!c->closed) {
      // The limit is checked before a read, not enforced on its result: with a limit of 65536 and
      // 65535 bytes waiting, a full 16384-byte read leaves 81919.
      if (c->Buffered() >= c->limit) {
        co_await c->room_sig.Wait();
        continue;
      }
      auto [ec, n] =
          co_await c->stream->async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
      // Bytes that came together with an error are kept, and are stored before ended is set.
      if (n > 0)
        c->in.insert(c->in.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      if (ec) {
        c->ended = true;
        // The client went away: requests in progress see their context end.
        if (c->cancel_request) c->cancel_request();
        c->data_sig.Notify();
        co_return;
      }
      c->data_sig.Notify();
    }
  }

  asio::awaitable<base::Error> WriteOne(asio::const_buffer buf) {
    std::vector<asio::const_buffer> bufs;
    bufs.push_back(buf);
    co_return co_await WriteAll(std::move(bufs));
  }

  // Sends the buffers in order under the lock. async_write may take several socket writes, and
  // another coroutine's bytes must not come between them. The buffers are only references: the
  // memory behind them has to stay alive until this returns.
  asio::awaitable<base::Error> WriteAll(std::vector<asio::const_buffer> bufs) {
    co_await write_lock.Lock();
    auto [ec, n] = co_await asio::async_write(*stream, bufs, asio::as_tuple(use_awaitable));
    write_lock.Unlock();
    if (ec) co_return internal::FromCode(ec, "write");
    co_return base::Error{};
  }
};

class H1Writer;

// The body of an HTTP/1.1 request, decoded by the parser from what the reader buffered.
class H1Body final : public Body {
 public:
  // The parser and the writer are held by reference and belong to one turn of the loop in ServeH1,
  // so the body must not be read after the handler has returned, even where a shared_ptr to it was
  // kept.
  H1Body(std::shared_ptr<H1Conn> c, H1Parser& p, H1Writer& w, bool expect_continue)
      : c_(std::move(c)), p_(p), w_(w), expect_continue_(expect_continue) {}
  Task<base::Result<std::size_t>> Read(std::span<std::uint8_t> buf) override;
  const Header& Trailers() const override { return p_.Trailers(); }
  bool done() const { return p_.Done(); }
  bool Failed() const { return failed_; }

 private:
  std::shared_ptr<H1Conn> c_;
  H1Parser& p_;
  H1Writer& w_;
  bool expect_continue_;
  bool failed_ = false;
};

class H1Hijacked final : public HijackedConn {
 public:
  explicit H1Hijacked(std::shared_ptr<H1Conn> c) : c_(std::move(c)) {}
  // Dropping the object closes the connection, so an owner need not call Close first.
  ~H1Hijacked() override { Close(); }
  Task<base::Result<std::size_t>> Read(std::span<std::uint8_t> buf) override {
    for (;;) {
      // Bytes read ahead before the takeover come first, and they are still handed out after the
      // client closed its side. The end is reported once the buffer is empty.
      if (c_->Buffered() > 0) {
        const std::size_t n = std::min(buf.size(), c_->Buffered());
        std::memcpy(buf.data(), c_->Data().data(), n);
        c_->Consume(n);
        co_return n;
      }
      if (c_->ended || c_->closed) co_return ErrBodyEOF;
      co_await c_->WaitData({});
    }
  }
  Task<base::Error> Write(std::span<const std::uint8_t> buf) override {
    co_return co_await c_->WriteOne(asio::buffer(buf.data(), buf.size()));
  }
  void Close() override { c_->Close(); }

 private:
  std::shared_ptr<H1Conn> c_;
};

// Holds the head back until the first Write or Flush, or Finish, so the handler can still change
// fields until then. Commit then settles how the body is framed: by length, in chunks, or by
// closing the connection. Write and Finish follow that choice.
class H1Writer final : public ResponseWriter {
 public:
  H1Writer(std::shared_ptr<H1Conn> c, const Request& r, bool keep_alive)
      : c_(std::move(c)),
        head_(r.method == "HEAD"),
        http10_(r.proto_minor == 0),
        keep_alive_(keep_alive) {}

  Header& header() override { return header_; }
  Header& Trailer() override { return trailer_; }
  void WriteHeader(int code) override {
    // The first final code wins. Interim codes are queued and sent ahead of the final head; 101
    // counts as final.
    if (wrote_header_ || code < 100 || code > 999) return;
    if (code < 200 && code != 101) {
      interim_.push_back(code);
      return;
    }
    if (status_ == 0) status_ = code;
  }
  Task<base::Result<std::size_t>> Write(std::span<const std::uint8_t> buf) override {
    if (failed_) co_return failed_;
    if (!wrote_header_) {
      if (status_ == 0) status_ = 200;
      if (base::Error err = co_await Commit()) co_return err;
    }
    // An empty write must not reach the chunked branch: a chunk of size zero is what ends the
    // body.
    if (buf.empty()) co_return std::size_t{0};
    // The whole size is reported as written so the handler carries on as usual, though nothing is
    // sent.
    if (head_ || !BodyAllowed(status_)) co_return buf.size();
    std::vector<asio::const_buffer> out;
    std::string chunk_head;
    if (length_) {
      // Nothing of a write that would overrun is sent: with 10 bytes declared and 8 written, a
      // write of 4 fails. The error sticks, so Finish fails too and ServeH1 closes the connection.
      if (written_ + buf.size() > *length_) {
        failed_ = base::Errorf("%w: more than the declared length", ErrBodyFraming);
        co_return failed_;
      }
      out.push_back(asio::buffer(buf.data(), buf.size()));
    } else if (chunked_) {
      char hex[20];
      // The size goes out in hex: 26 bytes are announced as "1a" and 8192 as "2000".
      const int n = std::snprintf(hex, sizeof hex, "%zx\r\n", buf.size());
      chunk_head.assign(hex, static_cast<std::size_t>(n));
      out.push_back(asio::buffer(chunk_head));
      out.push_back(asio::buffer(buf.data(), buf.size()));
      out.push_back(asio::buffer("\r\n", 2));
    } else {
      out.push_back(asio::buffer(buf.data(), buf.size()));
    }
    // chunk_head and the caller's bytes are only referenced by out, and both live until this write
    // has completed.
    if (base::Error err = co_await c_->WriteAll(std::move(out))) {
      failed_ = err;
      co_return err;
    }
    written_ += buf.size();
    co_return buf.size();
  }
  Task<base::Error> Flush() override {
    if (failed_) co_return failed_;
    if (!wrote_header_) {
      if (status_ == 0) status_ = 200;
      co_return co_await Commit();
    }
    if (!interim_.empty()) co_return co_await SendInterim();
    co_return base::Error{};
  }
  void SetReadDeadline(base::MonoTime t) override { read_deadline_ = t; }
  base::Result<std::unique_ptr<HijackedConn>> Hijack() override {
    // Once a head is out, the client is reading an HTTP response and the protocol can't be
    // switched under it.
    if (wrote_header_ || hijacked_) return ErrNotHijackable;
    hijacked_ = true;
    // The request's body limit no longer applies. The reader is woken as it may be paused on the
    // old value.
    c_->limit = 64 << 10;
    c_->room_sig.Notify();
    return std::unique_ptr<HijackedConn>(new H1Hijacked(c_));
  }
  // Only sets a flag: ServeH1 acts on it after the handler returns, skipping Finish and closing
  // the connection.
  void Abort() override { aborted_ = true; }

  // After the handler: the head if it never went out, the end of a chunked body.
  Task<base::Error> Finish() {
    if (failed_) co_return failed_;
    if (!wrote_header_) {
      if (status_ == 0) status_ = 200;
      // Nothing written: the body is empty.
      if (BodyAllowed(status_) && !header_.Has("Content-Length") && !head_) {
        // An explicit zero keeps Commit from choosing chunked framing, or closing for HTTP/1.0,
        // for an empty body. HEAD is left out, as zero would misstate the length that a GET has.
        header_.Set("Content-Length", "0");
      }
      if (base::Error err = co_await Commit()) co_return err;
    }
    if (chunked_ && !head_ && BodyAllowed(status_)) {
      // The zero-size chunk ends the body, the trailer fields follow, and an empty line closes the
      // message. Without trailers that is "0", a line end and another line end.
      std::string tail = "0\r\n";
      for (const Field& f : trailer_.fields()) {
        if (!ValidFieldName(f.name) || !ValidFieldValue(f.value)) continue;
        tail += f.name + ": " + f.value + "\r\n";
      }
      tail += "\r\n";
      if (base::Error err = co_await c_->WriteOne(asio::buffer(tail))) co_return err;
    }
    if (length_ && !head_ && BodyAllowed(status_) && written_ != *length_) {
      // A short body: the client can only tell from the connection closing.
      keep_alive_ = false;
    }
    co_return base::Error{};
  }

  base::MonoTime ReadDeadline() const { return read_deadline_; }
  bool WroteHeader() const { return wrote_header_; }
  bool Hijacked() const { return hijacked_; }
  bool Aborted() const { return aborted_; }
  bool KeepAlive() const { return keep_alive_; }
  void SetKeepAlive(bool v) { keep_alive_ = v; }
  int status() const { return status_; }

  // The 100 Continue a client waits for before it sends the body.
  Task<base::Error> Continue() {
    // Called by H1Body on its first read. Once the final head is out an interim answer would land
    // inside the response, so nothing is sent then.
    if (wrote_header_ || sent_continue_) co_return base::Error{};
    sent_continue_ = true;
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    co_return co_await c_->WriteOne(asio::buffer(kContinue));
  }

 private:
  Task<base::Error> SendInterim() {
    std::string out;
    for (int code : interim_) out += StatusLine(code) + "\r\n";
    interim_.clear();
    co_return co_await c_->WriteOne(asio::buffer(out));
  }

  Task<base::Error> Commit() {
    // Set before the first suspension, so calls made while the head is being written already see
    // it as sent.
    wrote_header_ = true;
    std::string head;
    for (int code : interim_) head += StatusLine(code) + "\r\n";
    interim_.clear();
    head += StatusLine(status_);
    // Framing comes from us, never from a field the handler copied from elsewhere.
    header_.Del("Transfer-Encoding");
    if (const std::string_view cl = header_.Get("Content-Length"); !cl.empty()) {
      std::uint64_t v = 0;
      // Nineteen digits is the most that always fits 64 bits: 9999999999999999999 is below 2^64. A
      // longer or non-numeric value is dropped and the body is framed as if no length had been
      // given.
      bool ok = cl.size() <= 19;
      for (char ch : cl) ok = ok && ch >= '0' && ch <= '9';
      if (ok) {
        for (char ch : cl) v = v * 10 + static_cast<std::uint64_t>(ch - '0');
        length_ = v;
      }
      if (!ok) header_.Del("Content-Length");
    }
    if (!BodyAllowed(status_)) {
      // A 304 may state the length that the full response would have had, so the field stays
      // there. In neither case does the length bind what is written.
      if (status_ != 304) header_.Del("Content-Length");
      length_.reset();
    } else if (!length_ && !head_) {
      if (http10_) {
        // HTTP/1.0 has no chunked coding, so the close of the connection marks the end of the
        // body.
        keep_alive_ = false;
      } else {
        chunked_ = true;
        header_.Set("Transfer-Encoding", "chunked");
      }
    }
    // HEAD keeps its Content-Length field, but writes are not counted against it and Finish does
    // not take the missing body for a short one.
    if (head_) length_.reset();
    // The handler's own Connection field is replaced: whether the connection stays open is decided
    // here.
    header_.Del("Connection");
    if (!keep_alive_) header_.Set("Connection", "close");
    for (const Field& f : header_.fields()) {
      // A field that fails the check is left out of the head, and the rest of the response still
      // goes out.
      if (!ValidFieldName(f.name) || !ValidFieldValue(f.value)) continue;
      head += f.name + ": " + f.value + "\r\n";
    }
    head += "\r\n";
    head_bytes_ = std::move(head);
    base::Error err = co_await c_->WriteOne(asio::buffer(head_bytes_));
    if (err) failed_ = err;
    co_return err;
  }

  std::shared_ptr<H1Conn> c_;
  Header header_;
  Header trailer_;
  std::string head_bytes_;
  std::vector<int> interim_;
  int status_ = 0;
  bool head_;
  bool http10_;
  bool keep_alive_;
  bool wrote_header_ = false;
  bool sent_continue_ = false;
  bool chunked_ = false;
  bool hijacked_ = false;
  bool aborted_ = false;
  std::optional<std::uint64_t> length_;
  std::uint64_t written_ = 0;
  // The first write error. Once set, Write, Flush and Finish return it without touching the
  // connection.
  base::Error failed_;
  base::MonoTime read_deadline_{};
};

Task<base::Result<std::size_t>> H1Body::Read(std::span<std::uint8_t> buf) {
  if (buf.empty()) co_return std::size_t{0};
  // The client is told to send its body only when the handler first asks for it, so a handler that
  // answers without reading never invites one. The flag is cleared first, so this happens once.
  if (expect_continue_) {
    expect_continue_ = false;
    if (!p_.Done()) {
      if (base::Error err = co_await w_.Continue()) co_return err;
    }
  }
  for (;;) {
    if (failed_) co_return base::Errorf("%w: read after a failure", ErrBodyFraming);
    // The body's end is known from its framing, so it can be reported with the connection still
    // open and later requests already buffered.
    if (p_.Done()) co_return ErrBodyEOF;
    auto step = p_.ParseBody(c_->Data(), buf, c_->ended);
    if (!step) {
      // Framing is lost after a parse error, so every later read fails as well. A passed deadline
      // does not set this, and reading can go on with a new one.
      failed_ = true;
      co_return base::Errorf("%w: %v", ErrBodyFraming, step.error());
    }
    c_->Consume(step->consumed);
    if (step->produced > 0) co_return step->produced;
    if (p_.Done()) co_return ErrBodyEOF;
    // A chunk line or the like: what follows may be buffered already.
    if (step->consumed > 0) continue;
    if (c_->ended || c_->closed) {
      failed_ = true;
      co_return ErrConnClosed;
    }
    // Taken anew on each pass, as the handler may change it between waits. MonoTime{} stands for
    // no deadline.
    const base::MonoTime deadline = w_.ReadDeadline();
    if (deadline != base::MonoTime{} && SteadyNow() >= deadline) co_return ErrReadDeadline;
    if (!co_await c_->WaitData(deadline)) co_return ErrReadDeadline;
  }
}

// A reply the server writes itself to a request it cannot parse.
asio::awaitable<void> ReplyError(H1Conn& c, int code) {
  // The body repeats the status: 400 gives "400 Bad Request", 15 bytes. The reply closes the
  // connection, as the end of the rejected request is not known.
  const std::string body = std::to_string(code) + " " + std::string(StatusText(code));
  const std::string out = StatusLine(code) +
                          "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                          "Content-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
  co_await c.WriteOne(asio::buffer(out));
}

asio::awaitable<void> ServeH1(std::shared_ptr<Server::Impl> impl, std::shared_ptr<H1Conn> c,
                              base::AddrPort remote) {
  auto ex = co_await asio::this_coro::executor;
  const ServerOptions& o = impl->opts;
  // Has to come before the reader starts: at the initial limit of zero it would pause at once.
  c->limit = o.max_header_bytes;
  asio::co_spawn(ex, H1Conn::ReadLoop(c), asio::detached);
  bool first = true;
  for (;;) {
    // Between requests: wait for the next one to begin.
    const base::MonoTime idle_deadline =
        SteadyNow() + (first ? o.read_header_timeout : o.idle_timeout);
    // Requests sent back to back are already buffered, so this loop is skipped for them. Bytes
    // left after the client closed its side are still served.
    while (c->Buffered() == 0 && !c->ended && !c->closed) {
      if (!co_await c->WaitData(idle_deadline)) break;
    }
    if (c->Buffered() == 0) break;
    first = false;

    H1Parser::Limits limits;
    limits.header_bytes = o.max_header_bytes;
    limits.header_fields = o.max_header_fields;
    limits.connection_tokens = kMaxConnectionTokens;
    H1Parser parser(H1Parser::Kind::kRequest, limits);
    c->limit = o.max_header_bytes;
    // One deadline for the whole head, fixed before the first parse, so a client sending a byte at
    // a time gains no extra time.
    const base::MonoTime head_deadline = SteadyNow() + o.read_header_timeout;
    bool timed_out = false;
    base::Error bad;
    for (;;) {
      // The parser takes what it can and keeps its place, so each pass gives it only the bytes it
      // has not consumed.
      auto n = parser.ParseHead(c->Data(), c->ended);
      if (!n) {
        bad = n.error();
        break;
      }
      c->Consume(*n);
      if (parser.HeadDone() || c->closed) break;
      if (c->ended) {
        bad = ErrConnClosed;
        break;
      }
      if (!co_await c->WaitData(head_deadline)) {
        timed_out = true;
        break;
      }
    }
    if (timed_out || c->closed) break;
    if (bad) {
      // A client that closed in the middle of a head gets no reply. A head over the limits gets
      // 431 and other errors 400.
      if (!bad.Is(ErrConnClosed)) co_await ReplyError(*c, bad.Is(ErrTooLarge) ? 431 : 400);
      break;
    }
    const MessageHead& head = parser.head();

    Request req;
    req.method = head.method;
    req.proto_major = head.version_major;
    req.proto_minor = head.version_minor;
    req.scheme = "https";
    // A target with another reading at the next hop never reaches a handler.
    if (!SetRequestTarget(req, head.target)) {
      co_await ReplyError(*c, 400);
      break;
    }
    req.header = head.header;
    req.host = std::string(req.header.Get("Host"));
    req.remote_addr = remote;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    req.ctx = ctx;
    c->cancel_request = cancel;
    // The reader reports the end just once, and that may have happened before cancel_request was
    // set.
    if (c->ended) cancel();

    bool keep_alive = head.keep_alive;
    H1Writer w(c, req, keep_alive);
    // A declared length of zero counts as no body: req.body stays null and content_length stays 0.
    const bool has_body = head.chunked || (head.content_length && *head.content_length > 0);
    std::shared_ptr<H1Body> body;
    if (has_body) {
      const bool expect = base::EqualFold(req.header.Get("Expect"), "100-continue");
      body = std::make_shared<H1Body>(c, parser, w, expect);
      req.body = body;
      req.expect_continue = expect;
      req.content_length = head.chunked ? -1 : static_cast<std::int64_t>(*head.content_length);
    }
    // The expectation now lives in expect_continue. Left in place, the field would be copied on by
    // a handler that forwards the headers.
    req.header.Del("Expect");
    // From here the reader runs ahead only as far as the parser asks for body bytes. It is woken
    // because the limit may have gone up.
    c->limit = parser.BufferLimit();
    c->room_sig.Notify();

    try {
      co_await impl->handler.ServeHTTP(w, req);
    } catch (const std::exception& e) {
      base::log::Warn("http.handler_failed", {{"err", e.what()}});
      w.Abort();
    }
    // Cleared before the connection is reused, so that a client leaving later does not cancel a
    // request that is over.
    c->cancel_request = nullptr;
    if (w.Hijacked()) co_return;  // the handler owns the connection now
    if (w.Aborted()) break;
    // Unread body bytes would be parsed as the next request, so the connection can't be reused.
    // Set before Finish so that a head not yet sent says "Connection: close".
    if (body && !body->done()) w.SetKeepAlive(false);
    if (base::Error err = co_await w.Finish()) break;
    cancel();
    // Read after Finish, which turns keep-alive off for a short body or for one that ends with the
    // connection.
    if (!w.KeepAlive() || c->closed) break;
  }
  c->Close();
}

// ======================================================================================
// HTTP/2
// ======================================================================================

struct H2Conn;

// One request and its response. The map in H2Conn holds it until nghttp2 closes the stream; the
// handler, its body and its writer hold it too, so it may outlive the map entry. Both directions
// pass through strings with a read offset, and are cleared once drained.
struct H2Stream {
  std::int32_t id = 0;
  Request req;
  base::CancelFunc cancel;
  std::size_t header_bytes = 0;
  bool headers_done = false;
  bool dispatched = false;

  // Request body.
  std::string in;
  std::size_t in_off = 0;
  // The whole body has arrived. Kept apart from closed, because a stream may close with a complete
  // body still unread.
  bool in_end = false;
  bool discard = false;  // the handler is done: further DATA is consumed as it comes
  base::MonoTime read_deadline{};
  std::unique_ptr<Signal> in_sig;

  // Response.
  Header header;
  Header trailer;
  int status = 0;
  bool submitted = false;
  std::string out;
  std::size_t out_off = 0;
  bool out_end = false;
  // nghttp2 asked for body bytes when there were none, and won't ask again until the stream is
  // resumed.
  bool deferred = false;
  // When the client last took some of the output, or output was queued after none waited.
  base::MonoTime taken_at{};
  std::unique_ptr<Signal> out_sig;

  // The handler will add nothing more to the response, though queued output may still be waiting.
  bool handler_done = false;
  bool closed = false;  // by the peer, a reset or the connection's end

  std::size_t Queued() const { return out.size() - out_off; }
};

// The nghttp2 session and everything that feeds it. Code that queues a frame notifies write_sig
// afterwards, as WriteLoop is what turns queued frames into socket writes. After closed is set the
// session stays allocated until the last reference goes, but must not be given new work.
struct H2Conn : std::enable_shared_from_this<H2Conn> {
  H2Conn(asio::any_io_executor e, std::unique_ptr<TlsStream> s, std::shared_ptr<Server::Impl> i,
         base::AddrPort r)
      : ex(e),
        stream(std::move(s)),
        impl(std::move(i)),
        remote(r),
        write_sig(e),
        done_sig(e),
        idle_timer(e),
        head_timer(e),
        write_timer(e) {}
  ~H2Conn() {
    if (session != nullptr) nghttp2_session_del(session);
  }

  asio::any_io_executor ex;
  std::unique_ptr<TlsStream> stream;
  std::shared_ptr<Server::Impl> impl;
  base::AddrPort remote;
  nghttp2_session* session = nullptr;
  std::map<std::int32_t, std::shared_ptr<H2Stream>> streams;
  Signal write_sig;
  Signal done_sig;  // a handler ended
  asio::steady_timer idle_timer;
  asio::steady_timer head_timer;
  asio::steady_timer write_timer;
  base::MonoTime idle_deadline{};
  base::MonoTime head_deadline{};
  base::MonoTime write_deadline{};
  std::int32_t head_stream = 0;  // whose header block is coming in
  // Handler coroutines not yet finished. This differs from active: a reset closes the stream while
  // its handler may still be running.
  int handlers = 0;
  int active = 0;  // dispatched streams still open
  // Handlers of this connection blocked in Write for lack of room, held down by
  // max_waiting_writers.
  std::size_t waiting_writers = 0;
  bool writing = false;
  bool closed = false;
  bool writer_done = false;

  void Close() {
    if (closed) return;
    closed = true;
    stream->next_layer().Close();
    idle_timer.cancel();
    head_timer.cancel();
    write_timer.cancel();
    // Cancels the requests and wakes their handlers, which could otherwise wait for data or room
    // that no longer comes.
    for (auto& [id, st] : streams) EndStream(*st);
    write_sig.Notify();
  }

  // Marks the stream ended, cancels its request and wakes both a reading and a writing handler. It
  // sends nothing to the client; Reset does that.
  static void EndStream(H2Stream& st) {
    if (st.closed) return;
    st.closed = true;
    if (st.cancel) st.cancel();
    st.in_sig->Notify();
    st.out_sig->Notify();
  }

  // Idle means no request being served: a header block that never ends does not count.
  void ArmIdle() {
    if (closed || active > 0) return;
    idle_deadline = SteadyNow() + impl->opts.idle_timeout;
    idle_timer.expires_at(idle_deadline);
    // The timer holds a weak pointer, so a pending wait does not keep a finished connection alive.
    std::weak_ptr<H2Conn> weak = shared_from_this();
    idle_timer.async_wait([weak](error_code ec) {
      if (ec) return;
      auto c = weak.lock();
      // A completion already queued still arrives after the timer was cancelled or moved, so the
      // state and the current deadline are checked again.
      if (!c || c->closed || c->active > 0 || SteadyNow() < c->idle_deadline) return;
      // Queues a GOAWAY. Once it is out the session wants neither to read nor to write, and
      // WriteLoop closes the connection.
      nghttp2_session_terminate_session(c->session, NGHTTP2_NO_ERROR);
      c->write_sig.Notify();
    });
  }

  // A header block has the head limit to arrive in full. No other frame can come before it
  // ends, so the whole connection ends when it does not.
  void ArmHead(std::int32_t id) {
    head_stream = id;
    head_deadline = SteadyNow() + impl->opts.read_header_timeout;
    head_timer.expires_at(head_deadline);
    std::weak_ptr<H2Conn> weak = shared_from_this();
    head_timer.async_wait([weak](error_code ec) {
      if (ec) return;
      auto c = weak.lock();
      if (!c || c->closed || c->head_stream == 0 || SteadyNow() < c->head_deadline) return;
      nghttp2_session_terminate_session(c->session, NGHTTP2_NO_ERROR);
      c->write_sig.Notify();
    });
  }

  void HeadDone(std::int32_t id) {
    // Calls for other streams are ignored. Stream 0 is the connection itself, so zero can stand
    // for no header block coming in.
    if (head_stream != id) return;
    head_stream = 0;
    head_timer.cancel();
  }

  // Resets a stream the server gives up on; its handler sees the stream end.
  void Reset(H2Stream& st, std::uint32_t code) {
    if (st.closed || closed) return;
    // Request body nobody will read no longer holds the client's window.
    const std::size_t unread = st.in.size() - st.in_off;
    if (unread > 0) nghttp2_session_consume(session, st.id, unread);
    st.in.clear();
    st.in_off = 0;
    st.discard = true;
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, st.id, code);
    EndStream(st);
    write_sig.Notify();
  }

  // Waits until at most limit bytes of the stream's response are queued; false when the stream
  // ended first, or when the client took none of it for the stall limit (the stream is reset
  // then: whatever the handler holds for it, an upstream say, is let go).
  asio::awaitable<bool> WaitTaken(std::shared_ptr<H2Stream> st, std::size_t limit) {
    // taken_at moves each time nghttp2 takes output, so the limit is on time without progress: a
    // slow client that keeps taking some is not cut off.
    while (st->Queued() > limit) {
      if (st->closed || closed) co_return false;
      const base::MonoTime deadline = st->taken_at + impl->opts.write_stall_timeout;
      if (SteadyNow() >= deadline) {
        Reset(*st, NGHTTP2_CANCEL);
        co_return false;
      }
      co_await st->out_sig->Wait(deadline);
    }
    co_return true;
  }

  // Writes all of buf; false on an error, or when the socket took none of it for the stall
  // limit (a client that stopped reading): the connection is closed then.
  asio::awaitable<bool> WriteOut(std::span<const std::uint8_t> buf) {
    std::size_t off = 0;
    while (off < buf.size()) {
      // The timer's handler checks this flag, as it may already be queued when the write
      // completes. The deadline starts anew for each partial write.
      writing = true;
      write_deadline = SteadyNow() + impl->opts.write_stall_timeout;
      write_timer.expires_at(write_deadline);
      std::weak_ptr<H2Conn> weak = shared_from_this();
      write_timer.async_wait([weak](error_code ec) {
        if (ec) return;
        auto c = weak.lock();
        if (c && c->writing && SteadyNow() >= c->write_deadline) c->Close();
      });
      auto [ec, n] = co_await stream->async_write_some(
          asio::buffer(buf.data() + off, buf.size() - off), asio::as_tuple(use_awaitable));
      writing = false;
      write_timer.cancel();
      if (ec || closed) co_return false;
      off += n;
    }
    co_return true;
  }

  // Returns a shared_ptr so that the stream stays valid in the caller even if it leaves the map
  // meanwhile. Null means unknown or already closed.
  std::shared_ptr<H2Stream> Find(std::int32_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
  }

  // ---- callbacks ----

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* c = static_cast<H2Conn*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    // Armed for trailers as well as for a request's head, since an unfinished block holds up the
    // connection in both cases.
    c->ArmHead(frame->hd.stream_id);
    if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto st = std::make_shared<H2Stream>();
    st->id = frame->hd.stream_id;
    st->in_sig = std::make_unique<Signal>(c->ex);
    st->out_sig = std::make_unique<Signal>(c->ex);
    st->req.proto_major = 2;
    st->req.proto_minor = 0;
    st->req.remote_addr = c->remote;
    c->streams[st->id] = st;
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                      std::uint8_t, void* user) {
    auto* c = static_cast<H2Conn*>(user);
    auto st = c->Find(frame->hd.stream_id);
    if (!st) return 0;
    // HTTP/2 counts 32 extra bytes per field, so ":method" with "GET" counts 7 + 3 + 32 = 42. The
    // sum runs on through the trailers, which share the request's limit.
    st->header_bytes += namelen + valuelen + 32;
    if (st->header_bytes > c->impl->opts.max_header_bytes)
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    Request& r = st->req;
    // Fields after the head are trailers. Names beginning with ":" are dropped there.
    if (st->headers_done) {
      if (!n.empty() && n[0] != ':') r.trailer.Add(CanonicalKey(n), v);
      return 0;
    }
    if (n == ":method") {
      r.method = std::string(v);
    } else if (n == ":path") {
      r.target = std::string(v);
    } else if (n == ":scheme") {
      r.scheme = std::string(v);
    } else if (n == ":authority") {
      r.host = std::string(v);
    } else if (!n.empty() && n[0] != ':') {
      r.header.Add(CanonicalKey(n), v);
    }
    return 0;
  }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* c = static_cast<H2Conn*>(user);
    if (frame->hd.type == NGHTTP2_HEADERS) c->HeadDone(frame->hd.stream_id);
    auto st = c->Find(frame->hd.stream_id);
    if (!st) return 0;
    const bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame->hd.type == NGHTTP2_HEADERS && (frame->hd.flags & NGHTTP2_FLAG_END_HEADERS) != 0 &&
        !st->headers_done) {
      // nghttp2 reports a header block once it is whole. in_end has to be set before Dispatch,
      // which derives the body length from it.
      st->headers_done = true;
      if (end) st->in_end = true;
      c->Dispatch(st);
      return 0;
    }
    if (end && (frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS)) {
      // For trailers this comes after their fields were stored, so a reader that sees the end also
      // finds them complete.
      st->in_end = true;
      st->in_sig->Notify();
    }
    return 0;
  }

  static int OnDataChunk(nghttp2_session* session, std::uint8_t, std::int32_t id,
                         const std::uint8_t* data, std::size_t len, void* user) {
    auto* c = static_cast<H2Conn*>(user);
    auto st = c->Find(id);
    // Nobody will read these bytes, but they must still be consumed, or they would take up the
    // connection's window for good.
    if (!st || st->discard || st->closed) {
      nghttp2_session_consume(session, id, len);
      return 0;
    }
    st->in.append(reinterpret_cast<const char*>(data), len);
    st->in_sig->Notify();
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    auto* c = static_cast<H2Conn*>(user);
    c->HeadDone(id);
    auto it = c->streams.find(id);
    if (it == c->streams.end()) return 0;
    // Refused streams were never counted in active, so they must not lower it here.
    const bool was_active = it->second->dispatched;
    EndStream(*it->second);
    c->streams.erase(it);
    if (was_active && --c->active == 0) c->ArmIdle();
    return 0;
  }

  // Once the response has ended, a request body still coming is refused: the client stops
  // sending it (RST_STREAM NO_ERROR after a complete response).
  static int OnFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto* c = static_cast<H2Conn*>(user);
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
    if (frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto st = c->Find(frame->hd.stream_id);
    if (st && st->handler_done && !st->in_end && !st->closed) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  static ssize_t ReadBody(nghttp2_session* session, std::int32_t id, std::uint8_t* buf,
                          std::size_t length, std::uint32_t* flags, nghttp2_data_source* source,
                          void*) {
    // nghttp2 pulls the response body through here while WriteLoop collects output. The stream is
    // still in the map at that point, which keeps the raw pointer valid.
    auto* st = static_cast<H2Stream*>(source->ptr);
    const std::size_t avail = st->out.size() - st->out_off;
    if (avail > 0) {
      const std::size_t n = std::min(avail, length);
      std::memcpy(buf, st->out.data() + st->out_off, n);
      st->out_off += n;
      if (st->out_off == st->out.size()) {
        st->out.clear();
        st->out_off = 0;
      }
      st->taken_at = SteadyNow();
      // Wakes a handler waiting in WaitTaken, as there is now more room.
      st->out_sig->Notify();
      // Marking the end together with the last bytes saves an empty DATA frame. When out_end comes
      // later, the branch below ends the body with zero bytes.
      if (st->out_off == 0 && st->out_end) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        SubmitTrailer(session, id, *st, flags);
      }
      return static_cast<ssize_t>(n);
    }
    if (st->out_end) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      SubmitTrailer(session, id, *st, flags);
      return 0;
    }
    st->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }

  static void SubmitTrailer(nghttp2_session* session, std::int32_t id, H2Stream& st,
                            std::uint32_t* flags) {
    // All names are stored before any pointer to them is taken, since a growing vector would move
    // its strings. Both loops apply the same test, so i stays in step with the fields kept.
    std::vector<std::string> names;
    std::vector<nghttp2_nv> nva;
    for (const Field& f : st.trailer.fields()) {
      if (!ValidFieldName(f.name) || !ValidFieldValue(f.value) || HopByHopField(f.name)) continue;
      names.push_back(base::ToLower(f.name));
    }
    std::size_t i = 0;
    for (const Field& f : st.trailer.fields()) {
      if (!ValidFieldName(f.name) || !ValidFieldValue(f.value) || HopByHopField(f.name)) continue;
      nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(names[i].data()),
                               reinterpret_cast<std::uint8_t*>(const_cast<char*>(f.value.data())),
                               names[i].size(), f.value.size(), NGHTTP2_NV_FLAG_NONE});
      ++i;
    }
    if (nva.empty()) return;
    // With trailers queued, the last DATA frame must not end the stream; the trailer block does.
    // If queuing them fails, the DATA frame ends it without trailers.
    if (nghttp2_submit_trailer(session, id, nva.data(), nva.size()) == 0) {
      *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
    }
  }

  void Dispatch(std::shared_ptr<H2Stream> st);
  void Refuse(H2Stream& st, int code);
  static asio::awaitable<void> RunHandler(std::shared_ptr<H2Conn> c, std::shared_ptr<H2Stream> st);
  static asio::awaitable<void> WriteLoop(std::shared_ptr<H2Conn> c);

  // Submits the response head (and the body's data source).
  void Submit(H2Stream& st, bool with_body) {
    // Only the first call counts, and nothing is submitted on a stream that has ended.
    if (st.submitted || st.closed) return;
    st.submitted = true;
    if (st.status == 0) st.status = 200;
    // Complete before nva takes pointers into it, as growth would move the strings. ":status" goes
    // first because HTTP/2 wants it ahead of ordinary fields, and names have to be lower case.
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back(":status", std::to_string(st.status));
    for (const Field& f : st.header.fields()) {
      if (!ValidFieldName(f.name) || !ValidFieldValue(f.value) || HopByHopField(f.name)) continue;
      fields.emplace_back(base::ToLower(f.name), f.value);
    }
    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size());
    for (auto& [n, v] : fields) {
      nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(n.data()),
                               reinterpret_cast<std::uint8_t*>(v.data()), n.size(), v.size(),
                               NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider prd;
    prd.source.ptr = &st;
    prd.read_callback = ReadBody;
    // Without a data source the head itself ends the stream, so no body or trailers can follow.
    nghttp2_submit_response(session, st.id, nva.data(), nva.size(), with_body ? &prd : nullptr);
    write_sig.Notify();
  }
};

// Answers a request the server refuses itself: its handler never runs.
void H2Conn::Refuse(H2Stream& st, int code) {
  const std::string body = std::to_string(code) + " " + std::string(StatusText(code));
  st.status = code;
  st.header.Set("Content-Type", "text/plain; charset=utf-8");
  st.header.Set("Content-Length", std::to_string(body.size()));
  // With both flags set, the rest of the request body is dropped as it arrives, and OnFrameSend
  // asks the client to stop sending it.
  st.discard = true;
  st.handler_done = true;
  if (st.req.method == "HEAD") {
    Submit(st, false);
    return;
  }
  st.out = body;
  st.out_end = true;
  Submit(st, true);
}

class H2Body final : public Body {
 public:
  H2Body(std::shared_ptr<H2Conn> c, std::shared_ptr<H2Stream> st)
      : c_(std::move(c)), st_(std::move(st)) {}
  // Copies out what has arrived, else waits. Buffered bytes come before any end or error, so a
  // reset does not hide data already received.
  Task<base::Result<std::size_t>> Read(std::span<std::uint8_t> buf) override {
    if (buf.empty()) co_return std::size_t{0};
    for (;;) {
      H2Stream& st = *st_;
      const std::size_t avail = st.in.size() - st.in_off;
      if (avail > 0) {
        const std::size_t n = std::min(avail, buf.size());
        std::memcpy(buf.data(), st.in.data() + st.in_off, n);
        st.in_off += n;
        if (st.in_off == st.in.size()) {
          st.in.clear();
          st.in_off = 0;
        }
        if (!c_->closed) {
          // Only bytes the handler has taken are credited back, which makes a slow reader slow the
          // client down. The credit may queue a WINDOW_UPDATE, so the writer is woken.
          nghttp2_session_consume(c_->session, st.id, n);
          c_->write_sig.Notify();
        }
        co_return n;
      }
      // Tested before closed: a body that arrived whole ends normally even if the stream has gone
      // since.
      if (st.in_end) co_return ErrBodyEOF;
      if (st.closed) co_return ErrConnClosed;
      if (st.read_deadline != base::MonoTime{} && SteadyNow() >= st.read_deadline)
        co_return ErrReadDeadline;
      if (!co_await st.in_sig->Wait(st.read_deadline)) co_return ErrReadDeadline;
    }
  }
  const Header& Trailers() const override { return st_->req.trailer; }

 private:
  std::shared_ptr<H2Conn> c_;
  std::shared_ptr<H2Stream> st_;
};

// Writes go into the stream's queue, and nghttp2 takes them from there as the client's window
// allows. A successful Write therefore means queued, not delivered.
class H2Writer final : public ResponseWriter {
 public:
  H2Writer(std::shared_ptr<H2Conn> c, std::shared_ptr<H2Stream> st)
      : c_(std::move(c)), st_(std::move(st)), head_(st_->req.method == "HEAD") {}
  Header& header() override { return st_->header; }
  Header& Trailer() override { return st_->trailer; }
  void WriteHeader(int code) override {
    if (st_->submitted || code < 200 || code > 999) return;  // interim codes are not sent
    if (st_->status == 0) st_->status = code;
  }
  Task<base::Result<std::size_t>> Write(std::span<const std::uint8_t> buf) override {
    H2Stream& st = *st_;
    if (st.closed || c_->closed) co_return ErrConnClosed;
    if (!st.submitted) c_->Submit(st, true);
    if (buf.empty() || head_ || !BodyAllowed(st.status)) co_return buf.size();
    // Starts the stall clock with the first queued byte, so a handler that was silent for long is
    // not charged for that time.
    if (st.Queued() == 0) st.taken_at = SteadyNow();
    st.out.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    Resume();
    // The bytes are already queued when the limit is tested, so one large write may pass it; the
    // wait holds back the next.
    if (st.Queued() <= kStreamOutLimit) co_return buf.size();
    // A client that takes nothing holds the handler waiting here, and with it whatever the
    // handler holds: only a few wait at once, none for longer than the stall limit.
    if (c_->waiting_writers >= c_->impl->opts.max_waiting_writers) {
      c_->Reset(st, NGHTTP2_ENHANCE_YOUR_CALM);
      co_return ErrConnClosed;
    }
    ++c_->waiting_writers;
    const bool room = co_await c_->WaitTaken(st_, kStreamOutLimit);
    --c_->waiting_writers;
    if (!room) co_return ErrConnClosed;
    co_return buf.size();
  }
  Task<base::Error> Flush() override {
    if (st_->closed || c_->closed) co_return ErrConnClosed;
    if (!st_->submitted) c_->Submit(*st_, true);
    Resume();
    co_return base::Error{};
  }
  void SetReadDeadline(base::MonoTime t) override {
    st_->read_deadline = t;
    // A read may be waiting on the old deadline; it wakes and takes the new one.
    st_->in_sig->Notify();
  }
  void Abort() override { c_->Reset(*st_, NGHTTP2_INTERNAL_ERROR); }

  void Finish() {
    H2Stream& st = *st_;
    st.discard = true;
    st.handler_done = true;
    // What the handler left unread no longer holds the client's window.
    const std::size_t unread = st.in.size() - st.in_off;
    if (unread > 0 && !c_->closed && !st.closed)
      nghttp2_session_consume(c_->session, st.id, unread);
    st.in.clear();
    st.in_off = 0;
    if (st.closed || c_->closed) return;
    // With neither body nor trailers the head alone ends the stream.
    if (!st.submitted && st.trailer.empty()) {
      c_->Submit(st, false);
      return;
    }
    if (!st.submitted) c_->Submit(st, true);
    // Set before Resume, so that ReadBody finds the end when nghttp2 asks again, even if no bytes
    // are left.
    st.out_end = true;
    Resume();
  }

 private:
  void Resume() {
    H2Stream& st = *st_;
    // Only a deferred stream needs resuming. An active one is asked for data anyway and finds the
    // new bytes then.
    if (st.deferred && !st.closed && !c_->closed) {
      st.deferred = false;
      nghttp2_session_resume_data(c_->session, st.id);
    }
    c_->write_sig.Notify();
  }

  std::shared_ptr<H2Conn> c_;
  std::shared_ptr<H2Stream> st_;
  bool head_;
};

// Checks the finished head, completes the request and starts its handler. It runs inside nghttp2's
// receive callback, so it must not wait. Paths that return early leave active and handlers alone,
// as no handler was started.
void H2Conn::Dispatch(std::shared_ptr<H2Stream> st) {
  Request& r = st->req;
  // CONNECT has neither a path nor a scheme; any other method needs both.
  if (r.method.empty() || (r.method != "CONNECT" && (r.target.empty() || r.scheme.empty()))) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_PROTOCOL_ERROR);
    write_sig.Notify();
    return;
  }
  if (!SetRequestTarget(r, r.target)) {
    Refuse(*st, 400);
    return;
  }
  if (r.header.size() > impl->opts.max_header_fields) {
    Refuse(*st, 431);
    return;
  }
  // A client may send Host in place of ":authority"; the latter wins when both are there.
  if (r.host.empty()) r.host = std::string(r.header.Get("Host"));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  r.ctx = ctx;
  st->cancel = cancel;
  const std::string_view cl = r.header.Get("Content-Length");
  if (st->in_end) {
    r.content_length = 0;
  } else {
    // Without an end of stream the length is unknown unless declared. Every value but 0 gives the
    // handler a body.
    r.content_length = -1;
    if (!cl.empty()) {
      std::int64_t v = 0;
      // Eighteen digits fit a signed 64-bit number with room to spare. A longer or malformed value
      // leaves the length unknown at -1.
      bool ok = cl.size() <= 18;
      for (char ch : cl) {
        ok = ok && ch >= '0' && ch <= '9';
        if (ok) v = v * 10 + (ch - '0');
      }
      if (ok) r.content_length = v;
    }
  }
  st->dispatched = true;
  ++active;
  // Idle time counts only while no dispatched stream is open; OnStreamClose arms the timer again
  // after the last.
  idle_timer.cancel();
  ++handlers;
  asio::co_spawn(ex, RunHandler(shared_from_this(), st), asio::detached);
}

asio::awaitable<void> H2Conn::RunHandler(std::shared_ptr<H2Conn> c, std::shared_ptr<H2Stream> st) {
  // Begins after the frames read with the request: a reset among them is seen first.
  co_await asio::post(c->ex, use_awaitable);
  if (st->req.content_length != 0) st->req.body = std::make_shared<H2Body>(c, st);
  H2Writer w(c, st);
  bool finished = false;
  try {
    co_await c->impl->handler.ServeHTTP(w, st->req);
    w.Finish();
    finished = true;
  } catch (const std::exception& e) {
    base::log::Warn("http.handler_failed", {{"err", e.what()}});
    w.Abort();
  }
  // The stream owns the body through its request, and the body owns the stream. Without this reset
  // neither would be freed.
  st->req.body.reset();
  if (st->cancel) st->cancel();
  // The rest of the response keeps the stream open, and with it the connection busy, until the
  // client takes it or stalls.
  if (finished) co_await c->WaitTaken(st, 0);
  // Lowered only after the wait above, so ServeH2 does not finish while this coroutine still uses
  // the connection.
  --c->handlers;
  c->done_sig.Notify();
  c->write_sig.Notify();
}

// The one coroutine that writes to the socket, which keeps frames whole and in order.
asio::awaitable<void> H2Conn::WriteLoop(std::shared_ptr<H2Conn> c) {
  std::vector<std::uint8_t> out;
  while (!c->closed) {
    out.clear();
    // Gathers frames up to about 64 KiB, so that many small ones share a socket write.
    while (out.size() < (64 << 10)) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(c->session, &data);
      if (n < 0) {
        c->Close();
        break;
      }
      if (n == 0) break;
      // nghttp2 keeps its buffer valid only until the next send call, so the bytes are copied.
      out.insert(out.end(), data, data + n);
    }
    if (c->closed) break;
    if (!out.empty()) {
      if (!co_await c->WriteOut(out)) {
        c->Close();
        break;
      }
      // More may have been queued while the write was waiting, so the session is asked again
      // before sleeping.
      continue;
    }
    // The session has finished, as after a GOAWAY with no open streams, and nothing is left to
    // send.
    if (!nghttp2_session_want_read(c->session) && !nghttp2_session_want_write(c->session)) {
      c->Close();
      break;
    }
    co_await c->write_sig.Wait();
  }
  c->writer_done = true;
  c->done_sig.Notify();
}

asio::awaitable<void> ServeH2(std::shared_ptr<Server::Impl> impl, std::shared_ptr<H2Conn> c) {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, H2Conn::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, H2Conn::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, H2Conn::OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, H2Conn::OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, H2Conn::OnStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, H2Conn::OnFrameSend);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // nghttp2 must not open the windows by itself: they grow only as nghttp2_session_consume is
  // called, which ties the client's pace to the handlers.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_option_set_max_send_header_block_length(opt, 1 << 20);
  // The session gets a raw pointer to the connection for its callbacks. The connection owns the
  // session, so the pointer is valid for as long as the session is.
  const int rv = nghttp2_session_server_new2(&c->session, cbs, c.get(), opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) {
    c->Close();
    co_return;
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, impl->opts.max_concurrent_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kServerStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
       static_cast<std::uint32_t>(impl->opts.max_header_bytes)},
  };
  nghttp2_submit_settings(c->session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  // Stream 0 means the connection's window, which the initial window setting does not cover.
  nghttp2_session_set_local_window_size(c->session, NGHTTP2_FLAG_NONE, 0, kServerConnWindow);

  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, H2Conn::WriteLoop(c), asio::detached);
  c->ArmIdle();
  std::vector<std::uint8_t> buf(kServerReadChunk);
  while (!c->closed) {
    auto [ec, n] =
        co_await c->stream->async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
    if (n > 0 && !c->closed) {
      const ssize_t r = nghttp2_session_mem_recv(c->session, buf.data(), n);
      if (r < 0) {
        // A protocol error: the session queued a GOAWAY; let it out before closing.
        nghttp2_session_terminate_session(c->session, NGHTTP2_PROTOCOL_ERROR);
      }
      c->write_sig.Notify();
      if (r < 0) break;
    }
    if (ec) break;
    if (!nghttp2_session_want_read(c->session) && !nghttp2_session_want_write(c->session)) break;
  }
  // Give queued frames a moment to go out, then end every stream and wait for the handlers.
  c->write_sig.Notify();
  c->Close();
  while (c->handlers > 0 || !c->writer_done) co_await c->done_sig.Wait();
}

}  // namespace

// ======================================================================================

Server::Server(Handler& handler, ServerCertificate cert, std::vector<std::string> alpn,
               ServerOptions opts)
    : impl_(std::make_shared<Impl>(
          Impl{handler, std::move(cert), std::move(alpn), opts, nullptr, {}})) {
  // A failure is kept rather than thrown. The server then has no TLS context, and ServeConn closes
  // each connection it is given.
  auto ctx = internal::ServerContext(impl_->cert, impl_->alpn);
  if (ctx.ok()) {
    impl_->tls = std::move(*ctx);
  } else {
    impl_->tls_err = ctx.error();
  }
}

Server::Server(Handler& handler, CertificateFunc choose, std::vector<std::string> alpn,
               ServerOptions opts)
    : impl_(std::make_shared<Impl>(Impl{handler, {}, std::move(alpn), opts, nullptr, {}})) {
  auto ctx = internal::ServerContext(std::move(choose), impl_->alpn);
  if (ctx.ok()) {
    impl_->tls = std::move(*ctx);
  } else {
    impl_->tls_err = ctx.error();
  }
}

Server::~Server() = default;

Task<void> Server::ServeConn(std::shared_ptr<userspace::Conn> conn) {
  // Holds the settings for the whole connection, independent of the server object.
  auto impl = impl_;
  auto ex = co_await asio::this_coro::executor;
  if (!impl->tls) {
    (void)conn->Close();  // refused: closing is all that is left
    co_return;
  }
  const base::AddrPort remote = conn->RemoteAddr();
  auto stream = std::make_unique<TlsStream>(internal::NetStream(ex, conn), *impl->tls);
  if (base::Error err = co_await internal::Handshake(*stream, ssl::stream_base::server,
                                                     impl->opts.handshake_timeout)) {
    stream->next_layer().Close();
    co_return;
  }
  // HTTP/1.1 is used for any other outcome, including a client that negotiated nothing.
  if (internal::Negotiated(*stream) == "h2") {
    auto c = std::make_shared<H2Conn>(ex, std::move(stream), impl, remote);
    co_await ServeH2(impl, c);
    c->Close();
  } else {
    auto c = std::make_shared<H1Conn>(ex, std::move(stream), impl->opts);
    co_await ServeH1(impl, c, remote);
  }
}

namespace {

// Lets Serve wait for its connections. It is shared, so a connection that ends can still signal
// it.
struct ConnCount {
  explicit ConnCount(asio::any_io_executor ex) : sig(ex) {}
  int active = 0;
  Signal sig;
};

asio::awaitable<void> ServeCounted(Server* srv, std::shared_ptr<userspace::Conn> conn,
                                   std::shared_ptr<ConnCount> count) {
  // The exception is logged and stops here, so the count below always falls; a missed decrement
  // would leave Serve waiting forever.
  try {
    co_await srv->ServeConn(std::move(conn));
  } catch (const std::exception& e) {
    base::log::Warn("http.conn_failed", {{"err", e.what()}});
  }
  --count->active;
  count->sig.Notify();
}

}  // namespace

// Runs until accepting fails, then waits for the open connections and returns the accept error.
// The connections use this object through a plain pointer, so the server must stay alive until
// then.
Task<base::Error> Server::Serve(Listener& listener) {
  auto ex = co_await asio::this_coro::executor;
  auto count = std::make_shared<ConnCount>(ex);
  base::Error result;
  for (;;) {
    auto conn = co_await listener.Accept();
    if (!conn) {
      result = conn.error();
      break;
    }
    // Counted before the coroutine starts, so one that ends at once can't bring the count below
    // zero.
    ++count->active;
    asio::co_spawn(ex, ServeCounted(this, std::move(*conn), count), asio::detached);
  }
  while (count->active > 0) co_await count->sig.Wait();
  co_return result;
}

}  // namespace corvane::http

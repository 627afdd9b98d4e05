/*
 * Runs one SSH connection over a byte stream. A read loop feeds received bytes to the transport
 * and dispatches its messages into queues and channel state, while a write loop sends what the
 * transport has produced. State lives in ConnCore and ChanCore and is touched on one strand; the
 * public classes are thin handles that hop onto it through On(). Coroutines wait on a Notifier and
 * check their condition again after each wake-up. A handshake has to run first, since it creates
 * the transport and starts both loops. Fail() is the common way to the end: it records the reason,
 * wakes the waiters and lets queued output drain.
 */
#include "ssh/conn.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "base/format.h"
#include "ssh/cert.h"
#include "ssh/messages.h"
#include "ssh/wire.h"

namespace corvane::ssh {

const base::Error ErrConnClosed = base::Error::New("ssh: connection closed");
const base::Error ErrChannelClosed = base::Error::New("ssh: channel closed");
// Ends channel reads and marks the end of the stream; ReadLoop turns the latter into ErrConnClosed
// before it becomes the connection's error.
const base::Error ErrEOF = base::Error::New("EOF");
const base::Error ErrTimeout = base::Error::New("ssh: i/o timeout");
const base::Error ErrLimit = base::Error::New("ssh: peer exceeded a limit");

namespace {

using Strand = asio::strand<asio::any_io_executor>;
using Clock = std::chrono::steady_clock;
// Makes asio operations return their error code as a value instead of throwing, so a cancelled
// timer is an ordinary wake-up.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Bytes read from the stream at a time.
constexpr std::size_t kReadChunk = 256 * 1024;
// Output not yet written after which channel writers wait.
constexpr std::size_t kMaxBacklog = 4 * 1024 * 1024;
// How long a closing connection may take to send what it has.
constexpr auto kFlushTime = std::chrono::seconds(2);
// After a write fails, how long reading goes on for what the peer sent before it closed.
constexpr auto kLastWordsTime = std::chrono::seconds(1);
// Authentication messages queued before they are handled.
constexpr std::size_t kMaxAuthInbox = 16;
// The smallest maximum packet a peer may declare for a channel.
constexpr std::uint32_t kMinMaxPacket = 64;

// Wakes the coroutines of one strand that wait for a change; they check again what they wait
// for. Used only on that strand.
class Notifier {
 public:
  // The timer is set to the end of time, so in practice a wait ends by cancellation.
  explicit Notifier(const Strand& s) : timer_(s, Clock::time_point::max()) {}
  asio::awaitable<void> Wait() { co_await timer_.async_wait(kTuple); }
  // Wakes the coroutines waiting now and remembers nothing for later ones. No wake-up is lost,
  // because a waiter checks its condition and starts waiting without leaving the strand in
  // between.
  void Notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

// co_spawn hands results back through a default-constructed value.
template <class T>
asio::awaitable<std::optional<T>> Boxed(asio::awaitable<T> op) {
  // An optional can be default-constructed even when T cannot, which is what co_spawn needs for
  // its result.
  co_return co_await std::move(op);
}

// Runs op on strand s and resumes the caller on its own executor. (Whether the caller runs on
// s is told by its executor: a strand's running_in_this_thread is not enough, as a handler of
// another strand may run nested inside one of s.)
template <class T>
asio::awaitable<T> On(Strand s, asio::awaitable<T> op) {
  // When the caller already runs on s, op is awaited directly, without a new coroutine thread or a
  // trip through the queue. Otherwise op is spawned on s, and awaiting it brings the caller back
  // to its own executor.
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  const bool same = here == asio::any_io_executor(s);
  if (same) {
    T r = co_await std::move(op);
    co_return r;
  }
  std::optional<T> r = co_await asio::co_spawn(s, Boxed(std::move(op)), asio::use_awaitable);
  co_return std::move(*r);
}

// The void form needs no box, as there is no result to construct.
asio::awaitable<void> On(Strand s, asio::awaitable<void> op) {
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  const bool same = here == asio::any_io_executor(s);
  if (same) {
    co_await std::move(op);
    co_return;
  }
  co_await asio::co_spawn(s, std::move(op), asio::use_awaitable);
}

// ex itself when it is a strand (connections and their user then share it), else a new one.
Strand StrandOf(const asio::any_io_executor& ex) {
  if (const Strand* s = ex.target<Strand>()) return *s;
  return asio::make_strand(ex);
}

// Runs op detached. An exception that leaves it is dropped, so the loops report trouble through
// Fail() instead.
void Start(const Strand& s, asio::awaitable<void> op) {
  asio::co_spawn(s, std::move(op), [](std::exception_ptr) {});
}

// Received bytes waiting for a reader.
class ByteQueue {
 public:
  std::size_t size() const noexcept { return buf_.size() - off_; }
  // Taken bytes stay in front of off_ until it pays to remove them. With off_ at 70000, a buffer
  // of 100000 bytes is compacted, while one of 200000 is not, since less than half of it is spent.
  // This keeps the cost of moving bytes in proportion to the bytes read.
  void Append(std::string_view d) {
    if (off_ == buf_.size()) {
      buf_.clear();
      off_ = 0;
    } else if (off_ > 65536 && off_ > buf_.size() / 2) {
      buf_.erase(0, off_);
      off_ = 0;
    }
    buf_.append(d);
  }
  // Returns fewer bytes than asked when the queue is short, and 0 when it is empty; it never
  // waits.
  std::size_t Take(std::span<std::uint8_t> out) {
    const std::size_t n = std::min(out.size(), size());
    std::memcpy(out.data(), buf_.data() + off_, n);
    off_ += n;
    if (off_ == buf_.size()) {
      buf_.clear();
      off_ = 0;
    }
    return n;
  }
  void Clear() {
    buf_.clear();
    off_ = 0;
  }

 private:
  std::string buf_;
  std::size_t off_ = 0;
};

// Closing our own socket completes pending operations as aborted, and later ones find a bad
// descriptor. Both are reported as a closed connection and not as a system error.
base::Error StreamError(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return ErrEOF;
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
    return ErrConnClosed;
  return base::Error::FromErrno(ec.value());
}

class SocketStream final : public Stream {
 public:
  explicit SocketStream(asio::ip::tcp::socket s) : sock_(std::move(s)) {}
  asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<std::uint8_t> buf) override {
    auto [ec, n] = co_await sock_.async_read_some(asio::buffer(buf.data(), buf.size()), kTuple);
    if (ec) co_return StreamError(ec);
    co_return n;
  }
  asio::awaitable<base::Error> Write(std::span<const std::uint8_t> buf) override {
    // async_write repeats until the whole buffer is sent or an error occurs, so the count adds
    // nothing to the error code.
    auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(buf.data(), buf.size()),
                                              WholeWrites(), kTuple);
    (void)n;
    if (ec) co_return StreamError(ec);
    co_return base::Error();
  }
  // Errors are ignored, as the peer may already have gone. Closing also completes a read or write
  // still in progress, which lets the loops end.
  void Close() override {
    boost::system::error_code ec;
    sock_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    sock_.close(ec);
  }

 private:
  asio::ip::tcp::socket sock_;
};

}  // namespace

std::unique_ptr<Stream> NewSocketStream(const asio::any_io_executor& ex, int fd) {
  // The socket's family is asked of the kernel because assign() needs the protocol. If the call
  // fails, the family stays 0 and the socket is taken as IPv4.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  // Turns off Nagle's algorithm, so that small messages such as keystrokes and window adjustments
  // are not held back for earlier data to be acknowledged.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  asio::ip::tcp::socket s(ex);
  boost::system::error_code ec;
  // From here the asio socket owns fd. If it cannot take it, fd is closed here and the returned
  // stream has no open socket, so its first read or write fails with ErrConnClosed.
  s.assign(ss.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
  if (ec) ::close(fd);
  return std::make_unique<SocketStream>(std::move(s));
}

std::string OpenFailureText(std::uint32_t reason) {
  switch (reason) {
    case openfail::kAdministrativelyProhibited:
      return "administratively prohibited";
    case openfail::kConnectFailed:
      return "connect failed";
    case openfail::kUnknownChannelType:
      return "unknown channel type";
    case openfail::kResourceShortage:
      return "resource shortage";
    default:
      return "unknown reason " + std::to_string(reason);
  }
}

// ---- shared state ----

// The answer to one request of the peer, in the order the requests came.
struct PendingReply {
  bool answered = false;
  bool ok = false;
  // Sent for global requests alone; a channel reply carries no payload.
  std::string payload;
};

// Shared by the coroutine that sent a request and the queue of expected replies. SSH replies carry
// no request number, so the oldest waiter gets the next reply.
struct Waiter {
  bool done = false;
  bool ok = false;
  std::string payload;
};

// The state of one channel, shared by its Channel handle, the connection's map and running
// operations. It owns the connection and the map owns it, a cycle that ends when the channel is
// erased from the map or Fail() empties the map.
struct ChanCore {
  enum class State { kOpening, kOpen, kFailed };
  ChanCore(std::shared_ptr<ConnCore> c, const Strand& s) : conn(std::move(c)), changed(s) {}

  std::shared_ptr<ConnCore> conn;
  std::string type, extra;
  // Each side numbers channels for itself: local_id is the key in the connection's map, remote_id
  // goes into the messages we send.
  std::uint32_t local_id = 0, remote_id = 0;
  State state = State::kOpening;
  base::Error open_err;
  // What the peer may still send, and what was read since the last window adjustment.
  std::uint32_t local_window = 0;
  // Bytes taken by readers but not yet granted back. AdjustWindow() moves them into local_window.
  std::uint32_t consumed = 0;
  ByteQueue data, ext;
  bool eof_in = false, close_in = false;
  // Wider than the 32 bits on the wire, so OnWindowAdjust can add first and test for overflow
  // afterwards.
  std::uint64_t remote_window = 0;
  std::uint32_t remote_max_packet = 0;
  // Set when we send EOF or CLOSE. After close_out nothing more is sent on the channel.
  bool eof_out = false, close_out = false;
  std::deque<Request> requests;
  std::deque<std::shared_ptr<PendingReply>> replies;
  std::deque<std::shared_ptr<Waiter>> waiting;
  Notifier changed;
};

// Links a Request held by the user to its place in the reply queue. The pointers to connection and
// channel are weak because a slot may sit in a queue they own, and strong ones would keep both
// alive forever.
struct ReplySlot {
  std::weak_ptr<ConnCore> conn;
  bool channel = false;
  std::weak_ptr<ChanCore> chan;
  std::shared_ptr<PendingReply> entry;
  bool done = false;
  ~ReplySlot();
  void Answer(bool ok, std::string payload);
};

// An open from the peer that awaits an answer. Whoever drops the last reference without answering
// causes a refusal to be sent.
struct OpenSlot {
  std::weak_ptr<ConnCore> conn;
  std::string type, extra;
  std::uint32_t sender = 0, window = 0, max_packet = 0;
  bool answered = false;
  ~OpenSlot();
};

struct ConnCore : std::enable_shared_from_this<ConnCore> {
  // Moves forward only, and kClosed is final. kAuth sends messages to the handshake's inbox, kOpen
  // to the connection handlers.
  enum class Phase { kNew, kAuth, kOpen, kClosed };

  ConnCore(const asio::any_io_executor& ex, std::unique_ptr<Stream> s)
      : strand(StrandOf(ex)),
        stream(std::move(s)),
        changed(strand),
        out_ready(strand),
        drained(strand),
        deadline(strand),
        stall(strand),
        out_stall(strand),
        flush(strand),
        last_words(strand) {}

  Strand strand;
  std::unique_ptr<Stream> stream;
  // Empty until a handshake creates it. Code that may run earlier, such as Kick() and Backlog(),
  // tests for it first.
  std::optional<Transport> t;
  bool server = false;
  Limits limits;
  Phase phase = Phase::kNew;
  // Separate from kClosed: between the two, the connection has ended for its users but queued
  // output is still being sent.
  bool stream_closed = false;
  // The peer closed while we wrote; its DISCONNECT may still be waiting to be read.
  base::Error write_err;
  std::function<asio::awaitable<base::Error>(const PublicKey&)> host_key_check;

  Notifier changed;    // connection-wide: inboxes, replies, the end
  Notifier out_ready;  // output to write
  Notifier drained;    // a write finished
  asio::steady_timer deadline, stall, out_stall, flush, last_words;
  // Cancelling a timer cannot recall a handler that is already queued with success. Each handler
  // keeps the generation it was started with and does nothing if the number has moved on.
  std::uint64_t deadline_gen = 0, stall_gen = 0, out_stall_gen = 0;
  bool stall_armed = false;

  std::deque<std::string> auth_inbox;
  std::deque<std::shared_ptr<OpenSlot>> opens;
  // Counts opens until they are answered or dropped, so it includes those already taken out of
  // opens by AcceptChannel.
  std::size_t pending_opens = 0;
  std::deque<Request> globals;
  std::deque<std::shared_ptr<PendingReply>> global_replies;
  std::deque<std::shared_ptr<Waiter>> global_waiting;
  std::map<std::uint32_t, std::shared_ptr<ChanCore>> channels;
  std::uint32_t next_id = 0;

  mutable std::mutex info_mu;  // the facts below, read from any thread
  base::Error err;
  std::string session_id, peer_version, user;
  Negotiated algorithms;

  // ---- plumbing ----

  void Kick() {
    // Called after anything that may have produced output. Waking is harmless when the write loop
    // is busy, as it looks at the output again before it waits.
    if (t && !t->Output().empty()) out_ready.Notify();
  }

  // Includes what the transport holds back, which is not yet in its output but still takes memory.
  std::size_t Backlog() const { return t ? t->OutputSize() + t->HeldBack() : 0; }

  bool Closed() const { return phase == Phase::kClosed; }

  // For code that must return an error once the connection has ended: falls back to ErrConnClosed
  // when no reason was recorded.
  base::Error Error() const {
    std::lock_guard lk(info_mu);
    return err ? err : ErrConnClosed;
  }

  // Ends the connection: everyone waiting wakes, what is queued to send still goes out (for a
  // bounded time), then the stream closes.
  void Fail(base::Error why) {
    // The first reason wins; later failures, often consequences of the first, change nothing.
    if (Closed()) return;
    phase = Phase::kClosed;
    {
      std::lock_guard lk(info_mu);
      err = std::move(why);
    }
    deadline.cancel();
    stall.cancel();
    out_stall.cancel();
    // Emptying the map breaks the ownership cycle with the channels. The local copy keeps them
    // alive until each has been notified.
    auto chans = std::move(channels);
    channels.clear();
    for (auto& [id, c] : chans) c->changed.Notify();
    // Dropping unanswered opens and requests runs their destructors, which post refusals. Those
    // handlers find the connection closed and send nothing.
    opens.clear();
    globals.clear();
    auth_inbox.clear();
    last_words.cancel();
    // Wakes the users' coroutines, a read loop waiting for room, and the write loop, which sends
    // what is left and then closes the stream.
    changed.Notify();
    drained.Notify();
    out_ready.Notify();
    if (write_err) {
      // Nothing more can be sent.
      CloseStream();
      return;
    }
    // The limit for a peer that does not read. If the write loop finishes earlier, its
    // CloseStream() cancels this timer.
    flush.expires_after(kFlushTime);
    flush.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->CloseStream();
    });
  }

  // Sends DISCONNECT with reason and text, then ends.
  void Disconnect(std::uint32_t reason, std::string_view text, base::Error cause = {}) {
    // The message is queued before Fail(), since the write loop still drains output that is there
    // when the phase becomes kClosed. Needs the transport, so it may be called only after a
    // handshake has started.
    if (Closed()) return;
    t->Disconnect(reason, text);
    Kick();
    Fail(cause ? cause : t->error());
  }

  void ProtocolError(std::string_view text) {
    Disconnect(disconnect::kProtocolError, text, base::Error::New("ssh: " + std::string(text)));
  }

  void LimitError(std::string_view text) {
    Disconnect(disconnect::kByApplication, text,
               base::Error::WithCause("ssh: " + std::string(text), ErrLimit));
  }

  void CloseStream() {
    // Reached from the write loop, the flush timer and Fail(), so it has to bear repeated calls.
    if (stream_closed) return;
    stream_closed = true;
    flush.cancel();
    stream->Close();
    changed.Notify();
  }

  void SetDeadline(Clock::time_point at) {
    // The generation also moves on when the deadline is cleared, so an expiry already queued has
    // no effect. A default time_point means no deadline.
    const std::uint64_t gen = ++deadline_gen;
    if (at == Clock::time_point{}) {
      deadline.cancel();
      return;
    }
    deadline.expires_at(at);
    deadline.async_wait([self = shared_from_this(), gen](const boost::system::error_code& ec) {
      if (!ec && self->deadline_gen == gen) self->Fail(ErrTimeout);
    });
  }

  // Watches a packet that has begun to arrive.
  void UpdateStall() {
    // Called before each read. The timer starts when a partial packet is first seen and is not
    // extended while later calls still see one, so trickling single bytes does not buy more time.
    if (!t->Partial()) {
      if (stall_armed) {
        stall_armed = false;
        ++stall_gen;
        stall.cancel();
      }
      return;
    }
    if (stall_armed) return;
    stall_armed = true;
    const std::uint64_t gen = ++stall_gen;
    stall.expires_after(limits.packet_stall);
    stall.async_wait([self = shared_from_this(), gen](const boost::system::error_code& ec) {
      if (ec || self->stall_gen != gen) return;
      self->LimitError("the peer stalled in the middle of a packet");
    });
  }

  // Queues and returns without waiting for the write; callers that produce bulk data have to watch
  // the backlog themselves.
  void Send(std::string_view payload) {
    t->Send(payload);
    Kick();
  }

  // ---- loops ----

  // Reading waits while the peer leaves too much of what it was sent unread: each message it
  // sends may cost an answer, and what it does not take would pile up here.
  asio::awaitable<void> WaitForOutputRoom() {
    // One timer covers the whole wait and is not restarted when a write finishes, so the output
    // must fall to max_output within output_stall or the connection ends.
    const std::uint64_t gen = ++out_stall_gen;
    out_stall.expires_after(limits.output_stall);
    out_stall.async_wait([self = shared_from_this(), gen](const boost::system::error_code& ec) {
      if (ec || self->out_stall_gen != gen) return;
      self->LimitError("the peer does not read what it is sent");
    });
    while (!Closed() && t->OutputSize() > limits.max_output) co_await drained.Wait();
    // Keeps an expiry that is already queued from ending a connection that has just recovered.
    ++out_stall_gen;
    out_stall.cancel();
  }

  static asio::awaitable<void> ReadLoop(std::shared_ptr<ConnCore> self) {
    while (!self->Closed()) {
      if (self->write_err) {
        // Nobody writes any more, so answers produced while reading the peer's last messages are
        // thrown away instead of piling up.
        self->t->Output().clear();
      } else if (self->t->OutputSize() > self->limits.max_output) {
        co_await self->WaitForOutputRoom();
        continue;
      }
      auto buf = self->t->ReceiveBuffer(kReadChunk);
      self->UpdateStall();
      auto n = co_await self->stream->ReadSome(buf);
      // The connection may have ended while the read was suspended; the received bytes are then of
      // no use.
      if (self->Closed()) break;
      if (!n.ok()) {
        // The stream ended before the peer gave a reason, so the write error is the best
        // explanation left.
        if (self->write_err) {
          self->Fail(self->write_err);
          break;
        }
        self->Fail(n.error().Is(ErrEOF) ? ErrConnClosed : n.error());
        break;
      }
      self->t->Commit(*n);
      // Awaited before the next read, so a host key check that takes time also holds back reading.
      // Replies keep going out meanwhile, since writing has its own loop.
      co_await self->Process();
      self->Kick();
    }
  }

  asio::awaitable<void> Process() {
    while (!Closed()) {
      std::string_view m;
      switch (t->Next(m)) {
        case Transport::Step::kMessage:
          // m is a view, so the handlers copy whatever has to last beyond this call.
          Dispatch(m);
          break;
        case Transport::Step::kHostKey: {
          // The verdict starts as a refusal: without a host_key_check the key is not accepted.
          base::Error verdict = base::Error::New("ssh: no host key check");
          if (host_key_check) {
            const PublicKey key = t->PendingHostKey();
            verdict = co_await host_key_check(key);
          }
          // The check may have suspended for long enough that a deadline or Close() ended the
          // connection.
          if (Closed()) co_return;
          t->HostKeyVerdict(std::move(verdict));
          Kick();
          break;
        }
        case Transport::Step::kNeedMore:
          co_return;
        case Transport::Step::kFailed:
          // Anything the transport queued as it failed is handed to the write loop before the
          // connection ends.
          Kick();
          Fail(t->error());
          co_return;
      }
    }
  }

  static asio::awaitable<void> WriteLoop(std::shared_ptr<ConnCore> self) {
    std::string buf;
    while (true) {
      while (self->t->Output().empty() && !self->Closed()) co_await self->out_ready.Wait();
      if (self->t->Output().empty() || self->stream_closed) break;
      buf.clear();
      // Swapping leaves the transport an empty string to append to while buf stays unchanged under
      // the pending write. The two strings trade places, so their capacity is used again.
      std::swap(buf, self->t->Output());
      const base::Error err = co_await self->stream->Write(std::span<const std::uint8_t>(
          reinterpret_cast<const std::uint8_t*>(buf.data()), buf.size()));
      // Comes after each write, successful or not, so those waiting for room can look again.
      self->drained.Notify();
      if (err) {
        // A peer that closes as it ends the session (DISCONNECT, then close) makes our write
        // fail while its reason still waits unread: read on for a moment so the reason, not
        // the broken pipe, is what this connection ends with.
        if (self->Closed()) break;
        // Set before the timer starts, because it makes the read loop discard output and makes
        // Fail() close the stream at once.
        self->write_err = err;
        self->last_words.expires_after(kLastWordsTime);
        self->last_words.async_wait([self, err](const boost::system::error_code& ec) {
          if (!ec) self->Fail(err);
        });
        // Leaves without closing the stream, as the read loop still needs it.
        co_return;
      }
    }
    self->CloseStream();
  }

  // Each loop holds a shared pointer to the connection, so the core outlives its Conn handle until
  // both have ended. The transport and phase must be set before this call.
  void StartLoops() {
    Start(strand, ReadLoop(shared_from_this()));
    Start(strand, WriteLoop(shared_from_this()));
    Kick();
  }

  // ---- incoming messages ----

  void Dispatch(std::string_view m) {
    const std::uint8_t type = MessageType(m);
    if (phase == Phase::kAuth) {
      // SSH numbers connection messages from 80 up, and none of them is allowed before
      // authentication has succeeded.
      if (type >= 80) return ProtocolError("connection message before authentication");
      // With 16 messages waiting, the next one ends the connection, so a peer cannot queue
      // attempts faster than the handshake handles them.
      if (auth_inbox.size() >= kMaxAuthInbox) return LimitError("too many authentication messages");
      auth_inbox.emplace_back(m);
      // Done here and not in ClientHandshake: the server's first connection message may follow in
      // the same read and be dispatched before that coroutine runs again.
      if (!server && type == msg::kUserauthSuccess) phase = Phase::kOpen;
      changed.Notify();
      return;
    }
    switch (type) {
      case msg::kGlobalRequest:
        return OnGlobalRequest(m);
      case msg::kRequestSuccess:
      case msg::kRequestFailure:
        return OnGlobalReply(m);
      case msg::kChannelOpen:
        return OnChannelOpen(m);
      case msg::kChannelOpenConfirm:
        return OnOpenConfirm(m);
      case msg::kChannelOpenFailure:
        return OnOpenFailure(m);
      case msg::kChannelWindowAdjust:
        return OnWindowAdjust(m);
      case msg::kChannelData:
      case msg::kChannelExtendedData:
        return OnData(m);
      case msg::kChannelEOF:
      case msg::kChannelClose:
      case msg::kChannelSuccess:
      case msg::kChannelFailure:
        return OnSignal(m);
      case msg::kChannelRequest:
        return OnChannelRequest(m);
      default:
        // Late authentication messages are ignored; anything else is not understood.
        if (type >= 50 && type < 80) return;
        t->SendUnimplemented(t->LastSequence());
        Kick();
        if (t->Failed()) Fail(t->error());
    }
  }

  void OnGlobalRequest(std::string_view m) {
    ssh::GlobalRequest r;
    if (!ssh::GlobalRequest::Parse(m, r)) return ProtocolError("malformed global request");
    std::shared_ptr<ReplySlot> slot;
    // A request that wants a reply counts until it is answered, even after the user has taken it.
    // One that does not counts only while it is unread.
    if (r.want_reply) {
      if (global_replies.size() >= limits.max_pending_requests)
        return LimitError("too many unanswered global requests");
      slot = std::make_shared<ReplySlot>();
      slot->conn = weak_from_this();
      slot->entry = std::make_shared<PendingReply>();
      // Queued on arrival, which fixes the order of the replies whatever order the user answers
      // in.
      global_replies.push_back(slot->entry);
    } else if (globals.size() >= limits.max_pending_requests) {
      return LimitError("too many global requests");
    }
    globals.emplace_back(std::string(r.type), r.want_reply, std::string(r.payload), slot);
    changed.Notify();
  }

  void OnGlobalReply(std::string_view m) {
    if (global_waiting.empty()) return ProtocolError("unexpected global request reply");
    auto w = global_waiting.front();
    global_waiting.pop_front();
    w->done = true;
    w->ok = MessageType(m) == msg::kRequestSuccess;
    // Drops the message type byte; the rest is the reply's own data.
    if (w->ok) w->payload = std::string(m.substr(1));
    changed.Notify();
  }

  void FlushGlobalReplies() {
    // Stops at the first unanswered entry. If the second of two requests is answered first,
    // nothing is sent; once the first is answered, both replies go out in order. On a closed
    // connection the answered entries are just removed.
    while (!global_replies.empty() && global_replies.front()->answered) {
      auto e = global_replies.front();
      global_replies.pop_front();
      if (Closed()) continue;
      if (e->ok) {
        Send(RequestSuccess{e->payload}.Marshal());
      } else {
        Send(std::string(1, static_cast<char>(msg::kRequestFailure)));
      }
    }
  }

  void OnChannelOpen(std::string_view m) {
    ChannelOpen o;
    if (!ChannelOpen::Parse(m, o)) return ProtocolError("malformed channel open");
    // Refusing would not help here, as the limit is on opens our own user has yet to answer.
    if (pending_opens >= limits.max_pending_opens)
      return LimitError("too many unanswered channel opens");
    // Past the channel limit an open is refused; only unanswered opens end the connection.
    const bool full = channels.size() + pending_opens >= limits.max_channels;
    // Unanswered opens count as channels, because each may still be accepted: with a limit of 10,
    // 8 channels and 2 pending opens are full. The packet minimum also protects WriteImpl, whose
    // loop would make no progress with a maximum of 0.
    if (full || o.max_packet < kMinMaxPacket) {
      ChannelOpenFailure f;
      f.recipient = o.sender;
      f.reason = full ? openfail::kResourceShortage : openfail::kConnectFailed;
      f.message = full ? "too many channels" : "invalid maximum packet size";
      Send(f.Marshal());
      return;
    }
    auto slot = std::make_shared<OpenSlot>();
    slot->conn = weak_from_this();
    slot->type = std::string(o.type);
    slot->extra = std::string(o.extra);
    slot->sender = o.sender;
    slot->window = o.window;
    slot->max_packet = o.max_packet;
    ++pending_opens;
    opens.push_back(std::move(slot));
    changed.Notify();
  }

  std::shared_ptr<ChanCore> Find(std::uint32_t id) {
    const auto it = channels.find(id);
    return it == channels.end() ? nullptr : it->second;
  }

  void OnOpenConfirm(std::string_view m) {
    ChannelOpenConfirm c;
    if (!ChannelOpenConfirm::Parse(m, c))
      return ProtocolError("malformed channel open confirmation");
    auto ch = Find(c.recipient);
    // Also catches a second confirmation for the same channel, whose state is no longer kOpening.
    if (!ch || ch->state != ChanCore::State::kOpening)
      return ProtocolError("channel open confirmation for no pending open");
    if (c.max_packet < kMinMaxPacket) return ProtocolError("invalid maximum packet size");
    // The peer's sender number becomes the recipient of what we send on this channel.
    ch->remote_id = c.sender;
    ch->remote_window = c.window;
    ch->remote_max_packet = c.max_packet;
    ch->state = ChanCore::State::kOpen;
    ch->changed.Notify();
  }

  void OnOpenFailure(std::string_view m) {
    ChannelOpenFailure f;
    if (!ChannelOpenFailure::Parse(m, f)) return ProtocolError("malformed channel open failure");
    auto ch = Find(f.recipient);
    if (!ch || ch->state != ChanCore::State::kOpening)
      return ProtocolError("channel open failure for no pending open");
    ch->state = ChanCore::State::kFailed;
    ch->open_err = base::Error::WithValue(
        OpenChannelError{f.reason, std::string(f.message)},
        "ssh: rejected: " + OpenFailureText(f.reason) + " (" + std::string(f.message) + ")");
    // Frees the number at once. The coroutine in Open() holds its own reference and reads open_err
    // from there.
    channels.erase(f.recipient);
    ch->changed.Notify();
  }

  // The channel a message names, open in both directions' view; a protocol error otherwise.
  std::shared_ptr<ChanCore> OpenChannelFor(std::uint32_t id) {
    // Returns null after ending the connection, so callers simply return. A channel we closed is
    // still found until the peer's CLOSE arrives, which lets messages already on their way pass;
    // after that CLOSE its number is unknown.
    auto ch = Find(id);
    if (!ch || ch->state != ChanCore::State::kOpen) {
      ProtocolError("message for an unknown channel");
      return nullptr;
    }
    return ch;
  }

  void OnWindowAdjust(std::string_view m) {
    ChannelWindowAdjust a;
    if (!ChannelWindowAdjust::Parse(m, a)) return ProtocolError("malformed window adjustment");
    auto ch = OpenChannelFor(a.recipient);
    if (!ch) return;
    // The sum is made in 64 bits: 0xfffffff0 plus 0x20 gives 0x100000010, which is above the limit
    // and is caught instead of wrapping to 16.
    ch->remote_window += a.bytes;
    if (ch->remote_window > 0xffffffffu) return ProtocolError("window adjustment overflows");
    ch->changed.Notify();
  }

  void OnData(std::string_view m) {
    ChannelData d;
    if (!ChannelData::Parse(m, d)) return ProtocolError("malformed channel data");
    auto ch = OpenChannelFor(d.recipient);
    if (!ch) return;
    if (ch->eof_in || ch->close_in) return ProtocolError("channel data after EOF");
    // Filling the window exactly is allowed. Past this check the subtraction below cannot wrap.
    if (d.data.size() > ch->local_window) return ProtocolError("channel data beyond the window");
    ch->local_window -= static_cast<std::uint32_t>(d.data.size());
    if (ch->close_out) return;  // we are closing it: nobody reads any more
    if (!d.extended) {
      ch->data.Append(d.data);
    } else if (d.data_type == 1) {
      ch->ext.Append(d.data);
    } else {
      // Other extended streams are not read: give the window back at once.
      ch->consumed += static_cast<std::uint32_t>(d.data.size());
      AdjustWindow(*ch);
      return;
    }
    ch->changed.Notify();
  }

  // While the channel is open, local_window, consumed and the unread bytes of both queues add up
  // to limits.window. With a window of 1000, reading 300 bytes sends nothing; reading 300 more
  // makes 600, over the half, so 600 are granted and consumed returns to 0. A closing channel gets
  // no more window.
  void AdjustWindow(ChanCore& ch) {
    // Half a window at a time: few small messages back to a bulk sender.
    if (ch.consumed < limits.window / 2 || ch.close_out || ch.close_in) return;
    ChannelWindowAdjust a;
    a.recipient = ch.remote_id;
    a.bytes = ch.consumed;
    ch.local_window += ch.consumed;
    ch.consumed = 0;
    Send(a.Marshal());
  }

  void OnSignal(std::string_view m) {
    ChannelSignal s;
    if (!ChannelSignal::Parse(m, s)) return ProtocolError("malformed channel message");
    auto ch = OpenChannelFor(s.recipient);
    if (!ch) return;
    switch (s.type) {
      case msg::kChannelEOF:
        ch->eof_in = true;
        break;
      case msg::kChannelClose:
        // The peer's CLOSE is answered with ours unless we sent one first. Either way both
        // directions are now closed and the number may be used again.
        ch->close_in = true;
        if (!ch->close_out) {
          ch->close_out = true;
          Send(ChannelSignal{msg::kChannelClose, ch->remote_id}.Marshal());
        }
        // What arrived before the close is still read.
        channels.erase(ch->local_id);
        break;
      default: {
        // The remaining signals are success and failure. A reply that nobody waits for would shift
        // later replies to the wrong requests, so it ends the connection.
        if (ch->waiting.empty()) return ProtocolError("unexpected channel request reply");
        auto w = ch->waiting.front();
        ch->waiting.pop_front();
        w->done = true;
        w->ok = s.type == msg::kChannelSuccess;
        break;
      }
    }
    ch->changed.Notify();
  }

  void OnChannelRequest(std::string_view m) {
    ChannelRequest r;
    if (!ChannelRequest::Parse(m, r)) return ProtocolError("malformed channel request");
    auto ch = OpenChannelFor(r.recipient);
    if (!ch) return;
    // Our CLOSE is on its way and nothing may follow it on this channel, so the request gets no
    // reply.
    if (ch->close_out) return;
    // The sum bounds unread requests and unanswered replies together; a request that wants a reply
    // and is still unread counts in both.
    if (ch->requests.size() + ch->replies.size() >= limits.max_pending_requests)
      return LimitError("too many unanswered channel requests");
    std::shared_ptr<ReplySlot> slot;
    if (r.want_reply) {
      slot = std::make_shared<ReplySlot>();
      slot->conn = weak_from_this();
      slot->channel = true;
      slot->chan = ch;
      slot->entry = std::make_shared<PendingReply>();
      ch->replies.push_back(slot->entry);
    }
    ch->requests.emplace_back(std::string(r.type), r.want_reply, std::string(r.payload), slot);
    ch->changed.Notify();
  }

  void FlushChannelReplies(ChanCore& ch) {
    // The same rule as for global replies: an unanswered request holds back those after it. Once
    // we have sent CLOSE the entries are removed silently.
    while (!ch.replies.empty() && ch.replies.front()->answered) {
      auto e = ch.replies.front();
      ch.replies.pop_front();
      if (Closed() || ch.close_out) continue;
      Send(ChannelSignal{e->ok ? msg::kChannelSuccess : msg::kChannelFailure, ch.remote_id}
               .Marshal());
    }
  }

  // ---- authentication ----

  asio::awaitable<std::optional<std::string>> NextAuthMessage() {
    // Returns nothing once the connection has ended, since Fail() empties the inbox.
    while (auth_inbox.empty()) {
      if (Closed()) co_return std::nullopt;
      co_await changed.Wait();
    }
    std::string m = std::move(auth_inbox.front());
    auth_inbox.pop_front();
    co_return m;
  }

  // Copies the transport's facts under the mutex, because the transport itself may be used only on
  // the strand while Conn's getters may be called from any thread.
  void NoteFacts() {
    std::lock_guard lk(info_mu);
    session_id = t->SessionId();
    peer_version = t->PeerVersion();
    algorithms = t->negotiated();
  }

  static asio::awaitable<base::Error> ServerHandshake(std::shared_ptr<ConnCore> self,
                                                      ServerConfig cfg) {
    // A core runs one handshake, as server or client; a second would replace the transport under
    // the running loops.
    if (self->phase != Phase::kNew) co_return base::Error::New("ssh: handshake already run");
    cfg.transport.server = true;
    self->server = true;
    self->limits = cfg.limits;
    self->t.emplace(cfg.transport);
    self->phase = Phase::kAuth;
    self->StartLoops();

    // An authentication message can arrive only after the key exchange, so NoteFacts() below finds
    // the session id and algorithms settled.
    auto m = co_await self->NextAuthMessage();
    if (!m) co_return self->Error();
    ServiceRequest sr;
    if (!ServiceRequest::Parse(*m, sr) || sr.name != "ssh-userauth") {
      self->Disconnect(disconnect::kServiceNotAvailable, "service not available");
      co_return self->Error();
    }
    self->Send(ServiceAccept{"ssh-userauth"}.Marshal());
    self->NoteFacts();

    int failures = 0;
    bool bannered = false;
    while (true) {
      m = co_await self->NextAuthMessage();
      if (!m) co_return self->Error();
      UserauthRequest req;
      if (!UserauthRequest::Parse(*m, req)) {
        self->ProtocolError("malformed authentication request");
        co_return self->Error();
      }
      if (req.service != "ssh-connection") {
        self->Disconnect(disconnect::kServiceNotAvailable, "service not available");
        co_return self->Error();
      }
      const std::string user(req.user);
      const std::string method(req.method);
      // Sent once, for the user named in the first request, even if later attempts name another.
      if (!bannered) {
        bannered = true;
        if (cfg.banner) {
          const std::string text = cfg.banner(user);
          if (!text.empty()) self->Send(UserauthBanner{text, ""}.Marshal());
        }
      }
      base::Error err;
      // The one method that can succeed is "none", and then only when none_auth agrees. Other
      // methods count as failed attempts.
      if (method == "none" && cfg.none_auth) {
        err = co_await cfg.none_auth(user);
      } else {
        err = base::Error::New("ssh: no authentication method " + base::Quote(method));
      }
      if (self->Closed()) co_return self->Error();
      if (!err) {
        // Nothing suspends between queuing the success and setting kOpen, so the client's first
        // connection message cannot meet the old phase.
        self->Send(std::string(1, static_cast<char>(msg::kUserauthSuccess)));
        self->phase = Phase::kOpen;
        {
          std::lock_guard lk(self->info_mu);
          self->user = user;
        }
        co_return base::Error();
      }
      // A refusal can carry a text for the user; it goes out before the failure message, while the
      // client is still listening.
      if (const auto* b = err.As<BannerError>())
        self->Send(UserauthBanner{b->message, ""}.Marshal());
      self->Send(UserauthFailure{}.Marshal());
      // With max_auth_tries 3, two failures leave the connection open, and the third is answered
      // and then ends it.
      if (++failures >= cfg.max_auth_tries) {
        self->Disconnect(disconnect::kNoMoreAuthMethods, "too many authentication failures",
                         base::Error::Wrap("ssh: too many authentication failures", err));
        co_return self->Error();
      }
    }
  }

  base::Error SendPublickeyAuth(const std::string& user, const Signer& signer) {
    const PublicKey& pub = signer.Public();
    // The first algorithm the server says it accepts is taken, in the signer's order. If none
    // matches, or the server announced nothing, the first in the list is tried, so the list must
    // not be empty.
    std::vector<std::string> algs = HostKeyAlgorithmsFor(pub);
    std::string alg = algs.front();
    const auto& accepted = t->ServerSigAlgs();
    for (const auto& a : algs) {
      if (std::find(accepted.begin(), accepted.end(), SignatureAlgorithmOf(a)) != accepted.end()) {
        alg = a;
        break;
      }
    }
    // The session id in front ties the signature to this connection, so it is worthless on
    // another. The remaining fields must equal those of the request sent below, since the server
    // rebuilds these bytes to verify.
    const std::string signed_data = WireWriter()
                                        .String(t->SessionId())
                                        .U8(msg::kUserauthRequest)
                                        .String(user)
                                        .String("ssh-connection")
                                        .String("publickey")
                                        .U8(1)
                                        .String(alg)
                                        .String(pub.Wire())
                                        .Take();
    auto sig = signer.Sign(signed_data, SignatureAlgorithmOf(alg));
    if (!sig.ok()) return base::Error::Wrap("ssh: sign the authentication request", sig.error());
    // The 1 is the flag that says a signature follows.
    const std::string rest = WireWriter().U8(1).String(alg).String(pub.Wire()).String(*sig).Take();
    Send(UserauthRequest{user, "ssh-connection", "publickey", rest}.Marshal());
    return {};
  }

  static asio::awaitable<base::Error> ClientHandshake(std::shared_ptr<ConnCore> self,
                                                      ClientConfig cfg) {
    if (self->phase != Phase::kNew) co_return base::Error::New("ssh: handshake already run");
    cfg.transport.server = false;
    self->limits = cfg.limits;
    self->host_key_check = std::move(cfg.host_key_check);
    self->t.emplace(cfg.transport);
    self->phase = Phase::kAuth;
    // From here received messages may be dispatched, so limits, host key check, transport and
    // phase are all set above.
    self->StartLoops();
    self->Send(ServiceRequest{"ssh-userauth"}.Marshal());

    auto m = co_await self->NextAuthMessage();
    if (!m) co_return self->Error();
    ServiceAccept sa;
    if (!ServiceAccept::Parse(*m, sa) || sa.name != "ssh-userauth") {
      self->ProtocolError("unexpected answer to the service request");
      co_return self->Error();
    }
    self->NoteFacts();

    if (cfg.signer) {
      // A signature that cannot be made locally ends the connection, as there is no other method
      // to try.
      if (auto err = self->SendPublickeyAuth(cfg.user, *cfg.signer)) {
        self->Fail(err);
        co_return self->Error();
      }
    } else {
      self->Send(UserauthRequest{cfg.user, "ssh-connection", "none", ""}.Marshal());
    }

    while (true) {
      m = co_await self->NextAuthMessage();
      if (!m) co_return self->Error();
      switch (MessageType(*m)) {
        case msg::kUserauthBanner:
          // Banners may come at any time before the outcome; they are skipped, not shown.
          continue;
        case msg::kUserauthSuccess: {
          // Dispatch() has already set kOpen; what is left is to record the user name.
          std::lock_guard lk(self->info_mu);
          self->user = cfg.user;
          co_return base::Error();
        }
        case msg::kUserauthFailure:
          // One attempt is made, so the first failure is final.
          self->Fail(base::Error::New(
              std::string("ssh: unable to authenticate, attempted methods [") +
              (cfg.signer ? "publickey" : "none") + "], no supported methods remain"));
          co_return self->Error();
        default:
          self->ProtocolError("unexpected authentication message");
          co_return self->Error();
      }
    }
  }

  // ---- connection operations (on the strand) ----

  std::uint32_t NewID() {
    while (channels.count(next_id)) ++next_id;
    // Numbers in use are skipped, which matters once the counter has wrapped: with 3 and 4 taken
    // and next_id at 3, the result is 5 and the next search starts at 6.
    return next_id++;
  }

  static asio::awaitable<std::optional<NewChannel>> AcceptChannel(std::shared_ptr<ConnCore> self) {
    while (self->opens.empty()) {
      if (self->Closed()) co_return std::nullopt;
      co_await self->changed.Wait();
    }
    // The slot stays counted in pending_opens. If the returned NewChannel is dropped unanswered,
    // the slot's destructor refuses the open.
    auto slot = std::move(self->opens.front());
    self->opens.pop_front();
    co_return NewChannel(self, std::move(slot));
  }

  static asio::awaitable<std::optional<Request>> NextGlobalRequest(std::shared_ptr<ConnCore> self) {
    while (self->globals.empty()) {
      // The queue is looked at first, but Fail() empties it, so requests unread at the end are not
      // delivered.
      if (self->Closed()) co_return std::nullopt;
      co_await self->changed.Wait();
    }
    Request r = std::move(self->globals.front());
    self->globals.pop_front();
    co_return r;
  }

  static asio::awaitable<base::Result<std::shared_ptr<Channel>>> Open(
      std::shared_ptr<ConnCore> self, std::string type, std::string extra) {
    if (self->Closed()) co_return self->Error();
    if (self->phase != Phase::kOpen) co_return base::Error::New("ssh: not authenticated");
    if (self->channels.size() >= self->limits.max_channels)
      co_return base::Error::New("ssh: too many channels");
    auto ch = std::make_shared<ChanCore>(self, self->strand);
    ch->type = std::move(type);
    ch->extra = std::move(extra);
    ch->local_id = self->NewID();
    ch->local_window = self->limits.window;
    // Registered under our number before the open goes out, so that the answer finds it.
    self->channels[ch->local_id] = ch;
    ChannelOpen o;
    o.type = ch->type;
    o.sender = ch->local_id;
    o.window = self->limits.window;
    o.max_packet = self->limits.max_packet;
    o.extra = ch->extra;
    self->Send(o.Marshal());
    // The state is checked before the connection: an open confirmed just before the end still
    // yields a Channel, whose operations then report the end.
    while (ch->state == ChanCore::State::kOpening) {
      if (self->Closed()) co_return self->Error();
      co_await ch->changed.Wait();
    }
    if (ch->state == ChanCore::State::kFailed) co_return ch->open_err;
    co_return std::make_shared<Channel>(ch);
  }

  static asio::awaitable<base::Result<std::pair<bool, std::string>>> SendGlobal(
      std::shared_ptr<ConnCore> self, std::string type, bool want_reply, std::string payload) {
    if (self->Closed()) co_return self->Error();
    ssh::GlobalRequest r;
    r.type = type;
    r.want_reply = want_reply;
    r.payload = payload;
    self->Send(r.Marshal());
    // Here false means that no answer was asked for, not that the peer refused.
    if (!want_reply) co_return std::pair<bool, std::string>(false, {});
    auto w = std::make_shared<Waiter>();
    // Nothing suspends between sending and queuing the waiter, so waiters stand in the order their
    // requests went out.
    self->global_waiting.push_back(w);
    while (!w->done) {
      if (self->Closed()) co_return self->Error();
      co_await self->changed.Wait();
    }
    co_return std::pair<bool, std::string>(w->ok, std::move(w->payload));
  }

  // Returns when the connection has ended for its users; output may still be draining. Finished()
  // waits for the stream itself to close.
  static asio::awaitable<void> Wait(std::shared_ptr<ConnCore> self) {
    while (!self->Closed()) co_await self->changed.Wait();
  }

  static asio::awaitable<void> Finished(std::shared_ptr<ConnCore> self) {
    while (!self->stream_closed) co_await self->changed.Wait();
  }
};

ReplySlot::~ReplySlot() {
  // A request dropped without an answer is answered with failure, since an open entry would hold
  // back the replies behind it for good.
  if (!done && entry) Answer(false, {});
}

// May run on the user's thread, so it marks the slot and leaves the rest to a handler on the
// strand. The handler holds the connection, channel and entry itself, because the slot may be gone
// by then.
void ReplySlot::Answer(bool ok, std::string payload) {
  if (done) return;
  done = true;
  auto c = conn.lock();
  if (!c) return;
  asio::post(c->strand, [c, is_channel = channel, ch = chan.lock(), e = entry, ok,
                         p = std::move(payload)]() mutable {
    if (!e) return;
    e->answered = true;
    e->ok = ok;
    e->payload = std::move(p);
    if (!is_channel) {
      c->FlushGlobalReplies();
    } else if (ch) {
      c->FlushChannelReplies(*ch);
    }
  });
}

// The destructor can run on any thread, so counting down and refusing are posted to the strand.
// The sender number is copied, as the slot no longer exists when the handler runs.
OpenSlot::~OpenSlot() {
  if (answered) return;
  auto c = conn.lock();
  if (!c) return;
  asio::post(c->strand, [c, sender = sender] {
    --c->pending_opens;
    if (c->Closed()) return;
    ChannelOpenFailure f;
    f.recipient = sender;
    f.reason = openfail::kConnectFailed;
    c->Send(f.Marshal());
  });
}

// ---- Request ----

Request::Request() = default;
Request::Request(std::string t, bool w, std::string p, std::shared_ptr<ReplySlot> slot)
    : type(std::move(t)), want_reply(w), payload(std::move(p)), slot_(std::move(slot)) {}
Request::~Request() = default;
// Moving hands the slot over, so destroying the emptied Request sends no reply.
Request::Request(Request&&) noexcept = default;
Request& Request::operator=(Request&&) noexcept = default;

void Request::Reply(bool ok, std::string_view reply_payload) {
  // There is no slot when the peer wanted no reply, and the call then does nothing.
  if (slot_) slot_->Answer(ok, std::string(reply_payload));
}

// ---- NewChannel ----

NewChannel::NewChannel(std::shared_ptr<ConnCore> conn, std::shared_ptr<OpenSlot> slot)
    : conn_(std::move(conn)), slot_(std::move(slot)) {}
NewChannel::~NewChannel() = default;
NewChannel::NewChannel(NewChannel&&) noexcept = default;
NewChannel& NewChannel::operator=(NewChannel&&) noexcept = default;

// Needs a NewChannel that has not been moved from, as the slot holds the text.
const std::string& NewChannel::type() const {
  return slot_->type;
}
const std::string& NewChannel::extra() const {
  return slot_->extra;
}

namespace {

asio::awaitable<base::Result<std::shared_ptr<Channel>>> AcceptImpl(std::shared_ptr<ConnCore> c,
                                                                   std::shared_ptr<OpenSlot> slot) {
  if (slot->answered) co_return base::Error::New("ssh: channel open already answered");
  // Set on the strand before anything can suspend, so a second Accept or Reject gets an error and
  // the slot's destructor stays quiet.
  slot->answered = true;
  // The open leaves the pending count as the channel joins the map below, so their sum, which
  // OnChannelOpen compares with the limit, stays the same.
  --c->pending_opens;
  if (c->Closed()) co_return c->Error();
  auto ch = std::make_shared<ChanCore>(c, c->strand);
  ch->type = slot->type;
  ch->extra = slot->extra;
  ch->local_id = c->NewID();
  ch->remote_id = slot->sender;
  ch->remote_window = slot->window;
  ch->remote_max_packet = slot->max_packet;
  ch->local_window = c->limits.window;
  ch->state = ChanCore::State::kOpen;
  // In the map before the confirmation is queued, as the peer may send data as soon as it receives
  // it.
  c->channels[ch->local_id] = ch;
  ChannelOpenConfirm conf;
  conf.recipient = slot->sender;
  conf.sender = ch->local_id;
  conf.window = c->limits.window;
  conf.max_packet = c->limits.max_packet;
  c->Send(conf.Marshal());
  co_return std::make_shared<Channel>(ch);
}

asio::awaitable<base::Error> RejectImpl(std::shared_ptr<ConnCore> c, std::shared_ptr<OpenSlot> slot,
                                        std::uint32_t reason, std::string message) {
  if (slot->answered) co_return base::Error::New("ssh: channel open already answered");
  slot->answered = true;
  --c->pending_opens;
  // The open counts as answered even when the connection has ended and no refusal can be sent.
  if (c->Closed()) co_return c->Error();
  ChannelOpenFailure f;
  f.recipient = slot->sender;
  f.reason = reason;
  f.message = message;
  c->Send(f.Marshal());
  co_return base::Error();
}

}  // namespace

asio::awaitable<base::Result<std::shared_ptr<Channel>>> NewChannel::Accept() {
  // The coroutine gets its own copies of both pointers, so the NewChannel may be destroyed while
  // the answer is under way. Nothing runs until the result is awaited.
  return On(conn_->strand, AcceptImpl(conn_, slot_));
}

asio::awaitable<base::Error> NewChannel::Reject(std::uint32_t reason, std::string message) {
  return On(conn_->strand, RejectImpl(conn_, slot_, reason, std::move(message)));
}

// ---- Channel ----

namespace {

asio::awaitable<base::Result<std::size_t>> ReadImpl(std::shared_ptr<ChanCore> ch, bool ext,
                                                    std::span<std::uint8_t> buf) {
  ConnCore& c = *ch->conn;
  ByteQueue& q = ext ? ch->ext : ch->data;
  while (true) {
    // Queued bytes come before the end conditions, so what arrived before EOF, the peer's CLOSE or
    // the connection's end is still delivered. Our own close has emptied the queues.
    if (q.size() > 0) {
      const std::size_t n = q.Take(buf);
      // Both streams share the window, so bytes from either count towards the next adjustment.
      ch->consumed += static_cast<std::uint32_t>(n);
      c.AdjustWindow(*ch);
      co_return n;
    }
    if (buf.empty()) co_return std::size_t{0};
    // The end of the connection also reads as EOF here; Conn::Err() tells the reason.
    if (ch->eof_in || ch->close_in || ch->close_out || c.Closed()) co_return ErrEOF;
    co_await ch->changed.Wait();
  }
}

asio::awaitable<base::Error> WriteImpl(std::shared_ptr<ChanCore> ch, std::uint32_t data_type,
                                       std::span<const std::uint8_t> buf) {
  ConnCore& c = *ch->conn;
  std::size_t off = 0;
  // Each wait goes back to the top, as the channel or connection may have ended meanwhile. On an
  // error some of buf may already have been sent, and the result does not say how much.
  while (off < buf.size()) {
    if (c.Closed()) co_return c.Error();
    if (ch->close_out || ch->close_in) co_return ErrChannelClosed;
    if (ch->eof_out) co_return base::Error::New("ssh: write after EOF");
    if (ch->remote_window == 0) {
      co_await ch->changed.Wait();
      continue;
    }
    // Checked before each packet, so the backlog can pass the mark by about one packet for each
    // writer.
    if (c.Backlog() > kMaxBacklog) {
      co_await c.drained.Wait();
      continue;
    }
    // With 100000 bytes left, a window of 50000 and packets of 32768, this sends 32768, then
    // 17232, and then waits for the window to be raised.
    const std::size_t n = std::min<std::size_t>(
        {buf.size() - off, static_cast<std::size_t>(ch->remote_window), ch->remote_max_packet});
    ChannelData d;
    d.recipient = ch->remote_id;
    d.extended = data_type != 0;
    d.data_type = data_type;
    d.data = std::string_view(reinterpret_cast<const char*>(buf.data()) + off, n);
    c.t->Send(d.MarshalHeader(), d.data);
    c.Kick();
    ch->remote_window -= n;
    off += n;
  }
  co_return base::Error();
}

asio::awaitable<base::Error> CloseWriteImpl(std::shared_ptr<ChanCore> ch) {
  ConnCore& c = *ch->conn;
  if (c.Closed()) co_return c.Error();
  if (ch->close_out || ch->close_in) co_return ErrChannelClosed;
  // Repeating the call is harmless. Reading goes on after EOF has been sent.
  if (ch->eof_out) co_return base::Error();
  ch->eof_out = true;
  c.Send(ChannelSignal{msg::kChannelEOF, ch->remote_id}.Marshal());
  co_return base::Error();
}

void CloseNow(ChanCore& ch) {
  ConnCore& c = *ch.conn;
  // Silent when there is nothing to close, because the Channel destructor calls it without knowing
  // the state.
  if (ch.close_out || c.Closed() || ch.state != ChanCore::State::kOpen) return;
  ch.close_out = true;
  c.Send(ChannelSignal{msg::kChannelClose, ch.remote_id}.Marshal());
  if (ch.close_in) c.channels.erase(ch.local_id);
  // Unread input is dropped. The channel itself stays in the map until the peer's CLOSE, so data
  // still arriving finds it.
  ch.data.Clear();
  ch.ext.Clear();
  ch.changed.Notify();
}

asio::awaitable<base::Error> CloseImpl(std::shared_ptr<ChanCore> ch) {
  // Reports the cases that CloseNow() passes over in silence.
  if (ch->conn->Closed()) co_return ch->conn->Error();
  if (ch->close_out) co_return ErrChannelClosed;
  CloseNow(*ch);
  co_return base::Error();
}

asio::awaitable<std::optional<Request>> NextRequestImpl(std::shared_ptr<ChanCore> ch) {
  while (ch->requests.empty()) {
    // Requests queued before the peer's CLOSE are handed out first. After our own close this keeps
    // waiting until the peer closes too.
    if (ch->close_in || ch->conn->Closed()) co_return std::nullopt;
    co_await ch->changed.Wait();
  }
  Request r = std::move(ch->requests.front());
  ch->requests.pop_front();
  co_return r;
}

asio::awaitable<base::Result<bool>> SendRequestImpl(std::shared_ptr<ChanCore> ch, std::string type,
                                                    bool want_reply, std::string payload) {
  ConnCore& c = *ch->conn;
  if (c.Closed()) co_return c.Error();
  if (ch->close_out || ch->close_in) co_return ErrChannelClosed;
  ChannelRequest r;
  r.recipient = ch->remote_id;
  r.type = type;
  r.want_reply = want_reply;
  r.payload = payload;
  c.Send(r.Marshal());
  if (!want_reply) co_return false;
  auto w = std::make_shared<Waiter>();
  ch->waiting.push_back(w);
  // An answer that has arrived counts even if the channel or connection ended before this
  // coroutine ran again.
  while (!w->done) {
    if (c.Closed()) co_return c.Error();
    if (ch->close_in) co_return ErrChannelClosed;
    co_await ch->changed.Wait();
  }
  co_return w->ok;
}

}  // namespace

Channel::Channel(std::shared_ptr<ChanCore> core) : core_(std::move(core)) {}

// A destructor cannot await and may run off the strand, so the close is posted; the handler's copy
// of core_ keeps the channel alive until then.
Channel::~Channel() {
  // A dropped channel is closed.
  asio::post(core_->conn->strand, [ch = core_] { CloseNow(*ch); });
}

const std::string& Channel::type() const {
  return core_->type;
}

asio::awaitable<base::Result<std::size_t>> Channel::Read(std::span<std::uint8_t> buf) {
  // The bytes are copied straight into buf on the strand, so it must stay valid until the result
  // has been awaited.
  return On(core_->conn->strand, ReadImpl(core_, false, buf));
}

asio::awaitable<base::Result<std::size_t>> Channel::ReadStderr(std::span<std::uint8_t> buf) {
  return On(core_->conn->strand, ReadImpl(core_, true, buf));
}

asio::awaitable<base::Error> Channel::Write(std::span<const std::uint8_t> buf) {
  // A data type of 0 stands for plain data and makes WriteImpl send no extended message.
  return On(core_->conn->strand, WriteImpl(core_, 0, buf));
}

asio::awaitable<base::Error> Channel::WriteStderr(std::span<const std::uint8_t> buf) {
  return On(core_->conn->strand, WriteImpl(core_, 1, buf));
}

asio::awaitable<base::Error> Channel::CloseWrite() {
  return On(core_->conn->strand, CloseWriteImpl(core_));
}

asio::awaitable<base::Error> Channel::Close() {
  return On(core_->conn->strand, CloseImpl(core_));
}

asio::awaitable<std::optional<Request>> Channel::NextRequest() {
  return On(core_->conn->strand, NextRequestImpl(core_));
}

asio::awaitable<base::Result<bool>> Channel::SendRequest(std::string type, bool want_reply,
                                                         std::string payload) {
  return On(core_->conn->strand,
            SendRequestImpl(core_, std::move(type), want_reply, std::move(payload)));
}

// ---- Conn ----

std::shared_ptr<Conn> Conn::New(const asio::any_io_executor& ex, std::unique_ptr<Stream> stream) {
  return std::shared_ptr<Conn>(new Conn(std::make_shared<ConnCore>(ex, std::move(stream))));
}

Conn::Conn(std::shared_ptr<ConnCore> core) : core_(std::move(core)) {}

// Returns at once. The core lives on through the loops' own references until queued output is sent
// or the flush time is over.
Conn::~Conn() {
  Close();
}

void Conn::SetDeadline(std::chrono::steady_clock::time_point t) {
  // Posted, so it takes effect a little later than the call and not at all once the connection has
  // ended.
  asio::post(core_->strand, [c = core_, t] {
    if (!c->Closed()) c->SetDeadline(t);
  });
}

asio::awaitable<base::Error> Conn::ServerHandshake(ServerConfig config) {
  return On(core_->strand, ConnCore::ServerHandshake(core_, std::move(config)));
}

asio::awaitable<base::Error> Conn::ClientHandshake(ClientConfig config) {
  return On(core_->strand, ConnCore::ClientHandshake(core_, std::move(config)));
}

asio::awaitable<std::optional<NewChannel>> Conn::AcceptChannel() {
  return On(core_->strand, ConnCore::AcceptChannel(core_));
}

asio::awaitable<std::optional<Request>> Conn::NextGlobalRequest() {
  return On(core_->strand, ConnCore::NextGlobalRequest(core_));
}

asio::awaitable<base::Result<std::shared_ptr<Channel>>> Conn::OpenChannel(std::string type,
                                                                          std::string extra) {
  return On(core_->strand, ConnCore::Open(core_, std::move(type), std::move(extra)));
}

asio::awaitable<base::Result<std::pair<bool, std::string>>> Conn::SendRequest(std::string type,
                                                                              bool want_reply,
                                                                              std::string payload) {
  return On(core_->strand,
            ConnCore::SendGlobal(core_, std::move(type), want_reply, std::move(payload)));
}

void Conn::Close() {
  asio::post(core_->strand, [c = core_] {
    // Before a handshake there is no write loop to drain output and close the stream, so it is
    // closed directly.
    if (c->phase == ConnCore::Phase::kNew) {
      c->phase = ConnCore::Phase::kClosed;
      {
        std::lock_guard lk(c->info_mu);
        c->err = ErrConnClosed;
      }
      c->changed.Notify();
      c->CloseStream();
      return;
    }
    // What is queued still goes out; await Finished() to know that the stream has closed.
    c->Fail(ErrConnClosed);
  });
}

asio::awaitable<void> Conn::Wait() {
  return On(core_->strand, ConnCore::Wait(core_));
}

asio::awaitable<void> Conn::Finished() {
  return On(core_->strand, ConnCore::Finished(core_));
}

base::Error Conn::Err() const {
  std::lock_guard lk(core_->info_mu);
  // Empty while the connection is running, unlike ConnCore::Error(), which always gives an error.
  return core_->err;
}

std::string Conn::SessionID() const {
  std::lock_guard lk(core_->info_mu);
  // Empty until the handshake has passed its service exchange, when NoteFacts() fills it in.
  return core_->session_id;
}

std::string Conn::PeerVersion() const {
  std::lock_guard lk(core_->info_mu);
  return core_->peer_version;
}

Negotiated Conn::Algorithms() const {
  std::lock_guard lk(core_->info_mu);
  return core_->algorithms;
}

std::string Conn::User() const {
  std::lock_guard lk(core_->info_mu);
  // Set when authentication succeeds; on a server it is the name the client was admitted under.
  return core_->user;
}

}  // namespace corvane::ssh

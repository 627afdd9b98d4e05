/*
 * Answers a DNS query by asking a whole list of upstreams at once and keeping the first usable
 * reply. Forward sorts the list and runs Race on a strand under a time limit; Race spawns one task
 * per upstream, and each task puts one Result into a shared channel that Race drains. For a plain
 * upstream, ForwardOne sends the query under an ID of its own over UDP, repeats it over TCP if
 * needed, and puts the client's ID back. Connections come from the dialer passed in, such as
 * DialHost. AsyncSemaphore is independent of the race and hands out permits under one mutex.
 */
#include "dnsd/forward.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>
#include <cstring>
#include <set>

#include "base/context_asio.h"
#include "base/format.h"
#include "base/log.h"
#include "base/netip.h"
#include "dnsd/poster.h"
#include "dnsos/target.h"
#include "sockmark/sockmark.h"

namespace corvane::dnsd {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::size_t kUDPReadBuffer = 65535;

auto Tuple() {
  return asio::as_tuple(asio::use_awaitable);
}

// System codes become errno errors so that callers can still test them by number; codes of other
// categories, such as asio's own, keep only their message.
base::Error FromCode(const error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == asio::error::get_system_category())
    return base::Error::FromErrno(ec.value());
  return base::Error::New(ec.message());
}

// A datagram or stream socket opened, marked and connected here.
template <class Socket>
class AsioConn final : public UpstreamConn {
 public:
  explicit AsioConn(Socket sock) : sock_(std::move(sock)) {}

  asio::awaitable<base::Error> Write(base::Context ctx,
                                     std::span<const std::uint8_t> data) override {
    base::CancellationBinding cancel(ctx, co_await asio::this_coro::executor);
    error_code ec;
    // A datagram goes out whole in one send, while a TCP send may take only part of the data, so
    // async_write repeats it until everything is written.
    if constexpr (std::is_same_v<Socket, asio::ip::udp::socket>) {
      std::tie(ec, std::ignore) =
          co_await sock_.async_send(asio::buffer(data.data(), data.size()),
                                    asio::bind_cancellation_slot(cancel.slot(), Tuple()));
    } else {
      std::tie(ec, std::ignore) =
          co_await asio::async_write(sock_, asio::buffer(data.data(), data.size()),
                                     asio::bind_cancellation_slot(cancel.slot(), Tuple()));
    }
    if (ec) co_return FromCode(ec);
    co_return base::Error();
  }

  asio::awaitable<base::Result<std::size_t>> Read(base::Context ctx,
                                                  std::span<std::uint8_t> buf) override {
    base::CancellationBinding cancel(ctx, co_await asio::this_coro::executor);
    auto [ec, n] = co_await sock_.async_receive(
        asio::buffer(buf.data(), buf.size()), asio::bind_cancellation_slot(cancel.slot(), Tuple()));
    // On TCP the peer's close is reported as zero bytes rather than as an error; ReadFull turns
    // that zero into an error when it still expects data.
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return FromCode(ec);
    co_return n;
  }

 private:
  Socket sock_;
};

// Opens the socket by hand instead of through asio, because it must be marked between its creation
// and its connect. Until assign succeeds the raw descriptor belongs to this function and each
// failure path closes it; afterwards the asio socket closes it.
asio::awaitable<base::Result<std::unique_ptr<UpstreamConn>>> DialHost(base::Context ctx,
                                                                      std::string network,
                                                                      std::string address) {
  auto target = dnsos::TargetSockaddr(address);
  if (!target.ok()) co_return target.error();
  const bool stream = network.starts_with("tcp");
  const int family = target->storage.ss_family;
  const int fd =
      ::socket(family, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) co_return base::Error::FromErrno(errno);
  // Must come before either connect: connecting already picks the route, and on TCP it sends the
  // first packet, so a mark set later would miss both.
  if (base::Error err = sockmark::Control(network, address, fd)) {
    ::close(fd);
    co_return err;
  }
  auto ex = co_await asio::this_coro::executor;
  if (!stream) {
    // Connecting a UDP socket sends nothing and does not wait, so a plain call is enough. It fixes
    // the peer, and the kernel then delivers only datagrams from that address and port.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target->storage), target->len) != 0) {
      // Saved first because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      co_return base::Error::FromErrno(e);
    }
    asio::ip::udp::socket sock(ex);
    error_code ec;
    sock.assign(family == AF_INET6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      co_return FromCode(ec);
    }
    co_return std::unique_ptr<UpstreamConn>(new AsioConn<asio::ip::udp::socket>(std::move(sock)));
  }
  asio::ip::tcp::socket sock(ex);
  error_code ec;
  sock.assign(family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return FromCode(ec);
  }
  asio::ip::tcp::endpoint ep;
  std::memcpy(ep.data(), &target->storage, target->len);
  ep.resize(target->len);
  base::CancellationBinding cancel(ctx, ex);
  std::tie(ec) =
      co_await sock.async_connect(ep, asio::bind_cancellation_slot(cancel.slot(), Tuple()));
  // An attempt cut short by ctx reports the context's own error, which tells a timeout from a
  // cancellation, rather than asio's aborted code.
  if (ec) co_return ctx.Done() ? ctx.Err() : FromCode(ec);
  co_return std::unique_ptr<UpstreamConn>(new AsioConn<asio::ip::tcp::socket>(std::move(sock)));
}

std::uint16_t RandomID() {
  return static_cast<std::uint16_t>(arc4random());
}

struct Result {
  Bytes resp;
  base::Error err;
};
using ResultChannel = asio::experimental::channel<void(error_code, Result)>;

// Query is held by reference across suspensions, so the caller must await this directly and keep
// the bytes alive, as ForwardOne does.
asio::awaitable<base::Result<Bytes>> ForwardUDP(base::Context ctx, UpstreamDialer dialer,
                                                std::string address, const Bytes& query) {
  auto conn = co_await dialer(ctx, "udp", address);
  if (!conn.ok()) co_return base::Errorf("dial: %w", conn.error());
  if (base::Error err = co_await (*conn)->Write(ctx, query))
    co_return base::Errorf("write: %w", err);
  Bytes buf(kUDPReadBuffer);
  // A datagram that does not match, such as a late, forged or empty one, is skipped and the wait
  // goes on. Giving up on it would let one stray packet defeat the real answer. The loop ends with
  // a match, a read error or the end of ctx.
  for (;;) {
    auto n = co_await (*conn)->Read(ctx, buf);
    if (!n.ok()) co_return base::Errorf("read: %w", ctx.Done() ? ctx.Err() : n.error());
    const std::span<const std::uint8_t> got(buf.data(), *n);
    if (ResponseMatchesQuery(query, got)) co_return Bytes(got.begin(), got.end());
  }
}

// Fills buf completely, since a TCP read may return any part of a message. An empty buf succeeds
// without reading.
asio::awaitable<base::Error> ReadFull(base::Context ctx, UpstreamConn& conn,
                                      std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await conn.Read(ctx, buf.subspan(got));
    if (!n.ok()) co_return ctx.Done() ? ctx.Err() : n.error();
    if (*n == 0) co_return base::Error::New("unexpected EOF");
    got += *n;
  }
  co_return base::Error();
}

asio::awaitable<base::Result<Bytes>> ForwardTCP(base::Context ctx, UpstreamDialer dialer,
                                                std::string address, const Bytes& query,
                                                base::TimerQueue* timers) {
  base::Result<std::unique_ptr<UpstreamConn>> conn = base::Error();
  {
    // The connect gets a shorter limit of its own, 2 s, within whatever is left of ctx. The write
    // and the reads below run under ctx itself.
    auto [dial_ctx, cancel] = timers ? base::WithTimeout(ctx, kTCPConnectTimeout, *timers)
                                     : base::WithTimeout(ctx, kTCPConnectTimeout);
    conn = co_await dialer(dial_ctx, "tcp", address);
    cancel();
  }
  if (!conn.ok()) co_return base::Errorf("dial: %w", conn.error());
  // DNS over TCP puts a two-byte big-endian length before each message: a query of 300 bytes
  // becomes 302, starting 0x01 0x2c. The query must therefore not exceed 65,535 bytes. Prefix and
  // message go out in one write.
  Bytes framed(2 + query.size());
  Store16(framed.data(), static_cast<std::uint16_t>(query.size()));
  std::copy(query.begin(), query.end(), framed.begin() + 2);
  if (base::Error err = co_await (*conn)->Write(ctx, framed))
    co_return base::Errorf("write: %w", err);
  std::uint8_t len[2];
  if (base::Error err = co_await ReadFull(ctx, **conn, len))
    co_return base::Errorf("read length prefix: %w", err);
  Bytes resp(Load16(len));
  if (base::Error err = co_await ReadFull(ctx, **conn, resp))
    co_return base::Errorf("read response: %w", err);
  // Unlike on UDP, a mismatch ends the attempt: the connection carried a single query, so no other
  // reply is due on it. A zero length prefix also ends here, as an empty message has no header.
  if (!ResponseMatchesQuery(query, resp))
    co_return base::Error::New("response does not match query");
  co_return resp;
}

// Takes the query by value because it overwrites the ID, and every upstream of the race needs a
// separate copy. The query must hold at least the two ID bytes; Forward checks for a full header
// before the race starts.
asio::awaitable<base::Result<Bytes>> ForwardOne(base::Context ctx, UpstreamDialer dialer,
                                                std::string address, Bytes query, bool tcp,
                                                base::TimerQueue* timers) {
  const std::uint16_t client_id = Load16(query.data());
  // A fresh ID per upstream keeps the client's own ID off the wire and makes replies harder to
  // forge. With client ID 0x1234 and a random 0xBEEF, the reply must carry 0xBEEF and is changed
  // back to 0x1234 at the end.
  Store16(query.data(), RandomID());
  auto resp = co_await ForwardUDP(ctx, dialer, address, query);
  if (!resp.ok()) co_return base::Errorf("%s: %w", address, resp.error());
  // Bit 0x02 of the third byte is the truncation flag: 0x87 has it set, 0x85 does not. For a
  // client on UDP the truncated reply is returned as it is, flag included, so the client can
  // itself retry over TCP. When the retry here fails, the truncated reply is given up too.
  if (tcp && resp->size() > 2 && ((*resp)[2] & 0x02)) {
    resp = co_await ForwardTCP(ctx, dialer, address, query, timers);
    if (!resp.ok()) co_return base::Errorf("%s: tcp retry: %w", address, resp.error());
  }
  // The matching check has parsed a header from this reply, so the two ID bytes exist.
  Store16(resp->data(), client_id);
  co_return resp;
}

// One upstream of a race: its outcome goes to the race's channel, which has room for all.
asio::awaitable<void> RunOne(std::shared_ptr<ResultChannel> ch, base::Context ctx,
                             UpstreamDialer dialer, std::string address, Bytes query, bool tcp,
                             base::TimerQueue* timers) {
  Result r;
  auto resp = co_await ForwardOne(ctx, std::move(dialer), address, std::move(query), tcp, timers);
  if (resp.ok()) {
    r.resp = std::move(*resp);
  } else {
    r.err = resp.error();
  }
  (void)ch->try_send(error_code(), std::move(r));
}

// Reports a failure through the channel like a real upstream, so that Race can count one result
// per list entry.
asio::awaitable<void> FailOne(std::shared_ptr<ResultChannel> ch, base::Error err) {
  (void)ch->try_send(error_code(), Result{{}, std::move(err)});
  co_return;
}

// optional: co_spawn needs a default-constructible result.
asio::awaitable<std::optional<base::Result<Bytes>>> Race(base::Context race,
                                                         std::vector<std::string> plain,
                                                         std::vector<std::string> doh,
                                                         UpstreamDialer dialer, bool tcp,
                                                         Bytes query, base::TimerQueue* timers) {
  auto ex = co_await asio::this_coro::executor;
  const std::size_t total = plain.size() + doh.size();
  // Room for every result means that a send never has to wait, even after Race has returned with a
  // winner. The tasks share ownership of the channel, so a late loser still has somewhere to
  // write.
  auto ch = std::make_shared<ResultChannel>(ex, total);
  for (const std::string& a : plain)
    asio::co_spawn(ex, RunOne(ch, race, dialer, a, query, tcp, timers), asio::detached);
  // No DNS-over-HTTPS client serves plain upstream lists here.
  for (const std::string& u : doh)
    asio::co_spawn(ex, FailOne(ch, base::Errorf("%s: doh exchanger unavailable", u)),
                   asio::detached);
  std::vector<base::Error> failures;
  std::optional<Bytes> fallback;
  base::CancellationBinding cancel(race, ex);
  // Each task sends once, so total receives drain the race. Failures are collected for the final
  // error message.
  for (std::size_t got = 0; got < total; ++got) {
    if (race.Done()) break;
    auto [ec, r] = co_await ch->async_receive(asio::bind_cancellation_slot(cancel.slot(), Tuple()));
    if (ec) break;
    if (r.err) {
      failures.push_back(std::move(r.err));
      continue;
    }
    // The low four bits of the fourth byte are the response code. SERVFAIL and REFUSED say more
    // about the server than about the name, so another upstream may still do better. Any other
    // code wins at once: 0x83 gives 3, NXDOMAIN, which is a real answer.
    const std::uint8_t rcode = r.resp.size() > 3 ? (r.resp[3] & 0x0f) : 0;
    if (rcode != kRcodeServFail && rcode != kRcodeRefused) co_return std::move(r.resp);
    fallback = std::move(r.resp);
  }
  // A SERVFAIL or REFUSED reply is still a DNS reply, so it is preferred to an error, even when
  // the race ran out of time waiting for the others. If there were several, the last one received
  // is returned.
  if (fallback) co_return std::move(*fallback);
  if (race.Done()) co_return base::Errorf("dnsd forward: %w", race.Err());
  co_return base::Errorf("dnsd forward: all upstreams failed: %w", base::Error::Join(failures));
}

// Shared by the whole process and keyed by the full upstream string, so a list that is split again
// for each query logs a bad entry once. The lock covers only the set, not the logging.
std::mutex g_skipped_mu;
std::set<std::string> g_skipped;

void LogSkipped(const std::string& upstream, std::string_view reason, std::string_view host) {
  {
    std::lock_guard lock(g_skipped_mu);
    if (!g_skipped.insert(upstream).second) return;
  }
  if (host.empty()) {
    base::log::Warn("dnsd.upstream.skipped", {{"reason", reason}});
  } else {
    base::log::Warn("dnsd.upstream.skipped", {{"reason", reason}, {"host", host}});
  }
}

}  // namespace

UpstreamDialer HostDial() {
  return DialHost;
}

// Appends to both lists without clearing them and keeps duplicates, so an upstream listed twice is
// asked twice.
void SplitUpstreams(const std::vector<std::string>& upstreams, std::vector<std::string>* plain,
                    std::vector<std::string>* doh) {
  for (const std::string& u : upstreams) {
    if (u.starts_with("https://")) {
      auto url = boost::urls::parse_uri(u);
      if (!url) {
        LogSkipped(u, "invalid_url", "");
        continue;
      }
      std::string host(url->encoded_host());
      // A host name would itself need a DNS lookup, so only literal addresses are accepted.
      if (url->host_type() != boost::urls::host_type::ipv4 &&
          url->host_type() != boost::urls::host_type::ipv6) {
        LogSkipped(u, "doh_host_not_ip_literal", host);
        continue;
      }
      doh->push_back(u);
      continue;
    }
    if (dnsos::SplitTarget(u)) {
      plain->push_back(u);
    } else if (u.find(':') == std::string::npos) {
      plain->push_back(u + ":53");
    } else {
      plain->push_back("[" + u + "]:53");
    }
  }
}

bool ResponseMatchesQuery(std::span<const std::uint8_t> query,
                          std::span<const std::uint8_t> response) {
  auto q = ParseHeader(query);
  auto r = ParseHeader(response);
  if (!q || !r || !r->Qr() || q->id != r->id || q->Opcode() != r->Opcode()) return false;
  if (q->qdcount == 0 || r->qdcount == 0) return false;
  // Each message has its own read position, because the same name may be encoded with different
  // lengths. ReadName leaves the position just past the name, where two bytes of type and two of
  // class must follow; those four are compared raw at the end.
  std::size_t qp = kHeaderLen, rp = kHeaderLen;
  Name qn, rn;
  if (!ReadName(query, qp, &qn) || qp + 4 > query.size()) return false;
  if (!ReadName(response, rp, &rn) || rp + 4 > response.size()) return false;
  if (NameString(qn, true) != NameString(rn, true)) return false;
  return std::memcmp(query.data() + qp, response.data() + rp, 4) == 0;
}

// An empty complete marks a waiter whose outcome is decided. It is read and cleared under the
// semaphore's mutex, so a permit and the end of the context cannot both resume the same coroutine.
struct AsyncSemaphore::Waiter {
  std::function<void(bool)> complete;  // posts to the waiting coroutine
};

namespace {
// The caller must hold the mutex and have checked that complete is set.
void Complete(const std::shared_ptr<AsyncSemaphore::Waiter>& w, bool ok) {
  auto complete = std::move(w->complete);
  w->complete = nullptr;
  complete(ok);
}
}  // namespace

AsyncSemaphore::~AsyncSemaphore() = default;

bool AsyncSemaphore::TryAcquire() {
  std::lock_guard lock(mu_);
  if (permits_ == 0) return false;
  --permits_;
  return true;
}

int AsyncSemaphore::Available() const {
  std::lock_guard lock(mu_);
  return permits_;
}

// Waiters are served in order of arrival. Those whose context ended stay queued with an empty
// complete and are dropped here: with one ended and one live waiter, the first is popped, the
// second gets the permit, and permits_ stays 0. The count grows only when nobody is waiting. Call
// it once per permit obtained, as nothing caps the count.
void AsyncSemaphore::Release() {
  std::lock_guard lock(mu_);
  while (!waiters_.empty()) {
    auto w = std::move(waiters_.front());
    waiters_.pop_front();
    if (w->complete) {
      Complete(w, true);  // the permit passes straight to the waiter
      return;
    }
  }
  ++permits_;
}

asio::awaitable<bool> AsyncSemaphore::Acquire(base::Context ctx) {
  // A free permit is granted even if ctx has already ended.
  if (TryAcquire()) co_return true;
  auto w = std::make_shared<Waiter>();
  base::Registration on_end;
  auto initiation = [&](auto handler) {
    std::unique_lock lock(mu_);
    // Checked again under the lock, since a permit may have been released after TryAcquire failed.
    // That Release saw no waiter, so queueing now would leave this coroutine asleep beside a free
    // permit.
    if (permits_ > 0) {
      --permits_;
      lock.unlock();
      auto ex = asio::get_associated_executor(handler);
      // Posted, not called, because a handler must not resume the coroutine from inside its own
      // initiation.
      asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(true); });
      return;
    }
    w->complete = Poster(std::move(handler));
    waiters_.push_back(w);
    lock.unlock();
    // The callback takes mu_ itself, so the lock is released before registering it. It also uses
    // this, so the semaphore must outlive every pending Acquire.
    on_end = ctx.OnDone([this, w] {
      std::lock_guard l(mu_);
      if (w->complete) Complete(w, false);
    });
  };
  const bool ok = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      initiation, asio::use_awaitable);
  on_end.Unregister();
  co_return ok;
}

asio::awaitable<base::Result<Bytes>> Forward(base::Context ctx, UpstreamDialer dialer,
                                             std::vector<std::string> upstreams, bool tcp,
                                             Bytes query, base::TimerQueue* timers) {
  std::vector<std::string> plain, doh;
  SplitUpstreams(upstreams, &plain, &doh);
  if (plain.empty() && doh.empty()) co_return base::Error::New("dnsd forward: no usable upstreams");
  if (query.size() < kHeaderLen) co_return base::Error::New("dnsd forward: short query");
  // One limit covers the whole race, including TCP retries, and it also ends early with ctx.
  auto [race, cancel] =
      timers ? base::WithTimeout(ctx, kRaceTimeout, *timers) : base::WithTimeout(ctx, kRaceTimeout);
  // The race and its upstreams share one strand: the channel between them is not
  // thread-safe.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // The race ends with race (and so with ctx); the awaiting task's own cancellation is kept
  // from it: Boost's co_spawn hands that cancellation over by posting to the child's strand,
  // and a race that ends meanwhile frees the signal the posted emit then reads.
  auto out = co_await asio::co_spawn(
      strand,
      Race(race, std::move(plain), std::move(doh), std::move(dialer), tcp, std::move(query),
           timers),
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  // Ending the race closes the losers' sockets.
  cancel();
  if (!out) co_return base::Error::New("dnsd forward: race ended");
  co_return std::move(*out);
}

}  // namespace corvane::dnsd

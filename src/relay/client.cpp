// The relay connection: dial, upgrade, authentication, the read loop, the writer and the
// per-peer loopback proxies. Everything that touches a socket runs on the client's strand of
// the daemon's event loop; the public methods hand their work to it. Every pending operation
// holds the client's state, which goes with the last of them.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "base/format.h"
#include "base/netip.h"
#include "base/runtime.h"
#include "base/strings.h"
#include "dnsos/resolver.h"
#include "relay/protocol.h"
#include "relay/relay.h"
#include "sockmark/sockmark.h"

namespace corvane::relay {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using boost::system::error_code;
using detail::FromCode;

namespace {

// Covers the upgrade and authentication. The TCP connect and TLS handshake before them are ended
// by the caller's context instead.
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
// Allowed for each write of the writer coroutine; when it runs out the whole connection is shut
// down.
constexpr auto kWriteTimeout = std::chrono::seconds(5);
// Frames waiting for the writer beyond this hold the proxies' uplinks back.
constexpr std::size_t kPendingHighWater = 1 << 20;
// Datagrams an uplink takes from its socket in one go before it lets the writer run.
constexpr int kUplinkBatch = 64;

const base::Error ErrTimeout = base::Error::New("i/o timeout");

// One loopback UDP socket standing in for a remote peer. What WireGuard sends to its port goes out
// through the relay under key, and what the relay delivers for key is sent from it to wg.
struct PeerProxy {
  explicit PeerProxy(const asio::any_io_executor& ex) : sock(ex) {}
  PublicKey key;
  udp::socket sock;
  udp::endpoint wg;
  // On the client's strand only. Whole frame payloads: the datagram follows the 32-byte key.
  std::deque<std::vector<std::uint8_t>> queue;
  // A wait for writability is pending, and its handler resumes the queue. FlushProxy must not send
  // or start a second wait until then.
  bool waiting_write = false;
  bool done = false;
  // Set by a send error other than a full socket buffer. It stays set for the life of the proxy:
  // Deliver drops this peer's datagrams while the uplink goes on.
  bool down_failed = false;
};

}  // namespace

// The state behind a Client, shared with its coroutines and handlers so that it can outlive the
// Client. Members are constructed in declaration order, so ex and tls must stay ahead of stream,
// and source ahead of reader.
struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  explicit Impl(base::Runtime& rt)
      : ex(asio::make_strand(rt.Io())), stream(ex, tls), source(*this), reader(source) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    done = ctx;
    signal_done = cancel;
  }

  // Runs fn(self) on the strand; the state lives until it has run.
  void OnStrand(std::function<void(Impl&)> fn) {
    // post queues fn even when called on the strand itself, so fn never runs inside the caller.
    // Work posted in sequence by one thread also runs in that sequence.
    asio::post(ex, [self = shared_from_this(), fn = std::move(fn)] { fn(*self); });
  }
  // Starts one of the client's coroutines, which holds the state while it runs.
  template <class F>
  void Spawn(F coroutine) {
    // The function object is kept until its coroutine ends. The detached token drops the outcome,
    // exceptions included, so a coroutine has to report failures through the shared state or a
    // promise.
    asio::co_spawn(
        ex,
        [self = shared_from_this(), coroutine = std::move(coroutine)]() -> asio::awaitable<void> {
          co_await coroutine(*self);
        },
        asio::detached);
  }

  struct StreamSource final : detail::ByteSource {
    explicit StreamSource(Impl& i) : impl(i) {}
    asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<std::uint8_t> into) override {
      error_code ec;
      std::size_t n = co_await impl.stream.async_read_some(
          asio::buffer(into.data(), into.size()), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return impl.IoError(ec);
      co_return n;
    }
    Impl& impl;
  };

  base::Error IoError(const error_code& ec) const {
    // Both the deadline and Shutdown close the socket, which the pending operation sees merely as
    // aborted. The flags recover the real cause, and the timeout is tested first.
    if (timed_out) return ErrTimeout;
    if (shut && ec == asio::error::operation_aborted) return ErrClosed;
    return FromCode(ec);
  }

  asio::any_io_executor ex;
  ssl::context tls{ssl::context::tls_client};
  ssl::stream<tcp::socket> stream;
  StreamSource source;
  detail::BufferedReader reader;
  // The key announced to the relay: the one derived from the private key, or the claimed key given
  // to DialAs.
  PublicKey own_pub;
  // Ends when ReadLoop does, whether through Close, a failed write or a lost connection.
  base::Context done;
  base::CancelFunc signal_done;
  std::atomic<bool> close_called{false};
  std::atomic<bool> aborted{false};  // the caller's context ended during the connect

  // On the strand only.
  bool connecting = true;  // the caller's context may still abort the connect
  bool timed_out = false;
  bool shut = false;
  // Frames collect in pending while writing belongs to the write under way. They must be separate,
  // since appending can move a vector's memory and async_write needs its buffer to stay put.
  std::vector<std::uint8_t> pending;
  std::vector<std::uint8_t> writing;
  bool writer_running = false;
  // Serves as a condition variable: it never expires, and cancel() wakes all its waiters. They
  // must test their condition again after waking.
  asio::steady_timer drained{ex, asio::steady_timer::time_point::max()};
  asio::steady_timer deadline{ex};

  // Guards peers, which the public methods change on their callers' threads and the strand reads
  // and empties.
  mutable std::mutex pmu;
  std::unordered_map<PublicKey, std::shared_ptr<PeerProxy>> peers;
  // Guards only the sink pointer. Deliver copies it under the lock and calls the sink after
  // releasing it.
  mutable std::shared_mutex smu;
  std::shared_ptr<const InboundSink> sink;

  // --- on the strand ---

  void Shutdown() {
    if (shut) return;
    // Set before anything is closed, so that coroutines woken by the closing see it and end.
    // Repeated calls, such as Close followed by the end of ReadLoop, return above.
    shut = true;
    error_code ec;
    stream.lowest_layer().close(ec);
    deadline.cancel();
    drained.cancel();
    std::unordered_map<PublicKey, std::shared_ptr<PeerProxy>> all;
    {
      std::lock_guard lock(pmu);
      // Taken out under the lock and stopped outside it, so callers of AddPeer or PeerCount don't
      // wait while sockets close.
      all.swap(peers);
    }
    for (auto& [key, p] : all) StopProxy(p);
  }

  void StopProxy(const std::shared_ptr<PeerProxy>& p) {
    if (p->done) return;
    // Closing the socket ends both the uplink's pending receive and a pending wait for
    // writability; done keeps Deliver and FlushProxy from using the proxy afterwards.
    p->done = true;
    p->queue.clear();
    error_code ec;
    p->sock.close(ec);
  }

  void ArmDeadline(std::chrono::steady_clock::duration d) {
    deadline.expires_after(d);
    deadline.async_wait([self = shared_from_this()](const error_code& ec) {
      if (ec) return;
      self->timed_out = true;
      error_code ignored;
      // Closing the socket makes the pending handshake read or write fail, and IoError then
      // reports the timeout. The rest of the cleanup is left to the Shutdown that DialAs posts on
      // failure.
      self->stream.lowest_layer().close(ignored);
    });
  }

  void AbortConnect() {
    // Once TLS is up the caller's context no longer governs the connection, so an abort that was
    // queued late does nothing.
    if (!connecting) return;
    aborted = true;
    error_code ec;
    stream.lowest_layer().close(ec);
  }

  // Used by the handshake only, before the read loop or a proxy can start the writer. Two writes
  // on the stream at the same time would corrupt it.
  asio::awaitable<base::Error> WriteAll(std::span<const std::uint8_t> data) {
    error_code ec;
    co_await asio::async_write(stream, asio::buffer(data.data(), data.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return IoError(ec);
    co_return base::Error();
  }

  asio::awaitable<base::Error> SendFrame(FrameType type, std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> buf;
    if (base::Error err = AppendFrame(buf, type, payload)) co_return err;
    base::Error err = co_await WriteAll(buf);
    if (err) co_return base::Errorf("relay: write frame: %w", err);
    co_return base::Error();
  }

  // (Arguments by reference into the caller's frame: GCC 12 mishandles temporaries made
  // inside a co_await expression.)
  asio::awaitable<base::Error> Connect(const std::vector<base::Addr>& addrs, std::uint16_t port) {
    base::Error last;
    // Addresses are tried in the order given, and the first that connects wins. When all fail, the
    // error of the last attempt is returned.
    for (const base::Addr& a : addrs) {
      if (shut || aborted) break;
      error_code ec;
      tcp::socket& sock = stream.next_layer();
      // A failed attempt leaves the socket open, and opening an open socket is an error.
      if (sock.is_open()) sock.close(ec);
      const bool v6 = a.Unmap().Is6();
      sock.open(v6 ? tcp::v6() : tcp::v4(), ec);
      if (ec) {
        last = FromCode(ec);
        continue;
      }
      const base::AddrPort target(a.Unmap(), port);
      // Control receives the socket after it is opened and before it connects, so what it sets
      // applies from the first packet. Its result does not affect the dial.
      const std::string target_text = target.String();
      (void)sockmark::Control(v6 ? "tcp6" : "tcp4", target_text, sock.native_handle());
      const auto ip = asio::ip::make_address(a.Unmap().String(), ec);
      const tcp::endpoint ep(ip, port);
      co_await sock.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) {
        // Datagrams are latency-sensitive and already batched by the writer.
        sock.set_option(tcp::no_delay(true), ec);
        co_return base::Error();
      }
      last = base::Errorf("dial tcp %s: %w", target_text, FromCode(ec));
    }
    if (!last) last = base::Error::New("no address");
    co_return last;
  }

  // The handshake after TCP and TLS: upgrade, client auth, the optional challenge.
  asio::awaitable<base::Error> UpgradeAndAuth(const std::string& host, const std::string& ticket,
                                              const PrivateKey& key) {
    std::string req = "GET /relay HTTP/1.1\r\nHost: " + host +
                      "\r\nUpgrade: " + std::string(kProtocol) + "\r\nConnection: Upgrade\r\n" +
                      std::string(kProofHeader) + ": 1\r\n\r\n";
    std::span<const std::uint8_t> req_bytes(reinterpret_cast<const std::uint8_t*>(req.data()),
                                            req.size());
    base::Error werr = co_await WriteAll(req_bytes);
    if (werr) co_return base::Errorf("send upgrade request: %w", werr);

    // The same reader must serve the status line, the headers and all later frames, because it may
    // already hold bytes that follow the part being read.
    base::Result<std::string> status =
        co_await detail::ReadUpgradeLine(reader, detail::kUpgradeLineMax);
    if (!status) co_return base::Errorf("read upgrade status: %w", status.error());
    if (!detail::IsSwitchingProtocols(*status)) {
      std::string trimmed(base::TrimSpace(*status));
      co_return base::Errorf("relay upgrade handshake failed: %q", trimmed);
    }
    // The header values aren't used, but the headers must be consumed so that the next byte read
    // starts a frame.
    base::Result<detail::UpgradeHeaders> headers =
        co_await detail::ReadUpgradeHeaders(reader, status->size());
    if (!headers) co_return base::Errorf("read upgrade headers: %w", headers.error());

    // The ticket follows the key without a separator, which works because the key has a fixed
    // length of 32 bytes.
    std::vector<std::uint8_t> auth(own_pub.bytes.begin(), own_pub.bytes.end());
    auth.insert(auth.end(), ticket.begin(), ticket.end());
    base::Error aerr = co_await SendFrame(FrameType::kClientAuth, auth);
    if (aerr) co_return base::Errorf("send client auth: %w", aerr);

    base::Result<detail::Frame> f = co_await detail::ReadFrameLimited(reader, kMaxPayload);
    if (!f) co_return base::Errorf("read auth result: %w", f.error());
    // The relay may answer with the result at once or send a single challenge first. A second
    // challenge fails the type check for the result below.
    if (f->type == static_cast<std::uint8_t>(FrameType::kAuthChallenge)) {
      if (f->payload.size() != 64)
        co_return base::Errorf("relay auth challenge: bad length %d", f->payload.size());
      // The 64 bytes are a 32-byte nonce followed by the relay's 32-byte key. Both spans point
      // into f's payload, so the proof has to be computed before f is overwritten by the next
      // frame.
      std::span<const std::uint8_t, 32> nonce(f->payload.data(), 32);
      std::span<const std::uint8_t, 32> relay_key(f->payload.data() + 32, 32);
      base::Result<wireguard::keys::KeyBytes> shared = detail::X25519Shared(key, relay_key);
      if (!shared) co_return base::Errorf("relay auth challenge: %w", shared.error());
      PublicKey relay_pub;
      std::copy(relay_key.begin(), relay_key.end(), relay_pub.bytes.begin());
      const std::array<std::uint8_t, 32> proof =
          ComputeProof(*shared, ticket, nonce, own_pub, relay_pub);
      base::Error perr = co_await SendFrame(FrameType::kAuthProof, proof);
      if (perr) co_return base::Errorf("send auth proof: %w", perr);
      f = co_await detail::ReadFrameLimited(reader, kMaxPayload);
      if (!f) co_return base::Errorf("read auth result: %w", f.error());
    }
    if (f->type != static_cast<std::uint8_t>(FrameType::kAuthResult))
      co_return base::Errorf("relay handshake failed: expected FrameAuthResult, got frame type %d",
                             static_cast<int>(f->type));
    // An empty payload means accepted; otherwise it carries the reason for the rejection.
    if (!f->payload.empty()) {
      const std::string reason = detail::RejectReason(f->payload);
      co_return base::Errorf("relay auth rejected: %s", reason);
    }
    co_return base::Error();
  }

  // Held through a shared pointer by Dial's coroutine frame, because Connect, TlsHandshake and
  // UpgradeAndAuth take references into it and use them across suspensions.
  struct DialArgs {
    std::vector<base::Addr> addrs;
    std::uint16_t port = 0;
    std::string server_name;  // checked against the certificate; empty: none given
    std::string host;         // for the upgrade's Host header
    std::string ticket;
    PrivateKey key;
  };

  // Runs the whole connection setup on the strand and reports through result. Each way out sets
  // the promise once; DialAs blocks its thread until that happens.
  asio::awaitable<void> Dial(std::shared_ptr<DialArgs> args,
                             std::shared_ptr<std::promise<base::Error>> result) {
    base::Error err = co_await Connect(args->addrs, args->port);
    if (!err && !aborted) err = co_await TlsHandshake(args->server_name);
    // Catches an abort that came as the handshake was finishing. Nothing suspends between this
    // test and clearing connecting, so no abort can slip in between on the strand.
    if (!err && aborted) err = base::Error::New("aborted");
    connecting = false;
    if (err) {
      result->set_value(base::Errorf("dial relay: %w", err));
      co_return;
    }
    ArmDeadline(kHandshakeTimeout);
    err = co_await UpgradeAndAuth(args->host, args->ticket, args->key);
    deadline.cancel();
    if (err) {
      result->set_value(err);
      co_return;
    }
    timed_out = false;
    StartReadLoop();
    result->set_value(base::Error());
  }

  asio::awaitable<base::Error> TlsHandshake(const std::string& server_name) {
    base::Result<base::Addr> literal = base::ParseAddr(server_name);
    // The server name extension carries host names only, so none is sent for an IP literal.
    if (!server_name.empty() && !literal)
      SSL_set_tlsext_host_name(stream.native_handle(), server_name.c_str());
    // Set on the connection rather than the context, as the SSL object copied the context's
    // settings when the stream was constructed.
    SSL_set_min_proto_version(stream.native_handle(), TLS1_2_VERSION);
    stream.set_verify_mode(ssl::verify_peer);
    if (!server_name.empty()) stream.set_verify_callback(ssl::host_name_verification(server_name));
    error_code ec;
    co_await stream.async_handshake(ssl::stream_base::client,
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return base::Errorf("tls handshake: %w", IoError(ec));
    co_return base::Error();
  }

  void StartReadLoop() {
    Spawn([](Impl& self) { return self.ReadLoop(); });
  }

  // Reads frames until the first error, passing kRecv to Deliver, answering kPing and ignoring
  // other types.
  asio::awaitable<void> ReadLoop() {
    for (;;) {
      base::Result<detail::Frame> f = co_await detail::ReadFrameLimited(reader, kMaxPayload);
      if (!f) break;
      if (f->type == static_cast<std::uint8_t>(FrameType::kRecv)) {
        Deliver(std::move(f->payload));
      } else if (f->type == static_cast<std::uint8_t>(FrameType::kPing)) {
        (void)AppendFrame(pending, FrameType::kPong, {});
        // The pong is queued in pending like a datagram, which leaves the writer as the only
        // coroutine writing to the stream. A writer already running picks it up in its next round.
        KickWriter();
      }
    }
    // Runs before the signal, so whoever waits on Done finds the proxies already stopped.
    Shutdown();
    signal_done();
  }

  void Deliver(std::vector<std::uint8_t> payload) {
    base::Result<detail::KeyedPayload> kp = detail::DecodeKeyedPayload(payload);
    // A payload that can't be split into key and datagram is dropped and the connection goes on.
    // Past this point it holds a full key, which FlushProxy relies on when it subtracts kKeySize.
    if (!kp) return;
    std::shared_ptr<PeerProxy> p;
    {
      std::lock_guard lock(pmu);
      if (auto it = peers.find(kp->key); it != peers.end()) p = it->second;
    }
    if (p) {
      // A full queue drops the new datagram rather than hold up the read loop, which serves all
      // peers.
      if (p->done || p->down_failed || p->queue.size() >= kProxyQueue) return;
      p->queue.push_back(std::move(payload));
      FlushProxy(p);
      return;
    }
    std::shared_ptr<const InboundSink> s;
    {
      std::shared_lock lock(smu);
      s = sink;
    }
    // Receives only datagrams from keys without a proxy. No lock is held, so the sink may itself
    // call SetInboundSink or AddPeer.
    if (s && *s) (*s)(kp->key, kp->rest);
  }

  // The downlink: datagrams to WireGuard, without blocking the read loop.
  void FlushProxy(const std::shared_ptr<PeerProxy>& p) {
    while (!p->queue.empty() && !p->waiting_write && !p->done && !p->down_failed) {
      const std::vector<std::uint8_t>& d = p->queue.front();
      error_code ec;
      // The payload goes out without its key: of 132 bytes, the last 100 are the datagram. The
      // socket is non-blocking, so a full buffer shows up as would_block and the datagram stays at
      // the front of the queue.
      p->sock.send_to(asio::buffer(d.data() + kKeySize, d.size() - kKeySize), p->wg, 0, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        p->waiting_write = true;
        p->sock.async_wait(udp::socket::wait_write,
                           [self = shared_from_this(), p](const error_code& wec) {
                             p->waiting_write = false;
                             if (!wec) self->FlushProxy(p);
                           });
        return;
      }
      if (ec) {
        p->down_failed = true;
        p->queue.clear();
        return;
      }
      p->queue.pop_front();
    }
  }

  // Appends a FrameSend; false (and the connection closed) when it cannot be framed.
  bool QueueDatagram(const PublicKey& key, std::span<const std::uint8_t> datagram) {
    const std::size_t n = kKeySize + datagram.size();
    if (n > kMaxPayload) {
      Shutdown();
      return false;
    }
    // The length is written high byte first: a 1420-byte datagram gives n = 1452, so its last two
    // bytes are 5 and 172. Only the low 16 bits are written, which holds n up to 65535.
    const std::uint8_t header[kFrameHeaderSize] = {static_cast<std::uint8_t>(FrameType::kSend), 0,
                                                   0, static_cast<std::uint8_t>(n >> 8),
                                                   static_cast<std::uint8_t>(n)};
    pending.insert(pending.end(), header, header + kFrameHeaderSize);
    pending.insert(pending.end(), key.bytes.begin(), key.bytes.end());
    pending.insert(pending.end(), datagram.begin(), datagram.end());
    return true;
  }

  // Carries one peer's datagrams from WireGuard to the relay. It sleeps until one arrives, then
  // takes more without waiting, up to kUplinkBatch in all, so that the writer can send them
  // together.
  asio::awaitable<void> Uplink(std::shared_ptr<PeerProxy> p) {
    std::vector<std::uint8_t> buf(kMaxPayload);
    for (;;) {
      udp::endpoint from;
      error_code ec;
      std::size_t n = co_await p->sock.async_receive_from(
          asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || shut) co_return;
      for (int batch = 0;;) {
        // Only WireGuard's own socket may send through the relay.
        if (from == p->wg && !QueueDatagram(p->key, std::span(buf.data(), n))) co_return;
        if (++batch >= kUplinkBatch) break;
        // Returns would_block once the socket is empty, which depends on the non-blocking mode set
        // in AddPeer; otherwise this call would stall the strand.
        n = p->sock.receive_from(asio::buffer(buf), from, 0, ec);
        if (ec) break;
      }
      if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
        KickWriter();
        co_return;
      }
      KickWriter();
      // Until the writer has taken pending, further datagrams wait in the proxy's socket buffer.
      // The loop tests again because another uplink may have refilled pending since the wake-up.
      while (pending.size() > kPendingHighWater && !shut) {
        error_code wec;
        co_await drained.async_wait(asio::redirect_error(asio::use_awaitable, wec));
      }
      if (shut) co_return;
    }
  }

  void KickWriter() {
    if (writer_running || pending.empty() || shut) return;
    writer_running = true;
    Spawn([](Impl& self) { return self.writer(); });
  }

  void ArmWriteDeadline(asio::steady_timer& t) {
    t.expires_after(kWriteTimeout);
    t.async_wait([self = shared_from_this()](const error_code& ec) {
      // Shutdown closes the socket, so the stuck write fails and the writer leaves its loop.
      if (!ec) self->Shutdown();
    });
  }

  // One writer per connection: frames never interleave, and whatever queued while a write
  // ran goes out in the next one.
  asio::awaitable<void> writer() {
    asio::steady_timer write_deadline(ex);
    while (!pending.empty() && !shut) {
      writing.clear();
      // The swap hands pending the old, cleared buffer, so the two vectors reuse their memory.
      // With pending empty, the uplinks held back can be woken at once.
      writing.swap(pending);
      drained.cancel();
      ArmWriteDeadline(write_deadline);
      error_code ec;
      co_await asio::async_write(stream, asio::buffer(writing),
                                 asio::redirect_error(asio::use_awaitable, ec));
      write_deadline.cancel();
      if (ec) {
        Shutdown();
        break;
      }
    }
    // No suspension lies between the loop's last test and this line, so a frame can't be queued in
    // between and left without a writer.
    writer_running = false;
    drained.cancel();
  }

  void StartProxy(const std::shared_ptr<PeerProxy>& p) {
    // RemovePeer or Shutdown may have taken the proxy from the map between AddPeer's insertion and
    // this call. Its socket is then closed and no uplink starts.
    if (shut || p->done) {
      StopProxy(p);
      return;
    }
    Spawn([p](Impl& self) { return self.Uplink(p); });
  }
};

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Close only queues the shutdown, so the state and its sockets can remain for a while after the
// Client is gone.
Client::~Client() {
  (void)Close();
}

base::Context Client::Done() const {
  return impl_->done;
}

// An empty function removes the sink. A delivery that has already copied the old sink may still be
// calling it when this returns.
void Client::SetInboundSink(InboundSink sink) {
  std::shared_ptr<const InboundSink> next;
  if (sink) next = std::make_shared<const InboundSink>(std::move(sink));
  std::unique_lock lock(impl_->smu);
  impl_->sink = std::move(next);
}

// Opens the peer's proxy on a free loopback port and returns the address WireGuard should use as
// that peer's endpoint. A proxy already present for the key is replaced.
base::Result<std::string> Client::AddPeer(const PublicKey& peer, std::uint16_t wg_port) {
  auto p = std::make_shared<PeerProxy>(impl_->ex);
  p->key = peer;
  error_code ec;
  p->sock.open(udp::v4(), ec);
  if (!ec) p->sock.bind(udp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (!ec) p->sock.non_blocking(true, ec);
  if (ec) return base::Errorf("bind local udp proxy: %w", FromCode(ec));
  p->wg = udp::endpoint(asio::ip::address_v4::loopback(), wg_port);
  // Read before the proxy enters the map; from then on its socket belongs to the strand.
  const std::uint16_t port = p->sock.local_endpoint(ec).port();
  std::shared_ptr<PeerProxy> old;
  {
    std::lock_guard lock(impl_->pmu);
    auto& slot = impl_->peers[peer];
    old = std::move(slot);
    slot = p;
  }
  impl_->OnStrand([p, old](Impl& impl) {
    if (old) impl.StopProxy(old);
    impl.StartProxy(p);
  });
  return "127.0.0.1:" + std::to_string(port);
}

// An unknown key is ignored. Datagrams that arrive from the peer afterwards go to the inbound
// sink.
void Client::RemovePeer(const PublicKey& peer) {
  std::shared_ptr<PeerProxy> p;
  {
    std::lock_guard lock(impl_->pmu);
    auto it = impl_->peers.find(peer);
    if (it == impl_->peers.end()) return;
    p = std::move(it->second);
    impl_->peers.erase(it);
  }
  impl_->OnStrand([p](Impl& impl) { impl.StopProxy(p); });
}

std::size_t Client::PeerCount() const {
  std::lock_guard lock(impl_->pmu);
  return impl_->peers.size();
}

base::Error Client::Close() {
  // Counts calls to Close, not the state of the connection: the first call succeeds even when the
  // relay has already gone.
  if (impl_->close_called.exchange(true)) return ErrClosed;
  impl_->OnStrand([](Impl& impl) { impl.Shutdown(); });
  return {};
}

base::Result<std::shared_ptr<Client>> Dial(base::Runtime& rt, const base::Context& ctx,
                                           std::string_view addr, std::string_view ticket,
                                           const TLSConfig& tls, const PrivateKey& key,
                                           ResolveFunc resolve) {
  return detail::DialAs(rt, ctx, addr, ticket, tls, key, std::move(resolve), nullptr);
}

namespace detail {

// Resolves addr on the calling thread, then blocks it until the connection is authenticated or has
// failed. A claimed key, when given, is announced in place of the derived one.
base::Result<std::shared_ptr<Client>> DialAs(base::Runtime& rt, const base::Context& ctx,
                                             std::string_view addr, std::string_view ticket,
                                             const TLSConfig& tls, const PrivateKey& key,
                                             ResolveFunc resolve, const PublicKey* claimed) {
  // Waiting here on a thread of the loop would hold the thread the dial needs.
  if (rt.InLoop()) return base::Error::New("dial relay: called on the event loop");
  base::Result<PublicKey> pub = key.Public();
  if (!pub) return base::Errorf("derive relay client public key: %w", pub.error());

  auto args = std::make_shared<Client::Impl::DialArgs>();
  std::string_view host, port_text;
  if (!base::SplitHostPort(addr, &host, &port_text))
    return base::Errorf("dial relay: address %s: missing port in address", addr);
  int port = 0;
  for (char c : port_text) {
    // Testing the value before each further digit keeps it from overflowing: "99999999" stops at
    // 99999. An empty port text leaves 0 and is refused below.
    if (c < '0' || c > '9' || port > 65535) {
      port = -1;
      break;
    }
    port = port * 10 + (c - '0');
  }
  if (port <= 0 || port > 65535) return base::Errorf("dial relay: address %s: invalid port", addr);
  args->port = static_cast<std::uint16_t>(port);
  if (base::Result<base::Addr> literal = base::ParseAddr(host)) {
    args->addrs.push_back(*literal);
  } else {
    if (!resolve) resolve = dnsos::ProcessResolveFunc();
    base::Result<std::vector<base::Addr>> found = resolve(ctx, host);
    if (!found || found->empty()) {
      base::Error cause = found ? base::Error::New("no such host") : found.error();
      // The process resolver's errors already read "lookup <host>: ...".
      std::string text = cause.Message().rfind("lookup ", 0) == 0
                             ? "dial relay: " + cause.Message()
                             : base::Sprintf("dial relay: lookup %s: %s", host, cause.Message());
      // The attached ResolveFailure lets a caller tell a failed lookup from other dial errors
      // without reading the text.
      return base::Error::WithValue(ResolveFailure{std::string(host)}, std::move(text), cause);
    }
    args->addrs = std::move(*found);
  }
  args->server_name = tls.server_name;
  args->host =
      !tls.server_name.empty() ? tls.server_name : std::string(!host.empty() ? host : addr);
  args->ticket = std::string(ticket);
  args->key = key;

  auto impl = std::make_shared<Client::Impl>(rt);
  impl->own_pub = claimed ? *claimed : *pub;
  // Must come before the dial is spawned, as the TLS handshake looks up its trusted roots in this
  // context.
  impl->tls.set_default_verify_paths();

  auto result = std::make_shared<std::promise<base::Error>>();
  std::future<base::Error> fut = result->get_future();
  if (ctx.Done()) return base::Errorf("dial relay: %w", ctx.Err());
  {
    // Weak, so that the registration on the caller's context doesn't keep the connection's state
    // alive.
    std::weak_ptr<Client::Impl> weak = impl;
    base::Registration reg = ctx.OnDone([weak] {
      if (auto self = weak.lock()) self->OnStrand([](Client::Impl& i) { i.AbortConnect(); });
    });
    impl->Spawn([args, result](Client::Impl& self) { return self.Dial(args, result); });
    // Leaving this block drops the registration, so the context ending later doesn't touch an
    // established connection.
    fut.wait();
  }
  base::Error err = fut.get();
  if (err) {
    // Whatever the dial left open goes with its state.
    impl->OnStrand([](Client::Impl& i) { i.Shutdown(); });
    // The caller gave up during the connect: its reason rather than what the aborted socket
    // saw.
    if (impl->aborted) return base::Errorf("dial relay: %w", ctx.Err());
    return err;
  }
  return std::make_shared<Client>(std::move(impl));
}

}  // namespace detail
}  // namespace corvane::relay

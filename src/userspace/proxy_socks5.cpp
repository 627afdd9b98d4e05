// The local SOCKS5 proxy (RFC 1928, user name and password of RFC 1929): CONNECT only. One
// coroutine per client connection on a strand of the proxies' loop.

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <chrono>

#include "base/format.h"
#include "base/log.h"
#include "base/runtime.h"
#include "userspace/proxy.h"
#include "userspace/proxy_io.h"
#include "userspace/socks5_negotiation.h"

namespace corvane::userspace {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using proxyio::Deadline;

// One limit covers the whole negotiation rather than each read, so a client that sends a byte at a
// time cannot stretch it.
constexpr auto kNegotiateLimit = std::chrono::seconds(30);
// Counted from WithTimeout in Run, so time spent queued for a dial thread uses it up too.
constexpr auto kDialLimit = std::chrono::seconds(25);
constexpr auto kReplyLimit = std::chrono::seconds(5);

using socks5::Destination;

// Start's coroutine holds the session by shared_ptr until Run returns. Deadline callbacks run on
// the socket's executor, a strand, as Run does, so sock_ needs no lock.
class Socks5Session : public std::enable_shared_from_this<Socks5Session> {
 public:
  Socks5Session(std::shared_ptr<proxyio::DialQueue> dials, std::optional<ProxyAuth> auth,
                base::Context serving, tcp::socket sock)
      : dials_(std::move(dials)),
        auth_(std::move(auth)),
        serving_(std::move(serving)),
        sock_(std::move(sock)),
        deadline_(sock_.get_executor()) {}

  // The session must already be owned by a shared_ptr, or shared_from_this throws. The captured
  // self keeps it alive after the accept callback drops its own pointer.
  void Start() {
    asio::co_spawn(
        sock_.get_executor(),
        [self = shared_from_this()]() -> asio::awaitable<void> { co_await self->Run(); },
        asio::detached);
  }

 private:
  asio::awaitable<void> Run();
  asio::awaitable<base::Result<Destination>> Negotiate();
  asio::awaitable<base::Error> WriteReply(std::uint8_t rep, base::AddrPort bound);
  // Exactly n bytes into out.
  asio::awaitable<base::Error> ReadExact(std::uint8_t* out, std::size_t n);

  // Also how a deadline takes effect: closing the socket makes the pending read or write fail, and
  // Run then leaves by its ordinary error path. Closing twice is harmless, and the error_code
  // overload keeps close from throwing.
  void CloseClient() {
    boost::system::error_code ec;
    sock_.close(ec);
  }

  std::shared_ptr<proxyio::DialQueue> dials_;
  std::optional<ProxyAuth> auth_;
  base::Context serving_;
  tcp::socket sock_;
  // Must stay declared after sock_, because its initializer takes the executor from sock_.
  Deadline deadline_;
};

// The reply code for a failed dial; the first matching row decides, and a joined error
// matches when any of its parts does (Is looks through joins).
std::uint8_t DialFailureCode(const base::Error& err) {
  // Order matters: a join of ErrNoAddressForHost and ErrOutsideNetwork gives 8, not 2. Errors
  // matching no row get the general failure, 1.
  if (err.Is(ErrNoAddressForHost)) return 8;
  if (err.Is(ErrTunnelNotConnected)) return 5;
  if (err.Is(ErrOutsideNetwork)) return 2;
  return 1;
}

asio::awaitable<void> Socks5Session::Run() {
  deadline_.Arm(kNegotiateLimit, [this] { CloseClient(); });
  auto dst = co_await Negotiate();
  // A refused client has already been sent its answer, if there is one, by Negotiate, so only the
  // close is left.
  if (!dst) {
    deadline_.Disarm();
    CloseClient();
    co_return;
  }
  // Derived from the serving context, so ending Serve also ends a dial in progress.
  auto [dial_ctx, cancel] = base::WithTimeout(serving_, kDialLimit);
  proxyio::DialOutcome out = co_await dials_->Dial(dial_ctx, dst->host, dst->port);
  cancel();
  // Arming again replaces the negotiation limit, whose callback can no longer run.
  deadline_.Arm(kReplyLimit, [this] { CloseClient(); });
  if (out.err) {
    (void)co_await WriteReply(DialFailureCode(out.err), base::AddrPort());
    deadline_.Disarm();
    CloseClient();
    co_return;
  }
  // Built before the reply is written, so that a client that has gone away still gets its upstream
  // connection closed through up.
  proxyio::Stream up(sock_.get_executor(), out.conn);
  if (co_await WriteReply(0, out.conn->LocalAddr())) {
    deadline_.Disarm();
    up.Close();
    CloseClient();
    co_return;
  }
  // Without this the reply limit would close the client five seconds into the relay.
  deadline_.Disarm();
  co_await proxyio::Pipe(sock_, up);
  CloseClient();
}

asio::awaitable<base::Error> Socks5Session::ReadExact(std::uint8_t* out, std::size_t n) {
  boost::system::error_code ec;
  // async_read gathers short reads until n bytes are in; redirect_error delivers failures in ec
  // instead of throwing.
  co_await asio::async_read(sock_, asio::buffer(out, n),
                            asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return base::Error::New(ec == asio::error::eof ? "EOF" : ec.message());
  co_return base::Error();
}

asio::awaitable<base::Result<Destination>> Socks5Session::Negotiate() {
  socks5::Negotiation n(auth_ ? &*auth_ : nullptr);
  std::array<std::uint8_t, 256> b{};  // no piece is longer than a length byte can say
  while (!n.Finished()) {
    const std::size_t need = n.Need();
    if (auto err = co_await ReadExact(b.data(), need)) co_return err;
    // A view into n's own buffer, so it must be written out before the next Feed clears it.
    const std::span<const std::uint8_t> answer = n.Feed({b.data(), need});
    if (answer.empty()) continue;
    boost::system::error_code ec;
    co_await asio::async_write(sock_, asio::buffer(answer.data(), answer.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    // A refusal ends the negotiation whether or not its answer got through.
    if (ec && !n.Finished()) co_return base::Error::New(ec.message());
  }
  if (n.Err()) co_return n.Err();
  co_return n.Dst();
}

asio::awaitable<base::Error> Socks5Session::WriteReply(std::uint8_t rep, base::AddrPort bound) {
  const std::vector<std::uint8_t> r = socks5::Reply(rep, bound);
  boost::system::error_code ec;
  // Asio does not copy the bytes; r lives in the coroutine frame until the write completes.
  co_await asio::async_write(sock_, asio::buffer(r), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return base::Error::New(ec.message());
  co_return base::Error();
}

class SOCKS5ProxyImpl final : public SOCKS5Proxy {
 public:
  // One DialQueue serves all sessions of the proxy, so its thread limit is shared among them. Only
  // a reference to rt is kept, so the runtime must outlive the proxy.
  SOCKS5ProxyImpl(base::Runtime& rt, Dialer dial, std::optional<ProxyAuth> auth)
      : rt_(rt),
        dials_(std::make_shared<proxyio::DialQueue>(rt.Io().get_executor(), std::move(dial),
                                                    "proxy.socks5")),
        auth_(std::move(auth)) {}

  base::Error Serve(const base::Context& ctx, int listener) override {
    base::log::Info("proxy.socks5.started", {{"addr", ListenerAddr(listener).String()}});
    return proxyio::AcceptLoop(
        rt_.Io().get_executor(), ctx, listener,
        [dials = dials_, auth = auth_, ctx](tcp::socket s) {
          std::make_shared<Socks5Session>(dials, auth, ctx, std::move(s))->Start();
        },
        false, "proxy.socks5");
  }

 private:
  base::Runtime& rt_;
  std::shared_ptr<proxyio::DialQueue> dials_;
  std::optional<ProxyAuth> auth_;
};

}  // namespace

std::shared_ptr<SOCKS5Proxy> NewSOCKS5Proxy(base::Runtime& rt, Dialer dial,
                                            std::optional<ProxyAuth> auth) {
  return std::make_shared<SOCKS5ProxyImpl>(rt, std::move(dial), std::move(auth));
}

}  // namespace corvane::userspace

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

namespace corvane::userspace {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using proxyio::Deadline;

constexpr auto kNegotiateLimit = std::chrono::seconds(30);
constexpr auto kDialLimit = std::chrono::seconds(25);
constexpr auto kReplyLimit = std::chrono::seconds(5);

constexpr std::uint8_t kMethodNone = 0x00;
constexpr std::uint8_t kMethodUserPass = 0x02;
constexpr std::uint8_t kNoAcceptable = 0xFF;

// A failed negotiation step; the reply (if any) was sent already.
struct Refusal {
  base::Error err;
};

struct Destination {
  std::string host;
  std::uint16_t port = 0;
};

class Socks5Session : public std::enable_shared_from_this<Socks5Session> {
 public:
  Socks5Session(std::shared_ptr<proxyio::DialQueue> dials, std::optional<ProxyAuth> auth,
                base::Context serving, tcp::socket sock)
      : dials_(std::move(dials)),
        auth_(std::move(auth)),
        serving_(std::move(serving)),
        sock_(std::move(sock)),
        deadline_(sock_.get_executor()) {}

  void Start() {
    asio::co_spawn(sock_.get_executor(),
                   [self = shared_from_this()]() -> asio::awaitable<void> { co_await self->Run(); },
                   asio::detached);
  }

 private:
  asio::awaitable<void> Run();
  asio::awaitable<base::Result<Destination>> Negotiate();
  asio::awaitable<base::Error> AuthenticateUserPass();
  asio::awaitable<base::Error> WriteReply(std::uint8_t rep, base::AddrPort bound);
  // Exactly n bytes into out.
  asio::awaitable<base::Error> ReadExact(std::uint8_t* out, std::size_t n);
  asio::awaitable<base::Error> Send(std::uint8_t first, std::uint8_t second);

  void CloseClient() {
    boost::system::error_code ec;
    sock_.close(ec);
  }

  std::shared_ptr<proxyio::DialQueue> dials_;
  std::optional<ProxyAuth> auth_;
  base::Context serving_;
  tcp::socket sock_;
  Deadline deadline_;
};

// The reply code for a failed dial; the first matching row decides, and a joined error
// matches when any of its parts does (Is looks through joins).
std::uint8_t DialFailureCode(const base::Error& err) {
  if (err.Is(ErrNoAddressForHost)) return 8;
  if (err.Is(ErrTunnelNotConnected)) return 5;
  if (err.Is(ErrOutsideNetwork)) return 2;
  return 1;
}

asio::awaitable<void> Socks5Session::Run() {
  deadline_.Arm(kNegotiateLimit, [this] { CloseClient(); });
  auto dst = co_await Negotiate();
  if (!dst) {
    deadline_.Disarm();
    CloseClient();
    co_return;
  }
  auto [dial_ctx, cancel] = base::WithTimeout(serving_, kDialLimit);
  proxyio::DialOutcome out = co_await dials_->Dial(dial_ctx, dst->host, dst->port);
  cancel();
  deadline_.Arm(kReplyLimit, [this] { CloseClient(); });
  if (out.err) {
    (void)co_await WriteReply(DialFailureCode(out.err), base::AddrPort());
    deadline_.Disarm();
    CloseClient();
    co_return;
  }
  proxyio::Stream up(sock_.get_executor(), out.conn);
  if (co_await WriteReply(0, out.conn->LocalAddr())) {
    deadline_.Disarm();
    up.Close();
    CloseClient();
    co_return;
  }
  deadline_.Disarm();
  co_await proxyio::Pipe(sock_, up);
  CloseClient();
}

asio::awaitable<base::Error> Socks5Session::ReadExact(std::uint8_t* out, std::size_t n) {
  boost::system::error_code ec;
  co_await asio::async_read(sock_, asio::buffer(out, n),
                            asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return base::Error::New(ec == asio::error::eof ? "EOF" : ec.message());
  co_return base::Error();
}

asio::awaitable<base::Error> Socks5Session::Send(std::uint8_t first, std::uint8_t second) {
  std::array<std::uint8_t, 2> b{first, second};
  boost::system::error_code ec;
  co_await asio::async_write(sock_, asio::buffer(b), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return base::Error::New(ec.message());
  co_return base::Error();
}

asio::awaitable<base::Result<Destination>> Socks5Session::Negotiate() {
  std::array<std::uint8_t, 256> b{};
  if (auto err = co_await ReadExact(b.data(), 2)) co_return err;
  if (b[0] != 5) co_return base::Errorf("socks: unsupported version %d", int{b[0]});
  const std::size_t nmethods = b[1];
  if (auto err = co_await ReadExact(b.data(), nmethods)) co_return err;
  const std::uint8_t want = auth_ ? kMethodUserPass : kMethodNone;
  bool offered = false;
  for (std::size_t i = 0; i < nmethods; ++i) offered |= b[i] == want;
  if (!offered) {
    (void)co_await Send(5, kNoAcceptable);
    co_return base::Error::New("socks: no acceptable auth method");
  }
  if (auto err = co_await Send(5, want)) co_return err;
  if (auth_) {
    if (auto err = co_await AuthenticateUserPass()) co_return err;
  }

  if (auto err = co_await ReadExact(b.data(), 4)) co_return err;
  if (b[0] != 5) co_return base::Error::New("socks: bad request version");
  if (b[1] != 1) {
    (void)co_await WriteReply(7, base::AddrPort());
    co_return base::Error::New("socks: unsupported command");
  }
  Destination dst;
  switch (b[3]) {
    case 1: {
      if (auto err = co_await ReadExact(b.data(), 4)) co_return err;
      dst.host = base::Addr::From4(std::array<std::uint8_t, 4>{b[0], b[1], b[2], b[3]}).String();
      break;
    }
    case 3: {
      if (auto err = co_await ReadExact(b.data(), 1)) co_return err;
      const std::size_t len = b[0];
      if (auto err = co_await ReadExact(b.data(), len)) co_return err;
      dst.host.assign(reinterpret_cast<const char*>(b.data()), len);
      break;
    }
    case 4: {
      if (auto err = co_await ReadExact(b.data(), 16)) co_return err;
      std::array<std::uint8_t, 16> a16;
      std::copy(b.begin(), b.begin() + 16, a16.begin());
      dst.host = base::Addr::From16(a16).String();
      break;
    }
    default:
      (void)co_await WriteReply(8, base::AddrPort());
      co_return base::Error::New("socks: unsupported address type");
  }
  if (auto err = co_await ReadExact(b.data(), 2)) co_return err;
  dst.port = static_cast<std::uint16_t>(b[0] << 8 | b[1]);
  if (dst.port == 0 || dst.host.empty()) {
    (void)co_await WriteReply(8, base::AddrPort());
    co_return base::Error::New("socks: bad destination");
  }
  co_return dst;
}

asio::awaitable<base::Error> Socks5Session::AuthenticateUserPass() {
  std::array<std::uint8_t, 255> user{}, pass{};
  std::array<std::uint8_t, 2> hdr{};
  if (auto err = co_await ReadExact(hdr.data(), 2)) co_return err;
  if (hdr[0] != 1) co_return base::Errorf("socks: unsupported auth version %d", int{hdr[0]});
  const std::size_t ulen = hdr[1];
  if (auto err = co_await ReadExact(user.data(), ulen)) co_return err;
  std::uint8_t plen = 0;
  if (auto err = co_await ReadExact(&plen, 1)) co_return err;
  if (auto err = co_await ReadExact(pass.data(), plen)) co_return err;
  const bool ok = auth_->matches(std::string_view(reinterpret_cast<const char*>(user.data()), ulen),
                                 std::string_view(reinterpret_cast<const char*>(pass.data()), plen));
  if (ok) co_return co_await Send(1, 0);
  (void)co_await Send(1, 1);
  co_return base::Error::New("socks: authentication failed");
}

asio::awaitable<base::Error> Socks5Session::WriteReply(std::uint8_t rep, base::AddrPort bound) {
  std::vector<std::uint8_t> r{5, rep, 0};
  base::Addr a = bound.Addr();
  if (a.IsValid() && a.Is4In6()) a = a.Unmap();
  if (a.IsValid() && a.Is6()) {
    r.push_back(4);
    const auto b = a.As16();
    r.insert(r.end(), b.begin(), b.end());
  } else {
    r.push_back(1);
    if (a.IsValid()) {
      const auto b = a.As4();
      r.insert(r.end(), b.begin(), b.end());
    } else {
      r.resize(r.size() + 4, 0);
    }
  }
  const std::uint16_t port = a.IsValid() ? bound.Port() : 0;
  r.push_back(static_cast<std::uint8_t>(port >> 8));
  r.push_back(static_cast<std::uint8_t>(port));
  boost::system::error_code ec;
  co_await asio::async_write(sock_, asio::buffer(r), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return base::Error::New(ec.message());
  co_return base::Error();
}

class SOCKS5ProxyImpl final : public SOCKS5Proxy {
 public:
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

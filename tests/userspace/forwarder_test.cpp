// The forwarder: a peer stack sends connections and flows for outside addresses to a device
// stack, whose forwarder dials them through a test dialer (to echo servers on the host's
// loopback, or to scripted failures).

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <map>

#include "helpers.h"
#include "userspace/hostnet.h"
#include "userspace/stack.h"

namespace corvane::userspace {
namespace {

using namespace testing;

// Echo servers on the host's loopback: TCP echoes until the end of stream and then ends its
// side; UDP answers each datagram.
class HostEcho {
 public:
  // Both sockets are bound before the threads start, so TCPAddr and UDPAddr give usable ports once
  // the constructor returns. A TCP connection that comes in before the first accept waits in the
  // listen backlog.
  HostEcho() {
    tcp_ = Bind(SOCK_STREAM);
    listen(tcp_, 64);
    udp_ = Bind(SOCK_DGRAM);
    tcp_thread_ = std::thread([this] {
      for (;;) {
        const int c = accept(tcp_, nullptr, nullptr);
        // The destructor's shutdown makes accept fail, which ends this thread.
        if (c < 0) return;
        std::lock_guard<std::mutex> lk(mu_);
        // A thread per connection lets several relays echo at the same time. The handles are kept
        // so that the destructor can join them.
        conns_.emplace_back([c] {
          char buf[65536];
          for (;;) {
            const ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            // MSG_NOSIGNAL turns a write to a closed connection into an error; a SIGPIPE would end
            // the whole test process.
            if (send(c, buf, n, MSG_NOSIGNAL) != n) break;
          }
          shutdown(c, SHUT_WR);
          close(c);
        });
      }
    });
    udp_thread_ = std::thread([this] {
      char buf[65536];
      for (;;) {
        sockaddr_storage from;
        socklen_t fl = sizeof from;
        const ssize_t n =
            recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        // After a shutdown recvfrom can return 0, which looks just like an empty datagram. The
        // stop_ flag tells the two apart, so empty datagrams are still echoed.
        if (n < 0 || stop_.load()) return;
        sendto(udp_, buf, n, 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  // The order matters. stop_ is set before the shutdown that wakes the UDP thread, so that thread
  // sees it. The accept thread is joined before conns_ is walked, so nothing can add to the list
  // and no lock is needed. Connection threads end when their client side ends or fails, so the
  // joins wait for that. The listening and UDP descriptors are closed last, when no thread uses
  // them.
  ~HostEcho() {
    stop_.store(true);
    shutdown(tcp_, SHUT_RDWR);
    shutdown(udp_, SHUT_RDWR);
    tcp_thread_.join();
    udp_thread_.join();
    for (auto& t : conns_) t.join();
    close(tcp_);
    close(udp_);
  }
  std::string TCPAddr() const { return Name(tcp_); }
  std::string UDPAddr() const { return Name(udp_); }

 private:
  // The port stays zero, so the kernel picks a free one and parallel test runs don't collide. Name
  // reads the chosen port back.
  static int Bind(int type) {
    const int fd = socket(AF_INET, type, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    return fd;
  }
  static std::string Name(int fd) {
    sockaddr_storage ss;
    socklen_t sl = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl);
    return base::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), sl).String();
  }
  int tcp_, udp_;
  std::atomic<bool> stop_{false};
  std::thread tcp_thread_, udp_thread_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
};

// A connection that carries nothing: reads wait for their deadline or Close.
class IdleConn final : public Conn {
 public:
  // Each pass checks Close first, then the deadline, then waits again, all under the lock. A
  // wake-up without cause, or one for a changed deadline, therefore just leads to another check.
  // No pass returns data.
  base::Result<std::size_t> Read(std::span<std::uint8_t>) override {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (closed_) return ErrClosed;
      if (rdl_ != base::MonoTime{} && base::RealClock().Now() >= rdl_) return ErrTimeout;
      if (rdl_ == base::MonoTime{}) {
        cv_.wait(lk);
      } else {
        cv_.wait_until(lk, rdl_);
      }
    }
  }
  // Claims the whole buffer as sent, so a sender sees a working connection that never answers.
  base::Result<std::size_t> Write(std::span<const std::uint8_t> b) override { return b.size(); }
  base::Error Close() override {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  base::Error CloseWrite() override { return base::Error::FromErrno(EOPNOTSUPP); }
  base::AddrPort LocalAddr() const override { return {}; }
  base::AddrPort RemoteAddr() const override { return {}; }
  // The notify makes a Read that is already blocked take up the new deadline, even if it was
  // waiting without one.
  void SetReadDeadline(base::MonoTime t) override {
    std::lock_guard<std::mutex> lk(mu_);
    rdl_ = t;
    cv_.notify_all();
  }
  void SetWriteDeadline(base::MonoTime) override {}

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  // The zero time means no deadline.
  base::MonoTime rdl_{};
};

// The device (100.64.0.1, fd48:e067:47b4::1) forwards; the peer (100.64.0.2,
// fd48:e067:47b4::2) reaches outside addresses through it. Host dials are recorded and go to
// the echo servers unless the test scripts them.
class Forward : public ::testing::Test {
 protected:
  void SetUp() override {
    device_ = *NewStack({A("100.64.0.1"), A("fd48:e067:47b4::1")}, 1420);
    peer_ = *NewStack({A("100.64.0.2"), A("fd48:e067:47b4::2")}, 1420);
    auto f = device_->EnableForwarding(
        TestRuntime(),
        [this](const base::Context& ctx, std::string_view net, std::string_view addr) {
          {
            std::lock_guard<std::mutex> lk(mu_);
            // Recorded before the script or the host dial runs, so failed dials count too. The
            // lock lets the test thread call Dials meanwhile.
            dials_.emplace_back(std::string(net), std::string(addr));
          }
          // script_ is read without the lock, so a test has to set it before it sends any traffic.
          if (script_) return script_(ctx, net, addr);
          // The requested address is only recorded; the connection really goes to the echo server
          // of the same protocol. Tests therefore check the destination through Dials and the data
          // through the echo.
          return DialHost(ctx, net, net == "tcp" ? echo_.TCPAddr() : echo_.UDPAddr(), 5s);
        });
    ASSERT_TRUE(f.ok());
    fwd_ = *f;
    fwd_->SetForwarding(true);
    wire_ = std::make_unique<Wire>(device_, peer_);
  }
  // Destroying the wire closes both stacks and joins the pump threads. It is done here because
  // mu_, dials_ and script_, which the dialer uses, are declared after wire_ and would otherwise
  // be destroyed before it.
  void TearDown() override { wire_.reset(); }

  std::vector<std::pair<std::string, std::string>> Dials() {
    std::lock_guard<std::mutex> lk(mu_);
    return dials_;
  }

  // Declared first and so destroyed last: its destructor waits for the echo connections to end,
  // which needs the stacks and the forwarder to have let go of them.
  HostEcho echo_;
  std::shared_ptr<Stack> device_, peer_;
  std::shared_ptr<Forwarder> fwd_;
  std::unique_ptr<Wire> wire_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> dials_;
  HostDialer script_;
};

TEST_F(Forward, TargetRules) {
  const std::pair<const char*, const char*> cases[] = {
      {"198.18.0.7:80", "198.18.0.7:80"},
      {"[2001:db8::1]:443", "[2001:db8::1]:443"},
      {"[::ffff:198.18.0.7]:80", "198.18.0.7:80"},
      {"100.63.255.255:80", "100.63.255.255:80"},
      {"[fd48:e067:47b5::1]:80", "[fd48:e067:47b5::1]:80"},
      {"127.0.0.1:80", nullptr},
      {"[::1]:80", nullptr},
      {"169.254.1.1:80", nullptr},
      {"[fe80::1]:80", nullptr},
      {"224.0.0.1:53", nullptr},
      {"239.1.2.3:53", nullptr},
      {"[ff02::1]:53", nullptr},
      {"[ff0e::1]:53", nullptr},
      {"0.0.0.0:80", nullptr},
      {"[::]:80", nullptr},
      {"100.64.0.9:80", nullptr},
      {"100.127.255.255:80", nullptr},
      {"[fd48:e067:47b4::9]:80", nullptr},  // the IPv6 overlay range, like the IPv4 one
      {"[fd48:e067:47b4:ffff::1]:80", nullptr},
      {"100.64.0.1:80", nullptr},  // the device's own addresses
      {"[fd48:e067:47b4::1]:80", nullptr},
  };
  for (const auto& [dst, want] : cases) {
    const auto got = fwd_->target(AP(dst));
    if (want == nullptr) {
      // The message, and with it the dereference of got, is evaluated only when the expectation
      // fails, which is when got holds a value.
      EXPECT_FALSE(got.has_value()) << dst << " -> " << *got;
    } else {
      EXPECT_EQ(got, std::optional<std::string>(want)) << dst;
    }
  }
  // The translator runs first: a translated overlay address reaches its real address, and a
  // translation to a refused address is refused.
  fwd_->SetAddressTranslator([](base::Addr a) -> std::optional<base::Addr> {
    if (a == A("100.64.5.5")) return A("198.18.0.9");
    if (a == A("198.18.0.10")) return A("127.0.0.1");
    // Returning nullopt leaves the address as it was, so the usual rules then decide on it.
    return std::nullopt;
  });
  EXPECT_EQ(fwd_->target(AP("100.64.5.5:80")), std::optional<std::string>("198.18.0.9:80"));
  EXPECT_EQ(fwd_->target(AP("198.18.0.10:80")), std::nullopt);
  EXPECT_EQ(fwd_->target(AP("100.64.5.6:80")), std::nullopt);
  fwd_->SetAddressTranslator(nullptr);
  EXPECT_EQ(fwd_->target(AP("100.64.5.5:80")), std::nullopt);
}

// Byte i is i * 7 + 3 modulo 256: 3, 10, 17 and so on, with 255 at index 36 and 6 at index 37. As
// 7 is odd, the 256 values all occur before the pattern repeats, so lost, doubled or swapped
// stretches show up in a comparison unless they line up with a multiple of 256.
Bytes Pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return b;
}

TEST_F(Forward, TCPIsDialledAndRelayedBothWays) {
  for (const char* dst : {"198.18.0.7:80", "[2001:db8::7]:443"}) {
    const base::AddrPort to = AP(dst);
    auto c = peer_->DialContext(base::Context::Background(), "tcp", to.Addr(), to.Port());
    ASSERT_TRUE(c.ok()) << c.error().Message();
    EXPECT_EQ((*c)->RemoteAddr(), to);
    const Bytes data = Pattern(1'500'000);
    // The echo is read on another thread while the data is still being written. Writing all
    // 1,500,000 bytes first could fill the buffers in both directions and leave each side waiting
    // for the other.
    auto echoed = std::async(std::launch::async, [c = *c] {
      Bytes out, buf(65536);
      for (;;) {
        auto n = c->Read(buf);
        // Any error ends the loop, the end of the stream included. A connection that breaks early
        // thus shows up as missing bytes in the comparison below.
        if (!n) return out;
        out.insert(out.end(), buf.begin(), buf.begin() + *n);
      }
    });
    ASSERT_TRUE((*c)->Write(data).ok());
    ASSERT_FALSE((*c)->CloseWrite());  // the half-close reaches the host side
    // The echo server ends its side only after it has seen the end of the stream, so get returns
    // in the normal case only if the half-close crossed the relay and the end came back.
    EXPECT_EQ(echoed.get(), data);
    (void)(*c)->Close();
    EXPECT_EQ(Dials().back(), std::make_pair(std::string("tcp"), std::string(dst)));
  }
}

TEST_F(Forward, UDPFlowRepliesFromTheDestination) {
  for (const char* dst : {"198.18.0.7:53", "[2001:db8::7]:53"}) {
    const base::AddrPort to = AP(dst);
    // A connected socket on the peer takes only datagrams from its remote address: the
    // reply must come from the flow's destination.
    auto c = peer_->DialContext(base::Context::Background(), "udp", to.Addr(), to.Port());
    ASSERT_TRUE(c.ok()) << c.error().Message();
    Bytes buf(2000);
    for (int i = 0; i < 3; ++i) {
      // The lengths 100, 101 and 102 differ, so a late or repeated reply to an earlier datagram
      // can't pass for the current one.
      const Bytes q = Pattern(100 + i);
      ASSERT_TRUE((*c)->Write(q).ok());
      (*c)->SetReadDeadline(In(5s));
      auto n = (*c)->Read(buf);
      ASSERT_TRUE(n.ok()) << n.error().Message();
      EXPECT_EQ(Bytes(buf.begin(), buf.begin() + *n), q);
    }
    EXPECT_EQ(Dials().back(), std::make_pair(std::string("udp"), std::string(dst)));
  }
  EXPECT_EQ(Dials().size(), 2u);  // one dial per flow
}

TEST_F(Forward, SwitchedOffRefusesTCPAndDropsUDP) {
  fwd_->SetForwarding(false);
  auto c = peer_->DialContext(base::Context::Background(), "tcp", A("198.18.0.7"), 80);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().IsErrno(ECONNREFUSED)) << c.error().Message();
  auto u = peer_->DialContext(base::Context::Background(), "udp", A("198.18.0.7"), 53);
  // A UDP dial has no handshake, so it succeeds even with forwarding off. The drop shows only in
  // the read that times out below.
  ASSERT_TRUE(u.ok());
  ASSERT_TRUE((*u)->Write(Bytes{1, 2, 3}).ok());
  Bytes buf(10);
  (*u)->SetReadDeadline(In(200ms));
  EXPECT_TRUE((*u)->Read(buf).error().Is(ErrTimeout));
  EXPECT_TRUE(Dials().empty());
  EXPECT_EQ(fwd_->ActiveUDPFlows(), 0);
}

TEST_F(Forward, FailedDialIsAResetAndALogLine) {
  auto log = CaptureLog::Install();
  script_ = [](const base::Context&, std::string_view, std::string_view) {
    return base::Result<std::shared_ptr<Conn>>(base::Error::FromErrno(ECONNREFUSED));
  };
  auto c = peer_->DialContext(base::Context::Background(), "tcp", A("198.18.0.7"), 81);
  // Restored before the first assertion, since a failed ASSERT returns at once and would leave the
  // capturing handler installed for later tests. The record therefore has to be written before the
  // peer sees the reset.
  log->Restore();
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().IsErrno(ECONNREFUSED)) << c.error().Message();
  auto lines = log->Records("userspace.forwarder.dial_failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, base::LogLevel::kDebug);
  EXPECT_EQ(lines[0].Attr("proto"), "tcp");
  EXPECT_EQ(lines[0].Attr("dst"), "198.18.0.7:81");
  EXPECT_EQ(lines[0].Attr("err"), "Connection refused");
}

// A dial that does not finish within the forwarder's time-out (shortened here) is answered
// with a reset once it is given up.
TEST_F(Forward, SlowDialIsGivenUpWithAReset) {
  // The first value limits a dial, the second is how long a UDP flow may stay idle.
  fwd_->SetTimeouts(300ms, 60s);
  script_ = [](const base::Context& ctx, std::string_view, std::string_view) {
    // Blocks until the forwarder ends the context, so this dial finishes only if the time-out
    // really cancels it.
    ctx.Wait();
    return base::Result<std::shared_ptr<Conn>>(ctx.Err());
  };
  const auto start = base::RealClock().Now();
  auto c = peer_->DialContext(base::Context::Background(), "tcp", A("198.18.0.7"), 82);
  const auto took = base::RealClock().Now() - start;
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().IsErrno(ECONNREFUSED)) << c.error().Message();
  // The lower bound shows that the reset waited for the dial to be given up; the upper one is wide
  // to allow for slow machines.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 10s);
}

TEST_F(Forward, TranslatedDestinationIsDialledAtTheRealAddress) {
  fwd_->SetAddressTranslator([](base::Addr a) -> std::optional<base::Addr> {
    if (a == A("100.64.5.5")) return A("198.18.0.9");
    return std::nullopt;
  });
  auto c = peer_->DialContext(base::Context::Background(), "tcp", A("100.64.5.5"), 8443);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // Only the address is translated; port 8443 is kept.
  EXPECT_EQ(Dials().back().second, "198.18.0.9:8443");
  auto refused = peer_->DialContext(base::Context::Background(), "tcp", A("100.64.5.6"), 8443);
  EXPECT_TRUE(refused.error().IsErrno(ECONNREFUSED));
}

TEST_F(Forward, InterceptorTakesTheConnectionInsteadOfADial) {
  // Takes connections to port 22, reads once, answers and closes. The promise is set last, so
  // seen.get() in the test also waits until Handle is done with the connection.
  struct Taker : TCPInterceptor {
    std::promise<std::tuple<base::AddrPort, base::AddrPort, Bytes>> seen;
    bool Intercepts(base::AddrPort dst) override { return dst.Port() == 22; }
    void Handle(const base::Context&, std::shared_ptr<Conn> conn, base::AddrPort src,
                base::AddrPort dst) override {
      Bytes buf(5);
      auto n = conn->Read(buf);
      buf.resize(n.ok() ? *n : 0);
      (void)conn->Write(Bytes{'h', 'e', 'l', 'l', 'o'});
      (void)conn->Close();
      seen.set_value({src, dst, buf});
    }
  };
  auto taker = std::make_shared<Taker>();
  auto seen = taker->seen.get_future();
  fwd_->SetInterceptor(taker);
  fwd_->SetAddressTranslator([](base::Addr a) -> std::optional<base::Addr> {
    if (a == A("100.64.7.7")) return A("198.18.7.7");
    return std::nullopt;
  });
  auto c = peer_->DialContext(base::Context::Background(), "tcp", A("100.64.7.7"), 22);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  ASSERT_TRUE((*c)->Write(Bytes{'s', 's', 'h'}).ok());
  Bytes buf(10);
  (*c)->SetReadDeadline(In(5s));
  auto n = (*c)->Read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + *n), (Bytes{'h', 'e', 'l', 'l', 'o'}));
  auto [src, dst, got] = seen.get();
  // The interceptor is given the peer's own address and port as the source, and the translated
  // address as the destination.
  EXPECT_EQ(src, (*c)->LocalAddr());
  EXPECT_EQ(dst, AP("198.18.7.7:22"));
  EXPECT_EQ(got, (Bytes{'s', 's', 'h'}));
  EXPECT_TRUE(Dials().empty());
  // Other ports are dialled as usual.
  auto other = peer_->DialContext(base::Context::Background(), "tcp", A("198.18.0.7"), 80);
  EXPECT_TRUE(other.ok());
  EXPECT_EQ(Dials().size(), 1u);
}

TEST_F(Forward, UDPFlowEndsWhenIdle) {
  fwd_->SetTimeouts(15s, 300ms);
  auto c = peer_->DialContext(base::Context::Background(), "udp", A("198.18.0.7"), 53);
  ASSERT_TRUE(c.ok());
  Bytes buf(100);
  ASSERT_TRUE((*c)->Write(Bytes{1}).ok());
  (*c)->SetReadDeadline(In(5s));
  ASSERT_TRUE((*c)->Read(buf).ok());
  EXPECT_EQ(fwd_->ActiveUDPFlows(), 1);
  // No datagram is sent meanwhile, so the flow should end after about 300ms; the 5s only bound the
  // wait.
  EXPECT_TRUE(WaitFor([&] { return fwd_->ActiveUDPFlows() == 0; }, 5s));
  // The next datagram starts a new flow.
  ASSERT_TRUE((*c)->Write(Bytes{2}).ok());
  ASSERT_TRUE((*c)->Read(buf).ok());
  EXPECT_EQ(Dials().size(), 2u);
}

// The flow ends when the host side stays quiet, however often the peer sends: the peer's
// steady datagrams see the flow end and the next one start (one dial each).
TEST_F(Forward, UDPFlowEndsWhenTheHostSideIsQuiet) {
  fwd_->SetTimeouts(15s, 300ms);
  script_ = [](const base::Context&, std::string_view, std::string_view) {
    // The dial succeeds, but the host side never sends anything, so only the peer causes traffic
    // on this flow.
    return base::Result<std::shared_ptr<Conn>>(std::make_shared<IdleConn>());
  };
  auto c = peer_->DialContext(base::Context::Background(), "udp", A("198.18.0.7"), 53);
  ASSERT_TRUE(c.ok());
  const auto start = base::RealClock().Now();
  // A datagram goes out about every 50ms, well within the 300ms idle time. If the peer's datagrams
  // kept the flow alive, it would never end and the loop would run to its 20s limit with a single
  // dial.
  while (Dials().size() < 2 && base::RealClock().Now() - start < 20s) {
    ASSERT_TRUE((*c)->Write(Bytes{1}).ok());
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GE(Dials().size(), 2u);
}

// Hand-made SYNs written into the device stack, and what it answers.
class Syn : public ::testing::Test {
 protected:
  // No second stack and no Wire here: the tests write packets into device_ and read its answers
  // themselves, so they see the raw flags and numbers. The dialer never connects.
  void SetUp() override {
    device_ = *NewStack({A("100.64.0.1"), A("fd48:e067:47b4::1")}, 1420);
    auto f = device_->EnableForwarding(
        TestRuntime(), [this](const base::Context& ctx, std::string_view, std::string_view addr) {
          dials_.fetch_add(1);
          // Written without a lock and after dials_ is raised, so seeing the count change is not
          // enough to read it. The test reads it once the reset has arrived, which follows the
          // dialer's return.
          last_dial_ = std::string(addr);
          // With hold_ set, the dial stays in progress until the forwarder gives it up.
          if (hold_) ctx.Wait();
          return base::Result<std::shared_ptr<Conn>>(base::Error::FromErrno(ECONNREFUSED));
        });
    fwd_ = *f;
    fwd_->SetForwarding(true);
  }

  // Builds a whole IP packet around a bare 20-byte TCP header: 0x50 is a header of five 32-bit
  // words without options, 0x02 the SYN flag and 0xffff the window. The checksum bytes 16 and 17
  // stay zero while the sum is taken and are filled in afterwards.
  static Bytes TCPSyn(base::AddrPort src, base::AddrPort dst, std::uint32_t seq) {
    Bytes t{static_cast<std::uint8_t>(src.Port() >> 8),
            static_cast<std::uint8_t>(src.Port()),
            static_cast<std::uint8_t>(dst.Port() >> 8),
            static_cast<std::uint8_t>(dst.Port()),
            static_cast<std::uint8_t>(seq >> 24),
            static_cast<std::uint8_t>(seq >> 16),
            static_cast<std::uint8_t>(seq >> 8),
            static_cast<std::uint8_t>(seq),
            0,
            0,
            0,
            0,
            0x50,
            0x02,
            0xff,
            0xff,
            0,
            0,
            0,
            0};
    // The pseudo-header goes into the checksum but is never sent. Both forms hold the addresses,
    // the TCP length of 20 and protocol 6; IPv6 uses a 32-bit length, IPv4 a 16-bit one, and the
    // order differs.
    Bytes pseudo;
    const bool v6 = src.Addr().Is6();
    if (v6) {
      const auto s = src.Addr().As16(), d = dst.Addr().As16();
      pseudo.insert(pseudo.end(), s.begin(), s.end());
      pseudo.insert(pseudo.end(), d.begin(), d.end());
      pseudo.insert(pseudo.end(), {0, 0, 0, 20, 0, 0, 0, 6});
    } else {
      const auto s = src.Addr().As4(), d = dst.Addr().As4();
      pseudo.insert(pseudo.end(), s.begin(), s.end());
      pseudo.insert(pseudo.end(), d.begin(), d.end());
      pseudo.insert(pseudo.end(), {0, 6, 0, 20});
    }
    pseudo.insert(pseudo.end(), t.begin(), t.end());
    const std::uint16_t sum = InetChecksum(pseudo);
    t[16] = static_cast<std::uint8_t>(sum >> 8);
    t[17] = static_cast<std::uint8_t>(sum);
    if (!v6) return IPv4(src.Addr(), dst.Addr(), 6, t);
    // The IPv6 header is a fixed 40 bytes without a checksum of its own: payload length 20, next
    // header 6 (TCP), hop limit 64, then the source at byte 8 and the destination at byte 24.
    Bytes p(40);
    p[0] = 0x60;
    p[5] = 20;
    p[6] = 6;
    p[7] = 64;
    const auto s = src.Addr().As16(), d = dst.Addr().As16();
    std::copy(s.begin(), s.end(), p.begin() + 8);
    std::copy(d.begin(), d.end(), p.begin() + 24);
    p.insert(p.end(), t.begin(), t.end());
    return p;
  }

  // The device's answer: the TCP flags and acknowledgement number of the next packet it
  // sends, nullopt when none comes within the time.
  std::optional<std::pair<std::uint8_t, std::uint32_t>> Answer(base::Duration within) {
    // ReadPacket blocks without a time limit, so it runs on another thread and the wait is put on
    // the future.
    auto got = std::async(std::launch::async, [this] { return ReadPacket(*device_); });
    // Closing the stack is the only way to release the reader here, and get then waits for it. The
    // device is unusable afterwards, so a call that expects no answer has to be the last use of
    // device_ in a test.
    if (got.wait_for(within) != std::future_status::ready) {
      (void)device_->Close();  // ends the Read
      got.get();
      return std::nullopt;
    }
    Bytes p = got.get();
    // IPv4 gives its header length in 32-bit words in the low half of the first byte: 0x45 means 5
    // * 4 = 20. The TCP fields are found from there: the acknowledgement number at bytes 8 to 11,
    // the flags at byte 13.
    const std::size_t h = (p[0] >> 4) == 6 ? 40 : (p[0] & 0x0f) * 4;
    if (p.size() < h + 20) return std::nullopt;
    const std::uint32_t ack = std::uint32_t{p[h + 8]} << 24 | std::uint32_t{p[h + 9]} << 16 |
                              std::uint32_t{p[h + 10]} << 8 | p[h + 11];
    return std::make_pair(p[h + 13], ack);
  }

  std::shared_ptr<Stack> device_;
  std::shared_ptr<Forwarder> fwd_;
  std::atomic<int> dials_{0};
  std::string last_dial_;
  std::atomic<bool> hold_{false};
};

// RST (0x04) together with ACK (0x10).
constexpr std::uint8_t kRstAck = 0x14;

TEST_F(Syn, RefusedDestinationsGetAReset) {
  const char* const refused[] = {
      "127.0.0.1:80",    "[::1]:80",
      "169.254.1.1:80",  "[fe80::1]:80",
      "0.0.0.0:80",      "[::]:80",
      "100.64.0.9:80",   "[fd48:e067:47b4::9]:80",
      "100.64.0.1:4444", "[fd48:e067:47b4::1]:4444",
  };
  std::uint32_t seq = 1000;
  for (const char* dst : refused) {
    const base::AddrPort to = AP(dst);
    const base::AddrPort from =
        to.Addr().Is6() ? AP("[fd48:e067:47b4::2]:40000") : AP("100.64.0.2:40000");
    WritePacket(*device_, TCPSyn(from, to, seq));
    auto answer = Answer(5s);
    ASSERT_TRUE(answer.has_value()) << dst;
    EXPECT_EQ(answer->first, kRstAck) << dst;
    // A SYN takes up one sequence number, so a reset for sequence 1000 acknowledges 1001.
    EXPECT_EQ(answer->second, seq + 1) << dst;
    // A new sequence number for each destination keeps an answer to an earlier SYN from matching
    // the current one.
    seq += 1000;
  }
  EXPECT_EQ(dials_.load(), 0);
}

// RFC 1122 asks for SYNs to broadcast and multicast addresses to be dropped without an
// answer (a reset would carry such an address as its source).
TEST_F(Syn, MulticastAndBroadcastAreDroppedSilently) {
  for (const char* dst : {"224.0.0.1:80", "255.255.255.255:80", "[ff02::1]:80"}) {
    const base::AddrPort to = AP(dst);
    const base::AddrPort from =
        to.Addr().Is6() ? AP("[fd48:e067:47b4::2]:40000") : AP("100.64.0.2:40000");
    WritePacket(*device_, TCPSyn(from, to, 7));
  }
  // One wait covers all three SYNs, since an answer to any of them would be read here.
  EXPECT_FALSE(Answer(300ms).has_value());
  EXPECT_EQ(dials_.load(), 0);
}

TEST_F(Syn, RepeatedSynOfAnAttemptInProgressIsIgnored) {
  hold_ = true;
  fwd_->SetTimeouts(500ms, 60s);
  const Bytes syn = TCPSyn(AP("100.64.0.2:40001"), AP("198.18.0.7:80"), 5000);
  WritePacket(*device_, syn);
  // The repeats must arrive while the first dial is running, so wait until the dialer has been
  // entered.
  ASSERT_TRUE(WaitFor([&] { return dials_.load() == 1; }));
  WritePacket(*device_, syn);
  WritePacket(*device_, syn);
  auto answer = Answer(5s);  // the reset once the dial is given up
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->first, kRstAck);
  EXPECT_EQ(answer->second, 5001u);
  // Had a repeated SYN started an attempt of its own, the dialer would have counted it.
  EXPECT_EQ(dials_.load(), 1);
  EXPECT_EQ(last_dial_, "198.18.0.7:80");
}

TEST_F(Syn, BadChecksumIsDropped) {
  Bytes syn = TCPSyn(AP("100.64.0.2:40002"), AP("198.18.0.7:80"), 1);
  // Byte 16 of the TCP header, behind the 20-byte IPv4 header, is the high half of the TCP
  // checksum. The IPv4 checksum covers only its own header and stays correct, so the packet is
  // wrong at the TCP level alone.
  syn[20 + 16] ^= 0xff;
  WritePacket(*device_, syn);
  EXPECT_FALSE(Answer(300ms).has_value());
  EXPECT_EQ(dials_.load(), 0);
}

}  // namespace
}  // namespace corvane::userspace

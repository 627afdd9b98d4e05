// The wrapper and the sink bind on real UDP sockets, each test in a network namespace of its
// own (when the process may make one; otherwise in the current namespace, and the firewall
// test is skipped): port fallback, STUN over the WireGuard socket, relayed datagrams, and
// sends refused by the firewall.

#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "doubles/fake_bind.h"
#include "doubles/fake_tun.h"
#include "doubles/spawn.h"
#include "doubles/stun_server.h"
#include "doubles/wait.h"
#include "wireguard/conn/std_bind.h"
#include "wireguard/wire/device.h"
#include "wireguard/wire/helpers.h"

namespace corvane::wireguard::wire {
namespace {

using namespace std::chrono_literals;
using corvane::testing::FakeTun;
using corvane::testing::Ipv4Udp;
using testing::Bytes;
using testing::ScopedCaptureLog;

// Runs body on a thread that entered a new network namespace with loopback up. Returns false
// when no namespace could be made (body then did not run).
bool InNewNetns(const std::function<void()>& body) {
  bool made = false;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) return;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 &&
                    (ifr.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
    if (fd >= 0) ::close(fd);
    if (!up) return;
    made = true;
    body();
  });
  t.join();
  return made;
}

// In a namespace of its own when possible, else here.
void Isolated(const std::function<void()>& body) {
  if (!InNewNetns(body)) body();
}

// Runs a program to its end; its exit status, or -1.
int RunProgram(std::vector<std::string> argv) {
  return corvane::testing::Process::Run(std::move(argv));
}

// A UDP socket on port of family, kept until destruction.
struct HeldPort {
  int fd = -1;
  HeldPort(int family, std::uint16_t port) {
    fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
      sin->sin_family = AF_INET;
      sin->sin_port = htons(port);
      len = sizeof *sin;
    } else {
      const int one = 1;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
      sin6->sin6_family = AF_INET6;
      sin6->sin6_port = htons(port);
      len = sizeof *sin6;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~HeldPort() {
    if (fd >= 0) ::close(fd);
  }
  std::uint16_t Port() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    return base::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len).Port();
  }
};

// The first transport-data message (type 4) with content tap sent since its last Cut.
Bytes WaitTransport(corvane::testing::FakeBind& tap) {
  Bytes found;
  corvane::testing::WaitFor(
      [&] {
        for (const auto& d : tap.Sent())
          if (d.data.size() > 32 && d.data[0] == 4) {
            found = d.data;
            return true;
          }
        return false;
      },
      5s);
  return found;
}

// One wrapper device on a fake TUN and a real bind, reached at 127.0.0.1:port.
struct Node {
  std::shared_ptr<FakeTun> tun = std::make_shared<FakeTun>();
  PrivateKey key = keys::GenerateKey().value();
  PublicKey pub = key.Public().value();
  std::unique_ptr<Device> dev;
  std::string endpoint;

  explicit Node(std::shared_ptr<conn::Bind> bind) {
    DeviceOptions opts;
    opts.device.workers = 2;
    auto made = Device::NewDevice(tun, 0, std::move(bind), key, opts);
    EXPECT_TRUE(made.ok()) << made.error().Message();
    if (!made) return;
    dev = std::move(*made);
    endpoint = "127.0.0.1:" + std::to_string(dev->ListenPort().value());
  }
};

// Two nodes that know each other: a is 10.0.0.1, b is 10.0.0.2. Only a knows where b is (b
// learns a's endpoint from the handshake): two initiations crossing each other would leave
// both sides as responders until the 5-second retry.
void Connect(Node& a, Node& b) {
  ASSERT_FALSE(b.dev->AddPeer(a.pub, "", std::vector<std::string>{"10.0.0.1/32"}));
  ASSERT_FALSE(a.dev->AddPeer(b.pub, b.endpoint, std::vector<std::string>{"10.0.0.2/32"}));
}

void ExpectTunnelWorks(Node& a, Node& b, std::string_view tag) {
  const Bytes ab = Ipv4Udp("10.0.0.1", "10.0.0.2", std::string("a to b ") + std::string(tag));
  a.tun->Inject(ab);
  EXPECT_EQ(b.tun->Next(), ab) << tag;
  const Bytes ba = Ipv4Udp("10.0.0.2", "10.0.0.1", std::string("b to a ") + std::string(tag));
  b.tun->Inject(ba);
  EXPECT_EQ(a.tun->Next(), ba) << tag;
}

// An RFC 5389 binding request with a random transaction id.
Bytes BindingRequest() {
  Bytes m(20);
  m[1] = 0x01;
  m[4] = 0x21, m[5] = 0x12, m[6] = 0xA4, m[7] = 0x42;
  ::getentropy(m.data() + 8, 12);
  return m;
}

// The XOR-MAPPED-ADDRESS of a binding response, or the invalid AddrPort.
base::AddrPort XorMapped(const Bytes& m) {
  std::size_t at = 20;
  while (at + 4 <= m.size()) {
    const int type = m[at] << 8 | m[at + 1];
    const std::size_t len = static_cast<std::size_t>(m[at + 2] << 8 | m[at + 3]);
    const std::uint8_t* v = m.data() + at + 4;
    if (at + 4 + len > m.size()) break;
    if (type == 0x0020 && len >= 8) {
      const auto port = static_cast<std::uint16_t>((v[2] << 8 | v[3]) ^ 0x2112);
      std::uint8_t addr[16];
      const std::size_t n = v[1] == 1 ? 4 : 16;
      for (std::size_t i = 0; i < n; ++i) addr[i] = v[4 + i] ^ m[4 + i];  // cookie, then the id
      return base::AddrPort(base::Addr::FromSlice(std::span<const std::uint8_t>(addr, n)), port);
    }
    at += 4 + ((len + 3) & ~std::size_t{3});
  }
  return {};
}

TEST(WireNetns, TakenListenPortFallsBackOnceAndPortZeroNeverWarns) {
  Isolated([] {
    HeldPort v4(AF_INET, 0);
    ASSERT_GE(v4.fd, 0);
    HeldPort v6(AF_INET6, v4.Port());  // the port is taken in both families
    ASSERT_GE(v6.fd, 0);
    const std::uint16_t taken = v4.Port();

    ScopedCaptureLog log(base::LogLevel::kInfo);
    auto made =
        Device::NewDevice(std::make_shared<FakeTun>(), taken, nullptr, keys::GenerateKey().value());
    ASSERT_TRUE(made.ok()) << made.error().Message();
    const std::uint16_t port = (*made)->ListenPort().value();
    EXPECT_NE(port, taken);
    EXPECT_NE(port, 0);
    auto warned = log->Records("wireguard.listen_port.unavailable");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].Attr("port"), std::to_string(taken));
    EXPECT_EQ(warned[0].Attr("reason"), "address_in_use");
    EXPECT_EQ(warned[0].Attr("fallback"), "kernel_assigned");
    // The bound port really is the device's: another socket cannot have it.
    HeldPort clash(AF_INET, port);
    EXPECT_LT(clash.fd, 0);

    auto any =
        Device::NewDevice(std::make_shared<FakeTun>(), 0, nullptr, keys::GenerateKey().value());
    ASSERT_TRUE(any.ok());
    EXPECT_EQ(log->Records("wireguard.listen_port.unavailable").size(), 1u);
  });
}

TEST(WireNetns, StunOverTheWireGuardSocketWhileTheTunnelRuns) {
  Isolated([] {
    corvane::testing::StunServer stun4("127.0.0.1"), stun6("::1");
    const base::AddrPort server4 = base::MustParseAddrPort(stun4.Addr());
    const base::AddrPort server6 = base::MustParseAddrPort(stun6.Addr());

    auto sink = NewSinkBind(std::make_shared<conn::StdNetBind>());
    Node a(sink), b(std::make_shared<conn::StdNetBind>());
    ASSERT_TRUE(a.dev && b.dev);
    Connect(a, b);
    ExpectTunnelWorks(a, b, "before");
    const std::uint16_t wg_port = a.dev->ListenPort().value();

    for (int i = 0; i < 10; ++i) {
      for (base::AddrPort server : {server4, server6}) {
        const Bytes request = BindingRequest();
        auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
        auto reply = sink->STUNExchange(ctx, request, server);
        ASSERT_TRUE(reply.ok()) << reply.error().Message();
        EXPECT_EQ(Bytes(reply->begin() + 8, reply->begin() + 20),
                  Bytes(request.begin() + 8, request.end()));
        // The server saw the request come from the WireGuard port itself.
        const base::AddrPort mapped = XorMapped(*reply);
        EXPECT_EQ(mapped.Port(), wg_port);
        EXPECT_EQ(mapped.Addr(), server.Addr());
      }
      ExpectTunnelWorks(a, b, std::to_string(i));
    }
  });
}

TEST(WireNetns, InjectedDatagramsAreAuthenticatedLikeReadOnes) {
  Isolated([] {
    // Forwards to a real socket; while cut, sends are kept but go nowhere, so the test holds
    // datagrams the peer never saw.
    auto tap = std::make_shared<corvane::testing::FakeBind>(std::make_shared<conn::StdNetBind>());
    auto sink = NewSinkBind(std::make_shared<conn::StdNetBind>());
    Node a(tap), b(sink);
    ASSERT_TRUE(a.dev && b.dev);
    Connect(a, b);
    ExpectTunnelWorks(a, b, "direct");

    // A's next transport message never reaches B's socket; the test carries it instead, as
    // a relay would.
    tap->Cut(true);
    const Bytes ping = Ipv4Udp("10.0.0.1", "10.0.0.2", "relayed");
    a.tun->Inject(ping);
    const Bytes message = WaitTransport(*tap);
    ASSERT_FALSE(message.empty());
    EXPECT_EQ(b.tun->Next(300ms), Bytes{});

    Bytes tampered = message;
    tampered[tampered.size() - 1] ^= 1;
    ASSERT_FALSE(sink->InjectInbound(tampered, "127.0.0.1:5555"));
    EXPECT_EQ(b.tun->Next(300ms), Bytes{});
    EXPECT_EQ(b.dev->PeerStats().value().at(a.pub.Hex()).endpoint, a.endpoint);

    ASSERT_FALSE(sink->InjectInbound(message, "127.0.0.1:5555"));
    EXPECT_EQ(b.tun->Next(), ping);
    EXPECT_EQ(b.dev->PeerStats().value().at(a.pub.Hex()).endpoint, "127.0.0.1:5555");

    // The same message again is a replay.
    ASSERT_FALSE(sink->InjectInbound(message, "127.0.0.1:5556"));
    EXPECT_EQ(b.tun->Next(300ms), Bytes{});
    EXPECT_EQ(b.dev->PeerStats().value().at(a.pub.Hex()).endpoint, "127.0.0.1:5555");
  });
}

TEST(WireNetns, FirewallRefusalsCountInPeerStats) {
  const bool ran = InNewNetns([] {
    if (RunProgram({"/usr/sbin/nft", "--version"}) != 0) GTEST_SKIP() << "nft is not available";
    auto sink = NewSinkBind(std::make_shared<conn::StdNetBind>());
    Node a(sink), b(std::make_shared<conn::StdNetBind>()), c(std::make_shared<conn::StdNetBind>());
    ASSERT_TRUE(a.dev && b.dev && c.dev);
    Connect(a, b);
    ASSERT_FALSE(a.dev->AddPeer(c.pub, c.endpoint, std::vector<std::string>{"10.0.0.3/32"}));
    ExpectTunnelWorks(a, b, "open");

    const std::string port = b.endpoint.substr(b.endpoint.rfind(':') + 1);
    ASSERT_EQ(RunProgram({"/usr/sbin/nft", "add table inet corvane_wire_test"}), 0);
    ASSERT_EQ(
        RunProgram(
            {"/usr/sbin/nft",
             "add chain inet corvane_wire_test out { type filter hook output priority 0 ; }"}),
        0);
    ASSERT_EQ(RunProgram({"/usr/sbin/nft",
                          "add rule inet corvane_wire_test out udp dport " + port + " drop"}),
              0);

    // An output-hook drop fails the send with EPERM; the device still gets the error.
    for (int i = 0; i < 3; ++i) {
      base::Error err = a.dev->ProbeEndpoint(b.pub, b.endpoint);
      EXPECT_TRUE(err.IsErrno(EPERM)) << err.Message();
    }
    PeerStatsMap stats = a.dev->PeerStats().value();
    // At least the three probes; a timer of the device may add one of its own.
    EXPECT_GE(stats.at(b.pub.Hex()).send_failures, 3u);
    EXPECT_LE(stats.at(b.pub.Hex()).send_failures, 6u);
    EXPECT_EQ(stats.at(c.pub.Hex()).send_failures, 0u);
    EXPECT_FALSE(a.dev->ProbeEndpoint(c.pub, c.endpoint));

    EXPECT_EQ(RunProgram({"/usr/sbin/nft", "delete table inet corvane_wire_test"}), 0);
    ExpectTunnelWorks(a, b, "reopened");
  });
  if (!ran) GTEST_SKIP() << "needs a network namespace of its own (root)";
}

}  // namespace
}  // namespace corvane::wireguard::wire

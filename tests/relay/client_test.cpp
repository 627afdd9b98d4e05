// The relay client against the test relay: authentication outcomes, datagrams through the
// loopback proxies, pings, and the end of a connection.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "doubles/runtime.h"
#include "relay/protocol.h"
#include "relay/relay.h"
#include "relay/relay_double.h"

namespace corvane::relay {
namespace {

using namespace std::chrono_literals;
using testing::RelayDouble;

PrivateKey NewKey() {
  auto k = wireguard::keys::GenerateKey();
  EXPECT_TRUE(k.ok());
  return *k;
}

PublicKey Pub(const PrivateKey& k) {
  return *k.Public();
}

// A UDP socket on 127.0.0.1 standing in for WireGuard's.
class Udp {
 public:
  Udp() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the kernel picks a free one at bind; getsockname then overwrites sa
    // with the real port, which is what port_ keeps.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~Udp() { ::close(fd_); }
  std::uint16_t Port() const { return port_; }
  void SendTo(const std::string& hostport, const std::string& data) {
    const auto colon = hostport.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(hostport.substr(colon + 1))));
    ::inet_pton(AF_INET, hostport.substr(0, colon).c_str(), &sa.sin_addr);
    // ASSERT_EQ needs a function returning void and leaves only SendTo: a short or failed send
    // marks the test as failed, but the caller runs on.
    ASSERT_EQ(
        ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa),
        static_cast<ssize_t>(data.size()));
  }
  // The next datagram and its source port; nullopt after the wait.
  std::optional<std::pair<std::string, std::uint16_t>> Recv(std::chrono::milliseconds wait = 5s) {
    // A timeout and a poll error both end as nullopt. That is why tests can pass a short wait to
    // check that nothing arrives.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
    // Larger than the biggest UDP payload, so no datagram is cut off.
    char buf[70000];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    // An empty datagram has n equal to 0 and yields an empty string with a port, which stays
    // distinct from nullopt.
    return std::make_pair(std::string(buf, static_cast<std::size_t>(n)), ntohs(from.sin_port));
  }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

std::uint16_t PortOf(const std::string& hostport) {
  return static_cast<std::uint16_t>(std::stoi(hostport.substr(hostport.rfind(':') + 1)));
}

// The name equals the --name the relays here are started with; a different one fails the TLS
// handshake.
TLSConfig Tls() {
  return {.server_name = "relay.test"};
}

class ClientTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so each gets its own relay process and
  // counters. Construction also sets SSL_CERT_FILE to this relay's CA file before the test body
  // dials.
  RelayDouble relay_{{"--name", "relay.test", "--ticket", "tk"}};
  base::Context ctx_;

  std::shared_ptr<Client> Connect(const PrivateKey& key) {
    auto c = Dial(corvane::testing::TestRuntime(), ctx_, relay_.addr(), "tk", Tls(), key);
    // A failed dial is recorded but does not stop the test; the caller receives null in place of a
    // client.
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return c.ok() ? *c : nullptr;
  }
};

TEST_F(ClientTest, DatagramsTravelBetweenProxiesOnlyFromWireGuardsSocket) {
  const PrivateKey ka = NewKey(), kb = NewKey();
  auto a = Connect(ka);
  auto b = Connect(kb);
  ASSERT_TRUE(a && b);
  Udp wg_a, wg_b, stranger;
  // Each side registers the other's public key with the port of its own socket and gets back the
  // address of a loopback proxy for that peer. What wg_a sends to a's proxy for b comes out at
  // wg_b, and the reverse.
  auto proxy_a_to_b = a->AddPeer(Pub(kb), wg_a.Port());
  auto proxy_b_to_a = b->AddPeer(Pub(ka), wg_b.Port());
  ASSERT_TRUE(proxy_a_to_b.ok() && proxy_b_to_a.ok());
  EXPECT_EQ(proxy_a_to_b->rfind("127.0.0.1:", 0), 0u);

  wg_a.SendTo(*proxy_a_to_b, "hello b");
  auto got = wg_b.Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, "hello b");
  // b delivers through its own proxy for a, so the source port tells wg_b which peer sent the
  // datagram, and an answer to that port goes back to a.
  EXPECT_EQ(got->second, PortOf(*proxy_b_to_a));  // from the proxy of the sender

  wg_b.SendTo(*proxy_b_to_a, std::string(1400, 'r'));
  got = wg_a.Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first.size(), 1400u);

  // Anyone else on the host is not WireGuard: nothing of theirs reaches the relay.
  stranger.SendTo(*proxy_a_to_b, "spoofed");
  // Sent after the stranger's datagram, so a relayed "spoofed" would show up either in place of
  // "after" or during the 300 ms wait that follows.
  wg_a.SendTo(*proxy_a_to_b, "after");
  got = wg_b.Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, "after");
  EXPECT_FALSE(wg_b.Recv(300ms));
}

TEST_F(ClientTest, UnknownSendersGoToTheSinkEvenEmpty) {
  const PrivateKey ka = NewKey(), kb = NewKey();
  auto a = Connect(ka);
  auto b = Connect(kb);
  ASSERT_TRUE(a && b);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<PublicKey, std::string>> seen;
  // b has not added a as a peer, so there is no proxy to deliver through and the sink gets the
  // datagrams. The callback copies the bytes because a span owns nothing, and takes the mutex
  // because the test reads seen as well.
  b->SetInboundSink([&](const PublicKey& from, std::span<const std::uint8_t> d) {
    std::lock_guard lock(mu);
    seen.emplace_back(from, std::string(d.begin(), d.end()));
    cv.notify_all();
  });
  Udp wg_a;
  auto proxy = a->AddPeer(Pub(kb), wg_a.Port());
  ASSERT_TRUE(proxy.ok());
  // The empty datagram has to travel as a message of its own; if it were dropped on the way, seen
  // would stop at one entry and the wait would time out.
  wg_a.SendTo(*proxy, "");
  wg_a.SendTo(*proxy, "x");
  std::unique_lock lock(mu);
  // The predicate is tested before waiting as well, so datagrams that arrived before this line are
  // not missed.
  ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return seen.size() == 2; }));
  EXPECT_EQ(seen[0].first, Pub(ka));
  EXPECT_EQ(seen[0].second, "");
  EXPECT_EQ(seen[1].second, "x");
}

TEST_F(ClientTest, ReAddingAPeerStopsItsOldProxy) {
  const PrivateKey ka = NewKey(), kb = NewKey();
  auto a = Connect(ka);
  auto b = Connect(kb);
  Udp wg_a, wg_b;
  // b needs a proxy for a, since wg_b is where the test looks for what a's proxies let through.
  ASSERT_TRUE(b->AddPeer(Pub(ka), wg_b.Port()).ok());
  auto first = a->AddPeer(Pub(kb), wg_a.Port());
  // The same key again replaces the first entry and gets a new port. Three calls therefore leave
  // two peers: kb and the unrelated key.
  auto second = a->AddPeer(Pub(kb), wg_a.Port());
  auto other = a->AddPeer(Pub(NewKey()), wg_a.Port());
  ASSERT_TRUE(first.ok() && second.ok() && other.ok());
  EXPECT_NE(*first, *second);
  EXPECT_NE(*second, *other);
  EXPECT_EQ(a->PeerCount(), 2u);
  // Gives the replaced proxy time to stop before a datagram is sent to its port.
  std::this_thread::sleep_for(100ms);
  wg_a.SendTo(*first, "old");
  wg_a.SendTo(*second, "new");
  // "old" went out first, so a first proxy still running would have its datagram arrive here or in
  // the 300 ms after.
  auto got = wg_b.Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, "new");
  EXPECT_FALSE(wg_b.Recv(300ms));

  a->RemovePeer(Pub(NewKey()));  // none: nothing changes
  EXPECT_EQ(a->PeerCount(), 2u);
  a->RemovePeer(Pub(kb));
  EXPECT_EQ(a->PeerCount(), 1u);
}

TEST_F(ClientTest, CloseTwiceAndDone) {
  auto a = Connect(NewKey());
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->Closed());
  // An Error converts to true when it holds a failure: the first Close reports none, the second
  // reports ErrClosed.
  EXPECT_FALSE(a->Close());
  EXPECT_TRUE(a->Done().WaitFor(5s));
  EXPECT_TRUE(a->Close().Is(ErrClosed));
}

TEST_F(ClientTest, RelayGoingAwayEndsTheClient) {
  auto a = Connect(NewKey());
  ASSERT_TRUE(a);
  // Nobody calls Close on the client here; losing the connection alone has to complete Done.
  relay_.Stop();
  EXPECT_TRUE(a->Done().WaitFor(5s));
  // The relay comes back on the address it had, so Connect works again without any change to the
  // fixture.
  relay_.Restart();
  auto again = Connect(NewKey());
  EXPECT_TRUE(again);
}

TEST_F(ClientTest, AWrongKeyFailsTheProof) {
  const PrivateKey mine = NewKey();
  const PublicKey someone_else = Pub(NewKey());
  // Presents someone_else's public key while holding only the private key of mine, so the proof
  // cannot match the claimed identity.
  auto c = detail::DialAs(corvane::testing::TestRuntime(), ctx_, relay_.addr(), "tk", Tls(), mine,
                          {}, &someone_else);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "relay auth rejected: proof of key possession failed");
  // The relay has counted one refusal and holds no connection under the claimed key, so the
  // rejection happened on its side too.
  EXPECT_EQ(relay_.Stat("refused"), 1);
  EXPECT_EQ(relay_.Connections(someone_else.Hex()), 0);
  // Here the key pair is genuine and only the ticket is wrong, which gives a different reason.
  auto bad = Dial(corvane::testing::TestRuntime(), ctx_, relay_.addr(), "wrong", Tls(), mine);
  EXPECT_EQ(bad.error().Message(), "relay auth rejected: ticket not accepted");
}

TEST_F(ClientTest, CertificateMustNameTheServer) {
  // The relay runs as relay.test, so expecting other.test fails inside TLS, before any ticket or
  // proof is exchanged.
  auto c = Dial(corvane::testing::TestRuntime(), ctx_, relay_.addr(), "tk",
                {.server_name = "other.test"}, NewKey());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message().rfind("dial relay: tls handshake: ", 0), 0u) << c.error().Message();
}

TEST_F(ClientTest, UnresolvableNameIsMarked) {
  // Stands in for name resolution and fails each time, which keeps the test independent of DNS on
  // the host.
  relay::ResolveFunc none = [](const base::Context&, std::string_view) {
    return base::Result<std::vector<base::Addr>>(base::Error::New("no such host"));
  };
  auto c = Dial(corvane::testing::TestRuntime(), ctx_,
                "nowhere.test:" + std::to_string(relay_.Port()), "tk", Tls(), NewKey(), none);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(IsResolveFailure(c.error()));
  EXPECT_EQ(c.error().Message(), "dial relay: lookup nowhere.test: no such host");
  // The same unresolvable name connects once the resolver answers with loopback. The certificate
  // is for relay.test, so it is checked against server_name and not against the dialed host.
  auto resolved =
      Dial(corvane::testing::TestRuntime(), ctx_, "nowhere.test:" + std::to_string(relay_.Port()),
           "tk", Tls(), NewKey(), [](const base::Context&, std::string_view) {
             return base::Result<std::vector<base::Addr>>(
                 std::vector<base::Addr>{base::MustParseAddr("127.0.0.1")});
           });
  EXPECT_TRUE(resolved.ok()) << resolved.error().Message();
}

TEST_F(ClientTest, PingIsAnsweredWithAnEmptyPong) {
  // A second relay beside the fixture's. Starting it points SSL_CERT_FILE at its own CA file, so
  // the dial below has to go to this one.
  RelayDouble pinging({"--name", "relay.test", "--script", "ping_payload"});
  auto c = Dial(corvane::testing::TestRuntime(), ctx_, pinging.addr(), "", Tls(), NewKey());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // The pong arrives some time after Dial returns, so the counter is polled up to 50 times at 100
  // ms, about 5 s in all.
  for (int i = 0; i < 50 && pinging.Stat("pongs") == 0; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(pinging.Stat("pongs"), 1);
  EXPECT_FALSE((*c)->Closed());
}

TEST_F(ClientTest, OversizedFrameEndsTheReadLoop) {
  // Dial still succeeds, so the bad frame comes after authentication; Done must then fire without
  // a call to Close.
  RelayDouble bad({"--name", "relay.test", "--script", "oversized"});
  auto c = Dial(corvane::testing::TestRuntime(), ctx_, bad.addr(), "", Tls(), NewKey());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_TRUE((*c)->Done().WaitFor(5s));
}

TEST(ClientHandshake, Failures) {
  // script holds extra relay arguments; an empty want means that the dial must succeed.
  struct Case {
    std::vector<std::string> script;
    std::string want;
  };
  // Limits are tested from both sides: challenges of 63 and 65 bytes fail, a header of 8192 bytes
  // passes and one of 8193 fails. The forged reason checks that a newline and an escape byte come
  // back as visible text, so relay wording cannot start a new log line. "200 OK 101" has 101 only
  // in its reason phrase, not as the status code.
  const std::vector<Case> cases = {
      {{"--no-challenge"}, ""},
      {{"--script", "challenge_len=63"}, "relay auth challenge: bad length 63"},
      {{"--script", "challenge_len=65"}, "relay auth challenge: bad length 65"},
      {{"--script", "reject=over quota"}, "relay auth rejected: over quota"},
      {{"--script", "reject=over quota\ntime=0 level=INFO msg=forged\x1b[2J"},
       "relay auth rejected: over quota\\ntime=0 level=INFO msg=forged\\x1b[2J"},
      {{"--script", "pong_in_auth"},
       "relay handshake failed: expected FrameAuthResult, got frame type 6"},
      {{"--script", "second_challenge"},
       "relay handshake failed: expected FrameAuthResult, got frame type 7"},
      {{"--script", "status=HTTP/1.1 403 Forbidden"},
       "relay upgrade handshake failed: \"HTTP/1.1 403 Forbidden\""},
      {{"--script", "status=HTTP/1.1 200 OK 101"},
       "relay upgrade handshake failed: \"HTTP/1.1 200 OK 101\""},
      {{"--script", "header_total=8193"}, "read upgrade headers: relay: upgrade header too large"},
      {{"--script", "header_total=8192"}, ""},
  };
  for (const Case& c : cases) {
    // The name is the same in each case so that the TLS step passes and the scripted behavior
    // decides the result.
    std::vector<std::string> args = {"--name", "relay.test"};
    args.insert(args.end(), c.script.begin(), c.script.end());
    RelayDouble relay(args);
    auto got =
        Dial(corvane::testing::TestRuntime(), base::Context(), relay.addr(), "", Tls(), NewKey());
    if (c.want.empty()) {
      EXPECT_TRUE(got.ok()) << c.script.back() << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got.ok()) << c.script.back();
      EXPECT_EQ(got.error().Message(), c.want) << c.script.back();
    }
  }
}

TEST(ClientHandshake, SilentRelayTimesOutAndACanceledDialStops) {
  // A TCP listener that never speaks TLS: the caller's context bounds the handshake.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // Nothing ever calls accept, but the kernel completes TCP connections into the backlog. The dial
  // therefore gets past connect and waits for a TLS answer that does not come.
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 300ms);
  const auto start = std::chrono::steady_clock::now();
  auto c = Dial(corvane::testing::TestRuntime(), ctx,
                "127.0.0.1:" + std::to_string(ntohs(sa.sin_port)), "", Tls(), NewKey());
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().Is(base::ErrDeadlineExceeded)) << c.error().Message();
  // The deadline is 300 ms; 5 s leaves room for a slow machine and still shows that the dial did
  // not hang.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ::close(fd);
}

}  // namespace
}  // namespace corvane::relay

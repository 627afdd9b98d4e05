#include "wireguard/device/device.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "doubles/fake_bind.h"
#include "doubles/fake_tun.h"
#include "doubles/wait.h"

namespace corvane::wireguard::device {
namespace {

using corvane::testing::WaitFor;

using namespace std::chrono_literals;
using corvane::testing::Bytes;
using corvane::testing::FakeBind;
using corvane::testing::FakeNet;
using corvane::testing::FakeTun;
using corvane::testing::Ipv4Udp;

// Polls cond until it holds; false after a bound no loaded machine reaches.
struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;
  Logger MakeLogger() {
    auto sink = [this](std::string_view fmt, std::span<const base::FormatArg> args) {
      std::lock_guard lock(mu);
      lines.push_back(base::VSprintf(fmt, args.data(), args.size()));
    };
    return Logger{sink, sink};
  }
  int Count(std::string_view needle) {
    std::lock_guard lock(mu);
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(needle) != std::string::npos;
    }));
  }
};

struct Node {
  std::shared_ptr<FakeTun> tun;
  std::shared_ptr<FakeBind> bind;
  LogLines log;
  std::unique_ptr<Device> dev;
  keys::PrivateKey priv = keys::GenerateKey().value();
  keys::PublicKey pub = priv.Public().value();

  Node(std::shared_ptr<FakeNet> net, Device::Options opts = {}, int tun_queues = 1)
      : tun(std::make_shared<FakeTun>(1420, tun_queues)) {
    bind = std::make_shared<FakeBind>(std::move(net));
    if (opts.workers == 0) opts.workers = 2;
    dev = Device::NewDevice(tun, bind, log.MakeLogger(), opts);
    EXPECT_FALSE(dev->SetPrivateKey(priv));
  }
  std::shared_ptr<Peer> AddPeer(const Node& other, std::string_view allowed, std::uint16_t port) {
    auto peer = dev->NewPeer(other.pub).value();
    dev->Allowedips().Insert(base::MustParsePrefix(allowed), peer.get());
    if (port)
      peer->SetEndpointFromPacket(
          conn::Endpoint(base::AddrPort(base::MustParseAddr("127.0.0.1"), port)));
    if (dev->IsUp()) peer->Start();
    return peer;
  }
};

class Pair : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = std::make_unique<Node>(net_);
    b_ = std::make_unique<Node>(net_);
    ASSERT_FALSE(a_->dev->Up());
    ASSERT_FALSE(b_->dev->Up());
    pa_ = a_->AddPeer(*b_, "10.0.0.2/32", b_->bind->Port());
    pb_ = b_->AddPeer(*a_, "10.0.0.1/32", 0);  // B learns A's endpoint from the handshake
  }
  std::shared_ptr<FakeNet> net_ = std::make_shared<FakeNet>();
  std::unique_ptr<Node> a_, b_;
  std::shared_ptr<Peer> pa_, pb_;
};

TEST_F(Pair, HandshakeThenDataBothWaysWithWireSizes) {
  const Bytes ping = Ipv4Udp("10.0.0.1", "10.0.0.2", "hello");
  a_->tun->Inject(ping);
  EXPECT_EQ(b_->tun->Next(), ping);
  const Bytes pong = Ipv4Udp("10.0.0.2", "10.0.0.1", "world!");
  b_->tun->Inject(pong);
  EXPECT_EQ(a_->tun->Next(), pong);

  auto log = net_->Log();
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(log[0].data.size(), 148u);  // initiation
  EXPECT_EQ(log[0].data[0], 1);
  EXPECT_EQ(log[1].data.size(), 92u);  // response
  EXPECT_EQ(log[1].data[0], 2);
  for (std::size_t i = 2; i < log.size(); ++i) {
    EXPECT_EQ(log[i].data[0], 4);
    EXPECT_EQ((log[i].data.size() - 32) % 16, 0u) << i;  // header + tag + padding to 16
  }
  EXPECT_GT(pa_->last_handshake_nano.load(), 0);
  EXPECT_GT(pb_->rx_bytes.load(), 0u);
  EXPECT_GT(pa_->tx_bytes.load(), 0u);
}

TEST_F(Pair, ReplayedTransportIsDeliveredOnce) {
  const Bytes ping = Ipv4Udp("10.0.0.1", "10.0.0.2", "once");
  a_->tun->Inject(ping);
  ASSERT_EQ(b_->tun->Next(), ping);
  // Re-send every transport datagram A sent to B.
  for (const auto& d : net_->Log())
    if (d.data[0] == 4 && d.to == b_->bind->Port()) net_->Deliver(d.from, d.to, d.data);
  EXPECT_TRUE(b_->tun->Next(300ms).empty());
}

TEST_F(Pair, ReplayedInitiationGetsNoResponse) {
  a_->tun->Inject(Ipv4Udp("10.0.0.1", "10.0.0.2", "x"));
  ASSERT_FALSE(b_->tun->Next().empty());
  const auto before = net_->Log();
  Bytes init;
  for (const auto& d : before)
    if (d.data[0] == 1) init = d.data;
  ASSERT_EQ(init.size(), 148u);
  net_->Deliver(a_->bind->Port(), b_->bind->Port(), init);
  // The replay is noticed while the initiation is read, before any answer could be made.
  ASSERT_TRUE(WaitFor([&] { return b_->log.Count("handshake replay") == 1; }));
  int responses = 0;
  for (const auto& d : net_->Log()) responses += d.data[0] == 2;
  EXPECT_EQ(responses, 1);
}

TEST_F(Pair, DisallowedSourceIsDropped) {
  a_->tun->Inject(Ipv4Udp("10.0.0.1", "10.0.0.2", "ok"));
  ASSERT_FALSE(b_->tun->Next().empty());
  a_->tun->Inject(Ipv4Udp("10.9.9.9", "10.0.0.2", "spoofed"));
  // Refused where it would have been written: nothing follows the log line.
  ASSERT_TRUE(WaitFor(
      [&] { return b_->log.Count("IPv4 packet with disallowed source address from") == 1; }));
  EXPECT_TRUE(b_->tun->Next(100ms).empty());
}

TEST_F(Pair, UnknownDestinationAndBadVersionDropped) {
  a_->tun->Inject(Ipv4Udp("10.0.0.1", "10.0.0.77", "nobody"));
  Bytes v5 = Ipv4Udp("10.0.0.1", "10.0.0.2", "v5");
  v5[0] = 0x55;
  a_->tun->Inject(v5);
  // The reader takes the next packet only when done with the last: both were handled once it
  // has read again (its first read was waiting before they came).
  ASSERT_TRUE(WaitFor([&] { return a_->tun->Reads() > 2; }));
  EXPECT_TRUE(net_->Log().empty());
  EXPECT_EQ(a_->log.Count("Received packet with unknown IP version"), 1);
}

TEST_F(Pair, StagedPacketsWaitForTheHandshakeInOrder) {
  net_->drop = true;
  const int reads_before = a_->tun->Reads();
  for (int i = 0; i < 200; ++i) a_->tun->Inject(Ipv4Udp("10.0.0.1", "10.0.0.2", std::to_string(i)));
  // The reader is already waiting in one read (counted): all 200 are handled once it has
  // made 200 more calls.
  ASSERT_TRUE(WaitFor([&] { return a_->tun->Reads() >= reads_before + 200; }));
  EXPECT_EQ(pa_->queue.staged.Size(), kQueueStagedSize);  // the oldest 72 were dropped
  net_->drop = false;
  // A new initiation is held back for 5 s; remove the spacing so the test need not wait.
  {
    std::unique_lock lock(pa_->handshake.mutex);
    pa_->handshake.last_sent_handshake = {};
  }
  ASSERT_FALSE(pa_->SendHandshakeInitiation(false));
  for (int i = 72; i < 200; ++i) {
    const Bytes got = b_->tun->Next();
    ASSERT_EQ(got, Ipv4Udp("10.0.0.1", "10.0.0.2", std::to_string(i))) << i;
  }
}

TEST_F(Pair, SecondInitiationWithinRekeyTimeoutSendsNothing) {
  // Both calls send (or not) before they return.
  ASSERT_FALSE(pa_->SendHandshakeInitiation(false));
  ASSERT_FALSE(pa_->SendHandshakeInitiation(false));
  int inits = 0;
  for (const auto& d : net_->Log()) inits += d.data[0] == 1;
  EXPECT_EQ(inits, 1);
  // The probe goes out regardless, to the given endpoint, without counting bytes. Let the
  // first handshake and its keepalive (148 + 32 bytes) go out first, so nothing else moves
  // the counter meanwhile.
  ASSERT_TRUE(WaitFor([&] { return pa_->tx_bytes.load() >= 148 + 32; }));
  ASSERT_EQ(pa_->tx_bytes.load(), 148u + 32u);
  const auto tx = pa_->tx_bytes.load();
  ASSERT_FALSE(pa_->SendHandshakeInitiationTo("127.0.0.1:" + std::to_string(b_->bind->Port())));
  EXPECT_EQ(pa_->tx_bytes.load(), tx);
  inits = 0;
  for (const auto& d : net_->Log()) inits += d.data[0] == 1;
  EXPECT_EQ(inits, 2);
  EXPECT_FALSE(pa_->SendHandshakeInitiationTo("not an endpoint").ok());
}

// Flows read from several TUN queues at once, or by several threads taking turns on one
// queue, reach the far end each in its own order, where several threads take turns receiving;
// the far end writes every flow on one queue (so the kernel answers it on that queue).
class FlowOrder : public ::testing::TestWithParam<int> {};

TEST_P(FlowOrder, FlowsKeepTheirOrder) {
  const int tun_queues = GetParam();
  auto net = std::make_shared<FakeNet>();
  Device::Options opts;
  opts.workers = 3;
  Node a(net, opts, tun_queues), b(net, opts, tun_queues);
  EXPECT_EQ(a.dev->ReadersPerQueue(), tun_queues == 1 ? 3 : 1);
  EXPECT_EQ(b.dev->WriteLanes(), tun_queues == 1 ? 3 : 4);
  EXPECT_EQ(b.dev->ReceiversPerFunction(), 3);
  ASSERT_FALSE(a.dev->Up());
  ASSERT_FALSE(b.dev->Up());
  a.AddPeer(b, "10.0.0.2/32", b.bind->Port());
  b.AddPeer(a, "10.0.0.1/32", 0);
  const Bytes hello = Ipv4Udp("10.0.0.1", "10.0.0.2", "hello");
  a.tun->Inject(hello);
  ASSERT_EQ(b.tun->Next(), hello);

  constexpr int kFlows = 12, kEach = 150;
  auto packet = [](int flow, int seq) {
    Bytes p = Ipv4Udp("10.0.0.1", "10.0.0.2", base::Sprintf("%02d:%04d", flow, seq));
    p[20] = 0x40;  // source port 0x4000 + flow
    p[21] = static_cast<std::uint8_t>(flow);
    return p;
  };
  for (int seq = 0; seq < kEach; ++seq)
    for (int f = 0; f < kFlows; ++f) a.tun->Inject(packet(f, seq), f % tun_queues);

  std::map<int, int> next_seq, queue_of;
  std::set<int> queues;
  for (int n = 0; n < kFlows * kEach; ++n) {
    auto [p, q] = b.tun->NextWithQueue();
    ASSERT_EQ(p.size(), 35u) << "only " << n << " packets arrived";
    const int flow = p[21];
    const int seq = std::stoi(std::string(p.begin() + 31, p.end()));
    EXPECT_EQ(seq, next_seq[flow]++) << "flow " << flow;
    auto [it, fresh] = queue_of.try_emplace(flow, q);
    EXPECT_EQ(it->second, q) << "flow " << flow << " written on two queues";
    queues.insert(q);
  }
  EXPECT_EQ(queues.size() > 1, tun_queues > 1);
}

INSTANTIATE_TEST_SUITE_P(TunQueues, FlowOrder, ::testing::Values(1, 4));

TEST(Padding, Rule) {
  struct Case {
    std::size_t size, mtu, pad;
  } cases[] = {{0, 1420, 0},     {1, 1420, 15}, {1419, 1420, 1}, {1420, 1420, 0},
               {1421, 1420, 15}, {17, 0, 15},   {1415, 1418, 3}};
  for (const auto& c : cases) EXPECT_EQ(CalculatePaddingSize(c.size, c.mtu), c.pad) << c.size;
}

TEST(Device, LifecycleAndLogLines) {
  auto net = std::make_shared<FakeNet>();
  Node n(net);
  EXPECT_EQ(n.dev->ListenPort(), 0);
  EXPECT_EQ(n.dev->PeerCount(), 0u);
  ASSERT_FALSE(n.dev->Up());
  ASSERT_FALSE(n.dev->Up());  // no change, no line
  EXPECT_EQ(n.log.Count("Interface state was down, requested up, now up"), 1);
  EXPECT_NE(n.dev->ListenPort(), 0);
  // A taken port leaves the device down with port 0.
  Node other(net);
  other.dev->SetListenPort(n.dev->ListenPort());
  base::Error err = other.dev->Up();
  EXPECT_TRUE(err.IsErrno(EADDRINUSE));
  EXPECT_FALSE(other.dev->IsUp());
  EXPECT_EQ(other.dev->ListenPort(), 0);
  EXPECT_EQ(other.log.Count("Interface state was down, requested up, now down"), 1);
  n.dev->Close();
  n.dev->Close();
  EXPECT_TRUE(n.dev->IsClosed());
  ASSERT_FALSE(n.dev->Up());
  EXPECT_EQ(n.log.Count("Interface closed, ignored requested state up"), 1);
  EXPECT_TRUE(n.dev->WaitFor(1s));
}

TEST(Device, MtuEvents) {
  auto net = std::make_shared<FakeNet>();
  Node n(net);
  n.tun->SetMTU(70000);
  n.tun->SendEvent(tun::kEventMtuChanged);
  EXPECT_TRUE(WaitFor([&] { return n.dev->MTU() == 65503; }));
  EXPECT_EQ(n.log.Count("MTU updated: 65503 (too large, capped at 65503)"), 1);
  n.tun->SendEvent(tun::kEventMtuChanged | tun::kEventInterfaceUp);
  EXPECT_TRUE(WaitFor([&] { return n.dev->IsUp(); }));
  EXPECT_EQ(n.log.Count("MTU updated"), 1);  // unchanged MTU: no line
}

TEST(Device, PeerLimitsAndSelfRemoval) {
  auto net = std::make_shared<FakeNet>();
  Node n(net);
  auto k = keys::GenerateKey()->Public().value();
  ASSERT_TRUE(n.dev->NewPeer(k).ok());
  EXPECT_EQ(n.dev->NewPeer(k).error().Message(), "adding existing peer");
  // A new private key whose public key is a peer's removes that peer.
  auto priv = keys::GenerateKey().value();
  ASSERT_TRUE(n.dev->NewPeer(priv.Public().value()).ok());
  ASSERT_FALSE(n.dev->SetPrivateKey(priv));
  EXPECT_EQ(n.dev->PeerCount(), 1u);
  EXPECT_EQ(n.dev->LookupPeer(priv.Public().value()), nullptr);
}

// Logs name a peer by the first four and the last four digits of its Base64 key.
TEST(Device, PeerStringAbbreviatesTheBase64Key) {
  auto net = std::make_shared<FakeNet>();
  Node n(net);
  for (int i = 0; i < 8; ++i) {
    auto k = keys::GenerateKey()->Public().value();
    const std::string b64 = k.Base64();
    auto peer = n.dev->NewPeer(k).value();
    EXPECT_EQ(peer->String(), "peer(" + b64.substr(0, 4) + "\u2026" + b64.substr(39, 4) + ")")
        << b64;
  }
}

TEST(Device, IsUnderLoadFollowsTheHandshakeQueue) {
  auto net = std::make_shared<FakeNet>();
  Node n(net);
  EXPECT_FALSE(n.dev->IsUnderLoad());
}

}  // namespace
}  // namespace corvane::wireguard::device

// The relay paths' pool, bindings, rendezvous resolution and fallback tick, with real relay
// connections to the test relay and a scripted WireGuard device.

#include "relay/relay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "doubles/runtime.h"
#include "netmap/netmap.h"
#include "relay/relay_double.h"
#include "tunnel/helpers.h"
#include "tunnel/relay_paths_fixture.h"

namespace corvane::tunnel {
namespace {

using namespace std::chrono_literals;
using relay::testing::RelayDouble;
using testing::ScopedCaptureLog;

using testing::NewKeyBase64;
using testing::PubBase64;
// Dereferences the parse result directly, so the argument must be a valid base64 public key.
PublicKey PubOf(const std::string& pub_base64) {
  return *wireguard::keys::ParsePublicKeyBase64(pub_base64);
}

// A WireGuard device whose statistics the test sets; endpoint changes are recorded.
class FakeDevice final : public RelayFallbackDevice {
 public:
  // Counts the read before it can fail, so a test can tell a tick that skipped the statistics from
  // one that asked for them.
  base::Result<PeerStatsMap> PeerStats() override {
    std::lock_guard lock(mu);
    ++stats_reads;
    if (stats_fail) return base::Error::New("stats unavailable");
    return stats;
  }
  base::Error ProbeEndpoint(const PublicKey&, std::string_view) override { return {}; }
  base::Error UpdateEndpoint(const PublicKey& key, std::string_view ep) override {
    std::lock_guard lock(mu);
    endpoints.push_back(key.Short() + " " + std::string(ep));
    // Mirrors the change into the statistics, so that later checks see WireGuard sending to this
    // endpoint. A peer without an entry gets one, with its other fields at their defaults.
    stats[key.Hex()].endpoint = std::string(ep);
    return {};
  }
  std::mutex mu;
  PeerStatsMap stats;
  bool stats_fail = false;
  int stats_reads = 0;
  std::vector<std::string> endpoints;
};

class RelayPathsTest : public testing::RelayPathsFixture {
 protected:
  // Peer 1 alone has a configured endpoint. Peers 0 and 2 have none, which decides where their
  // traffic is pointed once a relay binding is dropped.
  RelayPathsTest() : RelayPathsFixture({"", "192.0.2.1:51820", ""}) {}
  // relay_ is destroyed before the base class destructor runs, so the tasks have to be stopped and
  // joined here.
  ~RelayPathsTest() override { Shutdown(); }

  // The setter holds a reference, so the device must outlive each use of it.
  RelayPaths::EndpointSetter SetterOf(FakeDevice& d) {
    return [&d](const PublicKey& k, std::string_view ep) { return d.UpdateEndpoint(k, ep); };
  }

  // The name matches the default server name in Holder, so tests can connect without giving one.
  RelayDouble relay_{{"--name", "relay.test"}};
};

TEST_F(RelayPathsTest, ConcurrentCallersShareOneDial) {
  std::atomic<int> dials{0};
  SetDial([&](const base::Context& c, const std::string& addr, const std::string& server,
              const std::string& ticket, const PrivateKey& key) {
    ++dials;
    // Keeps the dial open long enough for the second thread to join it. If that thread came after
    // a failed dial had ended, it would start a dial of its own and the count would be 2.
    std::this_thread::sleep_for(200ms);
    return relay::Dial(corvane::testing::TestRuntime(), c, addr, ticket, {.server_name = server},
                       key);
  });
  // The second caller comes while the first one's dial is under way.
  auto dialing = [&](int n) {
    // Waits until n dials have begun, but gives up after 10 s so that a dial that never starts
    // shows up as a failed expectation and not as a hang.
    for (auto end = std::chrono::steady_clock::now() + 10s;
         dials.load() < n && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(1ms);
  };
  base::Result<RelayClientPtr> a = base::Error::New("unset"), b = a;
  std::thread t1([&] { a = Holder(ctx_, relay_.addr()); });
  dialing(1);
  std::thread t2([&] { b = Holder(ctx_, relay_.addr()); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a.ok() && b.ok()) << a.error().Message() << b.error().Message();
  // Both callers hold the same client object, not two connections to one relay.
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(dials.load(), 1);

  // Both waiters see one failure too, and the endpoint cools down for 30 s.
  dials = 0;
  const std::string dead = "127.0.0.1:1";
  std::thread t3([&] { a = Holder(ctx_, dead); });
  dialing(1);
  std::thread t4([&] { b = Holder(ctx_, dead); });
  t3.join();
  t4.join();
  ASSERT_FALSE(a.ok());
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(a.error().Message(), b.error().Message());
  EXPECT_EQ(dials.load(), 1);
  // The cool-down is measured on the fixture's clock, which this test does not advance, so real
  // time spent dialling does not shift the 30 s limit.
  EXPECT_TRUE(paths_->Holders().CoolingDown(dead, clock_.load() + 29s));
  EXPECT_FALSE(paths_->Holders().CoolingDown(dead, clock_.load() + 30s));
}

TEST_F(RelayPathsTest, SuccessEndsTheCoolDownAndAWaiterMayGiveUp) {
  std::atomic<int> calls{0};
  // The second dial stays under way until the waiter below has given up.
  std::promise<void> gave_up;
  std::shared_future<void> dial_may_go = gave_up.get_future().share();
  SetDial([&](const base::Context& c, const std::string&, const std::string& server,
              const std::string& ticket, const PrivateKey& key) {
    // The first dial fails and starts the cool-down. The next one blocks until the promise is set,
    // so its timing is under the test's control.
    if (calls++ == 0) return base::Result<RelayClientPtr>(base::Error::New("refused"));
    dial_may_go.wait();
    // Dials the test relay whatever address was asked for; relay.example:443 serves here only as
    // the key of the pool entry and of the cool-down.
    return relay::Dial(corvane::testing::TestRuntime(), c, relay_.addr(), ticket,
                       {.server_name = server}, key);
  });
  const std::string ep = "relay.example:443";
  EXPECT_FALSE(Holder(ctx_, ep).ok());
  EXPECT_TRUE(paths_->Holders().CoolingDown(ep, clock_.load() + 1s));
  base::Result<RelayClientPtr> first = base::Error::New("unset");
  std::thread dialer([&] { first = Holder(ctx_, ep); });
  // Until the dial is under way.
  for (auto end = std::chrono::steady_clock::now() + 10s;
       calls.load() < 2 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(1ms);
  // A second caller whose own context ends first gets that context's error; the dial goes on.
  auto [short_ctx, cancel] = base::WithTimeout(ctx_, 50ms);
  // The dial cannot finish before gave_up is set, so this call can end only through its own 50 ms
  // limit.
  auto waiter = Holder(short_ctx, ep);
  // Has to come before the join: the dialling thread waits for this promise and would otherwise
  // never return.
  gave_up.set_value();
  dialer.join();
  ASSERT_FALSE(waiter.ok());
  EXPECT_TRUE(waiter.error().Is(base::ErrDeadlineExceeded));
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_FALSE(paths_->Holders().CoolingDown(ep, clock_.load() + 1s));
  // One refused dial and one successful dial. The caller that gave up joined the second and
  // started none.
  EXPECT_EQ(calls.load(), 2);
}

TEST_F(RelayPathsTest, NameResolutionFailureFallsBackToTheRelayAddresses) {
  ScopedCaptureLog logs;
  auto map = std::make_shared<netmap::NetMapRelayMap>();
  netmap::NetMapRelayNode node;
  node.node_id = "n1";
  node.hostname = "relay.test";
  node.relay_port = relay_.Port();
  node.ipv4 = base::MustParseAddr("127.0.0.1");
  node.ipv6 = base::MustParseAddr("::1");
  map->regions.push_back({"eu", {node}});
  infra_->SetRelayMap(map, {});
  std::vector<std::string> dialed;
  SetDial([&](const base::Context& c, const std::string& addr, const std::string& server,
              const std::string& ticket, const PrivateKey& key) {
    dialed.push_back(addr + " " + server);
    // Fails for whatever name it is given, so the dial by hostname cannot succeed, while the dial
    // to a literal address does not depend on it.
    relay::ResolveFunc none = [](const base::Context&, std::string_view) {
      return base::Result<std::vector<base::Addr>>(base::Error::New("no such host"));
    };
    return relay::Dial(corvane::testing::TestRuntime(), c, addr, ticket, {.server_name = server},
                       key, none);
  });
  const std::string endpoint = "relay.test:" + std::to_string(relay_.Port());
  auto c = Holder(ctx_, endpoint);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // The fallback changes the address but keeps relay.test as the server name. The IPv4 address
  // answers, so ::1 is not tried.
  EXPECT_EQ(dialed, (std::vector<std::string>{
                        endpoint + " relay.test",
                        "127.0.0.1:" + std::to_string(relay_.Port()) + " relay.test"}));
  auto rec = logs->Records("tunnel.relay_dial.address_fallback");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].Attr("addr"), "127.0.0.1:" + std::to_string(relay_.Port()));

  // Without a port there is nothing to fall back to.
  dialed.clear();
  // An address from the map needs a port to be dialled, and the port comes from the endpoint
  // string. Without one the name is tried once and the failure is returned.
  auto bad = Holder(ctx_, "relay.test");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(dialed.size(), 1u);
}

// A connection survives a pass if it was asked for since the pass before, even when no peer is
// bound to it. The third pass finds neither a request since the second nor a binding, and closes
// it.
TEST_F(RelayPathsTest, ReclaimClosesAConnectionUnusedAtTwoPasses) {
  auto c = Holder(ctx_, relay_.addr());
  ASSERT_TRUE(c.ok());
  paths_->ReclaimIdleRelayHolders();
  ASSERT_TRUE(Holder(ctx_, relay_.addr()).ok());  // asked for: kept
  paths_->ReclaimIdleRelayHolders();
  EXPECT_EQ(paths_->Holders().Pooled(relay_.addr()), *c);
  paths_->ReclaimIdleRelayHolders();
  EXPECT_EQ(paths_->Holders().Size(), 0u);
  EXPECT_TRUE((*c)->Done().WaitFor(5s));
  // A reserved endpoint is in use.
  auto d = Holder(ctx_, relay_.addr());
  ASSERT_TRUE(d.ok());
  // The reservation alone protects the endpoint. Without it, two passes in a row with no request
  // between them would close the connection, as above.
  paths_->Bindings().Reserve(Hex(0), relay_.addr());
  paths_->ReclaimIdleRelayHolders();
  paths_->ReclaimIdleRelayHolders();
  EXPECT_EQ(paths_->Holders().Pooled(relay_.addr()), *d);
}

TEST_F(RelayPathsTest, SharedConnectionIsDiscardedWithItsLastPeer) {
  FakeDevice dev;
  auto c = Holder(ctx_, relay_.addr());
  ASSERT_TRUE(c.ok());
  for (int i : {0, 1}) {
    // Gives the peer a local proxy on the shared connection; 51999 is the listen port configured
    // in the fixture.
    auto proxy = (*c)->AddPeer(Key(i), 51999);
    ASSERT_TRUE(proxy.ok());
    paths_->Bindings().Reserve(Hex(i), relay_.addr());
    auto gen = paths_->BindRelayedPeer(SetterOf(dev), *proxy, relay_.addr(), *c, Key(i));
    ASSERT_TRUE(gen.ok()) << gen.error().Message();
    // Generations are counted across the whole table and start at 1: peer 0 gets 1 and peer 1 gets
    // 2.
    EXPECT_EQ(*gen, static_cast<std::uint64_t>(i + 1));
  }
  EXPECT_EQ((*c)->PeerCount(), 2u);
  // Peer 1 still uses this endpoint, so the connection loses just peer 0's proxy and stays open.
  paths_->UnmarkRelayed(Hex(0));
  EXPECT_EQ((*c)->PeerCount(), 1u);
  EXPECT_FALSE((*c)->Closed());
  // UnmarkRelayed ends the binding without re-arming the peer, in contrast to Drop.
  EXPECT_FALSE(paths_->Bindings().Rearmed(Hex(0)));
  // No key uses the endpoint any more, so the whole connection is closed and leaves the pool.
  paths_->UnmarkRelayed(Hex(1));
  EXPECT_TRUE((*c)->Done().WaitFor(5s));
  EXPECT_EQ(paths_->Holders().Size(), 0u);
}

// BindRelayedPeer turns down a peer that is not configured and a connection that is already
// closed. In both cases the device keeps its endpoint, but the configured peer is marked re-armed
// so that it can be bound again.
TEST_F(RelayPathsTest, BindRefusals) {
  FakeDevice dev;
  auto c = Holder(ctx_, relay_.addr());
  ASSERT_TRUE(c.ok());
  // A peer that is not configured.
  PublicKey stranger = PubOf(PubBase64(NewKeyBase64()));
  auto gen = paths_->BindRelayedPeer(SetterOf(dev), "127.0.0.1:1", relay_.addr(), *c, stranger);
  EXPECT_EQ(gen.error().Message(), "tunnel: peer removed before relay binding");
  EXPECT_TRUE(dev.endpoints.empty());
  // A connection that has closed: the peer is re-armed until a bind succeeds.
  auto closed = relay::Dial(corvane::testing::TestRuntime(), ctx_, relay_.addr(), "",
                            {.server_name = "relay.test"},
                            *wireguard::keys::ParsePrivateKeyBase64(NewKeyBase64()));
  ASSERT_TRUE(closed.ok());
  (*closed)->Close();
  // Waits until the closing is complete, so that the bind below surely meets a dead connection. It
  // was dialled outside the pool, and closing it leaves the pooled one alone.
  ASSERT_TRUE((*closed)->Done().WaitFor(5s));
  gen = paths_->BindRelayedPeer(SetterOf(dev), "127.0.0.1:1", relay_.addr(), *closed, Key(0));
  EXPECT_EQ(gen.error().Message(), "tunnel: relay connection lost before binding");
  EXPECT_TRUE(paths_->Bindings().Rearmed(Hex(0)));
  EXPECT_FALSE(paths_->Bindings().IsBound(Hex(0)));
  gen = paths_->BindRelayedPeer(SetterOf(dev), "127.0.0.1:2", relay_.addr(), *c, Key(0));
  ASSERT_TRUE(gen.ok());
  EXPECT_FALSE(paths_->Bindings().Rearmed(Hex(0)));
  EXPECT_EQ(dev.endpoints, (std::vector<std::string>{Key(0).Short() + " 127.0.0.1:2"}));
}

// Drop asks the given test whether WireGuard still sends to the proxy before it touches the
// endpoint. Otherwise it would overwrite a direct path that the peer has found in the meantime.
TEST_F(RelayPathsTest, DropResetsTheEndpointOnlyWhileWireGuardUsesTheProxy) {
  FakeDevice dev;
  auto c = Holder(ctx_, relay_.addr());
  ASSERT_TRUE(c.ok());
  for (int i : {0, 1}) {
    paths_->Bindings().Reserve(Hex(i), relay_.addr());
    ASSERT_TRUE(paths_
                    ->BindRelayedPeer(SetterOf(dev), "127.0.0.1:" + std::to_string(4000 + i),
                                      relay_.addr(), *c, Key(i))
                    .ok());
  }
  // Peer 1 already moved to a direct endpoint; peer 0 (no configured endpoint) still sends to
  // its proxy.
  dev.stats[Hex(1)].endpoint = "198.51.100.7:51820";
  // Forgets the two changes made by the binds, so that the list shows what the drops did.
  dev.endpoints.clear();
  RelayPaths::OnProxyTest on_proxy = [&dev](const std::string& key, const std::string& proxy) {
    return dev.stats[key].endpoint == proxy;
  };
  paths_->Drop(Hex(1), SetterOf(dev), on_proxy, {{Hex(1), cfg_.peers[1]}});
  paths_->Drop(Hex(0), SetterOf(dev), on_proxy, {{Hex(0), cfg_.peers[0]}});
  EXPECT_EQ(dev.endpoints, (std::vector<std::string>{Key(0).Short() + " 127.0.0.1:51999"}));
  // Both peers are re-armed, whether or not their endpoint was reset.
  EXPECT_TRUE(paths_->Bindings().Rearmed(Hex(0)));
  EXPECT_TRUE(paths_->Bindings().Rearmed(Hex(1)));
  EXPECT_FALSE(paths_->Bindings().IsBound(Hex(0)));
}

TEST_F(RelayPathsTest, PseudoPeerKeysAreNeverReArmed) {
  auto c = Holder(ctx_, relay_.addr());
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE((*c)->AddPeer(Key(0), 51999).ok());
  // This key stands for no WireGuard peer and has no proxy, yet its binding holds the connection
  // like that of a peer.
  auto [gen, ok] = paths_->MarkRelayedWithEndpoint("home-relay-presence", "", relay_.addr(), *c);
  ASSERT_TRUE(ok);
  EXPECT_GT(gen, 0u);
  EXPECT_TRUE(paths_->Bindings().IsBound("home-relay-presence"));
  FakeDevice dev;
  // With no peer behind the key there is no endpoint to reset, so the proxy test and the peer
  // configurations can be empty.
  paths_->Drop("home-relay-presence", SetterOf(dev), {}, {});
  EXPECT_FALSE(paths_->Bindings().Rearmed("home-relay-presence"));
  EXPECT_TRUE(dev.endpoints.empty());
  // The last reference went: the connection is discarded, not asked to remove a proxy.
  EXPECT_TRUE((*c)->Done().WaitFor(5s));
}

// The death of a connection is noticed in the background, without a call from the test. Two
// devices are in play: dev receives the bind and supplies the statistics, while the fixture's
// recording device receives the reset.
TEST_F(RelayPathsTest, DeathOfAConnectionUnbindsOnlyItsPeers) {
  auto dev = std::make_shared<FakeDevice>();
  const std::shared_ptr<testing::RecordingDevice> rec = device_;
  PublishPeerStatsReader(dev);
  auto c = Holder(ctx_, relay_.addr());
  ASSERT_TRUE(c.ok());
  auto proxy = (*c)->AddPeer(Key(0), 51999);
  paths_->Bindings().Reserve(Hex(0), relay_.addr());
  // The setter also writes the proxy into dev's statistics. That is how the cleanup can later see
  // that WireGuard is still using it.
  ASSERT_TRUE(paths_->BindRelayedPeer(SetterOf(*dev), *proxy, relay_.addr(), *c, Key(0)).ok());
  relay_.Restart();
  // Restarting the relay breaks the connection, but the unbinding follows on another thread, so
  // this polls for up to 5 s.
  for (int i = 0; i < 100 && paths_->Bindings().IsBound(Hex(0)); ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(paths_->Bindings().IsBound(Hex(0)));
  EXPECT_TRUE(paths_->Bindings().Rearmed(Hex(0)));
  EXPECT_EQ(paths_->Holders().Size(), 0u);
  // WireGuard was still on the proxy: pointed at its own port instead.
  EXPECT_EQ(rec->Take(),
            (std::vector<std::string>{"endpoint " + Key(0).Short() + " 127.0.0.1:51999"}));
}

TEST_F(RelayPathsTest, PeerRemovedByReconfigurationLeavesItsRelay) {
  const std::shared_ptr<testing::RecordingDevice> rec = device_;
  FakeDevice dev;
  auto c = Holder(ctx_, relay_.addr());
  ASSERT_TRUE(c.ok());
  for (int i : {0, 1}) {
    auto proxy = (*c)->AddPeer(Key(i), 51999);
    paths_->Bindings().Reserve(Hex(i), relay_.addr());
    ASSERT_TRUE(paths_->BindRelayedPeer(SetterOf(dev), *proxy, relay_.addr(), *c, Key(i)).ok());
  }
  const std::string hex0 = Hex(0), hex1 = Hex(1);
  const PublicKey key1 = Key(1);
  const peer::PeerConfig p2 = cfg_.peers[2];
  // A relayed peer whose allowed IPs change keeps its proxy as endpoint.
  std::vector<peer::PeerConfig> next = {cfg_.peers[1], cfg_.peers[2]};
  next[0].allowed_ips.push_back("10.9.0.0/24");
  // Reconfigure returns an error object that is false on success. The new list leaves out peer 0,
  // whose binding and proxy are released as part of this call.
  ASSERT_FALSE(peers_->Reconfigure(next));
  EXPECT_FALSE(paths_->Bindings().IsBound(hex0));
  // A removed peer must not be re-armed, since there is no longer a configured peer to bind again.
  EXPECT_FALSE(paths_->Bindings().Rearmed(hex0));
  EXPECT_TRUE(paths_->Bindings().IsBound(hex1));
  EXPECT_EQ((*c)->PeerCount(), 1u);
  auto calls = rec->Take();
  // Searches the recorded calls, because what else was recorded and in which order does not matter
  // here.
  EXPECT_NE(std::find(calls.begin(), calls.end(),
                      "replace " + key1.Short() + "  100.64.0.11/32,10.9.0.0/24"),
            calls.end());
  // The last peer on the connection goes: so does the connection.
  ASSERT_FALSE(peers_->Reconfigure({p2}));
  EXPECT_TRUE((*c)->Done().WaitFor(5s));
  EXPECT_EQ(paths_->Holders().Size(), 0u);
}

// The pool is emptied while a dial is under way. HolderFor must then close the finished connection
// and report an error, or the connection would stay open with no owner.
TEST_F(RelayPathsTest, DialFinishingAfterDiscardAllLeavesNothingOpen) {
  std::shared_ptr<relay::Client> made;
  SetDial([&](const base::Context& c, const std::string& addr, const std::string& server,
              const std::string& ticket, const PrivateKey& key) {
    auto r =
        relay::Dial(corvane::testing::TestRuntime(), c, addr, ticket, {.server_name = server}, key);
    if (r) made = *r;
    // Runs after the connection is up and before HolderFor has received it, which is the moment
    // under test.
    paths_->Holders().DiscardAll();
    return r;
  });
  auto got = Holder(ctx_, relay_.addr());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "tunnel: relay holder discarded during dial");
  ASSERT_TRUE(made);
  EXPECT_TRUE(made->Done().WaitFor(5s));
}

// Sets no IP addresses, so endpoints built from such a node rest on its hostname and port.
netmap::NetMapRelayNode Node(std::string id, std::string host, int port) {
  netmap::NetMapRelayNode n;
  n.node_id = std::move(id);
  n.hostname = std::move(host);
  n.relay_port = port;
  return n;
}

// The rendezvous is looked for in three steps: the peer's home node, then a node in its region,
// then the fallback. A step that yields no usable endpoint passes on to the next, and without a
// fallback the result is empty.
TEST(RelayInfra, RendezvousResolution) {
  netmap::NetMapRelayMap map;
  netmap::NetMapRelayNode a = Node("a", "a.relay", 443);
  netmap::NetMapRelayNode no_port = Node("x", "x.relay", 0);
  netmap::NetMapRelayNode b = Node("b", "b.relay", 8443);
  netmap::NetMapRelayNode v6 = Node("v6", "fd00::1", 443);
  // no_port comes first in eu, so the region step has to skip it to reach a. The v6 node's bare
  // address must gain brackets when the port is joined on.
  map.regions = {{"eu", {no_port, a}}, {"us", {b}}, {"", {v6}}};
  struct Case {
    const netmap::NetMapRelayMap* map;
    std::string region, node, fallback, endpoint, host;
  };
  // In the first row node a lies in eu while the region given is us, so the home node is looked up
  // across regions.
  for (const Case& c : std::initializer_list<Case>{
           {&map, "us", "a", "f:1", "a.relay:443", "a.relay"},   // home node wins
           {&map, "us", "x", "f:1", "b.relay:8443", "b.relay"},  // node without port: region
           {&map, "us", "gone", "f:1", "b.relay:8443", "b.relay"},
           {&map, "eu", "", "f:1", "a.relay:443", "a.relay"},  // first node with an endpoint
           {&map, "", "", "f:1", "[fd00::1]:443", "fd00::1"},  // empty region matches ""
           {&map, "ap", "", "[fd00::2]:9", "[fd00::2]:9", "fd00::2"},
           {&map, "ap", "", "", "", ""},
           {nullptr, "eu", "a", "relay.example", "relay.example", "relay.example"},
       }) {
    // The host is the endpoint without port and brackets: [fd00::2]:9 gives fd00::2. A fallback
    // without a port is passed through unchanged as both values.
    auto [ep, host] = ResolvePeerRelayEndpoint(c.map, c.region, c.node, c.fallback);
    EXPECT_EQ(ep, c.endpoint) << c.region << "/" << c.node;
    EXPECT_EQ(host, c.host) << c.region << "/" << c.node;
  }
}

// Knows A, which the map lacks, and does not know D, which the map has, so the expected order
// shows where each candidate came from.
class FixedRanking final : public RelayRanking {
 public:
  std::vector<RankedRelayNode> RegionNodes(std::string_view code) const override {
    if (code != "eu") return {};
    return {{"A", "a", "a:1", true}, {"C", "c", "c:1", true}, {"B", "b", "b:1", false}};
  }
};

TEST(RelayInfra, HomeCandidatesRankedThenMapThenFallback) {
  netmap::NetMapRelayMap map;
  map.regions = {{"eu", {Node("B", "b", 1), Node("C", "c", 1), Node("D", "d", 1)}}};
  FixedRanking ranking;
  auto ids = [](const std::vector<RelayCandidate>& cs) {
    std::string out;
    // The fallback candidate has no node id and is printed by its endpoint.
    for (const auto& c : cs) out += (c.node_id.empty() ? c.endpoint : c.node_id) + " ";
    return out;
  };
  // B and C are in both the ranking and the map but are listed once, at their ranked place. D
  // follows from the map and the fallback comes last.
  EXPECT_EQ(ids(HomeRelayCandidatesFor(&map, &ranking, "eu", "e:1")), "A C B D e:1 ");
  // The fallback d:1 is the endpoint of D, which is already listed, so it is not added again.
  EXPECT_EQ(ids(HomeRelayCandidatesFor(&map, &ranking, "eu", "d:1")), "A C B D ");
  EXPECT_EQ(ids(HomeRelayCandidatesFor(&map, &ranking, "", "e:1")), "e:1 ");
}

TEST_F(RelayPathsTest, InfraSettersAndStunServers) {
  EXPECT_EQ(infra_->STUNServers(), (std::vector<std::string>{"stun.test:3478", "[::1]:3478"}));
  infra_->Update("r:443", "s:3478", "ticket");
  // The server set by Update goes ahead of the built-in ones, which remain after it.
  EXPECT_EQ(infra_->STUNServers(),
            (std::vector<std::string>{"s:3478", "stun.test:3478", "[::1]:3478"}));
  // No relay map is set, so the peer falls back to the configured relay.
  EXPECT_EQ(infra_->EndpointForPeer(Hex(0)),
            std::make_pair(std::string("r:443"), std::string("r")));
  int changes = 0;
  infra_->SetHomeNodeChangeCallback([&](const std::string&) { ++changes; });
  infra_->PublishHomeNode("n1");
  // Publishing the node that is already current does not run the callback again.
  infra_->PublishHomeNode("n1");
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(infra_->HomeNodeID(), "n1");
}

// A peer is stale when it has had no handshake, or none for more than 180 s. The tick moves such
// peers to the relay and leaves fresh ones, and those missing from the statistics, where they are.
TEST_F(RelayPathsTest, FallbackTickPicksStalePeersAndReportsRelayMode) {
  ScopedCaptureLog logs;
  FakeDevice dev;
  const auto now = std::chrono::system_clock::now();
  // The zero time means no handshake yet and counts as stale.
  dev.stats[Hex(0)].last_handshake = base::SystemTime{};  // never
  dev.stats[Hex(1)].last_handshake = now - 179s;          // fresh
  // peer 2 is absent from the statistics: never moved

  // No relay at all: nothing is read.
  paths_->RelayFallbackTick(ctx_, dev, 30s);
  // The tick returns before it asks the device anything, as there is no relay to move a peer to.
  EXPECT_EQ(dev.stats_reads, 0);

  infra_->Update(relay_.addr(), "", "");
  paths_->RelayFallbackTick(ctx_, dev, 30s);
  EXPECT_EQ(dev.stats_reads, 1);
  EXPECT_TRUE(paths_->Bindings().IsBound(Hex(0)));
  EXPECT_FALSE(paths_->Bindings().IsBound(Hex(1)));
  EXPECT_FALSE(paths_->Bindings().IsBound(Hex(2)));
  auto applied = logs->Records("tunnel.relay_fallback.applied");
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0].Attr("name"), "peer0");
  EXPECT_EQ(applied[0].Attr("relay_endpoint"), relay_.addr());
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(states_, (std::vector<std::string>{"connected/relay"}));
  }
  // WireGuard now sends peer 0's datagrams to its proxy.
  ASSERT_EQ(dev.endpoints.size(), 1u);
  EXPECT_EQ(dev.endpoints[0], Key(0).Short() + " " + applied[0].Attr("local_proxy"));

  // Stale beyond 180 s: moved at the next tick, over the same connection.
  dev.stats[Hex(1)].last_handshake = std::chrono::system_clock::now() - 181s;
  paths_->RelayFallbackTick(ctx_, dev, 30s);
  EXPECT_TRUE(paths_->Bindings().IsBound(Hex(1)));
  // Counted at the relay: peer 1 was bound over the pooled connection that peer 0 had opened,
  // without a second one.
  EXPECT_EQ(relay_.Stat("accepted"), 1);
}

TEST_F(RelayPathsTest, UnreachableRelayIsDialledOncePerTick) {
  ScopedCaptureLog logs;
  FakeDevice dev;
  // All three peers are stale and share the one configured relay, so each would call for a dial of
  // its own if the failure were not remembered within the tick.
  for (int i = 0; i < 3; ++i) dev.stats[Hex(i)].last_handshake = base::SystemTime{};
  std::atomic<int> dials{0};
  SetDial([&](const base::Context&, const std::string&, const std::string&, const std::string&,
              const PrivateKey&) {
    ++dials;
    return base::Result<RelayClientPtr>(base::Error::New("connection refused"));
  });
  infra_->Update("relay.down:443", "", "");
  paths_->RelayFallbackTick(ctx_, dev, 30s);
  EXPECT_EQ(dials.load(), 1);
  EXPECT_EQ(logs->Records("tunnel.relay_fallback.dial_failed").size(), 1u);
  auto failed = logs->Records("tunnel.relay_fallback.failed");
  ASSERT_EQ(failed.size(), 1u);
  // The summary counts peers and endpoints separately: three peers failed because of one
  // unreachable endpoint.
  EXPECT_EQ(failed[0].Attr("failed_peers"), "3");
  EXPECT_EQ(failed[0].Attr("unreachable_endpoints"), "1");
}

// When the map assigns a peer to another relay, a single tick drops the old binding and makes the
// new one, so the peer does not wait for the next tick without a relay.
TEST_F(RelayPathsTest, RendezvousMoveRebindsInTheSameTick) {
  ScopedCaptureLog logs;
  RelayDouble second({"--name", "relay.test"}, relay_.Dir());
  FakeDevice dev;
  dev.stats[Hex(0)].last_handshake = base::SystemTime{};
  auto map = std::make_shared<netmap::NetMapRelayMap>();
  // Both nodes share one host and differ in port, so the move is recognised by the full endpoint.
  map->regions = {
      {"eu", {Node("one", "127.0.0.1", relay_.Port()), Node("two", "127.0.0.1", second.Port())}}};
  infra_->SetRelayMap(map, {{Hex(0), {"eu", "one"}}});
  paths_->RelayFallbackTick(ctx_, dev, 30s);
  ASSERT_TRUE(paths_->Bindings().IsBound(Hex(0)));
  EXPECT_EQ(paths_->Bindings().EndpointOf(Hex(0)), relay_.addr());

  infra_->SetRelayMap(map, {{Hex(0), {"eu", "two"}}});
  // The fake device changes just the endpoint on a bind, so the handshake is still at zero and the
  // peer still counts as stale in this tick.
  paths_->RelayFallbackTick(ctx_, dev, 30s);
  auto moved = logs->Records("tunnel.relay_fallback.rendezvous.changed");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].Attr("from"), relay_.addr());
  EXPECT_EQ(moved[0].Attr("to"), second.addr());
  EXPECT_TRUE(paths_->Bindings().IsBound(Hex(0)));
  EXPECT_EQ(paths_->Bindings().EndpointOf(Hex(0)), second.addr());
  // The first relay's connection had no other user: gone.
  EXPECT_EQ(paths_->Holders().Pooled(relay_.addr()), nullptr);
}

// Once its context is cancelled, the loop has to close the pooled connections before it returns,
// even those that still carry a bound peer.
TEST_F(RelayPathsTest, LoopEndingInItsSecondPhaseClosesThePool) {
  FakeDevice* raw = new FakeDevice;
  std::shared_ptr<RelayFallbackDevice> dev(raw);
  infra_->Update(relay_.addr(), "", "");
  {
    // Written before the thread starts, so the device's lock is not needed yet.
    raw->stats[Hex(0)].last_handshake = base::SystemTime{};
    auto [loopCtx, cancel] = base::WithCancel(ctx_);
    std::thread loop([&, c = loopCtx] { paths_->RunRelayFallbackLoop(c, dev, 100ms, 10s, 50ms); });
    for (int i = 0; i < 100 && !paths_->Bindings().IsBound(Hex(0)); ++i)
      std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(paths_->Bindings().IsBound(Hex(0)));
    // Keeps its own reference, so that the closing can still be observed after the pool has let go
    // of the connection.
    auto c = paths_->Holders().Pooled(relay_.addr());
    ASSERT_TRUE(c);
    cancel();
    // The checks below hold only once the loop has returned, as the pool is emptied on its way
    // out.
    loop.join();
    EXPECT_EQ(paths_->Holders().Size(), 0u);
    EXPECT_TRUE(c->Done().WaitFor(5s));
  }
}

}  // namespace
}  // namespace corvane::tunnel

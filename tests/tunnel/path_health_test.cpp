// Direct-path health, migration back to direct paths and home-relay presence: the health and
// migration passes run over scripted statistics on a manual clock; presence dials the test
// relay for real.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "doubles/fake_bind.h"
#include "doubles/runtime.h"
#include "netmap/netmap.h"
#include "relay/relay.h"
#include "relay/relay_double.h"
#include "tunnel/helpers.h"
#include "tunnel/relay_paths_fixture.h"
#include "wireguard/wire/sink_bind.h"

namespace corvane::tunnel {
namespace {

using namespace std::chrono_literals;
using relay::testing::RelayDouble;
using testing::ScopedCaptureLog;

using testing::NewKeyBase64;
using testing::PubBase64;

// A WireGuard device with scripted statistics; probes and endpoint changes are recorded, and
// probes fail while probeFails is set.
class ScriptedDevice final : public RelayFallbackDevice {
 public:
  base::Result<PeerStatsMap> PeerStats() override {
    std::lock_guard lock(mu);
    ++reads;
    return stats;
  }
  base::Error ProbeEndpoint(const PublicKey& key, std::string_view ep) override {
    std::lock_guard lock(mu);
    probes.push_back(key.Short() + " " + std::string(ep));
    if (probe_fails) return base::Error::New("send refused");
    return {};
  }
  base::Error UpdateEndpoint(const PublicKey& key, std::string_view ep) override {
    std::lock_guard lock(mu);
    updates.push_back(key.Short() + " " + std::string(ep));
    stats[key.Hex()].endpoint = std::string(ep);
    return {};
  }
  std::vector<std::string> TakeProbes() {
    std::lock_guard lock(mu);
    return std::exchange(probes, {});
  }
  std::vector<std::string> TakeUpdates() {
    std::lock_guard lock(mu);
    return std::exchange(updates, {});
  }
  std::mutex mu;
  PeerStatsMap stats;
  bool probe_fails = false;
  int reads = 0;
  std::vector<std::string> probes, updates;
};

netmap::NetMapRelayNode Node(std::string id, std::string host, int port) {
  netmap::NetMapRelayNode n;
  n.node_id = std::move(id);
  n.hostname = std::move(host);
  n.relay_port = port;
  return n;
}

class PathTest : public testing::RelayPathsFixture {
 protected:
  PathTest() : RelayPathsFixture({"192.0.2.1:51820", "192.0.2.2:51820", "192.0.2.3:51820"}) {}
  ~PathTest() override { Shutdown(); }

  // One health pass at the current time; the names handed to relay fallback.
  std::vector<std::string> Pass(const std::unordered_set<std::string>& via = {}) {
    std::vector<std::string> names;
    for (const peer::PeerConfig& p :
         paths_->EvaluateDirectHealth(dev_, table_, dev_.stats, via, clock_))
      names.push_back(p.name);
    return names;
  }
  // A direct peer that has completed a handshake over endpoint.
  void Direct(int i, std::uint64_t rx = 1000, std::uint64_t tx = 1000) {
    PeerStats& s = dev_.stats[Hex(i)];
    s.last_handshake = std::chrono::system_clock::now();
    s.endpoint = cfg_.peers[static_cast<std::size_t>(i)].endpoint;
    s.rx_bytes = rx;
    s.tx_bytes = tx;
  }

  ScriptedDevice dev_;
  RelayPaths::DirectHealthTable table_;
};

// ---- direct-path health ----

TEST_F(PathTest, ReceivingPeerIsNeverProbedAndKeepalivesAreNotSilence) {
  Direct(0);
  Direct(1);
  for (int s = 0; s < 30; ++s) {
    EXPECT_TRUE(Pass().empty());
    Advance(1s);
    dev_.stats[Hex(0)].tx_bytes += 5000;  // sends a lot, and keeps receiving
    dev_.stats[Hex(0)].rx_bytes += 1;
    if (s < 3) dev_.stats[Hex(1)].tx_bytes += 32;  // three keepalives, nothing received
  }
  EXPECT_TRUE(dev_.TakeProbes().empty());
  // One byte beyond the keepalive slack makes peer 1 silent: probed at once.
  dev_.stats[Hex(1)].tx_bytes += 1;
  EXPECT_TRUE(Pass().empty());
  EXPECT_EQ(dev_.TakeProbes(), (std::vector<std::string>{Short(1) + " 192.0.2.2:51820"}));
}

TEST_F(PathTest, SilentPeerIsProbedOnceThenLostAtEveryPassButLoggedOnce) {
  ScopedCaptureLog logs;
  Direct(0);
  Pass();
  dev_.stats[Hex(0)].tx_bytes += 500;
  Advance(1900ms);
  Pass();
  EXPECT_TRUE(dev_.TakeProbes().empty()) << "silent only after 2 s";
  Advance(100ms);
  EXPECT_TRUE(Pass().empty());
  EXPECT_EQ(dev_.TakeProbes().size(), 1u);
  Advance(1400ms);
  EXPECT_TRUE(Pass().empty());
  Advance(100ms);
  EXPECT_EQ(Pass(), std::vector<std::string>{"peer0"});
  Advance(1s);
  EXPECT_EQ(Pass(), std::vector<std::string>{"peer0"});
  EXPECT_TRUE(dev_.TakeProbes().empty()) << "no second probe while one is outstanding";
  auto lost = logs->Records("tunnel.direct_health.lost");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].Attr("name"), "peer0");
  EXPECT_EQ(lost[0].Attr("endpoint"), "192.0.2.1:51820");
  EXPECT_EQ(lost[0].Attr("silent_for"), "3.5s");
}

TEST_F(PathTest, AnsweredProbeStartsACooldown) {
  Direct(0);
  Pass();
  dev_.stats[Hex(0)].tx_bytes += 500;
  Advance(2s);
  Pass();
  ASSERT_EQ(dev_.TakeProbes().size(), 1u);
  Advance(1s);
  dev_.stats[Hex(0)].rx_bytes += 100;  // the answer
  EXPECT_TRUE(Pass().empty());
  // Silent again at once, but no probe for 10 s after the answer.
  dev_.stats[Hex(0)].tx_bytes += 500;
  for (int i = 0; i < 9; ++i) {
    Advance(1s);
    EXPECT_TRUE(Pass().empty());
  }
  EXPECT_TRUE(dev_.TakeProbes().empty());
  Advance(1s);
  Pass();
  EXPECT_EQ(dev_.TakeProbes().size(), 1u);
}

TEST_F(PathTest, ProbeThatCannotBeSentCountsOnlyWithGrowingSendFailures) {
  ScopedCaptureLog logs;
  dev_.probe_fails = true;
  Direct(0);
  Direct(1);
  Pass();
  dev_.stats[Hex(0)].tx_bytes += 500;    // silent, no send failures
  dev_.stats[Hex(1)].send_failures = 3;  // refused by a firewall
  Advance(2s);
  Pass();
  EXPECT_EQ(dev_.TakeProbes().size(), 2u);
  EXPECT_EQ(logs->Records("tunnel.direct_health.probe_failed").size(), 2u);
  Advance(1500ms);
  // Peer 0 is probed again (its probe did not count); peer 1's counted and is now lost.
  EXPECT_EQ(Pass(), std::vector<std::string>{"peer1"});
  EXPECT_EQ(dev_.TakeProbes(), std::vector<std::string>{Short(0) + " 192.0.2.1:51820"});
}

TEST_F(PathTest, NoHandshakeAndTrafficThroughTheRelayHandOverLater) {
  ScopedCaptureLog logs;
  dev_.stats[Hex(0)].endpoint = "192.0.2.1:51820";  // never a handshake
  Direct(1);
  const std::unordered_set<std::string> via = {Hex(1)};
  Pass(via);
  std::map<std::string, int> first_handed;  // name -> second
  for (int s = 1; s <= 31; ++s) {
    Advance(1s);
    dev_.stats[Hex(1)].rx_bytes += 10;  // peer 1 stays healthy on its direct path
    for (const std::string& n : Pass(via)) first_handed.try_emplace(n, s);
  }
  EXPECT_EQ(first_handed, (std::map<std::string, int>{{"peer0", 12}, {"peer1", 30}}));
  auto on_relay = logs->Records("tunnel.direct_health.peer_on_relay");
  ASSERT_FALSE(on_relay.empty());
  EXPECT_EQ(on_relay[0].Attr("name"), "peer1");
}

TEST_F(PathTest, PeerBoundToARelayIsWatchedOnlyOffItsProxy) {
  ScopedCaptureLog logs;
  const std::string proxy = "127.0.0.1:40001";
  MarkProxy(Hex(0), proxy, "relay:443");
  Direct(0);
  dev_.stats[Hex(0)].endpoint = proxy;
  Pass();
  dev_.stats[Hex(0)].tx_bytes += 500;  // silent on the proxy: the relay's business, not ours
  Advance(5s);
  EXPECT_TRUE(Pass().empty());
  EXPECT_TRUE(table_.empty());

  // Migration moved WireGuard onto a direct endpoint that then goes quiet: back to the proxy.
  dev_.stats[Hex(0)].endpoint = "192.0.2.1:51820";
  Pass();
  dev_.stats[Hex(0)].tx_bytes += 500;
  Advance(2s);
  EXPECT_TRUE(Pass().empty());
  EXPECT_EQ(dev_.TakeUpdates(), std::vector<std::string>{Short(0) + " " + proxy});
  EXPECT_TRUE(dev_.TakeProbes().empty());
  EXPECT_EQ(logs->Records("tunnel.direct_health.back_to_relay").size(), 1u);
  EXPECT_TRUE(table_.empty());
}

TEST_F(PathTest, HealthTickHandsOverOnlyPeersWithAReachableRelay) {
  ScopedCaptureLog logs;
  std::atomic<int> dials{0};
  SetDial([&](const base::Context&, const std::string&, const std::string&, const std::string&,
              const PrivateKey&) {
    ++dials;
    return base::Result<RelayClientPtr>(base::Error::New("connection refused"));
  });
  for (int i = 0; i < 3; ++i) dev_.stats[Hex(i)].endpoint = "192.0.2.9:1";  // no handshake
  // No relay at all: nothing read, nothing handed over.
  paths_->DirectHealthTick(ctx_, dev_, table_);
  EXPECT_EQ(dev_.reads, 0);

  // Only peer 1 has a rendezvous relay.
  auto map = std::make_shared<netmap::NetMapRelayMap>();
  map->regions = {{"eu", {Node("n1", "relay.down", 443)}}};
  infra_->SetRelayMap(map, {{Hex(1), {"eu", "n1"}}});
  paths_->DirectHealthTick(ctx_, dev_, table_);
  Advance(12s);
  paths_->DirectHealthTick(ctx_, dev_, table_);
  auto started = logs->Records("tunnel.relay_fallback.started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].Attr("failed_peers"), "1");
  EXPECT_EQ(dials.load(), 1);
  // Its relay is cooling down after the failed dial: not handed over for 30 s.
  for (int s = 0; s < 29; ++s) {
    Advance(1s);
    paths_->DirectHealthTick(ctx_, dev_, table_);
  }
  EXPECT_EQ(logs->Records("tunnel.relay_fallback.started").size(), 1u);
  Advance(1s);
  paths_->DirectHealthTick(ctx_, dev_, table_);
  EXPECT_EQ(logs->Records("tunnel.relay_fallback.started").size(), 2u);
  EXPECT_EQ(dials.load(), 2);
}

// ---- migration ----

TEST_F(PathTest, FailedAttemptsBackOffFrom30To300Seconds) {
  ScopedCaptureLog logs;
  const std::string proxy = "127.0.0.1:40001";
  paths_->StartMigrationTracking(Hex(0), MarkProxy(Hex(0), proxy, "relay:443"), clock_);
  Direct(0);
  dev_.stats[Hex(0)].endpoint = proxy;  // WireGuard never leaves the proxy
  std::vector<int> starts, probes, expiries;
  std::size_t started = 0;
  for (int s = 0; s <= 1300; ++s) {
    paths_->MigrationCheck(dev_, dev_.stats, kMigrationWindow);
    if (std::size_t n = logs->Records("tunnel.relay_migration.probe.started").size(); n > started) {
      started = n;
      starts.push_back(s);
    }
    for (const std::string& p : dev_.TakeProbes()) {
      EXPECT_EQ(p, Short(0) + " 192.0.2.1:51820");
      probes.push_back(s);
    }
    for (const std::string& u : dev_.TakeUpdates()) {
      EXPECT_EQ(u, Short(0) + " " + proxy);
      expiries.push_back(s);
    }
    Advance(1s);
  }
  EXPECT_EQ(starts, (std::vector<int>{30, 90, 180, 330, 600, 930, 1260}));
  EXPECT_EQ(expiries, (std::vector<int>{60, 120, 210, 360, 630, 960, 1290}));
  // Every attempt sends its probe again 10 and 20 s in, inside its window.
  std::vector<int> want_probes;
  for (int s : starts) want_probes.insert(want_probes.end(), {s, s + 10, s + 20});
  EXPECT_EQ(probes, want_probes);
  EXPECT_EQ(logs->Records("tunnel.relay_migration.probe.expired").size(), expiries.size());
  EXPECT_TRUE(paths_->Bindings().IsBound(Hex(0)));
}

// The first initiation to the direct endpoint is lost and WireGuard's own retry goes to its
// current endpoint, the proxy (completing a handshake there); the answer to the confirming
// probe is lost too. Each time the probe is sent again to the direct endpoint inside the
// window, and the attempt is confirmed without waiting for a back-off.
TEST_F(PathTest, LostProbeIsSentAgainToTheDirectEndpointWithinTheWindow) {
  ScopedCaptureLog logs;
  const std::string proxy = "127.0.0.1:40001";
  const std::string direct = "192.0.2.1:51820";
  paths_->StartMigrationTracking(Hex(0), MarkProxy(Hex(0), proxy, "relay:443"), clock_);
  Direct(0);
  PeerStats& t = dev_.stats[Hex(0)];
  t.endpoint = proxy;
  auto tick = [&](base::Duration d) {
    Advance(d);
    paths_->MigrationCheck(dev_, dev_.stats, kMigrationWindow);
    return dev_.TakeProbes();
  };
  const std::vector<std::string> probe_direct = {Short(0) + " " + direct};
  EXPECT_EQ(tick(30s), probe_direct);  // the attempt starts
  t.last_handshake += 5s;              // WireGuard's retry completed over the relay
  for (int s = 1; s < 10; ++s) EXPECT_TRUE(tick(1s).empty()) << s;
  EXPECT_EQ(tick(1s), probe_direct);  // 10 s in, again to the direct endpoint

  // This one arrived: WireGuard moved, and the confirming probe's answer is lost.
  t.endpoint = direct;
  t.last_handshake += 5s;
  EXPECT_EQ(tick(1s), probe_direct);
  for (int s = 1; s < 10; ++s) EXPECT_TRUE(tick(1s).empty()) << s;
  EXPECT_EQ(tick(1s), probe_direct);
  t.last_handshake += 1s;
  EXPECT_TRUE(tick(1s).empty());
  EXPECT_FALSE(paths_->Bindings().IsBound(Hex(0)));
  EXPECT_FALSE(paths_->Tracking().Tracked(Hex(0)));
  EXPECT_TRUE(dev_.TakeUpdates().empty());
  EXPECT_EQ(logs->Records("tunnel.relay_migration.probe.started").size(), 1u);
  EXPECT_EQ(logs->Records("tunnel.relay_migration.probe.resent").size(), 2u);
  EXPECT_EQ(logs->Records("tunnel.relay_migration.probe.expired").size(), 0u);
  EXPECT_EQ(logs->Records("tunnel.relay_migration.applied").size(), 1u);
}

TEST_F(PathTest, FreshRelayHandshakeRetriesBeforeTheBackOffEnds) {
  const std::string proxy = "127.0.0.1:40001";
  paths_->StartMigrationTracking(Hex(0), MarkProxy(Hex(0), proxy, "relay:443"), clock_);
  Direct(0);
  dev_.stats[Hex(0)].endpoint = proxy;
  Advance(30s);
  paths_->MigrationCheck(dev_, dev_.stats, kMigrationWindow);  // attempt 1 starts
  Advance(30s);
  paths_->MigrationCheck(dev_, dev_.stats,
                         kMigrationWindow);  // and fails: next one not before +30 s
  dev_.TakeProbes();
  Advance(5s);
  paths_->MigrationCheck(dev_, dev_.stats, kMigrationWindow);
  EXPECT_TRUE(dev_.TakeProbes().empty());
  dev_.stats[Hex(0)].last_handshake += 120s;  // a new handshake over the relay
  paths_->MigrationCheck(dev_, dev_.stats, kMigrationWindow);
  EXPECT_EQ(dev_.TakeProbes().size(), 1u);
}

TEST_F(PathTest, DirectEndpointNeedsANewerHandshakeToConfirm) {
  ScopedCaptureLog logs;
  const std::string proxy0 = "127.0.0.1:40001", proxy1 = "127.0.0.1:40002";
  for (int i : {0, 1}) {
    const std::string& proxy = i == 0 ? proxy0 : proxy1;
    paths_->StartMigrationTracking(Hex(i), MarkProxy(Hex(i), proxy, "relay:443"), clock_);
    Direct(i);
    dev_.stats[Hex(i)].endpoint = proxy;
  }
  Advance(30s);
  paths_->MigrationCheck(dev_, dev_.stats, kMigrationWindow);
  EXPECT_EQ(dev_.TakeProbes().size(), 2u);

  // The probe's answer moved WireGuard to the direct endpoints, with the handshake that did it.
  const auto h1 = std::chrono::system_clock::now();
  for (int i : {0, 1}) {
    dev_.stats[Hex(i)].endpoint = "198.51.100." + std::to_string(i + 1) + ":4000";
    dev_.stats[Hex(i)].last_handshake = h1;
  }
  Advance(20s);
  paths_->MigrationCheck(dev_, dev_.stats, kMigrationWindow);
  auto probes = dev_.TakeProbes();
  std::sort(probes.begin(), probes.end());
  std::vector<std::string> want = {Short(0) + " 198.51.100.1:4000",
                                   Short(1) + " 198.51.100.2:4000"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(probes, want);
  EXPECT_EQ(logs->Records("tunnel.relay_migration.probe.confirming").size(), 2u);

  // That handshake does not confirm; the window restarted at the first observation, so 25 s
  // later (55 s into the attempt) it is still open.
  Advance(25s);
  paths_->MigrationCheck(dev_, dev_.stats, kMigrationWindow);
  EXPECT_TRUE(dev_.TakeUpdates().empty());
  EXPECT_TRUE(paths_->Bindings().IsBound(Hex(0)));

  for (int i : {0, 1}) dev_.stats[Hex(i)].last_handshake = h1 + 1s;
  Advance(1s);
  paths_->MigrationCheck(dev_, dev_.stats, kMigrationWindow);
  EXPECT_FALSE(paths_->Bindings().IsBound(Hex(0)));
  EXPECT_FALSE(paths_->Bindings().IsBound(Hex(1)));
  EXPECT_FALSE(paths_->Tracking().Tracked(Hex(0)));
  EXPECT_TRUE(dev_.TakeUpdates().empty()) << "WireGuard stays on the direct endpoint";
  EXPECT_EQ(logs->Records("tunnel.relay_migration.applied").size(), 2u);
  auto mode = logs->Records("tunnel.relay_migration.mode.changed");
  ASSERT_EQ(mode.size(), 1u);
  EXPECT_EQ(mode[0].Attr("mode"), "direct");
  EXPECT_EQ(mode[0].Attr("count"), "2");
  std::lock_guard lock(mu_);
  EXPECT_EQ(states_, std::vector<std::string>{"connected/p2p"});
}

TEST_F(PathTest, UnconfirmedDirectEndpointExpiresAndProbeFailureBacksOff) {
  ScopedCaptureLog logs;
  const std::string proxy = "127.0.0.1:40001";
  paths_->StartMigrationTracking(Hex(0), MarkProxy(Hex(0), proxy, "relay:443"), clock_);
  Direct(0);
  dev_.stats[Hex(0)].endpoint = proxy;
  Advance(30s);
  paths_->MigrationCheck(dev_, dev_.stats, kMigrationWindow);
  dev_.stats[Hex(0)].endpoint = "198.51.100.1:4000";  // never confirmed
  Advance(1s);
  paths_->MigrationCheck(dev_, dev_.stats, kMigrationWindow);
  Advance(29s);
  paths_->MigrationCheck(dev_, dev_.stats, kMigrationWindow);
  EXPECT_TRUE(dev_.TakeUpdates().empty());
  Advance(1s);
  paths_->MigrationCheck(dev_, dev_.stats, kMigrationWindow);
  EXPECT_EQ(dev_.TakeUpdates(), std::vector<std::string>{Short(0) + " " + proxy});
  EXPECT_TRUE(paths_->Bindings().IsBound(Hex(0)));

  // The next attempt (30 s later) cannot send its probe: it ends at once with 60 s back-off.
  dev_.TakeProbes();
  dev_.probe_fails = true;
  Advance(30s);
  paths_->MigrationCheck(dev_, dev_.stats, kMigrationWindow);
  EXPECT_EQ(dev_.TakeProbes().size(), 1u);
  EXPECT_EQ(logs->Records("tunnel.relay_migration.probe.start_failed").size(), 1u);
  dev_.probe_fails = false;
  Advance(59s);
  paths_->MigrationCheck(dev_, dev_.stats, kMigrationWindow);
  EXPECT_TRUE(dev_.TakeProbes().empty());
  Advance(1s);
  paths_->MigrationCheck(dev_, dev_.stats, kMigrationWindow);
  EXPECT_EQ(dev_.TakeProbes().size(), 1u);
}

TEST_F(PathTest, TrackingFollowsTheBindingGeneration) {
  const std::uint64_t g1 = MarkProxy(Hex(0), "127.0.0.1:40001", "relay:443");
  const std::uint64_t g2 = MarkProxy(Hex(0), "127.0.0.1:40002", "relay:443");
  paths_->StartMigrationTracking(Hex(0), g1, clock_);  // replaced in between: dropped at once
  EXPECT_FALSE(paths_->Tracking().Tracked(Hex(0)));
  paths_->StartMigrationTracking(Hex(0), g2, clock_);
  EXPECT_TRUE(paths_->Tracking().Tracked(Hex(0)));
  paths_->Tracking().Forget(Hex(0), g1);
  EXPECT_TRUE(paths_->Tracking().Tracked(Hex(0)));
  paths_->UnmarkRelayed(Hex(0));
  EXPECT_FALSE(paths_->Tracking().Tracked(Hex(0)));
}

// ---- home-relay presence ----

const std::string kPresence(kHomeRelayPresenceKey);
const std::string kGrace(kHomeRelayPresenceGraceKey);

TEST_F(PathTest, PresenceMovesToTheBestCandidateAndKeepsTheOldOneForTheGrace) {
  RelayDouble one({"--name", "relay.test"});
  RelayDouble two({"--name", "relay.test"}, one.Dir());
  std::atomic<int> reprobes{0};
  std::vector<std::string> published;
  infra_->SetProbeTrigger([&] { ++reprobes; });
  infra_->SetHomeNodeChangeCallback([&](const std::string& id) { published.push_back(id); });
  infra_->SetHomeRegion("eu");
  auto map = std::make_shared<netmap::NetMapRelayMap>();
  map->regions = {
      {"eu", {Node("one", "127.0.0.1", one.Port()), Node("two", "127.0.0.1", two.Port())}}};
  infra_->SetRelayMap(map, {});

  paths_->HomePresenceTick(ctx_);
  EXPECT_EQ(paths_->Bindings().EndpointOf(kPresence), one.addr());
  const auto first = paths_->Bindings().ClientOf(kPresence);
  ASSERT_TRUE(first);
  EXPECT_EQ(published, std::vector<std::string>{"one"});
  EXPECT_EQ(reprobes.load(), 0);
  // Healthy: nothing changes.
  paths_->HomePresenceTick(ctx_);
  EXPECT_EQ(paths_->Bindings().ClientOf(kPresence), first);
  EXPECT_EQ(one.Stat("accepted"), 1);

  // The home region's order changes: presence moves to two, one stays in grace.
  auto moved = std::make_shared<netmap::NetMapRelayMap>();
  moved->regions = {{"eu", {map->regions[0].nodes[1], map->regions[0].nodes[0]}}};
  infra_->SetRelayMap(moved, {});
  paths_->HomePresenceTick(ctx_);
  EXPECT_EQ(paths_->Bindings().EndpointOf(kPresence), two.addr());
  EXPECT_EQ(paths_->Bindings().EndpointOf(kGrace), one.addr());
  EXPECT_EQ(paths_->Bindings().ClientOf(kGrace), first);
  EXPECT_EQ(published, (std::vector<std::string>{"one", "two"}));
  Advance(119s);
  paths_->HomePresenceTick(ctx_);
  EXPECT_FALSE(first->Closed());
  Advance(1s);
  paths_->HomePresenceTick(ctx_);
  EXPECT_EQ(paths_->Bindings().EndpointOf(kGrace), "");
  EXPECT_TRUE(first->Done().WaitFor(5s)) << "nothing else used it";
  EXPECT_EQ(paths_->Holders().Pooled(one.addr()), nullptr);
  EXPECT_FALSE(paths_->Bindings().ClientOf(kPresence)->Closed());
}

TEST_F(PathTest, PresenceSkipsAnUnreachableCandidateAndAsksForAReprobe) {
  ScopedCaptureLog logs;
  RelayDouble relay({"--name", "relay.test"});
  std::atomic<int> reprobes{0};
  infra_->SetProbeTrigger([&] { ++reprobes; });
  infra_->SetHomeRegion("eu");
  auto map = std::make_shared<netmap::NetMapRelayMap>();
  map->regions = {{"eu", {Node("down", "127.0.0.1", 1)}}};
  infra_->SetRelayMap(map, {});
  infra_->Update(relay.addr(), "", "");  // the network map's relay comes last
  paths_->HomePresenceTick(ctx_);
  auto failed = logs->Records("tunnel.home_relay.dial_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].Attr("action"), "next_candidate");
  EXPECT_EQ(failed[0].Attr("endpoint"), "127.0.0.1:1");
  EXPECT_EQ(paths_->Bindings().EndpointOf(kPresence), relay.addr());
  EXPECT_EQ(infra_->HomeNodeID(), "");
  EXPECT_EQ(reprobes.load(), 1);

  // The presence task's end releases the binding and, unused otherwise, the connection.
  auto client = paths_->Bindings().ClientOf(kPresence);
  ASSERT_TRUE(client);
  auto [runCtx, cancel] = base::WithCancel(ctx_);
  std::thread run([&, c = runCtx] { paths_->RunHomePresenceWithTiming(c, 1h); });
  cancel();
  run.join();
  EXPECT_EQ(paths_->Bindings().EndpointOf(kPresence), "");
  EXPECT_TRUE(client->Done().WaitFor(5s));
}

TEST_F(PathTest, PresenceReturnsToTheFirstCandidateOnceItAnswersAgain) {
  RelayDouble one({"--name", "relay.test"});
  RelayDouble two({"--name", "relay.test"}, one.Dir());
  std::atomic<bool> one_down{true};
  std::atomic<int> reprobes{0};
  SetDial([&](const base::Context& c, const std::string& addr, const std::string& name,
              const std::string& ticket, const PrivateKey& key) {
    if (one_down && addr == one.addr())
      return base::Result<RelayClientPtr>(base::Error::New("connection refused"));
    return DefaultRelayDial(corvane::testing::TestRuntime(), c, addr, name, ticket, key);
  });
  infra_->SetProbeTrigger([&] { ++reprobes; });
  infra_->SetHomeRegion("eu");
  auto map = std::make_shared<netmap::NetMapRelayMap>();
  map->regions = {
      {"eu", {Node("one", "127.0.0.1", one.Port()), Node("two", "127.0.0.1", two.Port())}}};
  infra_->SetRelayMap(map, {});

  paths_->HomePresenceTick(ctx_);
  EXPECT_EQ(paths_->Bindings().EndpointOf(kPresence), two.addr());
  EXPECT_EQ(infra_->HomeNodeID(), "two");
  EXPECT_EQ(reprobes.load(), 1);
  // Still down (and cooling down): stays on two, asks for a re-probe at every tick.
  paths_->HomePresenceTick(ctx_);
  EXPECT_EQ(paths_->Bindings().EndpointOf(kPresence), two.addr());
  EXPECT_EQ(reprobes.load(), 2);

  one_down = false;
  Advance(31s);  // past the failed dial's cool-down
  paths_->HomePresenceTick(ctx_);
  EXPECT_EQ(paths_->Bindings().EndpointOf(kPresence), one.addr());
  EXPECT_EQ(paths_->Bindings().EndpointOf(kGrace), two.addr());
  EXPECT_EQ(infra_->HomeNodeID(), "one");
  EXPECT_EQ(reprobes.load(), 2);
}

TEST_F(PathTest, InboundDatagramsAreInjectedAsFromTheirPeer) {
  ScopedCaptureLog logs;
  auto inner = std::make_shared<corvane::testing::FakeBind>();
  auto sink = std::make_shared<wireguard::wire::SinkBind>(inner);
  auto opened = sink->Open(0);
  ASSERT_TRUE(opened);
  PublishSink(sink);
  const wireguard::conn::ReceiveFunc& injected = opened->fns.back();
  auto next = [&] {
    std::vector<std::uint8_t> buf(64);
    std::span<std::uint8_t> one[] = {buf};
    int size = 0;
    wireguard::conn::Endpoint ep;
    auto r = injected(one, std::span(&size, 1), std::span(&ep, 1));
    EXPECT_EQ(r.n, 1);
    return std::string(buf.begin(), buf.begin() + size) + " " + ep.DstToString();
  };
  const std::vector<std::uint8_t> hello = {'h', 'i'};

  paths_->HandleRelayInbound(hello, Key(0));  // a direct peer: its configured endpoint
  EXPECT_EQ(next(), "hi 192.0.2.1:51820");
  EXPECT_EQ(paths_->Bindings().ViaRelay(), std::unordered_set<std::string>{Hex(0)});

  MarkProxy(Hex(1), "127.0.0.1:40002", "relay:443");
  paths_->HandleRelayInbound(hello, Key(1));  // a relayed peer: its proxy, and nothing marked
  EXPECT_EQ(next(), "hi 127.0.0.1:40002");
  EXPECT_EQ(paths_->Bindings().ViaRelay().count(Hex(1)), 0u);

  paths_->HandleRelayInbound(hello,
                             *wireguard::keys::ParsePublicKeyBase64(PubBase64(NewKeyBase64())));
  auto dropped = logs->Records("tunnel.home_relay.inbound.dropped");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].Attr("reason"), "no_endpoint");
  (void)sink->Close();
}

}  // namespace
}  // namespace corvane::tunnel

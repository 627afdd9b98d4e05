// The packet chain: the filter it installs with its resolved grants and challenges, the
// statistics stage's annotation through its seam, and the engine's peer paths behind it.

#include "tunnel/packet_chain.h"

#include <gtest/gtest.h>

#include "doubles/runtime.h"
#include "tunnel/engine.h"
#include "tunnel/helpers.h"
#include "tunnel/stage_helpers.h"
#include "wireguard/keys/keys.h"

namespace corvane::tunnel {

namespace {

namespace pkt = testpkt;
using corvane::testing::FakeTun;
using testing::Batch;
using testing::Bytes;
using testing::kOffset;
using testing::NewScriptDevice;
using testing::ScopedCaptureLog;

// Parse errors fail the test here but do not stop it, so a mistyped rule shows up at this point
// and not as a puzzling refusal later.
std::shared_ptr<filter::Filter> Rules(std::vector<filter::RuleSpec> specs) {
  auto [rules, errs] = filter::ParseRules(specs);
  EXPECT_TRUE(errs.empty());
  return filter::New(std::move(rules));
}

// ---- the filter, its resolved grants and challenges ----

class ChainFilter : public ::testing::Test {
 protected:
  // The stages stack upward from the fake device: statistics first, then the filter on top. A
  // write to tun_ therefore meets the filter before it can reach dev_, and a read from tun_ pulls
  // from dev_ through both. The chain itself serves as the owner that the statistics stage asks
  // for.
  void SetUp() override {
    PacketChain::Options options;
    options.grant_queue = &queue_;
    options.probe_addr = base::MustParseAddr("100.64.0.1");
    chain_ = std::make_shared<PacketChain>(options);
    auto stats = chain_->InstallStatsTUN(dev_, chain_);
    tun_ = chain_->InstallFilterTUN(stats);
  }
  // Judges by effect: one packet is written through the filter, and it counts as admitted only if
  // the device recorded another write. The call is not a pure query, since an admitted packet may
  // leave flow state that later checks meet.
  bool Admits(const Bytes& p) {
    const std::size_t before = dev_->Written().size();
    Batch b({p});
    tun_->Write(b.Bufs(), kOffset);
    return dev_->Written().size() > before;
  }

  // Declared before the queue that refers to it, and both before the chain that is given the
  // queue's address. Members are destroyed in reverse, so the chain goes while its queue and clock
  // still exist.
  base::ManualClock clock_;
  base::TimerQueue queue_{clock_};
  std::shared_ptr<FakeTun> dev_ = NewScriptDevice();
  std::shared_ptr<PacketChain> chain_;
  std::shared_ptr<FilterTUN> tun_;
  const base::Addr client_ = base::MustParseAddr("100.64.0.9");
};

TEST_F(ChainFilter, ResolvedGrantOpensAHostRouteForItsLifetime) {
  ScopedCaptureLog logs(base::LogLevel::kDebug);
  // The resource's network rules reach a wide range; the grant opens one resolved address.
  chain_->SetPacketFilter(Rules({{{"100.64.0.9"}, {{"web", "10.50.0.0/16", "443", "tcp"}}}}));
  const Bytes to_resolved = pkt::TCP("100.64.0.9", 1000, "172.20.0.7", 443, pkt::kSyn);
  EXPECT_FALSE(Admits(to_resolved));

  // The IPv4-mapped spelling must end up as the plain IPv4 address, or the IPv4 packet below would
  // not match the grant. The logged dst shows the plain form too.
  const base::Addr mapped = base::MustParseAddr("::ffff:172.20.0.7");
  // The second id names no resource in the rules, so two ids yield a single grant.
  const std::string ids[] = {"web", "unknown"};
  chain_->GrantResolved(client_, std::span(&mapped, 1), ids);
  EXPECT_EQ(chain_->ResolvedGrantCount(), 1u);
  EXPECT_TRUE(Admits(to_resolved));
  // The grant keeps the rule's port and client: port 80 is refused, and so is the neighbouring
  // client 100.64.0.8.
  EXPECT_FALSE(Admits(pkt::TCP("100.64.0.9", 1000, "172.20.0.7", 80, pkt::kSyn)));
  EXPECT_FALSE(Admits(pkt::TCP("100.64.0.8", 1000, "172.20.0.7", 443, pkt::kSyn)));
  auto added = logs->Records("tunnel.resolved_grant.added");
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].Attr("dst"), "172.20.0.7");
  EXPECT_EQ(added[0].Attr("resource_id"), "web");

  // Reported again 30 s later: the same grant, its expiry moved; no log.
  clock_.Advance(std::chrono::seconds(30));
  // Reporting the plain spelling must find the grant made from the mapped one. A second entry
  // would show up as another log record.
  const base::Addr plain = base::MustParseAddr("172.20.0.7");
  chain_->GrantResolved(client_, std::span(&plain, 1), std::span(ids, 1));
  EXPECT_EQ(logs->Records("tunnel.resolved_grant.added").size(), 1u);
  clock_.Advance(std::chrono::seconds(31));  // 61 s after the first report
  // Counted from the first report, the grant would have run out by now. It survives because the
  // second report, at 30 s, is only 31 s old.
  EXPECT_EQ(chain_->ResolvedGrantCount(), 1u);
  // A new source port for each check makes it a new connection, so the answer depends on the grant
  // and not on a flow admitted earlier.
  EXPECT_TRUE(Admits(pkt::TCP("100.64.0.9", 1001, "172.20.0.7", 443, pkt::kSyn)));
  clock_.Advance(std::chrono::seconds(30));  // 60 s after the latest report
  EXPECT_EQ(chain_->ResolvedGrantCount(), 0u);
  EXPECT_FALSE(Admits(pkt::TCP("100.64.0.9", 1002, "172.20.0.7", 443, pkt::kSyn)));
}

TEST_F(ChainFilter, SettledAndUnreachableGrantsAreDropped) {
  chain_->SetPacketFilter(Rules({{{"100.64.0.9"}, {{"web", "10.50.0.0/16", "443", "tcp"}}}}));
  bool settled = false;
  // Captures the local by reference, so flipping it changes the answer the chain gets the next
  // time it asks.
  chain_->SetResolvedGrantSettled([&](base::Addr, const std::string&) { return settled; });
  const base::Addr dst = base::MustParseAddr("172.20.0.7");
  const std::string id = "web";
  chain_->GrantResolved(client_, std::span(&dst, 1), std::span(&id, 1));
  EXPECT_EQ(chain_->ResolvedGrantCount(), 1u);
  settled = true;
  const base::Addr other = base::MustParseAddr("172.20.0.8");
  chain_->GrantResolved(client_, std::span(&other, 1), std::span(&id, 1));  // settled: none
  // The count stays at one: the second address was refused, and the first grant is not looked at
  // again until a filter is installed.
  EXPECT_EQ(chain_->ResolvedGrantCount(), 1u);
  // An installation (a new map filter) finds the first one settled.
  chain_->SetPacketFilter(Rules({{{"100.64.0.9"}, {{"web", "10.50.0.0/16", "443", "tcp"}}}}));
  EXPECT_EQ(chain_->ResolvedGrantCount(), 0u);

  settled = false;
  chain_->GrantResolved(client_, std::span(&dst, 1), std::span(&id, 1));
  EXPECT_EQ(chain_->ResolvedGrantCount(), 1u);
  // A map filter that no longer lets the client reach the resource drops the grant.
  chain_->SetPacketFilter(Rules({{{"100.64.0.7"}, {{"web", "10.50.0.0/16", "443", "tcp"}}}}));
  EXPECT_EQ(chain_->ResolvedGrantCount(), 0u);
  // The earlier grant would have let this packet in, so the refusal shows that the grant is gone
  // from the filter and not just from the count.
  EXPECT_FALSE(Admits(pkt::TCP("100.64.0.9", 1, "172.20.0.7", 443, pkt::kSyn)));
  // Without a filter nothing is granted and every packet passes.
  chain_->SetPacketFilter(nullptr);
  chain_->GrantResolved(client_, std::span(&dst, 1), std::span(&id, 1));
  EXPECT_EQ(chain_->ResolvedGrantCount(), 0u);
  EXPECT_TRUE(Admits(pkt::TCP("100.64.0.3", 1, "100.64.0.1", 9, pkt::kSyn)));
}

TEST_F(ChainFilter, AFilterChangeKeepsReturnTrafficButNotUnansweredAdmissions) {
  chain_->SetPacketFilter(Rules({{{"100.64.0.9"}, {{"", "100.64.0.1", "*", ""}}}}));
  // Both packets come from the one client the first filter allows. They differ in what follows:
  // the TCP one gets an answer, the UDP one does not.
  const Bytes udp_in = pkt::UDP("100.64.0.9", 4000, "100.64.0.1", 7000);
  const Bytes tcp_in = pkt::TCP("100.64.0.9", 4001, "100.64.0.1", 22, pkt::kAck);
  EXPECT_TRUE(Admits(udp_in));
  EXPECT_TRUE(Admits(tcp_in));
  // This device answers the TCP connection and opens one of its own.
  dev_->QueueBatch({pkt::TCP("100.64.0.1", 22, "100.64.0.9", 4001, pkt::kAck),
                    pkt::UDP("100.64.0.1", 5000, "100.64.0.9", 53)});
  Batch b = Batch::Empty(2);
  // Reading through tun_ is what shows the filter the outbound packets. Queued on the device
  // alone, they would leave no trace in it.
  tun_->Read(b.Bufs(), b.Sizes(), kOffset);

  chain_->SetPacketFilter(Rules({{{"100.64.0.7"}, {{"", "100.64.0.1", "*", ""}}}}));
  EXPECT_FALSE(Admits(udp_in));
  EXPECT_TRUE(Admits(tcp_in));
  // The mirror of the flow this device opened: 5000 to 53 went out, so 53 to 5000 may come back.
  EXPECT_TRUE(Admits(pkt::UDP("100.64.0.9", 53, "100.64.0.1", 5000)));
}

TEST_F(ChainFilter, ChallengesAndHandlerSetOnTheChainReachTheStage) {
  std::vector<std::string> fired;
  chain_->SetResourceAuthenticationChallenges({{"r", "R", "10.0.0.0/8", "reauth"}});
  // Only queues the packet. The stage sees it at the next Read, so each send is paired with one.
  auto send = [&] { dev_->QueueBatch({pkt::UDP("100.64.0.1", 1, "10.1.1.1", 53)}); };
  send();
  Batch b = Batch::Empty(1);
  tun_->Read(b.Bufs(), b.Sizes(), kOffset);  // no handler yet
  chain_->SetResourceAuthenticationHandler([&](const auto& c) { fired.push_back(c.reason); });
  send();
  tun_->Read(b.Bufs(), b.Sizes(), kOffset);
  send();
  tun_->Read(b.Bufs(), b.Sizes(), kOffset);
  // Three matching packets give one call: the first found no handler and did not use up the
  // challenge, the second fired it, and the third did not fire it again.
  EXPECT_EQ(fired, std::vector<std::string>{"reauth"});
  chain_->SetResourceAuthenticationChallenges({});
  send();
  tun_->Read(b.Bufs(), b.Sizes(), kOffset);
  EXPECT_EQ(fired.size(), 1u);
}

// ---- annotation of closed connections ----

// The statistics stage annotates through the chain's seam while the chain's owner lives, and
// passes events as they are once it is gone (the stage may outlive the engine).
TEST(ChainAnnotation, ClosedConnectionsGetPeerPathsWhileTheOwnerLives) {
  const base::Addr carried = base::MustParseAddr("10.0.0.7");
  PacketChain::Seams seams;
  // The seam is a function that returns a resolver, so the chain can ask for a current one when it
  // needs it. An address other than the carried one gets a default PeerPath, which means no peer.
  seams.peer_paths = [carried] {
    return std::function<PeerPath(base::Addr)>([carried](base::Addr a) {
      PeerPath p;
      if (a == carried) p.peer_key_hex = "k";
      return p;
    });
  };
  auto chain = std::make_shared<PacketChain>(PacketChain::Options{}, seams);
  EXPECT_FALSE(chain->HarvestConnectionEvents()) << "no stage yet";
  auto dev = NewScriptDevice();
  // The value is irrelevant; only the lifetime counts. The stage must not keep a strong reference,
  // or the reset below would not end the owner.
  auto owner = std::make_shared<int>(0);
  auto stats = chain->InstallStatsTUN(dev, owner);
  EXPECT_EQ(chain->CurrentStatsTUN(), stats);
  // Opens two outbound flows that get no reply, then closes them so that their events wait for the
  // next harvest.
  auto send_and_close = [&] {
    dev->QueueBatch({pkt::UDP("100.64.0.1", 5000, "10.0.0.7", 53),
                     pkt::UDP("100.64.0.1", 5001, "192.0.2.1", 53)});
    Batch b = Batch::Empty(2);
    EXPECT_EQ(stats->Read(b.Bufs(), b.Sizes(), kOffset).n, 2);
    chain->CloseAllFlows();
  };

  send_and_close();
  auto got = chain->HarvestConnectionEvents();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->events.size(), 1u) << "an unanswered attempt that no peer carries is dropped";
  EXPECT_EQ(got->events[0].remote_addr, carried);
  EXPECT_EQ(got->events[0].path.peer_key_hex, "k");

  owner.reset();
  send_and_close();
  got = chain->HarvestConnectionEvents();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->events.size(), 2u);
  for (const ConnectionEvent& e : got->events) EXPECT_EQ(e.path, PeerPath{});
}

// ---- peer paths: the engine's, through the chain's seam ----

TEST(EnginePaths, AnnotationAndPeerPaths) {
  peer::Config cfg;
  auto k = wireguard::keys::GenerateKey()->Public();
  cfg.peers = {{"p", k->Base64(), "100.64.0.9", {"100.64.0.9/32", "10.0.0.0/8"}, ""}};
  auto engine = Engine::New(corvane::testing::TestRuntime(), cfg, nullptr, nullptr);
  // With neither a device nor a statistics reader, each of these has nothing to report and returns
  // an empty result, and closing flows must still be harmless.
  EXPECT_FALSE(engine->PeerTrafficTotals());
  EXPECT_FALSE(engine->HarvestTrafficWindow());
  EXPECT_FALSE(engine->HarvestConnectionEvents());
  engine->CloseAllFlows();

  // Reports two peers: the configured one, and a key of 64 letters that the configuration does not
  // contain. The totals below count both, so they are not limited to configured peers.
  struct Reader final : PeerStatsReader {
    std::string hex;
    base::Result<PeerStatsMap> PeerStats() override {
      PeerStatsMap m;
      m[hex].endpoint = "[2001:db8::1]:51820";
      m[hex].tx_bytes = 5;
      m[std::string(64, 'a')].rx_bytes = 7;
      return m;
    }
  };
  // The same configuration over a device's statistics.
  auto reader = std::make_shared<Reader>();
  reader->hex = k->Hex();
  EngineOptions options;
  options.idle_peer_stats = reader;
  engine = Engine::New(corvane::testing::TestRuntime(), cfg, nullptr, nullptr, options);
  auto totals = engine->PeerTrafficTotals();
  ASSERT_TRUE(totals);
  EXPECT_EQ(totals->size(), 2u);
  EXPECT_EQ((*totals)[k->Hex()].tx_bytes, 5u);

  auto path = engine->PeerPathResolver()(base::MustParseAddr("::ffff:10.2.3.4"));
  EXPECT_EQ(path.peer_key_hex, k->Hex());
  EXPECT_FALSE(path.relayed);
  EXPECT_EQ(path.endpoint, base::MustParseAddr("2001:db8::1"));

  ConnectionEvent out_no_reply;
  out_no_reply.direction = FlowDirection::kOutbound;
  out_no_reply.remote_addr = base::MustParseAddr("192.0.2.1");
  ConnectionEvent out_reply = out_no_reply;
  out_reply.rx_bytes = 1;
  ConnectionEvent in = out_no_reply;
  in.direction = FlowDirection::kInbound;
  ConnectionEvent carried = out_no_reply;
  carried.remote_addr = base::MustParseAddr("10.9.9.9");
  // A chain wired to the engine's peer paths as the engine wires its own.
  PacketChain chain({}, {.peer_paths = [engine] { return engine->PeerPathResolver(); }});
  // Only the first event is dropped, being outbound, unanswered and carried by no peer. A reply,
  // an inbound direction or a carrying peer is each enough to keep one, and the order is
  // preserved, so index 0 is out_reply.
  auto kept = chain.AnnotateConnections({out_no_reply, out_reply, in, carried});
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].rx_bytes, 1u);
  EXPECT_EQ(kept[0].path, PeerPath{});
  EXPECT_EQ(kept[1].direction, FlowDirection::kInbound);
  EXPECT_EQ(kept[2].path.peer_key_hex, k->Hex());
}

}  // namespace
}  // namespace corvane::tunnel

#include "tunnel/filter_tun.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <set>
#include <thread>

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
using testing::RecordingObserver;
using testing::ScopedCaptureLog;
using testing::TestClock;

std::shared_ptr<filter::Filter> Rules(std::vector<filter::RuleSpec> specs) {
  auto [rules, errs] = filter::ParseRules(specs);
  EXPECT_TRUE(errs.empty());
  return filter::New(std::move(rules));
}

class Stage : public ::testing::Test {
 protected:
  // The chain below WireGuard: script device <- statistics <- filter.
  void SetUp() override {
    stats = std::make_shared<StatsTUN>(dev, clock.fn(), 0);
    recorder->SetObserver(observer);
    tun = NewFilterTUN(stats, recorder, nullptr);
  }
  // Packets from peers; returns the write's result.
  wireguard::tun::IOResult In(std::vector<Bytes> packets) {
    Batch b(packets);
    return tun->Write(b.bufs(), kOffset);
  }
  void Out(std::vector<Bytes> packets) {
    dev->QueueBatch(packets);
    Batch b = Batch::Empty(packets.size());
    ASSERT_EQ(tun->Read(b.bufs(), b.sizes(), kOffset).n, static_cast<int>(packets.size()));
  }

  TestClock clock;
  std::shared_ptr<FakeTun> dev = NewScriptDevice();
  std::shared_ptr<StatsTUN> stats;
  std::shared_ptr<AccessRecorder> recorder = std::make_shared<AccessRecorder>(clock.fn(), 0);
  std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
  std::shared_ptr<FilterTUN> tun;
};

TEST_F(Stage, DropsWhatTheFilterRefusesAndKeepsTheRestInOrder) {
  tun->SetFilter(Rules({{{"100.64.0.9"}, {{"", "100.64.0.1", "22", "tcp"}}}}));
  auto r = In({pkt::TCP("100.64.0.9", 1, "100.64.0.1", 22, pkt::kSyn),
               pkt::TCP("100.64.0.9", 2, "100.64.0.1", 80, pkt::kSyn),
               pkt::TCP("100.64.0.9", 3, "100.64.0.1", 22, pkt::kSyn),
               pkt::TCP("100.64.0.9", 4, "100.64.0.1", 81, pkt::kSyn)});
  EXPECT_EQ(r.n, 4);
  EXPECT_FALSE(r.err);
  ASSERT_EQ(dev->Written().size(), 2u);
  EXPECT_EQ(dev->Written()[0], pkt::TCP("100.64.0.9", 1, "100.64.0.1", 22, pkt::kSyn));
  EXPECT_EQ(dev->Written()[1], pkt::TCP("100.64.0.9", 3, "100.64.0.1", 22, pkt::kSyn));
  AccessLog log = recorder->Harvest();
  ASSERT_EQ(log.Blocked.size(), 2u);
  EXPECT_EQ(log.Blocked[0].DstPort, 80);
  EXPECT_EQ(observer->blocked.size(), 2u);
  // Only admitted packets reach the statistics, each with its own flow.
  std::set<std::uint16_t> ports;
  for (const auto& [key, s] : stats->ActiveSnapshot()) ports.insert(key.RemotePort);
  EXPECT_EQ(ports, (std::set<std::uint16_t>{1, 3}));

  // All refused: nothing written, the whole batch reported delivered.
  const int calls = dev->WriteCalls();
  r = In(
      {pkt::UDP("100.64.0.9", 1, "100.64.0.1", 53), pkt::UDP("100.64.0.9", 2, "100.64.0.1", 53)});
  EXPECT_EQ(r.n, 2);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(dev->WriteCalls(), calls);

  // A failing write of the survivors reports that write's count.
  dev->FailWriteAt(0);
  r = In({pkt::UDP("100.64.0.9", 1, "100.64.0.1", 53),
          pkt::TCP("100.64.0.9", 5, "100.64.0.1", 22, pkt::kSyn)});
  EXPECT_EQ(r.n, 0);
  EXPECT_TRUE(r.err);
}

// The stages pass the queues through, and their tables stay whole with a reader per queue.
TEST(Queues, StagesPassEachQueueThroughAndCountEveryFlow) {
  TestClock clock;
  // A multi-queue device below: each queue its own script of reads and its own writes.
  constexpr int kQueues = 2;
  auto dev = NewScriptDevice(kQueues);
  auto stats = std::make_shared<StatsTUN>(dev, clock.fn(), 0);
  auto tun = NewFilterTUN(stats, nullptr, nullptr);
  // Only the return traffic of what was read passes: the filter saw every queue.
  tun->SetFilter(Rules({{{"100.64.0.9"}, {{"", "100.64.0.1", "22", "tcp"}}}}));
  ASSERT_EQ(tun->Queues(), kQueues);
  // Fewer flows than the filter keeps outbound (kOutboundCapacity), whichever reader ends last.
  constexpr int kBatches = 30, kPerBatch = 8;
  for (int q = 0; q < kQueues; ++q) {
    for (int b = 0; b < kBatches; ++b) {
      std::vector<Bytes> batch;
      for (int i = 0; i < kPerBatch; ++i) {
        const auto port = static_cast<std::uint16_t>(1 + (q * kBatches + b) * kPerBatch + i);
        batch.push_back(pkt::TCP("100.64.0.1", port, "100.64.0.9", 443, pkt::kSyn));
      }
      dev->QueueBatch(std::move(batch), q);
    }
  }
  std::vector<std::thread> readers;
  for (int q = 0; q < kQueues; ++q) {
    readers.emplace_back([&, q] {
      Batch b = Batch::Empty(kPerBatch);
      while (tun->ReadQueue(q, b.bufs(), b.sizes(), kOffset).n > 0) {
      }
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(stats->FlowCount(), std::size_t{kQueues * kBatches * kPerBatch});

  constexpr auto kLast = static_cast<std::uint16_t>(kQueues * kBatches * kPerBatch);
  Batch in({pkt::TCP("100.64.0.9", 443, "100.64.0.1", kLast, pkt::kSyn | pkt::kAck)});
  EXPECT_EQ(tun->WriteQueue(1, in.bufs(), kOffset).n, 1);
  EXPECT_TRUE(dev->Written(0).empty());
  ASSERT_EQ(dev->Written(1).size(), 1u);
  EXPECT_EQ(stats->FlowCount(), std::size_t{kQueues * kBatches * kPerBatch});
}

TEST_F(Stage, WithoutAFilterEverythingPassesAndOutboundNotesGoOn) {
  std::vector<ResourceAuthenticationChallenge> seen;
  tun->SetResourceAuthenticationChallenges({{"r", "Wiki", "10.8.0.0/16", "reauth"}},
                                           [&](const auto& c) { seen.push_back(c); });
  recorder->SetTargets({{"locked", "why", base::MustParsePrefix("10.9.0.0/16"), 0, false}});
  EXPECT_EQ(In({pkt::UDP("192.0.2.1", 1, "100.64.0.1", 9)}).n, 1);
  EXPECT_EQ(dev->Written().size(), 1u);
  Out({pkt::TCP("100.64.0.1", 1, "10.8.0.1", 443, pkt::kSyn),
       pkt::TCP("100.64.0.1", 1, "10.9.0.1", 443, pkt::kSyn)});
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(recorder->Harvest().Attempts.size(), 1u);
}

TEST_F(Stage, ChallengesFireOncePerInstalledSet) {
  std::vector<std::string> fired;
  auto handler = [&](const ResourceAuthenticationChallenge& c) { fired.push_back(c.ResourceID); };
  const std::vector<ResourceAuthenticationChallenge> list = {
      {"host", "H", "10.0.0.5", "reauth"},  // a bare address never fires
      {"first", "F", "10.0.0.0/24", "reauth"},
      {"second", "S", "10.0.0.0/16", "reauth"},  // also contains 10.0.0.5: the first wins
  };
  tun->SetResourceAuthenticationChallenges(list, handler);
  Out({pkt::TCP("100.64.0.1", 1, "10.0.0.5", 443, pkt::kSyn)});
  Out({pkt::TCP("100.64.0.1", 2, "10.0.0.5", 443, pkt::kSyn),
       pkt::UDP("100.64.0.1", 2, "10.0.1.1", 53)});
  EXPECT_EQ(fired, (std::vector<std::string>{"first", "second"}));
  tun->SetResourceAuthenticationChallenges(list, handler);
  Out({pkt::TCP("100.64.0.1", 3, "10.0.0.5", 443, pkt::kSyn)});
  EXPECT_EQ(fired, (std::vector<std::string>{"first", "second", "first"}));
}

TEST_F(Stage, ReturnTrafficAndRuleAdmittedFlowsGetResources) {
  auto hint = std::make_shared<const ResourceHint>([](base::Addr, base::Addr) {
    return std::make_pair(std::string("ssh.example"), std::vector<std::string>{"b"});
  });
  tun = NewFilterTUN(stats, recorder, hint);
  tun->SetFilter(Rules(
      {{{"100.64.0.0/10"}, {{"a", "100.64.0.1", "22", "tcp"}, {"b", "100.64.0.1", "22", "tcp"}}}}));
  Out({pkt::UDP("100.64.0.1", 5000, "100.64.0.9", 53)});
  In({pkt::UDP("100.64.0.9", 53, "100.64.0.1", 5000),
      pkt::TCP("100.64.0.9", 7, "100.64.0.1", 22, pkt::kSyn)});
  EXPECT_EQ(dev->Written().size(), 2u);
  for (const auto& [k, s] : stats->ActiveSnapshot()) {
    if (k.Proto == 6) {
      EXPECT_EQ(s.ResourceID, "b");
      EXPECT_EQ(s.Domain, "ssh.example");
    } else {
      EXPECT_EQ(s.ResourceID, "") << "return traffic is not attributed";
    }
  }
}

// ---- the engine's filter installation ----

class EngineFilter : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg.Local.PrivateKey = wireguard::keys::GenerateKey()->Base64();
    cfg.Local.VPNAddress = "100.64.0.1/10";
    EngineOptions options;
    options.grant_queue = &queue;
    engine = Engine::New(corvane::testing::TestRuntime(), cfg, nullptr, nullptr, options);
    auto stats = EngineTestAccess::InstallStatsTUN(*engine, dev);
    tun = EngineTestAccess::InstallFilterTUN(*engine, stats);
  }
  bool Admits(const Bytes& p) {
    const std::size_t before = dev->Written().size();
    Batch b({p});
    tun->Write(b.bufs(), kOffset);
    return dev->Written().size() > before;
  }

  peer::Config cfg;
  base::ManualClock clock;
  base::TimerQueue queue{clock};
  std::shared_ptr<FakeTun> dev = NewScriptDevice();
  std::shared_ptr<Engine> engine;
  std::shared_ptr<FilterTUN> tun;
  const base::Addr client = base::MustParseAddr("100.64.0.9");
};

TEST_F(EngineFilter, ResolvedGrantOpensAHostRouteForItsLifetime) {
  ScopedCaptureLog logs(base::LogLevel::kDebug);
  // The resource's network rules reach a wide range; the grant opens one resolved address.
  engine->SetPacketFilter(Rules({{{"100.64.0.9"}, {{"web", "10.50.0.0/16", "443", "tcp"}}}}));
  const Bytes toResolved = pkt::TCP("100.64.0.9", 1000, "172.20.0.7", 443, pkt::kSyn);
  EXPECT_FALSE(Admits(toResolved));

  const base::Addr mapped = base::MustParseAddr("::ffff:172.20.0.7");
  const std::string ids[] = {"web", "unknown"};
  engine->GrantResolved(client, std::span(&mapped, 1), ids);
  EXPECT_EQ(EngineTestAccess::Grants(*engine), 1u);
  EXPECT_TRUE(Admits(toResolved));
  EXPECT_FALSE(Admits(pkt::TCP("100.64.0.9", 1000, "172.20.0.7", 80, pkt::kSyn)));
  EXPECT_FALSE(Admits(pkt::TCP("100.64.0.8", 1000, "172.20.0.7", 443, pkt::kSyn)));
  auto added = logs->Records("tunnel.resolved_grant.added");
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].Attr("dst"), "172.20.0.7");
  EXPECT_EQ(added[0].Attr("resource_id"), "web");

  // Reported again 30 s later: the same grant, its expiry moved; no log.
  clock.Advance(std::chrono::seconds(30));
  const base::Addr plain = base::MustParseAddr("172.20.0.7");
  engine->GrantResolved(client, std::span(&plain, 1), std::span(ids, 1));
  EXPECT_EQ(logs->Records("tunnel.resolved_grant.added").size(), 1u);
  clock.Advance(std::chrono::seconds(31));  // 61 s after the first report
  EXPECT_EQ(EngineTestAccess::Grants(*engine), 1u);
  EXPECT_TRUE(Admits(pkt::TCP("100.64.0.9", 1001, "172.20.0.7", 443, pkt::kSyn)));
  clock.Advance(std::chrono::seconds(30));  // 60 s after the latest report
  EXPECT_EQ(EngineTestAccess::Grants(*engine), 0u);
  EXPECT_FALSE(Admits(pkt::TCP("100.64.0.9", 1002, "172.20.0.7", 443, pkt::kSyn)));
}

TEST_F(EngineFilter, SettledAndUnreachableGrantsAreDropped) {
  engine->SetPacketFilter(Rules({{{"100.64.0.9"}, {{"web", "10.50.0.0/16", "443", "tcp"}}}}));
  bool settled = false;
  engine->SetResolvedGrantSettled([&](base::Addr, const std::string&) { return settled; });
  const base::Addr dst = base::MustParseAddr("172.20.0.7");
  const std::string id = "web";
  engine->GrantResolved(client, std::span(&dst, 1), std::span(&id, 1));
  EXPECT_EQ(EngineTestAccess::Grants(*engine), 1u);
  settled = true;
  const base::Addr other = base::MustParseAddr("172.20.0.8");
  engine->GrantResolved(client, std::span(&other, 1), std::span(&id, 1));  // settled: none
  EXPECT_EQ(EngineTestAccess::Grants(*engine), 1u);
  // An installation (a new map filter) finds the first one settled.
  engine->SetPacketFilter(Rules({{{"100.64.0.9"}, {{"web", "10.50.0.0/16", "443", "tcp"}}}}));
  EXPECT_EQ(EngineTestAccess::Grants(*engine), 0u);

  settled = false;
  engine->GrantResolved(client, std::span(&dst, 1), std::span(&id, 1));
  EXPECT_EQ(EngineTestAccess::Grants(*engine), 1u);
  // A map filter that no longer lets the client reach the resource drops the grant.
  engine->SetPacketFilter(Rules({{{"100.64.0.7"}, {{"web", "10.50.0.0/16", "443", "tcp"}}}}));
  EXPECT_EQ(EngineTestAccess::Grants(*engine), 0u);
  EXPECT_FALSE(Admits(pkt::TCP("100.64.0.9", 1, "172.20.0.7", 443, pkt::kSyn)));
  // Without a filter nothing is granted and every packet passes.
  engine->SetPacketFilter(nullptr);
  engine->GrantResolved(client, std::span(&dst, 1), std::span(&id, 1));
  EXPECT_EQ(EngineTestAccess::Grants(*engine), 0u);
  EXPECT_TRUE(Admits(pkt::TCP("100.64.0.3", 1, "100.64.0.1", 9, pkt::kSyn)));
}

TEST_F(EngineFilter, AFilterChangeKeepsReturnTrafficButNotUnansweredAdmissions) {
  engine->SetPacketFilter(Rules({{{"100.64.0.9"}, {{"", "100.64.0.1", "*", ""}}}}));
  const Bytes udpIn = pkt::UDP("100.64.0.9", 4000, "100.64.0.1", 7000);
  const Bytes tcpIn = pkt::TCP("100.64.0.9", 4001, "100.64.0.1", 22, pkt::kAck);
  EXPECT_TRUE(Admits(udpIn));
  EXPECT_TRUE(Admits(tcpIn));
  // This device answers the TCP connection and opens one of its own.
  dev->QueueBatch({pkt::TCP("100.64.0.1", 22, "100.64.0.9", 4001, pkt::kAck),
                   pkt::UDP("100.64.0.1", 5000, "100.64.0.9", 53)});
  Batch b = Batch::Empty(2);
  tun->Read(b.bufs(), b.sizes(), kOffset);

  engine->SetPacketFilter(Rules({{{"100.64.0.7"}, {{"", "100.64.0.1", "*", ""}}}}));
  EXPECT_FALSE(Admits(udpIn));
  EXPECT_TRUE(Admits(tcpIn));
  EXPECT_TRUE(Admits(pkt::UDP("100.64.0.9", 53, "100.64.0.1", 5000)));
}

TEST_F(EngineFilter, ChallengesAndHandlerSetOnTheEngineReachTheStage) {
  std::vector<std::string> fired;
  engine->SetResourceAuthenticationChallenges({{"r", "R", "10.0.0.0/8", "reauth"}});
  auto send = [&] { dev->QueueBatch({pkt::UDP("100.64.0.1", 1, "10.1.1.1", 53)}); };
  send();
  Batch b = Batch::Empty(1);
  tun->Read(b.bufs(), b.sizes(), kOffset);  // no handler yet
  engine->SetResourceAuthenticationHandler([&](const auto& c) { fired.push_back(c.Reason); });
  send();
  tun->Read(b.bufs(), b.sizes(), kOffset);
  send();
  tun->Read(b.bufs(), b.sizes(), kOffset);
  EXPECT_EQ(fired, std::vector<std::string>{"reauth"});
  engine->SetResourceAuthenticationChallenges({});
  send();
  tun->Read(b.bufs(), b.sizes(), kOffset);
  EXPECT_EQ(fired.size(), 1u);
}

TEST(EnginePaths, AnnotationAndPeerPaths) {
  peer::Config cfg;
  auto k = wireguard::keys::GenerateKey()->Public();
  cfg.Peers = {{"p", k->Base64(), "100.64.0.9", {"100.64.0.9/32", "10.0.0.0/8"}, ""}};
  auto engine = Engine::New(corvane::testing::TestRuntime(), cfg, nullptr, nullptr);
  EXPECT_FALSE(engine->PeerTrafficTotals());
  EXPECT_FALSE(engine->HarvestTrafficWindow());
  EXPECT_FALSE(engine->HarvestConnectionEvents());
  engine->CloseAllFlows();

  struct Reader final : PeerStatsReader {
    std::string hex;
    base::Result<PeerStatsMap> PeerStats() override {
      PeerStatsMap m;
      m[hex].Endpoint = "[2001:db8::1]:51820";
      m[hex].TxBytes = 5;
      m[std::string(64, 'a')].RxBytes = 7;
      return m;
    }
  };
  auto reader = std::make_shared<Reader>();
  reader->hex = k->Hex();
  EngineTestAccess::PublishPeerStatsReader(*engine, reader);
  auto totals = engine->PeerTrafficTotals();
  ASSERT_TRUE(totals);
  EXPECT_EQ(totals->size(), 2u);
  EXPECT_EQ((*totals)[k->Hex()].TxBytes, 5u);

  auto path = engine->PeerPathResolver()(base::MustParseAddr("::ffff:10.2.3.4"));
  EXPECT_EQ(path.PeerKeyHex, k->Hex());
  EXPECT_FALSE(path.Relayed);
  EXPECT_EQ(path.Endpoint, base::MustParseAddr("2001:db8::1"));

  ConnectionEvent outNoReply;
  outNoReply.Direction = FlowDirection::kOutbound;
  outNoReply.RemoteAddr = base::MustParseAddr("192.0.2.1");
  ConnectionEvent outReply = outNoReply;
  outReply.RxBytes = 1;
  ConnectionEvent in = outNoReply;
  in.Direction = FlowDirection::kInbound;
  ConnectionEvent carried = outNoReply;
  carried.RemoteAddr = base::MustParseAddr("10.9.9.9");
  auto kept = EngineTestAccess::Annotate(*engine, {outNoReply, outReply, in, carried});
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].RxBytes, 1u);
  EXPECT_EQ(kept[0].Path, PeerPath{});
  EXPECT_EQ(kept[1].Direction, FlowDirection::kInbound);
  EXPECT_EQ(kept[2].Path.PeerKeyHex, k->Hex());
}

}  // namespace
}  // namespace corvane::tunnel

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
    stats_ = std::make_shared<StatsTUN>(dev_, clock_.Fn(), 0);
    recorder_->SetObserver(observer_);
    tun_ = NewFilterTUN(stats_, recorder_, nullptr);
  }
  // Packets from peers; returns the write's result.
  wireguard::tun::IOResult In(std::vector<Bytes> packets) {
    Batch b(packets);
    return tun_->Write(b.Bufs(), kOffset);
  }
  void Out(std::vector<Bytes> packets) {
    dev_->QueueBatch(packets);
    Batch b = Batch::Empty(packets.size());
    ASSERT_EQ(tun_->Read(b.Bufs(), b.Sizes(), kOffset).n, static_cast<int>(packets.size()));
  }

  TestClock clock_;
  std::shared_ptr<FakeTun> dev_ = NewScriptDevice();
  std::shared_ptr<StatsTUN> stats_;
  std::shared_ptr<AccessRecorder> recorder_ = std::make_shared<AccessRecorder>(clock_.Fn(), 0);
  std::shared_ptr<RecordingObserver> observer_ = std::make_shared<RecordingObserver>();
  std::shared_ptr<FilterTUN> tun_;
};

TEST_F(Stage, DropsWhatTheFilterRefusesAndKeepsTheRestInOrder) {
  tun_->SetFilter(Rules({{{"100.64.0.9"}, {{"", "100.64.0.1", "22", "tcp"}}}}));
  auto r = In({pkt::TCP("100.64.0.9", 1, "100.64.0.1", 22, pkt::kSyn),
               pkt::TCP("100.64.0.9", 2, "100.64.0.1", 80, pkt::kSyn),
               pkt::TCP("100.64.0.9", 3, "100.64.0.1", 22, pkt::kSyn),
               pkt::TCP("100.64.0.9", 4, "100.64.0.1", 81, pkt::kSyn)});
  EXPECT_EQ(r.n, 4);
  EXPECT_FALSE(r.err);
  ASSERT_EQ(dev_->Written().size(), 2u);
  EXPECT_EQ(dev_->Written()[0], pkt::TCP("100.64.0.9", 1, "100.64.0.1", 22, pkt::kSyn));
  EXPECT_EQ(dev_->Written()[1], pkt::TCP("100.64.0.9", 3, "100.64.0.1", 22, pkt::kSyn));
  AccessLog log = recorder_->Harvest();
  ASSERT_EQ(log.blocked.size(), 2u);
  EXPECT_EQ(log.blocked[0].dst_port, 80);
  EXPECT_EQ(observer_->blocked.size(), 2u);
  // Only admitted packets reach the statistics, each with its own flow.
  std::set<std::uint16_t> ports;
  for (const auto& [key, s] : stats_->ActiveSnapshot()) ports.insert(key.remote_port);
  EXPECT_EQ(ports, (std::set<std::uint16_t>{1, 3}));

  // All refused: nothing written, the whole batch reported delivered.
  const int calls = dev_->WriteCalls();
  r = In(
      {pkt::UDP("100.64.0.9", 1, "100.64.0.1", 53), pkt::UDP("100.64.0.9", 2, "100.64.0.1", 53)});
  EXPECT_EQ(r.n, 2);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(dev_->WriteCalls(), calls);

  // A failing write of the survivors reports that write's count.
  dev_->FailWriteAt(0);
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
  auto stats = std::make_shared<StatsTUN>(dev, clock.Fn(), 0);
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
      while (tun->ReadQueue(q, b.Bufs(), b.Sizes(), kOffset).n > 0) {
      }
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(stats->FlowCount(), std::size_t{kQueues * kBatches * kPerBatch});

  constexpr auto kLast = static_cast<std::uint16_t>(kQueues * kBatches * kPerBatch);
  Batch in({pkt::TCP("100.64.0.9", 443, "100.64.0.1", kLast, pkt::kSyn | pkt::kAck)});
  EXPECT_EQ(tun->WriteQueue(1, in.Bufs(), kOffset).n, 1);
  EXPECT_TRUE(dev->Written(0).empty());
  ASSERT_EQ(dev->Written(1).size(), 1u);
  EXPECT_EQ(stats->FlowCount(), std::size_t{kQueues * kBatches * kPerBatch});
}

TEST_F(Stage, WithoutAFilterEverythingPassesAndOutboundNotesGoOn) {
  std::vector<ResourceAuthenticationChallenge> seen;
  tun_->SetResourceAuthenticationChallenges({{"r", "Wiki", "10.8.0.0/16", "reauth"}},
                                            [&](const auto& c) { seen.push_back(c); });
  recorder_->SetTargets({{"locked", "why", base::MustParsePrefix("10.9.0.0/16"), 0, false}});
  EXPECT_EQ(In({pkt::UDP("192.0.2.1", 1, "100.64.0.1", 9)}).n, 1);
  EXPECT_EQ(dev_->Written().size(), 1u);
  Out({pkt::TCP("100.64.0.1", 1, "10.8.0.1", 443, pkt::kSyn),
       pkt::TCP("100.64.0.1", 1, "10.9.0.1", 443, pkt::kSyn)});
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(recorder_->Harvest().attempts.size(), 1u);
}

TEST_F(Stage, ChallengesFireOncePerInstalledSet) {
  std::vector<std::string> fired;
  auto handler = [&](const ResourceAuthenticationChallenge& c) { fired.push_back(c.resource_id); };
  const std::vector<ResourceAuthenticationChallenge> list = {
      {"host", "H", "10.0.0.5", "reauth"},  // a bare address never fires
      {"first", "F", "10.0.0.0/24", "reauth"},
      {"second", "S", "10.0.0.0/16", "reauth"},  // also contains 10.0.0.5: the first wins
  };
  tun_->SetResourceAuthenticationChallenges(list, handler);
  Out({pkt::TCP("100.64.0.1", 1, "10.0.0.5", 443, pkt::kSyn)});
  Out({pkt::TCP("100.64.0.1", 2, "10.0.0.5", 443, pkt::kSyn),
       pkt::UDP("100.64.0.1", 2, "10.0.1.1", 53)});
  EXPECT_EQ(fired, (std::vector<std::string>{"first", "second"}));
  tun_->SetResourceAuthenticationChallenges(list, handler);
  Out({pkt::TCP("100.64.0.1", 3, "10.0.0.5", 443, pkt::kSyn)});
  EXPECT_EQ(fired, (std::vector<std::string>{"first", "second", "first"}));
}

TEST_F(Stage, ReturnTrafficAndRuleAdmittedFlowsGetResources) {
  auto hint = std::make_shared<const ResourceHint>([](base::Addr, base::Addr) {
    return std::make_pair(std::string("ssh.example"), std::vector<std::string>{"b"});
  });
  tun_ = NewFilterTUN(stats_, recorder_, hint);
  tun_->SetFilter(Rules(
      {{{"100.64.0.0/10"}, {{"a", "100.64.0.1", "22", "tcp"}, {"b", "100.64.0.1", "22", "tcp"}}}}));
  Out({pkt::UDP("100.64.0.1", 5000, "100.64.0.9", 53)});
  In({pkt::UDP("100.64.0.9", 53, "100.64.0.1", 5000),
      pkt::TCP("100.64.0.9", 7, "100.64.0.1", 22, pkt::kSyn)});
  EXPECT_EQ(dev_->Written().size(), 2u);
  for (const auto& [k, s] : stats_->ActiveSnapshot()) {
    if (k.proto == 6) {
      EXPECT_EQ(s.resource_id, "b");
      EXPECT_EQ(s.domain, "ssh.example");
    } else {
      EXPECT_EQ(s.resource_id, "") << "return traffic is not attributed";
    }
  }
}

// ---- the engine's filter installation ----

class EngineFilter : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.local.private_key = wireguard::keys::GenerateKey()->Base64();
    cfg_.local.vpn_address = "100.64.0.1/10";
    EngineOptions options;
    options.grant_queue = &queue_;
    engine_ = Engine::New(corvane::testing::TestRuntime(), cfg_, nullptr, nullptr, options);
    auto stats = EngineTestAccess::InstallStatsTUN(*engine_, dev_);
    tun_ = EngineTestAccess::InstallFilterTUN(*engine_, stats);
  }
  bool Admits(const Bytes& p) {
    const std::size_t before = dev_->Written().size();
    Batch b({p});
    tun_->Write(b.Bufs(), kOffset);
    return dev_->Written().size() > before;
  }

  peer::Config cfg_;
  base::ManualClock clock_;
  base::TimerQueue queue_{clock_};
  std::shared_ptr<FakeTun> dev_ = NewScriptDevice();
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<FilterTUN> tun_;
  const base::Addr client_ = base::MustParseAddr("100.64.0.9");
};

TEST_F(EngineFilter, ResolvedGrantOpensAHostRouteForItsLifetime) {
  ScopedCaptureLog logs(base::LogLevel::kDebug);
  // The resource's network rules reach a wide range; the grant opens one resolved address.
  engine_->SetPacketFilter(Rules({{{"100.64.0.9"}, {{"web", "10.50.0.0/16", "443", "tcp"}}}}));
  const Bytes to_resolved = pkt::TCP("100.64.0.9", 1000, "172.20.0.7", 443, pkt::kSyn);
  EXPECT_FALSE(Admits(to_resolved));

  const base::Addr mapped = base::MustParseAddr("::ffff:172.20.0.7");
  const std::string ids[] = {"web", "unknown"};
  engine_->GrantResolved(client_, std::span(&mapped, 1), ids);
  EXPECT_EQ(EngineTestAccess::Grants(*engine_), 1u);
  EXPECT_TRUE(Admits(to_resolved));
  EXPECT_FALSE(Admits(pkt::TCP("100.64.0.9", 1000, "172.20.0.7", 80, pkt::kSyn)));
  EXPECT_FALSE(Admits(pkt::TCP("100.64.0.8", 1000, "172.20.0.7", 443, pkt::kSyn)));
  auto added = logs->Records("tunnel.resolved_grant.added");
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].Attr("dst"), "172.20.0.7");
  EXPECT_EQ(added[0].Attr("resource_id"), "web");

  // Reported again 30 s later: the same grant, its expiry moved; no log.
  clock_.Advance(std::chrono::seconds(30));
  const base::Addr plain = base::MustParseAddr("172.20.0.7");
  engine_->GrantResolved(client_, std::span(&plain, 1), std::span(ids, 1));
  EXPECT_EQ(logs->Records("tunnel.resolved_grant.added").size(), 1u);
  clock_.Advance(std::chrono::seconds(31));  // 61 s after the first report
  EXPECT_EQ(EngineTestAccess::Grants(*engine_), 1u);
  EXPECT_TRUE(Admits(pkt::TCP("100.64.0.9", 1001, "172.20.0.7", 443, pkt::kSyn)));
  clock_.Advance(std::chrono::seconds(30));  // 60 s after the latest report
  EXPECT_EQ(EngineTestAccess::Grants(*engine_), 0u);
  EXPECT_FALSE(Admits(pkt::TCP("100.64.0.9", 1002, "172.20.0.7", 443, pkt::kSyn)));
}

TEST_F(EngineFilter, SettledAndUnreachableGrantsAreDropped) {
  engine_->SetPacketFilter(Rules({{{"100.64.0.9"}, {{"web", "10.50.0.0/16", "443", "tcp"}}}}));
  bool settled = false;
  engine_->SetResolvedGrantSettled([&](base::Addr, const std::string&) { return settled; });
  const base::Addr dst = base::MustParseAddr("172.20.0.7");
  const std::string id = "web";
  engine_->GrantResolved(client_, std::span(&dst, 1), std::span(&id, 1));
  EXPECT_EQ(EngineTestAccess::Grants(*engine_), 1u);
  settled = true;
  const base::Addr other = base::MustParseAddr("172.20.0.8");
  engine_->GrantResolved(client_, std::span(&other, 1), std::span(&id, 1));  // settled: none
  EXPECT_EQ(EngineTestAccess::Grants(*engine_), 1u);
  // An installation (a new map filter) finds the first one settled.
  engine_->SetPacketFilter(Rules({{{"100.64.0.9"}, {{"web", "10.50.0.0/16", "443", "tcp"}}}}));
  EXPECT_EQ(EngineTestAccess::Grants(*engine_), 0u);

  settled = false;
  engine_->GrantResolved(client_, std::span(&dst, 1), std::span(&id, 1));
  EXPECT_EQ(EngineTestAccess::Grants(*engine_), 1u);
  // A map filter that no longer lets the client reach the resource drops the grant.
  engine_->SetPacketFilter(Rules({{{"100.64.0.7"}, {{"web", "10.50.0.0/16", "443", "tcp"}}}}));
  EXPECT_EQ(EngineTestAccess::Grants(*engine_), 0u);
  EXPECT_FALSE(Admits(pkt::TCP("100.64.0.9", 1, "172.20.0.7", 443, pkt::kSyn)));
  // Without a filter nothing is granted and every packet passes.
  engine_->SetPacketFilter(nullptr);
  engine_->GrantResolved(client_, std::span(&dst, 1), std::span(&id, 1));
  EXPECT_EQ(EngineTestAccess::Grants(*engine_), 0u);
  EXPECT_TRUE(Admits(pkt::TCP("100.64.0.3", 1, "100.64.0.1", 9, pkt::kSyn)));
}

TEST_F(EngineFilter, AFilterChangeKeepsReturnTrafficButNotUnansweredAdmissions) {
  engine_->SetPacketFilter(Rules({{{"100.64.0.9"}, {{"", "100.64.0.1", "*", ""}}}}));
  const Bytes udp_in = pkt::UDP("100.64.0.9", 4000, "100.64.0.1", 7000);
  const Bytes tcp_in = pkt::TCP("100.64.0.9", 4001, "100.64.0.1", 22, pkt::kAck);
  EXPECT_TRUE(Admits(udp_in));
  EXPECT_TRUE(Admits(tcp_in));
  // This device answers the TCP connection and opens one of its own.
  dev_->QueueBatch({pkt::TCP("100.64.0.1", 22, "100.64.0.9", 4001, pkt::kAck),
                    pkt::UDP("100.64.0.1", 5000, "100.64.0.9", 53)});
  Batch b = Batch::Empty(2);
  tun_->Read(b.Bufs(), b.Sizes(), kOffset);

  engine_->SetPacketFilter(Rules({{{"100.64.0.7"}, {{"", "100.64.0.1", "*", ""}}}}));
  EXPECT_FALSE(Admits(udp_in));
  EXPECT_TRUE(Admits(tcp_in));
  EXPECT_TRUE(Admits(pkt::UDP("100.64.0.9", 53, "100.64.0.1", 5000)));
}

TEST_F(EngineFilter, ChallengesAndHandlerSetOnTheEngineReachTheStage) {
  std::vector<std::string> fired;
  engine_->SetResourceAuthenticationChallenges({{"r", "R", "10.0.0.0/8", "reauth"}});
  auto send = [&] { dev_->QueueBatch({pkt::UDP("100.64.0.1", 1, "10.1.1.1", 53)}); };
  send();
  Batch b = Batch::Empty(1);
  tun_->Read(b.Bufs(), b.Sizes(), kOffset);  // no handler yet
  engine_->SetResourceAuthenticationHandler([&](const auto& c) { fired.push_back(c.reason); });
  send();
  tun_->Read(b.Bufs(), b.Sizes(), kOffset);
  send();
  tun_->Read(b.Bufs(), b.Sizes(), kOffset);
  EXPECT_EQ(fired, std::vector<std::string>{"reauth"});
  engine_->SetResourceAuthenticationChallenges({});
  send();
  tun_->Read(b.Bufs(), b.Sizes(), kOffset);
  EXPECT_EQ(fired.size(), 1u);
}

TEST(EnginePaths, AnnotationAndPeerPaths) {
  peer::Config cfg;
  auto k = wireguard::keys::GenerateKey()->Public();
  cfg.peers = {{"p", k->Base64(), "100.64.0.9", {"100.64.0.9/32", "10.0.0.0/8"}, ""}};
  auto engine = Engine::New(corvane::testing::TestRuntime(), cfg, nullptr, nullptr);
  EXPECT_FALSE(engine->PeerTrafficTotals());
  EXPECT_FALSE(engine->HarvestTrafficWindow());
  EXPECT_FALSE(engine->HarvestConnectionEvents());
  engine->CloseAllFlows();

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
  auto reader = std::make_shared<Reader>();
  reader->hex = k->Hex();
  EngineTestAccess::PublishPeerStatsReader(*engine, reader);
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
  auto kept = EngineTestAccess::Annotate(*engine, {out_no_reply, out_reply, in, carried});
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].rx_bytes, 1u);
  EXPECT_EQ(kept[0].path, PeerPath{});
  EXPECT_EQ(kept[1].direction, FlowDirection::kInbound);
  EXPECT_EQ(kept[2].path.peer_key_hex, k->Hex());
}

}  // namespace
}  // namespace corvane::tunnel

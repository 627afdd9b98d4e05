#include "tunnel/stats_tun.h"

#include <gtest/gtest.h>

#include "tunnel/helpers.h"
#include "tunnel/stage_helpers.h"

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

constexpr const char* kLocal = "100.64.0.2";
constexpr const char* kRemote = "100.64.0.9";

class Stats : public ::testing::Test {
 protected:
  void SetUp() override {
    stats = std::make_shared<StatsTUN>(dev, clock.fn(), 1000);
    stats->SetObserver(observer);
    stats->SetProbeAddr(base::MustParseAddr(kLocal));
  }
  // Packets the local system sends into the tunnel, read in one batch.
  void Out(std::vector<Bytes> packets) {
    dev->QueueBatch(packets);
    Batch b = Batch::Empty(packets.size());
    ASSERT_EQ(stats->Read(b.bufs(), b.sizes(), kOffset).n, static_cast<int>(packets.size()));
  }
  // Packets from the tunnel, written in one batch.
  void In(std::vector<Bytes> packets) {
    Batch b(packets);
    ASSERT_EQ(stats->Write(b.bufs(), kOffset).n, static_cast<int>(packets.size()));
  }
  Bytes OutTCP(std::uint8_t flags, std::size_t payload = 0, std::uint16_t lport = 50000) {
    return pkt::TCP(kLocal, lport, kRemote, 443, flags, payload);
  }
  Bytes InTCP(std::uint8_t flags, std::size_t payload = 0, std::uint16_t lport = 50000) {
    return pkt::TCP(kRemote, 443, kLocal, lport, flags, payload);
  }

  TestClock clock;
  std::shared_ptr<FakeTun> dev = NewScriptDevice();
  std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
  std::shared_ptr<StatsTUN> stats;
};

TEST_F(Stats, OutboundTCPConnectionFromSYNToClose) {
  Out({OutTCP(pkt::kSyn)});
  auto flows = stats->ActiveSnapshot();
  ASSERT_EQ(flows.size(), 1u);
  const FlowStats& f = flows.begin()->second;
  EXPECT_EQ(f.Direction, FlowDirection::kOutbound);
  EXPECT_FALSE(f.Established);
  EXPECT_EQ(f.ID, 1001u);
  EXPECT_TRUE(observer->established.empty());

  clock.Advance(std::chrono::milliseconds(20));
  In({InTCP(pkt::kSyn | pkt::kAck)});
  ASSERT_EQ(observer->established.size(), 1u);
  const ConnectionEvent& up = observer->established[0];
  EXPECT_EQ(up.TxBytes, 40u);
  EXPECT_EQ(up.RxBytes, 40u);
  EXPECT_EQ(up.Direction, FlowDirection::kOutbound);
  EXPECT_EQ(up.RemotePort, 443);
  EXPECT_EQ(up.LocalPort, 50000);
  EXPECT_EQ(up.EndedAt, base::SystemTime{});

  Out({OutTCP(pkt::kAck, 100), OutTCP(pkt::kFin | pkt::kAck)});
  In({InTCP(pkt::kFin | pkt::kAck)});
  EXPECT_TRUE(stats->ActiveSnapshot().empty());  // closed: no longer live
  EXPECT_TRUE(stats->Sweep().empty());
  auto [events, truncated] = stats->HarvestConnectionEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(truncated, 0u);
  EXPECT_FALSE(events[0].Failed);
  EXPECT_EQ(events[0].TxBytes, 40u + 140 + 40);
  EXPECT_EQ(events[0].RxBytes, 80u);
  EXPECT_EQ(events[0].EndedAt, clock.now);
  EXPECT_EQ(observer->closed.size(), 1u);
  EXPECT_EQ(stats->HarvestTrafficWindow(), (TrafficWindow{220, 80, 1}));
  EXPECT_EQ(stats->HarvestTrafficWindow(), TrafficWindow{});
}

TEST_F(Stats, IdleFlowsEndAtTheirCutOff) {
  Out({OutTCP(pkt::kSyn), pkt::UDP(kLocal, 5000, kRemote, 53)});
  clock.Advance(std::chrono::seconds(30));
  EXPECT_EQ(stats->ActiveSnapshot().size(), 2u);  // not before the cut-off yet
  clock.Advance(std::chrono::seconds(1));
  auto live = stats->Sweep();
  EXPECT_EQ(live, (std::unordered_set<PeerFlowKey>{{6, base::MustParseAddr(kRemote), 443}}));
  clock.Advance(std::chrono::seconds(60));
  EXPECT_TRUE(stats->Sweep().empty());
  auto [events, truncated] = stats->HarvestConnectionEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Proto, 17);
  EXPECT_FALSE(events[0].Failed);
  EXPECT_EQ(events[1].Proto, 6);
  EXPECT_TRUE(events[1].Failed);
  EXPECT_EQ(stats->HarvestTrafficWindow().SessionsStarted, 2u);
}

TEST_F(Stats, DirectionAndEstablishment) {
  // Mid-stream ACK: unknown direction, up at once, no session.
  In({InTCP(pkt::kAck, 10, 1)});
  // A SYN-ACK travelling the same way as the opening SYN does not establish.
  Out({OutTCP(pkt::kSyn, 0, 2), OutTCP(pkt::kSyn | pkt::kAck, 0, 2)});
  // An inbound SYN answered by this device.
  In({InTCP(pkt::kSyn, 0, 3)});
  Out({OutTCP(pkt::kSyn | pkt::kAck, 0, 3)});
  auto flows = stats->ActiveSnapshot();
  auto flow = [&](std::uint16_t lport) {
    for (const auto& [k, s] : flows)
      if (k.LocalPort == lport) return s;
    ADD_FAILURE() << lport;
    return FlowStats{};
  };
  EXPECT_EQ(flow(1).Direction, FlowDirection::kUnknown);
  EXPECT_TRUE(flow(1).Established);
  EXPECT_EQ(flow(2).Direction, FlowDirection::kOutbound);
  EXPECT_FALSE(flow(2).Established);
  EXPECT_EQ(flow(3).Direction, FlowDirection::kInbound);
  EXPECT_TRUE(flow(3).Established);
  ASSERT_EQ(observer->established.size(), 2u);
  EXPECT_EQ(observer->established[0].LocalPort, 1);
  EXPECT_EQ(observer->established[1].LocalPort, 3);
  EXPECT_EQ(stats->HarvestTrafficWindow().SessionsStarted, 1u);
}

TEST_F(Stats, SYNOnAClosedFlowReopensIt) {
  Out({OutTCP(pkt::kSyn)});
  In({InTCP(pkt::kSyn | pkt::kAck)});
  In({InTCP(pkt::kRst)});
  Out({OutTCP(pkt::kSyn, 4)});
  auto flows = stats->ActiveSnapshot();
  ASSERT_EQ(flows.size(), 1u);
  const FlowStats& f = flows.begin()->second;
  EXPECT_EQ(f.ID, 1002u);
  EXPECT_EQ(f.TxBytes, 0u);
  EXPECT_EQ(f.RxBytes, 0u);
  EXPECT_FALSE(f.Established);
  EXPECT_TRUE(observer->closed.empty());  // re-opened events wait for the sweep
  stats->Sweep();
  auto [events, truncated] = stats->HarvestConnectionEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].ID, 1001u);
  EXPECT_EQ(events[0].TxBytes, 40u + 44);  // the re-opening SYN included
  EXPECT_EQ(stats->HarvestTrafficWindow().SessionsStarted, 2u);
}

TEST_F(Stats, FullTableCountsOnlyInTheWindow) {
  ScopedCaptureLog logs(base::LogLevel::kDebug);
  std::vector<Bytes> batch;
  for (std::size_t i = 0; i <= StatsTUN::kMaxFlows; ++i) {
    batch.push_back(pkt::UDP(kLocal, static_cast<std::uint16_t>(i % 65536), kRemote,
                             static_cast<std::uint16_t>(1 + i / 65536)));
    if (batch.size() == 128) {
      In(batch);
      batch.clear();
    }
  }
  In(batch);
  EXPECT_EQ(stats->FlowCount(), StatsTUN::kMaxFlows);
  EXPECT_EQ(stats->HarvestTrafficWindow().RxBytes, 28u * (StatsTUN::kMaxFlows + 1));
  stats->Sweep();
  auto rec = logs->Records("tunnel.flow_table.skipped");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].Attr("reason"), "limit_reached");
  EXPECT_EQ(rec[0].Attr("limit"), "65536");
  EXPECT_EQ(rec[0].Attr("untracked"), "1");
}

// Enough flows that every shard's index grows; removals in the middle of probe runs must
// leave every other flow findable, or its next packet would make a second record.
TEST_F(Stats, FlowsStayFoundAcrossGrowthAndRemovals) {
  constexpr std::uint16_t kFlows = 12000;
  auto each = [&](std::uint8_t flags, std::size_t payload, bool (*pick)(std::uint16_t)) {
    std::vector<Bytes> batch;
    for (std::uint16_t port = 1; port <= kFlows; ++port) {
      if (pick(port)) batch.push_back(InTCP(flags, payload, port));
      if (batch.size() == 128 || port == kFlows) {
        In(batch);
        batch.clear();
      }
    }
  };
  each(pkt::kSyn, 0, [](std::uint16_t) { return true; });
  ASSERT_EQ(stats->FlowCount(), kFlows);
  each(pkt::kRst, 0, [](std::uint16_t p) { return p % 3 == 0; });
  stats->Sweep();
  EXPECT_EQ(observer->closed.size(), kFlows / 3);
  EXPECT_EQ(stats->FlowCount(), kFlows - kFlows / 3);

  each(pkt::kAck, 10, [](std::uint16_t p) { return p % 3 != 0; });
  EXPECT_EQ(stats->FlowCount(), kFlows - kFlows / 3);
  const auto live = stats->ActiveSnapshot();
  ASSERT_EQ(live.size(), kFlows - kFlows / 3);
  for (const auto& [k, f] : live) {
    ASSERT_NE(k.LocalPort % 3, 0);
    ASSERT_EQ(f.RxBytes, 40u + 50u) << k.LocalPort;
  }

  stats->CloseAllFlows();
  EXPECT_EQ(stats->FlowCount(), 0u);
  each(pkt::kSyn, 0, [](std::uint16_t p) { return p % 2 == 0; });
  EXPECT_EQ(stats->FlowCount(), kFlows / 2);
  EXPECT_EQ(stats->ActiveSnapshot().size(), kFlows / 2);
}

TEST_F(Stats, FragmentsJoinTheirFlow) {
  ScopedCaptureLog logs(base::LogLevel::kDebug);
  auto frag = [](std::uint16_t word, std::uint16_t id, std::size_t n) {
    return pkt::IP(kRemote, kLocal, 17, Bytes(n, 1), word, id);
  };
  In({pkt::IP(kRemote, kLocal, 17, pkt::UDPHeader(53, 5000, 92), 0x2000, 77)});  // 120 bytes
  In({frag(0x2000 | 13, 77, 100)});  // a middle fragment
  In({frag(26, 77, 50)});            // the last one ends the series
  In({frag(39, 77, 10)});            // nothing recorded any more
  auto flows = stats->ActiveSnapshot();
  ASSERT_EQ(flows.size(), 1u);
  EXPECT_EQ(flows.begin()->second.RxBytes, 120u + 120 + 70);
  EXPECT_EQ(stats->HarvestTrafficWindow().RxBytes, 120u + 120 + 70 + 30);
  stats->Sweep();
  auto rec = logs->Records("tunnel.flow_table.skipped");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].Attr("reason"), "fragment_unmatched");
  EXPECT_EQ(rec[0].Attr("packets"), "1");

  // An expired series does not take its late fragments.
  In({pkt::IP(kRemote, kLocal, 17, pkt::UDPHeader(53, 5001, 92), 0x2000, 78)});
  clock.Advance(std::chrono::seconds(31));
  In({frag(13, 78, 10)});
  stats->Sweep();
  EXPECT_EQ(logs->Records("tunnel.flow_table.skipped").size(), 2u);
}

TEST_F(Stats, OwnLatencyProbeCountsOnlyInTheWindow) {
  Out({pkt::Echo(kLocal, kRemote, true, 59991, pkt::ProbeData())});
  In({pkt::Echo(kRemote, kLocal, false, 59991, pkt::ProbeData())});
  EXPECT_TRUE(stats->ActiveSnapshot().empty());
  EXPECT_EQ(stats->HarvestTrafficWindow(), (TrafficWindow{44, 44, 0}));
  // Another address's probe-shaped ping is an ordinary flow.
  Out({pkt::Echo("100.64.0.3", kRemote, true, 1, pkt::ProbeData())});
  EXPECT_EQ(stats->ActiveSnapshot().size(), 1u);
}

TEST_F(Stats, EventBufferIsBoundedButTheObserverHearsAll) {
  std::vector<Bytes> batch;
  for (int i = 0; i < 600; ++i)
    batch.push_back(OutTCP(pkt::kRst, 0, static_cast<std::uint16_t>(i + 1)));
  Out(batch);
  stats->Sweep();
  auto [events, truncated] = stats->HarvestConnectionEvents();
  EXPECT_EQ(events.size(), 512u);
  EXPECT_EQ(truncated, 88u);
  EXPECT_EQ(observer->closed.size(), 600u);
  auto [again, zero] = stats->HarvestConnectionEvents();
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(zero, 0u);
}

TEST_F(Stats, AnnotatorFiltersAndCloseAllFlowsEndsEverything) {
  stats->SetAnnotator([](std::vector<ConnectionEvent> events) {
    std::erase_if(events, [](const ConnectionEvent& e) { return e.LocalPort == 2; });
    for (auto& e : events) e.Path.PeerKeyHex = "k";
    return events;
  });
  Out({OutTCP(pkt::kSyn, 0, 1), OutTCP(pkt::kSyn, 0, 2)});
  stats->CloseAllFlows();
  EXPECT_EQ(stats->FlowCount(), 0u);
  auto [events, truncated] = stats->HarvestConnectionEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Path.PeerKeyHex, "k");
  ASSERT_EQ(observer->closed.size(), 1u);
}

TEST_F(Stats, ResourceAttribution) {
  stats->SetLocalHint([](base::Addr a) { return "name-of-" + a.String(); });
  Out({pkt::UDP(kLocal, 5000, kRemote, 53)});
  Out({pkt::Echo(kLocal, kRemote, true, 3)});
  const FlowResolver resolver = [](const FlowKey& k) {
    return std::make_pair(std::string("res"), "dom" + std::to_string(k.LocalPort));
  };
  auto inbound = [&](std::uint16_t port, bool eligible) {
    Bytes p = pkt::UDP(kRemote, 7000, kLocal, port);
    const base::PacketView views[] = {base::ParsePacketView(p)};
    const std::uint8_t marks[] = {eligible ? std::uint8_t{1} : std::uint8_t{0}};
    Batch b({p});
    stats->WriteAdmitted(0, b.bufs(), kOffset, views, marks, &resolver);
  };
  inbound(80, true);
  inbound(81, false);
  std::map<std::uint16_t, FlowStats> byPort;
  for (const auto& [k, s] : stats->ActiveSnapshot()) byPort[k.Proto == 1 ? 0 : k.LocalPort] = s;
  EXPECT_EQ(byPort[5000].Domain, "name-of-100.64.0.9");
  EXPECT_EQ(byPort[5000].ResourceID, "");
  EXPECT_EQ(byPort[0].Domain, "");  // not TCP or UDP
  EXPECT_EQ(byPort[80].ResourceID, "res");
  EXPECT_EQ(byPort[80].Domain, "dom80");
  EXPECT_EQ(byPort[81].ResourceID, "");
  EXPECT_EQ(dev->Written().size(), 2u);
}

TEST_F(Stats, UnparsableAndFailingWritesPassThrough) {
  dev->FailWriteAt(1);
  Batch b({Bytes{0x55, 1, 2}, pkt::UDP(kRemote, 1, kLocal, 2)});
  auto r = stats->Write(b.bufs(), kOffset);
  EXPECT_EQ(r.n, 1);
  EXPECT_TRUE(r.err);
  // Counted before the write, whatever its outcome; the unparsable packet not at all.
  EXPECT_EQ(stats->HarvestTrafficWindow().RxBytes, 28u);
}

TEST_F(Stats, TrafficAuditLogsEachHarvest) {
  ScopedCaptureLog logs(base::LogLevel::kInfo);
  stats = std::make_shared<StatsTUN>(dev, clock.fn(), 1000, /*audit=*/true);
  stats->SetProbeAddr(base::MustParseAddr(kLocal));
  In({pkt::UDP(kRemote, 1, kLocal, 2), pkt::UDP(kRemote, 1, kLocal, 2)});
  stats->HarvestTrafficWindow();
  stats->HarvestTrafficWindow();
  auto rec = logs->Records("tunnel.traffic_window.harvested");
  ASSERT_EQ(rec.size(), 2u);
  EXPECT_EQ(rec[0].Attr("write_calls"), "1");
  EXPECT_EQ(rec[0].Attr("write_pkts"), "2");
  EXPECT_EQ(rec[0].Attr("write_bytes"), "56");
  EXPECT_EQ(rec[0].Attr("window_rx"), "56");
  EXPECT_EQ(rec[1].Attr("write_calls"), "0");
}

TEST(FlowIDs, RandomBaseAndItsFallback) {
  const base::SystemTime now =
      base::SystemTime(std::chrono::nanoseconds(1'700'000'000'123'456'789));
  auto failing = [](std::span<std::uint8_t>) { return false; };
  EXPECT_EQ(RandomFlowIDBase(failing, now), 1'700'000'000'123'456'789u);
  auto ones = [](std::span<std::uint8_t> b) {
    std::fill(b.begin(), b.end(), 0xff);
    return true;
  };
  EXPECT_EQ(RandomFlowIDBase(ones, now), 0x7fffffffffffffffu);
  // A device on the fallback base counts up from one above it.
  auto dev = NewScriptDevice();
  StatsTUN stats(
      dev, [now] { return now; }, RandomFlowIDBase(failing, now));
  Batch b({pkt::UDP(kRemote, 1, kLocal, 2), pkt::UDP(kRemote, 1, kLocal, 3)});
  stats.Write(b.bufs(), kOffset);
  std::vector<std::uint64_t> ids;
  for (const auto& [k, s] : stats.ActiveSnapshot()) ids.push_back(s.ID);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids,
            (std::vector<std::uint64_t>{1'700'000'000'123'456'790u, 1'700'000'000'123'456'791u}));
  EXPECT_EQ(String(FlowDirection{7}), "unknown");
  EXPECT_EQ(String(FlowDirection::kInbound), "inbound");
}

TEST(FlowStatsJSON, LeavesOutResourceAndDomain) {
  FlowStats s;
  s.ResourceID = "r";
  s.Domain = "d";
  s.TxBytes = 5;
  s.Direction = FlowDirection::kOutbound;
  s.ID = 9;
  s.FirstSeen = base::SystemTime(std::chrono::seconds(1));
  EXPECT_EQ(MarshalFlowStats(s),
            "{\"TxBytes\":5,\"RxBytes\":0,\"FirstSeen\":\"1970-01-01T00:00:01Z\","
            "\"LastSeen\":\"1970-01-01T00:00:00Z\",\"Direction\":1,\"FinTx\":false,"
            "\"FinRx\":false,\"Closed\":false,\"Established\":false,\"ID\":9}");
}

}  // namespace
}  // namespace corvane::tunnel

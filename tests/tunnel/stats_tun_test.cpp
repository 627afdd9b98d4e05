/*
 * Runs packets through a StatsTUN stacked on a scripted device and checks the flow records,
 * connection events and traffic totals it derives from them. Packets read from the device count as
 * sent and packets written to it as received, so a test plays both ends of a connection by
 * alternating the two. The clock moves when a test advances it, which makes idle ends exact. Live
 * flows show in a snapshot, while ended ones pass through a sweep or a full close to reach the
 * observer and the event buffer. Harvesting events or the traffic window empties what it returns,
 * so a second harvest starts from zero.
 */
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

// Flow ids count up from the base of 1000 given here, so a test's first flow is 1001 and its
// second 1002. The probe address is kLocal, so probe-shaped pings from that address get no flow
// record.
class Stats : public ::testing::Test {
 protected:
  void SetUp() override {
    stats_ = std::make_shared<StatsTUN>(dev_, clock_.Fn(), 1000);
    stats_->SetObserver(observer_);
    stats_->SetProbeAddr(base::MustParseAddr(kLocal));
  }
  // Packets the local system sends into the tunnel, read in one batch.
  void Out(std::vector<Bytes> packets) {
    // The batch has to be queued before the read, since the device reports itself closed once it
    // is drained. A failed ASSERT in this helper or in In leaves just the helper; the test body
    // goes on.
    dev_->QueueBatch(packets);
    Batch b = Batch::Empty(packets.size());
    ASSERT_EQ(stats_->Read(b.Bufs(), b.Sizes(), kOffset).n, static_cast<int>(packets.size()));
  }
  // Packets from the tunnel, written in one batch.
  void In(std::vector<Bytes> packets) {
    Batch b(packets);
    ASSERT_EQ(stats_->Write(b.Bufs(), kOffset).n, static_cast<int>(packets.size()));
  }
  Bytes OutTCP(std::uint8_t flags, std::size_t payload = 0, std::uint16_t lport = 50000) {
    return pkt::TCP(kLocal, lport, kRemote, 443, flags, payload);
  }
  Bytes InTCP(std::uint8_t flags, std::size_t payload = 0, std::uint16_t lport = 50000) {
    return pkt::TCP(kRemote, 443, kLocal, lport, flags, payload);
  }

  // The clock is declared before stats_ because Fn() returns a lambda holding a pointer to it.
  // Members are destroyed in reverse order, so the fixture lets go of stats_ while the clock still
  // exists.
  TestClock clock_;
  std::shared_ptr<FakeTun> dev_ = NewScriptDevice();
  std::shared_ptr<RecordingObserver> observer_ = std::make_shared<RecordingObserver>();
  std::shared_ptr<StatsTUN> stats_;
};

// Follows one connection through SYN, SYN-ACK, data and a FIN from both sides. A TCP packet
// without payload is 40 bytes here, 20 of IP header and 20 of TCP header, and the byte counts
// below build on that.
TEST_F(Stats, OutboundTCPConnectionFromSYNToClose) {
  Out({OutTCP(pkt::kSyn)});
  auto flows = stats_->ActiveSnapshot();
  ASSERT_EQ(flows.size(), 1u);
  const FlowStats& f = flows.begin()->second;
  EXPECT_EQ(f.direction, FlowDirection::kOutbound);
  EXPECT_FALSE(f.established);
  EXPECT_EQ(f.id, 1001u);
  EXPECT_TRUE(observer_->established.empty());

  clock_.Advance(std::chrono::milliseconds(20));
  In({InTCP(pkt::kSyn | pkt::kAck)});
  ASSERT_EQ(observer_->established.size(), 1u);
  // The event is a picture taken at the SYN-ACK: one 40-byte packet each way, and an end time
  // still at its zero value because the flow is live.
  const ConnectionEvent& up = observer_->established[0];
  EXPECT_EQ(up.tx_bytes, 40u);
  EXPECT_EQ(up.rx_bytes, 40u);
  EXPECT_EQ(up.direction, FlowDirection::kOutbound);
  EXPECT_EQ(up.remote_port, 443);
  EXPECT_EQ(up.local_port, 50000);
  EXPECT_EQ(up.ended_at, base::SystemTime{});

  Out({OutTCP(pkt::kAck, 100), OutTCP(pkt::kFin | pkt::kAck)});
  In({InTCP(pkt::kFin | pkt::kAck)});
  EXPECT_TRUE(stats_->ActiveSnapshot().empty());  // closed: no longer live
  // The sweep must come before the harvest: it takes the closed flow out of the table and hands
  // over its event. Its return value lists the peers of live flows, and here none are left.
  EXPECT_TRUE(stats_->Sweep().empty());
  auto [events, truncated] = stats_->HarvestConnectionEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(truncated, 0u);
  EXPECT_FALSE(events[0].failed);
  // Sent: SYN 40, ACK with 100 bytes of payload 140, FIN 40, together 220. Received: SYN-ACK 40
  // and FIN 40, together 80.
  EXPECT_EQ(events[0].tx_bytes, 40u + 140 + 40);
  EXPECT_EQ(events[0].rx_bytes, 80u);
  EXPECT_EQ(events[0].ended_at, clock_.now);
  EXPECT_EQ(observer_->closed.size(), 1u);
  EXPECT_EQ(stats_->HarvestTrafficWindow(), (TrafficWindow{220, 80, 1}));
  // The first harvest reset the window, so nothing is left to report.
  EXPECT_EQ(stats_->HarvestTrafficWindow(), TrafficWindow{});
}

// The UDP flow is still live after exactly 30 seconds of silence and ended at 31. The unanswered
// TCP flow outlasts that and is gone at 91 seconds, so the two events come in that order.
TEST_F(Stats, IdleFlowsEndAtTheirCutOff) {
  Out({OutTCP(pkt::kSyn), pkt::UDP(kLocal, 5000, kRemote, 53)});
  clock_.Advance(std::chrono::seconds(30));
  EXPECT_EQ(stats_->ActiveSnapshot().size(), 2u);  // not before the cut-off yet
  clock_.Advance(std::chrono::seconds(1));
  auto live = stats_->Sweep();
  // The key holds protocol, remote address and remote port, without the local port.
  EXPECT_EQ(live, (std::unordered_set<PeerFlowKey>{{6, base::MustParseAddr(kRemote), 443}}));
  clock_.Advance(std::chrono::seconds(60));
  EXPECT_TRUE(stats_->Sweep().empty());
  auto [events, truncated] = stats_->HarvestConnectionEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].proto, 17);
  EXPECT_FALSE(events[0].failed);
  EXPECT_EQ(events[1].proto, 6);
  // A TCP flow that ends without its SYN ever being answered counts as failed. UDP has no
  // handshake to miss, so its idle end is no failure.
  EXPECT_TRUE(events[1].failed);
  EXPECT_EQ(stats_->HarvestTrafficWindow().sessions_started, 2u);
}

// Gives each case its own local port, 1 to 3, so that the three flows can be told apart in one
// snapshot.
TEST_F(Stats, DirectionAndEstablishment) {
  // Mid-stream ACK: unknown direction, up at once, no session.
  In({InTCP(pkt::kAck, 10, 1)});
  // A SYN-ACK travelling the same way as the opening SYN does not establish.
  Out({OutTCP(pkt::kSyn, 0, 2), OutTCP(pkt::kSyn | pkt::kAck, 0, 2)});
  // An inbound SYN answered by this device.
  In({InTCP(pkt::kSyn, 0, 3)});
  Out({OutTCP(pkt::kSyn | pkt::kAck, 0, 3)});
  auto flows = stats_->ActiveSnapshot();
  auto flow = [&](std::uint16_t lport) {
    for (const auto& [k, s] : flows)
      if (k.local_port == lport) return s;
    // ASSERT macros need a function returning void, so a missing port is reported with ADD_FAILURE
    // and an empty record is returned.
    ADD_FAILURE() << lport;
    return FlowStats{};
  };
  EXPECT_EQ(flow(1).direction, FlowDirection::kUnknown);
  EXPECT_TRUE(flow(1).established);
  EXPECT_EQ(flow(2).direction, FlowDirection::kOutbound);
  EXPECT_FALSE(flow(2).established);
  EXPECT_EQ(flow(3).direction, FlowDirection::kInbound);
  EXPECT_TRUE(flow(3).established);
  ASSERT_EQ(observer_->established.size(), 2u);
  EXPECT_EQ(observer_->established[0].local_port, 1);
  EXPECT_EQ(observer_->established[1].local_port, 3);
  // Just the flow on port 2 counts: a session is started by an outbound opening. The inbound SYN
  // on port 3 adds none although that flow was established, and neither does the mid-stream ACK.
  EXPECT_EQ(stats_->HarvestTrafficWindow().sessions_started, 1u);
}

// A single RST closes the flow, but its record stays in the table until a sweep. The next SYN on
// the same addresses and ports then ends the old record and starts a new one in its place, with a
// new id and zeroed counters.
TEST_F(Stats, SYNOnAClosedFlowReopensIt) {
  Out({OutTCP(pkt::kSyn)});
  In({InTCP(pkt::kSyn | pkt::kAck)});
  In({InTCP(pkt::kRst)});
  Out({OutTCP(pkt::kSyn, 4)});
  auto flows = stats_->ActiveSnapshot();
  ASSERT_EQ(flows.size(), 1u);
  const FlowStats& f = flows.begin()->second;
  EXPECT_EQ(f.id, 1002u);
  EXPECT_EQ(f.tx_bytes, 0u);
  EXPECT_EQ(f.rx_bytes, 0u);
  EXPECT_FALSE(f.established);
  EXPECT_TRUE(observer_->closed.empty());  // re-opened events wait for the sweep
  stats_->Sweep();
  auto [events, truncated] = stats_->HarvestConnectionEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].id, 1001u);
  // The first SYN is 40 bytes and the re-opening one 44 with its payload of 4. The latter is
  // charged to the old flow, which is why the new one starts at zero bytes.
  EXPECT_EQ(events[0].tx_bytes, 40u + 44);  // the re-opening SYN included
  EXPECT_EQ(stats_->HarvestTrafficWindow().sessions_started, 2u);
}

// Sends one flow more than the table holds. The extra packet gets no record, but its bytes still
// reach the traffic window, and the sweep logs how many packets went untracked.
TEST_F(Stats, FullTableCountsOnlyInTheWindow) {
  ScopedCaptureLog logs(base::LogLevel::kDebug);
  std::vector<Bytes> batch;
  for (std::size_t i = 0; i <= StatsTUN::kMaxFlows; ++i) {
    // Source ports run from 0 to 65535 with destination port 1. The last packet, i = 65536, wraps
    // to source port 0 but moves to destination port 2, so it is a new flow and not a repeat of
    // the first.
    batch.push_back(pkt::UDP(kLocal, static_cast<std::uint16_t>(i % 65536), kRemote,
                             static_cast<std::uint16_t>(1 + i / 65536)));
    if (batch.size() == 128) {
      In(batch);
      batch.clear();
    }
  }
  // The loop sends full batches of 128. With 65537 packets that is 512 batches and one packet left
  // over, the very one that exceeds the limit.
  In(batch);
  EXPECT_EQ(stats_->FlowCount(), StatsTUN::kMaxFlows);
  EXPECT_EQ(stats_->HarvestTrafficWindow().rx_bytes, 28u * (StatsTUN::kMaxFlows + 1));
  stats_->Sweep();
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
  // Sends one inbound packet for each port that pick accepts. The flush at the last port does not
  // depend on pick, so a partly filled batch still goes out when that port is skipped.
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
  ASSERT_EQ(stats_->FlowCount(), kFlows);
  each(pkt::kRst, 0, [](std::uint16_t p) { return p % 3 == 0; });
  stats_->Sweep();
  EXPECT_EQ(observer_->closed.size(), kFlows / 3);
  EXPECT_EQ(stats_->FlowCount(), kFlows - kFlows / 3);

  each(pkt::kAck, 10, [](std::uint16_t p) { return p % 3 != 0; });
  // A flow that could no longer be found would get a second record here and push the count above
  // 8000.
  EXPECT_EQ(stats_->FlowCount(), kFlows - kFlows / 3);
  const auto live = stats_->ActiveSnapshot();
  ASSERT_EQ(live.size(), kFlows - kFlows / 3);
  for (const auto& [k, f] : live) {
    ASSERT_NE(k.local_port % 3, 0);
    // The SYN brought 40 bytes and the ACK 50, with its payload of 10. Both in one record shows
    // that the second packet found the first one's flow.
    ASSERT_EQ(f.rx_bytes, 40u + 50u) << k.local_port;
  }

  stats_->CloseAllFlows();
  EXPECT_EQ(stats_->FlowCount(), 0u);
  // The emptied table has to take new flows again, among them ports that were in it before.
  each(pkt::kSyn, 0, [](std::uint16_t p) { return p % 2 == 0; });
  EXPECT_EQ(stats_->FlowCount(), kFlows / 2);
  EXPECT_EQ(stats_->ActiveSnapshot().size(), kFlows / 2);
}

// The first fragment alone carries the UDP ports, so later ones are matched to the flow through
// their IP id. In the fragment word, 0x2000 means more fragments follow and the low bits give the
// offset in units of 8 bytes: 13 stands for byte 104.
TEST_F(Stats, FragmentsJoinTheirFlow) {
  ScopedCaptureLog logs(base::LogLevel::kDebug);
  auto frag = [](std::uint16_t word, std::uint16_t id, std::size_t n) {
    return pkt::IP(kRemote, kLocal, 17, Bytes(n, 1), word, id);
  };
  In({pkt::IP(kRemote, kLocal, 17, pkt::UDPHeader(53, 5000, 92), 0x2000, 77)});  // 120 bytes
  In({frag(0x2000 | 13, 77, 100)});  // a middle fragment
  In({frag(26, 77, 50)});            // the last one ends the series
  In({frag(39, 77, 10)});            // nothing recorded any more
  auto flows = stats_->ActiveSnapshot();
  ASSERT_EQ(flows.size(), 1u);
  // With 20 bytes of IP header each, the three matched fragments are 120, 120 and 70 bytes, 310 in
  // all. The fragment after the end of the series adds 30 to the window alone, making 340.
  EXPECT_EQ(flows.begin()->second.rx_bytes, 120u + 120 + 70);
  EXPECT_EQ(stats_->HarvestTrafficWindow().rx_bytes, 120u + 120 + 70 + 30);
  stats_->Sweep();
  auto rec = logs->Records("tunnel.flow_table.skipped");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].Attr("reason"), "fragment_unmatched");
  EXPECT_EQ(rec[0].Attr("packets"), "1");

  // An expired series does not take its late fragments.
  In({pkt::IP(kRemote, kLocal, 17, pkt::UDPHeader(53, 5001, 92), 0x2000, 78)});
  clock_.Advance(std::chrono::seconds(31));
  In({frag(13, 78, 10)});
  stats_->Sweep();
  EXPECT_EQ(logs->Records("tunnel.flow_table.skipped").size(), 2u);
}

TEST_F(Stats, OwnLatencyProbeCountsOnlyInTheWindow) {
  Out({pkt::Echo(kLocal, kRemote, true, 59991, pkt::ProbeData())});
  In({pkt::Echo(kRemote, kLocal, false, 59991, pkt::ProbeData())});
  EXPECT_TRUE(stats_->ActiveSnapshot().empty());
  // A probe is 44 bytes each way: 20 of IP header, 8 of ICMP header and 16 of data. It starts no
  // session.
  EXPECT_EQ(stats_->HarvestTrafficWindow(), (TrafficWindow{44, 44, 0}));
  // Another address's probe-shaped ping is an ordinary flow.
  Out({pkt::Echo("100.64.0.3", kRemote, true, 1, pkt::ProbeData())});
  EXPECT_EQ(stats_->ActiveSnapshot().size(), 1u);
}

// A lone RST creates a record that is already closed, so 600 ports give 600 events in one sweep.
// The buffer keeps 512 and reports the other 88 as truncated; the harvest resets that count too.
TEST_F(Stats, EventBufferIsBoundedButTheObserverHearsAll) {
  std::vector<Bytes> batch;
  for (int i = 0; i < 600; ++i)
    batch.push_back(OutTCP(pkt::kRst, 0, static_cast<std::uint16_t>(i + 1)));
  Out(batch);
  stats_->Sweep();
  auto [events, truncated] = stats_->HarvestConnectionEvents();
  EXPECT_EQ(events.size(), 512u);
  EXPECT_EQ(truncated, 88u);
  EXPECT_EQ(observer_->closed.size(), 600u);
  auto [again, zero] = stats_->HarvestConnectionEvents();
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(zero, 0u);
}

// The annotator takes the list of events and returns the one to use. It runs ahead of both the
// buffer and the observer, so the event it drops for port 2 reaches neither.
TEST_F(Stats, AnnotatorFiltersAndCloseAllFlowsEndsEverything) {
  stats_->SetAnnotator([](std::vector<ConnectionEvent> events) {
    std::erase_if(events, [](const ConnectionEvent& e) { return e.local_port == 2; });
    for (auto& e : events) e.path.peer_key_hex = "k";
    return events;
  });
  Out({OutTCP(pkt::kSyn, 0, 1), OutTCP(pkt::kSyn, 0, 2)});
  stats_->CloseAllFlows();
  EXPECT_EQ(stats_->FlowCount(), 0u);
  auto [events, truncated] = stats_->HarvestConnectionEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].path.peer_key_hex, "k");
  ASSERT_EQ(observer_->closed.size(), 1u);
}

TEST_F(Stats, ResourceAttribution) {
  stats_->SetLocalHint([](base::Addr a) { return "name-of-" + a.String(); });
  Out({pkt::UDP(kLocal, 5000, kRemote, 53)});
  Out({pkt::Echo(kLocal, kRemote, true, 3)});
  const FlowResolver resolver = [](const FlowKey& k) {
    return std::make_pair(std::string("res"), "dom" + std::to_string(k.local_port));
  };
  // Views and marks run parallel to the buffers, one entry per packet. A mark of 1 lets the
  // resolver name the flow's resource and domain; with 0 the resource stays empty.
  auto inbound = [&](std::uint16_t port, bool eligible) {
    Bytes p = pkt::UDP(kRemote, 7000, kLocal, port);
    const base::PacketView views[] = {base::ParsePacketView(p)};
    const std::uint8_t marks[] = {eligible ? std::uint8_t{1} : std::uint8_t{0}};
    Batch b({p});
    stats_->WriteAdmitted(0, b.Bufs(), kOffset, views, marks, &resolver);
  };
  inbound(80, true);
  inbound(81, false);
  std::map<std::uint16_t, FlowStats> by_port;
  // The ping flow is filed under 0, whatever its key holds as local port, so that it cannot
  // collide with the UDP flows.
  for (const auto& [k, s] : stats_->ActiveSnapshot()) by_port[k.proto == 1 ? 0 : k.local_port] = s;
  EXPECT_EQ(by_port[5000].domain, "name-of-100.64.0.9");
  EXPECT_EQ(by_port[5000].resource_id, "");
  EXPECT_EQ(by_port[0].domain, "");  // not TCP or UDP
  EXPECT_EQ(by_port[80].resource_id, "res");
  EXPECT_EQ(by_port[80].domain, "dom80");
  EXPECT_EQ(by_port[81].resource_id, "");
  EXPECT_EQ(dev_->Written().size(), 2u);
}

// The first packet's version nibble is 5, neither IPv4 nor IPv6, yet it is written through. The
// second is parsed and counted, then its write fails, which leaves n at 1 with an error.
TEST_F(Stats, UnparsableAndFailingWritesPassThrough) {
  dev_->FailWriteAt(1);
  Batch b({Bytes{0x55, 1, 2}, pkt::UDP(kRemote, 1, kLocal, 2)});
  auto r = stats_->Write(b.Bufs(), kOffset);
  EXPECT_EQ(r.n, 1);
  EXPECT_TRUE(r.err);
  // Counted before the write, whatever its outcome; the unparsable packet not at all.
  EXPECT_EQ(stats_->HarvestTrafficWindow().rx_bytes, 28u);
}

TEST_F(Stats, TrafficAuditLogsEachHarvest) {
  ScopedCaptureLog logs(base::LogLevel::kInfo);
  // Replaces the fixture's instance, which had auditing off. In goes through stats_ and so reaches
  // the new one.
  stats_ = std::make_shared<StatsTUN>(dev_, clock_.Fn(), 1000, /*audit=*/true);
  stats_->SetProbeAddr(base::MustParseAddr(kLocal));
  In({pkt::UDP(kRemote, 1, kLocal, 2), pkt::UDP(kRemote, 1, kLocal, 2)});
  stats_->HarvestTrafficWindow();
  stats_->HarvestTrafficWindow();
  auto rec = logs->Records("tunnel.traffic_window.harvested");
  // An idle window is logged as well, with zero calls. The first record shows one write call for
  // two packets of 28 bytes, 56 in all.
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
  // When the random source fails, the base is the given time in nanoseconds since the epoch.
  EXPECT_EQ(RandomFlowIDBase(failing, now), 1'700'000'000'123'456'789u);
  auto ones = [](std::span<std::uint8_t> b) {
    std::fill(b.begin(), b.end(), 0xff);
    return true;
  };
  // Eight bytes of 0xff come out with the top bit clear, so the base fits a signed 64-bit integer.
  EXPECT_EQ(RandomFlowIDBase(ones, now), 0x7fffffffffffffffu);
  // A device on the fallback base counts up from one above it.
  auto dev = NewScriptDevice();
  StatsTUN stats(
      dev, [now] { return now; }, RandomFlowIDBase(failing, now));
  Batch b({pkt::UDP(kRemote, 1, kLocal, 2), pkt::UDP(kRemote, 1, kLocal, 3)});
  stats.Write(b.Bufs(), kOffset);
  std::vector<std::uint64_t> ids;
  for (const auto& [k, s] : stats.ActiveSnapshot()) ids.push_back(s.id);
  // Sorting keeps the check independent of the order in which the snapshot lists the flows.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids,
            (std::vector<std::uint64_t>{1'700'000'000'123'456'790u, 1'700'000'000'123'456'791u}));
  EXPECT_EQ(String(FlowDirection{7}), "unknown");
  EXPECT_EQ(String(FlowDirection::kInbound), "inbound");
}

// Resource and domain are filled in so that their absence from the output means something. The
// direction is written as a number, and the unset last-seen time as the epoch.
TEST(FlowStatsJSON, LeavesOutResourceAndDomain) {
  FlowStats s;
  s.resource_id = "r";
  s.domain = "d";
  s.tx_bytes = 5;
  s.direction = FlowDirection::kOutbound;
  s.id = 9;
  s.first_seen = base::SystemTime(std::chrono::seconds(1));
  EXPECT_EQ(MarshalFlowStats(s),
            "{\"TxBytes\":5,\"RxBytes\":0,\"FirstSeen\":\"1970-01-01T00:00:01Z\","
            "\"LastSeen\":\"1970-01-01T00:00:00Z\",\"Direction\":1,\"FinTx\":false,"
            "\"FinRx\":false,\"Closed\":false,\"Established\":false,\"ID\":9}");
}

}  // namespace
}  // namespace corvane::tunnel

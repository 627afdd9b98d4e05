// The whole packet chain (DNS hook, statistics, filter) with hostile packets, and its tables
// with several readers and writers at once.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

#include "doubles/runtime.h"
#include "tunnel/dns_tun.h"
#include "tunnel/filter_tun.h"
#include "tunnel/stage_helpers.h"
#include "tunnel/stats_tun.h"

namespace corvane::tunnel {
namespace {

namespace pkt = testpkt;
using testing::Batch;
using testing::Bytes;
using testing::kOffset;
using testing::RecordingObserver;
using testing::TestClock;

std::shared_ptr<filter::Filter> AllowAll() {
  auto [rules, errs] = filter::ParseRules(std::vector<filter::RuleSpec>{
      {{"0.0.0.0/0", "::/0"}, {{"", "0.0.0.0/0", "*", ""}, {"", "::/0", "*", ""}}}});
  EXPECT_TRUE(errs.empty());
  return filter::New(std::move(rules));
}

Bytes Cut(Bytes b, std::size_t n) {
  b.resize(n);
  return b;
}

Bytes With(Bytes b, std::size_t at, std::uint8_t v) {
  b[at] = v;
  return b;
}

struct Malformed {
  std::string name;
  Bytes packet;
};

// Packets whose headers do not hold together: no stage may make a flow of them.
std::vector<Malformed> MalformedPackets() {
  const Bytes tcp = pkt::TCP("100.64.0.9", 1000, "100.64.0.1", 22, pkt::kSyn);
  const Bytes udp6 = pkt::UDP("fd00::9", 1000, "fd00::1", 53);
  // A DNS query to the hook's server with its UDP header cut short.
  const Bytes query = pkt::UDP("100.64.0.9", 5353, kDNSServerAddr.String(), kDNSPort, 12);
  std::vector<pkt::Ext> six;
  for (int i = 0; i < 5; ++i) six.push_back(pkt::DestOpts());
  return {
      {"empty", {}},
      {"one byte", {0x45}},
      {"version 5", With(tcp, 0, 0x55)},
      {"short IPv4 header", Cut(tcp, 19)},
      {"IPv4 header length under 20", With(tcp, 0, 0x44)},
      {"IPv4 header length past the end", Cut(With(tcp, 0, 0x4f), 40)},
      {"TCP ports cut", Cut(tcp, 23)},
      {"UDP ports cut", Cut(pkt::UDP("100.64.0.9", 1, "100.64.0.1", 2), 22)},
      {"DNS query cut in its UDP header", Cut(query, 23)},
      {"short IPv6 header", Cut(udp6, 39)},
      {"IPv6 extension header past the end",
       Cut(pkt::IPv6WithExt("fd00::9", "fd00::1", {{60, Bytes(8, 0)}}, 17, pkt::UDPHeader(1, 2)),
           44)},
      {"IPv6 extension headers beyond those walked",
       pkt::IPv6WithExt("fd00::9", "fd00::1", six, 17, pkt::UDPHeader(1, 2))},
  };
}

class Chain : public ::testing::Test {
 protected:
  void SetUp() override {
    dns_ = std::make_shared<DNSTUN>(
        corvane::testing::TestRuntime(), below_, base::Context::Background(),
        RespondNow([this](const base::Context&, std::span<const std::uint8_t> q) {
          ++answered_;
          return Bytes(q.begin(), q.end());
        }),
        kDNSInFlightLimit);
    stats_ = std::make_shared<StatsTUN>(dns_, clock_.Fn(), 0);
    recorder_->SetObserver(observer_);
    top_ = NewFilterTUN(stats_, recorder_, nullptr);
  }
  void TearDown() override { dns_->WaitAnswers(); }

  TestClock clock_;
  std::shared_ptr<corvane::testing::FakeTun> below_ = testing::NewScriptDevice();
  std::shared_ptr<DNSTUN> dns_;
  std::shared_ptr<StatsTUN> stats_;
  std::shared_ptr<AccessRecorder> recorder_ = std::make_shared<AccessRecorder>(clock_.Fn(), 0);
  std::shared_ptr<RecordingObserver> observer_ = std::make_shared<RecordingObserver>();
  std::shared_ptr<FilterTUN> top_;
  std::atomic<int> answered_{0};
};

// Each malformed packet between two good ones, both ways, with and without a filter: it is
// never counted, passes unchanged where nothing judges it, and a filter refuses it.
TEST_F(Chain, MalformedPacketsAreNeitherCountedNorAdmitted) {
  const Bytes good = pkt::TCP("100.64.0.9", 4000, "100.64.0.1", 22, pkt::kAck, 100);
  const Bytes good2 = pkt::UDP("100.64.0.9", 4001, "100.64.0.1", 53, 40);
  const std::uint64_t good_bytes = good.size() + good2.size();
  for (const bool filtered : {false, true}) {
    top_->SetFilter(filtered ? AllowAll() : nullptr);
    for (const Malformed& m : MalformedPackets()) {
      SCOPED_TRACE(m.name + (filtered ? ", filtered" : ""));
      stats_->CloseAllFlows();
      stats_->HarvestTrafficWindow();
      recorder_->Harvest();

      // Into the tunnel: read up through the hook, statistics and filter.
      below_->QueueBatch({good, m.packet, good2});
      Batch out = Batch::Empty(3);
      ASSERT_EQ(top_->Read(out.Bufs(), out.Sizes(), kOffset).n, 3);
      EXPECT_EQ(
          Bytes(out.Bufs()[1].begin() + kOffset, out.Bufs()[1].begin() + kOffset + out.Sizes()[1]),
          m.packet);
      // From the tunnel: written down through them.
      const std::size_t before = below_->Written().size();
      Batch in({good, m.packet, good2});
      ASSERT_EQ(top_->Write(in.Bufs(), kOffset).n, 3);
      std::vector<Bytes> written = below_->Written();
      written.erase(written.begin(), written.begin() + static_cast<std::ptrdiff_t>(before));
      if (filtered) {
        EXPECT_EQ(written, (std::vector<Bytes>{good, good2}));
      } else {
        EXPECT_EQ(written, (std::vector<Bytes>{good, m.packet, good2}));
      }

      EXPECT_EQ(stats_->FlowCount(), 4u);  // the good packets, each way
      const TrafficWindow w = stats_->HarvestTrafficWindow();
      EXPECT_EQ(w.tx_bytes, good_bytes);
      EXPECT_EQ(w.rx_bytes, good_bytes);
      const AccessLog log = recorder_->Harvest();
      EXPECT_TRUE(log.blocked.empty());
      EXPECT_EQ(log.blocked_truncated, filtered ? 1u : 0u);
    }
  }
  EXPECT_EQ(answered_.load(), 0);
}

// Readers of several TUN queues and writers of several device pipelines at once: every flow
// is counted once, and the merged window and events hold every byte and session.
TEST(ChainTables, ParallelReadersAndWritersLoseNothing) {
  TestClock clock;
  constexpr int kThreads = 4, kFlows = 300, kRounds = 5;
  auto below = testing::NewScriptDevice(kThreads);
  auto stats = std::make_shared<StatsTUN>(below, clock.Fn(), 0);
  auto top = NewFilterTUN(stats, nullptr, nullptr);
  top->SetFilter(AllowAll());
  // Thread t's flows: outbound UDP from local port t * kFlows + i, read on queue t, and the
  // replies written on queue t.
  auto out = [](int t, int i) {
    return pkt::UDP("100.64.0.1", static_cast<std::uint16_t>(1 + t * kFlows + i), "100.64.0.9", 53,
                    static_cast<std::size_t>(i % 7));
  };
  auto back = [](int t, int i) {
    return pkt::UDP("100.64.0.9", 53, "100.64.0.1", static_cast<std::uint16_t>(1 + t * kFlows + i),
                    static_cast<std::size_t>(i % 5));
  };
  std::uint64_t tx_bytes = 0, rx_bytes = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int r = 0; r < kRounds; ++r) {
      std::vector<Bytes> batch;
      for (int i = 0; i < kFlows; ++i) {
        batch.push_back(out(t, i));
        tx_bytes += batch.back().size();
        rx_bytes += back(t, i).size();
      }
      below->QueueBatch(std::move(batch), t);
    }
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Batch b = Batch::Empty(kFlows);
      for (int r = 0; r < kRounds; ++r) {
        ASSERT_EQ(top->ReadQueue(t, b.Bufs(), b.Sizes(), kOffset).n, kFlows);
        std::vector<Bytes> replies;
        for (int i = 0; i < kFlows; ++i) replies.push_back(back(t, i));
        Batch in(replies);
        ASSERT_EQ(top->WriteQueue(t, in.Bufs(), kOffset).n, kFlows);
      }
    });
  }
  for (auto& th : threads) th.join();
  // The filter let every reply through: it saw each queue's outbound flows.
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(below->Written(t).size(), std::size_t{kRounds * kFlows}) << t;
  EXPECT_EQ(stats->FlowCount(), std::size_t{kThreads * kFlows});
  const TrafficWindow w = stats->HarvestTrafficWindow();
  EXPECT_EQ(w.tx_bytes, tx_bytes);
  EXPECT_EQ(w.rx_bytes, rx_bytes);
  EXPECT_EQ(w.sessions_started, std::uint64_t{kThreads * kFlows});
  std::set<std::uint64_t> ids;
  for (const auto& [key, s] : stats->ActiveSnapshot()) {
    ids.insert(s.id);
    EXPECT_EQ(s.tx_bytes, kRounds * out(0, (key.local_port - 1) % kFlows).size());
  }
  EXPECT_EQ(ids.size(), std::size_t{kThreads * kFlows});
  stats->CloseAllFlows();
  EXPECT_EQ(stats->FlowCount(), 0u);
  const auto [events, truncated] = stats->HarvestConnectionEvents();
  EXPECT_EQ(events.size() + truncated, std::uint64_t{kThreads * kFlows});
}

}  // namespace
}  // namespace corvane::tunnel

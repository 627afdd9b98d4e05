/*
 * These tests stack the filter stage on the statistics stage on a scripted device and check what
 * reaches each layer. Written packets run down through the filter, then the statistics, then the
 * device, while reads come up the other way and teach the filter which replies to expect. The
 * access recorder, its observer and the device's list of writes are the places where the outcome
 * can be seen. Rules and challenges are installed on the filter stage before the packets they
 * should act on.
 */
#include "tunnel/filter_tun.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <set>
#include <thread>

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
using testing::TestClock;

// A spec that fails to parse marks the test as failed but still yields a filter, so look for this
// failure first when later expectations break too.
std::shared_ptr<filter::Filter> Rules(std::vector<filter::RuleSpec> specs) {
  auto [rules, errs] = filter::ParseRules(specs);
  EXPECT_TRUE(errs.empty());
  return filter::New(std::move(rules));
}

class Stage : public ::testing::Test {
 protected:
  // The chain below WireGuard: script device <- statistics <- filter.
  void SetUp() override {
    // The order of wrapping matters: the filter sits on top, so a refused packet never becomes a
    // flow in the statistics.
    stats_ = std::make_shared<StatsTUN>(dev_, clock_.Fn(), 0);
    recorder_->SetObserver(observer_);
    tun_ = NewFilterTUN(stats_, recorder_, nullptr);
  }
  // Packets from peers; returns the write's result.
  wireguard::tun::IOResult In(std::vector<Bytes> packets) {
    // The result is handed back unchecked, because some tests expect the write to fail or to count
    // packets that were dropped.
    Batch b(packets);
    return tun_->Write(b.Bufs(), kOffset);
  }
  // Queues the packets as one batch and offers exactly as many empty buffers, so a single Read has
  // to return them all. The ASSERT only leaves this helper; the calling test goes on.
  void Out(std::vector<Bytes> packets) {
    dev_->QueueBatch(packets);
    Batch b = Batch::Empty(packets.size());
    ASSERT_EQ(tun_->Read(b.Bufs(), b.Sizes(), kOffset).n, static_cast<int>(packets.size()));
  }

  TestClock clock_;
  std::shared_ptr<FakeTun> dev_ = NewScriptDevice();
  std::shared_ptr<StatsTUN> stats_;
  // Members are initialised in the order of declaration, so clock_ has to stay above this line,
  // which already calls it.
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
  // A refused packet counts as delivered: the result is 4 although only two packets reach the
  // device.
  EXPECT_EQ(r.n, 4);
  EXPECT_FALSE(r.err);
  ASSERT_EQ(dev_->Written().size(), 2u);
  EXPECT_EQ(dev_->Written()[0], pkt::TCP("100.64.0.9", 1, "100.64.0.1", 22, pkt::kSyn));
  EXPECT_EQ(dev_->Written()[1], pkt::TCP("100.64.0.9", 3, "100.64.0.1", 22, pkt::kSyn));
  // Both refusals have to show up twice, in the harvested log and at the observer, in the order of
  // the packets.
  AccessLog log = recorder_->Harvest();
  ASSERT_EQ(log.blocked.size(), 2u);
  EXPECT_EQ(log.blocked[0].dst_port, 80);
  EXPECT_EQ(observer_->blocked.size(), 2u);
  // Only admitted packets reach the statistics, each with its own flow.
  std::set<std::uint16_t> ports;
  // For an inbound packet the remote port is the sender's source port, hence 1 and 3.
  for (const auto& [key, s] : stats_->ActiveSnapshot()) ports.insert(key.remote_port);
  EXPECT_EQ(ports, (std::set<std::uint16_t>{1, 3}));

  // All refused: nothing written, the whole batch reported delivered.
  const int calls = dev_->WriteCalls();
  // The addresses fit the rule but the protocol does not, so both UDP packets are refused.
  r = In(
      {pkt::UDP("100.64.0.9", 1, "100.64.0.1", 53), pkt::UDP("100.64.0.9", 2, "100.64.0.1", 53)});
  EXPECT_EQ(r.n, 2);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(dev_->WriteCalls(), calls);

  // A failing write of the survivors reports that write's count.
  dev_->FailWriteAt(0);
  // The UDP packet is refused and the TCP one is admitted, then its write fails. The count is 0
  // and not 1, so the refused packet is not added on the error path.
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
        // Gives each packet its own local port and so its own flow. The ports run from 1 to 480:
        // the last is 1 + (1 * 30 + 29) * 8 + 7.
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
      // A reader stops at the first read that yields no packets, which is when the script of its
      // queue is used up.
      while (tun->ReadQueue(q, b.Bufs(), b.Sizes(), kOffset).n > 0) {
      }
    });
  }
  for (auto& t : readers) t.join();
  // 2 * 30 * 8 = 480 flows; an insert lost between the two readers would leave fewer.
  EXPECT_EQ(stats->FlowCount(), std::size_t{kQueues * kBatches * kPerBatch});

  constexpr auto kLast = static_cast<std::uint16_t>(kQueues * kBatches * kPerBatch);
  // Port 480 was the last one read from queue 1. The reply goes back through queue 1 and must
  // appear there alone.
  Batch in({pkt::TCP("100.64.0.9", 443, "100.64.0.1", kLast, pkt::kSyn | pkt::kAck)});
  EXPECT_EQ(tun->WriteQueue(1, in.Bufs(), kOffset).n, 1);
  EXPECT_TRUE(dev->Written(0).empty());
  ASSERT_EQ(dev->Written(1).size(), 1u);
  // The reply belongs to a flow already counted, so the number does not rise.
  EXPECT_EQ(stats->FlowCount(), std::size_t{kQueues * kBatches * kPerBatch});
}

TEST_F(Stage, WithoutAFilterEverythingPassesAndOutboundNotesGoOn) {
  std::vector<ResourceAuthenticationChallenge> seen;
  // No filter is installed in this test. The first outbound packet below falls in this challenge's
  // range and the second in the recorder's target range, so each kind of note is due once.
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
  // Installing a list, even an equal one, forgets what has fired, so the first challenge is due
  // again.
  tun_->SetResourceAuthenticationChallenges(list, handler);
  Out({pkt::TCP("100.64.0.1", 3, "10.0.0.5", 443, pkt::kSyn)});
  EXPECT_EQ(fired, (std::vector<std::string>{"first", "second", "first"}));
}

TEST_F(Stage, ReturnTrafficAndRuleAdmittedFlowsGetResources) {
  // Both rules below admit the same SSH packet. The hint names a domain and only b as candidate,
  // which decides between resources a and b.
  auto hint = std::make_shared<const ResourceHint>([](base::Addr, base::Addr) {
    return std::make_pair(std::string("ssh.example"), std::vector<std::string>{"b"});
  });
  tun_ = NewFilterTUN(stats_, recorder_, hint);
  tun_->SetFilter(Rules(
      {{{"100.64.0.0/10"}, {{"a", "100.64.0.1", "22", "tcp"}, {"b", "100.64.0.1", "22", "tcp"}}}}));
  // The rules admit TCP port 22 only, so this outbound packet must come first to let the UDP reply
  // in.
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

}  // namespace
}  // namespace corvane::tunnel

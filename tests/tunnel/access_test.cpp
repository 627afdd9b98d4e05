#include "tunnel/access.h"

#include <gtest/gtest.h>

#include "tunnel/stage_helpers.h"

namespace corvane::tunnel {
namespace {

namespace pkt = testpkt;
using testing::RecordingObserver;
using testing::TestClock;

class Recorder : public ::testing::Test {
 protected:
  void SetUp() override { rec.SetObserver(observer); }
  void Targets(std::vector<std::tuple<std::string, std::string, std::string, int, bool>> rows) {
    std::vector<AccessLockTarget> list;
    for (auto& [id, reason, prefix, port, granted] : rows) {
      auto p = base::ParsePrefix(prefix);
      list.push_back(
          {id, reason, p ? *p : base::Prefix(), static_cast<std::uint16_t>(port), granted});
    }
    rec.SetTargets(list);
  }
  void Send(const char* dst, std::uint16_t port) {
    rec.NoteOutbound(pkt::TCP("100.64.0.1", 40000, dst, port, pkt::kSyn));
  }

  TestClock clock;
  AccessRecorder rec{clock.fn(), 500};
  std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
};

TEST_F(Recorder, TheMostSpecificTargetDecides) {
  Targets({{"r1", "mfa_required", "10.1.0.0/16", 0, false}, {"", "", "10.1.2.0/24", 0, true}});
  Send("10.1.2.5", 443);
  Send("10.1.3.5", 443);
  Send("10.2.0.1", 443);
  AccessLog log = rec.Harvest();
  ASSERT_EQ(log.Attempts.size(), 1u);
  const AccessAttempt& a = log.Attempts[0];
  EXPECT_EQ(a.ResourceID, "r1");
  EXPECT_EQ(a.Reason, "mfa_required");
  EXPECT_EQ(a.DstAddr, base::MustParseAddr("10.1.3.5"));
  EXPECT_EQ(a.DstPort, 443);
  EXPECT_EQ(a.Proto, 6);
  EXPECT_EQ(a.ID, 501u);
  ASSERT_EQ(observer->attempts.size(), 1u);
}

TEST_F(Recorder, SpecificPortBeforeEveryPort) {
  Targets({{"all", "x", "10.5.0.0/16", 0, false},
           {"ssh", "y", "10.5.0.0/16", 22, false},
           {"ignored", "", "bogus", 0, false},
           {"", "no id, not granted", "10.0.0.0/8", 0, false}});
  Send("10.5.0.1", 22);
  Send("10.5.0.1", 80);
  Send("10.9.0.1", 80);  // only the row without id or grant covers it: dropped from the list
  AccessLog log = rec.Harvest();
  ASSERT_EQ(log.Attempts.size(), 2u);
  EXPECT_EQ(log.Attempts[0].ResourceID, "ssh");
  EXPECT_EQ(log.Attempts[1].ResourceID, "all");
  rec.SetTargets({});
  EXPECT_FALSE(rec.HasTargets());
  Send("10.5.0.1", 22);
  EXPECT_TRUE(rec.Harvest().Attempts.empty());
}

TEST_F(Recorder, OneAttemptPerResourceDestinationAndPort) {
  Targets({{"r", "locked", "10.1.0.0/16", 0, false}});
  rec.SetDomainHint(
      [](base::Addr src, base::Addr dst) { return src.IsValid() ? "?" : "host-" + dst.String(); });
  for (int i = 0; i < 10; ++i) {
    clock.Advance(std::chrono::seconds(1));
    Send("10.1.0.7", 22);
  }
  Send("10.1.0.7", 23);
  // IPv4-mapped destinations count as IPv4; fragments and unparsable packets are ignored.
  rec.NoteOutbound(pkt::TCP("::ffff:100.64.0.1", 1, "::ffff:10.1.0.7", 22, pkt::kSyn));
  rec.NoteOutbound(pkt::IP("100.64.0.1", "10.1.0.7", 6, {}, 0x0004, 1));
  rec.NoteOutbound(pkt::IP("100.64.0.1", "10.1.0.7", 6, pkt::Bytes{1, 2}));
  AccessLog log = rec.Harvest();
  ASSERT_EQ(log.Attempts.size(), 2u);
  EXPECT_EQ(log.Attempts[0].DstPort, 22);
  EXPECT_EQ(log.Attempts[0].Packets, 11u);
  EXPECT_EQ(log.Attempts[0].Bytes, 10u * 40 + 60);
  EXPECT_EQ(log.Attempts[0].Domain, "host-10.1.0.7");
  EXPECT_EQ(log.Attempts[0].LastSeen - log.Attempts[0].FirstSeen, std::chrono::seconds(9));
  EXPECT_EQ(log.AttemptsTruncated, 0u);
  EXPECT_EQ(observer->attempts.size(), 2u);
  EXPECT_EQ(observer->attempts[0].Packets, 1u);
}

TEST_F(Recorder, BoundedTablesCountWhatTheyCannotHold) {
  Targets({{"r", "locked", "10.0.0.0/8", 0, false}});
  for (int i = 0; i < 65; ++i) Send("10.0.0.1", static_cast<std::uint16_t>(1000 + i));
  for (int i = 0; i < 257; ++i)
    rec.NoteDropped(pkt::UDP("100.64.0.9", static_cast<std::uint16_t>(2000 + i), "100.64.0.1", 53));
  rec.NoteDropped(pkt::UDP("100.64.0.9", 2000, "100.64.0.1", 53));  // an existing row still counts
  rec.NoteDropped(pkt::Bytes{0x45});
  AccessLog log = rec.Harvest();
  EXPECT_EQ(log.Attempts.size(), 64u);
  EXPECT_EQ(log.AttemptsTruncated, 1u);
  EXPECT_EQ(log.Blocked.size(), 256u);
  EXPECT_EQ(log.BlockedTruncated, 2u);
  EXPECT_EQ(log.Blocked[0].Packets, 2u);
  EXPECT_EQ(observer->blocked.size(), 256u);
  AccessLog empty = rec.Harvest();
  EXPECT_TRUE(empty.Blocked.empty() && empty.Attempts.empty());
  EXPECT_EQ(empty.BlockedTruncated + empty.AttemptsTruncated, 0u);
  // A flow that goes on after a harvest is a new row, announced again.
  rec.NoteDropped(pkt::UDP("100.64.0.9", 2000, "100.64.0.1", 53));
  EXPECT_EQ(observer->blocked.size(), 257u);
}

TEST_F(Recorder, HarvestIsOldestFirstThenByID) {
  rec.NoteDropped(pkt::TCP("100.64.0.9", 1, "100.64.0.1", 80, pkt::kSyn));
  rec.NoteDropped(pkt::TCP("100.64.0.9", 2, "100.64.0.1", 80, pkt::kSyn));
  clock.now -= std::chrono::seconds(5);
  rec.NoteDropped(pkt::TCP("100.64.0.9", 3, "100.64.0.1", 80, pkt::kSyn));
  AccessLog log = rec.Harvest();
  ASSERT_EQ(log.Blocked.size(), 3u);
  EXPECT_EQ(log.Blocked[0].SrcPort, 3);
  EXPECT_EQ(log.Blocked[1].SrcPort, 1);
  EXPECT_EQ(log.Blocked[2].SrcPort, 2);
  EXPECT_EQ(log.Blocked[1].DstAddr, base::MustParseAddr("100.64.0.1"));
  EXPECT_EQ(log.Blocked[1].DstPort, 80);
}

TEST_F(Recorder, NoObserverMeansNoNotifications) {
  rec.SetObserver(nullptr);
  Targets({{"r", "locked", "10.0.0.0/8", 0, false}});
  Send("10.0.0.1", 1);
  rec.NoteDropped(pkt::UDP("100.64.0.9", 1, "100.64.0.1", 2));
  EXPECT_TRUE(observer->attempts.empty());
  EXPECT_TRUE(observer->blocked.empty());
  AccessLog log = rec.Harvest();
  EXPECT_EQ(log.Attempts.size(), 1u);
  EXPECT_EQ(log.Blocked.size(), 1u);
}

}  // namespace
}  // namespace corvane::tunnel

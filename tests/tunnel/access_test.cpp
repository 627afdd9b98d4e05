/*
 * Feeds packets to an access recorder and checks what Harvest returns and what its observer is
 * told. Outbound packets are matched against a list of locked and granted targets and become
 * attempts; dropped packets become blocked rows. Both tables are bounded, and a harvest empties
 * them along with their overflow counts. The tests move the fixture's clock by hand, so times and
 * order can be checked exactly.
 */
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
  void SetUp() override { rec_.SetObserver(observer_); }
  // Port 0 in a row stands for every port. A prefix that doesn't parse is passed on as a default
  // Prefix, which lets a test hand the recorder a row it must ignore.
  void Targets(std::vector<std::tuple<std::string, std::string, std::string, int, bool>> rows) {
    std::vector<AccessLockTarget> list;
    for (auto& [id, reason, prefix, port, granted] : rows) {
      auto p = base::ParsePrefix(prefix);
      list.push_back(
          {id, reason, p ? *p : base::Prefix(), static_cast<std::uint16_t>(port), granted});
    }
    rec_.SetTargets(list);
  }
  void Send(const char* dst, std::uint16_t port) {
    rec_.NoteOutbound(pkt::TCP("100.64.0.1", 40000, dst, port, pkt::kSyn));
  }

  TestClock clock_;
  // Built after clock_, whose function it takes. IDs count up from 500, so the first row gets 501.
  AccessRecorder rec_{clock_.Fn(), 500};
  std::shared_ptr<RecordingObserver> observer_ = std::make_shared<RecordingObserver>();
};

TEST_F(Recorder, TheMostSpecificTargetDecides) {
  Targets({{"r1", "mfa_required", "10.1.0.0/16", 0, false}, {"", "", "10.1.2.0/24", 0, true}});
  Send("10.1.2.5", 443);
  Send("10.1.3.5", 443);
  Send("10.2.0.1", 443);
  AccessLog log = rec_.Harvest();
  ASSERT_EQ(log.attempts.size(), 1u);
  const AccessAttempt& a = log.attempts[0];
  EXPECT_EQ(a.resource_id, "r1");
  EXPECT_EQ(a.reason, "mfa_required");
  EXPECT_EQ(a.dst_addr, base::MustParseAddr("10.1.3.5"));
  EXPECT_EQ(a.dst_port, 443);
  EXPECT_EQ(a.proto, 6);
  EXPECT_EQ(a.id, 501u);
  ASSERT_EQ(observer_->attempts.size(), 1u);
}

// With equal prefixes, the row for port 22 wins over the row for every port, which still takes
// port 80.
TEST_F(Recorder, SpecificPortBeforeEveryPort) {
  Targets({{"all", "x", "10.5.0.0/16", 0, false},
           {"ssh", "y", "10.5.0.0/16", 22, false},
           {"ignored", "", "bogus", 0, false},
           {"", "no id, not granted", "10.0.0.0/8", 0, false}});
  Send("10.5.0.1", 22);
  Send("10.5.0.1", 80);
  Send("10.9.0.1", 80);  // only the row without id or grant covers it: dropped from the list
  AccessLog log = rec_.Harvest();
  ASSERT_EQ(log.attempts.size(), 2u);
  EXPECT_EQ(log.attempts[0].resource_id, "ssh");
  EXPECT_EQ(log.attempts[1].resource_id, "all");
  rec_.SetTargets({});
  EXPECT_FALSE(rec_.HasTargets());
  Send("10.5.0.1", 22);
  EXPECT_TRUE(rec_.Harvest().attempts.empty());
}

TEST_F(Recorder, OneAttemptPerResourceDestinationAndPort) {
  Targets({{"r", "locked", "10.1.0.0/16", 0, false}});
  // Answers with the host name only for an invalid source, so the domain checked below also shows
  // what source the recorder passes.
  rec_.SetDomainHint(
      [](base::Addr src, base::Addr dst) { return src.IsValid() ? "?" : "host-" + dst.String(); });
  for (int i = 0; i < 10; ++i) {
    clock_.Advance(std::chrono::seconds(1));
    Send("10.1.0.7", 22);
  }
  Send("10.1.0.7", 23);
  // IPv4-mapped destinations count as IPv4; fragments and unparsable packets are ignored.
  rec_.NoteOutbound(pkt::TCP("::ffff:100.64.0.1", 1, "::ffff:10.1.0.7", 22, pkt::kSyn));
  rec_.NoteOutbound(pkt::IP("100.64.0.1", "10.1.0.7", 6, {}, 0x0004, 1));
  rec_.NoteOutbound(pkt::IP("100.64.0.1", "10.1.0.7", 6, pkt::Bytes{1, 2}));
  AccessLog log = rec_.Harvest();
  ASSERT_EQ(log.attempts.size(), 2u);
  EXPECT_EQ(log.attempts[0].dst_port, 22);
  EXPECT_EQ(log.attempts[0].packets, 11u);
  // Ten IPv4 SYNs of 20 + 20 bytes and the mapped one with its 40-byte IPv6 header, 60 bytes. Its
  // source port differs, yet it joins the same row.
  EXPECT_EQ(log.attempts[0].bytes, 10u * 40 + 60);
  EXPECT_EQ(log.attempts[0].domain, "host-10.1.0.7");
  EXPECT_EQ(log.attempts[0].last_seen - log.attempts[0].first_seen, std::chrono::seconds(9));
  EXPECT_EQ(log.attempts_truncated, 0u);
  EXPECT_EQ(observer_->attempts.size(), 2u);
  // The observer hears of a row once, at its first packet, and not of later ones.
  EXPECT_EQ(observer_->attempts[0].packets, 1u);
}

TEST_F(Recorder, BoundedTablesCountWhatTheyCannotHold) {
  Targets({{"r", "locked", "10.0.0.0/8", 0, false}});
  for (int i = 0; i < 65; ++i) Send("10.0.0.1", static_cast<std::uint16_t>(1000 + i));
  for (int i = 0; i < 257; ++i)
    rec_.NoteDropped(
        pkt::UDP("100.64.0.9", static_cast<std::uint16_t>(2000 + i), "100.64.0.1", 53));
  rec_.NoteDropped(pkt::UDP("100.64.0.9", 2000, "100.64.0.1", 53));  // an existing row still counts
  rec_.NoteDropped(pkt::Bytes{0x45});
  AccessLog log = rec_.Harvest();
  EXPECT_EQ(log.attempts.size(), 64u);
  EXPECT_EQ(log.attempts_truncated, 1u);
  EXPECT_EQ(log.blocked.size(), 256u);
  // One for the 257th flow and one for the one-byte packet, which can't be parsed but is counted.
  EXPECT_EQ(log.blocked_truncated, 2u);
  EXPECT_EQ(log.blocked[0].packets, 2u);
  EXPECT_EQ(observer_->blocked.size(), 256u);
  AccessLog empty = rec_.Harvest();
  EXPECT_TRUE(empty.blocked.empty() && empty.attempts.empty());
  EXPECT_EQ(empty.blocked_truncated + empty.attempts_truncated, 0u);
  // A flow that goes on after a harvest is a new row, announced again.
  rec_.NoteDropped(pkt::UDP("100.64.0.9", 2000, "100.64.0.1", 53));
  EXPECT_EQ(observer_->blocked.size(), 257u);
}

TEST_F(Recorder, HarvestIsOldestFirstThenByID) {
  rec_.NoteDropped(pkt::TCP("100.64.0.9", 1, "100.64.0.1", 80, pkt::kSyn));
  rec_.NoteDropped(pkt::TCP("100.64.0.9", 2, "100.64.0.1", 80, pkt::kSyn));
  // Puts the last row noted before the other two in time; those share a time, so their IDs decide.
  clock_.now -= std::chrono::seconds(5);
  rec_.NoteDropped(pkt::TCP("100.64.0.9", 3, "100.64.0.1", 80, pkt::kSyn));
  AccessLog log = rec_.Harvest();
  ASSERT_EQ(log.blocked.size(), 3u);
  EXPECT_EQ(log.blocked[0].src_port, 3);
  EXPECT_EQ(log.blocked[1].src_port, 1);
  EXPECT_EQ(log.blocked[2].src_port, 2);
  EXPECT_EQ(log.blocked[1].dst_addr, base::MustParseAddr("100.64.0.1"));
  EXPECT_EQ(log.blocked[1].dst_port, 80);
}

TEST_F(Recorder, NoObserverMeansNoNotifications) {
  // Recording goes on without an observer; only the announcements stop.
  rec_.SetObserver(nullptr);
  Targets({{"r", "locked", "10.0.0.0/8", 0, false}});
  Send("10.0.0.1", 1);
  rec_.NoteDropped(pkt::UDP("100.64.0.9", 1, "100.64.0.1", 2));
  EXPECT_TRUE(observer_->attempts.empty());
  EXPECT_TRUE(observer_->blocked.empty());
  AccessLog log = rec_.Harvest();
  EXPECT_EQ(log.attempts.size(), 1u);
  EXPECT_EQ(log.blocked.size(), 1u);
}

}  // namespace
}  // namespace corvane::tunnel

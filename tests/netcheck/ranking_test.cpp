/*
 * Checks, on latencies written out by hand, how probe results become scores, how Rank sorts them
 * into overall and per-region lists, and how a Stabilizer holds on to the current first node. Ids
 * flattens a list to text so that a whole order is compared at once. The stabilizer remembers
 * incumbents and streaks between rankings, so the order of the Apply calls within a test matters.
 */
#include <gtest/gtest.h>

#include <limits>

#include "netcheck/netcheck.h"

namespace corvane::netcheck {
namespace {

using std::chrono::milliseconds;

// The default weight of 100 makes the score equal the milliseconds given.
NodeLatency Node(std::string region, std::string id, double ms, bool ok = true, int weight = 100) {
  NodeLatency n;
  n.region = std::move(region);
  n.node_id = std::move(id);
  n.weight = weight;
  n.ok = ok;
  // A failed node gets a zero round trip whatever ms says.
  n.rtt =
      ok ? std::chrono::duration_cast<base::Duration>(std::chrono::duration<double, std::milli>(ms))
         : base::Duration::zero();
  return n;
}

std::string Ids(const std::vector<RankedNode>& nodes) {
  std::string out;
  for (const auto& n : nodes) out += (out.empty() ? "" : " ") + n.node_id;
  return out;
}

// The score is the milliseconds times 100 / weight: 30 ms at weight 150 gives 20. Weights of zero
// or below count as 100, and a failed node gets the largest double, so it sorts last.
TEST(Score, WeightsScaleTheRoundTrip) {
  EXPECT_DOUBLE_EQ(Score(Node("r", "a", 30)), 30);
  EXPECT_DOUBLE_EQ(Score(Node("r", "a", 30, true, 150)), 20);
  EXPECT_DOUBLE_EQ(Score(Node("r", "a", 30, true, 200)), 15);
  EXPECT_DOUBLE_EQ(Score(Node("r", "a", 30, true, 50)), 60);
  EXPECT_DOUBLE_EQ(Score(Node("r", "a", 30, true, 0)), 30);
  EXPECT_DOUBLE_EQ(Score(Node("r", "a", 30, true, -5)), 30);
  EXPECT_DOUBLE_EQ(Score(Node("r", "a", 0.25)), 0.25);  // fractions of a millisecond kept
  EXPECT_EQ(Score(Node("r", "a", 30, false)), std::numeric_limits<double>::max());
}

// w scores 90 * 100 / 300 = 30 and so follows the nodes at 20. The failed nodes tie on score,
// which leaves region and then id to order them: x of aa, then e and f of ap.
TEST(Rank, OrdersByScoreThenRegionThenNodeID) {
  auto r = Rank({Node("us", "b", 20), Node("eu", "z", 20), Node("us", "a", 20),
                 Node("ap", "f", 0, false), Node("eu", "y", 5), Node("ap", "e", 0, false),
                 Node("aa", "x", 0, false), Node("eu", "w", 90, true, 300)});
  ASSERT_TRUE(r);
  EXPECT_EQ(Ids(r->all()), "y z a b w x e f");
  EXPECT_EQ(Ids(r->Region("eu")), "y z w");
  EXPECT_EQ(Ids(r->Region("ap")), "e f");
  EXPECT_TRUE(r->Region("mars").empty());
  EXPECT_EQ(r->Home(), "eu");
  EXPECT_EQ(r->all()[0].score, 5);
  EXPECT_EQ(r->all()[0].rtt, milliseconds(5));
}

TEST(Rank, EmptyAndAllFailedAndAbsent) {
  auto empty = Rank({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->all().empty());
  EXPECT_EQ(Home(Rank({Node("eu", "a", 0, false), Node("us", "b", 0, false)})), "");
  EXPECT_EQ(Home(nullptr), "");
  EXPECT_TRUE(All(nullptr).empty());
  EXPECT_TRUE(Region(nullptr, "eu").empty());
}

// 'E' (0x45) is below 'e' (0x65), so regions differing in case stay distinct.
TEST(CompareRankedNode, ByteWise) {
  RankedNode a, b;
  a.score = b.score = 1;
  a.region = "EU";
  b.region = "eu";
  EXPECT_EQ(CompareRankedNode(a, b), -1);
  EXPECT_EQ(CompareRankedNode(b, a), 1);
  b.region = "EU";
  EXPECT_EQ(CompareRankedNode(a, b), 0);
}

// The arguments are the incumbent's score, the challenger's score and the streak. For an incumbent
// at 50 the limit is 40, so 41 fails even at streak 9.
TEST(ShouldSwitch, Table) {
  const double failed = std::numeric_limits<double>::max();
  EXPECT_TRUE(ShouldSwitch(failed, 500, 1));
  EXPECT_FALSE(ShouldSwitch(failed, failed, 5));
  EXPECT_TRUE(ShouldSwitch(50, 40, 2));   // exactly 20 % better
  EXPECT_FALSE(ShouldSwitch(50, 40, 1));  // not yet twice
  EXPECT_FALSE(ShouldSwitch(50, 41, 9));
}

// The overall list's first node after each of a series of rankings.
class StabilizerTest : public ::testing::Test {
 protected:
  // The ranking must hold at least one node, because front() is read.
  std::string Apply(std::vector<NodeLatency> nodes) {
    last_ = s_.Apply(Rank(nodes));
    return last_->all().front().node_id;
  }
  Stabilizer s_ = NewStabilizer();
  RankingPtr last_;
};

TEST_F(StabilizerTest, AClearWinMustRepeat) {
  EXPECT_EQ(Apply({Node("eu", "A", 50), Node("eu", "B", 60)}), "A");
  EXPECT_EQ(Apply({Node("eu", "A", 50), Node("eu", "B", 39)}), "A");  // streak 1
  EXPECT_EQ(Ids(last_->all()), "A B");
  EXPECT_EQ(Apply({Node("eu", "A", 50), Node("eu", "B", 39)}), "B");  // 39 <= 40, streak 2
  // Now B is the incumbent, also for its region.
  EXPECT_EQ(Ids(last_->Region("eu")), "B A");
}

TEST_F(StabilizerTest, ALeadBelowTheMarginCountsTowardsTheStreak) {
  Apply({Node("eu", "A", 50), Node("eu", "B", 60)});
  EXPECT_EQ(Apply({Node("eu", "A", 50), Node("eu", "B", 39)}), "A");  // streak 1
  EXPECT_EQ(Apply({Node("eu", "A", 50), Node("eu", "B", 41)}), "A");  // streak 2, not 20 % better
  EXPECT_EQ(Apply({Node("eu", "A", 50), Node("eu", "B", 39)}), "B");  // streak 3
}

// C's single win discards the one B had, so B needs two fresh wins in a row although 39 is within
// the limit of 40.
TEST_F(StabilizerTest, AnotherLeaderResetsTheStreak) {
  Apply({Node("eu", "A", 50), Node("eu", "B", 60), Node("eu", "C", 70)});
  EXPECT_EQ(Apply({Node("eu", "A", 50), Node("eu", "B", 39), Node("eu", "C", 70)}), "A");
  EXPECT_EQ(Apply({Node("eu", "A", 50), Node("eu", "B", 60), Node("eu", "C", 38)}), "A");  // C: 1
  EXPECT_EQ(Apply({Node("eu", "A", 50), Node("eu", "B", 39), Node("eu", "C", 70)}), "A");  // B: 1
  EXPECT_EQ(Apply({Node("eu", "A", 50), Node("eu", "B", 39), Node("eu", "C", 70)}), "B");
}

TEST_F(StabilizerTest, FailuresAndDepartures) {
  Apply({Node("eu", "A", 50), Node("eu", "B", 60)});
  // The incumbent failed and the top works: at once.
  EXPECT_EQ(Apply({Node("eu", "A", 0, false), Node("eu", "B", 60)}), "B");
  // Both failed: the incumbent stays in front.
  EXPECT_EQ(Apply({Node("eu", "A", 0, false), Node("eu", "B", 0, false)}), "B");
  // By id alone A would come first, as both scores are equal; B leads because it is the incumbent.
  EXPECT_EQ(Ids(last_->all()), "B A");
  // An incumbent no longer listed is replaced at once.
  EXPECT_EQ(Apply({Node("eu", "C", 90), Node("eu", "A", 95)}), "C");
}

TEST_F(StabilizerTest, RegionsAreStabilizedAndForgottenOnTheirOwn) {
  Apply({Node("eu", "A", 50), Node("eu", "B", 60), Node("us", "X", 70), Node("us", "Y", 80)});
  last_ = s_.Apply(
      Rank({Node("eu", "A", 50), Node("eu", "B", 60), Node("us", "X", 70), Node("us", "Y", 20)}));
  EXPECT_EQ(Ids(last_->Region("us")), "X Y");
  // The raw order is Y 20, A 50, B 60, X 70; the incumbent A moves to the front and the others
  // keep their order.
  EXPECT_EQ(Ids(last_->all()), "A Y B X");  // Y leads overall; A stays the overall incumbent
  // "us" missing from one ranking loses its memory: its top is taken at once when it returns.
  s_.Apply(Rank({Node("eu", "A", 50)}));
  last_ = s_.Apply(Rank({Node("eu", "A", 50), Node("us", "X", 70), Node("us", "Y", 20)}));
  EXPECT_EQ(Ids(last_->Region("us")), "Y X");
  // No ranking at all forgets everything.
  EXPECT_EQ(s_.Apply(nullptr), nullptr);
  // With A still remembered, B's first win would not be enough.
  last_ = s_.Apply(Rank({Node("eu", "A", 50), Node("eu", "B", 10)}));
  EXPECT_EQ(Ids(last_->Region("eu")), "B A");
}

// Apply hands back a separate ranking, so a holder of the raw one keeps seeing B first.
TEST_F(StabilizerTest, TheRankingPassedInIsNotChanged) {
  Apply({Node("eu", "A", 50), Node("eu", "B", 60)});
  auto raw = Rank({Node("eu", "A", 50), Node("eu", "B", 30)});
  auto stable = s_.Apply(raw);
  EXPECT_EQ(Ids(raw->all()), "B A");
  EXPECT_EQ(Ids(stable->all()), "A B");
  EXPECT_NE(raw, stable);
}

TEST(StabilizerKey, GlobalKeyCannotBeARegion) {
  // The leading NUL counts towards the size, so the key cannot be built from a plain C string,
  // which would end at that byte.
  EXPECT_EQ(Stabilizer::kGlobalKey.size(), 7u);
  EXPECT_EQ(Stabilizer::kGlobalKey[0], '\0');
}

}  // namespace
}  // namespace corvane::netcheck

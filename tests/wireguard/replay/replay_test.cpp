#include "wireguard/replay/replay.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <set>
#include <vector>

namespace corvane::wireguard::replay {
namespace {

struct Step {
  std::uint64_t counter;
  bool accepted;
};

// Sequences run on one fresh filter each, with the receivers' limit.
struct Sequence {
  const char* name;
  std::vector<Step> steps;
};

TEST(Replay, EdgeCases) {
  const Sequence sequences[] = {
      {"first counters and a repeat", {{0, true}, {1, true}, {2, true}, {1, false}, {0, false}}},
      {"window edge",
       {{10000, true}, {1872, true}, {1872, false}, {1871, false}, {10000 - 8127, true}}},
      {"jump clears the whole ring",
       {{100, true},
        {1000000, true},
        {999999, true},
        {100, false},
        // 1000000 - 8128: old but unseen, its slot was cleared by the jump.
        {1000000 - 8128, true},
        {1000000 - 8129, false}}},
      {"out of order within the window",
       {{50, true}, {10, true}, {49, true}, {10, false}, {64, true}, {63, true}, {64, false}}},
      {"ring slot reuse after a full lap",
       // 128 blocks later the same slot holds new counters; the old bit must be gone.
       {{5, true}, {5 + 128 * 64, true}, {5 + 128 * 64 - 1, true}, {5 + 128 * 64, false}}},
      {"advancing block by block keeps recent bits",
       {{63, true}, {64, true}, {127, true}, {128, true}, {63, false}, {64, false}}},
      {"limit",
       {{kRejectAfterMessages - 1, true},
        {kRejectAfterMessages, false},
        {~std::uint64_t{0}, false},
        {kRejectAfterMessages - 2, true}}},
  };
  for (const auto& seq : sequences) {
    Filter f;
    for (std::size_t i = 0; i < seq.steps.size(); ++i) {
      const Step& s = seq.steps[i];
      EXPECT_EQ(f.ValidateCounter(s.counter, kRejectAfterMessages), s.accepted)
          << seq.name << ", step " << i << ", counter " << s.counter;
    }
  }
}

TEST(Replay, CallerLimitApplies) {
  Filter f;
  EXPECT_TRUE(f.ValidateCounter(9, 10));
  EXPECT_FALSE(f.ValidateCounter(10, 10));
  EXPECT_FALSE(f.ValidateCounter(11, 10));
}

TEST(Replay, ResetForgetsEverything) {
  Filter f;
  // Fill many blocks, then reset: no stale bit may make a fresh counter look replayed.
  for (std::uint64_t c = 0; c < 20000; c += 3)
    ASSERT_TRUE(f.ValidateCounter(c, kRejectAfterMessages));
  f.Reset();
  for (std::uint64_t c = 0; c < 20000; c += 3) {
    EXPECT_TRUE(f.ValidateCounter(c, kRejectAfterMessages)) << c;
  }
  f.Reset();
  EXPECT_TRUE(f.ValidateCounter(0, kRejectAfterMessages));
  EXPECT_FALSE(f.ValidateCounter(0, kRejectAfterMessages));
}

// The rule stated directly: new counters above the highest one, or unseen ones not more
// than the window behind it.
class Reference {
 public:
  bool Validate(std::uint64_t c, std::uint64_t limit) {
    if (c >= limit) return false;
    if (!max_ || c > *max_) {
      max_ = c;
      seen_.insert(c);
      return true;
    }
    if (*max_ - c > kWindowSize) return false;
    return seen_.insert(c).second;
  }
  void Reset() {
    max_.reset();
    seen_.clear();
  }

 private:
  std::optional<std::uint64_t> max_;
  std::set<std::uint64_t> seen_;
};

TEST(Replay, MatchesReferenceOnRandomTraffic) {
  std::mt19937_64 rng(424242);
  for (int round = 0; round < 20; ++round) {
    Filter f;
    Reference ref;
    std::uint64_t base = round % 4 == 0 ? kRejectAfterMessages - 50000 : rng() % 1000;
    for (int i = 0; i < 20000; ++i) {
      std::uint64_t c;
      switch (rng() % 8) {
        case 0:
          c = base + rng() % 3;
          break;  // in order, duplicates
        case 1:
          c = base - std::min<std::uint64_t>(base, rng() % 9000);
          break;  // window edge
        case 2:
          c = base + rng() % 200000;
          break;  // jumps of any size
        case 3:
          c = base - std::min<std::uint64_t>(base, rng() % 64);
          break;
        default:
          c = base + rng() % 40;
          break;
      }
      if (rng() % 5000 == 0) {
        f.Reset();
        ref.Reset();
      }
      const std::uint64_t limit = round % 4 == 0 ? kRejectAfterMessages : ~std::uint64_t{0};
      ASSERT_EQ(f.ValidateCounter(c, limit), ref.Validate(c, limit))
          << "round " << round << " step " << i << " counter " << c;
      if (c > base && rng() % 4 == 0) base = c;
    }
  }
}

}  // namespace
}  // namespace corvane::wireguard::replay

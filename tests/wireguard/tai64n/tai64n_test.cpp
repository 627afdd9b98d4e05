/*
 * Checks timestamps made from chosen instants and from the wall clock: their encoded bytes, their
 * order, the way back from bytes and their text form. Most tests build a time point with At, pass
 * it to Stamp and compare the result with worked values. Nanoseconds are rounded down to multiples
 * of 2^24, about 16.8 ms, and the expectations on equality, order and text follow from that.
 */
#include "wireguard/tai64n/tai64n.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "base/encoding.h"

namespace corvane::wireguard::tai64n {
namespace {

using namespace std::chrono;
using Clock = system_clock;

// The cast to the clock's own tick is needed where system_clock is coarser than a nanosecond; the
// nanosecond cases below rely on a tick fine enough to keep their digits.
Clock::time_point At(std::int64_t secs, std::int64_t nanos) {
  return Clock::time_point(duration_cast<Clock::duration>(seconds(secs) + nanoseconds(nanos)));
}

// The first eight bytes are 2^62 + 10 + secs, high byte first: 1700000000 is 0x6553f100, so its
// low word becomes 0x6553f10a.
TEST(Tai64n, EncodingIsOffsetSecondsAndWhitenedNanos) {
  struct Case {
    std::int64_t secs, nanos;
    const char* hex;
  } cases[] = {
      {0, 0, "400000000000000a00000000"},
      // 123456789 ns keeps only its multiples of 2^24: 0x07000000.
      {1700000000, 123456789, "400000006553f10a07000000"},
      {1700000000, 999999999, "400000006553f10a3b000000"},
      // Just below one slot: rounds down to zero.
      {1700000000, 16777215, "400000006553f10a00000000"},
      {1700000000, 16777216, "400000006553f10a01000000"},
  };
  for (const auto& c : cases) {
    const Timestamp ts = Stamp(At(c.secs, c.nanos));
    EXPECT_EQ(base::HexEncode(ts.bytes), c.hex) << c.secs << "." << c.nanos;
    EXPECT_EQ(ts.UnixSeconds(), c.secs);
    EXPECT_EQ(ts.Nanoseconds() & kWhitenerMask, 0u);
  }
}

TEST(Tai64n, OrderingIsByteOrder) {
  struct Case {
    std::int64_t a_secs, a_nanos, b_secs, b_nanos;
    bool a_after_b;
  } cases[] = {
      {100, 0, 100, 0, false},
      {100, 1'000'000, 100, 16'000'000, false},  // same 16.8 ms slot: equal, a replay
      {100, 16'777'216, 100, 16'777'215, true},  // next slot
      {101, 0, 100, 999'999'999, true},          // later second, smaller nanoseconds
      {100, 999'999'999, 101, 0, false},
      {1 << 30, 0, 255, 0, true},  // carries across seconds bytes
  };
  for (const auto& c : cases) {
    const Timestamp a = Stamp(At(c.a_secs, c.a_nanos)), b = Stamp(At(c.b_secs, c.b_nanos));
    EXPECT_EQ(a.After(b), c.a_after_b)
        << c.a_secs << "." << c.a_nanos << " vs " << c.b_secs << "." << c.b_nanos;
    EXPECT_EQ(a.After(b), a > b);
  }
}

TEST(Tai64n, NowFollowsTheWallClock) {
  const auto before = Clock::now();
  const Timestamp a = Now();
  const Timestamp b = Now();
  const auto after = Clock::now();
  // Both calls can fall into one 16.8 ms slot and give equal stamps, so b being later is not
  // asserted.
  EXPECT_FALSE(a.After(b));
  // Rounding down can put a.Time() slightly before the moment it was taken, hence a lower bound
  // with slack. The upper bound needs none.
  EXPECT_GE(a.Time(), floor<seconds>(before) - seconds(1));
  EXPECT_LE(b.Time(), after);
}

TEST(Tai64n, FromBytesRoundTrip) {
  const Timestamp ts = Stamp(At(1700000000, 500'000'000));
  EXPECT_EQ(Timestamp::FromBytes(ts.bytes), ts);
}

TEST(Tai64n, StringIsLocalTimeWithFraction) {
  const char* old_tz = std::getenv("TZ");
  // Copied, because a later setenv may invalidate the pointer getenv returned.
  const std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(Stamp(At(0, 0)).String(), "1970-01-01 00:00:00 +0000 UTC");
  // 123456789 is 0x075bcd15; clearing the low 24 bits leaves 0x07000000, which is 117440512.
  EXPECT_EQ(Stamp(At(1700000000, 123456789)).String(), "2023-11-14 22:13:20.117440512 +0000 UTC");
  EXPECT_EQ(Stamp(At(1700000000, 536870912)).String(), "2023-11-14 22:13:20.536870912 +0000 UTC");
  if (old_tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace corvane::wireguard::tai64n

#include "tunnel/migrations.h"

#include <gtest/gtest.h>

namespace corvane::tunnel {
namespace {

using namespace std::chrono_literals;
using Step = Migrations::Step;

const std::string kKey(64, 'a');
const std::string kProxy = "127.0.0.1:4000";
const std::string kDirect = "198.51.100.7:51820";
constexpr base::Duration kWindow = 30s;

wireguard::wire::PeerStats Stats(const std::string& endpoint, base::SystemTime handshake) {
  wireguard::wire::PeerStats t;
  t.endpoint = endpoint;
  t.last_handshake = handshake;
  return t;
}

// One attempt from the start: not before the delay, a probe, WireGuard moving to the direct
// endpoint, and the confirmation that needs a handshake newer than the one seen at the move.
TEST(Migrations, ConfirmationNeedsANewerHandshakeOnTheDirectEndpoint) {
  Migrations m;
  const base::MonoTime t0 = base::MonoTime{} + 1000h;
  const base::SystemTime h0 = std::chrono::system_clock::now();
  m.Track(kKey, 7, t0);

  EXPECT_EQ(m.Evaluate(kKey, t0 + 29s, kProxy, kWindow, Stats(kProxy, h0), kDirect).first,
            Step::kNone);
  EXPECT_EQ(m.Evaluate(kKey, t0 + 30s, kProxy, kWindow, Stats(kProxy, h0), "").first,
            Step::kNone);  // no candidate
  EXPECT_EQ(m.Evaluate(kKey, t0 + 30s, kProxy, kWindow, Stats(kProxy, h0), kDirect),
            std::make_pair(Step::kStart, kDirect));
  EXPECT_EQ(m.Evaluate(kKey, t0 + 31s, kProxy, kWindow, Stats(kDirect, h0), kDirect),
            std::make_pair(Step::kConfirming, kDirect));
  // The same handshake does not confirm.
  EXPECT_EQ(m.Evaluate(kKey, t0 + 32s, kProxy, kWindow, Stats(kDirect, h0), kDirect).first,
            Step::kNone);
  EXPECT_EQ(m.Evaluate(kKey, t0 + 33s, kProxy, kWindow, Stats(kDirect, h0 + 1s), kDirect).first,
            Step::kConfirmed);
  EXPECT_FALSE(m.Tracked(kKey));
}

// Unconfirmed attempts expire after the window and back off 30 s doubling to 300 s; a probe
// that could not start counts as a failed attempt.
TEST(Migrations, FailedAttemptsBackOff) {
  Migrations m;
  base::MonoTime now = base::MonoTime{} + 1000h;
  const base::SystemTime h0 = std::chrono::system_clock::now();
  m.Track(kKey, 1, now - 30s);
  ASSERT_EQ(m.Evaluate(kKey, now, kProxy, kWindow, Stats(kProxy, h0), kDirect).first, Step::kStart);
  now += kWindow;
  ASSERT_EQ(m.Evaluate(kKey, now, kProxy, kWindow, Stats(kProxy, h0), kDirect).first,
            Step::kExpired);
  EXPECT_EQ(m.Evaluate(kKey, now + 29s, kProxy, kWindow, Stats(kProxy, h0), kDirect).first,
            Step::kNone);
  now += 30s;
  ASSERT_EQ(m.Evaluate(kKey, now, kProxy, kWindow, Stats(kProxy, h0), kDirect).first, Step::kStart);
  m.RollbackProbe(kKey, now);  // second failure: 60 s
  EXPECT_EQ(m.Evaluate(kKey, now + 59s, kProxy, kWindow, Stats(kProxy, h0), kDirect).first,
            Step::kNone);
  EXPECT_EQ(m.Evaluate(kKey, now + 60s, kProxy, kWindow, Stats(kProxy, h0), kDirect).first,
            Step::kStart);
  EXPECT_EQ(MigrationBackoff(1), 30s);
  EXPECT_EQ(MigrationBackoff(4), 240s);
  EXPECT_EQ(MigrationBackoff(5), 300s);
  EXPECT_EQ(MigrationBackoff(50), 300s);
}

// An unconfirmed attempt sends its probe again every 10 s until its window ends: to the
// candidate while WireGuard is on the proxy, to the direct endpoint it moved to otherwise.
TEST(Migrations, UnconfirmedAttemptProbesAgainWithinItsWindow) {
  Migrations m;
  const base::MonoTime t0 = base::MonoTime{} + 1000h;
  const base::SystemTime h0 = std::chrono::system_clock::now();
  const std::string moved = "203.0.113.9:41000";
  m.Track(kKey, 1, t0);
  ASSERT_EQ(m.Evaluate(kKey, t0 + 30s, kProxy, kWindow, Stats(kProxy, h0), kDirect).first,
            Step::kStart);
  EXPECT_EQ(m.Evaluate(kKey, t0 + 39s, kProxy, kWindow, Stats(kProxy, h0), kDirect).first,
            Step::kNone);
  EXPECT_EQ(m.Evaluate(kKey, t0 + 40s, kProxy, kWindow, Stats(kProxy, h0), kDirect),
            std::make_pair(Step::kReprobe, kDirect));
  EXPECT_EQ(m.Evaluate(kKey, t0 + 41s, kProxy, kWindow, Stats(moved, h0), kDirect),
            std::make_pair(Step::kConfirming, moved));  // the window restarts here
  EXPECT_EQ(m.Evaluate(kKey, t0 + 50s, kProxy, kWindow, Stats(moved, h0), kDirect).first,
            Step::kNone);
  EXPECT_EQ(m.Evaluate(kKey, t0 + 51s, kProxy, kWindow, Stats(moved, h0), kDirect),
            std::make_pair(Step::kReprobe, moved));
  EXPECT_EQ(m.Evaluate(kKey, t0 + 61s, kProxy, kWindow, Stats(moved, h0), kDirect),
            std::make_pair(Step::kReprobe, moved));
  EXPECT_EQ(m.Evaluate(kKey, t0 + 71s, kProxy, kWindow, Stats(moved, h0), kDirect).first,
            Step::kExpired);  // the window ends before a further probe
}

TEST(Migrations, ForgetOnlyTheSameGeneration) {
  Migrations m;
  m.Track(kKey, 2, base::MonoTime{});
  m.Forget(kKey, 1);
  EXPECT_TRUE(m.Tracked(kKey));
  m.Forget(kKey, 2);
  EXPECT_FALSE(m.Tracked(kKey));
}

}  // namespace
}  // namespace corvane::tunnel

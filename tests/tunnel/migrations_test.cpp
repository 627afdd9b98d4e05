#include "tunnel/migrations.h"

#include <gtest/gtest.h>

namespace corvane::tunnel {
namespace {

using namespace std::chrono_literals;
using Step = Migrations::Step;

const std::string key(64, 'a');
const std::string proxy = "127.0.0.1:4000";
const std::string direct = "198.51.100.7:51820";
constexpr base::Duration kWindow = 30s;

wireguard::wire::PeerStats Stats(const std::string& endpoint, base::SystemTime handshake) {
  wireguard::wire::PeerStats t;
  t.Endpoint = endpoint;
  t.LastHandshake = handshake;
  return t;
}

// One attempt from the start: not before the delay, a probe, WireGuard moving to the direct
// endpoint, and the confirmation that needs a handshake newer than the one seen at the move.
TEST(Migrations, ConfirmationNeedsANewerHandshakeOnTheDirectEndpoint) {
  Migrations m;
  const base::MonoTime t0 = base::MonoTime{} + 1000h;
  const base::SystemTime h0 = std::chrono::system_clock::now();
  m.Track(key, 7, t0);

  EXPECT_EQ(m.Evaluate(key, t0 + 29s, proxy, kWindow, Stats(proxy, h0), direct).first, Step::kNone);
  EXPECT_EQ(m.Evaluate(key, t0 + 30s, proxy, kWindow, Stats(proxy, h0), "").first,
            Step::kNone);  // no candidate
  EXPECT_EQ(m.Evaluate(key, t0 + 30s, proxy, kWindow, Stats(proxy, h0), direct),
            std::make_pair(Step::kStart, direct));
  EXPECT_EQ(m.Evaluate(key, t0 + 31s, proxy, kWindow, Stats(direct, h0), direct),
            std::make_pair(Step::kConfirming, direct));
  // The same handshake does not confirm.
  EXPECT_EQ(m.Evaluate(key, t0 + 32s, proxy, kWindow, Stats(direct, h0), direct).first,
            Step::kNone);
  EXPECT_EQ(m.Evaluate(key, t0 + 33s, proxy, kWindow, Stats(direct, h0 + 1s), direct).first,
            Step::kConfirmed);
  EXPECT_FALSE(m.Tracked(key));
}

// Unconfirmed attempts expire after the window and back off 30 s doubling to 300 s; a probe
// that could not start counts as a failed attempt.
TEST(Migrations, FailedAttemptsBackOff) {
  Migrations m;
  base::MonoTime now = base::MonoTime{} + 1000h;
  const base::SystemTime h0 = std::chrono::system_clock::now();
  m.Track(key, 1, now - 30s);
  ASSERT_EQ(m.Evaluate(key, now, proxy, kWindow, Stats(proxy, h0), direct).first, Step::kStart);
  now += kWindow;
  ASSERT_EQ(m.Evaluate(key, now, proxy, kWindow, Stats(proxy, h0), direct).first, Step::kExpired);
  EXPECT_EQ(m.Evaluate(key, now + 29s, proxy, kWindow, Stats(proxy, h0), direct).first,
            Step::kNone);
  now += 30s;
  ASSERT_EQ(m.Evaluate(key, now, proxy, kWindow, Stats(proxy, h0), direct).first, Step::kStart);
  m.RollbackProbe(key, now);  // second failure: 60 s
  EXPECT_EQ(m.Evaluate(key, now + 59s, proxy, kWindow, Stats(proxy, h0), direct).first,
            Step::kNone);
  EXPECT_EQ(m.Evaluate(key, now + 60s, proxy, kWindow, Stats(proxy, h0), direct).first,
            Step::kStart);
  EXPECT_EQ(MigrationBackoff(1), 30s);
  EXPECT_EQ(MigrationBackoff(4), 240s);
  EXPECT_EQ(MigrationBackoff(5), 300s);
  EXPECT_EQ(MigrationBackoff(50), 300s);
}

TEST(Migrations, ForgetOnlyTheSameGeneration) {
  Migrations m;
  m.Track(key, 2, base::MonoTime{});
  m.Forget(key, 1);
  EXPECT_TRUE(m.Tracked(key));
  m.Forget(key, 2);
  EXPECT_FALSE(m.Tracked(key));
}

}  // namespace
}  // namespace corvane::tunnel

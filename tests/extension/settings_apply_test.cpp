#include "extension/settings_apply.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace corvane::extension {
namespace {

using tunnelsettings::TunnelSettings;
using namespace std::chrono_literals;

constexpr std::int64_t kStart = 1'700'000'000;

struct FakeClock : ExitClock {
  base::SystemTime now = base::SystemTime(std::chrono::seconds(kStart));
  struct Timer {
    base::SystemTime due;  // in the clock's time when it was set; the test moves now itself
    base::Duration delay;
    std::function<void()> fn;
  };
  std::vector<Timer> timers;
  base::SystemTime Now() override { return now; }
  void After(base::Duration d, std::function<void()> fn) override {
    timers.push_back({now + d, d, std::move(fn)});
  }
  // Runs the pending timers (as a monotonic timer would, whatever the wall clock says).
  void FireAll() {
    auto due = std::move(timers);
    timers.clear();
    for (auto& t : due) t.fn();
  }
};

struct FakeApplier : SettingsApplier {
  std::vector<NetworkSettings> applied;
  int refuse = 0;  // refuse this many applies from now on
  int clears = 0;
  base::Error Apply(const NetworkSettings& s) override {
    if (refuse > 0) {
      --refuse;
      return base::Errorf("refused %d", refuse);
    }
    applied.push_back(s);
    return {};
  }
  void Clear() override { ++clears; }
};

bool HasDefaultRoute(const NetworkSettings& s) {
  for (const IPv4Route& r : s.ipv4.included_routes)
    if (r.subnet_mask == "0.0.0.0") return true;
  return false;
}

TunnelSettings WithExit(std::int64_t lease_end) {
  TunnelSettings s;
  s.vpn_address = "100.64.1.2/10";
  s.exit = TunnelSettings::ExitSettings{"net", "node", lease_end, {"192.0.2.0/24"}};
  return s;
}

struct Fixture {
  FakeClock clock;
  FakeApplier applier;
  std::vector<std::string> cancels;
  TunnelNetworkSettings net{applier, clock,
                            [this](base::Error e) { cancels.push_back(e.Message()); }};
};

TEST(TunnelNetworkSettings, ExitRouteEndsWithTheLease) {
  Fixture f;
  ASSERT_FALSE(f.net.ApplyNetworkSettings(WithExit(kStart + 90)));
  ASSERT_EQ(f.applier.applied.size(), 1u);
  EXPECT_TRUE(HasDefaultRoute(f.applier.applied[0]));
  ASSERT_EQ(f.clock.timers.size(), 1u);
  EXPECT_EQ(f.clock.timers[0].delay, 90s);

  f.clock.now += 90s;
  f.clock.FireAll();
  ASSERT_EQ(f.applier.applied.size(), 2u);
  EXPECT_FALSE(HasDefaultRoute(f.applier.applied[1]));
  EXPECT_TRUE(f.applier.applied[1].ipv4.excluded_routes.empty());
  EXPECT_TRUE(f.clock.timers.empty());  // no lease left, no new timer
}

TEST(TunnelNetworkSettings, TimerWhileLeaseStillRunsWaitsAgain) {
  Fixture f;
  ASSERT_FALSE(f.net.ApplyNetworkSettings(WithExit(kStart + 90)));
  // The wall clock went back 60 s while the timer ran: at its end the lease has 60 s left.
  f.clock.now += 30s;
  f.clock.FireAll();
  EXPECT_EQ(f.applier.applied.size(), 1u);
  ASSERT_EQ(f.clock.timers.size(), 1u);
  EXPECT_EQ(f.clock.timers[0].delay, 60s);
  f.clock.now += 60s;
  f.clock.FireAll();
  ASSERT_EQ(f.applier.applied.size(), 2u);
  EXPECT_FALSE(HasDefaultRoute(f.applier.applied[1]));
}

TEST(TunnelNetworkSettings, NewerApplyVoidsOlderTimer) {
  Fixture f;
  ASSERT_FALSE(f.net.ApplyNetworkSettings(WithExit(kStart + 90)));
  ASSERT_FALSE(f.net.ApplyNetworkSettings(WithExit(kStart + 90)));  // equal settings pushed
  ASSERT_EQ(f.clock.timers.size(), 2u);
  f.clock.now += 90s;
  f.clock.FireAll();
  EXPECT_EQ(f.applier.applied.size(), 3u);  // only the newer timer applied
}

TEST(TunnelNetworkSettings, PastLeaseGivesNoExitAndNoTimer) {
  Fixture f;
  ASSERT_FALSE(f.net.ApplyNetworkSettings(WithExit(kStart - 1)));
  EXPECT_FALSE(HasDefaultRoute(f.applier.applied[0]));
  EXPECT_TRUE(f.clock.timers.empty());
}

TEST(TunnelNetworkSettings, RefusedApplyFailsOpen) {
  Fixture f;
  f.applier.refuse = 1;
  base::Error err = f.net.ApplyNetworkSettings(WithExit(kStart + 90));
  EXPECT_EQ(err.Message(), "refused 0");
  ASSERT_EQ(f.applier.applied.size(), 1u);
  EXPECT_FALSE(HasDefaultRoute(f.applier.applied[0]));
  ASSERT_TRUE(f.net.LatestSettings());
  EXPECT_FALSE(f.net.LatestSettings()->exit);
  EXPECT_TRUE(f.clock.timers.empty());
  EXPECT_TRUE(f.cancels.empty());

  // Both refused: the tunnel is cancelled with the second error, the caller sees the first.
  f.applier.refuse = 2;
  err = f.net.ApplyNetworkSettings(WithExit(kStart + 90));
  EXPECT_EQ(err.Message(), "refused 1");
  EXPECT_EQ(f.cancels, std::vector<std::string>{"refused 0"});
}

}  // namespace
}  // namespace corvane::extension

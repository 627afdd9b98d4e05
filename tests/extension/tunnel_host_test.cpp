/*
 * Checks where a start request's settings come from, what the host answers to app messages, and
 * how a start ends when the first apply is refused. StartSettings and ParseStartRequest are called
 * on their own; the rest goes through a TunnelHost with a stub clock and applier. The applier can
 * refuse a set number of applies, and its counter then shows which attempts got through. Both
 * hosts live in an inner block, so each is destroyed before the runtime it was given shuts down.
 */
#include "extension/tunnel_host.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "base/runtime.h"

namespace corvane::extension {
namespace {

// Now() gives the real time, so leases in the settings are judged against the system clock, but
// After() drops its callback: no lease timer can fire during a test.
struct NullClock : ExitClock {
  base::SystemTime Now() override { return std::chrono::system_clock::now(); }
  void After(base::Duration, std::function<void()>) override {}
};

struct CountingApplier : SettingsApplier {
  int applies = 0, refuse = 0;
  base::Error Apply(const NetworkSettings&) override {
    // A refusal uses up one count of refuse and leaves applies alone: with refuse = 1 the first
    // apply fails and the next one is counted.
    if (refuse > 0) {
      --refuse;
      return base::Errorf("interface refused: \"x\"");
    }
    ++applies;
    return {};
  }
  void Clear() override {}
};

TEST(StartSettings, WhereTheSettingsComeFrom) {
  const std::string valid = R"({"vpnAddress":"100.64.9.9/10","routes":[]})";
  struct Case {
    const char* name;
    StartRequest req;
    std::optional<std::string> vpn;  // none: no settings
    bool refused = false;
  };
  const Case cases[] = {
      {"nothing", {}, std::nullopt},
      {"options", {{{"tunnelSettings", valid}}, {}}, "100.64.9.9/10"},
      {"provider configuration", {{}, {{"tunnelSettings", valid}}}, "100.64.9.9/10"},
      // Undecodable options settings are refused: neither the provider configuration's nor
      // the bare address stand in for them.
      {"bad options, good configuration",
       {{{"tunnelSettings", "{}"}}, {{"tunnelSettings", valid}}},
       std::nullopt,
       true},
      {"bad options, vpnAddress",
       {{{"tunnelSettings", "{}"}, {"vpnAddress", "100.70.1.2/16"}}, {{"tunnelSettings", valid}}},
       std::nullopt,
       true},
      {"bad configuration", {{}, {{"tunnelSettings", "[]"}}}, std::nullopt, true},
      {"vpnAddress from configuration", {{}, {{"vpnAddress", "100.64.5.5/10"}}}, "100.64.5.5/10"},
  };
  for (const Case& c : cases) {
    auto s = StartSettings(c.req);
    // Two layers are told apart here: a false s is a refusal, while a true s may still hold an
    // empty optional, meaning that the request named no settings.
    EXPECT_EQ(!s, c.refused) << c.name;
    if (!s) continue;
    EXPECT_EQ(s->has_value(), c.vpn.has_value()) << c.name;
    if (*s && c.vpn) {
      EXPECT_EQ((*s)->vpn_address, *c.vpn) << c.name;
    }
  }
  auto req = ParseStartRequest(R"({"options":{"vpnAddress":"100.64.1.1/10","n":3}})");
  ASSERT_TRUE(req);
  // The number under "n" is dropped without failing the parse, so vpnAddress is the one option
  // left.
  EXPECT_EQ(req->options.size(), 1u);
  EXPECT_FALSE(ParseStartRequest("[1]"));
}

TEST(TunnelHost, AppMessageReplies) {
  auto rt = base::Runtime::Start(2);
  ASSERT_TRUE(rt);
  NullClock clock;
  CountingApplier applier;
  {
    int cancels = 0;
    TunnelHost::Options o;
    o.open_tun = [] { return base::Result<int>(-1); };
    o.applier = &applier;
    o.clock = &clock;
    o.on_cancel = [&](base::Error) { ++cancels; };
    TunnelHost host(**rt, o);
    EXPECT_EQ(host.HandleAppMessage("{}"), "error:bad-settings");
    EXPECT_EQ(applier.applies, 0);
    EXPECT_EQ(host.HandleAppMessage(R"({"vpnAddress":"100.64.9.9/10","routes":["10.0.0.0/8"]})"),
              "ok");
    EXPECT_EQ(applier.applies, 1);
    applier.refuse = 1;
    // The description is passed on as it is, quotes and all.
    EXPECT_EQ(host.HandleAppMessage(R"({"vpnAddress":"100.64.9.9/10","routes":[]})"),
              "error:interface refused: \"x\"");
    // Both applies refused while no tunnel runs: nothing to cancel.
    applier.refuse = 2;
    EXPECT_EQ(host.HandleAppMessage(R"({"vpnAddress":"100.64.9.9/10","routes":[]})"),
              "error:interface refused: \"x\"");
    EXPECT_EQ(cancels, 0);
  }
  (*rt)->Shutdown();
}

// A refused first apply: the fail-open settings are applied, the start fails with the first
// error and no data channel is tried (the daemon's socket is never looked for).
TEST(TunnelHost, StartWithRefusedSettingsFailsWithTheFirstError) {
  auto rt = base::Runtime::Start(2);
  ASSERT_TRUE(rt);
  NullClock clock;
  CountingApplier applier;
  applier.refuse = 1;
  {
    TunnelHost::Options o;
    o.open_tun = [] { return base::Result<int>(::open("/dev/null", O_RDWR)); };
    o.applier = &applier;
    o.clock = &clock;
    TunnelHost host(**rt, o);
    StartRequest req;
    // The lease end lies far past the system clock's time, so the exit is still in force and its
    // absence from LatestSettings() below comes from the refusal, not from an expired lease.
    req.options["tunnelSettings"] =
        R"({"vpnAddress":"100.64.9.9/10","routes":[],"exit":{"networkId":"n","nodeDeviceId":"d",)"
        R"("leaseExpiresAtUnix":9999999999,"bypassRoutes":[]}})";
    base::Error err = host.StartTunnel(req);
    EXPECT_EQ(err.Message(), "interface refused: \"x\"");
    EXPECT_EQ(applier.applies, 1);  // the fail-open copy
    ASSERT_TRUE(host.NetworkSettings().LatestSettings());
    EXPECT_FALSE(host.NetworkSettings().LatestSettings()->exit);
  }
  (*rt)->Shutdown();
}

}  // namespace
}  // namespace corvane::extension

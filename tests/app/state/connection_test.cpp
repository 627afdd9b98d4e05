// The connection group of the state on stand-in services and virtual time: the automatic
// connection's gates, the switch with its intent, the connect's wait for the daemon's
// settings, and the signed-out DNS-only tunnel with the network settings.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "app/fakes/state.h"
#include "app/state/app_state.h"

namespace corvane::app::state {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tunnelsettings::TunnelSettings;

TunnelSettings Routed() {
  TunnelSettings s;
  s.vpn_address = "100.64.1.2/10";
  s.routes = {"100.64.0.0/10"};
  s.dns =
      TunnelSettings::DNSSettings{{"100.127.53.53"}, {"corp.test"}, {"corp.test"}, "me.corp.test"};
  return s;
}

class ConnectionTest : public ::testing::Test {
 protected:
  ConnectionTest()
      : clock_(io_), log_(store_, clock_, LogLevel::kDebug, [this](std::string_view line) {
          lines_.emplace_back(line);
        }) {
    AppState::Options o;
    o.executor = io_.get_executor();
    o.clocks = {&clock_, &clock_};
    o.defaults = &prefs_;
    o.log = &log_;
    o.services = FakeServices(calls_);
    o.inert = true;
    state_ = AppState::Create(std::move(o));
  }
  void Run() { RunUntilIdle(io_); }
  void Advance(Duration d) {
    clock_.Advance(d);
    Run();
  }
  void SignIn() {
    models::UserInfo u;
    u.subject = "acct-a";
    state_->account.Set(AccountState::SignedIn(u));
    Run();
  }
  // What the daemon reports, as its events bring it.
  void DaemonState(const std::string& address) {
    state_->daemon_client()->HandleSSEEvent(
        {"daemon_state", R"({"state":"running","vpnAddress":")" + address + "\"}"});
    Run();
  }
  void DaemonSettings(const TunnelSettings& s) {
    state_->daemon_client()->HandleSSEEvent({"network_settings_changed", s.Encoded()});
    Run();
  }
  // Everything an automatic connection needs, but the overlay address.
  void Ready() {
    state_->onboarding_completed.Set(true);
    SignIn();
    state_->vpn_profile.Set(VPNProfileState{VPNProfileState::Kind::kInstalled, ""});
  }
  int Calls(const std::string& name) const { return calls_->Count(name); }
  std::vector<std::string> Logged(const std::string& text) const {
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }

  asio::io_context io_;
  VirtualClock clock_;
  LogStore store_{clock_};
  std::vector<std::string> lines_;
  AppLog log_;
  MemoryPreferences prefs_;
  std::shared_ptr<CallLog> calls_ = std::make_shared<CallLog>();
  std::shared_ptr<AppState> state_;
};

TEST_F(ConnectionTest, AutoConnectGatesAreTestedInTableOrder) {
  auto& s = *state_;
  // Every gate fails at first; each fix uncovers the next one, in the table's order.
  DaemonState("");
  s.daemon_tenant_suspended.Set(true);
  s.daemon.Set(DaemonState::kStarting);
  s.account_switch.Set(AccountSwitch{});
  s.did_auto_connect.Set(true);
  s.user_disconnected_this_session.Set(true);
  prefs_.Set("autoConnect", false);
  s.connection.Set(ConnectionState::Connecting(models::ConnectMode::kP2p));
  s.system_extension.Set(SystemExtensionState{SystemExtensionState::Kind::kNeedsApproval, ""});
  Run();
  const std::vector<std::pair<std::string, std::function<void()>>> gates = {
      {"onboarding_incomplete", [&] { s.onboarding_completed.Set(true); }},
      {"account_switch_in_progress", [&] { s.account_switch.Set(std::nullopt); }},
      {"already_auto_connected", [&] { s.did_auto_connect.Set(false); }},
      {"user_disconnected", [&] { s.user_disconnected_this_session.Set(false); }},
      {"auto_connect_disabled", [&] { prefs_.Set("autoConnect", true); }},
      {"signed_out", [&] { SignIn(); }},
      {"tenant_suspended", [&] { s.daemon_tenant_suspended.Set(false); }},
      {"daemon_not_ready", [&] { s.daemon.Set(DaemonState::kRunning); }},
      {"connection_not_idle", [&] { s.connection.Set(ConnectionState::Disconnected()); }},
      {"system_extension_not_ready",
       [&] {
         s.system_extension.Set(SystemExtensionState{SystemExtensionState::Kind::kActive, ""});
       }},
      {"vpn_profile_not_ready",
       [&] {
         s.vpn_profile.Set(VPNProfileState{VPNProfileState::Kind::kInstalled, ""});
       }},
  };
  for (const auto& [reason, fix] : gates) {
    EXPECT_FALSE(s.MaybeAutoConnect()) << reason;
    EXPECT_EQ(s.last_auto_connect_rejection, reason);
    fix();
    Run();
  }
  EXPECT_FALSE(s.MaybeAutoConnect());
  EXPECT_EQ(s.last_auto_connect_rejection, "vpn_address_missing");
  // The address arrives with the daemon's state, whose handling starts the connection.
  DaemonState("100.64.1.2/10");
  EXPECT_TRUE(s.did_auto_connect.Peek());
  EXPECT_EQ(s.last_auto_connect_rejection, std::nullopt);
  EXPECT_EQ(Logged("msg=auto_connect.started").size(), 1u);
  EXPECT_TRUE(s.connection.Peek().IsConnecting());
  Advance(3s);  // no settings from the daemon: after about 3 s without them
  EXPECT_EQ(Calls("Connect 100.64.1.2/10"), 1);
  // A started connection blocks a second one.
  s.connection.Set(ConnectionState::Disconnected());
  EXPECT_FALSE(s.MaybeAutoConnect());
  EXPECT_EQ(s.last_auto_connect_rejection, "already_auto_connected");

  // The suspension's reconnect overrides the preference once.
  prefs_.Set("autoConnect", false);
  s.did_auto_connect.Set(false);
  s.reconnect_after_suspension = true;
  EXPECT_TRUE(s.MaybeAutoConnect());
  EXPECT_FALSE(s.reconnect_after_suspension);
}

TEST_F(ConnectionTest, ARepeatedRejectionIsLoggedAtInfoOnceThenAtDebug) {
  for (int i = 0; i < 3; ++i) state_->MaybeAutoConnect();
  const std::string line =
      "category=AutoConnect msg=auto_connect.skipped reason=onboarding_incomplete "
      "onboarding_completed=false did_auto_connect=false user_disconnected_this_session=false "
      "authenticated=false daemon=unreachable connection=idle system_extension=active "
      "vpn_profile=unknown vpn_address=empty";
  auto got = Logged(line);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_NE(got[0].find("level=INFO"), std::string::npos) << got[0];
  EXPECT_NE(got[1].find("level=DEBUG"), std::string::npos) << got[1];
  EXPECT_NE(got[2].find("level=DEBUG"), std::string::npos) << got[2];
  // Another reason is news again, and so is the first one after it.
  state_->onboarding_completed.Set(true);
  prefs_.Set("autoConnect", false);
  state_->MaybeAutoConnect();
  state_->onboarding_completed.Set(false);
  state_->MaybeAutoConnect();
  EXPECT_EQ(Logged("level=INFO category=AutoConnect msg=auto_connect.skipped").size(), 3u);
}

TEST_F(ConnectionTest, ASwitchOffDuringTheSettingsWaitStartsNothing) {
  struct Case {
    const char* name;
    std::function<void()> during;  // 1 s into the wait
    int connects;
  };
  const Case cases[] = {
      {"no switch-off", [] {}, 1},
      {"the switch", [this] { state_->SetConnectionToggleOn(false); }, 0},
      {"outside the app", [this] { state_->MarkUserDisconnectedExternally(); }, 0},
      {"signed out", [this] { state_->account.Set(AccountState::SignedOut()); }, 0},
  };
  for (const auto& k : cases) {
    calls_->calls.clear();
    state_->user_disconnected_this_session.Set(false);
    state_->connection.Set(ConnectionState::Idle());
    Ready();
    DaemonState("100.64.1.2/10");
    state_->connection.Set(ConnectionState::Idle());
    state_->SetConnectionToggleOn(true);
    EXPECT_TRUE(state_->connection.Peek().IsConnecting()) << k.name;
    Advance(1s);
    k.during();
    Run();
    Advance(5s);
    EXPECT_EQ(Calls("Connect 100.64.1.2/10"), k.connects) << k.name;
  }
  // Off, then on again: the member's own request connects, though the session stays marked.
  calls_->calls.clear();
  Ready();
  state_->connection.Set(ConnectionState::Idle());
  state_->SetConnectionToggleOn(true);
  state_->SetConnectionToggleOn(false);
  EXPECT_EQ(Calls("Disconnect"), 1);
  state_->connection.Set(ConnectionState::Idle());
  state_->SetConnectionToggleOn(true);
  DaemonSettings(Routed());  // the settings end the wait early
  Advance(200ms);
  EXPECT_EQ(Calls("Connect 100.64.1.2/10"), 1);
  EXPECT_TRUE(state_->user_disconnected_this_session.Peek());
}

TEST_F(ConnectionTest, TheSwitchFollowsItsIntent) {
  auto& s = *state_;
  EXPECT_FALSE(s.ConnectionToggleOn());  // signed out
  Ready();
  // No overlay address: the error settles the intent and the switch reads off.
  s.did_auto_connect.Set(true);
  s.SetConnectionToggleOn(true);
  EXPECT_EQ(s.connection.Peek(), ConnectionState::Error("No overlay address yet"));
  EXPECT_EQ(s.connection_intent.Peek(), std::nullopt);
  EXPECT_FALSE(s.did_auto_connect.Peek());
  EXPECT_FALSE(s.ConnectionToggleOn());

  // Off while connected: the intent holds the switch off until the tunnel is down, or 15 s.
  s.connection.Set(ConnectionState::Connected(models::ConnectMode::kP2p));
  const auto since = s.connected_since.Peek();
  ASSERT_TRUE(since);
  s.SetConnectionToggleOn(false);
  EXPECT_FALSE(s.ConnectionToggleOn());
  Advance(14s);
  EXPECT_FALSE(s.ConnectionToggleOn());
  Advance(1s);
  EXPECT_TRUE(s.ConnectionToggleOn());
  // p2p to relay is a change (logged, revision raised) but the tunnel stayed connected.
  const auto revision = s.connection_revision;
  s.connection.Set(ConnectionState::Connected(models::ConnectMode::kRelay));
  EXPECT_EQ(s.connection_revision, revision + 1);
  EXPECT_EQ(s.connected_since.Peek(), since);
  EXPECT_EQ(Logged("msg=app.connection.changed from=connected(p2p) to=connected(relay)").size(),
            1u);
  // An equal write settles the intent without being a change.
  s.SetConnectionToggleOn(false);
  s.connection.Set(ConnectionState::Disconnected());
  s.SetConnectionToggleOn(false);
  s.connection.Set(ConnectionState::Disconnected());
  EXPECT_EQ(s.connection_intent.Peek(), std::nullopt);
  EXPECT_EQ(s.connected_since.Peek(), std::nullopt);
  // While an account change runs the switch shows whether it reconnects.
  s.account_switch.Set(AccountSwitch{{}, true});
  EXPECT_TRUE(s.ConnectionToggleOn());
}

TEST_F(ConnectionTest, TheSignedOutDNSOnlyTunnel) {
  TunnelSettings no_servers = Routed();
  no_servers.dns->servers.clear();
  struct Case {
    const char* name;
    std::optional<std::string> mode;
    std::optional<TunnelSettings> settings;
    bool dns_only;
  };
  const Case cases[] = {
      {"unenrolled with a server", "unenrolled", Routed(), true},
      {"no server", "unenrolled", no_servers, false},
      {"no DNS", "unenrolled", TunnelSettings{}, false},
      {"enrolled", "managed", Routed(), false},
      {"no mode", std::nullopt, Routed(), false},
  };
  for (const auto& k : cases) {
    auto d = state_->AuthoritativeSignedOutDNSOnlySettings(k.mode, k.settings);
    ASSERT_EQ(d.has_value(), k.dns_only) << k.name;
    if (!d) continue;
    EXPECT_EQ(d->vpn_address, "100.64.0.1/10");
    EXPECT_TRUE(d->routes.empty());
    EXPECT_EQ(d->vpn_address6, std::nullopt);
    EXPECT_EQ(d->detail_bypass_routes, std::nullopt);
    EXPECT_EQ(d->exit, std::nullopt);
    EXPECT_EQ(d->dns, Routed().dns);
  }

  auto reconcile = [&](std::optional<TunnelSettings> d) {
    MainTask::Start(io_.get_executor(), [this, d]() -> asio::awaitable<void> {
      co_await state_->ReconcileSignedOutDNSOnlyTunnel(d);
    });
    Run();
  };
  const auto dns_only = AppState::DnsOnlyTunnelSettings(Routed());
  // Before onboarding is completed, while the extension awaits approval, or signed in:
  // nothing, whatever the settings.
  reconcile(dns_only);
  state_->onboarding_completed.Set(true);
  state_->system_extension.Set(
      SystemExtensionState{SystemExtensionState::Kind::kNeedsApproval, ""});
  reconcile(std::nullopt);
  state_->system_extension.Set(SystemExtensionState{SystemExtensionState::Kind::kActive, ""});
  SignIn();
  reconcile(dns_only);
  reconcile(std::nullopt);
  EXPECT_EQ(Calls("Connect 100.64.0.1/10 dns-only"), 0);
  EXPECT_EQ(Calls("EnforceDisconnectedNoOnDemand"), 0);
  // Signed out: up with the settings, down without.
  state_->account.Set(AccountState::SignedOut());
  Run();
  const int gates = Calls("EnforceDisconnectedNoOnDemand");  // the login gate's own
  reconcile(dns_only);
  EXPECT_EQ(Calls("Connect 100.64.0.1/10 dns-only"), 1);
  reconcile(std::nullopt);
  EXPECT_EQ(Calls("EnforceDisconnectedNoOnDemand"), gates + 1);
}

TEST_F(ConnectionTest, NetworkSettingsAndSecureDNSHealth) {
  state_->ApplyNetworkSettingsSnapshot(Routed());
  EXPECT_EQ(state_->overlay_dns_name.Peek(), "me.corp.test");
  TunnelSettings unnamed = Routed();
  unnamed.dns->self_name.reset();
  state_->ApplyNetworkSettingsSnapshot(unnamed);
  EXPECT_EQ(state_->overlay_dns_name.Peek(), std::nullopt);

  using H = daemon::SecureDNSHealth;
  using HS = daemon::SecureDNSHealthState;
  const TimePoint t0 = TimePoint(std::chrono::sys_days(std::chrono::year(2026) / 3 / 1));
  auto health = [](HS state, std::optional<TimePoint> at) { return H{state, std::nullopt, at}; };
  struct Step {
    H report;
    HS stored;
  };
  // Without a time until the first timed one; then only forward (or at the same time).
  const Step steps[] = {
      {health(HS::kDisabled, std::nullopt), HS::kDisabled},
      {health(HS::kProtected, t0), HS::kProtected},
      {health(HS::kDisabled, std::nullopt), HS::kProtected},
      {health(HS::kUnavailable, t0 - 1s), HS::kProtected},
      {health(HS::kUnavailable, t0), HS::kUnavailable},
      {health(HS::kProtected, t0 + 1s), HS::kProtected},
  };
  for (const auto& step : steps) {
    state_->ApplySecureDNSHealth(step.report);
    EXPECT_EQ(state_->secure_dns_health.Peek().state, step.stored);
  }
}

TEST_F(ConnectionTest, WakeAndQuit) {
  auto wake = [&](Duration now) {
    MainTask::Start(io_.get_executor(), [this, now]() -> asio::awaitable<void> {
      co_await state_->ReconcileAfterWake(now);
    });
    Run();
  };
  wake(100s);
  EXPECT_EQ(state_->last_wake_reconcile_at, 100s);
  wake(101s);  // within 2 s
  wake(50s);   // earlier counts as within
  EXPECT_EQ(state_->last_wake_reconcile_at, 100s);
  wake(102s);
  EXPECT_EQ(state_->last_wake_reconcile_at, 102s);

  MainTask::Start(io_.get_executor(),
                  [this]() -> asio::awaitable<void> { co_await state_->TearDownForExit(); });
  Run();
  EXPECT_EQ(calls_->calls.back(), "EnforceDisconnectedNoOnDemand");
}

}  // namespace
}  // namespace corvane::app::state

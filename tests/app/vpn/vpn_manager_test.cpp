// The VPN service over the recording seam, with the app's state around it and virtual time:
// connect and its intent checks, purpose transitions, the confirmation, disconnecting, the
// signed-out gate, settings pushes and the persist chain, status handling and adoption.

#include "app/vpn/vpn_manager.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <limits>

#include "app/fakes/state.h"
#include "app/fakes/tunnel_configurations.h"
#include "app/preferences.h"
#include "app/state/app_state.h"

namespace corvane::app::vpn {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using extshared::ProtocolConfiguration;
using models::AccountState;
using models::ConnectionState;
using tunnelsettings::TunnelSettings;
using Purpose = VPNManager::ConnectionPurpose;
using Dict = std::map<std::string, std::string>;

TunnelSettings Settings(int routes, bool dns = false, std::string address = "100.64.1.2/10") {
  TunnelSettings s;
  s.vpn_address = std::move(address);
  for (int i = 0; i < routes; ++i) s.routes.push_back("10." + std::to_string(i) + ".0.0/16");
  if (dns) s.dns = TunnelSettings::DNSSettings{{"100.127.53.53"}, {"corp.test"}, {}, std::nullopt};
  return s;
}

// A gate the fake's operations wait on while it is closed.
struct Gate {
  // The timer is set to the furthest possible time and does not fire by itself. Waiters are woken
  // by Open cancelling it.
  explicit Gate(asio::io_context& io) : timer(io, asio::steady_timer::time_point::max()) {}
  asio::awaitable<void> Wait() {
    while (closed) {
      boost::system::error_code ec;
      // A cancelled wait ends with an error. Sending that error to ec keeps it from being thrown,
      // and the loop then looks at the flag again to decide.
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  void Open() {
    // Waiters that are woken leave the loop because the flag is already down, and those that come
    // later do not wait at all.
    closed = false;
    timer.cancel();
  }
  asio::steady_timer timer;
  bool closed = true;
};

class VPNManagerTest : public ::testing::Test {
 protected:
  VPNManagerTest()
      : clock_(io_), log_(store_, clock_, LogLevel::kDebug, [this](std::string_view line) {
          lines_.emplace_back(line);
        }) {
    // mkdtemp replaces the X's in place, so the template must be a writable array and not a string
    // literal.
    char tmpl[] = "/tmp/vpnm-XXXXXX";
    shared_ = ::mkdtemp(tmpl);
  }
  ~VPNManagerTest() override {
    // The state goes first, then the context is drained so that work still queued can end while
    // the fake, the log and the folder exist. The folder is removed last.
    state_.reset();
    RunUntilIdle(io_);
    std::filesystem::remove_all(shared_);
  }

  // The state with the real VPN service over the fake; what is saved is set up first.
  void Start() {
    state::AppState::Options o;
    o.executor = io_.get_executor();
    o.clocks = {&clock_, &clock_};
    o.defaults = &prefs_;
    o.log = &log_;
    o.services = state::FakeServices(calls_);
    // The factory hands the manager to the state and keeps it in vpn_ for the test. It takes
    // whatever fake_ points to at this moment, so a test that wants a new fake must replace it
    // before calling Start. The manager gets the state as a weak pointer, so the two do not keep
    // each other alive.
    o.services.vpn_manager = [this](std::weak_ptr<state::AppState> app, bool) {
      vpn_ = VPNManager::Create({.executor = io_.get_executor(),
                                 .configurations = fake_,
                                 .app = std::move(app),
                                 .log = log_.For("VPN"),
                                 .boot = &clock_,
                                 .shared_folder = shared_,
                                 .wall_now = [] { return std::chrono::system_clock::now(); }});
      return vpn_;
    };
    o.inert = true;
    state_ = state::AppState::Create(std::move(o));
    // Draining here lets the manager's start-up work finish, so errors and delays a test scripts
    // afterwards meet the call under test.
    Run();
  }
  // Ours, saved with the given provider configuration, status and on-demand flag.
  void Saved(Dict pc, VPNStatus status, bool on_demand = false) {
    TunnelConfiguration c;
    c.identifier = "ours";
    c.kind = ProviderKind::kPacketTunnel;
    c.localized_description = "Corvane";
    c.enabled = true;
    c.protocol = ProtocolConfiguration{std::string(extshared::kExtensionIdentifier), "Corvane", pc};
    c.on_demand_enabled = on_demand;
    c.on_demand_rules = std::vector<extshared::OnDemandRule>{{}};
    // This replaces everything saved in the fake, so it is called before Start to be what the
    // manager finds on loading.
    fake_->saved = {c};
    fake_->SetStatus(ProviderKind::kPacketTunnel, status);
  }
  void Run() { RunUntilIdle(io_); }
  void Advance(Duration d) {
    clock_.Advance(d);
    Run();
  }
  MainTask Do(std::function<asio::awaitable<void>()> body) {
    // The task is started and run as far as it can go. It may come back still running, held by the
    // virtual clock or a gate, which tests use to act in the middle of an operation.
    MainTask t = MainTask::Start(io_.get_executor(), std::move(body));
    Run();
    return t;
  }
  MainTask Connect(std::string address, std::optional<TunnelSettings> s, bool dns_only = false) {
    // The arguments are captured by value because the coroutine can outlast this call. It also
    // takes its own copy of vpn_, so a second Start that replaces the member does not destroy the
    // manager under a running operation.
    return Do([this, address, s, dns_only]() -> asio::awaitable<void> {
      auto vpn = vpn_;
      co_await vpn->Connect(address, s, dns_only);
    });
  }
  void SetStatus(VPNStatus s) {
    fake_->SetStatus(ProviderKind::kPacketTunnel, s);
    Run();
  }
  void SignIn() {
    models::UserInfo u;
    u.subject = "acct-a";
    state_->account.Set(AccountState::SignedIn(u));
    Run();
  }
  // Counts lines that contain the text as one piece, so fields given together must stand next to
  // each other in the logged order.
  int Logged(const std::string& text) const {
    int n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  int Starts() const {
    // The count belongs to the current fake, so it starts again from zero when a test replaces
    // fake_.
    int n = 0;
    for (const auto& c : fake_->calls) n += c.starts_with("StartTunnel packet-tunnel");
    return n;
  }
  // Throws if nothing is saved, so tests that expect the configuration to be gone look at the
  // saved list itself.
  const TunnelConfiguration& Stored() const { return fake_->saved.at(0); }
  const Dict& StoredDict() const { return *Stored().protocol->provider_configuration; }
  const ConnectionState& Connection() const { return state_->connection.Peek(); }
  void Connecting() {
    state_->connection.Set(ConnectionState::Connecting(models::ConnectMode::kP2p));
  }
  // A full tunnel this manager started and the host reports up.
  void StartedFull(const TunnelSettings& s) {
    Connect(s.vpn_address, s);
    // Since starts are counted from the fake's creation, this helper can be used once per fake. A
    // failure here leaves the helper but not the test.
    ASSERT_EQ(Starts(), 1);
    SetStatus(VPNStatus::kConnected);
  }

  // The context is declared first and so destroyed last, after the clock and the other members
  // that run on it.
  asio::io_context io_;
  VirtualClock clock_;
  LogStore store_{clock_};
  std::vector<std::string> lines_;
  AppLog log_;
  MemoryPreferences prefs_;
  std::string shared_;
  std::shared_ptr<state::CallLog> calls_ = std::make_shared<state::CallLog>();
  std::shared_ptr<FakeTunnelConfigurations> fake_ =
      std::make_shared<FakeTunnelConfigurations>(io_.get_executor());
  std::shared_ptr<VPNManager> vpn_;
  std::shared_ptr<state::AppState> state_;
};

TEST_F(VPNManagerTest, ConnectWritesTheConfigurationAndStartsWithItsOptions) {
  struct Case {
    const char* name;
    bool dns_only;
    bool with_settings;
    std::optional<PrefValue> auto_connect;
    bool armed;
  };
  // On-demand is armed unless a full connect finds autoConnect stored as the Boolean false. A
  // missing value or one of another type counts as on, and a dns-only connect does not follow the
  // preference.
  const Case cases[] = {
      {"full, autoConnect absent", false, true, std::nullopt, true},
      {"full, autoConnect false", false, true, PrefValue(false), false},
      {"full, autoConnect not a Boolean", false, false, PrefValue(std::string("no")), true},
      {"dns-only, autoConnect false", true, true, PrefValue(false), true},
  };
  for (const auto& k : cases) {
    fake_ = std::make_shared<FakeTunnelConfigurations>(io_.get_executor());
    // The preferences are assigned in place, so the pointer the previous state holds stays valid
    // until Start replaces that state.
    prefs_ = MemoryPreferences();
    if (k.auto_connect) prefs_.Set("autoConnect", *k.auto_connect);
    Start();
    const TunnelSettings s = Settings(2, true);
    Connect("100.64.1.2/10", k.with_settings ? std::optional(s) : std::nullopt, k.dns_only);
    // Made, named and saved, with the three keys, one connect rule and on-demand as armed.
    ASSERT_EQ(fake_->saved.size(), 1u) << k.name;
    EXPECT_EQ(Stored().localized_description, "Corvane") << k.name;
    // The dictionary is compared whole, so a stray key fails the test too. A connect without
    // settings must leave tunnelSettings out and not store it empty.
    Dict want{{"tunnelPurpose", k.dns_only ? "dns-only" : "full"}, {"vpnAddress", "100.64.1.2/10"}};
    if (k.with_settings) want["tunnelSettings"] = s.Encoded();
    EXPECT_EQ(StoredDict(), want) << k.name;
    EXPECT_EQ(Stored().on_demand_rules->size(), 1u) << k.name;
    EXPECT_EQ(Stored().on_demand_enabled, k.armed) << k.name;
    // The start options carry the address and any settings, but not the purpose, which is stored
    // in the configuration alone.
    const std::string options = k.with_settings
                                    ? " tunnelSettings=" + s.Encoded() + " vpnAddress=100.64.1.2/10"
                                    : " vpnAddress=100.64.1.2/10";
    EXPECT_EQ(fake_->calls.back(), "StartTunnel packet-tunnel" + options) << k.name;
    EXPECT_TRUE(vpn_->StartRequested()) << k.name;
    EXPECT_EQ(vpn_->ActivePurpose(), k.dns_only ? Purpose::kDnsOnly : Purpose::kFull) << k.name;
    EXPECT_EQ(vpn_->ActiveHasDNS(), k.with_settings) << k.name;
    // Only full settings are kept as the newest.
    EXPECT_EQ(vpn_->LatestSettings().has_value(), k.with_settings && !k.dns_only) << k.name;
  }
}

TEST_F(VPNManagerTest, TheNewestRequestWins) {
  Start();
  // Two connects in one turn: only the second starts the tunnel.
  for (const char* address : {"100.64.1.2/10", "100.64.1.3/10"}) {
    // The tasks are started without draining in between, so both requests are made before either
    // gets on. Going through Connect would finish the first one.
    MainTask::Start(io_.get_executor(), [this, address]() -> asio::awaitable<void> {
      auto vpn = vpn_;
      co_await vpn->Connect(address, Settings(1, false, address), false);
    });
  }
  Run();
  EXPECT_EQ(Starts(), 1);
  EXPECT_EQ(fake_->calls.back().find("vpnAddress=100.64.1.3/10") != std::string::npos, true);
  // The first request sees that a newer one exists once its configuration is ready, and gives up
  // there without starting anything.
  EXPECT_EQ(Logged("msg=vpn.connect.skipped reason=intent_changed stage=profile_ready generation=1 "
                   "purpose=full"),
            1);

  // A switch-off while connect waits for the configuration: nothing started, no failure.
  fake_ = std::make_shared<FakeTunnelConfigurations>(io_.get_executor());
  Start();
  Gate gate(io_);
  // The gate is put in after Start, so it holds the connect's own calls and not the manager's
  // loading. The fake now refers to a local of this test, which is why the delay is taken out
  // again further down.
  fake_->delay = [&] { return gate.Wait(); };
  Connecting();
  Connect("100.64.1.2/10", Settings(1));
  // The intent changes while the connect is held at the gate. When the gate opens, the connect
  // must see that and end quietly: the state stays connecting and no error is set.
  vpn_->Disconnect();
  gate.Open();
  Run();
  EXPECT_EQ(Starts(), 0);
  EXPECT_TRUE(Connection().IsConnecting());
  EXPECT_FALSE(vpn_->DesiredConnect());
  // The write that was under way is taken back: on-demand off again.
  ASSERT_EQ(fake_->saved.size(), 1u);
  EXPECT_FALSE(Stored().on_demand_enabled);

  // Connect after a disconnect that has not run yet: the tunnel is not stopped.
  fake_->delay = nullptr;
  // The disconnect above may already have asked for a stop, so the check compares with the count
  // so far and not with zero.
  const int stops = fake_->Count("StopVPNTunnel packet-tunnel");
  // Disconnect records the intent at once, but its work is only queued. The connect that follows
  // replaces the intent before that work runs, so the stop must not be sent.
  vpn_->Disconnect();
  Connect("100.64.1.2/10", Settings(1));
  Run();
  EXPECT_EQ(fake_->Count("StopVPNTunnel packet-tunnel"), stops);
}

TEST_F(VPNManagerTest, FailuresReachTheUserOnlyWhileConnecting) {
  struct Case {
    const char* name;
    std::function<void(FakeTunnelConfigurations&)> script;
    const char* text;
    const char* event;
  };
  // Nothing is saved in these rounds, so the first save is the installation itself. The same kind
  // of error on an existing configuration gives a different message, as the last part of the test
  // shows.
  const Case cases[] = {
      {"install", [](auto& f) { f.save_errors.push_back(base::Error::New("denied")); },
       "Couldn't install the VPN configuration", "msg=vpn.profile.install_failed err=denied"},
      {"start", [](auto& f) { f.start_errors.push_back(base::Error::New("refused")); },
       "Couldn't start the tunnel", "msg=vpn.tunnel.start_failed err=refused"},
  };
  for (const auto& k : cases) {
    // Each failure is tried twice. It is logged both times, but it becomes an error on the
    // connection just when the user is waiting for one. Otherwise the state stays disconnected.
    for (bool connecting : {true, false}) {
      fake_ = std::make_shared<FakeTunnelConfigurations>(io_.get_executor());
      lines_.clear();
      Start();
      state_->connection.Set(connecting ? ConnectionState::Connecting(models::ConnectMode::kP2p)
                                        : ConnectionState::Disconnected());
      k.script(*fake_);
      Connect("100.64.1.2/10", Settings(1));
      EXPECT_EQ(Logged(k.event), 1) << k.name;
      EXPECT_EQ(Connection(),
                connecting ? ConnectionState::Error(k.text) : ConnectionState::Disconnected())
          << k.name;
    }
  }
  // The configuration write fails while the intent stands: intent gone, tunnel told to stop.
  fake_ = std::make_shared<FakeTunnelConfigurations>(io_.get_executor());
  // With a configuration already saved nothing has to be installed, so the queued error hits the
  // write of the connection's keys.
  Saved({}, VPNStatus::kDisconnected);
  Start();
  Connecting();
  fake_->save_errors.push_back(base::Error::New("denied"));
  Connect("100.64.1.2/10", Settings(1));
  EXPECT_EQ(Connection(), ConnectionState::Error("Couldn't save the VPN configuration"));
  EXPECT_FALSE(vpn_->DesiredConnect());
  // The stop is sent although no start was made, so that a tunnel the system may be running does
  // not go on without an intent behind it.
  EXPECT_EQ(fake_->Count("StopVPNTunnel packet-tunnel"), 1);
  EXPECT_EQ(Starts(), 0);
}

TEST_F(VPNManagerTest, AStartedTunnelIsConfirmedByTheDaemonWithinTenSeconds) {
  constexpr const char* kNever = "The service never confirmed the connection";
  struct Case {
    const char* name;
    std::function<void()> after_up;  // within the first 5 s
    ConnectionState want;
  };
  // The steps reach the state and the fake through this when they are called, so they act on the
  // ones made for that round.
  const Case cases[] = {
      {"silent", [] {}, ConnectionState::Error(kNever)},
      {"confirmed",
       [this] { state_->connection.Set(ConnectionState::Connected(models::ConnectMode::kP2p)); },
       ConnectionState::Connected(models::ConnectMode::kP2p)},
      {"down after 5 s", [this] { SetStatus(VPNStatus::kDisconnected); },
       ConnectionState::Disconnected()},
  };
  for (const auto& k : cases) {
    fake_ = std::make_shared<FakeTunnelConfigurations>(io_.get_executor());
    Start();
    Connecting();
    StartedFull(Settings(1));
    // The step happens at 5 s and the check is made at 11 s, past the 10 s limit. In the silent
    // round the limit has then run out. In the other two the later state must not be overwritten
    // by the timeout's error.
    Advance(5s);
    k.after_up();
    Advance(6s);
    EXPECT_EQ(Connection(), k.want) << k.name;
  }
  // A second "connected" (after reasserting) starts the 10 s again.
  fake_ = std::make_shared<FakeTunnelConfigurations>(io_.get_executor());
  Start();
  Connecting();
  StartedFull(Settings(1));
  Advance(8s);
  SetStatus(VPNStatus::kReasserting);
  SetStatus(VPNStatus::kConnected);
  // This is 16 s after the first "connected" but just 8 s after the second, so the first deadline
  // must have been dropped. Two more seconds make 10 from the second one, and the error appears.
  Advance(8s);
  EXPECT_TRUE(Connection().IsConnecting());
  Advance(2s);
  EXPECT_EQ(Connection(), ConnectionState::Error(kNever));
}

TEST_F(VPNManagerTest, DisconnectAndWaitPollsForTenSeconds) {
  Saved({{"vpnAddress", "100.64.1.2/10"}}, VPNStatus::kConnected, true);
  Start();
  // The fake stays connected after being told to stop, so the task remains waiting on the virtual
  // clock.
  MainTask wait = Do([this]() -> asio::awaitable<void> {
    auto vpn = vpn_;
    co_await vpn->DisconnectAndWait();
  });
  // On-demand goes off along with the stop; left on, it could bring the tunnel straight back up.
  EXPECT_FALSE(Stored().on_demand_enabled);
  EXPECT_EQ(fake_->Count("StopVPNTunnel packet-tunnel"), 1);
  // At 9.9 s the wait is still going and at 10 s it gives up. It ends with a log line and throws
  // nothing to the caller; the status in that line is the last one seen, still connected.
  Advance(9900ms);
  EXPECT_TRUE(wait.Running());
  Advance(100ms);
  EXPECT_FALSE(wait.Running());
  EXPECT_EQ(Logged("level=ERROR category=VPN msg=vpn.account_switch.disconnect_failed "
                   "reason=timeout status=3"),
            1);
  // Down already: one look, and the running purpose is forgotten.
  Connect("100.64.1.2/10", Settings(1));  // reuses the running tunnel
  EXPECT_EQ(vpn_->ActivePurpose(), Purpose::kFull);
  SetStatus(VPNStatus::kDisconnected);
  wait = Do([this]() -> asio::awaitable<void> {
    auto vpn = vpn_;
    co_await vpn->DisconnectAndWait();
  });
  // The clock was not moved, so the wait returned from its first look. The purpose and the kept
  // settings are dropped with the tunnel.
  EXPECT_FALSE(wait.Running());
  EXPECT_EQ(vpn_->ActivePurpose(), Purpose::kNone);
  EXPECT_FALSE(vpn_->LatestSettings());
}

TEST_F(VPNManagerTest, APurposeTransitionStopsTheOldTunnelFirst) {
  struct Case {
    const char* name;
    bool save_fails;
    bool goes_down;
    std::optional<std::string> text;  // surfaced while connecting
  };
  // A new tunnel needs two things first: on-demand confirmed off and the old tunnel down. In the
  // second row the tunnel does go down, but the failed save leaves on-demand in doubt, so nothing
  // is started.
  const Case cases[] = {
      {"down in time", false, true, std::nullopt},
      {"on-demand not confirmed off", true, true,
       "Couldn't confirm on-demand was off, so the old tunnel was stopped"},
      {"never down", false, false, "Timed out switching network settings"},
  };
  for (const auto& k : cases) {
    fake_ = std::make_shared<FakeTunnelConfigurations>(io_.get_executor());
    lines_.clear();
    // A full tunnel runs with on-demand on; the signed-out tunnel is asked for.
    Saved({{"tunnelPurpose", "full"}, {"vpnAddress", "100.64.1.2/10"}}, VPNStatus::kConnected,
          true);
    Start();
    Connecting();
    // The error is queued after loading, so it meets the save that turns on-demand off for the
    // transition.
    if (k.save_fails) fake_->save_errors.push_back(base::Error::New("denied"));
    // The running tunnel is full and this request is dns-only, so the tunnel cannot be reused and
    // has to be replaced.
    Connect("100.64.0.1/10", Settings(0, true, "100.64.0.1/10"), true);
    EXPECT_EQ(fake_->Count("StopVPNTunnel packet-tunnel"), 1) << k.name;
    // At this point the old tunnel has been told to stop but still reports connected, so the new
    // one must wait.
    EXPECT_EQ(Starts(), 0) << k.name;
    if (k.goes_down) SetStatus(VPNStatus::kDisconnected);
    // Ten seconds reach the limit of the wait. A round whose tunnel went down has started its new
    // one by then, and the other round has timed out.
    Advance(10s);
    if (!k.text) {
      EXPECT_EQ(Starts(), 1) << k.name;
      EXPECT_EQ(StoredDict().at("tunnelPurpose"), "dns-only") << k.name;
      EXPECT_TRUE(Stored().on_demand_enabled) << k.name;  // armed again for the new purpose
      EXPECT_EQ(vpn_->ActivePurpose(), Purpose::kDnsOnly) << k.name;
      continue;
    }
    EXPECT_EQ(Starts(), 0) << k.name;
    EXPECT_EQ(Connection(), ConnectionState::Error(*k.text)) << k.name;
    if (k.save_fails) {
      EXPECT_EQ(Logged("msg=vpn.on_demand.disable_failed reason=purpose_transition err=denied"), 1);
      EXPECT_EQ(fake_->Count("StopVPNTunnel packet-tunnel"), 2);  // told a second time
    }
  }
  // No known purpose and none stored: what runs counts as full, so a full connect reuses it.
  fake_ = std::make_shared<FakeTunnelConfigurations>(io_.get_executor());
  Saved({{"vpnAddress", "100.64.1.2/10"}}, VPNStatus::kConnected);
  Start();
  Connect("100.64.1.2/10", Settings(1));
  EXPECT_EQ(fake_->Count("StopVPNTunnel packet-tunnel"), 0);
  EXPECT_EQ(Starts(), 0);
  // A reused tunnel is neither stopped nor started. The new settings reach it as a message.
  EXPECT_EQ(fake_->Count("SendProviderMessage"), 1);
}

TEST_F(VPNManagerTest, SettingsArePushedOnceAndOnlyTheNewestIsPersisted) {
  Start();
  Connecting();
  StartedFull(Settings(1));
  // Replayed once the tunnel came up: persisted (already there) and pushed.
  EXPECT_EQ(fake_->Count("SendProviderMessage"), 1);
  const TunnelSettings s2 = Settings(2, true);
  // The first round sends s2, which brings the count to two with the push on coming up. The second
  // round has the same bytes as the last accepted push and sends nothing.
  for (int i = 0; i < 2; ++i) {
    Do([this, s2]() -> asio::awaitable<void> {
      auto vpn = vpn_;
      co_await vpn->ApplyTunnelSettings(s2);
    });
  }
  EXPECT_EQ(fake_->Count("SendProviderMessage"), 2);  // equal bytes are not sent again
  EXPECT_EQ(vpn_->LastPushedSettings(), s2.Encoded());
  EXPECT_TRUE(vpn_->ActiveHasDNS());

  // A refused push is logged with its reply, told to the state, and the same settings go
  // again next time; no reply counts as "no_reply".
  int routes = 3;
  for (const char* reply : {"error:bad-settings", ""}) {
    const TunnelSettings s3 = Settings(routes++);
    // One scripted reply covers the first attempt, and the second gets the fake's normal answer.
    // Hence two messages but one rejected line. Had the refused settings been remembered as
    // pushed, the second attempt would have sent nothing.
    fake_->replies.push_back(reply);
    const int sent = fake_->Count("SendProviderMessage");
    for (int i = 0; i < 2; ++i) {
      Do([this, s3]() -> asio::awaitable<void> {
        auto vpn = vpn_;
        co_await vpn->ApplyTunnelSettings(s3);
      });
    }
    EXPECT_EQ(fake_->Count("SendProviderMessage"), sent + 2) << reply;
    const std::string want = *reply ? reply : "no_reply";
    EXPECT_EQ(Logged("msg=vpn.settings_push.rejected reply=" + want), 1) << reply;
  }

  // A burst of 100 in one turn: one write, of the newest, and one push.
  const int saves = fake_->Count("Save packet-tunnel");
  const int sent = fake_->Count("SendProviderMessage");
  // All 100 tasks are queued before any of them runs. They carry 10 to 109 routes, so
  // Settings(109) is the newest and must be the one that is both stored and pushed.
  for (int i = 0; i < 100; ++i) {
    MainTask::Start(io_.get_executor(), [this, i]() -> asio::awaitable<void> {
      auto vpn = vpn_;
      co_await vpn->ApplyTunnelSettings(Settings(10 + i));
    });
  }
  Run();
  EXPECT_EQ(fake_->Count("Save packet-tunnel"), saves + 1);
  EXPECT_EQ(StoredDict().at("tunnelSettings"), Settings(109).Encoded());
  EXPECT_EQ(fake_->Count("SendProviderMessage"), sent + 1);
  EXPECT_EQ(vpn_->LastPushedSettings(), Settings(109).Encoded());

  // With no full intent the settings are neither kept nor pushed.
  vpn_->AbandonConnectIntent();
  Do([this]() -> asio::awaitable<void> {
    auto vpn = vpn_;
    co_await vpn->ApplyTunnelSettings(Settings(5));
  });
  EXPECT_EQ(vpn_->LatestSettings(), Settings(109));
}

TEST_F(VPNManagerTest, TheSignedOutGateClearsTheConnectionKeys) {
  struct Case {
    const char* name;
    Dict stored;
    bool on_demand;
    bool save_fails;
    int saves;
    std::optional<Dict> after;  // none: the configuration is removed
  };
  // Just the connection's own keys are removed and foreign ones stay. With nothing to remove there
  // is no write. If the clearing cannot be saved, the whole configuration is removed, so that old
  // keys do not stay behind. The tunnel is told to stop in all three rows.
  const Case cases[] = {
      {"keys and on-demand",
       {{"tunnelPurpose", "full"}, {"vpnAddress", "a"}, {"tunnelSettings", "{}"}, {"theirs", "x"}},
       true,
       false,
       1,
       Dict{{"theirs", "x"}}},
      {"nothing to clear", {{"theirs", "x"}}, false, false, 0, Dict{{"theirs", "x"}}},
      {"the save fails", {{"vpnAddress", "a"}}, false, true, 1, std::nullopt},
  };
  for (const auto& k : cases) {
    fake_ = std::make_shared<FakeTunnelConfigurations>(io_.get_executor());
    lines_.clear();
    Saved(k.stored, VPNStatus::kConnected, k.on_demand);
    Start();
    if (k.save_fails) fake_->save_errors.push_back(base::Error::New("denied"));
    Do([this]() -> asio::awaitable<void> {
      auto vpn = vpn_;
      co_await vpn->EnforceDisconnectedNoOnDemand();
    });
    EXPECT_EQ(fake_->Count("Save packet-tunnel"), k.saves) << k.name;
    EXPECT_EQ(fake_->Count("StopVPNTunnel packet-tunnel"), 1) << k.name;
    if (k.after) {
      EXPECT_EQ(StoredDict(), *k.after) << k.name;
      EXPECT_FALSE(Stored().on_demand_enabled) << k.name;
    } else {
      EXPECT_TRUE(fake_->saved.empty()) << k.name;
      EXPECT_EQ(Logged("msg=vpn.signed_out_gate.clear_failed action=remove_profile err=denied"), 1);
    }
  }
  // A settings write still queued finishes before the keys go, and then cannot bring them
  // back.
  fake_ = std::make_shared<FakeTunnelConfigurations>(io_.get_executor());
  Start();
  StartedFull(Settings(1));
  Gate gate(io_);
  fake_->delay = [&] { return gate.Wait(); };
  // The settings write is held at the gate when the signed-out gate is asked for, so both are
  // pending together. An empty dictionary at the end shows that the write came first and the
  // clearing last.
  Do([this]() -> asio::awaitable<void> {
    auto vpn = vpn_;
    co_await vpn->ApplyTunnelSettings(Settings(2));
  });
  Do([this]() -> asio::awaitable<void> {
    auto vpn = vpn_;
    co_await vpn->EnforceDisconnectedNoOnDemand();
  });
  gate.Open();
  Run();
  EXPECT_EQ(StoredDict(), Dict{});
}

TEST_F(VPNManagerTest, AStopOutsideTheAppWithOnDemandOnEndsTheIntent) {
  struct Case {
    const char* name;
    int reason;
    bool disarmed;
  };
  for (const Case& k : {Case{"user", extshared::kStopUserInitiated, true},
                        Case{"provider failed", extshared::kStopProviderFailed, false}}) {
    fake_ = std::make_shared<FakeTunnelConfigurations>(io_.get_executor());
    lines_.clear();
    Start();
    SignIn();
    Connecting();
    StartedFull(Settings(1));
    ASSERT_TRUE(Stored().on_demand_enabled) << k.name;
    state_->connection.Set(ConnectionState::Connected(models::ConnectMode::kP2p));
    // The reason goes into the shared folder before the status changes, because the manager looks
    // it up when it sees the tunnel go down. This store is a separate object on the same folder,
    // much as the tunnel's own process would write it.
    extshared::TunnelStopReasonStore(shared_).Record(k.reason, std::nullopt,
                                                     std::chrono::system_clock::now());
    SetStatus(VPNStatus::kDisconnected);
    Run();
    // A stop by the user ends the wish to be connected, so on-demand goes off and the session is
    // marked as disconnected by the user. A provider failure leaves both the intent and on-demand
    // in place, so the tunnel may come back.
    EXPECT_EQ(Logged("msg=vpn.on_demand.changed enabled=false reason=user_initiated_stop "
                     "was_enabled=true"),
              k.disarmed ? 1 : 0)
        << k.name;
    EXPECT_EQ(state_->user_disconnected_this_session.Peek(), k.disarmed) << k.name;
    EXPECT_EQ(Stored().on_demand_enabled, !k.disarmed) << k.name;
    EXPECT_EQ(vpn_->DesiredConnect(), !k.disarmed) << k.name;
    // Either way the start is settled and the state shows the tunnel down.
    EXPECT_EQ(Connection(), ConnectionState::Disconnected()) << k.name;
    EXPECT_EQ(Logged("msg=vpn.tunnel.stopped status=1 start_requested=true active_purpose=full"), 1)
        << k.name;
  }
}

TEST_F(VPNManagerTest, ARunningTunnelIsAdoptedOnlyForASignedInMember) {
  const TunnelSettings routed = Settings(1);
  struct Case {
    const char* name;
    const char* stored_purpose;  // nullptr: none stored
    std::optional<TunnelSettings> settings;
    bool disconnected_before;
    bool adopted;
    const char* logged;
  };
  // Adoption needs a full purpose, with a missing one counting as full, settings worth having, and
  // a member who has not disconnected in this session. Settings(0) has neither routes nor DNS, so
  // there is nothing to back the session.
  const Case cases[] = {
      {"full", "full", routed, false, true, nullptr},
      {"no purpose stored", nullptr, routed, false, true, nullptr},
      {"dns-only", "dns-only", routed, false, false,
       "msg=vpn.session_adoption.skipped reason=dns_only_profile"},
      {"nothing to back it", "full", Settings(0), false, false, nullptr},
      {"the member disconnected", "full", routed, true, false, nullptr},
  };
  for (const auto& k : cases) {
    fake_ = std::make_shared<FakeTunnelConfigurations>(io_.get_executor());
    lines_.clear();
    // The stored address differs from the one passed below, so the write that brings it up to date
    // can be seen in every round.
    Dict pc{{"vpnAddress", "100.64.9.9/10"}};
    if (k.stored_purpose) pc["tunnelPurpose"] = k.stored_purpose;
    Saved(pc, VPNStatus::kConnected, true);
    Start();
    // Taken over locally at once, from what the configuration was written for.
    const Purpose local = k.stored_purpose && std::string(k.stored_purpose) == "dns-only"
                              ? Purpose::kDnsOnly
                              : Purpose::kFull;
    // This holds before anyone signs in: the manager knows what is running from the stored purpose
    // alone. Adopting it as the member's connection is a separate, later step.
    EXPECT_EQ(vpn_->ActivePurpose(), local) << k.name;
    SignIn();
    state_->user_disconnected_this_session.Set(k.disconnected_before);
    Do([this, &k]() -> asio::awaitable<void> {
      auto vpn = vpn_;
      co_await vpn->AdoptRunningSessionOrSyncAddress("100.64.1.2/10", k.settings);
    });
    EXPECT_EQ(Starts(), 0) << k.name;  // never a restart
    EXPECT_EQ(vpn_->DesiredConnect(), k.adopted) << k.name;
    // An adopted tunnel gets the settings as one message. One that is not adopted must not receive
    // them, though its stored address is still updated.
    EXPECT_EQ(fake_->Count("SendProviderMessage"), k.adopted ? 1 : 0) << k.name;
    // Bound or not, the configuration carries the daemon's address.
    EXPECT_EQ(StoredDict().at("vpnAddress"), "100.64.1.2/10") << k.name;
    if (k.logged) EXPECT_EQ(Logged(k.logged), 1) << k.name;
  }
  // A connect that stands keeps the address sync away.
  const int saves = fake_->Count("Save packet-tunnel");
  Connect("100.64.1.2/10", routed);
  Do([this]() -> asio::awaitable<void> {
    auto vpn = vpn_;
    co_await vpn->SyncVPNAddress("100.64.7.7/10");
  });
  EXPECT_EQ(fake_->Count("Save packet-tunnel"), saves + 1);  // the connect's own write
}

TEST_F(VPNManagerTest, TheSecureDNSRuntimeStateAndTheRules) {
  using R = state::SecureDNSRuntimeState;
  // The two flags tell whether the settings are in place and whether the daemon answers.
  // Reasserting still counts as up, while a tunnel that is disconnecting is not connected whatever
  // the flags say.
  EXPECT_EQ(VPNManager::SecureDNSRuntimeStateFor(VPNStatus::kConnected, true, true), R::kActive);
  EXPECT_EQ(VPNManager::SecureDNSRuntimeStateFor(VPNStatus::kReasserting, true, false),
            R::kDaemonUnavailable);
  EXPECT_EQ(VPNManager::SecureDNSRuntimeStateFor(VPNStatus::kDisconnecting, true, true),
            R::kNotConnected);
  EXPECT_EQ(VPNManager::SecureDNSRuntimeStateFor(VPNStatus::kConnected, false, true),
            R::kSettingsPending);
  // The stored text must match exactly: case, underscores and leading spaces are not forgiven, and
  // an unknown text gives no purpose instead of a default one.
  for (const char* text : {"Full", "dns_only", "", " full"}) {
    EXPECT_FALSE(VPNManager::PurposeFromProfileValue(text)) << text;
  }
  EXPECT_EQ(VPNManager::PurposeFromProfileValue("dns-only"), Purpose::kDnsOnly);
  // With no purpose running there is nothing to replace, so no restart is needed.
  EXPECT_FALSE(VPNManager::RequiresTunnelRestart(Purpose::kNone, Purpose::kFull));
  EXPECT_TRUE(VPNManager::RequiresTunnelRestart(Purpose::kDnsOnly, Purpose::kFull));
  // A route is not enough: settings without an address cannot be adopted.
  EXPECT_FALSE(VPNManager::IsAdoptableSettings(Settings(1, false, "")));
  EXPECT_EQ(VPNManager::NextGeneration(41), 42);
  // The generation tells a newer request from an older one, so it must not wrap round. At the
  // largest value the process ends instead; the death test runs this in a child process, so the
  // other tests go on.
  EXPECT_DEATH(VPNManager::NextGeneration(std::numeric_limits<std::int64_t>::max()), "");
}

}  // namespace
}  // namespace corvane::app::vpn

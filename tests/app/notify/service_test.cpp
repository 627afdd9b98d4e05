// The notification service against a recording centre and an inert state on virtual time:
// which transitions send what, the expiring-access bookkeeping with its ticker, the presentation
// rule, click routing and the permission requests.

#include "app/notify/service.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "app/fakes/state.h"

namespace corvane::app::notify {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using daemon::DaemonState;
using daemon::ResourceAccessState;
using daemon::ResourceAuthenticationChallenge;
using models::AccountState;
using models::AuthFailure;
using models::ConnectionState;
using models::ConnectMode;
using models::DashboardTab;
using state::AppState;

// Tests write to the observable fields of an AppState, turn the loop until it is idle, and compare
// the notices that the service handed to the recording centre. Whatever is set before Start is the
// baseline the service compares with; a later Set is handled at the next Run, and several Sets
// before one Run count as a single change. Time stands still until a test advances clock_, which
// moves the service's timer and its wall time together. The service is reset before another is
// started, so no memory passes from one to the next.
models::UserInfo User() {
  models::UserInfo u;
  u.subject = "acct-1";
  u.email = "ann@acme.test";
  return u;
}

// The id doubles as the host name, which is what a device notice shows as its body.
DeviceNode Device(std::string id, bool online, bool local = false) {
  DeviceNode d;
  d.node_id = id;
  d.hostname = id;
  d.is_online = online;
  d.is_local_device = local;
  return d;
}

// The name becomes "Wiki " plus the id, so the texts expected below can be traced back to one
// resource. No expiry means access without an end.
ResourceItem Resource(std::string id, ResourceAccessState state,
                      std::optional<TimePoint> expires = std::nullopt,
                      std::optional<std::string> reason = std::nullopt) {
  ResourceItem r;
  r.id = id;
  r.name = "Wiki " + id;
  r.type = "web_app";
  r.access.state = state;
  r.access.expires_at = expires;
  r.access.reason = std::move(reason);
  return r;
}

class ServiceTest : public ::testing::Test {
 protected:
  // start_ reads clock_, and clock_ needs io_, so the three must stay declared in that order.
  ServiceTest() : clock_(io_), start_(clock_.Now()) {
    AppState::Options o;
    o.executor = io_.get_executor();
    o.clocks = {&clock_, &clock_};
    o.defaults = &prefs_;
    // The fake services log their calls in calls_, where the click test later looks for the
    // re-authentication.
    o.services = state::FakeServices(calls_);
    o.inert = true;
    state_ = AppState::Create(std::move(o));
  }
  // The service goes first and the loop then runs dry, so that its cancelled work ends while the
  // clock, the preferences and the state it was given still exist.
  ~ServiceTest() override {
    service_.reset();
    RunUntilIdle(io_);
  }

  // The wall time moves with the virtual clock.
  TimePoint Now() const {
    return kWallStart +
           std::chrono::duration_cast<std::chrono::microseconds>(clock_.Now() - start_);
  }
  void Start() {
    service_ = NotificationService::Create(
        {.executor = io_.get_executor(),
         .state = state_,
         .centre = centre_,
         .preferences = &prefs_,
         .clock = &clock_,
         .wall_now = [this] { return std::chrono::system_clock::time_point(Now()); },
         .log = {},
         .dashboard_is_key = [this] { return dashboard_key_; },
         .open_dashboard = [this](DashboardTab tab) { opened_.push_back(tab); }});
    // Observation starts here, and the Run after it settles the first evaluation. When Start
    // returns, the present state counts as known and the next Set is a change.
    service_->StartObserving();
    Run();
  }
  void Run() { RunUntilIdle(io_); }
  // Does not run the loop: called before Start it belongs to the baseline, called later it is
  // handled at the next Run.
  void SignIn() { state_->account.Set(AccountState::SignedIn(User())); }
  // "title / body" of each notice sent, in order.
  std::vector<std::string> Sent() const {
    // The centre's list grows until a test clears it, so the result covers everything sent since
    // then.
    std::vector<std::string> out;
    for (const auto& r : centre_->added) out.push_back(r.title + " / " + r.body);
    return out;
  }
  std::vector<std::string> SentIds() const {
    std::vector<std::string> out;
    for (const auto& r : centre_->added) out.push_back(r.identifier);
    return out;
  }

  static constexpr TimePoint kWallStart =
      TimePoint(std::chrono::sys_days(std::chrono::year(2026) / 6 / 1));
  asio::io_context io_;
  VirtualClock clock_;
  Duration start_;
  MemoryPreferences prefs_;
  std::shared_ptr<state::CallLog> calls_ = std::make_shared<state::CallLog>();
  std::shared_ptr<AppState> state_;
  std::shared_ptr<RecordingCentre> centre_ = std::make_shared<RecordingCentre>();
  std::shared_ptr<NotificationService> service_;
  bool dashboard_key_ = false;
  std::vector<DashboardTab> opened_;
};

TEST_F(ServiceTest, ConnectionAndDaemonTransitions) {
  const auto connected = ConnectionState::Connected(ConnectMode::kP2p);
  // Each row is one step from a known state. A change of mode counts as connecting again, an end
  // is announced just when there was a connection, and a failure brings its own message as the
  // body. A switch of account keeps the drop quiet.
  struct Case {
    const char* name;
    ConnectionState from, to;
    bool switching;
    std::vector<std::string> sent;
  } cases[] = {
      {"connecting",
       ConnectionState::Idle(),
       ConnectionState::Connecting(ConnectMode::kP2p),
       false,
       {}},
      {"connected",
       ConnectionState::Connecting(ConnectMode::kP2p),
       connected,
       false,
       {"Corvane connected / Connected to your network"}},
      {"other mode",
       connected,
       ConnectionState::Connected(ConnectMode::kRelay),
       false,
       {"Corvane connected / Connected to your network"}},
      {"error to error", ConnectionState::Error("a"), ConnectionState::Error("b"), false, {}},
      {"failed",
       connected,
       ConnectionState::Error("No route to the relay"),
       false,
       {"Connection failed / No route to the relay"}},
      {"disconnected",
       connected,
       ConnectionState::Disconnected(),
       false,
       {"Corvane disconnected / Disconnected from your network"}},
      {"idle",
       connected,
       ConnectionState::Idle(),
       false,
       {"Corvane disconnected / Disconnected from your network"}},
      {"during an account switch", connected, ConnectionState::Disconnected(), true, {}},
      {"never connected",
       ConnectionState::Connecting(ConnectMode::kP2p),
       ConnectionState::Disconnected(),
       false,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    centre_->added.clear();
    state_->connection.Set(c.from);
    // No service exists at this point, so moving to the starting state of the row cannot send
    // anything.
    Run();
    Start();
    // Set without a Run before the connection changes, so the handler already finds the switch in
    // progress when it sees the drop.
    if (c.switching) state_->account_switch.Set(state::AccountSwitch{});
    state_->connection.Set(c.to);
    Run();
    EXPECT_EQ(Sent(), c.sent);
    // Cleared for the next row, which would otherwise run as if an account switch were still going
    // on.
    state_->account_switch.Set(std::nullopt);
    service_.reset();
    Run();
  }

  // A stop is announced when the service was running before. Not coming up at all, or coming back,
  // says nothing.
  struct DaemonCase {
    DaemonState from, to;
    bool sends;
  } daemons[] = {{DaemonState::kRunning, DaemonState::kUnreachable, true},
                 {DaemonState::kStarting, DaemonState::kUnreachable, false},
                 {DaemonState::kUnreachable, DaemonState::kRunning, false}};
  for (const auto& c : daemons) {
    centre_->added.clear();
    state_->daemon.Set(c.from);
    Run();
    Start();
    state_->daemon.Set(c.to);
    Run();
    EXPECT_EQ(Sent(), c.sends ? std::vector<std::string>{"Corvane service unavailable / The "
                                                         "background service stopped"}
                              : std::vector<std::string>{});
    service_.reset();
    Run();
  }

  // The connection category off: neither kind is sent; the identifiers are fixed per kind.
  centre_->added.clear();
  state_->connection.Set(connected);
  state_->daemon.Set(DaemonState::kRunning);
  Start();
  // Turned off after Start, so this also shows that the preference is read when a change is
  // handled, not once at creation.
  prefs_.Set(kNotifyConnectionChange, false);
  state_->connection.Set(ConnectionState::Disconnected());
  state_->daemon.Set(DaemonState::kUnreachable);
  Run();
  EXPECT_TRUE(Sent().empty());
  prefs_.Set(kNotifyConnectionChange, true);
  state_->connection.Set(connected);
  Run();
  // One notice in all: the drop and the stopped daemon that were passed over while the category
  // was off are not made up for when it comes back on.
  EXPECT_EQ(SentIds(), std::vector<std::string>{kConnectedID});
  EXPECT_EQ(centre_->added[0].user_info, UserInfoFor(NotificationTarget::kOverview));
}

TEST_F(ServiceTest, WhatHoldsAtLaunchIsNotAnnouncedAndChangesBetweenHandlingsCoalesce) {
  state_->connection.Set(ConnectionState::Connected(ConnectMode::kP2p));
  state_->account.Set(AccountState::SignedIn(User()));
  state_->auth_failure.Set(AuthFailure{AuthFailure::Kind::kDeviceBlocked, ""});
  Start();
  // The daemon coming up after launch is a real change, but not one that is announced.
  state_->daemon.Set(DaemonState::kRunning);
  Run();
  EXPECT_TRUE(Sent().empty());
  // Three writes before the handler runs: one transition, from connected to connected.
  state_->connection.Set(ConnectionState::Idle());
  state_->connection.Set(ConnectionState::Connecting(ConnectMode::kP2p));
  state_->connection.Set(ConnectionState::Connected(ConnectMode::kP2p));
  // The handler compares the last state it handled with the present one. Both are connected in the
  // same mode, so the detour through idle is never seen.
  Run();
  EXPECT_TRUE(Sent().empty());
  // Each handled on its own: connecting says nothing, connected is announced.
  state_->connection.Set(ConnectionState::Idle());
  // This Run makes idle a state of its own: connected to idle sends the first notice, and
  // connecting to connected the second.
  Run();
  state_->connection.Set(ConnectionState::Connecting(ConnectMode::kP2p));
  Run();
  state_->connection.Set(ConnectionState::Connected(ConnectMode::kRelay));
  Run();
  EXPECT_EQ(Sent(),
            (std::vector<std::string>{"Corvane disconnected / Disconnected from your network",
                                      "Corvane connected / Connected to your network"}));
}

TEST_F(ServiceTest, DevicesSignInAndFailures) {
  // Baseline: a is offline, b online, and this computer is offline and marked as local.
  state_->device_nodes.Set({Device("a", false), Device("b", true), Device("me", false, true)});
  state_->account.Set(AccountState::SigningIn());
  Start();
  // Device notices are off until stored on.
  state_->device_nodes.Set({Device("a", true), Device("b", true), Device("me", false, true)});
  // Nothing is sent, yet the list still becomes the new baseline. From here a counts as online,
  // which is why its going offline is announced below.
  Run();
  EXPECT_TRUE(Sent().empty());
  prefs_.Set(kNotifyDeviceOnline, true);
  // a and b go, this computer and a device new to the list say nothing.
  state_->device_nodes.Set(
      {Device("a", false), Device("b", false), Device("me", true, true), Device("c", true)});
  Run();
  EXPECT_EQ(Sent(), (std::vector<std::string>{"Device offline / a", "Device offline / b"}));
  EXPECT_EQ(SentIds(), (std::vector<std::string>{"corvane.device.a", "corvane.device.b"}));
  EXPECT_EQ(centre_->added[0].user_info, UserInfoFor(NotificationTarget::kDevices));

  // Among repeated ids the first counts; the same list twice says nothing.
  const std::vector<DeviceNode> twice = {Device("x", true), Device("x", false)};
  // If the second x counted as well, comparing the list with itself would report a change from
  // online to offline.
  EXPECT_TRUE(NotificationService::ChangedDevices(twice, twice).empty());
  const std::vector<DeviceNode> offline = {Device("x", false)};
  // By its first entry x was online and now it is offline: one change, and the entry returned
  // carries the new state.
  auto changed = NotificationService::ChangedDevices(twice, offline);
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_FALSE(changed[0]->is_online);

  centre_->added.clear();
  state_->account.Set(AccountState::SignedIn(User()));
  Run();
  // A token refresh passes through a state of its own and back to signed in. It must not look like
  // a new sign-in, so one notice is expected for all three steps.
  state_->account.Set(AccountState::TokenRefreshing(User()));
  Run();
  state_->account.Set(AccountState::SignedIn(User()));
  Run();
  EXPECT_EQ(Sent(), std::vector<std::string>{"Corvane / Signed in"});

  // Sign-in failures, whatever the categories say: the same one twice is one notice.
  centre_->added.clear();
  // Sign-in failures belong to no category, so turning them all off must not silence the notices
  // below.
  SetAllCategories(prefs_, false);
  const AuthFailure blocked{AuthFailure::Kind::kDeviceBlocked, ""};
  state_->auth_failure.Set(blocked);
  Run();
  state_->auth_failure.Set(blocked);
  state_->auth_failure.Set(AuthFailure{AuthFailure::Kind::kExchangeFailed, "x"});
  state_->auth_failure.Set(blocked);
  // Three writes, but the value is again the one handled last, so the failure in between leaves no
  // trace.
  Run();
  state_->auth_failure.Set(AuthFailure{AuthFailure::Kind::kExchangeFailed, "Bad code"});
  Run();
  state_->auth_failure.Set(std::nullopt);
  Run();
  // Two notices, one for each failure that was handled as new; clearing the failure adds none.
  // Both have the same identifier.
  ASSERT_EQ(SentIds(), std::vector<std::string>(2, kLoginFailureID));
  EXPECT_EQ(centre_->added[0].title, "Corvane sign-in failed");
  EXPECT_EQ(centre_->added[0].body, "An admin blocked this device");
  EXPECT_EQ(centre_->added[1].body,
            (AuthFailure{AuthFailure::Kind::kExchangeFailed, "Bad code"}).Message());
}

TEST_F(ServiceTest, ResourceChallengeNoticeAndItsRemoval) {
  Start();
  // The text for mfa_required depends on this: without an enrolled authenticator, the notice asks
  // the user to set one up first.
  state_->mfa_enrolled.Set(false);
  state_->resource_authentication_challenge.Set(
      ResourceAuthenticationChallenge{"r1", "Grafana", "mfa_required"});
  Run();
  ASSERT_EQ(Sent(), std::vector<std::string>{
                        "“Grafana” needs re-authentication / Set up an authenticator in your "
                        "browser, then verify once. Nothing else is affected."});
  EXPECT_EQ(centre_->added[0].identifier, kResourceAuthenticationID);
  EXPECT_EQ(centre_->added[0].user_info, UserInfoFor(NotificationTarget::kReauthenticate));
  // The same challenge again: nothing; another reason: its own text.
  state_->resource_authentication_challenge.Set(
      ResourceAuthenticationChallenge{"r1", "Grafana", "mfa_required"});
  // Enrolment changes while the challenge stays the same. That alone sends no second notice,
  // although the text would now be different.
  state_->mfa_enrolled.Set(true);
  Run();
  state_->resource_authentication_challenge.Set(
      ResourceAuthenticationChallenge{"r1", "Grafana", "session_expired"});
  // Resource and name are unchanged; the other reason is enough to make it a new challenge.
  Run();
  ASSERT_EQ(centre_->added.size(), 2u);
  EXPECT_EQ(centre_->added[1].body, "Sign in again to get access. Nothing else is affected.");
  // Cleared: the notice goes even with the category off.
  prefs_.Set(kNotifyResourceAuth, false);
  state_->resource_authentication_challenge.Set(std::nullopt);
  Run();
  // The category decides about sending, not about taking back: a notice already shown must not
  // outlive its challenge.
  EXPECT_EQ(centre_->removed, std::vector<std::string>{kResourceAuthenticationID});
  state_->resource_authentication_challenge.Set(
      ResourceAuthenticationChallenge{"r2", "Vault", "session_expired"});
  Run();
  // Still the two from before, since the category is off when the challenge for r2 arrives.
  EXPECT_EQ(centre_->added.size(), 2u);
}

TEST_F(ServiceTest, AccessDecisions) {
  SignIn();
  // Present before Start, so a is granted in the baseline and its later move to pending is a new
  // request.
  state_->resources.Set({Resource("a", ResourceAccessState::kGranted)});
  Start();
  // The first evaluation has no earlier pending requests: the list read at creation is none.
  state_->resources.Set(
      {Resource("a", ResourceAccessState::kPending), Resource("b", ResourceAccessState::kPending),
       Resource("c", ResourceAccessState::kPending), Resource("d", ResourceAccessState::kPending)});
  // This evaluation remembers a, b, c and d as pending. Decisions are found by comparing the next
  // list with that memory.
  Run();
  EXPECT_TRUE(Sent().empty());
  state_->resources.Set(
      {Resource("a", ResourceAccessState::kGranted),
       Resource("b", ResourceAccessState::kRequestable, std::nullopt, "request_denied"),
       Resource("c", ResourceAccessState::kRequestable, std::nullopt, "expired")});
  Run();
  // Of the four pending requests, a was granted and b came back with request_denied. c became
  // requestable because it expired and d left the list; neither is a decision, so neither is
  // announced.
  EXPECT_EQ(Sent(), (std::vector<std::string>{"Access to “Wiki a” approved / You can reach it now.",
                                              "Access to “Wiki b” declined / Ask an admin if you "
                                              "still need it."}));
  EXPECT_EQ(SentIds(), (std::vector<std::string>{"corvane.resource.decision.a",
                                                 "corvane.resource.decision.b"}));
  EXPECT_EQ(centre_->added[0].user_info, UserInfoFor(NotificationTarget::kResources));

  // Decided while the access category is off: never announced later.
  centre_->added.clear();
  state_->resources.Set({Resource("e", ResourceAccessState::kPending)});
  Run();
  prefs_.Set(kNotifyAccessDecision, false);
  // Handled while the category is off: nothing is sent, but e stops being remembered as pending.
  state_->resources.Set({Resource("e", ResourceAccessState::kGranted)});
  Run();
  prefs_.Set(kNotifyAccessDecision, true);
  // f is added so that the list really changes and is evaluated again with the category on. e is
  // granted in it but no longer remembered as pending, so it stays quiet.
  state_->resources.Set(
      {Resource("e", ResourceAccessState::kGranted), Resource("f", ResourceAccessState::kLocked)});
  Run();
  EXPECT_TRUE(Sent().empty());
}

TEST_F(ServiceTest, ExpiringAccessWithTheTicker) {
  SignIn();
  // Equal to kWallStart, as the clock has not moved yet. All times below are offsets from it.
  const TimePoint now = Now();
  // Ten minutes left at the first evaluation after sign-in; twenty and a half for the other.
  const TimePoint later = now + 20min + 30s;
  Start();
  state_->resources.Set({Resource("soon", ResourceAccessState::kGranted, now + 10min),
                         Resource("later", ResourceAccessState::kGranted, later)});
  Run();
  EXPECT_EQ(Sent(), std::vector<std::string>{"Access to “Wiki soon” ends in 10m / Request access "
                                             "again after it ends, or ask an admin to extend it."});
  EXPECT_EQ(SentIds(), std::vector<std::string>{"corvane.resource.expiring.soon"});
  // The notice is due 15 minutes before the end: 20:30 minus 15:00 is 5:30. "soon" has had its
  // notice and no longer counts for the next check.
  EXPECT_EQ(service_->NextExpiryCheckAt(), now + 5min + 30s);
  // The same expiries again: nothing.
  state_->resources.Modify([](auto&) {});
  Run();
  EXPECT_EQ(centre_->added.size(), 1u);

  // "later" reaches its last 15 minutes at +5.5 min; the next tick after that sends it.
  clock_.Advance(5min);
  // At +5:00 "later" still has 15:30 left, which is outside the last 15 minutes.
  Run();
  EXPECT_EQ(centre_->added.size(), 1u);
  // Now at +6:00, with 14:30 left for "later".
  clock_.Advance(60s);
  Run();
  ASSERT_EQ(SentIds(), (std::vector<std::string>{"corvane.resource.expiring.soon",
                                                 "corvane.resource.expiring.later"}));

  // A moment without any resources removes and repeats nothing.
  state_->resources.Set({});
  // An empty list is not taken to mean that all access is gone. The memory of sent notices
  // survives it, so the same expiries coming back are not announced twice.
  Run();
  state_->resources.Set({Resource("soon", ResourceAccessState::kGranted, now + 10min),
                         Resource("later", ResourceAccessState::kGranted, later)});
  Run();
  EXPECT_EQ(centre_->added.size(), 2u);
  EXPECT_TRUE(centre_->removed.empty());

  // Extended by an hour: the notice goes, and comes back 900 s before the new end.
  state_->resources.Set({Resource("soon", ResourceAccessState::kGranted, now + 70min),
                         Resource("later", ResourceAccessState::kGranted, later)});
  Run();
  EXPECT_EQ(centre_->removed, std::vector<std::string>{"corvane.resource.expiring.soon"});
  EXPECT_FALSE(service_->NotifiedExpiries().contains("soon"));
  // "later" has had its notice, so the new end of "soon" decides: 70 minus 15 is 55 minutes.
  EXPECT_EQ(service_->NextExpiryCheckAt(), now + 55min);
  // From +6 to +54 minutes: 16 minutes are left for "soon", so it is still too early.
  clock_.Advance(48min);
  Run();
  EXPECT_EQ(centre_->added.size(), 2u);
  // At +55 minutes exactly 15 minutes are left, and the limit itself counts as due.
  clock_.Advance(1min);
  Run();
  ASSERT_EQ(centre_->added.size(), 3u);
  EXPECT_EQ(centre_->added[2].identifier, "corvane.resource.expiring.soon");

  // Gone from a non-empty list: its notice goes too.
  state_->resources.Set({Resource("other", ResourceAccessState::kLocked)});
  Run();
  // One removal came from the extension. The other two are "soon" and "later", which was still
  // remembered although its access ended at +20:30.
  EXPECT_EQ(centre_->removed.size(), 3u);
  EXPECT_TRUE(service_->NotifiedExpiries().empty());
}

TEST_F(ServiceTest, NothingIsShownWhileTheDashboardIsTheActiveWindow) {
  Start();
  dashboard_key_ = true;
  EXPECT_FALSE(service_->WillPresent());
  // Handled while the dashboard is active, so it is dropped and not kept for later.
  state_->auth_failure.Set(AuthFailure{AuthFailure::Kind::kDeviceBlocked, ""});
  Run();
  EXPECT_TRUE(centre_->added.empty());
  dashboard_key_ = false;
  EXPECT_TRUE(service_->WillPresent());
  // Another kind of failure, so that it counts as a change. A single notice afterwards shows that
  // the earlier one was not sent late.
  state_->auth_failure.Set(AuthFailure{AuthFailure::Kind::kMfaRequired, ""});
  Run();
  EXPECT_EQ(centre_->added.size(), 1u);
}

TEST_F(ServiceTest, ClicksOpenTheirPageOrStartTheReauthentication) {
  Start();
  ASSERT_TRUE(centre_->HasClickHandler());
  int completed = 0;
  // Hands the click straight to the service with a completion that is counted, then runs the loop,
  // as the page opens from there.
  auto click = [&](UserInfo info) {
    service_->HandleClick(info, [&] { ++completed; });
    Run();
  };
  click(UserInfoFor(NotificationTarget::kDevices));
  click(UserInfoFor(NotificationTarget::kResources));
  click(UserInfoFor(NotificationTarget::kOverview));
  // Without a target, as with one that is not recognised in the next click, the dashboard still
  // opens, at Home.
  click({});
  click({{kTargetKey, std::string("Devices")}});
  // A re-authentication notice whose challenge has gone: Home.
  click(UserInfoFor(NotificationTarget::kReauthenticate));
  EXPECT_EQ(opened_, (std::vector<DashboardTab>{DashboardTab::kDevices, DashboardTab::kResources,
                                                DashboardTab::kHome, DashboardTab::kHome,
                                                DashboardTab::kHome, DashboardTab::kHome}));
  // While the challenge waits: the sign-in starts, the dashboard stays as it is.
  state_->resource_authentication_challenge.Set(
      ResourceAuthenticationChallenge{"r1", "Grafana", "session_expired"});
  Run();
  // Goes through the handler the service installed in the centre instead of the helper above, so
  // completed stays at 6.
  ASSERT_TRUE(centre_->Click(kResourceAuthenticationID));
  Run();
  EXPECT_EQ(calls_->Count("StartResourceReauthentication"), 1);
  EXPECT_EQ(state_->reauthenticating_resource_id.Peek(), "r1");
  EXPECT_EQ(opened_.size(), 6u);
  EXPECT_EQ(completed, 6);
  // The service gone: a click only completes.
  service_->HandleClick(UserInfoFor(NotificationTarget::kDevices), [&] { ++completed; });
  // The click before this is still waiting on the loop when the service goes. When its turn comes
  // in Run, there is no service left to open a page, so opened_ stays at 6.
  service_.reset();
  Run();
  EXPECT_EQ(opened_.size(), 6u);
}

TEST_F(ServiceTest, PermissionRequests) {
  // Onboarding done at creation: asked once while undecided.
  centre_->status = AuthorizationStatus::kNotDetermined;
  state_->onboarding_completed.Set(true);
  Start();
  // Start alone is enough here: onboarding was already done and the status undecided.
  EXPECT_EQ(centre_->authorization_requests, 1);
  // Decided: never asked again, not even when onboarding completes again.
  service_.reset();
  Run();
  // Taken back while no service exists, so that setting it again after Start is a change the new
  // service sees.
  state_->onboarding_completed.Set(false);
  Start();
  state_->onboarding_completed.Set(true);
  Run();
  EXPECT_EQ(centre_->authorization_requests, 1);

  // Undecided, every category off: not asked; one on: asked when onboarding completes.
  service_.reset();
  Run();
  // Put back to undecided by hand, so that the categories alone decide whether the question is
  // asked.
  centre_->status = AuthorizationStatus::kNotDetermined;
  state_->onboarding_completed.Set(false);
  SetAllCategories(prefs_, false);
  Start();
  state_->onboarding_completed.Set(true);
  Run();
  EXPECT_EQ(centre_->authorization_requests, 1);
  state_->onboarding_completed.Set(false);
  // The service has to handle the step back to false first. Without this Run the two writes would
  // merge into no change at all, and the request below would not come.
  Run();
  prefs_.Set(kNotifyDeviceOnline, true);
  state_->onboarding_completed.Set(true);
  Run();
  EXPECT_EQ(centre_->authorization_requests, 2);

  // The onboarding's request asks whatever was decided, and answers.
  centre_->grants = false;
  std::optional<bool> granted;
  // The coroutine writes to the local granted through a reference, so the Run below must bring it
  // to its end before the test returns.
  MainTask::Start(io_.get_executor(), [&]() -> asio::awaitable<void> {
    granted = co_await service_->RequestPermission();
  });
  Run();
  EXPECT_EQ(granted, false);
  // The count rises even though the request before had been answered: a direct request does not
  // look at the status or wait for onboarding.
  EXPECT_EQ(centre_->authorization_requests, 3);
}

TEST_F(ServiceTest, TheTickerEndsWithTheService) {
  Start();
  EXPECT_TRUE(service_->TickerRunning());
  // One pending wait on the virtual clock is the ticker's.
  EXPECT_EQ(clock_.Pending(), 1u);
  service_->StartObserving();
  // A second StartObserving must not start a second ticker, which would show as two waits.
  EXPECT_EQ(clock_.Pending(), 1u);
  service_.reset();
  Run();
  // The loop has to run once after the reset so that the cancelled wait can finish. A ticker that
  // kept the service alive would still be pending here.
  EXPECT_EQ(clock_.Pending(), 0u);
}

}  // namespace
}  // namespace corvane::app::notify

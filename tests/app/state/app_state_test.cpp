/*
 * Checks AppState, which holds the app's observable state, by writing its properties or calling
 * its methods and reading what its reactions changed. One fixture builds an inert state as a test
 * host has it, another builds one with the services of a real run, and the status tables build a
 * fresh state per row. The fake services write the names of calls into a shared log, where the
 * tests count them. Some effects of a write show at once and others come from tasks on the
 * io_context, so the loop is drained before a task's result is read. Where set-up already adds
 * calls, a check compares with a count taken beforehand.
 */
#include "app/state/app_state.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <map>

#include "app/fakes/state.h"

namespace corvane::app::state {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

models::UserInfo User(std::string subject) {
  models::UserInfo u;
  u.subject = subject;
  u.email = subject + "@acme.test";
  return u;
}

AccountProfile Profile(std::string id, std::string account, bool current,
                       std::string overlay = "") {
  AccountProfile p;
  p.id = id;
  p.account = account;
  p.current = current;
  // Makes the tenant name recognisable in status texts: id "p2" appears there as "Tenant p2".
  p.tenant_name = "Tenant " + id;
  p.overlay_ipv4 = overlay;
  return p;
}

DeviceNode Device(std::string id, bool online, bool local = false,
                  std::optional<models::ConnectionMode> mode = std::nullopt) {
  DeviceNode d;
  d.node_id = id;
  d.hostname = id;
  d.ip_address = "100.64.0." + std::to_string(id.size());
  d.is_online = online;
  d.is_local_device = local;
  d.connection_mode = mode;
  return d;
}

// Builds an AppState on fakes and virtual time and counts the change notices of each tracked
// property in notices_. Observing starts after Create, so the initial values are not counted.
class AppStateTest : public ::testing::Test {
 protected:
  explicit AppStateTest(bool inert = true) : clock_(io_) {
    AppState::Options o;
    o.executor = io_.get_executor();
    o.clocks = {&clock_, &clock_};
    o.defaults = &prefs_;
    o.services = FakeServices(log_);
    o.inert = inert;
    state_ = AppState::Create(std::move(o));
    for (auto [name, source] : state_->TrackedProperties()) {
      // The name is copied into the callback, which outlives the loop variable. Counting just
      // kDidChange gives one notice per change, whatever other phases are reported.
      subs_.push_back(source->Observe([this, name = std::string(name)](ChangePhase p) {
        if (p == ChangePhase::kDidChange) ++notices_[name];
      }));
    }
  }
  void Run() { RunUntilIdle(io_); }
  FakeConsoleAPI& Console() { return static_cast<FakeConsoleAPI&>(*state_->ConsoleApi()); }
  FakeAuthClient& Auth() { return static_cast<FakeAuthClient&>(*state_->auth_client()); }
  int Calls(const std::string& name) const { return log_->Count(name); }
  // Sets the account and then drains the loop, so work the sign-in started, such as the fetch of
  // the account's access, has run before the test goes on.
  void SignIn(std::string subject) {
    state_->account.Set(AccountState::SignedIn(User(subject)));
    Run();
  }

  asio::io_context io_;
  VirtualClock clock_;
  MemoryPreferences prefs_;
  std::shared_ptr<CallLog> log_ = std::make_shared<CallLog>();
  std::shared_ptr<AppState> state_;
  std::map<std::string, int> notices_;
  // Declared last, so the subscriptions end before state_ and the notices_ map their callbacks
  // write to are destroyed.
  std::vector<Subscription> subs_;
};

TEST_F(AppStateTest, StartsWithTheTableValuesAndItsServices) {
  auto& s = *state_;
  EXPECT_EQ(s.account.Peek(), AccountState::SignedOut());
  // The state starts without a daemon, and so shows it as unreachable too. Tests that need a
  // working one must set it running and mark it reachable, as Running() does.
  EXPECT_EQ(s.daemon.Peek(), DaemonState::kUnreachable);
  EXPECT_EQ(s.system_extension.Peek().kind, SystemExtensionState::Kind::kActive);
  EXPECT_EQ(s.vpn_profile.Peek().kind, VPNProfileState::Kind::kUnknown);
  EXPECT_TRUE(s.is_network_available.Peek());
  EXPECT_TRUE(s.resources_endpoint_available.Peek());
  EXPECT_FALSE(s.daemon_reachable_for_display.Peek());
  EXPECT_EQ(s.exit_network_status.Peek(), ExitNetworkStatus::Direct());
  EXPECT_EQ(s.connection_intent_timeout, 15s);
  // A test host: no onboarding page, no extension or proxy service, a socket nobody serves.
  EXPECT_EQ(s.onboarding_page.Peek(), std::nullopt);
  EXPECT_EQ(s.transparent_proxy_manager(), nullptr);
  EXPECT_EQ(s.system_extension_manager(), nullptr);
  EXPECT_NE(s.daemon_client()->transport().SocketPath().find("corvane-tests-"), std::string::npos);
  // The sign-in client enrols and signs out through the daemon client.
  EXPECT_EQ(Auth().enroll_service.get(),
            static_cast<daemon::ManagedEnrollService*>(s.daemon_client()));
  // The cast gives the client's address as that base type, so the two pointers can be compared and
  // are equal when sign-out goes through this very client.
  EXPECT_EQ(Auth().sign_out_service.get(),
            static_cast<daemon::ManagedSignOutService*>(s.daemon_client()));
}

// Runs once with the preference absent and once with it set to true. The welcome page shows just
// for the absent one, and both runs have the services that an inert state lacks.
TEST(AppStateConstruction, OnboardingFollowsThePreference) {
  for (std::optional<bool> completed : {std::optional<bool>(), std::optional<bool>(true)}) {
    asio::io_context io;
    MemoryPreferences prefs;
    if (completed) prefs.Set("onboardingCompleted", *completed);
    AppState::Options o;
    o.executor = io.get_executor();
    o.defaults = &prefs;
    o.services = FakeServices(std::make_shared<CallLog>());
    // This state is not inert, so it is given a socket path that does not exist to keep it away
    // from a daemon running on the machine.
    o.daemon_socket_path = "/nonexistent/d.sock";
    auto s = AppState::Create(std::move(o));
    EXPECT_EQ(s->onboarding_page.Peek(),
              completed ? std::nullopt : std::optional(OnboardingPage::kWelcome));
    EXPECT_NE(s->transparent_proxy_manager(), nullptr);
    EXPECT_NE(s->system_extension_manager(), nullptr);
  }
}

TEST_F(AppStateTest, AnnouncesOnlyRealChanges) {
  auto& s = *state_;
  // These three writes repeat the starting values, so no property may announce anything.
  s.daemon_blocked.Set(false);
  s.daemon.Set(DaemonState::kUnreachable);
  s.profiles.Set({});
  EXPECT_TRUE(notices_.empty());
  s.daemon.Set(DaemonState::kRunning);
  s.daemon.Set(DaemonState::kRunning);
  EXPECT_EQ(notices_["daemon"], 1);
  // Lists are dropped while signed out, so an account is needed before the device list can count.
  SignIn("a");
  // Signing in announced changes of its own, which must not mix with the counts below.
  notices_.clear();
  std::vector<DeviceNode> list{Device("n1", true)};
  s.ApplyDeviceNodes(list);
  // The second, equal list is compared with the first and stays silent, so both device properties
  // have one notice.
  s.ApplyDeviceNodes(list);
  EXPECT_EQ(notices_["deviceNodes"], 1);
  EXPECT_EQ(notices_["devicesLoaded"], 1);
  s.ApplyAppTraffic({});
  s.ApplyAppTraffic({});
  EXPECT_EQ(notices_["appTraffic"], 2);  // never compared
  // In-place changes always announce.
  s.ForgetCurrentProfile();
  EXPECT_EQ(notices_["profiles"], 1);
}

// Writing an equal account has two separate effects: observers hear nothing, yet the reaction runs
// again, which gives a missing tenant context another chance to be fetched.
TEST_F(AppStateTest, EqualAccountWriteRunsTheReactionSilently) {
  SignIn("a");
  EXPECT_EQ(Calls("FetchAccountAccess"), 1);
  notices_.clear();
  state_->account.Set(AccountState::SignedIn(User("a")));
  Run();
  EXPECT_EQ(notices_["account"], 0);
  EXPECT_EQ(Calls("FetchAccountAccess"), 2);  // no context yet: fetched again
  // From here the fake answers with a context, so the next equal write fetches for the third time
  // and fills account_context.
  Console().access.active_tenant_id = "t1";
  Console().access.contexts = {{"t1", "acme", "Acme", "tenant-admin", std::nullopt}};
  state_->account.Set(AccountState::SignedIn(User("a")));
  Run();
  EXPECT_EQ(state_->account_context.Peek()->tenant_name, "Acme");
  state_->account.Set(AccountState::SignedIn(User("a")));
  Run();
  // The count stays at 3 because the last write found a context already known.
  EXPECT_EQ(Calls("FetchAccountAccess"), 3);  // a context is known: none
}

TEST_F(AppStateTest, AnotherSubjectResetsAccountDataOnce) {
  auto& s = *state_;
  SignIn("a");
  s.ApplyDeviceNodes({Device("n1", true)});
  s.ApplyConnections({ConnectionEntry{}});
  s.ApplyAppTraffic({AppTrafficEntry{}});
  // Differs from Direct(), so the check at the end can tell that the status was really reset.
  s.exit_network_status.Set(ExitNetworkStatus{{}, "x", std::nullopt, "active", std::nullopt});
  // Same subject, refreshing then signed in: nothing of the account's data changes.
  s.account.Set(AccountState::TokenRefreshing(User("a")));
  s.account.Set(AccountState::SignedIn(User("a")));
  EXPECT_EQ(s.device_nodes.Peek().size(), 1u);
  // Still 0 after refreshing and signing in again: the generation follows the subject, not the
  // state the session is in.
  EXPECT_EQ(s.exit_network_account_generation.Peek(), 0u);
  s.account.Set(AccountState::SignedIn(User("b")));
  Run();
  EXPECT_TRUE(s.device_nodes.Peek().empty());
  EXPECT_TRUE(s.connections.Peek().empty());
  EXPECT_TRUE(s.app_traffic.Peek().empty());
  EXPECT_FALSE(s.devices_loaded.Peek());
  EXPECT_EQ(s.exit_network_status.Peek(), ExitNetworkStatus::Direct());
  // The move from a to b raises it once, together with emptying the lists.
  EXPECT_EQ(s.exit_network_account_generation.Peek(), 1u);
}

TEST_F(AppStateTest, LoginGateAndAccountChoices) {
  auto& s = *state_;
  // Neither profile is current, so there is no daemon account to follow and the test decides who
  // is signed in.
  s.ApplyProfiles({Profile("p1", "a", false), Profile("p2", "b", false)});
  SignIn("a");
  s.ApplyConnectionState(ConnectionState::Connected(models::ConnectMode::kP2p));
  s.ApplyDeviceNodes({Device("n1", true)});
  // Set-up may already have enforced the gate, so the expiry is measured as one more than this.
  const int gates = Calls("EnforceDisconnectedNoOnDemand");
  // An expired token closes the login gate: the tunnel state goes back to idle, the device list is
  // emptied and the VPN is told to stay down.
  s.account.Set(AccountState::TokenExpired(User("a")));
  Run();
  EXPECT_EQ(s.connection.Peek(), ConnectionState::Idle());
  EXPECT_TRUE(s.device_nodes.Peek().empty());
  EXPECT_EQ(Calls("EnforceDisconnectedNoOnDemand"), gates + 1);
  ASSERT_EQ(s.AccountChoices().size(), 1u);
  // The expired account a is left out of the choices, since it is still the account of the
  // session.
  EXPECT_EQ(s.AccountChoices()[0].id, "p2");
  s.account.Set(AccountState::SigningIn());
  EXPECT_TRUE(s.AccountChoices().empty());
  s.account.Set(AccountState::SignedOut());
  // With no session left, both profiles can be chosen, a included.
  EXPECT_EQ(s.AccountChoices().size(), 2u);
  // Lists that arrive while signed out are dropped.
  s.ApplyDeviceNodes({Device("n1", true)});
  s.ApplyConnections({ConnectionEntry{}});
  EXPECT_FALSE(s.devices_loaded.Peek());
  EXPECT_FALSE(s.connections_loaded.Peek());
}

TEST_F(AppStateTest, LateContextReplyIsDropped) {
  bool release = false;
  Console().access.active_tenant_id = "t1";
  Console().access.contexts = {{"t1", std::nullopt, "Acme", "member", std::nullopt}};
  Clock* clock = &clock_;
  // Holds each access fetch back, looking every second of virtual time whether it may go on, so
  // that the account can change while replies are under way.
  Console().delay = [clock, &release]() -> asio::awaitable<void> {
    while (!release) co_await clock->Sleep(1s);
  };
  // The drain inside SignIn returns although the fetch is unfinished, because the fetch is waiting
  // on the virtual clock.
  SignIn("a");
  state_->account.Set(AccountState::SignedIn(User("b")));  // another account meanwhile
  Run();
  // b's own fetch and a's late one both come back; only a reply for b may land.
  state_->account.Set(AccountState::SignedOut());
  release = true;
  // Longer than the 1 s sleep, so the waiting fetches wake, see release and deliver their replies.
  clock_.Advance(2s);
  // The last write signed out, so neither the reply for a nor the one for b belongs to the present
  // account and both are dropped.
  EXPECT_EQ(state_->account_context.Peek(), std::nullopt);
}

TEST_F(AppStateTest, AccountMenuAddressAndAdminLinks) {
  auto& s = *state_;
  SignIn("a");
  auto menu = s.AccountMenuProfiles();
  ASSERT_EQ(menu.size(), 1u);
  // With no profile list the menu makes one entry from the signed-in user. It has no profile id,
  // and no tenant name until a context is known.
  EXPECT_EQ(menu[0].id, "");
  EXPECT_EQ(menu[0].tenant_name, "");
  EXPECT_TRUE(menu[0].current);
  EXPECT_TRUE(s.ShowsAdminConsole());  // no context yet: treated as an admin
  // Being treated as an admin shows the console entry, but a billing link also needs the tenant's
  // slug, which is still missing.
  EXPECT_EQ(s.ManagePlanURL(), std::nullopt);
  s.account_context.Set(TenantContext{"t1", "acme", "Acme", "member", std::nullopt});
  EXPECT_FALSE(s.ShowsAdminConsole());
  EXPECT_EQ(s.ManagePlanURL(), std::nullopt);
  s.account_context.Set(TenantContext{"t1", "acme", "Acme", "tenant-admin", std::nullopt});
  EXPECT_EQ(s.ManagePlanURL(), "https://acme." +
                                   auth::AuthConfig::Built().GetOrigins().tenant_console_domain +
                                   "/console/settings/billing");
  // The link is checked twice: written out above, which fixes its form, and here against the
  // function that builds it, so that the two cannot drift apart.
  EXPECT_EQ(s.ManagePlanURL(), auth::AuthConfig::Built().BillingURL("acme"));
  // This slug has capitals and an underscore. Even an admin gets no link from it, while the menu
  // entry still takes its name from the context.
  s.account_context.Set(TenantContext{"t1", "Bad_Slug", "Acme", "tenant-admin", std::nullopt});
  EXPECT_EQ(s.ManagePlanURL(), std::nullopt);
  EXPECT_EQ(s.AccountMenuProfiles()[0].tenant_name, "Acme");

  s.ApplyProfiles({Profile("p1", "a", true, "100.64.0.9")});
  // With no devices loaded, the address comes from the current profile.
  EXPECT_EQ(s.LocalAddressForDisplay(), "100.64.0.9");
  s.ApplyDeviceNodes({Device("peer", true), Device("me", true, true)});
  // The local device's own address wins over the profile's once it is in the list: "me" has two
  // letters, hence 100.64.0.2.
  EXPECT_EQ(s.LocalAddressForDisplay(), "100.64.0.2");
  s.account_switch.Set(AccountSwitch{Profile("p2", "b", false), true});
  // During a switch neither source is used, so no address is shown.
  EXPECT_EQ(s.LocalAddressForDisplay(), std::nullopt);
}

// One button does four things depending on the state: it starts a login, starts one that requires
// MFA, cancels a login under way, or does nothing when signed in.
TEST_F(AppStateTest, AccountEntryButton) {
  auto& s = *state_;
  s.HandleAccountEntryTap();
  s.auth_failure.Set(AuthFailure{AuthFailure::Kind::kMfaRequired, ""});
  s.HandleAccountEntryTap();
  s.account.Set(AccountState::SigningIn());
  s.HandleAccountEntryTap();
  SignIn("a");
  s.HandleAccountEntryTap();
  // Indexes work here because the three taps come before the sign-in, whose fetch also writes to
  // the log.
  EXPECT_EQ(log_->calls[0], "StartLogin");
  EXPECT_EQ(log_->calls[1], "StartLoginRequiringMFA");
  EXPECT_EQ(log_->calls[2], "CancelLogin");
  // The total of 3 shows that the tap while signed in added none of these calls.
  EXPECT_EQ(Calls("StartLogin") + Calls("StartLoginRequiringMFA") + Calls("CancelLogin"), 3);
  s.SignOut();
  EXPECT_EQ(s.auth_failure.Peek(), std::nullopt);
  EXPECT_EQ(s.account.Peek(), AccountState::SignedOut());
  EXPECT_EQ(Calls("SignOut"), 1);
}

TEST_F(AppStateTest, ReachabilityWaitsOutTheGraceOnVirtualTime) {
  auto& s = *state_;
  s.daemon.Set(DaemonState::kRunning);
  s.MarkDaemonReachable();
  // Drop, then an event within the grace: shown reachable throughout.
  auto task = s.MarkDaemonUnreachableWithGrace(3s);
  EXPECT_TRUE(task);
  // The second drop neither starts another wait nor restarts the 3 s; it returns the task already
  // running.
  EXPECT_EQ(s.MarkDaemonUnreachableWithGrace(3s), task);  // a second drop: the same task
  s.daemon.Set(DaemonState::kUnreachable);
  // 100 ms before the grace ends, so the drop must not show yet although the daemon already reads
  // unreachable.
  clock_.Advance(2900ms);
  EXPECT_TRUE(s.daemon_reachable_for_display.Peek());
  s.MarkDaemonReachable();
  // Far past the end of the first grace. Had the daemon's return not cancelled it, it would have
  // ended by now.
  clock_.Advance(5s);
  EXPECT_TRUE(s.daemon_reachable_for_display.Peek());
  // The one notice is from the first MarkDaemonReachable; the short drop caused none.
  EXPECT_EQ(notices_["daemonReachableForDisplay"], 1);
  // A drop that lasts: unreachable once 3 s have passed, not before.
  s.MarkDaemonUnreachableWithGrace(3s);
  clock_.Advance(2999ms);
  EXPECT_TRUE(s.daemon_reachable_for_display.Peek());
  // 2999 ms and 1 ms make exactly 3 s, which is when the display changes.
  clock_.Advance(1ms);
  EXPECT_FALSE(s.daemon_reachable_for_display.Peek());
  // The finished task clears its own handle, so a later drop can start a new one.
  EXPECT_FALSE(s.daemon_grace_task);
  // Already shown unreachable: nothing starts.
  EXPECT_FALSE(s.MarkDaemonUnreachableWithGrace(3s));
  EXPECT_EQ(clock_.Pending(), 0u);
  // The grace ends while the state still reads running: stays reachable.
  s.MarkDaemonReachable();
  s.daemon.Set(DaemonState::kRunning);
  s.MarkDaemonUnreachableWithGrace(3s);
  clock_.Advance(3s);
  // When the grace ends it looks at the daemon state again and does not rely on the drop that
  // started it.
  EXPECT_TRUE(s.daemon_reachable_for_display.Peek());
  // A daemon reporting another state is shown unreachable at once, cancelling a grace.
  s.MarkDaemonUnreachableWithGrace(3s);
  s.MarkDaemonUnreachableNow();
  EXPECT_FALSE(s.daemon_reachable_for_display.Peek());
  // Lets the cancelled wait finish on the loop, so that the pending count read next shows whether
  // it left a timer behind.
  Run();
  EXPECT_EQ(clock_.Pending(), 0u);
}

TEST_F(AppStateTest, GraceTaskOutlivingTheStateDoesNothing) {
  state_->MarkDaemonReachable();
  state_->MarkDaemonUnreachableWithGrace(3s);
  // Drops the fixture's hold on the state while the grace task is still waiting on the clock,
  // which lives on in the fixture.
  state_.reset();
  clock_.Advance(3s);  // must not touch the gone state
  SUCCEED();
}

// Without the blocked flag the reason is ignored. With it, tenant_suspended and owner_disabled set
// their own flags, and another word or none counts as a block of the device.
TEST_F(AppStateTest, BlockFlagsFollowTheReasonTable) {
  struct Row {
    bool blocked;
    std::optional<std::string> reason;
    bool is_blocked, disabled, suspended;
  } rows[] = {
      {false, "owner_disabled", false, false, false},
      {true, "tenant_suspended", false, false, true},
      {true, "owner_disabled", false, true, true},
      {true, "something_else", true, false, false},
      {true, std::nullopt, true, false, false},
  };
  for (const auto& r : rows) {
    state_->ApplyDaemonBlocked(r.blocked, r.reason);
    EXPECT_EQ(state_->daemon_blocked.Peek(), r.is_blocked) << r.reason.value_or("-");
    EXPECT_EQ(state_->daemon_account_disabled.Peek(), r.disabled) << r.reason.value_or("-");
    EXPECT_EQ(state_->daemon_tenant_suspended.Peek(), r.suspended) << r.reason.value_or("-");
    // The rows share one state, so each ends unblocked and the next starts without flags.
    state_->ApplyDaemonBlocked(false, std::nullopt);
  }
}

// Follows a block from the sign-out it causes through later events that must not replace it, to
// the one case in which it is lifted.
TEST_F(AppStateTest, BlockSignsOutAndOutranksPolicy) {
  auto& s = *state_;
  SignIn("a");
  s.ApplyDeviceNodes({Device("n1", true)});
  const int gates = Calls("EnforceDisconnectedNoOnDemand");
  s.ApplyDaemonBlocked(true, std::nullopt);
  Run();
  EXPECT_EQ(s.auth_failure.Peek()->kind, AuthFailure::Kind::kDeviceBlocked);
  EXPECT_EQ(Calls("SignOut"), 1);
  // At least one more is required; how often the gate is enforced during a block is left open.
  EXPECT_GE(Calls("EnforceDisconnectedNoOnDemand"), gates + 1);
  EXPECT_TRUE(s.device_nodes.Peek().empty());
  EXPECT_EQ(s.GetTerminalState()->kind, TerminalState::Kind::kBlocked);
  // A policy denial, a policy sign-in failure and an expiry keep the block.
  s.sign_in_policy_reason.Set("os_not_approved");
  s.ApplyDevicePolicyDenied();
  // Each of these three would set or clear a failure by itself, as the next test but one to sign
  // out shows, but a block already in place wins.
  s.FailLoginForSignInPolicy("mfa_required");
  s.SignOutAsSessionExpired();
  EXPECT_EQ(s.auth_failure.Peek()->kind, AuthFailure::Kind::kDeviceBlocked);
  // The block ends because the sign-out logged the daemon out: nobody lifted it, it stays.
  s.ApplyDaemonBlocked(false, std::nullopt);
  EXPECT_EQ(s.auth_failure.Peek()->kind, AuthFailure::Kind::kDeviceBlocked);
  // Unblocked while the daemon is still enrolled: the failure goes.
  s.ApplyDaemonBlocked(true, std::nullopt);
  // A current profile is the sign that the daemon is still enrolled. Without one, as in the step
  // before, the end of the block is not taken as an admin's decision.
  s.profiles.Set({Profile("p1", "a", true)});
  s.ApplyDaemonBlocked(false, std::nullopt);
  EXPECT_EQ(s.auth_failure.Peek(), std::nullopt);
}

// Walks through the sign-outs caused by policy or expiry in one state, with the total of SignOut
// calls growing from step to step.
TEST_F(AppStateTest, PolicyAndExpirySignOuts) {
  auto& s = *state_;
  using K = AuthFailure::Kind;
  SignIn("a");
  s.sign_in_policy_reason.Set("mfa_required");
  // mfa_required is about how the user signs in and not about the device, so a device denial with
  // that word neither fails nor signs out.
  s.ApplyDevicePolicyDenied();  // not a device-policy word: nothing
  EXPECT_EQ(s.auth_failure.Peek(), std::nullopt);
  EXPECT_EQ(Calls("SignOut"), 0);
  s.sign_in_policy_reason.Set("device_posture_unmet");
  s.ApplyDevicePolicyDenied();
  EXPECT_EQ(s.auth_failure.Peek()->kind, K::kDeviceDoesNotMeetPolicy);
  EXPECT_EQ(Calls("SignOut"), 1);
  s.FailLoginForSignInPolicy(std::nullopt);  // no word: the device policy
  EXPECT_EQ(s.auth_failure.Peek()->kind, K::kDeviceDoesNotMeetPolicy);
  s.FailLoginForSignInPolicy("authentication_expired");
  EXPECT_EQ(s.auth_failure.Peek()->kind, K::kAuthenticationExpired);
  s.SignOutAsSessionExpired();
  // An expired session signs out without leaving a failure, and removes the one set before it.
  EXPECT_EQ(s.auth_failure.Peek(), std::nullopt);
  // One each for the device posture denial, the sign-in failure without a word, the expired
  // authentication and the expired session.
  EXPECT_EQ(Calls("SignOut"), 4);
  // Re-authentication needed while signed in: sign-out with the policy's failure...
  SignIn("a");
  s.sign_in_policy_reason.Set("mfa_required");
  // The reaction works inside this write, so its results are checked without draining the loop.
  s.daemon_needs_reauth.Set(true);
  EXPECT_EQ(s.auth_failure.Peek()->kind, K::kMfaRequired);
  EXPECT_EQ(Calls("SignOut"), 5);
  // ...but not while an enrolment runs; the gate still applies.
  s.daemon_needs_reauth.Set(false);
  SignIn("a");
  s.ApplyDeviceNodes({Device("n1", true)});
  // With an enrolment under way the reaction leaves the session and its failure alone, so the
  // count stays at 5, but the login gate still empties the devices.
  Auth().enroll_in_flight = true;
  s.daemon_needs_reauth.Set(true);
  EXPECT_EQ(Calls("SignOut"), 5);
  EXPECT_TRUE(s.device_nodes.Peek().empty());
}

// A suspension remembers that the tunnel was in use. The end of the suspension refreshes the
// session just when nobody is signed in any more.
TEST_F(AppStateTest, SuspensionRemembersTheTunnelAndRestores) {
  auto& s = *state_;
  SignIn("a");
  // A tunnel that is still connecting counts as in use, so the suspension notes it for a
  // reconnect.
  s.ApplyConnectionState(ConnectionState::Connecting(models::ConnectMode::kP2p));
  s.ApplyDaemonBlocked(true, "tenant_suspended");
  EXPECT_TRUE(s.reconnect_after_suspension);
  s.ApplyDaemonBlocked(false, std::nullopt);
  Run();
  EXPECT_EQ(Calls("RefreshAfterTenantRestored"), 0);  // signed in: no refresh
  s.ApplyDaemonBlocked(true, "tenant_suspended");
  s.account.Set(AccountState::SignedOut());
  // Signing out drops the note, so the tunnel is not brought up later for a session the user has
  // left.
  EXPECT_FALSE(s.reconnect_after_suspension);
  s.ApplyDaemonBlocked(false, std::nullopt);
  Run();
  EXPECT_EQ(Calls("RefreshAfterTenantRestored"), 1);
}

TEST_F(AppStateTest, ListsFlagsAndReset) {
  auto& s = *state_;
  SignIn("a");
  s.SetDevicesLoadFailed(true);
  s.SetConnectionsLoadFailed(true);
  s.ApplyDeviceNodes({Device("n1", true)});
  // An empty list is still an answer: it clears the failed flag and counts as loaded.
  s.ApplyConnections({});
  EXPECT_FALSE(s.devices_load_failed.Peek());
  EXPECT_FALSE(s.connections_load_failed.Peek());
  EXPECT_TRUE(s.connections_loaded.Peek());
  s.favorite_resource_ids.Set({"r1"});
  s.resource_authentication_challenge.Set(ResourceAuthenticationChallenge{"r1", "db", "x"});
  s.pending_resource_requests.Set({"r2"});
  notices_.clear();
  // Clears what came from the network, here the pending requests and the loaded flags, but keeps
  // the favourites and the open authentication challenge.
  s.ClearNetworkData();
  EXPECT_EQ(s.favorite_resource_ids.Peek(), std::set<std::string>{"r1"});
  EXPECT_TRUE(s.resource_authentication_challenge.Peek().has_value());
  EXPECT_TRUE(s.pending_resource_requests.Peek().empty());
  EXPECT_FALSE(s.devices_loaded.Peek());
  EXPECT_EQ(notices_["appTraffic"], 1);  // announced even though it was empty
}

TEST_F(AppStateTest, FavouritesFollowTheAccount) {
  // Uses the same preferences as the state, so what is saved here is what signing in reads.
  FavoriteResourceStore store(&prefs_);
  store.Save({"r2", "r1"}, "a");
  // The ids are kept in order whatever order they were given in, under a key for the account.
  EXPECT_EQ(prefs_.GetDict("favoriteResources").value().at("a"), (PrefList{"r1", "r2"}));
  SignIn("a");
  EXPECT_EQ(state_->favorite_resource_ids.Peek(), (std::set<std::string>{"r1", "r2"}));
  SignIn("b");
  // b has no entry, so its favourites are empty and those of a do not carry over.
  EXPECT_TRUE(state_->favorite_resource_ids.Peek().empty());
  state_->account.Set(AccountState::SignedOut());
  EXPECT_TRUE(state_->favorite_resource_ids.Peek().empty());
  store.Save({}, "a");  // an empty set removes the account's entry
  EXPECT_FALSE(prefs_.GetDict("favoriteResources").value().contains("a"));
}

TEST_F(AppStateTest, FollowsTheDaemonsCurrentAccount) {
  auto& s = *state_;
  s.ApplyProfiles({Profile("p1", "a", true)});
  Run();
  EXPECT_EQ(Calls("ActivateAccount a"), 1);
  EXPECT_EQ(s.account.Peek().user->subject, "a");
  s.ApplyProfiles({Profile("p1", "a", true)});
  Run();
  // Applying the same list again does not activate a second time, because the signed-in subject
  // already matches the current profile.
  EXPECT_EQ(Calls("ActivateAccount a"), 1);  // already that account
}

// Every row of the status tables, each from a fresh state.
struct StatusRow {
  const char* name;
  std::function<void(AppState&)> arrange;
  // Empty when the state is not terminal, which still leaves a title and a subtitle to show.
  std::optional<TerminalState::Kind> terminal;
  std::string title;
  std::string subtitle;
  // Empty when the toggle can be used; otherwise the reason it cannot.
  std::optional<std::string> toggle;
};

// Sets both the daemon's state and its shown reachability. With just the first, the display would
// still say that the service is unavailable.
void Running(AppState& s) {
  s.daemon.Set(DaemonState::kRunning);
  s.MarkDaemonReachable();
}
// Running comes first, so a row built on this starts from a working service and changes one thing.
void SignedIn(AppState& s) {
  Running(s);
  s.account.Set(AccountState::SignedIn(User("a")));
}

// Pins the terminal state, title, subtitle and toggle reason together, because each is worked out
// by its own order of precedence and they can name different causes for one state.
TEST_F(AppStateTest, StatusTablesRowByRow) {
  using TK = TerminalState::Kind;
  using FK = AuthFailure::Kind;
  const std::string ell = "\u2026";
  auto failure = [](FK k, std::string d = "") {
    // Captures by value, since the returned function is called after the parameters are gone.
    return [k, d](AppState& s) {
      Running(s);
      s.auth_failure.Set(AuthFailure{k, d});
    };
  };
  std::vector<StatusRow> rows = {
      {"blocked beats update and unreachable",
       [](AppState& s) {
         // Running() is left out, so the daemon is unreachable while a block and an update are
         // also set. The block takes the terminal state and title, yet the subtitle and the toggle
         // still speak of the service.
         s.auth_failure.Set(AuthFailure{FK::kDeviceBlocked, ""});
         s.update_requirement.Set(UpdateRequirement{"2.4.0", "2.3.1", {}});
       },
       TK::kBlocked, "An admin blocked this device", "The Corvane service isn't running",
       "Corvane's service isn't running yet."},
      {"update required",
       [](AppState& s) {
         Running(s);
         // The update takes the terminal state alone; the texts remain those of a signed-out user.
         s.update_requirement.Set(UpdateRequirement{"2.4.0", "2.3.1", {}});
       },
       TK::kUpdateRequired, "Not signed in", "Sign in to get started", "Sign in first."},
      {"unreachable with a path", [](AppState&) {}, TK::kServiceUnavailable, "Service unavailable",
       "The Corvane service isn't running", "Corvane's service isn't running yet."},
      {"unreachable without a path", [](AppState& s) { s.is_network_available.Set(false); },
       TK::kServiceUnavailable, "No network", "Check your connection and try again",
       "Corvane's service isn't running yet."},
      {"unreachable within the grace, signed in",
       [](AppState& s) {
         SignedIn(s);
         // SignedIn marked the daemon reachable and nothing has ended that, so there is no
         // terminal state although the title already reports the drop.
         s.daemon.Set(DaemonState::kUnreachable);
       },
       std::nullopt, "Service unavailable", "The Corvane service isn't running",
       "Corvane's service isn't running yet."},
      {"starting, signed in",
       [](AppState& s) {
         SignedIn(s);
         s.daemon.Set(DaemonState::kStarting);
       },
       std::nullopt, "Starting" + ell, "Working" + ell, "Corvane's service isn't running yet."},
      {"stopping, signed in",
       [](AppState& s) {
         SignedIn(s);
         s.daemon.Set(DaemonState::kStopping);
       },
       std::nullopt, "Shutting down" + ell, "Turn on to connect",
       "Corvane's service isn't running yet."},
      {"suspended",
       [](AppState& s) {
         SignedIn(s);
         // The daemon runs here, yet a suspension has its own terminal state, title and toggle
         // reason.
         s.ApplyDaemonBlocked(true, "tenant_suspended");
       },
       TK::kTenantSuspended, "Corvane suspended this network",
       "Reconnects automatically once restored", "Corvane suspended this network."},
      {"disabled and suspended",
       [](AppState& s) {
         SignedIn(s);
         // owner_disabled sets the disabled and the suspended flag, and the disabled texts win.
         s.ApplyDaemonBlocked(true, "owner_disabled");
       },
       TK::kAccountDisabled, "An admin disabled your account",
       "Reconnects automatically once restored", "An admin disabled your account."},
      {"account switch",
       [](AppState& s) {
         SignedIn(s);
         // The connection itself is idle; "Connecting" comes from the switch, and the name comes
         // from its target profile.
         s.account_switch.Set(AccountSwitch{Profile("p2", "b", false), true});
       },
       std::nullopt, "Connecting" + ell, "Switching to Tenant p2", "Switching to Tenant p2" + ell},
      {"refreshing",
       [](AppState& s) {
         Running(s);
         s.account.Set(AccountState::TokenRefreshing(User("a")));
       },
       std::nullopt, "Refreshing session" + ell, "Working" + ell, std::nullopt},
      {"idle with three peers",
       [](AppState& s) {
         SignedIn(s);
         // Four of the five are online, but "me" is this device, so three peers are left. While
         // idle the subtitle ignores the number.
         s.ApplyDeviceNodes({Device("p1", true), Device("p22", true), Device("p333", true),
                             Device("me", true, true), Device("off", false)});
       },
       std::nullopt, "Not connected", "Turn on to connect", std::nullopt},
      {"connected with three peers",
       [](AppState& s) {
         SignedIn(s);
         s.ApplyConnectionState(ConnectionState::Connected(models::ConnectMode::kP2p));
         // The same three peers and the local device, now connected, give "3 devices online".
         s.ApplyDeviceNodes({Device("p1", true), Device("p22", true), Device("p333", true),
                             Device("me", true, true)});
       },
       std::nullopt, "Connected", "3 devices online", std::nullopt},
      {"connected with one peer, switching off",
       [](AppState& s) {
         SignedIn(s);
         s.ApplyConnectionState(ConnectionState::Connected(models::ConnectMode::kP2p));
         s.ApplyDeviceNodes({Device("p1", true)});
         // The intent is off while the tunnel is still up, so the title stays "Connected" and just
         // the toggle says that it is disconnecting.
         s.connection_intent.Set(false);
       },
       std::nullopt, "Connected", "1 device online", "Disconnecting" + ell},
      {"connected alone",
       [](AppState& s) {
         SignedIn(s);
         s.ApplyConnectionState(ConnectionState::Connected(models::ConnectMode::kP2p));
         // The list is loaded but holds nothing except this device, so the text is "No other
         // devices" and not the loading text.
         s.ApplyDeviceNodes({Device("me", true, true)});
       },
       std::nullopt, "Connected", "No other devices", std::nullopt},
      {"connecting before devices",
       [](AppState& s) {
         SignedIn(s);
         // No device list has arrived, so the subtitle says that it is loading and does not claim
         // that there are no devices.
         s.ApplyConnectionState(ConnectionState::Connecting(models::ConnectMode::kRelay));
       },
       std::nullopt, "Connecting" + ell, "Loading devices" + ell, "Already connecting" + ell},
      {"disconnected",
       [](AppState& s) {
         SignedIn(s);
         s.ApplyConnectionState(ConnectionState::Disconnected());
       },
       std::nullopt, "Disconnected", "Turn on to connect", std::nullopt},
      {"dns error",
       [](AppState& s) {
         SignedIn(s);
         // The title is the error text itself, while the subtitle gives advice chosen by what the
         // text says, here DNS.
         s.ApplyConnectionState(ConnectionState::Error("DNS lookup failed"));
       },
       std::nullopt, "DNS lookup failed", "Check your DNS settings", std::nullopt},
      {"auth error",
       [](AppState& s) {
         SignedIn(s);
         s.ApplyConnectionState(ConnectionState::Error("Authentication failed"));
       },
       std::nullopt, "Authentication failed", "Try signing in again", std::nullopt},
      {"other error",
       [](AppState& s) {
         SignedIn(s);
         // Neither DNS nor authentication is named, so the subtitle has no advice and repeats the
         // error.
         s.ApplyConnectionState(ConnectionState::Error("No relay available"));
       },
       std::nullopt, "No relay available", "No relay available", std::nullopt},
      {"onboarding open",
       [](AppState& s) {
         SignedIn(s);
         // An open onboarding window blocks just the toggle; title and subtitle stay those of an
         // idle connection.
         s.onboarding_page.Set(OnboardingPage::kPermissions);
       },
       std::nullopt, "Not connected", "Turn on to connect", "Finish setup first."},
      {"signed in with a failure",
       [](AppState& s) {
         SignedIn(s);
         // A failure left over from an earlier sign-in is not shown while an account is signed in,
         // and the toggle stays usable.
         s.auth_failure.Set(AuthFailure{FK::kExchangeFailed, "x"});
       },
       std::nullopt, "Not connected", "Turn on to connect", std::nullopt},
      {"exchange failed", failure(FK::kExchangeFailed, "bad code"), TK::kSignInFailed,
       "Sign-in failed", "bad code", "Sign in first."},
      {"device limit", failure(FK::kDeviceLimitReached, "full"), TK::kDeviceLimitReached,
       "This network is at its device limit", "full", "Sign in first."},
      {"mfa", failure(FK::kMfaRequired), TK::kPolicyMFA, "Finish MFA to connect",
       "Finish verification, then sign in", "Sign in first."},
      {"expired auth", failure(FK::kAuthenticationExpired), TK::kSessionExpired, "Session expired",
       "Sign in again to continue", "Sign in first."},
      {"device policy", failure(FK::kDeviceDoesNotMeetPolicy), TK::kPolicyDevice,
       "This device doesn't meet the sign-in policy",
       "Your OS or device settings don't meet the requirements. Signing in again won't help.",
       "Sign in first."},
      {"keychain", failure(FK::kKeychainWriteFailed), TK::kSignInFailed, "Sign-in failed",
       "Couldn't save to the keyring, so sign-in didn't finish. Check that the keyring is "
       "running and unlocked.",
       "Sign in first."},
      {"token expired",
       [](AppState& s) {
         Running(s);
         s.account.Set(AccountState::TokenExpired(User("a")));
       },
       TK::kSessionExpired, "Session expired", "Sign in again", "Sign in first."},
      {"signing in",
       [](AppState& s) {
         Running(s);
         s.account.Set(AccountState::SigningIn());
       },
       TK::kSigningIn, "Signing in" + ell, "Finish in your browser", "Sign in first."},
      {"signed out", Running, TK::kSignedOut, "Not signed in", "Sign in to get started",
       "Sign in first."},
  };
  for (const auto& row : rows) {
    // A new loop, set of preferences and state per row, so no flag, failure or task of one row
    // reaches the next.
    asio::io_context io;
    MemoryPreferences prefs;
    AppState::Options o;
    o.executor = io.get_executor();
    o.defaults = &prefs;
    o.services = FakeServices(std::make_shared<CallLog>());
    o.inert = true;
    auto s = AppState::Create(std::move(o));
    row.arrange(*s);
    // Finishes the work the row started before the texts are read.
    RunUntilIdle(io);
    auto terminal = s->GetTerminalState();
    EXPECT_EQ(terminal ? std::optional(terminal->kind) : std::nullopt, row.terminal) << row.name;
    EXPECT_EQ(s->StatusTitle(), row.title) << row.name;
    EXPECT_EQ(s->StatusSubtitle(), row.subtitle) << row.name;
    EXPECT_EQ(s->ConnectionToggleDisabledReason(), row.toggle) << row.name;
  }
}

// Checks static functions that take a health value and a flag or runtime state, so no AppState is
// built.
TEST(AppStateStatus, SecureDNSTexts) {
  using HS = daemon::SecureDNSHealthState;
  using R = SecureDNSRuntimeState;
  struct Row {
    HS state;
    // The "on" and "off" texts belong to the second argument being true or false. When false, a
    // health of checking, protected, degraded or unavailable reads as not running, while unknown
    // and not configured read the same either way.
    const char *title_on, *title_off, *short_on, *short_off;
  } rows[] = {
      {HS::kUnknown, "Checking Secure DNS", "Checking Secure DNS", "Checking\u2026",
       "Checking\u2026"},
      {HS::kDisabled, "Secure DNS not configured", "Secure DNS not configured", "Not set up",
       "Not set up"},
      {HS::kChecking, "Checking Secure DNS", "Secure DNS not running", "Checking\u2026", "Paused"},
      {HS::kProtected, "Secure DNS on", "Secure DNS not running", "On", "Paused"},
      {HS::kPlaintextFallback, "Secure DNS degraded", "Secure DNS not running", "Degraded",
       "Paused"},
      {HS::kUnavailable, "Secure DNS unavailable", "Secure DNS not running", "Unavailable",
       "Paused"},
  };
  for (const auto& r : rows) {
    SecureDNSHealth h{r.state, std::nullopt, std::nullopt};
    EXPECT_EQ(AppState::SecureDNSHealthTitleFor(h, true), r.title_on);
    EXPECT_EQ(AppState::SecureDNSHealthTitleFor(h, false), r.title_off);
    EXPECT_EQ(AppState::SecureDNSShortValueFor(h, true), r.short_on);
    EXPECT_EQ(AppState::SecureDNSShortValueFor(h, false), r.short_off);
  }
  auto detail = [](HS s, R r) {
    return AppState::SecureDNSHealthDetailFor({s, std::nullopt, std::nullopt}, r);
  };
  EXPECT_EQ(detail(HS::kDisabled, R::kActive),
            "Queries aren't encrypted. An admin turns this on for the network.");
  // Not being configured is reported before the connection is looked at, so the text stays the
  // same without one.
  EXPECT_EQ(detail(HS::kDisabled, R::kNotConnected), detail(HS::kDisabled, R::kActive));
  EXPECT_EQ(detail(HS::kUnknown, R::kActive), "Waiting for the service");
  // For a configured resolver the runtime state comes first: as long as it is not active, its text
  // replaces the health's own, even for kProtected.
  EXPECT_EQ(detail(HS::kProtected, R::kNotConnected), "Checked again once you connect");
  EXPECT_EQ(detail(HS::kProtected, R::kDaemonUnavailable), "Reconnecting to the service");
  EXPECT_EQ(detail(HS::kProtected, R::kSettingsPending), "Applying DNS settings");
  EXPECT_EQ(detail(HS::kChecking, R::kActive), "Checking now");
  EXPECT_EQ(detail(HS::kProtected, R::kActive), "DNS queries are encrypted");
  EXPECT_EQ(detail(HS::kPlaintextFallback, R::kActive),
            "Some queries are falling back to plaintext");
  EXPECT_EQ(detail(HS::kUnavailable, R::kActive),
            "Queries aren't encrypted. Check your connection or DNS settings.");
  for (HS s : {HS::kUnknown, HS::kDisabled, HS::kChecking, HS::kProtected}) {
    EXPECT_FALSE(AppState::SecureDNSHealthNeedsAttentionFor({s, {}, {}}, true));
  }
  EXPECT_TRUE(AppState::SecureDNSHealthNeedsAttentionFor({HS::kUnavailable, {}, {}}, true));
  // The same trouble needs no attention when the flag is false.
  EXPECT_FALSE(AppState::SecureDNSHealthNeedsAttentionFor({HS::kUnavailable, {}, {}}, false));
}

// Moves one state through the summary's cases in turn, so the order of the steps matters: each
// builds on the account, connection and flags left by the one before.
TEST_F(AppStateTest, StatusSummaryRows) {
  auto& s = *state_;
  using A = StatusSummary::Action;
  EXPECT_EQ(s.GetStatusSummary(),
            (StatusSummary{"Unavailable", "Corvane service isn't running", std::nullopt}));
  Running(s);
  EXPECT_EQ(s.GetStatusSummary(), (StatusSummary{"Corvane", "Not signed in", A::kSignIn}));
  // The profile is known but not current, so the user is asked to choose an account and is not
  // offered the sign-in action.
  s.profiles.Set({Profile("p1", "a", false)});
  EXPECT_EQ(s.GetStatusSummary(), (StatusSummary{"Corvane", "Choose an account", std::nullopt}));
  SignIn("a");
  EXPECT_EQ(s.GetStatusSummary(),
            (StatusSummary{"Not connected", "Turn on to reach your network", std::nullopt}));
  s.account_context.Set(TenantContext{"t", std::nullopt, "", "member", std::nullopt});
  s.ApplyConnectionState(ConnectionState::Connecting(models::ConnectMode::kP2p));
  EXPECT_EQ(s.GetStatusSummary(), (StatusSummary{"Connecting\u2026", "Reaching ", std::nullopt}));
  s.ApplyConnectionState(ConnectionState::Connected(models::ConnectMode::kP2p));
  using M = models::ConnectionMode;
  // The local device is left out although its mode is direct, and "dddd" is still connecting, so
  // what counts is two direct and one relayed.
  s.ApplyDeviceNodes({Device("a", true, false, M::kDirect), Device("bb", true, false, M::kDirect),
                      Device("ccc", true, false, M::kRelay), Device("me", true, true, M::kDirect),
                      Device("dddd", true, false, M::kConnecting)});
  EXPECT_EQ(s.GetStatusSummary().detail, "2 direct, 1 relayed");
  // The single peer is neither direct nor relayed, so the detail falls back to the number of
  // devices online.
  s.ApplyDeviceNodes({Device("dddd", true, false, M::kConnecting)});
  EXPECT_EQ(s.GetStatusSummary().detail, "1 device online");
  // A failed switch of the exit network replaces the detail; the title stays "Connected".
  s.exit_network_switch_failed.Set(true);
  EXPECT_EQ(s.GetStatusSummary(),
            (StatusSummary{"Connected", "Couldn't switch exit network. Try again in a moment.",
                           std::nullopt}));
  // The match on the error text is case-sensitive: this lower-case form is shown as it is, while
  // the capitalised one below becomes "Timed out. Try again."
  s.ApplyConnectionState(ConnectionState::Error("connection timed out"));
  s.exit_network_switch_failed.Set(false);
  EXPECT_EQ(s.GetStatusSummary().detail, "connection timed out");
  s.ApplyConnectionState(ConnectionState::Error("Connection timed out"));
  EXPECT_EQ(s.GetStatusSummary().detail, "Timed out. Try again.");
  s.account.Set(AccountState::TokenExpired(User("a")));
  // Set again to show that an expired session outranks the failed switch in both title and detail.
  s.exit_network_switch_failed.Set(true);
  EXPECT_EQ(s.GetStatusSummary(),
            (StatusSummary{"Session expired", "Sign in again to reconnect", A::kSignIn}));
}

// Pins title, detail and offered action, one fresh state per row. The action is there where
// signing in or cancelling can help, and absent for a block, a suspension or a policy the user
// cannot meet.
TEST(AppStateStatus, SummaryOfEveryTerminalState) {
  using FK = AuthFailure::Kind;
  using A = StatusSummary::Action;
  struct Row {
    std::function<void(AppState&)> arrange;
    StatusSummary want;
  };
  auto failure = [](FK k, std::string d = "") {
    return [k, d](AppState& s) {
      Running(s);
      s.auth_failure.Set(AuthFailure{k, d});
    };
  };
  std::vector<Row> rows = {
      {[](AppState& s) {
         Running(s);
         s.update_requirement.Set(UpdateRequirement{"2.4.0", "2.3.1", {}});
       },
       {"Update required", "Corvane 2.4.0 or newer", std::nullopt}},
      {failure(FK::kDeviceLimitReached, "full"),
       {"Device limit", "This network is at its device limit", std::nullopt}},
      {failure(FK::kExchangeFailed, "bad code"), {"Sign-in failed", "bad code", A::kSignIn}},
      {failure(FK::kDeviceBlocked), {"Blocked", "An admin blocked this device", std::nullopt}},
      {[](AppState& s) {
         SignedIn(s);
         s.ApplyDaemonBlocked(true, "tenant_suspended");
       },
       {"Suspended", "Network suspended by Corvane", std::nullopt}},
      {[](AppState& s) {
         SignedIn(s);
         // This sets the suspended flag too, so the row also shows that "Account disabled" goes
         // before "Suspended".
         s.ApplyDaemonBlocked(true, "owner_disabled");
       },
       {"Account disabled", "An admin disabled your account", std::nullopt}},
      {[](AppState& s) { s.is_network_available.Set(false); },
       {"No network", "Check your connection and try again", std::nullopt}},
      {failure(FK::kMfaRequired), {"MFA required", "Sign in again to finish it", A::kSignIn}},
      {failure(FK::kDeviceDoesNotMeetPolicy),
       {"Not allowed", "Device doesn't meet policy", std::nullopt}},
      {failure(FK::kAuthenticationExpired),
       {"Session expired", "Sign in again to reconnect", A::kSignIn}},
      {[](AppState& s) {
         Running(s);
         s.account.Set(AccountState::SigningIn());
       },
       {"Signing in\u2026", "Waiting for your browser", A::kCancelSignIn}},
      {[](AppState& s) {
         SignedIn(s);
         // Has no terminal state in the table above, yet the summary has a text for it, as it has
         // for a session being refreshed.
         s.daemon.Set(DaemonState::kStarting);
       },
       {"Starting\u2026", "Working\u2026", std::nullopt}},
      {[](AppState& s) {
         Running(s);
         s.account.Set(AccountState::TokenRefreshing(User("a")));
       },
       {"Refreshing session\u2026", "Working\u2026", std::nullopt}},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    asio::io_context io;
    MemoryPreferences prefs;
    AppState::Options o;
    o.executor = io.get_executor();
    o.defaults = &prefs;
    o.services = FakeServices(std::make_shared<CallLog>());
    o.inert = true;
    auto s = AppState::Create(std::move(o));
    rows[i].arrange(*s);
    RunUntilIdle(io);
    // These rows have no name, so the index tells which one failed, counted from 0.
    EXPECT_EQ(s->GetStatusSummary(), rows[i].want) << "row " << i;
  }
}

TEST_F(AppStateTest, DerivedReadsAreObserved) {
  // A tracking scope over the status title hears of a change of what it read.
  int fired = 0;
  // The first function is run at once and what it reads is remembered; the second is called when
  // one of those values changes.
  Track([&] { return state_->StatusTitle(); }, [&] { ++fired; });
  state_->is_network_available.Set(false);
  EXPECT_EQ(fired, 1);
  std::string dump;
  Track([&] { return dump = DumpStateJson(*state_); }, [&] { ++fired; });
  EXPECT_NE(dump.find("\"daemon\":\"unreachable\""), std::string::npos);
  // Raises the count by one and not two: the first scope was used up by the network change, and
  // just the one over the dump hears this.
  state_->daemon.Set(DaemonState::kRunning);
  EXPECT_EQ(fired, 2);
}

}  // namespace
}  // namespace corvane::app::state

namespace corvane::app::state {
namespace {

// The VPN profile, the system extension and the onboarding window, with the services a real
// run has (not a test host's).
class PermissionsTest : public ::testing::Test {
 protected:
  explicit PermissionsTest(bool completed = true) : clock_(io_) {
    // Written before Create, because the state reads the preference when it is built. Without it
    // the onboarding window opens on the welcome page.
    if (completed) prefs_.Set("onboardingCompleted", true);
    AppState::Options o;
    o.executor = io_.get_executor();
    o.clocks = {&clock_, &clock_};
    o.defaults = &prefs_;
    // The notices object goes to the services as well, so a test can announce a change of the VPN
    // configuration as the system would.
    o.services = FakeServices(log_, notices_);
    state_ = AppState::Create(std::move(o));
    Run();
  }
  void Run() { RunUntilIdle(io_); }
  FakeVPNManager& Vpn() { return static_cast<FakeVPNManager&>(*state_->VpnManager()); }
  // Reports the extension's state and drains the loop, so an install started by the reaction has
  // ended when this returns.
  void Extension(SystemExtensionState::Kind k) {
    state_->system_extension.Set(SystemExtensionState{k, ""});
    Run();
  }
  // Also drains the loop, so reactions to the written state settle first; the value may therefore
  // not be the last word on the profile.
  void Profile(VPNProfileState::Kind k) {
    state_->vpn_profile.Set(VPNProfileState{k, ""});
    Run();
  }
  int Calls(const std::string& name) const { return log_->Count(name); }

  asio::io_context io_;
  VirtualClock clock_;
  MemoryPreferences prefs_;
  std::shared_ptr<CallLog> log_ = std::make_shared<CallLog>();
  std::shared_ptr<FakeConfigurationNotices> notices_ = std::make_shared<FakeConfigurationNotices>();
  std::shared_ptr<AppState> state_;
};

using EK = SystemExtensionState::Kind;
using PK = VPNProfileState::Kind;

TEST_F(PermissionsTest, TheExtensionBecomingActiveInstallsTheProfile) {
  // Active again (a probe's answer): the profile is made sure of each time it is needed.
  Extension(EK::kActive);
  EXPECT_EQ(state_->vpn_profile.Peek().kind, PK::kInstalled);
  EXPECT_EQ(Calls("InstallProfile"), 1);
  Extension(EK::kActive);
  // Still 1 after a second report: with the profile known as installed, the state does not even
  // ask the VPN manager.
  EXPECT_EQ(Calls("HasInstalledProfile"), 1);  // installed: nothing more to do
  // Declined, and asked again when the extension is reported active.
  Vpn().profile_installed = false;
  // The fake keeps refusing until this is replaced by an empty error, so the same report first
  // ends in declined and later in installed.
  Vpn().install_error = base::Error::New("declined");
  Profile(PK::kUnknown);
  // Closed first, so that a page opened by an earlier step has no part in this one.
  state_->onboarding_page.Set(std::nullopt);
  Extension(EK::kActive);
  // The detail is the app's own sentence and not the "declined" text of the error.
  EXPECT_EQ(state_->vpn_profile.Peek(),
            (VPNProfileState{PK::kDeclined, "Corvane can't connect without it."}));
  state_->onboarding_page.Set(std::nullopt);
  Vpn().install_error = base::Error();
  Extension(EK::kActive);
  EXPECT_EQ(state_->vpn_profile.Peek().kind, PK::kInstalled);
  // Installing while an install runs does nothing; one already there is taken as it is.
  Profile(PK::kInstalling);
  const int asked = Calls("HasInstalledProfile");
  state_->InstallVPNProfile();
  Run();
  EXPECT_EQ(Calls("HasInstalledProfile"), asked);
  Profile(PK::kUnknown);
  const int installs = Calls("InstallProfile");
  state_->InstallVPNProfile();
  Run();
  EXPECT_EQ(state_->vpn_profile.Peek().kind, PK::kInstalled);
  // The profile was set to unknown but is still there in the VPN manager, so it is found and taken
  // over without another install.
  EXPECT_EQ(Calls("InstallProfile"), installs);
}

TEST_F(PermissionsTest, TheGateReopensThePermissionsPage) {
  struct Case {
    EK extension;
    PK profile;
    bool opens;
  };
  // An active extension opens the page while the profile is missing, and an activating one does so
  // just for a declined profile. Waiting for approval or a reboot, or having failed, opens it even
  // with the profile installed or on its way.
  const Case cases[] = {
      {EK::kActive, PK::kUnknown, true},          {EK::kActivating, PK::kUnknown, false},
      {EK::kActivating, PK::kDeclined, true},     {EK::kActive, PK::kInstalled, false},
      {EK::kNeedsApproval, PK::kInstalled, true}, {EK::kRebootRequired, PK::kInstalling, true},
      {EK::kFailed, PK::kInstalled, true},
  };
  for (const Case& c : cases) {
    // The loop is not run: the installs the reactions start stay pending, and the states are
    // put back as the case wants them before the gate looks.
    state_->system_extension.Set(SystemExtensionState{c.extension, ""});
    // Written after the extension, whose reaction may change the profile by starting an install.
    // The page is cleared last for the same reason, as a reaction may have opened it.
    state_->vpn_profile.Set(VPNProfileState{c.profile, ""});
    state_->onboarding_page.Set(std::nullopt);
    state_->EnforceOnboardingGate();
    EXPECT_EQ(state_->onboarding_page.Peek() == OnboardingPage::kPermissions, c.opens)
        << static_cast<int>(c.extension) << "/" << static_cast<int>(c.profile);
  }
  // With the window open, the gate leaves the page alone; continuing closes the reopened one.
  state_->onboarding_page.Set(OnboardingPage::kPreferences);
  state_->EnforceOnboardingGate();
  EXPECT_EQ(state_->onboarding_page.Peek(), OnboardingPage::kPreferences);
  state_->onboarding_page.Set(OnboardingPage::kPermissions);
  // Onboarding is already completed, so continuing from the permissions page closes the window; a
  // new member would go on to the preferences.
  state_->AdvanceOnboarding();
  EXPECT_EQ(state_->onboarding_page.Peek(), std::nullopt);
}

TEST_F(PermissionsTest, ConfigurationChangesRevalidate) {
  Extension(EK::kActive);
  ASSERT_EQ(state_->vpn_profile.Peek().kind, PK::kInstalled);
  // Must come before Notify(), which reaches the state through this observation.
  state_->ObserveVPNConfigurationChanges();
  // The configuration was removed elsewhere: noticed, and the permissions page reopens.
  Vpn().profile_installed = false;
  // An install would be refused from here on, so the profile cannot quietly come back before it is
  // checked.
  Vpn().install_error = base::Error::New("not now");
  notices_->Notify();
  Run();
  // One probe of the extension for the one notice.
  EXPECT_EQ(Calls("RefreshState"), 1);
  EXPECT_EQ(state_->vpn_profile.Peek().kind, PK::kUnknown);
  EXPECT_EQ(state_->onboarding_page.Peek(), OnboardingPage::kPermissions);
  // While activating the extension is not probed, but the profile is revalidated; installing
  // and declined are left alone.
  Extension(EK::kActivating);
  for (PK k : {PK::kInstalling, PK::kDeclined}) {
    Profile(k);
    // Taken after Profile() has settled, so the comparison covers just RevalidatePermissions().
    const int reloads = Calls("ReloadInstalledProfile");
    state_->RevalidatePermissions();
    Run();
    EXPECT_EQ(state_->vpn_profile.Peek().kind, k);
    EXPECT_EQ(Calls("ReloadInstalledProfile"), reloads);
  }
  // Unchanged since the notice: with the extension activating, neither pass of the loop probed it.
  EXPECT_EQ(Calls("RefreshState"), 1);
}

// The same set-up without the completed preference, so the state starts on the welcome page as on
// a first run.
class NewMemberTest : public PermissionsTest {
 protected:
  NewMemberTest() : PermissionsTest(false) {}
};

// Goes through the pages in order: welcome, permissions, preferences, sign-in and done, with a
// step back in between.
TEST_F(NewMemberTest, OnboardingPagesAndCompletion) {
  EXPECT_EQ(state_->onboarding_page.Peek(), OnboardingPage::kWelcome);
  state_->OnboardingBack();
  // Going back from the first page stays there and does not close the window.
  EXPECT_EQ(state_->onboarding_page.Peek(), OnboardingPage::kWelcome);
  state_->AdvanceOnboarding();
  state_->AdvanceOnboarding();
  EXPECT_EQ(state_->onboarding_page.Peek(), OnboardingPage::kPreferences);
  state_->OnboardingBack();
  EXPECT_EQ(state_->onboarding_page.Peek(), OnboardingPage::kPermissions);
  state_->AdvanceOnboarding();
  // Not signed in: the sign-in page shows; signing in moves on and completes onboarding.
  state_->AdvanceOnboarding();
  // Not signed in, so this page stays and onboarding is not yet completed; signing in is what
  // moves on from it.
  EXPECT_EQ(state_->onboarding_page.Peek(), OnboardingPage::kSignIn);
  EXPECT_FALSE(state_->onboarding_completed.Peek());
  models::UserInfo u;
  u.subject = "acct";
  state_->account.Set(AccountState::SignedIn(u));
  Run();
  EXPECT_EQ(state_->onboarding_page.Peek(), OnboardingPage::kDone);
  EXPECT_TRUE(state_->onboarding_completed.Peek());
  // Completion is also written to the preferences, which is what keeps the window closed at the
  // next start.
  EXPECT_TRUE(prefs_.GetBool("onboardingCompleted").value_or(false));
  state_->AdvanceOnboarding();
  // Continuing from the last page closes the window.
  EXPECT_EQ(state_->onboarding_page.Peek(), std::nullopt);
}

TEST_F(NewMemberTest, SignedInMembersSkipTheSignInPage) {
  models::UserInfo u;
  u.subject = "acct";
  state_->account.Set(AccountState::SignedIn(u));
  Run();
  // Puts the window back on the page before sign-in, whatever the sign-in above did to it.
  state_->onboarding_page.Set(OnboardingPage::kPreferences);
  state_->AdvanceOnboarding();
  // The sign-in page is left out, and reaching the last page this way completes onboarding as
  // well.
  EXPECT_EQ(state_->onboarding_page.Peek(), OnboardingPage::kDone);
  EXPECT_TRUE(state_->onboarding_completed.Peek());
}

TEST_F(NewMemberTest, TheGateWaitsForOnboarding) {
  state_->onboarding_page.Set(std::nullopt);
  // Waiting for approval would reopen the permissions page for a member who has completed
  // onboarding. Here the preference is missing, so the window stays closed.
  Extension(EK::kNeedsApproval);
  EXPECT_EQ(state_->onboarding_page.Peek(), std::nullopt);
}

}  // namespace
}  // namespace corvane::app::state

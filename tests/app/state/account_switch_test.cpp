// Account changes, the user's switch and the session restore, on stand-in services and a
// socket where no daemon answers (so every daemon call fails as an unreachable daemon does).

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include "app/fakes/state.h"
#include "app/state/app_state.h"

namespace corvane::app::state {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

AccountProfile Profile(std::string id, std::string account, bool current) {
  AccountProfile p;
  p.id = id;
  p.account = account;
  p.email = account + "@acme.test";
  p.current = current;
  return p;
}

models::UserInfo User(std::string subject) {
  models::UserInfo u;
  u.subject = subject;
  u.email = subject + "@acme.test";
  return u;
}

// Builds one AppState per test on fakes. Calls reach calls_ through the fake services, and log
// lines reach lines_ through the callback given to log_, so a test can count both.
class AccountSwitchTest : public ::testing::Test {
 protected:
  AccountSwitchTest()
      : clock_(io_), log_(store_, clock_, LogLevel::kDebug, [this](std::string_view line) {
          lines_.emplace_back(line);
        }) {
    AppState::Options o;
    o.executor = io_.get_executor();
    // Both slots take the same virtual clock, so pauses inside the state pass when the test
    // advances time and not in real seconds.
    o.clocks = {&clock_, &clock_};
    o.defaults = &prefs_;
    o.log = &log_;
    o.services = FakeServices(calls_);
    o.inert = true;
    state_ = AppState::Create(std::move(o));
  }
  void Run() { RunUntilIdle(io_); }
  // Runs body as a task and moves virtual time until it has ended.
  void RunTask(std::function<asio::awaitable<void>()> body) {
    MainTask task = MainTask::Start(io_.get_executor(), std::move(body));
    // Gives up after 2000 steps of 10 ms, which is 20 s of virtual time. The loop is drained
    // before each step, so time moves when the task is truly waiting and a measured duration stays
    // close to the sum of its pauses.
    for (int i = 0; i < 2000 && task.Running(); ++i) {
      Run();
      if (task.Running()) clock_.Advance(10ms);
    }
    // A fatal assertion in a helper returns from the helper and not from the test, so after a
    // stuck task the caller's checks still run.
    ASSERT_FALSE(task.Running());
  }
  FakeAuthClient& Auth() { return static_cast<FakeAuthClient&>(*state_->auth_client()); }
  int Calls(const std::string& name) const { return calls_->Count(name); }
  int Logged(const std::string& text) const {
    int n = 0;
    // Adds 0 or 1 per line, so the result is the number of lines holding the text and not the
    // number of times it occurs.
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }

  asio::io_context io_;
  VirtualClock clock_;
  LogStore store_{clock_};
  AppLog log_;
  std::vector<std::string> lines_;
  MemoryPreferences prefs_;
  std::shared_ptr<CallLog> calls_ = std::make_shared<CallLog>();
  // Declared last and so destroyed first, while the clock, log and preferences it was given as raw
  // pointers still exist.
  std::shared_ptr<AppState> state_;
};

// The operation of the first change starts a second change and then throws, so one run covers the
// refusal of an overlapping change, the error's way out and the clean-up after a failure.
TEST_F(AccountSwitchTest, OneChangeAtATimeClearedHoweverItEnds) {
  auto& s = *state_;
  s.account.Set(AccountState::SignedIn(User("a")));
  s.device_nodes.Set({models::DeviceNode{}});
  s.devices_loaded.Set(true);
  const auto generation = s.exit_network_account_generation.Peek();
  bool second_refused = false;
  std::optional<AccountSwitch> during;
  RunTask([&]() -> asio::awaitable<void> {
    AppState::AccountOperation op = [&]() -> asio::awaitable<void> {
      // Copied while the change is running, because account_switch is empty again by the time the
      // checks below read it.
      during = s.account_switch.Peek();
      AppState::AccountOperation nothing = []() -> asio::awaitable<void> { co_return; };
      try {
        co_await s.ChangeAccount(Profile("p2", "b", false), std::move(nothing));
      } catch (const boost::system::system_error& e) {
        // The overlapping change is refused with operation_aborted. It is not queued behind the
        // first one.
        second_refused = e.code() == asio::error::operation_aborted;
      }
      throw std::runtime_error("refused");
    };
    std::string failure;
    try {
      co_await s.ChangeAccount(Profile("p2", "b", false), std::move(op));
    } catch (const std::runtime_error& e) {
      // The operation's own exception must come out of ChangeAccount unchanged, so its text is
      // compared below.
      failure = e.what();
    }
    EXPECT_EQ(failure, "refused");
  });
  EXPECT_TRUE(second_refused);
  ASSERT_TRUE(during);
  EXPECT_EQ(during->target.account, "b");
  EXPECT_FALSE(during->reconnects);  // the tunnel was idle
  EXPECT_EQ(s.account_switch.Peek(), std::nullopt);
  EXPECT_TRUE(s.device_nodes.Peek().empty());
  EXPECT_FALSE(s.devices_loaded.Peek());
  // Up by one although ChangeAccount was called twice: the refused call did not count as a change
  // of account.
  EXPECT_EQ(s.exit_network_account_generation.Peek(), generation + 1);
  EXPECT_EQ(Calls("DisconnectAndWait"), 0);
}

TEST_F(AccountSwitchTest, AChangeWithTheTunnelUpTakesItDownAndWaitsForTheAddress) {
  auto& s = *state_;
  s.account.Set(AccountState::SignedIn(User("a")));
  s.connection.Set(ConnectionState::Connected(models::ConnectMode::kP2p));
  const Duration began = clock_.Now();
  RunTask([&]() -> asio::awaitable<void> {
    AppState::AccountOperation op = [&]() -> asio::awaitable<void> {
      // The operation does the signing in itself; ChangeAccount handles the tunnel before it and
      // the wait for an address.
      s.account.Set(AccountState::SignedIn(User("b")));
      co_return;
    };
    co_await s.ChangeAccount(Profile("p2", "b", false), std::move(op));
  });
  EXPECT_EQ(Calls("DisconnectAndWait"), 1);
  // No daemon reports an address: fifty checks 0.1 s apart, then the change ends.
  EXPECT_GE(clock_.Now() - began, 5s);
  // Fifty checks 0.1 s apart make 5 s. The extra second leaves room for the 10 ms steps of RunTask
  // but would catch ten more checks.
  EXPECT_LT(clock_.Now() - began, 6s);
  EXPECT_EQ(s.account_switch.Peek(), std::nullopt);
}

TEST_F(AccountSwitchTest, SwitchRulesAndARefusalLoggedWithTheFailureUntouched) {
  auto& s = *state_;
  // p1 is current and nobody is signed in, so the state activates account a by itself. That adds
  // an activation before the switches are tried.
  s.ApplyProfiles({Profile("p1", "a", true), Profile("p2", "b", false)});
  Run();
  ASSERT_EQ(s.account.Peek().user->subject, "a");  // followed the daemon
  s.auth_failure.Set(AuthFailure{AuthFailure::Kind::kMfaRequired, ""});
  // Taken after that first activation, so the comparison below sees just what the two
  // SwitchAccount calls add.
  const int activations = Calls("ActivateAccount a") + Calls("ActivateAccount b");

  // The current profile while signed in, and a profile without a user: nothing.
  RunTask([&]() { return s.SwitchAccount(Profile("p1", "a", true)); });
  RunTask([&]() { return s.SwitchAccount(Profile("p3", "", false)); });
  EXPECT_EQ(Calls("ActivateAccount a") + Calls("ActivateAccount b"), activations);

  // The daemon cannot switch (here: it does not answer): logged, nothing activated, the
  // failure kept, the change over.
  RunTask([&]() { return s.SwitchAccount(Profile("p2", "b", false)); });
  EXPECT_EQ(Calls("ActivateAccount b"), 0);
  // The pattern stops at "err=", so the category and message are fixed while the error text stays
  // free.
  EXPECT_EQ(Logged("category=Connection msg=app.account.switch_failed err="), 1);
  EXPECT_EQ(s.auth_failure.Peek()->kind, AuthFailure::Kind::kMfaRequired);
  EXPECT_EQ(s.account.Peek().user->subject, "a");
  EXPECT_EQ(s.account_switch.Peek(), std::nullopt);

  // Signed out, the current profile is restored without asking the daemon to switch.
  s.account.Set(AccountState::SignedOut());
  RunTask([&]() { return s.SwitchAccount(Profile("p1", "a", true)); });
  EXPECT_EQ(s.account.Peek().user->subject, "a");
  // The MFA failure that survived the refused switch is cleared by one that succeeds.
  EXPECT_EQ(s.auth_failure.Peek(), std::nullopt);
  // Still the one line from the refused switch, which shows that restoring p1 logged no failure of
  // its own.
  EXPECT_EQ(Logged("app.account.switch_failed"), 1);

  // A sign-in waiting for the browser is cancelled first.
  s.account.Set(AccountState::SigningIn());
  RunTask([&]() { return s.SwitchAccount(Profile("p1", "a", true)); });
  EXPECT_EQ(Calls("CancelLogin"), 1);
}

TEST_F(AccountSwitchTest, AdditionWaitsForNoChange) {
  auto& s = *state_;
  s.account_switch.Set(AccountSwitch{Profile("p2", "b", false), false});
  s.AddAnotherAccount();
  EXPECT_EQ(Calls("StartAddingAccount"), 0);
  s.account_switch.Set(std::nullopt);
  // The call made during the switch was dropped and not kept for later: after this second call the
  // count is 1, not 2.
  s.AddAnotherAccount();
  EXPECT_EQ(Calls("StartAddingAccount"), 1);
}

TEST_F(AccountSwitchTest, RestoreTriesThreeTimesThenTheLegacySubject) {
  auto& s = *state_;
  const Duration began = clock_.Now();
  RunTask([&]() { return s.RestoreSavedSession(std::string("legacy")); });
  // Two pauses of 0.3 s between the three failed fetches.
  EXPECT_GE(clock_.Now() - began, 600ms);
  // Two pauses of 0.3 s make 0.6 s. A pause after the last attempt would make 0.9 s and fail here.
  EXPECT_LT(clock_.Now() - began, 700ms);
  EXPECT_EQ(Calls("LoadSavedSession legacy"), 1);
  EXPECT_EQ(s.account.Peek().user->subject, "legacy");
  // The legacy subject restores the account alone; no fetch succeeded, so there is still no
  // profile list.
  EXPECT_TRUE(s.profiles.Peek().empty());

  // Without a legacy subject nothing is restored.
  s.account.Set(AccountState::SignedOut());
  RunTask([&]() { return s.RestoreSavedSession(std::nullopt); });
  EXPECT_EQ(s.account.Peek(), AccountState::SignedOut());
}

TEST_F(AccountSwitchTest, EnrolmentFailuresSignOutAndTheDaemonsAccount) {
  auto& s = *state_;
  s.FailLoginAsDeviceBlocked();
  EXPECT_EQ(s.auth_failure.Peek()->Message(), "An admin blocked this device");
  s.FailLoginAsDeviceLimitReached("full");
  EXPECT_EQ(s.auth_failure.Peek(), (AuthFailure{AuthFailure::Kind::kDeviceLimitReached, "full"}));
  s.FailLoginAsEnrollFailed("no");
  EXPECT_EQ(s.auth_failure.Peek(), (AuthFailure{AuthFailure::Kind::kExchangeFailed, "no"}));
  // One sign-out for each of the three enrolment failures above.
  EXPECT_EQ(Calls("SignOut"), 3);

  EXPECT_TRUE(s.DaemonIsOnAccount(std::nullopt));
  EXPECT_TRUE(s.DaemonIsOnAccount(std::string("a")));  // no current profile
  s.profiles.Set({Profile("p1", "a", true), Profile("p2", "b", false)});
  EXPECT_TRUE(s.DaemonIsOnAccount(std::string("a")));
  // Being listed is not enough: p2 has account b, but p1 is the current profile.
  EXPECT_FALSE(s.DaemonIsOnAccount(std::string("b")));
}

}  // namespace
}  // namespace corvane::app::state

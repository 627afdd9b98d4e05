// The resources slice of the state: requests waiting for a decision against the daemon's
// lists, access requests through the console (and a reply that comes after the account
// changed), favourites stored per account, and the sign-in a resource asks for.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "app/fakes/state.h"
#include "app/state/app_state.h"

namespace corvane::app::state {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using daemon::ResourceAccessState;
using display::ResourceReauthentication;

// Builds a list entry in which the id, the access state and the optional reason vary. The name
// follows from the id, so "wiki" gives "Resource wiki".
ResourceItem Item(std::string id, ResourceAccessState state,
                  std::optional<std::string> reason = std::nullopt) {
  ResourceItem r;
  r.id = id;
  r.name = "Resource " + id;
  r.type = "host";
  r.access.state = state;
  r.access.reason = std::move(reason);
  return r;
}

// Drives one AppState over fake services on a single-threaded loop. Nothing moves until io_ is
// run, so the helpers end by running it until idle. log_ is shared with the fake services, which
// lets a test count calls by their exact text. io_, clock_ and prefs_ are declared before state_,
// which is given pointers to them; members are destroyed in reverse order, so the state lets go
// first.
class ResourcesTest : public ::testing::Test {
 protected:
  ResourcesTest() : clock_(io_) {
    AppState::Options o;
    o.executor = io_.get_executor();
    // Both clocks of the state are the same virtual clock, so one Advance moves them together.
    o.clocks = {&clock_, &clock_};
    o.defaults = &prefs_;
    o.services = FakeServices(log_);
    o.inert = true;
    state_ = AppState::Create(std::move(o));
  }
  // The downcast holds because the constructor took the services from FakeServices. With another
  // console implementation behind the pointer it would be undefined behaviour.
  FakeConsoleAPI& Console() { return static_cast<FakeConsoleAPI&>(*state_->ConsoleApi()); }
  void SignIn(std::string subject, std::string tenant = "t1") {
    // The tenant answer is set before the account changes, so the context loaded while the loop
    // runs belongs to the new tenant.
    Console().access.active_tenant_id = tenant;
    Console().access.contexts = {{tenant, std::nullopt, "Acme", "tenant-member", std::nullopt}};
    models::UserInfo u;
    u.subject = std::move(subject);
    state_->account.Set(AccountState::SignedIn(std::move(u)));
    RunUntilIdle(io_);
  }
  // Starts a request; its result lands in result or error once the loop runs.
  void Request(const ResourceItem& item, std::optional<std::string> duration = std::nullopt) {
    // Earlier outcomes are cleared first. A request that is still waiting then shows as neither a
    // result nor an error, instead of leaving the last one's values to be read.
    result_.reset();
    error_ = nullptr;
    // item and duration are captured by value because the coroutine may still be suspended when
    // Request returns, as it is when the console delays its answer.
    MainTask::Start(io_.get_executor(), [this, item, duration]() -> asio::awaitable<void> {
      try {
        result_ = co_await state_->RequestResourceAccess(item, "need it", duration);
      } catch (...) {
        // The exception is kept instead of leaving the task, so that a test can turn it into its
        // user-facing text.
        error_ = std::current_exception();
      }
    });
    RunUntilIdle(io_);
  }
  std::set<std::string> Pending() const { return state_->pending_resource_requests.Peek(); }

  asio::io_context io_;
  VirtualClock clock_;
  MemoryPreferences prefs_;
  std::shared_ptr<CallLog> log_ = std::make_shared<CallLog>();
  std::shared_ptr<AppState> state_;
  std::optional<bool> result_;
  std::exception_ptr error_;
};

// The steps build on each other: the pending set, the fake's outcome and the last record carry
// over from one request to the next.
TEST_F(ResourcesTest, RequestsAndTheirPendingState) {
  const ResourceItem wiki = Item("wiki", ResourceAccessState::kRequestable);
  // No tenant context: not signed in, nothing sent, nothing recorded.
  Request(wiki);
  EXPECT_EQ(AccessRequestFailureText(error_), "Sign in again to send the request.");
  EXPECT_EQ(log_->Count("CreateAccessRequest t1 wiki"), 0);
  SignIn("a");
  // Without a context the requests below would fail like the first one, so the test stops here.
  ASSERT_TRUE(state_->account_context.Peek());

  Console().outcome = {"approved", true};
  Request(wiki, "8h");
  EXPECT_EQ(result_, true);
  EXPECT_EQ(Console().last_duration, "8h");
  EXPECT_TRUE(Pending().empty());
  EXPECT_EQ(state_->last_access_request.Peek()->result, AccessRequestRecord::Result::kApproved);

  // Approved without auto-approval is undecided: pending while the daemon still offers it.
  Console().outcome = {"approved", std::nullopt};
  // No duration this time, and the console must see none: the "8h" of the request before may not
  // linger.
  Request(wiki);
  EXPECT_EQ(result_, false);
  EXPECT_EQ(Console().last_duration, std::nullopt);
  EXPECT_EQ(Pending(), std::set<std::string>{"wiki"});
  // wiki is still requestable and has no reason, so it stays pending. db is requestable too but
  // was not asked for, so a list by itself adds nothing.
  state_->ApplyResources({wiki, Item("db", ResourceAccessState::kRequestable)}, std::nullopt);
  EXPECT_EQ(Pending(), std::set<std::string>{"wiki"});

  // A failure leaves the pending set as it was.
  Console().request_failure = std::make_exception_ptr(ConsoleFailure::Http(409));
  Request(Item("db", ResourceAccessState::kRequestable));
  EXPECT_EQ(Pending(), std::set<std::string>{"wiki"});
  const auto& last = *state_->last_access_request.Peek();
  EXPECT_EQ(last.result, AccessRequestRecord::Result::kFailed);
  EXPECT_EQ(last.failure, ConsoleFailure::Http(409));
  EXPECT_EQ(last.failure_text, "You already have a pending request for this resource.");
  // The fake fails as long as this is set, so it is cleared before the loop below sends more
  // requests.
  Console().request_failure = nullptr;

  // The id leaves as soon as the daemon says anything else of it.
  const std::vector<std::vector<ResourceItem>> moved_on = {
      {Item("wiki", ResourceAccessState::kPending)},
      {Item("wiki", ResourceAccessState::kGranted)},
      {Item("wiki", ResourceAccessState::kLocked, "mfa_required")},
      {Item("wiki", ResourceAccessState::kRequestable, "request_denied")},
      {Item("db", ResourceAccessState::kRequestable)},
  };
  // Every round puts wiki back into the pending set and then applies one list. In the fourth, wiki
  // is still requestable but carries a reason, which is enough to end the wait; in the last it is
  // absent altogether.
  for (const auto& list : moved_on) {
    Console().outcome = {"pending", false};
    Request(wiki);
    // Had the request not marked wiki, the empty set below would prove nothing.
    ASSERT_EQ(Pending(), std::set<std::string>{"wiki"});
    state_->ApplyResources(list, std::nullopt);
    EXPECT_TRUE(Pending().empty()) << list[0].id;
  }
  // A list that arrives while signed out changes nothing.
  state_->account.Set(AccountState::SignedOut());
  state_->ApplyResources({wiki}, true);
  EXPECT_FALSE(state_->resources_loaded.Peek());
  EXPECT_EQ(state_->mfa_enrolled.Peek(), std::nullopt);
}

// The console's reply is held back while the account changes. The caller still gets its answer,
// but the shared state of the new account must stay untouched.
TEST_F(ResourcesTest, AReplyAfterTheAccountChangedMarksNothing) {
  bool release = false;
  Clock* clock = &clock_;
  SignIn("a");
  Console().outcome = {"pending", false};
  // The reply waits in steps of one virtual second until release is set. Setting the flag alone
  // wakes nobody; the clock has to move as well.
  Console().delay = [clock, &release]() -> asio::awaitable<void> {
    while (!release) co_await clock->Sleep(1s);
  };
  Request(Item("shared-id", ResourceAccessState::kRequestable));
  EXPECT_EQ(log_->Count("CreateAccessRequest t1 shared-id"), 1);
  // Another account, which has a resource of the same id, before the console answers.
  release = true;
  // The account changes before the clock moves, so the old request is still asleep at this point.
  // The different tenant lets the log tell the two requests apart.
  SignIn("b", "t2");
  clock_.Advance(2s);
  RunUntilIdle(io_);
  // false is the old call's own result for "pending". It reaches the caller although nothing is
  // recorded.
  EXPECT_EQ(result_, false);
  EXPECT_TRUE(Pending().empty());
  EXPECT_EQ(state_->last_access_request.Peek(), std::nullopt);
  // b's own request is recorded as usual.
  Request(Item("shared-id", ResourceAccessState::kRequestable));
  clock_.Advance(2s);
  RunUntilIdle(io_);
  EXPECT_EQ(Pending(), std::set<std::string>{"shared-id"});
  EXPECT_EQ(log_->Count("CreateAccessRequest t2 shared-id"), 1);
}

TEST_F(ResourcesTest, FavouritesFollowTheAccountAndAreStoredOnEveryToggle) {
  state_->ToggleFavoriteResource("x");  // signed out: nothing
  EXPECT_TRUE(state_->favorite_resource_ids.Peek().empty());
  EXPECT_FALSE(prefs_.Get("favoriteResources"));
  SignIn("a");
  state_->ToggleFavoriteResource("r2");
  state_->ToggleFavoriteResource("r1");
  // A new store over the same preferences reads the ids back, so this checks what was written and
  // not what the state holds in memory.
  EXPECT_EQ(FavoriteResourceStore(&prefs_).Ids("a"), (std::set<std::string>{"r1", "r2"}));
  // A token refresh keeps them; another account has its own; back again reads a's.
  state_->account.Set(AccountState::TokenRefreshing(state_->account.Peek().user.value()));
  EXPECT_EQ(state_->favorite_resource_ids.Peek().size(), 2u);
  // The tenant is t1 again, so what separates the two sets is the subject.
  SignIn("b");
  EXPECT_TRUE(state_->favorite_resource_ids.Peek().empty());
  state_->ToggleFavoriteResource("r9");
  SignIn("a");
  EXPECT_EQ(state_->favorite_resource_ids.Peek(), (std::set<std::string>{"r1", "r2"}));
  // Toggled twice: as before; the last one removed: a's entry goes, b's stays.
  state_->ToggleFavoriteResource("r1");
  // With r1 and r2 stored, the first toggle removes r1 and the second puts it back, which leaves
  // two.
  state_->ToggleFavoriteResource("r1");
  EXPECT_EQ(FavoriteResourceStore(&prefs_).Ids("a").size(), 2u);
  state_->ToggleFavoriteResource("r1");
  state_->ToggleFavoriteResource("r2");
  EXPECT_TRUE(FavoriteResourceStore(&prefs_).Ids("a").empty());
  EXPECT_EQ(FavoriteResourceStore(&prefs_).Ids("b"), std::set<std::string>{"r9"});
  state_->account.Set(AccountState::SignedOut());
  EXPECT_TRUE(state_->favorite_resource_ids.Peek().empty());
}

TEST_F(ResourcesTest, ResourceSignIn) {
  SignIn("a");
  EXPECT_EQ(state_->GetResourceReauthentication(), std::nullopt);
  // Set-up is wanted just when enrolment is known to be false. An unknown enrolment is treated
  // like an enrolled user, and an expired authentication leads to sign-in even with enrolment
  // false.
  const struct {
    const char* reason;
    std::optional<bool> enrolled;
    ResourceReauthentication want;
  } cases[] = {
      {"mfa_required", false, ResourceReauthentication::kSetUpMFA},
      {"mfa_required", true, ResourceReauthentication::kVerifyMFA},
      {"mfa_required", std::nullopt, ResourceReauthentication::kVerifyMFA},
      {"authentication_expired", false, ResourceReauthentication::kSignIn},
  };
  for (const auto& c : cases) {
    // Enrolment comes with the daemon's list, so an empty list is applied to carry it. It has to
    // precede the question below, whose answer depends on it.
    state_->ApplyResources({}, c.enrolled);
    state_->SetResourceAuthenticationChallenge(
        daemon::ResourceAuthenticationChallenge{"wiki", "Wiki", c.reason});
    EXPECT_EQ(state_->GetResourceReauthentication(), c.want) << c.reason;
  }
  state_->StartResourceReauthentication("wiki", ResourceReauthentication::kVerifyMFA);
  EXPECT_EQ(log_->Count("StartResourceReauthentication"), 1);
  EXPECT_EQ(state_->reauthenticating_resource_id.Peek(), "wiki");
  // One at a time: a second start while the first runs keeps the first.
  state_->resource_reauthentication_in_flight.Set(true);
  state_->StartResourceReauthentication("db", ResourceReauthentication::kSignIn);
  EXPECT_EQ(log_->Count("StartResourceReauthentication"), 1);
  EXPECT_EQ(state_->reauthenticating_resource_id.Peek(), "wiki");
  state_->CancelResourceReauthentication();
  EXPECT_EQ(log_->Count("CancelResourceReauthentication"), 1);
  // The flag was raised by hand above, so it is lowered by hand too before the id is expected to
  // be gone.
  state_->resource_reauthentication_in_flight.Set(false);
  EXPECT_EQ(state_->reauthenticating_resource_id.Peek(), std::nullopt);
}

TEST(AccessRequestTexts, EachFailureKind) {
  // The parameter is auto so that the exception pointer holds the concrete type. Taking a base
  // class by value would slice it, and the text depends on the kind.
  auto text = [](auto e) { return AccessRequestFailureText(std::make_exception_ptr(e)); };
  // For this code the console's message is kept and advice is added after it. Other codes, as
  // "other" below, show the message unchanged.
  EXPECT_EQ(text(ConsoleFailure::Rejected("plan_feature_locked", "Requests need Business")),
            "Requests need Business. Ask an admin about your plan.");
  EXPECT_EQ(text(ConsoleFailure::Rejected("other", "Nope")), "Nope");
  EXPECT_EQ(text(ConsoleFailure::Http(409)),
            "You already have a pending request for this resource.");
  EXPECT_EQ(text(ConsoleFailure::NotSignedIn()), "Sign in again to send the request.");
  // A server error, an unreadable answer and an exception of a foreign type share one text, so
  // "offline" does not reach the user.
  for (auto generic : {text(ConsoleFailure::Http(500)), text(ConsoleFailure::MalformedResponse()),
                       text(std::runtime_error("offline"))}) {
    EXPECT_EQ(generic, "Couldn't send the request. Try again.");
  }
}

}  // namespace
}  // namespace corvane::app::state

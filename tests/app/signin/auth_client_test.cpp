// The sign-in client inside the app's state: the browser sign-in with its callback table and
// token requests, persisting and cancelling, enrolment with its retries and refusals, restore
// and refresh on virtual time, sign-out, added accounts and activation. The token endpoint and
// the daemon are fakes; the keyring is the memory backend behind the real token store and its
// worker; the loopback listener is the real one, its callback handed in as the browser would.

#include "app/signin/auth_client.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/json.hpp>
#include <map>

#include "app/auth/base64url.h"
#include "app/auth/secret_backend.h"
#include "app/daemon/http_reply.h"
#include "app/fakes/env.h"
#include "app/fakes/https_client.h"
#include "app/fakes/state.h"

namespace corvane::app::signin {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using models::AccountState;
using models::AuthFailure;
using state::AppState;
using Params = auth::LoopbackCallbackServer::Params;

// Joins header, claims and a fixed third part with dots, the first two in base64url. Only the
// claims vary, so equal claims give equal strings and a stored id_token can be compared with a
// freshly built one.
std::string Jwt(const json::object& claims) {
  auto part = [](const std::string& text) { return auth::Base64URLEncode(text); };
  return part(R"({"alg":"none"})") + "." + part(json::serialize(claims)) + ".c2ln";
}

std::string IdToken(const std::string& subject) {
  return Jwt({{"sub", subject}, {"email", subject + "@acme.test"}, {"name", "User " + subject}});
}

// The access token carries the subject and the lifetime, e.g. "at-alice-7200", so a test can tell
// which of several replies was adopted. The refresh token depends on the subject alone and stays
// the same across renewals.
std::string TokenBody(const std::string& subject, int expires_in = 3600, bool with_id = true,
                      bool with_refresh = true) {
  json::object o{{"access_token", "at-" + subject + "-" + std::to_string(expires_in)},
                 {"expires_in", expires_in},
                 {"token_type", "Bearer"},
                 {"scope", "openid profile email offline_access"}};
  // Leaving id_token out gives a successful reply that names no user, which the client has to
  // treat differently from a refused exchange.
  if (with_id) o["id_token"] = IdToken(subject);
  if (with_refresh) o["refresh_token"] = "rt-" + subject;
  return json::serialize(o);
}

// The form of a token request, decoded.
std::map<std::string, std::string> Form(const std::string& body) {
  // Knows upper-case hex digits only: "%2B" gives 2 * 16 + 11 = 43, the plus sign. A lower-case
  // digit would give a wrong value, so requests compared through Form must escape in upper case.
  auto hex = [](char c) { return c <= '9' ? c - '0' : c - 'A' + 10; };
  std::map<std::string, std::string> out;
  std::size_t at = 0;
  // The <= gives a trailing '&' one more, empty pair, which then shows up in the comparison. After
  // the last pair `at` is size + 1 and the loop ends.
  while (at <= body.size()) {
    std::size_t end = body.find('&', at);
    if (end == std::string::npos) end = body.size();
    // The body is cut at '&' and '=' before anything is decoded, so escaped separators inside a
    // value stay part of that value.
    const std::string pair = body.substr(at, end - at);
    const std::size_t eq = pair.find('=');
    // A '+' is kept as a plus sign and not turned into a space. A client that wrote spaces as '+'
    // would therefore fail the comparisons.
    auto decode = [&](std::string s) {
      std::string d;
      for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%') {
          d.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
          // Skips the two digits just read; the loop's own increment skips the percent sign.
          i += 2;
        } else {
          d.push_back(s[i]);
        }
      }
      return d;
    };
    // A name that occurs twice keeps its last value. Tests compare the whole map, so a missing or
    // additional name fails them.
    out[decode(pair.substr(0, eq))] = decode(pair.substr(eq + 1));
    at = end + 1;
  }
  return out;
}

// One object plays both services, so enrolments and sign-outs land in a single list and their
// order relative to each other can be checked.
class FakeDaemon final : public daemon::ManagedEnrollService, public daemon::ManagedSignOutService {
 public:
  // The attempt is recorded before its outcome is decided, so refused attempts count in `calls`
  // too. Token and URL are taken by value and so live in the coroutine's own frame.
  asio::awaitable<void> EnrollManaged(std::string token, std::string url) override {
    calls.push_back("enroll " + token + " " + url);
    // With no outcome queued the enrolment succeeds, so tests that don't care about failures set
    // nothing.
    if (!failures.empty()) {
      auto e = failures.front();
      // The entry is removed before the throw, so the next attempt gets the next outcome and not
      // the same one again.
      failures.erase(failures.begin());
      if (e) std::rethrow_exception(e);
    }
    co_return;
  }
  asio::awaitable<void> LogoutManaged() override {
    calls.push_back("logout");
    co_return;
  }
  asio::awaitable<void> RefreshSignedOutNetworkSettings() override {
    calls.push_back("signed-out-settings");
    co_return;
  }
  std::vector<std::string> calls;
  std::vector<std::exception_ptr> failures;  // one per attempt, null for success
};

// Wraps the daemon's error as an exception_ptr so that it can be queued now and thrown later.
// Copies share one exception, which lets a test queue the same `fail` several times.
std::exception_ptr Status(int status, std::optional<std::string> code,
                          std::optional<std::string> message = std::nullopt,
                          std::optional<std::string> reason = std::nullopt) {
  return std::make_exception_ptr(daemon::HTTPStatusError(status, code, message, reason));
}

// Everything but the keyring worker runs on one io_context, which the test drives by hand. Time is
// virtual, so a wait of 300 s ends when Advance reaches it. The usual course of a test is to queue
// replies and daemon outcomes, start an action, Settle, hand the listener's callback its
// parameters, Settle again, and then look at the account, the keyring, the daemon's calls and the
// log.
class AuthClientTest : public ::testing::Test {
 protected:
  // Members are initialized in the order of their declaration, whatever the order here: the clock
  // needs io_, the log needs the clock, the store needs the log and the worker needs the store.
  // The worker's answers are posted to io_, so the client sees them on the loop.
  AuthClientTest()
      : clock_(io_),
        log_(log_store_, clock_, LogLevel::kDebug,
             [this](std::string_view line) { lines_.emplace_back(line); }),
        store_(backend_, "net.corvane.Corvane.tests", log_.For("TokenStore")),
        worker_(store_, [this](std::function<void()> fn) { asio::post(io_, std::move(fn)); }) {
    http_ = std::make_shared<https::FakeClient>();
    http_->respond = [this](const https::Request& r) -> asio::awaitable<https::Response> {
      // The delay runs on the virtual clock, so a request stays open until the test advances past
      // it. That leaves room to cancel in the middle.
      if (reply_delay_ > Duration::zero()) co_await clock_.Sleep(reply_delay_);
      // An empty queue means success for subject "a" with an hour to live. A test that expects
      // repeated failures must queue one reply for each request, or the next one succeeds.
      if (replies_.empty()) co_return https::Response{200, TokenBody("a"), r.url, {}};
      // Taken after the delay, so a reply leaves the queue when it is due and not when the request
      // goes out.
      auto reply = replies_.front();
      replies_.erase(replies_.begin());
      co_return reply;
    };
    auto config =
        auth::AuthConfig::FromOrigins({"https://id.test", "https://cp.test", "https://web.test",
                                       "https://dl.test", "corvane.test", "latest"});
    AuthClient::Deps deps;
    deps.executor = io_.get_executor();
    deps.clocks = {&clock_, &clock_};
    // Wall time is the fixed start plus the virtual time passed: after Advance(300s) it reads
    // 08:05. Expiry times and timers thus move together; the real clock would make the expiry
    // tests depend on the day they run.
    deps.wall_now = [this] {
      return start_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(clock_.Now() -
                                                                                      clock_start_);
    };
    deps.log = log_.For("Auth");
    deps.config = *config;
    deps.http = http_;
    deps.tokens = &worker_;
    deps.url_opener = &opener_;
    // The options are copied before they are moved into the real listener. Through that copy a
    // test calls on_params directly, with no HTTP request to the loopback port.
    deps.make_listener = [this](auth::LoopbackCallbackServer::Options o) {
      listener_ = o;
      return auth::LoopbackCallbackServer::Create(io_.get_executor(), clock_, log_.For("Auth"),
                                                  std::move(o));
    };
    AppState::Options o;
    o.executor = io_.get_executor();
    o.clocks = {&clock_, &clock_};
    o.defaults = &prefs_;
    o.log = &log_;
    o.services = state::FakeServices(calls_);
    // Replaces the client that FakeServices may have set, so it must come after that assignment.
    // The other services remain fakes.
    o.services.auth_client = AuthClient::Factory(std::move(deps));
    o.inert = true;
    state_ = AppState::Create(std::move(o));
    // Both services can be set only now, because Auth() reaches the client through state_, which
    // Create has just filled.
    Auth().SetEnrollService(daemon_);
    Auth().SetSignOutService(daemon_);
  }

  // The cast holds because the constructor installs AuthClient's own factory for this service.
  AuthClient& Auth() { return static_cast<AuthClient&>(*state_->auth_client()); }
  const AccountState& Account() { return state_->account.Peek(); }
  // Runs the loop until nothing is left to do, the keyring worker's answers included: each
  // round ends with a job of its own on the worker, which runs after every job queued before
  // it, so the answers of those are on the loop by then.
  void Settle() {
    // An answer from the keyring can start work that queues another keyring job, and one round
    // covers only the jobs queued before it. Several rounds let such chains finish; a flow with
    // more hops than rounds would be seen half done.
    for (int round = 0; round < 12; ++round) {
      RunUntilIdle(io_);
      bool done = false;
      // Both this function and `done` are captured by reference, so the coroutine depends on the
      // locals of this round.
      std::function<bool(auth::TokenStore&)> noop = [](auth::TokenStore&) { return true; };
      asio::co_spawn(
          io_,
          [&]() -> asio::awaitable<void> {
            co_await worker_.Run<bool>(noop);
            done = true;
          },
          asio::detached);
      // The worker answers in real time, which the virtual clock doesn't govern, so this wait uses
      // the steady clock. The bound turns a stuck worker into a failed expectation instead of a
      // hang.
      const auto bound = std::chrono::steady_clock::now() + 20s;
      while (!done && std::chrono::steady_clock::now() < bound) {
        // Waits at most 5 ms for one handler and then looks at `done` again.
        io_.run_one_for(5ms);
        // An io_context that runs out of work stops, and further runs return at once until it is
        // restarted.
        io_.restart();
      }
      RunUntilIdle(io_);
    }
  }
  // One call may span several timers that are set one after the other: Advance(65s) covers
  // enrolment waits of 5, 15 and 45 s. Settling afterwards brings in the keyring's answers, so
  // expectations can follow directly.
  void Advance(Duration d) {
    clock_.Advance(d);
    Settle();
  }
  // Matches by substring, so leaving out the end of a line, such as its err= text, still finds it.
  // Counts run from the start of the test, which is why loops compare with a count taken before.
  int Logged(const std::string& text) const {
    int n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  // Reads the backend directly, past the token store and its worker, so it shows what was really
  // written. The key is "alice/access_token" for subject alice. Call it after Settle, when queued
  // writes are done.
  std::optional<std::string> Item(const std::string& subject, const char* key) {
    return backend_.Get(auth::SecretStore::kDataProtection, "net.corvane.Corvane.tests",
                        subject + "/" + key);
  }
  // Starts a sign-in and hands its callback the parameters (the pending state unless given).
  void SignInWith(Params params, bool with_state = true) {
    Auth().StartLogin();
    Settle();
    // The state is made afresh for each attempt, so it can be read only once the sign-in has
    // started. It replaces any state already in the parameters.
    if (with_state) params["state"] = Auth().PendingSession()->state;
    listener_.on_params(params);
    Settle();
  }
  // The reply goes to the back of the queue, so replies left over from before would be served
  // first.
  void SignIn(const std::string& subject) {
    replies_.push_back({200, TokenBody(subject), "", {}});
    SignInWith({{"code", "c-" + subject}});
    // The account counts as signed in even while enrolment is failing or waiting for a retry, so
    // this holds for the enrolment tests too. A failed ASSERT leaves this helper but not the test
    // that called it.
    ASSERT_EQ(Account().kind, AccountState::Kind::kSignedIn);
  }

  // Declared first and so destroyed last: the clock, the worker's posts and the state all use this
  // loop.
  asio::io_context io_;
  VirtualClock clock_;
  // Must come after clock_, whose first reading it keeps as the zero point of wall time.
  const Duration clock_start_ = clock_.Now();
  // 08:00 UTC on a fixed day, so a token of 3600 s expires at exactly 09:00:00Z.
  const std::chrono::system_clock::time_point start_ =
      std::chrono::sys_days(std::chrono::year(2026) / 3 / 1) + 8h;
  LogStore log_store_{clock_};
  AppLog log_;
  std::vector<std::string> lines_;
  auth::MemorySecretBackend backend_;
  auth::TokenStore store_;
  auth::TokenStoreWorker worker_;
  std::shared_ptr<https::FakeClient> http_;
  std::vector<https::Response> replies_;
  Duration reply_delay_{};
  FakeUrlOpener opener_;
  // Holds the options of the newest listener only. A test that wants the callback of an earlier
  // attempt has to copy it before the next one starts.
  auth::LoopbackCallbackServer::Options listener_;
  std::shared_ptr<FakeDaemon> daemon_ = std::make_shared<FakeDaemon>();
  MemoryPreferences prefs_;
  std::shared_ptr<state::CallLog> calls_ = std::make_shared<state::CallLog>();
  // Declared last and so destroyed first, while the clock, worker, opener and preferences it was
  // given pointers to still exist.
  std::shared_ptr<AppState> state_;
};

TEST(AuthorizeURL, QueryItemsInOrderEncoded) {
  auto config = *auth::AuthConfig::FromOrigins(
      {"https://id.test", "https://cp.test", "https://w.test", "https://d.test", "c.test", ""});
  // The '-' and '_' of the challenge must pass through as they are, while '+' and '/' in the state
  // become %2B and %2F. An unescaped plus could be read as a space at the other end, and the
  // returned state would no longer match.
  auth::PKCESession s{"verifier", "chal-lenge_", "st+at/e", "http://127.0.0.1:4242/callback"};
  const std::string base =
      "https://id.test/oauth/authorize?client_id=corvane-desktop&redirect_uri=http%3A%2F%2F127.0."
      "0.1%3A4242%2Fcallback&response_type=code&scope=openid%20profile%20email%20offline_access&"
      "state=st%2Bat%2Fe&code_challenge=chal-lenge_&code_challenge_method=S256&resource=https%3A%"
      "2F%2Fcp.test%2Fapi%2Fv1&prompt=login";
  EXPECT_EQ(AuthClient::BuildAuthorizeURL(config, s, false), base);
  // Asking for MFA adds one parameter at the end and changes nothing before it.
  EXPECT_EQ(AuthClient::BuildAuthorizeURL(config, s, true),
            base + "&acr_values=urn%3Acorvane%3Amfa");
}

TEST_F(AuthClientTest, BrowserSignInStoresAdoptsAndEnrols) {
  Auth().StartLogin();
  Settle();
  EXPECT_EQ(Account().kind, AccountState::Kind::kSigningIn);
  ASSERT_EQ(opener_.opened.size(), 1u);
  // Copied, because the redirect address and verifier are compared after the callback has moved
  // the attempt on.
  const auth::PKCESession pending = *Auth().PendingSession();
  EXPECT_NE(opener_.opened[0].find("state=" + pending.state), std::string::npos);
  EXPECT_EQ(listener_.completion_url, "https://id.test/oauth/client-auth-status");

  // Contains '&', '=', '+', a space and a two-byte UTF-8 character. The first two would split the
  // form if they were sent unescaped.
  const std::string code = "a&b=c+d e\xc3\xa9";
  replies_.push_back({200, TokenBody("alice"), "", {}});
  listener_.on_params({{"code", code}, {"state", pending.state}});
  Settle();
  ASSERT_EQ(http_->requests.size(), 1u);
  const auto& req = http_->requests[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.url, "https://id.test/oauth/token");
  EXPECT_EQ(req.headers, (https::Headers{{"Content-Type", "application/x-www-form-urlencoded"}}));
  // The redirect address and verifier must be those of this attempt: under PKCE the service checks
  // the verifier against the challenge sent in the authorize URL.
  EXPECT_EQ(Form(req.body),
            (std::map<std::string, std::string>{{"grant_type", "authorization_code"},
                                                {"code", code},
                                                {"client_id", "corvane-desktop"},
                                                {"redirect_uri", pending.redirect_uri},
                                                {"code_verifier", pending.code_verifier}}));
  // Form would not notice a raw space, so the body itself is searched: a space has to travel as
  // %20 and a plus as %2B.
  EXPECT_EQ(req.body.find(' '), std::string::npos);
  EXPECT_EQ(req.body.find('+'), std::string::npos);

  ASSERT_EQ(Account().kind, AccountState::Kind::kSignedIn) << ::testing::PrintToString(lines_);
  EXPECT_EQ(Account().user->email, "alice@acme.test");
  EXPECT_EQ(Account().user->name, "User alice");
  EXPECT_EQ(Item("alice", "access_token"), "at-alice-3600");
  EXPECT_EQ(Item("alice", "refresh_token"), "rt-alice");
  EXPECT_EQ(Item("alice", "id_token"), IdToken("alice"));
  // The start at 08:00 plus expires_in of 3600 s; no virtual time has passed in between.
  EXPECT_EQ(Item("alice", "token_expiry"), "2026-03-01T09:00:00Z");
  EXPECT_EQ(Auth().ActiveSubject(), "alice");
  EXPECT_EQ(Auth().CurrentAccessToken(), "at-alice-3600");
  // The daemon gets the access token just stored and the second configured origin, without the
  // /api/v1 path that the authorize URL's resource has.
  EXPECT_EQ(daemon_->calls, (std::vector<std::string>{"enroll at-alice-3600 https://cp.test"}));
  EXPECT_FALSE(Auth().EnrollInFlight());
  EXPECT_TRUE(Auth().RefreshTask().Running());
  EXPECT_EQ(Logged("msg=auth.tokens.applied"), 1);
  EXPECT_EQ(Logged("msg=auth.enroll.succeeded"), 1);
  // Nothing secret in the log.
  for (const auto& l : lines_) {
    EXPECT_EQ(l.find("at-alice"), std::string::npos) << l;
    EXPECT_EQ(l.find(pending.code_verifier), std::string::npos) << l;
  }
}

TEST_F(AuthClientTest, CallbacksThatAreNotTheAttemptsOwn) {
  // No attempt at all.
  Auth().StartLogin();
  Settle();
  // Keeps the callback alive past the cancel, like a browser tab that answers late.
  auto stray = listener_.on_params;
  Auth().CancelLogin();
  stray({{"code", "x"}, {"state", "y"}});
  Settle();
  EXPECT_EQ(Logged("msg=auth.callback.dropped reason=no_pending_session"), 1);
  EXPECT_EQ(Account(), AccountState::SignedOut());

  struct Row {
    Params params;
    bool with_state;
    AccountState::Kind after;
    const char* logged;
  };
  // A wrong or missing state drops the callback and leaves the attempt waiting, so a stranger's
  // redirect can't end it. With the right state, an error or a missing code ends the attempt
  // signed out.
  const Row rows[] = {
      {{{"code", "x"}, {"state", "wrong"}},
       false,
       AccountState::Kind::kSigningIn,
       "msg=auth.callback.dropped reason=state_mismatch"},
      {{{"code", "x"}},
       false,
       AccountState::Kind::kSigningIn,
       "msg=auth.callback.dropped reason=state_mismatch"},
      {{{"error", "access_denied"}, {"error_description", "no"}},
       true,
       AccountState::Kind::kSignedOut,
       "msg=auth.callback.rejected err=access_denied"},
      {{{"state_only", "1"}},
       true,
       AccountState::Kind::kSignedOut,
       "msg=auth.callback.invalid reason=missing_code"},
  };
  for (const auto& row : rows) {
    // The first two rows log the same line, so the count is compared with the one before the row
    // and not with 1.
    const int before = Logged(row.logged);
    SignInWith(row.params, row.with_state);
    EXPECT_EQ(Account().kind, row.after) << row.logged;
    EXPECT_EQ(Logged(row.logged), before + 1) << row.logged;
    // None of these callbacks may reach the token endpoint, since none carries both the right
    // state and a code.
    EXPECT_TRUE(http_->requests.empty()) << row.logged;
    // Ends the attempts that the first two rows leave waiting, so that each row starts with none
    // pending.
    Auth().CancelLogin();
  }
  // An empty error beside a code is an ordinary redirect.
  replies_.push_back({200, TokenBody("bob"), "", {}});
  SignInWith({{"code", "x"}, {"error", ""}});
  EXPECT_EQ(Account().kind, AccountState::Kind::kSignedIn);
}

TEST_F(AuthClientTest, ExchangeFailuresLeaveTheirText) {
  struct Row {
    https::Response reply;
    std::optional<AuthFailure> failure;
    const char* logged;
  };
  // The text uses the service's error code where the body is JSON and falls back to the HTTP
  // status where it isn't. A success without an ID token signs out with no failure text, which
  // also shows that the text of the previous row doesn't linger.
  const Row rows[] = {
      {{400, R"({"error":"invalid_grant"})", "", {}},
       AuthFailure{AuthFailure::Kind::kExchangeFailed, "Token exchange failed: invalid_grant"},
       "msg=auth.code.exchange_failed"},
      {{502, "<html>bad gateway</html>", "", {}},
       AuthFailure{AuthFailure::Kind::kExchangeFailed, "Token exchange failed: HTTP 502"},
       "msg=auth.code.exchange_failed"},
      {{200, TokenBody("a", 3600, false), "", {}},
       std::nullopt,
       "msg=auth.id_token.invalid action=sign_out"},
  };
  for (const auto& row : rows) {
    const int before = Logged(row.logged);
    replies_.push_back(row.reply);
    SignInWith({{"code", "x"}});
    EXPECT_EQ(Account(), AccountState::SignedOut()) << row.logged;
    EXPECT_EQ(state_->auth_failure.Peek(), row.failure) << row.logged;
    EXPECT_EQ(Logged(row.logged), before + 1) << row.logged;
  }
  // The keyring refuses the tokens.
  backend_.Force(auth::SecretStore::kDataProtection, auth::MemorySecretBackend::Op::kAdd,
                 auth::SecretStatus::kFailure, -1);
  // No reply is queued, so the exchange succeeds with the default tokens and the failure comes
  // from the keyring alone.
  SignInWith({{"code", "x"}});
  EXPECT_EQ(Account(), AccountState::SignedOut());
  EXPECT_EQ(state_->auth_failure.Peek()->kind, AuthFailure::Kind::kKeychainWriteFailed);
  EXPECT_EQ(Logged("msg=auth.tokens.persist_failed action=abort_login"), 1);
  // Covers all the attempts above: a sign-in whose tokens were not accepted and stored never gets
  // as far as enrolment.
  EXPECT_TRUE(daemon_->calls.empty());
}

TEST_F(AuthClientTest, CancellingMidExchangeLeavesNoTrace) {
  // Keeps the exchange open, so the cancel falls between the request and its reply.
  reply_delay_ = 10s;
  replies_.push_back({200, TokenBody("alice"), "", {}});
  SignInWith({{"code", "x"}});
  ASSERT_EQ(http_->requests.size(), 1u);
  Auth().CancelLogin();
  // Twice the delay, so a reply that had survived the cancel would have arrived and been stored by
  // now.
  Advance(20s);
  EXPECT_EQ(Account(), AccountState::SignedOut());
  EXPECT_EQ(state_->auth_failure.Peek(), std::nullopt);
  EXPECT_EQ(backend_.Count(auth::SecretStore::kDataProtection), 0u);
  EXPECT_TRUE(daemon_->calls.empty());
  EXPECT_EQ(Logged("msg=auth.login.stopped reason=cancelled"), 1);

  // A second attempt stops the first listener; the browser tab of the first finds nobody.
  reply_delay_ = {};
  Auth().StartLogin();
  Settle();
  const std::string first_state = Auth().PendingSession()->state;
  Auth().StartLogin();
  Settle();
  EXPECT_NE(Auth().PendingSession()->state, first_state);
  // Nobody answers for 300 s: the attempt ends.
  Advance(300s);
  EXPECT_EQ(Account(), AccountState::SignedOut());
  // Two attempts were started but one expiry is logged, so the timeout of the replaced attempt
  // ended with it.
  EXPECT_EQ(Logged("msg=auth.login.expired reason=callback_timeout action=cancel"), 1);
}

TEST_F(AuthClientTest, EnrolmentRetriesAfterFiveFifteenAndFortyFiveSeconds) {
  auto fail = Status(500, std::string("engine"), std::string("boom"));
  // Three failures and a success make four daemon calls, at 0, 5, 20 and 65 s. Each wait is
  // counted from the failure before it.
  daemon_->failures = {fail, fail, fail, nullptr};
  SignIn("alice");
  EXPECT_EQ(daemon_->calls.size(), 1u);
  EXPECT_TRUE(Auth().EnrollInFlight());
  // Stops 1 ms short of the first retry, so a wait that is even slightly too short fails the test.
  Advance(4999ms);
  EXPECT_EQ(daemon_->calls.size(), 1u);
  Advance(1ms);
  EXPECT_EQ(daemon_->calls.size(), 2u);
  Advance(15s);
  EXPECT_EQ(daemon_->calls.size(), 3u);
  Advance(44s);
  EXPECT_EQ(daemon_->calls.size(), 3u);
  Advance(1s);
  EXPECT_EQ(daemon_->calls.size(), 4u);
  // The attempt number counts retries, not calls: the second daemon call is attempt=1 and the
  // fourth is attempt=3.
  EXPECT_EQ(Logged("msg=auth.enroll.retry_failed attempt=1 err=boom"), 1);
  EXPECT_EQ(Logged("msg=auth.enroll.retry_failed attempt=2"), 1);
  EXPECT_EQ(Logged("msg=auth.enroll.succeeded attempt=3"), 1);
  EXPECT_FALSE(Auth().EnrollInFlight());
  EXPECT_EQ(Account().kind, AccountState::Kind::kSignedIn);
}

TEST_F(AuthClientTest, ExhaustedEnrolmentSignsOutWithTheLastErrorsText) {
  auto fail = Status(500, std::string("engine"), std::string("no engine"));
  daemon_->failures = {fail, fail, fail, fail};
  SignIn("alice");
  // 5 + 15 + 45 s, exactly enough for the last retry.
  Advance(65s);
  // Only the enrolments are counted, because the sign-out that follows adds calls of its own to
  // the list.
  EXPECT_EQ(std::count_if(daemon_->calls.begin(), daemon_->calls.end(),
                          [](const std::string& c) { return c.starts_with("enroll "); }),
            4);
  EXPECT_EQ(Logged("msg=auth.enroll.retry_failed attempt=3"), 1);
  EXPECT_EQ(Logged("msg=auth.enroll.failed reason=retries_exhausted action=fail_login"), 1);
  EXPECT_EQ(Account(), AccountState::SignedOut());
  EXPECT_EQ(state_->auth_failure.Peek()->Message(), "Couldn't register this device: no engine");
  // The sign-out logged the daemon out and removed the tokens.
  EXPECT_EQ(daemon_->calls.back(), "signed-out-settings") << ::testing::PrintToString(lines_);
  EXPECT_EQ(Item("alice", "refresh_token"), std::nullopt);
}

TEST_F(AuthClientTest, RefusalsEndTheEnrolmentAtOnce) {
  struct Row {
    std::exception_ptr error;
    std::optional<AuthFailure> failure;
    const char* logged;
  };
  // Which failure is shown depends on status and code together, and for a policy refusal on the
  // reason as well. A blocked device drops the daemon's message "x", and a plain 401 signs out
  // without any failure to show.
  const Row rows[] = {
      {Status(409, std::string("quota_exceeded")),
       AuthFailure{AuthFailure::Kind::kDeviceLimitReached,
                   "This network is already at its device limit."},
       "reason=quota_exceeded"},
      {Status(403, std::string("device_blocked"), std::string("x")),
       AuthFailure{AuthFailure::Kind::kDeviceBlocked, ""}, "reason=device_blocked"},
      {Status(401, std::nullopt), std::nullopt, "reason=unauthorized action=sign_out"},
      {Status(403, std::string("sign_in_policy_denied"), std::nullopt, std::string("mfa_required")),
       AuthFailure{AuthFailure::Kind::kMfaRequired, ""}, "reason=sign_in_policy_denied"},
  };
  for (const auto& row : rows) {
    daemon_->calls.clear();
    daemon_->failures = {row.error};
    replies_.push_back({200, TokenBody("alice"), "", {}});
    SignInWith({{"code", "c"}});
    // One enrolment and then the two sign-out steps: the refusal is final, so the saved session is
    // given up at once.
    EXPECT_EQ(daemon_->calls, (std::vector<std::string>{"enroll at-alice-3600 https://cp.test",
                                                        "logout", "signed-out-settings"}))
        << row.logged;
    EXPECT_EQ(Account(), AccountState::SignedOut()) << row.logged;
    EXPECT_EQ(state_->auth_failure.Peek(), row.failure) << row.logged;
    EXPECT_EQ(Logged(std::string("msg=auth.enroll.rejected ") + row.logged), 1) << row.logged;
  }
  // A suspended network whose state the daemon cannot give: nothing more is done, no retry.
  daemon_->calls.clear();
  daemon_->failures = {Status(403, std::string("tenant_suspended"))};
  replies_.push_back({200, TokenBody("alice"), "", {}});
  SignInWith({{"code", "c"}});
  // Longer than the first two retry waits together (5 + 15 s), so a scheduled retry would have
  // shown up as a second call.
  Advance(60s);
  EXPECT_EQ(daemon_->calls, (std::vector<std::string>{"enroll at-alice-3600 https://cp.test"}));
  EXPECT_EQ(Account().kind, AccountState::Kind::kSignedIn);
  EXPECT_EQ(Logged("msg=auth.enroll.rejected reason=tenant_suspended"), 1);
  // Codes are compared exactly, and only with their status: these are retried.
  daemon_->calls.clear();
  // One code differs in case, the other comes with 409 instead of 403. Neither counts as a
  // refusal, so the retries at 5 s and 20 s follow and the second succeeds.
  daemon_->failures = {Status(403, std::string("Device_Blocked")),
                       Status(409, std::string("device_blocked")), nullptr};
  SignIn("alice");
  Advance(20s);
  EXPECT_EQ(Logged("msg=auth.enroll.succeeded attempt=2"), 1);
}

TEST_F(AuthClientTest, RestoreRefreshesWithinFiveMinutesOfTheExpiry) {
  // Seeds the keyring as an earlier run would have left it. The store is called directly, so no
  // Settle is needed before loading.
  ASSERT_TRUE(store_.Save(auth::TokenStore::Key::kRefreshToken, "rt-a", "a"));
  ASSERT_TRUE(store_.Save(auth::TokenStore::Key::kIDToken, IdToken("a"), "a"));
  ASSERT_TRUE(store_.Save(auth::TokenStore::Key::kAccessToken, "at-old", "a"));
  // One second more than the five-minute margin, so the saved token is still used as it is.
  ASSERT_TRUE(store_.SaveExpiry(start_ + 301s, "a"));
  Auth().SetActiveSubject("a");
  MainTask::Start(io_.get_executor(), [this] { return Auth().LoadSavedSession(); });
  Settle();
  EXPECT_EQ(Account().kind, AccountState::Kind::kSignedIn);
  EXPECT_TRUE(http_->requests.empty());
  EXPECT_EQ(daemon_->calls, (std::vector<std::string>{"enroll at-old https://cp.test"}));
  EXPECT_EQ(Auth().CurrentAccessToken(), "at-old");
  // The scheduled refresh comes 300 s before the expiry: here after 1 s.
  Advance(1s);
  ASSERT_EQ(http_->requests.size(), 1u);
  EXPECT_EQ(Form(http_->requests[0].body),
            (std::map<std::string, std::string>{{"grant_type", "refresh_token"},
                                                {"refresh_token", "rt-a"},
                                                {"client_id", "corvane-desktop"}}));
  EXPECT_EQ(daemon_->calls.size(), 1u);  // no enrolment after a refresh

  // 300 s left at launch: refreshed first.
  ASSERT_TRUE(store_.SaveExpiry(start_ + 1s + 300s, "a"));
  MainTask::Start(io_.get_executor(), [this] { return Auth().LoadSavedSession(); });
  Settle();
  EXPECT_EQ(http_->requests.size(), 2u);
  // Two refreshes have gone out, but the scheduled one doesn't log this reason, so the count is 1.
  EXPECT_EQ(Logged("msg=auth.token_refresh.started reason=expires_within_5m"), 1);
}

TEST_F(AuthClientTest, RefreshFailuresThatNeedASignInAndThoseThatPass) {
  // With 600 s to live, the refresh falls due after 600 - 300 = 300 s.
  replies_.push_back({200, TokenBody("a", 600), "", {}});
  SignInWith({{"code", "x"}});
  // 300 s before the expiry the refresh goes out; the service says the grant is gone.
  replies_.push_back({400, R"({"error":"INVALID_GRANT"})", "", {}});
  Advance(299s);
  EXPECT_EQ(http_->requests.size(), 1u);
  Advance(1s);
  EXPECT_EQ(http_->requests.size(), 2u);
  EXPECT_EQ(Account().kind, AccountState::Kind::kTokenExpired);
  // An expired session keeps its user, unlike a sign-out, so the app can still tell whose session
  // has to be renewed.
  EXPECT_EQ(Account().user->email, "a@acme.test");
  EXPECT_EQ(state_->auth_failure.Peek(), std::nullopt);

  // A passing failure with 300 s left: still signed in, again after 30 s.
  replies_.push_back({200, TokenBody("b", 600), "", {}});
  SignInWith({{"code", "y"}});
  // One reply for the scheduled refresh at 300 s and one for the retry at 330 s. The request count
  // starts at 3 here: two for the first account and one for this sign-in.
  replies_.push_back({503, "<html>busy</html>", "", {}});
  replies_.push_back({503, "<html>busy</html>", "", {}});
  Advance(300s);
  EXPECT_EQ(http_->requests.size(), 4u);
  EXPECT_EQ(Account().kind, AccountState::Kind::kSignedIn);
  Advance(29s);
  EXPECT_EQ(http_->requests.size(), 4u);
  Advance(1s);
  EXPECT_EQ(http_->requests.size(), 5u);
  // Every 30 s until the expiry; the try at the expiry finds it passed: expired, no more tries.
  for (int i = 0; i < 9; ++i) replies_.push_back({503, "<html>busy</html>", "", {}});
  // Eight tries, the last at 570 s with 30 s left, so the token is still good and the account
  // stays signed in.
  Advance(30s * 8);
  EXPECT_EQ(http_->requests.size(), 13u);
  EXPECT_EQ(Account().kind, AccountState::Kind::kSignedIn);
  // Reaches 600 s, the moment of expiry. This try fails like the others, but now there is no valid
  // token to fall back on.
  Advance(30s);
  EXPECT_EQ(http_->requests.size(), 14u);
  EXPECT_EQ(Account().kind, AccountState::Kind::kTokenExpired);
  Advance(60s);
  EXPECT_EQ(http_->requests.size(), 14u);

  // 5 s left at launch: refreshed at once, and after a passing failure again after 5 s.
  ASSERT_TRUE(store_.Save(auth::TokenStore::Key::kRefreshToken, "rt-c", "c"));
  ASSERT_TRUE(store_.Save(auth::TokenStore::Key::kIDToken, IdToken("c"), "c"));
  const auto now = start_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                clock_.Now() - clock_start_);
  // Rounded up to a whole second, so no less than 5 s remain.
  ASSERT_TRUE(store_.SaveExpiry(std::chrono::ceil<std::chrono::seconds>(now) + 5s, "c"));
  Auth().SetActiveSubject("c");
  replies_.push_back({503, "<html>busy</html>", "", {}});
  replies_.push_back({200, TokenBody("c"), "", {}});
  MainTask::Start(io_.get_executor(), [this] { return Auth().LoadSavedSession(); });
  Settle();
  EXPECT_EQ(http_->requests.size(), 15u);
  EXPECT_EQ(Account().kind, AccountState::Kind::kSignedIn);
  // The usual wait of 30 s would pass the expiry, so the retry is moved up to it: nothing after 4
  // s, a request after 5 s.
  Advance(4s);
  EXPECT_EQ(http_->requests.size(), 15u);
  Advance(1s);
  EXPECT_EQ(http_->requests.size(), 16u);
  EXPECT_EQ(Account().user->subject, "c");
  EXPECT_EQ(Item("c", "access_token"), "at-c-3600");
}

TEST_F(AuthClientTest, SignOutsReachTheDaemonOneAfterTheOther) {
  SignIn("alice");
  daemon_->calls.clear();
  Auth().SignOut();
  Auth().SignOut();
  // Checked before the loop runs: the account and access token are gone as soon as SignOut
  // returns, while the daemon and keyring follow later.
  EXPECT_TRUE(Auth().SignOutInFlight());
  EXPECT_EQ(Account(), AccountState::SignedOut());
  EXPECT_EQ(Auth().CurrentAccessToken(), std::nullopt);
  Settle();
  EXPECT_FALSE(Auth().SignOutInFlight());
  // The second sign-out waits until the first has finished both steps; run side by side, the two
  // logouts could come first and the settings after them.
  EXPECT_EQ(daemon_->calls, (std::vector<std::string>{"logout", "signed-out-settings", "logout",
                                                      "signed-out-settings"}));
  EXPECT_EQ(backend_.Count(auth::SecretStore::kDataProtection), 0u);
  EXPECT_EQ(Auth().SignOutCallCount(), 2);
}

TEST_F(AuthClientTest, AddingAnAccountTheDaemonRefuses) {
  SignIn("alice");
  // Taken with alice's tokens stored, to prove later that the refused account left nothing behind
  // and took nothing away.
  const std::size_t items = backend_.Count(auth::SecretStore::kDataProtection);
  daemon_->calls.clear();
  daemon_->failures = {Status(409, std::string("quota_exceeded"))};
  replies_.push_back({200, TokenBody("bob"), "", {}});
  state_->AddAnotherAccount();
  Settle();
  EXPECT_EQ(Account().user->subject, "alice");  // untouched while the browser works
  listener_.on_params({{"code", "x"}, {"state", Auth().PendingSession()->state}});
  Settle();
  // No logout follows the refusal, unlike in an ordinary sign-in: the daemon still works for
  // alice, and signing it out would cut her off.
  EXPECT_EQ(daemon_->calls, (std::vector<std::string>{"enroll at-bob-3600 https://cp.test"}));
  EXPECT_EQ(Account().user->subject, "alice");
  EXPECT_EQ(state_->auth_failure.Peek()->Message(),
            "Couldn't add bob@acme.test. That network is at its device limit.");
  EXPECT_EQ(Item("bob", "refresh_token"), std::nullopt);
  EXPECT_EQ(backend_.Count(auth::SecretStore::kDataProtection), items);
  EXPECT_EQ(state_->account_switch.Peek(), std::nullopt);
  EXPECT_EQ(Logged("msg=auth.add_account.failed"), 1);

  // Signing in as the active account again renews it and enrols; no change of account.
  daemon_->calls.clear();
  // A different lifetime gives a different access token, so the renewed one can be told from the
  // first.
  replies_.push_back({200, TokenBody("alice", 7200), "", {}});
  state_->AddAnotherAccount();
  Settle();
  listener_.on_params({{"code", "y"}, {"state", Auth().PendingSession()->state}});
  Settle();
  EXPECT_EQ(daemon_->calls, (std::vector<std::string>{"enroll at-alice-7200 https://cp.test"}));
  EXPECT_EQ(Item("alice", "access_token"), "at-alice-7200");

  // One the daemon already lists keeps its tokens when refused.
  state_->profiles.Set({models::AccountProfile{"p2", false, "bob", "bob@acme.test"}});
  daemon_->failures = {Status(403, std::string("device_blocked"))};
  replies_.push_back({200, TokenBody("bob"), "", {}});
  state_->AddAnotherAccount();
  Settle();
  listener_.on_params({{"code", "z"}, {"state", Auth().PendingSession()->state}});
  Settle();
  EXPECT_EQ(Item("bob", "refresh_token"), "rt-bob");
  EXPECT_EQ(state_->auth_failure.Peek()->Message(),
            "Couldn't add bob@acme.test. An admin blocked this computer in that network.");

  // And one it accepts becomes the app's account.
  daemon_->failures.clear();
  replies_.push_back({200, TokenBody("carol"), "", {}});
  state_->AddAnotherAccount();
  Settle();
  listener_.on_params({{"code", "w"}, {"state", Auth().PendingSession()->state}});
  Settle();
  EXPECT_EQ(Account().user->subject, "carol");
  EXPECT_EQ(Auth().ActiveSubject(), "carol");
  // A successful addition also clears the failure left by the refused one.
  EXPECT_EQ(state_->auth_failure.Peek(), std::nullopt);
  EXPECT_EQ(Logged("msg=auth.add_account.applied"), 1);
}

TEST_F(AuthClientTest, ActivatingASavedAccountWithoutTokens) {
  SignIn("alice");
  models::AccountProfile bob{"p2", true, "bob", "bob@acme.test"};
  // Bob is captured by value, so the task has its own copy of the profile whenever it runs.
  MainTask::Start(io_.get_executor(), [this, bob] { return Auth().ActivateAccount(bob); });
  Settle();
  // The keyring holds nothing for bob, so the switch still happens but ends in an expired session
  // that names him. Nothing of alice's session may stay active under his name.
  EXPECT_EQ(Account(), AccountState::TokenExpired(bob.User()));
  EXPECT_EQ(Auth().ActiveSubject(), "bob");
  EXPECT_FALSE(Auth().RefreshTask());  // alice's refresh is gone
  EXPECT_EQ(Auth().CurrentAccessToken(), std::nullopt);
}

TEST_F(AuthClientTest, ResourceReauthenticationKeepsTheAccount) {
  SignIn("alice");
  daemon_->calls.clear();
  state_->resource_authentication_challenge.Set(daemon::ResourceAuthenticationChallenge{});
  state_->reauthenticating_resource_id.Set("res-1");
  // A cancel asked for while an ordinary sign-in waits does nothing.
  Auth().StartLogin();
  Settle();
  // The session must stay pending: this cancel is meant for resource sign-ins and must not end an
  // attempt the user started another way.
  Auth().CancelResourceReauthentication();
  EXPECT_TRUE(Auth().PendingSession());
  Auth().CancelLogin();

  // The plain attempt above was cancelled, so a fresh sign-in gives the rest of the test a
  // signed-in account to start from.
  SignIn("alice");
  daemon_->calls.clear();
  Auth().StartResourceReauthentication(true);
  Settle();
  // Passing true asks for MFA, which shows up as the last parameter of the authorize URL.
  EXPECT_NE(opener_.opened.back().find("&acr_values=urn%3Acorvane%3Amfa"), std::string::npos);
  EXPECT_TRUE(state_->resource_reauthentication_in_flight.Peek());
  EXPECT_EQ(Account().kind, AccountState::Kind::kSignedIn);  // never signingIn
  replies_.push_back({200, TokenBody("alice", 1800), "", {}});
  listener_.on_params({{"code", "r"}, {"state", Auth().PendingSession()->state}});
  Settle();
  // Success clears the challenge, the flag and the resource id together; one left behind would
  // make the app look as if it were still waiting.
  EXPECT_EQ(state_->resource_authentication_challenge.Peek(), std::nullopt);
  EXPECT_FALSE(state_->resource_reauthentication_in_flight.Peek());
  EXPECT_EQ(state_->reauthenticating_resource_id.Peek(), std::nullopt);
  // The renewed token goes to the daemon by an enrolment, unlike a token from a background
  // refresh.
  EXPECT_EQ(daemon_->calls, (std::vector<std::string>{"enroll at-alice-1800 https://cp.test"}));

  // One that fails in the browser leaves the account signed in.
  Auth().StartResourceReauthentication(false);
  Settle();
  listener_.on_params({{"error", "access_denied"}, {"state", Auth().PendingSession()->state}});
  Settle();
  EXPECT_EQ(Account().kind, AccountState::Kind::kSignedIn);
  EXPECT_FALSE(state_->resource_reauthentication_in_flight.Peek());
  // And one that signs in another account adds it.
  replies_.push_back({200, TokenBody("dave"), "", {}});
  Auth().StartResourceReauthentication(false);
  Settle();
  listener_.on_params({{"code", "d"}, {"state", Auth().PendingSession()->state}});
  Settle();
  EXPECT_EQ(Account().user->subject, "dave");
}

TEST(AuthClientTexts, AddAccountAndEnrolmentFailures) {
  const std::string email = "b@acme.test";
  // AddAccountFailure takes a pointer to the exception, which is sure to be valid only while it is
  // being handled, so the call is made inside the catch block.
  auto text = [&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      return AuthClient::AddAccountFailure(&x, email);
    }
  };
  auto status = [](int s, std::optional<std::string> code, std::optional<std::string> message,
                   std::optional<std::string> reason = std::nullopt) {
    return std::make_exception_ptr(daemon::HTTPStatusError(s, code, message, reason));
  };
  const std::string head = "Couldn't add b@acme.test. ";
  // The rows show what takes precedence. A 401 wins over its code. A full network uses the
  // daemon's message if there is one, a suspended one ignores it, and a policy refusal depends on
  // the reason. For a 500 the message is used only when a code comes with it; without either, the
  // connection text is shown.
  const std::pair<std::exception_ptr, std::string> rows[] = {
      {std::make_exception_ptr(std::runtime_error("refused")),
       "Couldn't reach Corvane. Check your connection and try again."},
      {status(401, std::string("quota_exceeded"), std::string("x")),
       "Your sign-in expired. Try again."},
      {status(409, std::string("quota_exceeded"), std::string("Acme is full.")), "Acme is full."},
      {status(409, std::string("quota_exceeded"), std::nullopt),
       "That network is at its device limit."},
      {status(403, std::string("tenant_suspended"), std::string("x")),
       "Corvane suspended that network."},
      {status(403, std::string("sign_in_policy_denied"), std::nullopt, std::string("mfa_required")),
       "That network requires MFA. Try again and finish verification."},
      {status(403, std::string("sign_in_policy_denied"), std::nullopt, std::string("os")),
       "This computer doesn't meet that network's sign-in policy."},
      {status(500, std::string("engine"), std::string("The engine stopped.")),
       "The engine stopped."},
      {status(500, std::string("engine"), std::nullopt),
       "Couldn't reach Corvane. Check your connection and try again."},
      {status(500, std::nullopt, std::string("x")),
       "Couldn't reach Corvane. Check your connection and try again."},
  };
  for (const auto& [e, want] : rows) EXPECT_EQ(text(e), head + want);

  auto enrol = [](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      return AuthClient::EnrollFailureMessage(&x);
    }
  };
  EXPECT_EQ(enrol(status(500, std::string("engine"), std::string("down"))),
            "Couldn't register this device: down");
  // Without a code the message "down" is not shown, the same rule as for added accounts.
  EXPECT_EQ(enrol(status(500, std::nullopt, std::string("down"))),
            "Couldn't reach Corvane to register this device. Check your connection and try again.");
  EXPECT_EQ(enrol(std::make_exception_ptr(std::runtime_error("x"))),
            "Couldn't reach Corvane to register this device. Check your connection and try again.");

  // Refresh failures that need a new sign-in.
  auto needs = [](std::string detail) {
    return AuthClient::RefreshFailureRequiresLogin(TokenRequestError(
        "x", auth::AuthError{auth::AuthError::Kind::kTokenExchangeFailed, detail}));
  };
  EXPECT_TRUE(needs("invalid_grant"));
  EXPECT_TRUE(needs("Invalid_Scope"));
  // A 401 without an error code also needs a new sign-in, while a 503 may pass and is worth
  // another try.
  EXPECT_TRUE(needs("HTTP 401"));
  EXPECT_FALSE(needs("HTTP 503"));
  EXPECT_FALSE(needs("server_error"));
  // Carries no AuthError at all: the service gave no verdict on the grant, so the session is kept.
  EXPECT_FALSE(AuthClient::RefreshFailureRequiresLogin(TokenRequestError("timed out")));
}

}  // namespace
}  // namespace corvane::app::signin

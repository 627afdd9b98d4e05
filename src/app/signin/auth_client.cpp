/*
 * Signs the user in through the browser with the OAuth authorization code flow and PKCE, and keeps
 * the resulting tokens in the keyring and partly in memory. StartLogin opens a loopback listener
 * and the login page; the redirect reaches HandleCallback, which starts ExchangeCode; that posts
 * the code and passes the tokens to Persist, which stores them and then calls Adopt to publish the
 * account and schedule the refresh. An attempt's state lies in pending_session_, exchange_task_
 * and the two flags for preserving and adding an account. Long steps are coroutines, so members
 * can change across each co_await, and the code checks for cancellation after the waits that
 * matter.
 */
#include "app/signin/auth_client.h"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <cctype>

#include "app/auth/jwt.h"

// GCC 12 pairs an inlined coroutine frame's sized delete with the wrong allocation function
// and warns about Asio's own frame allocator; the pair is Asio's and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::app::signin {

namespace asio = boost::asio;
using std::chrono::system_clock;
using Key = auth::TokenStore::Key;
using models::AccountState;
using models::AuthFailure;
using models::UserInfo;

namespace {

// An exception_ptr can be inspected only by rethrowing it. Something not derived from
// std::exception carries no message and gets the fixed text.
std::string Describe(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& err) {
    return err.what();
  } catch (...) {
  }
  return "unknown error";
}

// Whether the running task was cancelled, without throwing.
asio::awaitable<bool> Cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

// The values the keyring holds are whole seconds.
system_clock::time_point StoredForm(system_clock::time_point t) {
  // Rounding down makes the value in memory equal to one read back from the keyring, and never
  // later than the real expiry: 12:00:00.750 becomes 12:00:00.
  return std::chrono::floor<std::chrono::seconds>(t);
}

}  // namespace

std::shared_ptr<AuthClient> AuthClient::Create(std::weak_ptr<state::AppState> app, Deps deps) {
  return std::shared_ptr<AuthClient>(new AuthClient(std::move(app), std::move(deps)));
}

std::function<std::shared_ptr<state::AuthClient>(std::weak_ptr<state::AppState>)>
AuthClient::Factory(Deps deps) {
  // Each call copies deps instead of moving it out, so the returned function can make more than
  // one client.
  return [deps = std::move(deps)](std::weak_ptr<state::AppState> app) {
    return std::static_pointer_cast<state::AuthClient>(Create(std::move(app), deps));
  };
}

AuthClient::AuthClient(std::weak_ptr<state::AppState> app, Deps deps)
    : app_(std::move(app)),
      deps_(std::move(deps)),
      refresh_scheduler_(deps_.executor, *deps_.clocks.monotonic, deps_.wall_now) {
  if (!deps_.wall_now) deps_.wall_now = [] { return system_clock::now(); };
  if (!deps_.make_listener) {
    // The default maker captures the executor, clock and log by value and not this, so it does not
    // depend on the client's address or lifetime.
    deps_.make_listener = [ex = deps_.executor, clock = deps_.clocks.monotonic,
                           log = deps_.log](auth::LoopbackCallbackServer::Options o) {
      return auth::LoopbackCallbackServer::Create(ex, *clock, log, std::move(o));
    };
  }
  // The argument is in nanoseconds: 1500000000 waits one and a half seconds.
  enroll_retry_sleep_ = [clock =
                             deps_.clocks.monotonic](std::uint64_t ns) -> asio::awaitable<void> {
    try {
      co_await clock->Sleep(std::chrono::nanoseconds(ns));
    } catch (const std::exception&) {
      // A cancelled wait returns early; the caller sees the cancellation next.
    }
  };
}

AuthClient::~AuthClient() {
  exchange_task_.Cancel();
  enroll_task_.Cancel();
}

void AuthClient::SetEnrollService(std::shared_ptr<daemon::ManagedEnrollService> service) {
  enroll_service_ = std::move(service);
}

void AuthClient::SetSignOutService(std::shared_ptr<daemon::ManagedSignOutService> service) {
  sign_out_service_ = std::move(service);
}

void AuthClient::SetActiveSubject(std::optional<std::string> subject) {
  active_subject_ = std::move(subject);
}

void AuthClient::SetPreserveAccount(bool preserve) {
  // Go through this method instead of setting the flag, so that the state's
  // resource_reauthentication_in_flight follows it. When the state is gone, only the flag changes.
  preserve_account_during_login_ = preserve;
  if (auto app = app_.lock()) app->resource_reauthentication_in_flight.Set(preserve);
}

// ---- The browser sign-in ----

std::string AuthClient::BuildAuthorizeURL(const auth::AuthConfig& config,
                                          const auth::PKCESession& pkce, bool require_mfa) {
  std::string scope;
  for (const auto& s : auth::AuthConfig::Scopes()) {
    // The blank goes before every scope but the first, so two scopes a and b give "a b" with
    // nothing trailing.
    if (!scope.empty()) scope += ' ';
    scope += s;
  }
  // The redirect address and the challenge come from the session whose redirect address and
  // verifier ExchangeCode sends later. The server compares the two requests, so both must use the
  // same session.
  auth::FormFields query = {{"client_id", kClientID},
                            {"redirect_uri", pkce.redirect_uri},
                            {"response_type", "code"},
                            {"scope", scope},
                            {"state", pkce.state},
                            {"code_challenge", pkce.code_challenge},
                            {"code_challenge_method", "S256"},
                            {"resource", config.ControlplaneResource()},
                            {"prompt", "login"}};
  // Added only on request; without it the address carries no acr_values at all.
  if (require_mfa) query.emplace_back("acr_values", "urn:corvane:mfa");
  return config.LoginURL() + "?" + auth::EncodeForm(query);
}

// Replaces whatever attempt came before, then works in a fixed order: listener, session, published
// state, browser. The browser comes last because the redirect can arrive only when the listener
// and the pending session are both in place.
void AuthClient::StartLogin(bool preserving_account, bool require_mfa, bool adding_account) {
  FinishCallbackServer();
  // An exchange still running from an earlier attempt would otherwise go on to store its tokens
  // and adopt its account in the middle of this one.
  if (exchange_task_) {
    exchange_task_.Cancel();
    exchange_task_ = MainTask();
  }
  // The timeout callback carries this number to know its own attempt: if attempt 4 was replaced by
  // attempt 5, a late timeout holding 4 finds 5 in the member and ends nothing.
  const std::uint64_t generation = ++listener_generation_;
  std::weak_ptr<AuthClient> weak = weak_from_this();
  auth::LoopbackCallbackServer::Options o;
  o.completion_url = deps_.config.ClientAuthStatusURL();
  o.idle_timeout = kCallbackIdleTimeout;
  // The callbacks hold weak pointers because the client owns the listener that owns them; a shared
  // pointer here would keep both alive for good.
  o.on_timeout = [weak, generation] {
    auto self = weak.lock();
    // A listener that is no longer the attempt's own has nothing to end.
    if (!self || self->listener_generation_ != generation || !self->callback_server_) return;
    self->deps_.log.Info("auth.login.expired",
                         {{"reason", "callback_timeout"}, {"action", "cancel"}});
    self->CancelLogin();
  };
  o.on_params = [weak](auth::LoopbackCallbackServer::Params params) {
    if (auto self = weak.lock()) self->HandleCallback(params);
  };
  // Started before the session is made, because the port it gets is part of the redirect address
  // that the session carries.
  auto listener = deps_.make_listener(std::move(o));
  auto started = listener->Start();
  if (const auto* err = std::get_if<auth::AuthError>(&started))
    return StartFailed(err->Description());
  if (const auto* err = std::get_if<base::Error>(&started)) return StartFailed(err->Message());
  const std::uint16_t port = std::get<std::uint16_t>(started);
  // Kept only once it has started, so after a failed start StartFailed has no listener to stop.
  callback_server_ = std::move(listener);

  auto made = auth::PKCESession::Create(auth::AuthConfig::LoopbackRedirectURI(port));
  if (const auto* err = std::get_if<auth::AuthError>(&made)) return StartFailed(err->Description());
  pending_session_ = std::get<auth::PKCESession>(std::move(made));

  auto app = app_.lock();
  if (app) app->auth_failure.Set(std::nullopt);
  // Both flags are set before KeepsAccountDuringLogin is asked. An attempt that keeps the account
  // leaves the published state as it is instead of showing a sign-in in progress.
  SetPreserveAccount(preserving_account);
  adding_account_ = adding_account;
  if (!KeepsAccountDuringLogin() && app) app->account.Set(AccountState::SigningIn());

  const std::string url = BuildAuthorizeURL(deps_.config, *pending_session_, require_mfa);
  // An Error that tests true is a failure; StartFailed does not clear the session, so that is done
  // here first.
  if (base::Error err = deps_.url_opener->Open(url)) {
    // Without a browser showing the page nobody can finish the attempt.
    pending_session_.reset();
    return StartFailed(err.Message());
  }
  deps_.log.Debug("auth.login.started");
}

// Undoes what StartLogin set up. Whether the account is kept is asked before the flags are
// cleared, the same order as in ResetToSignedOut and CancelLogin; clearing first would lose what
// kind of attempt it was.
void AuthClient::StartFailed(const std::string& error) {
  deps_.log.Error("auth.login.start_failed", {{"err", error}});
  FinishCallbackServer();
  if (!KeepsAccountDuringLogin()) {
    if (auto app = app_.lock()) app->account.Set(AccountState::SignedOut());
  }
  SetPreserveAccount(false);
  adding_account_ = false;
}

void AuthClient::FinishCallbackServer() {
  if (!callback_server_) return;
  callback_server_->Stop();
  // The listener is moved aside and not destroyed, since HandleCallback and the timeout get here
  // from the listener's own callbacks and it must survive until they return. It is released when
  // the next finished one takes its place, or with the client.
  finished_server_ = std::move(callback_server_);
}

void AuthClient::HandleCallback(const auth::LoopbackCallbackServer::Params& params) {
  FinishCallbackServer();
  if (!pending_session_) {
    deps_.log.Error("auth.callback.dropped", {{"reason", "no_pending_session"}});
    return;
  }
  const auto state = params.find("state");
  // The state value ties the redirect to the session that asked for it; a missing one counts the
  // same as a wrong one, and no code is exchanged.
  if (state == params.end() || state->second != pending_session_->state) {
    deps_.log.Error("auth.callback.dropped", {{"reason", "state_mismatch"}});
    return;
  }
  // An empty error value is treated as no error, and the search goes on to the code.
  if (const auto error = params.find("error"); error != params.end() && !error->second.empty()) {
    deps_.log.Debug("auth.callback.rejected", {{"err", error->second}});
    ResetToSignedOut();
    return;
  }
  if (const auto code = params.find("code"); code != params.end()) {
    // The session is taken out before the exchange starts, so it serves one code only: a second
    // redirect finds no pending session and is dropped.
    auth::PKCESession session = std::move(*pending_session_);
    pending_session_.reset();
    auto self = shared_from_this();
    exchange_task_ = MainTask::Start(deps_.executor, [self, code = code->second, session]() {
      return self->ExchangeCode(code, session);
    });
    return;
  }
  deps_.log.Error("auth.callback.invalid", {{"reason", "missing_code"}});
  ResetToSignedOut();
}

// The code and the session are taken by value, so the coroutine owns them after the callback that
// supplied them has returned.
asio::awaitable<void> AuthClient::ExchangeCode(std::string code, auth::PKCESession session) {
  auto self = shared_from_this();
  // Read before the first wait, because the flags may be changed while the request is on its way
  // and the reply belongs to the attempt as it was started.
  const bool keeps = KeepsAccountDuringLogin();
  const bool preserve = preserve_account_during_login_;
  auth::FormFields fields = {{"grant_type", "authorization_code"},
                             {"code", code},
                             {"client_id", kClientID},
                             {"redirect_uri", session.redirect_uri},
                             {"code_verifier", session.code_verifier}};
  std::optional<auth::TokenResponse> response;
  // A handler cannot contain co_await, so the exception is only kept here and dealt with after the
  // cancellation check, which has to wait.
  std::exception_ptr failure;
  try {
    auto post = PostToken(std::move(fields));
    response = co_await std::move(post);
  } catch (...) {
    failure = std::current_exception();
  }
  // A cancelled exchange leaves no trace, whatever came back.
  co_await ThrowIfCancelled();
  if (failure) {
    const std::string text = Describe(failure);
    deps_.log.Error("auth.code.exchange_failed", {{"err", text}});
    if (auto app = app_.lock()) {
      app->auth_failure.Set(AuthFailure{AuthFailure::Kind::kExchangeFailed, text});
    }
    ResetToSignedOut();
    co_return;
  }
  // Matters only when the current account is kept. With u1 active, a token for u2 goes to
  // CompleteAddingAccount, while one for u1 goes on to Persist as a renewed sign-in; having no
  // active subject counts as a different account. A token that cannot be decoded also goes on, and
  // Persist then refuses it.
  if (keeps && response->id_token) {
    const auto claims = auth::JWTDecoder::Decode(*response->id_token);
    // Signed in with another account than the active one: that account is being added.
    if (claims && (!active_subject_ || *active_subject_ != claims->sub)) {
      co_await CompleteAddingAccount(std::move(*response));
      co_return;
    }
  }
  adding_account_ = false;
  co_await Persist(std::move(*response), preserve, true);
}

// Gives back a token response or throws. Transport failures, errors reported by the server and
// unusable replies all become TokenRequestError, so callers have one type to handle.
asio::awaitable<auth::TokenResponse> AuthClient::PostToken(auth::FormFields fields) {
  https::Request req;
  req.method = "POST";
  req.url = deps_.config.TokenURL();
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = auth::EncodeForm(fields);
  // Caps the reply, so a server cannot make the client hold a body of any size.
  req.max_body = auth::kMaxTokenReplyBytes;
  auto http = deps_.http;
  https::Response resp;
  std::optional<std::string> transport_error;
  try {
    auto send = http->Send(std::move(req));
    resp = co_await std::move(send);
  } catch (const https::Error& e) {
    transport_error = e.what();
  }
  if (transport_error) throw TokenRequestError(*transport_error);
  auto reply = auth::ReadTokenReply(resp.status, resp.body, deps_.wall_now());
  if (auto* r = std::get_if<auth::TokenResponse>(&reply)) co_return std::move(*r);
  if (const auto* a = std::get_if<auth::AuthError>(&reply)) {
    // The AuthError travels inside the exception, so a caller can tell the server's own answer
    // from the other failures, which carry text only.
    throw TokenRequestError(a->Description(), *a);
  }
  throw TokenRequestError(std::get<base::Error>(reply).Message());
}

// Turns a token response into the active account: settle the ID token, decode the subject, store,
// and only then adopt. Storing first means the account is not published as signed in with tokens
// that failed to reach the keyring. The two flags select the ending of a resource sign-in and the
// enrolment that follows.
asio::awaitable<void> AuthClient::Persist(auth::TokenResponse response,
                                          bool completes_resource_reauthentication, bool enrolls) {
  auto self = shared_from_this();
  co_await ThrowIfCancelled();
  std::optional<std::string> id_token = response.id_token;
  // A reply may come without an ID token, as a refresh reply can; the one saved for the active
  // account is used then. With neither, claims stay empty and the attempt ends below.
  if (!id_token && active_subject_) {
    auto load = LoadSaved(*active_subject_);
    SavedTokens saved = co_await std::move(load);
    co_await ThrowIfCancelled();
    id_token = std::move(saved.id_token);
  }
  std::optional<auth::JWTClaims> claims;
  if (id_token) claims = auth::JWTDecoder::Decode(*id_token);
  if (!claims) {
    deps_.log.Error("auth.id_token.invalid", {{"action", "sign_out"}});
    ResetToSignedOut();
    co_return;
  }
  auto store = StoreTokens(response, *id_token, claims->sub);
  const bool stored = co_await std::move(store);
  // Asks instead of throwing, because tokens may already be written and need removing first. The
  // removal runs in a task of its own, as this one is already cancelled.
  if (co_await Cancelled()) {
    // Cancelled while the keyring was written: an account that is not the active one keeps
    // nothing of this attempt.
    if (stored && (!active_subject_ || *active_subject_ != claims->sub))
      DeleteAllLater(claims->sub);
    co_return;
  }
  auto app = app_.lock();
  if (!stored) {
    if (app) app->auth_failure.Set(AuthFailure{AuthFailure::Kind::kKeychainWriteFailed, ""});
    ResetToSignedOut();
    co_return;
  }
  // From here on the subject is the active one. Nothing after this waits, so the steps below
  // cannot be interrupted by a cancellation.
  Adopt(claims->ToUserInfo(), response.access_token_expires_at);
  // The challenge is cleared only now that new tokens are stored; an attempt that failed earlier
  // returns above and leaves it set.
  if (completes_resource_reauthentication) {
    if (app) app->resource_authentication_challenge.Set(std::nullopt);
    SetPreserveAccount(false);
  }
  deps_.log.Debug("auth.tokens.applied");
  if (enrolls) ScheduleEnroll(response.access_token);
}

asio::awaitable<bool> AuthClient::StoreTokens(const auth::TokenResponse& response,
                                              const std::string& id_token,
                                              const std::string& subject) {
  // The job owns copies of everything it writes, so it does not rely on the caller's objects while
  // it runs. It stops at the first of the three tokens that cannot be saved and reports false.
  std::function<bool(auth::TokenStore&)> job =
      [access = response.access_token, id = id_token, refresh = response.refresh_token,
       expiry = response.access_token_expires_at, subject](auth::TokenStore& s) {
        if (!s.Save(Key::kAccessToken, access, subject)) return false;
        if (!s.Save(Key::kIDToken, id, subject)) return false;
        // Without a new refresh token the stored one stays.
        if (refresh && !s.Save(Key::kRefreshToken, *refresh, subject)) return false;
        // Without an expiry the next restore refreshes first.
        s.SaveExpiry(expiry, subject);
        return true;
      };
  // Copied before the wait, because the parameters are references into the caller.
  const std::string access = response.access_token;
  const system_clock::time_point expiry = response.access_token_expires_at;
  const std::string who = subject;
  auto run = deps_.tokens->Run<bool>(std::move(job));
  const bool ok = co_await std::move(run);
  if (!ok) {
    deps_.log.Error("auth.tokens.persist_failed", {{"action", "abort_login"}});
    co_return false;
  }
  // Reached only after a successful save, so CurrentAccessToken is not given a token that the
  // keyring refused.
  Remember(who, access, StoredForm(expiry));
  co_return true;
}

// Makes the user the active account. The subject is set before the state is published, so anything
// that reacts to the new account already finds the client pointing at it.
void AuthClient::Adopt(const UserInfo& user, system_clock::time_point expires_at) {
  active_subject_ = user.subject;
  current_access_token_expiry_ = expires_at;
  if (auto app = app_.lock()) {
    app->auth_failure.Set(std::nullopt);
    app->account.Set(AccountState::SignedIn(user));
  }
  std::weak_ptr<AuthClient> weak = weak_from_this();
  // The weak pointer keeps a refresh that may be far off from holding the client alive; if the
  // client is gone by then, the refresh does nothing.
  refresh_scheduler_.Schedule(expires_at, [weak]() -> asio::awaitable<void> {
    if (auto self = weak.lock()) co_await self->PerformScheduledRefresh();
  });
}

// Ends a failed or refused attempt. Despite the name, the account stays as published when
// KeepsAccountDuringLogin says so; otherwise it becomes signed out. It leaves the exchange task
// alone, as ExchangeCode and Persist call it from inside that task.
void AuthClient::ResetToSignedOut() {
  pending_session_.reset();
  if (!KeepsAccountDuringLogin()) {
    if (auto app = app_.lock()) app->account.Set(AccountState::SignedOut());
  }
  SetPreserveAccount(false);
  adding_account_ = false;
}

// Goes further than ResetToSignedOut: it also stops the listener and cancels an exchange, so it is
// meant for callers outside the exchange, such as the listener's timeout.
void AuthClient::CancelLogin() {
  FinishCallbackServer();
  if (exchange_task_) {
    exchange_task_.Cancel();
    exchange_task_ = MainTask();
  }
  pending_session_.reset();
  if (!KeepsAccountDuringLogin()) {
    if (auto app = app_.lock()) app->account.Set(AccountState::SignedOut());
  }
  SetPreserveAccount(false);
  adding_account_ = false;
  deps_.log.Debug("auth.login.stopped", {{"reason", "cancelled"}});
}

void AuthClient::CancelResourceReauthentication() {
  // The session is taken out when the code arrives, so this has an effect only while the browser
  // page is still awaited and not once the exchange has begun.
  if (preserve_account_during_login_ && pending_session_) CancelLogin();
}

// ---- The keyring ----

asio::awaitable<AuthClient::SavedTokens> AuthClient::LoadSaved(std::string subject) {
  // All four values are read in one job for the same subject, so they come back together. A value
  // that is not stored leaves its field empty and does not stop the rest.
  std::function<SavedTokens(auth::TokenStore&)> job = [subject](auth::TokenStore& s) {
    SavedTokens t;
    // The refresh token first: without it nothing else matters.
    t.refresh_token = s.Load(Key::kRefreshToken, subject);
    t.id_token = s.Load(Key::kIDToken, subject);
    t.access_token = s.Load(Key::kAccessToken, subject);
    t.expiry = s.LoadExpiry(subject);
    return t;
  };
  return deps_.tokens->Run<SavedTokens>(std::move(job));
}

asio::awaitable<void> AuthClient::DeleteAll(std::string subject) {
  std::function<bool(auth::TokenStore&)> job = [subject](auth::TokenStore& s) {
    s.DeleteAll(subject);
    return true;
  };
  auto run = deps_.tokens->Run<bool>(std::move(job));
  co_await std::move(run);
  // Compared after the wait, so that tokens remembered for another subject in the meantime are not
  // thrown away.
  if (remembered_ && remembered_->subject == subject) remembered_.reset();
}

// Lets code that cannot wait, or is itself cancelled, still have the keyring emptied; the task's
// own pointer keeps the client alive until that is done.
void AuthClient::DeleteAllLater(std::string subject) {
  auto self = shared_from_this();
  MainTask::Start(deps_.executor, [self, subject]() -> asio::awaitable<void> {
    co_await self->DeleteAll(subject);
  });
}

// There is one slot, so remembering a subject replaces whatever was held for another.
void AuthClient::Remember(const std::string& subject, std::optional<std::string> access_token,
                          std::optional<system_clock::time_point> expiry) {
  remembered_ = Remembered{subject, std::move(access_token), expiry};
}

// Answers from memory alone, without reading the keyring or starting a refresh. The subject is
// compared because the slot may hold another account's token than the active one's.
std::optional<std::string> AuthClient::CurrentAccessToken() const {
  if (!active_subject_ || !remembered_ || remembered_->subject != *active_subject_) {
    return std::nullopt;
  }
  // A missing expiry counts as expired, and so does the exact moment: an expiry of 12:00:00 gives
  // nothing at 12:00:00. As the stored form is rounded down, a token may be withheld up to a
  // second early but not handed out late.
  if (!remembered_->expiry || *remembered_->expiry <= deps_.wall_now()) return std::nullopt;
  return remembered_->access_token;
}

}  // namespace corvane::app::signin

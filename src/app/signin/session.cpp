// Session restore, the scheduled refresh, sign-out, adding an account and activating a saved
// one.

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <set>

#include "app/auth/jwt.h"
#include "app/daemon/http_reply.h"
#include "app/signin/auth_client.h"

// GCC 12 pairs an inlined coroutine frame's sized delete with the wrong allocation function
// and warns about Asio's own frame allocator; the pair is Asio's and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::app::signin {

namespace asio = boost::asio;
using models::AccountState;
using models::AuthFailure;
using models::UserInfo;
using std::chrono::system_clock;

namespace {

// An exception_ptr can only be inspected by rethrowing it, so e must not be null. Only a
// system_error carrying operation_aborted gives true; a refused connection or any other type gives
// false.
bool IsCancellation(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    return err.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

// Turns a caught failure into log text. An exception that does not derive from std::exception has
// no message to read and gets the fixed text at the end.
std::string Describe(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& err) {
    return err.what();
  } catch (...) {
  }
  return "unknown error";
}

// Reports a pending cancellation as a value instead of throwing, so that CompleteAddingAccount can
// first remove the tokens it has stored.
asio::awaitable<bool> Cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

// The enrolment of an added account when there is no daemon client to ask.
class NoDaemonClient : public std::runtime_error {
 public:
  NoDaemonClient() : std::runtime_error("Could not connect to the server.") {}
};

}  // namespace

// Separates a refusal of the saved login from a passing failure. The whole detail text must match
// an entry after lowercasing: "Invalid_Grant" becomes "invalid_grant" and gives true, while "http
// 503" is not listed and gives false, which lets AttemptRefresh retry. Errors of another type, or
// without a token-exchange detail, also give false.
bool AuthClient::RefreshFailureRequiresLogin(const std::exception& error) {
  static const std::set<std::string> kNeedSignIn = {"invalid_request",
                                                    "invalid_client",
                                                    "invalid_grant",
                                                    "invalid_token",
                                                    "access_denied",
                                                    "unauthorized_client",
                                                    "unsupported_grant_type",
                                                    "invalid_scope",
                                                    "http 400",
                                                    "http 401"};
  const auto* e = dynamic_cast<const TokenRequestError*>(&error);
  if (!e || !e->Auth() || e->Auth()->kind != auth::AuthError::Kind::kTokenExchangeFailed) {
    return false;
  }
  std::string text = e->Auth()->detail;
  // tolower is undefined for negative values, and a plain char above 127 may be negative, hence
  // the cast to unsigned char first.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return kNeedSignIn.contains(text);
}

// Start-up entry: enrolment is allowed, and no user is passed, so missing tokens leave the account
// state as it is.
asio::awaitable<void> AuthClient::LoadSavedSession() {
  auto self = shared_from_this();
  std::optional<UserInfo> no_user;
  co_await RestoreSession(true, std::move(no_user));
}

// Loads the tokens of active_subject_ and then takes one of three ways: nothing usable saved, a
// token with enough time left that is shown as signed in and scheduled for refresh, or an
// immediate refresh. expired_user is only used in the first case, to show whose session ended.
asio::awaitable<void> AuthClient::RestoreSession(bool enrolls,
                                                 std::optional<UserInfo> expired_user) {
  auto self = shared_from_this();
  SavedTokens saved;
  if (active_subject_) {
    auto load = LoadSaved(*active_subject_);
    saved = co_await std::move(load);
    co_await ThrowIfCancelled();
  }
  auto app = app_.lock();
  // active_subject_ is tested again because SignOut can clear it while the load is waiting, and it
  // is dereferenced below.
  if (!active_subject_ || !saved.refresh_token || !saved.id_token) {
    deps_.log.Debug("auth.session_restore.skipped", {{"reason", "no_saved_session"}});
    if (expired_user && app) app->account.Set(AccountState::TokenExpired(*expired_user));
    co_return;
  }
  Remember(*active_subject_, saved.access_token, saved.expiry);
  // Without an expiry there is no way to tell whether the access token still works or when to
  // schedule, so it is renewed at once.
  if (!saved.expiry) {
    deps_.log.Debug("auth.token_refresh.started", {{"reason", "expiry_missing"}});
    co_await AttemptRefresh(*saved.id_token, *saved.refresh_token);
    co_return;
  }
  current_access_token_expiry_ = saved.expiry;
  // An access token that has already expired gives a negative difference and therefore also goes
  // to the refresh at the end.
  if (*saved.expiry - deps_.wall_now() > kRefreshLead) {
    if (const auto claims = auth::JWTDecoder::Decode(*saved.id_token)) {
      if (app) app->account.Set(AccountState::SignedIn(claims->ToUserInfo()));
      // The callback is handed to the client's own scheduler, so a strong pointer in it could keep
      // the client alive through itself.
      std::weak_ptr<AuthClient> weak = weak_from_this();
      refresh_scheduler_.Schedule(*saved.expiry, [weak]() -> asio::awaitable<void> {
        if (auto client = weak.lock()) co_await client->PerformScheduledRefresh();
      });
      deps_.log.Debug("auth.session.restored");
      if (enrolls && saved.access_token) ScheduleEnroll(*saved.access_token);
      co_return;
    }
    // The lifetime is fine but the ID token names no user to show; a refresh can bring a new one.
    deps_.log.Error("auth.id_token.invalid", {{"action", "refresh"}});
    co_await AttemptRefresh(*saved.id_token, *saved.refresh_token);
    co_return;
  }
  deps_.log.Debug("auth.token_refresh.started", {{"reason", "expires_within_5m"}});
  co_await AttemptRefresh(*saved.id_token, *saved.refresh_token);
}

// Run by the scheduler. It reads the tokens from the store again instead of carrying them in the
// timer, so a pair saved since then is the one used.
asio::awaitable<void> AuthClient::PerformScheduledRefresh() {
  auto self = shared_from_this();
  SavedTokens saved;
  if (active_subject_) {
    auto load = LoadSaved(*active_subject_);
    saved = co_await std::move(load);
    co_await ThrowIfCancelled();
  }
  auto app = app_.lock();
  if (!active_subject_ || !saved.refresh_token || !saved.id_token) {
    deps_.log.Error("auth.token_refresh.skipped",
                    {{"reason", "no_saved_tokens"}, {"action", "sign_out"}});
    if (app) app->account.Set(AccountState::SignedOut());
    co_return;
  }
  if (app) {
    const AccountState& now = app->account.Peek();
    // Only a signed-in account moves to the refreshing state; an expired or signed-out one keeps
    // its state until AttemptRefresh has a result.
    if (now.kind == AccountState::Kind::kSignedIn && now.user) {
      app->account.Set(AccountState::TokenRefreshing(*now.user));
    }
  }
  co_await AttemptRefresh(*saved.id_token, *saved.refresh_token);
}

// Exchanges the refresh token and settles the account state. Success goes to Persist. A failure
// ends in SignedOut when no user is known, in SignedIn with a retry when the failure is passing
// and the access token still works, and otherwise in TokenExpired. The strings are taken by value
// because they must outlive the caller's copies across the waits.
asio::awaitable<void> AuthClient::AttemptRefresh(std::string last_id_token,
                                                 std::string refresh_token) {
  auto self = shared_from_this();
  std::optional<UserInfo> user;
  {
    auto app = app_.lock();
    std::optional<UserInfo> shown;
    if (app) shown = app->account.Peek().user;
    // The user is fixed before the request, while the old ID token and the shown account are at
    // hand. For the same subject the shown user wins over the decoded claims; if the token cannot
    // be decoded, the shown user is all there is.
    if (const auto claims = auth::JWTDecoder::Decode(last_id_token)) {
      user = claims->ToUserInfo();
      if (shown && shown->subject == user->subject) user = shown;
    } else {
      user = shown;
    }
  }
  auth::FormFields fields = {
      {"grant_type", "refresh_token"}, {"refresh_token", refresh_token}, {"client_id", kClientID}};
  std::optional<auth::TokenResponse> response;
  // The failure is carried out of the handler because co_await is not allowed inside a catch
  // block.
  std::exception_ptr failure;
  try {
    auto post = PostToken(std::move(fields));
    response = co_await std::move(post);
  } catch (...) {
    failure = std::current_exception();
  }
  co_await ThrowIfCancelled();
  if (!failure) {
    co_await Persist(std::move(*response), false, false);
    co_return;
  }
  deps_.log.Error("auth.token_refresh.failed", {{"err", Describe(failure)}});
  if (!user) {
    if (auto app = app_.lock()) app->account.Set(AccountState::SignedOut());
    co_return;
  }
  // The expiry in memory comes first; the store is only asked when there is none, for example
  // after ActivateAccount reset it.
  std::optional<system_clock::time_point> expiry = current_access_token_expiry_;
  if (!expiry && active_subject_) {
    auto load = LoadSaved(*active_subject_);
    SavedTokens saved = co_await std::move(load);
    co_await ThrowIfCancelled();
    expiry = saved.expiry;
  }
  bool needs_sign_in = false;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    needs_sign_in = RefreshFailureRequiresLogin(e);
  } catch (...) {
  }
  // Read after the waits above, so that the time left is not overstated.
  const system_clock::time_point now = deps_.wall_now();
  auto app = app_.lock();
  if (!needs_sign_in && expiry && *expiry > now) {
    // A passing failure while the token still works: keep going, try again soon.
    if (app) app->account.Set(AccountState::SignedIn(*user));
    // The retry waits for the remaining lifetime, but at least one second and at most
    // refresh_retry_delay_. With a retry delay of 60 s, 40 s left gives 40 s, 10 minutes left
    // gives 60 s, and 0.2 s left gives 1 s. clamp requires refresh_retry_delay_ to be no less than
    // one second.
    const Duration left = std::chrono::duration_cast<Duration>(*expiry - now);
    const Duration delay =
        std::clamp<Duration>(left, std::chrono::seconds(1), refresh_retry_delay_);
    std::weak_ptr<AuthClient> weak = weak_from_this();
    refresh_scheduler_.ScheduleRetry(
        delay, [weak, last_id_token, refresh_token]() -> asio::awaitable<void> {
          if (auto client = weak.lock())
            co_await client->AttemptRefresh(last_id_token, refresh_token);
        });
    co_return;
  }
  // Reached when the login was refused, or when the access token has run out or its expiry is
  // unknown.
  if (app) app->account.Set(AccountState::TokenExpired(*user));
}

// Called by AppState when a suspension is lifted. It acts only if no other device gate is closed
// and the account is signed out or expired. SignOut clears active_subject_, so an account that
// left that way is not brought back here.
asio::awaitable<void> AuthClient::RefreshAfterTenantRestored() {
  auto self = shared_from_this();
  auto app = app_.lock();
  if (!app || app->daemon_needs_reauth.Peek() || app->daemon_blocked.Peek()) co_return;
  const auto kind = app->account.Peek().kind;
  if (kind != AccountState::Kind::kSignedOut && kind != AccountState::Kind::kTokenExpired) {
    co_return;
  }
  if (!active_subject_) co_return;
  auto load = LoadSaved(*active_subject_);
  SavedTokens saved = co_await std::move(load);
  co_await ThrowIfCancelled();
  if (!saved.refresh_token || !saved.id_token) co_return;
  co_await AttemptRefresh(*saved.id_token, *saved.refresh_token);
}

// ---- Sign-out ----

void AuthClient::SignOut() {
  // Sign-out takes effect in the app before this returns; only the daemon's logout runs later in a
  // task. The refresh timer and the enrolment are cancelled first, since either could otherwise
  // sign the leaving account in again.
  ++sign_out_call_count_;
  refresh_scheduler_.Cancel();
  current_access_token_expiry_.reset();
  if (enroll_task_) {
    enroll_task_.Cancel();
    enroll_task_ = MainTask();
  }
  // A moved-from optional still counts as holding a value, so the reset below is needed to leave
  // active_subject_ empty.
  std::optional<std::string> leaving = std::move(active_subject_);
  active_subject_.reset();
  auto app = app_.lock();
  // Asked before ForgetCurrentProfile: once the current entry is gone, DaemonIsOnAccount answers
  // true for every subject. False means the daemon is on another account, whose login must not be
  // ended.
  const bool daemon_on_account = !app || app->DaemonIsOnAccount(leaving);
  if (daemon_on_account && app) app->ForgetCurrentProfile();
  // Marks this sign-out as the latest. If a second one follows before the first task ends, the
  // first finds 2 where it holds 1 and leaves the in-flight flag set for the second to clear.
  const std::uint64_t generation = ++sign_out_generation_;
  sign_out_in_flight_ = true;
  if (leaving) {
    remembered_.reset();
    DeleteAllLater(*leaving);
  }
  if (app) {
    app->account.Set(AccountState::SignedOut());
    app->connection.Set(models::ConnectionState::Idle());
    app->device_nodes.Set({});
  }
  // Started last: a task started from the loop's own thread runs at once up to its first
  // wait, and it must see the account already signed out.
  MainTask previous = sign_out_task_;
  std::weak_ptr<AuthClient> weak = weak_from_this();
  sign_out_task_ = MainTask::Start(
      deps_.executor, [weak, previous, generation, daemon_on_account]() -> asio::awaitable<void> {
        // The daemon sees one logout after the other.
        if (previous) co_await previous.Wait();
        // Locked only after the wait, so that queuing behind an earlier logout does not keep the
        // client alive.
        auto self = weak.lock();
        if (!self) co_return;
        auto service = self->sign_out_service_;
        if (daemon_on_account && service) {
          // A failed logout is only logged; the app is already signed out and the settings refresh
          // below still has to run.
          std::exception_ptr failure;
          try {
            co_await service->LogoutManaged();
          } catch (...) {
            failure = std::current_exception();
          }
          if (failure) {
            self->deps_.log.Error("auth.managed_logout.notify_failed",
                                  {{"err", Describe(failure)}});
          }
          auto state = self->app_.lock();
          // Signed in again meanwhile: that account's settings, not the signed-out ones.
          if (!(state && state->account.Peek().IsAuthenticated())) {
            co_await service->RefreshSignedOutNetworkSettings();
          }
        }
        if (self->sign_out_generation_ == generation) self->sign_out_in_flight_ = false;
      });
  deps_.log.Debug("auth.sign_out.applied");
}

// ---- Saved and added accounts ----

asio::awaitable<void> AuthClient::ActivateAccount(models::AccountProfile profile) {
  auto self = shared_from_this();
  // Nothing of the previous account may adopt its user after this.
  refresh_scheduler_.Cancel();
  if (enroll_task_) {
    enroll_task_.Cancel();
    enroll_task_ = MainTask();
  }
  // RestoreSession loads by active_subject_, so this is set first. The expiry is cleared so that a
  // failed refresh is not judged by the previous account's token.
  active_subject_ = profile.account;
  current_access_token_expiry_.reset();
  // Lets RestoreSession show this account as expired when its tokens are missing. Enrolment is off
  // because both callers in AppState come here with the daemon already on this profile.
  std::optional<UserInfo> expired_user = profile.User();
  co_await RestoreSession(false, std::move(expired_user));
}

// Finishes a login that adds an account: the tokens are stored first, then the daemon enrols
// inside ChangeAccount, and the client adopts the user only after that succeeded. Failures before
// the adoption leave the active account in place.
asio::awaitable<void> AuthClient::CompleteAddingAccount(auth::TokenResponse response) {
  auto self = shared_from_this();
  SetPreserveAccount(false);
  adding_account_ = false;
  auto app = app_.lock();
  std::optional<auth::JWTClaims> claims;
  if (response.id_token) claims = auth::JWTDecoder::Decode(*response.id_token);
  // Claims exist only if there was an ID token, which is what allows the unchecked dereference
  // further down.
  if (!app || !claims) {
    deps_.log.Error("auth.id_token.invalid", {{"action", "abort_add_account"}});
    if (app) {
      app->auth_failure.Set(
          AuthFailure{AuthFailure::Kind::kExchangeFailed,
                      "Couldn't read the account you signed in with. Try again."});
    }
    co_return;
  }
  const UserInfo user = claims->ToUserInfo();
  if (active_subject_ && *active_subject_ == user.subject) {
    // The account that is already active: its tokens renewed, nothing changes accounts.
    co_await Persist(std::move(response), false, true);
    co_return;
  }
  const auto& profiles = app->profiles.Peek();
  // Decides what a failure may delete: a new account's tokens can go, but those of an account
  // already in the list must stay. It is read now because the list may change during the waits.
  const bool is_new = std::none_of(profiles.begin(), profiles.end(),
                                   [&](const auto& p) { return p.account == user.subject; });
  auto store = StoreTokens(response, *response.id_token, user.subject);
  const bool stored = co_await std::move(store);
  if (co_await Cancelled()) {
    if (stored && is_new) DeleteAllLater(user.subject);
    co_return;
  }
  if (!stored) {
    app->auth_failure.Set(AuthFailure{AuthFailure::Kind::kKeychainWriteFailed, ""});
    co_return;
  }
  if (enroll_task_) {
    enroll_task_.Cancel();
    enroll_task_ = MainTask();
  }
  std::weak_ptr<AuthClient> weak = weak_from_this();
  // The enrolment is run by ChangeAccount, so it owns copies of the response and the user.
  state::AppState::AccountOperation enrol = [weak, response, user]() -> asio::awaitable<void> {
    auto client = weak.lock();
    if (!client || !client->enroll_service_) throw NoDaemonClient();
    auto service = client->enroll_service_;
    const std::string controlplane = client->deps_.config.ControlplaneURL();
    co_await service->EnrollManaged(response.access_token, controlplane);
    // Stops the previous account's timer before the new user is adopted; if EnrollManaged throws,
    // neither line runs and that timer stays.
    client->refresh_scheduler_.Cancel();
    client->Adopt(user, response.access_token_expires_at);
  };
  std::exception_ptr failure;
  try {
    models::AccountProfile target = models::AccountProfile::Adding(user);
    co_await app->ChangeAccount(std::move(target), std::move(enrol));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    deps_.log.Debug("auth.add_account.applied");
    co_return;
  }
  deps_.log.Error("auth.add_account.failed", {{"err", Describe(failure)}});
  // ChangeAccount also throws operation_aborted when another change is under way, so that case
  // counts as cancelled and shows no message.
  const bool cancelled = IsCancellation(failure) || co_await Cancelled();
  bool refused = false;
  std::string text;
  try {
    std::rethrow_exception(failure);
  } catch (const daemon::HTTPStatusError& e) {
    // The daemon answered and said no. For other failures the stored tokens stay, since it is not
    // known that the account was turned down.
    refused = true;
    text = AddAccountFailure(&e, user.email);
  } catch (const std::exception& e) {
    text = AddAccountFailure(&e, user.email);
  } catch (...) {
    text = AddAccountFailure(nullptr, user.email);
  }
  if (cancelled) {
    // Handed off instead of awaited, because this coroutine may itself be cancelled.
    if (is_new) DeleteAllLater(user.subject);
    co_return;
  }
  // A refused account that the daemon does not know keeps nothing here either.
  if (refused && is_new) co_await DeleteAll(user.subject);
  if (auto now = app_.lock()) {
    now->auth_failure.Set(AuthFailure{AuthFailure::Kind::kExchangeFailed, text});
  }
}

}  // namespace corvane::app::signin

/*
 * Holds the app's tracked properties and the rules that tie them together. Create builds the
 * object in two steps, connecting the sign-in client, daemon client and VPN service to it. Writes
 * to account and to the daemon flags trigger reactions that clear data, close the tunnel, sign out
 * or fetch again. Account changes from the menu, the daemon or an added login all pass through
 * ChangeAccount, which account_switch keeps to one at a time. Coroutines hold a strong pointer
 * while they work, whereas stored callbacks hold a weak one.
 */
#include "app/state/app_state.h"

#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <filesystem>

#include "logvalue/logvalue.h"

namespace corvane::app::state {

namespace {
namespace asio = boost::asio;

// A missing user matches no subject, not even an empty one.
bool SameSubject(const std::optional<models::UserInfo>& a, const std::string& subject) {
  return a && a->subject == subject;
}

bool IsFailure(const std::optional<AuthFailure>& f, AuthFailure::Kind kind) {
  return f && f->kind == kind;
}

AuthFailure Failure(AuthFailure::Kind kind) {
  return AuthFailure{kind, ""};
}

}  // namespace

// ---- Construction ----

std::shared_ptr<AppState> AppState::Create(Options options) {
  // Two steps are needed because weak_from_this yields a usable pointer only once a shared_ptr
  // owns the object, which is not yet so in the constructor. Both steps move parts out of the same
  // options, so neither may read what the other has taken.
  std::shared_ptr<AppState> state(new AppState(options));
  state->Build(options);
  return state;
}

AppState::AppState(Options& options)
    : ex_(options.executor),
      clocks_(options.clocks),
      defaults_(options.defaults),
      favorite_store_(options.defaults),
      update_attempts_(options.standard_defaults ? options.standard_defaults : options.defaults),
      auth_config_(options.auth_config) {
  // 1. Loggers; every property already holds its initial value.
  if (options.log != nullptr) {
    connection_logger_ = options.log->For("Connection");
    auto_connect_logger_ = options.log->For("AutoConnect");
    exit_logger_ = options.log->For("ExitNetworks");
    app_logger_ = options.log->For("App");
  }
  // 2. The injected operations and stores.
  secure_dns_runtime_ = std::move(options.secure_dns_runtime);
  daemon_grace_sleep_ = std::move(options.daemon_grace_sleep);
  if (!daemon_grace_sleep_) {
    // Only the clock pointer is captured, not the state, so a pending sleep does not depend on
    // this object; the clock itself must outlive it.
    Clock* boot = clocks_.boot;
    daemon_grace_sleep_ = [boot](Duration d) { return boot->Sleep(d); };
  }

  // The reactions get the old value and read the new one with Peek. They may capture a plain this
  // because the properties are members and end with the object. They are in place before Build,
  // whose own writes touch only the onboarding properties, which have no reaction here.
  account.SetReaction([this](const AccountState& old) { OnAccount(old); });
  connection.SetReaction([this](const ConnectionState& old) { OnConnection(old); });
  vpn_profile.SetReaction([this](const VPNProfileState&) { EnforceOnboardingGate(); });
  system_extension.SetReaction([this](const SystemExtensionState&) { OnSystemExtension(); });
  daemon_needs_reauth.SetReaction([this](bool old) { OnDaemonNeedsReauth(old); });
  daemon_blocked.SetReaction([this](bool old) { OnDaemonBlocked(old); });
  daemon_tenant_suspended.SetReaction([this](bool old) { OnDaemonTenantSuspended(old); });
  // The resource ID has a meaning only while a reauthentication runs, so it is dropped when the
  // flag goes false.
  resource_reauthentication_in_flight.SetReaction([this](bool) {
    if (!resource_reauthentication_in_flight.Peek()) reauthenticating_resource_id.Set(std::nullopt);
  });
}

// Creates the services that need a weak pointer to the state. The sign-in client comes before the
// daemon client, so the link from the first to the second can only be made at the end.
void AppState::Build(Options& options) {
  std::weak_ptr<AppState> weak = weak_from_this();
  // 3. Onboarding.
  onboarding_completed.Set(defaults_->GetBool("onboardingCompleted").value_or(false));
  // A null page means that onboarding is not shown; a test host skips it whatever the stored
  // setting says.
  if (options.inert || onboarding_completed.Peek()) {
    onboarding_page.Set(std::nullopt);
  } else {
    onboarding_page.Set(OnboardingPage::kWelcome);
  }
  // 4. Sign-in client.
  if (options.services.auth_client) auth_client_ = options.services.auth_client(weak);
  // 5. Daemon client; a test host gets a socket where no daemon listens.
  std::string socket_path = options.daemon_socket_path.value_or("");
  // The process ID in the name keeps test hosts running at the same time from sharing a path. A
  // path given in the options is used even in a test host.
  if (options.inert && !options.daemon_socket_path) {
    socket_path = (std::filesystem::temp_directory_path() /
                   ("corvane-tests-" + std::to_string(::getpid()) + ".sock"))
                      .string();
  }
  daemon_client_ = daemon::DaemonClient::Create(
      ex_, std::weak_ptr<daemon::DaemonClientAppState>(weak), socket_path,
      options.log ? options.log->For("Daemon") : Logger(), clocks_);
  // 6. Network monitor, not started here.
  if (options.services.network_monitor) network_monitor_ = options.services.network_monitor(weak);
  // 7. VPN service; a test host's finds no saved configurations.
  if (options.services.vpn_manager)
    vpn_manager_ = options.services.vpn_manager(weak, options.inert);
  // 8, 9. Transparent proxy and system extension, not in a test host.
  if (!options.inert) {
    if (options.services.transparent_proxy_manager) {
      transparent_proxy_ = options.services.transparent_proxy_manager();
    }
    if (options.services.system_extension_manager) {
      // This factory gets a plain pointer rather than a weak one, so what it creates must not use
      // it after the state is gone.
      system_extension_ = options.services.system_extension_manager(this);
    }
    observe_vpn_configurations_ = options.services.observe_vpn_configurations;
  }
  // 10, 11. Connect and disconnect, holding the state weakly.
  connect_action = std::move(options.connect);
  // An injected operation takes precedence. The default one does nothing when the state or its VPN
  // service is gone, and the caller sees that as a normal finish.
  if (!connect_action) {
    connect_action =
        [weak](std::string address,
               std::optional<tunnelsettings::TunnelSettings> settings) -> asio::awaitable<void> {
      auto self = weak.lock();
      if (!self || !self->vpn_manager_) co_return;
      auto vpn = self->vpn_manager_;
      co_await vpn->Connect(std::move(address), std::move(settings), false);
    };
  }
  disconnect_action = std::move(options.disconnect);
  if (!disconnect_action) {
    disconnect_action = [weak]() -> asio::awaitable<void> {
      auto self = weak.lock();
      if (!self || !self->vpn_manager_) co_return;
      auto vpn = self->vpn_manager_;
      co_await vpn->DisconnectAndWait();
    };
  }
  // 12. Console client with a token source that holds the state weakly.
  console_api_ = std::move(options.console_api);
  if (!console_api_ && options.services.console_api) {
    console_api_ = options.services.console_api(auth_config_.ControlplaneURL(),
                                                [weak]() -> std::optional<std::string> {
                                                  // The token is looked up when the console client
                                                  // asks, so after an account change it gets the
                                                  // current account's token and not the one from
                                                  // construction.
                                                  auto self = weak.lock();
                                                  if (!self || !self->auth_client_)
                                                    return std::nullopt;
                                                  return self->auth_client_->CurrentAccessToken();
                                                });
  }
  // The daemon's exit-network routes go through its client unless a test scripts them.
  exit_networks_ =
      options.exit_networks ? std::move(options.exit_networks) : ExitNetworksOf(daemon_client_);
  wall_clock_ = std::move(options.wall_clock);
  if (!wall_clock_) wall_clock_ = [] { return std::chrono::system_clock::now(); };
  // 13. The daemon client enrols and signs out for the sign-in client.
  if (auth_client_) {
    auth_client_->SetEnrollService(daemon_client_);
    auth_client_->SetSignOutService(daemon_client_);
  }
}

AppState::~AppState() = default;

// Starts a detached task: the handle is dropped, so callers can neither wait for it nor cancel it.
// Without an executor the body is silently not run. The bodies passed in here capture a strong
// pointer, which keeps the state alive until they end.
void AppState::Spawn(std::function<asio::awaitable<void>()> body) {
  if (!ex_) return;
  MainTask::Start(ex_, std::move(body));
}

// ---- Account ----

void AppState::OnAccount(const AccountState& old) {
  // Copied because the writes below can lead to further changes. Four cases follow: not
  // authenticated, newly authenticated, a different subject, and the same subject with new
  // details.
  const AccountState now = account.Peek();
  ReloadFavoriteResources(old);
  if (!now.IsAuthenticated()) {
    EnforceLoginGate();
    account_context.Set(std::nullopt);
    // A finished onboarding goes back to its sign-in page; the branch below for a new login moves
    // it on again.
    if (onboarding_page.Peek() == OnboardingPage::kDone) {
      onboarding_page.Set(OnboardingPage::kSignIn);
    }
    // An expired token keeps the wish to reconnect after a suspension; a sign-out gives it up.
    if (now.kind == AccountState::Kind::kSignedOut) reconnect_after_suspension = false;
    return;
  }
  auto self = shared_from_this();
  if (!old.IsAuthenticated()) {
    Spawn([self]() -> asio::awaitable<void> {
      auto client = self->daemon_client_;
      co_await client->RefreshOnLogin();
    });
    Spawn([self]() -> asio::awaitable<void> { co_await self->RefreshAccountContext(); });
    if (onboarding_page.Peek() == OnboardingPage::kSignIn) AdvanceOnboarding();
    return;
  }
  // One account directly followed by another, with no signed-out state between them, so the login
  // gate never ran and the old account's data has to be cleared here. ChangeAccount makes the
  // daemon refresh itself, so only the context is fetched.
  if (old.user && now.user && old.user->subject != now.user->subject) {
    ResetAccountScopedData();
    reconnect_after_suspension = false;
    Spawn([self]() -> asio::awaitable<void> { co_await self->RefreshAccountContext(); });
    return;
  }
  // The context is still missing, for example after a failed fetch, so each later account change
  // for the same user tries again.
  if (!account_context.Peek()) {
    Spawn([self]() -> asio::awaitable<void> { co_await self->RefreshAccountContext(); });
  }
}

// Reads the store only when the subject changes or the account was not authenticated before; a
// mere token renewal keeps the list in memory. Without a subject there is no key to read by, so
// the list is emptied.
void AppState::ReloadFavoriteResources(const AccountState& previous) {
  const AccountState& now = account.Peek();
  if (!now.IsAuthenticated() || !now.user || now.user->subject.empty()) {
    favorite_resource_ids.Set({});
    return;
  }
  const bool same =
      previous.IsAuthenticated() && previous.user && previous.user->subject == now.user->subject;
  if (!same) favorite_resource_ids.Set(favorite_store_.Ids(now.user->subject));
}

// Resets what belonged to the session. The connection shows idle at once, although the tunnel is
// only being closed by the task started last.
void AppState::EnforceLoginGate() {
  if (account.Peek().IsAuthenticated()) return;
  did_auto_connect.Set(false);
  user_disconnected_this_session.Set(false);
  connection.Set(ConnectionState::Idle());
  ResetAccountScopedData();
  SpawnGateDisconnect();
}

// Closes the tunnel in the background for both the login gate and the device gate. The count goes
// up before the task starts, so observers see the gate immediately. It is a count because gates
// can overlap: with two running, the first to finish leaves 1, where a flag would already say that
// none is left.
void AppState::SpawnGateDisconnect() {
  if (!vpn_manager_) return;
  vpn_gates_in_flight.Set(vpn_gates_in_flight.Peek() + 1);
  auto self = shared_from_this();
  Spawn([self]() -> asio::awaitable<void> {
    auto vpn = self->vpn_manager_;
    // Must run on both ways out, as a missed decrement would leave the gate looking busy for good.
    // Capturing self by reference works because both live in the same coroutine frame.
    auto done = [&self] { self->vpn_gates_in_flight.Set(self->vpn_gates_in_flight.Peek() - 1); };
    try {
      co_await vpn->EnforceDisconnectedNoOnDemand();
    } catch (...) {
      done();
      throw;
    }
    done();
  });
}

// Drops everything shown for one account, including exit-network state. The running exit-network
// refresh is cancelled and its handle replaced by an empty one, so later checks do not take it for
// a live task.
void AppState::ResetAccountScopedData() {
  ClearNetworkData();
  exit_network_status.Set(ExitNetworkStatus::Direct());
  exit_network_account_generation.Modify([](std::uint64_t& g) { ++g; });
  if (exit_network_refresh.Peek()) exit_network_refresh.Peek().Cancel();
  exit_network_refresh.Set(MainTask());
  exit_network_switching_id.Set(std::nullopt);
  exit_networks_load_failed.Set(false);
  exit_network_switch_failed.Set(false);
  exit_network_apply_error.Set(std::nullopt);
  exit_network_apply_pending.Set(false);
  applied_exit_settings.Set(std::nullopt);
  account_context.Set(std::nullopt);
}

asio::awaitable<void> AppState::RefreshAccountContext() {
  // Taken before the fetch, because by the time the reply arrives account may name someone else.
  // Without a subject the reply is dropped as well.
  std::optional<std::string> subject;
  if (account.Peek().user) subject = account.Peek().user->subject;
  if (!console_api_) co_return;
  auto console = console_api_;
  AccountAccess access;
  try {
    access = co_await console->FetchAccountAccess();
  } catch (const boost::system::system_error& e) {
    // A cancellation must reach the awaiting task; other failures are logged and leave the old
    // context in place.
    if (e.code() == asio::error::operation_aborted) throw;
    app_logger_.Error("app.account_context.fetch_failed", {{"err", logvalue::LogValue(e.what())}});
    co_return;
  } catch (const std::exception& e) {
    app_logger_.Error("app.account_context.fetch_failed", {{"err", logvalue::LogValue(e.what())}});
    co_return;
  }
  // A reply for an account that is no longer the signed-in one is dropped.
  const AccountState& now = account.Peek();
  if (!now.IsAuthenticated() || !subject || !SameSubject(now.user, *subject)) co_return;
  account_context.Set(access.ActiveContext());
}

// An equal list is not written again, which spares observers a change. The follow-up still runs,
// because an earlier call with the same list may have been held back by a login, a switch or a
// sign-out that has since ended.
void AppState::ApplyProfiles(std::vector<AccountProfile> list) {
  if (!(profiles.Peek() == list)) profiles.Set(std::move(list));
  FollowDaemonCurrentAccount();
}

// Used by AuthClient::SignOut. Without the current entry, FollowDaemonCurrentAccount has nothing
// to compare with and cannot bring back the account just left; the daemon's next list fills it in
// again.
void AppState::ForgetCurrentProfile() {
  profiles.Modify([](std::vector<AccountProfile>& list) {
    std::erase_if(list, [](const AccountProfile& p) { return p.current; });
  });
}

// Makes the app adopt the account the daemon is on, for example after it was changed elsewhere. It
// holds off while the app itself is signing in, adding, enrolling, signing out or switching, since
// the daemon's profile may then lag behind what the app is about to set.
void AppState::FollowDaemonCurrentAccount() {
  if (account_switch.Peek()) return;
  if (account.Peek().kind == AccountState::Kind::kSigningIn) return;
  if (!auth_client_) return;
  if (auth_client_->AddingAccount() || auth_client_->PreserveAccountDuringLogin() ||
      auth_client_->EnrollInFlight() || auth_client_->SignOutInFlight()) {
    return;
  }
  auto current = CurrentProfile();
  if (!current || !current->HasUser()) return;
  if (SameSubject(account.Peek().user, current->account)) return;
  auto self = shared_from_this();
  AccountProfile profile = *current;
  Spawn([self, profile]() -> asio::awaitable<void> {
    // Checked again inside the task, because a switch may have begun or the account may have
    // changed before it got to run.
    if (self->account_switch.Peek()) co_return;
    if (SameSubject(self->account.Peek().user, profile.account)) co_return;
    // The daemon already uses this profile: only the app changes. (Named: GCC 12 destroys a
    // temporary argument of a coroutine call inside co_await twice.)
    AccountOperation activate = [self, profile]() -> asio::awaitable<void> {
      auto auth = self->auth_client_;
      co_await auth->ActivateAccount(profile);
    };
    try {
      co_await self->ChangeAccount(profile, std::move(activate));
    } catch (const std::exception&) {
      // A change that could not run or failed leaves what the daemon's next list decides.
    }
  });
}

void AppState::CancelResourceReauthentication() {
  if (auth_client_) auth_client_->CancelResourceReauthentication();
}

// ---- Account switching and session restore ----

namespace {

// Clears the record of an account change however the change ends.
struct SwitchRecord {
  // Refers to the property itself, so the state must outlive this object; ChangeAccount ensures
  // that by declaring its strong pointer first. Clearing armed hands the job to the normal path.
  Tracked<std::optional<AccountSwitch>>& record;
  bool armed = true;
  ~SwitchRecord() {
    if (armed) record.Set(std::nullopt);
  }
};

std::string ErrorText(const std::exception& e) {
  return e.what();
}

}  // namespace

// Runs one account change from start to end: record it, clear old data, close the tunnel, wait for
// a pending sign-out, run the operation, refresh the daemon's view, then reconnect. A failure of
// the operation is kept and thrown at the very end, so that the refresh and reconnect also happen
// for the account that remains.
asio::awaitable<void> AppState::ChangeAccount(AccountProfile target, AccountOperation operation) {
  auto self = shared_from_this();
  // A second change is refused, not queued. The error code is the one for cancellation, and
  // CompleteAddingAccount treats it as such.
  if (account_switch.Peek()) throw boost::system::system_error(asio::error::operation_aborted);
  // Read before the disconnect below changes it. A connection still being set up counts too, so
  // the user's attempt continues on the new account.
  const bool reconnects = connection.Peek().IsConnected() || connection.Peek().IsConnecting();
  account_switch.Set(AccountSwitch{std::move(target), reconnects});
  // Covers the early exits: if the disconnect or a later wait throws, the record is still cleared
  // and further changes are not locked out.
  SwitchRecord record{account_switch};
  exit_network_account_generation.Modify([](std::uint64_t& g) { ++g; });
  if (exit_network_refresh.Peek()) exit_network_refresh.Peek().Cancel();
  exit_network_refresh.Set(MainTask());
  exit_network_switching_id.Set(std::nullopt);
  ClearNetworkData();
  if (reconnects && disconnect_action) co_await disconnect_action();
  if (auth_client_) {
    // The daemon logout of an earlier sign-out may still be running; if it came after the
    // operation it would end the new account's login.
    if (MainTask sign_out = auth_client_->SignOutTask()) co_await sign_out.Wait();
  }
  std::exception_ptr failure;
  try {
    co_await operation();
  } catch (...) {
    failure = std::current_exception();
  }
  auto client = daemon_client_;
  // The previous account's address and settings must not reach the new account's tunnel.
  if (!failure) client->ForgetTunnelSnapshot();
  co_await client->RefreshOnLogin();
  // The operation may finish normally and still leave an expired token, so the account is checked
  // again here and before connecting.
  if (reconnects && account.Peek().IsAuthenticated()) co_await WaitForOverlayAddress();
  // The record is cleared by hand because FollowDaemonCurrentAccount returns while one is set.
  // That call may start another change which sets its own record, and an armed destructor here
  // would then wipe it.
  record.armed = false;
  account_switch.Set(std::nullopt);
  if (reconnects && account.Peek().IsAuthenticated()) TriggerConnect();
  FollowDaemonCurrentAccount();
  if (failure) std::rethrow_exception(failure);
}

// Looks up to 50 times with 100 ms between, so it gives up after about 5 seconds. Running out of
// time is not reported: the caller then connects without a cached address.
asio::awaitable<void> AppState::WaitForOverlayAddress() {
  for (int check = 0; check < 50; ++check) {
    const auto& address = daemon_client_->CachedVpnAddress();
    if (address && !address->empty()) co_return;
    try {
      co_await clocks_.monotonic->Sleep(std::chrono::milliseconds(100));
    } catch (const std::exception&) {
      // A cancelled sleep ends only this check.
    }
  }
}

// Switches to a saved profile from the app's side. The current profile may still be chosen when
// the account is not authenticated, for example to restore it after it expired; then the daemon is
// left alone and only the activation runs. Failures are logged and not thrown.
asio::awaitable<void> AppState::SwitchAccount(AccountProfile profile) {
  if (account_switch.Peek()) co_return;
  if (!profile.HasUser()) co_return;
  if (profile.current && account.Peek().IsAuthenticated()) co_return;
  auto self = shared_from_this();
  if (auth_client_ &&
      (account.Peek().kind == AccountState::Kind::kSigningIn || auth_client_->AddingAccount() ||
       auth_client_->PreserveAccountDuringLogin())) {
    // A login left running could complete later and replace the account chosen here.
    auth_client_->CancelLogin();
  }
  AccountOperation change = [self, profile]() -> asio::awaitable<void> {
    if (!profile.current) {
      auto client = self->daemon_client_;
      co_await client->SwitchProfile(profile.id);
    }
    // Cleared only once the daemon has accepted the profile, so a refused switch keeps the earlier
    // message.
    self->auth_failure.Set(std::nullopt);
    auto auth = self->auth_client_;
    if (auth) co_await auth->ActivateAccount(profile);
  };
  try {
    co_await ChangeAccount(profile, std::move(change));
  } catch (const std::exception& e) {
    connection_logger_.Error("app.account.switch_failed", {{"err", ErrorText(e)}});
  }
}

void AppState::AddAnotherAccount() {
  // The login itself belongs to the sign-in client; its result returns through ChangeAccount.
  if (account_switch.Peek() || !auth_client_) return;
  auth_client_->StartAddingAccount();
}

// Picks the account to restore at start: the daemon's current profile if it has a user, otherwise
// the legacy subject. The daemon may not answer yet, so it is asked up to three times with 300 ms
// before the second and third try. An empty list is an answer and ends the loop.
asio::awaitable<void> AppState::RestoreSavedSession(std::optional<std::string> legacy_subject) {
  auto self = shared_from_this();
  auto client = daemon_client_;
  std::optional<std::vector<AccountProfile>> list;
  for (int attempt = 0; attempt < 3 && !list; ++attempt) {
    if (attempt > 0) {
      try {
        co_await clocks_.monotonic->Sleep(std::chrono::milliseconds(300));
      } catch (const std::exception&) {
        // A cancelled pause does not end the restore.
      }
    }
    try {
      list = co_await client->FetchProfiles();
    } catch (const std::exception&) {
      // Tried again; after the last try the legacy subject is restored.
    }
  }
  std::optional<std::string> subject;
  if (list) {
    for (const auto& p : *list) {
      // Only the first current profile counts. If it has no user, subject stays empty and the
      // legacy one is used.
      if (!p.current) continue;
      if (p.HasUser()) subject = p.account;
      break;
    }
  }
  if (!subject) subject = std::move(legacy_subject);
  if (subject && auth_client_) {
    auto auth = auth_client_;
    // Must come before the load, which finds the tokens by the active subject and does nothing
    // without one.
    auth->SetActiveSubject(subject);
    co_await auth->LoadSavedSession();
  }
  // Applied last, because it may start following the daemon's account. Done earlier, it would
  // compare with an account not yet restored and start a second activation beside this one.
  if (list) ApplyProfiles(std::move(*list));
}

// Tells AuthClient::SignOut whether to log the daemon out. An unknown subject or a missing current
// profile counts as yes. Leaving account A while the daemon's current profile is B gives false, so
// B stays logged in.
bool AppState::DaemonIsOnAccount(const std::optional<std::string>& subject) const {
  if (!subject) return true;
  auto current = CurrentProfile();
  return !current || current->account == *subject;
}

// Calls the client's SignOut and not this class's own, which would clear the failure just set. The
// same holds for the two methods below.
void AppState::FailLoginAsDeviceBlocked() {
  auth_failure.Set(Failure(AuthFailure::Kind::kDeviceBlocked));
  if (auth_client_) auth_client_->SignOut();
}

void AppState::FailLoginAsDeviceLimitReached(std::string detail) {
  auth_failure.Set(AuthFailure{AuthFailure::Kind::kDeviceLimitReached, std::move(detail)});
  if (auth_client_) auth_client_->SignOut();
}

void AppState::FailLoginAsEnrollFailed(std::string detail) {
  auth_failure.Set(AuthFailure{AuthFailure::Kind::kExchangeFailed, std::move(detail)});
  if (auth_client_) auth_client_->SignOut();
}

// One tap has a meaning for each state: it cancels a running login or starts a new one. After a
// failure that asked for a second factor, the new login demands it from the start. In other states
// the tap does nothing.
void AppState::HandleAccountEntryTap() {
  switch (account.Peek().kind) {
    case AccountState::Kind::kSigningIn:
      CancelLogin();
      break;
    case AccountState::Kind::kSignedOut:
    case AccountState::Kind::kTokenExpired:
      if (IsFailure(auth_failure.Peek(), AuthFailure::Kind::kMfaRequired)) {
        StartLoginRequiringMFA();
      } else {
        StartLogin();
      }
      break;
    default:
      break;
  }
}

void AppState::CancelLogin() {
  if (auth_client_) auth_client_->CancelLogin();
}
void AppState::StartLogin() {
  if (auth_client_) auth_client_->StartLogin();
}
// The user's own sign-out needs no explanation, so an old failure message goes with it.
void AppState::SignOut() {
  auth_failure.Set(std::nullopt);
  if (auth_client_) auth_client_->SignOut();
}
void AppState::StartLoginRequiringMFA() {
  if (auth_client_) auth_client_->StartLoginRequiringMFA();
}

// Returns a copy of the first entry marked current, so the result stays valid when the list is
// replaced.
std::optional<AccountProfile> AppState::CurrentProfile() const {
  for (const auto& p : profiles.Get()) {
    if (p.current) return p;
  }
  return std::nullopt;
}

// Offers accounts to continue with while nobody is signed in. The expired account is left out
// because it is the one already shown; in other states there is no choice to offer.
std::vector<AccountProfile> AppState::AccountChoices() const {
  const AccountState& a = account.Get();
  switch (a.kind) {
    case AccountState::Kind::kSignedOut:
      return profiles.Get();
    case AccountState::Kind::kTokenExpired: {
      std::vector<AccountProfile> out;
      for (const auto& p : profiles.Get()) {
        if (!a.user || p.account != a.user->subject) out.push_back(p);
      }
      return out;
    }
    default:
      return {};
  }
}

// When the daemon lists no profiles, one entry is made from the signed-in user and the account
// context, so the menu is not empty. Fields without a source, such as the overlay address, keep
// their defaults.
std::vector<AccountProfile> AppState::AccountMenuProfiles() const {
  if (!profiles.Get().empty()) return profiles.Get();
  const AccountState& a = account.Get();
  if (!a.user) return {};
  const auto& context = account_context.Get();
  AccountProfile p;
  p.current = true;
  p.account = a.user->subject;
  p.email = a.user->email;
  if (context) {
    p.tenant_id = context->tenant_id;
    p.tenant_slug = context->tenant_slug.value_or("");
    p.tenant_name = context->tenant_name;
  }
  return {p};
}

// The device list is preferred and the profile's stored address is the fallback. Nothing is shown
// during a switch, when either could still belong to the previous account. An empty address
// becomes no value, so callers need only one check.
std::optional<std::string> AppState::LocalAddressForDisplay() const {
  if (!account.Get().IsAuthenticated() || account_switch.Get()) return std::nullopt;
  for (const auto& d : device_nodes.Get()) {
    if (d.is_local_device) return d.ip_address;
  }
  for (const auto& p : AccountMenuProfiles()) {
    if (p.current) {
      if (p.overlay_ipv4.empty()) return std::nullopt;
      return p.overlay_ipv4;
    }
  }
  return std::nullopt;
}

// An unknown context shows the console, so the entry does not vanish while the context is loading
// or after a failed fetch.
bool AppState::ShowsAdminConsole() const {
  if (!account.Get().IsAuthenticated()) return false;
  const auto& context = account_context.Get();
  return !context || context->workspace_kind == "tenant-admin";
}

// Stricter than ShowsAdminConsole: the URL needs the tenant's slug, so with an unknown context the
// console is offered but this is not.
std::optional<std::string> AppState::ManagePlanURL() const {
  if (!ShowsAdminConsole()) return std::nullopt;
  const auto& context = account_context.Get();
  if (!context || !context->tenant_slug) return std::nullopt;
  return auth_config_.BillingURL(*context->tenant_slug);
}

bool AppState::DashboardNavigationEnabled() const {
  return account.Get().IsAuthenticated() && !onboarding_page.Get();
}

// ---- Reachability, gates, policy ----

void AppState::MarkDaemonReachable() {
  // Cancelling ends a pending grace period without effect, and the empty handle lets the next
  // outage start a new one.
  if (daemon_grace_task) daemon_grace_task.Cancel();
  daemon_grace_task = MainTask();
  daemon_reachable_for_display.Set(true);
}

void AppState::MarkDaemonUnreachableNow() {
  if (daemon_grace_task) daemon_grace_task.Cancel();
  daemon_grace_task = MainTask();
  daemon_reachable_for_display.Set(false);
}

// Takes a weak pointer and its own copy of the sleep function, so a waiting grace period does not
// keep the state alive.
asio::awaitable<void> AppState::GraceTask(std::weak_ptr<AppState> weak, SleepFn sleep,
                                          Duration grace) {
  try {
    co_await sleep(grace);
  } catch (const std::exception&) {
    co_return;  // cancelled: no effect
  }
  auto self = weak.lock();
  if (!self) co_return;
  // Emptied even if the daemon has recovered, otherwise the next outage would be given this
  // finished task.
  self->daemon_grace_task = MainTask();
  // The daemon's state is read at the end of the period, so a daemon that is running again by then
  // never shows as unreachable.
  if (self->daemon.Peek() != DaemonState::kRunning) self->daemon_reachable_for_display.Set(false);
}

// Repeated failures share one period and do not extend it: with a grace of 5 s and calls at 0 s
// and 3 s, the display changes at 5 s. An empty task is returned when the daemon already shows as
// unreachable.
MainTask AppState::MarkDaemonUnreachableWithGrace(Duration grace) {
  if (!daemon_reachable_for_display.Peek()) return MainTask();
  if (daemon_grace_task) return daemon_grace_task;
  daemon_grace_task = MainTask::Start(ex_, GraceTask(weak_from_this(), daemon_grace_sleep_, grace));
  return daemon_grace_task;
}

void AppState::OnDaemonNeedsReauth(bool old) {
  const bool now = daemon_needs_reauth.Peek();
  // A write of the same value must not start another disconnect or sign-out.
  if (now == old) return;
  EnforceDeviceGate();
  // An enrolment under way is left to finish, since signing out would cancel it.
  if (now && account.Peek().IsAuthenticated() && auth_client_ && !auth_client_->EnrollInFlight()) {
    SignOutForSignInPolicyOrExpiry();
  }
}

void AppState::OnDaemonBlocked(bool old) {
  const bool now = daemon_blocked.Peek();
  if (now == old) return;
  EnforceDeviceGate();
  if (now) {
    // Set before the sign-out so that the reason is there when the account state changes. The
    // policy and expiry methods below leave this failure in place.
    auth_failure.Set(Failure(AuthFailure::Kind::kDeviceBlocked));
    if (auth_client_) auth_client_->SignOut();
  } else if (IsFailure(auth_failure.Peek(), AuthFailure::Kind::kDeviceBlocked) &&
             CurrentProfile()) {
    // Only a daemon still enrolled can say an admin lifted the block: the sign-out that a
    // block causes logs the daemon out, which ends its block without anyone lifting it.
    auth_failure.Set(std::nullopt);
  }
}

void AppState::OnDaemonTenantSuspended(bool old) {
  const bool now = daemon_tenant_suspended.Peek();
  if (now == old) return;
  // Noted before the gate starts closing the tunnel, after which the connection would no longer
  // show that it had been up.
  if (now) {
    reconnect_after_suspension =
        connection.Peek().IsConnected() || connection.Peek().IsConnecting();
  }
  EnforceDeviceGate();
  // The suspension has ended and the session was lost meanwhile, so the saved tokens are tried
  // without asking the user to log in.
  if (!now && !account.Peek().IsAuthenticated() && auth_client_) {
    auto self = shared_from_this();
    Spawn([self]() -> asio::awaitable<void> {
      auto auth = self->auth_client_;
      co_await auth->RefreshAfterTenantRestored();
    });
  }
}

// Closes the tunnel and clears the lists while any of the three flags is set. It runs on each
// flag's change in either direction, so clearing the last one passes through without effect. The
// account itself is not touched here.
void AppState::EnforceDeviceGate() {
  if (!daemon_blocked.Peek() && !daemon_needs_reauth.Peek() && !daemon_tenant_suspended.Peek()) {
    return;
  }
  did_auto_connect.Set(false);
  ClearNetworkData();
  SpawnGateDisconnect();
}

// Splits the daemon's single blocked flag by reason: "tenant_suspended" sets only suspended,
// "owner_disabled" sets disabled and suspended, and any other or missing reason counts as a
// blocked device. When blocked is false, the reason is ignored and all three are cleared.
void AppState::ApplyDaemonBlocked(bool blocked, std::optional<std::string> reason) {
  bool is_blocked = false, disabled = false, suspended = false;
  if (blocked) {
    if (reason == "tenant_suspended") {
      suspended = true;
    } else if (reason == "owner_disabled") {
      disabled = suspended = true;
    } else {
      is_blocked = true;
    }
  }
  // Written before the suspended flag because that flag's reaction may start a refresh that reads
  // this one. On a change from suspended to blocked, the refresh then finds the block and stops.
  daemon_blocked.Set(is_blocked);
  daemon_account_disabled.Set(disabled);
  daemon_tenant_suspended.Set(suspended);
}

// Relies on the policy reason having been set already. It acts only if that reason maps to an
// unmet device policy, and a blocked device keeps its own message.
void AppState::ApplyDevicePolicyDenied() {
  auto mapped = AuthFailure::FromSignInPolicy(sign_in_policy_reason.Peek());
  if (!IsFailure(mapped, AuthFailure::Kind::kDeviceDoesNotMeetPolicy)) return;
  if (IsFailure(auth_failure.Peek(), AuthFailure::Kind::kDeviceBlocked)) return;
  auth_failure.Set(Failure(AuthFailure::Kind::kDeviceDoesNotMeetPolicy));
  if (account.Peek().IsAuthenticated() && auth_client_) auth_client_->SignOut();
}

// A missing or unmapped reason is shown as an unmet device policy, so the user gets an explanation
// in either case.
void AppState::FailLoginForSignInPolicy(std::optional<std::string> reason) {
  if (!IsFailure(auth_failure.Peek(), AuthFailure::Kind::kDeviceBlocked)) {
    auth_failure.Set(AuthFailure::FromSignInPolicy(reason.value_or(""))
                         .value_or(Failure(AuthFailure::Kind::kDeviceDoesNotMeetPolicy)));
  }
  if (auth_client_) auth_client_->SignOut();
}

void AppState::SignOutAsSessionExpired() {
  if (!IsFailure(auth_failure.Peek(), AuthFailure::Kind::kDeviceBlocked)) {
    auth_failure.Set(std::nullopt);
  }
  if (auth_client_) auth_client_->SignOut();
}

// If the policy reason maps to no failure, the message is cleared and the sign-out looks like an
// ordinary expiry.
void AppState::SignOutForSignInPolicyOrExpiry() {
  if (!IsFailure(auth_failure.Peek(), AuthFailure::Kind::kDeviceBlocked)) {
    auth_failure.Set(AuthFailure::FromSignInPolicy(sign_in_policy_reason.Peek()));
  }
  if (auth_client_) auth_client_->SignOut();
}

// ---- Lists ----

void AppState::ClearNetworkData() {
  // The loaded flags are reset together with the lists; otherwise an empty list would read as a
  // finished load that found nothing.
  device_nodes.Set({});
  overlay_dns_name.Set(std::nullopt);
  devices_loaded.Set(false);
  devices_load_failed.Set(false);
  resources.Set({});
  mfa_enrolled.Set(std::nullopt);
  resources_loaded.Set(false);
  resources_load_failed.Set(false);
  pending_resource_requests.Set({});
  app_traffic.Set({});
  connections.Set({});
  connections_loaded.Set(false);
  connections_load_failed.Set(false);
}

// A reply that arrives after sign-out is dropped, as it would refill a list that the login gate
// has just cleared. The other list methods here check the same.
void AppState::ApplyDeviceNodes(std::vector<DeviceNode> devices) {
  if (!account.Peek().IsAuthenticated()) return;
  device_nodes.Set(std::move(devices));
  devices_loaded.Set(true);
  devices_load_failed.Set(false);
}

void AppState::ApplyAppTraffic(std::vector<AppTrafficEntry> traffic) {
  if (!account.Peek().IsAuthenticated()) return;
  app_traffic.Set(std::move(traffic));
}

void AppState::ApplyConnections(std::vector<ConnectionEntry> list) {
  if (!account.Peek().IsAuthenticated()) return;
  connections.Set(std::move(list));
  connections_loaded.Set(true);
  connections_load_failed.Set(false);
}

// Ends the loading state without touching the list itself, and also takes back an earlier load
// failure.
void AppState::MarkConnectionsLoaded() {
  if (!account.Peek().IsAuthenticated()) return;
  connections_loaded.Set(true);
  connections_load_failed.Set(false);
}

// ---- What the daemon client writes and the groups other parts fill in ----

void AppState::SetSignInPolicyReason(std::string reason) {
  sign_in_policy_reason.Set(std::move(reason));
}

void AppState::SetResourceAuthenticationChallenge(
    std::optional<ResourceAuthenticationChallenge> challenge) {
  resource_authentication_challenge.Set(std::move(challenge));
}

// Ignored while signed out, so a late report cannot overwrite the idle state set by the login
// gate.
void AppState::ApplyConnectionState(ConnectionState state) {
  if (!account.Peek().IsAuthenticated()) return;
  connection.Set(std::move(state));
}

// A missing time does not erase the known one, and a time that arrives when no connection is up is
// dropped.
void AppState::ApplyConnectionSince(std::optional<TimePoint> since) {
  if (!since || !connection.Peek().IsConnected()) return;
  connected_since.Set(since);
}

asio::awaitable<void> AppState::ApplyTunnelSettings(tunnelsettings::TunnelSettings settings) {
  auto self = shared_from_this();
  // The counter is compared across the wait. If it still has the same value afterwards, no
  // settings were pushed and the pending mark is removed; if it has grown, the mark stays for that
  // push to settle. Without a VPN service nothing can be pushed, so the mark is removed at once.
  const std::uint64_t pushes = exit_network_applications_;
  if (vpn_manager_) {
    auto vpn = vpn_manager_;
    co_await vpn->ApplyTunnelSettings(std::move(settings));
  }
  // Settings that reached no running tunnel leave nothing to wait for.
  if (exit_network_applications_ == pushes) exit_network_apply_pending.Set(false);
}

asio::awaitable<void> AppState::AdoptRunningSessionOrSyncAddress(
    std::string address, std::optional<tunnelsettings::TunnelSettings> settings) {
  if (!vpn_manager_) co_return;
  auto vpn = vpn_manager_;
  co_await vpn->AdoptRunningSessionOrSyncAddress(std::move(address), std::move(settings));
}

// Pairs each listed property with its name. The pointers refer to members of this object and are
// valid only as long as it lives. The list is kept by hand, so a new tracked property must be
// added here to be included; plain members such as reconnect_after_suspension do not belong in it.
std::vector<std::pair<const char*, ChangeSource*>> AppState::TrackedProperties() {
  return {
      {"account", &account},
      {"connection", &connection},
      {"daemon", &daemon},
      {"secureDNSHealth", &secure_dns_health},
      {"daemonReachableForDisplay", &daemon_reachable_for_display},
      {"authFailure", &auth_failure},
      {"signInPolicyReason", &sign_in_policy_reason},
      {"resourceAuthenticationChallenge", &resource_authentication_challenge},
      {"resources", &resources},
      {"mfaEnrolled", &mfa_enrolled},
      {"pendingResourceRequests", &pending_resource_requests},
      {"favoriteResourceIDs", &favorite_resource_ids},
      {"lastAccessRequest", &last_access_request},
      {"accountContext", &account_context},
      {"profiles", &profiles},
      {"accountSwitch", &account_switch},
      {"softwareUpdate", &software_update},
      {"lastUpdateCheck", &last_update_check},
      {"updateRequirement", &update_requirement},
      {"showsFeedback", &shows_feedback},
      {"resourcesEndpointAvailable", &resources_endpoint_available},
      {"updateCheckTask", &update_check_task},
      {"updateDownload", &update_download},
      {"updateDownloadTask", &update_download_task},
      {"updateDownloadGeneration", &update_download_generation},
      {"updateHandedToInstaller", &update_handed_to_installer},
      {"overlayDNSName", &overlay_dns_name},
      {"onboardingCompleted", &onboarding_completed},
      {"onboardingPage", &onboarding_page},
      {"vpnProfile", &vpn_profile},
      {"systemExtension", &system_extension},
      {"deviceNodes", &device_nodes},
      {"devicesLoaded", &devices_loaded},
      {"resourcesLoaded", &resources_loaded},
      {"devicesLoadFailed", &devices_load_failed},
      {"resourcesLoadFailed", &resources_load_failed},
      {"connectionsLoaded", &connections_loaded},
      {"connectionsLoadFailed", &connections_load_failed},
      {"resourceReauthenticationInFlight", &resource_reauthentication_in_flight},
      {"reauthenticatingResourceID", &reauthenticating_resource_id},
      {"appTraffic", &app_traffic},
      {"connections", &connections},
      {"exitNetworkStatus", &exit_network_status},
      {"exitNetworkAccountGeneration", &exit_network_account_generation},
      {"exitNetworkRefresh", &exit_network_refresh},
      {"exitNetworksLoadFailed", &exit_networks_load_failed},
      {"exitNetworkSwitchingID", &exit_network_switching_id},
      {"exitNetworkSwitchFailed", &exit_network_switch_failed},
      {"exitNetworkApplyError", &exit_network_apply_error},
      {"exitNetworkApplyPending", &exit_network_apply_pending},
      {"appliedExitSettings", &applied_exit_settings},
      {"daemonNeedsReauth", &daemon_needs_reauth},
      {"daemonBlocked", &daemon_blocked},
      {"daemonTenantSuspended", &daemon_tenant_suspended},
      {"daemonAccountDisabled", &daemon_account_disabled},
      {"connectedSince", &connected_since},
      {"isNetworkAvailable", &is_network_available},
      {"didAutoConnect", &did_auto_connect},
      {"userDisconnectedThisSession", &user_disconnected_this_session},
      {"connectionIntent", &connection_intent},
  };
}

}  // namespace corvane::app::state

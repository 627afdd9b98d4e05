/*
 * Plays the state's services in memory: recording calls append to one shared CallLog, and the
 * sign-in fake also writes its results into AppState. It holds the state weakly, so a call made
 * after the state is gone is still logged but changes nothing there. Scripted failures come after
 * the log entry, so failed calls are counted as well. FakeServices ties the parts together by
 * giving the same log to each fake that records.
 */
#include "app/fakes/state.h"

#include <algorithm>
#include <stdexcept>

namespace corvane::app::state {

namespace asio = boost::asio;

int CallLog::Count(const std::string& name) const {
  return static_cast<int>(std::count(calls.begin(), calls.end(), name));
}

void FakeAuthClient::CancelLogin() {
  log_->calls.push_back("CancelLogin");
  if (auto app = app_.lock()) app->account.Set(AccountState::SignedOut());
}

asio::awaitable<void> FakeAuthClient::ActivateAccount(models::AccountProfile profile) {
  log_->calls.push_back("ActivateAccount " + profile.account);
  // Thrown before active_subject changes, so a failed activation keeps the previous subject.
  if (!activate_error.empty()) throw std::runtime_error(activate_error);
  active_subject = profile.account;
  auto app = app_.lock();
  // An empty account still replaces active_subject, but nobody is signed in; LoadSavedSession
  // treats an empty subject the same way.
  if (!app || profile.account.empty()) co_return;
  models::UserInfo user;
  user.subject = profile.account;
  user.email = profile.email;
  app->account.Set(AccountState::SignedIn(std::move(user)));
}

asio::awaitable<void> FakeAuthClient::LoadSavedSession() {
  log_->calls.push_back("LoadSavedSession " + active_subject.value_or(""));
  auto app = app_.lock();
  if (!app || !active_subject || active_subject->empty()) co_return;
  models::UserInfo user;
  // Only the subject is remembered between calls, so unlike ActivateAccount this restores no
  // email.
  user.subject = *active_subject;
  app->account.Set(AccountState::SignedIn(std::move(user)));
}

void FakeAuthClient::SignOut() {
  log_->calls.push_back("SignOut");
  auto app = app_.lock();
  if (!app) return;
  // Subject and profile are read before the account is set to signed out, since the comparison
  // below needs the user that this replaces.
  const auto subject = app->account.Peek().user ? app->account.Peek().user->subject : "";
  const auto current = app->CurrentProfile();
  app->account.Set(AccountState::SignedOut());
  app->connection.Set(ConnectionState::Disconnected());
  app->device_nodes.Set({});
  // A current profile that belongs to another account is kept.
  if (current && current->account == subject) app->ForgetCurrentProfile();
}

asio::awaitable<void> FakeAuthClient::RefreshAfterTenantRestored() {
  log_->calls.push_back("RefreshAfterTenantRestored");
  co_return;
}

asio::awaitable<void> FakeVPNManager::Connect(std::string vpn_address,
                                              std::optional<tunnelsettings::TunnelSettings>,
                                              bool dns_only) {
  log_->calls.push_back("Connect " + vpn_address + (dns_only ? " dns-only" : ""));
  co_return;
}

asio::awaitable<void> FakeVPNManager::DisconnectAndWait() {
  log_->calls.push_back("DisconnectAndWait");
  co_return;
}

asio::awaitable<void> FakeVPNManager::EnforceDisconnectedNoOnDemand() {
  log_->calls.push_back("EnforceDisconnectedNoOnDemand");
  co_return;
}

asio::awaitable<void> FakeVPNManager::ApplyTunnelSettings(tunnelsettings::TunnelSettings) {
  log_->calls.push_back("ApplyTunnelSettings");
  co_return;
}

asio::awaitable<void> FakeVPNManager::AdoptRunningSessionOrSyncAddress(
    std::string address, std::optional<tunnelsettings::TunnelSettings>) {
  log_->calls.push_back("AdoptRunningSessionOrSyncAddress " + address);
  co_return;
}

asio::awaitable<bool> FakeVPNManager::HasInstalledProfile() {
  log_->calls.push_back("HasInstalledProfile");
  co_return profile_installed;
}

asio::awaitable<base::Error> FakeVPNManager::InstallProfile() {
  log_->calls.push_back("InstallProfile");
  // install_error stays set, so installations keep failing until the test clears it;
  // profile_installed is left unchanged.
  if (install_error) co_return install_error;
  profile_installed = true;
  co_return base::Error();
}

asio::awaitable<bool> FakeVPNManager::ReloadInstalledProfile() {
  log_->calls.push_back("ReloadInstalledProfile");
  co_return profile_installed;
}

void FakeConfigurationNotices::Notify() {
  // Iterates over a copy, because a callback may register another observer and growing the
  // original vector would invalidate the loop.
  auto list = registrations;
  for (const auto& weak : list) {
    // Locking keeps the callback alive while it runs; entries whose owner has let go are skipped.
    if (auto fn = weak.lock()) (*fn)();
  }
}

asio::awaitable<AccountAccess> FakeConsoleAPI::FetchAccountAccess() {
  log_->calls.push_back("FetchAccountAccess");
  if (delay) co_await delay();
  if (!error.empty()) throw std::runtime_error(error);
  // access and error are read after the delay, so a test can change the reply while the fetch
  // waits.
  co_return access;
}

asio::awaitable<AccessRequestOutcome> FakeConsoleAPI::CreateAccessRequest(
    std::string tenant_id, std::string resource_id, std::string message,
    std::optional<std::string> duration) {
  log_->calls.push_back("CreateAccessRequest " + tenant_id + " " + resource_id);
  // Stored before the delay, so a test can inspect the message and duration while the request is
  // still pending.
  last_message = std::move(message);
  last_duration = std::move(duration);
  if (delay) co_await delay();
  if (request_failure) std::rethrow_exception(request_failure);
  co_return outcome;
}

ServiceFactory FakeServices(std::shared_ptr<CallLog> log,
                            std::shared_ptr<FakeConfigurationNotices> notices) {
  ServiceFactory f;
  f.auth_client = [log](std::weak_ptr<AppState> app) {
    return std::make_shared<FakeAuthClient>(std::move(app), log);
  };
  f.network_monitor = [](std::weak_ptr<AppState>) {
    return std::make_shared<FakeNetworkMonitor>();
  };
  f.vpn_manager = [log](std::weak_ptr<AppState>, bool) {
    return std::make_shared<FakeVPNManager>(log);
  };
  f.transparent_proxy_manager = [] { return std::make_shared<FakeTransparentProxyManager>(); };
  f.system_extension_manager = [log](AppState*) {
    return std::make_shared<FakeSystemExtensionManager>(log);
  };
  // Without notices, observe_vpn_configurations keeps its default value.
  if (notices) {
    f.observe_vpn_configurations = [notices](std::function<void()> fn) -> std::shared_ptr<void> {
      auto entry = std::make_shared<std::function<void()>>(std::move(fn));
      notices->registrations.push_back(entry);
      // The caller's returned pointer is what keeps the registration alive, as the list holds only
      // a weak reference; dropping it ends the notices.
      return entry;
    };
  }
  f.console_api = [log](std::string, std::function<std::optional<std::string>()>) {
    return std::make_shared<FakeConsoleAPI>(log);
  };
  return f;
}

}  // namespace corvane::app::state

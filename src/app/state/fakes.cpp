#include "app/state/fakes.h"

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
  // Thrown before active_subject changes, so a failed activation leaves the earlier subject for
  // LoadSavedSession to restore.
  if (!activate_error.empty()) throw std::runtime_error(activate_error);
  active_subject = profile.account;
  auto app = app_.lock();
  if (!app || profile.account.empty()) co_return;
  models::UserInfo user;
  user.subject = profile.account;
  user.email = profile.email;
  app->account.Set(AccountState::SignedIn(std::move(user)));
}

asio::awaitable<void> FakeAuthClient::LoadSavedSession() {
  log_->calls.push_back("LoadSavedSession " + active_subject.value_or(""));
  auto app = app_.lock();
  // An activation with an empty account stores an empty subject, which counts here as no session.
  if (!app || !active_subject || active_subject->empty()) co_return;
  models::UserInfo user;
  user.subject = *active_subject;
  app->account.Set(AccountState::SignedIn(std::move(user)));
}

void FakeAuthClient::SignOut() {
  log_->calls.push_back("SignOut");
  auto app = app_.lock();
  if (!app) return;
  // Subject and profile are read before the account is set to signed out, because that drops the
  // user they are compared with.
  const auto subject = app->account.Peek().user ? app->account.Peek().user->subject : "";
  const auto current = app->CurrentProfile();
  app->account.Set(AccountState::SignedOut());
  app->connection.Set(ConnectionState::Disconnected());
  app->device_nodes.Set({});
  // A current profile of another account is kept.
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

// As a coroutine it logs when awaited, not when merely called; the settings themselves are not
// recorded.
asio::awaitable<void> FakeVPNManager::ApplyTunnelSettings(tunnelsettings::TunnelSettings) {
  log_->calls.push_back("ApplyTunnelSettings");
  co_return;
}

asio::awaitable<void> FakeVPNManager::AdoptRunningSessionOrSyncAddress(
    std::string address, std::optional<tunnelsettings::TunnelSettings>) {
  log_->calls.push_back("AdoptRunningSessionOrSyncAddress " + address);
  co_return;
}

asio::awaitable<AccountAccess> FakeConsoleAPI::FetchAccountAccess() {
  log_->calls.push_back("FetchAccountAccess");
  // The call is already logged while this waits, and error and access are read only afterwards, so
  // a test can change the outcome in the meantime.
  if (delay) co_await delay();
  if (!error.empty()) throw std::runtime_error(error);
  co_return access;
}

ServiceFactory FakeServices(std::shared_ptr<CallLog> log) {
  ServiceFactory f;
  // Capturing the log by value keeps it alive as long as the factory.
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
  f.system_extension_manager = [](AppState*) {
    return std::make_shared<FakeSystemExtensionManager>();
  };
  f.console_api = [log](std::string, std::function<std::optional<std::string>()>) {
    return std::make_shared<FakeConsoleAPI>(log);
  };
  return f;
}

}  // namespace corvane::app::state

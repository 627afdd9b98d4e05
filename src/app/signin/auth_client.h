#pragma once
// The application's one sign-in client: the browser sign-in (authorization code with PKCE
// through the default browser and a one-shot listener on 127.0.0.1), the token requests to the
// sign-in service, the tokens in the keyring under the account's subject, the identity token
// turned into the signed-in user, enrolment of the device through the daemon, session restore,
// the scheduled refresh, sign-out, added accounts and the activation of saved ones.
//
// Everything runs on the main loop; the keyring's blocking calls run on the token store's
// worker, the token requests on the HTTPS client's thread. Tasks that a newer attempt, a
// sign-out or an account change cancel end quietly and change nothing.
//
//   options.services.auth_client = signin::AuthClient::Factory(deps);   // AppState builds it

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/auth/auth_config.h"
#include "app/auth/auth_error.h"
#include "app/auth/form_encoding.h"
#include "app/auth/loopback_server.h"
#include "app/auth/pkce.h"
#include "app/auth/refresh_scheduler.h"
#include "app/auth/token_response.h"
#include "app/auth/token_store.h"
#include "app/clock.h"
#include "app/https/https_client.h"
#include "app/log.h"
#include "app/state/app_state.h"
#include "app/url_opener.h"

namespace corvane::app::signin {

// A token request that brought no usable answer: a refusal of the sign-in service (auth set),
// a reply that does not decode, or a request that never got a reply.
class TokenRequestError : public std::runtime_error {
 public:
  explicit TokenRequestError(const std::string& text,
                             std::optional<auth::AuthError> auth = std::nullopt)
      : std::runtime_error(text), auth_(std::move(auth)) {}
  const std::optional<auth::AuthError>& Auth() const { return auth_; }

 private:
  std::optional<auth::AuthError> auth_;
};

class AuthClient final : public state::AuthClient, public std::enable_shared_from_this<AuthClient> {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;
  using RetrySleep = std::function<boost::asio::awaitable<void>(std::uint64_t nanoseconds)>;
  using ListenerFactory = std::function<std::unique_ptr<auth::LoopbackCallbackServer>(
      auth::LoopbackCallbackServer::Options)>;

  struct Deps {
    boost::asio::any_io_executor executor;  // the main loop
    Clocks clocks = Clocks::Real();
    WallClock wall_now;  // what token expiries are measured against; the system clock by default
    Logger log;          // category "Auth"
    auth::AuthConfig config = auth::AuthConfig::Built();
    std::shared_ptr<https::Client> http;
    auth::TokenStoreWorker* tokens = nullptr;  // required; outlives the client
    UrlOpener* url_opener = nullptr;           // required; outlives the client
    ListenerFactory make_listener;             // the real listener on executor when empty
  };

  static constexpr int kEnrollRetryAttempts = 3;
  static constexpr Duration kRefreshLead = std::chrono::seconds(300);
  static constexpr Duration kCallbackIdleTimeout = std::chrono::seconds(300);
  static constexpr const char* kClientID = "corvane-desktop";

  static std::shared_ptr<AuthClient> Create(std::weak_ptr<state::AppState> app, Deps deps);
  // What the app state's service factory takes.
  static std::function<std::shared_ptr<state::AuthClient>(std::weak_ptr<state::AppState>)> Factory(
      Deps deps);
  ~AuthClient() override;

  // ---- What the state and the views call ----
  void SetEnrollService(std::shared_ptr<daemon::ManagedEnrollService> service) override;
  void SetSignOutService(std::shared_ptr<daemon::ManagedSignOutService> service) override;
  std::optional<std::string> CurrentAccessToken() const override;
  void StartLogin() override { StartLogin(false, false, false); }
  void StartLoginRequiringMFA() override { StartLogin(false, true, false); }
  void StartAddingAccount() override { StartLogin(false, false, true); }
  void StartResourceReauthentication(bool require_mfa) override {
    StartLogin(true, require_mfa, false);
  }
  void CancelResourceReauthentication() override;
  void CancelLogin() override;
  boost::asio::awaitable<void> ActivateAccount(models::AccountProfile profile) override;
  boost::asio::awaitable<void> LoadSavedSession() override;
  std::optional<std::string> ActiveSubject() const override { return active_subject_; }
  void SetActiveSubject(std::optional<std::string> subject) override;
  bool AddingAccount() const override { return adding_account_; }
  bool PreserveAccountDuringLogin() const override { return preserve_account_during_login_; }
  bool EnrollInFlight() const override { return enrolls_in_flight_ > 0; }
  bool SignOutInFlight() const override { return sign_out_in_flight_; }
  MainTask SignOutTask() const override { return sign_out_task_; }
  void SignOut() override;
  boost::asio::awaitable<void> RefreshAfterTenantRestored() override;

  // The wait between enrolment attempts; replaceable (tests shorten it). By default a sleep on
  // the monotonic clock that a cancellation ends early.
  void SetEnrollRetrySleep(RetrySleep sleep) { enroll_retry_sleep_ = std::move(sleep); }
  // The longest wait before a failed refresh is tried again.
  void SetRefreshRetryDelay(Duration d) { refresh_retry_delay_ = d; }
  int SignOutCallCount() const { return sign_out_call_count_; }
  const std::optional<auth::PKCESession>& PendingSession() const { return pending_session_; }
  const MainTask& EnrollTask() const { return enroll_task_; }
  const MainTask& RefreshTask() const { return refresh_scheduler_.RefreshTask(); }

  // ---- The rules, for tests ----
  // loginURL with its query: client_id, redirect_uri, response_type, scope, state,
  // code_challenge, code_challenge_method, resource, prompt, and acr_values when MFA is asked.
  static std::string BuildAuthorizeURL(const auth::AuthConfig& config,
                                       const auth::PKCESession& pkce, bool require_mfa);
  // A refresh failure that needs a new sign-in: the service's refusals and 400/401 without one.
  static bool RefreshFailureRequiresLogin(const std::exception& error);
  // The wait before retry number n (from 1).
  static Duration EnrollRetryBackoff(int n);
  static std::string EnrollFailureMessage(const std::exception* error);
  static std::string AddAccountFailure(const std::exception* error, const std::string& email);

 private:
  AuthClient(std::weak_ptr<state::AppState> app, Deps deps);

  struct SavedTokens {
    std::optional<std::string> refresh_token;
    std::optional<std::string> id_token;
    std::optional<std::string> access_token;
    std::optional<std::chrono::system_clock::time_point> expiry;
  };

  void StartLogin(bool preserving_account, bool require_mfa, bool adding_account);
  void StartFailed(const std::string& error);
  void FinishCallbackServer();
  void HandleCallback(const auth::LoopbackCallbackServer::Params& params);
  boost::asio::awaitable<void> ExchangeCode(std::string code, auth::PKCESession session);
  boost::asio::awaitable<auth::TokenResponse> PostToken(auth::FormFields fields);
  boost::asio::awaitable<void> Persist(auth::TokenResponse response,
                                       bool completes_resource_reauthentication, bool enrolls);
  boost::asio::awaitable<bool> StoreTokens(const auth::TokenResponse& response,
                                           const std::string& id_token, const std::string& subject);
  void Adopt(const models::UserInfo& user, std::chrono::system_clock::time_point expires_at);
  void ResetToSignedOut();
  bool KeepsAccountDuringLogin() const { return preserve_account_during_login_ || adding_account_; }
  void SetPreserveAccount(bool preserve);

  boost::asio::awaitable<void> RestoreSession(bool enrolls,
                                              std::optional<models::UserInfo> expired_user);
  boost::asio::awaitable<void> PerformScheduledRefresh();
  boost::asio::awaitable<void> AttemptRefresh(std::string last_id_token, std::string refresh_token);
  boost::asio::awaitable<void> CompleteAddingAccount(auth::TokenResponse response);

  void ScheduleEnroll(std::string access_token);
  boost::asio::awaitable<void> PerformEnroll(std::string access_token);
  // True when the daemon's refusal ended the enrolment (and was acted upon).
  boost::asio::awaitable<bool> HandleEnrollTerminalFailure(bool is_status, std::int64_t status,
                                                           std::string code,
                                                           std::optional<std::string> message,
                                                           std::optional<std::string> reason);

  // Keyring work on the token store's worker.
  boost::asio::awaitable<SavedTokens> LoadSaved(std::string subject);
  boost::asio::awaitable<void> DeleteAll(std::string subject);
  void DeleteAllLater(std::string subject);
  // The active subject's access token and stored expiry as last written or read, for
  // CurrentAccessToken (which cannot wait for the keyring).
  void Remember(const std::string& subject, std::optional<std::string> access_token,
                std::optional<std::chrono::system_clock::time_point> expiry);

  std::weak_ptr<state::AppState> app_;
  Deps deps_;
  std::optional<auth::PKCESession> pending_session_;
  MainTask exchange_task_;
  auth::TokenRefreshScheduler refresh_scheduler_;
  std::optional<std::chrono::system_clock::time_point> current_access_token_expiry_;
  Duration refresh_retry_delay_ = std::chrono::seconds(30);
  std::optional<std::string> active_subject_;
  std::shared_ptr<daemon::ManagedEnrollService> enroll_service_;
  std::shared_ptr<daemon::ManagedSignOutService> sign_out_service_;
  int enrolls_in_flight_ = 0;
  int sign_out_call_count_ = 0;
  RetrySleep enroll_retry_sleep_;
  std::unique_ptr<auth::LoopbackCallbackServer> callback_server_;
  // The listener of the last attempt, stopped, kept until the next one so that the answer it
  // is sending to the browser is not cut off.
  std::unique_ptr<auth::LoopbackCallbackServer> finished_server_;
  std::uint64_t listener_generation_ = 0;
  MainTask enroll_task_;
  MainTask sign_out_task_;
  bool preserve_account_during_login_ = false;
  bool adding_account_ = false;
  bool sign_out_in_flight_ = false;
  std::uint64_t sign_out_generation_ = 0;
  struct Remembered {
    std::string subject;
    std::optional<std::string> access_token;
    std::optional<std::chrono::system_clock::time_point> expiry;
  };
  std::optional<Remembered> remembered_;
};

}  // namespace corvane::app::signin

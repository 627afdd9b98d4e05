#pragma once
// The app's client of the cloud console API: the signed-in member's tenants and access
// requests for resources. Each request carries the member's current access token as a bearer
// token (none at hand: ConsoleFailure::NotSignedIn, nothing sent), waits at most the HTTPS
// client's 60 s, and keeps nothing between requests. Main thread only.
//
//   auto console = ConsoleAPIClient::Create(base, http, [&] { return auth.CurrentAccessToken(); });
//   AccountAccess access = co_await console->FetchAccountAccess();

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/https/https_client.h"
#include "app/state/services.h"

namespace corvane::app::console {

class ConsoleAPIClient final : public state::ConsoleAPIClient {
 public:
  // The member's access token, or none; called on the main thread, once per request.
  using TokenSource = std::function<std::optional<std::string>()>;

  ConsoleAPIClient(std::string base_url, std::shared_ptr<https::Client> session,
                   TokenSource access_token);

  // What the state builds its console client with: this client over session.
  static std::function<std::shared_ptr<state::ConsoleAPIClient>(std::string, TokenSource)> Factory(
      std::shared_ptr<https::Client> session);

  boost::asio::awaitable<state::AccountAccess> FetchAccountAccess() override;
  boost::asio::awaitable<state::AccessRequestOutcome> CreateAccessRequest(
      std::string tenant_id, std::string resource_id, std::string message,
      std::optional<std::string> duration) override;

  const std::string& BaseURL() const { return base_url_; }

 private:
  // One request; the body of its 2xx reply. Throws ConsoleFailure for a refusal, the HTTPS
  // client's errors as they are.
  boost::asio::awaitable<std::string> Send(std::string method, std::string path, std::string body);

  const std::string base_url_;
  const std::shared_ptr<https::Client> session_;
  const TokenSource access_token_;
};

}  // namespace corvane::app::console

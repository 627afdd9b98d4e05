/*
 * Sends the signed-in member's requests to the console API and returns decoded answers. Both
 * public calls go through Send, which fetches the token, builds the request, awaits the HTTPS
 * client and turns a status outside 2xx into an exception. Paths, bodies and JSON are handled by
 * the functions of console_reply.
 */
#include "app/console/console_api_client.h"

#include "app/console/console_reply.h"

namespace corvane::app::console {

namespace asio = boost::asio;

ConsoleAPIClient::ConsoleAPIClient(std::string base_url, std::shared_ptr<https::Client> session,
                                   TokenSource access_token)
    : base_url_(std::move(base_url)),
      session_(std::move(session)),
      access_token_(std::move(access_token)) {}

std::function<std::shared_ptr<state::ConsoleAPIClient>(std::string, ConsoleAPIClient::TokenSource)>
ConsoleAPIClient::Factory(std::shared_ptr<https::Client> session) {
  // The session is captured by value, so the clients made here share one HTTPS client and keep it
  // alive.
  return [session](std::string base_url, TokenSource token) {
    return std::make_shared<ConsoleAPIClient>(std::move(base_url), session, std::move(token));
  };
}

asio::awaitable<std::string> ConsoleAPIClient::Send(std::string method, std::string path,
                                                    std::string body) {
  // Asked for anew on each request, so a renewed token is used from the next call on. An empty
  // token counts as none.
  std::optional<std::string> token = access_token_ ? access_token_() : std::nullopt;
  if (!token || token->empty()) throw ConsoleFailure::NotSignedIn();
  https::Request request;
  request.method = std::move(method);
  request.url = JoinURL(base_url_, path);
  request.headers = {{"Authorization", "Bearer " + *token}, {"Accept", "application/json"}};
  if (!body.empty()) request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(body);
  if (!session_) throw https::Error(https::Error::Kind::kTransport, "No HTTPS client.");
  // The local copy keeps the HTTPS client alive while this coroutine is suspended, even if this
  // object goes away; no member is used after the await.
  auto session = session_;
  https::Response reply = co_await session->Send(std::move(request));
  // A status that is not a three-digit number is treated as a broken reply, before FailureFor
  // could report it as an HTTP failure.
  if (reply.status < 100 || reply.status > 999) throw ConsoleFailure::MalformedResponse();
  if (reply.status < 200 || reply.status > 299) throw FailureFor(reply.status, reply.body);
  co_return std::move(reply.body);
}

asio::awaitable<state::AccountAccess> ConsoleAPIClient::FetchAccountAccess() {
  const std::string body = co_await Send("GET", "/api/v1/iam/principals", "");
  co_return DecodeAccountAccess(body);
}

asio::awaitable<state::AccessRequestOutcome> ConsoleAPIClient::CreateAccessRequest(
    std::string tenant_id, std::string resource_id, std::string message,
    std::optional<std::string> duration) {
  // Both written before anything is sent: a request that cannot be written is not sent.
  std::string path = AccessRequestPath(tenant_id);
  std::string body = AccessRequestBody(resource_id, message, duration);
  const std::string reply = co_await Send("POST", std::move(path), std::move(body));
  co_return DecodeAccessRequestOutcome(reply);
}

}  // namespace corvane::app::console

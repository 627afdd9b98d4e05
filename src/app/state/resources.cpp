// The resources slice of the state: the daemon's resource list and the requests still waiting
// for a decision, favourites per account, access requests to the console and the sign-in a
// resource can ask for.

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "app/state/app_state.h"

namespace corvane::app::state {

namespace asio = boost::asio;

// ---- The console's records and failures ----

std::optional<TenantContext> AccountAccess::ActiveContext() const {
  if (active_tenant_id) {
    for (const auto& c : contexts) {
      if (c.tenant_id == *active_tenant_id) return c;
    }
  }
  // No active tenant named, or one the member is not in: the first one.
  if (contexts.empty()) return std::nullopt;
  return contexts.front();
}

namespace {

std::string CaseText(ConsoleFailure::Kind kind, int status, const std::string& code,
                     const std::string& message) {
  switch (kind) {
    case ConsoleFailure::Kind::kHttp:
      return "http(status: " + std::to_string(status) + ")";
    case ConsoleFailure::Kind::kRejected:
      return "rejected(code: " + code + ", message: " + message + ")";
    case ConsoleFailure::Kind::kNotSignedIn:
      return "notSignedIn";
    case ConsoleFailure::Kind::kMalformedResponse:
      return "malformedResponse";
  }
  return "";
}

}  // namespace

ConsoleFailure::ConsoleFailure(Kind kind, int status, std::string code, std::string message)
    : std::runtime_error(CaseText(kind, status, code, message)),
      kind_(kind),
      status_(status),
      code_(std::move(code)),
      message_(std::move(message)) {}

ConsoleFailure ConsoleFailure::Http(int status) {
  return ConsoleFailure(Kind::kHttp, status, "", "");
}
ConsoleFailure ConsoleFailure::Rejected(std::string code, std::string message) {
  return ConsoleFailure(Kind::kRejected, 0, std::move(code), std::move(message));
}
ConsoleFailure ConsoleFailure::NotSignedIn() {
  return ConsoleFailure(Kind::kNotSignedIn, 0, "", "");
}
ConsoleFailure ConsoleFailure::MalformedResponse() {
  return ConsoleFailure(Kind::kMalformedResponse, 0, "", "");
}

std::string AccessRequestFailureText(const std::exception_ptr& error) {
  constexpr const char* kGeneric = "Couldn't send the request. Try again.";
  try {
    if (error) std::rethrow_exception(error);
  } catch (const ConsoleFailure& f) {
    switch (f.kind()) {
      case ConsoleFailure::Kind::kRejected:
        if (f.code() == "plan_feature_locked")
          return f.message() + ". Ask an admin about your plan.";
        return f.message();
      case ConsoleFailure::Kind::kHttp:
        if (f.status() == 409) return "You already have a pending request for this resource.";
        return kGeneric;
      case ConsoleFailure::Kind::kNotSignedIn:
        return "Sign in again to send the request.";
      case ConsoleFailure::Kind::kMalformedResponse:
        return kGeneric;
    }
  } catch (...) {
  }
  return kGeneric;
}

// ---- The resource list ----

void AppState::ApplyResources(std::vector<ResourceItem> list, std::optional<bool> enrolled) {
  // A list that arrives after the sign-out is dropped.
  if (!account.Peek().IsAuthenticated()) return;
  resources.Set(std::move(list));
  mfa_enrolled.Set(enrolled);
  resources_loaded.Set(true);
  resources_load_failed.Set(false);
  // A request stays pending only while the daemon still offers the resource for a request;
  // once it reports anything else, its own state tells how the request stands.
  const auto& now = resources.Peek();
  std::set<std::string> still;
  for (const auto& id : pending_resource_requests.Peek()) {
    for (const auto& r : now) {
      if (r.id == id && r.access.state == daemon::ResourceAccessState::kRequestable &&
          !r.access.reason) {
        still.insert(id);
        break;
      }
    }
  }
  pending_resource_requests.Set(std::move(still));
}

// ---- Access requests ----

namespace {

// What a failed request leaves for the record; none when its task was cancelled.
std::optional<AccessRequestRecord> FailedRequest(const std::string& id,
                                                 const std::exception_ptr& error,
                                                 std::uint64_t generation) {
  AccessRequestRecord record{id, AccessRequestRecord::Result::kFailed, std::nullopt,
                             AccessRequestFailureText(error), generation};
  try {
    std::rethrow_exception(error);
  } catch (const ConsoleFailure& f) {
    record.failure = f;
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) return std::nullopt;
  } catch (...) {
  }
  return record;
}

}  // namespace

asio::awaitable<bool> AppState::RequestResourceAccess(ResourceItem item, std::string message,
                                                      std::optional<std::string> duration) {
  auto self = shared_from_this();
  const auto& context = account_context.Peek();
  if (!context || !console_api_) throw ConsoleFailure::NotSignedIn();
  const std::string tenant_id = context->tenant_id;
  // Every account change moves this on (sign-out, another subject, a switch).
  const std::uint64_t generation = exit_network_account_generation.Peek();
  auto console = console_api_;
  AccessRequestOutcome outcome;
  try {
    outcome = co_await console->CreateAccessRequest(tenant_id, item.id, std::move(message),
                                                    std::move(duration));
  } catch (...) {
    if (exit_network_account_generation.Peek() == generation) {
      if (auto record = FailedRequest(item.id, std::current_exception(), generation)) {
        last_access_request.Set(std::move(*record));
      }
    }
    throw;
  }
  const bool approved = outcome.IsAutoApproved();
  // The reply of an account that is gone: its request stands at the console, but nothing of
  // it may show in the account now signed in (an id of that account could match).
  if (exit_network_account_generation.Peek() != generation) co_return approved;
  if (!approved) {
    pending_resource_requests.Modify([&](std::set<std::string>& ids) { ids.insert(item.id); });
  }
  last_access_request.Set(AccessRequestRecord{
      item.id,
      approved ? AccessRequestRecord::Result::kApproved : AccessRequestRecord::Result::kPending,
      std::nullopt, "", generation});
  co_return approved;
}

// ---- Favourites ----

void AppState::ToggleFavoriteResource(const std::string& resource_id) {
  const AccountState& a = account.Peek();
  if (!a.IsAuthenticated() || !a.user || a.user->subject.empty()) return;
  std::set<std::string> ids = favorite_resource_ids.Peek();
  if (!ids.erase(resource_id)) ids.insert(resource_id);
  favorite_store_.Save(ids, a.user->subject);
  favorite_resource_ids.Set(std::move(ids));
}

// ---- Re-authentication ----

std::optional<display::ResourceReauthentication> AppState::GetResourceReauthentication() const {
  const auto& challenge = resource_authentication_challenge.Get();
  if (!challenge) return std::nullopt;
  return display::ReauthenticationFor(*challenge, mfa_enrolled.Get());
}

void AppState::StartResourceReauthentication(std::string resource_id,
                                             display::ResourceReauthentication kind) {
  if (resource_reauthentication_in_flight.Peek() || !auth_client_) return;
  reauthenticating_resource_id.Set(std::move(resource_id));
  auth_client_->StartResourceReauthentication(kind != display::ResourceReauthentication::kSignIn);
}

}  // namespace corvane::app::state

// Enrolment of the device through the daemon after a sign-in: three retries of a passing
// failure after 5, 15 and 45 s, the daemon's refusals that end it at once, and the texts of
// failed enrolments and additions.

#include <boost/system/system_error.hpp>

#include "app/daemon/http_reply.h"
#include "app/models/platform_words.h"
#include "app/signin/auth_client.h"

// GCC 12 pairs an inlined coroutine frame's sized delete with the wrong allocation function
// and warns about Asio's own frame allocator; the pair is Asio's and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::app::signin {

namespace asio = boost::asio;

namespace {

// AddAccountFailure uses this both when no status came back and when a status came without a code
// or message of its own.
constexpr const char* kUnreachable = "Couldn't reach Corvane. Check your connection and try again.";

// What the rules look at in a failed attempt.
struct Refusal {
  bool is_status = false;  // the daemon answered with a status outside 2xx
  std::int64_t status = 0;
  std::string code;  // empty when the reply had none
  std::optional<std::string> message;
  std::optional<std::string> reason;
  std::string text;  // for the log
};

// Rethrows the stored exception to recover its type. The status handler stands before the general
// one, so a daemon answer keeps its status, code and reason; any other failure leaves is_status
// false and fills only the log text.
Refusal Read(const std::exception_ptr& e) {
  Refusal r;
  try {
    std::rethrow_exception(e);
  } catch (const daemon::HTTPStatusError& s) {
    r.is_status = true;
    r.status = s.status_code;
    // A missing code and an empty one become the same value, so the rules can compare plain
    // strings.
    r.code = s.code.value_or("");
    r.message = s.message;
    r.reason = s.reason;
    r.text = s.what();
  } catch (const std::exception& other) {
    r.text = other.what();
  } catch (...) {
    r.text = "unknown error";
  }
  return r;
}

// Gives null for a null pointer as well as for an exception of another type, so callers may pass
// nullptr.
const daemon::HTTPStatusError* AsStatus(const std::exception* e) {
  return dynamic_cast<const daemon::HTTPStatusError*>(e);
}

// Hands the exception back as a value, null on success, because a coroutine cannot co_await inside
// a catch handler and the caller has to await its next steps. It catches everything, a
// cancellation thrown out of the call included, so callers check ThrowIfCancelled before reading
// the result.
asio::awaitable<std::exception_ptr> Attempt(std::shared_ptr<daemon::ManagedEnrollService> service,
                                            std::string token, std::string url) {
  std::exception_ptr failure;
  try {
    co_await service->EnrollManaged(token, url);
  } catch (...) {
    failure = std::current_exception();
  }
  co_return failure;
}

}  // namespace

// Counts from 1: 5 s, 15 s, then 45 s for 3 and for any other number. Three retries therefore wait
// 65 s in total, besides the time the attempts take.
Duration AuthClient::EnrollRetryBackoff(int n) {
  switch (n) {
    case 1:
      return std::chrono::seconds(5);
    case 2:
      return std::chrono::seconds(15);
    default:
      return std::chrono::seconds(45);
  }
}

std::string AuthClient::EnrollFailureMessage(const std::exception* error) {
  const auto* s = AsStatus(error);
  // The daemon's message is shown only when a non-empty code comes with it; a status with a
  // message but no code gets the connection text below.
  if (s && s->code && !s->code->empty() && s->message) {
    return "Couldn't register this device: " + *s->message;
  }
  return "Couldn't reach Corvane to register this device. Check your connection and try again.";
}

std::string AuthClient::AddAccountFailure(const std::exception* error, const std::string& email) {
  const std::string head = "Couldn't add " + email + ". ";
  const auto* s = AsStatus(error);
  if (!s) return head + kUnreachable;
  const std::string code = s->code.value_or("");
  if (s->status_code == 401) return head + "Your sign-in expired. Try again.";
  if (s->status_code == 409 && code == "quota_exceeded") {
    return head + s->message.value_or("That network is at its device limit.");
  }
  if (s->status_code == 403 && code == "device_blocked") {
    return head + "An admin blocked " + std::string(models::words::kThisComputer) +
           " in that network.";
  }
  if (s->status_code == 403 && code == "tenant_suspended") {
    return head + "Corvane suspended that network.";
  }
  if (s->status_code == 403 && code == "sign_in_policy_denied") {
    // An absent reason compares unequal, so it falls through to the general policy text.
    if (s->reason == "mfa_required") {
      return head + "That network requires MFA. Try again and finish verification.";
    }
    return head + std::string(models::words::kThisComputerTitle) +
           " doesn't meet that network's sign-in policy.";
  }
  // A refusal not listed above still shows the daemon's message if it carries a code; a bare 500,
  // for example, reads as unreachable.
  if (!code.empty()) return head + s->message.value_or(kUnreachable);
  return head + kUnreachable;
}

void AuthClient::ScheduleEnroll(std::string access_token) {
  if (!enroll_service_) return;
  if (enroll_task_) enroll_task_.Cancel();
  // A count and not a flag, since a cancelled enrolment may unwind after its replacement was
  // counted: 1, then 2, back to 1, and 0 only when the new one ends.
  ++enrolls_in_flight_;
  auto self = shared_from_this();
  enroll_task_ = MainTask::Start(deps_.executor, [self, access_token]() -> asio::awaitable<void> {
    // In flight from now until the enrolment has finished or stopped, however it ends.
    struct InFlight {
      AuthClient& client;
      ~InFlight() { --client.enrolls_in_flight_; }
    } in_flight{*self};
    co_await self->PerformEnroll(access_token);
  });
}

asio::awaitable<void> AuthClient::PerformEnroll(std::string access_token) {
  auto self = shared_from_this();
  // Never while the daemon still logs the previous account out.
  if (MainTask sign_out = sign_out_task_) co_await sign_out.Wait();
  // A newer enrolment may have cancelled this one during the wait for the sign-out.
  co_await ThrowIfCancelled();
  if (!enroll_service_) co_return;
  // The local copy keeps one service for the first attempt and all retries, even if
  // SetEnrollService replaces the member meanwhile.
  auto service = enroll_service_;
  const std::string url = deps_.config.ControlplaneURL();

  std::exception_ptr failure = co_await Attempt(service, access_token, url);
  // Must come before the failure is looked at, or a cancelled attempt would be handled as a failed
  // enrolment.
  co_await ThrowIfCancelled();
  if (!failure) {
    deps_.log.Debug("auth.enroll.succeeded");
    co_return;
  }
  Refusal last = Read(failure);
  if (co_await HandleEnrollTerminalFailure(last.is_status, last.status, last.code, last.message,
                                           last.reason)) {
    co_return;
  }
  // Kept as the exception itself, because the final message is built from its type and fields;
  // each failed retry replaces it.
  std::exception_ptr last_error = failure;
  for (int n = 1; n <= kEnrollRetryAttempts; ++n) {
    co_await ThrowIfCancelled();
    // Says when the next try comes (and, on virtual time, that the wait has begun).
    deps_.log.Debug(
        "auth.enroll.retry_scheduled",
        {{"attempt", n},
         {"delay_s",
          std::chrono::duration_cast<std::chrono::seconds>(EnrollRetryBackoff(n)).count()}});
    auto wait = enroll_retry_sleep_(
        static_cast<std::uint64_t>(std::chrono::nanoseconds(EnrollRetryBackoff(n)).count()));
    co_await std::move(wait);
    co_await ThrowIfCancelled();
    // Retries send the same access token. Should the daemon answer 401 to it by then, the check
    // below ends the enrolment as an expired session.
    failure = co_await Attempt(service, access_token, url);
    co_await ThrowIfCancelled();
    if (!failure) {
      deps_.log.Debug("auth.enroll.succeeded", {{"attempt", n}});
      co_return;
    }
    last = Read(failure);
    if (co_await HandleEnrollTerminalFailure(last.is_status, last.status, last.code, last.message,
                                             last.reason)) {
      co_return;
    }
    deps_.log.Error("auth.enroll.retry_failed", {{"attempt", n}, {"err", last.text}});
    last_error = failure;
  }
  auto app = app_.lock();
  const auto* address = app ? &app->daemon_client()->CachedVpnAddress() : nullptr;
  if (address && *address && !(*address)->empty()) {
    // The daemon already has this device on the network: the session stays.
    deps_.log.Error("auth.enroll.failed",
                    {{"reason", "retries_exhausted"}, {"action", "keep_session"}});
    co_return;
  }
  deps_.log.Error("auth.enroll.failed",
                  {{"reason", "retries_exhausted"}, {"action", "fail_login"}});
  // Without the app state there is no login left to fail.
  if (!app) co_return;
  std::string text;
  try {
    std::rethrow_exception(last_error);
  } catch (const std::exception& e) {
    text = EnrollFailureMessage(&e);
  } catch (...) {
    text = EnrollFailureMessage(nullptr);
  }
  app->FailLoginAsEnrollFailed(text);
}

// Returns false for whatever may pass with time, which sends PerformEnroll on to its next retry.
// Except for 401, status and code must both match: 403 with an unknown code is retried like a 500.
asio::awaitable<bool> AuthClient::HandleEnrollTerminalFailure(bool is_status, std::int64_t status,
                                                              std::string code,
                                                              std::optional<std::string> message,
                                                              std::optional<std::string> reason) {
  if (!is_status) co_return false;
  auto self = shared_from_this();
  auto app = app_.lock();
  if (status == 401) {
    deps_.log.Error("auth.enroll.rejected", {{"reason", "unauthorized"}, {"action", "sign_out"}});
    if (app) app->SignOutAsSessionExpired();
    co_return true;
  }
  if (status == 403 && code == "device_blocked") {
    deps_.log.Error("auth.enroll.rejected", {{"reason", "device_blocked"}});
    if (app) app->FailLoginAsDeviceBlocked();
    co_return true;
  }
  if (status == 403 && code == "tenant_suspended") {
    deps_.log.Error("auth.enroll.rejected", {{"reason", "tenant_suspended"}});
    bool refreshed = false;
    if (app) {
      auto client = app->SharedDaemonClient();
      // Drops the strong reference so that this coroutine does not keep the app state alive while
      // the request runs; the shared daemon client is enough for the call.
      app.reset();
      refreshed = co_await client->RefreshConnectionSnapshot();
    }
    app = app_.lock();
    // Without a fresh snapshot the cached address proves nothing, so the enrolment ends here and
    // the login is not failed.
    if (!app || !refreshed) co_return true;
    const auto& address = app->daemon_client()->CachedVpnAddress();
    // An address means the device is still on the network, so the session stays.
    if (address && !address->empty()) co_return true;
    app->FailLoginAsEnrollFailed(
        "Corvane suspended this network. Contact your network admin for the reason.");
    co_return true;
  }
  if (status == 403 && code == "sign_in_policy_denied") {
    deps_.log.Error("auth.enroll.rejected", {{"reason", "sign_in_policy_denied"}});
    if (app) app->FailLoginForSignInPolicy(reason);
    co_return true;
  }
  if (status == 409 && code == "quota_exceeded") {
    deps_.log.Error("auth.enroll.rejected", {{"reason", "quota_exceeded"}});
    if (app) {
      app->FailLoginAsDeviceLimitReached(
          message.value_or("This network is already at its device limit."));
    }
    co_return true;
  }
  co_return false;
}

}  // namespace corvane::app::signin

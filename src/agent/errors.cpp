/*
 * Turns a refusal's status and body into the errors that callers compare. A body is decoded once
 * into its code and reason, and the code then picks a sentinel, a sign-in policy error carrying
 * the reason, or no error at all. Everything here is stateless, so any thread may call it.
 */
#include "agent/errors.h"

#include "agent/json_decode.h"
#include "base/format.h"

namespace corvane::agent {

namespace jsond {
CORVANE_RECORD(ErrorBody, F<&ErrorBody::code>("code"), F<&ErrorBody::message>("message"),
               F<&ErrorBody::reason>("reason"), F<&ErrorBody::blockers>("blockers"))
}  // namespace jsond

std::string ControlplaneError::Text() const {
  // Without a code the message is left out as well: status 502 with only a message gives
  // "controlplane 502".
  if (code.empty()) return base::Sprintf("controlplane %d", status);
  if (message.empty()) return base::Sprintf("controlplane %d %s", status, code);
  return base::Sprintf("controlplane %d %s: %s", status, code, message);
}

std::optional<ErrorBody> ParseErrorBody(std::string_view body) {
  ErrorBody out;
  // A stream decoder reads the first value and leaves the rest.
  if (jsond::DecodeFirstValue(body, jsond::TypeFor<ErrorBody>(), &out)) return std::nullopt;
  return out;
}

base::Error MakeControlplaneError(ControlplaneError e) {
  // The text must be built before e is moved into the error on the next line.
  std::string text = e.Text();
  return base::Error::WithValue(std::move(e), std::move(text));
}

base::Error UnauthorizedError(std::string_view body) {
  auto parsed = ParseErrorBody(body);
  if (parsed && parsed->code == "device_owner_disabled") return ErrDeviceOwnerDisabled;
  return ErrDeviceTokenInvalid;
}

base::Error ForbiddenLifecycleError(std::string_view code, std::string_view reason) {
  if (code == "device_blocked") return ErrBlockedByAdministrator;
  if (code == "tenant_suspended") return ErrTenantSuspendedByService;
  if (code == "sign_in_policy_denied") return SignInPolicyDenied(reason);
  // An unknown code gives the empty error, which means "no lifecycle state matched" and not that
  // the request succeeded.
  return {};
}

base::Error LifecycleErrorFromBody(std::string_view body) {
  auto parsed = ParseErrorBody(body);
  if (!parsed) return {};
  return ForbiddenLifecycleError(parsed->code, parsed->reason);
}

base::Error SignInPolicyDenied(std::string_view reason) {
  std::string text = ErrSignInPolicyDenied.Message();
  if (!reason.empty()) text += base::Sprintf(": %s", reason);
  // The sentinel goes in as the cause, so Is finds ErrSignInPolicyDenied while As finds the
  // reason.
  return base::Error::WithValue(SignInPolicyError{std::string(reason)}, std::move(text),
                                ErrSignInPolicyDenied);
}

std::string SignInPolicyReason(const base::Error& err) {
  const SignInPolicyError* e = err.As<SignInPolicyError>();
  return e ? e->reason : std::string();
}

bool SignInPolicyRequiresReauth(std::string_view reason) {
  return reason.empty() || reason == "mfa_required" || reason == "authentication_expired";
}

}  // namespace corvane::agent

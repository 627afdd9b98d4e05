#pragma once
// How the control plane's refusals reach callers: sentinels for the lifecycle states that
// callers must tell apart (compare with Is, wrapping allowed), SignInPolicyError with the
// policy's reason, and ControlplaneError for every other refusal.
//
//   if (err.Is(agent::ErrDeviceTokenInvalid)) ...        // also true for ErrDeviceOwnerDisabled
//   if (auto* ce = err.As<agent::ControlplaneError>()) ... ce->Status ...

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::agent {

inline const base::Error ErrDeviceTokenInvalid =
    base::Error::New("device token invalid or expired");
// Wraps ErrDeviceTokenInvalid: the device must re-authenticate, and its owner was disabled.
inline const base::Error ErrDeviceOwnerDisabled = base::Error::WithCause(
    "device owner disabled: " + ErrDeviceTokenInvalid.Message(), ErrDeviceTokenInvalid);
inline const base::Error ErrBlockedByAdministrator =
    base::Error::New("device blocked by administrator");
inline const base::Error ErrTenantSuspendedByService =
    base::Error::New("tenant suspended by Corvane");
inline const base::Error ErrSignInPolicyDenied = base::Error::New("sign-in policy denied");
inline const base::Error ErrPublicKeyInUse =
    base::Error::New("device public key belongs to another account");
inline const base::Error ErrMachineKeyInvalid = base::Error::New("machine key invalid or revoked");
// Given to the network-map link observer when the server ends the stream cleanly.
inline const base::Error ErrNetmapStreamClosed =
    base::Error::New("netmap: stream closed by server");

// A refusal that matched no lifecycle error, with the fields of its error body.
struct ControlplaneError {
  int status = 0;
  std::string code;
  std::string message;
  std::string reason;
  std::vector<std::string> blockers;

  // "controlplane 500 code: message", "controlplane 500 code" or "controlplane 500".
  std::string Text() const;
};

// A 403 "sign_in_policy_denied" refusal. Its error unwraps to ErrSignInPolicyDenied.
struct SignInPolicyError {
  std::string reason;
};

// The error body of a non-2xx reply; missing members stay empty.
struct ErrorBody {
  std::string code;
  std::string message;
  std::string reason;
  std::vector<std::string> blockers;
};

// Lenient decode of an error body; nullopt when it is not a JSON object of that shape.
std::optional<ErrorBody> ParseErrorBody(std::string_view body);

// The error for a ControlplaneError value (carried as its payload).
base::Error MakeControlplaneError(ControlplaneError e);

// The error of a 401 reply: ErrDeviceOwnerDisabled when the body's code is
// "device_owner_disabled", else ErrDeviceTokenInvalid (also for an unreadable body). The body
// given should already be capped (64 KiB) by the reader.
base::Error UnauthorizedError(std::string_view body);
// ErrBlockedByAdministrator for "device_blocked", ErrTenantSuspendedByService for
// "tenant_suspended", SignInPolicyDenied(reason) for "sign_in_policy_denied", else no error.
base::Error ForbiddenLifecycleError(std::string_view code, std::string_view reason);
// ForbiddenLifecycleError of a 403 body's "code" and "reason"; no error for a body that does
// not decode.
base::Error LifecycleErrorFromBody(std::string_view body);

// A new SignInPolicyError; its text is "sign-in policy denied: <reason>" (or the bare
// sentinel text for an empty reason).
base::Error SignInPolicyDenied(std::string_view reason);
// The reason of the first SignInPolicyError in err's chain, else empty.
std::string SignInPolicyReason(const base::Error& err);
// True when the member must sign in again rather than fix the device: an empty reason,
// "mfa_required" or "authentication_expired".
bool SignInPolicyRequiresReauth(std::string_view reason);

}  // namespace corvane::agent

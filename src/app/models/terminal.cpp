/*
 * Picks the condition that stands in for the dashboard and supplies its words. Resolve tests the
 * daemon, update, network and account inputs in a fixed order and returns the first match as a
 * TerminalState; the text methods then switch on that value's kind. Detail also reads the payload,
 * so Resolve has to fill update or detail_text for the kinds that show them. No state is kept
 * between calls.
 */
#include "app/models/terminal.h"

#include "app/models/platform_words.h"

namespace corvane::app::models {

using K = TerminalState::Kind;

// The returned view points at a string literal, so it stays valid after the TerminalState is gone.
// The switch has no default, which lets a compiler's switch warning point out a kind added without
// a title.
std::string_view TerminalState::Title() const {
  switch (kind) {
    case K::kUpdateRequired:
      return "Update Corvane to connect";
    case K::kDeviceLimitReached:
      return "This network is at its device limit";
    case K::kSignInFailed:
      return "Sign-in failed";
    case K::kBlocked:
      return "An admin blocked this device";
    case K::kTenantSuspended:
      return "Corvane suspended this network";
    case K::kAccountDisabled:
      return "An admin disabled your account";
    case K::kServiceUnavailable:
      return "Service unavailable";
    case K::kPolicyMFA:
      return "Finish MFA to connect";
    case K::kPolicyDevice:
      return "This device doesn't meet the sign-in policy";
    case K::kSessionExpired:
      return "Session expired";
    case K::kSigningIn:
      return "Finish signing in in your browser";
    case K::kSignedOut:
      return "Sign in to see your network";
  }
  // Reached only if kind holds a value outside the enumeration, since each enumerator returns
  // above.
  return "";
}

std::string_view TerminalState::SystemImage() const {
  switch (kind) {
    case K::kUpdateRequired:
      return "arrow.down.circle";
    case K::kDeviceLimitReached:
    case K::kPolicyDevice:
      return "desktopcomputer.trianglebadge.exclamationmark";
    case K::kSignInFailed:
      return "exclamationmark.circle";
    case K::kBlocked:
      return "nosign";
    case K::kTenantSuspended:
      return "pause.circle";
    case K::kAccountDisabled:
      return "person.crop.circle.badge.xmark";
    case K::kServiceUnavailable:
      return "bolt.slash";
    case K::kPolicyMFA:
      return "person.badge.key";
    case K::kSessionExpired:
      return "clock.arrow.circlepath";
    case K::kSigningIn:
    case K::kSignedOut:
      return "person.crop.circle";
  }
  return "";
}

// None means no button. The kinds left to default are settled outside this screen: by an admin, by
// removing a device or by the service restarting. A newly added kind lands there too, without a
// switch warning.
std::optional<std::string_view> TerminalState::ActionTitle() const {
  switch (kind) {
    case K::kUpdateRequired:
      return "Download Update";
    case K::kSignInFailed:
      return "Try Again";
    case K::kPolicyMFA:
    case K::kSessionExpired:
    case K::kSignedOut:
      return "Sign In";
    case K::kSigningIn:
      return "Cancel";
    default:
      return std::nullopt;
  }
}

std::string TerminalState::Detail() const {
  switch (kind) {
    case K::kUpdateRequired: {
      // A missing requirement reads as one with empty version strings, so a kUpdateRequired value
      // built through Of does not dereference an empty optional.
      const UpdateRequirement req = update.value_or(UpdateRequirement{});
      return "Corvane requires version " + req.minimum_version + " or newer. You're on " +
             req.current_version + ".";
    }
    case K::kDeviceLimitReached:
    case K::kSignInFailed:
      return detail_text;
    case K::kBlocked:
      return std::string(words::kThisComputerTitle) +
             " can't join your network until an admin unblocks it.";
    case K::kTenantSuspended:
      return std::string(words::kThisComputerTitle) +
             " reconnects automatically once the network is restored.";
    case K::kAccountDisabled:
      return std::string(words::kThisComputerTitle) +
             " reconnects automatically once an admin enables your account again.";
    case K::kServiceUnavailable:
      return "The Corvane service isn't running. The app restarts it automatically. If this "
             "keeps showing, quit and reopen Corvane.";
    case K::kPolicyMFA:
      return "Your network requires multi-factor authentication. Sign in again to finish it.";
    case K::kPolicyDevice:
      // Borrows AuthFailure's own text, so the wording for this policy failure is kept in one
      // place.
      return AuthFailure{AuthFailure::Kind::kDeviceDoesNotMeetPolicy, ""}.Message();
    case K::kSessionExpired:
      return "Sign in again to reconnect. Your settings are kept.";
    case K::kSigningIn:
      return "Come back here once your browser says you're signed in.";
    case K::kSignedOut:
      return "Devices, resources and activity appear once you're signed in.";
  }
  return "";
}

std::optional<std::string_view> TerminalState::Contact() const {
  switch (kind) {
    case K::kDeviceLimitReached:
      return "Remove a device you no longer use in the Admin Console, or ask an admin to.";
    case K::kBlocked:
    case K::kAccountDisabled:
      return "Contact your admin to get access back.";
    case K::kTenantSuspended:
      return "Contact your network admin for the reason.";
    case K::kPolicyDevice:
      return "Ask an admin what this device is missing.";
    default:
      return std::nullopt;
  }
}

// Lets fixed texts and texts carried in from a failure go through the same call: "Try again"
// becomes "Try again.", while "Try again?" stays as it is. The empty check must come first,
// because back() on an empty view is undefined.
std::string Sentence(std::string_view text) {
  // The three marks are ASCII, so the last byte is the last character whenever it is one.
  if (!text.empty() && (text.back() == '.' || text.back() == '!' || text.back() == '?')) {
    return std::string(text);
  }
  return std::string(text) + ".";
}

std::string TerminalState::DetailSentence() const {
  return Sentence(Detail());
}

std::optional<std::string> TerminalState::ContactSentence() const {
  // No contact stays none; it must not reach Sentence, which would turn an empty text into a lone
  // full stop.
  if (auto c = Contact()) return Sentence(*c);
  return std::nullopt;
}

std::string_view TerminalState::Tagline() const {
  return kind == K::kSigningIn ? "Waiting for your browser\u2026"
                               : "Your network, wherever you are.";
}

// The order of the tests decides what the user sees when several conditions hold. With an update
// required and the network suspended, for example, the update wins because its line comes first.
// Conditions above the IsAuthenticated line also cover a signed-in user; those below it matter
// only without a valid sign-in.
std::optional<TerminalState> TerminalState::Resolve(const AccountState& account,
                                                    const std::optional<AuthFailure>& auth_failure,
                                                    DaemonState daemon, bool daemon_reachable,
                                                    const std::optional<UpdateRequirement>& update,
                                                    bool tenant_suspended, bool account_disabled) {
  using F = AuthFailure::Kind;
  if (auth_failure && auth_failure->kind == F::kDeviceBlocked) return Of(K::kBlocked);
  // Carries the whole requirement along, since Detail prints both its minimum and its current
  // version.
  if (update) return TerminalState{K::kUpdateRequired, "", update};
  // Both signals must agree: a kUnreachable state with daemon_reachable true falls through to the
  // later rules.
  if (daemon == DaemonState::kUnreachable && !daemon_reachable) return Of(K::kServiceUnavailable);
  if (tenant_suspended) return Of(K::kTenantSuspended);
  if (account_disabled) return Of(K::kAccountDisabled);
  // Token refresh counts as authenticated, so the dashboard stays up during one. A failure left
  // over from an earlier sign-in is ignored from here on, apart from kDeviceBlocked, which was
  // tested above.
  if (account.IsAuthenticated()) return std::nullopt;
  // A recorded failure outranks the account's kind: kMfaRequired with an account in kSigningIn
  // gives kPolicyMFA, not kSigningIn.
  if (auth_failure) {
    switch (auth_failure->kind) {
      case F::kExchangeFailed:
        return TerminalState{K::kSignInFailed, auth_failure->detail, {}};
      case F::kDeviceLimitReached:
        return TerminalState{K::kDeviceLimitReached, auth_failure->detail, {}};
      case F::kMfaRequired:
        return Of(K::kPolicyMFA);
      case F::kAuthenticationExpired:
        return Of(K::kSessionExpired);
      case F::kDeviceDoesNotMeetPolicy:
        return Of(K::kPolicyDevice);
      case F::kKeychainWriteFailed:
        // Shares the kSignInFailed screen but takes its text from Message() instead of the detail
        // field.
        return TerminalState{K::kSignInFailed, auth_failure->Message(), {}};
      case F::kDeviceBlocked:
        break;  // handled first
    }
  }
  switch (account.kind) {
    case AccountState::Kind::kTokenExpired:
      return Of(K::kSessionExpired);
    case AccountState::Kind::kSigningIn:
      return Of(K::kSigningIn);
    // In practice this is kSignedOut, because the two authenticated kinds have already returned.
    default:
      return Of(K::kSignedOut);
  }
}

// Builds the line from the parts that are above zero: 3 and 1 give "3 direct, 1 relayed", 0 and 2
// give "2 relayed". A negative count is left out like a zero.
std::optional<std::string> StatusSummary::PeerLine(int direct, int relayed) {
  std::string out;
  if (direct > 0) out = std::to_string(direct) + " direct";
  if (relayed > 0) {
    if (!out.empty()) out += ", ";
    out += std::to_string(relayed) + " relayed";
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace corvane::app::models

#pragma once
// What blocks the normal dashboard (an update required, a blocked device, a suspended network,
// a missing sign-in ...), with every text that goes with it, and the status summary the panel,
// tray and sidebar show. Pure values and rules.

#include <optional>
#include <string>
#include <string_view>

#include "app/models/states.h"

namespace corvane::app::models {

struct UpdatePackage {
  std::string version;
  std::string download_url;
  std::string sha256;  // hexadecimal
  friend bool operator==(const UpdatePackage&, const UpdatePackage&) = default;
};

// A mandatory update: the feed's minimum version is above the running one.
struct UpdateRequirement {
  std::string minimum_version;
  std::string current_version;
  UpdatePackage package;
  friend bool operator==(const UpdateRequirement&, const UpdateRequirement&) = default;
};

struct TerminalState {
  // In order of the rules' precedence names, not of evaluation.
  enum class Kind {
    kUpdateRequired,      // requirement
    kDeviceLimitReached,  // detail
    kSignInFailed,        // detail
    kBlocked,
    kTenantSuspended,
    kAccountDisabled,
    kServiceUnavailable,
    kPolicyMFA,
    kPolicyDevice,
    kSessionExpired,
    kSigningIn,
    kSignedOut,
  };
  Kind kind = Kind::kSignedOut;
  std::string detail_text;                  // kDeviceLimitReached, kSignInFailed
  std::optional<UpdateRequirement> update;  // kUpdateRequired

  static TerminalState Of(Kind k) { return {k, "", std::nullopt}; }

  std::string_view Title() const;
  std::string_view SystemImage() const;
  std::optional<std::string_view> ActionTitle() const;
  std::string Detail() const;
  std::optional<std::string_view> Contact() const;
  std::string DetailSentence() const;
  std::optional<std::string> ContactSentence() const;
  std::string_view Tagline() const;
  bool IsFailure() const { return kind != Kind::kSigningIn && kind != Kind::kSignedOut; }

  // The one rule that picks the condition; none means the normal dashboard applies.
  static std::optional<TerminalState> Resolve(const AccountState& account,
                                              const std::optional<AuthFailure>& auth_failure,
                                              DaemonState daemon, bool daemon_reachable,
                                              const std::optional<UpdateRequirement>& update,
                                              bool tenant_suspended, bool account_disabled);
  friend bool operator==(const TerminalState&, const TerminalState&) = default;
};

// The text unchanged when it ends in ".", "!" or "?", else with "." appended.
std::string Sentence(std::string_view text);

// The two-line status statement with its one optional button.
struct StatusSummary {
  enum class Action { kSignIn, kCancelSignIn };
  std::string title;
  std::string detail;
  std::optional<Action> action;

  static std::string_view ActionTitle(Action a) {
    return a == Action::kSignIn ? "Sign In" : "Cancel";
  }
  // "3 direct, 1 relayed"; none when both are zero.
  static std::optional<std::string> PeerLine(int direct, int relayed);
  friend bool operator==(const StatusSummary&, const StatusSummary&) = default;
};

}  // namespace corvane::app::models

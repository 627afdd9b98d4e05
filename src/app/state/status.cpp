// The texts that turn the state into what the user reads: terminal state, status title and
// subtitle, the connect switch's disabled reason, the secure-DNS texts and the status summary.
// Pure reads of the tracked properties, recomputed on every call.

#include "app/state/app_state.h"

namespace corvane::app::state {

namespace {

using FK = AuthFailure::Kind;
using TK = TerminalState::Kind;
using HS = daemon::SecureDNSHealthState;
using AK = AccountState::Kind;
using CK = ConnectionState::Kind;

// Takes the wording from TerminalState, so a title shown by StatusTitle can't drift from the one
// the terminal state itself gives for the same kind.
std::string TitleOf(TK kind) {
  return std::string(TerminalState::Of(kind).Title());
}

}  // namespace

// Disabled wins over suspended: with both flags set, Resolve gets false for suspended and true for
// disabled. StatusTitle and ConnectionToggleDisabledReason test the two flags in the same order,
// so the texts agree.
std::optional<TerminalState> AppState::GetTerminalState() const {
  const bool disabled = daemon_account_disabled.Get();
  return TerminalState::Resolve(account.Get(), auth_failure.Get(), daemon.Get(),
                                daemon_reachable_for_display.Get(), update_requirement.Get(),
                                daemon_tenant_suspended.Get() && !disabled, disabled);
}

// The first match wins, from the outermost cause inwards: a sign-in failure with a title of its
// own, the daemon, the account flags, an account switch, the account, then the connection. Moving
// a check changes which cause the user is told about when several hold at once.
std::string AppState::StatusTitle() const {
  const auto& failure = auth_failure.Get();
  if (failure) {
    switch (failure->kind) {
      case FK::kDeviceBlocked:
        return TitleOf(TK::kBlocked);
      case FK::kMfaRequired:
        return TitleOf(TK::kPolicyMFA);
      case FK::kAuthenticationExpired:
        return TitleOf(TK::kSessionExpired);
      case FK::kDeviceDoesNotMeetPolicy:
        return TitleOf(TK::kPolicyDevice);
      case FK::kDeviceLimitReached:
        return TitleOf(TK::kDeviceLimitReached);
      // Other failure kinds have no title of their own. They fall through to the checks below and
      // show as "Sign-in failed" if the account turns out to be signed out.
      default:
        break;
    }
  }
  switch (daemon.Get()) {
    case DaemonState::kUnreachable:
      return is_network_available.Get() ? TitleOf(TK::kServiceUnavailable) : "No network";
    case DaemonState::kStarting:
      return "Starting\u2026";
    case DaemonState::kStopping:
      return "Shutting down\u2026";
    case DaemonState::kRunning:
      break;
  }
  if (daemon_account_disabled.Get()) return TitleOf(TK::kAccountDisabled);
  if (daemon_tenant_suspended.Get()) return TitleOf(TK::kTenantSuspended);
  // Tested before the account's kind, so the title stays the same while a switch takes the account
  // through other kinds.
  if (account_switch.Get()) return "Connecting\u2026";
  const AccountState& a = account.Get();
  switch (a.kind) {
    case AK::kTokenRefreshing:
      return "Refreshing session\u2026";
    case AK::kSignedIn: {
      const ConnectionState& c = connection.Get();
      switch (c.kind) {
        case CK::kConnected:
          return "Connected";
        case CK::kError:
          // The raw error message is the title here; GetStatusSummary uses "Couldn't connect"
          // instead and puts the explanation in its second line.
          return c.message;
        case CK::kDisconnected:
          return "Disconnected";
        case CK::kIdle:
          return "Not connected";
        case CK::kConnecting:
          return "Connecting\u2026";
      }
      return "";
    }
    case AK::kSignedOut:
      return failure ? "Sign-in failed" : "Not signed in";
    case AK::kSigningIn:
      return "Signing in\u2026";
    case AK::kTokenExpired:
      return "Session expired";
  }
  return "";
}

// Follows the order of StatusTitle for the daemon, the suspension, the switch and the account, so
// the two lines describe the same cause. A sign-in failure is read only when signed out, where its
// message explains the title "Sign-in failed".
std::string AppState::StatusSubtitle() const {
  switch (daemon.Get()) {
    case DaemonState::kUnreachable:
      return is_network_available.Get() ? "The Corvane service isn't running"
                                        : "Check your connection and try again";
    case DaemonState::kStarting:
      return "Working\u2026";
    default:
      break;
  }
  if (daemon_tenant_suspended.Get()) return "Reconnects automatically once restored";
  if (const auto& sw = account_switch.Get()) return "Switching to " + sw->target.Title();
  const AccountState& a = account.Get();
  switch (a.kind) {
    case AK::kTokenExpired:
      return "Sign in again";
    case AK::kTokenRefreshing:
      return "Working\u2026";
    case AK::kSignedIn: {
      std::string devices;
      // Before the first load the list would count as zero and wrongly read "No other devices".
      if (!devices_loaded.Get()) {
        devices = "Loading devices\u2026";
      } else {
        // This device is left out of the count. With three nodes online, one of them local, the
        // line reads "2 devices online"; with two it reads "1 device online", and with only the
        // local one "No other devices".
        int online = 0;
        for (const auto& d : device_nodes.Get()) {
          if (d.is_online && !d.is_local_device) ++online;
        }
        devices = online == 0
                      ? "No other devices"
                      : std::to_string(online) + " device" + (online == 1 ? "" : "s") + " online";
      }
      const ConnectionState& c = connection.Get();
      switch (c.kind) {
        case CK::kConnecting:
        case CK::kConnected:
          return devices;
        case CK::kIdle:
        case CK::kDisconnected:
          return "Turn on to connect";
        case CK::kError:
          // Both hints depend on the exact message text, so rewording a message where it is set
          // silently loses its hint. Any other message is passed on unchanged.
          if (c.message == "DNS lookup failed") return "Check your DNS settings";
          if (c.message == "Authentication failed") return "Try signing in again";
          return c.message;
      }
      return "";
    }
    case AK::kSignedOut: {
      const auto& failure = auth_failure.Get();
      return failure ? failure->Message() : "Sign in to get started";
    }
    case AK::kSigningIn:
      return "Finish in your browser";
  }
  return "";
}

// Gives the first obstacle in the user's way, or nullopt when the switch may be used. The order
// matters: "Sign in first." would mislead while the service is not running, and the connection is
// looked at only once nothing before it stands in the way.
std::optional<std::string> AppState::ConnectionToggleDisabledReason() const {
  if (const auto& sw = account_switch.Get()) {
    return "Switching to " + sw->target.Title() + "\u2026";
  }
  if (daemon.Get() != DaemonState::kRunning) return "Corvane's service isn't running yet.";
  if (!account.Get().IsAuthenticated()) return "Sign in first.";
  if (daemon_account_disabled.Get()) return "An admin disabled your account.";
  if (daemon_tenant_suspended.Get()) return "Corvane suspended this network.";
  if (onboarding_page.Get()) return "Finish setup first.";
  const ConnectionState& c = connection.Get();
  if (c.IsConnecting()) return "Already connecting\u2026";
  // Both halves are needed. An intent of off with the connection still up means the disconnect has
  // not finished; once the connection has dropped, the reason goes away and the switch can be
  // turned on again.
  if (connection_intent.Get() == false && c.IsConnected()) return "Disconnecting\u2026";
  return std::nullopt;
}

// A source set in secure_dns_runtime_ takes precedence over the VPN service. With neither there is
// no tunnel to ask, and kNotConnected leads to the "not running" texts.
SecureDNSRuntimeState AppState::RuntimeState() const {
  if (secure_dns_runtime_) return secure_dns_runtime_();
  if (vpn_manager_) return vpn_manager_->GetSecureDNSRuntimeState();
  return SecureDNSRuntimeState::kNotConnected;
}

// Decides in two steps. Unknown and disabled hold whether or not the tunnel runs, so they come
// before the test of active; the other states describe a running resolver. A health of kProtected
// with active false therefore reads "Secure DNS not running", not "Secure DNS on".
std::string AppState::SecureDNSHealthTitleFor(const SecureDNSHealth& h, bool active) {
  switch (h.state) {
    case HS::kUnknown:
      return "Checking Secure DNS";
    case HS::kDisabled:
      return "Secure DNS not configured";
    default:
      break;
  }
  if (!active) return "Secure DNS not running";
  switch (h.state) {
    case HS::kChecking:
      return "Checking Secure DNS";
    case HS::kProtected:
      return "Secure DNS on";
    case HS::kPlaintextFallback:
      return "Secure DNS degraded";
    default:
      return "Secure DNS unavailable";
  }
}

// The compact form of SecureDNSHealthTitleFor, with the same two steps; change them together. The
// same kProtected health reads "On" when active and "Paused" when not.
std::string AppState::SecureDNSShortValueFor(const SecureDNSHealth& h, bool active) {
  switch (h.state) {
    case HS::kUnknown:
      return "Checking\u2026";
    case HS::kDisabled:
      return "Not set up";
    default:
      break;
  }
  if (!active) return "Paused";
  switch (h.state) {
    case HS::kChecking:
      return "Checking\u2026";
    case HS::kProtected:
      return "On";
    case HS::kPlaintextFallback:
      return "Degraded";
    default:
      return "Unavailable";
  }
}

// Takes the full runtime state rather than a flag, because each reason for not being active has
// its own text. Disabled and unknown still come first, so an unconfigured resolver never promises
// a check after connecting.
std::string AppState::SecureDNSHealthDetailFor(const SecureDNSHealth& h,
                                               SecureDNSRuntimeState runtime) {
  if (h.state == HS::kDisabled) {
    return "Queries aren't encrypted. An admin turns this on for the network.";
  }
  if (h.state == HS::kUnknown) return "Waiting for the service";
  switch (runtime) {
    case SecureDNSRuntimeState::kNotConnected:
      return "Checked again once you connect";
    case SecureDNSRuntimeState::kDaemonUnavailable:
      return "Reconnecting to the service";
    case SecureDNSRuntimeState::kSettingsPending:
      return "Applying DNS settings";
    // Only an active runtime gets as far as the health texts below; kProtected with
    // kSettingsPending has already returned "Applying DNS settings".
    case SecureDNSRuntimeState::kActive:
      break;
  }
  switch (h.state) {
    case HS::kChecking:
      return "Checking now";
    case HS::kProtected:
      return "DNS queries are encrypted";
    case HS::kPlaintextFallback:
      return "Some queries are falling back to plaintext";
    default:
      return "Queries aren't encrypted. Check your connection or DNS settings.";
  }
}

// A resolver that is paused, unconfigured or still being checked raises no warning. kUnavailable
// counts only while active: without a tunnel it is no news.
bool AppState::SecureDNSHealthNeedsAttentionFor(const SecureDNSHealth& h, bool active) {
  return active && (h.state == HS::kPlaintextFallback || h.state == HS::kUnavailable);
}

// Reduces the runtime state to a flag, so kSettingsPending and kDaemonUnavailable count as not
// active, just like kNotConnected. SecureDNSHealthDetail passes the state on whole to tell them
// apart.
std::string AppState::SecureDNSHealthTitle() const {
  return SecureDNSHealthTitleFor(secure_dns_health.Get(),
                                 RuntimeState() == SecureDNSRuntimeState::kActive);
}
std::string AppState::SecureDNSShortValue() const {
  return SecureDNSShortValueFor(secure_dns_health.Get(),
                                RuntimeState() == SecureDNSRuntimeState::kActive);
}
std::string AppState::SecureDNSHealthDetail() const {
  return SecureDNSHealthDetailFor(secure_dns_health.Get(), RuntimeState());
}
bool AppState::SecureDNSHealthNeedsAttention() const {
  return SecureDNSHealthNeedsAttentionFor(secure_dns_health.Get(),
                                          RuntimeState() == SecureDNSRuntimeState::kActive);
}

// Builds title, line and an optional action. A terminal state decides first, then the daemon, a
// switch, the account and last the connection; a failed exit network switch may then replace the
// line.
StatusSummary AppState::GetStatusSummary() const {
  using A = StatusSummary::Action;
  auto fallback = [this] { return StatusSummary{StatusTitle(), StatusSubtitle(), std::nullopt}; };
  auto unavailable = [this] {
    if (is_network_available.Get()) {
      return StatusSummary{"Unavailable", "Corvane service isn't running", std::nullopt};
    }
    return StatusSummary{"No network", "Check your connection and try again", std::nullopt};
  };
  const auto terminal = GetTerminalState();
  // Called on the spot, so that each branch can simply return its summary and the exit network
  // check below still sees the result.
  auto summary = [&]() -> StatusSummary {
    if (terminal) {
      switch (terminal->kind) {
        case TK::kUpdateRequired:
          // The update may be absent from the terminal state; value_or avoids reading an empty
          // optional. A minimum version of 2.4.0 gives "Corvane 2.4.0 or newer".
          return {"Update required",
                  "Corvane " + terminal->update.value_or(UpdateRequirement{}).minimum_version +
                      " or newer",
                  std::nullopt};
        case TK::kDeviceLimitReached:
          return {"Device limit", "This network is at its device limit", std::nullopt};
        case TK::kSignInFailed:
          return {"Sign-in failed", terminal->Detail(), A::kSignIn};
        case TK::kBlocked:
          return {"Blocked", "An admin blocked this device", std::nullopt};
        case TK::kTenantSuspended:
          return {"Suspended", "Network suspended by Corvane", std::nullopt};
        case TK::kAccountDisabled:
          return {"Account disabled", "An admin disabled your account", std::nullopt};
        case TK::kServiceUnavailable:
          return unavailable();
        case TK::kPolicyMFA:
          return {"MFA required", "Sign in again to finish it", A::kSignIn};
        case TK::kPolicyDevice:
          return {"Not allowed", "Device doesn't meet policy", std::nullopt};
        case TK::kSessionExpired:
          return {"Session expired", "Sign in again to reconnect", A::kSignIn};
        case TK::kSigningIn:
          return {"Signing in\u2026", "Waiting for your browser", A::kCancelSignIn};
        case TK::kSignedOut:
          // With accounts to choose from, the summary points to the choice and offers no sign-in
          // action.
          if (!AccountChoices().empty()) return {"Corvane", "Choose an account", std::nullopt};
          return {"Corvane", "Not signed in", A::kSignIn};
      }
    }
    switch (daemon.Get()) {
      case DaemonState::kUnreachable:
        return unavailable();
      case DaemonState::kStarting:
      case DaemonState::kStopping:
        return fallback();
      case DaemonState::kRunning:
        break;
    }
    if (account_switch.Get()) return fallback();
    if (account.Get().kind != AK::kSignedIn) return fallback();
    const auto& context = account_context.Get();
    // The account context can still be missing after sign-in; the sentences below must read well
    // without a tenant name.
    const std::string network = context ? context->tenant_name : "your network";
    const ConnectionState& c = connection.Get();
    switch (c.kind) {
      case CK::kConnecting:
        return {"Connecting\u2026", "Reaching " + network, std::nullopt};
      case CK::kConnected: {
        int direct = 0, relayed = 0;
        for (const auto& d : device_nodes.Get()) {
          if (!d.is_online || d.is_local_device) continue;
          // A peer in neither mode is counted in neither number, so the two need not add up to the
          // devices online.
          if (d.connection_mode == models::ConnectionMode::kDirect) ++direct;
          if (d.connection_mode == models::ConnectionMode::kRelay) ++relayed;
        }
        // When there is no peer line, the device text of StatusSubtitle stands in, including its
        // loading text.
        auto line = StatusSummary::PeerLine(direct, relayed);
        return {"Connected", line ? *line : StatusSubtitle(), std::nullopt};
      }
      case CK::kError:
        if (c.message == "Connection timed out") {
          return {"Couldn't connect", "Timed out. Try again.", std::nullopt};
        }
        // StatusSubtitle turns known messages into hints: "DNS lookup failed" becomes "Check your
        // DNS settings" under this title.
        return {"Couldn't connect", StatusSubtitle(), std::nullopt};
      case CK::kIdle:
      case CK::kDisconnected:
        return {"Not connected", "Turn on to reach " + network, std::nullopt};
    }
    return fallback();
  }();
  // A terminal state is the more basic problem and keeps its own line. Without one, no branch
  // above sets an action, so passing nullopt loses nothing.
  if (exit_network_switch_failed.Get() && !terminal) {
    return {summary.title, "Couldn't switch exit network. Try again in a moment.", std::nullopt};
  }
  return summary;
}

}  // namespace corvane::app::state

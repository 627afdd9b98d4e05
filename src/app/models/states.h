#pragma once
// The application's small state enumerations: the tunnel connection, the signed-in account,
// the reason the last sign-in failed, the system extension and the VPN profile. Plain values,
// compared by case and payload; the daemon client, the sign-in client and the services replace
// them in the app's state, and every status text and gate switches on them.

#include <optional>
#include <string>
#include <string_view>

#include "app/models/account.h"

namespace corvane::app::models {

enum class ConnectMode { kP2p, kRelay };

// The daemon's life state as the app shows it.
enum class DaemonState { kUnreachable, kStarting, kRunning, kStopping };

// The tunnel connection as the daemon reports it.
struct ConnectionState {
  enum class Kind { kIdle, kConnecting, kConnected, kDisconnected, kError };
  Kind kind = Kind::kIdle;
  ConnectMode mode = ConnectMode::kP2p;  // kConnecting and kConnected only
  std::string message;                   // kError only: the user-facing description

  static ConnectionState Idle() { return {}; }
  static ConnectionState Connecting(ConnectMode m) { return {Kind::kConnecting, m, ""}; }
  static ConnectionState Connected(ConnectMode m) { return {Kind::kConnected, m, ""}; }
  static ConnectionState Disconnected() { return {Kind::kDisconnected, ConnectMode::kP2p, ""}; }
  static ConnectionState Error(std::string message) {
    return {Kind::kError, ConnectMode::kP2p, std::move(message)};
  }

  bool IsConnected() const { return kind == Kind::kConnected; }
  bool IsConnecting() const { return kind == Kind::kConnecting; }
  bool AllowsAutoConnect() const { return kind == Kind::kIdle || kind == Kind::kDisconnected; }
  friend bool operator==(const ConnectionState&, const ConnectionState&) = default;
};

// The signed-in account.
struct AccountState {
  enum class Kind { kSignedOut, kSigningIn, kSignedIn, kTokenRefreshing, kTokenExpired };
  Kind kind = Kind::kSignedOut;
  std::optional<UserInfo> user;  // kSignedIn, kTokenRefreshing, and kTokenExpired (last user)

  static AccountState SignedOut() { return {}; }
  static AccountState SigningIn() { return {Kind::kSigningIn, std::nullopt}; }
  static AccountState SignedIn(UserInfo u) { return {Kind::kSignedIn, std::move(u)}; }
  static AccountState TokenRefreshing(UserInfo u) { return {Kind::kTokenRefreshing, std::move(u)}; }
  static AccountState TokenExpired(UserInfo last) { return {Kind::kTokenExpired, std::move(last)}; }

  bool IsAuthenticated() const { return kind == Kind::kSignedIn || kind == Kind::kTokenRefreshing; }
  const std::optional<UserInfo>& User() const { return user; }
  friend bool operator==(const AccountState&, const AccountState&) = default;
};

// Why the last sign-in or enrolment failed.
struct AuthFailure {
  enum class Kind {
    kExchangeFailed,      // detail
    kDeviceLimitReached,  // detail
    kDeviceBlocked,
    kMfaRequired,
    kAuthenticationExpired,
    kDeviceDoesNotMeetPolicy,
    kKeychainWriteFailed,
  };
  Kind kind = Kind::kExchangeFailed;
  std::string detail;

  std::string Message() const;
  // The daemon's sign-in-policy reason word, compared exactly.
  static std::optional<AuthFailure> FromSignInPolicy(std::string_view reason);
  friend bool operator==(const AuthFailure&, const AuthFailure&) = default;
};

struct SystemExtensionState {
  enum class Kind { kActivating, kNeedsApproval, kActive, kRebootRequired, kFailed };
  Kind kind = Kind::kActivating;
  std::string message;  // kFailed only

  // Activation failed: framework_code 3 is the extension framework's "unsupported parent
  // bundle location" (the app does not run from where extensions may come from).
  static SystemExtensionState Failure(std::optional<int> framework_code, std::string description);
  bool AllowsConnecting() const { return kind == Kind::kActive; }
  bool NeedsUser() const {
    return kind == Kind::kNeedsApproval || kind == Kind::kRebootRequired || kind == Kind::kFailed;
  }
  friend bool operator==(const SystemExtensionState&, const SystemExtensionState&) = default;
};

struct VPNProfileState {
  enum class Kind { kUnknown, kInstalling, kInstalled, kDeclined };
  Kind kind = Kind::kUnknown;
  std::string message;  // kDeclined only
  friend bool operator==(const VPNProfileState&, const VPNProfileState&) = default;
};

// The onboarding window's pages, in order, with their raw values 1 to 5.
enum class OnboardingPage { kWelcome = 1, kPermissions, kPreferences, kSignIn, kDone };
inline std::optional<OnboardingPage> OnboardingPageFromRaw(int raw) {
  if (raw < 1 || raw > 5) return std::nullopt;
  return static_cast<OnboardingPage>(raw);
}
inline std::optional<OnboardingPage> Next(OnboardingPage p) {
  if (p == OnboardingPage::kDone) return std::nullopt;
  return static_cast<OnboardingPage>(static_cast<int>(p) + 1);
}
inline std::optional<OnboardingPage> Previous(OnboardingPage p) {
  if (p == OnboardingPage::kWelcome) return std::nullopt;
  return static_cast<OnboardingPage>(static_cast<int>(p) - 1);
}

}  // namespace corvane::app::models

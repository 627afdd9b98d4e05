#pragma once
// What the onboarding's two permission rows show for the network service and the VPN
// configuration, and whether both are in place.

#include <optional>
#include <string>
#include <string_view>

#include "app/models/states.h"

namespace corvane::app::models {

enum class PermissionAction { kOpenSystemSettings, kRetryExtension, kInstallProfile };
std::string_view PermissionActionTitle(PermissionAction action);
// Where the open-settings action leads: the documentation page on allowing the network
// service, since no desktop has one settings pane for it.
std::string PermissionHelpURL();

struct PermissionHelp {
  std::string text;
  PermissionAction action = PermissionAction::kOpenSystemSettings;
  friend bool operator==(const PermissionHelp&, const PermissionHelp&) = default;
};

struct PermissionState {
  enum class Kind { kWaiting, kAction, kGranted };
  Kind kind = Kind::kWaiting;
  std::string status;                                               // kWaiting
  std::optional<PermissionHelp> help;                               // kWaiting
  PermissionAction action = PermissionAction::kOpenSystemSettings;  // kAction
  std::optional<std::string> detail;                                // kAction

  static PermissionState Waiting(std::string status, std::optional<PermissionHelp> help = {}) {
    return {Kind::kWaiting, std::move(status), std::move(help), {}, std::nullopt};
  }
  static PermissionState Action(PermissionAction action, std::optional<std::string> detail) {
    return {Kind::kAction, "", std::nullopt, action, std::move(detail)};
  }
  static PermissionState Granted() { return {Kind::kGranted, "", std::nullopt, {}, std::nullopt}; }
  friend bool operator==(const PermissionState&, const PermissionState&) = default;
};

struct Onboarding {
  static PermissionState ExtensionPermission(const SystemExtensionState& state);
  static PermissionState VpnPermission(const VPNProfileState& state, bool extension_ready);
  static bool PermissionsSatisfied(const SystemExtensionState& system_extension,
                                   const VPNProfileState& vpn_profile);
};

}  // namespace corvane::app::models

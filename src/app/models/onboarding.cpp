/*
 * Translates the state of the network extension and of the VPN profile into what the permission
 * rows display: waiting, an action to take, or granted. Each row is computed from the state passed
 * in, with nothing remembered between calls. The final check reads the raw states itself and does
 * not go through the rows.
 */
#include "app/models/onboarding.h"

#include "app/models/platform_words.h"

namespace corvane::app::models {

std::string_view PermissionActionTitle(PermissionAction action) {
  switch (action) {
    case PermissionAction::kOpenSystemSettings:
      return words::kOpenSettingsTitle;
    case PermissionAction::kRetryExtension:
      return "Try Again";
    case PermissionAction::kInstallProfile:
      return "Allow";
  }
  return "";
}

std::string PermissionHelpURL() {
  // The two parts are joined as they are; the path brings its own leading slash.
  return std::string(CORVANE_WEBSITE_ORIGIN) + std::string(words::kSettingsHelpPath);
}

PermissionState Onboarding::ExtensionPermission(const SystemExtensionState& state) {
  using K = SystemExtensionState::Kind;
  switch (state.kind) {
    case K::kActivating:
      return PermissionState::Waiting("Waiting for " + std::string(words::kTheSystem));
    case K::kNeedsApproval:
      // The one waiting state with help attached, because here the user has to act outside the app
      // before it can move on.
      return PermissionState::Waiting(
          "Waiting for approval",
          PermissionHelp{std::string(words::kApprovalHelp), PermissionAction::kOpenSystemSettings});
    case K::kActive:
      return PermissionState::Granted();
    case K::kRebootRequired:
      return PermissionState::Waiting("Restart " + std::string(words::kThisComputer) +
                                      " to finish");
    case K::kFailed:
      // The failure's message becomes the row's detail beside the retry action, so text chosen by
      // SystemExtensionState::Failure reaches the user here.
      return PermissionState::Action(PermissionAction::kRetryExtension, state.message);
  }
  return PermissionState::Granted();
}

PermissionState Onboarding::VpnPermission(const VPNProfileState& state, bool extension_ready) {
  using K = VPNProfileState::Kind;
  switch (state.kind) {
    case K::kUnknown:
      // extension_ready changes only this wording: an unknown profile state is put down to the
      // extension until that is ready, and to the system afterwards.
      return PermissionState::Waiting(extension_ready
                                          ? "Waiting for " + std::string(words::kTheSystem)
                                          : std::string("After the network extension"));
    case K::kInstalling:
      return PermissionState::Waiting("Waiting for " + std::string(words::kTheSystem));
    case K::kInstalled:
      return PermissionState::Granted();
    case K::kDeclined:
      // A declined profile can be asked for again, so the row offers the install action along with
      // the state's message.
      return PermissionState::Action(PermissionAction::kInstallProfile, state.message);
  }
  return PermissionState::Granted();
}

bool Onboarding::PermissionsSatisfied(const SystemExtensionState& system_extension,
                                      const VPNProfileState& vpn_profile) {
  // Both must hold at once; an extension waiting for a restart does not count, even with the
  // profile installed.
  return system_extension.kind == SystemExtensionState::Kind::kActive &&
         vpn_profile.kind == VPNProfileState::Kind::kInstalled;
}

}  // namespace corvane::app::models

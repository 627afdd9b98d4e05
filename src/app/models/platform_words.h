#pragma once
// The words by which user-visible texts name this computer, its system, its settings, its
// secret store and its tray. Every such text takes them from here, so no sentence speaks of
// another platform's places.

#include <string_view>

namespace corvane::app::models::words {

inline constexpr std::string_view kThisComputer = "this computer";
inline constexpr std::string_view kThisComputerTitle = "This computer";
inline constexpr std::string_view kTheSystem = "the system";
inline constexpr std::string_view kSettings = "the desktop's settings";
inline constexpr std::string_view kKeyring = "keyring";
inline constexpr std::string_view kTray = "system tray";
inline constexpr std::string_view kProduct = "Corvane for Linux";

// The extension's "open the settings" action opens this page of the documentation: there is
// no desktop-neutral settings pane for it to open.
inline constexpr std::string_view kSettingsHelpPath = "/docs/linux/permissions";

// Activation failed because the program does not run from where the system takes extensions.
inline constexpr std::string_view kMoveToInstallFolder =
    "Reinstall Corvane from its package, then open it again.";
// What installing an update does here: the checked package goes to the desktop's software
// installer, which replaces the program but neither quits nor reopens Corvane.
inline constexpr std::string_view kInstallingFooter =
    "Installing opens the package in your software installer. Reopen Corvane when the update "
    "has finished.";
// The title of the action that shows how to allow the network service.
inline constexpr std::string_view kOpenSettingsTitle = "Open Help";
// The system's approval of the network extension.
inline constexpr std::string_view kApprovalHelp =
    "Allow Corvane's network service when the system asks for your password, then come back "
    "here.";

}  // namespace corvane::app::models::words

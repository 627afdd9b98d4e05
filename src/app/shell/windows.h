#pragma once
// The application's ordinary windows: the dashboard, settings and about windows, each made on
// first use and only hidden afterwards, each showing the menu bar. The dashboard opens on a
// page (Home, Resources, Devices, Activity) by a navigation request on the notification bus,
// which its root view obeys.

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/appearance.h"
#include "app/log.h"
#include "app/models/dashboard_tab.h"
#include "app/notifications.h"
#include "app/observe.h"
#include "app/view_host.h"
#include "ui/node.h"
#include "ui/platform.h"

namespace corvane::app::shell {

using models::DashboardTab;
using models::DashboardTabName;
using models::kDashboardNavigate;

inline constexpr const char* kDashboardWindow = "DashboardWindow";
inline constexpr const char* kSettingsWindow = "SettingsWindow";
inline constexpr const char* kAboutWindow = "AboutWindow";
// The settings window's role, by which the window manager and tests know it.
inline constexpr const char* kSettingsWindowIdentifier = "Corvane.Settings";

class AppWindows {
 public:
  struct Content {
    std::function<ui::Node()> dashboard;
    std::function<ui::Node()> settings;
    std::function<ui::Node()> about;
    // Each time the settings window is shown and becomes the active window.
    std::function<void()> settings_shown;
    // Each time the settings window becomes the active window, also when the user goes back
    // to it while it is shown.
    std::function<void()> settings_activated;
    // Each time one of the application's windows becomes the active window (the application
    // becomes active with it).
    std::function<void()> app_activated;
    // Whether the dashboard's page has a search field, and whether a sheet covers it.
    std::function<bool()> dashboard_search_available;
    std::function<bool()> dashboard_has_sheet;
    // The sender of the dashboard's navigation requests: the state its root view obeys.
    const void* navigation_object = nullptr;
    // Whether onboarding shows: the dashboard made then is centred, and the frame the member
    // left it at is not restored for the onboarding layout.
    std::function<bool()> onboarding_showing;
  };

  AppWindows(boost::asio::any_io_executor ex, ui::WindowService& service,
             AppearanceSource* appearance, NotificationBus* notifications, Logger log,
             Content content);
  ~AppWindows();
  AppWindows(const AppWindows&) = delete;
  AppWindows& operator=(const AppWindows&) = delete;

  // Shows the dashboard in front with the keyboard focus, made on first use; with a tab,
  // switches it to that page.
  void OpenDashboard(std::optional<DashboardTab> tab);
  void OpenSettings();
  void OpenAbout();

  bool DashboardExists() const { return hosts_.count(kDashboardWindow) != 0; }
  bool IsKey(std::string_view name) const { return service_.IsKey(name); }
  bool IsVisible(std::string_view name) const { return service_.IsVisible(name); }
  bool DashboardSearchAvailable() const;
  bool DashboardHasSheet() const;
  // The window with the keyboard focus, if it is one of these.
  std::optional<std::string> KeyWindow() const;
  // Hides the window as its close button would; its hiding is reported like the user's.
  void Close(std::string_view name);
  void Minimize(std::string_view name) { service_.Minimize(name); }
  void SendEditAction(ui::EditAction action) { service_.SendEditAction(action); }

  // The menu bar of each window (a window's menu bar is used only while that window is the
  // active one), built again whenever what build read changes.
  void SetMenuBar(std::function<std::vector<ui::MenuItem>(std::string_view window)> build);
  // Called when the user hides one of these windows.
  void SetOnHidden(std::function<void(std::string_view name)> callback) {
    on_hidden_ = std::move(callback);
  }

  // Called after the windows took a change of the desktop's appearance.
  void SetOnAppearanceChanged(std::function<void(const ui::Appearance&)> callback) {
    on_appearance_ = std::move(callback);
  }

  // The dashboard's renderer, making the window (hidden) when there is none: for the
  // commands of a run without a display.
  ui::Renderer& DashboardRenderer();
  // Renders what is scheduled now (after a command of a run without a display).
  void RenderScheduled();

  // At the end: every window drops its content and is hidden.
  void PrepareForTermination();

  // The page last asked for when the dashboard was opened (the root view decides what it
  // shows).
  Tracked<DashboardTab> tab{DashboardTab::kHome};
  // "regular" while the dashboard or settings are shown, else "accessory": kept for the
  // windows' owners; it changes nothing else on Linux.
  const std::string& ActivationPolicy() const { return activation_policy_; }
  // Changes with every window made, shown or hidden, for views and menus that depend on them.
  std::uint64_t Revision() const { return revision_.Get(); }

 private:
  struct Host {
    std::unique_ptr<ViewHost> view;
    ui::Renderer* renderer = nullptr;
  };
  Host& Make(const ui::WindowOptions& options, std::function<ui::Node()> content);
  // The dashboard's options as it would be made now (only its making uses them).
  ui::WindowOptions DashboardOptions() const;
  void Show(const ui::WindowOptions& options, std::function<ui::Node()> content);
  void ApplyMenuBar();
  void ScheduleMenuBar();
  void UpdateActivationPolicy();

  boost::asio::any_io_executor ex_;
  ui::WindowService& service_;
  AppearanceSource* appearance_;
  NotificationBus* notifications_;
  Logger log_;
  Content content_;
  std::map<std::string, Host, std::less<>> hosts_;
  std::function<std::vector<ui::MenuItem>(std::string_view)> build_menu_;
  Observation menu_observation_;
  bool menu_scheduled_ = false;
  bool terminating_ = false;
  std::function<void(std::string_view)> on_hidden_;
  std::function<void(const ui::Appearance&)> on_appearance_;
  std::string activation_policy_ = "accessory";
  Tracked<std::uint64_t> revision_{0};
  std::shared_ptr<AppWindows*> alive_;
};

}  // namespace corvane::app::shell

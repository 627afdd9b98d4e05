#pragma once
// The dark column on the left of the signed-in dashboard: the product mark with the connect
// switch and the status lines; the facts "This computer" (click to copy the address), "Exit
// network" (click for the exit-network menu) and "Secure DNS"; the page rows; and at the
// bottom the signed-in account with its menu and, while there is one, the update badge.
// While a terminal state applies the column is locked: facts and pages go away and the
// switch is dimmed, so only the connection block and the account row stay.
//
//   DashboardSidebar sidebar(deps, selection);
//   sidebar.Appear();                 // shown: exit networks refreshed once, minutes ticked
//   ui::Node column = sidebar.Render();

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/auth/auth_config.h"
#include "app/env.h"
#include "app/models/dashboard_tab.h"
#include "app/models/time_point.h"
#include "app/observe.h"
#include "app/task.h"
#include "ui/node.h"

namespace corvane::app::state {
class AppState;
}  // namespace corvane::app::state

namespace corvane::app::menubar {
class AvatarPictures;
}  // namespace corvane::app::menubar

namespace corvane::app::dashboard {

using models::DashboardTab;

inline constexpr double kSidebarWidth = 224;

struct SidebarDeps {
  const Env* env = nullptr;  // executor, clocks, clipboard, browser
  std::shared_ptr<state::AppState> state;
  menubar::AvatarPictures* pictures = nullptr;  // none: the initials only
  const auth::AuthConfig* auth_config = nullptr;
  std::function<void()> open_settings;
};

class DashboardSidebar {
 public:
  DashboardSidebar(SidebarDeps deps, Binding<DashboardTab> selection);
  ~DashboardSidebar();
  DashboardSidebar(const DashboardSidebar&) = delete;
  DashboardSidebar& operator=(const DashboardSidebar&) = delete;

  ui::Node Render();
  // The column is on screen: the exit networks are refreshed once, and the attention count
  // of the Resources row is evaluated again at each minute's start. Disappear stops both.
  void Appear();
  void Disappear();
  // A terminal state applies (tracked read).
  bool Locked() const;

  // The address copied last; "Copied" shows in its place for 1.5 s.
  Tracked<std::optional<std::string>> copied;
  // The start of the current wall-clock minute.
  Tracked<TimePoint> minute;

 private:
  ui::Node Connection();
  ui::Node Facts();
  ui::Node Fact(std::string label, ui::Node value);
  ui::Node ExitValue();
  ui::Node Navigation();
  ui::Node NavigationRow(DashboardTab tab);
  ui::Node AccountRow();
  TimePoint MinuteNow() const;
  std::function<void()> Guard(std::function<void(DashboardSidebar&)> action);

  SidebarDeps deps_;
  Binding<DashboardTab> selection_;
  MainTask refresh_task_;
  MainTask minute_task_;
  std::shared_ptr<DashboardSidebar*> alive_;
};

}  // namespace corvane::app::dashboard

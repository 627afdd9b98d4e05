#pragma once
// The headless commands of the dashboard window:
//
//   dashboard                         the root view as JSON: {"open", "key", "layout",
//                                     "selection", "searchText", "searchAvailable", "locked",
//                                     "sheet", "activationPolicy"}
//   dashboard open [TAB]              what the menus, the panel and a second start do
//   dashboard close                   its close button (hidden, kept)
//   dashboard navigate TAB [SEARCH]   a page's navigation request, sent by the state
//   dashboard navigate-unaddressed TAB  the same request with no sender, which no dashboard
//                                     obeys
//   clipboard                         the clipboard's text
//   window NAME [COMMAND]             a command of the headless renderer (dump, press ID, ...)
//                                     to another window made before (SettingsWindow, ...);
//                                     "window NAME" alone dumps it
//
// press, type, key and dump reach the dashboard's content (the sidebar's ids start with
// "sidebar.", its menus' items with "account." and "exit.").

#include <functional>
#include <string>

#include "app/dashboard/dashboard_view.h"
#include "app/notifications.h"
#include "app/shell/windows.h"
#include "ui/platform.h"

namespace corvane::cmd {

struct DashboardParts {
  app::shell::AppWindows* windows = nullptr;
  app::dashboard::DashboardView* view = nullptr;
  app::NotificationBus* bus = nullptr;
  const void* state = nullptr;  // the sender the dashboard obeys
  ui::Clipboard* clipboard = nullptr;
  ui::HeadlessWindowService* service = nullptr;
};

// True when line was one of them; answer prints its answer.
bool DashboardCommand(const std::string& line, const DashboardParts& parts,
                      const std::function<void(std::string)>& answer);

}  // namespace corvane::cmd

#pragma once
// What the dashboard's root view hosts: a page per tab (made when its tab is chosen, dropped
// when another is, so its own state starts afresh), the onboarding and welcome screens that
// fill the window instead of the sidebar layout. StandInPages gives the plain versions of the
// tabs' pages until the real ones take their place, with the real welcome and onboarding
// screens.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>

#include "app/env.h"
#include "app/models/dashboard_tab.h"
#include "app/models/states.h"
#include "app/models/terminal.h"
#include "app/observe.h"
#include "app/views/kit.h"
#include "ui/node.h"

namespace corvane::app::state {
class AppState;
}  // namespace corvane::app::state

namespace corvane::app {
class MainLoop;
}  // namespace corvane::app

namespace corvane::app::auth {
class AuthConfig;
}  // namespace corvane::app::auth

namespace corvane::app::dashboard {

using models::DashboardTab;

// What a page is made with: the search text it shares with every other page (emptied when
// the tab changes), and the search field's focus state.
struct DashboardPageContext {
  const Env* env = nullptr;
  std::shared_ptr<state::AppState> state;
  Binding<std::string> search_text;
  views::InlineSearchFieldState* search_state = nullptr;
  // The admin console's address ("Add a Device"); none: no such action.
  const auth::AuthConfig* auth_config = nullptr;
};

class DashboardPage {
 public:
  virtual ~DashboardPage() = default;
  virtual ui::Node Render() = 0;
  // A sheet of the page's own is shown (tracked).
  virtual bool HasSheet() const { return false; }
};

// What the onboarding is made with.
struct OnboardingContext {
  const Env* env = nullptr;
  std::shared_ptr<state::AppState> state;
  // Asks the desktop whether notices may be shown: true when they may; none: they may.
  std::function<boost::asio::awaitable<bool>()> request_notification_permission;
  // The name the sign-in page says this computer joins as; empty: the host's own name.
  std::string host_name;
};

// The onboarding, made when it opens and dropped when it closes; the state a page keeps
// starts afresh each time the page is shown.
class OnboardingScreen {
 public:
  virtual ~OnboardingScreen() = default;
  virtual ui::Node Render(models::OnboardingPage page) = 0;
};

struct DashboardPages {
  std::function<std::unique_ptr<DashboardPage>(DashboardTab, const DashboardPageContext&)> page;
  std::function<std::unique_ptr<OnboardingScreen>(const OnboardingContext&)> onboarding;
  std::function<ui::Node(const models::TerminalState&, state::AppState&)> welcome;
};

DashboardPages StandInPages();
// The pages that exist (Home, Devices, Activity), the stand-ins for the rest. loop: where
// Activity's socket scans come back; none: Activity names applications from the tunnel
// host's flow records only.
DashboardPages AppPages(MainLoop* loop = nullptr);

// The colour of the small dot beside a status title: attention while connecting, ok when
// connected, idle otherwise.
inline ui::DashboardPalette StatusDotColor(const models::ConnectionState& c) {
  if (c.IsConnecting()) return ui::DashboardPalette::kAttention;
  if (c.IsConnected()) return ui::DashboardPalette::kOk;
  return ui::DashboardPalette::kIdle;
}

}  // namespace corvane::app::dashboard

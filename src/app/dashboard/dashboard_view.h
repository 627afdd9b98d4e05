#pragma once
// The root of the dashboard window. From the state it picks one of four layouts: the
// onboarding screens; the welcome screen (signed out); or, signed in, the sidebar beside
// either the terminal-state page or the page of the selected tab. It owns the selected tab
// and the one search text the pages share (emptied whenever the tab changes, when the
// signed-in member changes, and with the Resources page when that goes away), obeys the
// navigation requests its state is named in, presents the feedback sheet, and says whether
// the page shown offers search.
//
//   DashboardView view(deps, StandInPages());
//   windows content: [&] { return view.Render(); }
//   bus.Post(models::kDashboardNavigate, state.get(), {{"tab", "devices"}, {"search", "box"}});

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/dashboard/feedback_sheet.h"
#include "app/dashboard/pages.h"
#include "app/dashboard/sidebar.h"
#include "app/notifications.h"
#include "app/observe.h"
#include "ui/node.h"

namespace corvane::app::dashboard {

struct DashboardDeps {
  const Env* env = nullptr;  // executor, clocks, notifications, clipboard, browser
  std::shared_ptr<state::AppState> state;
  menubar::AvatarPictures* pictures = nullptr;
  const auth::AuthConfig* auth_config = nullptr;
  std::function<void()> open_settings;
  // The onboarding's question whether notices may be shown (none: they may), and the name
  // its sign-in page says this computer joins as (empty: the host's own).
  std::function<boost::asio::awaitable<bool>()> request_notification_permission;
  std::string host_name;
};

class DashboardView {
 public:
  enum class Layout { kOnboarding, kWelcome, kSidebar };

  DashboardView(DashboardDeps deps, DashboardPages pages);
  ~DashboardView();
  DashboardView(const DashboardView&) = delete;
  DashboardView& operator=(const DashboardView&) = delete;

  ui::Node Render();

  // What the sidebar writes: another tab empties the search text first.
  void Select(DashboardTab tab);
  // The rest are tracked reads.
  Layout CurrentLayout() const;
  bool ShowsSidebar() const { return CurrentLayout() == Layout::kSidebar; }
  // The page shown has a search field: navigation enabled, no terminal state, a tab with
  // search.
  bool SearchAvailable() const;
  // The feedback sheet or a page's own (the ping sheet).
  bool HasSheet() const;
  // {"layout", "selection", "searchText", "searchAvailable", "locked", "sheet"} as one line.
  std::string DescribeJson() const;

  Tracked<DashboardTab> selection{DashboardTab::kHome};
  Tracked<std::string> search_text;

 private:
  void Navigate(const Notification& request);
  void WatchState();
  ui::Node Detail();
  ui::Node SidebarLayout();

  DashboardDeps deps_;
  DashboardPages pages_;
  views::InlineSearchFieldState search_state_;
  std::unique_ptr<DashboardSidebar> sidebar_;
  std::unique_ptr<DashboardPage> page_;
  std::unique_ptr<OnboardingScreen> onboarding_;
  std::optional<DashboardTab> page_tab_;
  std::unique_ptr<FeedbackSheet> feedback_;
  NotificationBus::Token navigation_;
  // The values the reactions compare with, and what they read.
  bool shows_resources_ = true;
  std::optional<std::string> subject_;
  Observation watch_;
  std::shared_ptr<DashboardView*> alive_;
};

std::string_view LayoutName(DashboardView::Layout layout);

}  // namespace corvane::app::dashboard

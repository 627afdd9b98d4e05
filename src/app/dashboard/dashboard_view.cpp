/*
 * Builds the root node of the dashboard window and keeps the selected tab, the search text and the
 * page in step with the application state. Render takes the layout from CurrentLayout, then goes
 * through SidebarLayout and Detail or hands over to the onboarding or welcome screen, dropping the
 * objects of the layouts not in use. Tab changes come from the sidebar through Select, from
 * notifications through Navigate, and from WatchState when the Resources page goes away.
 * WatchState first runs in the constructor and is posted again after each change of what it read.
 */
#include "app/dashboard/dashboard_view.h"

#include <boost/asio/post.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "app/dashboard/terminal_state_view.h"
#include "app/state/app_state.h"

namespace corvane::app::dashboard {

namespace {

using ui::DashboardPalette;

// None both when signed out and when there is no user record, so signing out also counts as a
// change of member.
std::optional<std::string> SignedInSubject(const models::AccountState& account) {
  if (!account.IsAuthenticated() || !account.user) return std::nullopt;
  return account.user->subject;
}

}  // namespace

std::string_view LayoutName(DashboardView::Layout layout) {
  switch (layout) {
    case DashboardView::Layout::kOnboarding:
      return "onboarding";
    case DashboardView::Layout::kWelcome:
      return "welcome";
    case DashboardView::Layout::kSidebar:
      return "sidebar";
  }
  // Reached only by a value outside the enumeration. The views returned all point at literals, so
  // they stay valid.
  return "welcome";
}

// env and state must not be null, as both are dereferenced here. search_state_ reads the member
// deps_, since the parameter has been moved from, so deps_ must stay declared before it.
DashboardView::DashboardView(DashboardDeps deps, DashboardPages pages)
    : deps_(std::move(deps)),
      pages_(std::move(pages)),
      search_state_(*deps_.env->notifications),
      alive_(std::make_shared<DashboardView*>(this)) {
  // Only requests that name this view's state as their sender.
  navigation_ =
      deps_.env->notifications->Observe(models::kDashboardNavigate, deps_.state.get(),
                                        [this](const Notification& request) { Navigate(request); });
  // The remembered values are filled before the first pass of WatchState. Otherwise a member
  // already signed in would differ from the empty subject_ and count as a change.
  shows_resources_ = deps_.state->resources_endpoint_available.Peek();
  subject_ = SignedInSubject(deps_.state->account.Peek());
  WatchState();
}

DashboardView::~DashboardView() {
  // Ends the observation; a pass that is already posted is stopped by its expired weak handle
  // instead.
  watch_.Cancel();
}

void DashboardView::Select(DashboardTab tab) {
  // Choosing the tab already shown keeps the search text.
  if (tab != selection.Peek()) search_text.Set("");
  selection.Set(tab);
}

// A request that fails one of the tests is dropped whole, its search text included. With tab
// "devices" and search "box" sent while Home is shown, the old text is cleared, "box" is set and
// Devices is selected.
void DashboardView::Navigate(const Notification& request) {
  auto& s = *deps_.state;
  if (!s.DashboardNavigationEnabled()) return;
  auto it = request.info.find("tab");
  if (it == request.info.end()) return;
  const auto tab = models::DashboardTabFromName(it->second);
  if (!tab) return;
  if (*tab == DashboardTab::kResources && !s.resources_endpoint_available.Peek()) return;
  if (*tab != selection.Peek()) search_text.Set("");
  // Done after the clearing, or the request's own text would be lost. A request without a search
  // for the tab already shown leaves the text as it is.
  if (auto search = request.info.find("search"); search != request.info.end()) {
    search_text.Set(search->second);
  }
  selection.Set(*tab);
}

// The reactions to the state: the Resources page going away while shown sends the view
// Home, and another signed-in member empties the search text. They run on the turn after the
// change, like a render.
void DashboardView::WatchState() {
  auto& s = *deps_.state;
  Track(
      [&] {
        const bool resources = s.resources_endpoint_available.Get();
        const auto subject = SignedInSubject(s.account.Get());
        // Acts only on the change from available to unavailable. The selection is read with Peek,
        // so that switching tabs does not by itself set off another pass.
        if (shows_resources_ && !resources && selection.Peek() == DashboardTab::kResources) {
          selection.Set(DashboardTab::kHome);
          search_text.Set("");
        }
        if (subject != subject_) search_text.Set("");
        // Stored after both comparisons, as the values the next pass compares with.
        shows_resources_ = resources;
        subject_ = subject;
        return 0;
      },
      [weak = std::weak_ptr<DashboardView*>(alive_), ex = deps_.env->executor] {
        // Calling WatchState again both reacts to the new values and registers the reads for the
        // following change.
        boost::asio::post(ex, [weak] {
          if (auto self = weak.lock()) (*self)->WatchState();
        });
      },
      watch_);
}

DashboardView::Layout DashboardView::CurrentLayout() const {
  auto& s = *deps_.state;
  // Tested before the account, so onboarding stays up even for a member who is already signed in.
  if (s.onboarding_page.Get()) return Layout::kOnboarding;
  if (s.account.Get().IsAuthenticated()) return Layout::kSidebar;
  return Layout::kWelcome;
}

bool DashboardView::SearchAvailable() const {
  auto& s = *deps_.state;
  return s.DashboardNavigationEnabled() && !s.GetTerminalState() &&
         models::DashboardTabHasSearch(selection.Get());
}

bool DashboardView::HasSheet() const {
  // page_ is null outside the sidebar layout, because Render drops it there; only the feedback
  // sheet can count then.
  return deps_.state->shows_feedback.Get() || (page_ && page_->HasSheet());
}

ui::Node DashboardView::Detail() {
  auto& s = *deps_.state;
  // Returns before page_ is touched, so a page already made keeps its view state and comes back as
  // it was when the terminal state ends.
  if (const auto terminal = s.GetTerminalState()) return TerminalStateView(*terminal, s);
  const DashboardTab tab = selection.Get();
  if (!page_ || page_tab_ != tab) {
    // Another tab: its page starts afresh.
    DashboardPageContext context;
    // The context lends the page this view's search_text and search_state_, so the page must not
    // outlive the view.
    context.env = deps_.env;
    context.state = deps_.state;
    context.search_text = Binding<std::string>::Of(search_text);
    context.search_state = &search_state_;
    context.auth_config = deps_.auth_config;
    // The new page is made before the assignment destroys the old one, so for a moment both exist.
    page_ = pages_.page(tab, context);
    page_tab_ = tab;
  }
  return page_->Render();
}

ui::Node DashboardView::SidebarLayout() {
  if (!sidebar_) {
    std::weak_ptr<DashboardView*> weak = alive_;
    // Writes go through Select, not straight to selection, so that a click in the sidebar also
    // clears the search text.
    Binding<DashboardTab> binding{[this] { return selection.Get(); },
                                  [weak](DashboardTab tab) {
                                    if (auto self = weak.lock()) (*self)->Select(tab);
                                  }};
    sidebar_ = std::make_unique<DashboardSidebar>(
        SidebarDeps{deps_.env, deps_.state, deps_.pictures, deps_.auth_config, deps_.open_settings},
        std::move(binding));
    // Called once for each sidebar made, not at each render.
    sidebar_->Appear();
  }
  return ui::HStack({sidebar_->Render(), ui::VStack({Detail()})
                                             .Id("detail")
                                             .Spacing(0)
                                             .MaxWidth(ui::kInfinity)
                                             .MaxHeight(ui::kInfinity)})
      .Spacing(0)
      .MaxWidth(ui::kInfinity)
      .MaxHeight(ui::kInfinity);
}

ui::Node DashboardView::Render() {
  auto& s = *deps_.state;
  const Layout layout = CurrentLayout();
  ui::Node content;
  if (layout == Layout::kSidebar) {
    onboarding_.reset();
    content = SidebarLayout();
  } else {
    // The sidebar's view state goes with it; the page waits for the next sign-in.
    sidebar_.reset();
    page_.reset();
    page_tab_.reset();
    if (layout == Layout::kOnboarding) {
      if (!onboarding_) {
        onboarding_ = pages_.onboarding(
            {.env = deps_.env,
             .state = deps_.state,
             .request_notification_permission = deps_.request_notification_permission,
             .host_name = deps_.host_name});
      }
      // The page number is present here: CurrentLayout chose onboarding because this same value
      // was set.
      content = onboarding_->Render(*s.onboarding_page.Get());
    } else {
      onboarding_.reset();
      const auto terminal = s.GetTerminalState();
      // With no terminal state to show, the welcome screen is given the signed-out one.
      content = pages_.welcome(
          terminal ? *terminal : models::TerminalState::Of(models::TerminalState::Kind::kSignedOut),
          s);
    }
  }
  // The welcome and onboarding screens' Return and Escape reach them with nothing focused.
  auto keys = layout == Layout::kSidebar ? nullptr : content.on_key;
  // The key handler is copied out before this move, which would leave content without it.
  std::vector<ui::Node> root;
  root.push_back(std::move(content));
  if (s.shows_feedback.Get()) {
    // Each presentation starts afresh; closing it (Cancel, Escape, a sent report) clears the
    // flag, and the sheet goes at the next render.
    if (!feedback_) {
      // The closing action holds the state, not this view, and only clears the flag. The sheet is
      // therefore not destroyed inside its own handler but by the reset below.
      feedback_ = std::make_unique<FeedbackSheet>(
          *deps_.env, deps_.state, [state = deps_.state] { state->shows_feedback.Set(false); });
    }
    root.push_back(feedback_->Render());
  } else {
    feedback_.reset();
  }
  return ui::VStack(std::move(root))
      .OnKey(std::move(keys))
      .Id("dashboard")
      .Spacing(0)
      .MaxWidth(ui::kInfinity)
      .MaxHeight(ui::kInfinity)
      .Background(layout == Layout::kSidebar ? DashboardPalette::kPage
                                             : DashboardPalette::kWindowBackground);
}

std::string DashboardView::DescribeJson() const {
  boost::json::object o;
  o["layout"] = std::string(LayoutName(CurrentLayout()));
  o["selection"] = std::string(models::DashboardTabName(selection.Peek()));
  o["searchText"] = search_text.Peek();
  o["searchAvailable"] = SearchAvailable();
  // A terminal state counts as locked only beside the sidebar; on the welcome screen the same
  // state gives false.
  o["locked"] = ShowsSidebar() && deps_.state->GetTerminalState().has_value();
  o["sheet"] = HasSheet();
  return boost::json::serialize(o);
}

}  // namespace corvane::app::dashboard

/*
 * Makes the application's windows on demand, fills each from a content function and keeps their
 * menu bars in step with what those were built from. Opening goes through Show, which has Make
 * find or create the host, shows the window and then updates the revision and the activation
 * policy. The hosts_ map is the record the other methods work from, and its entries are not
 * removed, so a reference to a host stays valid. PrepareForTermination sets a flag after which
 * windows are no longer opened through Show and menus no longer built.
 */
#include "app/shell/windows.h"

#include <boost/asio/post.hpp>

namespace corvane::app::shell {
namespace {

const ui::WindowOptions kDashboardOptions{.name = kDashboardWindow,
                                          .title = "Corvane",
                                          .width = 810,
                                          .height = 520,
                                          .min_width = 760,
                                          .min_height = 480};
const ui::WindowOptions kSettingsOptions{.name = kSettingsWindow,
                                         .title = "Corvane Settings",
                                         .identifier = kSettingsWindowIdentifier,
                                         .width = 540,
                                         .height = 620,
                                         .resizable = false,
                                         .minimizable = false};
const ui::WindowOptions kAboutOptions{.name = kAboutWindow,
                                      .title = "About Corvane",
                                      .width = 360,
                                      .height = 260,
                                      .resizable = false,
                                      .minimizable = false};

}  // namespace

// The callbacks capture this directly, so the window service and the appearance source must
// outlive this object; the destructor takes the callbacks back.
AppWindows::AppWindows(boost::asio::any_io_executor ex, ui::WindowService& service,
                       AppearanceSource* appearance, NotificationBus* notifications, Logger log,
                       Content content)
    : ex_(ex),
      service_(service),
      appearance_(appearance),
      notifications_(notifications),
      log_(std::move(log)),
      content_(std::move(content)),
      alive_(std::make_shared<AppWindows*>(this)) {
  service_.SetOnHidden([this](std::string_view name) {
    if (name == kDashboardWindow) log_.Debug("dashboard.window.changed", {{"state", "hidden"}});
    UpdateActivationPolicy();
    if (on_hidden_) on_hidden_(name);
  });
  service_.SetOnActivated([this](std::string_view name) {
    if (terminating_) return;
    if (content_.app_activated) content_.app_activated();
    if (name == kSettingsWindow && content_.settings_activated) content_.settings_activated();
  });
  if (appearance_) {
    appearance_->SetOnChange([this](const ui::Appearance& a) {
      // Hidden windows get the new appearance too, and all of them have it before the outside
      // callback runs.
      for (auto& [name, host] : hosts_) host.renderer->SetAppearance(a);
      if (on_appearance_) on_appearance_(a);
    });
  }
}

AppWindows::~AppWindows() {
  service_.SetOnHidden(nullptr);
  service_.SetOnActivated(nullptr);
  if (appearance_) appearance_->SetOnChange(nullptr);
}

// An existing host is returned as it is, and the options and content passed along are ignored.
// Only the first call for a name decides how its window is made.
AppWindows::Host& AppWindows::Make(const ui::WindowOptions& options,
                                   std::function<ui::Node()> content) {
  if (auto it = hosts_.find(options.name); it != hosts_.end()) return it->second;
  Host& host = hosts_[options.name];
  host.renderer = &service_.Window(options);
  // Set before the first render, so that the first content is already drawn in the current
  // appearance.
  if (appearance_) host.renderer->SetAppearance(appearance_->Current());
  if (!content) content = [] { return ui::VStack({}); };
  host.view = std::make_unique<ViewHost>(ex_, *host.renderer, std::move(content));
  // Rendered here and not on a later turn, so the window has its content by the time Show puts it
  // on screen.
  host.view->RenderNow();
  if (options.name == kDashboardWindow) {
    log_.Info("dashboard.window.changed", {{"state", "created"}});
  }
  // Builds the bars of all hosts again, since the new window has none yet.
  ApplyMenuBar();
  return host;
}

void AppWindows::Show(const ui::WindowOptions& options, std::function<ui::Node()> content) {
  if (terminating_) return;
  Make(options, std::move(content));
  service_.Show(options.name);
  UpdateActivationPolicy();
}

ui::WindowOptions AppWindows::DashboardOptions() const {
  ui::WindowOptions options = kDashboardOptions;
  if (content_.onboarding_showing) {
    // The two options are decided at different times: restoring now, as the options are built, and
    // saving whenever the service asks. A window made during onboarding is not restored, yet
    // starts saving its frame once onboarding has ended.
    options.restores_frame = !content_.onboarding_showing();
    // While onboarding shows the window stays where it was centred for it, and what the
    // member had arranged before is kept for the dashboard that follows.
    options.saves_frame = [showing = content_.onboarding_showing] { return !showing(); };
  }
  return options;
}

void AppWindows::OpenDashboard(std::optional<DashboardTab> page) {
  Show(DashboardOptions(), content_.dashboard);
  if (!page) return;
  tab.Set(*page);
  if (notifications_) {
    notifications_->Post(kDashboardNavigate, content_.navigation_object,
                         {{"tab", std::string(DashboardTabName(*page))}});
  }
}

void AppWindows::OpenSettings() {
  Show(kSettingsOptions, content_.settings);
  // Show returns without a sign when terminating, so the flag is tested again before the hook
  // runs.
  if (!terminating_ && content_.settings_shown) content_.settings_shown();
}

void AppWindows::OpenAbout() {
  Show(kAboutOptions, content_.about);
}

bool AppWindows::DashboardSearchAvailable() const {
  return content_.dashboard_search_available && content_.dashboard_search_available();
}

bool AppWindows::DashboardHasSheet() const {
  return content_.dashboard_has_sheet && content_.dashboard_has_sheet();
}

std::optional<std::string> AppWindows::KeyWindow() const {
  for (const auto& [name, host] : hosts_) {
    if (service_.IsKey(name)) return name;
  }
  return std::nullopt;
}

void AppWindows::Close(std::string_view name) {
  // A window that is already hidden is left alone, so its hiding is not reported a second time.
  if (!service_.IsVisible(name)) return;
  // As its close button would: hidden, and reported as the user's doing.
  const std::string window(name);
  service_.Hide(window);
  if (window == kDashboardWindow) log_.Debug("dashboard.window.changed", {{"state", "hidden"}});
  UpdateActivationPolicy();
  if (on_hidden_) on_hidden_(window);
}

ui::Renderer& AppWindows::DashboardRenderer() {
  return *Make(DashboardOptions(), content_.dashboard).renderer;
}

// Does pending work at once instead of waiting for the executor. The menu task already posted
// later finds menu_scheduled_ cleared and does nothing.
void AppWindows::RenderScheduled() {
  for (auto& [name, host] : hosts_) {
    if (host.view->Scheduled()) host.view->RenderNow();
  }
  if (menu_scheduled_) ApplyMenuBar();
}

void AppWindows::SetMenuBar(
    std::function<std::vector<ui::MenuItem>(std::string_view window)> build) {
  build_menu_ = std::move(build);
  ApplyMenuBar();
}

void AppWindows::ApplyMenuBar() {
  // Clearing the flag and dropping the old observation first makes this call replace any rebuild
  // still pending.
  menu_scheduled_ = false;
  menu_observation_.Cancel();
  if (!build_menu_ || terminating_) return;
  // Built again on the next turn after anything it read changes.
  Track(
      [this] {
        // All windows are built inside one tracked run, so a change to something read for one
        // window rebuilds the bars of all.
        for (auto& [name, host] : hosts_) host.renderer->SetMenuBar(build_menu_(name));
        return 0;
      },
      [this] { ScheduleMenuBar(); }, menu_observation_);
}

// Several changes before the next turn cause one rebuild: the first sets the flag and posts, the
// others return early.
void AppWindows::ScheduleMenuBar() {
  if (menu_scheduled_) return;
  menu_scheduled_ = true;
  // The class is not owned by a shared pointer, so alive_ stands in for its lifetime: it goes away
  // with the object, and the posted task then finds its weak pointer empty.
  boost::asio::post(ex_, [weak = std::weak_ptr<AppWindows*>(alive_)] {
    auto self = weak.lock();
    if (self && (*self)->menu_scheduled_) (*self)->ApplyMenuBar();
  });
}

void AppWindows::UpdateActivationPolicy() {
  revision_.Set(revision_.Peek() + 1);
  // The about window does not count: with only that one shown the policy is "accessory".
  const bool regular = service_.IsVisible(kDashboardWindow) || service_.IsVisible(kSettingsWindow);
  activation_policy_ = regular ? "regular" : "accessory";
}

void AppWindows::PrepareForTermination() {
  // Set before anything is torn down, so that nothing below can start another menu build.
  terminating_ = true;
  menu_observation_.Cancel();
  for (auto& [name, host] : hosts_) {
    // The view goes before the empty tree is rendered, so it cannot draw its content over it
    // again.
    host.view.reset();
    host.renderer->SetMenuBar({});
    host.renderer->Render(ui::VStack({}));
    service_.Hide(name);
    if (name == kDashboardWindow) {
      log_.Info("dashboard.window.changed", {{"state", "terminating"}});
    }
  }
  UpdateActivationPolicy();
}

}  // namespace corvane::app::shell

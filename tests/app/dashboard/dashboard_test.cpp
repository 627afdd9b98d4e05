// The dashboard's root view, sidebar and terminal-state page on the headless renderer, over the
// state on stand-in services: which layout shows, how tabs, navigation requests and the shared
// search text behave, what the sidebar shows and locks, and the required update's actions.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "app/dashboard/dashboard_view.h"
#include "app/dashboard/terminal_state_view.h"
#include "app/env.h"
#include "app/fakes/env.h"
#include "app/fakes/state.h"
#include "app/shell/windows.h"
#include "app/state/app_state.h"
#include "app/view_host.h"
#include "ui/headless.h"

namespace corvane::app::dashboard {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using models::DashboardTab;
using state::AppState;

TEST(DashboardTabTest, RawTextsTitlesSymbolsAndSearch) {
  struct Case {
    DashboardTab tab;
    const char *name, *title, *symbol;
    bool search;
  };
  const Case cases[] = {
      {DashboardTab::kHome, "home", "Home", "house", false},
      {DashboardTab::kResources, "resources", "Resources", "rectangle.stack", true},
      {DashboardTab::kDevices, "devices", "Devices", "server.rack", true},
      {DashboardTab::kActivity, "activity", "Activity",
       "point.3.filled.connected.trianglepath.dotted", true},
  };
  ASSERT_EQ(models::kAllDashboardTabs.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(models::kAllDashboardTabs[i], c.tab) << "the order of the rows";
    EXPECT_EQ(models::DashboardTabName(c.tab), c.name);
    EXPECT_EQ(models::DashboardTabTitle(c.tab), c.title);
    EXPECT_EQ(models::DashboardTabSymbol(c.tab), c.symbol);
    EXPECT_EQ(models::DashboardTabHasSearch(c.tab), c.search);
    EXPECT_EQ(models::DashboardTabFromName(c.name), c.tab);
  }
  for (const char* other : {"Home", " home", "home ", "", "2", "settings"}) {
    EXPECT_FALSE(models::DashboardTabFromName(other).has_value()) << other;
  }
}

class DashboardTest : public ::testing::Test {
 protected:
  DashboardTest() {
    AppState::Options o;
    o.executor = io_.get_executor();
    o.clocks = fake_.env().clocks;
    o.defaults = &fake_.preferences;
    o.services = state::FakeServices(calls_);
    o.inert = true;
    o.wall_clock = [this] { return wall_; };
    state_ = AppState::Create(std::move(o));
    state_->onboarding_page.Set(std::nullopt);
    view_ = std::make_unique<DashboardView>(
        DashboardDeps{.env = &fake_.env(),
                      .state = state_,
                      .auth_config = &config_,
                      .open_settings = [this] { ++settings_opened_; }},
        StandInPages());
    host_ = std::make_unique<ViewHost>(io_.get_executor(), renderer_,
                                       [this] { return view_->Render(); });
    host_->RenderNow();
  }
  void SignIn(std::string subject = "a") {
    models::UserInfo u;
    u.subject = subject;
    u.email = subject + "@acme.test";
    u.name = "Ann Bee";
    state_->account.Set(models::AccountState::SignedIn(u));
    state_->daemon.Set(state::DaemonState::kRunning);
    state_->daemon_reachable_for_display.Set(true);
    Render();
  }
  void Render() {
    RunUntilIdle(io_);
    if (host_->Scheduled()) host_->RenderNow();
  }
  void Navigate(std::map<std::string, std::string> info, const void* sender = nullptr) {
    fake_.notifications.Post(models::kDashboardNavigate, sender ? sender : state_.get(),
                             std::move(info));
    Render();
  }
  std::pair<DashboardTab, std::string> Shown() const {
    return {view_->selection.Peek(), view_->search_text.Peek()};
  }
  const ui::Node* Find(std::string_view id) const { return ui::Find(renderer_.tree(), id); }

  asio::io_context io_;
  FakeEnv fake_{io_};
  std::shared_ptr<state::CallLog> calls_ = std::make_shared<state::CallLog>();
  std::chrono::system_clock::time_point wall_{
      std::chrono::sys_days{std::chrono::year{2030} / 1 / 1} + 10h};
  std::shared_ptr<AppState> state_;
  auth::AuthConfig config_ = auth::AuthConfig::Built();
  ui::HeadlessRenderer renderer_;
  std::unique_ptr<DashboardView> view_;
  std::unique_ptr<ViewHost> host_;
  int settings_opened_ = 0;
};

TEST_F(DashboardTest, LayoutsByPrecedence) {
  // Signed out: the welcome screen on the window's background, navigation ignored.
  EXPECT_EQ(view_->CurrentLayout(), DashboardView::Layout::kWelcome);
  EXPECT_NE(Find("welcome"), nullptr);
  EXPECT_EQ(Find("dashboard")->decoration.fill, ui::Color(ui::DashboardPalette::kWindowBackground));
  Navigate({{"tab", "devices"}});
  EXPECT_EQ(Shown().first, DashboardTab::kHome);
  // Signed in: the sidebar beside Home on the page colour.
  SignIn();
  EXPECT_EQ(view_->CurrentLayout(), DashboardView::Layout::kSidebar);
  EXPECT_TRUE(renderer_.Problems().empty()) << renderer_.Problems().front();
  EXPECT_NE(Find("sidebar"), nullptr);
  EXPECT_NE(Find("page.home"), nullptr);
  EXPECT_EQ(Find("dashboard")->decoration.fill, ui::Color(ui::DashboardPalette::kPage));
  EXPECT_FALSE(view_->SearchAvailable());
  // Onboarding showing wins over the signed-in layout, and turns navigation off.
  state_->onboarding_page.Set(models::OnboardingPage::kPermissions);
  Render();
  EXPECT_EQ(view_->CurrentLayout(), DashboardView::Layout::kOnboarding);
  EXPECT_EQ(Find("sidebar"), nullptr);
  Navigate({{"tab", "devices"}});
  EXPECT_EQ(Shown().first, DashboardTab::kHome);
  state_->onboarding_page.Set(std::nullopt);
  // A required update while signed in: the sidebar stays, locked, beside the terminal page;
  // no search, though the tab has one.
  Navigate({{"tab", "devices"}});
  EXPECT_TRUE(view_->SearchAvailable());
  models::UpdatePackage package{"9.0.0", "https://downloads.example/c.deb", ""};
  state_->update_requirement.Set(models::UpdateRequirement{"9.0", "1.0.0", package});
  Render();
  EXPECT_FALSE(view_->SearchAvailable());
  EXPECT_NE(Find("terminal"), nullptr);
  EXPECT_EQ(Find("page.devices"), nullptr);
  EXPECT_EQ(Find("sidebar.facts"), nullptr);
  EXPECT_EQ(Find("sidebar.nav"), nullptr);
  EXPECT_NE(Find("sidebar.account"), nullptr);
  EXPECT_EQ(Find("sidebar.connect")->opacity, 0.35);
  EXPECT_FALSE(Find("sidebar.connect")->value);
  // Feedback chosen from the account menu still presents its sheet.
  ASSERT_TRUE(renderer_.Press("account.feedback").ok());
  Render();
  EXPECT_NE(Find("feedback"), nullptr);
  state_->shows_feedback.Set(false);
  // Its end shows the page again, the tab kept.
  state_->update_requirement.Set(std::nullopt);
  Render();
  EXPECT_NE(Find("page.devices"), nullptr);
  EXPECT_NE(Find("sidebar.nav.devices"), nullptr);
}

TEST_F(DashboardTest, NavigationRequestsAndTheSharedSearch) {
  SignIn();
  int other_state;
  struct Step {
    std::map<std::string, std::string> info;
    const void* sender;
    DashboardTab tab;
    std::string search;
  };
  const Step steps[] = {
      // A search text with the tab: both.
      {{{"tab", "devices"}, {"search", "box"}}, nullptr, DashboardTab::kDevices, "box"},
      // The same tab with another text replaces it.
      {{{"tab", "devices"}, {"search", "nas"}}, nullptr, DashboardTab::kDevices, "nas"},
      // Another state's request, a tab not named exactly, no tab: nothing.
      {{{"tab", "activity"}}, &other_state, DashboardTab::kDevices, "nas"},
      {{{"tab", "Activity"}}, nullptr, DashboardTab::kDevices, "nas"},
      {{{"search", "x"}}, nullptr, DashboardTab::kDevices, "nas"},
      // Another tab without a text empties it.
      {{{"tab", "activity"}}, nullptr, DashboardTab::kActivity, ""},
      {{{"tab", "resources"}, {"search", "wiki"}}, nullptr, DashboardTab::kResources, "wiki"},
  };
  for (const Step& s : steps) {
    Navigate(s.info, s.sender);
    EXPECT_EQ(Shown(), std::make_pair(s.tab, s.search)) << s.info.begin()->second;
  }
  EXPECT_EQ(Find("page.search")->text, "wiki");
  // The sidebar's rows: the same tab keeps the text, another empties it.
  ASSERT_TRUE(renderer_.Press("sidebar.nav.resources").ok());
  EXPECT_EQ(Shown(), std::make_pair(DashboardTab::kResources, std::string("wiki")));
  ASSERT_TRUE(renderer_.Press("sidebar.nav.devices").ok());
  Render();
  EXPECT_EQ(Shown(), std::make_pair(DashboardTab::kDevices, std::string()));
  EXPECT_TRUE(Find("sidebar.nav.devices")->selected);

  // The Resources page going away while shown: Home, search emptied; requests for it ignored
  // while it is away; it coming back changes nothing.
  Navigate({{"tab", "resources"}, {"search", "wiki"}});
  state_->SetResourcesEndpointAvailable(false);
  Render();
  EXPECT_EQ(Shown(), std::make_pair(DashboardTab::kHome, std::string()));
  EXPECT_EQ(Find("sidebar.nav.resources"), nullptr);
  Navigate({{"tab", "resources"}, {"search", "wiki"}});
  EXPECT_EQ(Shown(), std::make_pair(DashboardTab::kHome, std::string()));
  state_->SetResourcesEndpointAvailable(true);
  Render();
  EXPECT_EQ(Shown().first, DashboardTab::kHome);
  // Elsewhere when it goes: the tab stays.
  Navigate({{"tab", "devices"}, {"search", "box"}});
  state_->SetResourcesEndpointAvailable(false);
  Render();
  EXPECT_EQ(Shown(), std::make_pair(DashboardTab::kDevices, std::string("box")));

  // Another member signed in: the search empties, the tab stays.
  SignIn("b");
  EXPECT_EQ(Shown(), std::make_pair(DashboardTab::kDevices, std::string()));

  // A second state with its own dashboard on the same bus: each request moves only the
  // dashboard of the state that sent it.
  AppState::Options o;
  o.executor = io_.get_executor();
  o.clocks = fake_.env().clocks;
  o.defaults = &fake_.preferences;
  o.services = state::FakeServices(calls_);
  o.inert = true;
  auto second = AppState::Create(std::move(o));
  second->onboarding_page.Set(std::nullopt);
  models::UserInfo u;
  u.subject = "c";
  second->account.Set(models::AccountState::SignedIn(u));
  DashboardView other(DashboardDeps{.env = &fake_.env(), .state = second, .auth_config = &config_},
                      StandInPages());
  ui::HeadlessRenderer other_renderer;
  ViewHost other_host(io_.get_executor(), other_renderer, [&other] { return other.Render(); });
  other_host.RenderNow();
  Navigate({{"tab", "activity"}}, second.get());
  EXPECT_EQ(other.selection.Peek(), DashboardTab::kActivity);
  EXPECT_EQ(Shown(), std::make_pair(DashboardTab::kDevices, std::string()));
  Navigate({{"tab", "activity"}, {"search", "ssh"}});
  EXPECT_EQ(Shown(), std::make_pair(DashboardTab::kActivity, std::string("ssh")));
  EXPECT_EQ(other.selection.Peek(), DashboardTab::kActivity);
  EXPECT_EQ(other.search_text.Peek(), "");
}

TEST_F(DashboardTest, SidebarSwitchFactsAndAccount) {
  SignIn();
  models::DeviceNode self;
  self.node_id = "self";
  self.hostname = "laptop";
  self.ip_address = "100.64.0.7";
  self.is_online = true;
  self.is_local_device = true;
  state_->device_nodes.Set({self});
  state_->connection.Set(models::ConnectionState::Connecting(models::ConnectMode::kP2p));
  Render();
  // Connecting: on, and not to be flipped.
  const ui::Node* toggle = Find("sidebar.connect");
  EXPECT_TRUE(toggle->value);
  EXPECT_FALSE(toggle->enabled);
  EXPECT_EQ(toggle->tooltip, "Already connecting\u2026");
  EXPECT_EQ(Find("sidebar.statusTitle")->text, state_->GetStatusSummary().title);

  // Copying: "Copied" in place of the address; a second copy does not prolong it.
  EXPECT_EQ(Find("sidebar.address")->text, "100.64.0.7");
  ASSERT_TRUE(renderer_.Press("sidebar.copyAddress").ok());
  Render();
  EXPECT_EQ(fake_.clipboard.Text(), "100.64.0.7");
  EXPECT_EQ(Find("sidebar.address")->text, "Copied");
  fake_.boot.Advance(1s);
  ASSERT_TRUE(renderer_.Press("sidebar.copyAddress").ok());
  fake_.boot.Advance(500ms);
  Render();
  EXPECT_EQ(Find("sidebar.address")->text, "100.64.0.7");

  // The Resources row counts a pending re-authentication.
  EXPECT_EQ(Find("sidebar.resourcesAttention"), nullptr);
  state_->resource_authentication_challenge.Set(
      daemon::ResourceAuthenticationChallenge{"r1", "wiki", "mfa_required"});
  Render();
  EXPECT_EQ(Find("sidebar.resourcesAttention")->text, "1");
  EXPECT_EQ(Find("sidebar.resourcesAttention")->a11y_label, "1 need attention");

  // The account row: the full menu; feedback presents the sheet, settings opens its window.
  const ui::Node* account = Find("sidebar.account");
  ASSERT_NE(account, nullptr);
  EXPECT_EQ(account->a11y_label, "Ann Bee, account menu");
  EXPECT_NE(ui::FindItem(account->items, "account.help"), nullptr);
  EXPECT_EQ(Find("sidebar.update"), nullptr);
  ASSERT_TRUE(renderer_.Press("account.feedback").ok());
  Render();
  EXPECT_TRUE(view_->HasSheet());
  EXPECT_NE(Find("feedback"), nullptr);
  ASSERT_TRUE(renderer_.Press("feedback.cancel").ok());
  ASSERT_TRUE(renderer_.Press("account.settings").ok());
  Render();
  EXPECT_FALSE(view_->HasSheet());
  EXPECT_EQ(settings_opened_, 1);
  // An update available: the badge inside the row.
  models::SoftwareUpdateState update;
  update.kind = models::SoftwareUpdateState::Kind::kAvailable;
  update.package.version = "2.4.0";
  state_->software_update.Set(update);
  Render();
  ASSERT_NE(Find("sidebar.update"), nullptr);
  EXPECT_NE(ui::PathTo(*Find("sidebar.account"), "sidebar.update").size(), 0u);
}

TEST_F(DashboardTest, TheRequiredUpdatesActions) {
  SignIn();
  models::UpdatePackage package{"9.0.0", "https://downloads.example/c.deb", ""};
  state_->update_requirement.Set(models::UpdateRequirement{"9.0", "1.0.0", package});
  const auto terminal = *state_->GetTerminalState();
  using Kind = models::UpdateDownloadState::Kind;
  struct Case {
    const char* what;
    models::UpdateDownloadState download;
    std::optional<std::optional<double>> bar;  // none: no bar; then its value
    bool verifying;
    bool button;
  };
  auto with = [&](Kind kind, std::int64_t received = 0, std::int64_t total = 0) {
    models::UpdateDownloadState d;
    d.kind = kind;
    d.package = package;
    d.received = received;
    d.total = total;
    return d;
  };
  const Case cases[] = {
      {"idle", {}, std::nullopt, false, true},
      {"unknown total", with(Kind::kDownloading, 10, 0), std::optional<double>(), false, true},
      {"half", with(Kind::kDownloading, 30, 60), 0.5, false, true},
      {"more than announced", with(Kind::kDownloading, 90, 60), 1.0, false, true},
      {"verifying", with(Kind::kVerifying), std::nullopt, true, false},
  };
  for (const Case& c : cases) {
    state_->update_download.Set(c.download);
    Render();
    SCOPED_TRACE(c.what);
    ASSERT_NE(Find("terminal"), nullptr);
    EXPECT_EQ(Find("terminal.title")->text, terminal.Title());
    const ui::Node* bar = Find("terminal.progress");
    EXPECT_EQ(bar != nullptr, c.bar.has_value());
    if (bar && c.bar) EXPECT_EQ(bar->progress, *c.bar);
    EXPECT_EQ(Find("terminal.verifying") != nullptr, c.verifying);
    const ui::Node* button = Find("terminal.update");
    EXPECT_EQ(button != nullptr, c.button);
    EXPECT_EQ(TerminalUpdateButtonTitle(terminal, c.download).has_value(), c.button);
  }
  EXPECT_EQ(*TerminalUpdateButtonTitle(terminal, {}), "Download Update");
  // A failed verification: its status in red, the footer, the retry.
  auto failed = with(Kind::kFailed);
  failed.failure = models::UpdateDownloadFailure::kVerification;
  state_->update_download.Set(failed);
  Render();
  ASSERT_NE(Find("terminal.downloadStatus"), nullptr);
  EXPECT_EQ(Find("terminal.downloadStatus")->foreground, ui::Color(ui::DashboardPalette::kRed));
  EXPECT_NE(Find("terminal.downloadFooter"), nullptr);
  EXPECT_EQ(Find("terminal.update") != nullptr, failed.ButtonTitle().has_value());
  // Other terminal states have no button, and a blocked device's symbol is red.
  const auto blocked = models::TerminalState::Of(models::TerminalState::Kind::kBlocked);
  EXPECT_FALSE(TerminalUpdateButtonTitle(blocked, {}).has_value());
  ui::Node page = TerminalStateView(blocked, *state_);
  EXPECT_EQ(page.children.front().foreground, ui::Color(ui::DashboardPalette::kRed));
  EXPECT_EQ(ui::Find(page, "terminal.update"), nullptr);
  EXPECT_NE(ui::Find(page, "terminal.contact"), nullptr);
}

TEST_F(DashboardTest, TheWindowMadeDuringOnboardingDoesNotRestoreItsFrame) {
  for (bool onboarding : {true, false}) {
    ui::HeadlessWindowService service;
    shell::AppWindows windows(io_.get_executor(), service, nullptr, &fake_.notifications, Logger(),
                              {.dashboard = [this] { return view_->Render(); },
                               .navigation_object = state_.get(),
                               .onboarding_showing = [onboarding] { return onboarding; }});
    windows.OpenDashboard(DashboardTab::kHome);
    const ui::WindowOptions* options = service.Options(shell::kDashboardWindow);
    ASSERT_NE(options, nullptr);
    EXPECT_EQ(options->restores_frame, !onboarding);
    EXPECT_EQ((std::pair{options->width, options->height}), (std::pair{810, 520}));
    EXPECT_EQ((std::pair{options->min_width, options->min_height}), (std::pair{760, 480}));
  }
}

}  // namespace
}  // namespace corvane::app::dashboard

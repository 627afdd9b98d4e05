// The welcome screen and the first-run onboarding on the headless renderer, over the state on
// stand-in services: what each terminal state offers, the chooser, and the five pages with
// their buttons, switches, keys and the Back button.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "app/dashboard/dashboard_view.h"
#include "app/dashboard/welcome_view.h"
#include "app/env.h"
#include "app/fakes/env.h"
#include "app/fakes/state.h"
#include "app/notify/targets.h"
#include "app/state/app_state.h"
#include "app/view_host.h"
#include "ui/headless.h"

namespace corvane::app::dashboard {
namespace {

namespace asio = boost::asio;
using models::OnboardingPage;
using models::SystemExtensionState;
using models::TerminalState;
using models::VPNProfileState;
using state::AppState;
using TK = TerminalState::Kind;

// The first text at or below the node: a button's title.
std::string TextOf(const ui::Node* n) {
  if (!n) return "<none>";
  if (n->kind == ui::Kind::kText) return n->text;
  for (const auto& c : n->children) {
    // The search goes depth first in child order and stops at the first text node, even an empty
    // one: "" counts as found, and only the marker makes it try the next child.
    if (auto t = TextOf(&c); t != "<none>") return t;
  }
  return "<none>";
}

// Drives a DashboardView through its onboarding and welcome layouts. A test sets values on state_,
// calls Render() and reads the tree by node id, or sends a press or key and reads the state and
// the recorded calls. The constructor signs nobody in and leaves onboarding_page as Create made
// it, so each test sets the page it needs itself.
class OnboardingTest : public ::testing::Test {
 protected:
  OnboardingTest() {
    AppState::Options o;
    o.executor = io_.get_executor();
    o.clocks = fake_.env().clocks;
    o.defaults = &fake_.preferences;
    o.services = state::FakeServices(calls_);
    o.inert = true;
    state_ = AppState::Create(std::move(o));
    state_->daemon.Set(state::DaemonState::kRunning);
    state_->daemon_reachable_for_display.Set(true);
    view_ = std::make_unique<DashboardView>(
        DashboardDeps{.env = &fake_.env(),
                      .state = state_,
                      .auth_config = &config_,
                      .request_notification_permission = [this]() -> asio::awaitable<bool> {
                        // Counts how often the question is asked, then waits on the fake clock for
                        // as long as permission_answer_ is empty. With an answer already set the
                        // loop is skipped and the coroutine finishes without the clock moving.
                        ++permission_requests_;
                        while (!permission_answer_) co_await fake_.boot.Sleep(Duration(1));
                        co_return *permission_answer_;
                      },
                      .host_name = "BOX.LOCAL"},
        StandInPages());
    host_ = std::make_unique<ViewHost>(io_.get_executor(), renderer_,
                                       [this] { return view_->Render(); });
    Render();
  }
  // Queued work runs first because it can change state that the view reads. The render then
  // happens whether or not one was scheduled. Pointers from Find belong to the tree of that
  // moment, so look nodes up again after calling this.
  void Render() {
    RunUntilIdle(io_);
    host_->RenderNow();
  }
  void Press(std::string_view id) {
    // A failing ASSERT leaves only this helper: the render is skipped, but the calling test goes
    // on.
    ASSERT_FALSE(renderer_.Press(id)) << id;
    Render();
  }
  // The result is dropped because some tests send a key that must do nothing, such as Return while
  // Continue is disabled. They check the page or the call counts afterwards instead.
  void Key(ui::Key key) {
    (void)renderer_.SendKey(key);
    Render();
  }
  // Keeps "never written" (nullopt) apart from a stored false. The preferences test relies on
  // this, since categories with nothing stored show as on.
  std::optional<bool> Stored(const char* key) const {
    const auto read = fake_.preferences.GetBool(key);
    if (!read.Present()) return std::nullopt;
    return read.value();
  }
  const ui::Node* Find(std::string_view id) const { return ui::Find(renderer_.tree(), id); }
  bool Enabled(std::string_view id) const {
    // A control counts as enabled only if each node from the root down to it is, so a disabled
    // container disables what it holds. For an unknown id the check after the loop gives false.
    for (const ui::Node* n : ui::PathTo(renderer_.tree(), id)) {
      if (!n->enabled) return false;
    }
    return Find(id) != nullptr;
  }
  void Permissions(SystemExtensionState::Kind extension, VPNProfileState::Kind profile) {
    state_->system_extension.Set(SystemExtensionState{extension, ""});
    state_->vpn_profile.Set(VPNProfileState{profile, ""});
    Render();
  }
  // The closing Render also runs the work queued by the account change, so a page change caused by
  // signing in has already happened when this returns.
  void SignIn() {
    models::UserInfo u;
    u.subject = "ann";
    u.email = "ann@acme.test";
    state_->account.Set(models::AccountState::SignedIn(u));
    state_->daemon.Set(state::DaemonState::kRunning);
    state_->daemon_reachable_for_display.Set(true);
    Render();
  }

  // Members are destroyed in reverse order, so keep this one first and host_ after view_: the
  // host's callback renders the view, which in turn uses the state and the fakes declared above
  // it.
  asio::io_context io_;
  FakeEnv fake_{io_};
  std::shared_ptr<state::CallLog> calls_ = std::make_shared<state::CallLog>();
  std::shared_ptr<AppState> state_;
  auth::AuthConfig config_ = auth::AuthConfig::Built();
  ui::HeadlessRenderer renderer_;
  std::unique_ptr<DashboardView> view_;
  std::unique_ptr<ViewHost> host_;
  int permission_requests_ = 0;
  // Empty means the question is still open. The default answers yes at once.
  std::optional<bool> permission_answer_ = true;
};

// Renders WelcomeView directly from a TerminalState, one fresh renderer per row, so that no row
// has to bring the shared state into that situation. The download is the part each row sets on the
// shared state.
TEST_F(OnboardingTest, WelcomeOffersWhatEachStateAllows) {
  state_->onboarding_page.Set(std::nullopt);
  struct Case {
    TerminalState state;
    models::UpdateDownloadState::Kind download;
    // The one control and its title (empty: none), whether enabled, the first line.
    const char *id, *title;
    bool enabled;
    const char* line;
  };
  using D = models::UpdateDownloadState::Kind;
  models::UpdateRequirement requirement{"2.0", "1.0", {"2.0", "https://d.example/c.deb", "ab"}};
  // While the package is verified, the update button stays in place, disabled and retitled. The
  // dashboard's terminal page differs here: there the button disappears.
  const Case cases[] = {
      {TerminalState::Of(TK::kSignedOut), D::kIdle, "welcome.action", "Sign In", true,
       "Your network, wherever you are."},
      {TerminalState::Of(TK::kSigningIn), D::kIdle, "welcome.cancel", "Cancel", true,
       "Waiting for your browser\u2026"},
      {TerminalState::Of(TK::kBlocked), D::kIdle, "", "", false, "An admin blocked this device"},
      {TerminalState::Of(TK::kSessionExpired), D::kIdle, "welcome.action", "Sign In", true, ""},
      {TerminalState{TK::kSignInFailed, "The code expired.", {}}, D::kIdle, "welcome.action",
       "Try Again", true, ""},
      {TerminalState{TK::kUpdateRequired, "", requirement}, D::kIdle, "welcome.update",
       "Download Update", true, ""},
      {TerminalState{TK::kUpdateRequired, "", requirement}, D::kVerifying, "welcome.update",
       "Verifying\u2026", false, ""},
      {TerminalState{TK::kDeviceLimitReached, "Full.", {}}, D::kIdle, "", "", false, ""},
      {TerminalState::Of(TK::kServiceUnavailable), D::kIdle, "welcome.action", "Sign In", true, ""},
  };
  for (const Case& c : cases) {
    models::UpdateDownloadState download;
    download.kind = c.download;
    state_->update_download.Set(download);
    ui::HeadlessRenderer r;
    r.Render(WelcomeView(c.state, *state_));
    const std::string what = std::string(c.state.Title()) + " / " + c.title;
    for (const char* id : {"welcome.action", "welcome.cancel", "welcome.update"}) {
      const ui::Node* n = ui::Find(r.tree(), id);
      // Compares the characters, not the pointers. A row with an empty id matches none of the
      // three, so all of them must be absent, as for a blocked device.
      if (std::string_view(id) != c.id) {
        EXPECT_EQ(n, nullptr) << what << ": " << id;
        continue;
      }
      ASSERT_NE(n, nullptr) << what;
      EXPECT_EQ(TextOf(n), c.title) << what;
      EXPECT_EQ(n->enabled, c.enabled) << what;
    }
    // An empty line means the row says nothing about the text, not that the text must be empty.
    // Failure states carry their line in the title, so "An admin blocked this device" is looked up
    // there, while "Waiting for your browser…" is looked up in the tagline.
    if (*c.line) {
      const ui::Node* line =
          ui::Find(r.tree(), c.state.IsFailure() ? "welcome.title" : "welcome.tagline");
      EXPECT_EQ(TextOf(line), c.line) << what;
    }
    // Checked in both directions: the progress must show while signing in and must be missing in
    // the other states.
    EXPECT_EQ(ui::Find(r.tree(), "welcome.progress") != nullptr, c.state.kind == TK::kSigningIn)
        << what;
    EXPECT_TRUE(ui::Validate(r.tree()).empty()) << what;
  }
}

TEST_F(OnboardingTest, TheChooserAndItsKeys) {
  state_->onboarding_page.Set(std::nullopt);
  models::AccountProfile p;
  // The profile's id becomes part of its row's node id, hence "welcome.account.p1" below.
  p.id = "p1";
  p.account = "ann";
  p.tenant_name = "Acme";
  state_->profiles.Set({p});
  Render();
  EXPECT_EQ(TextOf(Find("welcome.title")), "Choose an account");
  EXPECT_EQ(TextOf(Find("welcome.tagline")),
            "You're still signed in to these networks on this computer.");
  ASSERT_NE(Find("welcome.account.p1"), nullptr);
  EXPECT_TRUE(Enabled("welcome.signInAnother"));
  // Return signs in to another account.
  Key(ui::Key::kReturn);
  EXPECT_EQ(calls_->Count("StartLogin"), 1);
  // Signing in: never the chooser; Escape cancels.
  state_->account.Set(models::AccountState::SigningIn());
  Render();
  EXPECT_EQ(Find("welcome.account.p1"), nullptr);
  ASSERT_NE(Find("welcome.cancel"), nullptr);
  Key(ui::Key::kEscape);
  EXPECT_EQ(calls_->Count("CancelLogin"), 1);
  state_->account.Set(models::AccountState::SignedOut());
  // A switch under way disables the button.
  state_->account_switch.Set(state::AccountSwitch{p, false});
  Render();
  EXPECT_FALSE(Enabled("welcome.signInAnother"));
}

TEST_F(OnboardingTest, ThePagesForwardAndBack) {
  // Starts with neither permission granted, so that the permissions page has to hold the user
  // back. The VPN status then refers to the extension, which comes first.
  Permissions(SystemExtensionState::Kind::kNeedsApproval, VPNProfileState::Kind::kUnknown);
  state_->onboarding_page.Set(OnboardingPage::kWelcome);
  Render();
  auto page = [&] { return state_->onboarding_page.Peek(); };
  EXPECT_EQ(Find("onboarding")->a11y_label, "Setup, step 1 of 5");
  EXPECT_EQ(Find("onboarding.back"), nullptr);
  EXPECT_EQ(Find("onboarding.dot.1")->decoration.fill, ui::Color(ui::DashboardPalette::kLink));
  Key(ui::Key::kReturn);
  EXPECT_EQ(page(), OnboardingPage::kPermissions);

  // The host stopped: waiting for approval with its help, Continue disabled (also Return).
  EXPECT_EQ(TextOf(Find("onboarding.permission.extension.status")), "Waiting for approval");
  EXPECT_NE(Find("onboarding.permission.extension.help.action"), nullptr);
  EXPECT_EQ(TextOf(Find("onboarding.permission.vpn.status")), "After the network extension");
  EXPECT_FALSE(Enabled("onboarding.continue"));
  Key(ui::Key::kReturn);
  EXPECT_EQ(page(), OnboardingPage::kPermissions);
  Press("onboarding.permission.extension.help.action");
  ASSERT_EQ(fake_.url_opener.opened.size(), 1u);
  EXPECT_EQ(fake_.url_opener.opened[0], models::PermissionHelpURL());
  // Declined: Allow installs again.
  Permissions(SystemExtensionState::Kind::kActive, VPNProfileState::Kind::kDeclined);
  EXPECT_EQ(TextOf(Find("onboarding.permission.extension.status")), "Granted");
  // No call to Permissions follows this press, so the change from declined to granted comes from
  // the button's own action.
  Press("onboarding.permission.vpn.action");
  EXPECT_EQ(TextOf(Find("onboarding.permission.vpn.status")), "Granted") << "installed again";
  Permissions(SystemExtensionState::Kind::kActive, VPNProfileState::Kind::kInstalled);
  EXPECT_TRUE(Enabled("onboarding.continue"));
  Press("onboarding.continue");
  EXPECT_EQ(page(), OnboardingPage::kPreferences);

  // Back walks backwards; then forward again to the sign-in page.
  Press("onboarding.back");
  EXPECT_EQ(page(), OnboardingPage::kPermissions);
  Press("onboarding.back");
  EXPECT_EQ(page(), OnboardingPage::kWelcome);
  // The permissions granted above still hold, so Continue works straight away on the way forward.
  Press("onboarding.getStarted");
  Press("onboarding.continue");
  fake_.preferences.Set(notify::kNotifyConnectionChange, false);
  Press("onboarding.continue");
  EXPECT_EQ(page(), OnboardingPage::kSignIn);
  EXPECT_EQ(Find("onboarding")->a11y_label, "Setup, step 4 of 5");
  EXPECT_EQ(TextOf(Find("onboarding.title")), "Sign in to your network");
  // The fixture's host name is "BOX.LOCAL"; the page shows it without the suffix.
  EXPECT_EQ(TextOf(Find("onboarding.thisComputer.detail")), "Joins as BOX once you sign in.");
  EXPECT_EQ(TextOf(Find("onboarding.thisComputer.status")), "Not signed in");
  EXPECT_EQ(Find("onboarding.note"), nullptr);
  Press("onboarding.signIn.action");
  EXPECT_EQ(calls_->Count("StartLogin"), 1);
  state_->account.Set(models::AccountState::SigningIn());
  Render();
  EXPECT_NE(Find("onboarding.thisComputer.progress"), nullptr);
  EXPECT_NE(Find("onboarding.signIn.cancel"), nullptr);
  Key(ui::Key::kEscape);
  EXPECT_EQ(calls_->Count("CancelLogin"), 1);
  state_->account.Set(models::AccountState::SignedOut());
  Render();
  Press("onboarding.back");
  EXPECT_EQ(page(), OnboardingPage::kPreferences);
  // From preferences this goes back to permissions, and the two Continues lead through preferences
  // to sign-in again. The test must stand on that page when SignIn() runs, because the step to the
  // done page is checked from there.
  Press("onboarding.back");
  Press("onboarding.continue");
  Press("onboarding.continue");
  // Signed in on the sign-in page: the setup completes and the done page shows.
  SignIn();
  EXPECT_EQ(page(), OnboardingPage::kDone);
  EXPECT_TRUE(state_->onboarding_completed.Peek());
  // Completion has to reach the stored preferences as well as the state in memory.
  EXPECT_EQ(Stored("onboardingCompleted"), true);
  EXPECT_EQ(Find("onboarding.back"), nullptr);
  Key(ui::Key::kReturn);
  EXPECT_EQ(page(), std::nullopt);

  // The permissions page opened again after the setup: no Back; Continue closes it.
  state_->onboarding_page.Set(OnboardingPage::kPermissions);
  Render();
  EXPECT_EQ(Find("onboarding.back"), nullptr);
  // On the first pass the same button led to preferences; with the setup completed it closes the
  // onboarding instead.
  Press("onboarding.continue");
  EXPECT_EQ(page(), std::nullopt);
}

// Each row sets what is stored, flips the switch if needed and presses Continue, then checks how
// often permission was asked, what was written and what the switch shows when the page is opened
// again. The last part leaves the page while the question is unanswered.
TEST_F(OnboardingTest, PreferencesContinueAsksAndWritesAllCategories) {
  auto categories = [&] {
    std::vector<std::optional<bool>> v;
    // Unwritten keys stay nullopt, which equals neither true nor false, so the comparison proves
    // that Continue wrote each category and did not lean on the default.
    for (const char* k : notify::kCategoryKeys) v.push_back(Stored(k));
    return v;
  };
  // One element per category key. Vectors of different length are unequal, so adding a key means
  // changing the 4 here.
  const std::vector<std::optional<bool>> all_off(4, false), all_on(4, true);
  struct Case {
    bool start_on;  // nothing stored (on) or all stored off
    bool switch_to;
    std::optional<bool> answer;
    int requests;
    std::vector<std::optional<bool>> stored;
    bool switch_after;
  };
  const Case cases[] = {
      {true, true, true, 1, all_on, true},     // granted
      {true, true, false, 1, all_off, false},  // refused: the switch turns off
      {true, false, true, 0, all_off, false},  // switched off: nothing asked
      {false, false, true, 0, all_off, false},
  };
  for (const Case& c : cases) {
    // Removes what the previous row wrote. With nothing stored the switch starts on; the rows that
    // start off then store false for all categories.
    for (const char* k : notify::kCategoryKeys) fake_.preferences.Remove(k);
    if (!c.start_on) notify::SetAllCategories(fake_.preferences, false);
    permission_requests_ = 0;
    permission_answer_ = c.answer;
    // The previous row ends on the preferences page, so setting that page again would not show it
    // anew. Rendering another page in between makes the switch read the stored categories afresh.
    state_->onboarding_page.Set(OnboardingPage::kWelcome);
    Render();
    state_->onboarding_page.Set(OnboardingPage::kPreferences);
    Render();
    ASSERT_EQ(Find("onboarding.notifications")->value, c.start_on);
    // Pressed only when the wanted position differs: the third row goes from on to off with one
    // press, the first needs none.
    if (c.switch_to != c.start_on) Press("onboarding.notifications");
    Press("onboarding.continue");
    EXPECT_EQ(permission_requests_, c.requests);
    EXPECT_EQ(categories(), c.stored);
    // The setup moves on whatever the answer was; a refusal only changes what is stored.
    EXPECT_EQ(state_->onboarding_page.Peek(), OnboardingPage::kSignIn);
    state_->onboarding_page.Set(OnboardingPage::kPreferences);
    Render();
    // Shown anew, the switch reads the stored categories again.
    EXPECT_EQ(Find("onboarding.notifications")->value, c.switch_after);
  }

  // Back while the question is open: answered later, the choice is written, the page stays.
  for (const char* k : notify::kCategoryKeys) fake_.preferences.Remove(k);
  // Leaves the coroutine waiting after it has counted the request, which keeps the question open
  // across the steps below.
  permission_answer_.reset();
  state_->onboarding_page.Set(OnboardingPage::kWelcome);
  Render();
  state_->onboarding_page.Set(OnboardingPage::kPreferences);
  Render();
  Press("onboarding.continue");
  EXPECT_FALSE(Enabled("onboarding.continue"));
  Key(ui::Key::kReturn);
  // The counter is not reset for this part: the last row asked nothing and left it at 0, so 1
  // means exactly one request from the press and the Return together.
  EXPECT_EQ(permission_requests_, 1) << "a second press starts no second task";
  Press("onboarding.back");
  permission_answer_ = true;
  // Ten units outlast the coroutine's one-unit sleep. It wakes during the following Render, finds
  // the answer and finishes.
  fake_.boot.Advance(Duration(10));
  Render();
  EXPECT_EQ(categories(), all_on);
  EXPECT_EQ(state_->onboarding_page.Peek(), OnboardingPage::kPermissions);

  // Launch at login goes to the login item at once.
  state_->onboarding_page.Set(OnboardingPage::kPreferences);
  Render();
  Press("onboarding.launchAtLogin");
  EXPECT_TRUE(fake_.launch_at_login.enabled);
  EXPECT_EQ(Stored("launchAtLogin"), true);
}

// Being refused for the device limit still lets the user finish: the button marks the setup
// completed although nobody is signed in, and the dashboard then falls back to the welcome layout.
TEST_F(OnboardingTest, SignInPageOverTheDeviceLimitClosesTheSetup) {
  state_->onboarding_page.Set(OnboardingPage::kSignIn);
  state_->FailLoginAsDeviceLimitReached("This network is already at its device limit.");
  Render();
  EXPECT_EQ(TextOf(Find("onboarding.title")), "This computer can't join yet");
  // The message given to the failed login is shown word for word.
  EXPECT_EQ(TextOf(Find("onboarding.text")), "This network is already at its device limit.");
  EXPECT_NE(Find("onboarding.note"), nullptr);
  EXPECT_EQ(Find("onboarding.signIn.action"), nullptr);
  Press("onboarding.openCorvane");
  EXPECT_TRUE(state_->onboarding_completed.Peek());
  EXPECT_EQ(state_->onboarding_page.Peek(), std::nullopt);
  EXPECT_EQ(view_->CurrentLayout(), DashboardView::Layout::kWelcome);
}

TEST_F(OnboardingTest, DonePageMetrics) {
  SignIn();
  state_->onboarding_page.Set(OnboardingPage::kDone);
  Render();
  EXPECT_EQ(TextOf(Find("onboarding.title")), "You're on your network");
  // Without any device known, address and name show a dash while the peer count shows a plain 0.
  EXPECT_EQ(TextOf(Find("onboarding.metric.device")), "\u2014");
  EXPECT_EQ(TextOf(Find("onboarding.metric.dns")), "\u2014");
  EXPECT_EQ(TextOf(Find("onboarding.metric.peers")), "0");
  EXPECT_NE(Find("onboarding.connectingNote"), nullptr);
  auto device = [](std::string name, bool local, bool online, std::string dns = "") {
    models::DeviceNode d;
    d.node_id = name;
    d.hostname = name;
    d.ip_address = "100.64.0." + std::to_string(name.size());
    d.is_local_device = local;
    d.is_online = online;
    if (!dns.empty()) d.overlay_dns_name = dns;
    return d;
  };
  // Two peers count, "a" and "bbb": "me" is this computer and "cccc" is offline.
  state_->device_nodes.Set({device("a", false, true), device("me", true, true, "me.acme.test"),
                            device("bbb", false, true), device("cccc", false, false)});
  // The tenant's display name replaces "your network" in the title.
  state_->account_context.Set(state::TenantContext{"t", "acme", "Acme", "tenant-member", {}});
  state_->connection.Set(models::ConnectionState::Connected(models::ConnectMode::kP2p));
  Render();
  EXPECT_EQ(TextOf(Find("onboarding.title")), "You're on Acme");
  EXPECT_EQ(TextOf(Find("onboarding.metric.device")), "100.64.0.2");
  EXPECT_EQ(TextOf(Find("onboarding.metric.dns")), "me.acme.test");
  EXPECT_EQ(Find("onboarding.metric.dns")->tooltip, "me.acme.test");
  EXPECT_EQ(TextOf(Find("onboarding.metric.peers")), "2");
  EXPECT_EQ(Find("onboarding.connectingNote"), nullptr);
  // The tunnel settings' name wins over the device's.
  state_->overlay_dns_name.Set("self.acme.test");
  Render();
  EXPECT_EQ(TextOf(Find("onboarding.metric.dns")), "self.acme.test");
  Press("onboarding.openCorvane");
  EXPECT_EQ(state_->onboarding_page.Peek(), std::nullopt);
}

TEST(WelcomeButtonTest, FillOpacity) {
  EXPECT_EQ(WelcomeButtonFillOpacity(false, true, true), 0.45);
  // The second argument wins over the third: with both true the result is 0.75, and 0.9 appears
  // only once the second is false. In the line above, a false first argument outranks them both.
  EXPECT_EQ(WelcomeButtonFillOpacity(true, true, true), 0.75);
  EXPECT_EQ(WelcomeButtonFillOpacity(true, false, true), 0.9);
  EXPECT_EQ(WelcomeButtonFillOpacity(true, false, false), 1.0);
}

}  // namespace
}  // namespace corvane::app::dashboard

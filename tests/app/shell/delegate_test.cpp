// The application shell's launch, start-up task, commands and quit, on virtual time, with the
// state's stand-in services and a scripted daemon socket.

#include "app/shell/delegate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <mutex>
#include <thread>

#include "app/clock.h"
#include "app/daemon/fake_server.h"
#include "app/fakes/env.h"
#include "app/fakes/state.h"
#include "app/state/app_state.h"

namespace corvane::app::shell {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

MenuEntry Entry(std::string id, MenuCommand command) {
  MenuEntry e;
  e.id = std::move(id);
  e.command = command;
  return e;
}

class DelegateTest : public ::testing::Test {
 protected:
  DelegateTest()
      : daemon_([this](int fd, const std::string& request) {
          const std::string line = request.substr(0, request.find("\r\n"));
          {
            std::lock_guard lock(mu_);
            requests_.push_back(line);
          }
          daemon::fakes::FakeServer::Write(
              fd,
              "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        }),
        clock_(io_),
        windows_(io_.get_executor(), service_, nullptr, &bus_, Logger(),
                 {.dashboard = [] { return ui::Text("dashboard").Id("d"); },
                  .settings = nullptr,
                  .about = nullptr,
                  .dashboard_search_available = nullptr,
                  .dashboard_has_sheet = [this] { return state_->shows_feedback.Peek(); }}) {
    state::AppState::Options o;
    o.executor = io_.get_executor();
    o.clocks = {&clock_, &clock_};
    o.defaults = &prefs_;
    o.services = state::FakeServices(calls_);
    o.inert = true;
    o.daemon_socket_path = daemon_.Path();
    state_ = state::AppState::Create(std::move(o));
  }

  std::shared_ptr<AppDelegate> Make(bool login_item = false) {
    AppDelegate::Options o;
    o.executor = io_.get_executor();
    o.clocks = {&clock_, &clock_};
    o.state = state_;
    o.windows = &windows_;
    o.defaults = &prefs_;
    o.launch_at_login = &launch_;
    o.notifications = &bus_;
    o.launched_as_login_item = login_item;
    o.watch_logind = false;
    o.tear_down_for_exit = [this]() -> asio::awaitable<void> {
      ++teardowns_;
      if (teardown_hangs_) co_await clock_.Sleep(24h);
    };
    o.reconcile_after_wake = [this](Duration now) -> asio::awaitable<void> {
      wakes_.push_back(now);
      co_return;
    };
    o.terminate = [this] { ++terminated_; };
    return AppDelegate::Create(std::move(o));
  }

  int Requests(std::string_view line) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& r : requests_) n += r == line;
    return n;
  }
  // Runs the loop until pred holds, giving the daemon double's thread its moments.
  template <class P>
  bool RunUntil(P pred) {
    // The fake daemon answers from its own thread: a loaded machine may take a while.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!pred() && std::chrono::steady_clock::now() < give_up) {
      io_.restart();
      if (io_.run_for(5ms) == 0) std::this_thread::sleep_for(1ms);
    }
    return pred();
  }
  // Moves virtual time on whenever the app waits only on it, until pred holds.
  template <class P>
  bool AdvanceUntil(P pred, Duration step) {
    for (int i = 0; i < 2000 && !pred(); ++i) {
      RunUntil([&] { return pred() || clock_.Pending() > 0; });
      if (pred()) break;
      clock_.Advance(step);
    }
    return pred();
  }

  asio::io_context io_;
  std::mutex mu_;
  std::vector<std::string> requests_;
  daemon::fakes::FakeServer daemon_;
  VirtualClock clock_;
  MemoryPreferences prefs_;
  NotificationBus bus_;
  ui::HeadlessWindowService service_;
  AppWindows windows_;
  FakeLaunchAtLogin launch_;
  std::shared_ptr<state::CallLog> calls_ = std::make_shared<state::CallLog>();
  std::shared_ptr<state::AppState> state_;
  bool teardown_hangs_ = false;
  int teardowns_ = 0;
  int terminated_ = 0;
  std::vector<Duration> wakes_;
};

TEST_F(DelegateTest, ADaemonThatNeverAnswersGetsFiftyProbesAndTheStartGoesOn) {
  launch_.enabled = true;
  prefs_.Set("appLanguage", std::string("de"));
  prefs_.Set("AppleLanguages", PrefList{"de"});
  auto delegate = Make();
  delegate->Launch();
  // The launch steps ran at once; the start-up task sets the daemon starting.
  EXPECT_EQ(prefs_.GetBool("launchAtLogin").value_or(false), true);
  EXPECT_FALSE(prefs_.Get("appLanguage") || prefs_.Get("AppleLanguages"));
  EXPECT_EQ(service_.Find(kDashboardWindow), nullptr);
  ASSERT_TRUE(RunUntil([&] { return clock_.Pending() > 0; }));
  EXPECT_EQ(state_->daemon.Peek(), models::DaemonState::kStarting);
  // One probe, then one pause of 100 ms after each failure: after n pauses, n + 1 probes.
  // A probe on its way has its own deadlines pending (seconds away): the pause has begun once
  // the earliest sleep is due in 100 ms.
  for (int pauses = 0; pauses < 49; ++pauses) {
    ASSERT_TRUE(RunUntil([&] {
      return Requests("GET /v1/health HTTP/1.1") == pauses + 1 &&
             clock_.NextDue() == clock_.Now() + 100ms;
    })) << pauses;
    clock_.Advance(99ms);
    RunUntilIdle(io_);
    EXPECT_EQ(Requests("GET /v1/health HTTP/1.1"), pauses + 1);
    clock_.Advance(1ms);
  }
  // The 50th fails and the start goes on as if it had answered: profiles, then the stream.
  ASSERT_TRUE(AdvanceUntil([&] { return !delegate->StartupTask().Running(); }, 50ms));
  EXPECT_EQ(Requests("GET /v1/health HTTP/1.1"), 50);
  // The double records each request on its own thread: the last may come in after the task's
  // end.
  EXPECT_TRUE(RunUntil([&] {
    return Requests("GET /v1/events HTTP/1.1") >= 1 && Requests("GET /v1/profiles HTTP/1.1") >= 3;
  }));
  EXPECT_EQ(Requests("GET /v1/profiles HTTP/1.1"), 3);
  EXPECT_EQ(service_.VisibleWindows(), std::vector<std::string>{kDashboardWindow});
  EXPECT_EQ(windows_.tab.Peek(), DashboardTab::kHome);
  // A second launch does nothing more.
  delegate->Launch();
  EXPECT_EQ(Requests("GET /v1/health HTTP/1.1"), 50);
}

TEST_F(DelegateTest, QuittingDuringTheHealthWaitEndsTheStartThere) {
  auto delegate = Make();
  delegate->Launch();
  ASSERT_TRUE(RunUntil([&] { return clock_.Pending() > 0; }));
  delegate->RequestQuit("test");
  ASSERT_TRUE(RunUntil([&] { return terminated_ == 1; }));
  EXPECT_EQ(teardowns_, 1);
  ASSERT_TRUE(RunUntil([&] { return !delegate->StartupTask().Running(); }));
  EXPECT_EQ(Requests("GET /v1/profiles HTTP/1.1"), 0);
  EXPECT_TRUE(service_.VisibleWindows().empty());
  // Nothing runs after the end: no quit, no command, no reopening.
  delegate->RequestQuit("again");
  delegate->Reopen();
  EXPECT_EQ(terminated_, 1);
  EXPECT_TRUE(service_.VisibleWindows().empty());
}

TEST_F(DelegateTest, TheTearDownHasThreeSecondsAndASecondQuitEndsAtOnce) {
  // A tear-down that ends at once does not wait for the timer.
  {
    auto delegate = Make();
    delegate->RequestQuit("sigterm");
    ASSERT_TRUE(RunUntil([&] { return terminated_ == 1; }));
    EXPECT_EQ(clock_.Pending(), 0u);
  }
  // One that hangs is given 3 s.
  teardown_hangs_ = true;
  {
    auto delegate = Make();
    delegate->RequestQuit("menu");
    RunUntilIdle(io_);
    EXPECT_TRUE(delegate->TearingDown());
    clock_.Advance(2999ms);
    EXPECT_EQ(terminated_, 1);
    clock_.Advance(1ms);
    ASSERT_TRUE(RunUntil([&] { return terminated_ == 2; }));
    EXPECT_EQ(clock_.Pending(), 0u);
  }
  // A second quit while it hangs ends the run at once.
  auto delegate = Make();
  delegate->RequestQuit("menu");
  RunUntilIdle(io_);
  delegate->RequestQuit("menu");
  EXPECT_EQ(terminated_, 3);
  EXPECT_EQ(teardowns_, 3);
}

TEST_F(DelegateTest, CommandsGoWhereTheMenuSaysWhenTheirRulesAllow) {
  auto delegate = Make();
  MenuEntry nav = Entry("menu.window.devices", MenuCommand::kNavDevices);
  MenuEntry toggle = Entry("menu.connection.toggle", MenuCommand::kToggleConnection);
  MenuEntry feedback = Entry("menu.help.feedback", MenuCommand::kSendFeedback);
  MenuEntry settings = Entry("menu.app.settings", MenuCommand::kOpenSettings);
  // Signed out: the pages and the switch refuse.
  delegate->RunCommand(nav, kDashboardWindow);
  delegate->RunCommand(toggle, kDashboardWindow);
  EXPECT_TRUE(service_.VisibleWindows().empty());
  EXPECT_EQ(state_->connection_intent.Peek(), std::nullopt);
  // Feedback opens the dashboard where it was, then the sheet.
  delegate->RunCommand(feedback, kDashboardWindow);
  EXPECT_EQ(service_.VisibleWindows(), std::vector<std::string>{kDashboardWindow});
  EXPECT_TRUE(state_->shows_feedback.Peek());
  // Under the sheet, feedback is not offered again.
  EXPECT_FALSE(ValidateMenuCommand(MenuCommand::kSendFeedback,
                                   delegate->CurrentMenuContext(kDashboardWindow))
                   .enabled);
  delegate->RunCommand(settings, kDashboardWindow);
  EXPECT_EQ(windows_.KeyWindow(), kSettingsWindow);
  // Signed in with the service running: the pages open the dashboard on them; the switch
  // flips what it reads.
  models::UserInfo user;
  user.subject = "a";
  state_->account.Set(models::AccountState::SignedIn(user));
  state_->daemon.Set(models::DaemonState::kRunning);
  delegate->RunCommand(nav, kSettingsWindow);
  EXPECT_EQ(windows_.tab.Peek(), DashboardTab::kDevices);
  EXPECT_EQ(windows_.KeyWindow(), kDashboardWindow);
  state_->connection.Set(models::ConnectionState::Connected(models::ConnectMode::kP2p));
  auto bar = delegate->MenuBar(kDashboardWindow);
  EXPECT_EQ(bar[2].submenu[0].title, "Disconnect");
  delegate->RunCommand(toggle, kDashboardWindow);
  EXPECT_EQ(state_->connection_intent.Peek(), false);
  RunUntilIdle(io_);
  EXPECT_EQ(calls_->Count("Disconnect"), 1);
  // Close hides the window it was chosen in.
  MenuEntry close = Entry("menu.window.close", MenuCommand::kCloseWindow);
  delegate->RunCommand(close, kSettingsWindow);
  EXPECT_EQ(service_.VisibleWindows(), std::vector<std::string>{kDashboardWindow});
}

TEST_F(DelegateTest, LaunchDecisionsAndWakes) {
  struct Case {
    bool onboarding_pending, login_item, opens;
  };
  for (Case c : {Case{false, true, false}, Case{true, true, true}, Case{false, false, true},
                 Case{true, false, true}}) {
    EXPECT_EQ(AppDelegate::OpensDashboardAtLaunch(c.onboarding_pending, c.login_item), c.opens)
        << c.onboarding_pending << c.login_item;
  }
  struct Languages {
    std::optional<std::string> app;
    std::optional<PrefList> apple;
    bool apple_kept;
  };
  for (const Languages& l :
       {Languages{"de", PrefList{"de"}, false}, Languages{"de", PrefList{"de", "en"}, true},
        Languages{std::nullopt, PrefList{"de"}, true}}) {
    MemoryPreferences p;
    if (l.app) p.Set("appLanguage", *l.app);
    if (l.apple) p.Set("AppleLanguages", *l.apple);
    AppDelegate::ClearLegacyLanguageOverride(p);
    EXPECT_FALSE(p.Get("appLanguage").has_value());
    EXPECT_EQ(p.Get("AppleLanguages").has_value(), l.apple_kept);
  }
  // A second start while the app runs: the dashboard on Home.
  auto delegate = Make();
  windows_.tab.Set(DashboardTab::kActivity);
  delegate->Reopen();
  EXPECT_EQ(windows_.tab.Peek(), DashboardTab::kHome);
  EXPECT_EQ(service_.VisibleWindows(), std::vector<std::string>{kDashboardWindow});
}

}  // namespace
}  // namespace corvane::app::shell

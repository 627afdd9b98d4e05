#pragma once
// The application shell: what runs when corvane starts (the launch steps, then the start-up
// task that waits for the daemon, restores the session, follows the daemon and opens the
// dashboard), the menu bar's commands, what a second start asks for, the machine waking and
// the session coming back, and quitting (the tunnel torn down within 3 s, then everything
// stopped in order). Main thread only.
//
//   auto delegate = AppDelegate::Create(std::move(options));
//   delegate->Launch();
//   ...                              // the main loop runs
//   delegate->RequestQuit("signal"); // SIGTERM, the menu, the panel, logind's shutdown

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/auth/auth_config.h"
#include "app/clock.h"
#include "app/daemon_process.h"
#include "app/launch_at_login.h"
#include "app/log.h"
#include "app/notifications.h"
#include "app/preferences.h"
#include "app/shell/logind.h"
#include "app/shell/main_menu.h"
#include "app/shell/windows.h"
#include "app/task.h"
#include "app/url_opener.h"

namespace corvane::app::state {
class AppState;
}

namespace corvane::app::shell {

class AppDelegate : public std::enable_shared_from_this<AppDelegate> {
 public:
  struct Options {
    boost::asio::any_io_executor executor;
    Clocks clocks = Clocks::Real();
    AppLog* log = nullptr;
    std::shared_ptr<state::AppState> state;  // required
    AppWindows* windows = nullptr;           // required
    // The standard preferences, where "launchAtLogin" and the legacy language keys live.
    Preferences* defaults = nullptr;  // required
    LaunchAtLoginService* launch_at_login = nullptr;
    UrlOpener* url_opener = nullptr;
    NotificationBus* notifications = nullptr;
    // None: the daemon is started elsewhere (a system service, a test).
    DaemonProcessManager* daemon_process = nullptr;
    std::string daemon_socket_path;
    // The folder shared with the daemon and the tunnel host (the tunnel's stop reason).
    std::string shared_folder;
    auth::AuthConfig auth_config = auth::AuthConfig::Built();
    // Started by the autostart entry (--login-item).
    bool launched_as_login_item = false;
    // Hosted by unit tests: Launch does nothing.
    bool running_unit_tests = false;
    // The members of the launch that belong to other parts of the program; none are needed.
    std::function<void(std::function<void()> done)> open_log_folder;
    // Moves the keyring items of the single-session layout; the subject they belong to.
    std::function<boost::asio::awaitable<std::optional<std::string>>()> migrate_legacy_session;
    // In place of the state's quit and wake operations (TearDownForExit, ReconcileAfterWake),
    // for tests.
    std::function<boost::asio::awaitable<void>()> tear_down_for_exit;
    std::function<boost::asio::awaitable<void>(Duration now)> reconcile_after_wake;
    std::function<void()> start_update_checks;
    std::function<void()> start_notifications;
    std::function<void()> create_status_item;
    std::function<void()> close_status_item;
    // logind on the system bus: sleep, shutdown and this session (empty: none watched).
    bool watch_logind = true;
    std::string session_id;
    // Ends the run once the quit has been answered (the main loop's or Qt's quit).
    std::function<void()> terminate;
    Duration quit_timeout = std::chrono::seconds(3);
    Duration health_probe_pause = std::chrono::milliseconds(100);
  };

  static std::shared_ptr<AppDelegate> Create(Options options);
  ~AppDelegate();

  // The launch steps, in order; the start-up task runs on from here.
  void Launch();
  // A second start asked: the dashboard on Home.
  void Reopen();
  // The application became the active one.
  void BecameActive();
  // A quit from anywhere: the first tears the tunnel down (at most quit_timeout) and then
  // ends the run; one during that ends it at once.
  void RequestQuit(std::string_view source);
  bool TearingDown() const { return tearing_down_; }

  // The command of entry, chosen in window's menu bar.
  void RunCommand(const MenuEntry& entry, std::string_view window);
  // What the rules read, for window's menu bar (used only while window is the active one).
  MenuContext CurrentMenuContext(std::string_view window) const;
  // window's menu bar; reads the state through its tracked getters.
  std::vector<ui::MenuItem> MenuBar(std::string_view window);

  const MainTask& StartupTask() const { return startup_task_; }
  bool LaunchedAsLoginItem() const { return launched_as_login_item_; }

  static bool OpensDashboardAtLaunch(bool onboarding_pending, bool launched_as_login_item);
  // Removes the language override earlier versions stored: "appLanguage", and
  // "AppleLanguages" when it holds exactly that language.
  static void ClearLegacyLanguageOverride(Preferences& defaults);

 private:
  explicit AppDelegate(Options options);
  boost::asio::awaitable<void> Startup();
  boost::asio::awaitable<void> WaitUntilDaemonReady();
  boost::asio::awaitable<void> TearDown();
  void WillTerminate();
  void Wake(std::string_view source);

  Options o_;
  Logger log_;
  Logger menu_log_;
  std::vector<Menu> menus_;
  MainTask startup_task_;
  MainTask teardown_task_;
  bool launched_ = false;
  bool tearing_down_ = false;
  bool terminated_ = false;
  bool launched_as_login_item_ = false;
  std::unique_ptr<LogindWatcher> logind_;
};

}  // namespace corvane::app::shell

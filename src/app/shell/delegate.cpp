/*
 * Runs the application from launch to exit. Launch sets up the surrounding services in a fixed
 * order and leaves the waiting to the Startup task, which probes the daemon, restores the session
 * and decides whether a window opens. A quit goes through RequestQuit, the timed TearDown and
 * WillTerminate, with launched_, tearing_down_ and terminated_ deciding which calls still count.
 * Menu bars are built per window from the current state, and a chosen entry comes back through
 * RunCommand, which checks that state again. Callbacks handed out hold the delegate weakly, except
 * the quit's task, which must reach its end.
 */
#include "app/shell/delegate.h"

#include <boost/system/system_error.hpp>

#include "app/daemon/unix_socket_client.h"
#include "app/state/app_state.h"
#include "app/views/kit.h"
#include "extshared/stop_reason.h"
#include "logvalue/logvalue.h"

namespace corvane::app::shell {
namespace {

namespace asio = boost::asio;
using models::DaemonState;

// Every probe of the daemon's health at launch; 50 failed probes are the end of the wait.
constexpr int kHealthProbes = 50;
// The event stream's first word on the daemon: at most 10 pauses of 50 ms.
constexpr int kDaemonStatePolls = 10;
constexpr auto kDaemonStatePause = std::chrono::milliseconds(50);

// No tab means the command is not a navigation command; RunCommand relies on that, as with EditOf,
// to go on to its other cases.
std::optional<DashboardTab> TabOf(MenuCommand command) {
  switch (command) {
    case MenuCommand::kNavHome:
      return DashboardTab::kHome;
    case MenuCommand::kNavResources:
      return DashboardTab::kResources;
    case MenuCommand::kNavDevices:
      return DashboardTab::kDevices;
    case MenuCommand::kNavActivity:
      return DashboardTab::kActivity;
    default:
      return std::nullopt;
  }
}

std::optional<ui::EditAction> EditOf(MenuCommand command) {
  switch (command) {
    case MenuCommand::kUndo:
      return ui::EditAction::kUndo;
    case MenuCommand::kRedo:
      return ui::EditAction::kRedo;
    case MenuCommand::kCut:
      return ui::EditAction::kCut;
    case MenuCommand::kCopy:
      return ui::EditAction::kCopy;
    case MenuCommand::kPaste:
      return ui::EditAction::kPaste;
    case MenuCommand::kDelete:
      return ui::EditAction::kDelete;
    case MenuCommand::kSelectAll:
      return ui::EditAction::kSelectAll;
    default:
      return std::nullopt;
  }
}

}  // namespace

// The delegate has to be owned by a shared_ptr before Launch runs, since weak_from_this gives an
// empty pointer otherwise and the callbacks would do nothing.
std::shared_ptr<AppDelegate> AppDelegate::Create(Options options) {
  return std::shared_ptr<AppDelegate>(new AppDelegate(std::move(options)));
}

// The menu tree depends on auth_config alone and is built once; what is enabled in it is worked
// out afresh for each bar. Without a log, default loggers stand in.
AppDelegate::AppDelegate(Options options)
    : o_(std::move(options)),
      log_(o_.log ? o_.log->For("App") : Logger()),
      menu_log_(o_.log ? o_.log->For("MenuBar") : Logger()),
      menus_(MainMenu(o_.auth_config)) {}

AppDelegate::~AppDelegate() = default;

// Only a login-item start with no onboarding pending stays without a window.
bool AppDelegate::OpensDashboardAtLaunch(bool onboarding_pending, bool launched_as_login_item) {
  return onboarding_pending || !launched_as_login_item;
}

void AppDelegate::ClearLegacyLanguageOverride(Preferences& defaults) {
  auto language = defaults.GetString("appLanguage");
  if (!language.Present()) return;
  auto languages = defaults.GetList("AppleLanguages");
  // The list goes only if it holds exactly the old choice: with appLanguage "de", a list of just
  // "de" is removed, while "de", "en" stays.
  if (languages.Present() && languages.value() == PrefList{language.value()}) {
    defaults.Remove("AppleLanguages");
  }
  // Removed last and in either case; with this key gone, later launches return at the first check.
  defaults.Remove("appLanguage");
}

void AppDelegate::Launch() {
  // A second call does nothing. Under unit tests launched_ stays false, so BecameActive does
  // nothing either.
  if (o_.running_unit_tests || launched_) return;
  launched_ = true;
  auto& state = *o_.state;
  // 1. How this run was started.
  launched_as_login_item_ = o_.launched_as_login_item;
  log_.Info("app.launch", {{"login_item", launched_as_login_item_}});
  // 2. Why an earlier run's tunnel stopped is no news to this one.
  if (!o_.shared_folder.empty()) extshared::TunnelStopReasonStore(o_.shared_folder).Clear();
  // 3. The daemon: launched, or one already answering used.
  if (o_.daemon_process) o_.daemon_process->Start();
  // 4. The menu bar of the windows.
  o_.windows->SetMenuBar([weak = weak_from_this()](std::string_view window) {
    // A bar asked for after the delegate is gone is empty.
    auto self = weak.lock();
    return self ? self->MenuBar(window) : std::vector<ui::MenuItem>{};
  });
  // 5, 6. The tunnel host.
  if (auto* extension = state.system_extension_manager()) extension->Activate();
  state.ObserveVPNConfigurationChanges();
  // 7. The machine waking, the session coming back, and the session's end.
  if (o_.watch_logind) {
    // The delegate owns the watcher, so a strong pointer in these callbacks would let the delegate
    // keep itself alive.
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    logind_ = std::make_unique<LogindWatcher>(
        o_.executor, o_.log ? o_.log->For("Logind") : Logger(), o_.session_id,
        LogindWatcher::Callbacks{.woke =
                                     [weak] {
                                       if (auto self = weak.lock()) self->Wake("sleep");
                                     },
                                 .session_active =
                                     [weak] {
                                       if (auto self = weak.lock()) self->Wake("session");
                                     },
                                 .shutting_down =
                                     [weak] {
                                       if (auto self = weak.lock()) self->RequestQuit("shutdown");
                                     }});
  }
  // 8.
  ClearLegacyLanguageOverride(*o_.defaults);
  // 9.
  if (auto* monitor = state.network_monitor()) monitor->Start();
  // 10.
  if (o_.start_update_checks) o_.start_update_checks();
  // 11. The login item as the desktop has it, for the settings' switch.
  o_.defaults->Set("launchAtLogin",
                   o_.launch_at_login != nullptr && o_.launch_at_login->IsEnabled());
  // 12.
  if (o_.start_notifications) o_.start_notifications();
  // 13.
  startup_task_ =
      MainTask::Start(o_.executor, [weak = weak_from_this()]() -> asio::awaitable<void> {
        // From here the task holds the delegate until Startup ends, so Startup may use members
        // after each wait.
        auto self = weak.lock();
        if (!self) co_return;
        co_await self->Startup();
      });
}

// Returns in three cases: the daemon answered, the startup was cancelled, or the probes ran out.
// The caller is not told which, and startup goes on even with a daemon that never answered.
asio::awaitable<void> AppDelegate::WaitUntilDaemonReady() {
  std::string path = o_.daemon_socket_path;
  // Without a path of its own in the options, the probe uses the socket of the state's daemon
  // client.
  if (path.empty()) path = o_.state->daemon_client()->transport().SocketPath();
  daemon::UnixSocketClient client(path, *o_.clocks.monotonic, std::chrono::seconds(3),
                                  std::chrono::seconds(10));
  for (int attempt = 0;; ++attempt) {
    if (startup_task_.CancelRequested()) co_return;
    try {
      co_await client.Request("GET", "/v1/health", {}, std::nullopt);
      co_return;
    } catch (const std::exception&) {
      // Refused, timed out or not 2xx: one failed probe.
    }
    try {
      co_await o_.clocks.boot->Sleep(o_.health_probe_pause);
    } catch (const std::exception&) {
      // Cancelled: the next check ends the wait.
    }
    // attempt counts from 0, so the 50th failure is attempt 49. The pause comes before this test,
    // so it follows the last probe too.
    if (attempt == kHealthProbes - 1) co_return;
  }
}

asio::awaitable<void> AppDelegate::Startup() {
  auto state = o_.state;
  try {
    if (state->daemon.Peek() != DaemonState::kStarting) state->daemon.Set(DaemonState::kStarting);
    co_await WaitUntilDaemonReady();
    // The wait also returns when cancelled, so this check keeps a quit during the probes from
    // going on to restore a session.
    if (startup_task_.CancelRequested()) co_return;
    std::optional<std::string> legacy_subject;
    if (o_.migrate_legacy_session) legacy_subject = co_await o_.migrate_legacy_session();
    co_await state->RestoreSavedSession(legacy_subject);
    co_await state->RefreshVPNProfileState();
    // A member already signed in with the configuration installed is not sent through
    // onboarding again.
    if (!state->onboarding_completed.Peek() && state->account.Peek().IsAuthenticated() &&
        state->vpn_profile.Peek().kind == models::VPNProfileState::Kind::kInstalled) {
      state->CompleteOnboarding();
      if (state->onboarding_page.Peek()) state->onboarding_page.Set(std::nullopt);
    }
    // Comes after the session and the profile are restored, so that the gate judges the restored
    // state and not the empty one of a fresh start.
    state->EnforceLoginGate();
    state->daemon_client()->Start();
    // Waits only while the state is kUnreachable; any other state goes straight on. With 10 pauses
    // of 50 ms the status item and the window are held back by about half a second at most.
    for (int polls = 0; state->daemon.Peek() == DaemonState::kUnreachable;) {
      if (startup_task_.CancelRequested()) co_return;
      try {
        co_await o_.clocks.boot->Sleep(kDaemonStatePause);
      } catch (const std::exception&) {
      }
      // Tested before counting, so a state that changed during the last pause is not taken for a
      // timeout.
      if (state->daemon.Peek() != DaemonState::kUnreachable) break;
      if (++polls == kDaemonStatePolls) break;
    }
    if (startup_task_.CancelRequested()) co_return;
    if (o_.create_status_item) o_.create_status_item();
    // Pending needs both an unfinished onboarding and a page to show; clearing onboarding_page
    // above is enough to make it false.
    const bool onboarding_pending =
        !state->onboarding_completed.Peek() && state->onboarding_page.Peek().has_value();
    if (OpensDashboardAtLaunch(onboarding_pending, launched_as_login_item_)) {
      o_.windows->OpenDashboard(DashboardTab::kHome);
    }
    log_.Info("app.startup.finished", {{"dashboard", o_.windows->IsVisible(kDashboardWindow)}});
  } catch (const boost::system::system_error& e) {
    // Cancelled at quit: the task ends where it stood.
    if (e.code() != asio::error::operation_aborted) throw;
  }
}

void AppDelegate::Reopen() {
  // A window opened now would appear in the middle of a quit.
  if (tearing_down_ || terminated_) return;
  o_.windows->OpenDashboard(DashboardTab::kHome);
}

void AppDelegate::BecameActive() {
  if (!launched_ || terminated_) return;
  o_.state->RevalidatePermissions();
}

void AppDelegate::Wake(std::string_view source) {
  if (terminated_) return;
  log_.Info("app.wake", {{"source", source}});
  // Taken before the task starts, so the reconcile is given the time of the wake itself, however
  // late the coroutine gets to run.
  const Duration now = o_.clocks.monotonic->Now();
  MainTask::Start(o_.executor, [weak = weak_from_this(), now]() -> asio::awaitable<void> {
    auto self = weak.lock();
    if (!self) co_return;
    if (self->o_.reconcile_after_wake) {
      co_await self->o_.reconcile_after_wake(now);
    } else {
      auto state = self->o_.state;
      co_await state->ReconcileAfterWake(now);
    }
  });
}

// The first call starts the tear-down and returns at once; the process ends later, from
// WillTerminate. A second call ends it directly, and when the first call's task then reaches
// WillTerminate, terminated_ makes that a no-op.
void AppDelegate::RequestQuit(std::string_view source) {
  if (terminated_) return;
  log_.Info("app.quit.requested", {{"source", source}, {"again", tearing_down_}});
  if (tearing_down_) {
    // A second request while the tunnel goes down: at once.
    WillTerminate();
    return;
  }
  // Set before the task starts, so another request or a Reopen that arrives meanwhile already sees
  // the quit. It is not reset here: a quit once begun is not taken back.
  tearing_down_ = true;
  teardown_task_ =
      MainTask::Start(o_.executor, [self = shared_from_this()]() -> asio::awaitable<void> {
        co_await self->TearDown();
        self->WillTerminate();
      });
}

asio::awaitable<void> AppDelegate::TearDown() {
  // The tunnel's tear-down against the timer; whichever ends first cancels the other, and
  // the quit goes on once both have ended.
  struct Race {
    MainTask teardown, timer;
    bool teardown_done = false;
  };
  // Shared by both tasks, because each must reach the other's handle and either may be the last to
  // finish.
  auto race = std::make_shared<Race>();
  auto tear_down = o_.tear_down_for_exit;
  if (!tear_down) {
    tear_down = [state = o_.state]() -> asio::awaitable<void> {
      co_await state->TearDownForExit();
    };
  }
  Clock* boot = o_.clocks.boot;
  const Duration limit = o_.quit_timeout;
  Logger log = log_;
  race->teardown = MainTask::Start(o_.executor, [tear_down, race]() -> asio::awaitable<void> {
    try {
      if (tear_down) co_await tear_down();
    } catch (const std::exception&) {
      // Reports nothing: the quit goes on.
    }
    race->teardown_done = true;
    if (race->timer) race->timer.Cancel();
  });
  race->timer = MainTask::Start(o_.executor, [boot, limit, race, log]() -> asio::awaitable<void> {
    try {
      co_await boot->Sleep(limit);
    } catch (const std::exception&) {
      // A cancelled sleep means the tear-down finished first, so this leaves before the warning
      // and the cancel below.
      co_return;
    }
    log.Warn("app.quit.teardown_timed_out");
    race->teardown.Cancel();
  });
  // The tear-down may have ended before the timer existed.
  if (race->teardown_done) race->timer.Cancel();
  try {
    // This wait has no limit of its own: after the timer fires, the quit still depends on the
    // tear-down ending once cancelled. A tear_down_for_exit given in the options must therefore
    // respond to cancellation.
    co_await race->teardown.Wait();
    co_await race->timer.Wait();
  } catch (const std::exception&) {
  }
}

void AppDelegate::WillTerminate() {
  if (terminated_) return;
  // Set before the steps below, so that a step which leads back here, or to RequestQuit, finds the
  // work already claimed.
  terminated_ = true;
  // 1.
  if (startup_task_) startup_task_.Cancel();
  // 2. A daemon this run launched ends; one it found running stays.
  if (o_.daemon_process) o_.daemon_process->Stop();
  // 3.
  o_.state->daemon_client()->Stop();
  // 4.
  if (auto* monitor = o_.state->network_monitor()) monitor->Stop();
  // 5.
  o_.windows->PrepareForTermination();
  // 6.
  if (o_.close_status_item) o_.close_status_item();
  // 7.
  if (logind_) logind_->Stop();
  log_.Info("app.terminating");
  // Comes last, when the daemon, the client, the monitor and the windows have been dealt with;
  // nothing here may rely on running after it.
  if (o_.terminate) o_.terminate();
}

MenuContext AppDelegate::CurrentMenuContext(std::string_view window) const {
  const auto& state = *o_.state;
  MenuContext c;
  c.dashboard_navigation_enabled = state.DashboardNavigationEnabled();
  // Get rather than Peek: a menu bar built inside a tracking scope is to hear when this changes.
  c.shows_resources = state.resources_endpoint_available.Get();
  (void)o_.windows->Revision();
  c.dashboard_exists = o_.windows->DashboardExists();
  c.dashboard_is_key = window == kDashboardWindow;
  c.dashboard_search_available = o_.windows->DashboardSearchAvailable();
  c.dashboard_has_sheet = o_.windows->DashboardHasSheet();
  c.connection_toggle_on = state.ConnectionToggleOn();
  c.connection_toggle_disabled_reason = state.ConnectionToggleDisabledReason();
  return c;
}

std::vector<ui::MenuItem> AppDelegate::MenuBar(std::string_view window) {
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  // The name is copied into the callback because the view passed in need not outlive this call,
  // while the menu item does. Each item thus acts on the window whose bar it belongs to.
  return MenuBarItems(menus_, CurrentMenuContext(window),
                      [weak, window = std::string(window)](const MenuEntry& entry) {
                        if (auto self = weak.lock()) self->RunCommand(entry, window);
                      });
}

// Navigation and edit commands are tried first and return at once; the switch handles the rest,
// and a command without a case there does nothing.
void AppDelegate::RunCommand(const MenuEntry& entry, std::string_view window) {
  if (terminated_) return;
  // The rules again: a menu shown a moment ago, or a key, may be out of date.
  if (!ValidateMenuCommand(entry.command, CurrentMenuContext(window)).enabled) {
    menu_log_.Debug("menu.command.disabled", {{"id", entry.id}});
    return;
  }
  menu_log_.Debug("menu.command", {{"id", entry.id}});
  auto& state = *o_.state;
  if (auto tab = TabOf(entry.command)) return o_.windows->OpenDashboard(*tab);
  if (auto edit = EditOf(entry.command)) return o_.windows->SendEditAction(*edit);
  switch (entry.command) {
    case MenuCommand::kAbout:
      o_.windows->OpenAbout();
      break;
    case MenuCommand::kOpenSettings:
      o_.windows->OpenSettings();
      break;
    case MenuCommand::kQuit:
      // Choosing Quit again during the tear-down goes through the second-request path and does not
      // wait for the tunnel.
      RequestQuit("menu");
      break;
    case MenuCommand::kFind:
      if (o_.notifications) o_.notifications->Post(views::kDashboardFocusSearch, nullptr, {});
      break;
    case MenuCommand::kToggleConnection:
      // A reason of any kind blocks the toggle. Otherwise the present position is inverted, so the
      // same command both connects and disconnects.
      if (state.ConnectionToggleDisabledReason()) break;
      state.SetConnectionToggleOn(!state.ConnectionToggleOn());
      break;
    case MenuCommand::kMinimize:
      o_.windows->Minimize(window);
      break;
    case MenuCommand::kCloseWindow:
      o_.windows->Close(window);
      break;
    case MenuCommand::kOpenLogFolder:
      if (o_.open_log_folder) o_.open_log_folder(nullptr);
      break;
    case MenuCommand::kSendFeedback:
      o_.windows->OpenDashboard(std::nullopt);
      state.shows_feedback.Set(true);
      break;
    case MenuCommand::kOpenURL:
      if (o_.url_opener) {
        // Open returns an error only on failure; that is logged and the command ends there.
        if (auto err = o_.url_opener->Open(entry.url)) {
          menu_log_.Error("menu.open_url_failed", {{"err", logvalue::LogValue(err.Message())}});
        }
      }
      break;
    default:
      break;
  }
}

}  // namespace corvane::app::shell

// corvane: the desktop application. Flags choose how it runs: on the desktop (default), or
// without a display reading commands on standard input (--headless).

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/system/system_error.hpp>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <istream>
#include <optional>
#include <string>
#include <string_view>

#include "app/auth/auth_config.h"
#include "app/auth/secret_service_backend.h"
#include "app/auth/token_store.h"
#include "app/console/console_api_client.h"
#include "app/daemon/daemon_client.h"
#include "app/daemon_process.h"
#include "app/dashboard/connectivity_check_sheet.h"
#include "app/dashboard/dashboard_view.h"
#include "app/dashboard/settings_view.h"
#include "app/env.h"
#include "app/https/https_client.h"
#include "app/log_folder.h"
#include "app/main_loop.h"
#include "app/menubar/status_item.h"
#include "app/notify/freedesktop_centre.h"
#include "app/notify/service.h"
#include "app/observe.h"
#include "app/shell/delegate.h"
#include "app/shell/instance.h"
#include "app/shell/network_monitor.h"
#include "app/shell/windows.h"
#include "app/signin/auth_client.h"
#include "app/state/app_state.h"
#include "app/update/update_services.h"
#include "app/view_host.h"
#include "app/views/about.h"
#include "app/vpn/control_socket_configurations.h"
#include "app/vpn/system_extension.h"
#include "app/vpn/transparent_proxy.h"
#include "app/vpn/vpn_manager.h"
#include "app/vpn/vpn_profile.h"
#include "base/file.h"
#include "dashboard_commands.h"
#include "logvalue/logvalue.h"
#include "panel_commands.h"
#include "resource_commands.h"
#include "ui/headless.h"
#include "ui/qt/qt_app.h"
#include "ui/qt/qt_platform.h"
#include "ui/qt/qt_renderer.h"

namespace {

using namespace corvane;

constexpr const char* kUsage =
    "usage: corvane [--headless [--dump-state] [--virtual-clock]]\n"
    "               [--endpoints FILE] [--ca-file FILE] [--login-item] [--external-daemon]\n"
    "               [--extension-control SOCKET] [--extension-binary PATH]\n"
    "  --headless      run without a display; commands on standard input:\n"
    "                  press ID | type ID TEXT | key NAME | dump | menubar | windows | state |\n"
    "                  advance DURATION | open-log-folder | activity | sign-in | cancel-sign-in |\n"
    "                  sign-out | add-account | switch-account PROFILE_ID | connect | disconnect "
    "|\n"
    "                  quit | update-action (the update button) | update-checks (every 6 h) |\n"
    "                  action installVPNProfile|advanceOnboarding|onboardingBack|\n"
    "                  completeOnboarding|dismissOnboarding|revalidatePermissions |\n"
    "                  vpn-profile ensure | vpn-profile on-demand ADDRESS [SETTINGS-FILE] |\n"
    "                  request-access RESOURCE_ID DURATION|- REASON | toggle-favorite ID |\n"
    "                  reauthenticate ID | cancel-reauthentication |\n"
    "                  tray | tray activate | panel [COMMAND] | panel close |\n"
    "                  dashboard | dashboard open [TAB] | dashboard close |\n"
    "                  dashboard navigate TAB [SEARCH] | dashboard navigate-unaddressed TAB |\n"
    "                  clipboard | window NAME [COMMAND] (press, type, key and dump act on\n"
    "                  the dashboard)\n"
    "  --dump-state    with --headless: print the app's state as one JSON line\n"
    "                  {\"t\": seconds, \"state\": {...}} whenever it changes; activity fetches\n"
    "                  the connections and traffic the Activity page shows\n"
    "  --virtual-clock with --headless: time stands still until \"advance DURATION\" (such as\n"
    "                  300s, 5m, 250ms) moves it; both of the app's clocks and the dump's t\n"
    "  --endpoints FILE  the outside addresses from a JSON file: \"signin\", \"controlplane\",\n"
    "                  \"website\", \"downloads\" origins, \"tenant_console_domain\"; the update\n"
    "                  checks' \"update_download_domain\", \"dpkg_deb\", \"gpgv\",\n"
    "                  \"update_keyring\", \"update_signer_fingerprint\"\n"
    "  --ca-file FILE  trust the PEM certificates in FILE for outside services, beside the\n"
    "                  system's roots\n"
    "  --external-daemon  follow a daemon started elsewhere (a system service, a test):\n"
    "                  start and supervise none\n"
    "  --extension-control SOCKET  the tunnel host's control socket\n"
    "                  (default /run/corvane-extension/control.sock)\n"
    "  --extension-binary PATH  the tunnel host's program, whose presence activation checks\n"
    "                  (default: beside this program, else the installed one)\n"
    "  --login-item    started at login (by the autostart entry): the dashboard opens only\n"
    "                  while onboarding is still to be done\n"
    "Every run starts and supervises the daemon (unless --external-daemon) and follows it; a\n"
    "second start shows the running one's dashboard and ends. Quit: the menu, SIGTERM, SIGINT,\n"
    "the end of the session, \"quit\" or the end of standard input.\n";

std::string SelfExe() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "corvane";
  buf[n] = '\0';
  return buf;
}

// The release channel the build names (an empty one names none).
std::optional<std::string> ReleaseChannel() {
  return std::string(CORVANE_RELEASE_CHANNEL);
}

// The licence text: installed, else the source tree's (a build run from its folder).
std::optional<std::string> LicencePath() {
  for (const char* p : {CORVANE_LICENCE_INSTALLED, CORVANE_LICENCE_SOURCE}) {
    if (::access(p, R_OK) == 0) return std::string(p);
  }
  return std::nullopt;
}

// The desktop services of a real run; the clipboard and the windows are the caller's.
struct Services {
  explicit Services(app::MainLoop& loop)
      : log_store(app::BootClock()),
        log(log_store, app::BootClock(),
            ::getenv("CORVANE_DEBUG") ? app::LogLevel::kDebug : app::LogLevel::kInfo),
        preferences(app::JsonFilePreferences::DefaultPath(), log.For("Preferences")),
        url_opener(loop.executor(), log.For("Url")),
        path_opener(loop.executor(), log.For("Url")),
        log_folder(app::LogFolder::DefaultPath(), loop, log, app::BootClock(), path_opener),
        spawner(loop.executor()),
        appearance(loop.executor(), preferences, log.For("Appearance")),
        launch_at_login(app::AutostartLaunchAtLogin::DefaultPath(), SelfExe(),
                        log.For("LaunchAtLogin")),
        frames(preferences) {}

  app::Env Make(app::MainLoop& loop, ui::Clipboard* clipboard, ui::WindowService* windows) {
    app::Env env;
    env.executor = loop.executor();
    env.clocks = app::Clocks::Real();
    env.log = &log;
    env.preferences = &preferences;
    env.url_opener = &url_opener;
    env.clipboard = clipboard;
    env.app_lookup = &app_lookup;
    env.notifications = &notifications;
    env.appearance = &appearance;
    env.windows = windows;
    env.launch_at_login = &launch_at_login;
    return env;
  }

  app::LogStore log_store;
  app::AppLog log;
  app::JsonFilePreferences preferences;
  app::XdgUrlOpener url_opener;
  app::XdgLocalPathOpener path_opener;
  app::LogFolder log_folder;
  app::PosixProcessSpawner spawner;
  app::XdgAppLookup app_lookup;
  app::NotificationBus notifications;
  app::PortalAppearance appearance;
  app::AutostartLaunchAtLogin launch_at_login;
  app::PreferencesFrameStore frames;
};

#ifndef CORVANE_BIN_DIR
#define CORVANE_BIN_DIR ""
#endif

// Where the tunnel host is: its control socket and its program.
struct TunnelHostSettings {
  std::string control{app::vpn::kDefaultControlSocket};
  std::string binary;
};

// The tunnel host's program beside this one when it is there, else the installed one.
std::string FindExtensionBinary() {
  const std::string self = SelfExe();
  if (auto slash = self.rfind('/'); slash != std::string::npos) {
    std::string beside = self.substr(0, slash + 1) + "corvane-extension";
    if (::access(beside.c_str(), F_OK) == 0) return beside;
  }
  return std::string(CORVANE_BIN_DIR) + "/corvane-extension";
}

// The services over the tunnel host, as the program keeps them.
struct TunnelServices {
  std::shared_ptr<app::vpn::ControlSocketConfigurations> configurations;
  std::shared_ptr<app::vpn::VPNManager> vpn;
};

// The app's state with its services: the sign-in and console clients, the network monitor
// and the services over the tunnel host (the VPN service among them).
std::shared_ptr<app::state::AppState> MakeAppState(app::MainLoop& loop, Services& services,
                                                   app::Clocks clocks,
                                                   const app::auth::AuthConfig& auth_config,
                                                   const TunnelHostSettings& host,
                                                   TunnelServices& tunnel,
                                                   app::signin::AuthClient::Deps sign_in) {
  app::state::AppState::Options options;
  options.executor = loop.executor();
  options.clocks = clocks;
  options.auth_config = auth_config;
  options.log = &services.log;
  options.defaults = &services.preferences;
  auto ex = loop.executor();
  auto configurations =
      app::vpn::ControlSocketConfigurations::Create({.executor = ex,
                                                     .control_path = host.control,
                                                     .clock = clocks.boot,
                                                     .log = services.log.For("VPN")});
  tunnel.configurations = configurations;
  app::Logger vpn_log = services.log.For("VPN");
  options.services.vpn_manager = [ex, configurations, vpn_log, clocks, &tunnel](
                                     std::weak_ptr<app::state::AppState> app,
                                     bool no_saved_configs) {
    tunnel.vpn = app::vpn::VPNManager::Create({.executor = ex,
                                               .configurations = configurations,
                                               .app = std::move(app),
                                               .log = vpn_log,
                                               .boot = clocks.boot,
                                               .no_saved_configs = no_saved_configs});
    return tunnel.vpn;
  };
  options.services.transparent_proxy_manager = [ex, configurations, vpn_log] {
    return app::vpn::TransparentProxyManager::Create(ex, configurations, vpn_log);
  };
  options.services.system_extension_manager = [ex, configurations, &host,
                                               &services](app::state::AppState* app) {
    return app::vpn::SystemExtensionManager::Create(
        ex, app, app::vpn::NewHostActivation(host.binary, configurations),
        services.log.For("SystemExtension"));
  };
  options.services.observe_vpn_configurations = [configurations](std::function<void()> fn) {
    return configurations->ObserveConfigurationChanges(std::move(fn));
  };
  options.services.console_api = app::console::ConsoleAPIClient::Factory(sign_in.http);
  options.services.auth_client = app::signin::AuthClient::Factory(std::move(sign_in));
  app::Logger network_log = services.log.For("Network");
  options.services.network_monitor = [ex, network_log](std::weak_ptr<app::state::AppState> app) {
    return app::shell::NetworkMonitor::Create(ex, std::move(app), network_log,
                                              app::shell::NewNetlinkPathSource(ex, network_log));
  };
  return app::state::AppState::Create(std::move(options));
}

// "action NAME": the state's operations that pages and the shell call, for a run without
// those pages.
bool RunStateAction(app::state::AppState& state, std::string_view name) {
  if (name == "installVPNProfile") {
    state.InstallVPNProfile();
  } else if (name == "advanceOnboarding") {
    state.AdvanceOnboarding();
  } else if (name == "onboardingBack") {
    state.OnboardingBack();
  } else if (name == "completeOnboarding") {
    state.CompleteOnboarding();
  } else if (name == "dismissOnboarding") {
    state.DismissOnboarding();
  } else if (name == "revalidatePermissions") {
    state.RevalidatePermissions();
  } else {
    return false;
  }
  return true;
}

// "vpn-profile ensure" starts an ensure of the packet-tunnel configuration and answers at
// once (so that two in a row run together); "vpn-profile on-demand ADDRESS [FILE]" writes
// what a connect writes (address, settings from FILE, purpose full, on-demand on) and
// answers when it is saved.
void RunVPNProfileCommand(app::MainLoop& loop, TunnelServices& tunnel, std::string_view args,
                          std::function<void(std::string)> answer) {
  if (!tunnel.vpn) return answer("error no VPN service");
  auto vpn = tunnel.vpn;
  if (args == "ensure") {
    app::MainTask::Start(loop.executor(), [vpn]() -> boost::asio::awaitable<void> {
      co_await vpn->InstallProfile();
    });
    return answer("ok");
  }
  if (!args.starts_with("on-demand ")) return answer("error vpn-profile: ensure or on-demand");
  std::string rest(args.substr(10));
  const std::string address = rest.substr(0, rest.find(' '));
  std::optional<tunnelsettings::TunnelSettings> settings;
  if (auto sp = rest.find(' '); sp != std::string::npos) {
    auto text = base::ReadFile(rest.substr(sp + 1));
    if (text) settings = tunnelsettings::TunnelSettings::Decode(*text);
    if (!settings) return answer("error vpn-profile: no tunnel settings in that file");
  }
  app::MainTask::Start(loop.executor(),
                       [vpn, address, settings, answer]() -> boost::asio::awaitable<void> {
                         auto m = co_await vpn->Store().Ensure();
                         if (!m) {
                           answer("error " + m.error().Message());
                           co_return;
                         }
                         const bool saved = co_await app::vpn::ApplyOnDemandConfig(
                             **m, address, settings, "full", true, app::Logger());
                         answer(saved ? "ok" : "error the configuration was not saved");
                       });
}

// What the sign-in client needs of the program: the keyring behind its worker and the HTTPS
// client. Built before the state, ended after it.
struct SignInServices {
  SignInServices(app::MainLoop& loop, Services& services, app::Clocks clocks,
                 app::VirtualClock* virtual_clock, const std::string& ca_file)
      : store(keyring, app::auth::TokenStore::ServiceName(false), services.log.For("TokenStore")),
        worker(store,
               [&loop](std::function<void()> fn) { loop.PostFromAnyThread(std::move(fn)); }) {
    auto made = app::https::HttpsClient::Create(
        {.executor = loop.executor(),
         .post_back = [&loop](std::function<void()> fn) { loop.PostFromAnyThread(std::move(fn)); },
         .clock = clocks.monotonic,
         .ca_file = ca_file});
    if (made.ok()) {
      http = *made;
    } else {
      std::cerr << "corvane: " << made.error().Message() << "\n";
    }
    deps.executor = loop.executor();
    deps.clocks = clocks;
    deps.log = services.log.For("Auth");
    deps.http = http;
    deps.tokens = &worker;
    deps.url_opener = &services.url_opener;
    if (virtual_clock) {
      // Expiries move with the virtual time, from the real time at the start.
      deps.wall_now = [start = std::chrono::system_clock::now(), began = virtual_clock->Now(),
                       virtual_clock] {
        return start + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                           virtual_clock->Now() - began);
      };
    }
  }
  app::auth::SecretServiceBackend keyring;
  app::auth::TokenStore store;
  app::auth::TokenStoreWorker worker;
  std::shared_ptr<app::https::HttpsClient> http;
  app::signin::AuthClient::Deps deps;
};

// The account commands, until the welcome screen and the panel carry their buttons: each calls
// what the button will. True when line was one of them; next reads the next line.
bool AccountCommand(const std::string& line, const std::shared_ptr<app::state::AppState>& state,
                    app::MainLoop& loop, const std::function<void()>& next) {
  auto answer = [&](const std::string& text) {
    std::cout << text << std::endl;
    next();
    return true;
  };
  if (line == "sign-in") {
    const auto& failure = state->auth_failure.Peek();
    if (failure && failure->kind == app::models::AuthFailure::Kind::kMfaRequired) {
      state->StartLoginRequiringMFA();
    } else {
      state->StartLogin();
    }
    return answer("ok");
  }
  if (line == "cancel-sign-in") {
    state->CancelLogin();
    return answer("ok");
  }
  if (line == "sign-out") {
    state->SignOut();
    return answer("ok");
  }
  if (line == "add-account") {
    state->AddAnotherAccount();
    return answer("ok");
  }
  // The connect switch, as the panel will write it; a reason present keeps it as it is.
  if (line == "connect" || line == "disconnect") {
    if (auto reason = state->ConnectionToggleDisabledReason()) return answer("error " + *reason);
    state->SetConnectionToggleOn(line == "connect");
    return answer("ok");
  }
  if (line.starts_with("switch-account ")) {
    const std::string id = line.substr(15);
    std::optional<app::models::AccountProfile> profile;
    for (const auto& p : state->profiles.Peek()) {
      if (p.id == id) profile = p;
    }
    if (!profile) return answer("error no profile " + id);
    // Answered once the switch has ended, however it ended.
    boost::asio::co_spawn(
        loop.executor(),
        [state, profile = *profile, &next]() -> boost::asio::awaitable<void> {
          co_await state->SwitchAccount(profile);
          std::cout << "ok" << std::endl;
          next();
        },
        boost::asio::detached);
    return true;
  }
  return false;
}

// Prints the state now and again after every change of what it showed, at most once per turn
// of the loop.
class StateDump {
 public:
  StateDump(app::MainLoop& loop, const app::state::AppState& state, app::Clock& clock)
      : loop_(loop), state_(state), clock_(clock) {}
  void Print() {
    observation_.Cancel();
    scheduled_ = false;
    std::string json = app::Track([this] { return app::state::DumpStateJson(state_); },
                                  [this] { Schedule(); }, observation_);
    if (json == last_) return;
    last_ = json;
    const double t = std::chrono::duration<double>(clock_.Now()).count();
    std::cout << "{\"t\":" << std::fixed << t << ",\"state\":" << json << "}" << std::endl;
  }
  void PrintAlways() {
    last_.clear();
    Print();
  }

 private:
  void Schedule() {
    if (scheduled_) return;
    scheduled_ = true;
    boost::asio::post(loop_.executor(), [this] {
      if (scheduled_) Print();
    });
  }
  app::MainLoop& loop_;
  const app::state::AppState& state_;
  app::Clock& clock_;
  app::Observation observation_;
  std::string last_;
  bool scheduled_ = false;
};

// "300s", "5m", "1.5h", "250ms": a non-negative number and its unit.
std::optional<app::Duration> ParseDuration(std::string_view text) {
  std::size_t unit = 0;
  while (unit < text.size() &&
         (std::isdigit(static_cast<unsigned char>(text[unit])) || text[unit] == '.')) {
    ++unit;
  }
  if (unit == 0 || unit > 20) return std::nullopt;
  double value = 0;
  try {
    std::size_t used = 0;
    value = std::stod(std::string(text.substr(0, unit)), &used);
    if (used != unit) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const std::string_view suffix = text.substr(unit);
  double seconds_per_unit = 0;
  if (suffix == "ms") {
    seconds_per_unit = 0.001;
  } else if (suffix == "s") {
    seconds_per_unit = 1;
  } else if (suffix == "m") {
    seconds_per_unit = 60;
  } else if (suffix == "h") {
    seconds_per_unit = 3600;
  } else {
    return std::nullopt;
  }
  const double seconds = value * seconds_per_unit;
  if (!(seconds >= 0) || seconds > 1e8) return std::nullopt;
  return std::chrono::duration_cast<app::Duration>(std::chrono::duration<double>(seconds));
}

#ifndef CORVANE_LIBEXEC_DIR
#define CORVANE_LIBEXEC_DIR ""
#endif

// Keeps corvane-sdwan running beside the app: the one beside this program, else the
// installed one.
std::shared_ptr<app::DaemonProcessManager> MakeDaemonProcessManager(app::MainLoop& loop,
                                                                    Services& services,
                                                                    app::Clock& boot) {
  app::DaemonProcessManager::Options options;
  options.executor = loop.executor();
  options.boot = &boot;
  options.logger = services.log.For("DaemonProcess");
  options.daemon_logger = services.log.For("Daemon");
  options.socket_path = [] { return app::daemon::DaemonClient::DefaultSocketPath(); };
  options.binary_path = app::DaemonProcessManager::FindDaemonBinary(SelfExe(), CORVANE_LIBEXEC_DIR);
  options.spawner = &services.spawner;
  options.daemon_log = &services.log_folder.DaemonLog();
  return app::DaemonProcessManager::Create(std::move(options));
}

// The tray icon with its panel.
std::unique_ptr<app::menubar::StatusItemController> MakeStatusItem(
    const app::Env& env, std::shared_ptr<app::state::AppState> state, ui::Tray& tray,
    std::shared_ptr<app::https::Client> http, const app::auth::AuthConfig& auth_config,
    ui::Appearance appearance, app::menubar::PanelActions actions) {
  app::menubar::StatusItemDeps deps;
  deps.env = &env;
  deps.state = std::move(state);
  deps.tray = &tray;
  deps.http = std::move(http);
  deps.auth_config = &auth_config;
  deps.appearance = appearance;
  deps.actions = std::move(actions);
  return std::make_unique<app::menubar::StatusItemController>(std::move(deps));
}

// The settings page's word for what the desktop allows.
app::dashboard::NotificationAuthorization SettingsAuthorization(
    app::notify::AuthorizationStatus status) {
  switch (status) {
    case app::notify::AuthorizationStatus::kNotDetermined:
      return app::dashboard::NotificationAuthorization::kNotDetermined;
    case app::notify::AuthorizationStatus::kAuthorized:
      return app::dashboard::NotificationAuthorization::kAuthorized;
    case app::notify::AuthorizationStatus::kDenied:
      break;
  }
  return app::dashboard::NotificationAuthorization::kDenied;
}

// Whether notices may be shown, as the service finds out; none yet: not.
boost::asio::awaitable<bool> AskNotificationPermission(
    std::shared_ptr<app::notify::NotificationService> notices) {
  if (!notices) co_return false;
  co_return co_await notices->RequestPermission();
}

// The desktop notices: the session bus's notification server as the centre; a click opens the
// dashboard, which holds them back while it is the active window.
std::shared_ptr<app::notify::NotificationService> MakeNotificationService(
    app::MainLoop& loop, Services& services, const std::shared_ptr<app::state::AppState>& state,
    app::shell::AppWindows& windows, app::Clocks clocks,
    const app::signin::AuthClient::Deps& sign_in) {
  auto centre =
      std::make_shared<app::notify::FreedesktopCentre>(app::notify::FreedesktopCentre::Options{
          .executor = loop.executor(), .log = services.log.For("Notification")});
  return app::notify::NotificationService::Create(
      {.executor = loop.executor(),
       .state = state,
       .centre = std::move(centre),
       .preferences = &services.preferences,
       .clock = clocks.boot,
       // The virtual time's wall clock where there is one.
       .wall_now = sign_in.wall_now,
       .log = services.log.For("Notification"),
       .dashboard_is_key = [&windows] { return windows.IsKey(app::shell::kDashboardWindow); },
       .open_dashboard =
           [&windows](app::models::DashboardTab tab) { windows.OpenDashboard(tab); }});
}

// The dashboard's page from its name ("home", "resources", ...); Home for any other.
app::shell::DashboardTab DashboardTabNamed(std::string_view name) {
  using app::shell::DashboardTab;
  for (DashboardTab tab :
       {DashboardTab::kResources, DashboardTab::kDevices, DashboardTab::kActivity}) {
    if (app::shell::DashboardTabName(tab) == name) return tab;
  }
  return DashboardTab::kHome;
}

// How this run goes, from the command line.
struct RunOptions {
  bool headless = false;
  bool dump_state = false;
  bool virtual_clock = false;
  bool external_daemon = false;
  bool login_item = false;
  app::auth::AuthConfig auth_config = app::auth::AuthConfig::Built();
  TunnelHostSettings host;
  std::string ca_file;
  app::update::UpdateSettings update_settings = app::update::UpdateSettings::Built();
};

#ifndef CORVANE_VERSION_TEXT
#define CORVANE_VERSION_TEXT ""
#endif

// The commands of a run without a display, read one line at a time from standard input; the
// end of input is a quit like any other.
class CommandReader {
 public:
  CommandReader(app::MainLoop& loop, std::function<void(const std::string&)> handle,
                std::function<void()> at_end)
      : input_(loop.Io(), ::dup(STDIN_FILENO)),
        // A line longer than this ends the reader like the end of input.
        buffer_(4 << 20),
        handle_(std::move(handle)),
        at_end_(std::move(at_end)) {}
  // Reads the next command; each handler calls it again once it has answered.
  void Next() {
    boost::asio::async_read_until(input_, buffer_, '\n',
                                  [this](const boost::system::error_code& ec, std::size_t) {
                                    if (ec) {
                                      if (at_end_) at_end_();
                                      return;
                                    }
                                    std::istream in(&buffer_);
                                    std::string line;
                                    std::getline(in, line);
                                    handle_(line);
                                  });
  }

 private:
  boost::asio::posix::stream_descriptor input_;
  boost::asio::streambuf buffer_;
  std::function<void(const std::string&)> handle_;
  std::function<void()> at_end_;
};

// The visible windows as a JSON array of their names.
std::string VisibleWindowsJson(const ui::HeadlessWindowService& windows) {
  std::string out = "[";
  for (const auto& name : windows.VisibleWindows()) {
    if (out.size() > 1) out += ",";
    out += "\"" + name + "\"";
  }
  return out + "]";
}

// The program: the state and its services, the windows, the shell that launches and quits,
// and either Qt's event loop or the command reader of a run without a display.
int Run(int argc, char** argv, const RunOptions& opt,
        std::unique_ptr<app::shell::InstanceLock> instance) {
  app::MainLoop loop;
  std::unique_ptr<ui::qt::QtApp> qt;
  if (!opt.headless) {
    qt = std::make_unique<ui::qt::QtApp>(
        argc, argv, ui::qt::LoopHooks{loop.ReactorFd(), [&loop] { return loop.Poll(); }});
  }
  Services services(loop);
  // Tests move virtual time with "advance"; it serves as both of the app's clocks.
  std::unique_ptr<app::VirtualClock> clock;
  app::Clocks clocks = app::Clocks::Real();
  if (opt.virtual_clock) {
    clock = std::make_unique<app::VirtualClock>(loop.Io());
    clocks = {clock.get(), clock.get()};
  }
  SignInServices sign_in(loop, services, clocks, clock.get(), opt.ca_file);
  if (!sign_in.http) return 1;
  app::signin::AuthClient::Deps deps = sign_in.deps;
  deps.config = opt.auth_config;
  TunnelServices tunnel;
  std::shared_ptr<app::state::AppState> state =
      MakeAppState(loop, services, clocks, opt.auth_config, opt.host, tunnel, std::move(deps));
  app::update::UpdateServices updates = app::update::MakeUpdateServices(
      {.executor = loop.executor(),
       .post_back = [&loop](std::function<void()> fn) { loop.PostFromAnyThread(std::move(fn)); },
       .http = sign_in.http.get(),
       .manifest_url = opt.auth_config.UpdateCheckURL(),
       .settings = opt.update_settings,
       .log = &services.log,
       .opener = &services.path_opener});
  state->UseUpdateServices(updates.checker, updates.downloader);
  std::unique_ptr<StateDump> dump;
  if (opt.dump_state) {
    dump = std::make_unique<StateDump>(loop, *state, *clocks.monotonic);
    dump->Print();
  }
  tunnel.configurations->Start();
  std::shared_ptr<app::DaemonProcessManager> daemon_process;
  if (!opt.external_daemon) daemon_process = MakeDaemonProcessManager(loop, services, *clocks.boot);

  // The windows: Qt's, or renderers that only remember.
  std::unique_ptr<ui::Clipboard> clipboard;
  std::unique_ptr<ui::WindowService> window_service;
  ui::HeadlessWindowService* headless_windows = nullptr;
  if (opt.headless) {
    clipboard = std::make_unique<ui::MemoryClipboard>();
    auto made = std::make_unique<ui::HeadlessWindowService>();
    headless_windows = made.get();
    window_service = std::move(made);
  } else {
    clipboard = std::make_unique<ui::qt::QtClipboard>();
    window_service = std::make_unique<ui::qt::QtWindowService>(&services.frames);
  }
  app::Env env = services.Make(loop, clipboard.get(), window_service.get());
  env.clocks = clocks;
  // The desktop notices, made once the windows are (below) and started at launch.
  std::weak_ptr<app::notify::NotificationService> notices_ref;
  // The dashboard's content: its root view over the state, with the pages that exist.
  app::shell::AppWindows* windows_ref = nullptr;
  app::menubar::AvatarPictures dashboard_pictures(loop.executor(), sign_in.http,
                                                  services.log.For("Avatar"));
  app::dashboard::DashboardView dashboard(
      {.env = &env,
       .state = state,
       .pictures = &dashboard_pictures,
       .auth_config = &opt.auth_config,
       .open_settings = [&windows_ref] { windows_ref->OpenSettings(); },
       // The onboarding's notification switch asks the desktop through the service.
       .request_notification_permission =
           [&notices_ref] { return AskNotificationPermission(notices_ref.lock()); }},
      app::dashboard::AppPages(&loop));
  std::unique_ptr<app::dashboard::SettingsView> settings;
  // Settings' "Run Check" presents the connectivity check over the settings window.
  app::dashboard::ConnectivityCheckHost connectivity_check(env, state);
  auto make_settings = [&] {
    if (settings) return;
    settings = std::make_unique<app::dashboard::SettingsView>(app::dashboard::SettingsDeps{
        .env = &env,
        .state = state,
        .docs_url = opt.auth_config.DocsURL(),
        .version = CORVANE_VERSION_TEXT,
        .channel = ReleaseChannel(),
        .licence_path = LicencePath(),
        .path_opener = &services.path_opener,
        .open_log_folder = [&services] { services.log_folder.Open(); },
        .run_check = [&connectivity_check] { connectivity_check.Open(); },
        .notification_authorization =
            [notices_ref]() -> boost::asio::awaitable<app::dashboard::NotificationAuthorization> {
          auto notices = notices_ref.lock();
          if (!notices) co_return app::dashboard::NotificationAuthorization::kDenied;
          const app::notify::AuthorizationStatus status = co_await notices->Authorization();
          co_return SettingsAuthorization(status);
        },
        .request_notification_authorization = [notices_ref]() -> boost::asio::awaitable<void> {
          if (auto notices = notices_ref.lock()) co_await notices->RequestPermissionIfNeeded();
        }});
  };
  app::shell::AppWindows windows(
      loop.executor(), *window_service, &services.appearance, &services.notifications,
      services.log.For("Dashboard"),
      {.dashboard = [&dashboard] { return dashboard.Render(); },
       .settings =
           [&] {
             make_settings();
             return connectivity_check.Over(settings->Render());
           },
       .about = [] { return app::views::AboutView(CORVANE_VERSION_TEXT); },
       .settings_shown =
           [&] {
             make_settings();
             settings->Shown();
           },
       .settings_activated =
           [&] {
             make_settings();
             settings->Activated();
           },
       // What the desktop allows may have changed while another application was active.
       .app_activated =
           [&] {
             if (settings) settings->ApplicationBecameActive();
           },
       .dashboard_search_available = [&dashboard] { return dashboard.SearchAvailable(); },
       .dashboard_has_sheet = [&dashboard] { return dashboard.HasSheet(); },
       .navigation_object = state.get(),
       .onboarding_showing = [&state] { return state->onboarding_page.Peek().has_value(); }});
  windows_ref = &windows;
  auto notices = MakeNotificationService(loop, services, state, windows, clocks, sign_in.deps);
  notices_ref = notices;

  std::function<void()> terminate = [&] {
    if (qt) {
      qt->Quit(0);
    } else {
      loop.Stop();
    }
  };
  app::shell::AppDelegate::Options o;
  o.executor = loop.executor();
  o.clocks = clocks;
  o.log = &services.log;
  o.state = state;
  o.windows = &windows;
  o.defaults = &services.preferences;
  o.launch_at_login = &services.launch_at_login;
  o.url_opener = &services.url_opener;
  o.notifications = &services.notifications;
  o.daemon_process = daemon_process.get();
  o.shared_folder = app::vpn::SharedFolderForCurrentUser();
  o.auth_config = opt.auth_config;
  o.launched_as_login_item = opt.login_item;
  o.open_log_folder = [&services](std::function<void()> done) {
    services.log_folder.Open(std::move(done));
  };
  o.migrate_legacy_session = [&sign_in]() -> boost::asio::awaitable<std::optional<std::string>> {
    co_return co_await sign_in.worker.Run<std::optional<std::string>>(
        [](app::auth::TokenStore& s) { return s.MigrateLegacySession(); });
  };
  o.start_update_checks = [&state] { state->StartUpdateChecks(); };
  o.start_notifications = [&notices] { notices->StartObserving(); };
  o.session_id = app::shell::LogindWatcher::CurrentSessionId();
  o.terminate = terminate;
  // The tray icon and its panel, from the end of the start-up task to the quit.
  std::shared_ptr<app::shell::AppDelegate> delegate;
  std::unique_ptr<ui::Tray> tray;
  ui::HeadlessTray* headless_tray = nullptr;
  std::unique_ptr<app::menubar::StatusItemController> status_item;
  o.create_status_item = [&] {
    if (status_item) return;
    if (opt.headless) {
      auto made = std::make_unique<ui::HeadlessTray>();
      headless_tray = made.get();
      tray = std::move(made);
    } else {
      tray = std::make_unique<ui::qt::QtTray>();
    }
    app::menubar::PanelActions actions;
    actions.open_dashboard = [&](std::string_view tab, std::optional<std::string> search) {
      windows.OpenDashboard(DashboardTabNamed(tab));
      // A resource of the panel: its page, searched for it.
      if (search) {
        services.notifications.Post(app::shell::kDashboardNavigate, state.get(),
                                    {{"tab", std::string(tab)}, {"search", std::move(*search)}});
      }
    };
    actions.open_settings = [&windows] { windows.OpenSettings(); };
    actions.quit = [&delegate] { delegate->RequestQuit("panel"); };
    status_item = MakeStatusItem(env, state, *tray, sign_in.http, opt.auth_config,
                                 services.appearance.Current(), std::move(actions));
  };
  o.close_status_item = [&] {
    status_item.reset();
    headless_tray = nullptr;
    tray.reset();
  };
  delegate = app::shell::AppDelegate::Create(std::move(o));
  windows.SetOnAppearanceChanged([&status_item](const ui::Appearance& a) {
    if (status_item) status_item->AppearanceChanged(a);
  });
  windows.SetOnHidden([&](std::string_view name) {
    if (status_item) status_item->WindowHidden(name);
    // Closing the settings window ends its connectivity check.
    if (name == app::shell::kSettingsWindow) connectivity_check.Close();
    // Until the tray icon exists (or where the desktop shows none), the dashboard is the
    // application: hiding it quits.
    if (qt && name == app::shell::kDashboardWindow && !(tray && tray->IsAvailable())) {
      delegate->RequestQuit("window");
    }
  });

  // A second start asks this one to show its dashboard.
  std::unique_ptr<app::shell::InstanceServer> instance_server;
  if (instance) {
    auto listening = app::shell::InstanceServer::Listen(
        loop.executor(), std::move(instance), services.log.For("App"),
        [weak = std::weak_ptr<app::shell::AppDelegate>(delegate)] {
          if (auto d = weak.lock()) d->Reopen();
        });
    if (listening) {
      instance_server = std::move(*listening);
    } else {
      services.log.For("App").Warn("instance.listen_failed",
                                   {{"err", logvalue::LogValue(listening.error().Message())}});
    }
  }
  // SIGTERM (the session's end among others) and SIGINT quit like the menu's Quit.
  boost::asio::signal_set signals(loop.Io(), SIGTERM, SIGINT);
  std::function<void()> wait_signal = [&] {
    signals.async_wait([&](const boost::system::error_code& ec, int number) {
      if (ec) return;
      delegate->RequestQuit(number == SIGTERM ? "sigterm" : "sigint");
      wait_signal();
    });
  };
  wait_signal();

  int status = 0;
  if (qt) {
    qt->SetOnActivated([&delegate] { delegate->BecameActive(); });
    delegate->Launch();
    status = qt->Exec();
  } else {
    delegate->Launch();
    std::unique_ptr<CommandReader> reader;
    // (One object: the account commands keep a reference to it while they run.)
    std::function<void()> next = [&reader] { reader->Next(); };
    auto answer = [&](const std::string& text) {
      std::cout << text << std::endl;
      next();
    };
    reader = std::make_unique<CommandReader>(
        loop,
        [&](const std::string& line) {
          if (line == "quit") {
            delegate->RequestQuit("input");
            return;
          }
          if (line == "state" && dump) {
            dump->PrintAlways();
            return next();
          }
          if (line == "windows") return answer(VisibleWindowsJson(*headless_windows));
          if (line.starts_with("advance ")) {
            auto d = ParseDuration(std::string_view(line).substr(8));
            if (!clock) return answer("error advance needs --virtual-clock");
            if (!d) return answer("error advance: want a duration such as 300s, 5m or 250ms");
            // Runs what falls due on the way, in order; the state lines it causes come
            // before the answer.
            clock->Advance(*d);
            if (dump) dump->Print();
            return answer("ok");
          }
          if (line.starts_with("action ")) {
            const bool known = RunStateAction(*state, std::string_view(line).substr(7));
            if (dump) dump->Print();
            return answer(known ? "ok" : "error unknown action");
          }
          if (line == "update-action" || line == "update-checks") {
            // What the settings row's button and the launch call.
            if (line == "update-action") {
              state->HandleUpdateAction();
            } else {
              state->StartUpdateChecks();
            }
            if (dump) dump->Print();
            return answer("ok");
          }
          if (line.starts_with("vpn-profile ")) {
            return RunVPNProfileCommand(loop, tunnel, std::string_view(line).substr(12), answer);
          }
          if (line == "open-log-folder") {
            // Answered once the export is written and the folder handed to the desktop.
            return services.log_folder.Open([answer] { answer("ok"); });
          }
          if (line == "activity") {
            // What the shown Activity page fetches every second, once; the dump prints the
            // change.
            boost::asio::co_spawn(
                loop.executor(),
                [client = state->SharedDaemonClient(), answer]() -> boost::asio::awaitable<void> {
                  co_await client->FetchConnections();
                  co_await client->FetchAppTraffic();
                  answer("ok");
                },
                boost::asio::detached);
            return;
          }
          if (!headless_tray && (line == "tray" || line.starts_with("tray ") || line == "panel" ||
                                 line.starts_with("panel "))) {
            return answer("error the tray icon is not there yet");
          }
          if (headless_tray &&
              cmd::PanelCommand(line, {headless_tray, headless_windows, status_item.get()},
                                answer)) {
            return;
          }
          if (cmd::DashboardCommand(line,
                                    {&windows, &dashboard, &services.notifications, state.get(),
                                     clipboard.get(), headless_windows},
                                    answer)) {
            return;
          }
          if (AccountCommand(line, state, loop, next)) return;
          if (cmd::ResourceCommand(line, state, loop.executor(), answer)) return;
          // The rest goes to the dashboard's content and menu bar (made, hidden, when it has
          // not been shown yet).
          auto& renderer = static_cast<ui::HeadlessRenderer&>(windows.DashboardRenderer());
          std::string output;
          base::Error err = line.empty() ? base::Error() : renderer.Execute(line, &output);
          // Each answer shows the state after the command.
          windows.RenderScheduled();
          if (err) return answer("error " + err.Message());
          answer(output.empty() ? "ok" : output);
        },
        [&delegate] { delegate->RequestQuit("input"); });
    reader->Next();
    loop.Run();
  }
  // The loop has ended: whatever it still holds goes with it. The HTTPS client's thread ends
  // first: the loop's end may drop the client's last owner, and its thread may still post.
  if (tunnel.configurations) tunnel.configurations->Stop();
  notices->Stop();
  sign_in.http->Shutdown();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  RunOptions opt;
  std::string endpoints;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--headless") {
      opt.headless = true;
    } else if (arg == "--dump-state") {
      opt.dump_state = true;
    } else if (arg == "--virtual-clock") {
      opt.virtual_clock = true;
    } else if (arg == "--endpoints" && i + 1 < argc) {
      endpoints = argv[++i];
    } else if (arg == "--ca-file" && i + 1 < argc) {
      opt.ca_file = argv[++i];
    } else if (arg == "--external-daemon") {
      opt.external_daemon = true;
    } else if (arg == "--extension-control" && i + 1 < argc) {
      opt.host.control = argv[++i];
    } else if (arg == "--extension-binary" && i + 1 < argc) {
      opt.host.binary = argv[++i];
    } else if (arg == "--login-item") {
      opt.login_item = true;
    } else if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      return 0;
    } else {
      std::cerr << "corvane: unknown argument " << arg << "\n" << kUsage;
      return 2;
    }
  }
  if (opt.dump_state && !opt.headless) {
    std::cerr << "corvane: --dump-state needs --headless\n" << kUsage;
    return 2;
  }
  if (opt.virtual_clock && !opt.headless) {
    std::cerr << "corvane: --virtual-clock needs --headless\n" << kUsage;
    return 2;
  }
  if (!endpoints.empty()) {
    auto loaded = app::auth::AuthConfig::LoadEndpoints(endpoints);
    if (!loaded) {
      std::cerr << "corvane: " << loaded.error().Message() << "\n";
      return 2;
    }
    opt.auth_config = std::move(*loaded);
  }
  if (!endpoints.empty()) {
    auto loaded = app::update::UpdateSettings::LoadEndpoints(endpoints);
    if (!loaded) {
      std::cerr << "corvane: " << loaded.error().Message() << "\n";
      return 2;
    }
    opt.update_settings = std::move(*loaded);
  }
  if (opt.host.binary.empty()) opt.host.binary = FindExtensionBinary();
  // One application per user: a second start shows the first one's dashboard and ends.
  std::unique_ptr<app::shell::InstanceLock> instance;
  const std::string folder = app::shell::InstanceLock::DefaultFolder();
  if (auto claimed = app::shell::InstanceLock::Claim(folder); !claimed) {
    std::cerr << "corvane: " << claimed.error().Message() << " (going on as the only one)\n";
  } else if ((*claimed)->Secondary()) {
    if (app::shell::InstanceLock::AskToReopen((*claimed)->SocketPath())) return 0;
    std::cerr << "corvane: the running Corvane did not answer\n";
    return 1;
  } else {
    instance = std::move(*claimed);
  }
  return Run(argc, argv, opt, std::move(instance));
}

// corvane: the desktop application. Flags choose how it runs: on the desktop (default),
// without a display reading commands on standard input (--headless), or drawing the view
// kit's gallery into PNG files (--gallery DIR).

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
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
#include "app/env.h"
#include "app/https/https_client.h"
#include "app/log_folder.h"
#include "app/main_loop.h"
#include "app/menubar/status_item.h"
#include "app/observe.h"
#include "app/signin/auth_client.h"
#include "app/state/app_state.h"
#include "app/state/fakes.h"
#include "app/update/update_services.h"
#include "app/view_host.h"
#include "app/views/gallery.h"
#include "app/views/shell.h"
#include "app/vpn/control_socket_configurations.h"
#include "app/vpn/system_extension.h"
#include "app/vpn/transparent_proxy.h"
#include "app/vpn/vpn_manager.h"
#include "app/vpn/vpn_profile.h"
#include "base/file.h"
#include "extshared/stop_reason.h"
#include "panel_commands.h"
#include "panel_gallery.h"
#include "resource_commands.h"
#include "ui/headless.h"
#include "ui/qt/qt_app.h"
#include "ui/qt/qt_platform.h"
#include "ui/qt/qt_renderer.h"

namespace {

using namespace corvane;

constexpr const char* kUsage =
    "usage: corvane [--headless [--dump-state] [--virtual-clock] | --gallery DIR]\n"
    "               [--endpoints FILE] [--ca-file FILE] [--login-item] [--external-daemon]\n"
    "               [--extension-control SOCKET] [--extension-binary PATH]\n"
    "  --headless      run without a display; commands on standard input:\n"
    "                  press ID | type ID TEXT | key NAME | dump | state | advance DURATION |\n"
    "                  open-log-folder | activity | sign-in | cancel-sign-in | sign-out |\n"
    "                  add-account | switch-account PROFILE_ID | connect | disconnect |\n"
    "                  quit | update-action (the update button) | update-checks (every 6 h) |\n"
    "                  action installVPNProfile|advanceOnboarding|onboardingBack|\n"
    "                  completeOnboarding|revalidatePermissions |\n"
    "                  vpn-profile ensure | vpn-profile on-demand ADDRESS [SETTINGS-FILE] |\n"
    "                  request-access RESOURCE_ID DURATION|- REASON | toggle-favorite ID |\n"
    "                  reauthenticate ID | cancel-reauthentication |\n"
    "                  tray | tray activate | panel [COMMAND] | panel close\n"
    "  --dump-state    with --headless: start and supervise the daemon, follow it and print\n"
    "                  the app's state as one JSON line {\"t\": seconds, \"state\": {...}}\n"
    "                  whenever it changes; activity fetches the connections and traffic\n"
    "                  the Activity page shows\n"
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
    "  --gallery DIR   write pictures of the view kit in every appearance and of the tray\n"
    "                  icon to DIR\n"
    "  --login-item    started at login (by the autostart entry)\n";

const ui::WindowOptions kDashboard{.name = "DashboardWindow",
                                   .title = "Corvane",
                                   .width = 900,
                                   .height = 640,
                                   .min_width = 640,
                                   .min_height = 420};

std::string SelfExe() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "corvane";
  buf[n] = '\0';
  return buf;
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

int RunGallery(int argc, char** argv, const std::string& dir) {
  // Pictures need no display.
  ::setenv("QT_QPA_PLATFORM",
           ::getenv("QT_QPA_PLATFORM") ? ::getenv("QT_QPA_PLATFORM") : "offscreen", 1);
  app::MainLoop loop;
  ui::qt::QtApp qt(argc, argv, {loop.ReactorFd(), [&loop] { return loop.Poll(); }});
  qt.SteadyCursor();
  app::views::Gallery gallery;
  auto pages = gallery.Pages();
  const ui::Appearance appearances[] = {ui::Appearance::Light(), ui::Appearance::Dark(),
                                        ui::Appearance::HighContrast(false),
                                        ui::Appearance::HighContrast(true)};
  for (const auto& appearance : appearances) {
    const std::string folder = dir + "/" + appearance.Name();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
      std::cerr << "corvane: create " << folder << ": " << ec.message() << "\n";
      return 1;
    }
    for (const auto& page : pages) {
      const std::string path = folder + "/" + page.name + ".png";
      // A fixed time: a turning mark is drawn at a quarter turn.
      if (auto err =
              ui::qt::RenderToPng(page.root, appearance, page.width, path, [] { return 0.4; })) {
        std::cerr << "corvane: " << err.Message() << "\n";
        return 1;
      }
      std::cout << path << "\n";
    }
    // The tray's panel, connected and signed out.
    if (auto err = cmd::WritePanelPictures(folder, appearance)) {
      std::cerr << "corvane: " << err.Message() << "\n";
      return 1;
    }
    std::cout << folder << "/panel.png\n" << folder << "/panel-signed-out.png\n";
  }
  // The tray icon at its tray size, as the panel shows it before tinting.
  for (bool connected : {true, false}) {
    const std::string path = dir + (connected ? "/icon-connected.png" : "/icon-disconnected.png");
    if (auto err = ui::qt::SaveTrayIconPng(path, 18, connected)) {
      std::cerr << "corvane: " << err.Message() << "\n";
      return 1;
    }
    std::cout << path << "\n";
  }
  return 0;
}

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

// The app's state with the services that exist so far: the daemon client, the sign-in client,
// the console client and the services over the tunnel host (the VPN service among them) are
// real; the network monitor is a stand-in until its subsystem arrives.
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
  options.services = app::state::FakeServices(std::make_shared<app::state::CallLog>());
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
  return app::state::AppState::Create(std::move(options));
}

// What the launch does for the tunnel host: forget why an earlier tunnel stopped, follow its
// events, activate it, observe its configuration changes and look for the installed VPN
// configuration.
void StartTunnelServices(app::MainLoop& loop, app::state::AppState& state, TunnelServices& tunnel) {
  extshared::TunnelStopReasonStore(app::vpn::SharedFolderForCurrentUser()).Clear();
  tunnel.configurations->Start();
  if (auto* extension = state.system_extension_manager()) extension->Activate();
  state.ObserveVPNConfigurationChanges();
  app::MainTask::Start(loop.executor(),
                       [s = state.shared_from_this()]() -> boost::asio::awaitable<void> {
                         co_await s->RefreshVPNProfileState();
                       });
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

// The launch's first steps with the daemon: wait until it answers with its profiles (at most
// 50 tries, 100 ms apart: a daemon of an earlier run may still be ending, and this run's
// comes up after it), make its current account the app's (restored from the keyring, without
// enrolling again, as following the daemon's account does), and only then follow its events.
// A first snapshot that met the app signed out for a moment would take a running tunnel down
// as a signed-out device's.
boost::asio::awaitable<void> FollowDaemonAfterRestore(std::shared_ptr<app::state::AppState> state) {
  auto client = state->SharedDaemonClient();
  std::optional<std::vector<app::models::AccountProfile>> profiles;
  for (int attempt = 0; attempt < 50 && !profiles; ++attempt) {
    try {
      profiles = co_await client->FetchProfiles();
      break;
    } catch (const boost::system::system_error& e) {
      if (e.code() == boost::asio::error::operation_aborted) throw;
    } catch (const std::exception&) {
    }
    // Real time, also under --virtual-clock: how long a daemon takes to come up is not the
    // test's to move.
    co_await app::MonotonicClock().Sleep(std::chrono::milliseconds(100));
  }
  if (profiles) {
    for (const auto& p : *profiles) {
      if (!p.current || !p.HasUser() || !state->auth_client()) continue;
      try {
        co_await state->auth_client()->ActivateAccount(p);
      } catch (const boost::system::system_error& e) {
        if (e.code() == boost::asio::error::operation_aborted) throw;
      } catch (const std::exception&) {
        // A session that cannot be restored leaves the app signed out.
      }
      break;
    }
    state->ApplyProfiles(std::move(*profiles));
  }
  client->Start();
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

// The tray icon with its panel: its rows open the dashboard (its pages are still to come, so
// only the window), and Quit ends the run.
std::unique_ptr<app::menubar::StatusItemController> MakeStatusItem(
    app::MainLoop& loop, const app::Env& env, std::shared_ptr<app::state::AppState> state,
    ui::Tray& tray, std::shared_ptr<app::https::Client> http,
    const app::auth::AuthConfig& auth_config, ui::Appearance appearance,
    std::function<void()> open_dashboard) {
  app::menubar::StatusItemDeps deps;
  deps.env = &env;
  deps.state = std::move(state);
  deps.tray = &tray;
  deps.http = std::move(http);
  deps.auth_config = &auth_config;
  deps.appearance = appearance;
  deps.actions.open_dashboard = [open_dashboard](std::string_view, std::optional<std::string>) {
    if (open_dashboard) open_dashboard();
  };
  deps.actions.quit = [&loop] { loop.Stop(); };
  return std::make_unique<app::menubar::StatusItemController>(std::move(deps));
}

int RunHeadless(bool dump_state, bool virtual_clock, bool external_daemon,
                const app::auth::AuthConfig& auth_config, const TunnelHostSettings& tunnel_host,
                const std::string& ca_file, const app::update::UpdateSettings& update_settings) {
  app::MainLoop loop;
  Services services(loop);
  // Tests move virtual time with "advance"; it serves as both of the app's clocks.
  std::unique_ptr<app::VirtualClock> clock;
  app::Clocks clocks = app::Clocks::Real();
  if (virtual_clock) {
    clock = std::make_unique<app::VirtualClock>(loop.Io());
    clocks = {clock.get(), clock.get()};
  }
  std::unique_ptr<SignInServices> sign_in;
  std::shared_ptr<app::state::AppState> state;
  std::unique_ptr<StateDump> dump;
  std::shared_ptr<app::DaemonProcessManager> daemon_process;
  TunnelServices tunnel;
  app::update::UpdateServices updates;
  app::MainTask startup;
  if (dump_state) {
    sign_in = std::make_unique<SignInServices>(loop, services, clocks, clock.get(), ca_file);
    if (!sign_in->http) return 1;
    app::signin::AuthClient::Deps deps = sign_in->deps;
    deps.config = auth_config;
    state = MakeAppState(loop, services, clocks, auth_config, tunnel_host, tunnel, std::move(deps));
    updates = app::update::MakeUpdateServices(
        {.executor = loop.executor(),
         .post_back = [&loop](std::function<void()> fn) { loop.PostFromAnyThread(std::move(fn)); },
         .http = sign_in->http.get(),
         .manifest_url = auth_config.UpdateCheckURL(),
         .settings = update_settings,
         .log = &services.log,
         .opener = &services.path_opener});
    state->UseUpdateServices(updates.checker, updates.downloader);
    dump = std::make_unique<StateDump>(loop, *state, *clocks.monotonic);
    dump->Print();
    StartTunnelServices(loop, *state, tunnel);
    if (!external_daemon) {
      daemon_process = MakeDaemonProcessManager(loop, services, *clocks.boot);
      daemon_process->Start();
    }
    startup = app::MainTask::Start(loop.executor(), FollowDaemonAfterRestore(state));
  }
  ui::MemoryClipboard clipboard;
  ui::HeadlessWindowService windows;
  app::Env env = services.Make(loop, &clipboard, &windows);
  env.clocks = clocks;
  app::views::ShellView shell(env);
  auto& renderer = static_cast<ui::HeadlessRenderer&>(windows.Window(kDashboard));
  renderer.SetAppearance(services.appearance.Current());
  std::unique_ptr<app::menubar::StatusItemController> status_item;
  services.appearance.SetOnChange([&renderer, &status_item](const ui::Appearance& a) {
    renderer.SetAppearance(a);
    if (status_item) status_item->AppearanceChanged(a);
  });
  app::ViewHost host(loop.executor(), renderer, [&shell] { return shell.Render(); });
  host.RenderNow();
  windows.Show(kDashboard.name);
  // The tray icon and its panel follow the state.
  ui::HeadlessTray tray;
  if (state) {
    status_item = MakeStatusItem(loop, env, state, tray, sign_in->http, auth_config,
                                 services.appearance.Current(),
                                 [&windows] { windows.Show(kDashboard.name); });
    windows.SetOnHidden([&status_item](std::string_view name) {
      if (status_item) status_item->WindowHidden(name);
    });
  }

  boost::asio::posix::stream_descriptor input(loop.Io(), ::dup(STDIN_FILENO));
  // A command is one line; a line longer than this ends the reader like the end of input.
  boost::asio::streambuf buffer(4 << 20);
  std::function<void()> read_next = [&] {
    boost::asio::async_read_until(
        input, buffer, '\n', [&](const boost::system::error_code& ec, std::size_t) {
          if (ec) {  // end of input
            loop.Stop();
            return;
          }
          std::istream in(&buffer);
          std::string line;
          std::getline(in, line);
          if (line == "quit") {
            loop.Stop();
            return;
          }
          if (line == "state" && dump) {
            dump->PrintAlways();
            read_next();
            return;
          }
          if (line.starts_with("advance ")) {
            auto d = ParseDuration(std::string_view(line).substr(8));
            if (!clock) {
              std::cout << "error advance needs --virtual-clock" << std::endl;
            } else if (!d) {
              std::cout << "error advance: want a duration such as 300s, 5m or 250ms" << std::endl;
            } else {
              // Runs what falls due on the way, in order; the state lines it causes come
              // before the answer.
              clock->Advance(*d);
              if (dump) dump->Print();
              std::cout << "ok" << std::endl;
            }
            read_next();
            return;
          }
          if (line.starts_with("action ") && state) {
            const bool known = RunStateAction(*state, std::string_view(line).substr(7));
            if (dump) dump->Print();
            std::cout << (known ? "ok" : "error unknown action") << std::endl;
            read_next();
            return;
          }
          if (state && (line == "update-action" || line == "update-checks")) {
            // What the settings row's button and the launch call.
            if (line == "update-action") {
              state->HandleUpdateAction();
            } else {
              state->StartUpdateChecks();
            }
            if (dump) dump->Print();
            std::cout << "ok" << std::endl;
            read_next();
            return;
          }
          if (line.starts_with("vpn-profile ") && state) {
            RunVPNProfileCommand(loop, tunnel, std::string_view(line).substr(12),
                                 [&read_next](std::string reply) {
                                   std::cout << reply << std::endl;
                                   read_next();
                                 });
            return;
          }
          if (line == "open-log-folder") {
            // Answered once the export is written and the folder handed to the desktop.
            services.log_folder.Open([&read_next] {
              std::cout << "ok" << std::endl;
              read_next();
            });
            return;
          }
          if (line == "activity" && state) {
            // What the shown Activity page fetches every second, once; the dump prints the
            // change.
            boost::asio::co_spawn(
                loop.executor(),
                [client = state->SharedDaemonClient(),
                 &read_next]() -> boost::asio::awaitable<void> {
                  co_await client->FetchConnections();
                  co_await client->FetchAppTraffic();
                  std::cout << "ok" << std::endl;
                  read_next();
                },
                boost::asio::detached);
            return;
          }
          if (status_item && cmd::PanelCommand(line, {&tray, &windows, status_item.get()},
                                               [&read_next](std::string reply) {
                                                 std::cout << reply << std::endl;
                                                 read_next();
                                               })) {
            return;
          }
          if (state && AccountCommand(line, state, loop, read_next)) return;
          if (state &&
              cmd::ResourceCommand(line, state, loop.executor(), [&read_next](std::string reply) {
                std::cout << reply << std::endl;
                read_next();
              })) {
            return;
          }
          std::string output;
          base::Error err = line.empty() ? base::Error() : renderer.Execute(line, &output);
          // Each answer shows the state after the command.
          if (host.Scheduled()) host.RenderNow();
          if (err) {
            std::cout << "error " << err.Message() << std::endl;
          } else if (!output.empty()) {
            std::cout << output << std::endl;
          } else {
            std::cout << "ok" << std::endl;
          }
          read_next();
        });
  };
  read_next();
  loop.Run();
  if (startup) startup.Cancel();
  status_item.reset();
  if (state) state->daemon_client()->Stop();
  if (tunnel.configurations) tunnel.configurations->Stop();
  if (daemon_process) daemon_process->Stop();
  return 0;
}

int RunDesktop(int argc, char** argv) {
  app::MainLoop loop;
  ui::qt::QtApp qt(argc, argv, {loop.ReactorFd(), [&loop] { return loop.Poll(); }});
  Services services(loop);
  ui::qt::QtClipboard clipboard;
  ui::qt::QtWindowService windows(&services.frames);
  app::Env env = services.Make(loop, &clipboard, &windows);
  app::views::ShellView shell(env);
  ui::Renderer& renderer = windows.Window(kDashboard);
  renderer.SetAppearance(services.appearance.Current());
  services.appearance.SetOnChange(
      [&renderer](const ui::Appearance& a) { renderer.SetAppearance(a); });
  app::ViewHost host(loop.executor(), renderer, [&shell] { return shell.Render(); });
  host.RenderNow();
  // Until the tray icon exists, the window is the application: hiding it ends the run.
  windows.SetOnHidden([&qt](std::string_view) { qt.Quit(0); });
  windows.Show(kDashboard.name);
  return qt.Exec();
}

}  // namespace

int main(int argc, char** argv) {
  bool headless = false;
  bool dump_state = false;
  bool virtual_clock = false;
  bool external_daemon = false;
  std::string gallery;
  std::string endpoints;
  TunnelHostSettings host;
  std::string ca_file;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--headless") {
      headless = true;
    } else if (arg == "--dump-state") {
      dump_state = true;
    } else if (arg == "--virtual-clock") {
      virtual_clock = true;
    } else if (arg == "--endpoints" && i + 1 < argc) {
      endpoints = argv[++i];
    } else if (arg == "--ca-file" && i + 1 < argc) {
      ca_file = argv[++i];
    } else if (arg == "--external-daemon") {
      external_daemon = true;
    } else if (arg == "--extension-control" && i + 1 < argc) {
      host.control = argv[++i];
    } else if (arg == "--extension-binary" && i + 1 < argc) {
      host.binary = argv[++i];
    } else if (arg == "--gallery" && i + 1 < argc) {
      gallery = argv[++i];
    } else if (arg == "--login-item") {
      // Read by the launch sequence once it exists; accepted now so autostart entries work.
    } else if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      return 0;
    } else {
      std::cerr << "corvane: unknown argument " << arg << "\n" << kUsage;
      return 2;
    }
  }
  if (!gallery.empty()) return RunGallery(argc, argv, gallery);
  if (dump_state && !headless) {
    std::cerr << "corvane: --dump-state needs --headless\n" << kUsage;
    return 2;
  }
  if (virtual_clock && !headless) {
    std::cerr << "corvane: --virtual-clock needs --headless\n" << kUsage;
    return 2;
  }
  app::auth::AuthConfig auth_config = app::auth::AuthConfig::Built();
  if (!endpoints.empty()) {
    auto loaded = app::auth::AuthConfig::LoadEndpoints(endpoints);
    if (!loaded) {
      std::cerr << "corvane: " << loaded.error().Message() << "\n";
      return 2;
    }
    auth_config = std::move(*loaded);
  }
  app::update::UpdateSettings update_settings = app::update::UpdateSettings::Built();
  if (!endpoints.empty()) {
    auto loaded = app::update::UpdateSettings::LoadEndpoints(endpoints);
    if (!loaded) {
      std::cerr << "corvane: " << loaded.error().Message() << "\n";
      return 2;
    }
    update_settings = std::move(*loaded);
  }
  if (host.binary.empty()) host.binary = FindExtensionBinary();
  if (headless) {
    return RunHeadless(dump_state, virtual_clock, external_daemon, auth_config, host, ca_file,
                       update_settings);
  }
  return RunDesktop(argc, argv);
}

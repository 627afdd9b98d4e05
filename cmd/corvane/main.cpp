// corvane: the desktop application. Flags choose how it runs: on the desktop (default),
// without a display reading commands on standard input (--headless), or drawing the view
// kit's gallery into PNG files (--gallery DIR).

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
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
#include "app/daemon/daemon_client.h"
#include "app/daemon_process.h"
#include "app/env.h"
#include "app/log_folder.h"
#include "app/main_loop.h"
#include "app/observe.h"
#include "app/state/app_state.h"
#include "app/state/fakes.h"
#include "app/view_host.h"
#include "app/views/gallery.h"
#include "app/views/shell.h"
#include "ui/headless.h"
#include "ui/qt/qt_app.h"
#include "ui/qt/qt_platform.h"
#include "ui/qt/qt_renderer.h"

namespace {

using namespace corvane;

constexpr const char* kUsage =
    "usage: corvane [--headless [--dump-state] [--virtual-clock] | --gallery DIR]\n"
    "               [--endpoints FILE] [--login-item] [--external-daemon]\n"
    "  --headless      run without a display; commands on standard input:\n"
    "                  press ID | type ID TEXT | key NAME | dump | state | advance DURATION |\n"
    "                  open-log-folder | activity | quit\n"
    "  --dump-state    with --headless: start and supervise the daemon, follow it and print\n"
    "                  the app's state as one JSON line {\"t\": seconds, \"state\": {...}}\n"
    "                  whenever it changes; activity fetches the connections and traffic\n"
    "                  the Activity page shows\n"
    "  --virtual-clock with --headless: time stands still until \"advance DURATION\" (such as\n"
    "                  300s, 5m, 250ms) moves it; both of the app's clocks and the dump's t\n"
    "  --endpoints FILE  the outside addresses from a JSON file: \"signin\", \"controlplane\",\n"
    "                  \"website\", \"downloads\" origins, \"tenant_console_domain\"\n"
    "  --external-daemon  follow a daemon started elsewhere (a system service, a test):\n"
    "                  start and supervise none\n"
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

// The app's state with the services that exist so far: the daemon client is real, the others
// are stand-ins until their subsystems arrive.
std::shared_ptr<app::state::AppState> MakeAppState(app::MainLoop& loop, Services& services,
                                                   app::Clocks clocks,
                                                   const app::auth::AuthConfig& auth_config) {
  app::state::AppState::Options options;
  options.executor = loop.executor();
  options.clocks = clocks;
  options.auth_config = auth_config;
  options.log = &services.log;
  options.defaults = &services.preferences;
  options.services = app::state::FakeServices(std::make_shared<app::state::CallLog>());
  return app::state::AppState::Create(std::move(options));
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

int RunHeadless(bool dump_state, bool virtual_clock, bool external_daemon,
                const app::auth::AuthConfig& auth_config) {
  app::MainLoop loop;
  Services services(loop);
  // Tests move virtual time with "advance"; it serves as both of the app's clocks.
  std::unique_ptr<app::VirtualClock> clock;
  app::Clocks clocks = app::Clocks::Real();
  if (virtual_clock) {
    clock = std::make_unique<app::VirtualClock>(loop.Io());
    clocks = {clock.get(), clock.get()};
  }
  std::shared_ptr<app::state::AppState> state;
  std::unique_ptr<StateDump> dump;
  std::shared_ptr<app::DaemonProcessManager> daemon_process;
  if (dump_state) {
    state = MakeAppState(loop, services, clocks, auth_config);
    dump = std::make_unique<StateDump>(loop, *state, *clocks.monotonic);
    dump->Print();
    if (!external_daemon) {
      daemon_process = MakeDaemonProcessManager(loop, services, *clocks.boot);
      daemon_process->Start();
    }
    state->daemon_client()->Start();
  }
  ui::MemoryClipboard clipboard;
  ui::HeadlessWindowService windows;
  app::Env env = services.Make(loop, &clipboard, &windows);
  env.clocks = clocks;
  app::views::ShellView shell(env);
  auto& renderer = static_cast<ui::HeadlessRenderer&>(windows.Window(kDashboard));
  renderer.SetAppearance(services.appearance.Current());
  services.appearance.SetOnChange(
      [&renderer](const ui::Appearance& a) { renderer.SetAppearance(a); });
  app::ViewHost host(loop.executor(), renderer, [&shell] { return shell.Render(); });
  host.RenderNow();
  windows.Show(kDashboard.name);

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
  if (state) state->daemon_client()->Stop();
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
    } else if (arg == "--external-daemon") {
      external_daemon = true;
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
  if (headless) return RunHeadless(dump_state, virtual_clock, external_daemon, auth_config);
  return RunDesktop(argc, argv);
}

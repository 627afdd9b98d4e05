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
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <istream>
#include <string>

#include "app/env.h"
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
    "usage: corvane [--headless [--dump-state] | --gallery DIR] [--login-item]\n"
    "  --headless      run without a display; commands on standard input:\n"
    "                  press ID | type ID TEXT | key NAME | dump | state | activity | quit\n"
    "  --dump-state    with --headless: follow the daemon and print the app's state as one\n"
    "                  JSON line {\"t\": seconds, \"state\": {...}} whenever it changes;\n"
    "                  activity fetches the connections and traffic the Activity page shows\n"
    "  --gallery DIR   write pictures of the view kit in every appearance to DIR\n"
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
  return 0;
}

// The app's state with the services that exist so far: the daemon client is real, the others
// are stand-ins until their subsystems arrive.
std::shared_ptr<app::state::AppState> MakeAppState(app::MainLoop& loop, Services& services) {
  app::state::AppState::Options options;
  options.executor = loop.executor();
  options.log = &services.log;
  options.defaults = &services.preferences;
  options.services = app::state::FakeServices(std::make_shared<app::state::CallLog>());
  return app::state::AppState::Create(std::move(options));
}

// Prints the state now and again after every change of what it showed, at most once per turn
// of the loop.
class StateDump {
 public:
  StateDump(app::MainLoop& loop, const app::state::AppState& state) : loop_(loop), state_(state) {}
  void Print() {
    observation_.Cancel();
    scheduled_ = false;
    std::string json = app::Track([this] { return app::state::DumpStateJson(state_); },
                                  [this] { Schedule(); }, observation_);
    if (json == last_) return;
    last_ = json;
    const double t = std::chrono::duration<double>(app::MonotonicClock().Now()).count();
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
  app::Observation observation_;
  std::string last_;
  bool scheduled_ = false;
};

int RunHeadless(bool dump_state) {
  app::MainLoop loop;
  Services services(loop);
  std::shared_ptr<app::state::AppState> state;
  std::unique_ptr<StateDump> dump;
  if (dump_state) {
    state = MakeAppState(loop, services);
    dump = std::make_unique<StateDump>(loop, *state);
    dump->Print();
    state->daemon_client()->Start();
  }
  ui::MemoryClipboard clipboard;
  ui::HeadlessWindowService windows;
  app::Env env = services.Make(loop, &clipboard, &windows);
  app::views::ShellView shell(env);
  auto& renderer = static_cast<ui::HeadlessRenderer&>(windows.Window(kDashboard));
  renderer.SetAppearance(services.appearance.Current());
  services.appearance.SetOnChange(
      [&renderer](const ui::Appearance& a) { renderer.SetAppearance(a); });
  app::ViewHost host(loop.executor(), renderer, [&shell] { return shell.Render(); });
  host.RenderNow();
  windows.Show(kDashboard.name);

  boost::asio::posix::stream_descriptor input(loop.Io(), ::dup(STDIN_FILENO));
  boost::asio::streambuf buffer;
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
  std::string gallery;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--headless") {
      headless = true;
    } else if (arg == "--dump-state") {
      dump_state = true;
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
  if (headless) return RunHeadless(dump_state);
  return RunDesktop(argc, argv);
}

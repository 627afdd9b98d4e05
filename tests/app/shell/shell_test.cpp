// The application shell's parts: the network path and what the monitor does with it, the menu
// bar's table and rules, the windows, logind's signals on a private system bus and the second
// start's request.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "app/clock.h"
#include "app/daemon/fake_server.h"
#include "app/fakes/state.h"
#include "app/shell/instance.h"
#include "app/shell/logind.h"
#include "app/shell/main_menu.h"
#include "app/shell/network_monitor.h"
#include "app/shell/windows.h"
#include "app/state/app_state.h"
#include "doubles/dbus_daemon.h"
#include "doubles/temp_dir.h"

namespace corvane::app::shell {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Runs io until pred holds (or about 5 s have passed).
template <class P>
bool RunUntil(asio::io_context& io, P pred) {
  // A context that has run out of work stays stopped, and run_for on a stopped one returns at
  // once; restart lets work posted since the last round run. The predicate is checked before each
  // round, so one that already holds costs nothing.
  for (int i = 0; i < 500 && !pred(); ++i) {
    io.restart();
    io.run_for(10ms);
  }
  return pred();
}

// ---- The network path ----

netlink::Interface Iface(int index, bool up, bool running, bool loopback = false) {
  netlink::Interface i;
  i.index = index;
  i.name = "if" + std::to_string(index);
  i.up = up;
  i.running = running;
  i.loopback = loopback;
  return i;
}

TEST(NetworkPath, SatisfiedByAnUpInterfaceWithADefaultRoute) {
  // One default route is enough, provided its index names an interface in the list that is up,
  // running and not the loopback. In the last case 2 has no carrier but 3 has one, so the defaults
  // {2, 3} satisfy the path.
  struct Case {
    const char* what;
    std::vector<netlink::Interface> interfaces;
    std::vector<int> defaults;
    bool satisfied;
  };
  const Case cases[] = {
      {"up with a default route", {Iface(1, true, true, true), Iface(2, true, true)}, {2}, true},
      {"no default route", {Iface(1, true, true, true), Iface(2, true, true)}, {}, false},
      {"default route on a down interface", {Iface(2, false, false)}, {2}, false},
      {"up but no carrier", {Iface(2, true, false)}, {2}, false},
      {"only the loopback", {Iface(1, true, true, true)}, {1}, false},
      {"route through an interface that is gone", {Iface(2, true, true)}, {7}, false},
      {"a second default route that works",
       {Iface(2, true, false), Iface(3, true, true)},
       {2, 3},
       true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PathSatisfied(c.interfaces, c.defaults), c.satisfied) << c.what;
  }
}

// Stands in for the kernel's path reports. Start only keeps the callback and reports no path by
// itself, so a test decides what the monitor hears first and when.
class FakePathSource final : public PathSource {
 public:
  base::Error Start(std::function<void(bool)> on_path) override {
    ++starts;
    on_path_ = std::move(on_path);
    return {};
  }
  void Stop() override { ++stops; }
  // Calls the monitor directly on the test's thread, so the availability can be checked right
  // after it. Start must have run before, as an empty function would throw.
  void Deliver(bool available) { on_path_(available); }
  int starts = 0;
  int stops = 0;

 private:
  std::function<void(bool)> on_path_;
};

// Puts a real NetworkMonitor inside an AppState, with a scripted path source on one side and a
// daemon double on the other. A test delivers paths, then reads the availability from the state
// and the notices from the requests the double recorded.
class NetworkMonitorTest : public ::testing::Test {
 protected:
  NetworkMonitorTest()
      : daemon_([this](int fd, const std::string& request) {
          {
            // The double answers on its own thread while the test reads the list, hence the lock.
            // The request is recorded before the reply is written, so a client that has its answer
            // is already counted.
            std::lock_guard lock(mu_);
            requests_.push_back(request.substr(0, request.find("\r\n")));
          }
          // The length is that of the body {"ok":true}, 11 bytes. Closing after each reply gives
          // every notice a connection of its own.
          daemon::fakes::FakeServer::Write(
              fd,
              "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\n{\"ok\":true}");
        }),
        clock_(io_) {
    state::AppState::Options o;
    o.executor = io_.get_executor();
    o.clocks = {&clock_, &clock_};
    o.defaults = &prefs_;
    o.services = state::FakeServices(std::make_shared<state::CallLog>());
    o.inert = true;
    o.daemon_socket_path = daemon_.Path();
    auto source = std::make_unique<FakePathSource>();
    // The monitor takes ownership of the source below, so the plain pointer has to be taken before
    // the move. It is good only while the monitor lives.
    source_ = source.get();
    // The factory refers to the local source and moves it out, so it must be called before this
    // constructor returns, and only once.
    o.services.network_monitor = [this, &source](std::weak_ptr<state::AppState> app) {
      return NetworkMonitor::Create(io_.get_executor(), app, Logger(), std::move(source));
    };
    state_ = state::AppState::Create(std::move(o));
  }
  // Runs what is ready and gives the count as it stands, which suits checks that nothing was sent.
  // For a notice that is expected, WaitNotices gives the double's thread time to record it.
  int Notices() {
    RunUntilIdle(io_);
    std::lock_guard lock(mu_);
    return static_cast<int>(requests_.size());
  }
  // Waits for the daemon double to have answered n notices.
  bool WaitNotices(int n) {
    return RunUntil(io_, [&] {
      std::lock_guard lock(mu_);
      return static_cast<int>(requests_.size()) >= n;
    });
  }

  asio::io_context io_;
  std::mutex mu_;
  std::vector<std::string> requests_;
  daemon::fakes::FakeServer daemon_;
  VirtualClock clock_;
  MemoryPreferences prefs_;
  FakePathSource* source_ = nullptr;
  std::shared_ptr<state::AppState> state_;
};

TEST_F(NetworkMonitorTest, TellsARunningDaemonOfEveryUsablePathAfterTheFirst) {
  auto& monitor = *state_->network_monitor();
  state_->daemon.Set(models::DaemonState::kRunning);
  monitor.Start();
  // The second call must not start the source again, or one path would be reported twice.
  monitor.Start();
  EXPECT_EQ(source_->starts, 1);
  // The first path, usable: nothing changes and the daemon is not told.
  source_->Deliver(true);
  EXPECT_TRUE(state_->is_network_available.Peek());
  EXPECT_EQ(Notices(), 0);
  // Another usable one (a new network): one notice.
  source_->Deliver(true);
  ASSERT_TRUE(WaitNotices(1));
  EXPECT_EQ(requests_[0], "POST /v1/network-changed HTTP/1.1");
  // Lost: unavailable, no notice; back: available and one notice.
  source_->Deliver(false);
  EXPECT_FALSE(state_->is_network_available.Peek());
  EXPECT_EQ(Notices(), 1);
  source_->Deliver(true);
  EXPECT_TRUE(state_->is_network_available.Peek());
  ASSERT_TRUE(WaitNotices(2));
  // While the daemon starts (or is unreachable) the availability follows, the daemon hears
  // nothing.
  for (auto daemon : {models::DaemonState::kStarting, models::DaemonState::kUnreachable}) {
    // Each round loses and regains the network, which would add a notice with the daemon running.
    // The count stays at the 2 reached above.
    state_->daemon.Set(daemon);
    source_->Deliver(false);
    source_->Deliver(true);
    EXPECT_TRUE(state_->is_network_available.Peek());
    EXPECT_EQ(Notices(), 2);
  }
  monitor.Stop();
  EXPECT_EQ(source_->stops, 1);
  // Stopping is final: a later Start leaves the source alone, so the count of starts is still 1.
  monitor.Start();
  EXPECT_EQ(source_->starts, 1);
}

TEST_F(NetworkMonitorTest, AFirstPathWithoutNetworkIsNoChangeToTellEither) {
  state_->daemon.Set(models::DaemonState::kRunning);
  state_->network_monitor()->Start();
  // The first path only sets the base to compare with, whether usable or not. The usable one after
  // it is then a change, and the daemon gets its notice.
  source_->Deliver(false);
  EXPECT_FALSE(state_->is_network_available.Peek());
  source_->Deliver(true);
  ASSERT_TRUE(WaitNotices(1));
}

// ---- The menu bar ----

const ui::MenuItem* FindMenuItem(const std::vector<ui::MenuItem>& items, std::string_view id) {
  // Searches depth first, each item before its submenu. The result points into the caller's vector
  // and is good only while that is alive and unchanged; null means no item has the id.
  for (const auto& item : items) {
    if (item.id == id) return &item;
    if (const auto* found = FindMenuItem(item.submenu, id)) return found;
  }
  return nullptr;
}

TEST(MainMenu, TheTableInOrderWithItsShortcuts) {
  const auto menus = MainMenu(auth::AuthConfig::Built());
  std::vector<std::string> titles;
  for (const auto& m : menus) titles.push_back(m.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Corvane", "Edit", "Connection", "Window", "Help"}));
  // Menus and their entries share one set, so an entry may not reuse a menu's id either.
  // FindMenuItem returns the first match at any depth and relies on this.
  std::set<std::string> ids;
  std::vector<std::pair<std::string, std::string>> shortcuts;
  for (const auto& m : menus) {
    EXPECT_TRUE(ids.insert(m.id).second) << m.id;
    for (const auto& e : m.items) {
      EXPECT_TRUE(ids.insert(e.id).second) << e.id;
      // Separators and entries without a key are left out, so the list below is both the full set
      // of shortcuts and their order in the menus.
      if (!e.separator && !e.shortcut.key.empty()) {
        shortcuts.emplace_back(e.title, ui::ShortcutText(e.shortcut));
      }
    }
  }
  EXPECT_EQ(shortcuts, (std::vector<std::pair<std::string, std::string>>{
                           {"Settings\u2026", "Ctrl+,"},
                           {"Quit Corvane", "Ctrl+Q"},
                           {"Undo", "Ctrl+Z"},
                           {"Redo", "Ctrl+Shift+Z"},
                           {"Cut", "Ctrl+X"},
                           {"Copy", "Ctrl+C"},
                           {"Paste", "Ctrl+V"},
                           {"Select All", "Ctrl+A"},
                           {"Find", "Ctrl+F"},
                           {"Connect", "Ctrl+Shift+K"},
                           {"Minimize", "Ctrl+M"},
                           {"Close", "Ctrl+W"},
                           {"Home", "Ctrl+1"},
                           {"Resources", "Ctrl+2"},
                           {"Devices", "Ctrl+3"},
                           {"Activity", "Ctrl+4"},
                           {"Corvane Help", "Ctrl+?"},
                       }));
  // Help ends with the learn-more links, their separator included.
  const auto& help = menus.back().items;
  std::vector<std::string> tail;
  // Counts back from the end, so Help needs at least six entries. The empty title among the
  // expected ones is the separator before the links.
  for (auto it = help.end() - 6; it != help.end(); ++it) tail.push_back(it->title);
  EXPECT_EQ(tail,
            (std::vector<std::string>{"Contact Support", "About Corvane", "", "Privacy Policy",
                                      "Terms of Service", "Your Privacy Choices"}));
  EXPECT_EQ(help[0].url, auth::AuthConfig::Built().DocsURL());
}

TEST(MainMenu, RulesEnableAndRetitle) {
  // The base for most cases: each variant copies it and changes one field, so a failing case
  // points at one rule. The signed-out and no-dashboard contexts start from the defaults instead.
  MenuContext signed_in{.dashboard_navigation_enabled = true,
                        .shows_resources = true,
                        .dashboard_exists = true,
                        .dashboard_is_key = true,
                        .dashboard_search_available = true,
                        .dashboard_has_sheet = false,
                        .connection_toggle_on = false,
                        .connection_toggle_disabled_reason = std::nullopt};
  struct Case {
    const char* what;
    MenuContext context;
    MenuCommand command;
    bool enabled;
    // The title the rules give the entry, or nothing when it keeps the one in the table. Among
    // these cases only the connection switch is given one, even while it is disabled.
    std::optional<std::string> title;
  };
  MenuContext signed_out;
  signed_out.connection_toggle_disabled_reason = "Sign in first.";
  MenuContext connected = signed_in;
  connected.connection_toggle_on = true;
  MenuContext no_resources = signed_in;
  no_resources.shows_resources = false;
  MenuContext settings_key = signed_in;
  settings_key.dashboard_is_key = false;
  MenuContext no_search = signed_in;
  no_search.dashboard_search_available = false;
  MenuContext sheet = signed_in;
  sheet.dashboard_has_sheet = true;
  MenuContext no_dashboard;
  no_dashboard.dashboard_has_sheet = true;  // no window, so no sheet on it
  const Case cases[] = {
      {"signed out: Connect disabled", signed_out, MenuCommand::kToggleConnection, false,
       "Connect"},
      {"switch off: Connect", signed_in, MenuCommand::kToggleConnection, true, "Connect"},
      {"switch on: Disconnect", connected, MenuCommand::kToggleConnection, true, "Disconnect"},
      {"signed out: Home disabled", signed_out, MenuCommand::kNavHome, false, std::nullopt},
      {"signed out: Resources disabled", signed_out, MenuCommand::kNavResources, false,
       std::nullopt},
      {"signed in: Devices", signed_in, MenuCommand::kNavDevices, true, std::nullopt},
      {"no resources endpoint", no_resources, MenuCommand::kNavResources, false, std::nullopt},
      {"no resources endpoint: Activity stays", no_resources, MenuCommand::kNavActivity, true,
       std::nullopt},
      {"Find with the dashboard key", signed_in, MenuCommand::kFind, true, std::nullopt},
      {"Find in the settings window", settings_key, MenuCommand::kFind, false, std::nullopt},
      {"Find on a page without search", no_search, MenuCommand::kFind, false, std::nullopt},
      {"feedback under a sheet", sheet, MenuCommand::kSendFeedback, false, std::nullopt},
      {"feedback without a dashboard", no_dashboard, MenuCommand::kSendFeedback, true,
       std::nullopt},
      {"settings always", signed_out, MenuCommand::kOpenSettings, true, std::nullopt},
      {"quit always", signed_out, MenuCommand::kQuit, true, std::nullopt},
  };
  for (const Case& c : cases) {
    const MenuValidation v = ValidateMenuCommand(c.command, c.context);
    EXPECT_EQ(v.enabled, c.enabled) << c.what;
    EXPECT_EQ(v.title, c.title) << c.what;
  }
  // The view layer's items carry the rules and call back with their entry.
  std::vector<std::string> ran;
  // The menu table passed here is a temporary, gone before the action is run below. The items
  // therefore have to carry their entries with them and not refer back to the table.
  auto bar = MenuBarItems(MainMenu(auth::AuthConfig::Built()), connected,
                          [&](const MenuEntry& e) { ran.push_back(e.id); });
  const ui::MenuItem* toggle = FindMenuItem(bar, "menu.connection.toggle");
  ASSERT_NE(toggle, nullptr);
  EXPECT_EQ(toggle->title, "Disconnect");
  EXPECT_EQ(ui::ShortcutText(toggle->shortcut), "Ctrl+Shift+K");
  toggle->action();
  EXPECT_EQ(ran, std::vector<std::string>{"menu.connection.toggle"});
  EXPECT_TRUE(FindMenuItem(bar, "menu.edit.sep1")->separator);
}

// ---- The windows ----

TEST(AppWindows, MadeOnFirstUseEachWithTheMenuBar) {
  asio::io_context io;
  ui::HeadlessWindowService service;
  NotificationBus bus;
  std::vector<std::string> tabs;
  auto token = bus.Observe(kDashboardNavigate, nullptr,
                           [&](const Notification& n) { tabs.push_back(n.info.at("tab")); });
  Tracked<std::string> title{"Connect"};
  int settings_activated = 0;
  AppWindows windows(io.get_executor(), service, nullptr, &bus, Logger(),
                     {.dashboard = [] { return ui::Text("dashboard").Id("d"); },
                      .settings = [] { return ui::Text("settings").Id("s"); },
                      .about = nullptr,
                      .settings_activated = [&] { ++settings_activated; },
                      .dashboard_search_available = nullptr,
                      .dashboard_has_sheet = nullptr});
  std::vector<std::string> hidden;
  windows.SetOnHidden([&](std::string_view name) { hidden.emplace_back(name); });
  windows.SetMenuBar([&](std::string_view window) {
    ui::MenuItem top;
    top.id = "menu.connection";
    ui::MenuItem item;
    item.id = "menu.connection.toggle";
    // Get ties each window's bar to title, and the window's name in the text shows which window
    // the bar was built for.
    item.title = title.Get() + " in " + std::string(window);
    top.submenu.push_back(item);
    return std::vector<ui::MenuItem>{top};
  });
  // Making AppWindows makes no window. Until one is shown the policy is "accessory"; it becomes
  // "regular" with the dashboard and goes back when the windows are put away at the end.
  EXPECT_FALSE(windows.DashboardExists());
  EXPECT_EQ(windows.ActivationPolicy(), "accessory");
  windows.OpenDashboard(DashboardTab::kDevices);
  EXPECT_TRUE(windows.DashboardExists());
  EXPECT_EQ(service.VisibleWindows(), std::vector<std::string>{kDashboardWindow});
  EXPECT_EQ(windows.tab.Peek(), DashboardTab::kDevices);
  EXPECT_EQ(tabs, std::vector<std::string>{"devices"});
  EXPECT_EQ(windows.ActivationPolicy(), "regular");
  EXPECT_EQ(settings_activated, 0);
  windows.OpenSettings();
  EXPECT_EQ(windows.KeyWindow(), kSettingsWindow);
  // The settings window becoming the active one is told, each time, and only then.
  EXPECT_EQ(settings_activated, 1);
  // Settings is already the key window, so opening it again is no activation and the count stays
  // 1. Only after the dashboard has taken its place does the next opening count, giving 2.
  windows.OpenSettings();
  EXPECT_EQ(settings_activated, 1);
  windows.OpenDashboard(std::nullopt);
  windows.OpenSettings();
  EXPECT_EQ(settings_activated, 2);
  // Both windows show the menu bar, and follow what it read.
  title.Set("Disconnect");
  // The bars are rebuilt from the loop and not inside Set, so it has to run before they are read.
  RunUntilIdle(io);
  for (const char* name : {kDashboardWindow, kSettingsWindow}) {
    const auto& bar = service.Find(name)->MenuBar();
    ASSERT_EQ(bar.size(), 1u) << name;
    EXPECT_EQ(bar[0].submenu[0].title, "Disconnect in " + std::string(name));
  }
  // Close hides the window as its close button does.
  windows.Close(kSettingsWindow);
  EXPECT_EQ(hidden, std::vector<std::string>{kSettingsWindow});
  EXPECT_EQ(service.VisibleWindows(), std::vector<std::string>{kDashboardWindow});
  // Hides the windows and empties their bars but keeps the window objects, as Find still returns
  // the dashboard. From here on opening a window has no effect, so nothing can reappear during the
  // exit.
  windows.PrepareForTermination();
  EXPECT_TRUE(service.VisibleWindows().empty());
  EXPECT_TRUE(service.Find(kDashboardWindow)->MenuBar().empty());
  EXPECT_EQ(windows.ActivationPolicy(), "accessory");
  windows.OpenDashboard(DashboardTab::kHome);
  EXPECT_TRUE(service.VisibleWindows().empty());
}

// ---- logind ----

// Serves a part of org.freedesktop.login1: GetSession and one session's Active property, and
// sends its signals, from a thread of its own.
class FakeLogind {
 public:
  // Any failed step returns early with ready_ false and no thread started, which is why the tests
  // check ready() first. The objects are added before the name is requested, so whoever sees the
  // name owned can already call them.
  explicit FakeLogind(const std::string& address) {
    if (!Connect(address, &bus_)) return;
    if (sd_bus_add_object_vtable(bus_, &manager_slot_, "/org/freedesktop/login1",
                                 "org.freedesktop.login1.Manager", kManager, this) < 0 ||
        sd_bus_add_object_vtable(bus_, &session_slot_, kSessionPath,
                                 "org.freedesktop.login1.Session", kSession, this) < 0 ||
        sd_bus_request_name(bus_, "org.freedesktop.login1", 0) < 0) {
      return;
    }
    ready_ = true;
    // sd_bus_process handles a message or so per call: a positive result means there may be more,
    // so the loop goes round at once; zero means nothing to do, and a negative one ends the
    // thread.
    thread_ = std::thread([this] {
      while (!stop_) {
        {
          std::lock_guard lock(mu_);
          const int r = sd_bus_process(bus_, nullptr);
          if (r > 0) continue;
          if (r < 0) break;
        }
        // Waits outside the lock so that Signal and SetActive can take it meanwhile. The time is
        // in microseconds: after 20 ms at most the loop looks at stop_ again.
        sd_bus_wait(bus_, 20 * 1000);
      }
    });
  }
  // The thread must have ended before the slots and the bus it works on are released. After an
  // early return in the constructor there is no thread to join, and releasing null slots does
  // nothing.
  ~FakeLogind() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    sd_bus_slot_unref(manager_slot_);
    sd_bus_slot_unref(session_slot_);
    sd_bus_flush_close_unref(bus_);
  }
  bool ready() const { return ready_; }
  // Opens a connection of its own to the given address and leaves it to the caller to release.
  // Declaring it a bus client makes sd-bus say hello to the daemon and get a unique name, without
  // which the daemon routes nothing for it.
  static bool Connect(const std::string& address, sd_bus** bus) {
    return sd_bus_new(bus) >= 0 && sd_bus_set_address(*bus, address.c_str()) >= 0 &&
           sd_bus_set_bus_client(*bus, 1) >= 0 && sd_bus_start(*bus) >= 0;
  }
  // A Manager signal as logind (or, on another connection, anyone) sends it.
  static void Emit(sd_bus* bus, const char* member, const char* types, int value) {
    // A D-Bus boolean is read from the variable arguments as an int, so value is an int even for
    // "b". The flush sends the signal now, since no loop may be running for this connection.
    sd_bus_emit_signal(bus, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", member,
                       types, value);
    sd_bus_flush(bus);
  }
  void Signal(const char* member, bool value) {
    std::lock_guard lock(mu_);
    Emit(bus_, member, "b", value ? 1 : 0);
  }
  void SetActive(bool active) {
    std::lock_guard lock(mu_);
    // Set before the signal goes out, because sd-bus calls GetActive to fill in the value it
    // announces. The signal is sent even if the value is the same as before, which lets a test
    // repeat a state.
    active_ = active;
    sd_bus_emit_properties_changed(bus_, kSessionPath, "org.freedesktop.login1.Session", "Active",
                                   nullptr);
    sd_bus_flush(bus_);
  }
  int SessionLookups() const { return lookups_; }

  static constexpr const char* kSessionPath = "/org/freedesktop/login1/session/c7";

 private:
  static int GetSession(sd_bus_message* m, void* self, sd_bus_error* error) {
    const char* id = nullptr;
    if (sd_bus_message_read(m, "s", &id) < 0) return -EINVAL;
    // Counted before the id is looked at, so a refused lookup counts too. That is how a test can
    // tell that a question about an unknown session was asked.
    ++static_cast<FakeLogind*>(self)->lookups_;
    if (std::string_view(id) != "c7") {
      return sd_bus_error_set(error, "org.freedesktop.login1.NoSuchSession", "no such session");
    }
    return sd_bus_reply_method_return(m, "o", kSessionPath);
  }
  static int GetActive(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                       void* self, sd_bus_error*) {
    return sd_bus_message_append(reply, "b", static_cast<FakeLogind*>(self)->active_ ? 1 : 0);
  }
  // sd-bus keeps a pointer to this table and does not copy it, so it must outlive the slots; as a
  // static constant it does.
  static constexpr sd_bus_vtable kManager[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("GetSession", "s", "o", GetSession, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_SIGNAL("PrepareForSleep", "b", 0), SD_BUS_SIGNAL("PrepareForShutdown", "b", 0),
      SD_BUS_VTABLE_END};
  static constexpr sd_bus_vtable kSession[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("Active", "b", GetActive, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
      SD_BUS_VTABLE_END};

  sd_bus* bus_ = nullptr;
  sd_bus_slot* manager_slot_ = nullptr;
  sd_bus_slot* session_slot_ = nullptr;
  bool ready_ = false;
  // The flags and the count are atomic because the test's thread writes or reads them without mu_,
  // while the bus thread uses them.
  std::atomic<bool> stop_{false};
  std::atomic<bool> active_{false};
  std::atomic<int> lookups_{0};
  std::thread thread_;
  std::mutex mu_;
};

// Gives each test a private message bus in place of the system one. SetUp must point the variable
// at it before a watcher is made, as a watcher connects when it is built.
class Logind : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.Start()) << "no dbus-daemon";
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_.Address().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }
  std::unique_ptr<LogindWatcher> Watch(std::string session) {
    return std::make_unique<LogindWatcher>(
        io_.get_executor(), Logger(), std::move(session),
        LogindWatcher::Callbacks{.woke = [this] { ++woke_; },
                                 .session_active = [this] { ++active_; },
                                 .shutting_down = [this] { ++shutdown_; }});
  }
  corvane::testing::DBusDaemon bus_;
  asio::io_context io_;
  int woke_ = 0, active_ = 0, shutdown_ = 0;
};

TEST_F(Logind, WakeShutdownAndTheSessionComingBackFromLogindOnly) {
  FakeLogind logind(bus_.Address());
  ASSERT_TRUE(logind.ready());
  auto watcher = Watch("c7");
  // The watcher sets itself up while the loop runs. A bus does not keep signals for later
  // subscribers, so one sent before this point could be missed.
  ASSERT_TRUE(RunUntil(io_, [&] { return watcher->Ready() && !watcher->SessionPath().empty(); }));
  EXPECT_EQ(watcher->SessionPath(), FakeLogind::kSessionPath);
  // Going to sleep is not waking; waking is.
  logind.Signal("PrepareForSleep", true);
  // The argument is true before sleep and false after it, so the pair counts as one wake. For
  // shutdown it is the other way round: only true means that it is coming.
  logind.Signal("PrepareForSleep", false);
  ASSERT_TRUE(RunUntil(io_, [&] { return woke_ == 1; }));
  logind.Signal("PrepareForShutdown", false);
  logind.Signal("PrepareForShutdown", true);
  ASSERT_TRUE(RunUntil(io_, [&] { return shutdown_ == 1; }));
  // Anyone else on the bus sending logind's signals, or logind with another signature, is
  // not heard.
  sd_bus* other = nullptr;
  ASSERT_TRUE(FakeLogind::Connect(bus_.Address(), &other));
  // These have the very arguments that count when logind sends them, a 0 for sleep and a 1 for
  // shutdown, so only the sender tells them apart. Had they been heard, woke_ and shutdown_ would
  // each be 2.
  FakeLogind::Emit(other, "PrepareForSleep", "b", 0);
  FakeLogind::Emit(other, "PrepareForShutdown", "b", 1);
  sd_bus_flush_close_unref(other);
  {
    sd_bus* again = nullptr;
    ASSERT_TRUE(FakeLogind::Connect(bus_.Address(), &again));
    sd_bus_flush_close_unref(again);
  }
  // The session: inactive at first, then active (once), inactive, active again.
  logind.SetActive(true);
  ASSERT_TRUE(RunUntil(io_, [&] { return active_ == 1; }));
  // Saying active again is no return to the session and adds nothing. The count goes from 1 to 2
  // only because an inactive state comes between.
  logind.SetActive(true);
  logind.SetActive(false);
  logind.SetActive(true);
  ASSERT_TRUE(RunUntil(io_, [&] { return active_ == 2; }));
  // A signal logind sends after all of the above arrives after them: the others were dropped.
  logind.Signal("PrepareForSleep", false);
  ASSERT_TRUE(RunUntil(io_, [&] { return woke_ == 2; }));
  EXPECT_EQ(shutdown_, 1);
  EXPECT_EQ(active_, 2);
  // Stopped: nothing more.
  watcher->Stop();
  logind.Signal("PrepareForSleep", false);
  for (int i = 0; i < 10; ++i) io_.run_for(10ms);
  EXPECT_EQ(woke_, 2);
}

TEST_F(Logind, AnUnknownSessionOrNoLogindIsNoFailure) {
  auto nobody = Watch("c7");  // nobody owns logind's name
  for (int i = 0; i < 20; ++i) io_.run_for(10ms);
  EXPECT_FALSE(nobody->Ready());
  FakeLogind logind(bus_.Address());
  ASSERT_TRUE(logind.ready());
  auto watcher = Watch("other");
  ASSERT_TRUE(RunUntil(io_, [&] { return logind.SessionLookups() == 1; }));
  for (int i = 0; i < 10; ++i) io_.run_for(10ms);
  EXPECT_TRUE(watcher->SessionPath().empty());
  // Both hear logind, the first since it took its name.
  logind.Signal("PrepareForSleep", false);
  // One signal reaches two watchers that share the counter, hence 2. Waiting for at least 2 and
  // then checking for exactly 2 also catches a watcher that counts it twice.
  ASSERT_TRUE(RunUntil(io_, [&] { return woke_ >= 2; }));
  EXPECT_EQ(woke_, 2);
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  // The changed address matters only to this watcher; the two before it are connected already. A
  // bus that cannot be reached leaves it not ready and does not throw.
  auto unavailable = Watch("c7");
  EXPECT_FALSE(unavailable->Ready());
}

// ---- The second start ----

TEST(Instance, TheSecondStartAsksTheFirstAndOnlyItsRequestCounts) {
  corvane::testing::TempDir dir("corvane-instance");
  // A folder inside the temporary one that the test does not make itself, so Claim has to work
  // without being given one.
  const std::string folder = dir.Path() + "/run";
  auto first = InstanceLock::Claim(folder);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_FALSE((*first)->Secondary());
  // Coming second is a successful claim that says so through Secondary, not an error, so the
  // caller can go on to ask the first to reopen.
  auto second = InstanceLock::Claim(folder);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE((*second)->Secondary());
  // Taken now because the first lock is moved into the server below and can no longer be asked.
  const std::string path = (*first)->SocketPath();
  // Nothing listens yet: the ask gives up.
  EXPECT_FALSE(InstanceLock::AskToReopen(path, 100));

  asio::io_context io;
  int reopened = 0;
  auto server =
      InstanceServer::Listen(io.get_executor(), std::move(*first), Logger(), [&] { ++reopened; });
  ASSERT_TRUE(server.ok()) << server.error().Message();
  std::atomic<bool> answered{false};
  // AskToReopen blocks until it is answered, and the answer comes from the loop this thread runs.
  // Called here directly it would wait for a server that never gets its turn.
  std::thread ask([&] { answered = InstanceLock::AskToReopen(path); });
  ASSERT_TRUE(RunUntil(io, [&] { return answered.load(); }));
  ask.join();
  EXPECT_EQ(reopened, 1);

  // Anything but the one request is dropped: other bytes, a longer line, nothing at all.
  for (std::string bytes : {std::string("quit\n"), std::string("reopen\nreopen\n"),
                            std::string("reo"), std::string()}) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // With no bytes to send, the end of input that follows is all the server sees. For "reo" that
    // same end tells it that the rest of the line will not come.
    if (!bytes.empty()) {
      ASSERT_GT(::send(fd, bytes.data(), bytes.size(), 0), 0);
    }
    ::shutdown(fd, SHUT_WR);
    char reply[8];
    // recv gives -1 on an error, 0 at the end of the stream and a positive count for data, so -2
    // can only mean that it has not returned yet.
    std::atomic<ssize_t> got{-2};
    std::thread read([&] { got = ::recv(fd, reply, sizeof reply, 0); });
    ASSERT_TRUE(RunUntil(io, [&] { return got.load() != -2; })) << bytes;
    read.join();
    // Zero means the server closed the connection without a reply, so a sender of anything else
    // gets no answer it could take for a yes.
    EXPECT_EQ(got.load(), 0) << bytes;
    ::close(fd);
  }
  EXPECT_EQ(reopened, 1);
  // Ending the server, which took over the first lock, also removes the socket's file, so a later
  // start finds no stale path to ask.
  server->reset();
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace corvane::app::shell

// The application shell's windows in Qt on the offscreen platform: the dashboard, settings and
// about windows each with the menu bar, the menu's shortcuts as Qt shows and fires them, the
// edit commands reaching the focused field, and Close hiding the window it was chosen in.
// CORVANE_PICTURES=DIR writes pictures of the windows and the open menus.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QTest>
#include <filesystem>

#include "app/auth/auth_config.h"
#include "app/dashboard/settings_view.h"
#include "app/env.h"
#include "app/fakes/env.h"
#include "app/fakes/state.h"
#include "app/main_loop.h"
#include "app/observe.h"
#include "app/shell/main_menu.h"
#include "app/shell/windows.h"
#include "app/state/app_state.h"
#include "app/views/about.h"
#include "app/views/kit.h"
#include "ui/headless.h"
#include "ui/qt/qt_app.h"
#include "ui/qt/qt_platform.h"
#include "ui/qt/qt_renderer.h"

namespace corvane::app::shell {
namespace {

namespace fs = std::filesystem;

// Holds what one Qt test needs for its whole run. Members are built in the order declared, so
// argc, argv, the runtime folder's name and the loop all exist before app, which is only made in
// the constructor's body once the environment is set.
struct Qt {
  Qt() {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array; its
    // result is copied into runtime, which outlives this local.
    char tmpl[] = "/tmp/corvane-shell-qt-XXXXXX";
    runtime = ::mkdtemp(tmpl);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    // Qt's event loop watches the main loop's descriptor and calls Poll to run its work, so one
    // Flush can move both. The lambda holds this, so the struct must stay where it was made for as
    // long as app lives.
    app = std::make_unique<ui::qt::QtApp>(
        argc, argv, ui::qt::LoopHooks{loop.ReactorFd(), [this] { return loop.Poll(); }});
    app->SteadyCursor();
  }
  ~Qt() {
    // The application goes first because its hooks still call into loop; the runtime folder is
    // removed only once nothing of Qt is left to use it.
    app.reset();
    fs::remove_all(runtime);
  }
  int argc = 1;
  // A writable array and a null-terminated argv, as main would get them. They are members since a
  // QApplication refers to its arguments for as long as it exists.
  char name[16] = "test_shell_qt";
  char* argv[2] = {name, nullptr};
  std::string runtime;
  MainLoop loop;
  std::unique_ptr<ui::qt::QtApp> app;
};

// Both casts are unchecked: the renderer must come from a QtWindowService, as those in this test
// do.
QWidget* HostOf(ui::Renderer& r) {
  return static_cast<QWidget*>(static_cast<ui::qt::QtRenderer&>(r).HostWidget());
}

// Looks for an exact title one level below an exact top-level title, and gives null when either is
// absent. Titles follow the state, so the same command is found as "Connect" before the switch is
// on and as "Disconnect" after it.
QAction* Action(QMenuBar* bar, const QString& menu, const QString& item) {
  for (QAction* top : bar->actions()) {
    if (top->text() != menu || !top->menu()) continue;
    for (QAction* a : top->menu()->actions()) {
      if (a->text() == item) return a;
    }
  }
  return nullptr;
}

// Does nothing unless the variable is set. The folder must already exist, since saving a pixmap
// does not create it, and a failed save does not fail the test.
void Picture(QWidget* w, const char* name) {
  if (const char* dir = ::getenv("CORVANE_PICTURES")) {
    w->grab().save(QString::fromUtf8(dir) + QStringLiteral("/") + QString::fromUtf8(name));
  }
}

TEST(ShellWindows, TheMenuBarInEachWindowWithItsShortcuts) {
  Qt qt;
  ui::qt::QtWindowService service(nullptr);
  NotificationBus bus;
  Tracked<std::string> query;
  Tracked<bool> connected{false};
  views::InlineSearchFieldState search(bus);
  FakeEnv fake(qt.loop.Io());
  fake.launch_at_login.enabled = true;
  state::AppState::Options o;
  o.executor = qt.loop.executor();
  o.clocks = fake.env().clocks;
  o.defaults = &fake.preferences;
  o.services = state::FakeServices(std::make_shared<state::CallLog>());
  o.inert = true;
  auto state = state::AppState::Create(std::move(o));
  dashboard::SettingsDeps deps;
  deps.env = &fake.env();
  deps.state = state;
  deps.version = "1.2.3";
  dashboard::SettingsView settings_view(std::move(deps));
  int settings_activated = 0;
  AppWindows windows(qt.loop.executor(), service, nullptr, &bus, Logger(),
                     {.dashboard =
                          [&] {
                            return views::PageHeader(
                                "Corvane", ui::Text("Home").Id("home"),
                                {views::InlineSearchField(
                                    "search", "Search", Binding<std::string>::Of(query), search)});
                          },
                      .settings = [&] { return settings_view.Render(); },
                      .about = [] { return views::AboutView("1.2.3"); },
                      .settings_activated = [&] { ++settings_activated; },
                      .dashboard_search_available = [] { return true; },
                      .dashboard_has_sheet = nullptr});
  const auto menus = MainMenu(auth::AuthConfig::Built());
  std::vector<std::string> ran;
  // Called with the name of the window the bar is for. Reading connected through Get makes the bar
  // depend on it, so a later Set brings new titles. The action keeps its own copy of the name
  // because the view passed in need not outlive this call.
  windows.SetMenuBar([&](std::string_view window) {
    MenuContext c;
    c.dashboard_navigation_enabled = true;
    c.dashboard_exists = windows.DashboardExists();
    c.dashboard_is_key = window == kDashboardWindow;
    c.dashboard_search_available = true;
    c.connection_toggle_on = connected.Get();
    return MenuBarItems(menus, c, [&, w = std::string(window)](const MenuEntry& e) {
      ran.push_back(e.id + "@" + w);
      if (e.command == MenuCommand::kOpenSettings) windows.OpenSettings();
      if (e.command == MenuCommand::kAbout) windows.OpenAbout();
      if (e.command == MenuCommand::kCloseWindow) windows.Close(w);
      if (e.command == MenuCommand::kSelectAll) windows.SendEditAction(ui::EditAction::kSelectAll);
    });
  });
  windows.OpenDashboard(DashboardTab::kHome);
  qt.app->Flush();
  QWidget* dashboard = HostOf(windows.DashboardRenderer());
  dashboard->activateWindow();
  qt.app->Flush();
  auto* bar = dashboard->findChild<QMenuBar*>();
  ASSERT_NE(bar, nullptr);
  QStringList titles;
  for (QAction* a : bar->actions()) titles << a->text();
  EXPECT_EQ(titles, (QStringList{"Corvane", "Edit", "Connection", "Window", "Help"}));
  QAction* toggle = Action(bar, "Connection", "Connect");
  ASSERT_NE(toggle, nullptr);
  EXPECT_EQ(toggle->shortcut().toString(), QStringLiteral("Ctrl+Shift+K"));
  Picture(dashboard, "dashboard.png");
  if (::getenv("CORVANE_PICTURES")) {
    // Index 3 is "Window" in the titles checked above. popup returns at once, where exec would
    // block, so the Flush after it can draw the open menu.
    if (QMenu* window_menu = bar->actions()[3]->menu()) {
      window_menu->popup(dashboard->mapToGlobal(QPoint(0, bar->height())));
      qt.app->Flush();
      Picture(window_menu, "window-menu.png");
      window_menu->close();
    }
  }

  // The shortcuts fire their commands from the window's own menu bar.
  QTest::keyClick(dashboard, ::Qt::Key_K, ::Qt::ControlModifier | ::Qt::ShiftModifier);
  qt.app->Flush();
  EXPECT_EQ(ran, std::vector<std::string>{"menu.connection.toggle@DashboardWindow"});
  // The action found earlier is asked again below without a new lookup: the bar changes the
  // existing QAction in place, which keeps pointers such as toggle valid.
  connected.Set(true);
  qt.app->Flush();
  EXPECT_EQ(toggle->text(), QStringLiteral("Disconnect"));

  // Select All reaches the focused search field.
  auto* field = dashboard->findChild<QLineEdit*>();
  ASSERT_NE(field, nullptr);
  field->setFocus();
  QTest::keyClicks(field, "wiki");
  qt.app->Flush();
  // Clears the selection first, so that the text selected at the end can only come from the menu's
  // command.
  field->deselect();
  Action(bar, "Edit", "Select All")->trigger();
  qt.app->Flush();
  EXPECT_EQ(field->selectedText(), QStringLiteral("wiki"));

  // Settings (Ctrl+,) opens its window, which has the menu bar too; Find is the dashboard's.
  QTest::keyClick(dashboard, ::Qt::Key_Comma, ::Qt::ControlModifier);
  qt.app->Flush();
  ASSERT_TRUE(service.IsVisible(kSettingsWindow));
  QWidget* settings = nullptr;
  // Finds the window by elimination: visible, not the dashboard, and with a menu bar of its own.
  // This works while these two are the only such windows open.
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->isVisible() && w != dashboard && w->findChild<QMenuBar*>()) settings = w;
  }
  ASSERT_NE(settings, nullptr);
  // Titled and closable, neither resizable nor minimisable, 540 by 620, known by its role.
  EXPECT_EQ(settings->windowTitle(), QStringLiteral("Corvane Settings"));
  EXPECT_EQ(settings->windowRole(), QStringLiteral("Corvane.Settings"));
  EXPECT_TRUE(settings->windowFlags() & ::Qt::WindowCloseButtonHint);
  EXPECT_FALSE(settings->windowFlags() & ::Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(settings->windowFlags() & ::Qt::WindowMaximizeButtonHint);
  EXPECT_EQ(settings->minimumSize(), QSize(540, 620));
  EXPECT_EQ(settings->maximumSize(), QSize(540, 620));
  auto* settings_bar = settings->findChild<QMenuBar*>();
  // Each bar is built for its own window, so at the same moment Find is off in one and on in the
  // other, whichever window is active.
  EXPECT_FALSE(Action(settings_bar, "Edit", "Find")->isEnabled());
  EXPECT_TRUE(Action(bar, "Edit", "Find")->isEnabled());
  EXPECT_EQ(Action(settings_bar, "Connection", "Disconnect")->shortcut(), toggle->shortcut());
  // Its first row: launch at login, as the login item has it.
  {
    // Renders the same settings view without Qt, so that the row can be found by its id and its
    // value read directly.
    ui::HeadlessRenderer page;
    page.Render(settings_view.Render());
    ASSERT_NE(ui::Find(page.tree(), "settings.launch_at_login"), nullptr);
    EXPECT_TRUE(ui::Find(page.tree(), "settings.launch_at_login")->value);
  }
  Picture(settings, "settings.png");
  // Going back to the settings window from the dashboard is told: its sections reload.
  const int activated = settings_activated;
  // Opening may activate the window more than once, so only a lower bound is checked and the count
  // so far becomes the base for the exact checks below.
  EXPECT_GE(activated, 1);
  dashboard->activateWindow();
  qt.app->Flush();
  EXPECT_EQ(settings_activated, activated);
  // Close (Ctrl+W) in the settings window hides it, not the dashboard.
  settings->activateWindow();
  qt.app->Flush();
  EXPECT_EQ(settings_activated, activated + 1);
  // The command carries the name of the window whose bar it belongs to, so it is the choice of
  // settings_bar that decides which window is hidden.
  Action(settings_bar, "Window", "Close")->trigger();
  qt.app->Flush();
  EXPECT_FALSE(service.IsVisible(kSettingsWindow));
  EXPECT_TRUE(service.IsVisible(kDashboardWindow));

  Action(bar, "Corvane", "About Corvane")->trigger();
  qt.app->Flush();
  EXPECT_TRUE(service.IsVisible(kAboutWindow));
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->isVisible() && w->windowTitle() == QStringLiteral("About Corvane")) {
      Picture(w, "about.png");
    }
  }
  windows.PrepareForTermination();
  qt.app->Flush();
  EXPECT_FALSE(service.IsVisible(kDashboardWindow));
}

}  // namespace
}  // namespace corvane::app::shell

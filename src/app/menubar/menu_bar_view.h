#pragma once
// The panel under the tray icon: the dark status header (network name and account menu, the
// connection summary with its switch or sign-in pill, the facts "This computer", "Exit
// network" and "Secure DNS"), then the account choices of a signed-out member, the resources
// that need attention, favourites or the resource count, the devices active now, the update
// row and the footer. A view of the state: every render reads what it shows, so the panel
// follows each change.
//
//   MenuBarView view(deps);
//   view.Appear();                   // the panel opened: refresh exit networks, tick minutes
//   host = ViewHost(ex, renderer, [&] { return view.Render(); });

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/env.h"
#include "app/menubar/avatar.h"
#include "app/menubar/menus.h"
#include "app/models/time_point.h"
#include "app/observe.h"
#include "app/task.h"
#include "ui/node.h"

namespace corvane::app::state {
class AppState;
}  // namespace corvane::app::state

namespace corvane::app::menubar {

inline constexpr double kPanelWidth = 320;

// What the panel's rows open, from the shell that owns those windows.
struct PanelActions {
  // The dashboard on a page ("home", "resources"), its search field filled when given.
  std::function<void(std::string_view tab, std::optional<std::string> search)> open_dashboard;
  std::function<void()> open_settings;
  // The application's quit sequence.
  std::function<void()> quit;
};

struct MenuBarDeps {
  const Env* env = nullptr;  // clipboard, browser, clocks, executor
  std::shared_ptr<state::AppState> state;
  AvatarPictures* pictures = nullptr;
  const auth::AuthConfig* auth_config = nullptr;
  PanelActions actions;
};

class MenuBarView {
 public:
  explicit MenuBarView(MenuBarDeps deps);
  ~MenuBarView();
  MenuBarView(const MenuBarView&) = delete;
  MenuBarView& operator=(const MenuBarView&) = delete;

  ui::Node Render();
  // The panel is shown: the exit networks are refreshed once (when no terminal state
  // applies) and the minute ticks start. Disappear cancels both.
  void Appear();
  void Disappear();

  // The marker of the value copied last ("Copied" shows in its place for 1.5 s).
  Tracked<std::optional<std::string>> copied;
  // The start of the current minute, which the resource and device blocks are built for.
  Tracked<TimePoint> minute;

 private:
  ui::Node Header();
  ui::Node Fact(std::string label, bool first, ui::Node value);
  ui::Node AccountMenuButton();
  ui::Node ExitNetworkValue();
  ui::Node AccountChoices();
  ui::Node NeedsAttention(TimePoint now);
  ui::Node Resources(TimePoint now);
  ui::Node ActiveNow(TimePoint now);
  ui::Node UpdateRow();
  ui::Node Footer();
  void Open(std::string_view tab, std::optional<std::string> search = std::nullopt);
  // A handler that acts on the view only while it still exists (a menu may outlive it).
  std::function<void()> Guard(std::function<void(MenuBarView&)> action);
  TimePoint MinuteNow() const;

  MenuBarDeps deps_;
  MainTask refresh_task_;
  MainTask minute_task_;
  std::shared_ptr<MenuBarView*> alive_;
};

}  // namespace corvane::app::menubar

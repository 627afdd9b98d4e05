#pragma once
// The application's menu bar as data: its menus and items in order with their shortcuts and
// commands, the rules that enable (and retitle) them, and the view layer's menu items made
// from them. Linux has no global menu bar: the dashboard and settings windows each show it.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/auth/auth_config.h"
#include "ui/node.h"

namespace corvane::app::shell {

enum class MenuCommand {
  kNone,
  kAbout,
  kOpenSettings,
  kQuit,
  kUndo,
  kRedo,
  kCut,
  kCopy,
  kPaste,
  kDelete,
  kSelectAll,
  kFind,
  kToggleConnection,
  kMinimize,
  kCloseWindow,
  kNavHome,
  kNavResources,
  kNavDevices,
  kNavActivity,
  kOpenLogFolder,
  kSendFeedback,
  // Opens the entry's address in the browser.
  kOpenURL,
};

struct MenuEntry {
  std::string id;
  std::string title;  // empty for a separator
  ui::Shortcut shortcut{.key = "", .modifiers = ui::kCommand};
  MenuCommand command = MenuCommand::kNone;
  std::string url;  // kOpenURL
  bool separator = false;
};

struct Menu {
  std::string id;
  std::string title;
  std::vector<MenuEntry> items;
};

// The support and legal links, shared by the Help menu and the account menu; an entry with
// no title stands for a separator.
struct LearnMoreLink {
  std::string title;
  std::string url;
};
std::vector<LearnMoreLink> LearnMoreLinks(const auth::AuthConfig& config);

// The menus in order: the application menu ("Corvane"), Edit, Connection, Window, Help.
std::vector<Menu> MainMenu(const auth::AuthConfig& config);

// What the menus' rules read.
struct MenuContext {
  bool dashboard_navigation_enabled = false;
  bool shows_resources = true;
  bool dashboard_exists = false;
  bool dashboard_is_key = false;
  bool dashboard_search_available = false;
  bool dashboard_has_sheet = false;
  bool connection_toggle_on = false;
  std::optional<std::string> connection_toggle_disabled_reason;
};

struct MenuValidation {
  bool enabled = true;
  std::optional<std::string> title;  // the item's title when the rule rewrites it
};
MenuValidation ValidateMenuCommand(MenuCommand command, const MenuContext& context);

// The menu bar's items with the rules applied; choosing one calls run with its entry.
std::vector<ui::MenuItem> MenuBarItems(const std::vector<Menu>& menus, const MenuContext& context,
                                       const std::function<void(const MenuEntry&)>& run);

}  // namespace corvane::app::shell

/*
 * Builds the menu bar in two steps: MainMenu lays out menus and entries as plain data, and
 * MenuBarItems turns them into view items, asking ValidateMenuCommand about each entry that is not
 * a separator. The layout depends only on the auth configuration, which supplies the addresses,
 * while enabling and retitling depend on the MenuContext handed to the second step. Nothing is
 * kept between calls, so a change in the context shows only once MenuBarItems has run again.
 */
#include "app/shell/main_menu.h"

namespace corvane::app::shell {
namespace {

// The default modifier stays on entries with an empty key, so About and Delete carry kCommand with
// no key to go with it. An entry that needs another combination passes the whole set, as Redo does
// with shift and command.
MenuEntry Item(std::string id, std::string title, std::string key, MenuCommand command,
               std::uint8_t modifiers = ui::kCommand) {
  MenuEntry e;
  e.id = std::move(id);
  e.title = std::move(title);
  e.shortcut = {.key = std::move(key), .modifiers = modifiers};
  e.command = command;
  return e;
}

// The key goes through Item and so is combined with kCommand; links given no key keep an empty
// one.
MenuEntry Link(std::string id, std::string title, std::string url, std::string key = "") {
  MenuEntry e = Item(std::move(id), std::move(title), std::move(key), MenuCommand::kOpenURL);
  e.url = std::move(url);
  return e;
}

// Command stays kNone and the title empty; the flag alone is what MenuBarItems tests.
MenuEntry Separator(std::string id) {
  MenuEntry e;
  e.id = std::move(id);
  e.separator = true;
  return e;
}

}  // namespace

std::vector<LearnMoreLink> LearnMoreLinks(const auth::AuthConfig& config) {
  return {
      {"Contact Support", config.SupportURL()},
      {"About Corvane", config.AboutURL()},
      {"", ""},
      {"Privacy Policy", config.PrivacyURL()},
      {"Terms of Service", config.TermsURL()},
      {"Your Privacy Choices", config.PrivacyChoicesURL()},
  };
}

std::vector<Menu> MainMenu(const auth::AuthConfig& config) {
  using C = MenuCommand;
  std::vector<Menu> menus;
  // The ellipses are U+2026.
  menus.push_back({"menu.app",
                   "Corvane",
                   {
                       Item("menu.app.about", "About Corvane", "", C::kAbout),
                       Separator("menu.app.sep1"),
                       Item("menu.app.settings", "Settings\u2026", ",", C::kOpenSettings),
                       Separator("menu.app.sep2"),
                       Item("menu.app.quit", "Quit Corvane", "q", C::kQuit),
                   }});
  menus.push_back({"menu.edit",
                   "Edit",
                   {
                       Item("menu.edit.undo", "Undo", "z", C::kUndo, ui::kCommand),
                       Item("menu.edit.redo", "Redo", "z", C::kRedo, ui::kShift | ui::kCommand),
                       Separator("menu.edit.sep1"),
                       Item("menu.edit.cut", "Cut", "x", C::kCut),
                       Item("menu.edit.copy", "Copy", "c", C::kCopy),
                       Item("menu.edit.paste", "Paste", "v", C::kPaste),
                       Item("menu.edit.delete", "Delete", "", C::kDelete),
                       Item("menu.edit.selectAll", "Select All", "a", C::kSelectAll),
                       Separator("menu.edit.sep2"),
                       Item("menu.edit.find", "Find", "f", C::kFind),
                   }});
  menus.push_back({"menu.connection",
                   "Connection",
                   {
                       Item("menu.connection.toggle", "Connect", "k", C::kToggleConnection,
                            ui::kControl | ui::kCommand),
                   }});
  menus.push_back({"menu.window",
                   "Window",
                   {
                       Item("menu.window.minimize", "Minimize", "m", C::kMinimize),
                       Item("menu.window.close", "Close", "w", C::kCloseWindow),
                       Separator("menu.window.sep1"),
                       Item("menu.window.home", "Home", "1", C::kNavHome),
                       Item("menu.window.resources", "Resources", "2", C::kNavResources),
                       Item("menu.window.devices", "Devices", "3", C::kNavDevices),
                       Item("menu.window.activity", "Activity", "4", C::kNavActivity),
                   }});
  Menu help{"menu.help",
            "Help",
            {
                Link("menu.help.docs", "Corvane Help", config.DocsURL(), "?"),
                Item("menu.help.logFolder", "Open Log Folder", "", C::kOpenLogFolder),
                Item("menu.help.feedback", "Send Feedback\u2026", "", C::kSendFeedback),
                Separator("menu.help.sep1"),
                Link("menu.help.download", "Get Corvane for Other Devices", config.DownloadURL()),
                Separator("menu.help.sep2"),
            }};
  // Blank entries are counted too, so an id follows the position in the list: the blank third
  // entry becomes the separator menu.help.link3 and Privacy Policy gets menu.help.link4. Inserting
  // a link shifts the ids of those after it.
  int n = 0;
  for (const LearnMoreLink& link : LearnMoreLinks(config)) {
    ++n;
    if (link.title.empty()) {
      help.items.push_back(Separator("menu.help.link" + std::to_string(n)));
    } else {
      help.items.push_back(Link("menu.help.link" + std::to_string(n), link.title, link.url));
    }
  }
  menus.push_back(std::move(help));
  return menus;
}

// The answer depends on the arguments alone. A result without a title leaves the entry its own,
// and a default result means enabled.
MenuValidation ValidateMenuCommand(MenuCommand command, const MenuContext& c) {
  using C = MenuCommand;
  switch (command) {
    case C::kNone:
    case C::kOpenSettings:
      return {};
    case C::kNavResources:
      return {.enabled = c.dashboard_navigation_enabled && c.shows_resources,
              .title = std::nullopt};
    case C::kNavHome:
    case C::kNavDevices:
    case C::kNavActivity:
      return {.enabled = c.dashboard_navigation_enabled, .title = std::nullopt};
    case C::kFind:
      // All three must hold: a dashboard that is open behind the settings window is not key, so
      // Find is disabled then.
      return {.enabled = c.dashboard_exists && c.dashboard_is_key && c.dashboard_search_available,
              .title = std::nullopt};
    case C::kSendFeedback:
      // The sheet flag counts only while a dashboard exists; without one, feedback stays enabled.
      return {.enabled = !(c.dashboard_exists && c.dashboard_has_sheet), .title = std::nullopt};
    case C::kToggleConnection:
      // Only the presence of a reason matters here, its text is not passed on. The title follows
      // the toggle even when disabled, so a connection that is on with a reason set gives a
      // disabled "Disconnect".
      return {.enabled = !c.connection_toggle_disabled_reason.has_value(),
              .title = c.connection_toggle_on ? "Disconnect" : "Connect"};
    // Commands such as kQuit, kCopy and kOpenURL have no rule and stay enabled. A newly added
    // command also lands here until it gets a case of its own.
    default:
      return {};
  }
}

std::vector<ui::MenuItem> MenuBarItems(const std::vector<Menu>& menus, const MenuContext& context,
                                       const std::function<void(const MenuEntry&)>& run) {
  std::vector<ui::MenuItem> bar;
  for (const Menu& menu : menus) {
    ui::MenuItem top;
    top.id = menu.id;
    top.title = menu.title;
    for (const MenuEntry& entry : menu.items) {
      ui::MenuItem item;
      item.id = entry.id;
      if (entry.separator) {
        item.separator = true;
        top.submenu.push_back(std::move(item));
        continue;
      }
      const MenuValidation v = ValidateMenuCommand(entry.command, context);
      item.title = v.title.value_or(entry.title);
      item.enabled = v.enabled;
      item.shortcut = entry.shortcut;
      // The item holds copies of run and of the entry, so it stays usable after the menus passed
      // in are gone. Whatever run itself refers to must still outlive the item.
      item.action = [run, entry] { run(entry); };
      top.submenu.push_back(std::move(item));
    }
    bar.push_back(std::move(top));
  }
  return bar;
}

}  // namespace corvane::app::shell

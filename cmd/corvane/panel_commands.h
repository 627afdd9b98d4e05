#pragma once
// The headless commands of the tray icon and its panel:
//
//   tray                 the icon as JSON: {"visible", "connected", "tint", "tooltip"}
//   tray activate        a click on the icon (opens or closes the panel)
//   panel [COMMAND]      a command of the headless renderer (dump, press ID, key NAME, ...)
//                        to the open panel; "panel" alone dumps it
//   panel close          Escape, or a click outside it

#include <functional>
#include <string>

#include "app/menubar/status_item.h"
#include "ui/platform.h"

namespace corvane::cmd {

struct PanelParts {
  ui::HeadlessTray* tray = nullptr;
  ui::HeadlessWindowService* windows = nullptr;
  app::menubar::StatusItemController* item = nullptr;
};

// True when line was one of them; answer prints its answer.
bool PanelCommand(const std::string& line, const PanelParts& parts,
                  const std::function<void(std::string)>& answer);

}  // namespace corvane::cmd

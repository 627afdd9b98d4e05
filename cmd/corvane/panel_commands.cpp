/*
 * Matches one text line against the tray and panel commands, acts on it and passes the reply to
 * answer. Panel lines need an open panel; a line of neither kind returns false with no answer
 * given.
 */
#include "panel_commands.h"

#include "ui/headless.h"

namespace corvane::cmd {

bool PanelCommand(const std::string& line, const PanelParts& parts,
                  const std::function<void(std::string)>& answer) {
  if (line == "tray") {
    answer(parts.tray->Dump());
    return true;
  }
  if (line == "tray activate") {
    parts.tray->Activate();
    answer("ok");
    return true;
  }
  if (line != "panel" && !line.starts_with("panel ")) return false;
  if (!parts.item->PanelOpen()) {
    answer("error the panel is closed");
    return true;
  }
  // Six is the length of "panel " with its space, so "panel press ok" runs "press ok".
  const std::string command = line == "panel" ? "dump" : line.substr(6);
  if (command == "close") {
    parts.windows->UserClose(app::menubar::kPanelWindow);
    answer("ok");
    return true;
  }
  auto* renderer = parts.windows->Find(app::menubar::kPanelWindow);
  std::string output;
  base::Error err = renderer->Execute(command, &output);
  // Each answer shows the panel after the command (a press may also have closed it).
  if (parts.item->PanelOpen()) parts.item->RenderScheduled();
  if (err) {
    answer("error " + err.Message());
  } else {
    answer(output.empty() ? "ok" : output);
  }
  return true;
}

}  // namespace corvane::cmd

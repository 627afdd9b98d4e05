#pragma once
// What fills the dashboard's page area while a terminal state applies to a signed-in member
// (an update required, a blocked device, an unreachable service, a suspended network, a
// disabled account): the state's symbol, title, detail and contact line, and for a required
// update the download's progress and the one update button.

#include <optional>
#include <string>

#include "app/models/terminal.h"
#include "app/models/update.h"
#include "ui/node.h"

namespace corvane::app::state {
class AppState;
}  // namespace corvane::app::state

namespace corvane::app::dashboard {

ui::Node TerminalStateView(const models::TerminalState& terminal, state::AppState& state);

// The update button's title: the state's own while no download is engaged, else the
// download's (none while verifying).
std::optional<std::string> TerminalUpdateButtonTitle(const models::TerminalState& terminal,
                                                     const models::UpdateDownloadState& download);

}  // namespace corvane::app::dashboard

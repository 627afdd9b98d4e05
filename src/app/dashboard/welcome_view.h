#pragma once
// The window's content while nobody is signed in: the welcome layout (the mark, a greeting,
// a wait message or why this computer cannot be used, and the one action the state allows)
// or, when saved accounts can be returned to, the account chooser. Its action area, title and
// filled button are shared with the onboarding pages.
//
//   WelcomeView(terminal ? *terminal : TerminalState::Of(Kind::kSignedOut), state)

#include <functional>
#include <optional>
#include <string>

#include "app/models/terminal.h"
#include "app/models/update.h"
#include "ui/node.h"

namespace corvane::app::state {
class AppState;
}  // namespace corvane::app::state

namespace corvane::app::dashboard {

// The fill of the welcome button: 0.45 disabled, 0.75 pressed, 0.9 hovered, else 1.
double WelcomeButtonFillOpacity(bool enabled, bool pressed, bool hovered);

// The filled button of the welcome screen and the onboarding pages: the full width offered
// and at least 36 high, or the label's width with 14 at the sides and at least 30 high.
ui::Node WelcomeButton(std::string id, std::string title, std::function<void()> action,
                       bool fills_width = true);

// "Corvane for Linux": the product's name in the emphasis font, "for" in the regular one.
ui::Node WelcomeTitle(ui::DashboardType emphasis = ui::DashboardType::kStatus,
                      ui::DashboardType regular = ui::DashboardType::kStatusRegular);

// The product mark at 56 points with its centre dot, as the tray draws it when connected.
ui::Node WelcomeMark();

// The title the update button has now for a state: "Verifying…" while the package is
// checked; the state's own action ("Download Update") while nothing is under way; else the
// download's button title (none after an installation that did not take effect).
std::optional<std::string> WelcomeUpdateActionTitle(const models::TerminalState& state,
                                                    const models::UpdateDownloadState& download);

// The action area for a state: nothing, the update block, the spinner with Cancel (Escape),
// or the state's one button (Return). Ids start with id_prefix ("welcome"): .action,
// .cancel, .progress, .update, .updateProgress, .updateStatus, .updateFooter.
ui::Node WelcomeActions(const models::TerminalState& state, state::AppState& s,
                        bool fills_width = true, const std::string& id_prefix = "welcome");

// What Return (the action button, unless disabled) and Escape (Cancel while signing in) do
// in the action area; false when the key does nothing there.
bool WelcomeActionsKey(const models::TerminalState& state, state::AppState& s, ui::Key key);

// The whole screen ("welcome"; the chooser's list rows "welcome.account.<profile id>").
ui::Node WelcomeView(const models::TerminalState& state, state::AppState& s);

}  // namespace corvane::app::dashboard

/*
 * Builds the centred column for a terminal state and, for a required update, the controls that
 * drive it. TerminalStateView stacks the parts in reading order and lets UpdateActions put the
 * download's lines between the detail and the contact. TerminalUpdateButtonTitle decides whether
 * there is an update button, and both the drawing and the Return key ask it, so the key does
 * nothing where no button would be drawn. The callbacks hold the AppState by reference, so it must
 * outlive the nodes returned here.
 */
#include "app/dashboard/terminal_state_view.h"

#include "app/state/app_state.h"
#include "app/views/kit.h"

namespace corvane::app::dashboard {

namespace {

using models::TerminalState;
using models::UpdateDownloadState;
using ui::Align;
using ui::DashboardPalette;
using ui::DashboardType;
using ui::Edges;

// The width of centred explanations, balanced over their lines. (A text with a maximum width
// would cap the width of the stack around it, which then stops being centred.)
constexpr double kTextWidth = 360;

// Amber and red are kept for the two kinds named here. Any other kind, including one added later,
// falls through to the muted colour.
ui::Color SymbolColour(TerminalState::Kind kind) {
  if (kind == TerminalState::Kind::kUpdateRequired) return DashboardPalette::kAmber;
  if (kind == TerminalState::Kind::kBlocked) return DashboardPalette::kRed;
  return DashboardPalette::kMuted;
}

// The required update's progress, status and button, in the order they stack.
void UpdateActions(const TerminalState& terminal, state::AppState& s, std::vector<ui::Node>& out) {
  // Read once, so the progress, the texts and the button below all describe the same moment of the
  // download.
  const UpdateDownloadState download = s.update_download.Get();
  using Kind = UpdateDownloadState::Kind;
  // At most one of the three branches adds lines. A download in any other kind adds none, and only
  // the button can follow.
  if (download.kind == Kind::kDownloading) {
    out.push_back(ui::Progress(download.Fraction())
                      .Id("terminal.progress")
                      .Foreground(DashboardPalette::kText)
                      .Frame(140, std::nullopt)
                      .AccessibilityLabel("Downloading update")
                      .Padding(Edges::Top(4)));
    // The text is optional: without it the bar stands alone.
    if (auto text = download.ProgressText()) {
      out.push_back(ui::Text(*text)
                        .Id("terminal.progressText")
                        .Font(DashboardType::kMonoCaption)
                        .Foreground(DashboardPalette::kMuted));
    }
  } else if (download.kind == Kind::kVerifying) {
    // The spinner is hidden from assistive technology because the text next to it already says
    // what is going on.
    out.push_back(ui::HStack({ui::Progress().SmallControl().AccessibilityHidden(),
                              ui::Text("Verifying\u2026").Foreground(DashboardPalette::kMuted)})
                      .Id("terminal.verifying")
                      .Spacing(8)
                      .Padding(Edges::Top(4)));
  } else if (download.kind == Kind::kFailed) {
    // Status and footer are independent of each other: a failure may show both, one or neither.
    if (auto status = download.StatusText()) {
      out.push_back(
          ui::Text(*status)
              .Id("terminal.downloadStatus")
              .Foreground(download.IsAlert() ? DashboardPalette::kRed : DashboardPalette::kMuted)
              .TextAlignment(Align::kCenter));
    }
    if (auto footer = download.Footer()) {
      out.push_back(ui::Balanced(kTextWidth, ui::Text(*footer)
                                                 .Id("terminal.downloadFooter")
                                                 .Font(DashboardType::kCaption)
                                                 .Foreground(DashboardPalette::kMuted)
                                                 .TextAlignment(Align::kCenter)));
    }
  }
  // Asked after the branches, so the button comes last whatever the download shows. While busy it
  // changes to the ghost style but is not disabled: a click still reaches HandleUpdateAction,
  // whereas the Return key is refused then.
  if (auto title = TerminalUpdateButtonTitle(terminal, download)) {
    const bool busy = download.IsBusy();
    out.push_back(views::PillButton(
                      "terminal.update", *title, [&s] { s.HandleUpdateAction(); },
                      busy ? views::PillButtonStyle::LargeGhost() : views::PillButtonStyle::Large())
                      .Padding(Edges::Top(4)));
  }
}

}  // namespace

std::optional<std::string> TerminalUpdateButtonTitle(const TerminalState& terminal,
                                                     const UpdateDownloadState& download) {
  // The kind is tested before the download. A download still under way while the terminal state is
  // kBlocked, for example, yields no title and so no button.
  if (terminal.kind != TerminalState::Kind::kUpdateRequired) return std::nullopt;
  if (!download.IsEngaged()) {
    if (auto title = terminal.ActionTitle()) return std::string(*title);
    return std::nullopt;
  }
  return download.ButtonTitle();
}

ui::Node TerminalStateView(const TerminalState& terminal, state::AppState& s) {
  std::vector<ui::Node> parts;
  parts.push_back(ui::Symbol(std::string(terminal.SystemImage()))
                      .Font(ui::Font::System(26))
                      .Foreground(SymbolColour(terminal.kind))
                      .AccessibilityHidden()
                      .Padding(Edges::Bottom(6)));
  parts.push_back(ui::Text(std::string(terminal.Title()))
                      .Id("terminal.title")
                      .Font(DashboardType::kSheet)
                      .Foreground(DashboardPalette::kText)
                      .TextAlignment(Align::kCenter));
  parts.push_back(ui::Balanced(kTextWidth, ui::Text(terminal.Detail())
                                               .Id("terminal.detail")
                                               .Font(DashboardType::kBody)
                                               .Foreground(DashboardPalette::kMuted)
                                               .TextAlignment(Align::kCenter)));
  // Kept in a flag because it decides two things that belong together: the update parts in the
  // stack and the key handler on the finished view.
  const bool update = terminal.kind == TerminalState::Kind::kUpdateRequired;
  if (update) UpdateActions(terminal, s, parts);
  if (auto contact = terminal.Contact()) {
    parts.push_back(ui::Text(std::string(*contact))
                        .Id("terminal.contact")
                        .Font(DashboardType::kCaption)
                        .Foreground(DashboardPalette::kMuted)
                        .TextAlignment(Align::kCenter));
  }
  ui::Node view = ui::VStack(std::move(parts))
                      .Id("terminal")
                      .Spacing(6)
                      .Padding(Edges{0, 20, 32, 20})
                      .MaxWidth(ui::kInfinity)
                      .MaxHeight(ui::kInfinity);
  // Other states have no button here, so they get no key handler either.
  if (!update) return view;
  // Return is the update button's key, except while the download is busy.
  return std::move(view).OnKey([&s](ui::Key key) {
    if (key != ui::Key::kReturn) return false;
    // Download and terminal state are read again at the key press, since either may have changed
    // after this view was built. The terminal argument is not captured for the same reason.
    const auto download = s.update_download.Peek();
    if (download.IsBusy()) return false;
    const auto terminal = s.GetTerminalState();
    // Covers a terminal state that has ended, one of another kind, and a download that offers no
    // button title. The handler returns true only after it has passed the action on.
    if (!terminal || !TerminalUpdateButtonTitle(*terminal, download)) return false;
    s.HandleUpdateAction();
    return true;
  });
}

}  // namespace corvane::app::dashboard

/*
 * Builds a list of account rows as a tree of UI nodes and keeps nothing between builds.
 * AccountChoiceList works out the state of each row, wraps the content made by Row in a button and
 * puts a rule between neighbours. A click passes a copy of the profile to the caller's callback;
 * no switch is started here, and a running one is shown only because the caller passes it in as
 * switching_to.
 */
#include "app/menubar/account_choices.h"

#include "app/menubar/avatar.h"
#include "app/views/kit.h"

namespace corvane::app::menubar {

namespace {

using ui::Align;
using ui::DashboardPalette;
using ui::DashboardType;
using ui::Edges;

ui::Node Row(const models::AccountProfile& p, bool switching_here) {
  std::vector<ui::Node> lines;
  lines.push_back(ui::Text(p.Title())
                      .Font(DashboardType::kBodyEmphasis)
                      .Foreground(p.HasUser() ? DashboardPalette::kText : DashboardPalette::kMuted)
                      .LineLimit(1));
  if (auto detail = p.Detail()) {
    lines.push_back(ui::Text(*detail)
                        .Font(DashboardType::kCaption)
                        .Foreground(DashboardPalette::kMuted)
                        .LineLimit(1));
  }
  std::vector<ui::Node> row;
  row.push_back(AvatarIconView(std::nullopt, p.Initials()));
  row.push_back(ui::VStack(std::move(lines)).Spacing(1).Alignment(Align::kLeading));
  row.push_back(ui::Spacer(8));
  // The spinner is checked before the chevron, so a row shows one or the other; a profile without
  // a user that is not being switched to shows neither.
  if (switching_here) {
    row.push_back(ui::Progress().SmallControl());
  } else if (p.HasUser()) {
    row.push_back(ui::Symbol("chevron.right")
                      .Font(DashboardType::kSectionTitle)
                      .Foreground(DashboardPalette::kFaint)
                      .AccessibilityHidden());
  }
  return ui::HStack(std::move(row))
      .Spacing(10)
      .Padding(Edges::Symmetric(12, 8))
      .MaxWidth(ui::kInfinity)
      .FrameAlignment(Align::kLeading);
}

}  // namespace

ui::Node AccountChoiceList(const std::vector<models::AccountProfile>& profiles,
                           const std::optional<models::AccountProfile>& switching_to,
                           std::function<void(const models::AccountProfile&)> choose,
                           const std::string& id_prefix) {
  std::vector<ui::Node> rows;
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    const auto& p = profiles[i];
    if (i > 0) rows.push_back(ui::Rule().Foreground(DashboardPalette::kLine));
    // The id decides only where the spinner goes; a switch to any profile disables all the rows.
    const bool here = switching_to && switching_to->id == p.id;
    std::string label = p.Title();
    // A title "Work" with the detail "Team" gives the label "Work, Team".
    if (auto detail = p.Detail()) label += ", " + *detail;
    // The click handler holds its own copy of the profile, since it can run after the caller's
    // vector is gone.
    rows.push_back(views::RowButton(
                       id_prefix + p.id, {Row(p, here)},
                       [choose, p] {
                         if (choose) choose(p);
                       },
                       views::RowButtonStyle{false, true})
                       .Disabled(!p.HasUser() || switching_to.has_value())
                       .AccessibilityLabel(std::move(label))
                       .AccessibilityHint(p.HasUser() ? "Switches to this account" : ""));
  }
  return views::DashboardGroup(ui::VStack(std::move(rows)).Spacing(0));
}

}  // namespace corvane::app::menubar

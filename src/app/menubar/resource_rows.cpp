#include "app/menubar/resource_rows.h"

#include "app/display/resources.h"
#include "app/state/app_state.h"
#include "app/views/kit.h"

namespace corvane::app::menubar {

namespace {

using ui::DashboardPalette;
using ui::Edges;

ui::Node NameRow(std::string id, const std::string& name, std::string symbol,
                 std::optional<std::string> trailing, std::function<void()> action) {
  std::vector<ui::Node> label;
  label.push_back(ui::Symbol(std::move(symbol))
                      .Foreground(DashboardPalette::kMuted)
                      .Frame(14, std::nullopt)
                      .AccessibilityHidden());
  label.push_back(ui::Text(name).LineLimit(1));
  label.push_back(ui::Spacer());
  if (trailing) {
    label.push_back(ui::Text(*trailing).Foreground(DashboardPalette::kMuted).LineLimit(1));
  }
  ui::Node row = views::RowButton(std::move(id),
                                  {ui::HStack(std::move(label))
                                       .Spacing(8)
                                       .Padding(Edges::Horizontal(10))
                                       .MinHeight(28)
                                       .MaxWidth(ui::kInfinity)},
                                  std::move(action), views::RowButtonStyle{false, true});
  return row;
}

}  // namespace

ui::Node FavoriteResourceRow(const daemon::ResourceItem& resource, const state::AppState&,
                             TimePoint, bool panel, std::function<void()> show_resource) {
  return NameRow((panel ? "panel.favorite." : "favorite.") + resource.id, resource.name,
                 "server.rack", std::nullopt, std::move(show_resource));
}

std::vector<ui::Node> ResourceAttentionRows(const state::AppState& state, TimePoint now, bool panel,
                                            std::function<void()> open_resources) {
  const std::string prefix = panel ? "panel.attention." : "attention.";
  std::vector<ui::Node> rows;
  if (const auto& challenge = state.resource_authentication_challenge.Get()) {
    rows.push_back(NameRow(prefix + "challenge", challenge->resource_name, "lock.rotation",
                           challenge->RequiresMFA() ? "Set up MFA" : "Verify", open_resources));
  }
  for (const auto& r : display::ResourceDisplay::ExpiringSoon(state.resources.Get(), now)) {
    rows.push_back(NameRow(prefix + "expiring." + r.id, r.name, "clock.arrow.circlepath",
                           display::ResourceDisplay::GetEndsIn(*r.access.expires_at, now).text,
                           open_resources));
  }
  return rows;
}

}  // namespace corvane::app::menubar

/*
 * Renders the dashboard page from the tracked values search, copied, launch_at_login and names.
 * Render reads them and builds a fresh node tree, and the callbacks in that tree write back to the
 * same values. The login switch goes through launch_binding_, which the constructor stacks on a
 * binding that writes both the tracked value and the preference, so a refused change is reverted
 * in both.
 */
#include "app/views/shell.h"

#include <algorithm>
#include <cctype>

#include "app/views/behaviours.h"

namespace corvane::app::views {
namespace {

using ui::Align;
using ui::DashboardPalette;
using ui::DashboardType;
using ui::Edges;

// Ignores case by lowering copies of both strings byte by byte. The lambda takes unsigned char
// because tolower is undefined for negative values other than EOF.
bool Contains(const std::string& haystack, const std::string& needle) {
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  };
  return lower(haystack).find(lower(needle)) != std::string::npos;
}

}  // namespace

ShellView::ShellView(const Env& env)
    : names(std::vector<std::string>{"wiki.corp.example", "grafana", "build-runner-3", "<b>x</b>",
                                     "laptop-17"}),
      env_(env),
      search_state_(*env.notifications) {
  // The stored preference goes straight into the tracked value, so loading it neither writes the
  // preference nor asks the service. A missing preference counts as off.
  launch_at_login.Set(env.preferences->GetBool("launchAtLogin").value_or(false));
  // The switch follows the preference; the login-item service is asked on each change.
  Binding<bool> stored{[this] { return launch_at_login.Get(); },
                       [this](bool v) {
                         launch_at_login.Set(v);
                         env_.preferences->Set("launchAtLogin", v);
                       }};
  launch_binding_ = AppliesLaunchAtLogin(env, stored);
}

ui::Node ShellView::Render() {
  const std::string query = search.Get();
  const auto copied_marker = copied.Get();
  std::vector<ui::Node> rows;
  int shown = 0;
  for (const auto& name : names.Get()) {
    if (!query.empty() && !Contains(name, query)) continue;
    // Ids count the visible rows, not the names: "grafana" is row.1 in the full list but row.0
    // when the search is "gra".
    const std::string row_id = "row." + std::to_string(shown);
    // The marker is the name itself, so two equal names would both show "Copied".
    const bool is_copied = copied_marker == name;
    ui::Node copy = ui::Button(
        row_id + ".copy",
        {ui::Text(is_copied ? "Copied" : "Copy")
             .Font(DashboardType::kCaption)
             .Foreground(is_copied ? DashboardPalette::kOk : DashboardPalette::kMuted)},
        [this, name] {
          // The callback holds its own copy of the name, as the loop's reference is gone when it
          // runs, and this, so the view must outlive the nodes.
          PasteboardCopy::Copy(env_, name, name, Binding<std::optional<std::string>>::Of(copied));
        });
    rows.push_back(RowSeparator(
        DashboardRow(ui::HStack({ui::Symbol("server.rack").Foreground(DashboardPalette::kMuted),
                                 ui::Text(name).Id(row_id + ".name").LineLimit(1), ui::Spacer(),
                                 std::move(copy)})
                         .Id(row_id)
                         .Spacing(10),
                     40),
        shown > 0, 12));
    ++shown;
  }
  ui::Node list = shown > 0 ? ContentGroup(ui::VStack(std::move(rows)).MaxWidth(ui::kInfinity))
                            : EmptyStateView(
                                  "magnifyingglass", "No matches", "Nothing is named like that.",
                                  "Clear Search", [this] { search.Set(""); }, false, "empty");
  ui::Node settings = ContentGroup(
      SettingsRow(ui::HStack({ui::Text("Launch at login"), ui::Spacer(),
                              ui::Toggle("launch_at_login", launch_binding_.Get(),
                                         [b = launch_binding_](bool v) { b.Set(v); })})));
  ui::Node content = ui::VStack({SectionHeader("Resources"), std::move(list),
                                 SectionHeader("Settings"), std::move(settings)})
                         .Spacing(10)
                         .Alignment(Align::kLeading)
                         .Padding(Edges::All(20));
  ui::Node page = KeyboardScrollable(
      DashboardScrollBoundary(ui::Scroll("page", PageContentWidth(std::move(content)))));
  return PageHeader("Corvane", std::move(page),
                    {InlineSearchField("search", "Search resources",
                                       Binding<std::string>::Of(search), search_state_)})
      .Id("shell")
      .Background(DashboardPalette::kPage)
      .MaxWidth(ui::kInfinity)
      .MaxHeight(ui::kInfinity);
}

}  // namespace corvane::app::views

#pragma once
// The shared view kit: groups, rows, button styles, page modifiers, the page header and
// search field, the product mark, the update badge and the empty, error and loading blocks.
// Every page builds on these; colours and fonts come only from the palette and type scale.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/notifications.h"
#include "app/observe.h"
#include "ui/node.h"

namespace corvane::app::views {

using ui::Node;

// ---- Button styles ----

// The pill-shaped button: prominent (button fill, buttonText label) or ghost (pick fill, text
// label), regular or large.
struct PillButtonStyle {
  bool ghost = false;
  bool large = false;
  static constexpr PillButtonStyle Pill() { return {false, false}; }
  static constexpr PillButtonStyle Ghost() { return {true, false}; }
  static constexpr PillButtonStyle Large() { return {false, true}; }
  static constexpr PillButtonStyle LargeGhost() { return {true, true}; }
};
// A button with a one-line title in the pill style: 0.7 opacity while pressed, 0.3 while
// disabled, the whole capsule clickable.
Node PillButton(std::string id, std::string title, std::function<void()> action,
                PillButtonStyle style = PillButtonStyle::Pill());

// A list row that acts as a button: hover, press and selection fills; flush rows have no
// padding, no corner radius and no press scale.
struct RowButtonStyle {
  bool is_selected = false;
  bool flush = true;
};
Node RowButton(std::string id, std::vector<Node> label, std::function<void()> action,
               RowButtonStyle style = {});

// ---- Groups and rows ----

// Rows on the surface colour, clipped to radius 10; a border only in increased contrast.
Node ContentGroup(Node content);
// Clipped to radius 12 with a hairline border.
Node DashboardGroup(Node content);
// A one-point border that follows the colour-scheme contrast.
Node HairlineBorder(Node content, double corner_radius);
// A rule of the line colour along the top edge, inset by `leading`, over the row (it takes no
// space); nothing when `show` is false.
Node RowSeparator(Node row, bool show, double leading = 0);
// Padding 12 at the sides, full width, at least min_height, content at the leading edge.
Node DashboardRow(Node row, double min_height);
// Padding 12 at the sides and 8 above and below, full width, at least 36 high.
Node SettingsRow(Node row);
// At most 1100 wide, at the leading edge of wider windows.
Node PageContentWidth(Node content);
// The scroll area of a page: clipped to its bounds.
Node DashboardScrollBoundary(Node scroll);
// Arrow, page, home and end keys scroll the page while it has focus.
Node KeyboardScrollable(Node scroll);
// Escape runs the action while the view (or something inside it) has focus.
Node DismissesOnEscape(Node content, std::function<void()> action);

// A section title with optional trailing content.
Node SectionHeader(std::string title, std::vector<Node> trailing = {});
// The hint or empty row inside a group.
Node GroupHint(std::optional<std::string> title, std::optional<std::string> detail,
               std::vector<Node> action = {});

// ---- Page header and search ----

// The header above a page: the title, trailing controls, and beneath them the banner (the
// page passes the re-authentication banner when it has the application state, else none).
Node PageHeader(std::string title, Node content, std::vector<Node> trailing = {},
                std::optional<Node> banner = std::nullopt);

// The notification that asks the visible search field for keyboard focus.
inline constexpr const char* kDashboardFocusSearch = "net.corvane.dashboardFocusSearch";

// The search field's own state: whether it has focus. Focus is asked for through the
// notification bus; the field starts without focus.
class InlineSearchFieldState {
 public:
  explicit InlineSearchFieldState(NotificationBus& bus);
  Tracked<bool> focused{false};

 private:
  NotificationBus::Token token_;
};

// The capsule search field: the magnifying glass, the text field ("Search"), then a clear
// button while there is text, else the shortcut hint while it has no focus. Escape clears the
// text, or gives up focus when there is none.
Node InlineSearchField(std::string id, std::string prompt, Binding<std::string> text,
                       InlineSearchFieldState& state, double width = 200);
// The shortcut hint shown in an empty field without focus.
inline constexpr const char* kSearchShortcutHint = "Ctrl+F";

// ---- Product mark and update badge ----

// The phase of the mark: off with a terminal state; connecting during an account switch or
// while connecting; on while connected; else off.
ui::MarkPhase MarkPhaseFor(bool terminal_state, bool account_switch, bool connecting,
                           bool connected);
// The mark (its ring in `ring`), size by size points, hidden from accessibility.
Node CorvaneMark(ui::MarkPhase phase, double size = 44,
                 ui::Color ring = ui::DashboardPalette::kText);

// The small update button: a spinner while work is under way (clicks then do nothing), else
// the download symbol; the tooltip is the title, with " · " and the trailing text when there
// is one.
Node UpdateBadgeButton(std::string id, std::string title, std::optional<std::string> trailing,
                       bool in_progress, std::function<void()> action);

// ---- Empty, error and loading blocks ----

Node EmptyStateView(std::string icon, std::string message, std::optional<std::string> detail = {},
                    std::optional<std::string> action_title = {},
                    std::function<void()> action = nullptr, bool action_disabled = false,
                    std::string id = "empty");
Node ErrorStateView(std::string message, bool retry_disabled, std::function<void()> retry,
                    std::string id = "error");
Node LoadingStateView(std::string message);

}  // namespace corvane::app::views

/*
 * Builds the shared pieces of a page as ui::Node values: content nodes come in by value, get their
 * properties set and are handed back, so calls nest, as when ErrorStateView goes through
 * EmptyStateView and that through PillButton. The search field alone keeps state outside its node:
 * InlineSearchFieldState holds the focus flag, which the notification bus, the field and its
 * Escape and clear handlers set, and InlineSearchField reads it again on each build. Callbacks
 * stored in the nodes run later, so whatever they point to must live at least as long as the nodes
 * do.
 */
#include "app/views/kit.h"

namespace corvane::app::views {

using ui::Align;
using ui::DashboardPalette;
using ui::DashboardType;
using ui::Edges;
using ui::Shape;

Node PillButton(std::string id, std::string title, std::function<void()> action,
                PillButtonStyle style) {
  // The two style flags work independently: large picks the font and the padding, ghost the text
  // colour and the fill. LargeGhost therefore gets the strong body font and 16 by 6 padding
  // together with the pick fill.
  Node label =
      ui::Text(std::move(title))
          .Font(style.large ? DashboardType::kBodyStrong : DashboardType::kSecondaryStrong)
          .Foreground(style.ghost ? DashboardPalette::kText : DashboardPalette::kButtonText)
          .LineLimit(1);
  Node b = ui::Button(std::move(id), {}, std::move(action));
  b.children.push_back(std::move(label));
  // Padding and fill are set on the button and not on its label, so the area around the title
  // belongs to the button too.
  b.padding = style.large ? Edges::Symmetric(16, 6) : Edges::Symmetric(12, 4);
  b.decoration.fill = style.ghost ? DashboardPalette::kPick : DashboardPalette::kButton;
  b.decoration.shape = Shape::kCapsule;
  b.pressed_opacity = 0.7;
  b.disabled_opacity = 0.3;
  return b;
}

Node RowButton(std::string id, std::vector<Node> label, std::function<void()> action,
               RowButtonStyle style) {
  Node b = ui::Button(std::move(id), std::move(label), std::move(action));
  // The shape follows from this radius: flush gives 0 and a plain rectangle, otherwise 7 and a
  // rounded one.
  const double r = style.flush ? 0 : 7;
  b.padding = style.flush ? Edges{} : Edges::Symmetric(8, 6);
  b.decoration.shape = r > 0 ? Shape::kRounded : Shape::kRect;
  b.decoration.radius = r;
  b.highlight = ui::Highlight::kRow;
  b.selected = style.is_selected;
  // The renderer leaves the scale out when motion is reduced.
  b.pressed_scale = style.flush ? 1 : 0.99;
  // A disabled row keeps its full opacity, unlike PillButton, which fades to 0.3; a caller who
  // wants the row to look disabled has to change the label.
  b.disabled_opacity = 1;
  return b;
}

Node ContentGroup(Node content) {
  // Fill, border and clip have to use the same radius. With different ones the corners of the fill
  // would stick out past the border, or the clip would cut into it.
  return std::move(content)
      .Background(DashboardPalette::kSurface, Shape::kRounded, 10)
      .Border(DashboardPalette::kIncreasedStroke, 1, Shape::kRounded, 10)
      .Clip(Shape::kRounded, 10);
}

Node DashboardGroup(Node content) {
  return HairlineBorder(std::move(content).Clip(Shape::kRounded, 12), 12);
}

Node HairlineBorder(Node content, double corner_radius) {
  return std::move(content).Border(DashboardPalette::kStroke, 1, Shape::kRounded, corner_radius);
}

Node RowSeparator(Node row, bool show, double leading) {
  // Without a rule the row goes back as it came, with no stack around it, so the first row of a
  // list has one node level less than the following ones.
  if (!show) return row;
  // The second edge is the leading one: with leading 12 the rule starts 12 in, level with the
  // content of a DashboardRow, and still runs to the trailing edge.
  Node rule = ui::Rule().Foreground(DashboardPalette::kLine).Padding(Edges{0, leading, 0, 0});
  return ui::ZStack({std::move(row), std::move(rule)}).Alignment(Align::kTop);
}

Node DashboardRow(Node row, double min_height) {
  return std::move(row)
      .Padding(Edges::Horizontal(12))
      .MaxWidth(ui::kInfinity)
      .MinHeight(min_height)
      .FrameAlignment(Align::kLeading)
      .Alignment(Align::kCenter);
}

Node SettingsRow(Node row) {
  return std::move(row)
      .Padding(Edges::Symmetric(12, 8))
      .MaxWidth(ui::kInfinity)
      .MinHeight(36)
      .FrameAlignment(Align::kLeading);
}

Node PageContentWidth(Node content) {
  // Two widths are at work: the inner node stops at 1100 while the outer stack fills the window
  // and holds it at the leading edge. In an area 1400 wide the content takes 1100 and the other
  // 300 stay empty at the trailing side.
  return ui::VStack({std::move(content).MaxWidth(1100).FrameAlignment(Align::kLeading)})
      .Alignment(Align::kLeading)
      .MaxWidth(ui::kInfinity);
}

Node DashboardScrollBoundary(Node scroll) {
  // Scroll areas clip their content already.
  return scroll;
}

Node KeyboardScrollable(Node scroll) {
  // Both flags are needed: the keys scroll only while the node has focus, and it can have focus
  // only when it is focusable.
  scroll.keyboard_scroll = true;
  scroll.focusable = true;
  return scroll;
}

Node DismissesOnEscape(Node content, std::function<void()> action) {
  // The node's present handler is taken out before it is replaced, so keys other than Escape still
  // reach it. When this modifier is applied twice, the outer action gets Escape and the inner one
  // never sees it.
  auto previous = std::move(content.on_key);
  content.on_key = [action = std::move(action), previous = std::move(previous)](ui::Key k) {
    if (k == ui::Key::kEscape) {
      if (action) action();
      // Escape counts as handled even when the action is empty, so the earlier handler is not
      // asked about it either.
      return true;
    }
    // With no earlier handler the key is reported as not handled.
    return previous ? previous(k) : false;
  };
  return content;
}

Node SectionHeader(std::string title, std::vector<Node> trailing) {
  std::vector<Node> row;
  row.push_back(ui::Text(std::move(title))
                    .Font(DashboardType::kBodyStrong)
                    .Foreground(DashboardPalette::kText)
                    .AccessibilityHeader());
  row.push_back(ui::Spacer(8));
  for (auto& t : trailing) row.push_back(std::move(t));
  return ui::HStack(std::move(row))
      .Alignment(Align::kFirstBaseline)
      .Spacing(8)
      .Padding(Edges::Horizontal(4));
}

Node GroupHint(std::optional<std::string> title, std::optional<std::string> detail,
               std::vector<Node> action) {
  // Each of the three parts may be missing. With none of them the result is an empty stack that
  // still has its padding and full width.
  std::vector<Node> parts;
  if (title) {
    parts.push_back(ui::Text(std::move(*title))
                        .Font(DashboardType::kBodyEmphasis)
                        .Foreground(DashboardPalette::kText)
                        .TextAlignment(Align::kCenter));
  }
  if (detail) {
    // Balanced: a plain wrapping text in a narrow column is measured one line high.
    parts.push_back(ui::Balanced(300, ui::Text(std::move(*detail))
                                          .Font(DashboardType::kBody)
                                          .Foreground(DashboardPalette::kMuted)
                                          .TextAlignment(Align::kCenter)));
  }
  if (!action.empty()) parts.push_back(ui::HStack(std::move(action)).Padding(Edges::Top(6)));
  return ui::VStack(std::move(parts))
      .Spacing(2)
      .Alignment(Align::kCenter)
      .Padding(Edges::Symmetric(12, 14))
      .MaxWidth(ui::kInfinity);
}

Node PageHeader(std::string title, Node content, std::vector<Node> trailing,
                std::optional<Node> banner) {
  Node title_row =
      ui::HStack({
                     ui::Text(std::move(title))
                         .Font(DashboardType::kSheet)
                         .Foreground(DashboardPalette::kText)
                         .AccessibilityHeader()
                         .LineLimit(1),
                     ui::Spacer(0),
                     ui::HStack(std::move(trailing)).Spacing(8).Alignment(Align::kCenter),
                 })
          .Spacing(12)
          .Alignment(Align::kCenter)
          .Padding(Edges::Horizontal(20))
          .Frame(std::nullopt, 52);
  // The title row has a fixed height of 52; a banner is stacked below it and adds its own height,
  // so it never squeezes the title. The page background goes on the stack of both and thus lies
  // behind the banner too.
  std::vector<Node> header = {std::move(title_row)};
  if (banner) header.push_back(std::move(*banner));
  Node block = ui::VStack(std::move(header))
                   .Spacing(0)
                   .Background(DashboardPalette::kPage)
                   .MaxWidth(ui::kInfinity);
  return ui::VStack({std::move(block), std::move(content)}).Spacing(0).Alignment(Align::kCenter);
}

// The observer captures this, so the state has to stay at one address while it is registered;
// don't copy or move it. focused is declared before token_ and so is already built when the
// observer is registered.
InlineSearchFieldState::InlineSearchFieldState(NotificationBus& bus)
    : token_(bus.Observe(kDashboardFocusSearch, nullptr,
                         [this](const Notification&) { focused.Set(true); })) {}

Node InlineSearchField(std::string id, std::string prompt, Binding<std::string> text,
                       InlineSearchFieldState& state, double width) {
  // Text and focus are read once here, and the whole build uses these copies. The callbacks below
  // go through the binding and the state instead, because either may have changed by the time they
  // run.
  const std::string current = text.Get();
  const bool focused = state.focused.Get();
  auto* st = &state;
  // The id is copied and not moved here, as the ids of the clear button and the surrounding box
  // are derived from it further down. For "search" they are "search.clear" and "search.box".
  Node field = ui::Field(id, current, [text](const std::string& t) { text.Set(t); })
                   .Placeholder("Search")
                   .Font(DashboardType::kBody)
                   .Focused(focused)
                   .AccessibilityLabel(std::move(prompt))
                   .OnFocus([st](bool f) { st->focused.Set(f); })
                   .OnKey([text, st](ui::Key k) {
                     if (k != ui::Key::kEscape) return false;
                     // One press does one thing: with "abc" in the field the first Escape empties
                     // it and keeps the focus, and only a second one gives the focus up. Both
                     // report the key as handled.
                     if (!text.Get().empty()) {
                       text.Set("");
                     } else {
                       st->focused.Set(false);
                     }
                     return true;
                   });
  std::vector<Node> row;
  row.push_back(ui::Symbol("magnifyingglass")
                    .Font(DashboardType::kSecondary)
                    .Foreground(DashboardPalette::kFaint)
                    .AccessibilityHidden());
  row.push_back(std::move(field));
  // The clear button and the hint exclude each other, and an empty field with focus shows neither.
  if (!current.empty()) {
    Node clear = ui::Button(id + ".clear",
                            {ui::Symbol("xmark.circle.fill")
                                 .Font(DashboardType::kSecondary)
                                 .Foreground(DashboardPalette::kFaint)},
                            [text, st] {
                              text.Set("");
                              // Focus is set back to the field after clearing, so that typing can
                              // go on at once.
                              st->focused.Set(true);
                            })
                     .AccessibilityLabel("Clear Search");
    row.push_back(std::move(clear));
  } else if (!focused) {
    row.push_back(ui::Text(kSearchShortcutHint)
                      .Font(DashboardType::kCaption)
                      .Foreground(DashboardPalette::kFaint)
                      .AccessibilityHidden());
  }
  return ui::HStack(std::move(row))
      .Id(id + ".box")
      .Spacing(6)
      .Alignment(Align::kCenter)
      .Padding(Edges::Horizontal(10))
      .Frame(width, 28)
      .Background(DashboardPalette::kSurface, Shape::kCapsule)
      .Border(focused ? DashboardPalette::kText : DashboardPalette::kLine, focused ? 2 : 1,
              Shape::kCapsule);
}

ui::MarkPhase MarkPhaseFor(bool terminal_state, bool account_switch, bool connecting,
                           bool connected) {
  // The order of the tests is the priority. A terminal state gives kOff even while connected is
  // true, and an account switch over a live connection gives kConnecting, not kOn.
  if (terminal_state) return ui::MarkPhase::kOff;
  if (account_switch) return ui::MarkPhase::kConnecting;
  if (connecting) return ui::MarkPhase::kConnecting;
  if (connected) return ui::MarkPhase::kOn;
  return ui::MarkPhase::kOff;
}

Node CorvaneMark(ui::MarkPhase phase, double size, ui::Color ring) {
  return ui::Mark(phase, size).Foreground(ring).AccessibilityHidden();
}

Node UpdateBadgeButton(std::string id, std::string title, std::optional<std::string> trailing,
                       bool in_progress, std::function<void()> action) {
  Node content = in_progress ? ui::Progress().SmallControl()
                             : ui::Symbol("arrow.down.circle")
                                   .Font(ui::Font::System(14))
                                   .Foreground(DashboardPalette::kText);
  // Only the presence of trailing counts, not its content: "Update" with "2 MB" gives "Update · 2
  // MB", and an empty but present string still adds the separator. The accessibility label below
  // stays the bare title.
  std::string tip = trailing ? title + " \u00b7 " + *trailing : title;
  Node b = ui::Button(std::move(id), {std::move(content)}, std::move(action))
               .Frame(18, 22)
               .Tooltip(std::move(tip))
               .AccessibilityLabel(title)
               .Disabled(in_progress)
               .Highlighted(ui::Highlight::kHover);
  b.decoration.shape = Shape::kRounded;
  b.decoration.radius = 7;
  // The spinner already says that clicks do nothing now.
  b.disabled_opacity = 1;
  b.align = Align::kCenter;
  return b;
}

Node EmptyStateView(std::string icon, std::string message, std::optional<std::string> detail,
                    std::optional<std::string> action_title, std::function<void()> action,
                    bool action_disabled, std::string id) {
  std::vector<Node> parts;
  parts.push_back(ui::Symbol(std::move(icon))
                      .Font(ui::Font::System(32))
                      .Foreground(DashboardPalette::kMuted)
                      .AccessibilityHidden()
                      .Padding(Edges::Bottom(12)));
  parts.push_back(ui::Text(std::move(message))
                      .Font(DashboardType::kEmptyTitle)
                      .Foreground(DashboardPalette::kText)
                      .TextAlignment(Align::kCenter));
  if (detail) {
    parts.push_back(ui::Balanced(300, ui::Text(std::move(*detail))
                                          .Font(DashboardType::kBody)
                                          .Foreground(DashboardPalette::kMuted)
                                          .TextAlignment(Align::kCenter))
                        .Padding(Edges::Top(6)));
  }
  // A title without an action, or an action without a title, gives no button, so a button that
  // could do nothing is never shown.
  if (action_title && action) {
    // The button's id has to be built before the stack below moves id away; "empty" gives
    // "empty.action".
    Node button = PillButton(id + ".action", std::move(*action_title), std::move(action),
                             PillButtonStyle::LargeGhost())
                      .Disabled(action_disabled);
    parts.push_back(ui::VStack({std::move(button)}).Padding(Edges::Top(16)));
  }
  return ui::VStack(std::move(parts))
      .Id(std::move(id))
      .Spacing(0)
      .Alignment(Align::kCenter)
      .Padding(Edges::Bottom(32));
}

Node ErrorStateView(std::string message, bool retry_disabled, std::function<void()> retry,
                    std::string id) {
  // An empty retry leaves the "Try Again" button out altogether, whatever retry_disabled says,
  // because EmptyStateView needs both a title and an action.
  return EmptyStateView("exclamationmark.triangle", std::move(message), std::nullopt, "Try Again",
                        std::move(retry), retry_disabled, std::move(id))
      .MaxWidth(ui::kInfinity)
      .FrameAlignment(Align::kCenter);
}

Node LoadingStateView(std::string message) {
  return ui::VStack({ui::Progress().SmallControl(), ui::Text(std::move(message))
                                                        .Font(DashboardType::kBody)
                                                        .Foreground(DashboardPalette::kMuted)})
      .Spacing(6)
      .Alignment(Align::kCenter)
      .MaxWidth(ui::kInfinity)
      .Padding(Edges::Bottom(32));
}

}  // namespace corvane::app::views

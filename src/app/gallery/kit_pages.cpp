/*
 * Builds the gallery's pages as trees of ui nodes from sample data written into the code. Builders
 * in the unnamed namespace make one page each, and Page puts the sections under a title.
 * Gallery::Pages collects the results in order and builds the search page itself, because its
 * fields need state that the gallery owns. The search nodes are good only while the Gallery lives
 * and until Pages is called again, which discards the earlier state. Actions are empty and change
 * handlers are null or ignore their value, so the pages show looks, not behaviour.
 */
#include "app/gallery/kit_pages.h"

#include "ui/symbols.h"

namespace corvane::app::views {
namespace {

using ui::Align;
using ui::DashboardPalette;
using ui::DashboardType;
using ui::Edges;
using ui::Node;

Node Caption(std::string text) {
  return ui::Text(std::move(text)).Font(DashboardType::kMicro).Foreground(DashboardPalette::kMuted);
}

// A page: its title, then the sections, on the page colour.
Node Page(std::string title, std::vector<Node> sections) {
  std::vector<Node> parts;
  parts.push_back(
      ui::Text(std::move(title)).Font(DashboardType::kSheet).Foreground(DashboardPalette::kText));
  // The sections are the function's own copy, so each node is moved, not copied, into place after
  // the title.
  for (auto& s : sections) parts.push_back(std::move(s));
  return ui::VStack(std::move(parts))
      .Spacing(14)
      .Alignment(Align::kLeading)
      .Padding(Edges::All(20))
      .MaxWidth(ui::kInfinity)
      .Background(DashboardPalette::kPage);
}

Node Labelled(std::string label, Node content) {
  return ui::VStack({Caption(std::move(label)), std::move(content)})
      .Spacing(6)
      .Alignment(Align::kLeading);
}

// Shows each button style as one row holding the same four cases, so a column compares one case
// across the styles.
Node PillPage() {
  struct Style {
    const char* name;
    PillButtonStyle style;
  };
  const Style styles[] = {{"pill", PillButtonStyle::Pill()},
                          {"ghost", PillButtonStyle::Ghost()},
                          {"large", PillButtonStyle::Large()},
                          {"largeGhost", PillButtonStyle::LargeGhost()}};
  std::vector<Node> rows;
  for (const auto& s : styles) {
    // The style name keeps ids apart between rows: the ghost row gets pill.ghost.normal,
    // pill.ghost.pressed, pill.ghost.disabled and pill.ghost.long.
    std::string id = std::string("pill.") + s.name;
    // WithPreview fixes the pressed look without a pointer on the button. Disabled is a real
    // property of the node, so it is set directly. The long title shows how the style copes with
    // more text.
    rows.push_back(
        Labelled(s.name, ui::HStack({PillButton(
                                         id + ".normal", "Connect", [] {}, s.style),
                                     PillButton(
                                         id + ".pressed", "Pressed", [] {}, s.style)
                                         .WithPreview({.pressed = true}),
                                     PillButton(
                                         id + ".disabled", "Disabled", [] {}, s.style)
                                         .Disabled(true),
                                     PillButton(
                                         id + ".long", "Request Access…", [] {}, s.style)})
                             .Spacing(12)));
  }
  return Page("Pill buttons", std::move(rows));
}

// The spacer takes up the free width and so holds the chevron at the trailing edge; for that the
// callers give the surrounding button an unbounded maximum width.
Node RowContent(std::string title, std::string detail, std::string symbol) {
  return ui::HStack({ui::Symbol(std::move(symbol)).Foreground(DashboardPalette::kMuted),
                     ui::VStack({ui::Text(std::move(title)).Font(DashboardType::kBodyEmphasis),
                                 ui::Text(std::move(detail))
                                     .Font(DashboardType::kCaption)
                                     .Foreground(DashboardPalette::kMuted)})
                         .Alignment(Align::kLeading)
                         .Spacing(1),
                     ui::Spacer(),
                     ui::Symbol("chevron.right")
                         .Font(DashboardType::kCaption)
                         .Foreground(DashboardPalette::kFaint)})
      .Spacing(10);
}

// Runs one table of states through both kinds of row button, flush and padded, so that the two
// lists show the same states in the same order.
Node RowsPage() {
  struct State {
    const char* name;
    ui::Preview preview;
    bool selected;
  };
  // Selection is an option of the button, while hovering and pressing come from the preview. They
  // are independent inputs, so the last entry sets both to show how the fills combine.
  const State states[] = {{"plain", {}, false},
                          {"hovered", {.hovered = true}, false},
                          {"selected", {}, true},
                          {"pressed", {.pressed = true}, false},
                          {"selected and pressed", {.pressed = true}, true}};
  std::vector<Node> flush_rows, padded_rows;
  // Numbers the ids, since the state names contain spaces, and also marks the first row. Both
  // lists share it: the third state is row.flush.2 and row.padded.2.
  int i = 0;
  for (const auto& s : states) {
    // Only the first row has i at 0 and goes without a separator, so the five rows ask for four.
    // The inset of 12 is also written in the section's label; change both together.
    flush_rows.push_back(RowSeparator(
        DashboardRow(RowButton("row.flush." + std::to_string(i),
                               {RowContent(s.name, "laptop-17 · 100.64.0.7", "laptopcomputer")},
                               [] {}, {.is_selected = s.selected, .flush = true})
                         .WithPreview(s.preview)
                         .MaxWidth(ui::kInfinity),
                     44),
        i > 0, 12));
    // These rows stand apart by the stack's spacing of 2 instead of separators, and are not
    // wrapped in DashboardRow.
    padded_rows.push_back(
        RowButton("row.padded." + std::to_string(i),
                  {RowContent(s.name, "Not flush: padding and radius 7", "server.rack")}, [] {},
                  {.is_selected = s.selected, .flush = false})
            .WithPreview(s.preview)
            .MaxWidth(ui::kInfinity));
    ++i;
  }
  return Page("Row fills",
              {Labelled("flush rows in a content group, separators inset 12",
                        ContentGroup(ui::VStack(std::move(flush_rows)).MaxWidth(ui::kInfinity))),
               Labelled("padded rows",
                        ui::VStack(std::move(padded_rows)).Spacing(2).MaxWidth(ui::kInfinity))});
}

// Shows the containers that hold rows, with the separators between their rows, then a bare
// hairline border.
Node GroupsPage() {
  // One toggle is on and the other off, so both looks are on the page; their handlers ignore the
  // new value. The hint is placed like any other row, with the same separator inset as the row
  // before it.
  Node settings = ContentGroup(
      ui::VStack(
          {
              RowSeparator(SettingsRow(ui::HStack({ui::Text("Connect automatically"), ui::Spacer(),
                                                   ui::Toggle("toggle.auto", true, [](bool) {})})),
                           false),
              RowSeparator(
                  SettingsRow(ui::HStack({ui::Text("Launch at login"), ui::Spacer(),
                                          ui::Toggle("toggle.login", false, [](bool) {})})),
                  true, 12),
              RowSeparator(GroupHint("No exit networks", "Your admin hasn't offered any yet."),
                           true, 12),
          })
          .MaxWidth(ui::kInfinity));
  // No inset is passed here, so the separator takes RowSeparator's default, in contrast with the
  // 12 used in the content group above.
  Node dashboard =
      DashboardGroup(ui::VStack({DashboardRow(ui::Text("In a dashboard group"), 40),
                                 RowSeparator(DashboardRow(ui::Text("Second row"), 40), true)})
                         .MaxWidth(ui::kInfinity));
  // The text names the radius, so it has to change together with the argument 8.
  Node hairline =
      HairlineBorder(ui::Text("A hairline border, radius 8").Padding(Edges::All(10)), 8);
  return Page("Groups",
              {SectionHeader("Section header", {ui::Text("Trailing")
                                                    .Font(DashboardType::kCaption)
                                                    .Foreground(DashboardPalette::kMuted)}),
               Labelled("content group", std::move(settings)),
               Labelled("dashboard group", std::move(dashboard)),
               Labelled("hairline border", std::move(hairline))});
}

// Puts each state view in a dashboard group with the same top padding, so the views can be
// compared on equal terms.
Node StateViewsPage() {
  // The bare bool is what disables the button: true goes with the sections labelled as disabled.
  // It comes after the action in EmptyStateView but before it in ErrorStateView, so check the
  // order when copying a call. Passing nullopt leaves out the detail text.
  return Page(
      "Empty, error and loading",
      {Labelled("empty state with a balanced detail and an action",
                DashboardGroup(EmptyStateView(
                                   "server.rack", "No devices yet",
                                   "Devices show up here once they join your network. "
                                   "Add one from the admin console to get started.",
                                   "Add a Device", [] {}, false, "empty.devices")
                                   .Padding(Edges::Top(24))
                                   .MaxWidth(ui::kInfinity))),
       Labelled("empty state without detail, action disabled",
                DashboardGroup(EmptyStateView(
                                   "magnifyingglass", "No matches", std::nullopt, "Clear Search",
                                   [] {}, true, "empty.search")
                                   .Padding(Edges::Top(24))
                                   .MaxWidth(ui::kInfinity))),
       Labelled("error state",
                DashboardGroup(ErrorStateView(
                                   "Couldn't load devices", false, [] {}, "error.devices")
                                   .Padding(Edges::Top(24)))),
       Labelled("error state, retry disabled",
                DashboardGroup(ErrorStateView(
                                   "Couldn't load activity", true, [] {}, "error.activity")
                                   .Padding(Edges::Top(24)))),
       Labelled("loading state",
                DashboardGroup(LoadingStateView("Loading devices…").Padding(Edges::Top(24))))});
}

Node MarkPage() {
  // Draws the phases side by side at one size on a dark panel. The mark gets white and the
  // captions a muted ink tone, because both sit on the ink colour and not on the page's.
  auto phase_row = [](double size) {
    std::vector<Node> marks;
    // The phases are listed by hand here and again for the marks on the page, so a new phase must
    // be added to both lists to appear everywhere.
    for (auto phase : {ui::MarkPhase::kOff, ui::MarkPhase::kConnecting, ui::MarkPhase::kOn}) {
      marks.push_back(ui::VStack({CorvaneMark(phase, size, DashboardPalette::kWhite),
                                  ui::Text(std::string(ui::Name(phase)))
                                      .Font(DashboardType::kMicro)
                                      .Foreground(DashboardPalette::kInkMuted)})
                          .Spacing(6)
                          .Alignment(Align::kCenter));
    }
    return ui::HStack(std::move(marks))
        .Spacing(28)
        .Padding(Edges::All(16))
        .Background(DashboardPalette::kInk, ui::Shape::kRounded, 10);
  };
  // These marks are given no colour, so they show CorvaneMark's default on the page's own
  // background.
  std::vector<Node> on_page;
  for (auto phase : {ui::MarkPhase::kOff, ui::MarkPhase::kConnecting, ui::MarkPhase::kOn}) {
    on_page.push_back(CorvaneMark(phase, 28));
  }
  return Page("Product mark",
              {Labelled("44 pt on ink", phase_row(44)), Labelled("20 pt on ink", phase_row(20)),
               Labelled("28 pt on the page", ui::HStack(std::move(on_page)).Spacing(20))});
}

Node UpdateBadgePage() {
  // Takes the badge by value and moves it into the row, ahead of its caption.
  auto item = [](std::string label, Node badge) {
    return ui::HStack({std::move(badge), Caption(std::move(label))}).Spacing(8);
  };
  // The progress text and the busy flag go together: the idle and hovered badges pass nullopt and
  // false, the busy one passes 42% and true. The captions are written out by hand and do not
  // follow the badges' arguments.
  return Page("Update badge",
              {
                  item("Update to 1.4.0", UpdateBadgeButton("badge.idle", "Update to 1.4.0",
                                                            std::nullopt, false, [] {})),
                  item("hovered", UpdateBadgeButton("badge.hover", "Update to 1.4.0", std::nullopt,
                                                    false, [] {})
                                      .WithPreview({.hovered = true})),
                  item("Downloading 1.4.0 · 42% (in progress)",
                       UpdateBadgeButton("badge.busy", "Downloading 1.4.0", "42%", true, [] {})),
              });
}

// A small picture for the image nodes: a face on a teal disc, as an SVG document.
constexpr const char* kAvatarSvg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 40 40">)"
    R"(<rect width="40" height="40" fill="#00cbaa"/><circle cx="20" cy="16" r="7" fill="#fff"/>)"
    R"(<path d="M6 40c2-9 8-13 14-13s12 4 14 13z" fill="#fff"/></svg>)";

// Gathers the input controls, the images and a row with a context menu, with fixed choices and
// texts.
Node ControlsPage() {
  // One shared, constant string serves both avatar images, which differ only in size and clipping.
  auto avatar = std::make_shared<const std::string>(kAvatarSvg);
  // Builds the field for both the empty and the filled case, so they differ only in id and text.
  // Background and border use the same shape and radius 6; with different values the line would
  // leave the edge of the fill.
  auto area = [](std::string id, std::string text) {
    return ui::TextArea(std::move(id), std::move(text), [](const std::string&) {})
        .Placeholder("Why you need access. Admins see this in the audit record.")
        .Frame(std::nullopt, 84)
        .Padding(Edges::All(6))
        .Background(DashboardPalette::kSurface, ui::Shape::kRounded, 6)
        .Border(DashboardPalette::kLine, 1, ui::Shape::kRounded, 6)
        .MaxWidth(ui::kInfinity);
  };
  // The first string of an option is its id, and the control's choice must name one of them, as
  // "seg.byApp" does. The second switch and the second picker spell out their own options with
  // another prefix, because reusing these would repeat ids on the page.
  const std::vector<ui::Option> modes = {{"seg.byApp", "By App"},
                                         {"seg.byConnection", "By Connection"}};
  const std::vector<ui::Option> durations = {
      {"picker.1h", "1 hour"}, {"picker.8h", "8 hours"}, {"picker.1d", "1 day"}};
  // Built ahead of the page so that it can be moved into its group below. The menu items set only
  // an id and a title; their other fields keep their defaults.
  Node row =
      RowButton(
          "controls.row",
          {RowContent("laptop-17", "A secondary click opens its context menu", "laptopcomputer")},
          [] {})
          .ContextMenu({ui::MenuItem{.id = "controls.row.copy", .title = "Copy IP"},
                        ui::MenuItem{.id = "controls.row.ping", .title = "Ping…"}})
          .MaxWidth(ui::kInfinity);
  // The last image has null for its content and draws nothing, so the coloured capsule behind it
  // is what shows: the look of an avatar whose picture is absent.
  return Page(
      "Controls",
      {
          Labelled("segmented switch, each segment chosen",
                   ui::HStack({ui::Segmented("seg.a", modes, "seg.byApp", nullptr).Tooltip("View"),
                               ui::Segmented("seg.b",
                                             {{"seg.b.byApp", "By App"},
                                              {"seg.b.byConnection", "By Connection"}},
                                             "seg.b.byConnection", nullptr)})
                       .Spacing(16)),
          Labelled("picker, and the same one disabled",
                   ui::HStack({ui::Picker("picker.a", durations, "picker.1d", nullptr),
                               ui::Picker("picker.b",
                                          {{"picker.b.1h", "1 hour"}, {"picker.b.1d", "1 day"}},
                                          "picker.b.1h", nullptr)
                                   .Disabled(true)})
                       .Spacing(16)),
          Labelled("multi-line field: empty, with its placeholder", area("area.empty", "")),
          Labelled("multi-line field with text",
                   area("area.text",
                        "Deploying the release tonight.\nNeed the database for an "
                        "hour to run the migration <b>safely</b>.")),
          Labelled(
              "images: an SVG, clipped to a circle, and one with nothing to draw",
              ui::HStack({ui::Image("avatar.svg", avatar, 40, 40),
                          ui::Image("avatar.svg", avatar, 26, 26).Clip(ui::Shape::kCapsule),
                          ui::ZStack({ui::Image("https://example.test/gone.png", nullptr, 26, 26)})
                              .Background(DashboardPalette::kPick, ui::Shape::kCapsule)})
                  .Spacing(16)),
          Labelled("a row with a context menu",
                   ContentGroup(ui::VStack({std::move(row)}).MaxWidth(ui::kInfinity))),
      });
}

// Takes the names from ui::SymbolNames, so a symbol added to that list appears here without a
// change to this page.
Node SymbolsPage() {
  std::vector<Node> rows, row;
  for (auto name : ui::SymbolNames()) {
    // The fixed cell size keeps the columns straight whatever the length of the name, and the
    // limit of one line stops a long name from making its cell taller.
    row.push_back(ui::VStack({ui::Symbol(std::string(name)).Font(ui::Font::System(22)),
                              ui::Text(std::string(name))
                                  .Font(DashboardType::kMicro)
                                  .Foreground(DashboardPalette::kMuted)
                                  .LineLimit(1)})
                      .Spacing(4)
                      .Alignment(Align::kCenter)
                      .Frame(120, 52));
    // A full row of six is handed over and row is left empty for the next one. With 14 symbols
    // this makes two rows here and leaves 2 cells for the step after the loop.
    if (row.size() == 6) rows.push_back(ui::HStack(std::exchange(row, {})).Spacing(4));
  }
  // Adds the unfinished last row, which would otherwise be lost. The test avoids an empty row when
  // the count divides by six.
  if (!row.empty()) rows.push_back(ui::HStack(std::move(row)).Spacing(4));
  return Page("Symbols", {ui::VStack(std::move(rows)).Spacing(6).Alignment(Align::kLeading)});
}

// Shows the colours as a grid of named swatches, then each type style set in its own font.
Node PalettePage() {
  std::vector<Node> rows, row;
  // The casts need the enumerators to run from 0 without gaps, with kPaletteSize as their count.
  for (int i = 0; i < ui::kPaletteSize; ++i) {
    auto c = static_cast<DashboardPalette>(i);
    // An empty stack with a fixed frame serves as the swatch. Its border keeps a colour equal or
    // close to the page's visible.
    row.push_back(ui::HStack({ui::VStack({})
                                  .Frame(28, 20)
                                  .Background(c, ui::Shape::kRounded, 4)
                                  .Border(DashboardPalette::kLine, 1, ui::Shape::kRounded, 4),
                              Caption(std::string(ui::Name(c)))})
                      .Spacing(6)
                      .Frame(150, 24));
    // Four swatches to a row: 10 colours would make rows of 4, 4 and 2, the last one added after
    // the loop.
    if (row.size() == 4) rows.push_back(ui::HStack(std::exchange(row, {})).Spacing(8));
  }
  if (!row.empty()) rows.push_back(ui::HStack(std::move(row)).Spacing(8));
  std::vector<Node> types;
  // The loop ends with kMonoCaption itself, so a type style declared after it would not be shown.
  for (int i = 0; i <= static_cast<int>(DashboardType::kMonoCaption); ++i) {
    auto t = static_cast<DashboardType>(i);
    types.push_back(ui::Text(std::string(ui::Name(t)) + " · Corvane 0123").Font(t));
  }
  return Page("Palette and type scale",
              {ui::VStack(std::move(rows)).Spacing(6).Alignment(Align::kLeading),
               ui::VStack(std::move(types)).Spacing(4).Alignment(Align::kLeading)});
}

}  // namespace

Gallery::Gallery() = default;
// Members are destroyed in reverse order of declaration, so the search states go before bus_,
// which they were built with. Keep bus_ declared first.
Gallery::~Gallery() = default;

// Builds all the pages anew on each call.
std::vector<GalleryPage> Gallery::Pages() {
  // Destroys the states behind the search fields of an earlier call, so pages from that call must
  // no longer be used.
  search_states_.clear();
  auto field = [this](std::string id, std::string text, bool focused) {
    // Held by pointer because the field is given a reference to the state: when search_states_
    // grows, the pointers move but the states stay where they are.
    auto state = std::make_unique<InlineSearchFieldState>(bus_);
    // Each field has a state of its own, so two fields on the page can look focused at once.
    state->focused.Set(focused);
    // A constant binding keeps the sample text as given, whatever is typed into the field.
    Node n = InlineSearchField(std::move(id), "Search devices",
                               Binding<std::string>::Constant(std::move(text)), *state);
    search_states_.push_back(std::move(state));
    return n;
  };
  // Elements in braces are evaluated from left to right, so the five states are stored in the
  // order of the sections.
  Node search = Page(
      "Search field",
      {
          Labelled("empty, without focus: the shortcut hint", field("search.empty", "", false)),
          Labelled("empty, focused", field("search.focused", "", true)),
          Labelled("text, focused: the clear button", field("search.text", "wiki", true)),
          Labelled("text, without focus", field("search.blur", "laptop", false)),
          Labelled("page header with the field in its trailing slot",
                   PageHeader("Devices", ui::Text("Page content").Padding(Edges::All(20)),
                              {field("search.header", "", false)})
                       .MaxWidth(ui::kInfinity)),
      });
  // The names become file names, so two pages must not share one.
  std::vector<GalleryPage> pages;
  pages.push_back({"pill-buttons", 560, PillPage()});
  pages.push_back({"row-fills", 560, RowsPage()});
  pages.push_back({"groups", 560, GroupsPage()});
  pages.push_back({"search-field", 560, std::move(search)});
  pages.push_back({"state-views", 560, StateViewsPage()});
  pages.push_back({"mark", 560, MarkPage()});
  pages.push_back({"update-badge", 560, UpdateBadgePage()});
  pages.push_back({"controls", 560, ControlsPage()});
  // Wider for the grid: six cells of 120 with five gaps of 4 make 740, and the page's padding of
  // 20 on both sides brings that to 780.
  pages.push_back({"symbols", 800, SymbolsPage()});
  // Four cells of 150 with three gaps of 8 make 624, or 664 with the padding, which fits in 680.
  pages.push_back({"palette", 680, PalettePage()});
  return pages;
}

}  // namespace corvane::app::views

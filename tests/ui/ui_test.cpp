// The view layer without a display: palette rules, the headless renderer's dump and commands,
// keyboard scrolling, the balanced-text width search, the symbol table, menu shortcuts, popup
// placement, and the headless windows and tray.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "ui/headless.h"
#include "ui/node.h"
#include "ui/platform.h"
#include "ui/scroll.h"
#include "ui/style.h"
#include "ui/symbols.h"

namespace corvane::ui {
namespace {

// Colours are compared as resolved values, so a palette entry and the appearance it is resolved
// against are tested together. An entry holds no colour until an appearance is given.
TEST(Palette, AppearanceRules) {
  const Appearance light = Appearance::Light(), dark = Appearance::Dark();
  // Text is near-black on light and near-white on dark, while teal below is expected to ignore the
  // appearance.
  EXPECT_EQ(Resolve(DashboardPalette::kText, light), Rgba::Hex(0x121315));
  EXPECT_EQ(Resolve(DashboardPalette::kText, dark), Rgba::Hex(0xF5F5F7));
  EXPECT_EQ(Resolve(DashboardPalette::kTeal, dark), Rgba::Hex(0x00CBAA));  // fixed
  // line: 0.10, or 0.40 in high contrast, on the appearance's base colour.
  EXPECT_EQ(Resolve(DashboardPalette::kLine, light), Rgba::Hex(0x121315, 0.10f));
  // Without an argument HighContrast() builds on the light base, hence the dark ink. Passing true
  // selects the dark base, where the line is white at the same 0.40.
  EXPECT_EQ(Resolve(DashboardPalette::kLine, Appearance::HighContrast()),
            Rgba::Hex(0x121315, 0.40f));
  EXPECT_EQ(Resolve(DashboardPalette::kLine, Appearance::HighContrast(true)),
            Rgba::Hex(0xFFFFFF, 0.40f));
  // Unlike the line colour, the pick colour changes its opacity with the base: 0.10 of white on
  // dark, 0.06 of ink on light.
  EXPECT_EQ(Resolve(DashboardPalette::kPick, dark), Rgba::Hex(0xFFFFFF, 0.10f));
  EXPECT_EQ(Resolve(DashboardPalette::kPick, light), Rgba::Hex(0x121315, 0.06f));
  // A high-contrast appearance keeps every other colour of its light or dark base.
  EXPECT_EQ(Resolve(DashboardPalette::kSurface, Appearance::HighContrast(true)),
            Resolve(DashboardPalette::kSurface, dark));
  // A colour made from a number resolves to itself. Describe() gives the palette name for a
  // palette colour and lower-case hex for a plain one, with the leading zero kept, as in 0x0a0b0c.
  EXPECT_EQ(Color::Hex(0x00CBAA).Resolve(light), Rgba::Hex(0x00CBAA));
  EXPECT_EQ(Color(DashboardPalette::kMuted).Describe(), "muted");
  EXPECT_EQ(Color::Hex(0x0a0b0c).Describe(), "#0a0b0c");
}

// The expectations fix a precedence: the second flag (pressed) beats the third (selected), which
// beats the first (hover). With all three set the pressed fill wins, and with none set the fill is
// clear.
TEST(Palette, RowFillAndStroke) {
  EXPECT_EQ(RowFill(true, true, true), DashboardPalette::kPressedFill);
  EXPECT_EQ(RowFill(true, false, true), DashboardPalette::kSelectionFill);
  EXPECT_EQ(RowFill(true, false, false), DashboardPalette::kHoverFill);
  EXPECT_EQ(RowFill(false, false, false), DashboardPalette::kClear);
  // Clear must resolve to zero alpha; a named but visible colour would paint over whatever lies
  // behind an idle row.
  EXPECT_EQ(Resolve(RowFill(false, false, false), {}).a, 0.0f);
  EXPECT_EQ(StrokeFor(false), DashboardPalette::kSeparator);
  EXPECT_EQ(Resolve(StrokeFor(true), {}), Rgba::Hex(0x000000, 0.30f));
}

TEST(TypeScale, StylesAndNames) {
  EXPECT_EQ(FontOf(DashboardType::kSheet).style, TextStyle::kTitle3);
  EXPECT_EQ(FontOf(DashboardType::kSheet).weight, Weight::kSemibold);
  EXPECT_EQ(FontOf(DashboardType::kMonoCaption).design, Design::kMonospaced);
  EXPECT_EQ(FontOf(DashboardType::kBody).PixelSize(), 13);
  // The scaled size is not rounded: 13 * 1.5 stays 19.5.
  EXPECT_EQ(FontOf(DashboardType::kBody).PixelSize(1.5), 19.5);
  EXPECT_EQ(Font::System(32).PixelSize(2), 32);  // fixed sizes do not scale
  EXPECT_EQ(Name(DashboardType::kSecondaryEmphasis), "secondaryEmphasis");
}

// Markup characters must come out unchanged, and quotes gain just the JSON backslash. The symbol
// sets no font, yet its dump says body, so the default is written out too.
TEST(Headless, DumpShowsTextsLiterally) {
  HeadlessRenderer r;
  r.Render(VStack({Text("<b>x</b> & \"y\"")
                       .Font(DashboardType::kCaption)
                       .Foreground(DashboardPalette::kMuted),
                   Symbol("magnifyingglass").Foreground(DashboardPalette::kFaint)})
               .Spacing(6));
  EXPECT_EQ(r.Dump(),
            R"({"kind":"vstack","spacing":6,"children":[{"kind":"text","text":"<b>x</b> & \"y\"",)"
            R"("font":"caption","color":"muted"},{"kind":"symbol","symbol":"magnifyingglass",)"
            R"("font":"body","color":"faint"}]})");
}

TEST(Headless, CommandsActLikeAUser) {
  HeadlessRenderer r;
  std::string text;
  bool focused = false;
  int presses = 0;
  bool toggled = false;
  std::string chosen;
  std::vector<std::string> keys;
  // A tree holds the values its variables had when it was built, so the state changed by a
  // callback appears in the renderer once build() runs again and its result is rendered.
  auto build = [&] {
    return VStack({
                      Field("search", text, [&](const std::string& t) { text = t; })
                          .Focused(focused)
                          .OnFocus([&](bool f) { focused = f; })
                          .OnKey([&](Key k) {
                            // The field accepts Escape alone. Returning false for another key lets
                            // it travel up to the stack's handler, which accepts whatever reaches
                            // it.
                            keys.push_back("field:" + std::string(Name(k)));
                            return k == Key::kEscape;
                          }),
                      Button("go", {Text("Go")}, [&] { ++presses; }),
                      Button("off", {Text("Off")}, [&] { ++presses; }).Disabled(true),
                      VStack({Button("inner", {Text("In")}, [&] { ++presses; })}).Disabled(true),
                      Toggle("t", toggled, [&](bool v) { toggled = v; }),
                      Menu("m", {Text("More")},
                           {MenuItem{.id = "m.a", .title = "A", .action = [&] { chosen = "a"; }},
                            MenuItem::Separator(),
                            MenuItem{.id = "m.b",
                                     .title = "B",
                                     .enabled = false,
                                     .action = [&] { chosen = "b"; }}}),
                  })
        .OnKey([&](Key k) {
          keys.push_back("root:" + std::string(Name(k)));
          return true;
        });
  };
  r.Render(build());
  EXPECT_TRUE(r.Problems().empty());
  std::string out;
  // Execute() yields a false value on success and a true one when the command is refused, so
  // EXPECT_TRUE further down means a refusal. What follows the id is taken as one text, inner
  // space included.
  ASSERT_FALSE(r.Execute("type search wi ki", &out));
  EXPECT_EQ(text, "wi ki");
  // Typing moves the focus to the field first, which is reported through OnFocus.
  EXPECT_TRUE(focused);
  // This render puts Focused(true) into the tree, so the key commands below have a field to go to.
  r.Render(build());
  EXPECT_EQ(r.FocusedId(), "search");
  ASSERT_FALSE(r.Execute("key Escape", &out));
  ASSERT_FALSE(r.Execute("key PageDown", &out));
  // Escape stops at the field. PageDown is refused there and is seen a second time by the root, so
  // two key presses leave three entries.
  EXPECT_EQ(keys, (std::vector<std::string>{"field:Escape", "field:PageDown", "root:PageDown"}));
  // Backspace edits the focused field, turning "wi ki" into "wi k", although the field's own
  // handler returns false for it and the root's returns true for any key.
  ASSERT_FALSE(r.Execute("key Backspace", &out));
  EXPECT_EQ(text, "wi k");
  EXPECT_FALSE(r.Execute("press go", &out));
  EXPECT_TRUE(r.Execute("press off", &out));
  EXPECT_TRUE(r.Execute("press inner", &out));  // inside a disabled stack
  // One press got through. The two refused ones must leave the counter alone as well as report a
  // failure.
  EXPECT_EQ(presses, 1);
  // Pressing a toggle passes the opposite of the value it was built with, here false to true.
  EXPECT_FALSE(r.Execute("press t", &out));
  EXPECT_TRUE(toggled);
  // A menu item is pressed by its own id, without opening the menu first.
  EXPECT_FALSE(r.Execute("press m.a", &out));
  EXPECT_EQ(chosen, "a");
  EXPECT_TRUE(r.Execute("press m.b", &out));
  EXPECT_EQ(chosen, "a");
  // Three further refusals: an id that is not in the tree, typing into something that is not a
  // field, and a key name that is not known.
  EXPECT_TRUE(r.Execute("press nothing", &out));
  EXPECT_TRUE(r.Execute("type go x", &out));
  EXPECT_TRUE(r.Execute("key Nope", &out));
  EXPECT_FALSE(r.Execute("dump", &out));
  // rfind with position 0 can match at the start alone, so this is a starts-with test.
  EXPECT_EQ(out.rfind(R"({"kind":"vstack")", 0), 0u);
}

TEST(Headless, ControlsDumpAndActLikeAUser) {
  HeadlessRenderer r;
  std::string mode = "byApp", duration = "1 day", reason, copied;
  // The hex escape ends before the P, which is not a hex digit. The bytes need not form a real
  // picture: the dump shows the source and size, and marks an image whose data is null as empty.
  auto png = std::make_shared<const std::string>("\x89PNG...");
  auto build = [&] {
    // Item ids carry their control's id as a prefix, which keeps them unique in the tree. The
    // segmented callback strips the five characters of "mode." again, so "mode.byConnection"
    // becomes "byConnection".
    return VStack({
        Segmented("mode", {{"mode.byApp", "By App"}, {"mode.byConnection", "By Connection"}},
                  "mode." + mode, [&](const std::string& id) { mode = id.substr(5); }),
        Picker("duration", {{"duration.0", "1 hour"}, {"duration.1", "1 day"}},
               "duration." + std::string(duration == "1 hour" ? "0" : "1"),
               [&](const std::string& id) { duration = id == "duration.0" ? "1 hour" : "1 day"; }),
        TextArea("reason", reason, [&](const std::string& t) { reason = t; })
            .Placeholder("Why")
            .AccessibilityHint("Required"),
        HStack({Text("laptop <b>")})
            .Id("row.laptop")
            .ContextMenu({MenuItem{.id = "row.laptop.copy",
                                   .title = "Copy IP",
                                   .subtitle = "100.64.0.7",
                                   .shortcut = {.key = "c"},
                                   .action = [&] { copied = "100.64.0.7"; }},
                          MenuItem::Separator(),
                          MenuItem{.id = "row.laptop.ping", .title = "Ping…", .enabled = false}}),
        Image("https://example.test/a.png", png, 26, 26),
        Image("file:///nowhere", nullptr, 16, 16),
    });
  };
  r.Render(build());
  EXPECT_TRUE(r.Problems().empty());
  // Fragments are searched for rather than the whole dump compared, so a change elsewhere in the
  // tree does not break this test. Flags appear where they differ from the plain case: checked on
  // the chosen item, enabled on a disabled one.
  const std::string dump = r.Dump();
  for (const char* part : {
           R"({"kind":"segmented","id":"mode","items":[{"id":"mode.byApp","title":"By App",)"
           R"("checked":true},{"id":"mode.byConnection","title":"By Connection"}]})",
           R"({"kind":"picker","id":"duration","items":[{"id":"duration.0","title":"1 hour"},)"
           R"({"id":"duration.1","title":"1 day","checked":true}],"font":"body")",
           R"({"kind":"textArea","id":"reason","text":"","placeholder":"Why","font":"body",)"
           R"("color":"text","a11yHint":"Required"})",
           R"("contextMenu":[{"id":"row.laptop.copy","title":"Copy IP","subtitle":"100.64.0.7",)"
           R"("shortcut":"Ctrl+C"},{"separator":true},{"id":"row.laptop.ping","title":"Ping…",)"
           R"("enabled":false}])",
           R"({"kind":"image","source":"https://example.test/a.png","width":26,"height":26})",
           R"({"kind":"image","source":"file:///nowhere","empty":true,"width":16,"height":16})",
       }) {
    EXPECT_NE(dump.find(part), std::string::npos) << part << "\n" << dump;
  }
  std::string out;
  // Items of a segmented control, a picker and a context menu are all pressed by item id, as in a
  // menu.
  ASSERT_FALSE(r.Execute("press mode.byConnection", &out));
  EXPECT_EQ(mode, "byConnection");
  ASSERT_FALSE(r.Execute("press duration.0", &out));
  EXPECT_EQ(duration, "1 hour");
  ASSERT_FALSE(r.Execute("press row.laptop.copy", &out));
  EXPECT_EQ(copied, "100.64.0.7");
  EXPECT_TRUE(r.Execute("press row.laptop.ping", &out));  // disabled item
  // A multi-line field: typing, Return as a line break, Backspace.
  ASSERT_FALSE(r.Execute("type reason two", &out));
  // The tree is rendered again after each edit so that the next one starts from the new text. The
  // text area is never built with Focused(), so the renderer itself must carry the focus over from
  // one tree to the next.
  r.Render(build());
  EXPECT_EQ(r.FocusedId(), "reason");
  ASSERT_FALSE(r.Execute("key Return", &out));
  r.Render(build());
  ASSERT_FALSE(r.Execute("type reason lines", &out));
  r.Render(build());
  ASSERT_FALSE(r.Execute("key Backspace", &out));
  // Typing appends to what is there: "two", then a line break, then "lines", and Backspace removes
  // the final s.
  EXPECT_EQ(reason, "two\nline");
  // The items of a row that is disabled or hidden cannot be pressed.
  for (bool disable : {true, false}) {
    Node row =
        HStack({Text("x")}).ContextMenu({MenuItem{.id = "row.copy", .title = "Copy", .action = [&] {
                                                    copied = "row";
                                                  }}});
    // The item itself stays enabled in both rounds; it is the state of the row that owns it that
    // must block the press. The first round disables the row, the second hides it.
    row = disable ? std::move(row).Disabled(true) : std::move(row).Hidden();
    r.Render(VStack({std::move(row)}));
    // An earlier press left an address in this string, so it is emptied to show that the refused
    // command wrote nothing.
    copied.clear();
    EXPECT_TRUE(r.Execute("press row.copy", &out));
    EXPECT_EQ(copied, "");
  }
}

TEST(Headless, MenuBarDumpsAndPresses) {
  HeadlessRenderer r;
  int toggles = 0;
  // The menu bar is set apart from the rendered tree, yet its items answer the same press command.
  r.Render(Text("content"));
  r.SetMenuBar({MenuItem{
      .id = "connection",
      .title = "Connection",
      .submenu = {MenuItem{.id = "connection.toggle",
                           .title = "Connect",
                           .shortcut = {.key = "k", .modifiers = kControl | kCommand},
                           .action = [&] { ++toggles; }},
                  MenuItem{.id = "connection.off", .title = "Off", .enabled = false, .action = [&] {
                             ++toggles;
                           }}}}});
  std::string out;
  ASSERT_FALSE(r.Execute("menubar", &out));
  EXPECT_EQ(out,
            R"([{"id":"connection","title":"Connection","submenu":[{"id":"connection.toggle",)"
            R"("title":"Connect","shortcut":"Ctrl+Shift+K"},{"id":"connection.off","title":"Off",)"
            R"("enabled":false}]}])");
  EXPECT_FALSE(r.Execute("press connection.toggle", &out));
  EXPECT_TRUE(r.Execute("press connection.off", &out));
  EXPECT_TRUE(r.Execute("press connection", &out));  // a menu, not a command
  // The refused presses of the disabled item and of the menu title must not have run an action.
  EXPECT_EQ(toggles, 1);
}

TEST(Shortcuts, OneTableForEveryMenu) {
  struct Case {
    Shortcut shortcut;
    const char* text;
  };
  // A shortcut without modifiers gets Command, shown as Ctrl. Control next to Command is shown as
  // Shift, so kShift | kCommand and kControl | kCommand on one key give the same text and would
  // clash. Option becomes Alt, and an empty key gives no text whatever its modifiers.
  const Case cases[] = {
      {{"q"}, "Ctrl+Q"},
      {{"z", kShift | kCommand}, "Ctrl+Shift+Z"},
      {{"k", kControl | kCommand}, "Ctrl+Shift+K"},
      {{","}, "Ctrl+,"},
      {{"?"}, "Ctrl+?"},
      {{"1"}, "Ctrl+1"},
      {{"f", kOption | kCommand}, "Ctrl+Alt+F"},
      {{"", kCommand}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ShortcutText(c.shortcut), c.text) << c.text;
}

TEST(Headless, KeyboardScrolledAreaTakesItsKeys) {
  HeadlessRenderer r;
  std::vector<std::string> root_keys;
  Node scroll = Scroll("page", VStack({Field("f", "", nullptr).Focused(true)}));
  // With this flag the area handles scrolling keys before its ancestors see them. The focus is on
  // a field inside it, so the key passes through the area on its way up.
  scroll.keyboard_scroll = true;
  r.Render(VStack({std::move(scroll)}).OnKey([&](Key k) {
    root_keys.emplace_back(Name(k));
    return true;
  }));
  std::string out;
  ASSERT_FALSE(r.Execute("key PageDown", &out));
  ASSERT_FALSE(r.Execute("key Escape", &out));
  // PageDown was used up by the area, while Escape, which does not scroll, went on to the root.
  EXPECT_EQ(root_keys, std::vector<std::string>{"Escape"});
}

TEST(Headless, ASheetTakesTheKeysOfTheFieldBehindIt) {
  HeadlessRenderer r;
  std::vector<std::string> field_keys, sheet_keys;
  // The field claims the focus in both trees and the sheet is present in both; just its hidden
  // flag differs. What decides who gets the key is therefore whether the sheet is visible.
  auto tree = [&](bool sheet) {
    std::vector<Node> parts;
    parts.push_back(Field("f", "", nullptr).Focused(true).OnKey([&](Key k) {
      field_keys.emplace_back(Name(k));
      return true;
    }));
    Node content = VStack({Text("x")}).OnKey([&](Key k) {
      sheet_keys.emplace_back(Name(k));
      return true;
    });
    parts.push_back(Sheet("s", {std::move(content)}).Hidden(!sheet));
    return VStack(std::move(parts));
  };
  std::string out;
  r.Render(tree(true));
  ASSERT_FALSE(r.Execute("key Escape", &out));
  // A hidden sheet is no sheet.
  r.Render(tree(false));
  ASSERT_FALSE(r.Execute("key Return", &out));
  // Each handler saw one key. A second entry in either list would mean that a key had reached both
  // the sheet and the field behind it.
  EXPECT_EQ(sheet_keys, std::vector<std::string>{"Escape"});
  EXPECT_EQ(field_keys, std::vector<std::string>{"Return"});
}

TEST(Headless, ValidateFindsMissingAndRepeatedIds) {
  // Problems are listed in tree order. The id "f" occurs three times, on the field, the toggle and
  // a menu item, but is reported once. An item without an id is named by its title, since there is
  // nothing else to find it by.
  auto problems =
      Validate(VStack({Button("", {Text("a")}, nullptr), Field("f", "", nullptr),
                       Toggle("f", false, nullptr), Segmented("", {{"s.a", "A"}}, "s.a", nullptr),
                       Text("row").ContextMenu(
                           {MenuItem{.id = "f", .title = "Copy"}, MenuItem{.title = "Ping"}})}));
  EXPECT_EQ(problems,
            (std::vector<std::string>{"button without an id", "id used twice: f",
                                      "segmented without an id", "menu item without an id: Ping"}));
}

// A scroll area of given sizes for the driver.
class FakeArea : public ScrollTarget {
 public:
  // A negative document height stands for an area that has no document yet.
  FakeArea(double visible, double document) : visible_(visible), document_(document) {}
  bool HasDocument() const override { return document_ >= 0; }
  double VisibleHeight() const override { return visible_; }
  double DocumentHeight() const override { return document_; }
  double Offset() const override { return offset; }
  // The value is stored unclamped, so any limit seen in the tests below comes from the driver.
  void SetOffset(double y) override { offset = y; }
  double offset = 0;

 private:
  double visible_, document_;
};

TEST(ScrollDriver, KeyTableAndClamping) {
  struct Step {
    Key key;
    bool handled;
    double y;  // after the key
  };
  FakeArea area(500, 1200);  // maxY 700, page step 450
  ScrollDriver d;
  d.Attach(&area);
  // The steps share one area, so each starts where the last one ended and their order matters.
  // From 40, PageDown gives 490; the next would give 940 and stops at 700. A key at the limit
  // still counts as handled, while Left, Right and Escape are left to others.
  const Step steps[] = {
      {Key::kDown, true, 40},      {Key::kDown, true, 80},     {Key::kUp, true, 40},
      {Key::kLeft, false, 40},     {Key::kRight, false, 40},   {Key::kPageDown, true, 490},
      {Key::kPageDown, true, 700}, {Key::kDown, true, 700},    {Key::kPageUp, true, 250},
      {Key::kHome, true, 0},       {Key::kUp, true, 0},        {Key::kEnd, true, 700},
      {Key::kPageDown, true, 700}, {Key::kEscape, false, 700},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(d.HandleKey(s.key), s.handled) << Name(s.key);
    EXPECT_DOUBLE_EQ(area.offset, s.y) << Name(s.key);
  }
}

TEST(ScrollDriver, ShortPagesAndNoArea) {
  // The document is shorter than the view, so the plain difference is 300 - 500 = -200. The driver
  // must treat the maximum as 0 and not scroll to a negative offset.
  FakeArea short_page(500, 300);
  ScrollDriver d;
  EXPECT_TRUE(d.HandleKey(Key::kPageDown));  // before the area is found: handled, no effect
  EXPECT_EQ(d.PageStep(), 0);
  d.Attach(&short_page);
  EXPECT_TRUE(d.HandleKey(Key::kPageDown));
  EXPECT_EQ(short_page.offset, 0);
  EXPECT_TRUE(d.HandleKey(Key::kEnd));
  EXPECT_EQ(short_page.offset, 0);
  FakeArea no_document(500, -1);
  d.Attach(&no_document);
  // A starting offset other than 0 is needed here: ScrollTo(0) would otherwise look the same
  // whether it was ignored or carried out.
  no_document.offset = 10;
  d.ScrollTo(0);
  EXPECT_EQ(no_document.offset, 10);
}

// A text of `ideal` points on one line, wrapping into lines of whole words as a label would:
// the height is the number of lines (words of 10 points and spaces of 2 points).
double Lines(int words, double width) {
  int lines = 1;
  double x = 0;
  for (int i = 0; i < words; ++i) {
    // The first word on a line takes 10 points, a later one 12 with its space. Ten words thus need
    // 10 + 9 * 12 = 118 points and thirty need 358.
    const double w = (x == 0 ? 10 : 12);
    // A word wider than the line still goes on an empty line. Without the x > 0 test a narrow
    // width would count an empty first line.
    if (x + w > width && x > 0) {
      ++lines;
      // The wrapped word starts the new line without its space, so it adds 10 and not 12.
      x = 10;
    } else {
      x += w;
    }
  }
  return lines;
}

TEST(BalancedText, WidthSearch) {
  // The word count is captured by value because the returned function is used after this call's
  // parameter is gone.
  auto height = [](int words) { return [words](double w) { return Lines(words, w); }; };
  // Fits on one line: its own width.
  EXPECT_EQ(BalancedWidth(300, 118, height(10)), 118);
  // 30 words (358 pt) take two lines at 300; balanced lines of 15 words need 178 pt.
  const double w = BalancedWidth(300, 358, height(30));
  // A plain count upwards gives the reference answer to hold the search against. It stops at 178,
  // where 15 words fit on each of two lines.
  double narrowest = 1;
  while (Lines(30, narrowest) > 2) ++narrowest;
  EXPECT_EQ(Lines(30, w), 2);
  EXPECT_GE(w, narrowest);
  EXPECT_LE(w, narrowest + 2);  // searched to within a point, then rounded up
  // Half of 358 is 179, one more than the narrowest width of 178, because the space at the break
  // is not drawn. Together with the upper bound of 180 this leaves 179 or 180 as the result.
  EXPECT_GE(w, 358 / 2.0);
  EXPECT_EQ(w, std::ceil(w));
  // Limits.
  EXPECT_EQ(BalancedLimit(std::nullopt, 300), 300);
  // The smaller of the two limits wins, and no limit means the available width. A limit of 0 must
  // come back as a width of 0, not as a negative or one-point result.
  EXPECT_EQ(BalancedLimit(200.0, 300), 200);
  EXPECT_EQ(BalancedWidth(BalancedLimit(0.0, 300), 358, height(30)), 0);
  EXPECT_LE(BalancedWidth(200, 358, height(30)), 200);
}

TEST(Symbols, EveryNameHasAnSvgAndTheLookupIsSorted) {
  auto names = SymbolNames();
  // The lower bound keeps the loop below from passing on an empty list.
  EXPECT_GE(names.size(), 50u);
  for (auto n : names) {
    auto svg = SymbolSvg(n);
    EXPECT_EQ(svg.rfind("<svg", 0), 0u) << n;
  }
  // These names are written out because the loop above can check just the names the table already
  // has; it would not notice one that had been dropped.
  for (const char* used : {"magnifyingglass", "xmark.circle.fill", "exclamationmark.triangle",
                           "arrow.down.circle", "arrow.down", "person.crop.circle.badge.xmark",
                           "point.3.filled.connected.trianglepath.dotted", "server.rack"}) {
    EXPECT_FALSE(SymbolSvg(used).empty()) << used;
  }
  // An unknown name gives an empty text, which a caller can test for.
  EXPECT_TRUE(SymbolSvg("no.such.symbol").empty());
}

TEST(AnchoredFrame, PlacesAPopupUnderItsAnchor) {
  const Rect screen{0, 28, 1280, 772};  // a panel 28 high at the top
  struct Case {
    const char* name;
    Rect anchor;
    Rect screen;
    double height;
    Rect frame;
  };
  // The popup is centred on the anchor and starts 6 below it: 612 - 160 = 452 and 26 + 6 = 32. The
  // right limit is 1280 - 320 - 6 = 954 and the left one 6. On the narrow screen the left limit
  // gives 6, then the right one 300 - 326 = -26. For the bottom tray, 776 - 6 - 400 = 370.
  const Case cases[] = {
      {"under the icon, centred", {600, 2, 24, 24}, screen, 400, {452, 32, 320, 400}},
      {"right edge", {1260, 2, 24, 24}, screen, 400, {954, 32, 320, 400}},
      {"left edge", {0, 2, 24, 24}, screen, 400, {6, 32, 320, 400}},
      // Narrower than the popup and its margins: the right-edge limit is applied last.
      {"narrow screen", {100, 2, 24, 24}, {0, 28, 300, 772}, 400, {-26, 32, 320, 400}},
      // Taller than the screen: 12 shorter than it, 6 above its bottom.
      {"taller than the screen", {600, 2, 24, 24}, screen, 2000, {452, 32, 320, 760}},
      // A tray at the bottom of the screen: the popup stands on the visible frame's bottom.
      {"tray below the frame", {600, 780, 24, 20}, {0, 0, 1280, 776}, 400, {452, 370, 320, 400}},
      // No tray geometry: a point at the cursor.
      {"at the cursor", {700, 300, 0, 0}, screen, 400, {540, 306, 320, 400}},
  };
  for (const auto& c : cases) {
    const Rect f = AnchoredFrame(c.anchor, c.screen, 320, c.height);
    EXPECT_EQ(f, c.frame) << c.name << ": " << f.x << " " << f.y << " " << f.width << " "
                          << f.height;
  }
}

TEST(HeadlessWindows, PopupClosesWhenFocusMovesAndOptionsAreKept) {
  HeadlessWindowService windows;
  std::vector<std::string> hidden;
  // The callback gets a view of the name, so the list keeps its own copy.
  windows.SetOnHidden([&](std::string_view n) { hidden.emplace_back(n); });
  windows.Window({.name = "Panel", .width = 320, .kind = WindowKind::kPopup});
  windows.Window(
      {.name = "Settings", .width = 540, .height = 620, .resizable = false, .minimizable = false});
  windows.ShowPopup("Panel", Rect{600, 0, 24, 24});
  EXPECT_TRUE(windows.IsKey("Panel"));
  EXPECT_EQ(windows.Anchor("Panel"), (Rect{600, 0, 24, 24}));
  // Showing another window is enough to close the popup, and the hidden callback must fire for it
  // once, just as for a close by the user.
  windows.Show("Settings");  // the popup loses the focus
  EXPECT_FALSE(windows.IsVisible("Panel"));
  EXPECT_EQ(hidden, std::vector<std::string>{"Panel"});
  EXPECT_EQ(windows.VisibleWindows(), std::vector<std::string>{"Settings"});
  EXPECT_FALSE(windows.Options("Settings")->resizable);
  EXPECT_FALSE(windows.Options("Settings")->minimizable);
  // Settings is on screen now, and no anchor is passed this time.
  windows.ShowPopup("Panel", std::nullopt);
  windows.UserClose("Panel");  // Escape, a click outside
  // One entry comes from the lost focus and one from the user's close.
  EXPECT_EQ(hidden.size(), 2u);
  // The second showing must replace the first anchor with none; a kept rectangle would place the
  // popup by an outdated position.
  EXPECT_EQ(windows.Anchor("Panel"), std::nullopt);
}

TEST(HeadlessTray, RemembersAndActivates) {
  HeadlessTray tray;
  int activations = 0;
  tray.SetOnActivate([&] { ++activations; });
  tray.SetVisible(true);
  tray.SetIcon({.connected = true, .tint = Rgba::Hex(0xFFFFFF)});
  tray.SetToolTip("Connected to <b>acme</b>");
  tray.Activate();
  EXPECT_EQ(activations, 1);
  // Without a display there is no icon rectangle, so the result is empty rather than a rectangle
  // of zeros.
  EXPECT_EQ(tray.Geometry(), std::nullopt);
  // The tooltip keeps its angle brackets as plain text, and the tint is written as lower-case hex
  // without its alpha.
  EXPECT_EQ(
      tray.Dump(),
      R"({"visible":true,"connected":true,"tint":"#ffffff","tooltip":"Connected to <b>acme</b>"})");
}

TEST(WindowFrame, ParseAndPrint) {
  // The order is x, y, width, height. A negative position is accepted, as a window may lie left of
  // or above the origin.
  EXPECT_EQ(WindowFrame::Parse("10 -20 800 600"), (WindowFrame{10, -20, 800, 600}));
  EXPECT_EQ((WindowFrame{1, 2, 3, 4}).ToString(), "1 2 3 4");
  // Refused are an empty text, a missing number, a width of zero, words in place of numbers, and a
  // fifth number after a complete frame.
  for (const char* bad : {"", "1 2 3", "1 2 0 4", "a b c d", "1 2 3 4 5"}) {
    EXPECT_FALSE(WindowFrame::Parse(bad)) << bad;
  }
}

}  // namespace
}  // namespace corvane::ui

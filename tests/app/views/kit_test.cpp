// The view kit's behaviour through the headless renderer: the search field's focus and
// Escape rules, the copy marker on virtual time, the launch-at-login switch's single revert,
// the placeholder blocks and the mark's phase.

#include "app/views/kit.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "app/clock.h"
#include "app/env.h"
#include "app/fakes/env.h"
#include "app/observe.h"
#include "app/view_host.h"
#include "app/views/behaviours.h"
#include "app/views/shell.h"
#include "ui/headless.h"

namespace corvane::app::views {
namespace {

using namespace std::chrono_literals;

// Members are built in this order because the fake environment runs on io_ and env_ refers into
// the fake.
class Kit : public ::testing::Test {
 protected:
  boost::asio::io_context io_;
  FakeEnv fake_{io_};
  Env& env_ = fake_.env();
  ui::HeadlessRenderer renderer_;
};

// A page with one search field, rendered through a view host as the application does.
class SearchPage : public Kit {
 protected:
  // The search state gets the notification centre of the base class's fake, which is complete by
  // the time this constructor runs.
  SearchPage() : state_(fake_.notifications) {}
  void Start() {
    // Rendering waits for Start so that a test can set text_ first and see it in the first tree.
    // The builder reads text_ and state_ through this; host_ is declared after them and so is
    // destroyed before them.
    host_ = std::make_unique<ViewHost>(env_.executor, renderer_, [this] {
      return InlineSearchField("search", "Search devices", Binding<std::string>::Of(text_), state_);
    });
    host_->RenderNow();
  }
  void Run(std::string_view command) {
    std::string out;
    // Execute returns an error, which is false on success. A failed ASSERT leaves just this
    // helper, so the test itself goes on. Draining the context brings the tree up to date before
    // the caller looks at it.
    ASSERT_FALSE(renderer_.Execute(command, &out)) << command;
    RunUntilIdle(io_);
  }
  bool Has(std::string_view id) const { return ui::Find(renderer_.tree(), id) != nullptr; }
  bool HintShown() const {
    // The hint is looked for as the last child of the root and nowhere else, so anything placed
    // after it would make this answer false.
    const auto& kids = renderer_.tree().children;
    return !kids.empty() && kids.back().kind == ui::Kind::kText &&
           kids.back().text == kSearchShortcutHint;
  }
  // The field must be in the tree, as the pointer is not checked. Tests call this again after each
  // command and do not keep the reference.
  const ui::Node& Field() const { return *ui::Find(renderer_.tree(), "search"); }

  Tracked<std::string> text_;
  InlineSearchFieldState state_;
  std::unique_ptr<ViewHost> host_;
};

TEST_F(SearchPage, EscapeClearsTheTextThenGivesUpFocus) {
  Start();
  EXPECT_TRUE(HintShown());
  EXPECT_FALSE(Has("search.clear"));
  // Typing gives the field focus as well as text, so both Escape steps can be tested from here.
  Run("type search a");
  EXPECT_EQ(text_.Peek(), "a");
  EXPECT_TRUE(Field().focused);
  EXPECT_TRUE(Has("search.clear"));
  // With text in the field, Escape clears it and keeps the focus. Only an Escape in an empty field
  // gives the focus up, and then the shortcut hint returns.
  Run("key Escape");
  EXPECT_EQ(text_.Peek(), "");
  EXPECT_TRUE(Field().focused);
  EXPECT_FALSE(HintShown());  // focused, even though empty
  Run("key Escape");
  EXPECT_FALSE(Field().focused);
  EXPECT_TRUE(HintShown());
}

TEST_F(SearchPage, ClearButtonShowsWithTextAndFocusesTheField) {
  // The text is set before the first render, so the clear button must appear without any typing or
  // focus.
  text_.Set("laptop");
  Start();
  EXPECT_FALSE(Field().focused);
  EXPECT_TRUE(Has("search.clear"));  // with text, focused or not
  EXPECT_FALSE(HintShown());
  // Clearing also moves the focus into the field, so the user can type the next search at once.
  // The box shows that focus with its stronger, 2-wide stroke.
  Run("press search.clear");
  EXPECT_EQ(text_.Peek(), "");
  EXPECT_TRUE(Field().focused);
  EXPECT_FALSE(Has("search.clear"));
  const ui::Node* box = ui::Find(renderer_.tree(), "search.box");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->decoration.stroke, ui::Color(ui::DashboardPalette::kText));
  EXPECT_EQ(box->decoration.stroke_width, 2);
}

TEST_F(SearchPage, FocusSearchNotificationFocusesTheField) {
  Start();
  // The field takes focus from the notification alone, with no command sent to the renderer.
  fake_.notifications.Post(kDashboardFocusSearch);
  RunUntilIdle(io_);
  EXPECT_TRUE(Field().focused);
  const ui::Node* box = ui::Find(renderer_.tree(), "search.box");
  EXPECT_EQ(box->decoration.stroke, ui::Color(ui::DashboardPalette::kText));
}

// Timeline: a is copied at 0 s and b at 1 s. The first wait ends at 1.5 s and finds b, so it
// leaves the marker alone. At 2.499 s b still stands, and at 2.5 s the second wait clears it.
TEST_F(Kit, CopyMarkerClearsAfterOneAndAHalfSecondsOfItsOwnCopy) {
  Tracked<std::optional<std::string>> marker;
  auto binding = Binding<std::optional<std::string>>::Of(marker);
  PasteboardCopy::Copy(env_, "100.64.0.7", "a", binding);
  EXPECT_EQ(fake_.clipboard.Text(), "100.64.0.7");
  EXPECT_EQ(marker.Peek(), "a");
  fake_.boot.Advance(1s);
  PasteboardCopy::Copy(env_, "laptop-17", "b", binding);
  EXPECT_EQ(fake_.clipboard.Text(), "laptop-17");
  fake_.boot.Advance(500ms);  // the first copy's wait ends: the binding holds b and stays
  EXPECT_EQ(marker.Peek(), "b");
  fake_.boot.Advance(999ms);
  EXPECT_EQ(marker.Peek(), "b");
  fake_.boot.Advance(1ms);  // 1.5 s after the second copy
  EXPECT_EQ(marker.Peek(), std::nullopt);
}

// A wait compares the marker's value and cannot tell two copies of the same item apart. The first
// wait ends at 1.5 s, finds "a" and clears it, although the second copy is just 0.5 s old. The
// clipboard is still written both times.
TEST_F(Kit, CopyingTheSameItemTwiceClearsAfterTheFirstWait) {
  Tracked<std::optional<std::string>> marker;
  auto binding = Binding<std::optional<std::string>>::Of(marker);
  PasteboardCopy::Copy(env_, "x", "a", binding);
  fake_.boot.Advance(1s);
  PasteboardCopy::Copy(env_, "x", "a", binding);
  fake_.boot.Advance(500ms);
  EXPECT_EQ(marker.Peek(), std::nullopt);
  EXPECT_EQ(fake_.clipboard.Writes(), 2);
}

TEST_F(Kit, LaunchAtLoginFailureRevertsOnceWithOneCall) {
  Tracked<bool> stored(false);
  fake_.launch_at_login.fail_with = base::Error::New("refused by the desktop");
  // The returned binding wraps the stored one: setting it writes the value first and asks the
  // system afterwards, so the failure arrives only once the context is drained.
  auto toggle = AppliesLaunchAtLogin(env_, Binding<bool>::Of(stored));
  toggle.Set(true);
  EXPECT_TRUE(stored.Peek());  // the switch moves at once
  RunUntilIdle(io_);
  EXPECT_EQ(fake_.launch_at_login.calls, std::vector<bool>{true});
  EXPECT_FALSE(stored.Peek());  // and goes back when the system refuses
  RunUntilIdle(io_);
  // The value is put back in the stored binding directly. If the revert went through the wrapper,
  // it would ask the system again and a second call would appear here.
  EXPECT_EQ(fake_.launch_at_login.calls.size(), 1u);

  // Writing the value it already has asks nothing.
  toggle.Set(false);
  RunUntilIdle(io_);
  EXPECT_EQ(fake_.launch_at_login.calls.size(), 1u);

  // A default Error means no failure, so the fake accepts calls from here on.
  fake_.launch_at_login.fail_with = base::Error();
  toggle.Set(true);
  RunUntilIdle(io_);
  EXPECT_EQ(fake_.launch_at_login.calls, (std::vector<bool>{true, true}));
  EXPECT_TRUE(stored.Peek());
  EXPECT_TRUE(fake_.launch_at_login.enabled);
}

// If a revert counted as a new request, the failed switch-off would ask for on, fail again, go
// back to off and never settle. One call and the old value show that this does not happen.
TEST_F(Kit, LaunchAtLoginFailingBothWaysDoesNotAlternate) {
  Tracked<bool> stored(true);
  fake_.launch_at_login.fail_with = base::Error::New("no");
  auto toggle = AppliesLaunchAtLogin(env_, Binding<bool>::Of(stored));
  toggle.Set(false);
  RunUntilIdle(io_);
  EXPECT_EQ(fake_.launch_at_login.calls, std::vector<bool>{false});
  EXPECT_TRUE(stored.Peek());
}

TEST(StateViews, ActionNeedsBothTitleAndAction) {
  // Counts the buttons in a whole tree. The walk is a std::function because a lambda held in auto
  // could not call itself by name.
  auto buttons = [](const ui::Node& n) {
    int count = 0;
    std::function<void(const ui::Node&)> walk = [&](const ui::Node& x) {
      if (x.kind == ui::Kind::kButton) ++count;
      for (const auto& c : x.children) walk(c);
    };
    walk(n);
    return count;
  };
  EXPECT_EQ(buttons(EmptyStateView("server.rack", "No devices", std::nullopt, "Add", nullptr)), 0);
  EXPECT_EQ(buttons(EmptyStateView("server.rack", "No devices", std::nullopt, std::nullopt, [] {})),
            0);
  // The final true disables the action. The button stays in the tree, so the layout does not
  // depend on whether it can be pressed.
  ui::Node with = EmptyStateView(
      "server.rack", "No devices", "detail", "Add", [] {}, true);
  EXPECT_EQ(buttons(with), 1);
  const ui::Node* action = ui::Find(with, "empty.action");
  ASSERT_NE(action, nullptr);
  EXPECT_FALSE(action->enabled);
  EXPECT_EQ(action->disabled_opacity, 0.3);  // largeGhost pill: dimmed, not clickable

  ui::Node error = ErrorStateView("Couldn't load devices", true, [] {});
  const ui::Node* retry = ui::Find(error, "error.action");
  ASSERT_NE(retry, nullptr);
  EXPECT_FALSE(retry->enabled);
  EXPECT_EQ(retry->children.at(0).text, "Try Again");
  EXPECT_EQ(error.children.at(0).text, "exclamationmark.triangle");
  ui::HeadlessRenderer r;
  // The tree is moved into the renderer, so retry, which points into it, must not be used from
  // here on.
  r.Render(std::move(error));
  std::string out;
  // Execute returns an error for a disabled button, so true is the expected result.
  EXPECT_TRUE(r.Execute("press error.action", &out));  // disabled
}

TEST(Mark, PhaseRule) {
  using ui::MarkPhase;
  struct Case {
    bool terminal, switching, connecting, connected;
    MarkPhase want;
  };
  // The rows set the precedence: a terminal state turns the mark off whatever else holds, and a
  // switch shows as connecting even while still connected. With everything false the mark is off.
  const Case cases[] = {
      {true, true, true, true, MarkPhase::kOff},
      {false, true, false, true, MarkPhase::kConnecting},
      {false, false, true, false, MarkPhase::kConnecting},
      {false, false, false, true, MarkPhase::kOn},
      {false, false, false, false, MarkPhase::kOff},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MarkPhaseFor(c.terminal, c.switching, c.connecting, c.connected), c.want);
  }
  ui::HeadlessRenderer r;
  // Reduced motion is set before the render and stops the spinning, but the phase is still
  // reported as connecting.
  r.SetAppearance({.reduce_motion = true});
  r.Render(CorvaneMark(MarkPhase::kConnecting));
  EXPECT_NE(r.Dump().find(R"("phase":"connecting","spins":false)"), std::string::npos) << r.Dump();
  EXPECT_NE(r.Dump().find(R"("width":44,"height":44)"), std::string::npos);
}

TEST(UpdateBadge, TooltipLabelAndBusyState) {
  // While busy the button is disabled and shows a progress node where the icon would be. The
  // percentage goes into the tooltip after a middle dot, but not into the accessibility label.
  ui::Node busy = UpdateBadgeButton("badge", "Downloading 1.2.3", "42%", true, [] {});
  EXPECT_EQ(busy.tooltip, "Downloading 1.2.3 \u00b7 42%");
  EXPECT_EQ(busy.a11y_label, "Downloading 1.2.3");
  EXPECT_FALSE(busy.enabled);
  EXPECT_EQ(busy.children.at(0).kind, ui::Kind::kProgress);
  ui::Node idle = UpdateBadgeButton("badge", "Update to 1.2.3", std::nullopt, false, [] {});
  EXPECT_EQ(idle.tooltip, "Update to 1.2.3");
  EXPECT_EQ(idle.children.at(0).text, "arrow.down.circle");
  EXPECT_EQ(*idle.width, 18);
  EXPECT_EQ(*idle.height, 22);
}

TEST(PageHeader, TitleRowKeepsItsHeightAndBannerIsOptional) {
  ui::Node page = PageHeader("Devices", ui::Text("content"));
  const ui::Node& block = page.children.at(0);
  // The header block holds the title row alone unless a banner is given, which then becomes its
  // second child.
  ASSERT_EQ(block.children.size(), 1u);  // no banner
  EXPECT_EQ(*block.children.at(0).height, 52);
  ui::Node with = PageHeader("Devices", ui::Text("content"), {}, ui::Text("banner"));
  EXPECT_EQ(with.children.at(0).children.size(), 2u);
}

TEST(Pills, PresetsAndInteractionStyle) {
  // The ghost preset is set beside the default pill to show that fill and padding come from the
  // style. The dimmed and pressed opacities are read from the default one.
  ui::Node ghost = PillButton(
      "p", "Connect", [] {}, PillButtonStyle::LargeGhost());
  EXPECT_EQ(ghost.decoration.fill, ui::Color(ui::DashboardPalette::kPick));
  EXPECT_EQ(ghost.children.at(0).foreground, ui::Color(ui::DashboardPalette::kText));
  EXPECT_EQ(*ghost.children.at(0).type, ui::DashboardType::kBodyStrong);
  EXPECT_EQ(ghost.padding, ui::Edges::Symmetric(16, 6));
  ui::Node pill = PillButton("p", "Connect", [] {});
  EXPECT_EQ(pill.decoration.fill, ui::Color(ui::DashboardPalette::kButton));
  EXPECT_EQ(pill.padding, ui::Edges::Symmetric(12, 4));
  EXPECT_EQ(pill.pressed_opacity, 0.7);
  EXPECT_EQ(pill.disabled_opacity, 0.3);
  EXPECT_EQ(pill.children.at(0).max_lines, 1);
}

TEST(Rows, FlushAndPadded) {
  // Flush is the default: no padding, no rounding and no shrinking on press, so rows can sit edge
  // to edge in a group. Turning it off brings all three back.
  ui::Node flush = RowButton("r", {ui::Text("a")}, [] {});
  EXPECT_EQ(flush.padding, ui::Edges{});
  EXPECT_EQ(flush.decoration.radius, 0);
  EXPECT_EQ(flush.pressed_scale, 1);
  ui::Node padded = RowButton("r", {ui::Text("a")}, [] {}, {.is_selected = true, .flush = false});
  EXPECT_EQ(padded.padding, ui::Edges::Symmetric(8, 6));
  EXPECT_EQ(padded.decoration.radius, 7);
  EXPECT_EQ(padded.pressed_scale, 0.99);
  EXPECT_TRUE(padded.selected);
  // No separator: the row itself, adding nothing.
  EXPECT_EQ(RowSeparator(ui::Text("row"), false).kind, ui::Kind::kText);
}

TEST(Groups, ContrastDependentStrokes) {
  ui::Node content = ContentGroup(ui::Text("x"));
  // The node carries the same stroke colour at either contrast. The difference arises when the
  // colour is resolved: its alpha is 0 at standard contrast and above 0 at high contrast.
  EXPECT_EQ(content.decoration.stroke, ui::Color(ui::DashboardPalette::kIncreasedStroke));
  EXPECT_EQ(ui::Resolve(ui::DashboardPalette::kIncreasedStroke, {}).a,
            0);  // none at standard contrast
  EXPECT_GT(ui::Resolve(ui::DashboardPalette::kIncreasedStroke, ui::Appearance::HighContrast()).a,
            0);
  ui::Node group = DashboardGroup(ui::Text("x"));
  EXPECT_EQ(group.decoration.stroke, ui::Color(ui::DashboardPalette::kStroke));
  EXPECT_EQ(group.decoration.radius, 12);
  EXPECT_TRUE(group.decoration.clip);
}

// The running program's page through the headless renderer: names from outside are shown as
// they are, and the copy marker and the search work end to end.
TEST_F(Kit, ShellShowsNamesLiterallyAndCopies) {
  // The shell is declared before the host because the host's builder refers to it, and so the host
  // is destroyed first.
  ShellView shell(env_);
  ViewHost host(env_.executor, renderer_, [&] { return shell.Render(); });
  host.RenderNow();
  // The streamed text is evaluated just when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(renderer_.Problems().empty()) << renderer_.Problems().front();
  // The dump is JSON, and the name appears in it with its angle brackets, not read as markup.
  EXPECT_NE(renderer_.Dump().find(R"("text":"<b>x</b>")"), std::string::npos);
  std::string out;
  ASSERT_FALSE(renderer_.Execute("press row.3.copy", &out));
  RunUntilIdle(io_);
  EXPECT_EQ(fake_.clipboard.Text(), "<b>x</b>");
  EXPECT_EQ(ui::Find(renderer_.tree(), "row.3.copy")->children.at(0).text, "Copied");
  // The copy was made at the clock's present time, so this lands exactly on the end of the 1.5 s
  // and the label must already be back.
  fake_.boot.Advance(1500ms);
  EXPECT_EQ(ui::Find(renderer_.tree(), "row.3.copy")->children.at(0).text, "Copy");
  ASSERT_FALSE(renderer_.Execute("type search zzz", &out));
  RunUntilIdle(io_);
  EXPECT_NE(ui::Find(renderer_.tree(), "empty"), nullptr);
  // The empty page's button clears the search, which brings the user back to the list.
  ASSERT_FALSE(renderer_.Execute("press empty.action", &out));
  RunUntilIdle(io_);
  EXPECT_EQ(shell.search.Peek(), "");
}

}  // namespace
}  // namespace corvane::app::views

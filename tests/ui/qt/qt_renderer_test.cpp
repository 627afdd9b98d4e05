// The Qt renderer on the offscreen platform, driven with the main loop as the program drives
// it: typing through re-renders, plain texts, patching in place, keyboard scrolling, the
// mark's frame timer, the controls and menus, images, windows and popups, the tray, the
// clipboard, and pictures against reference images.

#include "ui/qt/qt_renderer.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <QApplication>
#include <QBuffer>
#include <QContextMenuEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QScrollBar>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <thread>

#include "app/clock.h"
#include "app/env.h"
#include "app/fakes/env.h"
#include "app/gallery/kit_pages.h"
#include "app/main_loop.h"
#include "app/task.h"
#include "app/view_host.h"
#include "app/views/shell.h"
#include "doubles/source_dir.h"
#include "ui/headless.h"
#include "ui/qt/internal.h"
#include "ui/qt/qt_app.h"
#include "ui/qt/qt_platform.h"
#include "ui/symbols.h"

namespace corvane::ui::qt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Both are made once in the environment's SetUp and shared by the tests below, so work that one
// test leaves queued on the loop could run in the next. They are null until SetUp has run and must
// not be used by static initialisers.
app::MainLoop* g_loop = nullptr;
QtApp* g_app = nullptr;

// Holds the one application object for the whole run, because Qt allows a single QApplication in a
// process. It also owns the argument array and the temporary runtime directory.
class QtEnvironment : public ::testing::Environment {
 public:
  // The platform variable is set before the application object exists, since Qt chooses its
  // platform plugin while that object is constructed.
  void SetUp() override {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    if (::getenv("XDG_RUNTIME_DIR") == nullptr) {
      // mkdtemp writes the final name over the X characters, so this has to be a writable array
      // and not a string literal.
      char tmpl[] = "/tmp/corvane-xdg-XXXXXX";
      runtime_ = ::mkdtemp(tmpl);
      ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    }
    // The loop comes first: the application is given its file descriptor to watch and a callback
    // that polls it.
    g_loop = new app::MainLoop();
    g_app = new QtApp(argc_, argv_, {g_loop->ReactorFd(), [] { return g_loop->Poll(); }});
    g_app->SteadyCursor();
  }
  // Reverse order of SetUp, because the application holds the loop's descriptor and a callback
  // that uses g_loop. The runtime directory is removed only if SetUp made it; a directory given by
  // the caller leaves runtime_ empty and is not touched.
  void TearDown() override {
    delete g_app;
    delete g_loop;
    if (!runtime_.empty()) fs::remove_all(runtime_);
  }

 private:
  // QApplication keeps a reference to argc and the argv pointer for its whole life, so these are
  // members of the environment and not locals of SetUp. The array ends with a null pointer, as
  // argv must.
  int argc_ = 1;
  char name_[16] = "test_ui_qt";
  char* argv_[2] = {name_, nullptr};
  std::string runtime_;
};
// Registers the environment during static initialisation, before the tests start. GoogleTest takes
// ownership of the object; the variable exists just to make the call happen.
[[maybe_unused]] auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// Called after input or a render so that the queued work is done before a check reads the widgets.
// A check placed before it may still see the earlier state.
void Flush() {
  g_app->Flush();
}

QWidget* Host(QtRenderer& r) {
  return static_cast<QWidget*>(r.HostWidget());
}

// Gives null both for an id without a widget and for a widget of another class, so the tests check
// the pointer before using it, and a null can also prove that a row is gone.
template <class W = QWidget>
W* WidgetFor(QtRenderer& r, const std::string& id) {
  return dynamic_cast<W*>(static_cast<QWidget*>(r.WidgetFor(id)));
}

// The window has to be active as well as visible: Qt reports hasFocus only for a widget in the
// active window, and the focus checks would fail without this.
void ShowActive(QtRenderer& r, int w = 900, int h = 640) {
  r.Resize(w, h);
  r.Show();
  Host(r)->activateWindow();
  Flush();
}

// Types a word into the search field through Qt and then through the headless renderer, and
// compares the two final trees. Both runs use the same view code, so a difference would come from
// how input is delivered.
TEST(QtRenderer, TypingKeyByKeyKeepsFocusAndTextAndMatchesHeadless) {
  const std::string word = "wiki";
  // Outlives the block below, so the tree last given to the Qt renderer can still be compared
  // after that renderer is gone.
  ui::Node last;
  {
    app::FakeEnv fake(g_loop->Io());
    app::views::ShellView shell(fake.env());
    QtRenderer r;
    // Keeps a copy of each tree on its way to the renderer.
    app::ViewHost host(g_loop->executor(), r, [&] {
      last = shell.Render();
      return last;
    });
    // The first render has to come before showing, or there would be no search field to find and
    // click.
    host.RenderNow();
    ShowActive(r);
    auto* field = WidgetFor<QLineEdit>(r, "search");
    ASSERT_NE(field, nullptr);
    QTest::mouseClick(field, Qt::LeftButton);
    Flush();
    ASSERT_TRUE(field->hasFocus());
    for (char c : word) {
      // Read again for each key, so the check is for exactly one more render and not for a total
      // that depends on earlier ones.
      const int before = r.Renders();
      QTest::keyClick(field, c);
      Flush();
      EXPECT_EQ(r.Renders(), before + 1) << c;  // one render per key
      // The same widget, not an equal one: a field built anew would have lost its focus in the
      // middle of the word.
      EXPECT_EQ(WidgetFor<QLineEdit>(r, "search"), field);
      EXPECT_TRUE(field->hasFocus()) << c;
    }
    EXPECT_EQ(field->text().toStdString(), word);
    EXPECT_EQ(field->cursorPosition(), 4);
    EXPECT_EQ(shell.search.Peek(), word);
    EXPECT_NE(WidgetFor(r, "row.0"), nullptr);
    EXPECT_EQ(WidgetFor(r, "row.1"), nullptr);  // the list shows the one match
  }
  // A new environment and a new view, so the second run starts without the text typed in the
  // first.
  app::FakeEnv fake(g_loop->Io());
  app::views::ShellView shell(fake.env());
  HeadlessRenderer headless;
  app::ViewHost host(g_loop->executor(), headless, [&] { return shell.Render(); });
  host.RenderNow();
  for (char c : word) {
    std::string out;
    // A true result is an error, so false means that the command was carried out.
    ASSERT_FALSE(headless.Execute(std::string("type search ") + c, &out));
    // Lets the view render again after each character, as the Flush after each key does above.
    g_loop->Poll();
  }
  EXPECT_EQ(headless.Dump(), DumpJson(last));
}

// Texts from outside, such as device names, must be shown letter for letter. Each kind of widget
// needs its own means: a label is switched to plain text, a tooltip is escaped, and a menu text
// has its ampersands doubled.
TEST(QtRenderer, OutsideTextIsNeverMarkup) {
  QtRenderer r;
  r.Render(VStack({Text("<b>x</b>").Id("name"), Text("x").Id("plain"),
                   Button("b", {Text("a")}, [] {}).Tooltip("<b>x</b> & <i>y</i>"),
                   Field("f", "<b>x</b>", nullptr)}));
  ShowActive(r, 400, 300);
  auto* label = WidgetFor<QLabel>(r, "name");
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->textFormat(), Qt::PlainText);
  EXPECT_EQ(label->text(), QStringLiteral("<b>x</b>"));
  // Laid out as the eight characters it holds, not as one bold "x".
  EXPECT_GT(label->width(), 4 * WidgetFor<QLabel>(r, "plain")->width());
  // Qt treats a tooltip that looks like markup as rich text, so the characters must arrive
  // escaped. The check looks for the escaped part inside the tooltip, which leaves room for markup
  // the renderer adds around it.
  const QString tip = WidgetFor(r, "b")->toolTip();
  EXPECT_TRUE(tip.contains(QStringLiteral("&lt;b&gt;x&lt;/b&gt; &amp; &lt;i&gt;y&lt;/i&gt;")))
      << tip.toStdString();
  EXPECT_EQ(WidgetFor<QLineEdit>(r, "f")->text(), QStringLiteral("<b>x</b>"));
  // In an action's text a single & marks the next letter as the keyboard mnemonic and is not
  // shown; && shows one.
  EXPECT_EQ(PlainActionText("Tom & Jerry"), QStringLiteral("Tom && Jerry"));
}

// A node keeps its widget as long as both its kind and its id stay the same, even when its place
// or its text changes. Focus, cursor and scroll position live in the widgets and depend on this
// rule.
TEST(QtRenderer, PatchesInPlaceByKindAndId) {
  QtRenderer r;
  auto rows = [](std::vector<std::pair<std::string, std::string>> items) {
    std::vector<Node> kids;
    for (auto& [id, text] : items) kids.push_back(Button(id, {Text(text)}, [] {}));
    return VStack(std::move(kids));
  };
  r.Render(rows({{"a", "A"}, {"b", "B"}, {"c", "C"}}));
  ShowActive(r, 300, 300);
  // A QPointer becomes null when its widget is destroyed, so deletion can be checked without
  // touching freed memory.
  QPointer<QWidget> a = WidgetFor(r, "a"), b = WidgetFor(r, "b"), c = WidgetFor(r, "c");
  r.Render(rows({{"c", "C2"}, {"a", "A"}, {"b", "B"}}));
  Flush();
  EXPECT_EQ(WidgetFor(r, "a"), a.data());
  EXPECT_EQ(WidgetFor(r, "c"), c.data());
  // The new order is read from the positions on screen, because keeping the widgets is not enough
  // if the layout still has them in the old order.
  EXPECT_LT(c->y(), a->y());
  EXPECT_LT(a->y(), b->y());
  r.Render(rows({{"c", "C2"}, {"a", "A"}}));
  Flush();
  EXPECT_TRUE(b.isNull());  // gone with its node
  EXPECT_EQ(WidgetFor(r, "a"), a.data());
  // The same id under another kind is a new widget.
  r.Render(VStack({Toggle("a", false, nullptr)}));
  Flush();
  EXPECT_TRUE(a.isNull());
  EXPECT_NE(WidgetFor<QAbstractButton>(r, "a"), nullptr);
}

// Each row is 30 high, so 50 rows make 1500 and overflow the 300-high windows the tests use.
// Without the overflow the scroll bar would have no range. Both flags are set on the node itself,
// since the page must take the focus and handle the scrolling keys.
Node TallPage(int rows, std::string label) {
  std::vector<Node> kids;
  for (int i = 0; i < rows; ++i)
    kids.push_back(Text(label + std::to_string(i)).Frame(std::nullopt, 30.0));
  Node scroll = Scroll("page", VStack(std::move(kids)).MaxWidth(kInfinity));
  scroll.keyboard_scroll = true;
  scroll.focusable = true;
  return VStack({std::move(scroll)}).MaxWidth(kInfinity).MaxHeight(kInfinity);
}

TEST(QtRenderer, ScrollPositionSurvivesARender) {
  QtRenderer r;
  r.Render(TallPage(50, "row "));
  ShowActive(r, 300, 300);
  auto* scroll = WidgetFor<QScrollArea>(r, "page");
  ASSERT_NE(scroll, nullptr);
  scroll->verticalScrollBar()->setValue(200);
  // Changes the text of each row but not the structure, so the scroll area is patched and its bar
  // must stay at 200.
  r.Render(TallPage(50, "changed "));
  Flush();
  EXPECT_EQ(scroll->verticalScrollBar()->value(), 200);
}

// Down moves by 40 and Page Down by nine tenths of the visible height. With a viewport of 300 that
// is 270, so the two keys together reach 310. Keys at either end leave the bar at its limit.
TEST(QtRenderer, KeyboardScrollingFollowsTheKeyTable) {
  QtRenderer r;
  r.Render(TallPage(50, "row "));  // 1500 high
  ShowActive(r, 300, 300);
  auto* scroll = WidgetFor<ScrollWidget>(r, "page");
  ASSERT_NE(scroll, nullptr);
  scroll->setFocus();
  Flush();
  auto* bar = scroll->verticalScrollBar();
  // Taken from the viewport as laid out, not from the window size, and rounded to the nearest
  // whole pixel.
  const int page = static_cast<int>(std::lround(0.9 * scroll->viewport()->height()));
  const int max = bar->maximum();
  QTest::keyClick(scroll, Qt::Key_Down);
  EXPECT_EQ(bar->value(), 40);
  QTest::keyClick(scroll, Qt::Key_PageDown);
  EXPECT_EQ(bar->value(), 40 + page);
  QTest::keyClick(scroll, Qt::Key_End);
  EXPECT_EQ(bar->value(), max);
  QTest::keyClick(scroll, Qt::Key_PageDown);
  EXPECT_EQ(bar->value(), max);
  QTest::keyClick(scroll, Qt::Key_Home);
  EXPECT_EQ(bar->value(), 0);
  QTest::keyClick(scroll, Qt::Key_Up);
  EXPECT_EQ(bar->value(), 0);
}

// While a sheet is visible its handler gets the keys, even though the field behind it still has
// Qt's focus and the key event is sent to that field. Once the sheet is hidden the field's own
// handler gets them again.
TEST(QtRenderer, ASheetTakesTheKeysOfTheFieldBehindIt) {
  QtRenderer r;
  std::vector<std::string> field_keys, sheet_keys;
  // Both handlers return true, meaning the key is used up, so a key that reached both would show
  // in both lists.
  auto tree = [&](bool sheet) {
    return VStack({Field("f", "", nullptr).OnKey([&](Key k) {
                     field_keys.emplace_back(Name(k));
                     return true;
                   }),
                   Sheet("s", {VStack({Text("x")}).OnKey([&](Key k) {
                           sheet_keys.emplace_back(Name(k));
                           return true;
                         })})
                       .Hidden(!sheet)});
  };
  r.Render(tree(true));
  ShowActive(r);
  auto* field = WidgetFor<QLineEdit>(r, "f");
  field->setFocus();
  Flush();
  // Sent to the field on purpose: the renderer has to redirect it to the sheet.
  QTest::keyClick(field, Qt::Key_Escape);
  r.Render(tree(false));
  Flush();
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_EQ(sheet_keys, std::vector<std::string>{"Escape"});
  EXPECT_EQ(field_keys, std::vector<std::string>{"Return"});
}

TEST(QtRenderer, AScrollAreaKeepsTheNamedNodeInView) {
  QtRenderer r;
  // Puts an id on each row so that the scroll area can be told which one to show. An empty target
  // asks for nothing, and the bar stays at 0.
  auto page = [](std::string target) {
    std::vector<Node> kids;
    for (int i = 0; i < 50; ++i) {
      kids.push_back(Text("row " + std::to_string(i))
                         .Id("row." + std::to_string(i))
                         .Frame(std::nullopt, 30.0));
    }
    return VStack({Scroll("page", VStack(std::move(kids)).MaxWidth(kInfinity))
                       .ScrollTo(std::move(target))})
        .MaxWidth(kInfinity)
        .MaxHeight(kInfinity);
  };
  r.Render(page(""));
  ShowActive(r, 300, 300);
  auto* scroll = WidgetFor<QScrollArea>(r, "page");
  ASSERT_NE(scroll, nullptr);
  EXPECT_EQ(scroll->verticalScrollBar()->value(), 0);
  // The last row: scrolled just enough to show it at the bottom.
  r.Render(page("row.49"));
  Flush();
  EXPECT_EQ(scroll->verticalScrollBar()->value(), scroll->verticalScrollBar()->maximum());
  // A row already in view moves nothing; one above scrolls up to it.
  r.Render(page("row.48"));
  // With the bar at its maximum the last 300 of the 1500 pixels are visible, rows 40 to 49, so row
  // 48 needs no movement. Row 0 is far above and takes the bar back to 0.
  Flush();
  EXPECT_EQ(scroll->verticalScrollBar()->value(), scroll->verticalScrollBar()->maximum());
  r.Render(page("row.0"));
  Flush();
  EXPECT_EQ(scroll->verticalScrollBar()->value(), 0);
}

TEST(QtRenderer, AListThatAsksForFocusTakesIt) {
  QtRenderer r;
  // Builds the same tree with and without the request for focus. The first render does not ask, so
  // the second check shows that a change of the flag on an existing widget is enough.
  auto tree = [](bool focused) {
    Node list = Scroll("list", VStack({Text("row")})).Focused(focused);
    list.focusable = true;
    return VStack({Field("f", "", nullptr), std::move(list)});
  };
  r.Render(tree(false));
  ShowActive(r);
  auto* list = WidgetFor<ScrollWidget>(r, "list");
  ASSERT_NE(list, nullptr);
  EXPECT_FALSE(list->hasFocus());
  r.Render(tree(true));
  Flush();
  EXPECT_TRUE(list->hasFocus());
}

// The first Escape empties the field and keeps the focus; the second, with nothing left to clear,
// gives the focus up. The view's state must follow the widget, so both texts are checked.
TEST(QtRenderer, EscapeInTheSearchFieldClearsThenLeaves) {
  app::FakeEnv fake(g_loop->Io());
  app::views::ShellView shell(fake.env());
  QtRenderer r;
  app::ViewHost host(g_loop->executor(), r, [&] { return shell.Render(); });
  host.RenderNow();
  ShowActive(r);
  auto* field = WidgetFor<QLineEdit>(r, "search");
  QTest::mouseClick(field, Qt::LeftButton);
  QTest::keyClick(field, 'a');
  Flush();
  QTest::keyClick(field, Qt::Key_Escape);
  Flush();
  EXPECT_EQ(field->text(), QString());
  EXPECT_EQ(shell.search.Peek(), "");
  EXPECT_TRUE(field->hasFocus());
  QTest::keyClick(field, Qt::Key_Escape);
  Flush();
  EXPECT_FALSE(field->hasFocus());
  // The focus request of the application's Find command brings it back.
  fake.notifications.Post(app::views::kDashboardFocusSearch);
  Flush();
  EXPECT_TRUE(field->hasFocus());
}

// The renderer counts its running frame timers, and an idle window must have none, since each tick
// costs processor time. A timer runs for a connecting mark or a spinner and stops when the node is
// hidden, changes phase, or motion is reduced.
TEST(QtRenderer, MarkRunsAFrameTimerOnlyWhileItTurns) {
  QtRenderer r;
  r.Render(VStack({Mark(MarkPhase::kOff)}));
  ShowActive(r, 200, 200);
  EXPECT_EQ(r.AnimationTimersRunning(), 0);
  r.Render(VStack({Mark(MarkPhase::kConnecting)}));
  Flush();
  EXPECT_EQ(r.AnimationTimersRunning(), 1);
  // A change of appearance acts at once, without a flush: the timer stops here and starts again
  // when the default appearance is set.
  r.SetAppearance({.reduce_motion = true});
  EXPECT_EQ(r.AnimationTimersRunning(), 0);
  r.SetAppearance({});
  EXPECT_EQ(r.AnimationTimersRunning(), 1);
  r.Render(VStack({Mark(MarkPhase::kConnecting).Hidden()}));
  Flush();
  EXPECT_EQ(r.AnimationTimersRunning(), 0);
  r.Render(VStack({Mark(MarkPhase::kOn)}));
  Flush();
  EXPECT_EQ(r.AnimationTimersRunning(), 0);
  // A spinner is another turning thing; with nothing turning, no timer is left.
  r.Render(VStack({Progress()}));
  Flush();
  EXPECT_EQ(r.AnimationTimersRunning(), 1);
  r.Render(VStack({Text("done")}));
  Flush();
  EXPECT_EQ(r.AnimationTimersRunning(), 0);
}

// Draws each known symbol and requires some solid pixels, so a name without a usable drawing is
// caught.
TEST(QtRenderer, EverySymbolDrawsAndUnknownOnesDrawNothing) {
  // Counts the pixels that are more than half opaque. The fixed 32-bit format makes the alpha
  // values comparable, and an empty picture simply counts 0.
  auto opaque = [](const QPixmap& pm) {
    QImage img = pm.toImage().convertToFormat(QImage::Format_ARGB32);
    int count = 0;
    for (int y = 0; y < img.height(); ++y) {
      for (int x = 0; x < img.width(); ++x) count += qAlpha(img.pixel(x, y)) > 128;
    }
    return count;
  };
  for (auto name : SymbolNames()) {
    EXPECT_GT(opaque(SymbolPixmap(std::string(name), 24, Qt::black, 1)), 10) << name;
  }
  EXPECT_EQ(opaque(SymbolPixmap("no.such.symbol", 24, Qt::black, 1)), 0);
  // White parts cut holes: the cross of xmark.circle.fill is see-through.
  QImage fill = SymbolPixmap("xmark.circle.fill", 48, Qt::black, 1).toImage();
  // At size 48 the point (24, 24) is where the strokes of the cross meet, and (24, 6) lies in the
  // filled disc above it. The second check keeps a picture that is empty throughout from passing
  // the first.
  EXPECT_LT(qAlpha(fill.pixel(24, 24)), 64);
  EXPECT_GT(qAlpha(fill.pixel(24, 6)), 200);
}

// A small view with the controls, its state, and a renderer kept current by a view host.
struct ControlsView {
  // Render reads these with Get and the callbacks write them with Set, which makes the host render
  // again. The tests look at them with Peek.
  app::Tracked<std::string> mode{"mode.byApp"};
  app::Tracked<std::string> duration{"duration.1"};
  app::Tracked<std::string> reason;
  // The callbacks hold this, so the view has to outlive the renderer that keeps them; the test
  // declares it first for that reason.
  Node Render() {
    return VStack({
        Segmented("mode", {{"mode.byApp", "By App"}, {"mode.byConnection", "By Connection"}},
                  mode.Get(), [this](const std::string& id) { mode.Set(id); }),
        Picker("duration", {{"duration.0", "1 hour"}, {"duration.1", "1 day & night"}},
               duration.Get(), [this](const std::string& id) { duration.Set(id); }),
        // The reason holds at most 6 characters, as a view that clamps its text would.
        TextArea("reason", reason.Get(),
                 [this](const std::string& t) { reason.Set(t.substr(0, 6)); })
            .Placeholder("Why you need access")
            .Frame(std::nullopt, 84),
    });
  }
};

// Each control is driven by mouse or keyboard, and three things are checked: the state was
// changed, the widget is still the same one, and it shows the new state after the render.
TEST(QtRenderer, ControlsReportChoicesAndArePatchedInPlace) {
  ControlsView view;
  QtRenderer r;
  app::ViewHost host(g_loop->executor(), r, [&] { return view.Render(); });
  host.RenderNow();
  ShowActive(r, 400, 300);
  auto* seg = WidgetFor<SegmentedWidget>(r, "mode");
  auto* picker = WidgetFor<PickerWidget>(r, "duration");
  auto* area = WidgetFor<TextAreaWidget>(r, "reason");
  ASSERT_TRUE(seg && picker && area);
  // The segmented switch: a click on the second segment.
  const auto rects = seg->Segments();
  ASSERT_EQ(rects.size(), 2u);
  EXPECT_EQ(seg->height(), 28);
  EXPECT_EQ(seg->chosen, 0);
  // The segment rectangles are in the widget's own coordinates, so the centre of the second one
  // can be clicked directly.
  QTest::mouseClick(seg, Qt::LeftButton, {}, rects[1].center().toPoint());
  Flush();
  EXPECT_EQ(view.mode.Peek(), "mode.byConnection");
  EXPECT_EQ(WidgetFor<SegmentedWidget>(r, "mode"), seg);
  EXPECT_EQ(seg->chosen, 1);
  // The picker shows the state's choice, its texts as they are.
  EXPECT_EQ(picker->currentIndex(), 1);
  EXPECT_EQ(picker->itemText(1), QStringLiteral("1 day & night"));
  picker->setFocus();
  // Up moves the choice from index 1 to index 0. The picker must report a change made by keyboard
  // just as one made from its list.
  QTest::keyClick(picker, Qt::Key_Up);
  Flush();
  EXPECT_EQ(view.duration.Peek(), "duration.0");
  EXPECT_EQ(WidgetFor<PickerWidget>(r, "duration"), picker);
  EXPECT_EQ(picker->currentIndex(), 0);
  // The multi-line field: Return is a line break, focus and widget survive each render, and a
  // text the view cuts short keeps the cursor at its end.
  QTest::mouseClick(area->viewport(), Qt::LeftButton);
  Flush();
  ASSERT_TRUE(area->hasFocus());
  for (int key : {int(Qt::Key_A), int(Qt::Key_B), int(Qt::Key_Return), int(Qt::Key_C)}) {
    const int before = r.Renders();
    // The field has no handler for Return here, so the key has to end up in the text as a line
    // break.
    QTest::keyClick(area, static_cast<Qt::Key>(key));
    Flush();
    EXPECT_EQ(r.Renders(), before + 1);
  }
  EXPECT_EQ(view.reason.Peek(), "ab\nc");
  EXPECT_EQ(WidgetFor<TextAreaWidget>(r, "reason"), area);
  EXPECT_TRUE(area->hasFocus());
  // The text holds four characters, counting the line break, so "d" and "e" fill it to six and "f"
  // and "g" are cut off. The widget must take back the shorter text, or it would show what the
  // state does not hold.
  QTest::keyClicks(area, "defg");
  Flush();
  EXPECT_EQ(view.reason.Peek(), "ab\ncde");
  EXPECT_EQ(area->Text(), "ab\ncde");
  // Position 6 is the end of the shortened text; writing the text back must not send the cursor to
  // the start.
  EXPECT_EQ(area->textCursor().position(), 6);
  // Escape is not the field's: it reaches the nodes' handlers.
  EXPECT_EQ(area->placeholderText(), QStringLiteral("Why you need access"));
}

// The menu that is open now.
QMenu* OpenMenu() {
  // Null when no popup is open and also when the open popup is not a menu.
  return qobject_cast<QMenu*>(QApplication::activePopupWidget());
}

// Opens a row's context menu and a menu button's menu, and checks how item fields become Qt
// actions and that choosing an action runs its callback.
TEST(QtRenderer, ContextMenusAndMenusShowTheirItems) {
  std::vector<std::string> ran;
  auto item = [&](std::string id, std::string title, std::string subtitle = {}) {
    return MenuItem{.id = id, .title = title, .subtitle = subtitle, .action = [&ran, id] {
                      ran.push_back(id);
                    }};
  };
  MenuItem ping = item("row.ping", "Ping…");
  ping.enabled = false;
  MenuItem copy = item("row.copy", "Copy <b>IP</b> & more", "100.64.0.7");
  // On this platform kCommand stands for Ctrl and kControl for Shift, so the pair reads
  // Ctrl+Shift+C below.
  copy.shortcut = {.key = "c", .modifiers = kControl | kCommand};
  copy.symbol = "network";
  QtRenderer r;
  r.Render(VStack(
      {HStack({Text("laptop")})
           .Id("row")
           .ContextMenu({copy, MenuItem::Separator(), ping, item("row.show", "Show in Activity")}),
       Menu("more", {Text("More")}, {item("more.a", "A", "second line")})}));
  ShowActive(r, 300, 200);
  // A secondary click on the row's text reaches the row.
  auto* label = WidgetFor(r, "row")->findChild<QLabel*>();
  ASSERT_NE(label, nullptr);
  // The event goes to the label inside the row, as a click on the text would, and has to travel up
  // to the row that owns the menu. The global position is needed because a menu is placed in
  // screen coordinates.
  QContextMenuEvent ev(QContextMenuEvent::Mouse, QPoint(2, 2), label->mapToGlobal(QPoint(2, 2)));
  QApplication::sendEvent(label, &ev);
  Flush();
  QMenu* menu = OpenMenu();
  ASSERT_NE(menu, nullptr);
  const auto actions = menu->actions();
  ASSERT_EQ(actions.size(), 4);
  // Tags stay as typed, the ampersand is doubled for Qt, and the subtitle follows after a line
  // break.
  EXPECT_EQ(actions[0]->text(), QStringLiteral("Copy <b>IP</b> && more\n100.64.0.7"));
  EXPECT_EQ(actions[0]->shortcut().toString(), QStringLiteral("Ctrl+Shift+C"));
  EXPECT_FALSE(actions[0]->icon().isNull());
  EXPECT_TRUE(actions[1]->isSeparator());
  EXPECT_FALSE(actions[2]->isEnabled());
  // The subtitle is a second line: the item is taller than a one-line one, and the menu is
  // not as wide as both lines side by side.
  EXPECT_GT(menu->actionGeometry(actions[0]).height(),
            menu->actionGeometry(actions[3]).height() * 3 / 2);
  // Measures with the menu's own font, so the width limit holds for whichever font the machine
  // has. The limit is title and subtitle side by side, plus the shortcut and 60 pixels of slack.
  const QFontMetrics fm(menu->font());
  EXPECT_LT(menu->width(),
            fm.horizontalAdvance(QStringLiteral("Copy <b>IP</b> & more 100.64.0.7")) +
                fm.horizontalAdvance(QStringLiteral("Ctrl+Shift+C")) + 60);
  // Saves a picture for a person to look at when a directory is given; it decides nothing about
  // the result.
  if (const char* dir = ::getenv("CORVANE_PICTURES")) {
    menu->setActiveAction(actions[0]);
    menu->grab().save(QString::fromUtf8(dir) + QStringLiteral("/context-menu.png"));
  }
  // trigger runs the action but does not close the menu as a click would, so the menu is closed by
  // hand before the next one is opened.
  actions[0]->trigger();
  Flush();
  EXPECT_EQ(ran, std::vector<std::string>{"row.copy"});
  menu->close();
  Flush();
  // A menu button opens its items under itself.
  QTest::mouseClick(WidgetFor(r, "more"), Qt::LeftButton);
  Flush();
  menu = OpenMenu();
  ASSERT_NE(menu, nullptr);
  EXPECT_GE(menu->y(), WidgetFor(r, "more")->mapToGlobal(QPoint(0, 0)).y());
  menu->actions()[0]->trigger();
  menu->close();
  Flush();
  EXPECT_EQ(ran, (std::vector<std::string>{"row.copy", "more.a"}));
  // Shortcut texts are the ones Qt reads and shows.
  for (const Shortcut& sc : {Shortcut{"k", kControl | kCommand}, Shortcut{"z", kShift | kCommand},
                             Shortcut{","}, Shortcut{"f", kOption | kCommand}, Shortcut{"1"}}) {
    const QString text = QString::fromStdString(ShortcutText(sc));
    EXPECT_EQ(QKeySequence::fromString(text, QKeySequence::PortableText).toString(), text);
  }
}

// Setting the menu bar again updates the existing actions, so an action keeps its identity while
// its title and enabled state change.
TEST(QtRenderer, MenuBarIsPatchedInPlaceAndItsShortcutsWork) {
  int toggles = 0;
  auto menus = [&](std::string title, bool enabled) {
    return std::vector<MenuItem>{
        {.id = "connection",
         .title = "Connection",
         .submenu = {MenuItem{.id = "connection.toggle",
                              .title = title,
                              .enabled = enabled,
                              .shortcut = {.key = "k", .modifiers = kControl | kCommand},
                              .action = [&] { ++toggles; }}}}};
  };
  QtRenderer r;
  r.Render(Text("content"));
  r.SetMenuBar(menus("Connect", true));
  ShowActive(r, 400, 200);
  auto* bar = Host(r)->findChild<QMenuBar*>();
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->actions()[0]->text(), QStringLiteral("Connection"));
  QPointer<QAction> toggle = bar->actions()[0]->menu()->actions()[0];
  // Ctrl+Shift+K is how kControl with kCommand arrives here. The key is sent to the window itself,
  // since the shortcut has to work without the menu being open.
  QTest::keyClick(Host(r), Qt::Key_K, Qt::ControlModifier | Qt::ShiftModifier);
  Flush();
  EXPECT_EQ(toggles, 1);
  r.SetMenuBar(menus("Disconnect", false));
  EXPECT_EQ(bar->actions()[0]->menu()->actions()[0], toggle.data());
  EXPECT_EQ(toggle->text(), QStringLiteral("Disconnect"));
  QTest::keyClick(Host(r), Qt::Key_K, Qt::ControlModifier | Qt::ShiftModifier);
  Flush();
  EXPECT_EQ(toggles, 1);  // disabled
  // An empty list removes the bar altogether instead of leaving an empty strip. The flush lets the
  // removal finish before the window is searched.
  r.SetMenuBar({});
  Flush();
  EXPECT_EQ(Host(r)->findChild<QMenuBar*>(), nullptr);
}

// Encodes a plain picture in memory so that the test needs no image files. The result is binary
// and may hold zero bytes, which the string keeps because its length is carried along.
std::string Png(int w, int h, QColor c) {
  QImage img(w, h, QImage::Format_ARGB32);
  img.fill(c);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  img.save(&buffer, "PNG");
  return bytes.toStdString();
}

// Pictures come as raw bytes of unknown origin: PNG and SVG decode, while broken, empty or
// oversized data must leave the widget in place at its size without a picture. One pixel more than
// kMaxImageSide is already too much, even at a height of 1.
TEST(QtRenderer, ImagesDecodeWithinLimits) {
  struct Case {
    const char* name;
    std::string bytes;
    bool drawn;
  };
  const Case cases[] = {
      {"png", Png(64, 32, Qt::red), true},
      {"svg",
       R"(<?xml version="1.0"?><svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10">)"
       R"(<rect width="10" height="10" fill="#ff0000"/></svg>)",
       true},
      {"wider than the limit", Png(kMaxImageSide + 1, 1, Qt::red), false},
      {"not a picture", "GIF89a but not really", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    QtRenderer r;
    r.Render(VStack({Image(c.name, std::make_shared<const std::string>(c.bytes), 26, 26)
                         .Clip(Shape::kCapsule)
                         .Id("img")})
                 .Background(DashboardPalette::kWhite));
    // The window is exactly as large as the image, so the middle of the window is the middle of
    // the picture and its corner is the corner that the clip cuts away.
    ShowActive(r, 26, 26);
    auto* w = WidgetFor<ImageWidget>(r, "img");
    ASSERT_NE(w, nullptr) << c.name;
    EXPECT_EQ(w->Decoded(), c.drawn) << c.name;
    EXPECT_EQ(w->size(), QSize(26, 26)) << c.name;
    const QImage shot = Host(r)->grab().toImage();
    const QColor middle = shot.pixelColor(shot.width() / 2, shot.height() / 2);
    // Strong red with little green tells the picture from the white behind it, since white has
    // full red too. For data that does not decode the same test must come out false.
    EXPECT_EQ(middle.red() > 200 && middle.green() < 60, c.drawn) << c.name;
    // Clipped to a circle: the corner shows what is behind.
    EXPECT_GT(shot.pixelColor(0, 0).green(), 200) << c.name;
  }
}

// Colours inside buttons and inside a node that asks for the dark colour scheme: a wrapping
// text keeps its own colour in a button, and in a dark-scheme node the palette's dark forms
// apply (text, switch track) while the window stays light; a switch's foreground tints it.
TEST(QtRenderer, DarkColorSchemeAndTextsInButtons) {
  QtRenderer r;
  r.SetAppearance(Appearance::Light());
  // Builds the same row twice, and only the dark flag differs, so any difference in colour comes
  // from that flag. The ids are derived from the row's id so that the parts can be looked up.
  auto row = [](std::string id, bool dark) {
    Node n = Button(id,
                    {VStack({Text("Muted line that wraps").Id(id + ".text")}),
                     Toggle(id + ".switch", true, nullptr).Id(id + ".switch")},
                    nullptr)
                 .Background(DashboardPalette::kInk);
    return dark ? std::move(n).DarkColorScheme() : std::move(n);
  };
  r.Render(VStack({row("light", false), row("dark", true),
                   Toggle("teal", true, nullptr).Foreground(DashboardPalette::kTeal)}));
  ShowActive(r, 300, 120);
  auto* light_text = WidgetFor<TextLabel>(r, "light.text");
  auto* dark_text = WidgetFor<TextLabel>(r, "dark.text");
  ASSERT_TRUE(light_text && dark_text);
  // The text has to use the window's text role and not the button's, because the palette colour
  // compared below is the one stored under that role.
  EXPECT_EQ(light_text->foregroundRole(), QPalette::WindowText);
  EXPECT_EQ(light_text->palette().color(QPalette::WindowText),
            ToQColor(Resolve(DashboardPalette::kText, Appearance::Light())));
  EXPECT_EQ(dark_text->palette().color(QPalette::WindowText),
            ToQColor(Resolve(DashboardPalette::kText, Appearance::Dark())));
  // The window's appearance is light for both, so the dark result comes from the node around the
  // text.
  EXPECT_TRUE(Seen(dark_text, Context{Appearance::Light()}).dark);
  EXPECT_FALSE(Seen(light_text, Context{Appearance::Light()}).dark);
  // The tracks: the light form, the dark form, teal.
  auto centre_of = [&](const char* id) {
    auto* w = static_cast<QWidget*>(r.WidgetFor(id));
    const QImage shot = w->grab().toImage();
    return shot.pixelColor(4, shot.height() / 2);
  };
  EXPECT_EQ(centre_of("light.switch"),
            ToQColor(Resolve(DashboardPalette::kSwitchOn, Appearance::Light())));
  EXPECT_EQ(centre_of("dark.switch"),
            ToQColor(Resolve(DashboardPalette::kSwitchOn, Appearance::Dark())));
  EXPECT_EQ(centre_of("teal"), ToQColor(Resolve(DashboardPalette::kTeal, Appearance::Light())));
}

// The icon is asked for at 18 and drawn at double density, so the file is 36 pixels wide. The
// drawing uses a grid of 24 units, which makes one unit 1.5 pixels.
TEST(TrayIcon, MarkAtTheTraySize) {
  char tmpl[] = "/tmp/corvane-tray-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  for (bool connected : {true, false}) {
    const fs::path png = dir / (connected ? "icon-connected.png" : "icon-disconnected.png");
    ASSERT_FALSE(SaveTrayIconPng(png.string(), 18, connected));
    QImage img(QString::fromStdString(png.string()));
    ASSERT_EQ(img.size(), QSize(36, 36));
    img = img.convertToFormat(QImage::Format_ARGB32);
    // Turns the vertical axis over, because image rows count downwards. The dot's centre (19.6,
    // 19.6) gives column 29 and row 6, as 4.4 times 1.5 is 6.6.
    auto alpha = [&](double x, double y) {  // in grid units, y upwards
      return qAlpha(img.pixel(static_cast<int>(x * 1.5), static_cast<int>((24 - y) * 1.5)));
    };
    for (auto [x, y] : {std::pair{0, 0}, {35, 0}, {0, 35}, {35, 35}}) {
      EXPECT_EQ(qAlpha(img.pixel(x, y)), 0) << x << "," << y;
    }
    // The dot is filled when connected; when disconnected only its outline is drawn, so the centre
    // is clear.
    EXPECT_EQ(alpha(19.6, 19.6), connected ? 255 : 0) << connected;
    // The ring is drawn where it runs: left, bottom, right below its gap.
    for (double deg : {180.0, 270.0, 0.0 - 20}) {
      // The ring has its centre at (12, 12) and a radius of 9 units: at 180 degrees the point is
      // (3, 12), which is pixel (4, 18).
      const double a = deg * M_PI / 180;
      EXPECT_EQ(alpha(12 + 9 * std::cos(a), 12 + 9 * std::sin(a)), 255) << deg;
    }
    // The gap at the upper right is clear, but for the dot (its outline reaches 0.9 further):
    // the wedge between the ring's round caps, out to the ring's outer edge, antialiasing
    // allowed for.
    const double dot = connected ? 2.8 : 3.7;
    int clear = 0;
    for (int py = 0; py < 36; ++py) {
      for (int px = 0; px < 36; ++px) {
        // The reverse of the mapping above, taken at the middle of the pixel, so that angle and
        // distance are in grid units.
        const double x = (px + 0.5) / 1.5, y = 24 - (py + 0.5) / 1.5;
        const double angle = std::atan2(y - 12, x - 12) * 180 / M_PI;
        const double r = std::hypot(x - 12, y - 12);
        const double from_dot = std::hypot(x - 19.6, y - 19.6);
        // Leaves out whatever lies outside the wedge from 24 to 66 degrees, and a further 0.7
        // units around the dot for its soft edge.
        if (angle < 24 || angle > 66 || r < 4 || r > 10.7 || from_dot < dot + 0.7) continue;
        EXPECT_EQ(qAlpha(img.pixel(px, py)), 0) << px << "," << py;
        ++clear;
      }
    }
    // Makes sure the loop tested a fair number of pixels; a wedge with wrong limits would
    // otherwise pass by checking none.
    EXPECT_GT(clear, 20);
  }
  if (const char* pictures = ::getenv("CORVANE_PICTURES")) {
    for (const char* name : {"icon-connected.png", "icon-disconnected.png"}) {
      fs::copy_file(dir / name, fs::path(pictures) / name, fs::copy_options::overwrite_existing);
    }
  }
  fs::remove_all(dir);
  // A size that is not a number gives a null image instead of reaching the size arithmetic.
  EXPECT_TRUE(TrayIconRenderer::Render(std::nan(""), true).isNull());
}

// Works on the native icon object behind the tray, since the offscreen platform shows no tray to
// click in.
TEST(QtTray, IconTooltipAndActivation) {
  QtTray tray;
  int activations = 0;
  tray.SetOnActivate([&] { ++activations; });
  tray.SetIcon({.connected = true, .tint = Rgba::Hex(0xFFFFFF)});
  tray.SetToolTip("Connected to <b>acme</b>");
  auto* icon = static_cast<QSystemTrayIcon*>(tray.NativeIcon());
  EXPECT_TRUE(icon->icon().availableSizes().contains(QSize(36, 36)));
  const QImage white = icon->icon().pixmap(QSize(36, 36)).toImage();
  // The pixel that the dot's centre maps to in the 36-pixel icon, as worked out in the test above.
  EXPECT_EQ(white.pixelColor(29, 6), QColor(Qt::white));  // the dot, in the tint
  EXPECT_EQ(icon->toolTip(), QStringLiteral("Connected to <b>acme</b>"));
  // The signals are emitted by hand. Of the three reasons just the plain click counts as an
  // activation, so opening the context menu or a middle click must not call the handler.
  Q_EMIT icon->activated(QSystemTrayIcon::Trigger);
  Q_EMIT icon->activated(QSystemTrayIcon::Context);
  Q_EMIT icon->activated(QSystemTrayIcon::MiddleClick);
  EXPECT_EQ(activations, 1);
  EXPECT_EQ(tray.Geometry(), std::nullopt);  // the offscreen desktop has no tray
}

// Stands in for the stored window frames. A name without a frame gives nothing and saving replaces
// the earlier frame. The map is public so that the test can read what was saved.
class MemoryFrames : public FrameStore {
 public:
  std::optional<WindowFrame> Load(std::string_view name) override {
    auto it = frames.find(std::string(name));
    return it == frames.end() ? std::nullopt : std::optional<WindowFrame>(it->second);
  }
  void Save(std::string_view name, const WindowFrame& f) override { frames[std::string(name)] = f; }
  std::map<std::string, WindowFrame> frames;
};

// Four window services use one frame store in turn, as successive runs of the program would. Each
// step relies on the frame the one before it left behind, so the order matters.
TEST(QtWindowService, ClosingHidesAndTheFrameIsKept) {
  MemoryFrames frames;
  std::vector<std::string> hidden;
  {
    // The block ends this service before the next one starts, so the size can reach the second one
    // through the store alone.
    QtWindowService windows(&frames);
    windows.SetOnHidden([&](std::string_view n) { hidden.emplace_back(n); });
    Renderer& r = windows.Window(
        {.name = "DashboardWindow", .title = "Corvane <b>", .width = 500, .height = 400});
    r.Render(Text("content"));
    windows.Show("DashboardWindow");
    Flush();
    EXPECT_TRUE(windows.IsVisible("DashboardWindow"));
    auto* host = static_cast<QWidget*>(static_cast<QtRenderer&>(r).HostWidget());
    EXPECT_EQ(host->windowTitle(), QStringLiteral("Corvane <b>"));
    host->setGeometry(30, 40, 520, 410);
    Flush();
    // Closing must hide the window and report its name; the store must then hold the new geometry.
    host->close();
    Flush();
    EXPECT_FALSE(windows.IsVisible("DashboardWindow"));
    EXPECT_EQ(hidden, std::vector<std::string>{"DashboardWindow"});
    ASSERT_TRUE(frames.frames.count("DashboardWindow"));
    EXPECT_EQ(frames.frames["DashboardWindow"].width, 520);
  }
  QtWindowService again(&frames);
  Renderer& r =
      again.Window({.name = "DashboardWindow", .title = "Corvane", .width = 500, .height = 400});
  again.Show("DashboardWindow");
  Flush();
  auto* host = static_cast<QWidget*>(static_cast<QtRenderer&>(r).HostWidget());
  // The stored 520 by 410 wins over the 500 by 400 asked for.
  EXPECT_EQ(host->width(), 520);
  EXPECT_EQ(host->height(), 410);
  // A window that does not restore its frame (the dashboard made for onboarding) keeps its own
  // size, centred; its frame is saved all the same.
  QtWindowService third(&frames);
  Renderer& centred = third.Window({.name = "DashboardWindow",
                                    .title = "Corvane",
                                    .width = 500,
                                    .height = 400,
                                    .restores_frame = false});
  third.Show("DashboardWindow");
  Flush();
  auto* h3 = static_cast<QWidget*>(static_cast<QtRenderer&>(centred).HostWidget());
  EXPECT_EQ(h3->width(), 500);
  EXPECT_EQ(h3->height(), 400);
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  // Two pixels of tolerance cover the rounding when a window is centred.
  EXPECT_NEAR(h3->frameGeometry().center().x(), screen.center().x(), 2);
  h3->close();
  Flush();
  // Hiding the window replaced the stored 520 with its own width, although it had not read the
  // stored one.
  EXPECT_EQ(frames.frames["DashboardWindow"].width, 500);
  // While the window says not to save (onboarding shows), moving and hiding it keep the saved
  // frame; once it says yes again the next move is saved.
  bool saving = false;
  QtWindowService fourth(&frames);
  // The callback holds a reference to saving and is asked again later, so changing the variable
  // further down takes effect without making a new window.
  Renderer& held = fourth.Window({.name = "DashboardWindow",
                                  .title = "Corvane",
                                  .width = 500,
                                  .height = 400,
                                  .restores_frame = false,
                                  .saves_frame = [&saving] { return saving; }});
  fourth.Show("DashboardWindow");
  Flush();
  auto* h4 = static_cast<QWidget*>(static_cast<QtRenderer&>(held).HostWidget());
  h4->setGeometry(60, 70, 610, 450);
  Flush();
  h4->close();
  Flush();
  // The window was 610 wide when it closed, so 500 here shows that neither the move nor the hiding
  // was saved.
  EXPECT_EQ(frames.frames["DashboardWindow"].width, 500);
  saving = true;
  fourth.Show("DashboardWindow");
  h4->setGeometry(60, 70, 620, 460);
  Flush();
  h4->close();
  Flush();
  EXPECT_EQ(frames.frames["DashboardWindow"].width, 620);
}

// Follows one popup through showing, growing, reaching the height of the screen and being closed
// in two ways. The hidden callback must come once for each closing.
TEST(QtWindowService, PopupsFollowTheirAnchorAndCloseAsAPopupShould) {
  std::vector<std::string> hidden;
  // No frame store is given; the popup is placed by its anchor here and not by a saved frame.
  QtWindowService windows(nullptr);
  windows.SetOnHidden([&](std::string_view n) { hidden.emplace_back(n); });
  // The render lambda refers to this variable, so a new value followed by a render changes the
  // height of the panel's content.
  double content = 200;
  Renderer& panel =
      windows.Window({.name = "Panel", .width = 320, .height = 100, .kind = WindowKind::kPopup});
  // Content in a scroll area, as a panel has it: the popup is as tall as the content.
  auto render = [&] {
    panel.Render(
        VStack({Scroll("panel.scroll",
                       VStack({Text("panel").Frame(std::nullopt, content)}).MaxWidth(kInfinity))
                    .FitsContent()})
            .MaxWidth(kInfinity)
            .MaxHeight(kInfinity));
  };
  render();
  windows.Window({.name = "Other", .width = 300, .height = 200});
  auto* host = static_cast<QWidget*>(static_cast<QtRenderer&>(panel).HostWidget());
  EXPECT_TRUE(host->windowFlags() & Qt::Popup);
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  // A square of 20 at the top of the screen, where a tray icon might be, with its left edge on the
  // screen's centre line.
  const Rect anchor{double(screen.center().x()), double(screen.top()), 20, 20};
  windows.ShowPopup("Panel", anchor);
  Flush();
  ASSERT_TRUE(windows.IsVisible("Panel"));
  // Centred under the anchor: its middle is 10 to the right of the screen's centre, and half of
  // the width 320 is 160. The top is the anchor's 20 plus a gap of 6. The height is the content's
  // 200 and not the 100 asked for.
  EXPECT_EQ(host->geometry(), QRect(screen.center().x() + 10 - 160, screen.top() + 26, 320, 200));
  // The content grows: the popup follows it, its top where it was.
  content = 260;
  render();
  Flush();
  EXPECT_EQ(host->geometry(), QRect(screen.center().x() + 10 - 160, screen.top() + 26, 320, 260));
  // Taller than the screen: 12 shorter than it, 6 above its bottom; the content scrolls.
  content = 5000;
  render();
  Flush();
  // The popup also moves up here, from 26 to 6 below the screen's top, because at its old place
  // the full height would not fit.
  EXPECT_EQ(host->geometry(),
            QRect(screen.center().x() + 10 - 160, screen.top() + 6, 320, screen.height() - 12));
  // Escape with a modifier is the content's; Escape alone closes the popup.
  QTest::keyClick(host, Qt::Key_Escape, Qt::ShiftModifier);
  Flush();
  EXPECT_TRUE(windows.IsVisible("Panel"));
  QTest::keyClick(host, Qt::Key_Escape);
  Flush();
  EXPECT_FALSE(windows.IsVisible("Panel"));
  EXPECT_EQ(hidden, std::vector<std::string>{"Panel"});
  // Another window taking the focus closes it too.
  windows.ShowPopup("Panel", std::nullopt);
  Flush();
  EXPECT_TRUE(windows.IsVisible("Panel"));
  windows.Show("Other");
  Flush();
  EXPECT_FALSE(windows.IsVisible("Panel"));
  // Two closings, two reports: the one by Escape and the one caused by the other window.
  EXPECT_EQ(hidden.size(), 2u);
}

// A fixed size is expressed by equal minimum and maximum sizes, and the missing buttons by window
// flags. The close button must survive the change of flags, which is why it is checked too.
TEST(QtWindowService, WindowsThatCannotBeResizedOrMinimised) {
  QtWindowService windows(nullptr);
  Renderer& r = windows.Window({.name = "Settings",
                                .title = "Settings",
                                .width = 540,
                                .height = 620,
                                .resizable = false,
                                .minimizable = false});
  r.Render(Text("settings"));
  windows.Show("Settings");
  Flush();
  auto* host = static_cast<QWidget*>(static_cast<QtRenderer&>(r).HostWidget());
  EXPECT_EQ(host->minimumSize(), QSize(540, 620));
  EXPECT_EQ(host->maximumSize(), QSize(540, 620));
  EXPECT_FALSE(host->windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(host->windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_TRUE(host->windowFlags() & Qt::WindowCloseButtonHint);
}

TEST(QtClipboard, PlainTextRoundTrip) {
  QtClipboard clipboard;
  // The tags must come back as typed, so the text may not pass through a rich-text form on its
  // way.
  clipboard.SetText("100.64.0.7 <b>x</b>");
  EXPECT_EQ(clipboard.Text(), "100.64.0.7 <b>x</b>");
}

// Shows that work on the main loop wakes Qt while Exec is waiting, both from a timer of the loop
// and from another thread. Each run ends with its own exit code, which tells who ended it.
TEST(QtApp, MainLoopRunsInsideQtsEventLoop) {
  // A task sleeping on a real clock and a post from another thread both reach the loop while
  // Qt's event loop waits.
  int result = 0;
  // The coroutine's lambda captures nothing and uses the globals, so after the sleep it needs
  // nothing from the closure object.
  app::MainTask task =
      app::MainTask::Start(g_loop->executor(), []() -> boost::asio::awaitable<void> {
        co_await app::MonotonicClock().Sleep(20ms);
        g_app->Quit(7);
      }());
  // Ends a run that would otherwise hang, with a code that neither check expects. It is started
  // once and covers both runs.
  QTimer::singleShot(10000, [] { g_app->Quit(99); });
  result = g_app->Exec();
  EXPECT_EQ(result, 7);
  // The post may arrive before Exec is entered; it must then wait in the loop and still be carried
  // out. The thread is joined after Exec returns, as joining earlier would not test the waking.
  std::thread poster([] { g_loop->PostFromAnyThread([] { g_app->Quit(8); }); });
  result = g_app->Exec();
  poster.join();
  EXPECT_EQ(result, 8);
}

// Pictures of the kit against the committed references. CORVANE_UPDATE_REFERENCES=1 writes
// the references instead (look at them before committing).
TEST(Gallery, MatchesTheReferenceImages) {
  // References are read from the source tree, and the new pictures go to a temporary directory, so
  // a normal run leaves the tree unchanged.
  const fs::path refs = fs::path(corvane::testing::SourceDir()) / "tests/ui/qt/reference";
  char tmpl[] = "/tmp/corvane-gallery-XXXXXX";
  const fs::path out = ::mkdtemp(tmpl);
  app::views::Gallery gallery;
  auto pages = gallery.Pages();
  struct Pick {
    Appearance appearance;
    std::string page;
  };
  // A selection rather than each page in each appearance; the two names together form the file
  // name, such as "light-pill-buttons.png".
  const Pick picks[] = {
      {Appearance::Light(), "pill-buttons"},       {Appearance::Dark(), "search-field"},
      {Appearance::HighContrast(), "state-views"}, {Appearance::Dark(), "mark"},
      {Appearance::Light(), "row-fills"},          {Appearance::Dark(), "controls"}};
  const bool update = ::getenv("CORVANE_UPDATE_REFERENCES") != nullptr;
  for (const auto& pick : picks) {
    auto it = std::find_if(pages.begin(), pages.end(),
                           [&](const auto& p) { return p.name == pick.page; });
    // Stops here if a page was renamed, because the iterator is dereferenced below.
    ASSERT_NE(it, pages.end());
    const std::string name = pick.appearance.Name() + "-" + pick.page + ".png";
    const fs::path png = out / name;
    // The callback always answers 0.4, so anything drawn from the time comes out the same in each
    // run.
    ASSERT_FALSE(
        RenderToPng(it->root, pick.appearance, it->width, png.string(), [] { return 0.4; }));
    // In this mode nothing is compared, so a passing run says nothing about the pictures.
    if (update) {
      fs::create_directories(refs);
      fs::copy_file(png, refs / name, fs::copy_options::overwrite_existing);
      continue;
    }
    auto diff = CompareImages(png.string(), (refs / name).string(), 48);
    ASSERT_TRUE(diff) << name << ": " << diff.error().Message();
    // The size is checked first and exactly; the allowance below is for single pixels and must not
    // cover a changed layout.
    ASSERT_TRUE(diff->same_size) << name;
    // Font rasterisation may differ by a few pixels between machines; layouts may not.
    const long allowed = static_cast<long>(diff->width) * diff->height / 200;
    EXPECT_LE(diff->differing, allowed) << name << " differs in " << diff->differing << " pixels";
  }
  // Skipped while updating, where the reference needed here may just have been replaced.
  if (!update) {
    // The comparison does see a real difference: the same page in another appearance.
    auto pills = std::find_if(pages.begin(), pages.end(),
                              [](const auto& p) { return p.name == "pill-buttons"; });
    const fs::path dark = out / "dark-pills.png";
    ASSERT_FALSE(RenderToPng(pills->root, Appearance::Dark(), pills->width, dark.string()));
    auto diff = CompareImages(dark.string(), (refs / "light-pill-buttons.png").string(), 48);
    ASSERT_TRUE(diff);
    // More than half of the pixels must differ. A comparison that found no differences at all
    // would pass the loop above but fail here.
    EXPECT_GT(diff->differing, static_cast<long>(diff->width) * diff->height / 2);
  }
  fs::remove_all(out);
}

}  // namespace
}  // namespace corvane::ui::qt

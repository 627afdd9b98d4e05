// The Qt renderer on the offscreen platform, driven with the main loop as the program drives
// it: typing through re-renders, plain texts, patching in place, keyboard scrolling, the
// mark's frame timer, windows, the clipboard, and pictures against reference images.

#include "ui/qt/qt_renderer.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "app/clock.h"
#include "app/env.h"
#include "app/main_loop.h"
#include "app/task.h"
#include "app/view_host.h"
#include "app/views/gallery.h"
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

app::MainLoop* g_loop = nullptr;
QtApp* g_app = nullptr;

class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    if (::getenv("XDG_RUNTIME_DIR") == nullptr) {
      char tmpl[] = "/tmp/corvane-xdg-XXXXXX";
      runtime_ = ::mkdtemp(tmpl);
      ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    }
    g_loop = new app::MainLoop();
    g_app = new QtApp(argc_, argv_, {g_loop->ReactorFd(), [] { return g_loop->Poll(); }});
    g_app->SteadyCursor();
  }
  void TearDown() override {
    delete g_app;
    delete g_loop;
    if (!runtime_.empty()) fs::remove_all(runtime_);
  }

 private:
  int argc_ = 1;
  char name_[16] = "test_ui_qt";
  char* argv_[2] = {name_, nullptr};
  std::string runtime_;
};
[[maybe_unused]] auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

void Flush() {
  g_app->Flush();
}

QWidget* Host(QtRenderer& r) {
  return static_cast<QWidget*>(r.HostWidget());
}

template <class W = QWidget>
W* WidgetFor(QtRenderer& r, const std::string& id) {
  return dynamic_cast<W*>(static_cast<QWidget*>(r.WidgetFor(id)));
}

void ShowActive(QtRenderer& r, int w = 900, int h = 640) {
  r.Resize(w, h);
  r.Show();
  Host(r)->activateWindow();
  Flush();
}

TEST(QtRenderer, TypingKeyByKeyKeepsFocusAndTextAndMatchesHeadless) {
  const std::string word = "wiki";
  ui::Node last;
  {
    app::FakeEnv fake(g_loop->Io());
    app::views::ShellView shell(fake.env());
    QtRenderer r;
    app::ViewHost host(g_loop->executor(), r, [&] {
      last = shell.Render();
      return last;
    });
    host.RenderNow();
    ShowActive(r);
    auto* field = WidgetFor<QLineEdit>(r, "search");
    ASSERT_NE(field, nullptr);
    QTest::mouseClick(field, Qt::LeftButton);
    Flush();
    ASSERT_TRUE(field->hasFocus());
    for (char c : word) {
      const int before = r.Renders();
      QTest::keyClick(field, c);
      Flush();
      EXPECT_EQ(r.Renders(), before + 1) << c;  // one render per key
      EXPECT_EQ(WidgetFor<QLineEdit>(r, "search"), field);
      EXPECT_TRUE(field->hasFocus()) << c;
    }
    EXPECT_EQ(field->text().toStdString(), word);
    EXPECT_EQ(field->cursorPosition(), 4);
    EXPECT_EQ(shell.search.Peek(), word);
    EXPECT_NE(WidgetFor(r, "row.0"), nullptr);
    EXPECT_EQ(WidgetFor(r, "row.1"), nullptr);  // the list shows the one match
  }
  app::FakeEnv fake(g_loop->Io());
  app::views::ShellView shell(fake.env());
  HeadlessRenderer headless;
  app::ViewHost host(g_loop->executor(), headless, [&] { return shell.Render(); });
  host.RenderNow();
  for (char c : word) {
    std::string out;
    ASSERT_FALSE(headless.Execute(std::string("type search ") + c, &out));
    g_loop->Poll();
  }
  EXPECT_EQ(headless.Dump(), DumpJson(last));
}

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
  const QString tip = WidgetFor(r, "b")->toolTip();
  EXPECT_TRUE(tip.contains(QStringLiteral("&lt;b&gt;x&lt;/b&gt; &amp; &lt;i&gt;y&lt;/i&gt;")))
      << tip.toStdString();
  EXPECT_EQ(WidgetFor<QLineEdit>(r, "f")->text(), QStringLiteral("<b>x</b>"));
  EXPECT_EQ(PlainActionText("Tom & Jerry"), QStringLiteral("Tom && Jerry"));
}

TEST(QtRenderer, PatchesInPlaceByKindAndId) {
  QtRenderer r;
  auto rows = [](std::vector<std::pair<std::string, std::string>> items) {
    std::vector<Node> kids;
    for (auto& [id, text] : items) kids.push_back(Button(id, {Text(text)}, [] {}));
    return VStack(std::move(kids));
  };
  r.Render(rows({{"a", "A"}, {"b", "B"}, {"c", "C"}}));
  ShowActive(r, 300, 300);
  QPointer<QWidget> a = WidgetFor(r, "a"), b = WidgetFor(r, "b"), c = WidgetFor(r, "c");
  r.Render(rows({{"c", "C2"}, {"a", "A"}, {"b", "B"}}));
  Flush();
  EXPECT_EQ(WidgetFor(r, "a"), a.data());
  EXPECT_EQ(WidgetFor(r, "c"), c.data());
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
  r.Render(TallPage(50, "changed "));
  Flush();
  EXPECT_EQ(scroll->verticalScrollBar()->value(), 200);
}

TEST(QtRenderer, KeyboardScrollingFollowsTheKeyTable) {
  QtRenderer r;
  r.Render(TallPage(50, "row "));  // 1500 high
  ShowActive(r, 300, 300);
  auto* scroll = WidgetFor<ScrollWidget>(r, "page");
  ASSERT_NE(scroll, nullptr);
  scroll->setFocus();
  Flush();
  auto* bar = scroll->verticalScrollBar();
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

TEST(QtRenderer, MarkRunsAFrameTimerOnlyWhileItTurns) {
  QtRenderer r;
  r.Render(VStack({Mark(MarkPhase::kOff)}));
  ShowActive(r, 200, 200);
  EXPECT_EQ(r.AnimationTimersRunning(), 0);
  r.Render(VStack({Mark(MarkPhase::kConnecting)}));
  Flush();
  EXPECT_EQ(r.AnimationTimersRunning(), 1);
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

TEST(QtRenderer, EverySymbolDrawsAndUnknownOnesDrawNothing) {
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
  EXPECT_LT(qAlpha(fill.pixel(24, 24)), 64);
  EXPECT_GT(qAlpha(fill.pixel(24, 6)), 200);
}

class MemoryFrames : public FrameStore {
 public:
  std::optional<WindowFrame> Load(std::string_view name) override {
    auto it = frames.find(std::string(name));
    return it == frames.end() ? std::nullopt : std::optional<WindowFrame>(it->second);
  }
  void Save(std::string_view name, const WindowFrame& f) override { frames[std::string(name)] = f; }
  std::map<std::string, WindowFrame> frames;
};

TEST(QtWindowService, ClosingHidesAndTheFrameIsKept) {
  MemoryFrames frames;
  std::vector<std::string> hidden;
  {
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
  EXPECT_EQ(host->width(), 520);
  EXPECT_EQ(host->height(), 410);
}

TEST(QtClipboard, PlainTextRoundTrip) {
  QtClipboard clipboard;
  clipboard.SetText("100.64.0.7 <b>x</b>");
  EXPECT_EQ(clipboard.Text(), "100.64.0.7 <b>x</b>");
}

TEST(QtApp, MainLoopRunsInsideQtsEventLoop) {
  // A task sleeping on a real clock and a post from another thread both reach the loop while
  // Qt's event loop waits.
  int result = 0;
  app::MainTask task =
      app::MainTask::Start(g_loop->executor(), []() -> boost::asio::awaitable<void> {
        co_await app::MonotonicClock().Sleep(20ms);
        g_app->Quit(7);
      }());
  QTimer::singleShot(10000, [] { g_app->Quit(99); });
  result = g_app->Exec();
  EXPECT_EQ(result, 7);
  std::thread poster([] { g_loop->PostFromAnyThread([] { g_app->Quit(8); }); });
  result = g_app->Exec();
  poster.join();
  EXPECT_EQ(result, 8);
}

// Pictures of the kit against the committed references. CORVANE_UPDATE_REFERENCES=1 writes
// the references instead (look at them before committing).
TEST(Gallery, MatchesTheReferenceImages) {
  const fs::path refs = fs::path(corvane::testing::SourceDir()) / "tests/ui/qt/reference";
  char tmpl[] = "/tmp/corvane-gallery-XXXXXX";
  const fs::path out = ::mkdtemp(tmpl);
  app::views::Gallery gallery;
  auto pages = gallery.Pages();
  struct Pick {
    Appearance appearance;
    std::string page;
  };
  const Pick picks[] = {{Appearance::Light(), "pill-buttons"},
                        {Appearance::Dark(), "search-field"},
                        {Appearance::HighContrast(), "state-views"},
                        {Appearance::Dark(), "mark"},
                        {Appearance::Light(), "row-fills"}};
  const bool update = ::getenv("CORVANE_UPDATE_REFERENCES") != nullptr;
  for (const auto& pick : picks) {
    auto it = std::find_if(pages.begin(), pages.end(),
                           [&](const auto& p) { return p.name == pick.page; });
    ASSERT_NE(it, pages.end());
    const std::string name = pick.appearance.Name() + "-" + pick.page + ".png";
    const fs::path png = out / name;
    ASSERT_FALSE(
        RenderToPng(it->root, pick.appearance, it->width, png.string(), [] { return 0.4; }));
    if (update) {
      fs::create_directories(refs);
      fs::copy_file(png, refs / name, fs::copy_options::overwrite_existing);
      continue;
    }
    auto diff = CompareImages(png.string(), (refs / name).string(), 48);
    ASSERT_TRUE(diff) << name << ": " << diff.error().Message();
    ASSERT_TRUE(diff->same_size) << name;
    // Font rasterisation may differ by a few pixels between machines; layouts may not.
    const long allowed = static_cast<long>(diff->width) * diff->height / 200;
    EXPECT_LE(diff->differing, allowed) << name << " differs in " << diff->differing << " pixels";
  }
  if (!update) {
    // The comparison does see a real difference: the same page in another appearance.
    auto pills = std::find_if(pages.begin(), pages.end(),
                              [](const auto& p) { return p.name == "pill-buttons"; });
    const fs::path dark = out / "dark-pills.png";
    ASSERT_FALSE(RenderToPng(pills->root, Appearance::Dark(), pills->width, dark.string()));
    auto diff = CompareImages(dark.string(), (refs / "light-pill-buttons.png").string(), 48);
    ASSERT_TRUE(diff);
    EXPECT_GT(diff->differing, static_cast<long>(diff->width) * diff->height / 2);
  }
  fs::remove_all(out);
}

}  // namespace
}  // namespace corvane::ui::qt

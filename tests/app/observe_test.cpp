// Observation rules: reads register, equal writes announce nothing, reactions run on every
// write, in-place changes always announce, and a view host renders once per batch of changes.

#include "app/observe.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/clock.h"
#include "app/view_host.h"
#include "ui/headless.h"

namespace corvane::app {
namespace {

TEST(Tracked, ChangeNoticeOnlyForWhatWasReadAndOnlyForRealChanges) {
  Tracked<int> a(1);
  Tracked<std::string> b("x");
  int changes = 0;
  // Track runs the first function at once and returns its result, here 1 + 1; the second runs when
  // a value read by the first changes.
  int sum = Track([&] { return a.Get() + 1; }, [&] { ++changes; });
  EXPECT_EQ(sum, 2);
  b.Set("y");  // not read
  EXPECT_EQ(changes, 0);
  a.Set(1);  // equal
  EXPECT_EQ(changes, 0);
  a.Set(2);
  EXPECT_EQ(changes, 1);
  a.Set(3);  // the scope heard once; it registers again only by reading again
  EXPECT_EQ(changes, 1);
}

TEST(Tracked, ReactionRunsOnEveryWriteAfterTheStore) {
  Tracked<int> p(5);
  std::vector<std::pair<int, int>> seen;  // (old, stored)
  // The reaction gets the old value while Peek already shows the new one, so the equal write gives
  // {5, 5} and the next {5, 6}.
  p.SetReaction([&](const int& old) { seen.emplace_back(old, p.Peek()); });
  p.Set(5);
  p.Set(6);
  EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{5, 5}, {5, 6}}));
}

TEST(Tracked, NeverEqualAndModifyAlwaysAnnounce) {
  Tracked<std::vector<int>, NeverEqual> traffic;
  Tracked<std::vector<int>> profiles({1, 2});
  int changes = 0;
  Track([&] { return traffic.Get().size() + profiles.Get().size(); }, [&] { ++changes; });
  // Replaces an empty vector with an empty one: an ordinary Tracked would stay silent, but
  // NeverEqual treats each write as a change.
  traffic.Set({});
  EXPECT_EQ(changes, 1);
  // The first scope was used up by the traffic write, so profiles needs a fresh one. A total of 2
  // also shows that the old scope does not fire again.
  Track([&] { return profiles.Get().size(); }, [&] { ++changes; });
  profiles.Modify([](std::vector<int>& v) { v.clear(); });
  EXPECT_EQ(changes, 2);
}

TEST(Tracked, PersistentObserversHearBeforeAndAfter) {
  Tracked<int> p(0);
  std::vector<std::string> log;
  // Unlike a Track scope, this stays registered until sub is reset. Peek gives the old value in
  // kWillChange and the new one in kDidChange, and the equal second write logs nothing.
  auto sub = p.Observe([&](ChangePhase phase) {
    log.push_back(phase == ChangePhase::kWillChange ? "will:" + std::to_string(p.Peek())
                                                    : "did:" + std::to_string(p.Peek()));
  });
  p.Set(1);
  p.Set(1);
  p.Set(3);  // a second change is heard too
  sub.Reset();
  p.Set(2);
  EXPECT_EQ(log, (std::vector<std::string>{"will:0", "did:1", "will:1", "did:3"}));
}

TEST(Tracked, DerivedReadsRegisterEverythingTheyConsult) {
  Tracked<bool> terminal(false), switching(false), connecting(true);
  // Returns early, so only the values reached are registered; with the first two false, all three
  // are read.
  auto phase = [&] {
    if (terminal.Get()) return 0;
    if (switching.Get()) return 1;
    return connecting.Get() ? 1 : 2;
  };
  int changes = 0;
  Track(phase, [&] { ++changes; });
  connecting.Set(false);
  EXPECT_EQ(changes, 1);
  // Nested scopes: the inner read counts for the outer scope too.
  int outer = 0, inner = 0;
  Track([&] { return Track(phase, [&] { ++inner; }); }, [&] { ++outer; });
  switching.Set(true);
  EXPECT_EQ(inner, 1);
  EXPECT_EQ(outer, 1);
}

TEST(Tracked, CancelledObservationsDoNotPileUp) {
  // Never written, so no change notice would ever clear the registrations made on it; only Cancel
  // can.
  Tracked<int> never_changes(0), p(0);
  int fired = 0;
  for (int i = 0; i < 100; ++i) {
    Observation obs;
    Track([&] { return never_changes.Get() + p.Get(); }, [&] { ++fired; }, obs);
    obs.Cancel();
  }
  p.Set(1);
  EXPECT_EQ(fired, 0);
}

TEST(ViewHost, OneRenderPerTurnHoweverManyChanges) {
  boost::asio::io_context io;
  ui::HeadlessRenderer renderer;
  Tracked<int> count(0);
  Tracked<std::string> unread("x");
  // The render function reads count but not unread, so writes to unread must not cause a render.
  ViewHost host(io.get_executor(), renderer, [&] { return ui::Text(std::to_string(count.Get())); });
  host.RenderNow();
  EXPECT_EQ(renderer.tree().text, "0");
  count.Set(1);
  count.Set(2);
  count.Set(3);
  unread.Set("y");
  // The three writes only scheduled work; nothing renders until the io_context runs, and then one
  // render shows the last value.
  EXPECT_EQ(renderer.Renders(), 1);
  RunUntilIdle(io);
  EXPECT_EQ(renderer.Renders(), 2);
  EXPECT_EQ(renderer.tree().text, "3");
  count.Set(3);  // equal
  unread.Set("z");
  RunUntilIdle(io);
  EXPECT_EQ(renderer.Renders(), 2);
}

TEST(ViewHost, DestroyedHostIgnoresLateChanges) {
  boost::asio::io_context io;
  ui::HeadlessRenderer renderer;
  Tracked<int> count(0);
  {
    // The inner scope destroys the host while its scheduled render still waits in io. That queued
    // work must then do nothing, leaving only the render from RenderNow.
    ViewHost host(io.get_executor(), renderer,
                  [&] { return ui::Text(std::to_string(count.Get())); });
    host.RenderNow();
    count.Set(1);  // schedules
  }
  count.Set(2);
  RunUntilIdle(io);
  EXPECT_EQ(renderer.Renders(), 1);
}

TEST(Binding, OfTrackedWritesThroughAndRegistersReads) {
  Tracked<std::optional<std::string>> marker;
  auto binding = Binding<std::optional<std::string>>::Of(marker);
  int changes = 0;
  // Reading through the binding must register with marker itself, or the write below would go
  // unnoticed.
  Track([&] { return binding.Get(); }, [&] { ++changes; });
  binding.Set("a");
  EXPECT_EQ(marker.Peek(), "a");
  EXPECT_EQ(changes, 1);
}

}  // namespace
}  // namespace corvane::app

/*
 * Checks how observed names and addresses become domain routes: which names a pattern covers,
 * which addresses may be learned, and when entries are evicted, expired or excluded. Most
 * Collector tests build a Fixture, which ties a Collector to a hand-moved clock and a counter of
 * change callbacks. They set the patterns before calling Observe, because a name that no pattern
 * matches is ignored, and read the outcome from the routes, the size, the snapshot sequence or the
 * counter. Two tests also swap the process-wide log handler for Lines and must put the old one
 * back.
 */
#include "appc/collector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

namespace corvane::appc {
namespace {

using namespace std::chrono_literals;

base::Addr A(const char* s) {
  return base::MustParseAddr(s);
}

// Log lines of one test.
class Lines : public base::LogHandler {
 public:
  // Saves the old handler before installing the new one; in the other order Restore would only
  // reinstall this object.
  static std::shared_ptr<Lines> Install() {
    auto h = std::make_shared<Lines>();
    h->previous_ = base::log::DefaultHandler();
    base::log::SetDefault(h);
    return h;
  }
  ~Lines() override = default;
  void Restore() { base::log::SetDefault(previous_); }
  bool Enabled(base::LogLevel) const override { return true; }
  void Handle(const base::LogRecord& r) override {
    std::lock_guard lk(mu_);
    lines_.push_back(base::TextHandler::Format(r));
  }
  int Count(std::string_view what) const {
    std::lock_guard lk(mu_);
    int n = 0;
    // Each comparison adds 0 or 1, so a line that holds the text twice still counts once.
    for (const auto& l : lines_) n += l.find(what) != std::string::npos;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::shared_ptr<base::LogHandler> previous_;
};

struct FakeClock {
  // Starts ten minutes into a clock hour, so small steps stay clear of the hour boundary that
  // advances the snapshot sequence.
  base::SystemTime t = base::SystemTime(std::chrono::hours(480000)) + 10min;
  WallClock Func() {
    // Reads t at each call through a pointer to this object, which therefore has to stay in place
    // and outlive the function's users.
    return [this] { return t; };
  }
};

// Members are destroyed in reverse order, so c goes before the clock and the counter that its
// callbacks point to. Moving a Fixture would leave those callbacks on the old object.
struct Fixture {
  FakeClock clock;
  int changes = 0;
  std::unique_ptr<Collector> c;
  explicit Fixture(int limit = 16, base::Duration ttl = 24h) {
    c = std::make_unique<Collector>(
        limit, ttl, [this] { ++changes; }, Collector::CapWarnFunc{}, clock.Func());
  }
};

TEST(Matcher, KeysAndZones) {
  struct Case {
    std::vector<std::string> patterns;
    std::string name;
    std::vector<std::string> keys;
    bool in_zone;
  };
  // Names and patterns are compared without regard to case, outer spaces or one trailing dot, and
  // patterns that become equal give one key. A wildcard covers deeper names such as
  // a.b.example.com but not example.com itself, which is still in the zone. Suffixes count by
  // whole labels, so badexample.com stays out. With two trailing dots, one remains and the pattern
  // no longer matches.
  const Case cases[] = {
      {{"*.example.com", "app.example.com"},
       "App.Example.COM.",
       {"*.example.com", "app.example.com"},
       true},
      {{"*.example.com"}, "example.com", {}, true},
      {{"*.example.com"}, "a.b.example.com", {"*.example.com"}, true},
      {{"*.example.com"}, "badexample.com", {}, false},
      {{"app.example.com"}, "x.app.example.com", {}, true},
      {{" *.Example.com ", "*.example.com.", "*.EXAMPLE.COM"},
       "a.example.com",
       {"*.example.com"},
       true},
      {{"*."}, "a.", {}, false},
      {{"*"}, "*", {"*"}, true},
      {{"*.example.com"}, "", {}, false},
      {{"a.example.com.."}, "a.example.com.", {}, false},
  };
  for (const Case& tc : cases) {
    Matcher m(tc.patterns);
    EXPECT_EQ(m.MatchKeys(tc.name), tc.keys) << tc.name;
    EXPECT_EQ(m.InZone(tc.name), tc.in_zone) << tc.name;
  }
}

TEST(Learnable, Table) {
  for (const char* s :
       {"127.0.0.1", "169.254.1.1", "224.0.0.251", "239.1.1.1", "0.0.0.0", "0.1.2.3",
        "255.255.255.255", "100.64.0.5", "100.127.53.53", "2001:db8::1", "::ffff:203.0.113.7"})
    EXPECT_FALSE(Learnable(A(s))) << s;
  for (const char* s : {"100.128.0.1", "203.0.113.7", "10.1.2.3", "100.63.255.255"})
    EXPECT_TRUE(Learnable(A(s))) << s;
}

TEST(Collector, PublicPatternsSkipPrivateAddresses) {
  Fixture f;
  f.c->SetDomains({"*.pub.test", "*.corp.test"});
  f.c->SetPublicDomains({"*.pub.test"});
  f.c->Observe("a.pub.test", {A("10.1.2.3"), A("203.0.113.7")});
  f.c->Observe("a.corp.test", {A("10.1.2.3"), A("203.0.113.7"), A("127.0.0.1")});
  const auto routes = f.c->DomainRoutes();
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].domain, "*.corp.test");
  EXPECT_EQ(routes[0].prefixes, (std::vector<std::string>{"10.1.2.3/32", "203.0.113.7/32"}));
  EXPECT_EQ(routes[1].domain, "*.pub.test");
  EXPECT_EQ(routes[1].prefixes, (std::vector<std::string>{"203.0.113.7/32"}));
  EXPECT_TRUE(f.c->Translatable("x.corp.test"));
  EXPECT_FALSE(f.c->Translatable("x.pub.test"));
  EXPECT_TRUE(f.c->PublicDomain("*.pub.test"));
  // The lookup takes a pattern already in lower case and does not fold it.
  EXPECT_FALSE(f.c->PublicDomain("*.PUB.test"));
}

TEST(Collector, UnmanagedNamesAreIgnored) {
  Fixture f;
  f.c->SetDomains({"*.corp.test"});
  f.c->Observe("corp.test", {A("203.0.113.7")});
  f.c->Observe("other.test", {A("203.0.113.7")});
  EXPECT_EQ(f.c->size(), 0u);
  EXPECT_EQ(f.changes, 0);
}

// With room for two, refreshing .1 makes .2 the oldest, so .3 pushes out .2. Later evictions at
// 599 and 600 seconds after the first warning show that only the second of them logs again.
TEST(Collector, CapacityEvictsLeastRecentAndWarnsOncePer600s) {
  auto lines = Lines::Install();
  Fixture f(2);
  f.c->SetDomains({"*.corp.test"});
  f.c->Observe("a.corp.test", {A("192.0.2.1")});
  f.clock.t += 1s;
  f.c->Observe("b.corp.test", {A("192.0.2.2")});
  f.clock.t += 1s;
  f.c->Observe("a.corp.test", {A("192.0.2.1")});  // refresh: .2 is now the oldest
  f.clock.t += 1s;
  f.c->Observe("c.corp.test", {A("192.0.2.3")});
  EXPECT_EQ(f.c->Evictions(), 1u);
  auto routes = f.c->DomainRoutes();
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0].prefixes, (std::vector<std::string>{"192.0.2.1/32", "192.0.2.3/32"}));
  // The space after evictions=1 keeps a count such as 10 from matching.
  EXPECT_EQ(lines->Count("msg=appc.domain_route.dropped reason=capacity_reached action=evict_lru "
                         "limit=2 evictions=1"),
            1);
  f.clock.t += 599s;
  f.c->Observe("d.corp.test", {A("192.0.2.4")});
  EXPECT_EQ(lines->Count("appc.domain_route.dropped"), 1);
  f.clock.t += 1s;
  f.c->Observe("e.corp.test", {A("192.0.2.5")});
  EXPECT_EQ(lines->Count("appc.domain_route.dropped"), 2);
  lines->Restore();
}

// Going from minute 50 to 55 only renames the entry, so neither the sequence nor the callback
// count moves. At minute 61 the hour has changed: the sequence advances so that the newer time can
// be saved, but the routes are the same and no callback fires.
TEST(Collector, RefreshWithinHourKeepsSequenceNewHourAdvancesIt) {
  Fixture f;
  f.clock.t = base::SystemTime(std::chrono::hours(480000)) + 50min;
  f.c->SetDomains({"*.corp.test"});
  f.c->Observe("a.corp.test", {A("192.0.2.1")});
  const auto seq = f.c->SnapshotSeq();
  EXPECT_EQ(f.changes, 1);
  f.clock.t += 5min;
  f.c->Observe("B.corp.test", {A("192.0.2.1")});
  EXPECT_EQ(f.c->SnapshotSeq(), seq);
  EXPECT_EQ(f.changes, 1);
  EXPECT_EQ(f.c->LearnedName(A("192.0.2.1"))->name, "b.corp.test");
  f.clock.t += 6min;  // next clock hour
  f.c->Observe("a.corp.test", {A("192.0.2.1")});
  EXPECT_EQ(f.c->SnapshotSeq(), seq + 1);
  EXPECT_EQ(f.changes, 1);
}

// At an age of exactly 24h the .1 entry is still held. One second later it is pruned, and that
// removal alone fires the callback.
TEST(Collector, ExpiredEntriesPrunedOnObserve) {
  Fixture f;
  f.c->SetDomains({"*.corp.test"});
  f.c->Observe("a.corp.test", {A("192.0.2.1")});
  f.clock.t += 24h;
  f.c->Observe("b.corp.test", {A("192.0.2.2")});
  f.clock.t += 1s;
  const int before = f.changes;
  f.c->Observe("b.corp.test", {A("192.0.2.2")});  // nothing new, but .1 expires
  EXPECT_EQ(f.changes, before + 1);
  EXPECT_EQ(f.c->size(), 1u);
}

TEST(Collector, ExclusionSpecificity) {
  struct Case {
    std::string pattern, excluded, name;
    bool matches;
  };
  // An exclusion beats a wildcard of the same or a broader suffix, with or without its own "*.".
  // An exact pattern survives a broader exclusion, as app.example.com does against example.com.
  const Case cases[] = {
      {"*.example.com", "example.com", "a.example.com", false},
      {"*.example.com", "b.example.com", "a.example.com", true},
      {"*.example.com", "b.example.com", "x.b.example.com", false},
      {"*.example.com", "internal.example.com", "a.internal.example.com", false},
      {"app.example.com", "example.com", "app.example.com", true},
      {"*.example.com", "*.b.example.com", "x.b.example.com", false},
  };
  for (const Case& tc : cases) {
    Fixture f;
    f.c->SetDomains({tc.pattern});
    f.c->SetExcludedDomains({tc.excluded});
    EXPECT_EQ(f.c->Matches(tc.name), tc.matches)
        << tc.pattern << " " << tc.excluded << " " << tc.name;
  }
}

TEST(Collector, NewExclusionDropsEntriesSameSetIsNoOp) {
  Fixture f;
  f.c->SetDomains({"*.example.com"});
  f.c->Observe("a.b.example.com", {A("192.0.2.1")});
  f.c->Observe("c.example.com", {A("192.0.2.2")});
  f.c->SetExcludedDomains({"b.example.com", "x.example.com"});
  EXPECT_EQ(f.c->size(), 1u);
  const auto seq = f.c->SnapshotSeq();
  const int changes = f.changes;
  // Other order, case and wildcard spelling reduce to the same set, so nothing is marked as
  // changed.
  f.c->SetExcludedDomains({"*.x.example.com", "B.example.com."});
  EXPECT_EQ(f.c->SnapshotSeq(), seq);
  EXPECT_EQ(f.changes, changes);
}

TEST(Collector, DomainRoutesSortedAndLearnedDomains) {
  Fixture f;
  f.c->SetDomains({"*.example.com", "api.example.org", "app.example.com"});
  f.c->Observe("x.example.com", {A("203.0.113.7"), A("198.51.100.20")});
  f.c->Observe("api.example.org", {A("192.0.2.5")});
  f.c->Observe("app.example.com", {A("203.0.113.7")});
  const auto routes = f.c->DomainRoutes();
  ASSERT_EQ(routes.size(), 3u);
  EXPECT_EQ(routes[0].domain, "*.example.com");
  EXPECT_EQ(routes[0].prefixes, (std::vector<std::string>{"198.51.100.20/32", "203.0.113.7/32"}));
  EXPECT_EQ(routes[1].domain, "api.example.org");
  EXPECT_EQ(routes[1].prefixes, (std::vector<std::string>{"192.0.2.5/32"}));
  EXPECT_EQ(routes[2].domain, "app.example.com");
  EXPECT_EQ(f.c->LearnedDomains("APP.example.com", A("203.0.113.7")),
            (std::vector<std::string>{"*.example.com", "app.example.com"}));
  EXPECT_EQ(f.c->LearnedDomains("app.example.com", A("198.51.100.20")),
            (std::vector<std::string>{"*.example.com"}));
  auto learned = f.c->LearnedName(A("203.0.113.7"));
  ASSERT_TRUE(learned);
  EXPECT_EQ(learned->name, "app.example.com");
  EXPECT_FALSE(f.c->LearnedName(A("192.0.2.99")));
}

// A limit of 0 is raised to 1 without a log line, so the second of two addresses displaces the
// first. A limit above 4096 is cut down with a warning.
TEST(Collector, LimitClamp) {
  auto lines = Lines::Install();
  Collector zero(0, 24h, {});
  EXPECT_EQ(lines->Count("appc.collector_limit.invalid"), 0);
  Collector big(5000, 24h, {});
  EXPECT_EQ(lines->Count("msg=appc.collector_limit.invalid limit=5000 max=4096 action=clamp"), 1);
  lines->Restore();
  zero.SetDomains({"*.t.test"});
  zero.Observe("a.t.test", {A("192.0.2.1"), A("192.0.2.2")});
  EXPECT_EQ(zero.size(), 1u);
}

TEST(Collector, ResetForgetsAll) {
  Fixture f;
  f.c->SetDomains({"*.corp.test"});
  f.c->Observe("a.corp.test", {A("192.0.2.1")});
  f.c->Reset();
  EXPECT_EQ(f.c->size(), 0u);
  EXPECT_FALSE(f.c->Matches("a.corp.test"));
  // One change for the learned address and one for Reset, which clears the patterns too.
  EXPECT_EQ(f.changes, 2);
}

}  // namespace
}  // namespace corvane::appc

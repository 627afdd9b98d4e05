/*
 * Exercises a translator that swaps real addresses for virtual ones from a pool and maps them
 * back. Time comes from a clock the tests move by hand, so idle release, quarantine and record
 * lifetimes are checked to the second. A pool has to be set before addresses are swapped; after
 * that, single lookups and whole route lists draw on the same mappings.
 */
#include "appc/translator.h"

#include <gtest/gtest.h>

#include <algorithm>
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
base::Prefix P(const char* s) {
  return base::MustParsePrefix(s);
}

// Counts records whose message equals what_ exactly, at whatever level. The constructor saves the
// current default handler, so it has to run before this object is installed as the default.
class WarnCount : public base::LogHandler {
 public:
  explicit WarnCount(std::string what) : what_(std::move(what)) {
    previous = base::log::DefaultHandler();
  }
  ~WarnCount() override = default;
  bool Enabled(base::LogLevel) const override { return true; }
  void Handle(const base::LogRecord& r) override {
    std::lock_guard lk(mu_);
    if (r.message == what_) ++count_;
  }
  int count() const {
    std::lock_guard lk(mu_);
    return count_;
  }
  std::shared_ptr<base::LogHandler> previous;

 private:
  mutable std::mutex mu_;
  std::string what_;
  int count_ = 0;
};

// Installs the counter for one scope, then restores the old handler. Declared before the Fixture,
// it outlives the translator under test.
struct Scoped {
  std::shared_ptr<WarnCount> h;
  explicit Scoped(std::string what) : h(std::make_shared<WarnCount>(std::move(what))) {
    base::log::SetDefault(h);
  }
  ~Scoped() { base::log::SetDefault(h->previous); }
};

// Both lambdas hold this, so a Fixture must not be copied or moved. Declaring now and changes
// before t keeps them alive for as long as t.
struct Fixture {
  base::SystemTime now = base::SystemTime(std::chrono::hours(480000));
  int changes = 0;
  Translator t{[this] { return now; }, [this] { ++changes; }};
};

TEST(Translator, PoolRules) {
  struct Case {
    const char* pool;
    bool active;
  };
  const Case cases[] = {
      {"100.96.0.0/11", false},  {"100.112.0.0/16", false},  {"100.96.0.0/31", false},
      {"2001:db8::/64", false},  {"100.96.0.0/12", true},    {"100.111.255.252/30", true},
      {"100.128.0.0/16", false}, {"100.95.255.0/24", false},
  };
  for (const Case& tc : cases) {
    Scoped log("appc.translation_pool.invalid");
    Fixture f;
    f.t.SetPool(P(tc.pool));
    EXPECT_EQ(f.t.Active(), tc.active) << tc.pool;
    EXPECT_EQ(log.h->count(), tc.active ? 0 : 1) << tc.pool;
  }
}

TEST(Translator, SmallPoolExhaustsWithOneWarning) {
  Scoped log("appc.translation_pool.unavailable");
  Fixture f;
  f.t.SetPool(P("100.96.0.0/30"));
  // Only .0 is withheld, so a /30 yields three addresses. Its top address .3 is usable because the
  // last octet counts, not the position in the block.
  EXPECT_EQ(*f.t.Virtual(A("203.0.113.1")), A("100.96.0.1"));
  EXPECT_EQ(*f.t.Virtual(A("203.0.113.2")), A("100.96.0.2"));
  EXPECT_EQ(*f.t.Virtual(A("203.0.113.3")), A("100.96.0.3"));
  EXPECT_EQ(*f.t.Virtual(A("203.0.113.1")), A("100.96.0.1"));
  auto v = f.t.Virtual(A("203.0.113.4"));
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().Is(ErrPoolExhausted));
  EXPECT_EQ(v.error().Message(), "appc: translation pool exhausted");
  EXPECT_FALSE(f.t.Virtual(A("203.0.113.5")));
  EXPECT_EQ(log.h->count(), 1);
  EXPECT_EQ(*f.t.Real(A("100.96.0.2")), A("203.0.113.2"));
}

TEST(Translator, SkipsZeroAndBroadcastOctets) {
  Fixture f;
  f.t.SetPool(P("100.96.0.0/23"));
  std::vector<base::Addr> got;
  // A /23 has 512 addresses; without two .0 and two .255 there are 508, so this loop takes them
  // all.
  for (std::uint32_t i = 0; i < 508; ++i)
    got.push_back(*f.t.Virtual(base::Addr::From4(0xCB007100u + i)));
  for (const char* never : {"100.96.0.0", "100.96.0.255", "100.96.1.0", "100.96.1.255"})
    EXPECT_EQ(std::count(got.begin(), got.end(), A(never)), 0) << never;
  EXPECT_FALSE(f.t.Virtual(A("198.51.100.1")));
}

TEST(Translator, UntranslatedAddresses) {
  Fixture f;
  f.t.SetPool(P("100.96.0.0/24"));
  for (const char* s : {"100.64.1.1", "127.0.0.1", "2001:db8::1"})
    EXPECT_EQ(*f.t.Virtual(A(s)), A(s));
  EXPECT_EQ(f.t.InUse(), 0u);
  EXPECT_EQ(*f.t.Virtual(A("10.1.2.3")), A("100.96.0.1"));
}

TEST(Translator, IdleReleaseQuarantineAndReturn) {
  Fixture f;
  f.t.SetPool(P("100.96.0.0/24"));
  const base::Addr real = A("203.0.113.7");
  const base::Addr v = *f.t.Virtual(real);
  auto pass = [](std::string_view) { return true; };
  // The idle limit is 600 s: the mapping survives at 599 and goes one second later. The Real()
  // call in between does not extend it.
  f.now += 599s;
  f.t.TranslateRoutes({}, pass);
  EXPECT_TRUE(f.t.Real(v));
  f.now += 1s;
  f.t.TranslateRoutes({}, pass);
  EXPECT_FALSE(f.t.Real(v));
  EXPECT_EQ(*f.t.RealForRecord(v), real);
  // Another address does not get v while it sits in quarantine, even after the cursor wraps.
  for (int i = 1; i <= 260; ++i) {
    // With v held back, 253 of the 254 usable addresses are free, so the last of these 260
    // requests fail; hence the check before use.
    auto other = f.t.Virtual(base::Addr::From4(0xC6336400u + static_cast<std::uint32_t>(i)));
    if (other) {
      EXPECT_NE(*other, v);
    }
  }
  f.now += 23h;
  EXPECT_EQ(*f.t.Virtual(real), v);  // its own address comes back at once
  f.now += 2h;
  EXPECT_EQ(*f.t.RealForRecord(v), real);
}

TEST(Translator, RecordLookupEndsAfterADay) {
  Fixture f;
  f.t.SetPool(P("100.96.0.0/24"));
  const base::Addr v = *f.t.Virtual(A("203.0.113.7"));
  // An empty prefix withdraws the pool. Real() forgets v at once, while RealForRecord() still
  // answers until 86400 s have passed.
  f.t.SetPool(base::Prefix());
  EXPECT_FALSE(f.t.Real(v));
  f.now += 86399s;
  EXPECT_TRUE(f.t.RealForRecord(v));
  f.now += 1s;
  EXPECT_FALSE(f.t.RealForRecord(v));
}

TEST(Translator, WithdrawRestoreAndSwitchPool) {
  Fixture f;
  f.t.SetPool(P("100.96.0.0/24"));
  const base::Addr v1 = *f.t.Virtual(A("203.0.113.7"));
  const base::Addr v2 = *f.t.Virtual(A("203.0.113.8"));
  f.t.SetPool(base::Prefix());
  EXPECT_FALSE(f.t.Active());
  EXPECT_EQ(*f.t.Virtual(A("203.0.113.8")), A("203.0.113.8"));
  f.t.SetPool(P("100.96.0.7/24"));  // the same pool, host bits set
  // Asked in the opposite order to the first time: a fresh allocation would swap the two results,
  // so this shows the old pairs were remembered.
  EXPECT_EQ(*f.t.Virtual(A("203.0.113.8")), v2);
  EXPECT_EQ(*f.t.Virtual(A("203.0.113.7")), v1);
  const auto seq = f.t.SnapshotSeq();
  const int changes = f.changes;
  f.t.SetPool(P("100.96.0.0/24"));
  EXPECT_EQ(f.t.SnapshotSeq(), seq);
  EXPECT_EQ(f.changes, changes);
  f.t.SetPool(P("100.97.0.0/24"));
  EXPECT_TRUE(f.t.Mappings().empty());
  EXPECT_EQ(*f.t.Virtual(A("203.0.113.8")), A("100.97.0.1"));
}

TEST(Translator, TranslateRoutes) {
  Fixture f;
  std::vector<DomainRoute> routes = {
      {"*.corp.test", {"203.0.113.9/32", "203.0.113.7/32", "bogus"}},
      {"*.pub.test", {"198.51.100.1/32", "203.0.113.7/32"}},
      {"wide.test", {"10.0.0.0/8"}},
  };
  auto translatable = [](std::string_view d) { return d != "*.pub.test"; };
  // Without a pool the routes pass through unchanged.
  auto out = f.t.TranslateRoutes(routes, translatable);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[2].prefixes, (std::vector<std::string>{"10.0.0.0/8"}));

  f.t.SetPool(P("100.96.0.0/30"));
  out = f.t.TranslateRoutes(routes, translatable);
  // Allocation in address order: 10.0.0.0 -> .1, 203.0.113.7 -> .2, 203.0.113.9 -> .3.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].domain, "*.corp.test");
  EXPECT_EQ(out[0].prefixes, (std::vector<std::string>{"100.96.0.2/32", "100.96.0.3/32"}));
  EXPECT_EQ(out[1].domain, "*.pub.test");
  EXPECT_EQ(out[1].prefixes, (std::vector<std::string>{"100.96.0.2/32", "198.51.100.1/32"}));
  EXPECT_EQ(out[2].prefixes, (std::vector<std::string>{"100.96.0.1/32"}));
}

// A full /22: addresses freed behind the cursor are found after the wrap, in order, once
// their quarantine is over; one still in quarantine is passed over.
TEST(Translator, FullPoolWrapFindsFreedAddresses) {
  Fixture f;
  f.t.SetPool(P("100.96.0.0/22"));
  auto real = [](std::uint32_t i) { return base::Addr::From4(0xCB000000u + i); };
  std::vector<std::string> prefixes;
  for (std::uint32_t i = 0; i < 1016; ++i) {
    ASSERT_TRUE(f.t.Virtual(real(i))) << i;
    prefixes.push_back(real(i).String() + "/32");
  }
  EXPECT_FALSE(f.t.Virtual(real(5000)));
  auto all = [](std::string_view) { return true; };
  // Routes for all but the dropped indexes; being listed is what keeps a mapping from idling out.
  auto without = [&](std::vector<std::uint32_t> drop) {
    std::vector<std::string> keep;
    for (std::uint32_t i = 0; i < prefixes.size(); ++i)
      if (std::find(drop.begin(), drop.end(), i) == drop.end()) keep.push_back(prefixes[i]);
    return std::vector<DomainRoute>{{"*.c.test", keep}};
  };
  f.now += 601s;
  f.t.TranslateRoutes(without({5, 300}), all);  // frees 100.96.0.6 and 100.96.1.47
  EXPECT_EQ(f.t.InUse(), 1014u);
  f.now += 12h;
  f.t.TranslateRoutes(without({5, 300, 2}), all);  // frees 100.96.0.3, quarantined longer
  EXPECT_FALSE(f.t.Virtual(real(5000)));
  f.now += 12h;
  EXPECT_EQ(*f.t.Virtual(real(5000)), A("100.96.0.6"));
  EXPECT_EQ(*f.t.Virtual(real(5001)), A("100.96.1.47"));
  EXPECT_FALSE(f.t.Virtual(real(5002)));
  EXPECT_EQ(*f.t.Virtual(real(2)), A("100.96.0.3"));  // its own address back at once
}

TEST(Translator, MappingsIsACopy) {
  Fixture f;
  f.t.SetPool(P("100.96.0.0/24"));
  (void)f.t.Virtual(A("203.0.113.7"));
  auto m = f.t.Mappings();
  m.clear();
  EXPECT_EQ(f.t.Mappings().size(), 1u);
  EXPECT_EQ(f.t.Mappings().begin()->first, A("100.96.0.1"));
}

}  // namespace
}  // namespace corvane::appc

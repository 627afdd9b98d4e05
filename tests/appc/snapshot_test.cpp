/*
 * Checks that learned routes and virtual address mappings survive a restart: the collector and
 * translator write themselves as JSON, and DomainRouteSnapshot keeps those documents in two files
 * for one owner. A test usually fills one Objects set, marshals or saves it, and restores into a
 * second set whose clock is under its control. Sequence numbers link the steps, since an unchanged
 * sequence means there is nothing to write. Adopt has to name the owner before Save does anything.
 * The later tests cover the pool prefix, translated routes, the background loops that run on a
 * manual clock, and access grants for resolved names.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "appc/collector.h"
#include "appc/connector.h"
#include "appc/translator.h"
#include "base/file.h"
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

class Lines : public base::LogHandler {
 public:
  // Takes the current handler during construction, so the object has to be built before it is
  // installed as the default.
  Lines() : previous(base::log::DefaultHandler()) {}
  ~Lines() override = default;
  bool Enabled(base::LogLevel) const override { return true; }
  void Handle(const base::LogRecord& r) override {
    std::lock_guard lk(mu_);
    lines_.push_back(base::TextHandler::Format(r));
  }
  int Count(std::string_view what) const {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(what) != std::string::npos;
    return n;
  }
  std::shared_ptr<base::LogHandler> previous;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Restores the previous handler at the end of the scope, also when a failed ASSERT leaves the test
// early. The member h is initialised before the constructor body runs, so it has already recorded
// the old handler when SetDefault replaces it.
struct ScopedLines {
  std::shared_ptr<Lines> h = std::make_shared<Lines>();
  ScopedLines() { base::log::SetDefault(h); }
  ~ScopedLines() { base::log::SetDefault(h->previous); }
};

// 480000 hours are 20000 days after the epoch, which is 2024-10-04T00:00:00Z. The timestamps in
// the JSON texts below are chosen around this moment, so changing it breaks them.
const base::SystemTime kStart = base::SystemTime(std::chrono::hours(480000));

// Both clocks read now through a pointer to this struct, so assigning to now moves the two
// together. An Objects must not be copied or moved, and whatever calls its collector or translator
// has to finish before it goes away.
struct Objects {
  base::SystemTime now = kStart;
  std::shared_ptr<Collector> collector =
      std::make_shared<Collector>(16, 24h, nullptr, nullptr, [this] { return now; });
  std::shared_ptr<Translator> translator =
      std::make_shared<Translator>([this] { return now; }, nullptr);
};

// The steps of 1.5s and 1s show up as 00:00:01.5Z and 00:00:02.5Z, so fractions of a second are
// kept. The restored collector has no patterns set, yet it takes all three entries and marshals to
// the same bytes.
TEST(CollectorSnapshot, RoundTripKeepsOrderAndNames) {
  Objects a;
  a.collector->SetDomains({"*.corp.test"});
  a.collector->Observe("one.corp.test", {A("192.0.2.1")});
  a.now += 1500ms;
  a.collector->Observe("two.corp.test", {A("192.0.2.2")});
  a.now += 1s;
  a.collector->Observe("three.corp.test", {A("192.0.2.3")});
  auto snap = a.collector->MarshalSnapshot("dev-a", 0);
  ASSERT_TRUE(snap);
  EXPECT_EQ(
      snap->bytes,
      R"({"version":2,"owner":"dev-a","entries":[)"
      R"({"domain":"*.corp.test","addr":"192.0.2.1","last_seen":"2024-10-04T00:00:00Z","name":"one.corp.test"},)"
      R"({"domain":"*.corp.test","addr":"192.0.2.2","last_seen":"2024-10-04T00:00:01.5Z","name":"two.corp.test"},)"
      R"({"domain":"*.corp.test","addr":"192.0.2.3","last_seen":"2024-10-04T00:00:02.5Z","name":"three.corp.test"}]})");
  // Passing the sequence of the last document succeeds with empty bytes, which is how a caller
  // learns that nothing has changed. Passing 0 here asks for the whole document.
  auto again = a.collector->MarshalSnapshot("dev-a", snap->seq);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->bytes.empty());

  Objects b;
  b.now = a.now;
  auto n = b.collector->RestoreSnapshot(snap->bytes, "dev-a");
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 3u);
  auto back = b.collector->MarshalSnapshot("dev-a", 0);
  EXPECT_EQ(back->bytes, snap->bytes);
  EXPECT_EQ(b.collector->LearnedName(A("192.0.2.2"))->name, "two.corp.test");
}

TEST(CollectorSnapshot, RefusalsAndDrops) {
  struct Case {
    const char* doc;
    const char* error;  // empty: loads
    std::size_t entries;
  };
  const Case cases[] = {
      {R"({"version":2,"owner":"Dev-A","entries":[]})",
       "domain route snapshot belongs to another device: snapshot owner \"Dev-A\", current "
       "device \"dev-a\"",
       0},
      {R"({"version":3,"owner":"dev-a"})",
       "unsupported domain route snapshot version 3, want 1 or 2", 0},
      {R"({"version":2,"owner":"dev-a",)", "parse domain route snapshot: ", 0},
      {R"({"version":"2","owner":"dev-a"})", "parse domain route snapshot: ", 0},
      // Version 1, member names in any case, no names.
      {R"({"VERSION":1,"Owner":"dev-a","entries":[{"Domain":"*.corp.test","ADDR":"192.0.2.1","last_seen":"2024-10-03T23:00:00Z"}]})",
       "", 1},
      // Too old, IPv6, no domain, future (kept, clamped), unknown member ignored.
      {R"({"version":2,"owner":"dev-a","x":1,"entries":[)"
       R"({"domain":"*.corp.test","addr":"192.0.2.1","last_seen":"2024-10-02T23:59:59Z"},)"
       R"({"domain":"*.corp.test","addr":"2001:db8::1","last_seen":"2024-10-03T23:00:00Z"},)"
       R"({"domain":"","addr":"192.0.2.3","last_seen":"2024-10-03T23:00:00Z"},)"
       R"({"domain":"*.corp.test","addr":"192.0.2.4","last_seen":"2030-01-01T00:00:00Z"}]})",
       "", 1},
  };
  for (const Case& tc : cases) {
    Objects o;
    auto n = o.collector->RestoreSnapshot(tc.doc, "dev-a");
    if (*tc.error) {
      ASSERT_FALSE(n) << tc.doc;
      // Only the start is compared, because the parser's own detail follows the "parse domain
      // route snapshot: " prefix.
      EXPECT_TRUE(n.error().Message().starts_with(tc.error)) << n.error().Message();
      continue;
    }
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, tc.entries) << tc.doc;
  }
  Objects o;
  auto n = o.collector->RestoreSnapshot(R"({"version":2,"owner":"x"})", "dev-a");
  EXPECT_TRUE(n.error().Is(ErrSnapshotOwner));
}

// The limit is 2 and the entries are not in time order. The 2031 entry is cut back to now,
// 00:00:00 on 4 October, which makes .9 the newest; .3 follows at 23:00:03, and .1 and .2 are
// dropped. Without the cut, a time from a wrong clock would keep its entry from expiring for
// years.
TEST(CollectorSnapshot, FutureEntryTakesNowAndLimitKeepsNewest) {
  Objects o;
  o.collector = std::make_shared<Collector>(2, 24h, nullptr, nullptr, [&o] { return o.now; });
  auto n = o.collector->RestoreSnapshot(
      R"({"version":2,"owner":"d","entries":[)"
      R"({"domain":"*.c.test","addr":"192.0.2.3","last_seen":"2024-10-03T23:00:03Z"},)"
      R"({"domain":"*.c.test","addr":"192.0.2.1","last_seen":"2024-10-03T23:00:01Z"},)"
      R"({"domain":"*.c.test","addr":"192.0.2.9","last_seen":"2031-01-01T00:00:00Z"},)"
      R"({"domain":"*.c.test","addr":"192.0.2.2","last_seen":"2024-10-03T23:00:02Z"}]})",
      "d");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u);
  auto routes = o.collector->DomainRoutes();
  EXPECT_EQ(routes[0].prefixes, (std::vector<std::string>{"192.0.2.3/32", "192.0.2.9/32"}));
  auto doc = o.collector->MarshalSnapshot("d", 0);
  EXPECT_NE(doc->bytes.find(R"("addr":"192.0.2.9","last_seen":"2024-10-04T00:00:00Z")"),
            std::string::npos);
}

// An exclusion drops entries by the name they were learned under. A version 1 entry has no name,
// so it stays although corp.test covers its whole pattern.
TEST(CollectorSnapshot, NamelessEntriesSurviveExclusion) {
  Objects o;
  o.collector->SetDomains({"*.corp.test"});
  ASSERT_TRUE(o.collector->RestoreSnapshot(
      R"({"version":1,"owner":"d","entries":[{"domain":"*.corp.test","addr":"192.0.2.1","last_seen":"2024-10-03T23:00:00Z"}]})",
      "d"));
  o.collector->SetExcludedDomains({"corp.test"});
  EXPECT_EQ(o.collector->size(), 1u);
}

TEST(TranslatorSnapshot, RoundTrip) {
  Objects a;
  a.translator->SetPool(P("100.96.0.0/24"));
  (void)a.translator->Virtual(A("203.0.113.9"));
  (void)a.translator->Virtual(A("203.0.113.7"));
  a.now += 601s;
  (void)a.translator->TranslateRoutes({{"*.c.test", {"203.0.113.7/32"}}},
                                      [](std::string_view) { return true; });
  auto snap = a.translator->MarshalSnapshot("dev", 0);
  ASSERT_TRUE(snap);
  EXPECT_EQ(
      snap->bytes,
      R"({"version":1,"owner":"dev","pool":"100.96.0.0/24","retired":"","next":3,)"
      R"("mappings":[{"real":"203.0.113.7","virtual":"100.96.0.2","last_used":"2024-10-04T00:10:01Z"}],)"
      R"("released":[{"virtual":"100.96.0.1","real":"203.0.113.9","at":"2024-10-04T00:10:01Z"}]})");
  EXPECT_TRUE(a.translator->MarshalSnapshot("dev", snap->seq)->bytes.empty());

  Objects b;
  b.now = a.now;
  auto n = b.translator->RestoreSnapshot(snap->bytes, "dev");
  ASSERT_TRUE(n) << n.error().Message();
  // Counts mappings only; the released address is restored but not included.
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(b.translator->MarshalSnapshot("dev", 0)->bytes, snap->bytes);
  EXPECT_EQ(*b.translator->Virtual(A("203.0.113.9")), A("100.96.0.1"));
  EXPECT_EQ(*b.translator->Virtual(A("198.51.100.1")), A("100.96.0.3"));
}

TEST(TranslatorSnapshot, LoadingRules) {
  Objects o;
  // A mapping outside the pool is not restored.
  ASSERT_TRUE(o.translator->RestoreSnapshot(
      R"({"version":1,"owner":"d","pool":"100.96.0.0/24","next":17,)"
      R"("mappings":[{"real":"203.0.113.7","virtual":"100.96.1.5","last_used":"2024-10-03T23:00:00Z"}]})",
      "d"));
  EXPECT_TRUE(o.translator->Mappings().empty());
  // No SetPool call is needed here: the pool came from the snapshot, and so did next, which is why
  // the address gets .17.
  EXPECT_EQ(*o.translator->Virtual(A("203.0.113.7")), A("100.96.0.17"));

  // Only a retired pool: quarantine inside it and younger than a day, no mappings.
  Objects r;
  ASSERT_TRUE(r.translator->RestoreSnapshot(
      R"({"version":1,"owner":"d","pool":"","retired":"100.96.0.0/24","next":300,)"
      R"("mappings":[{"real":"203.0.113.7","virtual":"100.96.0.5","last_used":"2024-10-03T23:00:00Z"}],)"
      R"("released":[{"virtual":"100.96.0.9","real":"203.0.113.9","at":"2024-10-03T23:00:00Z"},)"
      R"({"virtual":"100.96.0.10","real":"203.0.113.10","at":"2024-10-02T23:00:00Z"},)"
      R"({"virtual":"100.96.1.9","real":"203.0.113.11","at":"2024-10-03T23:00:00Z"}]})",
      "d"));
  EXPECT_FALSE(r.translator->Active());
  EXPECT_EQ(*r.translator->RealForRecord(A("100.96.0.9")), A("203.0.113.9"));
  EXPECT_FALSE(r.translator->RealForRecord(A("100.96.0.10")));
  EXPECT_FALSE(r.translator->RealForRecord(A("100.96.1.9")));
  r.translator->SetPool(P("100.96.0.0/24"));
  // Setting the retired prefix as the pool again keeps its released entries, so the real address
  // returns to .9.
  EXPECT_EQ(*r.translator->Virtual(A("203.0.113.9")), A("100.96.0.9"));
  EXPECT_EQ(*r.translator->Virtual(A("203.0.113.1")), A("100.96.0.1"));  // next 300 not taken

  Objects v;
  auto bad = v.translator->RestoreSnapshot(R"({"version":2,"owner":"d"})", "d");
  EXPECT_EQ(bad.error().Message(), "unsupported address translation snapshot version 2, want 1");
  auto other = v.translator->RestoreSnapshot(R"({"version":1,"owner":"e"})", "d");
  EXPECT_TRUE(other.error().Is(ErrSnapshotOwner));
}

// ---- the snapshot files ----

class SnapshotFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/appc-snap-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // The state directory is left uncreated, so that a test can check that Save makes it and with
    // which mode.
    dir_ = std::string(tmpl) + "/state";
  }
  void TearDown() override {
    std::filesystem::remove_all(std::filesystem::path(dir_).parent_path());
  }
  std::string Path(const char* f) const { return dir_ + "/" + f; }
  bool Exists(const char* f) const { return std::filesystem::exists(Path(f)); }
  std::string dir_;
};

TEST_F(SnapshotFiles, AdoptSaveRestartAndForeignOwner) {
  Objects o;
  DomainRouteSnapshot snap(dir_, o.collector, o.translator);
  snap.Save();  // no owner: nothing
  EXPECT_FALSE(Exists(kDomainRoutesFile));
  snap.Adopt("dev-a");
  o.collector->SetDomains({"*.app.test"});
  o.translator->SetPool(P("100.96.0.0/24"));
  o.collector->Observe("shop.app.test", {A("203.0.113.7")});
  EXPECT_EQ(*o.translator->Virtual(A("203.0.113.7")), A("100.96.0.1"));
  snap.Save();
  for (const char* f : {kDomainRoutesFile, kAddressTranslationsFile}) {
    struct stat st {};
    ASSERT_EQ(stat(Path(f).c_str(), &st), 0) << f;
    // The mask removes the file type bits and leaves the permissions: the owner alone can read and
    // write.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  struct stat dst {};
  ASSERT_EQ(stat(dir_.c_str(), &dst), 0);
  EXPECT_EQ(dst.st_mode & 0777, 0700u);
  // Nothing changed: nothing is written.
  const auto mtime = std::filesystem::last_write_time(Path(kDomainRoutesFile));
  // The deleted file serves as a probe: if Save wrote despite an unchanged sequence, it would be
  // back.
  std::filesystem::remove(Path(kAddressTranslationsFile));
  snap.Save();
  EXPECT_FALSE(Exists(kAddressTranslationsFile));
  EXPECT_EQ(std::filesystem::last_write_time(Path(kDomainRoutesFile)), mtime);
  snap.SaveTranslations();
  EXPECT_FALSE(Exists(kAddressTranslationsFile));
  (void)o.translator->Virtual(A("203.0.113.8"));
  snap.SaveTranslations();
  EXPECT_TRUE(Exists(kAddressTranslationsFile));

  // A restart: the same device gets the same virtual address back.
  {
    Objects r;
    r.now = o.now;
    DomainRouteSnapshot again(dir_, r.collector, r.translator);
    ScopedLines lines;
    again.Adopt("dev-a");
    EXPECT_EQ(lines.h->Count("msg=appc.snapshot.restored file=domain_routes.json entries=1"), 1);
    EXPECT_EQ(lines.h->Count("msg=appc.snapshot.restored file=address_translations.json entries=2"),
              1);
    // The pool is set after Adopt and equals the saved one, so the restored mappings stay in use.
    r.translator->SetPool(P("100.96.0.0/24"));
    EXPECT_EQ(*r.translator->Virtual(A("203.0.113.7")), A("100.96.0.1"));
    EXPECT_EQ(r.collector->DomainRoutes().size(), 1u);
    // Adopting the same owner again reads nothing.
    std::filesystem::remove(Path(kDomainRoutesFile));
    // With the file gone a second load could not supply the entry, so a size of 1 means that the
    // collector was left alone.
    again.Adopt("dev-a");
    EXPECT_EQ(r.collector->size(), 1u);
    snap.Save();
  }
  snap.Save();
  (void)o.collector->size();

  // Another device: both objects empty, one skipped line per file, files left in place.
  {
    Objects r;
    DomainRouteSnapshot other(dir_, r.collector, r.translator);
    // Make sure both files exist for this part.
    o.collector->Observe("x.app.test", {A("203.0.113.10")});
    // domain_routes.json was deleted above, and Save would not replace it for an unchanged
    // collector. The address observed just before makes it write again.
    snap.Save();
    ScopedLines lines;
    other.Adopt("dev-b");
    EXPECT_EQ(lines.h->Count("msg=appc.snapshot.skipped file=domain_routes.json"), 1);
    EXPECT_EQ(lines.h->Count("msg=appc.snapshot.skipped file=address_translations.json"), 1);
    EXPECT_EQ(lines.h->Count("reason=other_device"), 2);
    EXPECT_EQ(r.collector->size(), 0u);
    EXPECT_TRUE(r.translator->Mappings().empty());
    EXPECT_TRUE(Exists(kDomainRoutesFile));
    r.collector->SetDomains({"*.b.test"});
    r.collector->Observe("a.b.test", {A("192.0.2.1")});
    // The files of the other device stay until the new owner has something to save; then its
    // document replaces the old one.
    other.Save();
    auto text = base::ReadFile(Path(kDomainRoutesFile));
    EXPECT_NE(text->find(R"("owner":"dev-b")"), std::string::npos);
  }

  // Logout deletes both files.
  snap.Forget();
  // The domain routes file now names dev-b, while snap belongs to dev-a. Forget removes it all the
  // same, so deletion goes by path and not by the owner inside.
  EXPECT_FALSE(Exists(kDomainRoutesFile));
  EXPECT_FALSE(Exists(kAddressTranslationsFile));
  EXPECT_EQ(o.collector->size(), 0u);
  EXPECT_EQ(snap.Owner(), "");
}

// A damaged file gives one warning and an empty collector, and Adopt carries on. The translations
// file does not exist, and a missing file is not worth a log line.
TEST_F(SnapshotFiles, UnreadableFileFallsBackEmpty) {
  ASSERT_FALSE(base::MkdirAll(dir_, 0700));
  ASSERT_FALSE(base::WriteFileAtomic(Path(kDomainRoutesFile), "{nope"));
  Objects o;
  DomainRouteSnapshot snap(dir_, o.collector, o.translator);
  ScopedLines lines;
  snap.Adopt("d");
  EXPECT_EQ(lines.h->Count("level=WARN msg=appc.snapshot.unavailable file=domain_routes.json"), 1);
  EXPECT_EQ(lines.h->Count("fallback=empty"), 1);
  EXPECT_EQ(lines.h->Count("address_translations.json"), 0);
}

TEST_F(SnapshotFiles, FailingSavesWarnOncePerRun) {
  // A directory in the file's place makes the rename fail, also for root.
  Objects o;
  DomainRouteSnapshot snap(dir_, o.collector, o.translator);
  snap.Adopt("d");
  o.collector->SetDomains({"*.c.test"});
  o.collector->Observe("a.c.test", {A("192.0.2.1")});
  ASSERT_TRUE(std::filesystem::create_directories(Path(kDomainRoutesFile) + std::string("/x")));
  ScopedLines lines;
  // Three failures in a row give one warning. Observing the same address again changes nothing in
  // the routes.
  for (int i = 0; i < 3; ++i) {
    o.collector->Observe("a.c.test", {A("192.0.2.1")});
    snap.Save();
  }
  EXPECT_EQ(lines.h->Count("msg=appc.snapshot.persist_failed"), 1);
  std::filesystem::remove_all(Path(kDomainRoutesFile));
  // No entry has changed since the failures, yet the file is written: a failed save does not mark
  // its sequence as saved. The success also ends the run, so the next failure may warn again.
  snap.Save();
  EXPECT_TRUE(Exists(kDomainRoutesFile));
  std::filesystem::remove(Path(kDomainRoutesFile));
  ASSERT_TRUE(std::filesystem::create_directories(Path(kDomainRoutesFile) + std::string("/x")));
  // A new address is needed here, because after the successful save there would otherwise be
  // nothing to write and so nothing to fail.
  o.collector->Observe("b.c.test", {A("192.0.2.2")});
  snap.Save();
  EXPECT_EQ(lines.h->Count("msg=appc.snapshot.persist_failed"), 2);
}

TEST(FramePool, Parse) {
  ScopedLines lines;
  netmap::NetMapFrame f;
  EXPECT_FALSE(FrameTranslationPool(f));
  f.self.connector_translation_prefix = "100.96.1.7/24";
  EXPECT_EQ(*FrameTranslationPool(f), P("100.96.1.7/24"));
  EXPECT_EQ(lines.h->Count("appc.translation_pool.invalid"), 0);
  f.self.connector_translation_prefix = "100.96.0.0/33";
  EXPECT_FALSE(FrameTranslationPool(f));
  EXPECT_EQ(lines.h->Count("msg=appc.translation_pool.invalid prefix=100.96.0.0/33"), 1);
  EXPECT_EQ(lines.h->Count("fallback=disabled"), 1);
}

TEST(TranslatedRoutes, PublicKeepsRealAddresses) {
  Objects o;
  o.collector->SetDomains({"*.corp.test", "*.pub.test"});
  o.collector->SetPublicDomains({"*.pub.test"});
  o.translator->SetPool(P("100.96.0.0/24"));
  o.collector->Observe("a.corp.test", {A("203.0.113.7")});
  o.collector->Observe("a.pub.test", {A("198.51.100.1")});
  auto routes = TranslatedDomainRoutes(o.translator, o.collector)();
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].prefixes, (std::vector<std::string>{"100.96.0.1/32"}));
  EXPECT_EQ(routes[1].prefixes, (std::vector<std::string>{"198.51.100.1/32"}));
}

TEST(TranslationSync, SignalsCollapseAndTicksSync) {
  base::ManualClock clock;
  base::TimerQueue timers(clock);
  TranslationSignal signal;
  // Written by the loop thread and read by the test, so both counters are atomic.
  std::atomic<int> changes{0}, syncs{0};
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Three changes before the loop looks: one call.
  signal.Notify();
  signal.Notify();
  signal.Notify();
  std::thread loop([&, ctx = ctx] {
    RunTranslationSync(
        ctx, signal, [&] { ++changes; }, [&] { ++syncs; }, timers);
  });
  auto wait_for = [](const std::function<bool()>& cond) {
    // Polls for at least five seconds of real time, then checks once more, so a broken loop fails
    // the test instead of hanging it.
    for (int i = 0; i < 5000 && !cond(); ++i) std::this_thread::sleep_for(1ms);
    return cond();
  };
  EXPECT_TRUE(wait_for([&] { return changes.load() == 1; }));
  // The loop has to arm its timer before the clock moves. Otherwise the 30 seconds would count
  // from the later time and the tick would not come.
  EXPECT_TRUE(wait_for([&] { return timers.PendingCount() > 0; }));
  clock.Advance(30s);
  EXPECT_TRUE(wait_for([&] { return syncs.load() == 1; }));
  signal.Notify();
  EXPECT_TRUE(wait_for([&] { return changes.load() == 2; }));
  // The loop runs until its context is cancelled, so join would block without this. The checks
  // above are EXPECT and not ASSERT because an early return would destroy a joinable thread and
  // terminate the process.
  cancel();
  loop.join();
  EXPECT_EQ(syncs.load(), 1);
}

TEST_F(SnapshotFiles, PeriodicSaveEveryMinute) {
  base::ManualClock clock;
  base::TimerQueue timers(clock);
  Objects o;
  DomainRouteSnapshot snap(dir_, o.collector, o.translator);
  snap.Adopt("d");
  o.collector->SetDomains({"*.c.test"});
  o.collector->Observe("a.c.test", {A("192.0.2.1")});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread loop([&, ctx = ctx] { snap.Run(ctx, timers); });
  // Waits for the armed timer, so that the minute is counted from the clock's start and not from a
  // moment after the first Advance.
  for (int i = 0; i < 5000 && timers.PendingCount() == 0; ++i) std::this_thread::sleep_for(1ms);
  clock.Advance(59s);
  EXPECT_FALSE(Exists(kDomainRoutesFile));
  clock.Advance(1s);
  // The save happens on the loop thread, so the file may appear a little after the clock has
  // moved.
  for (int i = 0; i < 5000 && !Exists(kDomainRoutesFile); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(Exists(kDomainRoutesFile));
  cancel();
  loop.join();
}

}  // namespace
}  // namespace corvane::appc

namespace corvane::appc {
namespace {

// Learns one address under two overlapping patterns and one under a pattern without a resource,
// then checks which grants an answered query leads to.
TEST(ResolvedGrant, Table) {
  Objects o;
  o.collector->SetDomains({"*.corp.example", "app.corp.example", "*.pub.example"});
  o.translator->SetPool(P("100.96.0.0/24"));
  o.collector->Observe("app.corp.example", {A("203.0.113.7")});
  o.collector->Observe("x.pub.example", {A("198.51.100.1")});
  const base::Addr virt = *o.translator->Virtual(A("203.0.113.7"));
  // Both corp patterns give the same id on purpose: the expected {"r1", "r1"} shows one id per
  // pattern, with duplicates kept.
  ResourceIDFunc ids = [](std::string_view pattern) -> std::optional<std::string> {
    if (pattern == "*.corp.example" || pattern == "app.corp.example") return "r1";
    return std::nullopt;
  };
  struct Call {
    std::string src, dst;
    std::vector<std::string> ids;
    bool operator==(const Call&) const = default;
  };
  struct Case {
    const char* what;
    AnsweredQuery q;
    std::vector<Call> want;
  };
  // y.corp.example was never observed, but the wildcard matches it and holds the address, so one
  // id remains. A local query, an empty answer, a missing source, a pattern without an id and an
  // address never learned each lead to no call.
  const Case cases[] = {
      {"translated answer: the virtual address, both patterns' ids",
       {"app.corp.example", true, A("100.100.0.9"), {virt}},
       {{"100.100.0.9", "100.96.0.1", {"r1", "r1"}}}},
      {"real answer",
       {"APP.corp.example.", true, A("100.100.0.9"), {A("203.0.113.7")}},
       {{"100.100.0.9", "203.0.113.7", {"r1", "r1"}}}},
      {"local query", {"app.corp.example", false, A("127.0.0.1"), {virt}}, {}},
      {"no addresses", {"app.corp.example", true, A("100.100.0.9"), {}}, {}},
      {"no source", {"app.corp.example", true, base::Addr(), {virt}}, {}},
      {"not learned under the name",
       {"y.corp.example", true, A("100.100.0.9"), {virt}},
       {{"100.100.0.9", "100.96.0.1", {"r1"}}}},
      {"pattern without a resource",
       {"x.pub.example", true, A("100.100.0.9"), {A("198.51.100.1")}},
       {}},
      {"address never learned", {"app.corp.example", true, A("100.100.0.9"), {A("192.0.2.1")}}, {}},
  };
  for (const Case& tc : cases) {
    std::vector<Call> got;
    GrantResolvedAccess(
        [&](base::Addr src, std::span<const base::Addr> dsts, std::span<const std::string> rids) {
          // Stops only this callback on failure, before dsts[0] is read from an empty span. The
          // values are then copied into strings, since a span does not own its data.
          ASSERT_EQ(dsts.size(), 1u);
          got.push_back({src.String(), dsts[0].String(), {rids.begin(), rids.end()}});
        },
        *o.collector, *o.translator, ids, tc.q);
    EXPECT_EQ(got, tc.want) << tc.what;
  }
}

}  // namespace
}  // namespace corvane::appc

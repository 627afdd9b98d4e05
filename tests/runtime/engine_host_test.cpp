#include "runtime/engine_host.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/runtime.h"
#include "daemon/broadcaster.h"
#include "daemon/errors.h"
#include "daemon/state_store.h"
#include "doubles/wait.h"
#include "runtime/off_loop.h"
#include "tunnel/engine.h"

namespace corvane::runtime {
namespace {

using corvane::testing::WaitFor;

using namespace std::chrono_literals;

// Polls pred for up to 10 s of real time.
class Lines : public base::LogHandler {
 public:
  bool Enabled(base::LogLevel) const override { return true; }
  void Handle(const base::LogRecord& r) override {
    std::lock_guard l(mu_);
    lines_.push_back(base::TextHandler::Format(r));
  }
  std::vector<std::string> With(const std::string& s) const {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (const auto& line : lines_)
      if (line.find(s) != std::string::npos) out.push_back(line);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class FakeSource : public EngineSource {
 public:
  std::optional<peer::Config> CurrentConfig() override {
    std::lock_guard l(mu);
    return cfg;
  }
  void WaitFirstFrame(base::Duration limit) override {
    std::lock_guard l(mu);
    frame_waits.push_back(limit);
  }
  std::string SelfOverlayIPv6CIDR() override { return ""; }
  void SetCurrentEngine(std::function<std::shared_ptr<tunnel::Engine>()> fn) override {
    std::lock_guard l(mu);
    accessor = std::move(fn);
  }
  bool ForwardingIntent() override { return false; }
  void FlushTraffic(tunnel::Engine&) override {}
  void TriggerReport() override {}
  tunnel::TranslationSource AddressTranslations() override { return nullptr; }
  tunnel::ResourceHint ResourceHint() override { return nullptr; }
  std::function<bool(base::Addr, const std::string&)> ResolvedGrantSettled() override {
    return nullptr;
  }
  tunnel::DNSResponder DNSResponder() override { return nullptr; }

  std::mutex mu;
  std::optional<peer::Config> cfg = peer::Config{};
  std::vector<base::Duration> frame_waits;
  std::function<std::shared_ptr<tunnel::Engine>()> accessor;
};

// The engine's run, as the test scripts it: one behaviour per run, the last one repeating.
class FakeRuns {
 public:
  enum class Kind {
    kFail,         // fails at once
    kUntilCancel,  // runs until its context ends, then returns no error
    kHang,         // ignores its context; fails once released
    kHeld,         // runs until released, then fails
    kReturnOK,     // ends at once without an error
  };

  void Script(std::initializer_list<Kind> kinds) {
    std::lock_guard l(mu_);
    script_.assign(kinds);
  }
  int Started() const {
    std::lock_guard l(mu_);
    return started_;
  }
  int Running() const {
    std::lock_guard l(mu_);
    return running_;
  }
  void Release() {
    std::lock_guard l(mu_);
    ++released_;
    cv_.notify_all();
  }
  // The contexts of the runs so far, in order.
  std::vector<base::Context> Contexts() const {
    std::lock_guard l(mu_);
    return ctxs_;
  }

  base::Error Run(const base::Context& ctx, tunnel::Engine&) {
    std::unique_lock l(mu_);
    const Kind kind = script_.size() > 1 ? script_.front() : script_.back();
    if (script_.size() > 1) script_.pop_front();
    ++started_;
    ++running_;
    ctxs_.push_back(ctx);
    struct Done {
      int& running;
      ~Done() { --running; }
    } done{running_};
    switch (kind) {
      case Kind::kFail:
        return base::Error::New("handshake did not complete");
      case Kind::kReturnOK:
        return {};
      case Kind::kUntilCancel: {
        l.unlock();
        ctx.Wait();
        l.lock();
        return {};
      }
      case Kind::kHang:
      case Kind::kHeld: {
        const int want = released_ + 1;
        cv_.wait(l, [&] { return released_ >= want; });
        return base::Error::New("wireguard device closed unexpectedly");
      }
    }
    return {};
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Kind> script_{Kind::kUntilCancel};
  int started_ = 0;
  int running_ = 0;
  int released_ = 0;
  std::vector<base::Context> ctxs_;
};

class EngineHostTest : public ::testing::Test {
 public:
  EngineHostTest() {
    rt = std::move(base::Runtime::Start(2).value());
    char tmpl[] = "/tmp/corvane-enghost-XXXXXX";
    dir = ::mkdtemp(tmpl);
    state_dir = dir + "/a/b/managed";
    saved_log = base::log::DefaultHandler();
    base::log::SetDefault(lines);
    store = std::make_shared<daemon::StateStore>(std::make_shared<daemon::Broadcaster>());
    store->SetManaged("dev-1");
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    root = ctx;
    cancel_root = cancel;
    EngineHost::Options o;
    o.timers = &timers;
    host = NewEngineHost(
        *rt, source, store, state_dir,
        [this](std::string_view state, std::string_view, const base::Error&) {
          std::lock_guard l(states_mu);
          states.emplace_back(state);
        },
        nullptr, [this](const base::Context& c, tunnel::Engine& e) { return runs.Run(c, e); }, root,
        o);
  }
  ~EngineHostTest() override {
    runs.Release();
    runs.Release();
    cancel_root();
    host.reset();
    rt->Shutdown();
    base::log::SetDefault(saved_log);
    (void)!std::system(("rm -rf " + dir).c_str());
  }

  std::vector<std::string> States() {
    std::lock_guard l(states_mu);
    return states;
  }
  bool Marked() { return DesiredUpMarked(state_dir); }
  // Advances the clock once the run task waits on a timer of it.
  void AdvanceWhenArmed(base::Duration d) {
    ASSERT_TRUE(WaitFor([&] { return timers.PendingCount() > 0; }));
    clock.Advance(d);
  }

  std::unique_ptr<base::Runtime> rt;
  std::string dir, state_dir;
  std::shared_ptr<base::LogHandler> saved_log;
  std::shared_ptr<Lines> lines = std::make_shared<Lines>();
  std::shared_ptr<daemon::StateStore> store;
  std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
  FakeRuns runs;
  base::ManualClock clock;
  base::TimerQueue timers{clock};
  base::Context root;
  base::CancelFunc cancel_root;
  std::mutex states_mu;
  std::vector<std::string> states;
  std::shared_ptr<EngineHost> host;
};

TEST_F(EngineHostTest, UpRefusals) {
  struct Case {
    const char* name;
    std::function<void(EngineHostTest&)> arrange;
    const base::Error* want;
    bool marked;
  } cases[] = {
      {"no configuration", [](EngineHostTest& t) { t.source->cfg.reset(); },
       &daemon::ErrNotEnrolled, false},
      {"tenant suspended", [](EngineHostTest& t) { t.store->SetBlocked("tenant_suspended"); },
       &daemon::ErrTenantSuspended, true},
      // Blocked is tested before re-authentication.
      {"blocked and needs reauth",
       [](EngineHostTest& t) {
         t.store->SetBlocked("owner_disabled");
         t.store->SetNeedsReauth("");
       },
       &daemon::ErrDeviceBlocked, false},
      {"needs reauth", [](EngineHostTest& t) { t.store->SetNeedsReauth("mfa_required"); },
       &daemon::ErrNeedsReauth, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    source->cfg = peer::Config{};
    store->SetManaged("dev-1");
    ::unlink(DesiredUpPath(state_dir).c_str());
    c.arrange(*this);
    base::Error err = host->Up(base::Context::Background());
    EXPECT_TRUE(err.Is(*c.want)) << err.Message();
    EXPECT_EQ(err.Message(), c.want->Message());
    EXPECT_EQ(Marked(), c.marked);
    EXPECT_EQ(runs.Started(), 0);
    EXPECT_EQ(host->CurrentEngine(), nullptr);
  }
}

TEST_F(EngineHostTest, UpStartsOneRunAndWritesThePrivateMarker) {
  ASSERT_FALSE(host->Up(base::Context::Background()));
  ASSERT_TRUE(WaitFor([&] { return runs.Running() == 1; }));
  EXPECT_EQ(States(), std::vector<std::string>{"connecting"});
  EXPECT_EQ(source->frame_waits, std::vector<base::Duration>{3s});
  ASSERT_TRUE(source->accessor);
  EXPECT_NE(source->accessor(), nullptr);
  EXPECT_EQ(source->accessor(), host->CurrentEngine());

  struct stat st {};
  ASSERT_EQ(::stat(DesiredUpPath(state_dir).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  ASSERT_EQ(::stat(state_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((dir + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // A second Up finds the run: no second engine, and the marker is not written again.
  ::unlink(DesiredUpPath(state_dir).c_str());
  ASSERT_FALSE(host->Up(base::Context::Background()));
  EXPECT_EQ(runs.Started(), 1);
  EXPECT_FALSE(Marked());
  EXPECT_EQ(host->Generation(), 1u);
}

TEST_F(EngineHostTest, TheLastHolderOnALoopThreadLeavesTheJoinToTheReaper) {
  ASSERT_FALSE(host->Up(base::Context::Background()));
  ASSERT_TRUE(WaitFor([&] { return runs.Running() == 1; }));
  // The last reference goes inside a task of the loop: no join there (which aborts a debug
  // build and can hang the loop), but the run is told to stop at once.
  std::promise<void> dropped;
  boost::asio::post(rt->Io(), [h = std::move(host), &dropped]() mutable {
    h.reset();
    dropped.set_value();
  });
  dropped.get_future().wait();
  ASSERT_TRUE(WaitFor([&] { return runs.Running() == 0; }));
  // Kept until reaped off the loop, which ends it (and lets go of its source).
  const long held = source.use_count();
  ReapReleased();
  EXPECT_LT(source.use_count(), held);
}

TEST_F(EngineHostTest, DownStopsTheRunAndRemovesTheMarker) {
  ASSERT_FALSE(host->Up(base::Context::Background()));
  ASSERT_TRUE(WaitFor([&] { return runs.Running() == 1; }));
  ASSERT_TRUE(Marked());
  ASSERT_FALSE(host->Down(base::Context::Background()));
  EXPECT_EQ(runs.Running(), 0);  // Down waited for the run to end
  EXPECT_FALSE(Marked());
  EXPECT_EQ(host->CurrentEngine(), nullptr);
  // A run that ends without an error is not restarted and reports nothing of its own.
  EXPECT_EQ(runs.Started(), 1);
  EXPECT_EQ(States(), std::vector<std::string>{"connecting"});
  // A missing marker is no error.
  EXPECT_FALSE(host->Down(base::Context::Background()));
}

TEST_F(EngineHostTest, DownWithoutARunClearsOnlyAStaleError) {
  store->SetConnection("idle", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(host->Down(base::Context::Background()));
  EXPECT_TRUE(States().empty());
  store->SetConnection("error", std::nullopt, std::nullopt, "auth", "bad key");
  ASSERT_FALSE(host->Down(base::Context::Background()));
  EXPECT_EQ(States(), std::vector<std::string>{"disconnected"});
}

TEST_F(EngineHostTest, DownReportsAMarkerThatCannotBeRemoved) {
  // A directory where the marker should be: removing it fails, the run stops all the same.
  ASSERT_FALSE(host->Up(base::Context::Background()));
  ASSERT_TRUE(WaitFor([&] { return runs.Running() == 1; }));
  ASSERT_EQ(::unlink(DesiredUpPath(state_dir).c_str()), 0);
  ASSERT_EQ(::mkdir(DesiredUpPath(state_dir).c_str(), 0700), 0);
  base::Error err = host->Down(base::Context::Background());
  EXPECT_EQ(err.Message().rfind("clear desired_up: ", 0), 0u) << err.Message();
  EXPECT_EQ(runs.Running(), 0);
}

TEST_F(EngineHostTest, FailuresBackOffFromTwoToSixtySeconds) {
  runs.Script({FakeRuns::Kind::kFail});
  ASSERT_FALSE(host->Up(base::Context::Background()));
  const char* want[] = {"2s", "4s", "8s", "16s", "32s", "1m0s", "1m0s"};
  const base::Duration waits[] = {2s, 4s, 8s, 16s, 32s, 60s, 60s};
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(WaitFor([&] { return lines->With("engine.run_failed").size() == i + 1; }));
    const std::string line = lines->With("engine.run_failed").back();
    EXPECT_NE(line.find("level=WARN"), std::string::npos) << line;
    EXPECT_NE(line.find("action=retry"), std::string::npos) << line;
    EXPECT_NE(line.find(std::string("retry_in=") + want[i]), std::string::npos) << line;
    EXPECT_EQ(runs.Started(), static_cast<int>(i + 1));
    // Not a moment before the delay is over.
    ASSERT_TRUE(WaitFor([&] { return timers.PendingCount() > 0; }));
    clock.Advance(waits[i] - 1ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(runs.Started(), static_cast<int>(i + 1));
    clock.Advance(1ms);
    ASSERT_TRUE(WaitFor([&] { return runs.Started() == static_cast<int>(i + 2); }));
  }
  // Every retry ran on an engine built anew, in the same generation.
  EXPECT_EQ(host->Generation(), 1u);
}

TEST_F(EngineHostTest, ALongRunStartsTheDelaysAgain) {
  using K = FakeRuns::Kind;
  runs.Script({K::kFail, K::kFail, K::kHeld, K::kFail});
  ASSERT_FALSE(host->Up(base::Context::Background()));
  ASSERT_TRUE(WaitFor([&] { return lines->With("retry_in=2s").size() == 1; }));
  AdvanceWhenArmed(2s);
  ASSERT_TRUE(WaitFor([&] { return lines->With("retry_in=4s").size() == 1; }));
  AdvanceWhenArmed(4s);
  // The third run lasts 61 s before it fails.
  ASSERT_TRUE(WaitFor([&] { return runs.Running() == 1 && runs.Started() == 3; }));
  clock.Advance(61s);
  runs.Release();
  ASSERT_TRUE(WaitFor([&] { return lines->With("engine.run_failed").size() == 3; }));
  EXPECT_NE(lines->With("engine.run_failed").back().find("retry_in=2s"), std::string::npos);
}

TEST_F(EngineHostTest, UpCutsARetryWaitShort) {
  using K = FakeRuns::Kind;
  runs.Script({K::kFail, K::kUntilCancel});
  ASSERT_FALSE(host->Up(base::Context::Background()));
  ASSERT_TRUE(WaitFor([&] { return lines->With("retry_in=2s").size() == 1; }));
  ASSERT_TRUE(WaitFor([&] { return timers.PendingCount() > 0; }));
  ::unlink(DesiredUpPath(state_dir).c_str());
  ASSERT_FALSE(host->Up(base::Context::Background()));
  ASSERT_TRUE(WaitFor([&] { return runs.Running() == 1; }));
  EXPECT_EQ(runs.Started(), 2);
  EXPECT_FALSE(Marked());
}

TEST_F(EngineHostTest, NoConfigurationAfterTheWaitEndsTheRunSilently) {
  runs.Script({FakeRuns::Kind::kFail});
  ASSERT_FALSE(host->Up(base::Context::Background()));
  ASSERT_TRUE(WaitFor([&] { return lines->With("retry_in=2s").size() == 1; }));
  {
    std::lock_guard l(source->mu);
    source->cfg.reset();
  }
  AdvanceWhenArmed(2s);
  // The run task ends and releases its run: Up no longer finds one.
  ASSERT_TRUE(
      WaitFor([&] { return host->Up(base::Context::Background()).Is(daemon::ErrNotEnrolled); }));
  EXPECT_EQ(runs.Started(), 1);
  EXPECT_EQ(States(), std::vector<std::string>{"connecting"});
}

TEST_F(EngineHostTest, StopReturnsAfterFiveSecondsWhenTheEngineHangs) {
  runs.Script({FakeRuns::Kind::kHang});
  ASSERT_FALSE(host->Up(base::Context::Background()));
  ASSERT_TRUE(WaitFor([&] { return runs.Running() == 1; }));
  std::atomic<bool> returned{false};
  std::thread stopper([&] {
    host->Stop(base::Context::Background());
    returned = true;
  });
  ASSERT_TRUE(WaitFor([&] { return timers.PendingCount() > 0; }));
  clock.Advance(5s - 1ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(returned.load());
  clock.Advance(1ms);
  ASSERT_TRUE(WaitFor([&] { return returned.load(); }));
  stopper.join();
  const auto expired = lines->With("engine.stop_wait.expired");
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_NE(expired[0].find("wait=5s"), std::string::npos) << expired[0];
  EXPECT_NE(expired[0].find("action=return_early"), std::string::npos) << expired[0];
  EXPECT_TRUE(Marked());  // Stop keeps the marker
  EXPECT_EQ(host->CurrentEngine(), nullptr);
}

TEST_F(EngineHostTest, ASupersededRunNeverTouchesTheNewerOne) {
  using K = FakeRuns::Kind;
  runs.Script({K::kHang, K::kUntilCancel});
  ASSERT_FALSE(host->Up(base::Context::Background()));
  ASSERT_TRUE(WaitFor([&] { return runs.Running() == 1; }));
  std::thread downer([&] { EXPECT_FALSE(host->Down(base::Context::Background())); });
  AdvanceWhenArmed(5s);
  downer.join();
  ASSERT_FALSE(host->Up(base::Context::Background()));
  ASSERT_TRUE(WaitFor([&] { return runs.Running() == 2; }));
  auto newer = host->CurrentEngine();
  ASSERT_NE(newer, nullptr);
  EXPECT_EQ(host->Generation(), 2u);

  // The old run fails at last: it neither rebuilds, nor ends the newer run, nor reports.
  runs.Release();
  ASSERT_TRUE(WaitFor([&] { return runs.Running() == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runs.Started(), 2);
  EXPECT_EQ(host->CurrentEngine(), newer);
  EXPECT_FALSE(runs.Contexts()[1].Done());
  EXPECT_EQ(States(), (std::vector<std::string>{"connecting", "connecting"}));
  EXPECT_TRUE(lines->With("engine.run_failed").empty());
  // And the newer run still answers to Down.
  ASSERT_FALSE(host->Down(base::Context::Background()));
  EXPECT_EQ(runs.Running(), 0);
}

TEST(EngineErrorCode, CategoryFirstThenWords) {
  struct Case {
    base::Error err;
    const char* want;
  } cases[] = {
      {base::Error(), ""},
      {tunnel::Categorize("port_conflict", base::Error::New("dns lookup timeout")),
       "port_conflict"},
      {base::Error::New("lookup relay.example: i/o timeout"), "dns"},
      {base::Error::New("Resolve failed"), "dns"},
      {base::Error::New("relay ticket expired"), "relay"},
      {base::Error::New("STUN binding failed"), "relay"},
      {base::Error::New("operation timed out"), "timeout"},
      {base::Error::New("context deadline exceeded"), "timeout"},
      {base::Error::New("WireGuard HANDSHAKE did not complete"), "auth"},
      {base::Errorf("parse private key: %w", base::Error::New("bad base64")), "auth"},
      {base::Error::New("wireguard device closed unexpectedly"), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(EngineErrorCode(c.err), c.want) << c.err.Message();
}

}  // namespace
}  // namespace corvane::runtime

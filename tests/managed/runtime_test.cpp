/*
 * Drives ManagedRuntime's state from outside, without starting its loops, and checks what its
 * callers see. NoteDataPlane sets the state that DataPlaneStopped, WhileUp and GoOffline then
 * depend on, and the change notifier tells of it; the runtime's own public addresses are kept
 * beside it. WhileUp and GoOffline also exclude each other, which the one threaded test pins down
 * with promises. Two plain functions are covered too: the sorting of errors into terminal and not,
 * and the parsing of loop intervals.
 */
#include "doubles/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "agent/errors.h"
#include "base/format.h"
#include "managed/managed_runtime.h"

namespace corvane::managed {
namespace {

using namespace std::chrono_literals;

// Takes pending signals without blocking until none is left, so a count covers just what came
// since the previous call.
int Drain(base::Notify& n) {
  int got = 0;
  while (n.TryWait()) ++got;
  return got;
}

TEST(ManagedRuntimeTest, DataPlaneChangesSignalOnFlipsAndEveryError) {
  RuntimeHooks hooks;
  ManagedRuntime rt(testing::TestRuntime(), hooks);
  // The test sets no notifier of its own, so it listens on the one the runtime holds in its hooks.
  base::Notify& change = *rt.hooks().data_plane_change;
  EXPECT_TRUE(rt.DataPlaneStopped()) << "a new runtime has no data plane";

  struct Step {
    const char* state;
    bool stopped;
    int signals;
  };
  // The rows are one sequence and their order matters, since each starts from the state the row
  // before left. A repeated "connected" or "disconnected" gives no signal, but the second "error"
  // in a row gives one although stopped stays true.
  const Step steps[] = {
      {"connecting", true, 0},   {"connected", false, 1},   {"connected", false, 0},
      {"disconnected", true, 1}, {"disconnected", true, 0}, {"error", true, 1},
      {"error", true, 1},        {"connected", false, 1},   {"error", true, 1},
  };
  for (const Step& s : steps) {
    rt.NoteDataPlane(s.state);
    EXPECT_EQ(rt.DataPlaneStopped(), s.stopped) << s.state;
    EXPECT_EQ(Drain(change), s.signals) << s.state;
  }
}

TEST(ManagedRuntimeTest, RefreshSelfIPv6CallsTheHookOnlyOnChange) {
  int calls = 0;
  RuntimeHooks hooks;
  // The lambda holds a reference to calls, which is declared before rt and so outlives it.
  hooks.on_self_public_change = [&] { ++calls; };
  ManagedRuntime rt(testing::TestRuntime(), hooks);
  rt.SetSelf({base::MustParseAddr("203.0.113.5"), {}});

  rt.RefreshSelfIPv6("2001:db8::5");
  rt.RefreshSelfIPv6("2001:db8::5");
  // One call in total: setting the IPv4 address and repeating the same IPv6 text add none.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(rt.SnapshotSelf().public_ipv6, base::MustParseAddr("2001:db8::5"));
  // Refreshing one family leaves the other as SetSelf stored it.
  EXPECT_EQ(rt.SnapshotSelf().public_ipv4, base::MustParseAddr("203.0.113.5"));

  rt.RefreshSelfIPv6("");
  EXPECT_EQ(calls, 2) << "an empty text clears a known address";
  EXPECT_FALSE(rt.SnapshotSelf().public_ipv6.IsValid());
  rt.RefreshSelfIPv6("not an address");
  EXPECT_EQ(calls, 2) << "unparsable is unknown too, which it already is";
}

TEST(ManagedRuntimeTest, WhileUpRunsOnlyWithTheDataPlaneUp) {
  ManagedRuntime rt(testing::TestRuntime(), RuntimeHooks{});
  int runs = 0;
  // Returns an error on purpose, so that a result passed through can be told from a call that
  // never ran.
  auto fn = [&] {
    ++runs;
    return base::Error::New("sent");
  };
  auto [ran, err] = rt.WhileUp(fn);
  EXPECT_FALSE(ran);
  // A skipped call yields no error either, so a caller has to look at ran to tell a skip from a
  // success.
  EXPECT_FALSE(err);
  rt.NoteDataPlane("connected");
  std::tie(ran, err) = rt.WhileUp(fn);
  EXPECT_TRUE(ran);
  EXPECT_EQ(err.Message(), "sent");
  // The call skipped while the data plane was down is not made up for once it is up.
  EXPECT_EQ(runs, 1);
}

// The offline report waits for a heartbeat on the wire, even when the data plane went down
// meanwhile; and it goes out only while the data plane is down.
TEST(ManagedRuntimeTest, OfflineReportNeverOverlapsAReportOnTheWire) {
  ManagedRuntime rt(testing::TestRuntime(), RuntimeHooks{});
  // Nothing listens there: the offline report fails at once once it is sent.
  auto client = agent::NewClient(testing::TestRuntime(), "http://127.0.0.1:1", "tok", "dev", "t");

  rt.NoteDataPlane("connected");
  EXPECT_FALSE(rt.GoOffline(base::Context::Background(), *client)) << "data plane is up";

  std::promise<void> entered;
  std::promise<void> release;
  std::atomic<bool> heartbeat_done{false};
  std::thread heartbeat([&] {
    rt.WhileUp([&] {
      entered.set_value();
      release.get_future().wait();
      heartbeat_done = true;
      return base::Error();
    });
  });
  // The state may change only once the heartbeat is inside WhileUp. Were the data plane down
  // first, WhileUp would skip the function, entered would never be set and this wait would not
  // end.
  entered.get_future().wait();
  // Has to return while the heartbeat is still running: release is set further down on this same
  // thread, so waiting here would deadlock.
  rt.NoteDataPlane("disconnected");

  std::atomic<bool> offline_returned{false};
  // A plain bool is enough, as it is read only after the join of the thread that writes it.
  bool offline_seen_done = false;
  std::thread offline([&] {
    rt.GoOffline(base::Context::Background(), *client);
    offline_seen_done = heartbeat_done.load();
    offline_returned = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(offline_returned) << "the offline report went out beside the heartbeat";
  // Must come before the joins: the heartbeat waits for it, and the offline report waits for the
  // heartbeat.
  release.set_value();
  heartbeat.join();
  offline.join();
  EXPECT_TRUE(offline_seen_done);
}

TEST(ManagedRuntimeTest, TerminalDeviceFaults) {
  struct Case {
    base::Error err;
    bool terminal;
  };
  // No error at all is not terminal, and a terminal error is still recognised when wrapped with
  // %w. A 500, a refused connection and a closed netmap stream leave the device running.
  const Case cases[] = {
      {{}, false},
      {agent::ErrDeviceTokenInvalid, true},
      {agent::ErrDeviceOwnerDisabled, true},
      {agent::ErrBlockedByAdministrator, true},
      {base::Errorf("heartbeat: %w", agent::ErrTenantSuspendedByService), true},
      {agent::SignInPolicyDenied("device_posture"), true},
      {agent::MakeControlplaneError({500, "internal", "boom", "", {}}), false},
      {base::Error::New("connection refused"), false},
      {agent::ErrNetmapStreamClosed, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsTerminalDeviceFault(c.err), c.terminal) << c.err.Message();
}

}  // namespace
}  // namespace corvane::managed

namespace corvane::managed {
namespace {

TEST(LoopIntervalsTest, ParsesWholeSecondsPerLoop) {
  using std::chrono::seconds;
  // Blanks around the list and after a comma are skipped.
  auto got = ParseLoopIntervals(" heartbeat=2, traffic=10 ");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->heartbeat, seconds(2));
  EXPECT_EQ(got->report, seconds(60)) << "left out: the default";
  EXPECT_EQ(got->traffic_window, seconds(10));
  // machine_key and conn_log have no default: left out, they stay empty, unlike report, which
  // falls back to 60 seconds.
  EXPECT_FALSE(got->machine_key.has_value());
  EXPECT_EQ(ParseLoopIntervals("machine_key=1")->machine_key, seconds(1));
  EXPECT_EQ(ParseLoopIntervals("conn_log=1")->conn_log, seconds(1));
  EXPECT_FALSE(ParseLoopIntervals("heartbeat=2")->conn_log.has_value());
  EXPECT_TRUE(ParseLoopIntervals("").ok());
  // In turn: no value, zero, too large, a fraction, a negative, a unit, an unknown name, and an
  // empty item with an empty value. The last shows that one bad item fails the whole list, though
  // heartbeat=2 is valid.
  for (const char* bad : {"heartbeat", "heartbeat=0", "report=3601", "report=1.5", "traffic=-1",
                          "traffic=5s", "sweep=5", "heartbeat=2,,report="}) {
    EXPECT_FALSE(ParseLoopIntervals(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace corvane::managed

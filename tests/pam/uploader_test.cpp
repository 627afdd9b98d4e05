/*
 * Checks how session events are queued, batched and retried on their way to the control plane.
 * Most of the tests put a recording fake behind the uploader and call Flush directly or let Run
 * work on a thread of its own; the last one sends through a real client to a control-plane double.
 * Time in the Run tests comes from a manual clock. A test may advance it only after the retry line
 * is logged, since an earlier step would pass before the timer is armed and the retry would not
 * come.
 */
#include "pam/uploader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "agent/client.h"
#include "agent/cp_double.h"
#include "doubles/runtime.h"
#include "pam/pam_testing.h"

namespace corvane::pam {
namespace {

using ::testing::HasSubstr;

SessionEvent Event(std::string id, std::string outcome = "active") {
  SessionEvent e;
  e.id = std::move(id);
  e.resource_id = "res-1";
  e.protocol = "ssh";
  e.source_addr = "100.64.0.3";
  e.outcome = std::move(outcome);
  e.started_at = base::SystemTime(std::chrono::seconds(1700000000));
  // An active session has no end yet; any other outcome gets an end five seconds after the start.
  if (e.outcome != "active") e.ended_at = e.started_at + std::chrono::seconds(5);
  return e;
}

// Records every batch; fails while told to.
struct FakeSend {
  std::mutex mu;
  std::vector<std::vector<SessionEvent>> batches;
  std::atomic<bool> fail{false};
  std::function<void()> during;  // runs inside the send
  Uploader::SendFunc Func() {
    return [this](const base::Context&, const std::vector<SessionEvent>& b) {
      // Runs before the lock is taken, so the hook may call back into the uploader or the fake.
      // The batch is recorded even when the send then fails.
      if (during) during();
      std::lock_guard lk(mu);
      batches.push_back(b);
      return fail ? base::Error::New("503") : base::Error();
    };
  }
  std::size_t Calls() {
    std::lock_guard lk(mu);
    return batches.size();
  }
};

TEST(Uploader, SendsTheNewestEventPerSessionInBatches) {
  FakeSend send;
  Uploader up(send.Func());
  up.Enqueue(Event("a"));
  up.Enqueue(Event("a", "closed"));
  EXPECT_FALSE(up.Flush(base::Context::Background()));
  ASSERT_EQ(send.batches.size(), 1u);
  ASSERT_EQ(send.batches[0].size(), 1u);
  EXPECT_EQ(send.batches[0][0].outcome, "closed");

  send.batches.clear();
  // 450 sessions make batches of 200, 200 and 50, in the order they were queued.
  for (int i = 0; i < 450; ++i) up.Enqueue(Event("s" + std::to_string(i)));
  EXPECT_FALSE(up.Flush(base::Context::Background()));
  ASSERT_EQ(send.batches.size(), 3u);
  EXPECT_EQ(send.batches[0].size(), 200u);
  EXPECT_EQ(send.batches[1].size(), 200u);
  EXPECT_EQ(send.batches[2].size(), 50u);
  EXPECT_EQ(send.batches[0][0].id, "s0");
  EXPECT_EQ(send.batches[2][49].id, "s449");
  EXPECT_EQ(up.Pending(), 0u);
}

TEST(Uploader, AnEventQueuedDuringItsSendIsKept) {
  FakeSend send;
  Uploader up(send.Func());
  up.Enqueue(Event("a"));
  bool once = true;
  // Queues a newer event for the session whose older one is being sent. The flag limits this to
  // the first send; the same Flush then goes round again and delivers the closed event as a second
  // batch.
  send.during = [&] {
    if (once) up.Enqueue(Event("a", "closed"));
    once = false;
  };
  EXPECT_FALSE(up.Flush(base::Context::Background()));
  ASSERT_EQ(send.batches.size(), 2u);
  EXPECT_EQ(send.batches[0][0].outcome, "active");
  EXPECT_EQ(send.batches[1][0].outcome, "closed");
}

TEST(Uploader, AFullQueueDropsTheOldestSession) {
  FakeSend send;
  send.fail = true;
  Uploader up(send.Func());
  testing::ScopedLog log;
  for (int i = 0; i < 2001; ++i) up.Enqueue(Event("s" + std::to_string(i)));
  up.Enqueue(Event("s5", "closed"));  // a newer event of a pending session drops nothing
  // The send fails, so Flush returns the error and the queue keeps its 2000 sessions: 2001 were
  // queued and s0, the oldest, made room.
  EXPECT_TRUE(up.Flush(base::Context::Background()));
  EXPECT_EQ(up.Pending(), 2000u);
  const auto lines = log->Lines("pam.session_report.dropped");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("reason=queue_full session_id=s0"));
  EXPECT_NE(send.batches[0][0].id, "s0");
}

// Waits (bounded) until the fake has seen n sends.
bool WaitCalls(FakeSend& send, std::size_t n) {
  for (int i = 0; i < 5000 && send.Calls() < n; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return send.Calls() >= n;
}

TEST(Uploader, BacksOffByDoublingToAMinute) {
  FakeSend send;
  send.fail = true;
  base::ManualClock clock;
  base::TimerQueue timers(clock);
  testing::ScopedLog log;
  // The retry line comes once the timer is armed again: only then may the clock move.
  auto wait_armed = [&](std::size_t n) {
    for (int i = 0; i < 5000 && log->Lines("pam.session_report.retrying").size() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return log->Lines("pam.session_report.retrying").size() >= n;
  };
  Uploader up(send.Func(), timers);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  up.Enqueue(Event("a"));
  std::thread runner([&, c = ctx] { up.Run(c); });
  ASSERT_TRUE(WaitCalls(send, 1));
  // The wait doubles from 1 to 32 seconds; the next would be 64 and is held at 60, which then
  // repeats.
  const int steps[] = {1, 2, 4, 8, 16, 32, 60, 60};
  std::size_t calls = 1;
  for (int s : steps) {
    ASSERT_TRUE(wait_armed(calls));
    EXPECT_THAT(log->Lines("pam.session_report.retrying").back(),
                HasSubstr("backoff=" + base::FormatDuration(std::chrono::seconds(s))));
    // Stops one millisecond short of the wait to show that no send happens early; the last
    // millisecond then sets it off.
    clock.Advance(std::chrono::seconds(s) - std::chrono::milliseconds(1));
    EXPECT_EQ(send.Calls(), calls) << "too early at step " << s;
    clock.Advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(WaitCalls(send, ++calls)) << "step " << s;
  }
  ASSERT_TRUE(wait_armed(calls));
  // A new event starts an attempt at once; success returns to the 30 s period.
  send.fail = false;
  up.Enqueue(Event("b"));
  ASSERT_TRUE(WaitCalls(send, ++calls));
  up.Enqueue(Event("c"));  // pending when the context ends: the final flush sends it
  cancel();
  runner.join();
  // The end of the context adds exactly one send, the final flush carrying c.
  EXPECT_EQ(send.Calls(), calls + 1);
  EXPECT_EQ(up.Pending(), 0u);
}

// Against the control-plane double: four refusals, then the reports go through. The back-off
// runs on a manual clock (its steps are checked above), so the test takes no real time.
TEST(UploaderControlPlane, RetriesUntilTheControlPlaneAccepts) {
  agent::testing::ControlPlaneDouble cp;
  cp.Control("/control/add_device", R"({"device_id":"dev-u","device_token":"tok-u"})");
  const std::string path = "/api/v1/device-agent/devices/dev-u/privileged-sessions";
  // The first four posts get a 500; after that the double gives its own answer.
  cp.Respond(R"({"method":"POST","path":")" + path +
             R"(","status":500,"body":{"code":"internal","message":"down"},"count":4})");
  agent::ClientOptions o;
  o.ca_file = cp.Ca();
  o.proxy = agent::ProxySettings{};
  agent::Client client(corvane::testing::TestRuntime(), cp.Url(), "tok-u", "dev-u", "1.0.0", o);
  base::ManualClock clock;
  base::TimerQueue timers(clock);
  testing::ScopedLog log;
  Uploader up(
      [&](const base::Context& ctx, const std::vector<SessionEvent>& events) {
        std::vector<agent::PrivilegedSession> out;
        for (const auto& e : events)
          out.push_back({e.id, e.resource_id, e.protocol, e.source_addr, e.username, e.outcome,
                         e.reason, e.started_at, e.ended_at, e.bytes_in, e.bytes_out, e.recording,
                         e.requests, e.denied_requests});
        return client.ReportPrivilegedSessions(ctx, out);
      },
      timers);
  up.Enqueue(Event("one"));
  up.Enqueue(Event("two"));
  up.Enqueue(Event("one", "closed"));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread runner([&, c = ctx] { up.Run(c); });
  // After each refusal the retry is armed (its line is logged); only then may the clock move.
  for (std::size_t n = 1; n <= 4; ++n) {
    for (int i = 0; i < 20000 && log->Lines("pam.session_report.retrying").size() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(log->Lines("pam.session_report.retrying").size(), n);
    EXPECT_EQ(cp.RequestsTo(path).size(), n);
    // The waits are 1, 2, 4 and 8 seconds for n from 1 to 4; the last one sets off the fifth post,
    // which succeeds.
    clock.Advance(std::chrono::seconds(1 << (n - 1)));
  }
  for (int i = 0; i < 20000 && up.Pending() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  cancel();
  runner.join();
  ASSERT_EQ(up.Pending(), 0u);

  const auto posts = cp.RequestsTo(path);
  ASSERT_EQ(posts.size(), 5u);
  const auto& last = posts.back().at("json").as_object().at("sessions").as_array();
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last[0].as_object().at("id").as_string(), "one");
  // The closed event replaced the active one in its place, so one still comes before two.
  EXPECT_EQ(last[0].as_object().at("outcome").as_string(), "closed");
  EXPECT_EQ(last[1].as_object().at("id").as_string(), "two");
  EXPECT_EQ(last[1].as_object().at("outcome").as_string(), "active");
}

}  // namespace
}  // namespace corvane::pam

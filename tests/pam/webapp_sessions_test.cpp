/*
 * These tests check how single web requests are gathered into windows, one per web app and source
 * address, and which events and log lines a window produces. A request enters with Begin and
 * leaves with Finish; the first proxied one reports "active", and the end of the window, by idle
 * time, Revoke or CloseAll, reports the final outcome. The Windows fixture collects the events
 * under a mutex and drives the idle timers with a manual clock, so the times are exact. One last
 * test runs the same path on the real clock and the process's timer queue.
 */
#include "pam/webapp_sessions.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "pam/pam_testing.h"

namespace corvane::pam {
namespace {

using namespace std::chrono_literals;

// Windows on a manual clock: the gateway's wall clock follows it.
class Windows : public ::testing::Test {
 protected:
  Windows()
      : queue_(clock_),
        start_(clock_.Now()),
        sessions_([this] { return Now(); },
                  [this](const SessionEvent& e) {
                    std::lock_guard lk(mu_);
                    events_.push_back(e);
                  },
                  queue_) {}

  // Wall time is a fixed start plus whatever the manual clock has advanced, so Advance(19min)
  // moves the timers and the event timestamps together.
  base::SystemTime Now() const {
    return base::SystemTime(std::chrono::seconds(1700000000)) +
           std::chrono::duration_cast<base::SystemTime::duration>(clock_.Now() - start_);
  }
  // Hands out a copy made under the lock, so a test can go through it while further events arrive.
  std::vector<SessionEvent> Events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  std::vector<std::string> Outcomes() {
    std::vector<std::string> out;
    for (const auto& e : Events()) out.push_back(e.outcome);
    return out;
  }
  // One request from begin to end.
  std::shared_ptr<WebWindow> Request(const std::string& id, base::Addr src, WebAppOutcome o,
                                     std::string_view reason = "") {
    // Each such request counts 100 bytes in and 1000 out, which the byte totals in the tests rely
    // on.
    auto w = sessions_.Begin(id, src);
    sessions_.Finish(w, o, reason, 100, 1000);
    return w;
  }

  testing::ScopedLog log_;
  base::ManualClock clock_;
  base::TimerQueue queue_;
  const base::MonoTime start_;
  std::mutex mu_;
  std::vector<SessionEvent> events_;
  // Declared after the queue, the mutex and the event list, so it is destroyed before them and its
  // callback can't meet members that are already gone.
  WebAppSessions sessions_;
  const base::Addr alice_ = *base::Addr::Parse("100.64.0.7");
  const base::Addr bob_ = *base::Addr::Parse("100.64.0.8");
};

TEST_F(Windows, RequestsOfOneMemberShareAWindowReportedOnceActiveAndOnceClosed) {
  auto first = sessions_.Begin("web-1", alice_);
  auto second = sessions_.Begin("web-1", alice_);  // another connection, at the same time
  EXPECT_EQ(first, second);
  EXPECT_NE(sessions_.Begin("web-2", alice_), first);
  EXPECT_NE(sessions_.Begin("web-1", bob_), first);
  sessions_.Finish(first, WebAppOutcome::kProxied, "", 10, 20);
  // The idle time counts from the last finish, so the window ends at 9 + 10 = 19 minutes and is
  // still open at 18.
  clock_.Advance(9min);
  sessions_.Finish(second, WebAppOutcome::kProxied, "", 1, 2);
  EXPECT_EQ(Outcomes(), std::vector<std::string>{"active"});
  clock_.Advance(9min);
  EXPECT_EQ(Outcomes(), std::vector<std::string>{"active"});
  clock_.Advance(1min);  // ten minutes after the last request of either
  ASSERT_EQ(Outcomes(), (std::vector<std::string>{"active", "closed"}));
  const SessionEvent closed = Events()[1];
  EXPECT_EQ(closed.id, first->id);
  EXPECT_EQ(closed.protocol, "web_app");
  EXPECT_EQ(closed.source_addr, "100.64.0.7");
  // Both requests add up: 10 + 1 bytes in and 20 + 2 out. The start is that of the first Begin, 19
  // minutes ago.
  EXPECT_EQ(closed.requests, 2);
  EXPECT_EQ(closed.bytes_in, 11);
  EXPECT_EQ(closed.bytes_out, 22);
  EXPECT_EQ(closed.started_at, Now() - 19min);
  EXPECT_EQ(closed.ended_at, Now());
  EXPECT_FALSE(Events()[0].ended_at.has_value());
  // The web-2 window and bob's were opened too, but nothing was proxied in them, so they add no
  // line here.
  EXPECT_EQ(log_->Lines("pam.web_app.session.started").size(), 1u);
  const auto ended = log_->Lines("pam.web_app.session.ended");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_NE(ended[0].find("outcome=closed"), std::string::npos);
  EXPECT_NE(ended[0].find("requests=2"), std::string::npos);

  // The next request opens a new window.
  auto again = sessions_.Begin("web-1", alice_);
  EXPECT_NE(again->id, first->id);
}

TEST_F(Windows, RefusalsOnlyEndDeniedWithTheFirstReason) {
  Request("web-1", alice_, WebAppOutcome::kDenied, "rule_denied");
  Request("web-1", alice_, WebAppOutcome::kFailed, "target_unreachable");
  Request("web-1", alice_, WebAppOutcome::kDenied, "not_authorized");
  // A refused handshake needs no Begin or Finish, yet counts as a denied request in the same
  // window. The totals are 4 requests, 3 of them denied, and 3 * 100 + 5 = 305 bytes in.
  sessions_.RejectHandshake("web-1", alice_, "ca_key_unavailable", 5, 6);
  clock_.Advance(10min);
  ASSERT_EQ(Outcomes(), std::vector<std::string>{"denied"});
  const SessionEvent e = Events()[0];
  EXPECT_EQ(e.reason, "rule_denied");
  EXPECT_EQ(e.requests, 4);
  EXPECT_EQ(e.denied_requests, 3);  // failed requests are not denied ones
  EXPECT_EQ(e.bytes_in, 305);

  // With failures alone the outcome is "failed" and the reason is that of the failure; in the
  // window above, a denial outweighed it.
  Request("web-2", alice_, WebAppOutcome::kFailed, "target_unreachable");
  Request("web-3", alice_, WebAppOutcome::kNone);
  clock_.Advance(10min);
  ASSERT_EQ(Outcomes(), (std::vector<std::string>{"denied", "failed"}));
  EXPECT_EQ(Events()[1].reason, "target_unreachable");
  EXPECT_EQ(sessions_.OpenWindows(), 0u);  // web-3 ended without a report
}

// One proxied request is enough: the window is reported as active from then on and ends as closed,
// but the earlier denial stays in its count.
TEST_F(Windows, ADeniedThenProxiedWindowEndsClosed) {
  Request("web-1", alice_, WebAppOutcome::kDenied, "rule_denied");
  Request("web-1", alice_, WebAppOutcome::kProxied);
  clock_.Advance(10min);
  EXPECT_EQ(Outcomes(), (std::vector<std::string>{"active", "closed"}));
  EXPECT_EQ(Events()[1].denied_requests, 1);
}

TEST_F(Windows, ARunningRequestKeepsTheWindowOpen) {
  auto w = Request("web-1", alice_, WebAppOutcome::kProxied);
  clock_.Advance(5min);
  auto running = sessions_.Begin("web-1", alice_);
  clock_.Advance(20min);  // the timer fires while the request runs: nothing happens
  EXPECT_EQ(Outcomes(), std::vector<std::string>{"active"});
  // Finishing at minute 25 starts a full ten minutes of idle time, so the window must still be
  // open after 9:59 and close one second later.
  sessions_.Finish(running, WebAppOutcome::kProxied, "", 0, 0);
  clock_.Advance(9min + 59s);
  EXPECT_EQ(Outcomes(), std::vector<std::string>{"active"});
  clock_.Advance(1s);
  EXPECT_EQ(Outcomes(), (std::vector<std::string>{"active", "closed"}));
  // A request that finishes on an ended window is dropped with its bytes.
  sessions_.Finish(running, WebAppOutcome::kProxied, "", 1, 1);
  // w and running are the same window, and it has already been reported, so late bytes must not
  // bring a further event.
  sessions_.AddBytes(w, 1, 1);
  EXPECT_EQ(Events().size(), 2u);
}

TEST_F(Windows, RevokeEndsOnlyWindowsThatGotThrough) {
  Request("web-1", alice_, WebAppOutcome::kProxied);
  Request("web-1", bob_, WebAppOutcome::kDenied, "rule_denied");
  Request("web-2", alice_, WebAppOutcome::kProxied);
  Resource still;
  still.id = "web-2";
  still.allowed = {alice_};
  Resource narrowed;
  narrowed.id = "web-1";
  narrowed.allowed = {};
  // Revoke compares each window's source address with the resource's allowed list. Alice is no
  // longer on web-1's list but still on web-2's, so just her web-1 window ends.
  sessions_.Revoke({{"web-1", narrowed}, {"web-2", still}});
  auto events = Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].outcome, "revoked");
  EXPECT_EQ(events[2].reason, "access_revoked");
  EXPECT_EQ(events[2].resource_id, "web-1");
  EXPECT_EQ(sessions_.OpenWindows(), 2u);  // bob's (never got through) and web-2's

  // What is still open ends with the outcome it has earned: bob's window as denied, web-2 as
  // closed.
  sessions_.CloseAll();
  EXPECT_EQ(Outcomes(),
            (std::vector<std::string>{"active", "active", "revoked", "denied", "closed"}));
  EXPECT_EQ(sessions_.OpenWindows(), 0u);
  clock_.Advance(1h);  // the stopped timers stay quiet
  EXPECT_EQ(Events().size(), 5u);
}

TEST(WebAppSessionsRealClock, IdleTimerOnTheProcessQueue) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> outcomes;
  // The callback's mutex, condition variable and list are declared first, so they outlive the
  // sessions object.
  WebAppSessions s([] { return std::chrono::system_clock::now(); },
                   [&](const SessionEvent& e) {
                     std::lock_guard lk(mu);
                     outcomes.push_back(e.outcome);
                     cv.notify_all();
                   },
                   base::TimerQueue::Default(), 50ms);
  auto w = s.Begin("web-1", *base::Addr::Parse("100.64.0.7"));
  s.Finish(w, WebAppOutcome::kProxied, "", 0, 0);
  // Taken after Finish because the callback locks the same mutex. The 20 seconds are just an upper
  // bound for a slow machine; the wait ends as soon as both outcomes are in, normally soon after
  // the 50 ms idle time.
  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return outcomes.size() == 2; }));
  EXPECT_EQ(outcomes, (std::vector<std::string>{"active", "closed"}));
}

}  // namespace
}  // namespace corvane::pam

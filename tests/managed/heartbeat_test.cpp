// The generation's heartbeat against the control-plane double, on a manual clock.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "agent/cp_double.h"
#include "agent/errors.h"
#include "base/timer.h"
#include "doubles/runtime.h"
#include "doubles/wait.h"
#include "managed/managed_runtime.h"

namespace corvane::managed {
namespace {

using namespace std::chrono_literals;
using agent::testing::CaptureLog;
using agent::testing::ControlPlaneDouble;

using corvane::testing::WaitFor;

const agent::TimePoint kWallNow = agent::TimePoint(std::chrono::hours(24 * 365 * 56));

class HeartbeatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = CaptureLog::Install();
    cp_.Control("/control/add_device", R"({"device_id":"dev-1","device_token":"tok-1"})");
    client_ = agent::NewClient(corvane::testing::TestRuntime(), cp_.Url(), "tok-1", "dev-1", "t");
    client_->SetDeviceTokenExpiresAt(kWallNow + 48h);
    RuntimeHooks hooks;
    hooks.stun_servers = [] { return std::vector<std::string>{}; };
    hooks.on_frame = [](std::shared_ptr<const agent::NetMapFrame>) {};
    // Counts network-report passes that go as far as discovery, then stops them there.
    hooks.discover_mapped = [this](
                                const base::Context&,
                                const std::vector<std::string>&) -> base::Result<base::AddrPort> {
      report_passes_.fetch_add(1);
      return base::Error::New("no discovery here");
    };
    RuntimeOptions options;
    options.timers = &timers_;
    options.wall_now = [] { return kWallNow; };
    rt_ = std::make_unique<ManagedRuntime>(corvane::testing::TestRuntime(), hooks, options);
  }
  void TearDown() override {
    cancel_();
    rt_.reset();
    log_->Uninstall();
  }

  void Start() {
    ASSERT_FALSE(rt_->Run(ctx_, client_, [this](const base::Error& err) {
      faults_.fetch_add(1);
      last_fault_ = err.Message();
    }));
    // The heartbeat's and the network report's tickers: both armed means both run.
    ASSERT_TRUE(WaitFor([&] { return timers_.PendingCount() == 2; }));
  }
  // Requests to the device's route; answered only: those whose reply the double has decided.
  int Count(const std::string& suffix, bool answered = false) {
    int n = 0;
    for (const auto& r : cp_.Requests()) {
      const boost::json::object& o = r.as_object();
      const std::string path(o.at("path").as_string());
      if (answered && !o.contains("status")) continue;
      if (path.size() >= suffix.size() && path.ends_with("/dev-1/" + suffix)) ++n;
    }
    return n;
  }
  // Every request's path and answer, for failure messages.
  std::string Trail() {
    std::string out;
    for (const auto& r : cp_.Requests()) {
      const boost::json::object& o = r.as_object();
      out += "\n  " + std::string(o.at("path").as_string());
      if (const auto* status = o.if_contains("status"))
        out += " " + boost::json::serialize(*status);
    }
    return out;
  }
  bool Reaches(const std::string& suffix, int n) {
    return WaitFor([&] { return Count(suffix) >= n; });
  }
  // A change to the device's state made after this shapes only later replies.
  bool Answered(const std::string& suffix, int n) {
    return WaitFor([&] { return Count(suffix, true) >= n; });
  }

  ControlPlaneDouble cp_{{"--plain", "--keepalive-interval", "0"}};
  std::shared_ptr<CaptureLog> log_;
  base::ManualClock clock_;
  base::TimerQueue timers_{clock_};
  std::shared_ptr<agent::Client> client_;
  std::unique_ptr<ManagedRuntime> rt_;
  std::pair<base::Context, base::CancelFunc> ctx_pair_ =
      base::WithCancel(base::Context::Background());
  base::Context& ctx_ = ctx_pair_.first;
  base::CancelFunc& cancel_ = ctx_pair_.second;
  std::atomic<int> faults_{0};
  std::atomic<int> report_passes_{0};
  std::string last_fault_;
};

// Up sends a heartbeat at once and wakes the report scheduler; ticks send one every 60 s
// while up; each down period gets exactly one offline report, ticks or not.
TEST_F(HeartbeatTest, FollowsTheDataPlaneAndTheTicker) {
  Start();
  rt_->NoteDataPlane("connected");
  ASSERT_TRUE(Reaches("heartbeat", 1));
  EXPECT_TRUE(WaitFor([&] { return report_passes_.load() >= 1; }))
      << "going up wakes the network report";
  clock_.Advance(60s);
  ASSERT_TRUE(Reaches("heartbeat", 2));
  clock_.Advance(60s);
  ASSERT_TRUE(Reaches("heartbeat", 3));

  rt_->NoteDataPlane("disconnected");
  ASSERT_TRUE(Reaches("disconnect", 1));
  clock_.Advance(60s);
  clock_.Advance(60s);
  rt_->NoteDataPlane("connected");
  ASSERT_TRUE(Reaches("heartbeat", 4));
  rt_->NoteDataPlane("disconnected");
  ASSERT_TRUE(Reaches("disconnect", 2));
  // A last tick, marked by an up-wake after it, shows that no heartbeat or offline report
  // went out in between.
  clock_.Advance(60s);
  rt_->NoteDataPlane("connected");
  ASSERT_TRUE(Reaches("heartbeat", 5));
  EXPECT_EQ(Count("disconnect"), 2);
  EXPECT_EQ(Count("heartbeat"), 5);
  EXPECT_EQ(Count("token/refresh"), 0) << "48 h left";
  EXPECT_EQ(faults_.load(), 0);
}

TEST_F(HeartbeatTest, RefreshesTheTokenOnlyWithin24Hours) {
  struct Case {
    const char* name;
    agent::TimePoint expires;
    bool refreshed;
  };
  const Case cases[] = {
      {"exactly 24 h", kWallNow + 24h, true},
      {"24 h and 1 s", kWallNow + 24h + 1s, false},
      {"expired", kWallNow - 1h, true},
      {"never set", agent::TimePoint{}, true},
  };
  for (const Case& c : cases) {
    const int before = Count("token/refresh");
    client_->SetDeviceTokenExpiresAt(c.expires);
    EXPECT_FALSE(MaybeRefreshToken(ctx_, *client_, kWallNow)) << c.name;
    EXPECT_EQ(Count("token/refresh") - before, c.refreshed ? 1 : 0) << c.name;
    if (c.refreshed) {
      EXPECT_GT(client_->DeviceTokenExpiresAt(), std::chrono::system_clock::now() + 24h * 50)
          << c.name << ": the double grants 60 days";
    } else {
      EXPECT_EQ(client_->DeviceTokenExpiresAt(), c.expires) << c.name;
    }
  }
  EXPECT_EQ(log_->Lines("managed.device_token.renewed").size(), 3u);
}

// The ticker refreshes the token even with the data plane down; a failed refresh is logged
// with the time left and never reaches the fault callback.
TEST_F(HeartbeatTest, TickRefreshesAndLogsAFailedRefresh) {
  client_->SetDeviceTokenExpiresAt(kWallNow + 23h + 31min);
  cp_.Respond(R"({"method":"POST","path":"/api/v1/device-agent/devices/dev-1/token/refresh",)"
              R"("status":500,"body":{"code":"internal","message":"boom"},"count":1})");
  Start();
  clock_.Advance(60s);
  ASSERT_TRUE(Reaches("token/refresh", 1));
  ASSERT_TRUE(WaitFor([&] { return !log_->Lines("managed.device_token.refresh_failed").empty(); }));
  EXPECT_NE(log_->Lines("managed.device_token.refresh_failed")[0].find("expires_in=24h0m0s"),
            std::string::npos)
      << log_->Lines("managed.device_token.refresh_failed")[0];
  clock_.Advance(60s);
  ASSERT_TRUE(Reaches("token/refresh", 2));
  ASSERT_TRUE(WaitFor([&] { return !log_->Lines("managed.device_token.renewed").empty(); }));
  EXPECT_EQ(faults_.load(), 0);
}

// A 500 is logged and the heartbeat goes on; a blocked device ends the heartbeat after one
// fault callback.
TEST_F(HeartbeatTest, FailuresAndTheTerminalFault) {
  cp_.Respond(R"({"method":"POST","path":"/api/v1/device-agent/devices/dev-1/heartbeat",)"
              R"("status":500,"body":{"code":"internal","message":"boom"},"count":1})");
  // The network report, on its own ticker, would meet the block too and report it with a
  // fault of its own: it is kept accepted, so that every fault counted below is the heartbeat's.
  cp_.Respond(R"({"method":"POST","path":"/api/v1/device-agent/devices/dev-1/network",)"
              R"("status":204,"count":1000})");
  Start();
  rt_->NoteDataPlane("connected");
  ASSERT_TRUE(Reaches("heartbeat", 1));
  ASSERT_TRUE(WaitFor([&] { return !log_->Lines("managed.heartbeat.failed").empty(); }));
  clock_.Advance(60s);
  ASSERT_TRUE(Answered("heartbeat", 2));
  EXPECT_EQ(faults_.load(), 0);

  cp_.Control("/control/device", R"({"device_id":"dev-1","state":"blocked"})");
  clock_.Advance(60s);
  ASSERT_TRUE(WaitFor([&] { return faults_.load() == 1; }));
  // The heartbeat's ticker goes with its task: nothing more can follow.
  ASSERT_TRUE(WaitFor([&] { return timers_.PendingCount() == 1; })) << "the heartbeat went on";
  EXPECT_EQ(Count("heartbeat"), 3);
  EXPECT_EQ(Count("disconnect"), 0);
  EXPECT_EQ(faults_.load(), 1) << Trail();
}

}  // namespace
}  // namespace corvane::managed

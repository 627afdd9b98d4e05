// Traffic reports: the per-peer deltas, and the report loop and the engine-stop flush against
// the control-plane double on a manual clock.

#include "managed/traffic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "agent/cp_double.h"
#include "agent/errors.h"
#include "base/encoding.h"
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

// The differ remembers each peer's last totals between calls, so the order of the Diff calls is
// part of the test.
TEST(PeerTrafficDifferTest, DeltasWithoutIdsOrTrafficAndReset) {
  PeerTrafficDiffer d;
  const std::unordered_map<std::string, std::string> ids = {{"aa", "dev-a"}, {"bb", "dev-b"}};
  // On the first call there is nothing to subtract, so the full totals count as traffic.
  auto rows = d.Diff({{"aa", {5000, 100}}, {"bb", {10, 0}}, {"cc", {999, 999}}}, ids);
  ASSERT_EQ(rows.size(), 2u) << "a peer without device id is never reported";
  // aa went backwards (re-created): counted from zero; bb had no traffic: no row.
  rows = d.Diff({{"aa", {1000, 100}}, {"bb", {10, 0}}, {"cc", {2000, 2000}}}, ids);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].peer_device_id, "dev-a");
  EXPECT_EQ(rows[0].tx_bytes, 1000u);
  // Each direction is compared by itself: sent bytes fell from 5000 to 1000 and restart from zero,
  // while received bytes stayed at 100 and give 0.
  EXPECT_EQ(rows[0].rx_bytes, 0u);
}

TEST(PeerTrafficDifferTest, KeepsTheBusiestPeersBusiestFirst) {
  PeerTrafficDiffer d;
  std::map<std::string, tunnel::PeerTrafficTotal> totals;
  std::unordered_map<std::string, std::string> ids;
  for (int i = 0; i < 200; ++i) {
    const std::string key = "k" + std::to_string(i);
    // 7 and 200 share no factor, so the totals are the numbers 1 to 200, each once and out of key
    // order. Without ties, the expected order and cut are exact.
    totals[key] = {static_cast<std::uint64_t>(i * 7 % 200 + 1), 1};
    ids[key] = "dev-" + std::to_string(i);
  }
  const auto rows = d.Diff(totals, ids);
  ASSERT_EQ(rows.size(), kMaxPeerRows);
  EXPECT_EQ(rows.front().tx_bytes, 200u);
  // The rows kept are the top kMaxPeerRows totals, so the smallest of them is 200 - kMaxPeerRows +
  // 1.
  EXPECT_EQ(rows.back().tx_bytes, 200u - kMaxPeerRows + 1);
  for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_GE(rows[i - 1].tx_bytes, rows[i].tx_bytes);
}

TEST(TrafficTest, PeerHexToDeviceIdDecodesKeys) {
  agent::NetMapFrame frame;
  const std::string key(32, '\x01');
  frame.peers.push_back({.device_id = "dev-1", .public_key = base::Base64Encode(key)});
  frame.peers.push_back({.device_id = "dev-2", .public_key = "not base64!"});
  // Has the same key as dev-1 but no device ID; it must be skipped and not overwrite the first
  // entry.
  frame.peers.push_back({.device_id = "", .public_key = base::Base64Encode(key)});
  const auto m = PeerHexToDeviceID(frame);
  ASSERT_EQ(m.size(), 1u);
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += "01";
  EXPECT_EQ(m.at(hex), "dev-1");
}

TEST(TrafficTest, ReportIdsAndRejections) {
  std::set<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    const std::string id = NewTrafficReportID();
    ASSERT_EQ(id.size(), 32u);
    ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 50u);
  // These answers condemn the report itself, so sending it again is pointless. The status is found
  // through the wrapping as well.
  for (int status : {400, 413, 422}) {
    EXPECT_TRUE(RejectedTrafficReport(
        base::Errorf("traffic: %w", agent::MakeControlplaneError({status, "bad", "bad", "", {}}))))
        << status;
  }
  // These say nothing against the report's content, so it may be sent again later; the same holds
  // for an error without a status.
  for (int status : {401, 429, 500, 503}) {
    EXPECT_FALSE(RejectedTrafficReport(agent::MakeControlplaneError({status, "x", "x", "", {}})))
        << status;
  }
  EXPECT_FALSE(RejectedTrafficReport(base::Error::New("connection refused")));
}

// Counts handed out per harvest, so each report's bytes tell which window it is.
class FakeSource final : public TrafficSource {
 public:
  void CloseAllFlows() override { closed.fetch_add(1); }
  tunnel::AccessLog HarvestAccessLog() override { return {}; }
  std::optional<ConnectionEvents> HarvestConnectionEvents() override { return ConnectionEvents{}; }
  std::optional<tunnel::TrafficWindow> HarvestTrafficWindow() override {
    // fetch_add returns the old value, so the first harvest is number 1 and carries 1000 bytes,
    // the second 2000, and so on.
    const std::uint64_t n = harvests.fetch_add(1) + 1;
    return tunnel::TrafficWindow{n * 1000, n, 1};
  }
  std::optional<std::map<std::string, tunnel::PeerTrafficTotal>> PeerTrafficTotals() override {
    return std::nullopt;
  }
  // Atomic, as the report loop harvests on its own thread while the test flushes and reads.
  std::atomic<int> closed{0};
  std::atomic<std::uint64_t> harvests{0};
};

// 2026-12-17 10:03:20 UTC.
const agent::TimePoint kStart =
    agent::TimePoint(std::chrono::sys_days(std::chrono::year(2026) / 12 / 17)) + 10h + 3min + 20s;
// Holds the device ID that SetUp registers; the two must stay the same, or Reports and Fail would
// look at the wrong path.
constexpr const char* kTrafficPath = "/api/v1/device-agent/devices/dev-1/traffic";

// Runs a whole ManagedRuntime against the control-plane double, with one manual clock behind both
// its timers and its wall time. A test advances the clock, waits for the posts this causes, and
// calls Settle before it advances again.
class TrafficLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = CaptureLog::Install();
    // The double has to know the device and its token before the runtime makes its first request.
    cp_.Control("/control/add_device", R"({"device_id":"dev-1","device_token":"tok-1"})");
    client_ = agent::NewClient(corvane::testing::TestRuntime(), cp_.Url(), "tok-1", "dev-1", "t");
    // Far beyond the minutes by which the tests move the clock, so the token's expiry plays no
    // part.
    client_->SetDeviceTokenExpiresAt(kStart + 480h);
    RuntimeHooks hooks;
    hooks.stun_servers = [] { return std::vector<std::string>{}; };
    hooks.on_frame = [](agent::NetMapFrame) {};
    hooks.current_traffic = [this] { return source_; };
    RuntimeOptions options;
    options.timers = &timers_;
    // Read once, so that wall time is kStart plus what the clock has advanced since: after 100 s
    // it is 10:05:00.
    const base::MonoTime origin = clock_.Now();
    options.wall_now = [this, origin] {
      return kStart + std::chrono::duration_cast<agent::TimePoint::duration>(clock_.Now() - origin);
    };
    rt_ = std::make_unique<ManagedRuntime>(corvane::testing::TestRuntime(), hooks, options);
    ASSERT_FALSE(rt_->Run(ctx_, client_, [this](const base::Error&) { faults_.fetch_add(1); }));
    Settle();
  }
  void TearDown() override {
    // Cancelled first, so that the runtime's end finds its work already told to stop. The log
    // capture goes last, to catch what the runtime still writes while ending. A test that has
    // already done the first two steps can go through here again.
    cancel_();
    rt_.reset();
    log_->Uninstall();
  }
  // The heartbeat's and the network report's tickers and the traffic loop's sleep armed:
  // the traffic loop waits.
  void Settle() {
    // Waiting for the sleep to be armed matters: if the clock moved earlier, the loop would plan
    // its sleep from the later time and a window would end elsewhere than the test expects.
    ASSERT_TRUE(WaitFor([&] { return timers_.PendingCount() == 3; }));
  }
  // Lists attempts, not deliveries: a report answered with 503 shows up here, and once more when
  // it is retried.
  std::vector<boost::json::object> Reports() {
    std::vector<boost::json::object> out;
    for (const auto& r : cp_.RequestsTo(kTrafficPath)) out.push_back(r.at("json").as_object());
    return out;
  }
  // Makes the next count posts to the traffic path fail with this status; later ones are answered
  // normally again.
  void Fail(int status, int count) {
    cp_.Respond(std::string(R"({"method":"POST","path":")") + kTrafficPath + R"(","status":)" +
                std::to_string(status) + R"(,"body":{"code":"x","message":"x"},"count":)" +
                std::to_string(count) + "}");
  }

  ControlPlaneDouble cp_{{"--plain", "--keepalive-interval", "0"}};
  std::shared_ptr<CaptureLog> log_;
  // The clock comes before the timers that use it, and both before the runtime: members are
  // destroyed in reverse order, so nothing outlives what it points to.
  base::ManualClock clock_;
  base::TimerQueue timers_{clock_};
  std::shared_ptr<FakeSource> source_ = std::make_shared<FakeSource>();
  std::shared_ptr<agent::Client> client_;
  std::unique_ptr<ManagedRuntime> rt_;
  std::pair<base::Context, base::CancelFunc> ctx_pair_ =
      base::WithCancel(base::Context::Background());
  // Just names for the two halves of the pair, which therefore has to be declared above them.
  base::Context& ctx_ = ctx_pair_.first;
  base::CancelFunc& cancel_ = ctx_pair_.second;
  std::atomic<int> faults_{0};
};

TEST_F(TrafficLoopTest, WindowsEndOnFiveMinuteBoundaries) {
  // From 10:03:20 the next five-minute boundary is 10:05:00, 100 s away. At 99 s nothing may go
  // out; one more second ends the first, shorter window.
  clock_.Advance(99s);
  Settle();
  EXPECT_TRUE(Reports().empty());
  clock_.Advance(1s);
  ASSERT_TRUE(WaitFor([&] { return Reports().size() == 1; }));
  Settle();
  clock_.Advance(300s);
  ASSERT_TRUE(WaitFor([&] { return Reports().size() == 2; }));
  const auto reports = Reports();
  EXPECT_EQ(reports[0].at("schema_version").as_int64(), 4);
  EXPECT_EQ(reports[0].at("window_start").as_string(), "2026-12-17T10:03:20Z");
  EXPECT_EQ(reports[0].at("window_end").as_string(), "2026-12-17T10:05:00Z");
  EXPECT_EQ(reports[0].at("tx_bytes").as_int64(), 1000);
  // The second window starts exactly where the first ended, so no time is lost or counted twice.
  EXPECT_EQ(reports[1].at("window_start").as_string(), "2026-12-17T10:05:00Z");
  EXPECT_EQ(reports[1].at("window_end").as_string(), "2026-12-17T10:10:00Z");
  EXPECT_EQ(reports[0].at("report_id").as_string().size(), 32u);
  EXPECT_NE(reports[0].at("report_id"), reports[1].at("report_id"));
}

// Transient failures keep the spool, delivered oldest first later; a 413 drops that one
// report and the rest of the spool goes on in the same pass.
TEST_F(TrafficLoopTest, SpoolsAcrossFailuresAndDropsRejectedReports) {
  // One failure per window is enough: a pass stops at its first transient failure, so three
  // windows make three posts and not 1 + 2 + 3.
  Fail(503, 3);
  for (int i = 1; i <= 3; ++i) {
    clock_.Advance(i == 1 ? 100s : 300s);
    ASSERT_TRUE(WaitFor([&] { return static_cast<int>(Reports().size()) == i; }));
    Settle();
  }
  // Hits the oldest spooled report, the one with 1000 bytes, as it is sent first.
  Fail(413, 1);
  clock_.Advance(300s);
  // Three failed posts so far, then four in this pass: the three spooled reports and the window
  // that has just ended.
  ASSERT_TRUE(WaitFor([&] { return Reports().size() == 3 + 4; }));
  const auto reports = Reports();
  std::vector<std::int64_t> tx;
  for (std::size_t i = 3; i < reports.size(); ++i)
    tx.push_back(reports[i].at("tx_bytes").as_int64());
  EXPECT_EQ(tx, (std::vector<std::int64_t>{1000, 2000, 3000, 4000}))
      << "each report once, oldest first";
  EXPECT_EQ(log_->Lines("managed.traffic_report.dropped").size(), 1u);
  Settle();
  clock_.Advance(300s);
  ASSERT_TRUE(WaitFor([&] { return Reports().size() == 8; }));
  EXPECT_EQ(Reports().back().at("tx_bytes").as_int64(), 5000) << "the rejected one is gone";
  // Neither a 503 nor a 413 on a traffic report counts as a fault of the device.
  EXPECT_EQ(faults_.load(), 0);
}

// An engine stop sends the partial window at once (in the background); failed flushes wait on
// an 8-slot queue for the next boundary.
TEST_F(TrafficLoopTest, EngineStopFlushesThePartialWindow) {
  clock_.Advance(100s);  // 10:05:00
  ASSERT_TRUE(WaitFor([&] { return Reports().size() == 1; }));
  Settle();
  clock_.Advance(120s);  // 10:07:00
  rt_->FlushTraffic(*source_);
  // The flows are closed by the time the call returns, whatever becomes of the report.
  EXPECT_EQ(source_->closed.load(), 1);
  ASSERT_TRUE(WaitFor([&] { return Reports().size() == 2; }));
  auto reports = Reports();
  EXPECT_EQ(reports[1].at("window_start").as_string(), "2026-12-17T10:05:00Z");
  EXPECT_EQ(reports[1].at("window_end").as_string(), "2026-12-17T10:07:00Z");

  // Nine failures for eight slots: the ninth flush pushes out the first, whose window began at
  // 10:07:00.
  Fail(503, 9);
  for (std::size_t i = 1; i <= 9; ++i) {
    clock_.Advance(1s);
    rt_->FlushTraffic(*source_);
    // One at a time, so that the queue's order is the flushes' order.
    ASSERT_TRUE(WaitFor([&] { return log_->Lines("managed.traffic_report.failed").size() == i; }));
  }
  // Two reports from before plus nine failed flushes; a failed flush is not retried before the
  // boundary.
  EXPECT_EQ(Reports().size(), 11u);
  ASSERT_EQ(log_->Lines("reason=queue_full").size(), 1u);
  EXPECT_NE(log_->Lines("reason=queue_full")[0].find("window_start=2026-12-17T10:07:00Z"),
            std::string::npos)
      << "the oldest went";
  Settle();
  // 120 s and nine single seconds have passed since 10:05:00, so 171 s remain.
  clock_.Advance(300s - 129s);  // 10:10:00
  // The eight queued reports go out, then the regular window as the ninth.
  ASSERT_TRUE(WaitFor([&] { return Reports().size() == 11 + 9; }));
  reports = Reports();
  EXPECT_EQ(reports[11].at("window_start").as_string(), "2026-12-17T10:07:01Z");
  EXPECT_EQ(reports.back().at("window_start").as_string(), "2026-12-17T10:07:09Z")
      << "the regular window starts at the last flush";
  EXPECT_EQ(reports.back().at("window_end").as_string(), "2026-12-17T10:10:00Z");
}

// The engine's stop does not wait for a control plane that holds the flush, and the runtime's
// end cuts the held flush short and joins it.
TEST_F(TrafficLoopTest, AHeldFlushHoldsNeitherTheStopNorTheEnd) {
  cp_.Respond(std::string(R"({"method":"POST","path":")") + kTrafficPath +
              R"(","hold":true,"count":1})");
  clock_.Advance(30s);
  // Has to return although the double keeps its post unanswered.
  rt_->FlushTraffic(*source_);
  EXPECT_EQ(source_->closed.load(), 1);
  EXPECT_TRUE(log_->Lines("managed.traffic_report.failed").empty())
      << "returned before the flush ended";
  // The post must have arrived and be held before the cancel, or the test would cut short a flush
  // that had not yet got that far.
  ASSERT_TRUE(WaitFor([&] {
    auto held = cp_.RequestsTo(kTrafficPath);
    return held.size() == 1 && held[0].if_contains("held") != nullptr;
  }));
  cancel_();
  rt_.reset();
  // Read at once, without waiting: the line has to be there as soon as the runtime is gone, which
  // shows that its end joined the flush.
  const auto failed = log_->Lines("managed.traffic_report.failed");
  ASSERT_EQ(failed.size(), 1u) << "the flush ended before the runtime did";
  EXPECT_NE(failed[0].find("phase=flush"), std::string::npos) << failed[0];
  // The double still holds its side of the request, so it is let go before the fixture ends.
  cp_.Control("/control/release", "{}");
}

}  // namespace
}  // namespace corvane::managed

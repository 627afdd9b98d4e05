// The network-report task against the control-plane double, on a manual clock.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "agent/cp_double.h"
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

constexpr const char* kNetworkPath = "/api/v1/device-agent/devices/dev-1/network";
const agent::TimePoint kWallStart = agent::TimePoint(std::chrono::hours(24 * 365 * 56));

class NetworkReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = CaptureLog::Install();
    cp_.Control("/control/add_device", R"({"device_id":"dev-1","device_token":"tok-1"})");
    client_ = agent::NewClient(corvane::testing::TestRuntime(), cp_.Url(), "tok-1", "dev-1", "t");
    client_->SetDeviceTokenExpiresAt(std::chrono::system_clock::now() + 480h);
    RuntimeHooks hooks;
    hooks.stun_servers = [] { return std::vector<std::string>{}; };
    hooks.on_frame = [](std::shared_ptr<const agent::NetMapFrame>) {};
    hooks.discover_mapped = [this](
                                const base::Context&,
                                const std::vector<std::string>&) -> base::Result<base::AddrPort> {
      std::lock_guard lk(mu_);
      if (fail_) return base::Error::New("no answer");
      return mapped_;
    };
    hooks.advertised_routes = {"10.20.0.0/16"};
    hooks.listen_port = [] { return std::uint16_t{41641}; };
    hooks.on_self_public_change = [this] { self_changes_.fetch_add(1); };
    hooks.domain_routes = [this] {
      std::lock_guard lk(mu_);
      return domain_routes_;
    };
    hooks.resource_patterns = [](const std::string& id) {
      if (id == "res-web") return std::vector<std::string>{"*.corp.test", "wiki.test"};
      return std::vector<std::string>{};
    };
    hooks.metrics = [this](std::int64_t tunnels) {
      std::lock_guard lk(mu_);
      HostMetric m = host_;
      m.active_tunnels = tunnels;
      return m;
    };
    hooks.active_tunnels = [this] { return tunnels_.load(); };
    RuntimeOptions options;
    options.timers = &timers_;
    options.wall_now = [this] { return kWallStart + wall_offset_.load(); };
    rt_ = std::make_unique<ManagedRuntime>(corvane::testing::TestRuntime(), hooks, options);
    ASSERT_FALSE(rt_->Run(ctx_, client_, [](const base::Error&) {}));
    // Both tickers armed: the heartbeat and the report loop wait.
    ASSERT_TRUE(WaitFor([&] { return timers_.PendingCount() == 2; }));
  }
  void TearDown() override {
    cancel_();
    rt_.reset();
    log_->Uninstall();
  }
  std::vector<boost::json::object> Reports() {
    std::vector<boost::json::object> out;
    for (const auto& r : cp_.RequestsTo(kNetworkPath)) out.push_back(r.at("json").as_object());
    return out;
  }
  void Map(const char* ep) {
    std::lock_guard lk(mu_);
    mapped_ = base::AddrPort::Parse(ep).value();
  }
  void SetDomainRoutes(std::optional<std::vector<agent::DomainRoute>> routes) {
    std::lock_guard lk(mu_);
    domain_routes_ = std::move(routes);
  }
  void SetLoad(double cpu, double ram) {
    std::lock_guard lk(mu_);
    host_.cpu_percent = cpu;
    host_.ram_percent = ram;
  }
  // The first report, once the data plane is up.
  void Connect() {
    rt_->NoteDataPlane("connected");
    ASSERT_TRUE(WaitFor([&] { return Reports().size() == 1; }));
  }
  // One scheduler pass on a trigger that ends skipped (n skips so far) or sending a report.
  void PassSkipped(std::size_t skips) {
    rt_->TriggerReport();
    ASSERT_TRUE(
        WaitFor([&] { return log_->Lines("managed.network_report.skipped").size() == skips; }));
  }

  ControlPlaneDouble cp_{{"--plain", "--keepalive-interval", "0"}};
  std::shared_ptr<CaptureLog> log_;
  base::ManualClock clock_;
  base::TimerQueue timers_{clock_};
  std::shared_ptr<agent::Client> client_;
  std::unique_ptr<ManagedRuntime> rt_;
  std::mutex mu_;
  base::AddrPort mapped_ = base::AddrPort::Parse("203.0.113.7:41641").value();
  bool fail_ = false;
  std::optional<std::vector<agent::DomainRoute>> domain_routes_;
  HostMetric host_;
  std::atomic<std::int64_t> tunnels_{0};
  std::atomic<base::Duration> wall_offset_{base::Duration(0)};
  std::atomic<int> self_changes_{0};
  std::pair<base::Context, base::CancelFunc> ctx_pair_ =
      base::WithCancel(base::Context::Background());
  base::Context& ctx_ = ctx_pair_.first;
  base::CancelFunc& cancel_ = ctx_pair_.second;
};

// Nothing goes out while the data plane is down; coming up reports at once; unchanged passes
// are skipped; a changed endpoint is reported when a trigger asks.
TEST_F(NetworkReportTest, ReportsOnChangeAndSkipsUnchangedPasses) {
  clock_.Advance(60s);
  rt_->NoteDataPlane("connected");
  ASSERT_TRUE(WaitFor([&] { return Reports().size() == 1; }));
  auto r = Reports()[0];
  EXPECT_EQ(r.at("udp_endpoint").as_string(), "203.0.113.7:41641");
  EXPECT_EQ(r.at("public_ipv4").as_string(), "203.0.113.7");
  EXPECT_EQ(r.at("nat_type").as_string(), "unknown") << "no STUN servers to classify with";
  EXPECT_EQ(r.at("wireguard_port").as_int64(), 41641);
  EXPECT_EQ(r.at("advertised_routes").as_array().size(), 1u);
  EXPECT_EQ(rt_->SnapshotSelf().public_ipv4, base::MustParseAddr("203.0.113.7"));
  EXPECT_EQ(self_changes_.load(), 1);

  clock_.Advance(60s);
  ASSERT_TRUE(WaitFor([&] { return !log_->Lines("managed.network_report.skipped").empty(); }));
  EXPECT_NE(log_->Lines("managed.network_report.skipped")[0].find("ep=203.0.113.7:41641"),
            std::string::npos);
  Map("203.0.113.9:50000");
  rt_->hooks().report_trigger->Signal();
  ASSERT_TRUE(WaitFor([&] { return Reports().size() == 2; }));
  EXPECT_EQ(Reports()[1].at("udp_endpoint").as_string(), "203.0.113.9:50000");
  EXPECT_EQ(self_changes_.load(), 2);
}

// Without a discovered IPv4 endpoint in the generation the IPv6-only report goes out at once;
// after one was reported, only from the third failed discovery in a row.
TEST_F(NetworkReportTest, IPv6OnlyReportAtOnceOrAfterThreeFailures) {
  {
    std::lock_guard lk(mu_);
    fail_ = true;
  }
  rt_->NoteDataPlane("connected");
  ASSERT_TRUE(WaitFor([&] { return Reports().size() == 1; }));
  auto r = Reports()[0];
  EXPECT_FALSE(r.contains("udp_endpoint")) << boost::json::serialize(r);
  EXPECT_EQ(r.at("udp_available"), false);
  EXPECT_EQ(r.at("nat_type").as_string(), "unknown");

  {
    std::lock_guard lk(mu_);
    fail_ = false;
  }
  rt_->hooks().report_trigger->Signal();
  ASSERT_TRUE(WaitFor([&] { return Reports().size() == 2; }));
  EXPECT_EQ(Reports()[1].at("udp_endpoint").as_string(), "203.0.113.7:41641");

  {
    std::lock_guard lk(mu_);
    fail_ = true;
  }
  const std::size_t failed_before = log_->Lines("managed.stun.failed").size();
  for (std::size_t i = 1; i <= 3; ++i) {
    rt_->hooks().report_trigger->Signal();
    ASSERT_TRUE(
        WaitFor([&] { return log_->Lines("managed.stun.failed").size() == failed_before + i; }));
    if (i < 3) EXPECT_EQ(Reports().size(), 2u) << "failure " << i << " keeps the IPv4 endpoint";
  }
  ASSERT_EQ(Reports().size(), 3u);
  EXPECT_FALSE(Reports()[2].contains("udp_endpoint"));
}

// An app connector that has learned nothing sends an empty list in the generation's first
// report and then leaves the key out; a changed list goes out again, an unchanged non-empty one
// after an hour. A route delivered for a single address settles grants for the resource's
// domains; a wider prefix settles none.
TEST_F(NetworkReportTest, DomainRoutesAreSentWhenDueAndSettleGrantsOnceDelivered) {
  const base::Addr wiki = base::MustParseAddr("10.9.0.5");
  EXPECT_FALSE(rt_->ResolvedGrantSettled(wiki, "res-web")) << "nothing delivered yet";
  Connect();
  ASSERT_TRUE(Reports()[0].contains("domain_routes")) << boost::json::serialize(Reports()[0]);
  EXPECT_TRUE(Reports()[0].at("domain_routes").as_array().empty());
  PassSkipped(1);

  SetDomainRoutes(std::vector<agent::DomainRoute>{{"wiki.test", {"10.9.0.5/32"}},
                                                  {"*.corp.test", {"10.8.0.0/24"}}});
  rt_->TriggerReport();
  ASSERT_TRUE(WaitFor([&] { return Reports().size() == 2; }));
  const boost::json::array sent = Reports()[1].at("domain_routes").as_array();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].at("domain").as_string(), "wiki.test");
  // Delivered once the double's answer is back, which follows its receipt of the report.
  EXPECT_TRUE(WaitFor([&] { return rt_->ResolvedGrantSettled(wiki, "res-web"); }));
  EXPECT_FALSE(rt_->ResolvedGrantSettled(wiki, "res-other")) << "another resource's domains";
  EXPECT_FALSE(rt_->ResolvedGrantSettled(base::MustParseAddr("10.8.0.1"), "res-web"))
      << "a /24 covers more than one address";

  PassSkipped(2);
  wall_offset_.store(base::Duration(std::chrono::seconds(kDomainRoutesResend)));
  rt_->TriggerReport();
  ASSERT_TRUE(WaitFor([&] { return Reports().size() == 3; }));
  EXPECT_EQ(Reports()[2].at("domain_routes").as_array().size(), 2u) << "resent after an hour";
}

// Domain-route triggers are debounced: a burst gives one report, and the next comes no sooner
// than kDomainRoutesDebounce after the previous debounced one started; a regular report on the
// way takes the pending one's place.
TEST_F(NetworkReportTest, DomainRouteTriggersAreDebounced) {
  Connect();
  auto routes = [](int n) {
    std::vector<agent::DomainRoute> out;
    for (int i = 0; i < n; ++i) out.push_back({"d" + std::to_string(i) + ".test", {"10.1.1.1/32"}});
    return out;
  };
  SetDomainRoutes(routes(1));
  for (int i = 0; i < 5; ++i) rt_->TriggerDomainRoutesReport();
  ASSERT_TRUE(WaitFor([&] { return Reports().size() == 2; })) << "the first debounced report";

  SetDomainRoutes(routes(2));
  for (int i = 0; i < 5; ++i) rt_->TriggerDomainRoutesReport();
  clock_.Advance(4s);
  // Nothing until 5 s after the previous debounced report started.
  ASSERT_TRUE(WaitFor([&] { return timers_.PendingCount() == 3; }));
  EXPECT_EQ(Reports().size(), 2u);
  clock_.Advance(1s);
  ASSERT_TRUE(WaitFor([&] { return Reports().size() == 3; }));
  EXPECT_EQ(Reports()[2].at("domain_routes").as_array().size(), 2u);

  // Pending debounce, then a regular trigger: one report, carrying the routes.
  SetDomainRoutes(routes(3));
  rt_->TriggerDomainRoutesReport();
  ASSERT_TRUE(WaitFor([&] { return timers_.PendingCount() == 3; }));
  rt_->TriggerReport();
  ASSERT_TRUE(WaitFor([&] { return Reports().size() == 4; }));
  EXPECT_EQ(Reports()[3].at("domain_routes").as_array().size(), 3u);
  ASSERT_TRUE(WaitFor([&] { return timers_.PendingCount() == 2; })) << "debounce forgotten";
  clock_.Advance(5s);
  PassSkipped(1);
  EXPECT_EQ(Reports().size(), 4u);
}

// Host load: the figures are reported; CPU and RAM moving less than kHostLoadStep from the
// last reported sample leave the report unchanged, a larger move or another tunnel count does
// not.
TEST_F(NetworkReportTest, HostLoadChangesWithinTheStepAreSkipped) {
  SetLoad(20, 40);
  tunnels_.store(2);
  Connect();
  EXPECT_EQ(Reports()[0].at("cpu_percent").to_number<double>(), 20.0);
  EXPECT_EQ(Reports()[0].at("ram_percent").to_number<double>(), 40.0);
  EXPECT_EQ(Reports()[0].at("active_tunnels").as_int64(), 2);
  ASSERT_TRUE(rt_->LatestHost());
  EXPECT_EQ(rt_->LatestHost()->cpu_percent, 20.0);

  SetLoad(27.5, 45);
  PassSkipped(1);
  EXPECT_EQ(rt_->LatestHost()->cpu_percent, 27.5) << "the sample is published while skipped";
  SetLoad(29.9, 31);
  PassSkipped(2);
  SetLoad(30, 40);
  rt_->TriggerReport();
  ASSERT_TRUE(WaitFor([&] { return Reports().size() == 2; }));
  EXPECT_EQ(Reports()[1].at("cpu_percent").to_number<double>(), 30.0);
  tunnels_.store(3);
  rt_->TriggerReport();
  ASSERT_TRUE(WaitFor([&] { return Reports().size() == 3; }));
  EXPECT_EQ(Reports()[2].at("active_tunnels").as_int64(), 3);
}

// A gateway's figures carry the round trip of the client's last heartbeat, which the control
// plane answers after 50 ms here.
TEST_F(NetworkReportTest, GatewayFiguresCarryTheHeartbeatRoundTrip) {
  cp_.Respond(R"({"method":"POST","path":"/api/v1/device-agent/devices/dev-1/heartbeat",)"
              R"("status":204,"delay":0.05,"for":600})");
  {
    std::lock_guard lk(mu_);
    host_.gateway = agent::GatewayMetrics{120, 340, 0};
  }
  Connect();
  EXPECT_EQ(Reports()[0].at("throughput_tx_kbps").as_int64(), 340);
  clock_.Advance(kHeartbeatInterval);
  ASSERT_TRUE(WaitFor([&] { return client_->HeartbeatRTT() > base::Duration(0); }));
  auto carried = [&] {
    for (const auto& r : Reports()) {
      if (r.contains("latency_ms") && r.at("latency_ms").as_int64() >= 50) return true;
    }
    return false;
  };
  // The heartbeat is in: the next pass sends the changed figures.
  rt_->TriggerReport();
  ASSERT_TRUE(WaitFor(carried));
  ASSERT_TRUE(rt_->LatestHost() && rt_->LatestHost()->gateway);
  EXPECT_GE(rt_->LatestHost()->gateway->latency_ms, 50);
  EXPECT_LT(rt_->LatestHost()->gateway->latency_ms, 30000);
}

TEST(RelayNodeTargetsTest, NodesWithoutARelayEndpointAreSkipped) {
  agent::NetMapRelayMap map;
  map.regions.push_back({"fra",
                         {{.node_id = "n1", .hostname = "r1.test", .relay_port = 443},
                          {.node_id = "n2", .hostname = "", .relay_port = 443},
                          {.node_id = "n3", .hostname = "r3.test", .relay_port = 0}}});
  map.regions.push_back({"ams", {{.node_id = "n4", .hostname = "r4.test", .relay_port = 8443}}});
  const auto targets = RelayNodeTargets(map);
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].region, "fra");
  EXPECT_EQ(targets[0].endpoint, "r1.test:443");
  EXPECT_EQ(targets[1].node_id, "n4");
  EXPECT_TRUE(RelayNodeTargets(std::nullopt).empty());
}

}  // namespace
}  // namespace corvane::managed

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

class NetworkReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = CaptureLog::Install();
    cp_.Control("/control/add_device", R"({"device_id":"dev-1","device_token":"tok-1"})");
    client_ = agent::NewClient(corvane::testing::TestRuntime(), cp_.url(), "tok-1", "dev-1", "t");
    client_->SetDeviceTokenExpiresAt(std::chrono::system_clock::now() + 480h);
    RuntimeHooks hooks;
    hooks.stun_servers = [] { return std::vector<std::string>{}; };
    hooks.on_frame = [](agent::NetMapFrame) {};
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
    RuntimeOptions options;
    options.timers = &timers_;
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

  ControlPlaneDouble cp_{{"--plain", "--keepalive-interval", "0"}};
  std::shared_ptr<CaptureLog> log_;
  base::ManualClock clock_;
  base::TimerQueue timers_{clock_};
  std::shared_ptr<agent::Client> client_;
  std::unique_ptr<ManagedRuntime> rt_;
  std::mutex mu_;
  base::AddrPort mapped_ = base::AddrPort::Parse("203.0.113.7:41641").value();
  bool fail_ = false;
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
  EXPECT_EQ(rt_->SnapshotSelf().PublicIPv4, base::MustParseAddr("203.0.113.7"));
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

// Domain routes: the first report of a generation carries them (empty too), unchanged ones are
// left out, a change is sent on the debounced trigger, at most one such report per 5 s.
TEST_F(NetworkReportTest, DomainRoutesOnChangeDebounced) {
  std::mutex routes_mu;
  std::vector<agent::DomainRoute> routes;
  rt_->SetDomainRoutes([&] {
    std::lock_guard lk(routes_mu);
    return routes;
  });
  auto set_routes = [&](std::vector<std::string> prefixes) {
    std::lock_guard lk(routes_mu);
    routes = {{"*.app.test", std::move(prefixes)}};
  };
  clock_.Advance(60s);
  rt_->NoteDataPlane("connected");
  ASSERT_TRUE(WaitFor([&] { return Reports().size() == 1; }));
  EXPECT_TRUE(Reports()[0].at("domain_routes").as_array().empty());
  clock_.Advance(60s);
  ASSERT_TRUE(WaitFor([&] { return !log_->Lines("managed.network_report.skipped").empty(); }));

  set_routes({"100.96.0.1/32"});
  rt_->TriggerDomainRoutesReport();
  clock_.Advance(1ms);
  ASSERT_TRUE(WaitFor([&] { return Reports().size() == 2; }));
  const auto reports = Reports();
  const auto& sent = reports[1].at("domain_routes").as_array();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].at("domain").as_string(), "*.app.test");
  EXPECT_EQ(sent[0].at("prefixes").as_array()[0].as_string(), "100.96.0.1/32");

  // Two more changes at once: one report, 5 s after the previous debounced one.
  set_routes({"100.96.0.1/32", "100.96.0.2/32"});
  rt_->TriggerDomainRoutesReport();
  rt_->TriggerDomainRoutesReport();
  clock_.Advance(4s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Reports().size(), 2u);
  clock_.Advance(1s);
  ASSERT_TRUE(WaitFor([&] { return Reports().size() == 3; }));
  EXPECT_EQ(Reports()[2].at("domain_routes").as_array()[0].at("prefixes").as_array().size(), 2u);
  // The next tick has nothing new: the key is left out or the pass skipped.
  clock_.Advance(60s);
  ASSERT_TRUE(WaitFor([&] { return log_->Lines("managed.network_report.skipped").size() >= 2; }));
  EXPECT_EQ(Reports().size(), 3u);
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

TEST(RelayNodeTargetsTest, NodesWithoutARelayEndpointAreSkipped) {
  agent::NetMapRelayMap map;
  map.Regions.push_back({"fra",
                         {{.NodeID = "n1", .Hostname = "r1.test", .RelayPort = 443},
                          {.NodeID = "n2", .Hostname = "", .RelayPort = 443},
                          {.NodeID = "n3", .Hostname = "r3.test", .RelayPort = 0}}});
  map.Regions.push_back({"ams", {{.NodeID = "n4", .Hostname = "r4.test", .RelayPort = 8443}}});
  const auto targets = RelayNodeTargets(map);
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].Region, "fra");
  EXPECT_EQ(targets[0].Endpoint, "r1.test:443");
  EXPECT_EQ(targets[1].NodeID, "n4");
  EXPECT_TRUE(RelayNodeTargets(std::nullopt).empty());
}

}  // namespace
}  // namespace corvane::managed

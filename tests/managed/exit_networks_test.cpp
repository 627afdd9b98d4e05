// Helpers of the exit-network code: address lists, URL hosts and the throughput meter.

#include "managed/exit_networks.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "agent/cp_double.h"
#include "daemon/broadcaster.h"
#include "daemon/state_store.h"
#include "doubles/runtime.h"
#include "managed/orchestrator.h"

namespace corvane::managed {
namespace {

using agent::testing::CaptureLog;

// Checks the exit-network code from small pure helpers up to the calls it makes on routes and
// firewall. The fixture builds an orchestrator around an injected resolver, and Offer() supplies
// the frame whose node, relay and prefixes reappear in the expected bypass lists. Recording
// doubles stand in for the route applier and the firewall, so the tests compare exact call
// sequences. Failures are read from captured log lines, which means the capture has to be
// installed before the code under test runs.
base::Addr A(const char* s) {
  // The parse result is dereferenced unchecked, so pass only literals that are valid addresses.
  return *base::Addr::Parse(s);
}

TEST(ExitNetworksTest, UniqueAddrsDropsUnsetAndRepeatsAndSortsV4First) {
  const std::vector<base::Addr> got = UniqueAddrs(
      {A("10.0.0.2"), A("::1"), A("10.0.0.1"), A("10.0.0.2"), base::Addr{}, A("1.2.3.4")});
  EXPECT_EQ(got, (std::vector<base::Addr>{A("1.2.3.4"), A("10.0.0.1"), A("10.0.0.2"), A("::1")}));
}

TEST(ExitNetworksTest, URLHost) {
  // Scheme, user, port, path and IPv6 brackets are stripped. A missing scheme, an empty host or an
  // unclosed bracket gives an empty string, not a partial host.
  const std::pair<const char*, const char*> cases[] = {
      {"https://cp.example.net/api", "cp.example.net"},
      {"https://cp.example.net:8443", "cp.example.net"},
      {"http://10.9.0.1:8080/x?y", "10.9.0.1"},
      {"https://[fd00::1]:443/", "fd00::1"},
      {"https://user@host.test", "host.test"},
      {"cp.example.net", ""},
      {"https://", ""},
      {"https://[fd00::1", ""},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(URLHost(url), want) << url;
}

TEST(ExitNetworksTest, ThroughputMeterAveragesSinceThePreviousSample) {
  // One meter serves the whole test, because each rate is measured against the sample before it.
  ThroughputMeter m;
  const base::SystemTime t0 = std::chrono::system_clock::now();
  // Received bytes are split over two peers, so the meter must sum them. Peer b takes rx - rx / 2,
  // which keeps an odd total exact; sent bytes sit on peer a alone.
  auto totals = [](std::uint64_t rx, std::uint64_t tx) {
    std::map<std::string, tunnel::PeerTrafficTotal> t;
    tunnel::PeerTrafficTotal a;
    a.rx_bytes = rx / 2;
    a.tx_bytes = tx;
    tunnel::PeerTrafficTotal b;
    b.rx_bytes = rx - rx / 2;
    t["a"] = a;
    t["b"] = b;
    return t;
  };
  // The first sample is the baseline.
  auto r = m.Sample(t0, totals(5000, 100));
  EXPECT_EQ(r.rx_kbps, 0);
  EXPECT_EQ(r.tx_kbps, 0);
  // 1,250,000 bytes in 10 s are 1000 kbit/s.
  r = m.Sample(t0 + std::chrono::seconds(10), totals(1'255'000, 100 + 12'500));
  EXPECT_EQ(r.rx_kbps, 1000);
  // 12,500 bytes are 100,000 bits, and over 10 s that is 10 kbit/s.
  EXPECT_EQ(r.tx_kbps, 10);
  // Counters that went back give zeros and become the new baseline.
  r = m.Sample(t0 + std::chrono::seconds(20), totals(1000, 0));
  EXPECT_EQ(r.rx_kbps, 0);
  // 125,000 bytes in one second are 1000 kbit/s, counted from the lowered total of 1000. Against
  // the old baseline of 1,255,000 this would still look like a counter going back.
  r = m.Sample(t0 + std::chrono::seconds(21), totals(1000 + 125'000, 0));
  EXPECT_EQ(r.rx_kbps, 1000);
  // A clock that did not move gives zeros.
  r = m.Sample(t0 + std::chrono::seconds(21), totals(9'000'000, 0));
  EXPECT_EQ(r.rx_kbps, 0);
}

TEST(ExitNetworksTest, GatewayThroughputWithoutAnEngineLeavesTheMeterAlone) {
  ThroughputMeter m;
  // Without an engine the answer is an empty optional, which callers can tell apart from a
  // measured rate of zero.
  EXPECT_FALSE(GatewayThroughput(m, nullptr).has_value());
}

using ResolveHost =
    std::function<base::Result<std::vector<base::Addr>>(const base::Context&, std::string_view)>;

// An orchestrator with an account whose control plane is 127.0.0.1 and a host resolver double.
class ExitSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name into this buffer, so it must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/managed-exit-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    log_ = CaptureLog::Install();
    std::tie(root_, cancel_root_) = base::WithCancel(base::Context::Background());
    store_ = std::make_shared<daemon::StateStore>(std::make_shared<daemon::Broadcaster>());
  }
  // The context is cancelled first, then the orchestrator is destroyed, and only then do the log
  // capture and the directory it was given go away.
  void TearDown() override {
    cancel_root_();
    orch_.reset();
    log_->Uninstall();
    std::filesystem::remove_all(dir_);
  }

  // Replaces any earlier orchestrator, so a returned reference holds only until the next Make or
  // reset. Wiring and dependencies are set before Resume, which hands over the account.
  ManagedOrchestrator& Make(ResolveHost resolve) {
    OrchestratorOptions options;
    options.fallback_stun_servers = std::vector<std::string>{};
    orch_ = std::make_unique<ManagedOrchestrator>(testing::TestRuntime(), root_, dir_,
                                                  std::string(kClientVersion), store_, options);
    OrchestratorWiring wiring;
    wiring.exit_resolve_host = std::move(resolve);
    orch_->SetWiring(std::move(wiring));
    orch_->SetDeps([](std::optional<peer::Config>) {}, [] { return nullptr; });
    agent::State s;
    s.controlplane_url = "http://127.0.0.1:1";
    s.device_id = "dev-self";
    s.device_token = "tok";
    s.overlay_ipv4 = "100.64.0.9";
    s.private_key = wireguard::keys::GenerateKey()->Base64();
    orch_->Resume(s);
    return *orch_;
  }

  // A frame offering node "dev-exit" (at 10.88.0.2) for an hour; relay node "relay-a.test".
  static agent::NetMapFrame Offer() {
    agent::NetMapFrame f;
    agent::NetMapPeer node;
    node.device_id = "dev-exit";
    node.public_key = wireguard::keys::GenerateKey()->Public()->Base64();
    node.overlay_ipv4 = "100.64.0.3";
    node.endpoint = "10.88.0.2:51820";
    // The default route is what makes this node usable as an exit; the ExitClient test removes it
    // to get an unusable selection.
    node.allowed_ips = {"100.64.0.3/32", "0.0.0.0/0"};
    f.peers.push_back(node);
    agent::NetMapExitSelection sel{"net-1", "dev-exit",
                                   std::chrono::system_clock::now() + std::chrono::hours(1)};
    f.exit = agent::NetMapExit{};
    f.exit->selection = sel;
    agent::NetMapRelayNode relay;
    relay.hostname = "relay-a.test";
    f.relay_map = agent::NetMapRelayMap{};
    f.relay_map->regions.push_back({"fra", {relay}});
    f.self.bypass_prefixes = {"10.0.0.1/8", "fd00::/8", "192.0.2.7", "0.0.0.0/0"};
    return f;
  }

  std::string dir_;
  std::shared_ptr<CaptureLog> log_;
  base::Context root_;
  base::CancelFunc cancel_root_;
  std::shared_ptr<daemon::StateStore> store_;
  std::unique_ptr<ManagedOrchestrator> orch_;
};

TEST_F(ExitSettingsTest, BypassRoutesHoldTheControlPlaneTheNodeTheRelaysAndTheFramePrefixes) {
  std::vector<std::string> asked;
  ManagedOrchestrator& o =
      Make([&asked](const base::Context&,
                    std::string_view host) -> base::Result<std::vector<base::Addr>> {
        asked.emplace_back(host);
        return std::vector<base::Addr>{A("fd00::9"), A("::ffff:198.51.100.11")};
      });
  const auto s = o.DesiredExitNetworkSettings(Offer());
  ASSERT_TRUE(s.has_value()) << ::testing::PrintToString(log_->Lines());
  EXPECT_EQ(s->network_id, "net-1");
  EXPECT_EQ(s->node_device_id, "dev-exit");
  EXPECT_EQ(*s->bypass_routes,
            (std::vector<std::string>{"10.0.0.0/8", "10.88.0.2/32", "127.0.0.1/32", "192.0.2.7/32",
                                      "198.51.100.11/32"}));
  // Addresses are taken as they are; only names are looked up.
  EXPECT_EQ(asked, std::vector<std::string>{"relay-a.test"});
}

TEST_F(ExitSettingsTest, AnyBypassHostWithoutIPv4WithholdsTheExit) {
  // The three cases are an answer with IPv6 only, a failed lookup and no resolver at all.
  const ResolveHost cases[] = {
      [](const base::Context&, std::string_view) -> base::Result<std::vector<base::Addr>> {
        return std::vector<base::Addr>{A("fd00::9")};
      },
      [](const base::Context&, std::string_view) -> base::Result<std::vector<base::Addr>> {
        return base::Error::New("no such host");
      },
      nullptr,
  };
  for (const ResolveHost& resolve : cases) {
    ManagedOrchestrator& o = Make(resolve);
    EXPECT_FALSE(o.DesiredExitNetworkSettings(Offer()).has_value());
    // Destroying it here ends the old orchestrator before the next Make builds one on the same
    // directory and store.
    orch_.reset();
  }
  // Each case logs one failure; the two checks below tie the first and the last case to their own
  // reason text.
  EXPECT_EQ(log_->Lines("exit_network.bypass.resolve_failed").size(), 3u);
  EXPECT_EQ(log_->Lines("has no IPv4 address").size(), 1u);
  EXPECT_EQ(log_->Lines("physical resolver unavailable").size(), 1u);
}

// Records each call and intent, and returns whatever errors the test has set.
class RecordingApplier final : public ExitRouteApplier {
 public:
  bool Active() const override { return active; }
  bool ActiveFor(std::string_view network_id, std::string_view node) const override {
    // The check of active comes first because back() needs a non-empty list; Apply stores the
    // intent before it sets active.
    return active && applied.back().network_id == network_id &&
           applied.back().node_device_id == node;
  }
  base::Error Apply(const ExitRouteIntent& intent) override {
    calls.push_back("apply");
    applied.push_back(intent);
    // A failed Apply is still recorded in applied but leaves the double inactive.
    active = !apply_err;
    return apply_err;
  }
  base::Error Clear() override {
    calls.push_back("clear");
    // Inactive even when clear_err is returned, so a failed cleanup does not show in Active().
    active = false;
    return clear_err;
  }
  bool active = false;
  // A default-constructed error means success.
  base::Error apply_err, clear_err;
  std::vector<std::string> calls;
  std::vector<ExitRouteIntent> applied;
};

TEST_F(ExitSettingsTest, ExitClientInstallsAUsableSelectionAndFallsBackToTheDirectPath) {
  auto applier = std::make_shared<RecordingApplier>();
  // The client's callbacks capture hosts and latest by reference, so assigning to either changes
  // what the next Apply sees.
  base::Result<std::vector<base::Addr>> hosts =
      std::vector<base::Addr>{A("203.0.113.5"), A("10.88.0.2"), A("fd00::5"), A("203.0.113.5")};
  std::shared_ptr<const agent::NetMapFrame> latest;
  ExitClient client(
      applier, [&](const agent::NetMapFrame&) { return hosts; }, [&] { return latest; });
  auto frame = std::make_shared<const agent::NetMapFrame>(Offer());
  latest = frame;

  client.Apply(frame);
  ASSERT_EQ(applier->calls, std::vector<std::string>{"apply"});
  const ExitRouteIntent& intent = applier->applied.back();
  EXPECT_EQ(intent.network_id, "net-1");
  EXPECT_EQ(intent.node_device_id, "dev-exit");
  EXPECT_EQ(intent.lease_expires_at, frame->exit->selection->lease_expires_at);
  std::vector<std::string> routes;
  for (const base::Prefix& p : intent.bypass_routes) routes.push_back(p.String());
  // The same list the published settings carry: frame prefixes and IPv4 hosts, sorted.
  EXPECT_EQ(routes, (std::vector<std::string>{"10.0.0.0/8", "10.88.0.2/32", "192.0.2.7/32",
                                              "203.0.113.5/32"}));
  EXPECT_TRUE(applier->ActiveFor("net-1", "dev-exit"));

  // A frame that is no longer the latest is left to the newer one's own call.
  latest = std::make_shared<const agent::NetMapFrame>();
  client.Apply(frame);
  EXPECT_EQ(applier->calls.size(), 1u);
  latest = frame;

  // Unresolvable bypasses, a failing applier, an unusable selection: the direct path.
  hosts = base::Error::New("no such host");
  client.Apply(frame);
  // Resolution works again, so the next failure can come only from the applier.
  hosts = std::vector<base::Addr>{A("203.0.113.5")};
  applier->apply_err = base::Error::New("no interface");
  client.Apply(frame);
  applier->apply_err = {};
  agent::NetMapFrame unusable = Offer();
  unusable.peers[0].allowed_ips = {"100.64.0.3/32"};
  // With no latest frame the one passed in is still handled, as the final clear shows.
  latest = nullptr;
  applier->clear_err = base::Error::New("netlink busy");
  client.Apply(std::make_shared<const agent::NetMapFrame>(unusable));
  // In order: the first install, the clear for the failed lookup, the apply that fails with its
  // clear, and the clear for the unusable selection. The outdated frame adds nothing.
  EXPECT_EQ(applier->calls,
            (std::vector<std::string>{"apply", "clear", "apply", "clear", "clear"}));
  EXPECT_FALSE(applier->Active());
  auto resolve = log_->Lines("exit_network.bypass.resolve_failed");
  ASSERT_EQ(resolve.size(), 1u);
  EXPECT_NE(resolve[0].find("fallback=physical_direct"), std::string::npos) << resolve[0];
  auto apply = log_->Lines("exit_network.route.apply_failed");
  ASSERT_EQ(apply.size(), 1u);
  EXPECT_NE(apply[0].find("fallback=physical_direct err=\"no interface\""), std::string::npos)
      << apply[0];
  EXPECT_EQ(log_->Lines("exit_network.route.cleanup_failed").size(), 1u);
}

TEST_F(ExitSettingsTest, StatusWithoutAnExitSectionIsDirect) {
  // No frame has been applied, so there is no exit section to report on.
  ManagedOrchestrator& o = Make(nullptr);
  const daemon::ExitNetworkStatus st = o.ExitNetworkStatus();
  EXPECT_EQ(st.status, "direct");
  EXPECT_TRUE(st.available.empty());
  EXPECT_FALSE(st.effective.has_value());
}

class RecordingFirewall final : public ExitNodeFirewall {
 public:
  base::Error Apply(const std::vector<std::string>& protected_prefixes,
                    const std::vector<std::string>& client_prefixes) override {
    calls.push_back("apply");
    // Holds only the latest pair, protected prefixes first and client prefixes second.
    applied = {protected_prefixes, client_prefixes};
    return {};
  }
  base::Error Clear() override {
    calls.push_back("clear");
    return {};
  }
  bool Ready() const override { return false; }
  std::vector<std::string> calls;
  std::pair<std::vector<std::string>, std::vector<std::string>> applied;
};

TEST(ExitNodeTest, AssignmentsBecomeClientHostPrefixesAndInvalidOnesClear) {
  agent::NetMapFrame f;
  auto peer = [&f](const char* id, const char* v4) {
    agent::NetMapPeer p;
    p.device_id = id;
    p.overlay_ipv4 = v4;
    f.peers.push_back(p);
  };
  peer("c1", "100.64.0.5");
  peer("c2", "100.64.0.6/10");
  peer("c3", "fd7a::1");
  peer("c4", "");
  RecordingFirewall none;
  // A frame without an exit-node section clears the firewall instead of leaving it as it was.
  ApplyExitNode(none, f);
  EXPECT_EQ(none.calls, std::vector<std::string>{"clear"});

  f.exit_node = agent::NetMapExitNode{"net-1", {"192.168.0.0/16"}, {"c1", "c2"}};
  RecordingFirewall ok;
  ApplyExitNode(ok, f);
  EXPECT_EQ(ok.calls, std::vector<std::string>{"apply"});
  EXPECT_EQ(ok.applied.first, std::vector<std::string>{"192.168.0.0/16"});
  EXPECT_EQ(ok.applied.second, (std::vector<std::string>{"100.64.0.5/32", "100.64.0.6/32"}));

  // c9 is not among the peers, and c4 is listed with an empty address; both count as missing. c3
  // has an address, but it is not IPv4.
  const std::pair<const char*, const char*> invalid[] = {{"c9", "client_peer_missing"},
                                                         {"c4", "client_peer_missing"},
                                                         {"c3", "client_overlay_invalid"}};
  auto log = CaptureLog::Install();
  for (const auto& [id, reason] : invalid) {
    // The valid c1 goes first to show that one bad client clears the whole assignment, with no
    // partial apply.
    f.exit_node->client_device_ids = {"c1", id};
    RecordingFirewall fw;
    ApplyExitNode(fw, f);
    EXPECT_EQ(fw.calls, std::vector<std::string>{"clear"}) << id;
    EXPECT_EQ(log->Lines(std::string("reason=") + reason).size(), 1u) << id;
    // A new capture starts each case with an empty log; otherwise the second client_peer_missing
    // would be counted twice.
    log->Uninstall();
    log = CaptureLog::Install();
  }
  log->Uninstall();
}

}  // namespace
}  // namespace corvane::managed

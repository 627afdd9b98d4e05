// OnFrame and the replays, on an orchestrator with a running generation (its control plane is
// not there) and an engine whose WireGuard device is a recording double.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "agent/cp_double.h"
#include "daemon/broadcaster.h"
#include "daemon/state_store.h"
#include "doubles/runtime.h"
#include "doubles/wait.h"
#include "managed/frame.h"
#include "managed/orchestrator.h"
#include "tunnel/helpers.h"

namespace corvane::managed {
namespace {

using namespace std::chrono_literals;
using agent::testing::CaptureLog;
namespace fs = std::filesystem;

using corvane::testing::WaitFor;

std::string Key(int seed) {
  wireguard::keys::PublicKey k;
  k.bytes.fill(static_cast<std::uint8_t>(seed));
  return k.Base64();
}

agent::NetMapPeer Peer(std::string id, int seed, std::string overlay,
                       std::vector<std::string> allowed) {
  agent::NetMapPeer p;
  p.device_id = std::move(id);
  p.public_key = Key(seed);
  p.overlay_ipv4 = std::move(overlay);
  p.allowed_ips = std::move(allowed);
  return p;
}

// The later components, recording the order in which a frame reaches them.
class RecordingHooks final : public FrameDNS, public FrameTelemetry {
 public:
  std::vector<std::string> Apply(const agent::NetMapFrame& f) override {
    Note("dns.apply");
    {
      std::lock_guard lk(mu_);
      applied = f.secure_dns;
    }
    return f.dns ? f.dns->search_domains : std::vector<std::string>{"from-hook"};
  }
  std::optional<daemon::DNSSettings> Settings(const agent::NetMapFrame&) override {
    Note("dns.settings");
    daemon::DNSSettings s;
    s.servers = {"100.127.53.53"};
    return s;
  }
  void ResetSecureDNSConnections() override {
    Note("dns.reset");
    ++resets;
  }
  void Refresh(const agent::NetMapFrame&) override { Note("dns.refresh"); }
  void ClearExitClient() { Note("exit.clear_client"); }
  void ClearExitExecution() { Note("exit.clear_execution"); }
  base::Error ClearBypassRoutes() {
    Note("bypass.clear");
    return bypass_clear_err;
  }
  base::Error bypass_clear_err;
  void ApplyExitNode(const agent::NetMapFrame&) { Note("exit.node"); }
  void ApplyExitClient(const agent::NetMapFrame&) { Note("exit.client"); }
  void SetFrame(const std::string& id, const agent::NetMapFrame&) override {
    Note("telemetry.frame " + id);
  }
  std::vector<tunnel::AccessLockTarget> AccessLockTargets(const agent::NetMapFrame&) override {
    Note("telemetry.targets");
    return {};
  }
  std::shared_ptr<tunnel::ConnectionObserver> ConnectionLog() override { return nullptr; }

  std::vector<std::string> Take() {
    std::lock_guard lk(mu_);
    return std::exchange(calls_, {});
  }
  std::atomic<int> resets{0};
  std::optional<agent::NetMapSecureDNS> Applied() {
    std::lock_guard lk(mu_);
    return applied;
  }
  std::optional<agent::NetMapSecureDNS> applied;

 private:
  void Note(std::string c) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(c));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// The exit hooks, recorded by the same recorder.
class ExitSettings final : public FrameExit {
 public:
  explicit ExitSettings(std::shared_ptr<RecordingHooks> h) : h_(std::move(h)) {}
  void ClearExitClient() override { h_->ClearExitClient(); }
  void ClearExitExecution() override { h_->ClearExitExecution(); }
  std::optional<daemon::ExitNetworkSettings> Settings(const agent::NetMapFrame&) override {
    return std::nullopt;
  }
  void ApplyExitNode(const agent::NetMapFrame& f) override { h_->ApplyExitNode(f); }
  void ApplyExitClient(const agent::NetMapFrame& f) override { h_->ApplyExitClient(f); }

 private:
  std::shared_ptr<RecordingHooks> h_;
};

class FrameApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/managed-frame-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    log_ = CaptureLog::Install();
    std::tie(root_, cancel_root_) = base::WithCancel(base::Context::Background());
    store_ = std::make_shared<daemon::StateStore>(std::make_shared<daemon::Broadcaster>());
    engine_cfg_.local.private_key = wireguard::keys::GenerateKey()->Base64();
    engine_ = tunnel::Engine::New(testing::TestRuntime(), engine_cfg_, nullptr, nullptr);
  }
  void TearDown() override {
    cancel_root_();
    orch_.reset();
    log_->Uninstall();
    fs::remove_all(dir_);
  }

  ManagedOrchestrator& Make(bool resume = true) {
    OrchestratorOptions options;
    options.timers = &timers_;
    options.fallback_stun_servers = std::vector<std::string>{};
    orch_ = std::make_unique<ManagedOrchestrator>(testing::TestRuntime(), root_, dir_,
                                                  std::string(kClientVersion), store_, options);
    OrchestratorWiring wiring;
    wiring.set_device_baseline = [this] { ++baselines_; };
    wiring.on_search_domains = [this](const std::vector<std::string>& d) { search_ = d; };
    if (hooks_) {
      wiring.dns = hooks_;
      wiring.exit = std::make_shared<ExitSettings>(hooks_);
      wiring.telemetry = hooks_;
      wiring.clear_bypass_routes = [h = hooks_] { return h->ClearBypassRoutes(); };
    }
    orch_->SetWiring(std::move(wiring));
    orch_->SetDeps(
        [this](std::optional<peer::Config> c) {
          std::lock_guard lk(mu_);
          configs_.push_back(c);
        },
        [this] {
          std::lock_guard lk(mu_);
          return have_engine_ ? engine_ : nullptr;
        });
    if (resume) {
      agent::State s;
      s.controlplane_url = "http://127.0.0.1:1";
      s.device_id = "dev-self";
      s.device_token = "tok";
      s.overlay_ipv4 = "100.64.0.9";
      s.private_key = wireguard::keys::GenerateKey()->Base64();
      orch_->Resume(s);
    }
    return *orch_;
  }

  void UseEngine(bool on, bool with_device) {
    std::lock_guard lk(mu_);
    have_engine_ = on;
    if (with_device && !device_) {
      // A new engine configures its peers on the recording device: nothing had reached the
      // one it replaces (no engine was handed out until now).
      device_ = std::make_shared<tunnel::testing::RecordingDevice>();
      tunnel::EngineOptions options;
      options.idle_device = device_;
      engine_ = tunnel::Engine::New(testing::TestRuntime(), engine_cfg_, nullptr, nullptr, options);
    }
  }
  std::size_t Configs() {
    std::lock_guard lk(mu_);
    return configs_.size();
  }
  std::optional<peer::Config> LastConfig() {
    std::lock_guard lk(mu_);
    return configs_.back();
  }

  agent::NetMapFrame Frame() {
    agent::NetMapFrame f;
    f.self.packet_filter_present = true;
    f.self.relay_ticket = "t1";
    f.relay = agent::NetMapInfra{"relay.a:443"};
    f.stun = agent::NetMapInfra{"stun.a:3478"};
    f.peers = {Peer("a", 1, "100.64.0.1", {"10.1.0.0/16"}),
               Peer("b", 2, "100.64.0.2", {"10.2.0.0/16", "10.3.0.0/16"})};
    auto off = Peer("c", 3, "100.64.0.3", {});
    off.presence = "offline";
    off.hostname = "laptop";
    f.peers.push_back(off);
    agent::NetMapResource r;
    r.id = "res-1";
    r.name = "db";
    r.access.state = "granted";
    f.self.resources = {r};
    return f;
  }

  std::string dir_;
  std::shared_ptr<CaptureLog> log_;
  base::Context root_;
  base::CancelFunc cancel_root_;
  base::ManualClock clock_;
  base::TimerQueue timers_{clock_};
  std::shared_ptr<daemon::StateStore> store_;
  peer::Config engine_cfg_;
  std::shared_ptr<tunnel::Engine> engine_;
  std::shared_ptr<tunnel::testing::RecordingDevice> device_;
  std::mutex mu_;
  bool have_engine_ = false;
  std::vector<std::optional<peer::Config>> configs_;
  std::atomic<int> baselines_{0};
  std::vector<std::string> search_;
  std::shared_ptr<RecordingHooks> hooks_;
  std::unique_ptr<ManagedOrchestrator> orch_;
};

TEST_F(FrameApplyTest, ServersTicketAndRoutesAreComparedAndTheRestApplied) {
  auto& o = Make();
  ASSERT_EQ(Configs(), 1u);  // the generation's own
  UseEngine(true, false);

  // An engine without a device: everything but the peers, which wait for "connected".
  auto first = Frame();
  first.self.resource_authentication_challenges = {{"r1", "db", "10.0.0.0", "mfa"}};
  o.OnFrame(first);
  // Bad entries are reported once per frame.
  EXPECT_EQ(log_->Lines("managed.resource_auth.skipped").size(), 1u);
  ASSERT_EQ(Configs(), 2u);
  EXPECT_EQ(LastConfig()->local.relay_server, "relay.a:443");
  EXPECT_EQ(LastConfig()->local.stun_server, "stun.a:3478");
  EXPECT_EQ(LastConfig()->local.vpn_address, "100.64.0.9/10");
  auto infra = log_->Lines("managed.infra.changed");
  ASSERT_EQ(infra.size(), 1u);
  EXPECT_NE(infra[0].find("relay=relay.a:443 stun=stun.a:3478 endpoint_changed=true "
                          "ticket_changed=true"),
            std::string::npos)
      << infra[0];
  EXPECT_EQ(log_->Lines("managed.peers.deferred reason=engine_not_ready").size(), 1u);
  EXPECT_EQ(engine_->STUNServers().front(), "stun.a:3478");
  auto s = store_->GetNetworkSettings();
  EXPECT_EQ(s.vpn_address, "100.64.0.9/10");
  EXPECT_EQ(s.routes, (std::vector<std::string>{"10.1.0.0/16", "10.2.0.0/16", "10.3.0.0/16"}));
  EXPECT_FALSE(s.dns.has_value());
  EXPECT_TRUE(s.detail_bypass_routes.empty());
  ASSERT_EQ(store_->ResourcesSnapshot().first.size(), 1u);
  EXPECT_EQ(store_->ResourcesSnapshot().first[0].access.state, "granted");

  // No infrastructure section: the servers stay, nothing is compared as changed.
  auto bare = Frame();
  bare.relay.reset();
  bare.stun.reset();
  o.OnFrame(bare);
  EXPECT_EQ(Configs(), 2u);
  EXPECT_EQ(log_->Lines("managed.infra.changed").size(), 1u);

  // Only the ticket changed.
  bare.self.relay_ticket = "t2";
  o.OnFrame(bare);
  EXPECT_EQ(Configs(), 2u);
  infra = log_->Lines("managed.infra.changed");
  ASSERT_EQ(infra.size(), 2u);
  EXPECT_NE(infra[1].find("relay=relay.a:443 stun=stun.a:3478 endpoint_changed=false "
                          "ticket_changed=true"),
            std::string::npos)
      << infra[1];

  // DNS without a relay section clears the relay server.
  bare.dns.emplace();
  bare.dns->search_domains = {"corp.example"};
  o.OnFrame(bare);
  ASSERT_EQ(Configs(), 3u);
  EXPECT_EQ(LastConfig()->local.relay_server, "");
  EXPECT_EQ(search_, (std::vector<std::string>{"corp.example"}));
  infra = log_->Lines("managed.infra.changed");
  ASSERT_EQ(infra.size(), 3u);
  EXPECT_NE(infra[2].find("relay=\"\" stun=\"\" endpoint_changed=true"), std::string::npos)
      << infra[2];

  // Without an engine the device list is rebuilt from the frame.
  UseEngine(false, false);
  EXPECT_EQ(baselines_.load(), 0);
  o.OnFrame(bare);
  EXPECT_EQ(baselines_.load(), 1);
}

TEST_F(FrameApplyTest, SecureDNSIsBoundBeforeTheServerGetsIt) {
  hooks_ = std::make_shared<RecordingHooks>();
  auto& o = Make();  // the account's origin is plain http: unusable for secure DNS
  auto f = Frame();
  f.secure_dns = agent::NetMapSecureDNS{"https://doh.corvane.invalid/q", "automatic", ""};
  o.OnFrame(f);
  auto got = hooks_->Applied();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->resolver_url, "");
  EXPECT_EQ(got->fallback, "strict");
  EXPECT_EQ(got->authorization, "");
  auto invalid = log_->Lines("managed.secure_dns.invalid");
  ASSERT_EQ(invalid.size(), 1u);
  EXPECT_NE(invalid[0].find("action=fail_closed"), std::string::npos) << invalid[0];
  EXPECT_NE(invalid[0].find("reason=controlplane_origin_invalid"), std::string::npos);

  // The machine key's resolver replaces the frame's, with its own origin and secret.
  o.SetMachineKeyControlplaneURL("https://mk.example:8443");
  o.SetMachineKeySecret("mk-secret");
  o.SetMachineKeySecureDNS(agent::NetMapSecureDNS{"https://DOH.corvane.invalid/", "strict", "x"});
  got = hooks_->Applied();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->resolver_url, "https://mk.example:8443/api/v1/dns-query");
  EXPECT_EQ(got->authorization, "mk-secret");
  // Another party's resolver never gets a token.
  o.SetMachineKeySecureDNS(agent::NetMapSecureDNS{"https://dns.example/q", "automatic", ""});
  got = hooks_->Applied();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->resolver_url, "https://dns.example/q");
  EXPECT_EQ(got->authorization, "");
  // Cleared: the frame's own section again, bound to the account.
  o.SetMachineKeySecureDNS(std::nullopt);
  got = hooks_->Applied();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->resolver_url, "");
  EXPECT_EQ(log_->Lines("managed.secure_dns.invalid").size(), 2u);
  // The poller repeats its answer (and "none" every minute without a key file): the same
  // override again reconfigures nothing.
  o.SetMachineKeySecureDNS(agent::NetMapSecureDNS{"https://dns.example/q", "automatic", ""});
  hooks_->Take();
  o.SetMachineKeySecureDNS(agent::NetMapSecureDNS{"https://dns.example/q", "automatic", "y"});
  EXPECT_EQ(hooks_->Take(), std::vector<std::string>{});
  o.SetMachineKeySecureDNS(std::nullopt);
  EXPECT_FALSE(hooks_->Take().empty());
  o.SetMachineKeySecureDNS(std::nullopt);
  EXPECT_EQ(hooks_->Take(), std::vector<std::string>{});
}

TEST_F(FrameApplyTest, PeersReachARunningDeviceAndEngineStartingLaterGetsTheLatestFrame) {
  hooks_ = std::make_shared<RecordingHooks>();
  auto& o = Make();
  hooks_->Take();
  // A frame while no engine runs is remembered.
  o.OnFrame(Frame());
  EXPECT_EQ(baselines_.load(), 1);

  UseEngine(true, true);
  o.OnConnected();
  ASSERT_TRUE(WaitFor([&] { return hooks_->resets.load() == 1; }));
  EXPECT_EQ(static_cast<std::size_t>(engine_->ActivePeerCount()), 2u);
  auto calls = device_->Take();
  EXPECT_EQ(calls.size(), 2u);
  EXPECT_EQ(engine_->STUNServers().front(), "stun.a:3478");

  // A second "connected" (mode relay) replays again; nothing changed for the device.
  o.OnConnected();
  ASSERT_TRUE(WaitFor([&] { return hooks_->resets.load() == 2; }));
  EXPECT_TRUE(device_->Take().empty());

  // A new frame with a peer removed reaches the running device at once.
  hooks_->Take();
  auto f = Frame();
  f.peers.erase(f.peers.begin());
  o.OnFrame(f);
  calls = device_->Take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].substr(0, 6), "remove");
  // The fixed order of one frame; the routes changed, so DNS-over-HTTPS starts afresh.
  EXPECT_EQ(hooks_->Take(),
            (std::vector<std::string>{"exit.clear_client", "telemetry.targets",
                                      "telemetry.frame dev-self", "dns.apply", "dns.settings",
                                      "dns.reset", "exit.node", "exit.client"}));
  // The same routes again: no reset.
  o.OnFrame(f);
  EXPECT_EQ(hooks_->resets.load(), 3);
  EXPECT_EQ(store_->GetNetworkSettings().dns->servers, (std::vector<std::string>{"100.127.53.53"}));
}

// A frame as the stream's decoder gives it: with the digests of its sections (content picks
// them; equal content, equal digests).
agent::NetMapFrame Digested(agent::NetMapFrame f, std::uint8_t content) {
  f.digest.known = true;
  for (std::size_t s = 0; s < f.digest.sections.size(); ++s)
    f.digest.sections[s].fill(static_cast<std::uint8_t>(content + s));
  return f;
}

TEST_F(FrameApplyTest, AnUnchangedFrameIsDerivedOnceAndWhatChangedBesideItStillCounts) {
  auto& o = Make();
  UseEngine(true, true);
  auto f = Frame();
  f.peers[0].endpoint = "198.51.100.7:51820";
  f.peers[0].private_ipv4 = "192.168.1.7";
  o.OnFrame(Digested(f, 1));
  EXPECT_EQ(device_->Take().size(), 2u);
  const std::uint64_t revision = store_->ResourcesRevision();

  // The same frame again: nothing new reaches the device or the store.
  o.OnFrame(Digested(f, 1));
  EXPECT_TRUE(device_->Take().empty());
  EXPECT_EQ(store_->ResourcesRevision(), revision);

  // This device now shares a's public address: a is dialled on its LAN address, from the
  // same frame.
  o.runtime().SetSelf({base::MustParseAddr("198.51.100.7"), {}});
  o.OnFrame(Digested(f, 1));
  auto calls = device_->Take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].find("192.168.1.7:51820"), std::string::npos) << calls[0];

  // A new engine gets the peers though the frame did not change.
  {
    std::lock_guard lk(mu_);
    device_.reset();
  }
  UseEngine(true, true);
  o.OnFrame(Digested(f, 1));
  EXPECT_EQ(device_->Take().size(), 2u);

  // Resources cleared in the store by someone else come back with the same frame.
  store_->SetManaged("dev-self");
  ASSERT_TRUE(store_->ResourcesSnapshot().first.empty());
  o.OnFrame(Digested(f, 1));
  EXPECT_EQ(store_->ResourcesSnapshot().first.size(), 1u);

  // Changed content is applied as ever.
  auto g = f;
  g.peers.erase(g.peers.begin() + 1);
  o.OnFrame(Digested(g, 2));
  calls = device_->Take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].substr(0, 6), "remove");
}

TEST_F(FrameApplyTest, ADisconnectEndsWhatOnlyARunningDataPlaneHolds) {
  hooks_ = std::make_shared<RecordingHooks>();
  auto& o = Make();
  hooks_->Take();
  const int before = baselines_.load();
  o.OnDisconnected();
  EXPECT_EQ(hooks_->Take(),
            (std::vector<std::string>{"exit.clear_execution", "bypass.clear", "dns.reset"}));
  EXPECT_EQ(baselines_.load(), before + 1);
  // A clear that fails is logged; the rest goes on.
  hooks_->bypass_clear_err = base::Error::New("no stack");
  o.OnDisconnected();
  EXPECT_EQ(hooks_->Take(),
            (std::vector<std::string>{"exit.clear_execution", "bypass.clear", "dns.reset"}));
  EXPECT_EQ(log_->Lines("bypass_route.cleanup_failed").size(), 1u);
}

TEST_F(FrameApplyTest, NoReplayWithoutAnActiveAccount) {
  auto& o = Make(/*resume=*/false);
  UseEngine(true, true);
  // Returns before anything reaches the engine, replay task included.
  o.OnConnected();
  EXPECT_TRUE(device_->Take().empty());
  EXPECT_TRUE(engine_->ActivePeerCount() == 0);
}

TEST_F(FrameApplyTest, ViewsOfTheLatestFrameAndTheWaitForIt) {
  auto& o = Make();
  EXPECT_TRUE(o.OfflineDeviceNodes().empty());
  std::thread later([&] {
    std::this_thread::sleep_for(20ms);
    auto f = Frame();
    f.self.overlay_ipv6 = "fd48:e067:47b4::5/48";
    f.self.hostname = "me";
    f.self.connector_domains = {"corp.example"};
    f.peers[0].presence = "away";
    f.peers[1].public_key = "not-a-key";
    f.peers[1].overlay_ipv6 = "fd48::2";
    o.OnFrame(f);
  });
  o.WaitFirstFrame(20s);
  EXPECT_TRUE(o.LatestFrame() != nullptr);
  later.join();

  auto offline = o.OfflineDeviceNodes();
  ASSERT_EQ(offline.size(), 2u);
  EXPECT_EQ(offline[0].hostname, "a");
  EXPECT_FALSE(offline[0].is_online);
  EXPECT_EQ(offline[1].hostname, "laptop");
  auto presence = o.FramePresenceByNodeID();
  EXPECT_EQ(presence.size(), 3u);
  EXPECT_EQ(presence.count("not-a-key"), 1u);
  EXPECT_EQ(o.FrameIPv6ByNodeID().at("not-a-key"), "fd48::2");
  EXPECT_EQ(o.SelfOverlayIPv6(), "fd48:e067:47b4::5");
  EXPECT_EQ(o.SelfOverlayIPv6CIDR(), "fd48:e067:47b4::5/48");
  EXPECT_EQ(o.FrameSelfHostname(), "me");
  EXPECT_TRUE(o.FrameSelfRoles().connector);
  EXPECT_FALSE(o.FrameSelfRoles().exit_node);

  // Without an active account the wait returns at once.
  auto& idle = Make(/*resume=*/false);
  const auto start = std::chrono::steady_clock::now();
  idle.WaitFirstFrame(20s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(FrameApplyTest, ATransportChangeRepublishesTheSettingsWithItsHostRoutes) {
  auto& o = Make();
  o.OnPeerTransportEndpointsChanged({base::MustParseAddr("10.1.4.4")});  // before any frame
  EXPECT_TRUE(store_->GetNetworkSettings().detail_bypass_routes.empty());
  o.OnFrame(Frame());
  o.OnPeerTransportEndpointsChanged({base::MustParseAddr("10.1.4.4"),
                                     base::MustParseAddr("10.1.4.4"),
                                     base::MustParseAddr("192.0.2.1")});
  EXPECT_EQ(store_->GetNetworkSettings().detail_bypass_routes,
            (std::vector<std::string>{"10.1.4.4/32"}));
}

}  // namespace
}  // namespace corvane::managed

namespace corvane::managed {
namespace {

// A network change before the first frame only clears the exit route and asks for a report
// with a forced relay probe; after one it also refreshes DNS, republishes the settings and,
// with an engine, rebinds its transport and re-applies the exit routes.
TEST_F(FrameApplyTest, ANetworkChangeRefreshesWhatTheFrameSetAndForcesAReport) {
  hooks_ = std::make_shared<RecordingHooks>();
  auto& o = Make();
  hooks_->Take();
  o.NotifyNetworkChanged();
  EXPECT_EQ(hooks_->Take(), (std::vector<std::string>{"exit.clear_client"}));
  EXPECT_TRUE(o.runtime().TakeProbeRequest());

  o.OnFrame(Frame());
  hooks_->Take();
  o.NotifyNetworkChanged();
  EXPECT_EQ(hooks_->Take(),
            (std::vector<std::string>{"exit.clear_client", "dns.refresh", "dns.settings"}));
  EXPECT_TRUE(o.runtime().TakeProbeRequest());
  EXPECT_TRUE(log_->Lines("managed.transport.rebind_failed").empty());

  UseEngine(true, false);
  o.NotifyNetworkChanged();
  EXPECT_EQ(hooks_->Take(), (std::vector<std::string>{"exit.clear_client", "dns.refresh",
                                                      "dns.settings", "exit.client"}));
  EXPECT_TRUE(o.runtime().TakeProbeRequest());
}

}  // namespace
}  // namespace corvane::managed

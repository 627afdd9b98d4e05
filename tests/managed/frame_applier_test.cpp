// The frame applier against recording fakes of everything a frame reaches (and, where it
// matters, a real tunnel engine whose WireGuard device is a recording double): the order of
// one frame, what is compared to skip work, the replays, the DNS frame, the views, and the
// rules of the two modes.

#include "managed/frame_applier.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "agent/cp_double.h"
#include "doubles/frame_doubles.h"
#include "doubles/runtime.h"
#include "doubles/wait.h"
#include "managed/frame.h"
#include "managed/managed_runtime.h"
#include "tunnel/engine.h"
#include "tunnel/helpers.h"

namespace corvane::managed {
namespace {

using namespace std::chrono_literals;
using agent::testing::CaptureLog;
using corvane::testing::CallLog;
using corvane::testing::FakeDataPlane;
using corvane::testing::FakeFrameAppConnector;
using corvane::testing::FakeFrameDNS;
using corvane::testing::FakeFrameEngine;
using corvane::testing::FakeFrameExit;
using corvane::testing::FakeFrameStore;
using corvane::testing::FakeFrameTelemetry;
using corvane::testing::FakePamRuntime;
using corvane::testing::WaitFor;
using Calls = std::vector<std::string>;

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

// Two online peers with routes, one offline; a resource; servers and a ticket.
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

class FrameApplierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = CaptureLog::Install();
    std::tie(root_, cancel_root_) = base::WithCancel(base::Context::Background());
    RuntimeHooks hooks;
    hooks.on_frame = [](std::shared_ptr<const agent::NetMapFrame>) {};
    hooks.stun_servers = [] { return std::vector<std::string>{}; };
    runtime_ = std::make_unique<ManagedRuntime>(testing::TestRuntime(), std::move(hooks));
    runtime_->SetPrivileged(pam_);
  }
  void TearDown() override {
    cancel_root_();
    frames_.reset();
    runtime_.reset();
    log_->Uninstall();
  }

  // An applier with every collaborator (those switched off stay null) and an active account
  // whose configuration is cfg.
  FrameApplier& Make(FrameRules rules = DaemonFrameRules(), bool start = true,
                     peer::Config cfg = BaseConfig()) {
    plane_->Run(nullptr);
    FrameCollaborators with;
    with.data_plane = plane_;
    if (with_store_) with.store = store_;
    with.dns = dns_;
    with.exit = exit_;
    with.telemetry = telemetry_;
    with.app_connector = connector_;
    frames_ = std::make_unique<FrameApplier>(testing::TestRuntime(), root_, *runtime_,
                                             std::move(with), rules);
    if (start) frames_->Start({"dev-self", "http://127.0.0.1:1", "tok"}, std::move(cfg));
    calls_->Take();
    return *frames_;
  }
  static peer::Config BaseConfig() {
    peer::Config cfg;
    cfg.local.vpn_address = "100.64.0.9/10";
    return cfg;
  }

  std::shared_ptr<FakeFrameEngine> RunEngine(bool device) {
    auto e = std::make_shared<FakeFrameEngine>(calls_, device);
    plane_->Run(e);
    return e;
  }

  std::shared_ptr<CaptureLog> log_;
  base::Context root_;
  base::CancelFunc cancel_root_;
  std::shared_ptr<CallLog> calls_ = std::make_shared<CallLog>();
  std::shared_ptr<FakeDataPlane> plane_ = std::make_shared<FakeDataPlane>(calls_);
  std::shared_ptr<FakeFrameStore> store_ = std::make_shared<FakeFrameStore>(calls_);
  std::shared_ptr<FakeFrameDNS> dns_ = std::make_shared<FakeFrameDNS>(calls_);
  std::shared_ptr<FakeFrameExit> exit_ = std::make_shared<FakeFrameExit>(calls_);
  std::shared_ptr<FakeFrameTelemetry> telemetry_ = std::make_shared<FakeFrameTelemetry>(calls_);
  std::shared_ptr<FakeFrameAppConnector> connector_ =
      std::make_shared<FakeFrameAppConnector>(calls_);
  std::shared_ptr<FakePamRuntime> pam_ = std::make_shared<FakePamRuntime>();
  bool with_store_ = true;
  std::unique_ptr<ManagedRuntime> runtime_;
  std::unique_ptr<FrameApplier> frames_;
};

TEST_F(FrameApplierTest, OneFrameReachesEveryComponentInItsFixedOrder) {
  auto& frames = Make();
  RunEngine(/*device=*/true);
  auto f = Frame();
  f.self.resource_authentication_challenges = {{"r1", "db", "10.0.0.0/8", "mfa"}};
  frames.Apply(f);
  EXPECT_EQ(
      calls_->Take(),
      (Calls{// without a lock: the unusable exit selection, the access targets
             "exit.clear_client", "telemetry.targets",
             // under the lock: the engine's filter, challenges and targets
             "engine.filter", "engine.challenges 1", "engine.targets",
             // after it: telemetry, connector and forwarding, challenges, DNS
             "telemetry.frame dev-self", "connector.frame", "engine.forwarding off",
             "plane.forwarding off", "store.challenges 1", "dns.apply", "plane.search_domains",
             // published state, the new configuration, the engine's infrastructure
             "dns.settings", "store.settings", "store.resources", "store.ssh_authorities",
             "store.clusters", "plane.config relay.a:443 stun.a:3478",
             "engine.infra relay.a:443 stun.a:3478 t1", "engine.relay_map",
             // the peers, then what needs them in the engine
             "engine.peers 2", "dns.reset", "exit.node", "exit.client", "plane.bypass 0"}));
  EXPECT_EQ(log_->Lines("managed.peers.applied frame_peers=2").size(), 1u);
}

TEST_F(FrameApplierTest, ServersTicketAndRoutesAreComparedAndTheRestApplied) {
  auto& frames = Make();
  // An engine without a device: everything but the peers, which wait for "connected".
  RunEngine(/*device=*/false);

  auto first = Frame();
  first.self.resource_authentication_challenges = {{"r1", "db", "10.0.0.0", "mfa"}};
  frames.Apply(first);
  // Bad entries are reported once per frame.
  EXPECT_EQ(log_->Lines("managed.resource_auth.skipped").size(), 1u);
  ASSERT_EQ(plane_->Configs().size(), 1u);
  EXPECT_EQ(plane_->Configs().back().local.relay_server, "relay.a:443");
  EXPECT_EQ(plane_->Configs().back().local.stun_server, "stun.a:3478");
  EXPECT_EQ(plane_->Configs().back().local.vpn_address, "100.64.0.9/10");
  auto infra = log_->Lines("managed.infra.changed");
  ASSERT_EQ(infra.size(), 1u);
  EXPECT_NE(infra[0].find("relay=relay.a:443 stun=stun.a:3478 endpoint_changed=true "
                          "ticket_changed=true"),
            std::string::npos)
      << infra[0];
  EXPECT_EQ(log_->Lines("managed.peers.deferred reason=engine_not_ready").size(), 1u);
  // Deferred peers take the exit execution down with them.
  const Calls after_first = calls_->Take();
  EXPECT_NE(std::find(after_first.begin(), after_first.end(), "exit.clear_execution"),
            after_first.end());
  auto s = store_->Settings();
  EXPECT_EQ(s.vpn_address, "100.64.0.9/10");
  EXPECT_EQ(s.routes, (std::vector<std::string>{"10.1.0.0/16", "10.2.0.0/16", "10.3.0.0/16"}));
  EXPECT_FALSE(s.dns.has_value());
  EXPECT_TRUE(s.detail_bypass_routes.empty());
  ASSERT_EQ(store_->Resources().size(), 1u);
  EXPECT_EQ(store_->Resources()[0].access.state, "granted");

  // No infrastructure section: the servers stay, nothing is compared as changed.
  auto bare = Frame();
  bare.relay.reset();
  bare.stun.reset();
  frames.Apply(bare);
  EXPECT_EQ(plane_->Configs().size(), 1u);
  EXPECT_EQ(log_->Lines("managed.infra.changed").size(), 1u);
  EXPECT_TRUE(calls_->Take("engine.infra").empty());

  // Only the ticket changed.
  bare.self.relay_ticket = "t2";
  frames.Apply(bare);
  EXPECT_EQ(plane_->Configs().size(), 1u);
  infra = log_->Lines("managed.infra.changed");
  ASSERT_EQ(infra.size(), 2u);
  EXPECT_NE(infra[1].find("relay=relay.a:443 stun=stun.a:3478 endpoint_changed=false "
                          "ticket_changed=true"),
            std::string::npos)
      << infra[1];
  EXPECT_EQ(calls_->Take("engine.infra"), Calls{"engine.infra relay.a:443 stun.a:3478 t2"});

  // DNS without a relay section clears the relay server.
  bare.dns.emplace();
  bare.dns->search_domains = {"corp.example"};
  frames.Apply(bare);
  ASSERT_EQ(plane_->Configs().size(), 2u);
  EXPECT_EQ(plane_->Configs().back().local.relay_server, "");
  EXPECT_EQ(plane_->SearchDomains(), (std::vector<std::string>{"corp.example"}));
  infra = log_->Lines("managed.infra.changed");
  ASSERT_EQ(infra.size(), 3u);
  EXPECT_NE(infra[2].find("relay=\"\" stun=\"\" endpoint_changed=true"), std::string::npos)
      << infra[2];

  // Without an engine the device list is rebuilt from the frame, the exit execution ends.
  plane_->Run(nullptr);
  calls_->Take();
  frames.Apply(bare);
  const Calls no_engine = calls_->Take();
  ASSERT_GE(no_engine.size(), 2u);
  EXPECT_EQ((Calls{no_engine.end() - 3, no_engine.end()}),
            (Calls{"exit.clear_execution", "plane.bypass_clear", "store.baseline"}));
}

TEST_F(FrameApplierTest, SecureDNSIsBoundBeforeTheServerGetsIt) {
  auto& frames = Make();  // the account's origin is plain http: unusable for secure DNS
  auto f = Frame();
  f.secure_dns = agent::NetMapSecureDNS{"https://doh.corvane.invalid/q", "automatic", ""};
  frames.Apply(f);
  auto got = dns_->Applied();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->resolver_url, "");
  EXPECT_EQ(got->fallback, "strict");
  EXPECT_EQ(got->authorization, "");
  auto invalid = log_->Lines("managed.secure_dns.invalid");
  ASSERT_EQ(invalid.size(), 1u);
  EXPECT_NE(invalid[0].find("action=fail_closed"), std::string::npos) << invalid[0];
  EXPECT_NE(invalid[0].find("reason=controlplane_origin_invalid"), std::string::npos);

  // The machine key's resolver replaces the frame's, with its own origin and secret.
  frames.SetMachineKeyControlplaneURL("https://mk.example:8443");
  frames.SetMachineKeySecret("mk-secret");
  frames.SetMachineKeySecureDNS(
      agent::NetMapSecureDNS{"https://DOH.corvane.invalid/", "strict", "x"});
  got = dns_->Applied();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->resolver_url, "https://mk.example:8443/api/v1/dns-query");
  EXPECT_EQ(got->authorization, "mk-secret");
  // Another party's resolver never gets a token.
  frames.SetMachineKeySecureDNS(agent::NetMapSecureDNS{"https://dns.example/q", "automatic", ""});
  got = dns_->Applied();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->resolver_url, "https://dns.example/q");
  EXPECT_EQ(got->authorization, "");
  // Cleared: the frame's own section again, bound to the account.
  frames.SetMachineKeySecureDNS(std::nullopt);
  got = dns_->Applied();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->resolver_url, "");
  EXPECT_EQ(log_->Lines("managed.secure_dns.invalid").size(), 2u);
  // The poller repeats its answer (and "none" every minute without a key file): the same
  // override again reconfigures nothing.
  frames.SetMachineKeySecureDNS(agent::NetMapSecureDNS{"https://dns.example/q", "automatic", ""});
  calls_->Take();
  frames.SetMachineKeySecureDNS(agent::NetMapSecureDNS{"https://dns.example/q", "automatic", "y"});
  EXPECT_EQ(calls_->Take(), Calls{});
  frames.SetMachineKeySecureDNS(std::nullopt);
  EXPECT_FALSE(calls_->Take().empty());
  frames.SetMachineKeySecureDNS(std::nullopt);
  EXPECT_EQ(calls_->Take(), Calls{});
}

TEST_F(FrameApplierTest, TheOverrideAppliedAgainOverNoFrameOnceTheAccountIsGone) {
  auto& frames = Make();
  auto f = Frame();
  f.dns.emplace();
  f.dns->search_domains = {"corp.example"};
  frames.Apply(f);
  frames.SetMachineKeySecureDNS(agent::NetMapSecureDNS{"https://dns.example/q", "automatic", ""});
  ASSERT_EQ(store_->Settings().vpn_address, "100.64.0.9/10");
  frames.Stop();
  calls_->Take();
  // Unchanged, yet written again: without the account's frame and configuration.
  frames.ReapplyMachineKeySecureDNS();
  EXPECT_EQ(calls_->Take(), (Calls{"dns.apply", "dns.settings", "store.settings"}));
  ASSERT_TRUE(dns_->Applied());
  EXPECT_EQ(dns_->Applied()->resolver_url, "https://dns.example/q");
  const daemon::NetworkSettings s = store_->Settings();
  EXPECT_EQ(s.vpn_address, "");
  EXPECT_TRUE(s.routes.empty());
  ASSERT_TRUE(s.dns);
  EXPECT_EQ(s.dns->servers, (std::vector<std::string>{"100.127.53.53"}));
}

TEST_F(FrameApplierTest, PeersReachARunningDeviceAndAnEngineStartingLaterGetsTheLatestFrame) {
  // A tunnel engine over a recording device: the adapter's calls reach the real thing.
  tunnel::EngineOptions options;
  auto device = std::make_shared<tunnel::testing::RecordingDevice>();
  options.idle_device = device;
  peer::Config engine_cfg;
  engine_cfg.local.private_key = wireguard::keys::GenerateKey()->Base64();
  auto engine = tunnel::Engine::New(testing::TestRuntime(), engine_cfg, nullptr, nullptr, options);

  auto& frames = Make();
  // A frame while no engine runs is remembered.
  frames.Apply(Frame());
  EXPECT_EQ(calls_->Take("store.baseline").size(), 1u);

  plane_->Run(FrameEngineOf(engine));
  frames.Replay();
  ASSERT_TRUE(WaitFor([&] { return dns_->resets.load() == 1; }));
  EXPECT_EQ(engine->ActivePeerCount(), 2);
  EXPECT_EQ(device->Take().size(), 2u);
  EXPECT_EQ(engine->STUNServers().front(), "stun.a:3478");

  // A second "connected" (mode relay) replays again; nothing changed for the device.
  frames.Replay();
  ASSERT_TRUE(WaitFor([&] { return dns_->resets.load() == 2; }));
  EXPECT_TRUE(device->Take().empty());

  // A new frame with a peer removed reaches the running device at once; the routes changed,
  // so DNS-over-HTTPS starts afresh.
  auto f = Frame();
  f.peers.erase(f.peers.begin());
  f.dns.emplace();
  frames.Apply(f);
  auto calls = device->Take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].substr(0, 6), "remove");
  EXPECT_EQ(dns_->resets.load(), 3);
  // The same routes again: no reset.
  frames.Apply(f);
  EXPECT_EQ(dns_->resets.load(), 3);
  ASSERT_TRUE(store_->Settings().dns);
  EXPECT_EQ(store_->Settings().dns->servers, (std::vector<std::string>{"100.127.53.53"}));
}

// A frame as the stream's decoder gives it: with the digests of its sections (content picks
// them; equal content, equal digests).
agent::NetMapFrame Digested(agent::NetMapFrame f, std::uint8_t content) {
  f.digest.known = true;
  for (std::size_t s = 0; s < f.digest.sections.size(); ++s)
    f.digest.sections[s].fill(static_cast<std::uint8_t>(content + s));
  return f;
}

bool Has(const Calls& calls, const std::string& call) {
  return std::find(calls.begin(), calls.end(), call) != calls.end();
}

TEST_F(FrameApplierTest, AnUnchangedFrameIsDerivedOnceAndWhatChangedBesideItStillCounts) {
  auto& frames = Make();
  auto engine = RunEngine(/*device=*/true);
  auto f = Frame();
  f.peers[0].endpoint = "198.51.100.7:51820";
  f.peers[0].private_ipv4 = "192.168.1.7";
  frames.Apply(Digested(f, 1));
  Calls calls = calls_->Take();
  EXPECT_TRUE(Has(calls, "engine.peers 2") && Has(calls, "engine.relay_map") &&
              Has(calls, "store.resources"));

  // The same frame again: the engine and the store are not handed what they hold; the rest
  // of the road is walked as ever.
  frames.Apply(Digested(f, 1));
  calls = calls_->Take();
  EXPECT_FALSE(Has(calls, "engine.peers 2") || Has(calls, "engine.relay_map") ||
               Has(calls, "store.resources"));
  EXPECT_TRUE(Has(calls, "engine.filter") && Has(calls, "store.settings") &&
              Has(calls, "exit.client") && Has(calls, "plane.bypass 0"));
  EXPECT_EQ(engine->Reconfigured(), 1);
  EXPECT_EQ(log_->Lines("managed.peers.applied").size(), 1u);

  // This device now shares a's public address: a is dialled on its LAN address, from the
  // same frame.
  runtime_->SetSelf({base::MustParseAddr("198.51.100.7"), {}});
  frames.Apply(Digested(f, 1));
  ASSERT_EQ(engine->Reconfigured(), 2);
  EXPECT_EQ(engine->Peers()[0].endpoint, "192.168.1.7:51820");

  // Peers handed in between (a replay) are followed by the frame's own again.
  frames.Replay();
  ASSERT_TRUE(WaitFor([&] { return engine->Reconfigured() == 3; }));
  calls_->Take();
  frames.Apply(Digested(f, 1));
  EXPECT_TRUE(Has(calls_->Take(), "engine.peers 2"));

  // A new engine gets peers and relay map though the frame did not change.
  RunEngine(/*device=*/true);
  frames.Apply(Digested(f, 1));
  calls = calls_->Take();
  EXPECT_TRUE(Has(calls, "engine.peers 2") && Has(calls, "engine.relay_map"));

  // Resources the store dropped meanwhile come back with the same frame.
  store_->ClearResources();
  frames.Apply(Digested(f, 1));
  EXPECT_TRUE(Has(calls_->Take(), "store.resources"));
  EXPECT_EQ(store_->Resources().size(), 1u);

  // Changed content is applied as ever.
  auto g = f;
  g.peers.erase(g.peers.begin() + 1);
  frames.Apply(Digested(g, 2));
  calls = calls_->Take();
  EXPECT_TRUE(Has(calls, "engine.peers 1") && Has(calls, "store.resources"));

  // A new account's frames start afresh, with the same engine.
  frames.Stop();
  frames.Start({"dev-self", "http://127.0.0.1:1", "tok"}, BaseConfig());
  frames.Apply(Digested(g, 2));
  EXPECT_TRUE(Has(calls_->Take(), "engine.peers 1"));
}

TEST_F(FrameApplierTest, AnUnchangedFrameReachesNoEngineTwiceWhateverWrapsIt) {
  // The daemon's data plane wraps its engine anew for every frame.
  tunnel::EngineOptions options;
  auto device = std::make_shared<tunnel::testing::RecordingDevice>();
  options.idle_device = device;
  peer::Config engine_cfg;
  engine_cfg.local.private_key = wireguard::keys::GenerateKey()->Base64();
  auto engine = tunnel::Engine::New(testing::TestRuntime(), engine_cfg, nullptr, nullptr, options);
  auto& frames = Make();
  plane_->Run(FrameEngineOf(engine));
  frames.Apply(Digested(Frame(), 1));
  EXPECT_EQ(device->Take().size(), 2u);
  plane_->Run(FrameEngineOf(engine));
  frames.Apply(Digested(Frame(), 1));
  EXPECT_TRUE(device->Take().empty());
  EXPECT_EQ(log_->Lines("managed.peers.applied").size(), 1u);

  // Another engine in its place is handed everything.
  auto other = tunnel::Engine::New(testing::TestRuntime(), engine_cfg, nullptr, nullptr, options);
  plane_->Run(FrameEngineOf(other));
  frames.Apply(Digested(Frame(), 1));
  EXPECT_EQ(device->Take().size(), 2u);
}

TEST_F(FrameApplierTest, AReplayInstallsTheRememberedStateAndItsPeersFollowOnATask) {
  auto& frames = Make();
  auto f = Frame();
  f.relay_map.emplace();
  frames.Apply(f);
  frames.OnHomeRegionChanged("fra");
  auto engine = RunEngine(/*device=*/true);
  calls_->Take();
  frames.Replay();
  ASSERT_TRUE(WaitFor([&] {
    const Calls c = calls_->Peek();
    return !c.empty() && c.back() == "plane.bypass 0";
  }));
  EXPECT_EQ(calls_->Take(),
            (Calls{"telemetry.targets", "engine.filter", "engine.challenges 0", "engine.targets",
                   "engine.forwarding off", "engine.infra relay.a:443 stun.a:3478 t1",
                   "engine.relay_map", "engine.home_region fra", "engine.ranking none",
                   "engine.peers 2", "dns.reset", "exit.node", "exit.client", "plane.bypass 0"}));
  EXPECT_EQ(engine->Peers().size(), 2u);
  // The engine now tells the applier of its peers' transport addresses.
  std::function<void(const std::vector<base::Addr>&)> cb;
  {
    std::lock_guard lk(engine->mu);
    cb = engine->transport_cb;
  }
  ASSERT_TRUE(cb);
  cb({base::MustParseAddr("10.1.4.4")});
  EXPECT_EQ(frames.ExitDynamicBypass(), (std::vector<base::Addr>{base::MustParseAddr("10.1.4.4")}));
}

TEST_F(FrameApplierTest, AReplayBeforeTheFirstFrameGivesTheEngineNoPeers) {
  auto& frames = Make();
  auto engine = RunEngine(/*device=*/true);
  frames.Replay();
  ASSERT_TRUE(WaitFor([&] { return engine->Reconfigured() == 1; }));
  EXPECT_TRUE(engine->Peers().empty());
  EXPECT_TRUE(
      WaitFor([&] { return log_->Lines("managed.peers.applied frame_peers=0").size() == 1; }));
}

TEST_F(FrameApplierTest, NoReplayWithoutAnActiveAccount) {
  auto& frames = Make(DaemonFrameRules(), /*start=*/false);
  auto engine = RunEngine(/*device=*/true);
  // Returns before anything reaches the engine, replay task included.
  frames.Replay();
  EXPECT_EQ(calls_->Take(), Calls{});
  EXPECT_EQ(engine->Reconfigured(), 0);
}

TEST_F(FrameApplierTest, ADisconnectEndsWhatOnlyARunningDataPlaneHolds) {
  auto& frames = Make();
  frames.Clear();
  EXPECT_EQ(calls_->Take(),
            (Calls{"exit.clear_execution", "plane.bypass_clear", "dns.reset", "store.baseline"}));
  // A clear that fails is logged; the rest goes on.
  plane_->clear_err = base::Error::New("no stack");
  frames.Clear();
  EXPECT_EQ(calls_->Take(),
            (Calls{"exit.clear_execution", "plane.bypass_clear", "dns.reset", "store.baseline"}));
  EXPECT_EQ(log_->Lines("bypass_route.cleanup_failed").size(), 1u);
}

TEST_F(FrameApplierTest, ANewPublicAddressChoosesEndpointsAgainAndKeepsOrDropsTheExitClient) {
  auto& frames = Make();
  frames.RemapForSelfEndpoint();  // no frame: nothing
  auto engine = RunEngine(/*device=*/false);
  frames.Apply(Frame());
  calls_->Take();
  // The engine has no device: the exit client is dropped.
  frames.RemapForSelfEndpoint();
  EXPECT_EQ(calls_->Take(), (Calls{"engine.peers 2", "exit.clear_client"}));
  EXPECT_EQ(log_->Lines("managed.peers.deferred reason=engine_not_ready "
                        "trigger=self_endpoint_change")
                .size(),
            1u);
  engine->device = true;
  frames.RemapForSelfEndpoint();
  // Neither the route key nor DNS nor the published settings are touched.
  EXPECT_EQ(calls_->Take(), (Calls{"engine.peers 2", "exit.client"}));
}

TEST_F(FrameApplierTest, TheGatewaysNewBlocksRebuildTheFilterOnlyWithAFrame) {
  auto& frames = Make();
  RunEngine(/*device=*/true);
  pam_->changed = true;
  frames.RefreshPrivilegedBlocks();
  EXPECT_EQ(calls_->Take(), Calls{});
  frames.Apply(Frame());
  calls_->Take();
  frames.RefreshPrivilegedBlocks();
  EXPECT_EQ(calls_->Take(), Calls{"engine.filter"});
  pam_->changed = false;
  frames.RefreshPrivilegedBlocks();
  EXPECT_EQ(calls_->Take(), Calls{});
}

TEST_F(FrameApplierTest, AResourcesRefusalGoesToTheStoreOrWithoutOneToTheLog) {
  const tunnel::ResourceAuthenticationChallenge c{"r1", "db", "10.0.0.0/8", "mfa"};
  for (bool with_store : {true, false}) {
    with_store_ = with_store;
    auto& frames = Make();
    auto engine = RunEngine(/*device=*/true);
    frames.Apply(Frame());
    calls_->Take();
    std::function<void(const tunnel::ResourceAuthenticationChallenge&)> handler;
    {
      std::lock_guard lk(engine->mu);
      handler = engine->auth_handler;
    }
    ASSERT_TRUE(handler);
    handler(c);
    EXPECT_EQ(calls_->Take("store."), with_store ? Calls{"store.challenge r1 mfa"} : Calls{});
    EXPECT_EQ(log_->Lines("managed.resource_auth.rejected resource_id=r1").size(),
              with_store ? 0u : 1u);
  }
}

TEST_F(FrameApplierTest, ViewsOfTheLatestFrameAndTheWaitForIt) {
  auto& frames = Make();
  EXPECT_TRUE(frames.OfflineDeviceNodes().empty());
  std::thread later([&] {
    std::this_thread::sleep_for(20ms);
    auto f = Frame();
    f.self.overlay_ipv6 = "fd48:e067:47b4::5/48";
    f.self.hostname = "me";
    f.self.connector_domains = {"corp.example"};
    f.peers[0].presence = "away";
    f.peers[1].public_key = "not-a-key";
    f.peers[1].overlay_ipv6 = "fd48::2";
    frames.Apply(f);
  });
  EXPECT_TRUE(frames.WaitFirstFrame(base::Context::Background(), 20s));
  EXPECT_TRUE(frames.LatestFrame() != nullptr);
  later.join();

  auto offline = frames.OfflineDeviceNodes();
  ASSERT_EQ(offline.size(), 2u);
  EXPECT_EQ(offline[0].hostname, "a");
  EXPECT_FALSE(offline[0].is_online);
  EXPECT_EQ(offline[1].hostname, "laptop");
  auto presence = frames.FramePresenceByNodeID();
  EXPECT_EQ(presence.size(), 3u);
  EXPECT_EQ(presence.count("not-a-key"), 1u);
  EXPECT_EQ(frames.FrameIPv6ByNodeID().at("not-a-key"), "fd48::2");
  EXPECT_EQ(frames.SelfOverlayIPv6(), "fd48:e067:47b4::5");
  EXPECT_EQ(frames.SelfOverlayIPv6CIDR(), "fd48:e067:47b4::5/48");
  EXPECT_EQ(frames.FrameSelfHostname(), "me");
  EXPECT_TRUE(frames.FrameSelfRoles().connector);
  EXPECT_FALSE(frames.FrameSelfRoles().exit_node);
  EXPECT_TRUE(frames.ForwardingWanted());

  // Without an active account, or once the context ended, the wait returns at once.
  const auto start = std::chrono::steady_clock::now();
  auto& idle = Make(DaemonFrameRules(), /*start=*/false);
  EXPECT_FALSE(idle.WaitFirstFrame(base::Context::Background(), 20s));
  auto& waiting = Make();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_FALSE(waiting.WaitFirstFrame(ctx, 20s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(FrameApplierTest, ATransportChangeRepublishesTheSettingsWithItsHostRoutes) {
  auto& frames = Make();
  frames.OnPeerTransportEndpointsChanged({base::MustParseAddr("10.1.4.4")});  // before a frame
  EXPECT_EQ(calls_->Take(), Calls{});
  frames.Apply(Frame());
  frames.OnPeerTransportEndpointsChanged({base::MustParseAddr("10.1.4.4"),
                                          base::MustParseAddr("10.1.4.4"),
                                          base::MustParseAddr("192.0.2.1")});
  EXPECT_EQ(store_->Settings().detail_bypass_routes, (std::vector<std::string>{"10.1.4.4/32"}));
  EXPECT_EQ(
      frames.ExitDynamicBypass(),
      (std::vector<base::Addr>{base::MustParseAddr("10.1.4.4"), base::MustParseAddr("192.0.2.1")}));
}

TEST_F(FrameApplierTest, ANetworkChangeRefreshesWhatTheFrameSet) {
  auto& frames = Make();
  frames.OnNetworkChanged();
  frames.ReapplyExit();
  EXPECT_EQ(calls_->Take(), Calls{"exit.clear_client"});

  frames.Apply(Frame());
  calls_->Take();
  frames.OnNetworkChanged();
  frames.ReapplyExit();
  EXPECT_EQ(calls_->Take(),
            (Calls{"exit.clear_client", "dns.refresh", "dns.settings", "store.settings"}));

  auto engine = RunEngine(/*device=*/true);
  engine->transport = {base::MustParseAddr("10.2.9.9")};
  frames.OnNetworkChanged();
  frames.ReapplyExit();
  EXPECT_EQ(calls_->Take(),
            (Calls{"exit.clear_client", "engine.rebind", "dns.refresh", "dns.settings",
                   "store.settings", "exit.client", "plane.bypass 0"}));
  EXPECT_EQ(store_->Settings().detail_bypass_routes, (std::vector<std::string>{"10.2.9.9/32"}));
  EXPECT_TRUE(log_->Lines("managed.transport.rebind_failed").empty());
}

// What differs between the daemon and direct mode, one behaviour a row: each scenario runs on
// a fresh applier with the mode's rules and answers with what it saw.
TEST_F(FrameApplierTest, TheRulesOfEachMode) {
  struct Mode {
    std::string name;
    FrameRules rules;
  };
  const std::vector<Mode> modes = {{"daemon", DaemonFrameRules()},
                                   {"direct", DirectFrameRules(false)},
                                   {"router", DirectFrameRules(true)}};
  peer::Config started = BaseConfig();
  started.local.relay_server = "relay.infra:443";
  started.local.stun_server = "stun.infra:3478";

  // The engine's servers after a frame with servers and then the frame given.
  const auto servers_after = [&](const FrameRules& rules, agent::NetMapFrame then) {
    auto& frames = Make(rules, true, started);
    RunEngine(true);
    frames.Apply(Frame());
    calls_->Take();
    frames.Apply(std::move(then));
    const Calls infra = calls_->Take("engine.infra");
    return infra.empty() ? std::string("unchanged") : infra.back();
  };
  const auto forwarding_for = [&](const FrameRules& rules, agent::NetMapFrame f) {
    auto& frames = Make(rules);
    frames.Apply(std::move(f));
    return std::string(frames.ForwardingWanted() ? "on" : "off");
  };
  agent::NetMapFrame bare = Frame();
  bare.relay.reset();
  bare.stun.reset();
  agent::NetMapFrame dns_only = bare;
  dns_only.dns.emplace();
  agent::NetMapFrame nothing;
  agent::NetMapFrame probes;
  probes.self.probe_subnets = {"10.9.0.0/16"};
  agent::NetMapFrame connector;
  connector.self.connector_domains = {"corp.example"};
  agent::NetMapFrame exit_node;
  exit_node.exit_node.emplace();
  exit_node.exit_node->network_id = "net-1";

  struct Row {
    std::string behaviour;
    std::function<std::string(const FrameRules&)> run;
    std::vector<std::string> want;  // daemon, direct, router
  };
  const std::vector<Row> rows = {
      {"servers after a frame without infrastructure",
       [&](const FrameRules& r) { return servers_after(r, bare); },
       {"unchanged", "engine.infra relay.infra:443 stun.infra:3478 t1",
        "engine.infra relay.infra:443 stun.infra:3478 t1"}},
      {"servers after a frame with DNS only",
       [&](const FrameRules& r) { return servers_after(r, dns_only); },
       {"engine.infra   t1", "engine.infra relay.infra:443 stun.infra:3478 t1",
        "engine.infra relay.infra:443 stun.infra:3478 t1"}},
      {"forwarding for a frame without reasons",
       [&](const FrameRules& r) { return forwarding_for(r, nothing); },
       {"off", "off", "on"}},
      {"forwarding for probe subnets",
       [&](const FrameRules& r) { return forwarding_for(r, probes); },
       {"on", "on", "on"}},
      {"forwarding for connector domains",
       [&](const FrameRules& r) { return forwarding_for(r, connector); },
       {"on", "on", "on"}},
      {"forwarding for an exit-node assignment",
       [&](const FrameRules& r) { return forwarding_for(r, exit_node); },
       {"off", "on", "on"}},
      {"forwarding before any frame",
       [&](const FrameRules& r) { return std::string(Make(r).ForwardingWanted() ? "on" : "off"); },
       {"off", "off", "on"}},
      {"the frame's overlay IPv6 to the engine",
       [&](const FrameRules& r) {
         auto& frames = Make(r);
         RunEngine(true);
         auto f = Frame();
         f.self.overlay_ipv6 = "fd48::9/48";
         frames.Apply(f);
         return std::to_string(calls_->Take("engine.local_ipv6 fd48::9/48").size());
       },
       {"0", "1", "1"}},
      {"DNS written again on connected",
       [&](const FrameRules& r) {
         auto& frames = Make(r);
         frames.Apply(Frame());
         auto engine = RunEngine(true);
         const int before = dns_->Applies();
         frames.Replay();
         EXPECT_TRUE(WaitFor([&] { return engine->Reconfigured() == 1; }));
         return std::to_string(dns_->Applies() - before);
       },
       {"0", "1", "1"}},
      {"a new public address refreshes DNS",
       [&](const FrameRules& r) {
         auto& frames = Make(r);
         frames.Apply(Frame());
         calls_->Take();
         frames.RemapForSelfEndpoint();
         return std::to_string(calls_->Take("dns.refresh").size());
       },
       {"0", "1", "1"}},
  };
  for (const Row& row : rows) {
    for (std::size_t m = 0; m < modes.size(); ++m) {
      EXPECT_EQ(row.run(modes[m].rules), row.want[m]) << row.behaviour << " in " << modes[m].name;
    }
  }
  EXPECT_EQ(DirectFrameRules(true).always_forward, true);
  EXPECT_NE(DaemonFrameRules(), DirectFrameRules(false));
}

}  // namespace
}  // namespace corvane::managed

/*
 * Drives the managed orchestrator through resumes, faults, probes, network changes and logout, and
 * judges it by the state store, its log lines and the requests a control-plane double receives.
 * Time stands still on a manual clock, so a back-off or probe interval ends only when a test
 * advances it. The tests therefore wait in real time until background tasks have settled and a
 * timer is armed, and only then move the clock. A generation number counts the resumes of an
 * account, and many checks ask whether work of an older generation still has an effect. The first
 * fixture uses an unreachable control plane, and the second, derived from it, starts the double
 * and stores a matching account.
 */
#include "managed/orchestrator.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "agent/cp_double.h"
#include "agent/errors.h"
#include "base/format.h"
#include "base/task_group.h"
#include "daemon/broadcaster.h"
#include "daemon/state_store.h"
#include "dnsos/sysdns.h"
#include "doubles/frame_doubles.h"
#include "doubles/runtime.h"
#include "doubles/wait.h"
#include "tunnel/engine.h"

namespace corvane::managed {

// Reaches into the orchestrator's private members for what its public methods do not show: whether
// probe tasks have ended and whether a generation's context is cancelled. A test needs these to
// wait for a moment that leaves no trace in the store.
struct OrchestratorTestAccess {
  // An account whose configuration names stun, and a frame with the same server and map.
  static void SetStun(ManagedOrchestrator& o, std::string stun,
                      std::optional<agent::NetMapRelayMap> map) {
    // The server is copied here because the frame below takes the string by move; swapping the two
    // uses would leave the configuration with a moved-from value.
    peer::Config cfg;
    cfg.local.stun_server = stun;
    // The frame handler is started with the configuration before the frame is applied, the order
    // in which a real account gets them.
    o.Frames().Start({}, cfg);
    agent::NetMapFrame f;
    f.stun = agent::NetMapInfra{std::move(stun)};
    f.relay_map = std::move(map);
    o.Frames().Apply(std::move(f));
  }
  // Probe tasks not yet ended: one that has ended sends nothing more, whatever the clock does.
  static std::size_t ProbesRunning(ManagedOrchestrator& o) { return o.probes_->Active(); }
  // The current generation's context has ended: a resume or a fault has stopped it.
  static bool GenerationCancelled(ManagedOrchestrator& o) {
    // The context is replaced by each new generation while background tasks run, so it is read
    // under the orchestrator's own mutex.
    std::lock_guard lk(o.mu_);
    return o.gen_ctx_.Done();
  }
};

namespace {

using namespace std::chrono_literals;
using agent::testing::CaptureLog;
using agent::testing::ControlPlaneDouble;
namespace fs = std::filesystem;

using corvane::testing::WaitFor;

// Each call gives a different random key, so a test that compares keys can tell a reused one from
// a fresh one.
std::string NewKey() {
  return wireguard::keys::GenerateKey()->Base64();
}

class OrchestratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so the template has to be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/managed-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    log_ = CaptureLog::Install();
    std::tie(root_, cancel_root_) = base::WithCancel(base::Context::Background());
    store_ = std::make_shared<daemon::StateStore>(std::make_shared<daemon::Broadcaster>());
  }
  void TearDown() override {
    // The order matters. Cancelling the root first lets background tasks end, and the orchestrator
    // goes next, while the clock, store and log it uses still exist. The log capture stays until
    // then so that lines written during shutdown are caught too, and the directory is removed last
    // because a running task could still use it.
    cancel_root_();
    orch_.reset();
    log_->Uninstall();
    fs::remove_all(dir_);
  }

  // Builds the orchestrator on the manual clock and replaces the one from an earlier call. Timers
  // passed in the options are overwritten, while a STUN list that is set, even an empty one, is
  // kept.
  ManagedOrchestrator& Make(OrchestratorOptions options = {}) {
    options.timers = &timers_;
    if (!options.fallback_stun_servers) options.fallback_stun_servers = {{"stun.test:3478"}};
    orch_ = std::make_unique<ManagedOrchestrator>(testing::TestRuntime(), root_, dir_,
                                                  std::string(kClientVersion), store_, options);
    return *orch_;
  }

  // An account on a control plane that is not there: its stream keeps failing and waits on
  // the manual clock between attempts.
  agent::State DeadState(std::string device_id = "dev-1") {
    // Nothing is expected to listen on loopback port 1, so connections fail quickly without
    // leaving the host. The address has no prefix length, which lets a test see the default one
    // being added. Two calls give two accounts with different keys.
    agent::State s;
    s.controlplane_url = "http://127.0.0.1:1";
    s.device_id = std::move(device_id);
    s.device_token = "tok";
    s.overlay_ipv4 = "100.64.0.9";
    s.private_key = NewKey();
    return s;
  }

  std::string dir_;
  std::shared_ptr<CaptureLog> log_;
  base::Context root_;
  base::CancelFunc cancel_root_;
  base::ManualClock clock_;
  // The queue holds a reference to the clock, so the clock must be declared before it: members are
  // built in this order and destroyed in reverse.
  base::TimerQueue timers_{clock_};
  std::shared_ptr<daemon::StateStore> store_;
  std::unique_ptr<ManagedOrchestrator> orch_;
};

// Two resumes make generation 2 current. A late fault of generation 1 must then leave the daemon
// running and be logged as skipped, or the failure of a stream already replaced would block a
// healthy account.
TEST_F(OrchestratorTest, AFaultOfAnOldGenerationChangesNothing) {
  ManagedOrchestrator& o = Make();
  o.Resume(DeadState());
  o.Resume(DeadState());
  ASSERT_EQ(o.Generation(), 2u);

  o.HandleFault(1, agent::ErrBlockedByAdministrator);
  EXPECT_EQ(store_->GetDaemon(), daemon::DaemonState::kRunning);
  EXPECT_FALSE(store_->GetManaged().blocked);
  EXPECT_TRUE(o.Active());
  EXPECT_EQ(o.Generation(), 2u);
  auto skipped = log_->Lines("managed.fault.skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_NE(skipped[0].find("reason=stale_generation stale_gen=1 current_gen=2"), std::string::npos)
      << skipped[0];
  EXPECT_TRUE(log_->Lines("managed.orchestration.stopped").empty());

  // The current generation's own fault halts it; without a stored token no probe starts.
  o.HandleFault(2, agent::ErrBlockedByAdministrator);
  // A halted generation keeps its account, so Active() stays true although the daemon is blocked.
  // DeadState is never saved to the directory, which is why the probe finds no token and is
  // skipped.
  EXPECT_EQ(store_->GetDaemon(), daemon::DaemonState::kBlocked);
  EXPECT_TRUE(o.Active()) << "halted, not stopped";
  EXPECT_EQ(log_->Lines("managed.blocked_probe.skipped reason=device_token_missing").size(), 1u);
}

TEST_F(OrchestratorTest, ResumeStartsAGenerationFromTheStoredState) {
  std::optional<peer::Config> handed;
  ManagedOrchestrator& o = Make();
  // The callback runs within Resume, so the configuration can be checked as soon as Resume
  // returns. The null engine getter stands for a daemon without a data plane.
  o.SetDeps([&](std::optional<peer::Config> c) { handed = c; }, nullptr);
  EXPECT_FALSE(o.CurrentConfig());

  agent::State s = DeadState("dev-7");
  o.Resume(s);
  ASSERT_TRUE(handed);
  EXPECT_EQ(handed->local.vpn_address, "100.64.0.9/10");
  EXPECT_EQ(handed->local.private_key, s.private_key);
  EXPECT_EQ(handed->local.listen_port, 51820);
  EXPECT_TRUE(handed->peers.empty());
  EXPECT_EQ(o.CurrentConfig(), handed);
  EXPECT_EQ(store_->GetVPNAddress(), "100.64.0.9/10");
  EXPECT_EQ(store_->GetManaged().device_id, "dev-7");
  EXPECT_TRUE(o.MachineKeyWake()->TryWait());
  auto started = log_->Lines("managed.orchestration.started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_NE(started[0].find("device_id=dev-7 controlplane=http://127.0.0.1:1 vpn=100.64.0.9/10"),
            std::string::npos)
      << started[0];

  s.overlay_ipv4 = "100.64.0.9/16";
  o.Resume(s);
  EXPECT_EQ(handed->local.vpn_address, "100.64.0.9/16") << "a prefix length is kept";

  // No engine: the runtime's engine hooks answer empty.
  EXPECT_EQ(o.runtime().hooks().active_tunnels(), 0);
  EXPECT_EQ(o.runtime().hooks().listen_port(), 0);
  // Discovery without an engine has to return an error at once; waiting for one to appear would
  // stall a caller that runs before the data plane is up.
  auto mapped = o.runtime().hooks().discover_mapped(base::Context::Background(), {});
  ASSERT_FALSE(mapped.ok());
  EXPECT_EQ(mapped.error().Message(), "discover mapped endpoint: no data plane");
}

TEST_F(OrchestratorTest, StunServerCandidates) {
  const std::vector<std::string> fallback = {"a.test:19302", "b.test:19302", "c.test:3478"};
  OrchestratorOptions options;
  options.fallback_stun_servers = fallback;
  ManagedOrchestrator& o = Make(options);
  EXPECT_EQ(o.StunServerCandidates(), fallback) << "no account";

  agent::NetMapRelayMap map;
  map.regions.push_back({"fra",
                         {{.node_id = "n1",
                           .hostname = "Relay.Example",
                           .ipv4 = base::MustParseAddr("198.51.100.7"),
                           .ipv6 = base::MustParseAddr("2001:db8::7")}}});
  OrchestratorTestAccess::SetStun(o, "relay.example:3478", map);
  std::vector<std::string> want = {"relay.example:3478", "198.51.100.7:3478"};
  want.insert(want.end(), fallback.begin(), fallback.end());
  EXPECT_EQ(o.StunServerCandidates(), want);

  // The relay lookup needs a port to put on the node's address. Without one only the name itself
  // is listed, although the map still holds a matching node.
  OrchestratorTestAccess::SetStun(o, "relay.example", map);
  want = {"relay.example"};
  want.insert(want.end(), fallback.begin(), fallback.end());
  EXPECT_EQ(o.StunServerCandidates(), want) << "without a port: no lookup";
}

TEST_F(OrchestratorTest, StunFallbackFromTheEnvironment) {
  ::setenv("CORVANE_STUN_SERVERS", " 127.0.0.1:3478 ,, [::1]:3478", 1);
  // Make() is bypassed because it fills in a STUN list of its own, and the environment is
  // consulted when the options leave the list unset.
  OrchestratorOptions options;
  options.timers = &timers_;
  orch_ = std::make_unique<ManagedOrchestrator>(testing::TestRuntime(), root_, dir_, "v", store_,
                                                options);
  ::unsetenv("CORVANE_STUN_SERVERS");
  // The variable is already gone here, so the list must have been read during construction. Blanks
  // around entries are trimmed and the empty entry between the two commas is dropped, leaving two
  // servers out of three fields.
  EXPECT_EQ(orch_->StunServerCandidates(),
            (std::vector<std::string>{"127.0.0.1:3478", "[::1]:3478"}));
}

// The key is looked for in a fixed order: a valid key in the stored state, then the key remembered
// for the account, then a newly generated one. Reuse is reported to the caller, and a malformed
// stored key counts as absent, not as a failure.
TEST_F(OrchestratorTest, LoadOrGeneratePrivateKey) {
  ManagedOrchestrator& o = Make();
  const std::string remembered = NewKey();
  agent::DeviceKeys keys;
  keys.Set("alice", remembered);
  // An Error converts to true when it holds a failure, so ASSERT_FALSE on a call that returns one
  // means that the call succeeded.
  ASSERT_FALSE(keys.Save(dir_));
  agent::State bad;
  bad.private_key = "not base64!";
  agent::State good;
  good.private_key = NewKey();

  struct Case {
    const char* name;
    std::optional<agent::State> stored;
    std::string account;
    bool reused;
    std::string key;  // empty: a fresh one
  };
  const Case cases[] = {
      {"stored key", good, "alice", true, good.private_key},
      {"bad stored key, remembered", bad, "alice", true, remembered},
      {"no stored state, remembered", std::nullopt, "alice", true, remembered},
      {"bad stored key, other account", bad, "bob", false, ""},
      {"nothing, no account", std::nullopt, "", false, ""},
  };
  for (const Case& c : cases) {
    auto got = o.LoadOrGeneratePrivateKey(c.stored, c.account);
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(got->reused, c.reused) << c.name;
    if (!c.key.empty()) {
      EXPECT_EQ(got->key.Base64(), c.key) << c.name;
    } else {
      EXPECT_FALSE(got->key.IsZero()) << c.name;
      // For bob this shows that the key remembered for alice is not handed to another account on
      // the same device.
      EXPECT_NE(got->key.Base64(), remembered) << c.name;
    }
  }
}

TEST_F(OrchestratorTest, CapabilityTenOnlyWithTheDaemonsOwnDNSApplierAcceptingDNS) {
  // The resolver is never expected to find anything; the cases differ only in whether one is
  // present. Capability 10 needs all three: an applier, accept-dns switched on and a resolver.
  // Lacking any of them gives 7.
  auto resolve = [](const base::Context&, std::string_view,
                    const std::vector<std::string>&) -> base::Result<std::vector<base::Addr>> {
    return std::vector<base::Addr>{};
  };
  struct Case {
    const char* name;
    std::shared_ptr<dnsos::DnsApplier> sys_dns;
    int capability;
  };
  const Case cases[] = {
      {"no applier", nullptr, 7},
      {"accept-dns off", dnsos::NewSysDNSApplier(false, nullptr, resolve), 7},
      {"no host resolution", dnsos::NewSysDNSApplier(true, nullptr, nullptr), 7},
      {"accepting", dnsos::NewSysDNSApplier(true, nullptr, resolve), 10},
  };
  ManagedOrchestrator& o = Make();
  // One orchestrator serves all the cases, so each new client must take its capability from the
  // wiring set last, not from the one in place at construction.
  for (const Case& c : cases) {
    OrchestratorWiring wiring;
    wiring.labels = {{"team", "net"}};
    wiring.sys_dns = c.sys_dns;
    o.SetWiring(std::move(wiring));
    auto client = o.NewAgentClient("http://127.0.0.1:1", "tok", "dev");
    EXPECT_EQ(client->Capability(), c.capability) << c.name;
  }
}

// The device token may be sent only to hosts of the account's own deployment: same scheme, same
// port and same registrable domain, with letter case ignored. From api.corvane.example the token
// is given for acme.corvane.example, but not over plain http or on port 8443.
TEST_F(OrchestratorTest, MachineKeyDeviceTokenOnlyForTheSameDeployment) {
  ManagedOrchestrator& o = Make();
  EXPECT_EQ(o.MachineKeyDeviceToken("https://acme.corvane.example"), "") << "no account";
  agent::State s = DeadState();
  s.controlplane_url = "https://api.corvane.example";
  o.Resume(s);
  const struct {
    const char* url;
    const char* token;
  } cases[] = {
      {"https://acme.corvane.example", "tok"}, {"https://API.corvane.example", "tok"},
      {"https://acme.other.example", ""},      {"https://acme.corvane.example:8443", ""},
      {"http://acme.corvane.example", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(o.MachineKeyDeviceToken(c.url), c.token) << c.url;

  // An account directly under a public suffix shares its token with no sibling.
  s.controlplane_url = "https://acme.github.io";
  // github.io is on the public suffix list, so acme.github.io is a registrable domain by itself
  // and evil.github.io belongs to someone else. Comparing just the last two labels would give the
  // token away. The account's own host still gets it.
  o.Resume(s);
  EXPECT_EQ(o.MachineKeyDeviceToken("https://evil.github.io"), "");
  EXPECT_EQ(o.MachineKeyDeviceToken("https://acme.github.io"), "tok");
}

// Acceptance follows the current wiring: it is false with no applier and with one that has
// accept-dns off, and turns true as soon as an accepting one is set.
TEST_F(OrchestratorTest, SystemDNSAcceptedOnlyWithTheDaemonsOwnApplier) {
  auto resolve = [](const base::Context&, std::string_view,
                    const std::vector<std::string>&) -> base::Result<std::vector<base::Addr>> {
    return std::vector<base::Addr>{};
  };
  ManagedOrchestrator& o = Make();
  EXPECT_FALSE(o.SystemDNSAccepted());
  OrchestratorWiring off;
  off.sys_dns = dnsos::NewSysDNSApplier(false, nullptr, resolve);
  o.SetWiring(std::move(off));
  EXPECT_FALSE(o.SystemDNSAccepted());
  OrchestratorWiring on;
  on.sys_dns = dnsos::NewSysDNSApplier(true, nullptr, resolve);
  o.SetWiring(std::move(on));
  EXPECT_TRUE(o.SystemDNSAccepted());
}

TEST_F(OrchestratorTest, StoredStatesByAccount) {
  ManagedOrchestrator& o = Make();
  EXPECT_FALSE(o.LoadActiveState()) << "no state.json";

  agent::State active = DeadState("dev-a");
  active.account = "alice";
  ASSERT_FALSE(agent::SaveState(dir_, active));
  agent::State parked = DeadState("dev-b");
  parked.account = "bob";
  // This save replaces alice's state as the active one, so the parking that follows moves bob's
  // aside. Alice is then saved again, which leaves one active and one parked account.
  ASSERT_FALSE(agent::SaveState(dir_, parked));
  ASSERT_TRUE(agent::ParkActiveState(dir_).ok());
  ASSERT_FALSE(agent::SaveState(dir_, active));

  EXPECT_EQ(o.SignedInState("alice")->device_id, "dev-a");
  EXPECT_EQ(o.SignedInState("bob")->device_id, "dev-b");
  EXPECT_FALSE(o.SignedInState("carol"));
  // An empty account names nobody in particular, so matching it against parked states could revive
  // an arbitrary one. It may match only the active state, as the next step shows once that state
  // has no account name.
  EXPECT_FALSE(o.SignedInState("")) << "parked states are not searched for an empty account";

  active.account = "";
  ASSERT_FALSE(agent::SaveState(dir_, active));
  EXPECT_EQ(o.SignedInState("")->device_id, "dev-a");

  active.device_id = "";
  ASSERT_FALSE(agent::SaveState(dir_, active));
  EXPECT_FALSE(o.LoadActiveState()) << "a state without a device is none";

  // Malformed JSON yields no state and a log line. The count of exactly one also shows that the
  // earlier cases, a missing file and a state without a device, were not logged as load failures.
  std::ofstream(dir_ + "/state.json") << "{broken";
  EXPECT_FALSE(o.LoadActiveState());
  EXPECT_EQ(log_->Lines("managed.profile.load_failed profile=active").size(), 1u);
}

// A network change before the first frame only clears the exit route and asks for a report
// with a forced relay probe; after one it also refreshes DNS, republishes the settings and,
// with an engine, rebinds its transport and re-applies the exit routes.
TEST_F(OrchestratorTest, ANetworkChangeRefreshesWhatTheFrameSetAndForcesAReport) {
  using Calls = std::vector<std::string>;
  auto calls = std::make_shared<testing::CallLog>();
  auto& o = Make();
  OrchestratorWiring wiring;
  wiring.dns = std::make_shared<testing::FakeFrameDNS>(calls);
  wiring.exit = std::make_shared<testing::FakeFrameExit>(calls);
  o.SetWiring(std::move(wiring));
  std::shared_ptr<tunnel::Engine> engine;
  std::mutex mu;
  // The engine is asked for through this getter at the time of use, so the test can add one later
  // without new wiring. The mutex is needed because the orchestrator's tasks may call it from
  // other threads.
  o.SetDeps([](std::optional<peer::Config>) {},
            [&] {
              std::lock_guard lk(mu);
              return engine;
            });
  o.Resume(DeadState());
  // Take() empties the call log, so the calls made by the resume do not mix with those of the
  // network change checked next.
  calls->Take();
  o.NotifyNetworkChanged();
  EXPECT_EQ(calls->Take(), Calls{"exit.clear_client"});
  EXPECT_TRUE(o.runtime().TakeProbeRequest());

  agent::NetMapFrame f;
  f.self.packet_filter_present = true;
  o.Frames().Apply(f);
  calls->Take();
  o.NotifyNetworkChanged();
  EXPECT_EQ(calls->Take(), (Calls{"exit.clear_client", "dns.refresh", "dns.settings"}));
  EXPECT_TRUE(o.runtime().TakeProbeRequest());
  EXPECT_TRUE(log_->Lines("managed.transport.rebind_failed").empty());

  peer::Config cfg;
  cfg.local.private_key = NewKey();
  {
    std::lock_guard lk(mu);
    // This engine is never started; its presence alone makes the next network change add
    // exit.client after the three calls seen before.
    engine = tunnel::Engine::New(testing::TestRuntime(), cfg, nullptr, nullptr);
  }
  o.NotifyNetworkChanged();
  EXPECT_EQ(calls->Take(),
            (Calls{"exit.clear_client", "dns.refresh", "dns.settings", "exit.client"}));
  EXPECT_TRUE(o.runtime().TakeProbeRequest());
  // The orchestrator's getter refers to this test's local mutex and engine, which are gone by the
  // time TearDown runs. It is therefore stopped and destroyed here; TearDown then finds an empty
  // pointer.
  cancel_root_();
  orch_.reset();
}

// The machine key's secure DNS outlives a logout: it is written again over no frame, and the
// published settings no longer carry the account's address.
TEST_F(OrchestratorTest, ALogoutKeepsTheMachineKeysSecureDNSWithoutTheAccount) {
  auto calls = std::make_shared<testing::CallLog>();
  auto dns = std::make_shared<testing::FakeFrameDNS>(calls);
  auto& o = Make();
  OrchestratorWiring wiring;
  wiring.dns = dns;
  o.SetWiring(std::move(wiring));
  o.Resume(DeadState());
  o.Frames().SetMachineKeySecureDNS(
      agent::NetMapSecureDNS{"https://dns.example/q", "automatic", ""});
  ASSERT_EQ(store_->GetNetworkSettings().vpn_address, "100.64.0.9/10");
  // Earlier steps have already applied DNS settings a number of times that is not the point here,
  // so the logout is measured by the difference: exactly one more write.
  const int before = dns->Applies();
  ASSERT_FALSE(o.Logout(root_, false));
  EXPECT_EQ(dns->Applies(), before + 1);
  ASSERT_TRUE(dns->Applied());
  EXPECT_EQ(dns->Applied()->resolver_url, "https://dns.example/q");
  const daemon::NetworkSettings s = store_->GetNetworkSettings();
  EXPECT_EQ(s.vpn_address, "");
  ASSERT_TRUE(s.dns);
  EXPECT_EQ(s.dns->servers, (std::vector<std::string>{"100.127.53.53"}));
}

// The error is searched through its whole wrapped chain, so "heartbeat: ..." around a disabled
// owner is classified like the bare error. A 503 or a refused connection says nothing about the
// device and must stay inconclusive, not cleared.
TEST(ProbeOutcomeTest, ClassifiesTheWholeChain) {
  struct Case {
    base::Error err;
    ProbeOutcome want;
  };
  const Case cases[] = {
      {{}, ProbeOutcome::kCleared},
      {agent::ErrBlockedByAdministrator, ProbeOutcome::kDeviceBlocked},
      {base::Errorf("infra: %w", agent::ErrTenantSuspendedByService),
       ProbeOutcome::kTenantSuspended},
      {agent::SignInPolicyDenied("device_posture"), ProbeOutcome::kPolicyDenied},
      {agent::ErrDeviceOwnerDisabled, ProbeOutcome::kOwnerDisabled},
      {base::Errorf("heartbeat: %w", agent::ErrDeviceOwnerDisabled), ProbeOutcome::kOwnerDisabled},
      {agent::ErrDeviceTokenInvalid, ProbeOutcome::kTokenInvalid},
      {agent::MakeControlplaneError({503, "unavailable", "", "", {}}), ProbeOutcome::kInconclusive},
      {base::Error::New("dial tcp: connection refused"), ProbeOutcome::kInconclusive},
  };
  for (const Case& c : cases) EXPECT_EQ(ClassifyProbeResult(c.err), c.want) << c.err.Message();
}

// ---- against the control-plane double ----

class ProbeTest : public OrchestratorTest {
 protected:
  void SetUp() override {
    OrchestratorTest::SetUp();
    cp_ =
        std::make_unique<ControlPlaneDouble>(std::vector<std::string>{"--keepalive-interval", "0"});
    // The double, the saved state and the resumed state must agree on device and token. The state
    // is also written to disk because a probe needs the stored token and is skipped without one.
    cp_->Control("/control/add_device", R"({"device_id":"dev-1","device_token":"tok-1"})");
    state_.controlplane_url = cp_->Url();
    state_.device_id = "dev-1";
    state_.device_token = "tok-1";
    state_.overlay_ipv4 = "100.64.0.2";
    state_.private_key = NewKey();
    ASSERT_FALSE(agent::SaveState(dir_, state_));
  }
  // The orchestrator is torn down before the double, so its last requests do not run into a server
  // that has already gone.
  void TearDown() override {
    OrchestratorTest::TearDown();
    cp_.reset();
  }

  ManagedOrchestrator& MakeWithDouble() {
    OrchestratorOptions options;
    options.client.ca_file = cp_->Ca();
    return Make(std::move(options));
  }
  void Device(const std::string& state, const std::string& reason = "") {
    // The JSON is joined from the raw strings without escaping, so state and reason must not
    // contain quotes or backslashes.
    cp_->Control("/control/device", R"({"device_id":"dev-1","state":")" + state +
                                        R"(","reason":")" + reason + R"("})");
  }
  std::size_t Count(const std::string& path) { return cp_->RequestsTo(path).size(); }
  std::size_t Infra() { return Count("/api/v1/device-agent/devices/dev-1/infra"); }
  std::size_t Heartbeats() { return Count("/api/v1/device-agent/devices/dev-1/heartbeat"); }
  std::size_t Streams() { return Count("/api/v1/device-agent/devices/dev-1/netmap"); }
  // Answered: the double has decided the reply, so a later state change cannot shape it.
  std::size_t InfraAnswered() {
    return cp_->AnsweredTo("/api/v1/device-agent/devices/dev-1/infra");
  }
  std::size_t HeartbeatsAnswered() {
    return cp_->AnsweredTo("/api/v1/device-agent/devices/dev-1/heartbeat");
  }
  std::size_t ProbesRunning() { return OrchestratorTestAccess::ProbesRunning(*orch_); }
  // Timers armed on the test's clock: the probe's wait, a stream's back-off, the loops of a
  // running generation.
  std::size_t Armed() const { return timers_.PendingCount(); }
  // Once the halted generation's tasks have all ended, only a probe's wait can be armed; the
  // clock moves only after that, or a move before the probe waits again would be lost.
  ::testing::AssertionResult OnlyTheProbeWaits() {
    // Wait() covers the generation's tasks but not the probe, which may still be handling a reply.
    // The probe's timer is therefore polled for; once it is armed, the previous reply has been
    // dealt with.
    orch_->runtime().Wait();
    if (WaitFor([&] { return Armed() == 1; })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << Armed() << " timers armed";
  }

  std::unique_ptr<ControlPlaneDouble> cp_;
  agent::State state_;
};

TEST_F(ProbeTest, BlockedDeviceIsProbedEveryThirtySecondsAndResumesWhenCleared) {
  Device("blocked");
  ManagedOrchestrator& o = MakeWithDouble();
  o.Resume(state_);
  ASSERT_TRUE(WaitFor([&] { return store_->GetDaemon() == daemon::DaemonState::kBlocked; }));
  EXPECT_EQ(store_->BlockedReason(), "");
  ASSERT_TRUE(WaitFor([&] { return Infra() == 1; })) << "the first probe goes out at once";

  ASSERT_TRUE(OnlyTheProbeWaits());
  // The interval is tested from both sides: 29 s leave the timer armed and the request count at 1,
  // and one more second brings the second request.
  clock_.Advance(29s);
  EXPECT_EQ(Armed(), 1u) << "the probe's wait ended before 30 s";
  EXPECT_EQ(Infra(), 1u);
  clock_.Advance(1s);
  // Waiting for the answer and not just the request matters here: a state change in between could
  // turn the second reply into the suspended one. The new state must first show at the third
  // probe, 30 s later.
  ASSERT_TRUE(WaitFor([&] { return InfraAnswered() == 2; }));
  Device("tenant_suspended");
  ASSERT_TRUE(OnlyTheProbeWaits());
  clock_.Advance(30s);
  ASSERT_TRUE(WaitFor([&] { return store_->BlockedReason() == "tenant_suspended"; }));
  EXPECT_EQ(store_->GetDaemon(), daemon::DaemonState::kBlocked);
  EXPECT_EQ(o.Generation(), 1u);

  Device("active");
  ASSERT_TRUE(OnlyTheProbeWaits());
  clock_.Advance(30s);
  ASSERT_TRUE(WaitFor([&] { return o.Generation() == 2u; }));
  ASSERT_TRUE(WaitFor([&] { return store_->GetControlplaneLink().status == "connected"; }));
  EXPECT_EQ(store_->GetDaemon(), daemon::DaemonState::kRunning);
  auto restored = log_->Lines("managed.orchestration.restored");
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_NE(restored[0].find("trigger=unblocked device_id=dev-1"), std::string::npos);
  ASSERT_TRUE(WaitFor([&] { return ProbesRunning() == 0; })) << "the probe ended with the resume";
  // 120 s would be room for four more intervals of 30 s, so an unchanged count shows that no probe
  // outlived the resume.
  const std::size_t probes = Infra();
  clock_.Advance(120s);
  EXPECT_EQ(Infra(), probes);
}

TEST_F(ProbeTest, DisabledOwnerIsProbedEverySixtySeconds) {
  Device("owner_disabled");
  ManagedOrchestrator& o = MakeWithDouble();
  o.Resume(state_);
  ASSERT_TRUE(WaitFor([&] { return store_->BlockedReason() == "owner_disabled"; }));
  ASSERT_TRUE(WaitFor([&] { return Infra() == 1; }));
  ASSERT_TRUE(OnlyTheProbeWaits());
  // Half the interval of a disabled owner equals the full one of a blocked device, so this step
  // would catch the wrong interval being chosen.
  clock_.Advance(30s);
  EXPECT_EQ(Armed(), 1u) << "the probe's wait ended before 60 s";
  EXPECT_EQ(Infra(), 1u);
  clock_.Advance(30s);
  ASSERT_TRUE(WaitFor([&] { return Infra() == 2; }));
  EXPECT_EQ(log_->Lines("fault=device_owner_disabled action=probe").size(), 1u);
}

TEST_F(ProbeTest, ABlockedProbeMeetingAnInvalidTokenEndsInReauthentication) {
  Device("blocked");
  ManagedOrchestrator& o = MakeWithDouble();
  o.Resume(state_);
  ASSERT_TRUE(WaitFor([&] { return InfraAnswered() == 1; }));
  // The device is enrolled again elsewhere: the stored token no longer counts.
  cp_->Control("/control/add_device", R"({"device_id":"dev-1","device_token":"tok-2"})");
  ASSERT_TRUE(OnlyTheProbeWaits());
  clock_.Advance(30s);
  ASSERT_TRUE(WaitFor([&] { return store_->GetDaemon() == daemon::DaemonState::kNeedsReauth; }));
  EXPECT_FALSE(store_->GetManaged().blocked);
  EXPECT_EQ(log_->Lines("managed.blocked_probe.applied result=unblocked state=needs-reauth").size(),
            1u);
  ASSERT_TRUE(WaitFor([&] { return ProbesRunning() == 0; })) << "the probe has ended";
  clock_.Advance(120s);
  // One request went out at once and was told "blocked", the second at 30 s met the refused token.
  // The 120 s after that add none, since only a new sign-in can help.
  EXPECT_EQ(Infra(), 2u);
  EXPECT_EQ(o.Generation(), 1u);
}

TEST_F(ProbeTest, AnInvalidTokenNeedsReauthenticationAndNoProbe) {
  // Adding the same device again with another token makes the saved tok-1 invalid before the first
  // connection, so the refusal comes from the stream itself.
  cp_->Control("/control/add_device", R"({"device_id":"dev-1","device_token":"other"})");
  ManagedOrchestrator& o = MakeWithDouble();
  o.Resume(state_);
  // The state changes before the fault is logged: wait for the line, the last step.
  ASSERT_TRUE(WaitFor(
      [&] { return !log_->Lines("fault=device_token_invalid state=needs-reauth").empty(); }));
  EXPECT_EQ(store_->GetDaemon(), daemon::DaemonState::kNeedsReauth);
  EXPECT_EQ(log_->Lines("fault=device_token_invalid state=needs-reauth").size(), 1u);
  // The halted generation's tasks have all ended and no probe runs: nothing is left to send
  // anything, and nothing waits on the clock.
  o.runtime().Wait();
  EXPECT_EQ(ProbesRunning(), 0u);
  EXPECT_EQ(Armed(), 0u);
  clock_.Advance(300s);
  EXPECT_EQ(Infra() + Heartbeats(), 0u);
  EXPECT_EQ(Streams(), 1u) << "the halted generation does not reconnect";
  EXPECT_TRUE(o.Active());
}

TEST_F(ProbeTest, PolicyRefusals) {
  ManagedOrchestrator& o = MakeWithDouble();
  o.Resume(state_);
  ASSERT_TRUE(WaitFor([&] { return store_->GetControlplaneLink().status == "connected"; }));

  // A reason the member fixes by signing in again: no probe.
  o.HandleFault(1, agent::SignInPolicyDenied("mfa_required"));
  EXPECT_EQ(store_->GetDaemon(), daemon::DaemonState::kNeedsReauth);
  EXPECT_EQ(store_->SignInPolicyReason(), "mfa_required");
  o.runtime().Wait();
  EXPECT_EQ(ProbesRunning(), 0u);
  EXPECT_EQ(Armed(), 0u) << "nothing waits on the clock";
  clock_.Advance(120s);
  EXPECT_EQ(Heartbeats(), 0u);

  // Any other reason: policy denied, re-checked with a heartbeat every 60 s.
  o.Resume(state_);
  // The double has to refuse before the fault is raised: the probe sends its first heartbeat at
  // once, and an active answer would clear the denial.
  Device("policy_denied", "device_posture");
  o.HandleFault(2, agent::SignInPolicyDenied("device_posture"));
  EXPECT_EQ(store_->GetDaemon(), daemon::DaemonState::kPolicyDenied);
  ASSERT_TRUE(WaitFor([&] { return HeartbeatsAnswered() == 1; }));
  Device("policy_denied", "os_outdated");
  ASSERT_TRUE(OnlyTheProbeWaits());
  clock_.Advance(60s);
  ASSERT_TRUE(WaitFor([&] { return store_->SignInPolicyReason() == "os_outdated"; }));
  EXPECT_EQ(Heartbeats(), 2u);

  // A block seen by the policy probe hands over to a blocked probe of the same generation.
  Device("blocked");
  // Exactly one armed timer is also what the hand-over must leave: the policy probe's wait goes,
  // and only that of the blocked probe remains.
  ASSERT_TRUE(OnlyTheProbeWaits());
  clock_.Advance(60s);
  ASSERT_TRUE(WaitFor([&] { return store_->GetDaemon() == daemon::DaemonState::kBlocked; }));
  ASSERT_TRUE(WaitFor([&] { return InfraAnswered() == 1; }));
  ASSERT_TRUE(OnlyTheProbeWaits());
  clock_.Advance(30s);
  ASSERT_TRUE(WaitFor([&] { return Infra() == 2; }));
  // The three heartbeats went out at once, after 60 s and after 120 s, and the last met the block.
  // From then on the blocked probe asks the infra path every 30 s instead.
  EXPECT_EQ(Heartbeats(), 3u) << "the policy probe has ended";
  EXPECT_EQ(o.Generation(), 2u);
}

// The privileged-access runtime of the test: holds the first frame until told, then reports
// a fault as the generation's last loop would while a resume waits for it.
class StallingPam final : public PamRuntime {
 public:
  void SetClient(std::shared_ptr<agent::Client>) override {}
  void ApplyFrame(const agent::NetMapFrame&) override {
    // Only the first frame stalls. A promise can be fulfilled just once, so going through here
    // again with a later frame would throw.
    if (std::exchange(first_, false)) {
      entered.set_value();
      // This holds up the stream task itself, so the generation cannot end before the test
      // releases it, and the fault below is reported from inside that task.
      release.get_future().wait();
      if (on_release) on_release();
    }
  }
  bool RefreshTranslations() override { return false; }
  std::vector<filter::Blocked> BlockedTargets() override { return {}; }

  std::promise<void> entered;
  std::promise<void> release;
  std::function<void()> on_release;

 private:
  bool first_ = true;
};

TEST_F(ProbeTest, AProbeStartedByTheOldGenerationDuringAResumeDoesNotOutliveIt) {
  ManagedOrchestrator& o = MakeWithDouble();
  auto pam = std::make_shared<StallingPam>();
  pam->on_release = [&] { o.HandleFault(1, agent::ErrBlockedByAdministrator); };
  o.SetPrivileged(pam);
  o.Resume(state_);
  pam->entered.get_future().wait();

  // Resume blocks until the stalled stream task ends, and this thread has to release that task, so
  // calling it here directly would deadlock. The check that follows is an EXPECT so that a failure
  // still reaches the release and the join; returning with a joinable thread would end the
  // process.
  std::thread resume([&] { o.Resume(state_); });
  // Once the resume has cancelled generation 1 it waits for its stream task, which is in the
  // frame; the fault it reports now starts a probe for generation 1.
  EXPECT_TRUE(WaitFor([&] { return OrchestratorTestAccess::GenerationCancelled(o); }));
  pam->release.set_value();
  resume.join();
  ASSERT_EQ(o.Generation(), 2u);
  ASSERT_TRUE(WaitFor([&] { return store_->GetControlplaneLink().status == "connected"; }));

  ASSERT_TRUE(WaitFor([&] { return ProbesRunning() == 0; })) << "a stale probe still runs";
  // The device is active in the double, so a stale probe that got an answer would see it cleared
  // and resume the account, raising the generation to 3. Four intervals of 30 s give such a probe
  // ample chance.
  clock_.Advance(120s);
  EXPECT_EQ(o.Generation(), 2u) << "a stale probe resumed the account again";
  EXPECT_TRUE(log_->Lines("managed.orchestration.restored").empty());
  EXPECT_EQ(store_->GetDaemon(), daemon::DaemonState::kRunning);
}

}  // namespace
}  // namespace corvane::managed

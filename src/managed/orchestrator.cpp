/*
 * Connects one signed-in account to the control-plane loops, the frame applier and the engine. The
 * constructor gives the runtime hooks that call back into this object: network-map frames flow
 * from the runtime through those hooks to the applier, which reaches the engine through the
 * DataPlane adapter. ResumeLocked replaces one generation with the next: cancel, wait for the old
 * loops, publish the new identity under mu_, start the applier, push a bare config, then run the
 * loops with a new client. Engine and config setters are held as atomically swapped functions, so
 * lookups use whichever is installed at that moment. SetWiring and SetDeps have to come before the
 * first Resume.
 */
#include "managed/orchestrator.h"

#include <boost/asio/io_context.hpp>
#include <utility>

#include "base/log.h"
#include "base/runtime.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "daemon/state_store.h"
#include "dnsos/sysdns.h"
#include "managed/frame.h"
#include "managed/machine_key.h"
#include "nat/stun.h"
#include "tunnel/engine.h"

namespace corvane::managed {

namespace log = base::log;

namespace {

// WireGuard's port for every engine the orchestrator configures.
constexpr std::uint16_t kListenPort = 51820;

// An option that is set but holds an empty list means no fallback servers at all; only an unset
// option reaches the built-in list.
std::vector<std::string> FallbackStunServers(const OrchestratorOptions& options) {
  if (options.fallback_stun_servers) return *options.fallback_stun_servers;
  return nat::BuiltInSTUNServers();
}

}  // namespace

// The data plane as the applier sees it: the getters SetDeps and SetCurrentEngine install, and
// what the wiring gives the user-space stack.
class ManagedOrchestrator::DataPlane final : public FrameDataPlane {
 public:
  explicit DataPlane(ManagedOrchestrator& o) : o_(o) {}

  std::shared_ptr<FrameEngine> Engine() override { return FrameEngineOf(o_.Engine()); }
  // Loads the setter on every call, so one installed later by SetDeps is used without rebuilding
  // the applier. The local shared_ptr keeps the function alive while it runs, even if it is
  // replaced meanwhile.
  void SetConfig(const peer::Config& cfg) override {
    if (auto set = o_.set_config_.load(); set && *set) (*set)(cfg);
  }
  void SetForwardingWanted(bool on) override {
    if (o_.wiring_.on_forwarding_wanted) o_.wiring_.on_forwarding_wanted(on);
  }
  void SetSearchDomains(const std::vector<std::string>& domains) override {
    if (o_.wiring_.on_search_domains) o_.wiring_.on_search_domains(domains);
  }
  // With no route hook wired this returns a default Error, so the applier sees no failure where
  // bypass routes are not in use.
  base::Error ReconcileBypassRoutes(const std::vector<base::Prefix>& routes) override {
    return o_.wiring_.bypass_routes ? o_.wiring_.bypass_routes(routes) : base::Error();
  }
  base::Error ClearBypassRoutes() override {
    return o_.wiring_.clear_bypass_routes ? o_.wiring_.clear_bypass_routes() : base::Error();
  }

 private:
  ManagedOrchestrator& o_;
};

// The initializers depend on the member order in the class: options_ is filled before timers_ and
// fallback_stun_ read it, and root_ before the probe group takes it. They read options_ and root_
// because the parameters have been moved from by then.
ManagedOrchestrator::ManagedOrchestrator(base::Runtime& loop, base::Context root,
                                         std::string state_dir, std::string client_version,
                                         std::shared_ptr<daemon::StateStore> store,
                                         OrchestratorOptions options)
    : loop_(loop),
      root_(std::move(root)),
      state_dir_(std::move(state_dir)),
      client_version_(std::move(client_version)),
      store_(std::move(store)),
      options_(std::move(options)),
      timers_(options_.timers ? *options_.timers : base::TimerQueue::Default()),
      fallback_stun_(FallbackStunServers(options_)),
      machine_key_wake_(std::make_shared<base::Notify>()),
      probes_(std::make_unique<base::TaskGroup>(loop.Io().get_executor(), root_, "managed.probe")) {
  // The hooks that need the applier look up frames_ at each call instead of capturing it, because
  // SetWiring replaces it. They also dereference it unchecked, so none of them may run before the
  // constructor has assigned frames_ on its last line.
  RuntimeHooks hooks;
  hooks.telemetry = telemetry_;
  hooks.resource_patterns = [t = telemetry_](const std::string& resource_id) {
    return t->View()->ResourcePatterns(resource_id);
  };
  hooks.stun_servers = [this] { return StunServerCandidates(); };
  hooks.discover_mapped = [this](const base::Context& ctx,
                                 const std::vector<std::string>& servers) {
    return DiscoverMapped(ctx, servers);
  };
  hooks.on_frame = [this](std::shared_ptr<const agent::NetMapFrame> frame) {
    frames_->Apply(std::move(frame));
  };
  hooks.on_netmap_link = [this](bool up, const base::Error& err) { OnControlplaneLink(up, err); };
  hooks.on_self_public_change = [this] { frames_->RemapForSelfEndpoint(); };
  hooks.relay_map = [this] { return frames_->RelayMap(); };
  hooks.on_home_region_change = [this](const std::string& region) {
    frames_->OnHomeRegionChanged(region);
  };
  hooks.on_relay_ranking_change = [this](netcheck::RankingPtr r) {
    frames_->OnRelayRankingChanged(std::move(r));
  };
  hooks.home_relay_node_id = [this] { return HomeRelayNodeID(); };
  // Bound to whatever engine runs when asked, so that SetDeps and SetCurrentEngine need not
  // rebind them.
  hooks.active_tunnels = [this] {
    auto engine = Engine();
    return engine ? engine->ActivePeerCount() : 0;
  };
  hooks.listen_port = [this] {
    auto engine = Engine();
    return engine ? engine->ListenPort() : std::uint16_t{0};
  };
  hooks.current_traffic = [this] { return EngineTrafficSource(Engine()); };
  hooks.harvest_peers_from =
      [this](TrafficSource& source) -> std::optional<std::vector<agent::PeerTraffic>> {
    // A source without totals returns before the differ is touched, so its stored baseline stays
    // as it was. Without a frame the id map is empty, and the diff runs with no device ids to
    // attach.
    auto totals = source.PeerTrafficTotals();
    if (!totals) return std::nullopt;
    std::unordered_map<std::string, std::string> ids;
    if (auto frame = frames_->LatestFrame()) ids = PeerHexToDeviceID(*frame);
    return peer_differ_.Diff(*totals, ids);
  };
  hooks.metrics = [this](std::int64_t active_tunnels) {
    HostMetric m = host_metrics_.Collect(active_tunnels);
    const std::shared_ptr<tunnel::Engine> engine = Engine();
    // The gateway part is filled only when a throughput rate is available; otherwise the metric
    // goes out without it rather than with zeros.
    if (auto rates = GatewayThroughput(throughput_, engine.get())) {
      m.gateway = agent::GatewayMetrics{rates->rx_kbps, rates->tx_kbps, 0};
    }
    return m;
  };
  // The relay probe trusts the same extra roots as every control-plane request.
  hooks.probe_nodes = [ca = options_.client.ca_file](
                          const base::Context& ctx,
                          const std::vector<netcheck::NodeTarget>& targets) {
    return netcheck::ProbeNodes(ctx, targets, [&ca](std::string_view name) {
      netcheck::TLSConfig tls;
      tls.server_name = std::string(name);
      tls.min_version = netcheck::TLSVersion::kTLS12;
      tls.ca_file = ca;
      return tls;
    });
  };
  // Idle flows of the engine are swept by the daemon's flow-identity sweep.
  RuntimeOptions runtime_options;
  runtime_options.timers = &timers_;
  runtime_options.intervals = options_.intervals;
  // Stream back-off sleeps on the same queue as the interval timers, so a queue supplied in the
  // options drives both.
  runtime_options.netmap.sleep = [this](const base::Context& ctx, base::Duration d) {
    return base::SleepFor(ctx, d, timers_);
  };
  runtime_ = std::make_unique<ManagedRuntime>(loop, std::move(hooks), std::move(runtime_options));
  frames_ = NewFrames();
}

// The teardown order matters: probes go first because they can resume an account and so start a
// new generation, then the running generation is cancelled and awaited, and only then is the
// applier destroyed, since runtime hooks dereference frames_.
ManagedOrchestrator::~ManagedOrchestrator() {
  StopBlockedProbe();
  // A settlement in progress may be resuming the account; it finishes first.
  probes_->Stop();
  probes_->Wait();
  base::CancelFunc cancel;
  {
    // Copied out so that the cancel function runs without mu_ held. It is empty when no account
    // was ever resumed.
    std::lock_guard lk(mu_);
    cancel = cancel_;
  }
  if (cancel) cancel();
  runtime_->Wait();
  // No frame comes any more; a peer replay still running reconfigures its engine and returns.
  frames_.reset();
}

// ---- wiring ----

void ManagedOrchestrator::SetWiring(OrchestratorWiring wiring) {
  // Replaces the applier, so a reference taken earlier from Frames() is no longer valid after this
  // call.
  wiring_ = std::move(wiring);
  if (!wiring_.telemetry) wiring_.telemetry = telemetry_;
  // Nothing has reached the applier yet: it is built again with the components.
  frames_ = NewFrames();
}

// Needs runtime_ to exist, since the applier is given a reference to it. The components are copied
// from wiring_ now, whereas the baseline callback reads wiring_ when it fires.
std::unique_ptr<FrameApplier> ManagedOrchestrator::NewFrames() {
  FrameCollaborators with;
  with.data_plane = std::make_shared<DataPlane>(*this);
  with.store = FrameStoreOf(store_, [this] {
    if (wiring_.set_device_baseline) wiring_.set_device_baseline();
  });
  with.dns = wiring_.dns;
  with.exit = wiring_.exit;
  with.telemetry = wiring_.telemetry;
  with.app_connector = wiring_.app_connector;
  return std::make_unique<FrameApplier>(loop_, root_, *runtime_, std::move(with),
                                        DaemonFrameRules());
}

void ManagedOrchestrator::SetPrivileged(std::shared_ptr<PamRuntime> privileged) {
  runtime_->SetPrivileged(std::move(privileged));
}

void ManagedOrchestrator::SetDeps(SetConfigFunc set_config, EngineGetter current_engine) {
  set_config_.store(std::make_shared<const SetConfigFunc>(std::move(set_config)));
  current_engine_.store(std::make_shared<const EngineGetter>(std::move(current_engine)));
}

void ManagedOrchestrator::SetCurrentEngine(EngineGetter getter) {
  current_engine_.store(std::make_shared<const EngineGetter>(std::move(getter)));
}

// The URL check keeps the token from being handed out for a different control plane. Reading all
// fields under one lock pairs the token with the URL it was stored with.
std::string ManagedOrchestrator::MachineKeyDeviceToken(std::string_view url) const {
  std::lock_guard lk(mu_);
  if (!active_ || device_token_.empty()) return {};
  if (!SameControlplaneDeployment(controlplane_url_, url)) return {};
  return device_token_;
}

bool ManagedOrchestrator::SystemDNSAccepted() const {
  // The cast gives null both for an unset applier and for another DnsApplier implementation, so
  // either one counts as not accepting DNS.
  auto* sys = dynamic_cast<dnsos::SysDNSApplier*>(wiring_.sys_dns.get());
  return sys != nullptr && sys->SystemDNSReady();
}

// ---- accessors ----

std::shared_ptr<tunnel::Engine> ManagedOrchestrator::Engine() const {
  // The getter takes the data-plane owner's lock, which comes after the applier's.
  const std::shared_ptr<const EngineGetter> getter = current_engine_.load();
  // The local copy keeps the getter alive during the call even if SetCurrentEngine swaps it at the
  // same time. Callers must handle null: it is returned when no getter is installed, and a getter
  // may return it too.
  return getter && *getter ? (*getter)() : nullptr;
}

void ManagedOrchestrator::ObserveQuery(const dnsd::QueryEvent& event) {
  // Telemetry comes before the early returns, so queries are still observed when there is no app
  // connector or engine.
  if (wiring_.telemetry) wiring_.telemetry->ObserveQuery(event);
  if (!wiring_.app_connector) return;
  auto engine = Engine();
  if (!engine) return;
  // Stands in when telemetry is absent or has no view yet, because GrantResolvedAccess takes a
  // reference. The view pointer below keeps a real view alive for the length of the call.
  static const TelemetryView kNoView;
  const std::shared_ptr<const TelemetryView> view =
      wiring_.telemetry ? wiring_.telemetry->View() : nullptr;
  wiring_.app_connector->GrantResolvedAccess(*engine, view ? *view : kNoView, event);
}

std::vector<base::Prefix> ManagedOrchestrator::TunnelPrefixes() const {
  auto engine = Engine();
  return engine ? engine->TunnelPrefixes() : std::vector<base::Prefix>{};
}

std::string ManagedOrchestrator::HomeRelayNodeID() const {
  auto engine = Engine();
  return engine ? engine->HomeRelayNodeID() : std::string();
}

std::uint64_t ManagedOrchestrator::Generation() const {
  std::lock_guard lk(mu_);
  return generation_;
}

bool ManagedOrchestrator::Active() const {
  std::lock_guard lk(mu_);
  return active_;
}

base::Result<base::AddrPort> ManagedOrchestrator::DiscoverMapped(
    const base::Context& ctx, const std::vector<std::string>& servers) {
  auto engine = Engine();
  if (!engine) return base::Error::New("discover mapped endpoint: no data plane");
  return engine->DiscoverMappedEndpoint(ctx, servers);
}

// DNS readiness is sampled here, once per client, so a change in it is picked up by the next
// client built, not by this function for one already returned.
std::shared_ptr<agent::Client> ManagedOrchestrator::NewAgentClient(std::string controlplane_url,
                                                                   std::string device_token,
                                                                   std::string device_id) {
  auto client = agent::NewClient(loop_, std::move(controlplane_url), std::move(device_token),
                                 std::move(device_id), client_version_, options_.client);
  client->SetLabels(wiring_.labels);
  // Only the daemon's own applier, accepting DNS, makes the device one that takes the control
  // plane's DNS settings.
  auto* sys = dynamic_cast<dnsos::SysDNSApplier*>(wiring_.sys_dns.get());
  if (sys != nullptr && sys->SystemDNSReady()) client->SetCapabilityVersion(10);
  return client;
}

// Falls through on failure: a stored key that does not parse, or a key file that does not load,
// leads to the next source instead of an error. Only failed generation is reported. A fresh key
// comes back with reused false and is not saved here.
base::Result<ManagedOrchestrator::KeyChoice> ManagedOrchestrator::LoadOrGeneratePrivateKey(
    const std::optional<agent::State>& stored, std::string_view account) {
  if (stored && !stored->private_key.empty()) {
    if (auto key = wireguard::keys::ParsePrivateKeyBase64(stored->private_key); key.ok())
      return KeyChoice{true, *key};
  }
  if (auto keys = agent::LoadDeviceKeys(state_dir_); keys.ok()) {
    if (std::string text = keys->KeyFor(account); !text.empty()) {
      if (auto key = wireguard::keys::ParsePrivateKeyBase64(text); key.ok())
        return KeyChoice{true, *key};
    }
  }
  auto fresh = wireguard::keys::GenerateKey();
  if (!fresh.ok()) return fresh.error();
  return KeyChoice{false, *fresh};
}

// ---- account ----

void ManagedOrchestrator::Resume(const agent::State& state) {
  std::lock_guard lk(resume_mu_);
  ResumeLocked(state);
}

// The caller must hold resume_mu_, which keeps two account changes from interleaving in the
// stretches where mu_ is released.
void ManagedOrchestrator::ResumeLocked(const agent::State& state) {
  StopBlockedProbe();
  frames_->ClearExitExecution();

  // Starts from an empty config with only the local side set, so no peer of the previous account
  // is carried into the new generation.
  peer::Config cfg;
  cfg.local.private_key = state.private_key;
  cfg.local.vpn_address = OverlayVPNAddress(state.overlay_ipv4);
  cfg.local.listen_port = kListenPort;

  {
    std::lock_guard lk(mu_);
    // The exchange clears cancel_ so the old generation is cancelled once; on a first resume there
    // is nothing to cancel.
    if (cancel_) std::exchange(cancel_, nullptr)();
  }
  // From here on nothing of the previous generation runs.
  runtime_->Wait();

  std::uint64_t n = 0;
  base::Context gen_ctx;
  base::CancelFunc stale_probe;
  {
    // Identity, context and generation number change under a single lock, so a reader such as
    // MachineKeyDeviceToken cannot pair the new URL with the old token.
    std::lock_guard lk(mu_);
    controlplane_url_ = state.controlplane_url;
    device_token_ = state.device_token;
    device_id_ = state.device_id;
    account_ = state.account;
    std::tie(gen_ctx_, cancel_) = base::WithCancel(root_);
    gen_ctx = gen_ctx_;
    // The first resume gets 1, the next one gets at least 2. The fault callback below captures n,
    // which lets HandleFault tell a late fault of generation 1 from one of the current generation.
    n = ++generation_;
    active_ = true;
    // A fault the old generation's last loop handled while this resume waited for it may
    // have started a probe after the first stop above; it must not outlive its generation.
    stale_probe = std::exchange(probe_cancel_, nullptr);
  }
  // The applier must know the account and base config before Run, because the loops deliver frames
  // straight into it through the on_frame hook.
  frames_->Start({state.device_id, state.controlplane_url, state.device_token}, cfg);
  if (stale_probe) stale_probe();
  if (wiring_.app_connector) wiring_.app_connector->Adopt(state.device_id);

  // Forwarding goes back to off before the engine gets the new config; the applier turns it on
  // again through the data plane when it is wanted.
  if (wiring_.on_forwarding_wanted) wiring_.on_forwarding_wanted(false);
  if (auto set = set_config_.load(); set && *set) (*set)(cfg);
  if (store_) {
    store_->SetVPNAddress(cfg.local.vpn_address);
    store_->SetManaged(state.device_id);
  }

  auto client = NewAgentClient(state.controlplane_url, state.device_token, state.device_id);
  client->SetDeviceTokenExpiresAt(state.token_expires_at);
  {
    std::lock_guard lk(mu_);
    client_ = client;
    // A sign-in noted before this client existed is handed over once and then cleared, so a later
    // resume does not report it again.
    if (pending_user_auth_) {
      client->NoteUserAuthentication(*pending_user_auth_, pending_mfa_);
      pending_user_auth_.reset();
      pending_mfa_ = false;
    }
  }

  // A task that could not start is logged by the runtime; the rest of the generation runs.
  (void)runtime_->Run(gen_ctx, client, [this, n](const base::Error& err) { HandleFault(n, err); });
  log::Info("managed.orchestration.started", {{"device_id", state.device_id},
                                              {"controlplane", state.controlplane_url},
                                              {"vpn", cfg.local.vpn_address}});
  // Signalled last, when the account is active and its token stored, so a woken waiter can already
  // read them.
  machine_key_wake_->Signal();
}

// Example: a configured "relay-a:3478" whose host has one IPv4 and one IPv6 address in the relay
// map yields "relay-a:3478", then the IPv4 address with port 3478, then the fallback list. Text
// that does not split into host and port is still offered as it stands. Duplicates are kept.
std::vector<std::string> ManagedOrchestrator::StunServerCandidates() const {
  std::vector<std::string> out;
  const std::optional<peer::Config> cfg = frames_->CurrentConfig();
  if (cfg && !cfg->local.stun_server.empty()) {
    const std::string& configured = cfg->local.stun_server;
    out.push_back(configured);
    std::string_view host, port;
    if (base::SplitHostPort(configured, &host, &port)) {
      for (const base::Addr& a : agent::AddrsByHostname(frames_->RelayMap(), host)) {
        // Unmap turns an IPv4-mapped IPv6 address into plain IPv4, so it passes the Is4 test
        // instead of being dropped.
        const base::Addr ip = a.Unmap();
        if (ip.Is4()) out.push_back(ip.String() + ":" + std::string(port));
      }
    }
  }
  out.insert(out.end(), fallback_stun_.begin(), fallback_stun_.end());
  return out;
}

std::optional<agent::State> ManagedOrchestrator::LoadActiveState() {
  auto loaded = agent::LoadState(state_dir_);
  if (!loaded.ok()) {
    log::Warn("managed.profile.load_failed", {{"profile", "active"}, {"err", loaded.error()}});
    return std::nullopt;
  }
  // A missing state or one without a device id is an ordinary signed-out device, so it returns
  // nothing without logging.
  if (!*loaded || (*loaded)->device_id.empty()) return std::nullopt;
  return std::move(*loaded);
}

std::optional<agent::State> ManagedOrchestrator::SignedInState(std::string_view account) {
  // Runs before the empty check, so an empty account still matches an active state whose account
  // is also empty; parked states are never searched for an empty name.
  if (auto active = LoadActiveState(); active && active->account == account) return active;
  if (account.empty()) return std::nullopt;
  auto parked = agent::LoadParkedStates(state_dir_);
  if (!parked.ok()) return std::nullopt;
  // The first parked match wins. Moving out of the map is fine because the loaded copy is local
  // and discarded on return.
  for (auto& [id, state] : *parked) {
    if (state.account == account) return std::move(state);
  }
  return std::nullopt;
}

void ManagedOrchestrator::NotifyNetworkChanged() {
  frames_->OnNetworkChanged();
  {
    // exit_mu_ covers only the exit step and is taken before any applier lock, as the lock order
    // requires. The probe is triggered last, after the applier has handled the change, so that it
    // measures the new network.
    std::lock_guard exit_lock(exit_mu_);
    frames_->ReapplyExit();
  }
  runtime_->TriggerProbe();
}

// ---- runtime hooks ----

void ManagedOrchestrator::OnControlplaneLink(bool up, const base::Error& err) {
  if (store_) store_->SetControlplaneLink(up, err);
}

}  // namespace corvane::managed

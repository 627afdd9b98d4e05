#include "runtime/direct.h"

#include <linux/rtnetlink.h>
#include <openssl/ssl.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/client.h"
#include "agent/netmap.h"
#include "agent/state.h"
#include "base/context.h"
#include "base/file.h"
#include "base/format.h"
#include "base/line_writer.h"
#include "base/log.h"
#include "base/netip.h"
#include "base/runtime.h"
#include "base/strings.h"
#include "base/sync.h"
#include "base/task_group.h"
#include "cpurl/cpurl.h"
#include "dnsd/server.h"
#include "dnsos/physical.h"
#include "dnsos/resolver.h"
#include "dnsos/sysdns.h"
#include "managed/conn_log.h"
#include "managed/conn_telemetry.h"
#include "managed/exit_networks.h"
#include "managed/frame.h"
#include "managed/frame_applier.h"
#include "managed/frame_hooks.h"
#include "managed/managed_runtime.h"
#include "managed/traffic.h"
#include "nat/stun.h"
#include "netlink/rtnl.h"
#include "pam/audit.h"
#include "peer/config.h"
#include "runtime/app_connector.h"
#include "runtime/exit_firewall.h"
#include "runtime/exit_routes.h"
#include "runtime/overlay_dns.h"
#include "runtime/pam_runtime.h"
#include "runtime/signal_watch.h"
#include "runtime/translation_nat.h"
#include "sockmark/sockmark.h"
#include "tunnel/engine.h"

namespace corvane::runtime {

namespace asio = boost::asio;
namespace log = base::log;
using namespace std::chrono_literals;

namespace {

constexpr std::uint16_t kDirectListenPort = managed::kDefaultWireGuardPort;
// The engine starts without peers when the first frame takes longer; they follow it.
constexpr base::Duration kFirstFrameWait = 3s;
// The name the engine's own TUN gets from the kernel (the first of "corvane%d").
constexpr std::string_view kDirectInterface = "corvane0";
// Where the system resolver's previous configuration is kept while ours is applied.
constexpr std::string_view kSysDNSRecord = "sysdns.json";

asio::awaitable<void> ServeDNS(base::Context ctx, std::shared_ptr<dnsd::Server> dns) {
  co_await dns->Run(std::move(ctx));
}

// ---- steps whose components come later; each is called at its place in the start-up ----

// Connection telemetry hears every query the DNS server answers.
void StartTelemetry(dnsd::Server& dns, const std::shared_ptr<managed::ConnTelemetry>& telemetry) {
  dns.SetQueryObserver([telemetry](const dnsd::QueryEvent& e) { telemetry->ObserveQuery(e); });
}

// The connection log on standard output (the connection-log switch), on the engine and on
// lookups of locked names; its writer runs on a thread of tasks.
std::shared_ptr<managed::ConnectionLog> StartConnectionLog(
    bool enabled, const std::shared_ptr<managed::ConnTelemetry>& telemetry,
    const std::shared_ptr<tunnel::Engine>& engine, base::TaskGroup& tasks) {
  if (!enabled) return nullptr;
  auto conn_log = std::make_shared<managed::ConnectionLog>(
      telemetry, [e = std::weak_ptr<tunnel::Engine>(engine)] {
        std::function<tunnel::PeerPath(base::Addr)> resolver;
        if (auto engine = e.lock()) resolver = engine->PeerPathResolver();
        return resolver;
      });
  // Tests of the running program may shorten the drop report's period (the intervals are
  // logged where the runtime takes them).
  if (const char* text = std::getenv("CORVANE_TEST_INTERVALS"); text != nullptr && *text != 0) {
    if (auto parsed = managed::ParseLoopIntervals(text); parsed.ok() && parsed->conn_log) {
      conn_log->SetTickForTest(*parsed->conn_log);
    }
  }
  if (base::Error err = conn_log->Start(tasks, base::FdWriter(1, conn_log->OutputContext()))) {
    log::Error("conn_log.start_failed", {{"err", err}});
    return nullptr;
  }
  telemetry->AttachLog(conn_log);
  engine->SetConnectionObserver(conn_log);
  return conn_log;
}

// The privileged-access audit log and gateway runtime. Without a redirect the gateway takes
// over nothing here, so its targets are dropped by the packet filter (fail closed).
PrivilegedAccess StartPrivilegedAccess(base::Runtime& rt, const base::Context& ctx,
                                       const std::string& state_dir,
                                       managed::ManagedRuntime& runtime, base::TaskGroup& tasks) {
  PrivilegedAccess access;
  access.StartAuditLog(tasks);
  pam::PamAuditLog* audit = access.audit.get();
  PAMRuntime::Deps deps;
  deps.rt = &rt;
  deps.ctx = ctx;
  deps.state_dir = state_dir;
  deps.userspace = false;
  deps.redirect = NewNftRedirect(std::string(kDirectInterface));
  deps.audit = audit;
  deps.tasks = &tasks;
  access.runtime = PAMRuntime::New(std::move(deps));
  runtime.SetPrivileged(access.runtime);
  return access;
}

// Closes the gateway runtime, then the audit log (the drain still writes records), then the
// connection log, each waiting at most a few seconds for what it still holds.
void ClosePrivilegedAccessAndLogs(PrivilegedAccess& access,
                                  const std::shared_ptr<managed::ConnectionLog>& conn_log) {
  access.Close();
  if (conn_log) conn_log->Close();
}

// Redirects the overlay's DNS queries to the listeners; the kernel delivers them here as is.
void InstallDNSIngress(dnsd::Server&, std::string_view /*interface*/,
                       std::optional<base::Addr> /*local*/) {}

// The DNS service address is this host's own while direct mode runs, so the listeners get
// what is sent to it over TCP as over UDP: a truncated answer must have a TCP path, and the
// tunnel's DNS hook (where a host route would send it) answers UDP only. It is a local route
// in the local table, not an interface address, so nothing lists it among the host's
// addresses.
class ServiceAddress {
 public:
  // Failures are logged: DNS over UDP still works through the hook. A killed run's route is
  // taken over.
  void Install() {
    auto lo = netlink::LinkIndex("lo");
    if (!lo.ok()) {
      log::Warn("dnsd.service_address.install_failed", {{"err", lo.error()}});
      return;
    }
    if (base::Error err = netlink::AddLocalRoute(*lo, Host(), RT_TABLE_LOCAL);
        err && !err.IsErrno(EEXIST)) {
      log::Warn("dnsd.service_address.install_failed", {{"err", err}});
      return;
    }
    lo_ = *lo;
  }

  void Remove() {
    if (lo_ == 0) return;
    if (base::Error err = netlink::DelLocalRoute(lo_, Host(), RT_TABLE_LOCAL);
        err && !err.IsErrno(ESRCH) && !err.IsErrno(ENOENT))
      log::Warn("dnsd.service_address.remove_failed", {{"err", err}});
    lo_ = 0;
  }

 private:
  static base::Prefix Host() { return base::Prefix(dnsd::kServerAddr, 32); }

  int lo_ = 0;
};

// The answers the DNS server gives only for its own addresses: the service address and this
// device's overlay address.
std::vector<base::Addr> DNSAllowedDsts(std::optional<base::Addr> local) {
  std::vector<base::Addr> out{dnsd::kServerAddr};
  if (local) out.push_back(*local);
  return out;
}

// The one engine of the run, as frames reach it.
class DirectDataPlane final : public managed::FrameDataPlane {
 public:
  explicit DirectDataPlane(std::shared_ptr<managed::FrameEngine> engine)
      : engine_(std::move(engine)) {}
  std::shared_ptr<managed::FrameEngine> Engine() override { return engine_; }

 private:
  const std::shared_ptr<managed::FrameEngine> engine_;
};

// Exit networks on a device that owns its tunnel: the exit client's route through the engine
// and the exit node's nftables table. Nothing of it is published (there is no local API).
class DirectExit final : public managed::FrameExit {
 public:
  using LatestFunc = std::function<std::shared_ptr<const agent::NetMapFrame>()>;
  DirectExit(managed::ExitClient& client, NftExitFirewall& firewall, LatestFunc latest)
      : client_(client), firewall_(firewall), latest_(std::move(latest)) {}

  void ClearExitClient() override { client_.Clear(); }
  void ClearExitExecution() override {
    client_.Clear();
    if (base::Error err = firewall_.Clear()) {
      log::Warn("exit_node.firewall.cleanup_failed", {{"err", err}});
    }
  }
  std::optional<daemon::ExitNetworkSettings> Settings(const agent::NetMapFrame&) override {
    return std::nullopt;
  }
  void ApplyExitNode(const agent::NetMapFrame& frame) override {
    managed::ApplyExitNode(firewall_, frame);
  }
  void ApplyExitClient(const agent::NetMapFrame& frame) override {
    // Only the latest frame's: an older one loses to the newer one's own call.
    if (auto latest = latest_(); latest && latest.get() == &frame) client_.Apply(latest);
  }

 private:
  managed::ExitClient& client_;
  NftExitFirewall& firewall_;
  const LatestFunc latest_;
};

bool ValidState(const std::optional<agent::State>& s) {
  return s && !s->private_key.empty() && !s->device_id.empty() && !s->controlplane_url.empty();
}

// One run of direct mode: the state its closures share.
class DirectRun {
 public:
  DirectRun(base::Runtime& rt, const base::Context& signal_ctx, agent::State state,
            std::vector<std::string> routes, const DirectInputs& in)
      : rt_(rt), state_(std::move(state)), routes_(std::move(routes)), in_(in) {
    std::tie(ctx_, cancel_) = base::WithCancel(signal_ctx);
  }

  int Run();

 private:
  std::shared_ptr<agent::Client> NewClient() const;
  void ApplyTranslationNat();
  base::Result<std::vector<base::Addr>> ExitBypassHosts(const agent::NetMapFrame& frame);
  // The frame applier with direct mode's rules, over the engine and its neighbours.
  std::unique_ptr<managed::FrameApplier> NewFrames();
  void OnState(std::string_view status, std::string_view mode, const base::Error& err);
  void OnFault(const base::Error& err);
  void Shutdown();

  base::Runtime& rt_;
  const agent::State state_;
  const std::vector<std::string> routes_;
  const DirectInputs& in_;
  base::Context ctx_;
  base::CancelFunc cancel_;

  // Set up before the engine exists and not changed after: the engine keeps it by reference.
  peer::Config cfg_;
  std::shared_ptr<dnsd::Server> dns_;
  std::shared_ptr<dnsos::SysDNSApplier> sys_dns_;
  // Writes a frame's DNS settings to the server and the applier.
  std::shared_ptr<managed::FrameDNS> frame_dns_;
  std::unique_ptr<base::TaskGroup> tasks_;
  std::shared_ptr<tunnel::Engine> engine_;
  // The app connector; built before the engine and the runtime. Its route changes reach the
  // runtime once that exists (they may come from DNS query tasks before).
  std::shared_ptr<AppConnector> app_;
  std::atomic<managed::ManagedRuntime*> routes_runtime_{nullptr};
  const std::shared_ptr<managed::ConnTelemetry> telemetry_ =
      std::make_shared<managed::ConnTelemetry>();
  std::shared_ptr<managed::ConnectionLog> conn_log_;
  // Before the runtime, whose loops sample it.
  managed::MetricsCollector host_metrics_;
  std::unique_ptr<managed::ManagedRuntime> runtime_;
  PrivilegedAccess privileged_;
  managed::PeerTrafficDiffer differ_;
  // Forwarded traffic between two network reports.
  managed::ThroughputMeter throughput_;
  ServiceAddress service_address_;
  // The exit node's nftables table.
  NftExitFirewall exit_firewall_{std::string(kDirectInterface), in_.state_dir};
  // The exit client's route through the engine; built with the engine.
  std::unique_ptr<managed::ExitClient> exit_client_;
  // The app connector's translations in the kernel; a failure is logged once until it works.
  NftTranslationNat translation_nat_{std::string(kDirectInterface), in_.state_dir};
  std::atomic<bool> translation_nat_failing_{false};
  // Every frame's road to the engine; built with the runtime, before its loops run. Declared
  // last: it goes before everything it reaches.
  std::unique_ptr<managed::FrameApplier> frames_;
};

std::shared_ptr<agent::Client> DirectRun::NewClient() const {
  auto client = agent::NewClient(rt_, state_.controlplane_url, state_.device_token,
                                 state_.device_id, in_.version);
  client->SetDeviceTokenExpiresAt(state_.token_expires_at);
  return client;
}

base::Result<std::vector<base::Addr>> DirectRun::ExitBypassHosts(const agent::NetMapFrame& frame) {
  managed::ExitBypassSources sources;
  sources.controlplane_url = state_.controlplane_url;
  sources.dynamic_bypass = frames_->ExitDynamicBypass();
  sources.engine = engine_;
  const managed::SelfEndpoints self = runtime_->SnapshotSelf();
  sources.self_v4 = self.public_ipv4;
  sources.self_v6 = self.public_ipv6;
  sources.sys_dns = sys_dns_.get();
  sources.resolve_host = dnsos::ProcessResolveFunc();
  sources.root = ctx_;
  return managed::ExitBypassHosts(sources, frame);
}

std::unique_ptr<managed::FrameApplier> DirectRun::NewFrames() {
  managed::FrameCollaborators with;
  with.data_plane = std::make_shared<DirectDataPlane>(managed::FrameEngineOf(engine_));
  with.dns = frame_dns_;
  with.exit = std::make_shared<DirectExit>(*exit_client_, exit_firewall_,
                                           [this] { return frames_->LatestFrame(); });
  with.telemetry = telemetry_;
  with.app_connector = app_;
  return std::make_unique<managed::FrameApplier>(rt_, ctx_, *runtime_, std::move(with),
                                                 managed::DirectFrameRules(!routes_.empty()));
}

// The translator's pool and mappings as the kernel's translation table.
void DirectRun::ApplyTranslationNat() {
  const std::shared_ptr<appc::Translator>& t = app_->translator();
  const std::optional<base::Prefix> pool = t->Pool();
  if (base::Error err = translation_nat_.Apply(pool, t->Mappings())) {
    // Without a pool only a killed run's table could be left, which needs nft to exist.
    if (!pool) {
      log::Debug("appc.translation_nat.cleanup_failed", {{"err", err}});
    } else if (!translation_nat_failing_.exchange(true)) {
      log::Warn("appc.translation_nat.apply_failed", {{"err", err}, {"action", "retry"}});
    }
    return;
  }
  translation_nat_failing_ = false;
}

void DirectRun::OnState(std::string_view status, std::string_view mode, const base::Error& err) {
  runtime_->NoteDataPlane(status);
  if (err) {
    log::Error("tunnel.state.changed", {{"status", status}, {"err", err}});
    return;
  }
  log::Info("tunnel.state.changed", {{"status", status}, {"mode", mode}});
  if (status == "connected") {
    frames_->Replay();
  } else if (status == "disconnected") {
    frames_->Clear();
  }
}

void DirectRun::OnFault(const base::Error& err) {
  log::Warn("managed.orchestration.stopped",
            {{"mode", "direct"}, {"action", "exit"}, {"cause", err}});
  cancel_();
}

int DirectRun::Run() {
  // 2. The engine's configuration: the device's key and overlay address, WireGuard's port.
  cfg_.local.private_key = state_.private_key;
  cfg_.local.vpn_address = managed::OverlayVPNAddress(state_.overlay_ipv4);
  cfg_.local.listen_port = kDirectListenPort;
  std::optional<base::Addr> local;
  if (auto addr = cfg_.local.LocalAddr(); addr.ok()) local = addr->Addr();

  auto ex = rt_.Io().get_executor();
  tasks_ = std::make_unique<base::TaskGroup>(ex, ctx_, "direct");

  // 3. The DNS server on every IPv4 address, answering only for the overlay's addresses.
  dns_ = dnsd::Server::New(base::AddrPort(base::Addr::From4({0, 0, 0, 0}), 53), ex);
  dns_->SetAllowedDsts(DNSAllowedDsts(local));
  InstallDNSIngress(*dns_, kDirectInterface, local);
  service_address_.Install();

  // 4. Telemetry, then the listeners.
  StartTelemetry(*dns_, telemetry_);
  if (base::Error err =
          tasks_->Spawn([dns = dns_](base::Context c) { return ServeDNS(std::move(c), dns); })) {
    log::Warn("dnsd.serve.start_failed", {{"err", err}});
  }

  // 5. The system's resolver points at the overlay while DNS is applied; what an earlier run
  // left applied is put back first.
  dnsos::OwnedLinkDNS link;
  link.interface_name = std::string(kDirectInterface);
  link.servers = {dnsd::kServerAddr};
  link.state_path = base::JoinPath(in_.state_dir, std::string(kSysDNSRecord));
  sys_dns_ = std::make_shared<dnsos::SysDNSApplier>(in_.accept_dns, nullptr, dnsos::ResolveHostname,
                                                    std::move(link));
  if (base::Error err = sys_dns_->Recover()) {
    log::Warn("sysdns.recover_failed", {{"err", err}});
  }
  // So is an exit node's table left by a run that was killed.
  if (base::Error err = exit_firewall_.RemoveLeftover()) {
    log::Warn("exit_node.firewall.cleanup_failed", {{"phase", "start"}, {"err", err}});
  }
  frame_dns_ = NewFrameDNS(dns_, sys_dns_);

  // 6, 7. The app connector, its snapshot adopted for this device, hooked into the DNS
  // server.
  app_ = std::make_shared<AppConnector>(in_.state_dir, [this] {
    if (auto* runtime = routes_runtime_.load()) runtime->TriggerDomainRoutesReport();
  });
  app_->Adopt(state_.device_id);
  app_->WireDNS(*dns_);
  // Telemetry reports the real address and name behind a virtual one.
  telemetry_->AttachTranslation(app_->TelemetryTranslation());
  // The restored translations go to the kernel, in place of whatever a killed run left.
  ApplyTranslationNat();

  // 8. Relay and STUN servers from the control plane's infrastructure answer.
  if (auto infra = NewClient()->GetInfra(ctx_); !infra.ok()) {
    log::Warn("managed.infra.fetch_failed",
              {{"relay_fallback", "disabled"}, {"err", infra.error()}});
  } else {
    cfg_.local.relay_server = infra->relay_endpoint;
    cfg_.local.stun_server = infra->stun_endpoint;
    log::Info("managed.infra.applied",
              {{"relay", infra->relay_endpoint}, {"stun", infra->stun_endpoint}});
  }

  // 10. The engine.
  engine_ = tunnel::Engine::New(
      rt_, cfg_,
      [this](std::string_view status, std::string_view mode, const base::Error& err) {
        OnState(status, mode, err);
      },
      nullptr);
  // The host's forwarding values survive a kill of this run in the state folder.
  engine_->SetKernelForwardingRecord(
      base::JoinPath(in_.state_dir, tunnel::kKernelForwardingRecord),
      base::JoinPath(in_.state_dir, tunnel::kKernelForwarding6Record));
  // A router of IPv6 prefixes forwards IPv6 too.
  engine_->SetIPv6ForwardingEnabled(std::any_of(routes_.begin(), routes_.end(), [](auto& r) {
    auto prefix = base::ParsePrefix(r);
    return prefix.ok() && prefix->Addr().Is6();
  }));
  // The exit client installs its route through the engine, with the bypass hosts of the
  // frame it applies.
  exit_client_ = std::make_unique<managed::ExitClient>(
      std::make_shared<EngineExitRoutes>(engine_),
      [this](const agent::NetMapFrame& frame) { return ExitBypassHosts(frame); },
      [this] { return frames_->LatestFrame(); });

  engine_->SetAddressTranslationSource(app_->EngineTranslations());
  // The telemetry hears every answered query, as before; now also a peer that resolved a
  // connector name gets the resources the latest frame names behind its answer. The engine
  // holds the server through its DNS hook, so the server holds the engine weakly.
  dns_->SetQueryObserver(
      [telemetry = telemetry_, app = app_,
       weak = std::weak_ptr<tunnel::Engine>(engine_)](const dnsd::QueryEvent& event) {
        telemetry->ObserveQuery(event);
        if (auto e = weak.lock()) app->GrantResolvedAccess(*e, *telemetry->View(), event);
      });
  // Flows carry the name and resources their destination was resolved for.
  engine_->SetResourceHint([t = telemetry_](base::Addr querier, base::Addr dst) {
    return t->ResourceHint(querier, dst);
  });

  // 11. Connection log.
  conn_log_ = StartConnectionLog(in_.connection_log, telemetry_, engine_, *tasks_);

  // 12. The tunnel's DNS hook answers queries to the service address in process.
  engine_->SetDNSResponder(TunnelDNSResponder(dns_));

  // 14. The managed runtime.
  tunnel::Engine* const engine = engine_.get();
  managed::RuntimeHooks hooks;
  hooks.stun_servers = [this] {
    std::vector<std::string> out;
    if (!cfg_.local.stun_server.empty()) out.push_back(cfg_.local.stun_server);
    const std::vector<std::string> built_in = nat::BuiltInSTUNServers();
    out.insert(out.end(), built_in.begin(), built_in.end());
    return out;
  };
  hooks.discover_mapped = [engine](const base::Context& c, const std::vector<std::string>& s) {
    return engine->DiscoverMappedEndpoint(c, s);
  };
  hooks.on_frame = [this](std::shared_ptr<const agent::NetMapFrame> frame) {
    frames_->Apply(std::move(frame));
  };
  // The exit node's own heartbeat: whether its firewall is in force and for how many clients.
  hooks.after_heartbeat = [this](const base::Context& c, agent::Client& client) {
    const std::shared_ptr<const agent::NetMapFrame> latest = frames_->LatestFrame();
    if (!latest || !latest->exit_node || latest->exit_node->network_id.empty()) return;
    const auto clients = static_cast<std::int64_t>(latest->exit_node->client_device_ids.size());
    const bool ready = exit_firewall_.Ready();
    if (base::Error err = client.ReportExitNode(c, ready, ready ? clients : 0)) {
      if (!c.Done()) log::Warn("exit_node.heartbeat.failed", {{"err", err}});
    }
  };
  hooks.on_self_public_change = [this] { frames_->RemapForSelfEndpoint(); };
  hooks.advertised_routes = routes_;
  hooks.relay_map = [this] { return frames_->RelayMap(); };
  hooks.on_home_region_change = [this](const std::string& region) {
    frames_->OnHomeRegionChanged(region);
  };
  hooks.on_relay_ranking_change = [this](netcheck::RankingPtr ranking) {
    frames_->OnRelayRankingChanged(std::move(ranking));
  };
  hooks.home_relay_node_id = [engine] { return engine->HomeRelayNodeID(); };
  hooks.listen_port = [engine] { return engine->ListenPort(); };
  hooks.active_tunnels = [engine] { return engine->ActivePeerCount(); };
  hooks.current_traffic = [e = engine_]() -> std::shared_ptr<managed::TrafficSource> {
    return managed::EngineTrafficSource(e);
  };
  hooks.sweep_flows = [engine] { (void)engine->SweepFlowStats(); };
  hooks.harvest_peers_from =
      [this](managed::TrafficSource& source) -> std::optional<std::vector<agent::PeerTraffic>> {
    auto totals = source.PeerTrafficTotals();
    if (!totals) return std::nullopt;
    std::unordered_map<std::string, std::string> ids;
    if (auto latest = frames_->LatestFrame()) ids = managed::PeerHexToDeviceID(*latest);
    return differ_.Diff(*totals, ids);
  };
  hooks.metrics = [this](std::int64_t active_tunnels) {
    managed::HostMetric m = host_metrics_.Collect(active_tunnels);
    if (auto rates = managed::GatewayThroughput(throughput_, engine_.get())) {
      m.gateway = agent::GatewayMetrics{rates->rx_kbps, rates->tx_kbps, 0};
    }
    return m;
  };
  hooks.telemetry = telemetry_;
  hooks.resource_patterns = [t = telemetry_](const std::string& resource_id) {
    return t->View()->ResourcePatterns(resource_id);
  };
  // Its data plane counts as stopped until the engine reports "connected".
  // Tests of the running program shorten the loops' intervals, as in daemon mode.
  managed::RuntimeOptions runtime_options;
  if (const char* text = std::getenv("CORVANE_TEST_INTERVALS"); text != nullptr && *text != 0) {
    if (auto parsed = managed::ParseLoopIntervals(text); parsed.ok()) {
      runtime_options.intervals = *parsed;
      log::Warn("managed.test_intervals.applied", {{"intervals", std::string(text)}});
    } else {
      log::Warn("managed.test_intervals.ignored", {{"err", parsed.error()}});
    }
  }
  runtime_ = std::make_unique<managed::ManagedRuntime>(rt_, std::move(hooks), runtime_options);
  runtime_->SetDomainRoutes(app_->DomainRoutes());
  routes_runtime_.store(runtime_.get());
  frames_ = NewFrames();
  frames_->Start({state_.device_id, state_.controlplane_url, state_.device_token}, cfg_);

  // 15. Engine callbacks into the runtime; those of a running engine come with its replay.
  managed::ManagedRuntime* const runtime = runtime_.get();
  engine_->SetStopHook(
      [runtime, engine] { runtime->FlushTraffic(*managed::EngineTrafficSource(*engine)); });
  const std::shared_ptr<base::Notify> report = runtime_->hooks().report_trigger;
  engine_->SetListenPortChangeCallback([report](std::uint16_t port) {
    log::Info("engine.listen_port.changed",
              {{"listen_port", static_cast<std::int64_t>(port)}, {"action", "report_now"}});
    report->Signal();
  });
  engine_->SetResolvedGrantSettled([runtime](base::Addr address, const std::string& resource_id) {
    return runtime->ResolvedGrantSettled(address, resource_id);
  });

  // 16, 17. Gateway, audit log, the route snapshot's saves and the translation sync.
  privileged_ = StartPrivilegedAccess(rt_, ctx_, in_.state_dir, *runtime_, *tasks_);
  if (privileged_.runtime && app_ && app_->translator()) {
    privileged_.runtime->SetTranslator([t = app_->translator()] { return t->Mappings(); });
  }
  if (base::Error err = app_->Start(
          *tasks_, [e = engine_] { return e; }, [this] { frames_->RefreshPrivilegedBlocks(); },
          [this] { ApplyTranslationNat(); })) {
    log::Warn("appc.tasks.start_failed", {{"err", err}});
  }

  // 18. A subnet router forwards from the start.
  if (!routes_.empty()) engine_->SetForwardingEnabled(true);

  // 19, 20. The control-plane loops.
  auto client = NewClient();
  client->SetLabels(in_.labels);
  (void)runtime_->Run(ctx_, client, [this](const base::Error& err) { OnFault(err); });
  log::Info("managed.orchestration.started", {{"mode", "direct"},
                                              {"device_id", state_.device_id},
                                              {"controlplane", state_.controlplane_url},
                                              {"vpn", cfg_.local.vpn_address}});

  // 21, 22. The engine, with the first frame's peers when it came in time.
  frames_->WaitFirstFrame(ctx_, kFirstFrameWait);
  base::Error run_err;
  if (!ctx_.Done()) run_err = engine_->Start(ctx_);

  // 23. Stop.
  Shutdown();
  if (run_err) {
    log::Error("engine.run_failed", {{"mode", "direct"}, {"err", run_err}});
    return 1;
  }
  return 0;
}

void DirectRun::Shutdown() {
  cancel_();
  runtime_->Wait();
  app_->Save();
  // The engine took its routes down as it stopped; this forgets the wish.
  if (exit_client_) exit_client_->Clear();
  if (base::Error err = exit_firewall_.Clear()) {
    log::Warn("exit_node.firewall.cleanup_failed", {{"err", err}});
  }
  if (base::Error err = sys_dns_->clear()) {
    log::Warn("sysdns.revert_failed", {{"phase", "shutdown"}, {"err", err}});
  }
  // The queued audit records and connection lines are written out also after a failed start.
  ClosePrivilegedAccessAndLogs(privileged_, conn_log_);
  tasks_->Stop();
  tasks_->Wait();
  // After the translation sync has ended: nothing puts the table back.
  if (base::Error err = translation_nat_.Clear()) {
    log::Warn("appc.translation_nat.cleanup_failed", {{"err", err}});
  }
  dns_->Close();
  service_address_.Remove();
}

}  // namespace

base::Result<std::vector<std::string>> ParseAdvertiseRoutes(std::string_view text,
                                                            AdvertiseRoutesError* bad) {
  std::vector<std::string> out;
  if (base::TrimSpace(text).empty()) return out;
  for (std::string_view piece : base::Split(text, ",")) {
    piece = base::TrimSpace(piece);
    if (piece.empty()) continue;
    auto prefix = base::ParsePrefix(piece);
    if (!prefix.ok()) {
      if (bad != nullptr) *bad = AdvertiseRoutesError{std::string(piece), prefix.error()};
      return prefix.error();
    }
    out.push_back(prefix->Masked().String());
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

int RunDirect(DirectInputs in) {
  if (in.state_dir.empty()) {
    log::Error("direct.config.invalid",
               {{"reason", "managed_state_required"}, {"flag", "-managed-state"}});
    return 1;
  }
  auto loaded = agent::LoadState(in.state_dir);
  if (!loaded.ok()) {
    log::Error("managed.state.load_failed", {{"dir", in.state_dir}, {"err", loaded.error()}});
    return 1;
  }
  std::optional<agent::State> state = std::move(*loaded);
  if (!ValidState(state)) {
    log::Error("managed.state.invalid",
               {{"reason", "missing_or_incomplete"}, {"dir", in.state_dir}});
    return 1;
  }
  if (base::Error err = cpurl::Validate(state->controlplane_url, cpurl::InsecureAllowed())) {
    log::Error("managed.state.invalid",
               {{"reason", "controlplane_url_invalid"}, {"dir", in.state_dir}, {"err", err}});
    return 1;
  }
  log::Info("direct.started", {{"device_id", state->device_id}});

  AdvertiseRoutesError bad;
  auto routes = ParseAdvertiseRoutes(in.advertise_routes, &bad);
  if (!routes.ok()) {
    log::Error("direct.advertise_routes.invalid", {{"entry", bad.entry}, {"err", bad.err}});
    return 1;
  }

  // Every socket towards the outside carries the mark, so the engine's routes never capture
  // it: the physical resolvers' dialer here; the clients, relays and STUN mark their own.
  dnsos::SetDialControl([](int fd, std::string_view network, std::string_view address) {
    return sockmark::Control(network, address, fd);
  });
  sockmark::LogMode();
  OPENSSL_init_ssl(0, nullptr);
  auto started = base::Runtime::Start();
  if (!started.ok()) {
    log::Error("direct.runtime.start_failed", {{"err", started.error()}});
    return 1;
  }
  std::unique_ptr<base::Runtime> rt = std::move(*started);

  auto [signal_ctx, cancel_signal] = base::WithCancel(base::Context::Background());
  auto signals = std::make_unique<SignalWatch>(rt->Io(), cancel_signal);
  int status = 0;
  {
    DirectRun run(*rt, signal_ctx, std::move(*state), std::move(*routes), in);
    status = run.Run();
  }
  cancel_signal();
  // The loop stops first, so no signal handler runs while the watch goes.
  rt->Shutdown();
  signals.reset();
  return status;
}

}  // namespace corvane::runtime

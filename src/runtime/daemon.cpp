#include "runtime/daemon.h"

#include <openssl/ssl.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "agent/state.h"
#include "appc/collector.h"
#include "appc/translator.h"
#include "base/context.h"
#include "base/file.h"
#include "base/format.h"
#include "base/line_writer.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/task_group.h"
#include "cpurl/cpurl.h"
#include "daemon/api.h"
#include "daemon/broadcaster.h"
#include "daemon/records.h"
#include "daemon/server.h"
#include "daemon/state_store.h"
#include "dnsd/server.h"
#include "dnsos/physical.h"
#include "dnsos/resolver.h"
#include "dnsos/sysdns.h"
#include "managed/conn_log.h"
#include "managed/exit_networks.h"
#include "managed/machine_key.h"
#include "managed/metrics.h"
#include "managed/orchestrator.h"
#include "managed/traffic.h"
#include "pam/audit.h"
#include "paths/paths.h"
#include "runtime/account_controllers.h"
#include "runtime/app_connector.h"
#include "runtime/autoenroll.h"
#include "runtime/daemon_adapters.h"
#include "runtime/engine_host.h"
#include "runtime/kube_runtime.h"
#include "runtime/kube_writer.h"
#include "runtime/network_runtime.h"
#include "runtime/off_loop.h"
#include "runtime/overlay_dns.h"
#include "runtime/pam_runtime.h"
#include "runtime/process.h"
#include "runtime/signal_watch.h"
#include "runtime/ssh_runtime.h"
#include "sockmark/sockmark.h"
#include "tunnel/flow_identity.h"
#include "tunnel/packet_proxy.h"
#include "userspace/connector.h"

namespace corvane::runtime {

namespace asio = boost::asio;
namespace log = base::log;
using namespace std::chrono_literals;

namespace {

// Shutdown's bound for the engine stop and the API's drain.
constexpr base::Duration kShutdownBound = 5s;
constexpr base::Duration kFlowSweepInterval = 30s;
// The proxies' resolver waits this long for the DNS server: past its 3 s upstream race.
constexpr base::Duration kResolverAnswerBound = 4s;

// The engine host's view of the account.
class OrchestratorEngineSource final : public EngineSource {
 public:
  OrchestratorEngineSource(managed::ManagedOrchestrator& orch, tunnel::DNSResponder dns,
                           tunnel::TranslationSource translations)
      : orch_(orch), dns_(std::move(dns)), translations_(std::move(translations)) {}

  std::optional<peer::Config> CurrentConfig() override { return orch_.CurrentConfig(); }
  void WaitFirstFrame(base::Duration limit) override {
    orch_.Frames().WaitFirstFrame(base::Context::Background(), limit);
  }
  std::string SelfOverlayIPv6CIDR() override { return orch_.Frames().SelfOverlayIPv6CIDR(); }
  void SetCurrentEngine(std::function<std::shared_ptr<tunnel::Engine>()> engine) override {
    orch_.SetCurrentEngine(std::move(engine));
  }
  bool ForwardingIntent() override { return orch_.Frames().ForwardingWanted(); }
  void FlushTraffic(tunnel::Engine& engine) override {
    orch_.runtime().FlushTraffic(*managed::EngineTrafficSource(engine));
  }
  void TriggerReport() override {
    if (const auto& trigger = orch_.runtime().hooks().report_trigger) trigger->Signal();
  }
  tunnel::TranslationSource AddressTranslations() override { return translations_; }
  tunnel::ResourceHint ResourceHint() override {
    return [t = orch_.Telemetry()](base::Addr querier, base::Addr dst) {
      return t->ResourceHint(querier, dst);
    };
  }
  std::function<bool(base::Addr, const std::string&)> ResolvedGrantSettled() override {
    return [&o = orch_](base::Addr address, const std::string& resource_id) {
      return o.runtime().ResolvedGrantSettled(address, resource_id);
    };
  }
  tunnel::DNSResponder DNSResponder() override { return dns_; }

 private:
  managed::ManagedOrchestrator& orch_;
  const tunnel::DNSResponder dns_;
  const tunnel::TranslationSource translations_;  // null without an app connector
};

// The device rows' view of the latest network map (the applier is asked each time: the
// orchestrator's wiring builds it anew).
class OrchestratorFrames final : public DeviceFrameSource {
 public:
  explicit OrchestratorFrames(managed::ManagedOrchestrator& orch) : orch_(orch) {}
  std::vector<daemon::DeviceNode> OfflineDeviceNodes() override {
    return orch_.Frames().OfflineDeviceNodes();
  }
  std::map<std::string, bool> FramePresenceByNodeID() override {
    return orch_.Frames().FramePresenceByNodeID();
  }
  std::map<std::string, std::string> FrameIPv6ByNodeID() override {
    return orch_.Frames().FrameIPv6ByNodeID();
  }
  std::map<std::string, base::SystemTime> FrameLastSeenByNodeID() override {
    return orch_.Frames().FrameLastSeenByNodeID();
  }
  std::string SelfOverlayIPv6() override { return orch_.Frames().SelfOverlayIPv6(); }
  std::string FrameSelfHostname() override { return orch_.Frames().FrameSelfHostname(); }
  std::string FrameSearchDomain() override { return orch_.Frames().FrameSearchDomain(); }
  Roles FrameSelfRoles() override {
    const auto roles = orch_.Frames().FrameSelfRoles();
    return Roles{roles.connector, roles.exit_node};
  }
  std::pair<std::optional<peer::Config>, std::vector<peer::PeerConfig>> SnapshotForBaseline()
      override {
    return orch_.Frames().SnapshotForBaseline();
  }

 private:
  managed::ManagedOrchestrator& orch_;
};

// ---- steps whose components come later; each is called at its place in the start-up ----

// The connection log on standard output (the connection-log switch), fed by the engines the
// orchestrator connects and by lookups of locked names; its writer runs on a thread of tasks.
// Tests of the running daemon may shorten its drop report's period.
std::shared_ptr<managed::ConnectionLog> StartConnectionLog(
    bool enabled, managed::ManagedOrchestrator& o, base::TaskGroup& tasks,
    std::optional<base::Duration> drop_report) {
  if (!enabled) return nullptr;
  auto conn_log = std::make_shared<managed::ConnectionLog>(o.Telemetry(), [&o] {
    std::function<tunnel::PeerPath(base::Addr)> resolver;
    if (auto engine = o.Engine()) resolver = engine->PeerPathResolver();
    return resolver;
  });
  if (drop_report) conn_log->SetTickForTest(*drop_report);
  if (base::Error err = conn_log->Start(tasks, base::FdWriter(1, conn_log->OutputContext()))) {
    log::Error("conn_log.start_failed", {{"err", err}});
    return nullptr;
  }
  o.Telemetry()->AttachLog(conn_log);
  return conn_log;
}

// The DNS server's one query observer: connection telemetry learns names and counts failures
// and locked lookups.
void ObserveDNSQueries(dnsd::Server& dns, managed::ManagedOrchestrator& o) {
  dns.SetQueryObserver([t = o.Telemetry()](const dnsd::QueryEvent& e) { t->ObserveQuery(e); });
}

// User-space mode: the app connector's collector and translator with their snapshot and
// translation-sync tasks, handed to the orchestrator and hooked into the DNS server; the
// forwarder maps virtual addresses back through it.
std::shared_ptr<AppConnector> EnableAppConnector(managed::ManagedOrchestrator& o,
                                                 const std::string& state_dir,
                                                 managed::OrchestratorWiring& wiring,
                                                 dnsd::Server& dns, NetworkRuntime& net,
                                                 base::TaskGroup& tasks) {
  auto app =
      std::make_shared<AppConnector>(state_dir, [&o] { o.runtime().TriggerDomainRoutesReport(); });
  wiring.app_connector = app;
  o.runtime().SetDomainRoutes(app->DomainRoutes());
  app->WireDNS(dns);
  net.SetAddressTranslator(app->ForwarderTranslator());
  // Telemetry reports the real address and name behind a virtual one.
  o.Telemetry()->AttachTranslation(app->TelemetryTranslation());
  if (base::Error err = app->Start(
          tasks, [&o] { return o.Engine(); }, [&o] { o.Frames().RefreshPrivilegedBlocks(); })) {
    log::Warn("appc.tasks.start_failed", {{"err", err}});
  }
  return app;
}

// User-space mode: the privileged-access audit log and gateway runtime, which become the
// network runtime's TCP interceptor.
PrivilegedAccess StartPrivilegedAccess(base::Runtime& rt, const base::Context& daemon_ctx,
                                       const std::string& state_dir, bool userspace,
                                       managed::ManagedOrchestrator& o, NetworkRuntime* net,
                                       AppConnector* app, base::TaskGroup& tasks) {
  PrivilegedAccess access;
  access.StartAuditLog(tasks);
  pam::PamAuditLog* audit = access.audit.get();
  PAMRuntime::Deps deps;
  deps.rt = &rt;
  deps.ctx = daemon_ctx;
  deps.state_dir = state_dir;
  deps.userspace = userspace;
  deps.audit = audit;
  deps.tasks = &tasks;
  access.runtime = PAMRuntime::New(std::move(deps));
  o.SetPrivileged(access.runtime);
  if (!access.runtime) return access;
  if (app && app->translator()) {
    access.runtime->SetTranslator([t = app->translator()] { return t->Mappings(); });
  }
  if (net) net->SetInterceptor(access.runtime);
  return access;
}

// The machine-key poller; runs only where the system-DNS applier accepts DNS. The returned
// group's count falls to zero when the poller has ended (at once when none runs).
std::shared_ptr<base::WaitGroup> StartMachineKeyRuntime(base::TaskGroup& tasks,
                                                        managed::ManagedOrchestrator& o,
                                                        const std::string& socket_path,
                                                        std::optional<base::Duration> cap) {
  auto done = std::make_shared<base::WaitGroup>();
  if (!o.SystemDNSAccepted()) return done;
  const std::string path =
      managed::MachineKeyPath(DaemonSharedPath(socket_path, "machinekey.conf"));
  auto poller = std::make_shared<managed::MachineKeyPoller>(path, managed::MachineKeyHooksFor(o));
  if (cap) poller->CapDelays(*cap);
  log::Info("machine_key.poller.started", {{"path", path}});
  done->Add(1);
  // Each poll blocks on the file, the control plane and the DNS re-apply: a thread of its own.
  base::Error err = tasks.SpawnThread([poller, done, wake = o.MachineKeyWake()](base::Context c) {
    poller->Run(c, *wake);
    done->Done();
  });
  if (err) {
    done->Done();
    log::Warn("machine_key.start_failed", {{"err", err}});
  }
  return done;
}

// The SSH-trust and kubeconfig runtimes behind the local API's credential routes. The
// kubeconfig runtime writes another user's kubeconfig through this executable started as that
// user.
void StartCredentialRuntimes(daemon::ServeMuxOptions& options, base::TaskGroup& tasks,
                             std::shared_ptr<daemon::StateStore> store,
                             const std::string& socket_path) {
  if (std::string known_hosts = DaemonKnownHostsPath(); !known_hosts.empty()) {
    auto ssh = NewSSHTrustRuntime(tasks, store, DaemonSharedPath(socket_path, "ssh-config.json"),
                                  std::move(known_hosts), ::geteuid());
    if (ssh.ok()) {
      options.ssh_config = std::move(*ssh);
    } else {
      log::Error("ssh_trust.runtime.start_failed", {{"err", ssh.error()}});
    }
  }
  KubeconfigWriterCommand command{SelfExecutable, {"-mode", "kubeconfig-write"}};
  KubeconfigUserWriter writer = [command](const base::Context& c, KubeOwner owner,
                                          const KubeconfigWriteRequest& request) {
    return command.Write(c, owner, request);
  };
  auto kube = NewKubeConfigRuntime(tasks, std::move(store),
                                   DaemonSharedPath(socket_path, "kube-config.json"), ::geteuid(),
                                   std::move(writer));
  if (!kube.ok()) {
    log::Error("kubeconfig.runtime.start_failed", {{"err", kube.error()}});
    return;
  }
  options.kube_config = std::move(*kube);
}

// The account list of signed-in profiles, published to the store.
void PublishProfiles(managed::ManagedOrchestrator& o) {
  o.PublishProfiles();
}

asio::awaitable<void> MetricsTask(base::Context ctx, std::string addr,
                                  managed::MetricsSnapshotFunc snapshot) {
  base::Error err = co_await managed::ServeDaemonMetrics(std::move(ctx), addr, std::move(snapshot));
  if (err) log::Error("metrics.unavailable", {{"addr", addr}, {"err", err}});
}

// The Prometheus listener on addr, as a task of its own; each scrape reads the store and the
// host sample of the latest network report.
void ServeDaemonMetrics(base::TaskGroup& tasks, const std::string& addr,
                        std::shared_ptr<daemon::StateStore> store, managed::ManagedOrchestrator& o,
                        std::string version) {
  if (addr.empty()) return;
  managed::MetricsSnapshotFunc snapshot = [store, &o, version] {
    managed::MetricsSnapshot s;
    s.version = version;
    s.uptime = store->Uptime();
    s.connected = store->GetConnection().status == "connected";
    if (auto host = o.runtime().LatestHost()) s.host = *host;
    s.devices = store->GetDevices();
    return s;
  };
  if (base::Error err = tasks.Spawn([addr, snapshot](base::Context c) {
        return MetricsTask(std::move(c), addr, snapshot);
      })) {
    log::Error("metrics.unavailable", {{"addr", addr}, {"err", err}});
  }
}

// The tunnel's DNS hook: every engine the packet proxy builds answers queries to the overlay
// DNS address in process, each query a task of its own that awaits the server's answer.
void ConnectOverlayDNS(const std::shared_ptr<dnsd::Server>& dns, tunnel::PacketProxy& proxy) {
  proxy.SetDNSResponder(TunnelDNSResponder(dns));
}

// Reports the device's disconnect to the control plane at shutdown; the account's loops end
// with the daemon context.
void ShutdownDisconnect(managed::ManagedOrchestrator& o) {
  o.ShutdownDisconnect();
}

// ---- tasks ----

asio::awaitable<void> SweepFlowsEvery(base::Context ctx, std::shared_ptr<AppTrafficAdapter> traffic,
                                      std::shared_ptr<tunnel::FlowIdentityRegistry> registry) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kFlowSweepInterval);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || ctx.Done()) co_return;
    SweepFlowIdentities(*traffic, *registry);
  }
}

base::Duration RoundMillis(base::Duration d) {
  return std::chrono::round<std::chrono::milliseconds>(d);
}

int StartFailed(std::string_view event, std::initializer_list<base::LogAttr> attrs) {
  log::Error(event, attrs);
  return 1;
}

bool ManagedStateValid(const std::optional<agent::State>& s) {
  return s && !s->private_key.empty() && !s->device_id.empty() && !s->controlplane_url.empty();
}

std::string EnvValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

int RunDaemon(DaemonInputs in) {
  // The enrolment key leaves the environment before anything can start a child.
  const std::string auth_key = TakeEnv("CORVANE_AUTH_KEY");
  // The version the local API reports.
  daemon::SetVersion(in.version);
  // Mode and state directory.
  const bool userspace = in.networking.config.Userspace();
  const std::string socket_path = in.socket_path;
  const std::string state_dir =
      in.state_dir.empty() ? paths::StateDirFor(socket_path) : in.state_dir;
  // The socket's folder.
  if (base::Error err = PrepareDaemonDirs(socket_path, state_dir)) {
    return StartFailed("daemon.socket_dir.create_failed",
                       {{"path", base::Dirname(socket_path)}, {"err", err}});
  }

  // Every socket the daemon opens towards the outside carries its mark, so the tunnel's
  // routes never capture it: the physical resolvers' dialer here; the control-plane client,
  // relays, STUN and DNS upstreams mark their own.
  dnsos::SetDialControl([](int fd, std::string_view network, std::string_view address) {
    return sockmark::Control(network, address, fd);
  });
  sockmark::LogMode();

  // OpenSSL before the loop, so that its clean-up at exit follows the loop's threads.
  OPENSSL_init_ssl(0, nullptr);
  auto started = base::Runtime::Start();
  if (!started.ok()) return StartFailed("daemon.runtime.start_failed", {{"err", started.error()}});
  std::unique_ptr<base::Runtime> rt = std::move(*started);
  auto ex = rt->Io().get_executor();

  // The daemon context ends on SIGINT or SIGTERM.
  base::Context daemon_ctx;
  base::CancelFunc cancel_daemon;
  std::tie(daemon_ctx, cancel_daemon) = base::WithCancel(base::Context::Background());
  auto signals = std::make_unique<SignalWatch>(rt->Io(), cancel_daemon);
  // Tasks of the daemon's own, under the daemon context.
  auto tasks = std::make_unique<base::TaskGroup>(ex, daemon_ctx, "daemon");

  // Broadcaster and state store.
  auto broadcaster = daemon::NewBroadcaster();
  auto store = daemon::NewStateStore(broadcaster);

  // The stored account.
  std::optional<agent::State> stored;
  if (auto loaded = agent::LoadState(state_dir); !loaded.ok()) {
    log::Warn("managed.state.load_failed", {{"err", loaded.error()}});
  } else {
    stored = std::move(*loaded);
  }
  const bool valid = ManagedStateValid(stored);
  if (valid) {
    log::Info("managed.state.restored", {{"device_id", stored->device_id}});
  } else {
    log::Info("managed.enroll.deferred", {{"reason", "no_managed_state"}});
  }

  // The orchestrator.
  managed::OrchestratorOptions orch_options;
  std::optional<base::Duration> machine_key_cap, conn_log_drop_report;
  // Tests of the running daemon shorten the loops' intervals.
  if (const std::string text = EnvValue("CORVANE_TEST_INTERVALS"); !text.empty()) {
    if (auto parsed = managed::ParseLoopIntervals(text); parsed.ok()) {
      orch_options.intervals = *parsed;
      machine_key_cap = parsed->machine_key;
      conn_log_drop_report = parsed->conn_log;
      log::Warn("managed.test_intervals.applied", {{"intervals", text}});
    } else {
      log::Warn("managed.test_intervals.ignored", {{"err", parsed.error()}});
    }
  }
  auto orch = std::make_unique<managed::ManagedOrchestrator>(*rt, daemon_ctx, state_dir, in.version,
                                                             store, std::move(orch_options));
  managed::ManagedOrchestrator* const o = orch.get();
  // Sockets bound to the physical interface follow it: when the default route moves, new
  // sockets bind to the new interface and the WireGuard socket is opened again on it. Marked
  // sockets need nothing of the kind.
  std::function<void()> stop_network_watch = [] {};
  if (sockmark::CurrentMode() == sockmark::Mode::kBindInterface) {
    stop_network_watch = StartNetworkWatch([o] {
      if (sockmark::RefreshInterfaces()) o->NotifyNetworkChanged();
    });
  }
  struct WatchStopper {
    std::function<void()>& stop;
    ~WatchStopper() { stop(); }
  } stop_watch_on_return{stop_network_watch};
  managed::OrchestratorWiring wiring;
  wiring.labels = in.labels;

  // The system DNS applier: off in user-space mode, which leaves the system's DNS alone.
  auto sys_dns = std::make_shared<dnsos::SysDNSApplier>(in.accept_dns && !userspace, nullptr,
                                                        dnsos::ResolveHostname);
  wiring.sys_dns = sys_dns;
  wiring.userspace_mode = userspace;
  // Exit networks: no route applier of its own here; the published network settings carry the
  // exit for the tunnel's owner. Bypass host names resolve on the physical network.
  auto exit_networks = std::make_shared<managed::OrchestratorExit>(*o);
  wiring.exit = exit_networks;
  wiring.exit_resolve_host = dnsos::ProcessResolveFunc();

  // The DNS server, in process only: it opens no socket here. Its upstream sockets carry the
  // socket mark (the default dialer), so the tunnel's routes never capture them. Frames
  // configure it through the orchestrator's DNS hook.
  auto dns = dnsd::Server::New(base::AddrPort(dnsd::kServerAddr, 53), ex);
  wiring.dns_server = dns.get();
  wiring.dns = NewFrameDNS(dns, sys_dns);

  // Connection telemetry hears every query; the connection log.
  ObserveDNSQueries(*dns, *o);
  auto conn_log = StartConnectionLog(in.connection_log, *o, *tasks, conn_log_drop_report);
  // Its writer runs until Close: also a failed start closes it before the tasks are awaited.
  struct LogCloser {
    std::shared_ptr<managed::ConnectionLog> log;
    ~LogCloser() {
      if (log) log->Close();
    }
  } close_conn_log{conn_log};

  // The secure-DNS observer.
  dns->SetSecureDNSObserver([store](const dnsd::SecureDNSHealth& h) {
    store->ObserveSecureDNSHealth(daemon::SecureDNSHealth{h.state, h.reason, {}});
  });

  // Networking: resolver, connector, network runtime.
  auto resolver = userspace::NewResolver(ResolverDNSAnswer(*rt, dns, kResolverAnswerBound),
                                         dnsos::ProcessResolveFunc());
  auto connector = userspace::NewConnector(resolver, std::chrono::seconds(15));
  NetworkRuntime::Deps net_deps{in.networking.sources, connector, resolver, PeerDNSAnswer(dns)};
  auto net = NewNetworkRuntime(*rt, daemon_ctx, std::move(net_deps), in.networking.config,
                               in.networking.source_map);
  wiring.on_search_domains = [resolver](const std::vector<std::string>& domains) {
    resolver->SetSearchDomains(domains);
  };
  if (!userspace) {
    connector->SetKernelRouted(true);
    connector->SetTunnelRoutes([o] { return o->TunnelPrefixes(); });
  } else {
    wiring.on_forwarding_wanted = [net](bool on) { net->SetForwarding(on); };
    wiring.bypass_routes = [net](const std::vector<base::Prefix>& prefixes) {
      return net->Reconcile(prefixes);
    };
    wiring.clear_bypass_routes = [net] { return net->Clear(); };
    // Resolvers that only the tunnel reaches answer through the user-space stack.
    DialUpstreamsThroughConnector(*dns, connector, ex, daemon_ctx);
  }

  // User-space mode: app connector and gateway.
  std::shared_ptr<AppConnector> app_connector;
  PrivilegedAccess privileged;
  if (userspace) {
    app_connector = EnableAppConnector(*o, state_dir, wiring, *dns, *net, *tasks);
    privileged = StartPrivilegedAccess(*rt, daemon_ctx, state_dir, true, *o, net.get(),
                                       app_connector.get(), *tasks);
  }

  // The proxies' listeners.
  if (base::Error err = net->Start()) {
    if (userspace) return StartFailed("proxy.listen_failed", {{"action", "exit"}, {"err", err}});
    log::Warn("proxy.listen_failed", {{"action", "continue"}, {"err", err}});
  }
  if (userspace && in.networking.config.http_proxy.empty() &&
      in.networking.config.socks5_proxy.empty()) {
    log::Info("userspace.proxy.skipped", {{"reason", "not_configured"}, {"role", "gateway"}});
  }

  // The DNS-bound watch watches nothing on this system.

  // The engine's callbacks.
  tunnel::StateCallback on_state = [store, o](std::string_view status, std::string_view mode,
                                              const base::Error& err) {
    std::optional<std::string> m, code, text;
    std::optional<base::ZonedTime> since;
    if (!mode.empty()) m = std::string(mode);
    if (err) {
      text = err.Message();
      code = EngineErrorCode(err);
    }
    if (status == "connected") since = base::InLocalZone(std::chrono::system_clock::now());
    store->SetConnection(std::string(status), m, since, code, text);
    o->runtime().NoteDataPlane(status);
    if (status == "connected") {
      o->Frames().Replay();
    } else if (status == "disconnected") {
      o->Frames().Clear();
    }
  };
  auto devices = std::make_shared<DevicePublisher>(std::make_shared<OrchestratorFrames>(*o), store);
  tunnel::DevicesCallback on_devices = [devices](const std::vector<tunnel::PeerStatus>& rows) {
    devices->OnEngineDevices(rows);
  };
  wiring.set_device_baseline = [devices] { devices->OnBaseline(); };

  // The packet proxy on ext_ctrl.sock.
  auto proxy = tunnel::NewPacketProxy(*rt, DaemonSharedPath(socket_path, "ext_ctrl.sock"), on_state,
                                      on_devices, tunnel::NewDataPlaneArbiter());
  proxy->SetEngineStopHook([o](const std::shared_ptr<tunnel::Engine>& engine) {
    if (engine) o->runtime().FlushTraffic(*managed::EngineTrafficSource(*engine));
  });
  proxy->SetListenPortChangeHook([o](std::uint16_t port) {
    log::Info("engine.listen_port.changed",
              {{"listen_port", static_cast<std::int64_t>(port)}, {"action", "report_now"}});
    if (const auto& trigger = o->runtime().hooks().report_trigger) trigger->Signal();
  });
  ConnectOverlayDNS(dns, *proxy);
  o->SetDeps([proxy](std::optional<peer::Config> cfg) { proxy->SetConfig(std::move(cfg)); },
             [proxy] { return proxy->CurrentEngine(); });

  // Flow identities and the application-traffic adapter.
  auto registry = tunnel::NewFlowIdentityRegistry();
  auto traffic = std::make_shared<AppTrafficAdapter>([o] { return o->Engine(); }, registry);

  // User-space mode: the engine host.
  std::shared_ptr<EngineHost> host;
  if (userspace) {
    RunEngineFunc run = [net, o](const base::Context& c, tunnel::Engine& e) {
      auto cfg = o->CurrentConfig();
      return net->RunEngine(c, e, cfg ? cfg->local.vpn_address : "",
                            o->Frames().SelfOverlayIPv6CIDR());
    };
    host = NewEngineHost(*rt,
                         std::make_shared<OrchestratorEngineSource>(
                             *o, TunnelDNSResponder(dns),
                             app_connector ? app_connector->EngineTranslations() : nullptr),
                         store, state_dir, on_state, on_devices, std::move(run), daemon_ctx);
    wiring.stop_data_plane = [h = std::weak_ptr<EngineHost>(host), daemon_ctx] {
      if (auto host = h.lock()) host->Stop(daemon_ctx);
    };
    wiring.restore_data_plane = [h = std::weak_ptr<EngineHost>(host), daemon_ctx, state_dir] {
      auto host = h.lock();
      if (!host || !DesiredUpMarked(state_dir)) return;
      if (base::Error err = host->Up(daemon_ctx)) {
        log::Warn("engine.desired_up.restore_failed", {{"trigger", "resume"}, {"err", err}});
      }
    };
  }
  o->SetWiring(std::move(wiring));
  // The orchestrator observes every answered query; installed once its wiring, which the
  // observer reads without a lock, is in place.
  dns->SetQueryObserver([o](const dnsd::QueryEvent& event) { o->ObserveQuery(event); });
  // The machine-key poller, once the orchestrator's system-DNS wiring is in place: it decides
  // whether the poller runs, and its overrides are applied through it.
  auto machine_key_done = StartMachineKeyRuntime(*tasks, *o, socket_path, machine_key_cap);

  // The connections adapter.
  auto connections = std::make_shared<ConnectionsAdapter>(traffic, store);

  // Credential runtimes and the API handler.
  daemon::ServeMuxOptions options;
  options.app_traffic = traffic;
  options.engine_ctl = host;
  options.connections = connections;
  options.networking = net;
  {
    auto accounts = std::make_shared<AccountControllers>(*o);
    options.enroller = accounts;
    options.managed_logout = accounts;
    options.switcher = accounts;
    options.feedback = accounts;
    options.prober = accounts;
    options.net_checker = accounts;
    options.network_ntf = accounts;
    options.exit_selector = exit_networks;
    options.exit_status = exit_networks;
  }
  StartCredentialRuntimes(options, *tasks, store, socket_path);
  options.allow_insecure_controlplane = cpurl::InsecureAllowed();
  auto mux = daemon::NewServeMux(store, broadcaster, options);

  // The socket: a stale one is replaced; the file stays when the listener closes.
  auto server = daemon::Server::Listen(socket_path, rt->Io(), mux);
  if (!server.ok()) {
    return StartFailed("daemon.socket.listen_failed",
                       {{"path", socket_path}, {"err", server.error()}});
  }
  if (base::Error err = SecureDaemonSocket(socket_path)) {
    return StartFailed("daemon.socket.permission_failed", {{"path", socket_path}, {"err", err}});
  }

  // Running.
  store->SetDaemon(daemon::DaemonState::kRunning);

  // The stored account, the profiles, and the network if the user wanted it up.
  if (valid) o->Resume(*stored);
  PublishProfiles(*o);
  if (valid && host && DesiredUpMarked(state_dir)) {
    if (base::Error err = host->Up(daemon_ctx)) {
      log::Warn("engine.desired_up.restore_failed", {{"trigger", "boot"}, {"err", err}});
    } else {
      log::Info("engine.desired_up.restored",
                {{"trigger", "boot"}, {"device_id", stored->device_id}});
    }
  }

  // Enrolment from the environment.
  if (!valid) {
    const std::string login_server = EnvValue("CORVANE_LOGIN_SERVER");
    AutoEnrollDecision decision = ParseAutoEnrollEnv(
        auth_key, login_server, EnvValue("CORVANE_HOSTNAME"), cpurl::InsecureAllowed());
    LogAutoEnrollDecision(decision, login_server);
    if (decision.spec.enabled) {
      ContextOp enroll = [o, spec = decision.spec](const base::Context& c) {
        return o->Enroll(c, spec.auth_key, spec.controlplane_url, spec.hostname);
      };
      ContextOp up;
      if (host) up = [host](const base::Context& c) { return host->Up(c); };
      if (base::Error err =
              tasks->SpawnThread([enroll, up](base::Context c) { AutoEnroll(c, enroll, up); })) {
        log::Error("managed.auto_enroll.skipped", {{"reason", "task_failed"}, {"err", err}});
      }
    }
  }

  // Metrics.
  ServeDaemonMetrics(*tasks, in.metrics_addr, store, *o, in.version);

  // The one line that says the daemon serves.
  log::Info("daemon.started", {{"socket", socket_path},
                               {"tun", in.networking.config.tun},
                               {"http_proxy", in.networking.config.http_proxy},
                               {"socks5_proxy", in.networking.config.socks5_proxy}});

  // The API context: requests keep it until the end of shutdown.
  base::Context api_ctx;
  base::CancelFunc cancel_api;
  std::tie(api_ctx, cancel_api) = base::WithCancel(base::Context::Background());
  if (base::Error err = (*server)->Start(api_ctx)) {
    return StartFailed("daemon.api.serve_failed", {{"err", err}});
  }

  // Packet proxy, flow identities, flow sweep. A user-space daemon runs its own engine: no
  // tunnel host may hand it a TUN for a second one, so it does not serve ext_ctrl.sock.
  if (userspace) {
    log::Info("tunnel.packet_proxy.skipped", {{"reason", "userspace"}});
  } else if (base::Error err = tasks->SpawnThread([proxy](base::Context c) {
               if (base::Error err = proxy->Run(c); err && !c.Done()) {
                 log::Warn("tunnel.packet_proxy.run_failed", {{"err", err}});
               }
             })) {
    log::Warn("tunnel.packet_proxy.run_failed", {{"err", err}});
  }
  auto flows = std::make_shared<tunnel::FlowIdentityListener>(
      *rt, DaemonSharedPath(socket_path, "flow_id.sock"), registry);
  if (base::Error err = tasks->SpawnThread([flows](base::Context c) {
        if (base::Error err = flows->Run(c); err && !c.Done()) {
          log::Warn("tunnel.flow_identity.run_failed", {{"err", err}});
        }
      })) {
    log::Warn("tunnel.flow_identity.run_failed", {{"err", err}});
  }
  if (base::Error err = tasks->Spawn([traffic, registry](base::Context c) {
        return SweepFlowsEvery(std::move(c), traffic, registry);
      })) {
    log::Warn("tunnel.flow_sweep.start_failed", {{"err", err}});
  }

  // Serve until SIGINT or SIGTERM, then shut down in order.
  daemon_ctx.Wait();
  const auto t_start = std::chrono::steady_clock::now();
  store->SetDaemon(daemon::DaemonState::kStopping);
  log::Info("daemon.shutdown.started");

  ShutdownDisconnect(*o);
  const auto t_disconnect = std::chrono::steady_clock::now();

  base::Context shutdown_ctx;
  base::CancelFunc release_shutdown;
  std::tie(shutdown_ctx, release_shutdown) =
      base::WithTimeout(base::Context::Background(), kShutdownBound);
  if (host) host->Stop(shutdown_ctx);
  // What the engines reported up to their stop is written out (at most 2 s): part of the
  // engine's time.
  if (conn_log) conn_log->Close();
  const auto t_engine = std::chrono::steady_clock::now();

  // The poller ends with the daemon context; it must not apply DNS after the revert.
  machine_key_done->Wait();
  if (base::Error err = sys_dns->Revert()) {
    log::Warn("sysdns.revert_failed", {{"phase", "shutdown"}, {"err", err}});
  }
  const auto t_sysdns = std::chrono::steady_clock::now();

  // Stops accepting, ends the event streams, drains requests within what is left of the
  // bound the engine's stop began: the worst case after the disconnect report is one bound.
  if (!(*server)->Shutdown(shutdown_ctx)) {
    log::Error("daemon.shutdown.failed", {{"err", base::ErrDeadlineExceeded}});
  }
  cancel_api();
  privileged.Close();
  log::Info("daemon.shutdown.completed",
            {{"total", RoundMillis(std::chrono::steady_clock::now() - t_start)},
             {"disconnect", RoundMillis(t_disconnect - t_start)},
             {"engine", RoundMillis(t_engine - t_disconnect)},
             {"sysdns", RoundMillis(t_sysdns - t_engine)}});
  release_shutdown();

  // Everything under the daemon context has ended; release in reverse order, each before
  // the loop it runs on. The network watch calls into the orchestrator: it goes first.
  stop_network_watch();
  tasks->Stop();
  tasks->Wait();
  tasks.reset();
  server->reset();
  mux.reset();
  options = {};
  std::vector<std::weak_ptr<void>> gone{host, net};
  host.reset();
  connections.reset();
  // The server's query tasks call into the orchestrator (its query observer): they end first.
  dns->Close();
  orch.reset();
  traffic.reset();
  flows.reset();
  proxy.reset();
  dns.reset();
  net.reset();
  privileged = {};
  // An engine host or network runtime whose last holder was a handler on a loop is joined
  // here, off the loops, once that handler has let go (while the loops run).
  ReapOnceReleased(gone);
  // The loop stops first, so no signal handler runs while the watch goes.
  rt->Shutdown();
  ReapReleased();
  signals.reset();
  return 0;
}

}  // namespace corvane::runtime

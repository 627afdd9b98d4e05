// One run of the engine: building the packet chain, the WireGuard device, the interface and
// its routes, reporting states, and taking it all down again in reverse order.

#include <cerrno>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/sync.h"
#include "sockmark/sockmark.h"
#include "tunnel/engine.h"
#include "tunnel/rtnl.h"
#include "wireguard/conn/std_bind.h"
#include "wireguard/keys/keys.h"
#include "wireguard/tun/native_tun.h"
#include "wireguard/wire/device.h"
#include "wireguard/wire/sink_bind.h"

namespace corvane::tunnel {
namespace {

namespace log = base::log;
namespace wire = wireguard::wire;
namespace wgtun = wireguard::tun;

// The running WireGuard device behind the engine's narrow interfaces.
class WireDevice final : public DeviceConfigurer,
                         public RelayFallbackDevice,
                         public TransportRebinder {
 public:
  explicit WireDevice(std::shared_ptr<wire::Device> dev) : dev_(std::move(dev)) {}
  base::Error AddPeer(const PublicKey& key, std::string_view endpoint,
                      std::span<const std::string> ips) override {
    return dev_->AddPeer(key, endpoint, ips);
  }
  base::Error RemovePeer(const PublicKey& key) override { return dev_->RemovePeer(key); }
  base::Error ReplacePeer(const PublicKey& key, std::string_view endpoint,
                          std::span<const std::string> ips) override {
    return dev_->ReplacePeer(key, endpoint, ips);
  }
  base::Error UpdateEndpoint(const PublicKey& key, std::string_view endpoint) override {
    return dev_->UpdateEndpoint(key, endpoint);
  }
  base::Result<PeerStatsMap> PeerStats() override { return dev_->PeerStats(); }
  base::Error ProbeEndpoint(const PublicKey& key, std::string_view endpoint) override {
    return dev_->ProbeEndpoint(key, endpoint);
  }
  base::Result<std::uint16_t> ListenPort() override { return dev_->ListenPort(); }
  base::Error Rebind() override { return dev_->Rebind(); }

 private:
  std::shared_ptr<wire::Device> dev_;
};

// Steps registered during a start, run in reverse order when it returns.
class Unwind {
 public:
  Unwind() = default;
  Unwind(const Unwind&) = delete;
  Unwind& operator=(const Unwind&) = delete;
  ~Unwind() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
  }
  void Push(std::function<void()> step) { steps_.push_back(std::move(step)); }

 private:
  std::vector<std::function<void()>> steps_;
};

// "not fwmark <daemon's mark> lookup <engine's table>" for one family.
rtnl::Rule BypassRule(int family) {
  return {family, sockmark::kMark,       sockmark::kMarkMask,
          true,   sockmark::kRouteTable, sockmark::kRulePriority};
}

}  // namespace

std::shared_ptr<wireguard::conn::Bind> Engine::newBind() const {
  if (bindFactory) return bindFactory();
  return std::make_shared<wireguard::conn::StdNetBind>();
}

base::Error Engine::Start(const base::Context& ctx) {
  return run(ctx, nullptr);
}

base::Error Engine::StartWithTUN(const base::Context& ctx,
                                 std::shared_ptr<wgtun::Device> tunDevice) {
  if (!tunDevice) return base::Error::New("start with tun: no tunnel device");
  return run(ctx, std::move(tunDevice));
}

std::shared_ptr<StatsTUN> Engine::installStatsTUN(std::shared_ptr<wgtun::Device> dev) {
  auto stage = std::make_shared<StatsTUN>(std::move(dev), statsClock, randomFlowIDBase());
  if (auto hint = resourceHint.load()) {
    stage->SetLocalHint([hint](base::Addr remote) { return (*hint)(base::Addr(), remote).first; });
  }
  if (auto local = cfg.Local.LocalAddr()) stage->SetProbeAddr(local->Addr().Unmap());
  // The stage stays reachable after the run, and may outlive the engine.
  stage->SetAnnotator([weak = weak_from_this()](std::vector<ConnectionEvent> events) {
    if (auto self = weak.lock()) return self->annotateConnections(std::move(events));
    return events;
  });
  std::lock_guard lock(statsTUNMu);
  stage->SetObserver(connObserver);
  statsTUN = stage;
  return stage;
}

std::shared_ptr<FilterTUN> Engine::installFilterTUN(std::shared_ptr<wgtun::Device> dev) {
  auto stage = NewFilterTUN(std::move(dev), accessRecorder, resourceHint.load());
  std::lock_guard lock(filterMu);
  activeFilterTUN = stage;
  stage->SetFilter(installedFilter);
  if (installedFilter == curFilter) curFilterPublished = true;
  stage->SetResourceAuthenticationChallenges(
      resourceAuthenticationChallenges.value_or(std::vector<ResourceAuthenticationChallenge>{}),
      resourceAuthenticationHandler);
  return stage;
}

void Engine::clearFilterTUN() {
  std::lock_guard lock(filterMu);
  activeFilterTUN.reset();
}

void Engine::publishDevice(std::shared_ptr<DeviceConfigurer> dev) {
  std::lock_guard lock(devMu);
  activeDev = std::move(dev);
}

void Engine::publishPeerStatsReader(std::shared_ptr<PeerStatsReader> reader) {
  std::lock_guard lock(devMu);
  activePeerStats = std::move(reader);
}

void Engine::clearDevice() {
  std::lock_guard lock(devMu);
  activeDev.reset();
  activePeerStats.reset();
}

std::shared_ptr<DeviceConfigurer> Engine::currentDevice() const {
  std::lock_guard lock(devMu);
  return activeDev;
}

std::shared_ptr<PeerStatsReader> Engine::currentPeerStatsReader() const {
  std::lock_guard lock(devMu);
  return activePeerStats;
}

void Engine::publishSink(std::shared_ptr<wire::SinkBind> sink) {
  std::lock_guard lock(sinkMu);
  activeSink = std::move(sink);
}

void Engine::clearSink() {
  std::lock_guard lock(sinkMu);
  activeSink.reset();
}

std::shared_ptr<wire::SinkBind> Engine::currentSink() const {
  std::lock_guard lock(sinkMu);
  return activeSink;
}

void Engine::publishListenPort(ListenPortReader& dev) {
  std::uint16_t port = cfg.Local.ListenPort;
  if (auto got = dev.ListenPort()) {
    port = *got;
  } else {
    log::Warn(
        "tunnel.dataplane.listen_port.read_failed",
        {{"port", cfg.Local.ListenPort}, {"err", got.error()}, {"fallback", "requested_port"}});
  }
  std::uint16_t previous;
  {
    std::lock_guard lock(devMu);
    activeListenPort = port;
    previous = lastNotifiedPort;
    lastNotifiedPort = port;
  }
  if (port != previous) {
    if (auto hook = onListenPortChange.load()) (*hook)(port);
  }
}

void Engine::clearListenPort() {
  std::uint16_t previous;
  {
    std::lock_guard lock(devMu);
    activeListenPort = 0;
    previous = lastNotifiedPort;
    lastNotifiedPort = 0;
  }
  if (previous != 0) {
    if (auto hook = onListenPortChange.load()) (*hook)(0);
  }
}

base::Error Engine::addPeer(DeviceConfigurer& dev, const peer::PeerConfig& p) {
  auto key = wireguard::keys::ParsePublicKeyBase64(p.PublicKey);
  if (!key) return base::Errorf("parse public key: %w", key.error());
  return dev.AddPeer(*key, p.Endpoint, p.AllowedIPs);
}

base::Error Engine::RebindTransport() {
  auto rebinder = std::dynamic_pointer_cast<TransportRebinder>(currentDevice());
  if (!rebinder) return {};
  if (base::Error first = rebinder->Rebind()) {
    // A failed rebind left the port at 0: the second one takes a port the system picks.
    if (base::Error second = rebinder->Rebind()) return base::Error::Join({first, second});
    log::Warn("tunnel.transport.rebind_port_fallback", {{"err", first}});
  }
  const std::uint16_t before = ListenPort();
  publishListenPort(*rebinder);
  if (ListenPort() != before) relayHolders.DiscardAll();
  return {};
}

base::Error Engine::run(const base::Context& parent, std::shared_ptr<wgtun::Device> given) {
  const bool own = given == nullptr;
  if (started.exchange(true)) return base::Error::New("engine already ran: build a new one");

  // Declared before the unwind steps that use them, so they outlive those steps.
  taskGroup tasks(rt);
  std::shared_ptr<DNSTUN> dnsTun;
  std::shared_ptr<wgtun::Device> tunDevice = given;
  std::shared_ptr<wire::Device> wgDev;
  taskGroup closedWaiter(rt);
  base::Notify wake;
  std::atomic<bool> deviceClosed{false};
  InterfaceChanges ifChanges;
  std::vector<rtnl::Rule> rulesAdded;
  std::string ifname;

  Unwind unwind;
  auto [ctx, cancel] = base::WithCancel(parent);
  // Last on every way out: end the engine's tasks and wait for them.
  unwind.Push([&, cancel = cancel] {
    cancel();
    tasks.Wait();
    joinBackgroundTasks();
    if (dnsTun) dnsTun->WaitAnswers();
  });

  auto fail = [&](const base::Error& reported, base::Error returned) {
    notify("error", "", reported);
    return returned;
  };

  auto key = wireguard::keys::ParsePrivateKeyBase64(cfg.Local.PrivateKey);
  if (!key) {
    base::Error err = Categorize(kCategoryAuth, base::Errorf("parse private key: %w", key.error()));
    return fail(err, err);
  }

  base::Prefix vpn;
  if (own) {
    auto addr = cfg.Local.LocalAddr();
    if (!addr) {
      base::Error err = base::Errorf("parse vpn address: %w", addr.error());
      return fail(err, err);
    }
    vpn = *addr;
  }

  notify("connecting", "p2p", {});

  EndpointResult discovered;
  if (own) {
    auto created = wgtun::CreateTUN(kTunName, kTunnelMTU);
    if (!created) {
      base::Error err = base::Errorf("create tun: %w", created.error());
      return fail(err, err);
    }
    tunDevice = std::shared_ptr<wgtun::Device>(std::move(*created));
    unwind.Push([&] { tunDevice->Close(); });

    auto name = tunDevice->Name();
    if (!name) return fail(name.error(), base::Errorf("get tun name: %w", name.error()));
    ifname = *name;
    log::Info("tunnel.interface.created", {{"interface", ifname}});

    if (base::Error err = configureInterface(ifname, vpn, ifChanges)) {
      return fail(err, base::Errorf("configure interface: %w", err));
    }
    unwind.Push([&] { teardownInterface(ifname, ifChanges); });

    std::vector<base::Prefix> overlays{vpn.Masked()};
    std::optional<base::Prefix> v6Overlay;
    if (auto v6 = resolveLocalV6()) {
      if (base::Error err = configureInterfaceV6(ifname, *v6, ifChanges)) {
        log::Warn("tunnel.interface.ipv6.skipped", {{"reason", "configure_failed"}, {"err", err}});
      } else {
        v6Overlay = v6->Masked();
        overlays.push_back(*v6Overlay);
      }
    }

    // Unmarked traffic consults the engine's table first; the daemon's own marked sockets
    // never do, so a tunnel route cannot capture them. Both families: peers may route IPv6
    // prefixes without an IPv6 overlay.
    for (int family : {AF_INET, AF_INET6}) {
      const rtnl::Rule rule = BypassRule(family);
      if (base::Error err = rtnl::AddRule(rule)) {
        // The same rule already there was left by a run that was killed: it is ours (our
        // mark, table and priority), so this run removes it at the end.
        if (err.IsErrno(EEXIST)) rulesAdded.push_back(rule);
        if (!err.IsErrno(EEXIST) && !err.IsErrno(EAFNOSUPPORT))
          log::Warn("tunnel.route.rule_failed",
                    {{"family", family == AF_INET ? "inet" : "inet6"}, {"err", err}});
      } else {
        rulesAdded.push_back(rule);
      }
    }
    unwind.Push([&] {
      for (const rtnl::Rule& rule : rulesAdded) {
        if (base::Error err = rtnl::DelRule(rule); err && !err.IsErrno(ENOENT))
          log::Warn("tunnel.route.rule_remove_failed", {{"err", err}});
      }
    });

    setRouteTarget(ifname, overlays);
    unwind.Push([&] { cleanupRoutes(); });

    {
      std::lock_guard apply(forwardApplyMu);
      bool wanted;
      {
        std::lock_guard lock(forwardMu);
        forwardIf = ifname;
        forwardOverlayV6 = v6Overlay;
        wanted = forwardEnabled;
      }
      unwind.Push([&] {
        std::lock_guard apply(forwardApplyMu);
        {
          std::lock_guard lock(forwardMu);
          forwardApplied = false;
          forwardIf.clear();
          forwardOverlayV6.reset();
        }
        applyKernelForwardingLocked(ifname, false);
      });
      applyNetfilterLocked(ifname, cfg.Local.ListenPort, wanted);
    }

    discovered = discoverPublicEndpoint(ctx, cfg.Local.ListenPort);
  }

  DNSResponder responder;
  if (auto r = dnsResponder.load()) responder = *r;
  dnsTun = std::make_shared<DNSTUN>(rt, tunDevice, ctx, std::move(responder), kDNSInFlightLimit);
  auto stats = installStatsTUN(dnsTun);
  auto filter = installFilterTUN(stats);
  unwind.Push([&] { clearFilterTUN(); });

  auto sink = wire::NewSinkBind(newBind());
  auto created = wire::Device::NewDevice(filter, cfg.Local.ListenPort, sink, *key);
  if (!created) {
    base::Error err =
        categorizeDeviceStartError(base::Errorf("create wireguard device: %w", created.error()));
    return fail(err, err);
  }
  wgDev = std::shared_ptr<wire::Device>(std::move(*created));
  unwind.Push([&] { closedWaiter.Wait(); });
  unwind.Push([&] { wgDev->Close(); });
  if (base::Error err = wgDev->WireGuard().BindSetMark(sockmark::kMark)) {
    // Without CAP_NET_ADMIN there is no mark, and no routes of ours to escape either.
    if (err.IsErrno(EPERM))
      log::Debug("tunnel.sockmark.unavailable", {{"err", err}});
    else
      log::Warn("tunnel.sockmark.failed", {{"err", err}});
  }
  auto adapter = std::make_shared<WireDevice>(wgDev);

  publishListenPort(*adapter);
  unwind.Push([&] { clearListenPort(); });

  if (own && boundListenPort() != cfg.Local.ListenPort) {
    std::lock_guard apply(forwardApplyMu);
    bool wanted;
    {
      std::lock_guard lock(forwardMu);
      wanted = forwardEnabled;
    }
    applyNetfilterLocked(ifname, boundListenPort(), wanted);
  }

  if (own) {
    logSTUNResult(discovered);
    startEndpointWatcher(ctx, discovered, tasks);
  }

  const PeerList configured = snapshotPeers();
  for (const peer::PeerConfig& p : *configured) {
    if (base::Error err = addPeer(*adapter, p))
      log::Warn("tunnel.peer.add_failed", {{"name", p.Name}, {"err", err}, {"action", "skip"}});
  }

  if (own) {
    reconcileRoutes();
    (void)tasks.Go([this, c = ctx] { runRouteReconcile(c); });
  }

  publishDevice(adapter);
  publishPeerStatsReader(adapter);
  unwind.Push([&] { clearDevice(); });
  publishSink(sink);
  unwind.Push([&] { clearSink(); });

  if (own) {
    log::Info("tunnel.dataplane.started", {{"interface", ifname},
                                           {"vpn", vpn.String()},
                                           {"listen_port", boundListenPort()},
                                           {"peers", configured->size()}});
  } else {
    log::Info("tunnel.dataplane.started", {{"tun_owner", "network_extension"},
                                           {"vpn", cfg.Local.VPNAddress},
                                           {"listen_port", boundListenPort()},
                                           {"peers", configured->size()}});
  }
  notify("connected", "p2p", {});
  if (!own) startEndpointWatcher(ctx, std::nullopt, tasks);

  std::function<void()> stopStatus = startPeerStatusWatch(ctx, adapter);
  unwind.Push([stopStatus] { stopStatus(); });
  startBackgroundTasks(ctx, adapter, tasks);

  {
    base::Registration onDone = ctx.OnDone([&wake] { wake.Signal(); });
    base::Error waiting = closedWaiter.Go([&] {
      wgDev->WireGuard().Wait();
      deviceClosed = true;
      wake.Signal();
    });
    // Without the waiter a closed device would go unnoticed: the run ends instead.
    if (waiting) return fail(waiting, base::Errorf("start engine: %w", waiting));
    while (!ctx.Done() && !deviceClosed) wake.Wait();
  }
  const bool contextEnded = ctx.Done();

  stopStatus();
  if (own) {
    log::Info("tunnel.dataplane.stopped");
  } else {
    log::Info("tunnel.dataplane.stopped", {{"tun_owner", "network_extension"}});
  }
  runStopHook();
  notify("disconnected", "", {});
  if (contextEnded) return {};
  return base::Error::New("wireguard device closed unexpectedly");
}

}  // namespace corvane::tunnel

// One run of the engine: building the packet chain, the WireGuard device, the interface and
// its routes, reporting states, and taking it all down again in reverse order.

#include <sys/socket.h>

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

std::shared_ptr<wireguard::conn::Bind> Engine::NewBind() const {
  if (bind_factory_) return bind_factory_();
  wireguard::conn::StdNetBind::Options options;
  // A daemon that may not mark its sockets binds them to the physical interface instead;
  // RebindTransport opens them again when that interface changes.
  if (sockmark::CurrentMode() == sockmark::Mode::kBindInterface) {
    options.control = [](int fd, int family) {
      return sockmark::Control(family == AF_INET ? "udp4" : "udp6", "", fd);
    };
  }
  return std::make_shared<wireguard::conn::StdNetBind>(std::move(options));
}

base::Error Engine::Start(const base::Context& ctx) {
  return Run(ctx, nullptr, "");
}

base::Error Engine::StartWithTUN(const base::Context& ctx,
                                 std::shared_ptr<wgtun::Device> tun_device,
                                 std::string_view tun_owner) {
  if (!tun_device) return base::Error::New("start with tun: no tunnel device");
  return Run(ctx, std::move(tun_device), tun_owner);
}

base::Error Engine::AddPeer(DeviceConfigurer& dev, const peer::PeerConfig& p) {
  auto key = wireguard::keys::ParsePublicKeyBase64(p.public_key);
  if (!key) return base::Errorf("parse public key: %w", key.error());
  return dev.AddPeer(*key, p.endpoint, p.allowed_ips);
}

base::Error Engine::RebindTransport() {
  const std::shared_ptr<DeviceConfigurer> dev = run_.Device();
  auto rebinder = std::dynamic_pointer_cast<TransportRebinder>(dev);
  if (!rebinder) return {};
  if (base::Error first = rebinder->Rebind()) {
    // A failed rebind left the port at 0: the second one takes a port the system picks.
    if (base::Error second = rebinder->Rebind()) return base::Error::Join({first, second});
    log::Warn("tunnel.transport.rebind_port_fallback", {{"err", first}});
  }
  if (run_.RepublishListenPort(dev, *rebinder)) relay_paths_.Holders().DiscardAll();
  return {};
}

base::Error Engine::Run(const base::Context& parent, std::shared_ptr<wgtun::Device> given,
                        std::string_view tun_owner) {
  const bool own = given == nullptr;
  if (!run_.Claim()) return base::Error::New("engine already ran: build a new one");

  // Declared before the unwind steps that use them, so they outlive those steps.
  TaskGroup tasks(rt_);
  std::shared_ptr<DNSTUN> dns_tun;
  std::shared_ptr<wgtun::Device> tun_device = given;
  std::shared_ptr<wire::Device> wg_dev;
  TaskGroup closed_waiter(rt_);
  base::Notify wake;
  std::atomic<bool> device_closed{false};
  InterfaceChanges if_changes;
  std::vector<rtnl::Rule> rules_added;
  std::string ifname;

  Unwind unwind;
  auto [ctx, cancel] = base::WithCancel(parent);
  // Last on every way out: end the engine's tasks and wait for them.
  unwind.Push([&, cancel = cancel] {
    cancel();
    tasks.Wait();
    JoinBackgroundTasks();
    if (dns_tun) dns_tun->WaitAnswers();
  });

  auto fail = [&](const base::Error& reported, base::Error returned) {
    Notify("error", "", reported);
    return returned;
  };

  auto key = wireguard::keys::ParsePrivateKeyBase64(cfg_.local.private_key);
  if (!key) {
    base::Error err = Categorize(kCategoryAuth, base::Errorf("parse private key: %w", key.error()));
    return fail(err, err);
  }

  base::Prefix vpn;
  if (own) {
    auto addr = cfg_.local.LocalAddr();
    if (!addr) {
      base::Error err = base::Errorf("parse vpn address: %w", addr.error());
      return fail(err, err);
    }
    vpn = *addr;
  }

  Notify("connecting", "p2p", {});

  EndpointDiscovery::Result discovered;
  if (own) {
    auto created = wgtun::CreateTUN(kTunName, kTunnelMTU);
    if (!created) {
      base::Error err = base::Errorf("create tun: %w", created.error());
      return fail(err, err);
    }
    tun_device = std::shared_ptr<wgtun::Device>(std::move(*created));
    // Closing on the way out: its error changes nothing.
    unwind.Push([&] { (void)tun_device->Close(); });

    auto name = tun_device->Name();
    if (!name) return fail(name.error(), base::Errorf("get tun name: %w", name.error()));
    ifname = *name;
    log::Info("tunnel.interface.created", {{"interface", ifname}});

    if (base::Error err = ConfigureInterface(ifname, vpn, if_changes)) {
      return fail(err, base::Errorf("configure interface: %w", err));
    }
    unwind.Push([&] { TeardownInterface(ifname, if_changes); });

    std::vector<base::Prefix> overlays{vpn.Masked()};
    std::optional<base::Prefix> v6_overlay;
    if (auto v6 = ResolveLocalV6()) {
      if (base::Error err = ConfigureInterfaceV6(ifname, *v6, if_changes)) {
        log::Warn("tunnel.interface.ipv6.skipped", {{"reason", "configure_failed"}, {"err", err}});
      } else {
        v6_overlay = v6->Masked();
        overlays.push_back(*v6_overlay);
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
        if (err.IsErrno(EEXIST)) rules_added.push_back(rule);
        if (!err.IsErrno(EEXIST) && !err.IsErrno(EAFNOSUPPORT))
          log::Warn("tunnel.route.rule_failed",
                    {{"family", family == AF_INET ? "inet" : "inet6"}, {"err", err}});
      } else {
        rules_added.push_back(rule);
      }
    }
    unwind.Push([&] {
      for (const rtnl::Rule& rule : rules_added) {
        if (base::Error err = rtnl::DelRule(rule); err && !err.IsErrno(ENOENT))
          log::Warn("tunnel.route.rule_remove_failed", {{"err", err}});
      }
    });

    routes_.SetTarget(ifname, overlays);
    unwind.Push([&] { routes_.Cleanup(); });

    unwind.Push([&] { forwarding_.InterfaceDown(); });
    forwarding_.InterfaceUp(ifname);

    discovered = discovery_.DiscoverPublic(ctx, cfg_.local.listen_port);
  }

  DNSResponder responder;
  if (auto r = dns_responder_.load()) responder = *r;
  dns_tun = std::make_shared<DNSTUN>(rt_, tun_device, ctx, std::move(responder), kDNSInFlightLimit);
  auto stats = chain_.InstallStatsTUN(dns_tun, weak_from_this());
  auto filter = chain_.InstallFilterTUN(stats);
  unwind.Push([&] { chain_.ClearFilterTUN(); });

  auto sink = wire::NewSinkBind(NewBind());
  auto created = wire::Device::NewDevice(filter, cfg_.local.listen_port, sink, *key);
  if (!created) {
    base::Error err =
        CategorizeDeviceStartError(base::Errorf("create wireguard device: %w", created.error()));
    return fail(err, err);
  }
  wg_dev = std::shared_ptr<wire::Device>(std::move(*created));
  unwind.Push([&] { closed_waiter.Wait(); });
  unwind.Push([&] { wg_dev->Close(); });
  if (sockmark::CurrentMode() == sockmark::Mode::kMark) {
    if (base::Error err = wg_dev->WireGuard().BindSetMark(sockmark::kMark))
      log::Warn("tunnel.sockmark.failed", {{"err", err}});
  }
  auto adapter = std::make_shared<WireDevice>(wg_dev);

  run_.PublishListenPort(*adapter);
  unwind.Push([&] { run_.ClearListenPort(); });

  if (own && run_.BoundListenPort() != cfg_.local.listen_port) forwarding_.Reapply();

  if (own) {
    EndpointDiscovery::LogResult(discovered);
    (void)tasks.Go([this, c = ctx, discovered] { discovery_.Watch(c, discovered); });
  }

  const PeerList configured = SnapshotPeers();
  for (const peer::PeerConfig& p : *configured) {
    if (base::Error err = AddPeer(*adapter, p))
      log::Warn("tunnel.peer.add_failed", {{"name", p.name}, {"err", err}, {"action", "skip"}});
  }

  if (own) {
    routes_.Reconcile();
    (void)tasks.Go([this, c = ctx] { RunRouteReconcile(c); });
  }

  run_.PublishDevice(adapter);
  run_.PublishPeerStatsReader(adapter);
  unwind.Push([&] { run_.ClearDevice(); });
  run_.PublishSink(sink);
  unwind.Push([&] { run_.ClearSink(); });

  if (own) {
    log::Info("tunnel.dataplane.started", {{"interface", ifname},
                                           {"vpn", vpn.String()},
                                           {"listen_port", run_.BoundListenPort()},
                                           {"peers", configured->size()}});
  } else {
    log::Info("tunnel.dataplane.started", {{"tun_owner", std::string(tun_owner)},
                                           {"vpn", cfg_.local.vpn_address},
                                           {"listen_port", run_.BoundListenPort()},
                                           {"peers", configured->size()}});
  }
  Notify("connected", "p2p", {});
  if (!own) (void)tasks.Go([this, c = ctx] { discovery_.Watch(c, std::nullopt); });

  std::function<void()> stop_status = peer_status_.Start(ctx, adapter);
  unwind.Push([stop_status] { stop_status(); });
  StartBackgroundTasks(ctx, adapter, tasks);

  {
    base::Registration on_done = ctx.OnDone([&wake] { wake.Signal(); });
    base::Error waiting = closed_waiter.Go([&] {
      wg_dev->WireGuard().Wait();
      device_closed = true;
      wake.Signal();
    });
    // Without the waiter a closed device would go unnoticed: the run ends instead.
    if (waiting) return fail(waiting, base::Errorf("start engine: %w", waiting));
    while (!ctx.Done() && !device_closed) wake.Wait();
  }
  const bool context_ended = ctx.Done();

  stop_status();
  if (own) {
    log::Info("tunnel.dataplane.stopped");
  } else {
    log::Info("tunnel.dataplane.stopped", {{"tun_owner", std::string(tun_owner)}});
  }
  RunStopHook();
  Notify("disconnected", "", {});
  if (context_ended) return {};
  return base::Error::New("wireguard device closed unexpectedly");
}

}  // namespace corvane::tunnel

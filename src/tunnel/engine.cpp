// The engine record: construction, hooks, setters and getters, error categories, and the
// derived peer lists.

#include "tunnel/engine.h"

#include <algorithm>
#include <cerrno>

#include "base/log.h"
#include "tunnel/relay_internal.h"
#include "wireguard/keys/keys.h"

namespace corvane::tunnel {

namespace log = base::log;
namespace keys = wireguard::keys;

base::Error Categorize(const ErrorCategory& category, base::Error err) {
  if (!err) return {};
  std::string text = err.Message();
  return base::Error::WithValue(CategorizedError{category, err}, std::move(text), err);
}

ErrorCategory CategoryOf(const base::Error& err) {
  if (const auto* ce = err.As<CategorizedError>()) return ce->category;
  return {};
}

base::Error CategorizeDeviceStartError(base::Error err) {
  if (err && err.IsErrno(EADDRINUSE)) return Categorize(kCategoryPortConflict, std::move(err));
  return err;
}

namespace {

peer::Config WithoutPeers(const peer::Config& c) {
  peer::Config out;
  out.local = c.local;
  return out;
}

}  // namespace

Engine::Engine(base::Runtime& r, const peer::Config& c, StateCallback state,
               DevicesCallback devices, EngineOptions o)
    : rt_(r),
      cfg_(WithoutPeers(c)),
      on_state_(std::move(state)),
      on_devices_(std::move(devices)),
      peer_set_(c.peers, PeerSetSeams()),
      status_clock_(o.status_clock ? std::move(o.status_clock) : SystemNow),
      infra_(c.local.relay_server, c.local.stun_server),
      relay_paths_(r, peer_set_, infra_, RelayPathsSeams(), RelayPathsOptions(o)),
      endpoint_watch_interval_(o.endpoint_watch_interval),
      stats_clock_(o.stats_clock ? std::move(o.stats_clock) : SystemNow),
      access_recorder_(NewAccessRecorder()),
      routes_(o.route_ops ? std::move(o.route_ops) : std::make_shared<NetlinkRouteOps>(),
              [this] { return SnapshotPeers(); }),
      bind_factory_(std::move(o.bind_factory)),
      grant_queue_(o.grant_queue ? o.grant_queue : &base::TimerQueue::Default()),
      grant_prune_timer_(
          std::make_unique<base::Timer>(*grant_queue_, [this] { PruneResolvedGrants(); })) {
  local_status_ = BuildLocalStatus(cfg_);
  if (o.idle_device) PublishDevice(std::move(o.idle_device));
}

Engine::~Engine() = default;

std::shared_ptr<Engine> Engine::New(base::Runtime& rt, const peer::Config& cfg,
                                    StateCallback on_state, DevicesCallback on_devices,
                                    EngineOptions options) {
  return std::shared_ptr<Engine>(
      new Engine(rt, cfg, std::move(on_state), std::move(on_devices), std::move(options)));
}

PeerSet::Seams Engine::PeerSetSeams() {
  PeerSet::Seams seams;
  seams.device = [this] { return CurrentDevice(); };
  seams.is_relayed = [this](const std::string& hex) { return IsRelayed(hex); };
  seams.release_removed = [this](const std::vector<std::string>& removed) {
    return ReleaseRemovedBindings(removed);
  };
  seams.reassert_relayed = [this](DeviceConfigurer& dev, const std::vector<PublicKey>& replaced) {
    ReassertRelayEndpoints(dev, replaced);
  };
  seams.changed = [this] { routes_.Reconcile(); };
  return seams;
}

Engine::PeerList Engine::SnapshotPeers() const {
  return peer_set_.Peers();
}

std::shared_ptr<const std::vector<PeerStatusTemplate>> Engine::SnapshotTemplates() const {
  return peer_set_.Templates();
}

int Engine::ActivePeerCount() const {
  return peer_set_.Count();
}

std::vector<base::Prefix> Engine::TunnelPrefixes() const {
  return peer_set_.Prefixes();
}

base::Error Engine::ReconfigurePeers(const std::vector<peer::PeerConfig>& peers) {
  return peer_set_.Reconfigure(peers);
}

void Engine::SetDNSResponder(DNSResponder responder) {
  dns_responder_.store(responder ? std::make_shared<const DNSResponder>(std::move(responder))
                                 : nullptr);
}

void Engine::SetStopHook(std::function<void()> hook) {
  stop_hook_.store(hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr);
}

void Engine::SetListenPortChangeCallback(std::function<void(std::uint16_t)> hook) {
  on_listen_port_change_.store(
      hook ? std::make_shared<const std::function<void(std::uint16_t)>>(std::move(hook)) : nullptr);
}

void Engine::SetEndpointChangeCallback(std::function<void(base::AddrPort)> hook) {
  on_endpoint_change_.store(
      hook ? std::make_shared<const std::function<void(base::AddrPort)>>(std::move(hook))
           : nullptr);
}

void Engine::SetPeerTransportEndpointsChangeCallback(
    std::function<void(const std::vector<base::Addr>&)> hook) {
  on_peer_transport_endpoints_change_.store(
      hook ? std::make_shared<const std::function<void(const std::vector<base::Addr>&)>>(
                 std::move(hook))
           : nullptr);
}

void Engine::SetResourceHint(ResourceHint hint) {
  auto shared = hint ? std::make_shared<const ResourceHint>(std::move(hint)) : nullptr;
  resource_hint_.store(shared);
  if (!shared) {
    access_recorder_->SetDomainHint(nullptr);
    return;
  }
  access_recorder_->SetDomainHint(
      [shared](base::Addr src, base::Addr dst) { return (*shared)(src, dst).first; });
}

void Engine::SetLocalIPv6(std::string_view text) {
  auto p = base::ParsePrefix(text);
  if (!p) return;
  std::lock_guard lock(local_v6_mu_);
  pending_local_v6_ = *p;
}

std::optional<base::Prefix> Engine::ResolveLocalV6() const {
  {
    std::lock_guard lock(local_v6_mu_);
    if (pending_local_v6_) return pending_local_v6_;
  }
  if (auto p = cfg_.local.LocalAddr6()) return *p;
  return std::nullopt;
}

void Engine::SetAddressTranslationSource(TranslationSource source) {
  std::lock_guard lock(forward_mu_);
  translation_source_ = std::move(source);
}

bool Engine::ForwardingEnabled() const {
  std::lock_guard lock(forward_mu_);
  return forward_enabled_;
}

bool Engine::TransportBypassActive() const {
  return false;
}

base::Error Engine::SetExitRoute(std::optional<std::vector<base::Prefix>> bypass) {
  return routes_.SetExitRoute(std::move(bypass));
}

bool Engine::ExitRouteActive() const {
  return routes_.ExitRouteActive();
}

void Engine::RunRouteReconcile(const base::Context& ctx) {
  while (!ctx.WaitFor(kRouteReconcileInterval)) routes_.Reconcile();
}

std::uint16_t Engine::ListenPort() const {
  std::lock_guard lock(dev_mu_);
  return active_listen_port_;
}

std::uint16_t Engine::BoundListenPort() const {
  const std::uint16_t port = ListenPort();
  return port != 0 ? port : cfg_.local.listen_port;
}

std::shared_ptr<StatsTUN> Engine::CurrentStatsTUN() const {
  std::lock_guard lock(stats_tun_mu_);
  return stats_tun_;
}

void Engine::Notify(std::string_view state, std::string_view mode, const base::Error& err) const {
  if (on_state_) on_state_(state, mode, err);
}

void Engine::RunStopHook() const {
  if (auto hook = stop_hook_.load()) (*hook)();
}

void Engine::SetForwardingEnabled(bool enabled) {
  std::lock_guard apply(forward_apply_mu_);
  std::string ifname;
  {
    std::lock_guard lock(forward_mu_);
    forward_enabled_ = enabled;
    if (enabled == forward_applied_ || forward_if_.empty()) return;
    forward_applied_ = enabled;
    ifname = forward_if_;
  }
  translations_applied_.clear();
  SyncTranslationsLocked();
  ApplyKernelForwardingLocked(ifname, enabled);
  log::Info("tunnel.forwarding.applied", {{"interface", ifname}, {"enabled", enabled}});
}

void Engine::SetKernelForwardingRecord(std::string record) {
  std::lock_guard apply(forward_apply_mu_);
  kernel_forwarding_.SetRecord(record);
  std::optional<std::string> recovered;
  if (base::Error err = kernel_forwarding_.Recover(&recovered)) {
    log::Warn("tunnel.forwarding.recover_failed", {{"record", record}, {"err", err}});
  } else if (recovered) {
    log::Info("tunnel.forwarding.recovered", {{"value", *recovered}});
  }
}

void Engine::ApplyKernelForwardingLocked(const std::string& ifname, bool wanted) {
  base::Error err = wanted ? kernel_forwarding_.Enable() : kernel_forwarding_.Restore();
  if (err) {
    log::Warn("tunnel.forwarding.sysctl_failed",
              {{"interface", ifname}, {"enabled", wanted}, {"err", err}});
  }
}

void Engine::SyncAddressTranslations() {
  std::lock_guard apply(forward_apply_mu_);
  SyncTranslationsLocked();
}

void Engine::SyncTranslationsLocked() {
  TranslationSource source;
  {
    std::lock_guard lock(forward_mu_);
    if (!forward_applied_ || forward_if_.empty() || !translation_source_) return;
    source = translation_source_;
  }
  translations_applied_ = source();
}

void Engine::ApplyNetfilterLocked(const std::string& ifname, std::uint16_t /*port*/, bool wanted) {
  {
    std::lock_guard lock(forward_mu_);
    forward_applied_ = wanted;
  }
  translations_applied_.clear();
  SyncTranslationsLocked();
  ApplyKernelForwardingLocked(ifname, wanted);
  if (wanted) log::Info("tunnel.forwarding.applied", {{"interface", ifname}, {"enabled", true}});
}

void EngineHolder::Set(std::shared_ptr<Engine> e) {
  std::lock_guard lock(mu_);
  engine_ = std::move(e);
}

void EngineHolder::clear() {
  std::lock_guard lock(mu_);
  engine_.reset();
}

std::shared_ptr<Engine> EngineHolder::get() const {
  std::lock_guard lock(mu_);
  return engine_;
}

}  // namespace corvane::tunnel

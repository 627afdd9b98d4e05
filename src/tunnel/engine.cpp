// The engine record: construction, hooks, setters and getters, error categories, and the
// derived peer lists.

#include "tunnel/engine.h"

#include <algorithm>
#include <cerrno>

#include "base/log.h"
#include "nat/stun.h"
#include "tunnel/relay_internal.h"
#include "wireguard/keys/keys.h"

namespace corvane::tunnel {

namespace log = base::log;
namespace keys = wireguard::keys;

// CategoryOf finds the CategorizedError value again through As. The text is read from err before
// wrapping, so a category never changes the message.
base::Error Categorize(const ErrorCategory& category, base::Error err) {
  if (!err) return {};
  std::string text = err.Message();
  return base::Error::WithValue(CategorizedError{category, err}, std::move(text), err);
}

ErrorCategory CategoryOf(const base::Error& err) {
  if (const auto* ce = err.As<CategorizedError>()) return ce->category;
  return {};
}

// Errors with another cause get no category here, so CategoryOf returns an empty one for them
// unless they already carried one.
base::Error CategorizeDeviceStartError(base::Error err) {
  if (err && err.IsErrno(EADDRINUSE)) return Categorize(kCategoryPortConflict, std::move(err));
  return err;
}

namespace {

// The peers live in peer_set_, where reconfiguration changes them; a second list in cfg_ would go
// stale. Only local is carried over, so any other field of cfg_ reads as its default.
peer::Config WithoutPeers(const peer::Config& c) {
  peer::Config out;
  out.local = c.local;
  return out;
}

// Moves the clock out of o, which is why o is not const: stats_clock must not be used again
// afterwards. The probe address stays unset when the configuration yields no local address.
PacketChain::Options ChainOptions(const peer::Config& c, EngineOptions& o) {
  PacketChain::Options out;
  out.stats_clock = std::move(o.stats_clock);
  out.grant_queue = o.grant_queue;
  if (auto local = c.local.LocalAddr()) out.probe_addr = local->Addr().Unmap();
  return out;
}

}  // namespace

// Members are built in the order the header declares them. The seams capture this, and some reach
// members built later (the peer set's reach routes_), so a member's constructor must not call
// them. Fields are moved out of o along the way, so a field taken by one member is no longer there
// for the next. The built-in STUN servers apply only when the option is unset; an empty list stays
// empty.
Engine::Engine(base::Runtime& r, const peer::Config& c, StateCallback state,
               DevicesCallback devices, EngineOptions o)
    : rt_(r),
      cfg_(WithoutPeers(c)),
      on_state_(std::move(state)),
      run_(c.local.listen_port),
      peer_set_(c.peers, PeerSetSeams()),
      peer_status_(
          r, BuildLocalStatus(c), std::move(o.status_clock),
          std::make_shared<LatencyProber>(std::make_shared<IcmpPinger>(), o.latency_interval),
          PeerStatusSeams(std::move(devices))),
      infra_(c.local.relay_server, c.local.stun_server,
             o.fallback_stun_servers ? std::move(*o.fallback_stun_servers)
                                     : nat::BuiltInSTUNServers()),
      relay_paths_(r, peer_set_, infra_, RelayPathsSeams(), RelayPathsOptions(o)),
      discovery_(DiscoverySeams(), o.endpoint_watch_interval),
      routes_(o.route_ops ? std::move(o.route_ops) : std::make_shared<NetlinkRouteOps>(),
              [this] { return SnapshotPeers(); }),
      bind_factory_(std::move(o.bind_factory)),
      chain_(ChainOptions(c, o), PacketChainSeams()) {
  // The peer set's device seam asks run_, so publishing here lets ReconfigurePeers work on an
  // engine that is never started.
  if (o.idle_device) run_.PublishDevice(std::move(o.idle_device));
  if (o.idle_peer_stats) run_.PublishPeerStatsReader(std::move(o.idle_peer_stats));
}

Engine::~Engine() = default;

// The constructor is private, so std::make_shared cannot reach it and the engine is allocated here
// directly.
std::shared_ptr<Engine> Engine::New(base::Runtime& rt, const peer::Config& cfg,
                                    StateCallback on_state, DevicesCallback on_devices,
                                    EngineOptions options) {
  return std::shared_ptr<Engine>(
      new Engine(rt, cfg, std::move(on_state), std::move(on_devices), std::move(options)));
}

PeerSet::Seams Engine::PeerSetSeams() {
  PeerSet::Seams seams;
  // Looked up at each call, not kept, so peers are configured on the device that is current at
  // that moment.
  seams.device = [this] { return run_.Device(); };
  seams.is_relayed = [this](const std::string& hex) { return IsRelayed(hex); };
  seams.release_removed = [this](const std::vector<std::string>& removed) {
    return ReleaseRemovedBindings(removed);
  };
  seams.reassert_relayed = [this](DeviceConfigurer& dev, const std::vector<PublicKey>& replaced) {
    ReassertRelayEndpoints(dev, replaced);
  };
  // A changed peer list can change which prefixes need routes, so they are reconciled at once
  // instead of at the next turn of RunRouteReconcile.
  seams.changed = [this] { routes_.Reconcile(); };
  return seams;
}

// Both seams read the engine's state when called, so they follow a new network map or a new run.
EndpointDiscovery::Seams Engine::DiscoverySeams() {
  EndpointDiscovery::Seams seams;
  seams.stun_servers = [this] { return infra_.STUNServers(); };
  seams.sink = [this] { return run_.Sink(); };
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

// An empty function is stored as null because RunStopHook tests only the pointer; a wrapped empty
// function would pass that test and throw std::bad_function_call when called.
void Engine::SetStopHook(std::function<void()> hook) {
  stop_hook_.store(hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr);
}

void Engine::SetListenPortChangeCallback(std::function<void(std::uint16_t)> hook) {
  run_.SetListenPortChangeCallback(std::move(hook));
}

void Engine::SetEndpointChangeCallback(std::function<void(base::AddrPort)> hook) {
  discovery_.SetChangeCallback(std::move(hook));
}

void Engine::SetPeerTransportEndpointsChangeCallback(
    std::function<void(const std::vector<base::Addr>&)> hook) {
  on_peer_transport_endpoints_change_.store(
      hook ? std::make_shared<const std::function<void(const std::vector<base::Addr>&)>>(
                 std::move(hook))
           : nullptr);
}

void Engine::SetResourceHint(ResourceHint hint) {
  chain_.SetResourceHint(std::move(hint));
}

void Engine::SetLocalIPv6(std::string_view text) {
  run_.SetLocalIPv6(text);
}

std::optional<base::Prefix> Engine::ResolveLocalV6() const {
  if (auto p = run_.LocalIPv6()) return p;
  // A configured address that cannot be used gives no prefix rather than an error.
  if (auto p = cfg_.local.LocalAddr6()) return *p;
  return std::nullopt;
}

void Engine::SetAddressTranslationSource(TranslationSource source) {
  forwarding_.SetTranslationSource(std::move(source));
}

bool Engine::ForwardingEnabled() const {
  return forwarding_.Enabled();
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

// Waits before it works, so the first pass comes one interval (60 s) after the task starts, and
// none is made once the wait reports the end of ctx.
void Engine::RunRouteReconcile(const base::Context& ctx) {
  while (!ctx.WaitFor(kRouteReconcileInterval)) routes_.Reconcile();
}

std::uint16_t Engine::ListenPort() const {
  return run_.ListenPort();
}

std::shared_ptr<StatsTUN> Engine::CurrentStatsTUN() const {
  return chain_.CurrentStatsTUN();
}

// state and mode are views of the caller's text, so a callback that keeps them must copy them.
// Without a callback the report is dropped.
void Engine::Notify(std::string_view state, std::string_view mode, const base::Error& err) const {
  if (on_state_) on_state_(state, mode, err);
}

// The loaded pointer holds the function for the length of the call, so SetStopHook may replace it
// at the same time.
void Engine::RunStopHook() const {
  if (auto hook = stop_hook_.load()) (*hook)();
}

void Engine::SetForwardingEnabled(bool enabled) {
  forwarding_.SetEnabled(enabled);
}

void Engine::SetIPv6ForwardingEnabled(bool enabled) {
  forwarding_.SetIPv6(enabled);
}

void Engine::SetKernelForwardingRecord(std::string record, std::string record6) {
  forwarding_.SetKernelRecord(std::move(record), std::move(record6));
}

void Engine::SyncAddressTranslations() {
  forwarding_.SyncTranslations();
}

base::Result<base::AddrPort> Engine::DiscoverMappedEndpoint(
    const base::Context& ctx, const std::vector<std::string>& servers) {
  return discovery_.DiscoverMapped(ctx, servers);
}

// The mutex guards only the pointer, not the engine behind it, which does its own locking.
void EngineHolder::Set(std::shared_ptr<Engine> e) {
  std::lock_guard lock(mu_);
  engine_ = std::move(e);
}

void EngineHolder::clear() {
  std::lock_guard lock(mu_);
  engine_.reset();
}

// Returns a reference of its own, so the engine stays alive while the caller uses it, even after
// Set or clear. The caller may therefore hold an engine that is no longer the current one, and
// gets null when none is set.
std::shared_ptr<Engine> EngineHolder::get() const {
  std::lock_guard lock(mu_);
  return engine_;
}

}  // namespace corvane::tunnel

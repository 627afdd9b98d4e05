// The relay paths' construction, and the engine's wiring of the part: its seams, its options,
// and the engine's forwarders to it. The part's methods live beside their sub-parts
// (relay_pool.cpp, relay_bindings.cpp, relay_fallback.cpp, path_health.cpp,
// home_presence.cpp).

#include "tunnel/relay_paths.h"

#include "tunnel/engine.h"
#include "tunnel/relay_internal.h"
#include "wireguard/keys/keys.h"

namespace corvane::tunnel {

// Assembles the relay paths from what the engine supplies and passes the engine's relay calls on
// to them. RelayPathsSeams and RelayPathsOptions gather the engine's functions and settings, and
// this constructor moves them into place without starting any work. StartBackgroundTasks starts
// the work for one run under that run's context, and JoinBackgroundTasks waits for the relay part
// of it. Most other methods forward directly; RelayedPeers also matches the bound keys against the
// configured peers.
RelayPaths::RelayPaths(base::Runtime& rt, const PeerSet& peers, RelayInfra& infra, Seams seams,
                       Options options)
    : rt_(rt),
      peer_set_(peers),
      infra_(infra),
      seams_(std::move(seams)),
      relay_dial_(std::move(options.dial)),
      relay_add_peer_(std::move(options.add_peer)),
      relay_reserve_hook_(std::move(options.reserve_hook)),
      relay_move_hook_(std::move(options.move_hook)),
      relay_unbind_hook_(std::move(options.unbind_hook)),
      migration_clock_(std::move(options.migration_clock)),
      presence_clock_(std::move(options.presence_clock)),
      presence_interval_(options.presence_interval),
      relay_fallback_first_(options.fallback_first),
      relay_fallback_interval_(options.fallback_interval),
      relay_holders_(RelayHolderSeams()),
      background_tasks_(rt) {}

// ---- the engine's wiring ----

RelayPaths::Seams Engine::RelayPathsSeams() {
  RelayPaths::Seams seams;
  // The key and the configured port are read once, here. The functions below ask the engine at
  // each call, so they follow the current run, and the engine must outlive them because they
  // capture this.
  seams.private_key = cfg_.local.private_key;
  seams.configured_port = cfg_.local.listen_port;
  seams.listen_port = [this] { return ListenPort(); };
  seams.device = [this] { return run_.Device(); };
  seams.peer_stats = [this] { return run_.StatsReader(); };
  seams.sink = [this] { return run_.Sink(); };
  seams.notify = [this](std::string_view state, std::string_view mode) { Notify(state, mode, {}); };
  return seams;
}

// Moves the functions out of o, so the caller must not count on them there afterwards; the
// intervals are plain copies.
RelayPaths::Options Engine::RelayPathsOptions(EngineOptions& o) {
  RelayPaths::Options options;
  options.dial = std::move(o.relay_dial);
  options.add_peer = std::move(o.relay_add_peer);
  options.reserve_hook = std::move(o.relay_reserve_hook);
  options.move_hook = std::move(o.relay_move_hook);
  options.unbind_hook = std::move(o.relay_unbind_hook);
  options.migration_clock = std::move(o.migration_clock);
  options.presence_clock = std::move(o.presence_clock);
  options.presence_interval = o.presence_interval;
  options.fallback_first = o.relay_fallback_first;
  options.fallback_interval = o.relay_fallback_interval;
  return options;
}

// The latency prober runs with the run's own tasks; the fallback loop (with the direct-path
// health check) and home-relay presence with the relay watches they start.
void Engine::StartBackgroundTasks(const base::Context& ctx,
                                  std::shared_ptr<RelayFallbackDevice> dev, TaskGroup& tasks) {
  (void)tasks.Go([this, ctx] { peer_status_.RunLatencyProbes(ctx); });
  // The relay paths keep their own tasks, so waiting for the TaskGroup above does not wait for
  // these.
  relay_paths_.Start(ctx, std::move(dev));
}

// Covers the relay tasks only; the latency prober belongs to the TaskGroup given at the start.
void Engine::JoinBackgroundTasks() {
  relay_paths_.JoinTasks();
}

bool Engine::IsRelayed(const std::string& key_hex) {
  return relay_paths_.IsRelayed(key_hex);
}

std::optional<std::string> Engine::RelayProxyAddrFor(const std::string& key_hex) const {
  return relay_paths_.RelayProxyAddrFor(key_hex);
}

std::unordered_set<std::string> Engine::RelayedPeerKeys() const {
  return relay_paths_.RelayedPeerKeys();
}

// Lists relayed peers in the order of the configured peers. With A and X bound and peers B, A
// configured, the result is just A: X has no configured peer and B is not bound.
std::vector<std::string> Engine::RelayedPeers() const {
  const std::unordered_set<std::string> bound = RelayedPeerKeys();
  std::vector<std::string> out;
  // Saves parsing every peer's key when nothing is relayed.
  if (bound.empty()) return out;
  for (const peer::PeerConfig& p : *SnapshotPeers()) {
    // Configured keys are base64 while bindings use hex, so each is parsed and converted before
    // the lookup; one that does not parse is left out.
    auto key = wireguard::keys::ParsePublicKeyBase64(p.public_key);
    if (key && bound.count(key->Hex())) out.push_back(key->Hex());
  }
  return out;
}

HomeRelayPresence Engine::HomeRelayPresenceEndpoints() const {
  return relay_paths_.Presence();
}

// The returned function is handed on without being run here; calling it is up to the caller.
std::function<void()> Engine::ReleaseRemovedBindings(const std::vector<std::string>& removed_hex) {
  return relay_paths_.ReleaseRemovedBindings(removed_hex);
}

void Engine::ReassertRelayEndpoints(DeviceConfigurer& dev, const std::vector<PublicKey>& replaced) {
  relay_paths_.ReassertRelayEndpoints(dev, replaced);
}

}  // namespace corvane::tunnel

// The parts of a run that later stages of the engine fill in: public endpoint discovery and
// its watcher, the peer-status watch (and the statistics it publishes), relay fallback,
// home-relay presence, latency probes and the relay bindings of peers. Until then each does nothing, or reports that nothing
// happened, so the lifecycle around them is already in its final shape.

#include "base/log.h"
#include "tunnel/engine.h"
#include "wireguard/keys/keys.h"

namespace corvane::tunnel {

namespace log = base::log;

// No discovery yet: no result, and so nothing to log and nothing to seed the watcher with.
Engine::endpointResult Engine::discoverPublicEndpoint(const base::Context& /*ctx*/,
                                                      std::uint16_t /*port*/) {
  return std::nullopt;
}

void Engine::logSTUNResult(const endpointResult& result) {
  if (!result) return;
  if (!*result) {
    log::Warn("tunnel.stun.discover_failed", {{"err", result->error()}});
  } else {
    log::Info("tunnel.endpoint.discovered", {{"public_endpoint", (*result)->String()}});
  }
}

void Engine::startEndpointWatcher(const base::Context& /*ctx*/, const endpointResult& /*seed*/) {}

// The status task's last act is an empty device list; without the task that is all its stop
// does (once).
std::function<void()> Engine::startPeerStatusWatch(const base::Context& /*ctx*/,
                                                   std::shared_ptr<peerStatsReader> /*dev*/) {
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  return [this, stopped] {
    if (stopped->exchange(true)) return;
    if (onDevices) onDevices({});
  };
}

// Relay fallback (with the direct-path health check), home-relay presence and the latency
// prober start here.
void Engine::startBackgroundTasks(const base::Context& /*ctx*/,
                                  std::shared_ptr<relayFallbackDevice> /*dev*/) {}

bool Engine::isRelayed(const std::string& /*keyHex*/) {
  std::lock_guard lock(relayMu);
  return false;
}

void Engine::releaseRelayBinding(const std::string& /*keyHex*/) {
  std::lock_guard lock(relayMu);
}

void Engine::finishUnbind(const std::string& /*keyHex*/) {}

void Engine::discardAllRelayHolders() {}

// No relay bindings yet.
std::unordered_set<std::string> Engine::relayedPeerKeys() const {
  std::lock_guard lock(relayMu);
  return {};
}

// The peer-status poll publishes nothing yet: peer paths read the device's statistics.
std::shared_ptr<const PeerStatsMap> Engine::latestPublishedPeerStats() const {
  return nullptr;
}

std::optional<PeerStatus> Engine::buildLocalStatus() const {
  auto key = wireguard::keys::ParsePrivateKeyBase64(cfg.Local.PrivateKey);
  if (!key) return std::nullopt;
  auto pub = key->Public();
  if (!pub) return std::nullopt;
  PeerStatus row;
  row.PublicKeyHex = pub->Hex();
  if (auto addr = cfg.Local.LocalAddr()) row.IPAddress = addr->Addr().String();
  row.IsLocalDevice = true;
  return row;
}

}  // namespace corvane::tunnel

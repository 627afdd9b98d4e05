// The parts of a run that later stages of the engine fill in: public endpoint discovery and
// its watcher, the peer-status watch (and the statistics it publishes), direct-path health
// and migration, home-relay presence and latency probes. Until then each does nothing, or
// reports that nothing happened, so the lifecycle around them is already in its final shape.

#include "base/log.h"
#include "tunnel/engine.h"
#include "tunnel/relay_internal.h"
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

// Direct-path health and the migration of relayed peers back to direct paths: until they
// come, relayed peers stay relayed and the health check finds nothing to do.
void Engine::directHealthTick(const base::Context& /*ctx*/, relayFallbackDevice& /*dev*/,
                              directHealthState& /*state*/) {}

void Engine::migrationCheck(const PeerStatsMap& /*stats*/, base::Duration /*interval*/) {}

void Engine::startMigrationTracking(const std::string& /*keyHex*/, std::uint64_t /*gen*/,
                                    base::MonoTime /*at*/) {}

void Engine::forgetMigration(const std::string& /*keyHex*/, std::uint64_t /*gen*/) {}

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

// The parts of a run that later stages of the engine fill in: public endpoint discovery and
// its watcher, relay fallback, home-relay presence and the relay bindings of peers. Until
// then each does nothing, or reports that nothing happened, so the lifecycle around them is
// already in its final shape.

#include "base/log.h"
#include "tunnel/engine.h"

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

// Relay fallback (with the direct-path health check) and home-relay presence start here
// beside the latency prober.
void Engine::startBackgroundTasks(const base::Context& ctx,
                                  std::shared_ptr<relayFallbackDevice> /*dev*/,
                                  std::vector<std::thread>& tasks) {
  tasks.emplace_back([this, ctx] {
    latencyProber->Run(ctx, [this] { return latencyProbeTargets(); });
  });
}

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

// No relay bindings yet: no peer has a relay proxy address, and no home relay region.
std::optional<std::string> Engine::relayProxyAddrFor(const std::string& /*keyHex*/) const {
  std::lock_guard lock(relayMu);
  return std::nullopt;
}

std::string Engine::homeRelayRegionFor(const std::string& /*keyHex*/) const {
  std::lock_guard lock(infraMu);
  return {};
}

}  // namespace corvane::tunnel

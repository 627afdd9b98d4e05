// The parts of a run that later stages of the engine fill in: relay fallback, home-relay
// presence and the relay bindings of peers. Until then each does nothing, or reports that
// nothing happened, so the lifecycle around them is already in its final shape.

#include "base/log.h"
#include "nat/stun.h"
#include "tunnel/engine.h"
#include "wireguard/keys/keys.h"
#include "wireguard/wire/sink_bind.h"

namespace corvane::tunnel {

namespace log = base::log;

Engine::endpointResult Engine::discoverPublicEndpoint(const base::Context& ctx,
                                                      std::uint16_t port) {
  auto [bounded, cancel] = base::WithTimeout(ctx, std::chrono::seconds(5));
  auto ep = nat::DiscoverViaPortRace(bounded, stunServerCandidates(), port);
  cancel();
  return ep;
}

void Engine::logSTUNResult(const endpointResult& result) {
  if (!result) return;
  if (!*result) {
    log::Warn("tunnel.stun.discover_failed", {{"err", result->error()}});
  } else {
    log::Info("tunnel.endpoint.discovered", {{"public_endpoint", (*result)->String()}});
  }
}

void Engine::startEndpointWatcher(const base::Context& ctx, const endpointResult& seed,
                                  std::vector<std::thread>& tasks) {
  auto watcher = std::make_shared<nat::Watcher>(
      nat::NewWatcher([this] { return stunServerCandidates(); }, kEndpointWatchInterval));
  if (seed && *seed) watcher->Seed(**seed);
  tasks.emplace_back([this, watcher, c = ctx] {
    watcher->Run(c, [this](base::AddrPort now) {
      log::Info("tunnel.endpoint.changed", {{"new_endpoint", now.String()}});
      if (auto hook = onEndpointChange.load()) (*hook)(now);
    });
  });
}

std::vector<std::string> Engine::stunServerCandidates() const {
  std::string stun;
  {
    std::lock_guard lock(infraMu);
    stun = curStun;
  }
  const std::vector<std::string>& defaults = nat::DefaultSTUNServers();
  if (stun.empty()) return defaults;
  std::vector<std::string> out{stun};
  out.insert(out.end(), defaults.begin(), defaults.end());
  return out;
}

void Engine::UpdateInfra(std::string relayEndpoint, std::string stunEndpoint,
                         std::string relayTicket) {
  std::lock_guard lock(infraMu);
  curRelay = std::move(relayEndpoint);
  curStun = std::move(stunEndpoint);
  curTicket = std::move(relayTicket);
}

base::Result<base::AddrPort> Engine::DiscoverMappedEndpoint(
    const base::Context& ctx, const std::vector<std::string>& servers) {
  std::shared_ptr<wireguard::wire::SinkBind> sink = currentSink();
  if (!sink) return base::Error::New("discover mapped endpoint: data plane not running");
  return nat::DiscoverOver(ctx, servers,
                           [&sink](const base::Context& c, std::span<const std::uint8_t> request,
                                   base::AddrPort server) {
                             return sink->STUNExchange(c, request, server);
                           });
}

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

// Public endpoint discovery and its watcher; and the parts of a run that later stages of the
// engine fill in: the peer-status watch, relay fallback, home-relay presence, latency probes and
// the relay bindings of peers. Until then each does nothing, or reports that nothing
// happened, so the lifecycle around them is already in its final shape.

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

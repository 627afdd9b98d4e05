// The relay fallback loop: peers without a recent handshake move onto their relay; relayed
// peers whose relay changed move again; unused relay connections are reclaimed. The same task
// runs the direct-path health check every second.

#include <algorithm>
#include <chrono>

#include "base/log.h"
#include "relay/relay.h"
#include "tunnel/engine.h"
#include "tunnel/relay_internal.h"
#include "wireguard/keys/keys.h"

namespace corvane::tunnel {

namespace log = base::log;
using namespace std::chrono_literals;

namespace {

constexpr base::Duration kDirectHealthInterval = 1s;
// A peer whose last handshake is older than this has lost its path.
constexpr auto kHandshakeStale = 180s;

}  // namespace

// The latency prober runs with the run's own tasks; the fallback loop (with the direct-path
// health check) and home-relay presence with the relay watches they start.
void Engine::startBackgroundTasks(const base::Context& ctx,
                                  std::shared_ptr<RelayFallbackDevice> dev, taskGroup& tasks) {
  (void)tasks.Go(
      [this, ctx] { latencyProber->Run(ctx, [this] { return latencyProbeTargets(); }); });
  (void)backgroundTasks.Go([this, ctx, dev] {
    runRelayFallbackLoop(ctx, dev, relayFallbackFirst, relayFallbackInterval,
                         kDirectHealthInterval);
  });
  (void)backgroundTasks.Go([this, ctx] { runHomePresence(ctx); });
}

void Engine::joinBackgroundTasks() {
  backgroundTasks.Wait();
}

void Engine::runRelayFallbackLoop(const base::Context& ctx,
                                  std::shared_ptr<RelayFallbackDevice> dev, base::Duration initial,
                                  base::Duration interval, base::Duration health) {
  DirectHealthTable healthState;
  const base::MonoTime start = std::chrono::steady_clock::now();
  base::MonoTime nextHealth =
      health > base::Duration::zero() ? start + health : base::MonoTime::max();
  base::MonoTime nextFallback = start + initial;
  bool second = false;
  for (;;) {
    const base::MonoTime wake = std::min(nextHealth, nextFallback);
    if (ctx.WaitUntil(wake)) break;
    const base::MonoTime now = std::chrono::steady_clock::now();
    if (now >= nextFallback) {
      // From the first fallback tick on, leaving the loop closes every pooled connection.
      second = true;
      relayFallbackTick(ctx, *dev, interval);
      nextFallback = std::max(nextFallback + interval, std::chrono::steady_clock::now());
      continue;
    }
    if (now >= nextHealth) {
      directHealthTick(ctx, *dev, healthState);
      nextHealth = std::max(nextHealth + health, std::chrono::steady_clock::now());
    }
  }
  if (second) relayHolders.DiscardAll();
}

std::pair<std::string, bool> Engine::relayTargetAvailable() const {
  std::string addr = relayAddr();
  if (!addr.empty()) return {addr, true};
  auto templates = snapshotTemplates();
  for (const PeerStatusTemplate& t : *templates) {
    if (!relayEndpointForPeer(t.PublicKeyHex).first.empty()) return {"", true};
  }
  return {"", false};
}

std::uint16_t Engine::relayListenPort() const {
  std::uint16_t port = ListenPort();
  return port != 0 ? port : cfg.Local.ListenPort;
}

void Engine::relayFallbackTick(const base::Context& ctx, RelayFallbackDevice& dev,
                               base::Duration /*interval*/) {
  reclaimIdleRelayHolders();
  releaseMovedRelays(dev);
  auto [relayText, available] = relayTargetAvailable();
  if (!available) return;
  base::Result<PeerStatsMap> stats = dev.PeerStats();
  if (!stats) {
    log::Warn("tunnel.peer.stats.read_failed",
              {{"loop", "relay_fallback"}, {"err", stats.error()}});
    return;
  }
  migrationCheck(dev, *stats, kMigrationWindow);

  const PeerList list = snapshotPeers();
  std::unordered_set<std::string> bound;
  {
    std::lock_guard lock(relayMu);
    for (const auto& [key, proxy] : relayProxyAddr) bound.insert(key);
  }
  const base::SystemTime now = std::chrono::system_clock::now();
  std::vector<peer::PeerConfig> failed;
  for (const peer::PeerConfig& p : *list) {
    auto key = wireguard::keys::ParsePublicKeyBase64(p.PublicKey);
    if (!key) continue;
    const std::string hex = key->Hex();
    if (bound.count(hex)) continue;
    auto it = stats->find(hex);
    if (it == stats->end()) continue;
    const base::SystemTime last = it->second.LastHandshake;
    const bool never = last == base::SystemTime{};
    if (never || now - last > kHandshakeStale || relayRearmed(hex)) failed.push_back(p);
  }
  if (!failed.empty()) relayFailedPeers(ctx, dev, failed, relayText);
}

void Engine::relayFailedPeers(const base::Context& ctx, RelayFallbackDevice& dev,
                              const std::vector<peer::PeerConfig>& failed,
                              const std::string& relayText) {
  log::Info("tunnel.relay_fallback.started",
            {{"failed_peers", failed.size()}, {"relay", relayText}});
  auto key = wireguard::keys::ParsePrivateKeyBase64(cfg.Local.PrivateKey);
  if (!key) {
    log::Warn("tunnel.relay_fallback.local_key.read_failed", {{"err", key.error()}});
    return;
  }
  const std::string ticket = currentTicket();
  const RelayProxyFunc addPeer =
      relayAddPeer ? relayAddPeer
                   : RelayProxyFunc([](relay::Client& c, const PublicKey& peer,
                                       std::uint16_t port) { return c.AddPeer(peer, port); });
  const EndpointSetter setter = [&dev](const PublicKey& k, std::string_view ep) {
    return dev.UpdateEndpoint(k, ep);
  };
  std::unordered_set<std::string> unreachable;
  int applied = 0;
  for (const peer::PeerConfig& p : failed) {
    if (ctx.Done()) break;
    auto pub = wireguard::keys::ParsePublicKeyBase64(p.PublicKey);
    if (!pub) continue;
    const std::string hex = pub->Hex();
    auto [endpoint, serverName] = relayEndpointForPeer(hex);
    if (endpoint.empty() || unreachable.count(endpoint)) continue;
    auto holder = relayHolders.HolderFor(ctx, endpoint, serverName, ticket, *key);
    if (!holder) {
      log::Warn("tunnel.relay_fallback.dial_failed",
                {{"endpoint", endpoint}, {"err", holder.error()}});
      unreachable.insert(endpoint);
      continue;
    }
    bindRelayEndpoint(hex, endpoint);
    if (relayReserveHook) relayReserveHook(hex, endpoint);
    RelayClientPtr client = (*holder)->client();
    if (!client) {
      rollbackRelayReservation(hex, endpoint);
      unreachable.insert(endpoint);
      continue;
    }
    const std::uint16_t port = relayListenPort();
    base::Result<std::string> proxy = addPeer(*client, *pub, port);
    if (!proxy) {
      log::Warn("tunnel.relay_fallback.proxy.create_failed",
                {{"name", p.Name}, {"err", proxy.error()}, {"action", "retry"}});
      rollbackRelayReservation(hex, endpoint);
      continue;
    }
    base::Result<std::uint64_t> gen = bindRelayedPeer(setter, *proxy, endpoint, client, *pub);
    if (!gen) {
      client->RemovePeer(*pub);
      rollbackRelayReservation(hex, endpoint);
      if (gen.error().Is(errRelayConnectionLost)) {
        log::Warn("tunnel.relay_fallback.connection_lost",
                  {{"name", p.Name}, {"relay_endpoint", endpoint}, {"action", "retry"}});
        unreachable.insert(endpoint);
      } else if (!gen.error().Is(errPeerRemovedBeforeBinding)) {
        log::Warn("tunnel.relay_fallback.endpoint.update_failed",
                  {{"name", p.Name}, {"err", gen.error()}});
      }
      continue;
    }
    startMigrationTracking(hex, *gen, migrationNow());
    log::Info("tunnel.relay_fallback.applied",
              {{"name", p.Name}, {"relay_endpoint", endpoint}, {"local_proxy", *proxy}});
    ++applied;
  }
  if (applied == 0) {
    log::Warn("tunnel.relay_fallback.failed",
              {{"failed_peers", failed.size()}, {"unreachable_endpoints", unreachable.size()}});
    return;
  }
  notify("connected", "relay", {});
  log::Info("tunnel.relay_fallback.mode.changed", {{"mode", "relay"}});
}

void Engine::releaseMovedRelays(RelayFallbackDevice& dev) {
  const PeerList list = snapshotPeers();
  std::vector<RendezvousMove> moves;
  for (const peer::PeerConfig& p : *list) {
    auto pub = wireguard::keys::ParsePublicKeyBase64(p.PublicKey);
    if (!pub) continue;
    const std::string hex = pub->Hex();
    std::string from;
    {
      std::lock_guard lock(relayMu);
      if (!relayProxyAddr.count(hex)) continue;
      if (auto it = relayPeerEndpoint.find(hex); it != relayPeerEndpoint.end()) from = it->second;
    }
    std::string to = relayEndpointForPeer(hex).first;
    if (to != from) moves.push_back({p.Name, hex, from, to});
  }
  if (moves.empty()) return;
  if (relayMoveHook) relayMoveHook(moves);

  const EndpointSetter setter = [&dev](const PublicKey& k, std::string_view ep) {
    return dev.UpdateEndpoint(k, ep);
  };
  const OnProxyTest onProxy = wgOnProxy([&dev] { return dev.PeerStats(); });
  std::vector<std::pair<const RendezvousMove*, UnboundRelay>> unbound;
  peerSet.WithCurrent([&](const PeerSet::Snapshot& current) {
    const std::map<std::string, peer::PeerConfig> by_hex = PeersByHex(*current.peers);
    std::lock_guard lock(relayMu);
    for (const RendezvousMove& m : moves) {
      if (!relayProxyAddr.count(m.hex)) continue;
      auto it = relayPeerEndpoint.find(m.hex);
      if (it == relayPeerEndpoint.end() || it->second != m.from) continue;
      const peer::PeerConfig* pc = nullptr;
      if (auto c = by_hex.find(m.hex); c != by_hex.end()) pc = &c->second;
      unbound.emplace_back(&m, dropRelayBindingLocked(&setter, &onProxy, m.hex, pc));
    }
  });
  for (auto& [m, rec] : unbound) {
    log::Info("tunnel.relay_fallback.rendezvous.changed",
              {{"name", m->name}, {"from", m->from}, {"to", m->to}, {"action", "redial"}});
    releaseUnbound(m->hex, rec);
  }
}

}  // namespace corvane::tunnel

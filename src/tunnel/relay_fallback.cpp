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

// Runs two timers in one task. A fallback tick lets go of idle and moved connections, reads the
// handshake ages once, and carries stale, unbound peers to their relay. For each such peer the
// order is dial, reserve, create the local proxy, bind, then track for migration; a failure undoes
// that peer's earlier steps and the pass goes on. A moved peer is unbound and re-armed, so the
// same tick can dial its new relay.
constexpr base::Duration kDirectHealthInterval = 1s;
// A peer whose last handshake is older than this has lost its path.
constexpr auto kHandshakeStale = 180s;

}  // namespace

// The tasks copy ctx and the loop also shares dev, but both borrow this, so JoinTasks must return
// before the object is destroyed.
void RelayPaths::Start(const base::Context& ctx, std::shared_ptr<RelayFallbackDevice> dev) {
  (void)background_tasks_.Go([this, ctx, dev] {
    RunRelayFallbackLoop(ctx, dev, relay_fallback_first_, relay_fallback_interval_,
                         kDirectHealthInterval);
  });
  (void)background_tasks_.Go([this, ctx] { RunHomePresence(ctx); });
}

void RelayPaths::JoinTasks() {
  background_tasks_.Wait();
}

void RelayPaths::RunRelayFallbackLoop(const base::Context& ctx,
                                      std::shared_ptr<RelayFallbackDevice> dev,
                                      base::Duration initial, base::Duration interval,
                                      base::Duration health) {
  DirectHealthTable health_state;
  const base::MonoTime start = std::chrono::steady_clock::now();
  // A zero or negative health interval puts the check at the end of time, so the fallback timer
  // alone sets the wake-up.
  base::MonoTime next_health =
      health > base::Duration::zero() ? start + health : base::MonoTime::max();
  base::MonoTime next_fallback = start + initial;
  bool second = false;
  for (;;) {
    const base::MonoTime wake = std::min(next_health, next_fallback);
    if (ctx.WaitUntil(wake)) break;
    const base::MonoTime now = std::chrono::steady_clock::now();
    if (now >= next_fallback) {
      // From the first fallback tick on, leaving the loop closes every pooled connection.
      second = true;
      RelayFallbackTick(ctx, *dev, interval);
      // Counts from the due time to avoid drift but does not fall behind: due at 100 s with a 30 s
      // interval, a tick that ends at 170 s gives max(130, 170) = 170, one prompt tick instead of
      // a burst of missed ones.
      next_fallback = std::max(next_fallback + interval, std::chrono::steady_clock::now());
      // When both timers are due the fallback goes first; the health check stays due and gets its
      // turn on a later pass.
      continue;
    }
    if (now >= next_health) {
      DirectHealthTick(ctx, *dev, health_state);
      next_health = std::max(next_health + health, std::chrono::steady_clock::now());
    }
  }
  // A loop cancelled before its first fallback tick leaves the pool alone.
  if (second) relay_holders_.DiscardAll();
}

// An empty string with true means there is no general relay address but at least one peer has its
// own endpoint. The string only feeds the log; dialling asks infra_ for each peer.
std::pair<std::string, bool> RelayPaths::RelayTargetAvailable() const {
  std::string addr = infra_.RelayAddr();
  if (!addr.empty()) return {addr, true};
  auto templates = peer_set_.Templates();
  for (const PeerStatusTemplate& t : *templates) {
    if (!infra_.EndpointForPeer(t.public_key_hex).first.empty()) return {"", true};
  }
  return {"", false};
}

std::uint16_t RelayPaths::RelayListenPort() const {
  std::uint16_t port = seams_.listen_port();
  return port != 0 ? port : seams_.configured_port;
}

// Both clean-ups come before the availability check, so connections are let go even when no relay
// is on offer. ReleaseMovedRelays must also precede the reading of the bound set, or a moved peer
// would still count as bound and wait for another tick.
void RelayPaths::RelayFallbackTick(const base::Context& ctx, RelayFallbackDevice& dev,
                                   base::Duration /*interval*/) {
  ReclaimIdleRelayHolders();
  ReleaseMovedRelays(dev);
  auto [relay_text, available] = RelayTargetAvailable();
  if (!available) return;
  base::Result<PeerStatsMap> stats = dev.PeerStats();
  if (!stats) {
    log::Warn("tunnel.peer.stats.read_failed",
              {{"loop", "relay_fallback"}, {"err", stats.error()}});
    return;
  }
  MigrationCheck(dev, *stats, kMigrationWindow);

  const PeerSet::PeerList list = peer_set_.Peers();
  const std::unordered_set<std::string> bound = relay_bindings_.BoundKeys();
  const base::SystemTime now = std::chrono::system_clock::now();
  std::vector<peer::PeerConfig> failed;
  for (const peer::PeerConfig& p : *list) {
    auto key = wireguard::keys::ParsePublicKeyBase64(p.public_key);
    if (!key) continue;
    const std::string hex = key->Hex();
    if (bound.count(hex)) continue;
    auto it = stats->find(hex);
    // A peer the device does not report is left for a later tick.
    if (it == stats->end()) continue;
    const base::SystemTime last = it->second.last_handshake;
    const bool never = last == base::SystemTime{};
    // A handshake 200 s old counts as failed and one 60 s old does not, unless the peer was
    // re-armed after losing its relay.
    if (never || now - last > kHandshakeStale || RelayRearmed(hex)) failed.push_back(p);
  }
  if (!failed.empty()) RelayFailedPeers(ctx, dev, failed, relay_text);
}

void RelayPaths::RelayFailedPeers(const base::Context& ctx, RelayFallbackDevice& dev,
                                  const std::vector<peer::PeerConfig>& failed,
                                  const std::string& relay_text) {
  log::Info("tunnel.relay_fallback.started",
            {{"failed_peers", failed.size()}, {"relay", relay_text}});
  auto key = wireguard::keys::ParsePrivateKeyBase64(seams_.private_key);
  if (!key) {
    log::Warn("tunnel.relay_fallback.local_key.read_failed", {{"err", key.error()}});
    return;
  }
  const std::string ticket = infra_.Ticket();
  const RelayProxyFunc add_peer =
      relay_add_peer_ ? relay_add_peer_
                      : RelayProxyFunc([](relay::Client& c, const PublicKey& peer,
                                          std::uint16_t port) { return c.AddPeer(peer, port); });
  const EndpointSetter setter = [&dev](const PublicKey& k, std::string_view ep) {
    return dev.UpdateEndpoint(k, ep);
  };
  // Local to this call: further peers on a failed endpoint skip the dial now, and the next tick
  // tries it again.
  std::unordered_set<std::string> unreachable;
  int applied = 0;
  for (const peer::PeerConfig& p : failed) {
    if (ctx.Done()) break;
    auto pub = wireguard::keys::ParsePublicKeyBase64(p.public_key);
    if (!pub) continue;
    const std::string hex = pub->Hex();
    auto [endpoint, serverName] = infra_.EndpointForPeer(hex);
    if (endpoint.empty() || unreachable.count(endpoint)) continue;
    auto holder = relay_holders_.HolderFor(ctx, endpoint, serverName, ticket, *key);
    if (!holder) {
      log::Warn("tunnel.relay_fallback.dial_failed",
                {{"endpoint", endpoint}, {"err", holder.error()}});
      unreachable.insert(endpoint);
      continue;
    }
    // Reserved before the client is read, so another key's unbind sees the endpoint in use and
    // does not offer it for reclaim while this peer is being set up.
    BindRelayEndpoint(hex, endpoint);
    if (relay_reserve_hook_) relay_reserve_hook_(hex, endpoint);
    RelayClientPtr client = (*holder)->client();
    if (!client) {
      RollbackRelayReservation(hex, endpoint);
      unreachable.insert(endpoint);
      continue;
    }
    const std::uint16_t port = RelayListenPort();
    base::Result<std::string> proxy = add_peer(*client, *pub, port);
    if (!proxy) {
      log::Warn("tunnel.relay_fallback.proxy.create_failed",
                {{"name", p.name}, {"err", proxy.error()}, {"action", "retry"}});
      // A proxy failure concerns this peer alone, so the endpoint stays open to the next one.
      RollbackRelayReservation(hex, endpoint);
      continue;
    }
    base::Result<std::uint64_t> gen = BindRelayedPeer(setter, *proxy, endpoint, client, *pub);
    if (!gen) {
      // The proxy exists but no binding records it, so a later unbind would not find it; it has to
      // be removed here.
      client->RemovePeer(*pub);
      RollbackRelayReservation(hex, endpoint);
      if (gen.error().Is(kErrRelayConnectionLost)) {
        log::Warn("tunnel.relay_fallback.connection_lost",
                  {{"name", p.name}, {"relay_endpoint", endpoint}, {"action", "retry"}});
        // Other peers on this endpoint would meet the same closed connection in this pass.
        unreachable.insert(endpoint);
      } else if (!gen.error().Is(kErrPeerRemovedBeforeBinding)) {
        log::Warn("tunnel.relay_fallback.endpoint.update_failed",
                  {{"name", p.name}, {"err", gen.error()}});
      }
      continue;
    }
    // The generation ties the tracking to this binding and not to a later one of the same key.
    StartMigrationTracking(hex, *gen, MigrationNow());
    log::Info("tunnel.relay_fallback.applied",
              {{"name", p.name}, {"relay_endpoint", endpoint}, {"local_proxy", *proxy}});
    ++applied;
  }
  if (applied == 0) {
    log::Warn("tunnel.relay_fallback.failed",
              {{"failed_peers", failed.size()}, {"unreachable_endpoints", unreachable.size()}});
    return;
  }
  // One peer moved is enough to report relay mode, even if others failed.
  seams_.notify("connected", "relay");
  log::Info("tunnel.relay_fallback.mode.changed", {{"mode", "relay"}});
}

// Candidates are found with separate lookups, so the list may be out of date when it is used;
// DropMoved compares the old endpoint again under the table lock.
void RelayPaths::ReleaseMovedRelays(RelayFallbackDevice& dev) {
  const PeerSet::PeerList list = peer_set_.Peers();
  std::vector<RendezvousMove> moves;
  for (const peer::PeerConfig& p : *list) {
    auto pub = wireguard::keys::ParsePublicKeyBase64(p.public_key);
    if (!pub) continue;
    const std::string hex = pub->Hex();
    if (!relay_bindings_.IsBound(hex)) continue;
    std::string from = relay_bindings_.EndpointOf(hex);
    std::string to = infra_.EndpointForPeer(hex).first;
    // An empty new endpoint counts as a move too, so a peer left without a relay loses its
    // binding.
    if (to != from) moves.push_back({p.name, hex, from, to});
  }
  if (moves.empty()) return;
  if (relay_move_hook_) relay_move_hook_(moves);

  const EndpointSetter setter = [&dev](const PublicKey& k, std::string_view ep) {
    return dev.UpdateEndpoint(k, ep);
  };
  // One test serves the whole batch, so the stats are read at most once.
  const OnProxyTest on_proxy = WgOnProxy([&dev] { return dev.PeerStats(); });
  std::vector<std::pair<std::string, std::string>> from;
  // The pointers lead into moves, which must not change from here on.
  std::map<std::string, const RendezvousMove*> by_key;
  for (const RendezvousMove& m : moves) {
    from.emplace_back(m.hex, m.from);
    by_key.emplace(m.hex, &m);
  }
  std::vector<std::pair<std::string, UnboundRelay>> unbound;
  peer_set_.WithCurrent([&](const PeerSet::Snapshot& current) {
    // Built from the held snapshot, so the endpoints written back match the current peer
    // configuration.
    const std::map<std::string, peer::PeerConfig> by_hex = PeersByHex(*current.peers);
    unbound = relay_bindings_.DropMoved(from, ResetEndpointFromProxy(&setter, &on_proxy, &by_hex));
  });
  for (auto& [hex, rec] : unbound) {
    const RendezvousMove& m = *by_key.at(hex);
    log::Info("tunnel.relay_fallback.rendezvous.changed",
              {{"name", m.name}, {"from", m.from}, {"to", m.to}, {"action", "redial"}});
    ReleaseUnbound(hex, rec);
  }
}

}  // namespace corvane::tunnel

// Relay bindings: the record that a peer's traffic goes through a relay connection's local
// proxy, and the rules for undoing it.

#include <cctype>
#include <cstring>

#include "base/log.h"
#include "relay/relay.h"
#include "tunnel/engine.h"
#include "tunnel/relay_internal.h"

namespace corvane::tunnel {

namespace log = base::log;

const base::Error errRelayConnectionLost =
    base::Error::New("tunnel: relay connection lost before binding");
const base::Error errPeerRemovedBeforeBinding =
    base::Error::New("tunnel: peer removed before relay binding");

std::optional<PublicKey> decodeRelayPeerPubKeyHex(std::string_view key) {
  if (key.size() != 64) return std::nullopt;
  PublicKey out;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = nibble(key[2 * i]), lo = nibble(key[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

void Engine::bindRelayEndpoint(const std::string& key, const std::string& endpoint) {
  std::lock_guard lock(relayMu);
  relayPeerEndpoint[key] = endpoint;
}

void Engine::rollbackRelayReservation(const std::string& key, const std::string& endpoint) {
  std::lock_guard lock(relayMu);
  auto it = relayPeerEndpoint.find(key);
  if (it != relayPeerEndpoint.end() && it->second == endpoint) relayPeerEndpoint.erase(it);
}

bool Engine::relayClientAliveLocked(const std::string& key, const RelayClientPtr& client) {
  if (!client || !client->Closed()) return true;
  if (decodeRelayPeerPubKeyHex(key)) rearmedRelays.insert(key);
  return false;
}

base::Result<std::uint64_t> Engine::bindRelayedPeer(const EndpointSetter& setter,
                                                    const std::string& proxyAddr,
                                                    const std::string& endpoint,
                                                    const RelayClientPtr& client,
                                                    const PublicKey& peer) {
  const std::string key = peer.Hex();
  // The peer set cannot publish a removal meanwhile: a peer it removes later has its binding
  // released with the removal.
  return peerSet.WithCurrent([&](const PeerSet::Snapshot& current) -> base::Result<std::uint64_t> {
    bool known = false;
    for (const PeerStatusTemplate& t : *current.templates) {
      if (t.PublicKeyHex == key) {
        known = true;
        break;
      }
    }
    if (!known) return errPeerRemovedBeforeBinding;
    std::lock_guard lock(relayMu);
    if (!relayClientAliveLocked(key, client)) return errRelayConnectionLost;
    // WireGuard and the tables change together: no other binding change comes between.
    if (base::Error err = setter(peer, proxyAddr)) return err;
    relayProxyAddr[key] = proxyAddr;
    relayPeerEndpoint[key] = endpoint;
    relayPeerClient[key] = client;
    rearmedRelays.erase(key);
    relayPeerGen[key] = ++relayGen;
    return relayGen;
  });
}

std::pair<std::uint64_t, bool> Engine::markRelayedWithEndpoint(const std::string& key,
                                                               const std::string& proxyAddr,
                                                               const std::string& endpoint,
                                                               const RelayClientPtr& client) {
  std::lock_guard lock(relayMu);
  if (!relayClientAliveLocked(key, client)) return {0, false};
  relayProxyAddr[key] = proxyAddr;
  relayPeerEndpoint[key] = endpoint;
  relayPeerClient[key] = client;
  rearmedRelays.erase(key);
  relayPeerGen[key] = ++relayGen;
  return {relayGen, true};
}

bool Engine::isRelayed(const std::string& keyHex) {
  std::lock_guard lock(relayMu);
  return relayProxyAddr.count(keyHex) > 0;
}

std::optional<std::string> Engine::relayProxyAddrFor(const std::string& keyHex) const {
  std::lock_guard lock(relayMu);
  auto it = relayProxyAddr.find(keyHex);
  if (it == relayProxyAddr.end()) return std::nullopt;
  return it->second;
}

bool Engine::relayRearmed(const std::string& keyHex) {
  std::lock_guard lock(relayMu);
  return rearmedRelays.count(keyHex) > 0;
}

std::unordered_set<std::string> Engine::relayedPeerKeys() const {
  std::lock_guard lock(relayMu);
  std::unordered_set<std::string> out;
  for (const auto& [key, proxy] : relayProxyAddr) {
    if (decodeRelayPeerPubKeyHex(key)) out.insert(key);
  }
  return out;
}

Engine::UnboundRelay Engine::unbindRelayLocked(const std::string& key, bool rearm) {
  UnboundRelay rec;
  bool wasBound = false;
  if (auto it = relayProxyAddr.find(key); it != relayProxyAddr.end()) {
    rec.proxyAddr = std::move(it->second);
    relayProxyAddr.erase(it);
    wasBound = true;
  }
  if (rearm) {
    if (wasBound && decodeRelayPeerPubKeyHex(key)) rearmedRelays.insert(key);
  } else {
    rearmedRelays.erase(key);
  }
  if (auto it = relayPeerClient.find(key); it != relayPeerClient.end()) {
    rec.client = std::move(it->second);
    relayPeerClient.erase(it);
  }
  if (auto it = relayPeerGen.find(key); it != relayPeerGen.end()) {
    rec.gen = it->second;
    relayPeerGen.erase(it);
  }
  if (auto it = relayPeerEndpoint.find(key); it != relayPeerEndpoint.end()) {
    std::string endpoint = std::move(it->second);
    relayPeerEndpoint.erase(it);
    bool referenced = false;
    for (const auto& [k, ep] : relayPeerEndpoint) {
      if (ep == endpoint) {
        referenced = true;
        break;
      }
    }
    if (!referenced) rec.reclaim = std::move(endpoint);
  }
  return rec;
}

std::string Engine::wgSelfEndpoint() const {
  std::uint16_t port = ListenPort();
  if (port == 0) port = cfg.Local.ListenPort;
  return "127.0.0.1:" + std::to_string(port);
}

Engine::OnProxyTest Engine::wgOnProxy(std::function<base::Result<PeerStatsMap>()> read) {
  struct state {
    bool loaded = false;
    bool failed = false;
    PeerStatsMap stats;
  };
  auto st = std::make_shared<state>();
  return [st, read = std::move(read)](const std::string& key, const std::string& proxy) {
    if (!st->loaded) {
      st->loaded = true;
      base::Result<PeerStatsMap> got = read();
      if (got) {
        st->stats = std::move(*got);
      } else {
        st->failed = true;
        log::Warn("tunnel.peer.stats.read_failed",
                  {{"loop", "relay_unbind"}, {"err", got.error()}});
      }
    }
    if (st->failed) return true;
    auto it = st->stats.find(key);
    return it != st->stats.end() && it->second.Endpoint == proxy;
  };
}

Engine::UnboundRelay Engine::dropRelayBindingLocked(const EndpointSetter* setter,
                                                    const OnProxyTest* onProxy,
                                                    const std::string& key,
                                                    const peer::PeerConfig* peerCfg) {
  UnboundRelay rec = unbindRelayLocked(key, true);
  std::optional<PublicKey> pub = decodeRelayPeerPubKeyHex(key);
  if (pub && setter && *setter && !rec.proxyAddr.empty() &&
      (!onProxy || !*onProxy || (*onProxy)(key, rec.proxyAddr))) {
    // WireGuard must stop sending to a proxy that is about to go away.
    const std::string target =
        peerCfg && !peerCfg->Endpoint.empty() ? peerCfg->Endpoint : wgSelfEndpoint();
    if (base::Error err = (*setter)(*pub, target)) {
      log::Warn("tunnel.relay_fallback.endpoint.reset_failed",
                {{"name", peerCfg ? peerCfg->Name : std::string()}, {"err", err}});
    }
  }
  return rec;
}

void Engine::detachUnbound(const std::string& key, UnboundRelay& rec) {
  if (!rec.client) return;
  if (!rec.reclaim.empty()) {
    rec.holder = relayHolders.Take(rec.reclaim, rec.client);
    if (rec.holder) return;  // the whole connection goes
  }
  if (std::optional<PublicKey> pub = decodeRelayPeerPubKeyHex(key)) rec.client->RemovePeer(*pub);
}

void Engine::finishUnbind(const std::string& key, UnboundRelay& rec) {
  if (relayUnbindHook) relayUnbindHook(key);
  if (rec.holder) rec.holder->discard();
  forgetMigration(key, rec.gen);
}

void Engine::releaseUnbound(const std::string& key, UnboundRelay& rec) {
  detachUnbound(key, rec);
  finishUnbind(key, rec);
}

void Engine::unmarkRelayed(const std::string& keyHex) {
  UnboundRelay rec;
  {
    std::lock_guard lock(relayMu);
    rec = unbindRelayLocked(keyHex, false);
  }
  releaseUnbound(keyHex, rec);
}

std::function<void()> Engine::releaseRemovedBindings(const std::vector<std::string>& removed_hex) {
  auto released = std::make_shared<std::vector<std::pair<std::string, UnboundRelay>>>();
  {
    std::lock_guard lock(relayMu);
    for (const std::string& hex : removed_hex)
      released->emplace_back(hex, unbindRelayLocked(hex, false));
  }
  return [this, released] {
    for (auto& [hex, rec] : *released) releaseUnbound(hex, rec);
  };
}

void Engine::reassertRelayEndpoints(DeviceConfigurer& dev, const std::vector<PublicKey>& replaced) {
  std::lock_guard lock(relayMu);
  if (relayProxyAddr.empty()) return;
  for (const PublicKey& key : replaced) {
    auto it = relayProxyAddr.find(key.Hex());
    if (it == relayProxyAddr.end() || it->second.empty()) continue;
    if (base::Error err = dev.UpdateEndpoint(key, it->second)) {
      log::Warn("tunnel.relay.endpoint_restore_failed", {{"peer", key.Short()}, {"err", err}});
    }
  }
}

}  // namespace corvane::tunnel

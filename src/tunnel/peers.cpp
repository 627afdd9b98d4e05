// The peer set: bringing the running device in step with a new peer list.

#include <unordered_map>
#include <unordered_set>

#include "base/log.h"
#include "tunnel/engine.h"
#include "wireguard/keys/keys.h"

namespace corvane::tunnel {

namespace log = base::log;

struct Engine::validPeer {
  const peer::PeerConfig* cfg;
  PublicKey pubKey;
  std::string hex;
};

base::Error Engine::ReconfigurePeers(const std::vector<peer::PeerConfig>& list) {
  std::shared_ptr<deviceConfigurer> dev = currentDevice();
  if (!dev) return base::Error::New("reconfigure peers: engine not started, replay after start");

  std::vector<validPeer> valid;
  valid.reserve(list.size());
  std::unordered_set<std::string> wanted;
  wanted.reserve(list.size());
  for (const peer::PeerConfig& p : list) {
    auto key = wireguard::keys::ParsePublicKeyBase64(p.PublicKey);
    if (!key) {
      log::Warn("tunnel.peer.skipped", {{"reason", "invalid_public_key"}, {"name", p.Name}, {"err", key.error()}});
      continue;
    }
    if (p.AllowedIPs.empty()) {
      log::Warn("tunnel.peer.skipped", {{"reason", "empty_allowed_ips"}, {"name", p.Name}});
      continue;
    }
    std::string hex = key->Hex();
    if (!wanted.insert(hex).second) continue;  // the first record of a key wins
    valid.push_back({&p, *key, std::move(hex)});
  }

  std::vector<std::string> released;
  {
    std::unique_lock lock(peersMu);
    // The current peers by hex key, the later of equal keys winning.
    struct Current {
      const peer::PeerConfig* cfg;
      PublicKey key;
    };
    std::unordered_map<std::string, Current> current;
    current.reserve(peers->size());
    for (const peer::PeerConfig& p : *peers) {
      auto key = wireguard::keys::ParsePublicKeyBase64(p.PublicKey);
      if (!key) continue;
      current.insert_or_assign(key->Hex(), Current{&p, *key});
    }

    std::vector<peer::PeerConfig> result;
    result.reserve(valid.size());
    std::vector<peer::PeerConfig> kept;
    for (const validPeer& v : valid) {
      auto it = current.find(v.hex);
      if (it != current.end()) {
        const peer::PeerConfig& old = *it->second.cfg;
        if (!peerConfigChanged(old, *v.cfg)) {
          result.push_back(*v.cfg);
          continue;
        }
        // A relayed peer keeps its relay proxy as endpoint: an empty endpoint leaves it.
        const bool relayed = isRelayed(v.hex);
        if (base::Error err = dev->ReplacePeer(v.pubKey, relayed ? std::string_view() : v.cfg->Endpoint,
                                               v.cfg->AllowedIPs)) {
          log::Warn("tunnel.peer.update_failed", {{"name", v.cfg->Name}, {"err", err}});
          result.push_back(old);
        } else {
          result.push_back(*v.cfg);
        }
        continue;
      }
      if (base::Error err = dev->AddPeer(v.pubKey, v.cfg->Endpoint, v.cfg->AllowedIPs)) {
        log::Warn("tunnel.peer.add_failed", {{"name", v.cfg->Name}, {"err", err}});
      } else {
        result.push_back(*v.cfg);
      }
    }
    // Removals come after the adds and replaces, so a prefix moving from a vanished peer to a
    // new one is taken over before the old peer goes.
    for (const auto& [hex, c] : current) {
      if (wanted.count(hex)) continue;
      if (base::Error err = dev->RemovePeer(c.key)) {
        log::Warn("tunnel.peer.remove_failed", {{"name", c.cfg->Name}, {"err", err}});
        kept.push_back(*c.cfg);
        continue;
      }
      releaseRelayBinding(hex);
      released.push_back(hex);
    }
    for (peer::PeerConfig& p : kept) result.push_back(std::move(p));

    auto next = std::make_shared<const std::vector<peer::PeerConfig>>(std::move(result));
    auto routesList = std::make_shared<const std::vector<peerRoute>>(buildPeerRoutes(*next));
    auto prefixes = std::make_shared<std::vector<base::Prefix>>();
    prefixes->reserve(routesList->size());
    for (const peerRoute& r : *routesList) prefixes->push_back(r.prefix);
    peerTemplates = std::make_shared<const std::vector<peerStatusTemplate>>(buildPeerTemplates(*next));
    peerRoutes = std::move(routesList);
    peerPrefixes = std::move(prefixes);
    cfg.Peers = *next;
    peers = std::move(next);
  }
  for (const std::string& hex : released) finishUnbind(hex);
  reconcileRoutes();
  return {};
}

}  // namespace corvane::tunnel

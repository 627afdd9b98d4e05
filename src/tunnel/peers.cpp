// The peer set: bringing the running device in step with a new peer list.

#include <deque>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/log.h"
#include "tunnel/engine.h"
#include "tunnel/relay_internal.h"
#include "wireguard/keys/keys.h"

namespace corvane::tunnel {

namespace log = base::log;

struct Engine::ValidPeer {
  const peer::PeerConfig* cfg;
  const peerKey* key;  // the current list's, or one in parsed
};

base::Error Engine::ReconfigurePeers(const std::vector<peer::PeerConfig>& list) {
  std::shared_ptr<DeviceConfigurer> dev = currentDevice();
  if (!dev) return base::Error::New("reconfigure peers: engine not started, replay after start");

  // Keys the current list already parsed are taken from it: a network map repeats the same
  // peers frame after frame, and decoding thousands of keys each time is most of the work.
  PeerList before;
  KeyList beforeKeys;
  {
    std::shared_lock lock(peersMu);
    before = peers;
    beforeKeys = peerKeys;
  }
  std::unordered_map<std::string_view, std::size_t> byText;
  byText.reserve(before->size());
  for (std::size_t i = 0; i < before->size(); ++i) {
    if ((*beforeKeys)[i].ok) byText.emplace((*before)[i].PublicKey, i);
  }

  std::vector<ValidPeer> valid;
  valid.reserve(list.size());
  std::deque<peerKey> parsed;  // keys not in the current list; a deque keeps their addresses
  std::unordered_set<PublicKey> wanted;
  wanted.reserve(list.size());
  for (const peer::PeerConfig& p : list) {
    const peerKey* key;
    if (auto it = byText.find(p.PublicKey); it != byText.end()) {
      key = &(*beforeKeys)[it->second];
    } else {
      auto k = wireguard::keys::ParsePublicKeyBase64(p.PublicKey);
      if (!k) {
        log::Warn("tunnel.peer.skipped",
                  {{"reason", "invalid_public_key"}, {"name", p.Name}, {"err", k.error()}});
        continue;
      }
      key = &parsed.emplace_back(peerKey{*k, k->Hex(), true});
    }
    if (p.AllowedIPs.empty()) {
      log::Warn("tunnel.peer.skipped", {{"reason", "empty_allowed_ips"}, {"name", p.Name}});
      continue;
    }
    if (!wanted.insert(key->key).second) continue;  // the first record of a key wins
    valid.push_back({&p, key});
  }

  std::vector<std::pair<std::string, UnboundRelay>> released;
  {
    std::unique_lock lock(peersMu);
    const std::vector<peer::PeerConfig>& currentList = *peers;
    const std::vector<peerKey>& currentKeys = *peerKeys;
    // The current peers by hex key, the later of equal keys winning.
    std::unordered_map<PublicKey, std::size_t> current;
    current.reserve(currentList.size());
    for (std::size_t i = 0; i < currentList.size(); ++i) {
      if (currentKeys[i].ok) current.insert_or_assign(currentKeys[i].key, i);
    }

    // The new list as references first: when it equals the current one record for record
    // there is nothing to copy or rebuild.
    struct Entry {
      const peer::PeerConfig* cfg;
      const peerKey* key;
    };
    std::vector<Entry> result;
    result.reserve(valid.size());
    std::vector<std::size_t> kept;
    for (const ValidPeer& v : valid) {
      auto it = current.find(v.key->key);
      if (it != current.end()) {
        const peer::PeerConfig& old = currentList[it->second];
        if (!peerConfigChanged(old, *v.cfg)) {
          result.push_back({v.cfg, v.key});
          continue;
        }
        // A relayed peer keeps its relay proxy as endpoint: an empty endpoint leaves it.
        const bool relayed = isRelayed(v.key->hex);
        if (base::Error err = dev->ReplacePeer(
                v.key->key, relayed ? std::string_view() : v.cfg->Endpoint, v.cfg->AllowedIPs)) {
          log::Warn("tunnel.peer.update_failed", {{"name", v.cfg->Name}, {"err", err}});
          result.push_back({&old, &currentKeys[it->second]});
        } else {
          result.push_back({v.cfg, v.key});
        }
        continue;
      }
      if (base::Error err = dev->AddPeer(v.key->key, v.cfg->Endpoint, v.cfg->AllowedIPs)) {
        log::Warn("tunnel.peer.add_failed", {{"name", v.cfg->Name}, {"err", err}});
      } else {
        result.push_back({v.cfg, v.key});
      }
    }
    // Removals come after the adds and replaces, so a prefix moving from a vanished peer to a
    // new one is taken over before the old peer goes.
    for (const auto& [key, index] : current) {
      if (wanted.count(key)) continue;
      if (base::Error err = dev->RemovePeer(currentKeys[index].key)) {
        log::Warn("tunnel.peer.remove_failed", {{"name", currentList[index].Name}, {"err", err}});
        kept.push_back(index);
        continue;
      }
      released.emplace_back(currentKeys[index].hex, releaseRelayBinding(currentKeys[index].hex));
    }
    for (std::size_t index : kept) result.push_back({&currentList[index], &currentKeys[index]});

    bool same = result.size() == currentList.size();
    for (std::size_t i = 0; same && i < result.size(); ++i) same = *result[i].cfg == currentList[i];
    if (!same) {
      std::vector<peer::PeerConfig> next;
      std::vector<peerKey> nextKeys;
      next.reserve(result.size());
      nextKeys.reserve(result.size());
      for (const Entry& e : result) {
        next.push_back(*e.cfg);
        nextKeys.push_back(*e.key);
      }
      cfg.Peers = next;
      setPeersLocked(std::make_shared<const std::vector<peer::PeerConfig>>(std::move(next)),
                     std::make_shared<const std::vector<peerKey>>(std::move(nextKeys)));
    }
  }
  for (auto& [hex, rec] : released) releaseUnbound(hex, rec);
  reconcileRoutes();
  return {};
}

}  // namespace corvane::tunnel

// The peer set and its reconfiguration.

#include "tunnel/peer_set.h"

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/log.h"
#include "wireguard/keys/keys.h"

namespace corvane::tunnel {

namespace log = base::log;
namespace keys = wireguard::keys;

std::vector<PeerKey> ParsePeerKeys(std::span<const peer::PeerConfig> peers) {
  std::vector<PeerKey> out(peers.size());
  for (std::size_t i = 0; i < peers.size(); ++i) {
    auto key = keys::ParsePublicKeyBase64(peers[i].public_key);
    if (!key) continue;
    out[i] = {*key, key->Hex(), true};
  }
  return out;
}

std::vector<PeerStatusTemplate> BuildPeerTemplates(std::span<const peer::PeerConfig> peers,
                                                   std::span<const PeerKey> keys) {
  std::vector<PeerStatusTemplate> out;
  out.reserve(peers.size());
  for (std::size_t i = 0; i < peers.size(); ++i) {
    if (keys[i].ok) out.push_back({keys[i].hex, peers[i].name, peers[i].overlay_ipv4});
  }
  return out;
}

std::vector<PeerStatusTemplate> BuildPeerTemplates(std::span<const peer::PeerConfig> peers) {
  return BuildPeerTemplates(peers, ParsePeerKeys(peers));
}

std::vector<PeerRoute> BuildPeerRoutes(std::span<const peer::PeerConfig> peers,
                                       std::span<const PeerKey> keys) {
  std::vector<PeerRoute> out;
  out.reserve(peers.size());
  for (std::size_t i = 0; i < peers.size(); ++i) {
    if (!keys[i].ok) continue;
    for (const std::string& text : peers[i].allowed_ips) {
      auto prefix = base::ParsePrefix(text);
      if (!prefix) continue;
      out.push_back({prefix->Masked(), keys[i].hex});
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const PeerRoute& a, const PeerRoute& b) {
    return a.prefix.Bits() > b.prefix.Bits();
  });
  return out;
}

std::vector<PeerRoute> BuildPeerRoutes(std::span<const peer::PeerConfig> peers) {
  return BuildPeerRoutes(peers, ParsePeerKeys(peers));
}

std::map<std::string, peer::PeerConfig> PeersByHex(std::span<const peer::PeerConfig> peers) {
  std::map<std::string, peer::PeerConfig> out;
  for (const peer::PeerConfig& p : peers) {
    auto key = keys::ParsePublicKeyBase64(p.public_key);
    if (!key) continue;
    out.insert_or_assign(key->Hex(), p);
  }
  return out;
}

bool PeerConfigChanged(const peer::PeerConfig& a, const peer::PeerConfig& b) {
  return a.endpoint != b.endpoint || a.allowed_ips != b.allowed_ips;
}

PeerSet::PeerSet(std::vector<peer::PeerConfig> configured, Seams seams) : seams_(std::move(seams)) {
  auto list = std::make_shared<const std::vector<peer::PeerConfig>>(std::move(configured));
  auto key_list = std::make_shared<const std::vector<PeerKey>>(ParsePeerKeys(*list));
  std::unique_lock lock(mu_);
  Publish(std::move(list), std::move(key_list));
}

void PeerSet::Publish(PeerList list, KeyList key_list) {
  auto routes = std::make_shared<const std::vector<PeerRoute>>(BuildPeerRoutes(*list, *key_list));
  auto prefixes = std::make_shared<std::vector<base::Prefix>>();
  prefixes->reserve(routes->size());
  for (const PeerRoute& r : *routes) prefixes->push_back(r.prefix);
  state_.templates =
      std::make_shared<const std::vector<PeerStatusTemplate>>(BuildPeerTemplates(*list, *key_list));
  state_.routes = std::move(routes);
  state_.prefixes = std::move(prefixes);
  state_.peers = std::move(list);
  state_.keys = std::move(key_list);
}

PeerSet::Snapshot PeerSet::Current() const {
  std::shared_lock lock(mu_);
  return state_;
}

PeerSet::PeerList PeerSet::Peers() const {
  std::shared_lock lock(mu_);
  return state_.peers;
}

std::shared_ptr<const std::vector<PeerStatusTemplate>> PeerSet::Templates() const {
  std::shared_lock lock(mu_);
  return state_.templates;
}

std::shared_ptr<const std::vector<PeerRoute>> PeerSet::Routes() const {
  std::shared_lock lock(mu_);
  return state_.routes;
}

int PeerSet::Count() const {
  std::shared_lock lock(mu_);
  return static_cast<int>(state_.peers->size());
}

std::vector<base::Prefix> PeerSet::Prefixes() const {
  std::shared_ptr<const std::vector<base::Prefix>> list;
  {
    std::shared_lock lock(mu_);
    list = state_.prefixes;
  }
  return *list;
}

base::Error PeerSet::Reconfigure(const std::vector<peer::PeerConfig>& list) {
  if (!seams_.device || !seams_.device()) {
    return base::Error::New("reconfigure peers: engine not started, replay after start");
  }
  std::unique_lock queue(queue_mu_);
  const std::uint64_t ticket = ++requested_;
  if (applying_) {
    // Only a list that has to wait is copied; the latest waiting one wins.
    pending_ = std::make_shared<const std::vector<peer::PeerConfig>>(list);
    // Asked from inside a device call of the running pass: waiting would never end; that
    // pass applies this list right after its own.
    if (applier_ == std::this_thread::get_id()) return {};
    queue_done_.wait(queue, [&] { return applied_ >= ticket; });
    return {};
  }
  applying_ = true;
  applier_ = std::this_thread::get_id();
  const std::vector<peer::PeerConfig>* next = &list;
  std::shared_ptr<const std::vector<peer::PeerConfig>> queued;
  std::uint64_t up_to = ticket;
  for (;;) {
    queue.unlock();
    // The device of each pass: a run that ended meanwhile leaves nothing to configure.
    if (std::shared_ptr<DeviceConfigurer> dev = seams_.device()) ApplyOnce(*dev, *next);
    queue.lock();
    applied_ = up_to;
    queue_done_.notify_all();
    if (!pending_) break;
    queued = std::move(pending_);
    pending_.reset();
    next = queued.get();
    up_to = requested_;
  }
  applying_ = false;
  applier_ = {};
  return {};
}

void PeerSet::ApplyOnce(DeviceConfigurer& dev, const std::vector<peer::PeerConfig>& list) {
  // Only this pass replaces the lists, so the snapshot stays the current state throughout.
  const Snapshot before = Current();
  const std::vector<peer::PeerConfig>& current_list = *before.peers;
  const std::vector<PeerKey>& current_keys = *before.keys;

  // Keys the current list already parsed are taken from it: a network map repeats the same
  // peers frame after frame, and decoding thousands of keys each time is most of the work.
  std::unordered_map<std::string_view, std::size_t> by_text;
  by_text.reserve(current_list.size());
  for (std::size_t i = 0; i < current_list.size(); ++i) {
    if (current_keys[i].ok) by_text.emplace(current_list[i].public_key, i);
  }
  struct Valid {
    const peer::PeerConfig* cfg;
    const PeerKey* key;  // the current list's, or one in parsed
  };
  std::vector<Valid> valid;
  valid.reserve(list.size());
  std::deque<PeerKey> parsed;  // keys not in the current list; a deque keeps their addresses
  std::unordered_set<PublicKey> wanted;
  wanted.reserve(list.size());
  for (const peer::PeerConfig& p : list) {
    const PeerKey* key;
    if (auto it = by_text.find(p.public_key); it != by_text.end()) {
      key = &current_keys[it->second];
    } else {
      auto k = keys::ParsePublicKeyBase64(p.public_key);
      if (!k) {
        log::Warn("tunnel.peer.skipped",
                  {{"reason", "invalid_public_key"}, {"name", p.name}, {"err", k.error()}});
        continue;
      }
      key = &parsed.emplace_back(PeerKey{*k, k->Hex(), true});
    }
    if (p.allowed_ips.empty()) {
      log::Warn("tunnel.peer.skipped", {{"reason", "empty_allowed_ips"}, {"name", p.name}});
      continue;
    }
    if (!wanted.insert(key->key).second) continue;  // the first record of a key wins
    valid.push_back({&p, key});
  }

  // The current peers by key, the later of equal keys winning.
  std::unordered_map<PublicKey, std::size_t> current;
  current.reserve(current_list.size());
  for (std::size_t i = 0; i < current_list.size(); ++i) {
    if (current_keys[i].ok) current.insert_or_assign(current_keys[i].key, i);
  }

  // The new list as references first: when it equals the current one record for record
  // there is nothing to copy or rebuild.
  struct Entry {
    const peer::PeerConfig* cfg;
    const PeerKey* key;
  };
  std::vector<Entry> result;
  result.reserve(valid.size());
  std::vector<PublicKey> replaced_direct;
  for (const Valid& v : valid) {
    auto it = current.find(v.key->key);
    if (it != current.end()) {
      const peer::PeerConfig& old = current_list[it->second];
      if (!PeerConfigChanged(old, *v.cfg)) {
        result.push_back({v.cfg, v.key});
        continue;
      }
      // A relayed peer keeps its relay proxy as endpoint: an empty endpoint leaves it.
      const bool relayed = seams_.is_relayed && seams_.is_relayed(v.key->hex);
      if (base::Error err = dev.ReplacePeer(
              v.key->key, relayed ? std::string_view() : v.cfg->endpoint, v.cfg->allowed_ips)) {
        log::Warn("tunnel.peer.update_failed", {{"name", v.cfg->name}, {"err", err}});
        result.push_back({&old, &current_keys[it->second]});
      } else {
        if (!relayed && !v.cfg->endpoint.empty()) replaced_direct.push_back(v.key->key);
        result.push_back({v.cfg, v.key});
      }
      continue;
    }
    if (base::Error err = dev.AddPeer(v.key->key, v.cfg->endpoint, v.cfg->allowed_ips)) {
      log::Warn("tunnel.peer.add_failed", {{"name", v.cfg->name}, {"err", err}});
    } else {
      result.push_back({v.cfg, v.key});
    }
  }
  // Removals come after the adds and replaces, so a prefix moving from a vanished peer to a
  // new one is taken over before the old peer goes.
  std::vector<std::string> removed;
  std::vector<std::size_t> kept;
  for (const auto& [key, index] : current) {
    if (wanted.count(key)) continue;
    if (base::Error err = dev.RemovePeer(current_keys[index].key)) {
      log::Warn("tunnel.peer.remove_failed", {{"name", current_list[index].name}, {"err", err}});
      kept.push_back(index);
      continue;
    }
    removed.push_back(current_keys[index].hex);
  }
  for (std::size_t index : kept) result.push_back({&current_list[index], &current_keys[index]});

  bool same = result.size() == current_list.size();
  for (std::size_t i = 0; same && i < result.size(); ++i) same = *result[i].cfg == current_list[i];
  PeerList next;
  KeyList next_keys;
  if (!same) {
    std::vector<peer::PeerConfig> records;
    std::vector<PeerKey> record_keys;
    records.reserve(result.size());
    record_keys.reserve(result.size());
    for (const Entry& e : result) {
      records.push_back(*e.cfg);
      record_keys.push_back(*e.key);
    }
    next = std::make_shared<const std::vector<peer::PeerConfig>>(std::move(records));
    next_keys = std::make_shared<const std::vector<PeerKey>>(std::move(record_keys));
  }

  std::function<void()> cleanup;
  if (next || !removed.empty()) {
    std::unique_lock lock(mu_);
    if (next) Publish(std::move(next), std::move(next_keys));
    // A removed peer's relay binding goes in the same step as the peer: a binding made while
    // the removal ran is released here, and none is made after it.
    if (!removed.empty() && seams_.release_removed) cleanup = seams_.release_removed(removed);
  }
  if (cleanup) cleanup();
  if (!replaced_direct.empty() && seams_.reassert_relayed)
    seams_.reassert_relayed(dev, replaced_direct);
  if (seams_.changed) seams_.changed();
}

}  // namespace corvane::tunnel

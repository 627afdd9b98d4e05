// What the engine knows of the relay and STUN infrastructure, and what it derives from it:
// the rendezvous relay of each peer, the home-relay candidates and the STUN servers.

#include "tunnel/relay_infra.h"

#include <unordered_set>

#include "base/netip.h"
#include "netmap/netmap.h"
#include "tunnel/engine.h"

namespace corvane::tunnel {

// Holds the latest relay, STUN, map and ranking settings and answers from them which relay serves
// a peer, which relays may serve as home, and which STUN servers to ask. Setters replace values
// under mu_. The queries that need several values copy them in one locked step and compute after
// releasing it, so they see one consistent state and do not hold up the setters. The choices
// themselves are made by free functions that work on their arguments alone, and the Engine methods
// at the end forward to the shared RelayInfra.
std::string RelayHostPart(std::string_view endpoint) {
  std::string_view host, port;
  if (base::SplitHostPort(endpoint, &host, &port)) return std::string(host);
  return std::string(endpoint);
}

// Tries the home node, then its region, then the fallback, moving on whenever a step yields no
// endpoint. A fallback of "relay.example:443" with no match in the map gives that text and the
// server name "relay.example".
std::pair<std::string, std::string> ResolvePeerRelayEndpoint(const netmap::NetMapRelayMap* map,
                                                             const std::string& region,
                                                             const std::string& node_id,
                                                             const std::string& fallback) {
  // A node that is unknown or has no endpoint is not an error: the region is tried next.
  if (map && !node_id.empty()) {
    if (const netmap::NetMapRelayNode* node = map->NodeByID(node_id)) {
      std::string endpoint = node->RelayEndpoint();
      if (!endpoint.empty()) return {std::move(endpoint), node->hostname};
    }
  }
  if (map) {
    for (const netmap::NetMapRelayRegion& r : map->regions) {
      if (r.code != region) continue;
      for (const netmap::NetMapRelayNode& node : r.nodes) {
        std::string endpoint = node.RelayEndpoint();
        if (!endpoint.empty()) return {std::move(endpoint), node.hostname};
      }
      // Only the first region with this code is searched; when none of its nodes has an endpoint,
      // the fallback decides.
      break;
    }
  }
  if (fallback.empty()) return {};
  return {fallback, RelayHostPart(fallback)};
}

// Example: the ranking has A answering and B not, the map lists B, A, C, and the fallback equals
// C's endpoint. The result is A, B, C: B returns through the map behind A, and the fallback adds
// nothing.
std::vector<RelayCandidate> HomeRelayCandidatesFor(const netmap::NetMapRelayMap* map,
                                                   const RelayRanking* ranking,
                                                   const std::string& home_region,
                                                   const std::string& fallback) {
  std::vector<RelayCandidate> out;
  std::unordered_set<std::string> seen;
  auto add = [&](RelayCandidate c) {
    // Only the endpoint is compared and the first entry wins, so a fallback that repeats a map
    // node leaves that node's hostname and ID in place.
    if (seen.insert(c.endpoint).second) out.push_back(std::move(c));
  };
  // Without a home region neither the ranking nor the map is used, and at most the fallback
  // remains.
  if (!home_region.empty()) {
    if (ranking) {
      for (const RankedRelayNode& n : ranking->RegionNodes(home_region)) {
        if (n.ok && !n.endpoint.empty()) add({n.endpoint, n.hostname, n.node_id});
      }
    }
    if (map) {
      for (const netmap::NetMapRelayNode& node : map->RegionNodes(home_region)) {
        std::string endpoint = node.RelayEndpoint();
        if (!endpoint.empty()) add({std::move(endpoint), node.hostname, node.node_id});
      }
    }
  }
  if (!fallback.empty()) add({fallback, RelayHostPart(fallback), ""});
  return out;
}

RelayInfra::RelayInfra(std::string relay_endpoint, std::string stun_endpoint,
                       std::vector<std::string> fallback_stun)
    : fallback_stun_(std::move(fallback_stun)),
      relay_(std::move(relay_endpoint)),
      stun_(std::move(stun_endpoint)) {}

// Replaces all three values, empty ones included: an empty relay endpoint removes the fallback
// relay rather than keeping the earlier one.
void RelayInfra::Update(const std::string& relay_endpoint, const std::string& stun_endpoint,
                        const std::string& ticket) {
  std::lock_guard lock(mu_);
  relay_ = relay_endpoint;
  stun_ = stun_endpoint;
  ticket_ = ticket;
}

void RelayInfra::SetRelayMap(std::shared_ptr<const netmap::NetMapRelayMap> map,
                             const std::unordered_map<std::string, PeerRelayHome>& homes) {
  // Copied before locking, so that readers do not wait for the copy of a large table.
  std::unordered_map<std::string, PeerRelayHome> copy = homes;
  std::lock_guard lock(mu_);
  // Map and homes change in one locked step, so EndpointForPeer cannot pair a peer's new home with
  // the old map.
  map_ = std::move(map);
  peer_homes_ = std::move(copy);
}

void RelayInfra::SetHomeRegion(const std::string& region) {
  std::lock_guard lock(mu_);
  home_region_ = region;
}

// A null ranking is accepted: HomeCandidates then relies on the map and the fallback.
void RelayInfra::SetRanking(std::shared_ptr<const RelayRanking> ranking) {
  std::lock_guard lock(mu_);
  ranking_ = std::move(ranking);
}

void RelayInfra::SetProbeTrigger(std::function<void()> trigger) {
  std::lock_guard lock(mu_);
  probe_trigger_ = std::move(trigger);
}

void RelayInfra::SetHomeNodeChangeCallback(std::function<void(const std::string&)> callback) {
  std::lock_guard lock(mu_);
  on_home_node_change_ = std::move(callback);
}

std::string RelayInfra::HomeNodeID() const {
  std::lock_guard lock(mu_);
  return home_node_id_;
}

std::string RelayInfra::RelayAddr() const {
  std::lock_guard lock(mu_);
  return relay_;
}

std::string RelayInfra::Ticket() const {
  std::lock_guard lock(mu_);
  return ticket_;
}

// The returned pointer shares ownership, so the caller's map stays valid after SetRelayMap
// installs another.
std::shared_ptr<const netmap::NetMapRelayMap> RelayInfra::RelayMap() const {
  std::lock_guard lock(mu_);
  return map_;
}

void RelayInfra::RequestReprobe() {
  std::function<void()> trigger;
  {
    std::lock_guard lock(mu_);
    // Copied out and called after the lock is released, since mu_ is not recursive and a trigger
    // that called back into this object would block on it.
    trigger = probe_trigger_;
  }
  if (trigger) trigger();
}

void RelayInfra::PublishHomeNode(const std::string& node_id) {
  std::function<void(const std::string&)> callback;
  bool changed;
  {
    std::lock_guard lock(mu_);
    // Comparing and storing under one lock reports each change once: starting from empty,
    // publishing "a", "a", "b" calls the callback twice.
    changed = home_node_id_ != node_id;
    home_node_id_ = node_id;
    callback = on_home_node_change_;
  }
  if (changed && callback) callback(node_id);
}

// Empty both for a peer that has no entry and for an entry without a region.
std::string RelayInfra::PeerHomeRegion(const std::string& key_hex) const {
  std::lock_guard lock(mu_);
  auto it = peer_homes_.find(key_hex);
  return it == peer_homes_.end() ? std::string() : it->second.region;
}

std::pair<std::string, std::string> RelayInfra::EndpointForPeer(const std::string& key_hex) const {
  PeerRelayHome home;
  std::shared_ptr<const netmap::NetMapRelayMap> map;
  std::string fallback;
  {
    std::lock_guard lock(mu_);
    // A peer without an entry keeps an empty home, which skips the lookup by node ID.
    if (auto it = peer_homes_.find(key_hex); it != peer_homes_.end()) home = it->second;
    map = map_;
    fallback = relay_;
  }
  // The local shared pointer keeps the map alive while the function works on the raw one.
  return ResolvePeerRelayEndpoint(map.get(), home.region, home.node_id, fallback);
}

std::vector<RelayCandidate> RelayInfra::HomeCandidates() const {
  std::shared_ptr<const netmap::NetMapRelayMap> map;
  std::shared_ptr<const RelayRanking> ranking;
  std::string region, fallback;
  {
    std::lock_guard lock(mu_);
    map = map_;
    ranking = ranking_;
    region = home_region_;
    fallback = relay_;
  }
  // Runs unlocked because RegionNodes is a virtual call into another object's code; the local
  // pointers keep map and ranking alive meanwhile.
  return HomeRelayCandidatesFor(map.get(), ranking.get(), region, fallback);
}

std::vector<std::string> RelayInfra::STUNServers() const {
  std::string stun;
  {
    std::lock_guard lock(mu_);
    stun = stun_;
  }
  std::vector<std::string> out;
  if (!stun.empty()) out.push_back(stun);
  // Duplicates are kept: a map server "a" with fallbacks "b" and "a" gives a, b, a.
  out.insert(out.end(), fallback_stun_.begin(), fallback_stun_.end());
  return out;
}

// ---- the engine's forwarders ----

void Engine::UpdateInfra(const std::string& relay_endpoint, const std::string& stun_endpoint,
                         const std::string& ticket) {
  infra_.Update(relay_endpoint, stun_endpoint, ticket);
}

void Engine::SetRelayMap(std::shared_ptr<const netmap::NetMapRelayMap> map,
                         const std::unordered_map<std::string, PeerRelayHome>& homes) {
  // The homes go by reference because RelayInfra makes its own copy.
  infra_.SetRelayMap(std::move(map), homes);
}

void Engine::SetHomeRegion(const std::string& region) {
  infra_.SetHomeRegion(region);
}

void Engine::SetRelayRanking(std::shared_ptr<const RelayRanking> ranking) {
  infra_.SetRanking(std::move(ranking));
}

void Engine::SetRelayProbeTrigger(std::function<void()> trigger) {
  infra_.SetProbeTrigger(std::move(trigger));
}

void Engine::SetHomeRelayNodeChangeCallback(std::function<void(const std::string&)> callback) {
  // The callback will run on whichever thread calls PublishHomeNode, after that call has released
  // the lock.
  infra_.SetHomeNodeChangeCallback(std::move(callback));
}

std::string Engine::HomeRelayNodeID() const {
  return infra_.HomeNodeID();
}

std::vector<std::string> Engine::STUNServers() const {
  return infra_.STUNServers();
}

// A relayed peer's row shows the region of its home relay.
std::string Engine::HomeRelayRegionFor(const std::string& key_hex) const {
  return infra_.PeerHomeRegion(key_hex);
}

}  // namespace corvane::tunnel

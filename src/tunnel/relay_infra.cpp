// What the engine knows of the relay and STUN infrastructure, and what it derives from it:
// the rendezvous relay of each peer, the home-relay candidates and the STUN servers.

#include <unordered_set>

#include "base/netip.h"
#include "nat/stun.h"
#include "netmap/netmap.h"
#include "tunnel/engine.h"

namespace corvane::tunnel {

const std::vector<std::string> kDefaultSTUNServers = nat::DefaultSTUNServers();

std::string relayHostPart(std::string_view endpoint) {
  std::string_view host, port;
  if (base::SplitHostPort(endpoint, &host, &port)) return std::string(host);
  return std::string(endpoint);
}

std::pair<std::string, std::string> resolvePeerRelayEndpoint(const netmap::NetMapRelayMap* map,
                                                             const std::string& region,
                                                             const std::string& nodeID,
                                                             const std::string& fallback) {
  if (map && !nodeID.empty()) {
    if (const netmap::NetMapRelayNode* node = map->NodeByID(nodeID)) {
      std::string endpoint = node->RelayEndpoint();
      if (!endpoint.empty()) return {std::move(endpoint), node->Hostname};
    }
  }
  if (map) {
    for (const netmap::NetMapRelayRegion& r : map->Regions) {
      if (r.Code != region) continue;
      for (const netmap::NetMapRelayNode& node : r.Nodes) {
        std::string endpoint = node.RelayEndpoint();
        if (!endpoint.empty()) return {std::move(endpoint), node.Hostname};
      }
      break;
    }
  }
  if (fallback.empty()) return {};
  return {fallback, relayHostPart(fallback)};
}

std::vector<RelayCandidate> homeRelayCandidatesFor(const netmap::NetMapRelayMap* map,
                                                   const RelayRanking* ranking,
                                                   const std::string& homeRegion,
                                                   const std::string& fallback) {
  std::vector<RelayCandidate> out;
  std::unordered_set<std::string> seen;
  auto add = [&](RelayCandidate c) {
    if (seen.insert(c.endpoint).second) out.push_back(std::move(c));
  };
  if (!homeRegion.empty()) {
    if (ranking) {
      for (const RankedRelayNode& n : ranking->RegionNodes(homeRegion)) {
        if (n.OK && !n.Endpoint.empty()) add({n.Endpoint, n.Hostname, n.NodeID});
      }
    }
    if (map) {
      for (const netmap::NetMapRelayNode& node : map->RegionNodes(homeRegion)) {
        std::string endpoint = node.RelayEndpoint();
        if (!endpoint.empty()) add({std::move(endpoint), node.Hostname, node.NodeID});
      }
    }
  }
  if (!fallback.empty()) add({fallback, relayHostPart(fallback), ""});
  return out;
}

void Engine::UpdateInfra(const std::string& relayEndpoint, const std::string& stunEndpoint,
                         const std::string& ticket) {
  std::lock_guard lock(infraMu);
  curRelay = relayEndpoint;
  curStun = stunEndpoint;
  curTicket = ticket;
}

void Engine::SetRelayMap(std::shared_ptr<const netmap::NetMapRelayMap> map,
                         const std::unordered_map<std::string, PeerRelayHome>& homes) {
  std::unordered_map<std::string, PeerRelayHome> copy = homes;
  std::lock_guard lock(infraMu);
  relayMap = std::move(map);
  peerRelayHomes = std::move(copy);
}

void Engine::SetHomeRegion(const std::string& region) {
  std::lock_guard lock(infraMu);
  homeRegion = region;
}

void Engine::SetRelayRanking(std::shared_ptr<const RelayRanking> ranking) {
  std::lock_guard lock(infraMu);
  relayRanking = std::move(ranking);
}

void Engine::SetRelayProbeTrigger(std::function<void()> trigger) {
  std::lock_guard lock(infraMu);
  relayProbeTrigger = std::move(trigger);
}

void Engine::SetHomeRelayNodeChangeCallback(std::function<void(const std::string&)> callback) {
  std::lock_guard lock(infraMu);
  onHomeRelayNodeChange = std::move(callback);
}

std::string Engine::HomeRelayNodeID() const {
  std::lock_guard lock(infraMu);
  return homeRelayNodeID;
}

std::string Engine::relayAddr() const {
  std::lock_guard lock(infraMu);
  return curRelay;
}

std::string Engine::currentTicket() const {
  std::lock_guard lock(infraMu);
  return curTicket;
}

void Engine::requestRelayReprobe() {
  std::function<void()> trigger;
  {
    std::lock_guard lock(infraMu);
    trigger = relayProbeTrigger;
  }
  if (trigger) trigger();
}

void Engine::publishHomeRelayNode(const std::string& nodeID) {
  std::function<void(const std::string&)> callback;
  bool changed;
  {
    std::lock_guard lock(infraMu);
    changed = homeRelayNodeID != nodeID;
    homeRelayNodeID = nodeID;
    callback = onHomeRelayNodeChange;
  }
  if (changed && callback) callback(nodeID);
}

std::string Engine::peerHomeRegionFor(const std::string& keyHex) const {
  std::lock_guard lock(infraMu);
  auto it = peerRelayHomes.find(keyHex);
  return it == peerRelayHomes.end() ? std::string() : it->second.Region;
}

// A relayed peer's row shows the region of its home relay.
std::string Engine::homeRelayRegionFor(const std::string& keyHex) const {
  return peerHomeRegionFor(keyHex);
}

std::pair<std::string, std::string> Engine::relayEndpointForPeer(const std::string& keyHex) const {
  PeerRelayHome home;
  std::shared_ptr<const netmap::NetMapRelayMap> map;
  std::string fallback;
  {
    std::lock_guard lock(infraMu);
    if (auto it = peerRelayHomes.find(keyHex); it != peerRelayHomes.end()) home = it->second;
    map = relayMap;
    fallback = curRelay;
  }
  return resolvePeerRelayEndpoint(map.get(), home.Region, home.NodeID, fallback);
}

std::vector<RelayCandidate> Engine::homeRelayCandidates() const {
  std::shared_ptr<const netmap::NetMapRelayMap> map;
  std::shared_ptr<const RelayRanking> ranking;
  std::string region, fallback;
  {
    std::lock_guard lock(infraMu);
    map = relayMap;
    ranking = relayRanking;
    region = homeRegion;
    fallback = curRelay;
  }
  return homeRelayCandidatesFor(map.get(), ranking.get(), region, fallback);
}

std::vector<std::string> Engine::stunServerCandidates() const {
  std::string stun;
  {
    std::lock_guard lock(infraMu);
    stun = curStun;
  }
  std::vector<std::string> out;
  if (!stun.empty()) out.push_back(stun);
  out.insert(out.end(), kDefaultSTUNServers.begin(), kDefaultSTUNServers.end());
  return out;
}

}  // namespace corvane::tunnel

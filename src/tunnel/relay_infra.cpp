// What the engine knows of the relay and STUN infrastructure, and what it derives from it:
// the rendezvous relay of each peer, the home-relay candidates and the STUN servers.

#include <unordered_set>

#include "base/netip.h"
#include "nat/stun.h"
#include "netmap/netmap.h"
#include "tunnel/engine.h"

namespace corvane::tunnel {

const std::vector<std::string> kDefaultSTUNServers = nat::DefaultSTUNServers();

std::string RelayHostPart(std::string_view endpoint) {
  std::string_view host, port;
  if (base::SplitHostPort(endpoint, &host, &port)) return std::string(host);
  return std::string(endpoint);
}

std::pair<std::string, std::string> ResolvePeerRelayEndpoint(const netmap::NetMapRelayMap* map,
                                                             const std::string& region,
                                                             const std::string& node_id,
                                                             const std::string& fallback) {
  if (map && !node_id.empty()) {
    if (const netmap::NetMapRelayNode* node = map->NodeByID(node_id)) {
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
  return {fallback, RelayHostPart(fallback)};
}

std::vector<RelayCandidate> HomeRelayCandidatesFor(const netmap::NetMapRelayMap* map,
                                                   const RelayRanking* ranking,
                                                   const std::string& home_region,
                                                   const std::string& fallback) {
  std::vector<RelayCandidate> out;
  std::unordered_set<std::string> seen;
  auto add = [&](RelayCandidate c) {
    if (seen.insert(c.endpoint).second) out.push_back(std::move(c));
  };
  if (!home_region.empty()) {
    if (ranking) {
      for (const RankedRelayNode& n : ranking->RegionNodes(home_region)) {
        if (n.OK && !n.Endpoint.empty()) add({n.Endpoint, n.Hostname, n.NodeID});
      }
    }
    if (map) {
      for (const netmap::NetMapRelayNode& node : map->RegionNodes(home_region)) {
        std::string endpoint = node.RelayEndpoint();
        if (!endpoint.empty()) add({std::move(endpoint), node.Hostname, node.NodeID});
      }
    }
  }
  if (!fallback.empty()) add({fallback, RelayHostPart(fallback), ""});
  return out;
}

void Engine::UpdateInfra(const std::string& relay_endpoint, const std::string& stun_endpoint,
                         const std::string& ticket) {
  std::lock_guard lock(infra_mu_);
  cur_relay_ = relay_endpoint;
  cur_stun_ = stun_endpoint;
  cur_ticket_ = ticket;
}

void Engine::SetRelayMap(std::shared_ptr<const netmap::NetMapRelayMap> map,
                         const std::unordered_map<std::string, PeerRelayHome>& homes) {
  std::unordered_map<std::string, PeerRelayHome> copy = homes;
  std::lock_guard lock(infra_mu_);
  relay_map_ = std::move(map);
  peer_relay_homes_ = std::move(copy);
}

void Engine::SetHomeRegion(const std::string& region) {
  std::lock_guard lock(infra_mu_);
  home_region_ = region;
}

void Engine::SetRelayRanking(std::shared_ptr<const RelayRanking> ranking) {
  std::lock_guard lock(infra_mu_);
  relay_ranking_ = std::move(ranking);
}

void Engine::SetRelayProbeTrigger(std::function<void()> trigger) {
  std::lock_guard lock(infra_mu_);
  relay_probe_trigger_ = std::move(trigger);
}

void Engine::SetHomeRelayNodeChangeCallback(std::function<void(const std::string&)> callback) {
  std::lock_guard lock(infra_mu_);
  on_home_relay_node_change_ = std::move(callback);
}

std::string Engine::HomeRelayNodeID() const {
  std::lock_guard lock(infra_mu_);
  return home_relay_node_id_;
}

std::string Engine::RelayAddr() const {
  std::lock_guard lock(infra_mu_);
  return cur_relay_;
}

std::string Engine::CurrentTicket() const {
  std::lock_guard lock(infra_mu_);
  return cur_ticket_;
}

void Engine::RequestRelayReprobe() {
  std::function<void()> trigger;
  {
    std::lock_guard lock(infra_mu_);
    trigger = relay_probe_trigger_;
  }
  if (trigger) trigger();
}

void Engine::PublishHomeRelayNode(const std::string& node_id) {
  std::function<void(const std::string&)> callback;
  bool changed;
  {
    std::lock_guard lock(infra_mu_);
    changed = home_relay_node_id_ != node_id;
    home_relay_node_id_ = node_id;
    callback = on_home_relay_node_change_;
  }
  if (changed && callback) callback(node_id);
}

std::string Engine::PeerHomeRegionFor(const std::string& keyHex) const {
  std::lock_guard lock(infra_mu_);
  auto it = peer_relay_homes_.find(keyHex);
  return it == peer_relay_homes_.end() ? std::string() : it->second.Region;
}

// A relayed peer's row shows the region of its home relay.
std::string Engine::HomeRelayRegionFor(const std::string& keyHex) const {
  return PeerHomeRegionFor(keyHex);
}

std::pair<std::string, std::string> Engine::RelayEndpointForPeer(const std::string& keyHex) const {
  PeerRelayHome home;
  std::shared_ptr<const netmap::NetMapRelayMap> map;
  std::string fallback;
  {
    std::lock_guard lock(infra_mu_);
    if (auto it = peer_relay_homes_.find(keyHex); it != peer_relay_homes_.end()) home = it->second;
    map = relay_map_;
    fallback = cur_relay_;
  }
  return ResolvePeerRelayEndpoint(map.get(), home.Region, home.NodeID, fallback);
}

std::vector<RelayCandidate> Engine::HomeRelayCandidates() const {
  std::shared_ptr<const netmap::NetMapRelayMap> map;
  std::shared_ptr<const RelayRanking> ranking;
  std::string region, fallback;
  {
    std::lock_guard lock(infra_mu_);
    map = relay_map_;
    ranking = relay_ranking_;
    region = home_region_;
    fallback = cur_relay_;
  }
  return HomeRelayCandidatesFor(map.get(), ranking.get(), region, fallback);
}

std::vector<std::string> Engine::StunServerCandidates() const {
  std::string stun;
  {
    std::lock_guard lock(infra_mu_);
    stun = cur_stun_;
  }
  std::vector<std::string> out;
  if (!stun.empty()) out.push_back(stun);
  out.insert(out.end(), kDefaultSTUNServers.begin(), kDefaultSTUNServers.end());
  return out;
}

}  // namespace corvane::tunnel

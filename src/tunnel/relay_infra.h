#pragma once
// What the engine knows of the relay and STUN infrastructure of the current network map, and
// what it derives from it: the rendezvous relay of each peer, the home-relay candidates, the
// STUN servers, and the home relay node in use. Set at every frame, also between runs.
//
// It owns its lock, held with no other; callbacks run after it is released.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corvane::netmap {
struct NetMapRelayMap;
}

namespace corvane::tunnel {

// One peer's home relay, from the network map; keyed by the peer's hex key.
struct PeerRelayHome {
  std::string region;
  std::string node_id;
  friend bool operator==(const PeerRelayHome&, const PeerRelayHome&) = default;
};

// One relay node of a region as the latency ranking orders it.
struct RankedRelayNode {
  std::string node_id;
  std::string hostname;
  std::string endpoint;  // relay endpoint text
  bool ok = false;       // the node answered the latency probe
};

// The latest relay latency ranking as the engine reads it: a region's nodes in ranking order.
// Shared and never modified once handed over.
class RelayRanking {
 public:
  virtual ~RelayRanking() = default;
  virtual std::vector<RankedRelayNode> RegionNodes(std::string_view code) const = 0;
};

// One home-relay candidate.
struct RelayCandidate {
  std::string endpoint;
  std::string hostname;
  std::string node_id;  // empty for the network map's relay endpoint
  friend bool operator==(const RelayCandidate&, const RelayCandidate&) = default;
};

// The relay endpoint and TLS server name through which a peer with this home is reached:
// its home node, else the first node of its home region with an endpoint, else the fallback
// relay endpoint (its host part as server name). Empty: no relay for the peer.
std::pair<std::string, std::string> ResolvePeerRelayEndpoint(const netmap::NetMapRelayMap* map,
                                                             const std::string& region,
                                                             const std::string& node_id,
                                                             const std::string& fallback);
// Ranked reachable nodes of the home region, then its other nodes in map order, then the
// fallback; each endpoint once.
std::vector<RelayCandidate> HomeRelayCandidatesFor(const netmap::NetMapRelayMap* map,
                                                   const RelayRanking* ranking,
                                                   const std::string& home_region,
                                                   const std::string& fallback);

// The host part of "host:port" (brackets removed), or the whole text when it is not one.
std::string RelayHostPart(std::string_view endpoint);

class RelayInfra {
 public:
  // The relay and STUN endpoints the configuration names, until the first update, and the
  // STUN servers asked after the network map's.
  RelayInfra(std::string relay_endpoint, std::string stun_endpoint,
             std::vector<std::string> fallback_stun);
  RelayInfra(const RelayInfra&) = delete;
  RelayInfra& operator=(const RelayInfra&) = delete;

  void Update(const std::string& relay_endpoint, const std::string& stun_endpoint,
              const std::string& ticket);
  void SetRelayMap(std::shared_ptr<const netmap::NetMapRelayMap> map,
                   const std::unordered_map<std::string, PeerRelayHome>& homes);
  void SetHomeRegion(const std::string& region);
  void SetRanking(std::shared_ptr<const RelayRanking> ranking);
  void SetProbeTrigger(std::function<void()> trigger);
  void SetHomeNodeChangeCallback(std::function<void(const std::string&)> callback);

  std::string HomeNodeID() const;
  std::string RelayAddr() const;
  std::string Ticket() const;
  std::shared_ptr<const netmap::NetMapRelayMap> RelayMap() const;
  // Asks for a new latency ranking (through the trigger, when set).
  void RequestReprobe();
  // Records the home relay node in use; the callback hears of a change.
  void PublishHomeNode(const std::string& node_id);
  // The home region of a peer (hex key); empty when the map names none.
  std::string PeerHomeRegion(const std::string& key_hex) const;
  // The relay endpoint and TLS server name of a peer (ResolvePeerRelayEndpoint).
  std::pair<std::string, std::string> EndpointForPeer(const std::string& key_hex) const;
  std::vector<RelayCandidate> HomeCandidates() const;
  // The network map's STUN server (if any) followed by the fallback ones.
  std::vector<std::string> STUNServers() const;

 private:
  const std::vector<std::string> fallback_stun_;
  mutable std::mutex mu_;
  std::string relay_;
  std::string stun_;
  std::string ticket_;
  std::shared_ptr<const netmap::NetMapRelayMap> map_;
  std::unordered_map<std::string, PeerRelayHome> peer_homes_;
  std::string home_region_;
  std::shared_ptr<const RelayRanking> ranking_;
  std::function<void()> probe_trigger_;
  std::string home_node_id_;
  std::function<void(const std::string&)> on_home_node_change_;
};

}  // namespace corvane::tunnel

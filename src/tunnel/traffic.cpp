// The engine's side of the packet chain: its public filter and traffic methods forward to
// the chain, which learns from the engine which peer carries an address; the peers' traffic
// totals and paths come from the peer set, the relay bindings and the device.

#include <algorithm>

#include "tunnel/engine.h"

namespace corvane::tunnel {

// The lambda holds a bare engine pointer, so the chain must not call it once the engine is gone.
// It makes a new resolver at each call, so the chain sees the routes, relay bindings and peer
// stats of that moment and not those at setup.
PacketChain::Seams Engine::PacketChainSeams() {
  PacketChain::Seams seams;
  seams.peer_paths = [this] { return PeerPathResolver(); };
  return seams;
}

// ---- filter and grants ----

void Engine::SetPacketFilter(std::shared_ptr<filter::Filter> f) {
  chain_.SetPacketFilter(std::move(f));
}

void Engine::SetResourceAuthenticationHandler(ResourceAuthenticationHandler handler) {
  chain_.SetResourceAuthenticationHandler(std::move(handler));
}

void Engine::SetResourceAuthenticationChallenges(
    const std::vector<ResourceAuthenticationChallenge>& list) {
  chain_.SetResourceAuthenticationChallenges(list);
}

void Engine::SetResolvedGrantSettled(std::function<bool(base::Addr, const std::string&)> settled) {
  chain_.SetResolvedGrantSettled(std::move(settled));
}

void Engine::GrantResolved(base::Addr src, std::span<const base::Addr> dsts,
                           std::span<const std::string> resource_i_ds) {
  chain_.GrantResolved(src, dsts, resource_i_ds);
}

// ---- access recorder, observer, harvests ----

void Engine::SetAccessLockTargets(const std::vector<AccessLockTarget>& targets) {
  chain_.SetAccessLockTargets(targets);
}

void Engine::SetConnectionObserver(std::shared_ptr<ConnectionObserver> observer) {
  chain_.SetConnectionObserver(std::move(observer));
}

std::optional<TrafficWindow> Engine::HarvestTrafficWindow() {
  return chain_.HarvestTrafficWindow();
}

std::optional<Engine::ConnectionEvents> Engine::HarvestConnectionEvents() {
  return chain_.HarvestConnectionEvents();
}

void Engine::CloseAllFlows() {
  chain_.CloseAllFlows();
}

// Erases from a local copy, so the chain's own flows are untouched; an empty copy returns early
// and saves building the prefix list.
std::unordered_map<FlowKey, FlowStats> Engine::ActiveFlows() {
  auto flows = chain_.ActiveFlows();
  if (flows.empty()) return flows;
  // Only what the tunnel carries: flows to addresses outside every peer's prefixes are the
  // host's own business.
  const std::vector<base::Prefix> carried = CarriedPrefixes();
  std::erase_if(
      flows, [&](const auto& entry) { return !PrefixesContain(carried, entry.first.remote_addr); });
  return flows;
}

std::unordered_set<PeerFlowKey> Engine::SweepFlowStats() {
  return chain_.SweepFlowStats();
}

AccessLog Engine::HarvestAccessLog() {
  return chain_.HarvestAccessLog();
}

// No reader or a failed read gives nullopt, which a caller can tell from the empty map of a device
// without peers.
std::optional<std::map<std::string, PeerTrafficTotal>> Engine::PeerTrafficTotals() {
  auto reader = run_.StatsReader();
  if (!reader) return std::nullopt;
  auto stats = reader->PeerStats();
  if (!stats) return std::nullopt;
  std::map<std::string, PeerTrafficTotal> out;
  for (const auto& [key, s] : *stats) out.emplace(key, PeerTrafficTotal{s.tx_bytes, s.rx_bytes});
  return out;
}

// ---- peer paths ----

std::function<PeerPath(base::Addr)> Engine::PeerPathResolver() {
  // The function returned below captures shared snapshots and no engine pointer. It stays usable
  // when the engine moves on, but keeps answering from the moment it was made.
  std::shared_ptr<const std::vector<PeerRoute>> routes_now = peer_set_.Routes();
  if (!routes_now || routes_now->empty()) return [](base::Addr) { return PeerPath{}; };
  auto relayed = std::make_shared<const std::unordered_set<std::string>>(RelayedPeerKeys());
  std::shared_ptr<const PeerStatsMap> stats = LatestPublishedPeerStats();
  // The device is read only when no stats have been published. If that read fails too, stats stays
  // null and the paths come without an endpoint.
  if (!stats) {
    if (auto reader = run_.StatsReader()) {
      if (auto got = reader->PeerStats())
        stats = std::make_shared<const PeerStatsMap>(std::move(*got));
    }
  }
  return [routes_now, relayed, stats](base::Addr given) {
    const base::Addr a = given.Unmap();
    for (const PeerRoute& r : *routes_now) {
      if (!r.prefix.Contains(a)) continue;
      PeerPath p;
      p.peer_key_hex = r.key_hex;
      // A relayed peer returns before the stats are consulted, so its path carries no endpoint
      // even if the stats list one.
      if (relayed->count(r.key_hex)) {
        p.relayed = true;
        return p;
      }
      if (stats) {
        if (auto it = stats->find(r.key_hex); it != stats->end()) {
          // An endpoint text that does not parse leaves the endpoint at its default; the peer key
          // is still reported.
          if (auto ep = base::ParseAddrPort(it->second.endpoint)) p.endpoint = ep->Addr().Unmap();
        }
      }
      return p;
    }
    return PeerPath{};
  };
}

}  // namespace corvane::tunnel

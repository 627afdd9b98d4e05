// The engine's packet filter and traffic statistics: installing the filter with its resolved
// grants into the filter stage, the resource-authentication challenges, the access recorder's
// targets, the connection observer, the harvests and the peer paths that annotate them.

#include <algorithm>

#include "base/log.h"
#include "tunnel/engine.h"

namespace corvane::tunnel {

namespace log = base::log;

// ---- filter and grants ----

void Engine::SetPacketFilter(std::shared_ptr<filter::Filter> f) {
  const base::MonoTime now = grantQueue->clock().Now();
  std::lock_guard lock(filterMu);
  curFilter = std::move(f);
  curFilterPublished = false;
  installFilterLocked(now);
}

void Engine::SetResourceAuthenticationHandler(ResourceAuthenticationHandler handler) {
  std::lock_guard lock(filterMu);
  resourceAuthenticationHandler = std::move(handler);
  if (activeFilterTUN)
    activeFilterTUN->SetResourceAuthenticationChallenges(
        resourceAuthenticationChallenges.value_or(std::vector<ResourceAuthenticationChallenge>{}),
        resourceAuthenticationHandler);
}

void Engine::SetResourceAuthenticationChallenges(
    const std::vector<ResourceAuthenticationChallenge>& list) {
  std::lock_guard lock(filterMu);
  if (list.empty()) {
    resourceAuthenticationChallenges.reset();
  } else {
    resourceAuthenticationChallenges = list;
  }
  if (activeFilterTUN)
    activeFilterTUN->SetResourceAuthenticationChallenges(list, resourceAuthenticationHandler);
}

void Engine::SetResolvedGrantSettled(std::function<bool(base::Addr, const std::string&)> settled) {
  std::lock_guard lock(filterMu);
  grantSettled = std::move(settled);
}

void Engine::GrantResolved(base::Addr src, std::span<const base::Addr> dsts,
                           std::span<const std::string> resourceIDs) {
  if (!src.IsValid() || dsts.empty() || resourceIDs.empty()) return;
  const base::MonoTime now = grantQueue->clock().Now();
  std::lock_guard lock(filterMu);
  if (!curFilter) return;
  bool appended = false;
  for (base::Addr given : dsts) {
    const base::Addr dst = given.Unmap();
    for (const std::string& id : resourceIDs) {
      if (grantSettled && grantSettled(dst, id)) continue;
      if (!curFilter->GrantFor(src, dst, id)) continue;
      ResolvedGrant candidate{src, dst, id, now + kGrantLifetime};
      auto it = std::find_if(resolvedGrants.begin(), resolvedGrants.end(),
                             [&](const ResolvedGrant& g) { return g.same(candidate); });
      if (it != resolvedGrants.end()) {
        it->expires = candidate.expires;
        continue;
      }
      resolvedGrants.push_back(std::move(candidate));
      appended = true;
      log::Debug("tunnel.resolved_grant.added",
                 {{"src", src.String()}, {"dst", dst.String()}, {"resource_id", id}});
    }
  }
  if (appended) installFilterLocked(now);
}

bool Engine::grantDoneLocked(base::MonoTime now, const ResolvedGrant& g) const {
  if (!(now < g.expires)) return true;
  if (grantSettled) return grantSettled(g.dst, g.resourceID);
  return false;
}

void Engine::pruneResolvedGrants() {
  const base::MonoTime now = grantQueue->clock().Now();
  std::lock_guard lock(filterMu);
  const bool anyDone = std::any_of(resolvedGrants.begin(), resolvedGrants.end(),
                                   [&](const ResolvedGrant& g) { return grantDoneLocked(now, g); });
  if (anyDone) {
    installFilterLocked(now);
  } else {
    armGrantPruneLocked();
  }
}

// One timer, due at the earliest expiry: a refreshed grant is pruned at its moved expiry
// too, not only when a later addition happens to arm a prune.
void Engine::armGrantPruneLocked() {
  if (resolvedGrants.empty()) {
    grantPruneTimer->Stop();
    return;
  }
  base::MonoTime earliest = resolvedGrants.front().expires;
  for (const ResolvedGrant& g : resolvedGrants) earliest = std::min(earliest, g.expires);
  grantPruneTimer->ResetAt(earliest);
}

void Engine::installFilterLocked(base::MonoTime now) {
  if (!curFilter) {
    installedFilter.reset();
    resolvedGrants.clear();
    armGrantPruneLocked();
    if (activeFilterTUN) activeFilterTUN->SetFilter(nullptr);
    return;
  }
  std::vector<filter::Rule> rules;
  std::vector<ResolvedGrant> kept;
  for (ResolvedGrant& g : resolvedGrants) {
    if (grantDoneLocked(now, g)) continue;
    auto rule = curFilter->GrantFor(g.src, g.dst, g.resourceID);
    if (!rule) continue;
    rules.push_back(std::move(*rule));
    kept.push_back(std::move(g));
  }
  resolvedGrants = std::move(kept);

  std::shared_ptr<filter::Filter> next;
  if (!rules.empty()) {
    next = curFilter->With(std::move(rules));
  } else if (curFilter == installedFilter || !curFilterPublished) {
    next = curFilter;
  } else {
    // curFilter was in force before: packet tasks may still hold it, so it is not changed.
    next = curFilter->With({});
  }
  if (installedFilter && next != installedFilter) next->InheritOutbound(*installedFilter);
  if (next == curFilter) curFilterPublished = true;
  installedFilter = std::move(next);
  armGrantPruneLocked();
  if (activeFilterTUN) activeFilterTUN->SetFilter(installedFilter);
}

// ---- access recorder, observer, harvests ----

void Engine::SetAccessLockTargets(const std::vector<AccessLockTarget>& targets) {
  accessRecorder->SetTargets(targets);
}

void Engine::SetConnectionObserver(std::shared_ptr<ConnectionObserver> observer) {
  accessRecorder->SetObserver(observer);
  std::shared_ptr<StatsTUN> dev;
  {
    std::lock_guard lock(statsTUNMu);
    connObserver = observer;
    dev = statsTUN;
  }
  if (dev) dev->SetObserver(std::move(observer));
}

std::optional<TrafficWindow> Engine::HarvestTrafficWindow() {
  auto dev = CurrentStatsTUN();
  if (!dev) return std::nullopt;
  return dev->HarvestTrafficWindow();
}

std::optional<Engine::connectionEvents> Engine::HarvestConnectionEvents() {
  auto dev = CurrentStatsTUN();
  if (!dev) return std::nullopt;
  auto [events, truncated] = dev->HarvestConnectionEvents();
  return connectionEvents{std::move(events), truncated};
}

void Engine::CloseAllFlows() {
  if (auto dev = CurrentStatsTUN()) dev->CloseAllFlows();
}

std::unordered_map<FlowKey, FlowStats> Engine::ActiveFlows() {
  auto dev = CurrentStatsTUN();
  if (!dev) return {};
  auto flows = dev->ActiveSnapshot();
  // Only what the tunnel carries: flows to addresses outside every peer's prefixes are the
  // host's own business.
  const std::vector<base::Prefix> carried = carriedPrefixes();
  std::erase_if(
      flows, [&](const auto& entry) { return !prefixesContain(carried, entry.first.RemoteAddr); });
  return flows;
}

std::unordered_set<PeerFlowKey> Engine::SweepFlowStats() {
  auto dev = CurrentStatsTUN();
  if (!dev) return {};
  return dev->Sweep();
}

AccessLog Engine::HarvestAccessLog() {
  AccessLog out = accessRecorder->Harvest();
  if (out.Blocked.empty() && out.Attempts.empty()) return out;
  const auto resolve = PeerPathResolver();
  for (BlockedFlow& b : out.Blocked) b.Path = resolve(b.SrcAddr);
  for (AccessAttempt& a : out.Attempts) a.Path = resolve(a.DstAddr);
  return out;
}

std::optional<std::map<std::string, PeerTrafficTotal>> Engine::PeerTrafficTotals() {
  auto reader = currentPeerStatsReader();
  if (!reader) return std::nullopt;
  auto stats = reader->PeerStats();
  if (!stats) return std::nullopt;
  std::map<std::string, PeerTrafficTotal> out;
  for (const auto& [key, s] : *stats) out.emplace(key, PeerTrafficTotal{s.TxBytes, s.RxBytes});
  return out;
}

// ---- peer paths ----

std::function<PeerPath(base::Addr)> Engine::PeerPathResolver() {
  std::shared_ptr<const std::vector<PeerRoute>> routes_now = peerSet.Routes();
  if (!routes_now || routes_now->empty()) return [](base::Addr) { return PeerPath{}; };
  auto relayed = std::make_shared<const std::unordered_set<std::string>>(relayedPeerKeys());
  std::shared_ptr<const PeerStatsMap> stats = latestPublishedPeerStats();
  if (!stats) {
    if (auto reader = currentPeerStatsReader()) {
      if (auto got = reader->PeerStats())
        stats = std::make_shared<const PeerStatsMap>(std::move(*got));
    }
  }
  return [routes_now, relayed, stats](base::Addr given) {
    const base::Addr a = given.Unmap();
    for (const PeerRoute& r : *routes_now) {
      if (!r.prefix.Contains(a)) continue;
      PeerPath p;
      p.PeerKeyHex = r.keyHex;
      if (relayed->count(r.keyHex)) {
        p.Relayed = true;
        return p;
      }
      if (stats) {
        if (auto it = stats->find(r.keyHex); it != stats->end()) {
          if (auto ep = base::ParseAddrPort(it->second.Endpoint)) p.Endpoint = ep->Addr().Unmap();
        }
      }
      return p;
    }
    return PeerPath{};
  };
}

std::vector<ConnectionEvent> Engine::annotateConnections(std::vector<ConnectionEvent> events) {
  const auto resolve = PeerPathResolver();
  std::erase_if(events, [&](ConnectionEvent& e) {
    e.Path = resolve(e.RemoteAddr);
    return e.Path.PeerKeyHex.empty() && e.Direction == FlowDirection::Outbound && e.RxBytes == 0;
  });
  return events;
}

}  // namespace corvane::tunnel

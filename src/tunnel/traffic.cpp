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
  const base::MonoTime now = grant_queue_->clock().Now();
  std::lock_guard lock(filter_mu_);
  cur_filter_ = std::move(f);
  cur_filter_published_ = false;
  InstallFilterLocked(now);
}

void Engine::SetResourceAuthenticationHandler(ResourceAuthenticationHandler handler) {
  std::lock_guard lock(filter_mu_);
  resource_authentication_handler_ = std::move(handler);
  if (active_filter_tun_)
    active_filter_tun_->SetResourceAuthenticationChallenges(
        resource_authentication_challenges_.value_or(
            std::vector<ResourceAuthenticationChallenge>{}),
        resource_authentication_handler_);
}

void Engine::SetResourceAuthenticationChallenges(
    const std::vector<ResourceAuthenticationChallenge>& list) {
  std::lock_guard lock(filter_mu_);
  if (list.empty()) {
    resource_authentication_challenges_.reset();
  } else {
    resource_authentication_challenges_ = list;
  }
  if (active_filter_tun_)
    active_filter_tun_->SetResourceAuthenticationChallenges(list, resource_authentication_handler_);
}

void Engine::SetResolvedGrantSettled(std::function<bool(base::Addr, const std::string&)> settled) {
  std::lock_guard lock(filter_mu_);
  grant_settled_ = std::move(settled);
}

void Engine::GrantResolved(base::Addr src, std::span<const base::Addr> dsts,
                           std::span<const std::string> resource_i_ds) {
  if (!src.IsValid() || dsts.empty() || resource_i_ds.empty()) return;
  const base::MonoTime now = grant_queue_->clock().Now();
  std::lock_guard lock(filter_mu_);
  if (!cur_filter_) return;
  bool appended = false;
  for (base::Addr given : dsts) {
    const base::Addr dst = given.Unmap();
    for (const std::string& id : resource_i_ds) {
      if (grant_settled_ && grant_settled_(dst, id)) continue;
      if (!cur_filter_->GrantFor(src, dst, id)) continue;
      ResolvedGrant candidate{src, dst, id, now + kGrantLifetime};
      auto it = std::find_if(resolved_grants_.begin(), resolved_grants_.end(),
                             [&](const ResolvedGrant& g) { return g.Same(candidate); });
      if (it != resolved_grants_.end()) {
        it->expires = candidate.expires;
        continue;
      }
      resolved_grants_.push_back(std::move(candidate));
      appended = true;
      log::Debug("tunnel.resolved_grant.added",
                 {{"src", src.String()}, {"dst", dst.String()}, {"resource_id", id}});
    }
  }
  if (appended) InstallFilterLocked(now);
}

bool Engine::GrantDoneLocked(base::MonoTime now, const ResolvedGrant& g) const {
  if (!(now < g.expires)) return true;
  if (grant_settled_) return grant_settled_(g.dst, g.resource_id);
  return false;
}

void Engine::PruneResolvedGrants() {
  const base::MonoTime now = grant_queue_->clock().Now();
  std::lock_guard lock(filter_mu_);
  const bool any_done =
      std::any_of(resolved_grants_.begin(), resolved_grants_.end(),
                  [&](const ResolvedGrant& g) { return GrantDoneLocked(now, g); });
  if (any_done) {
    InstallFilterLocked(now);
  } else {
    ArmGrantPruneLocked();
  }
}

// One timer, due at the earliest expiry: a refreshed grant is pruned at its moved expiry
// too, not only when a later addition happens to arm a prune.
void Engine::ArmGrantPruneLocked() {
  if (resolved_grants_.empty()) {
    grant_prune_timer_->Stop();
    return;
  }
  base::MonoTime earliest = resolved_grants_.front().expires;
  for (const ResolvedGrant& g : resolved_grants_) earliest = std::min(earliest, g.expires);
  grant_prune_timer_->ResetAt(earliest);
}

void Engine::InstallFilterLocked(base::MonoTime now) {
  if (!cur_filter_) {
    installed_filter_.reset();
    resolved_grants_.clear();
    ArmGrantPruneLocked();
    if (active_filter_tun_) active_filter_tun_->SetFilter(nullptr);
    return;
  }
  std::vector<filter::Rule> rules;
  std::vector<ResolvedGrant> kept;
  for (ResolvedGrant& g : resolved_grants_) {
    if (GrantDoneLocked(now, g)) continue;
    auto rule = cur_filter_->GrantFor(g.src, g.dst, g.resource_id);
    if (!rule) continue;
    rules.push_back(std::move(*rule));
    kept.push_back(std::move(g));
  }
  resolved_grants_ = std::move(kept);

  std::shared_ptr<filter::Filter> next;
  if (!rules.empty()) {
    next = cur_filter_->With(std::move(rules));
  } else if (cur_filter_ == installed_filter_ || !cur_filter_published_) {
    next = cur_filter_;
  } else {
    // cur_filter_ was in force before: packet tasks may still hold it, so it is not changed.
    next = cur_filter_->With({});
  }
  if (installed_filter_ && next != installed_filter_) next->InheritOutbound(*installed_filter_);
  if (next == cur_filter_) cur_filter_published_ = true;
  installed_filter_ = std::move(next);
  ArmGrantPruneLocked();
  if (active_filter_tun_) active_filter_tun_->SetFilter(installed_filter_);
}

// ---- access recorder, observer, harvests ----

void Engine::SetAccessLockTargets(const std::vector<AccessLockTarget>& targets) {
  access_recorder_->SetTargets(targets);
}

void Engine::SetConnectionObserver(std::shared_ptr<ConnectionObserver> observer) {
  access_recorder_->SetObserver(observer);
  std::shared_ptr<StatsTUN> dev;
  {
    std::lock_guard lock(stats_tun_mu_);
    conn_observer_ = observer;
    dev = stats_tun_;
  }
  if (dev) dev->SetObserver(std::move(observer));
}

std::optional<TrafficWindow> Engine::HarvestTrafficWindow() {
  auto dev = CurrentStatsTUN();
  if (!dev) return std::nullopt;
  return dev->HarvestTrafficWindow();
}

std::optional<Engine::ConnectionEvents> Engine::HarvestConnectionEvents() {
  auto dev = CurrentStatsTUN();
  if (!dev) return std::nullopt;
  auto [events, truncated] = dev->HarvestConnectionEvents();
  return ConnectionEvents{std::move(events), truncated};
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
  const std::vector<base::Prefix> carried = CarriedPrefixes();
  std::erase_if(
      flows, [&](const auto& entry) { return !PrefixesContain(carried, entry.first.remote_addr); });
  return flows;
}

std::unordered_set<PeerFlowKey> Engine::SweepFlowStats() {
  auto dev = CurrentStatsTUN();
  if (!dev) return {};
  return dev->Sweep();
}

AccessLog Engine::HarvestAccessLog() {
  AccessLog out = access_recorder_->Harvest();
  if (out.blocked.empty() && out.attempts.empty()) return out;
  const auto resolve = PeerPathResolver();
  for (BlockedFlow& b : out.blocked) b.path = resolve(b.src_addr);
  for (AccessAttempt& a : out.attempts) a.path = resolve(a.dst_addr);
  return out;
}

std::optional<std::map<std::string, PeerTrafficTotal>> Engine::PeerTrafficTotals() {
  auto reader = CurrentPeerStatsReader();
  if (!reader) return std::nullopt;
  auto stats = reader->PeerStats();
  if (!stats) return std::nullopt;
  std::map<std::string, PeerTrafficTotal> out;
  for (const auto& [key, s] : *stats) out.emplace(key, PeerTrafficTotal{s.tx_bytes, s.rx_bytes});
  return out;
}

// ---- peer paths ----

std::function<PeerPath(base::Addr)> Engine::PeerPathResolver() {
  std::shared_ptr<const std::vector<PeerRoute>> routes_now = peer_set_.Routes();
  if (!routes_now || routes_now->empty()) return [](base::Addr) { return PeerPath{}; };
  auto relayed = std::make_shared<const std::unordered_set<std::string>>(RelayedPeerKeys());
  std::shared_ptr<const PeerStatsMap> stats = LatestPublishedPeerStats();
  if (!stats) {
    if (auto reader = CurrentPeerStatsReader()) {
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
      if (relayed->count(r.key_hex)) {
        p.relayed = true;
        return p;
      }
      if (stats) {
        if (auto it = stats->find(r.key_hex); it != stats->end()) {
          if (auto ep = base::ParseAddrPort(it->second.endpoint)) p.endpoint = ep->Addr().Unmap();
        }
      }
      return p;
    }
    return PeerPath{};
  };
}

std::vector<ConnectionEvent> Engine::AnnotateConnections(std::vector<ConnectionEvent> events) {
  const auto resolve = PeerPathResolver();
  std::erase_if(events, [&](ConnectionEvent& e) {
    e.path = resolve(e.remote_addr);
    return e.path.peer_key_hex.empty() && e.direction == FlowDirection::kOutbound &&
           e.rx_bytes == 0;
  });
  return events;
}

}  // namespace corvane::tunnel

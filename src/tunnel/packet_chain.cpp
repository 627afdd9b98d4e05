#include "tunnel/packet_chain.h"

#include <algorithm>

#include "base/log.h"

namespace corvane::tunnel {

namespace log = base::log;

PacketChain::PacketChain(Options options, Seams seams)
    : seams_(std::move(seams)),
      stats_clock_(options.stats_clock ? std::move(options.stats_clock) : SystemNow),
      probe_addr_(options.probe_addr),
      access_recorder_(NewAccessRecorder()),
      grant_queue_(options.grant_queue ? options.grant_queue : &base::TimerQueue::Default()),
      grant_prune_timer_(
          std::make_unique<base::Timer>(*grant_queue_, [this] { PruneResolvedGrants(); })) {}

// ---- the stages of a run ----

std::shared_ptr<StatsTUN> PacketChain::InstallStatsTUN(std::shared_ptr<wireguard::tun::Device> dev,
                                                       std::weak_ptr<const void> owner) {
  auto stage = std::make_shared<StatsTUN>(std::move(dev), stats_clock_, RandomFlowIDBase());
  if (auto hint = resource_hint_.load()) {
    stage->SetLocalHint([hint](base::Addr remote) { return (*hint)(base::Addr(), remote).first; });
  }
  if (probe_addr_) stage->SetProbeAddr(*probe_addr_);
  stage->SetAnnotator([this, owner = std::move(owner)](std::vector<ConnectionEvent> events) {
    if (auto held = owner.lock()) return AnnotateConnections(std::move(events));
    return events;
  });
  std::lock_guard lock(stats_tun_mu_);
  stage->SetObserver(conn_observer_);
  stats_tun_ = stage;
  return stage;
}

std::shared_ptr<FilterTUN> PacketChain::InstallFilterTUN(
    std::shared_ptr<wireguard::tun::Device> dev) {
  auto stage = NewFilterTUN(std::move(dev), access_recorder_, resource_hint_.load());
  std::lock_guard lock(filter_mu_);
  active_filter_tun_ = stage;
  stage->SetFilter(installed_filter_);
  if (installed_filter_ == cur_filter_) cur_filter_published_ = true;
  stage->SetResourceAuthenticationChallenges(
      resource_authentication_challenges_.value_or(std::vector<ResourceAuthenticationChallenge>{}),
      resource_authentication_handler_);
  return stage;
}

void PacketChain::ClearFilterTUN() {
  std::lock_guard lock(filter_mu_);
  active_filter_tun_.reset();
}

std::shared_ptr<StatsTUN> PacketChain::CurrentStatsTUN() const {
  std::lock_guard lock(stats_tun_mu_);
  return stats_tun_;
}

void PacketChain::SetResourceHint(ResourceHint hint) {
  auto shared = hint ? std::make_shared<const ResourceHint>(std::move(hint)) : nullptr;
  resource_hint_.store(shared);
  if (!shared) {
    access_recorder_->SetDomainHint(nullptr);
    return;
  }
  access_recorder_->SetDomainHint(
      [shared](base::Addr src, base::Addr dst) { return (*shared)(src, dst).first; });
}

// ---- filter and grants ----

void PacketChain::SetPacketFilter(std::shared_ptr<filter::Filter> f) {
  const base::MonoTime now = grant_queue_->clock().Now();
  std::lock_guard lock(filter_mu_);
  cur_filter_ = std::move(f);
  cur_filter_published_ = false;
  InstallFilterLocked(now);
}

void PacketChain::SetResourceAuthenticationHandler(ResourceAuthenticationHandler handler) {
  std::lock_guard lock(filter_mu_);
  resource_authentication_handler_ = std::move(handler);
  if (active_filter_tun_)
    active_filter_tun_->SetResourceAuthenticationChallenges(
        resource_authentication_challenges_.value_or(
            std::vector<ResourceAuthenticationChallenge>{}),
        resource_authentication_handler_);
}

void PacketChain::SetResourceAuthenticationChallenges(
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

void PacketChain::SetResolvedGrantSettled(
    std::function<bool(base::Addr, const std::string&)> settled) {
  std::lock_guard lock(filter_mu_);
  grant_settled_ = std::move(settled);
}

void PacketChain::GrantResolved(base::Addr src, std::span<const base::Addr> dsts,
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

std::size_t PacketChain::ResolvedGrantCount() const {
  std::lock_guard lock(filter_mu_);
  return resolved_grants_.size();
}

bool PacketChain::GrantDoneLocked(base::MonoTime now, const ResolvedGrant& g) const {
  if (!(now < g.expires)) return true;
  if (grant_settled_) return grant_settled_(g.dst, g.resource_id);
  return false;
}

void PacketChain::PruneResolvedGrants() {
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
void PacketChain::ArmGrantPruneLocked() {
  if (resolved_grants_.empty()) {
    grant_prune_timer_->Stop();
    return;
  }
  base::MonoTime earliest = resolved_grants_.front().expires;
  for (const ResolvedGrant& g : resolved_grants_) earliest = std::min(earliest, g.expires);
  grant_prune_timer_->ResetAt(earliest);
}

void PacketChain::InstallFilterLocked(base::MonoTime now) {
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

void PacketChain::SetAccessLockTargets(const std::vector<AccessLockTarget>& targets) {
  access_recorder_->SetTargets(targets);
}

void PacketChain::SetConnectionObserver(std::shared_ptr<ConnectionObserver> observer) {
  access_recorder_->SetObserver(observer);
  std::shared_ptr<StatsTUN> dev;
  {
    std::lock_guard lock(stats_tun_mu_);
    conn_observer_ = observer;
    dev = stats_tun_;
  }
  if (dev) dev->SetObserver(std::move(observer));
}

std::optional<TrafficWindow> PacketChain::HarvestTrafficWindow() {
  auto dev = CurrentStatsTUN();
  if (!dev) return std::nullopt;
  return dev->HarvestTrafficWindow();
}

std::optional<PacketChain::ConnectionEvents> PacketChain::HarvestConnectionEvents() {
  auto dev = CurrentStatsTUN();
  if (!dev) return std::nullopt;
  auto [events, truncated] = dev->HarvestConnectionEvents();
  return ConnectionEvents{std::move(events), truncated};
}

void PacketChain::CloseAllFlows() {
  if (auto dev = CurrentStatsTUN()) dev->CloseAllFlows();
}

std::unordered_map<FlowKey, FlowStats> PacketChain::ActiveFlows() {
  auto dev = CurrentStatsTUN();
  if (!dev) return {};
  return dev->ActiveSnapshot();
}

std::unordered_set<PeerFlowKey> PacketChain::SweepFlowStats() {
  auto dev = CurrentStatsTUN();
  if (!dev) return {};
  return dev->Sweep();
}

AccessLog PacketChain::HarvestAccessLog() {
  AccessLog out = access_recorder_->Harvest();
  if (out.blocked.empty() && out.attempts.empty()) return out;
  const auto resolve = PeerPaths();
  for (BlockedFlow& b : out.blocked) b.path = resolve(b.src_addr);
  for (AccessAttempt& a : out.attempts) a.path = resolve(a.dst_addr);
  return out;
}

std::vector<ConnectionEvent> PacketChain::AnnotateConnections(std::vector<ConnectionEvent> events) {
  const auto resolve = PeerPaths();
  std::erase_if(events, [&](ConnectionEvent& e) {
    e.path = resolve(e.remote_addr);
    return e.path.peer_key_hex.empty() && e.direction == FlowDirection::kOutbound &&
           e.rx_bytes == 0;
  });
  return events;
}

std::function<PeerPath(base::Addr)> PacketChain::PeerPaths() const {
  if (seams_.peer_paths) {
    if (auto resolve = seams_.peer_paths()) return resolve;
  }
  return [](base::Addr) { return PeerPath{}; };
}

}  // namespace corvane::tunnel

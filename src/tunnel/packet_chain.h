#pragma once
// The packet chain: the statistics and filter stages installed in front of the WireGuard
// device for each run, and what lasts across runs around them. The packet filter in force
// with its resolved grants, the resource-authentication challenges, the access recorder, the
// connection observer; the harvests read the statistics stage of the current or last run.
//
// The chain owns two locks, never held together and never held with another engine lock: the
// stage lock (the current statistics stage and the observer) and the filter lock (the filter,
// the grants, the challenges and the current filter stage; taken before a filter stage's own
// challenge lock). The packet path takes neither: the stages read what they were given.
// The seams are called with no chain lock held; the settled test runs under the filter lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/netip.h"
#include "base/sync.h"
#include "base/timer.h"
#include "filter/filter.h"
#include "tunnel/access.h"
#include "tunnel/filter_tun.h"
#include "tunnel/records.h"
#include "tunnel/stats_tun.h"

namespace corvane::tunnel {

// A narrow rule that lets src reach dst for one resource until it expires or settles.
struct ResolvedGrant {
  base::Addr src;
  base::Addr dst;
  std::string resource_id;
  base::MonoTime expires;
  bool Same(const ResolvedGrant& o) const {
    return src == o.src && dst == o.dst && resource_id == o.resource_id;
  }
};

class PacketChain {
 public:
  static constexpr base::Duration kGrantLifetime = std::chrono::seconds(60);

  // What the chain asks of the rest of the engine.
  struct Seams {
    // A snapshot of which peer carries an address (null: none does).
    std::function<std::function<PeerPath(base::Addr)>()> peer_paths;
  };

  struct Options {
    // The wall clock of the statistics stages.
    WallClock stats_clock = SystemNow;
    // Resolved grants expire on this queue's clock (null: the default queue).
    base::TimerQueue* grant_queue = nullptr;
    // This device's overlay address, which the statistics stage leaves out of its flows.
    std::optional<base::Addr> probe_addr;
  };

  explicit PacketChain(Options options, Seams seams = {});
  PacketChain(const PacketChain&) = delete;
  PacketChain& operator=(const PacketChain&) = delete;

  // The stages of a run, each over dev, with what was set so far. The statistics stage may
  // outlive the chain: it annotates closed connections only while owner (what keeps the
  // chain alive) lives.
  std::shared_ptr<StatsTUN> InstallStatsTUN(std::shared_ptr<wireguard::tun::Device> dev,
                                            std::weak_ptr<const void> owner);
  std::shared_ptr<FilterTUN> InstallFilterTUN(std::shared_ptr<wireguard::tun::Device> dev);
  // The run ended: later changes of the filter reach no stage.
  void ClearFilterTUN();
  // The statistics stage of the current or last run; null before the first.
  std::shared_ptr<StatsTUN> CurrentStatsTUN() const;

  // (source, destination) -> (domain, resource ids), for the stages installed after this and
  // for the access recorder at once. Set before a run.
  void SetResourceHint(ResourceHint hint);

  // The filter and resource authentication; values set between runs are kept for the next.
  void SetPacketFilter(std::shared_ptr<filter::Filter> f);
  void SetResourceAuthenticationHandler(ResourceAuthenticationHandler handler);
  void SetResourceAuthenticationChallenges(
      const std::vector<ResourceAuthenticationChallenge>& list);
  void SetResolvedGrantSettled(std::function<bool(base::Addr, const std::string&)> settled);
  // Each (dst, resource) the current filter lets src reach gets a narrow rule for
  // kGrantLifetime after its latest report (dsts taken unmapped).
  void GrantResolved(base::Addr src, std::span<const base::Addr> dsts,
                     std::span<const std::string> resource_i_ds);
  // The resolved grants in force.
  std::size_t ResolvedGrantCount() const;

  // Traffic sources (see Engine).
  void SetAccessLockTargets(const std::vector<AccessLockTarget>& targets);
  void SetConnectionObserver(std::shared_ptr<ConnectionObserver> observer);
  std::optional<TrafficWindow> HarvestTrafficWindow();
  struct ConnectionEvents {
    std::vector<ConnectionEvent> events;
    std::uint64_t truncated = 0;
  };
  std::optional<ConnectionEvents> HarvestConnectionEvents();
  void CloseAllFlows();
  AccessLog HarvestAccessLog();
  // Every live flow of the statistics stage (the engine keeps those its peers carry).
  std::unordered_map<FlowKey, FlowStats> ActiveFlows();
  std::unordered_set<PeerFlowKey> SweepFlowStats();
  // Sets each closed event's path and drops outbound attempts that no peer carries and that
  // received nothing.
  std::vector<ConnectionEvent> AnnotateConnections(std::vector<ConnectionEvent> events);

 private:
  std::function<PeerPath(base::Addr)> PeerPaths() const;
  // filter_mu_ held.
  void InstallFilterLocked(base::MonoTime now);
  bool GrantDoneLocked(base::MonoTime now, const ResolvedGrant& g) const;
  void PruneResolvedGrants();
  void ArmGrantPruneLocked();

  const Seams seams_;
  const WallClock stats_clock_;
  const std::optional<base::Addr> probe_addr_;
  base::AtomicSharedPtr<const ResourceHint> resource_hint_;
  // Lives as long as the chain; has locks of its own.
  const std::shared_ptr<AccessRecorder> access_recorder_;

  // Guarded by stats_tun_mu_.
  mutable std::mutex stats_tun_mu_;
  std::shared_ptr<StatsTUN> stats_tun_;
  std::shared_ptr<ConnectionObserver> conn_observer_;

  // Guarded by filter_mu_.
  mutable std::mutex filter_mu_;
  std::shared_ptr<filter::Filter> cur_filter_;
  bool cur_filter_published_ = false;  // cur_filter_ itself went to a filter stage
  std::shared_ptr<filter::Filter> installed_filter_;
  std::vector<ResolvedGrant> resolved_grants_;
  std::function<bool(base::Addr, const std::string&)> grant_settled_;
  std::shared_ptr<FilterTUN> active_filter_tun_;
  std::optional<std::vector<ResourceAuthenticationChallenge>> resource_authentication_challenges_;
  ResourceAuthenticationHandler resource_authentication_handler_;

  // Resolved grants expire on this queue's clock (tests give a manual one). The prune timer
  // comes last: it is destroyed first, so its callback never sees a half-destroyed chain.
  base::TimerQueue* const grant_queue_;
  std::unique_ptr<base::Timer> grant_prune_timer_;
};

}  // namespace corvane::tunnel

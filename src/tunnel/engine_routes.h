#pragma once
// The engine's route owner: the routes of the peers' allowed networks through the engine's own
// interface, kept equal to what the peer list wants, and the exit client's default and throw
// routes. Routes it found already present are used but never deleted. It owns its lock; the
// peer list is read before the lock is taken.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netip.h"
#include "peer/config.h"
#include "tunnel/routes.h"

namespace corvane::tunnel {

class EngineRoutes {
 public:
  using PeerList = std::shared_ptr<const std::vector<peer::PeerConfig>>;

  // ops makes the route changes; peers gives the current peer list.
  EngineRoutes(std::shared_ptr<RouteOps> ops, std::function<PeerList()> peers);
  EngineRoutes(const EngineRoutes&) = delete;
  EngineRoutes& operator=(const EngineRoutes&) = delete;

  // Routes go through ifname from now on (overlays: the interface's own prefixes, never routed
  // to a peer); throw routes a killed run left in the table are removed.
  void SetTarget(const std::string& ifname, std::vector<base::Prefix> overlays);
  // Adds what the peers want and removes what they no longer want; nothing without a target.
  void Reconcile();
  // Removes every route it added (the exit's default route first) and forgets the target.
  void Cleanup();
  // The exit wish (see Engine::SetExitRoute); applied at once on a target.
  base::Error SetExitRoute(std::optional<std::vector<base::Prefix>> bypass);
  bool ExitRouteActive() const;
  // The prefixes it added, ascending.
  std::vector<base::Prefix> Applied() const;

 private:
  base::Error ReconcileExitLocked(const std::vector<peer::PeerConfig>& peers);
  void RemoveExitRoutesLocked(std::string_view phase);

  const std::shared_ptr<RouteOps> ops_;
  const std::function<PeerList()> peers_;
  mutable std::mutex mu_;
  std::string if_;
  std::vector<base::Prefix> overlays_;
  std::map<base::Prefix, bool> applied_;  // prefixes added here (value unused)
  std::map<base::Prefix, bool> foreign_;  // wanted but present before: not ours to delete
  std::optional<std::vector<base::Prefix>> exit_bypass_;  // the exit route wished for
  std::set<base::Prefix> exit_throws_;                    // throw routes in the table
  bool exit_default_ = false;                             // the default route is in the table
};

}  // namespace corvane::tunnel

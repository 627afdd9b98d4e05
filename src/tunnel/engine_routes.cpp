// The engine's route owner: the routes of the peers' allowed networks through the engine's
// own interface, kept equal to what the peer list wants.

#include <cerrno>
#include <set>

#include "base/log.h"
#include "tunnel/engine.h"

namespace corvane::tunnel {

namespace log = base::log;

void Engine::setRouteTarget(const std::string& ifname, std::vector<base::Prefix> overlays) {
  std::lock_guard lock(routeMu);
  routeIf = ifname;
  routeOverlays = std::move(overlays);
  appliedRoutes.clear();
  foreignRoutes.clear();
}

void Engine::reconcileRoutes() {
  const PeerList list = snapshotPeers();
  std::lock_guard lock(routeMu);
  if (routeIf.empty()) return;
  const std::vector<base::Prefix> wanted = ComputeExtraRoutes(*list, routeOverlays);
  const std::set<base::Prefix> wantedSet(wanted.begin(), wanted.end());

  for (const base::Prefix& p : wanted) {
    if (appliedRoutes.count(p)) continue;
    base::Error err = routes->Add(routeIf, p);
    if (!err) {
      appliedRoutes.emplace(p, true);
      foreignRoutes.erase(p);
      log::Info("tunnel.route.applied", {{"route", p.String()}, {"interface", routeIf}});
    } else if (err.IsErrno(EEXIST)) {
      // Somebody else's route: it serves the prefix, but it is not ours to delete.
      if (foreignRoutes.emplace(p, true).second)
        log::Info("tunnel.route.preexisting", {{"route", p.String()}, {"interface", routeIf}});
    } else {
      log::Warn("tunnel.route.add_failed",
                {{"route", p.String()}, {"err", err}, {"action", "retry"}});
    }
  }
  for (auto it = appliedRoutes.begin(); it != appliedRoutes.end();) {
    const base::Prefix p = it->first;
    if (wantedSet.count(p)) {
      ++it;
      continue;
    }
    if (base::Error err = routes->Del(routeIf, p)) {
      log::Warn("tunnel.route.remove_failed",
                {{"route", p.String()}, {"err", err}, {"action", "abandon"}});
    } else {
      log::Info("tunnel.route.removed", {{"route", p.String()}, {"interface", routeIf}});
    }
    it = appliedRoutes.erase(it);
  }
  std::erase_if(foreignRoutes, [&](const auto& kv) { return !wantedSet.count(kv.first); });
}

void Engine::runRouteReconcile(const base::Context& ctx) {
  while (!ctx.WaitFor(kRouteReconcileInterval)) reconcileRoutes();
}

void Engine::cleanupRoutes() {
  std::lock_guard lock(routeMu);
  if (routeIf.empty()) return;
  for (const auto& [p, unused] : appliedRoutes) {
    if (base::Error err = routes->Del(routeIf, p))
      log::Warn("tunnel.route.remove_failed",
                {{"route", p.String()}, {"err", err}, {"phase", "shutdown"}});
  }
  routeIf.clear();
  routeOverlays.clear();
  appliedRoutes.clear();
  foreignRoutes.clear();
}

}  // namespace corvane::tunnel

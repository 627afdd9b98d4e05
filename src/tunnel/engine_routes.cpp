// The engine's route owner: the routes of the peers' allowed networks through the engine's
// own interface, kept equal to what the peer list wants.

#include <cerrno>
#include <set>

#include "base/log.h"
#include "tunnel/engine.h"

namespace corvane::tunnel {

namespace log = base::log;

namespace {

const base::Prefix kDefaultRoute4(base::Addr::From4({0, 0, 0, 0}), 0);

bool IsDefaultRoute4(const std::string& text) {
  auto p = base::ParsePrefix(text);
  return p.ok() && p->Bits() == 0 && p->Addr().Unmap().Is4();
}

bool CarriesDefaultRoute4(const std::vector<peer::PeerConfig>& peers) {
  for (const peer::PeerConfig& p : peers) {
    for (const std::string& text : p.AllowedIPs) {
      if (IsDefaultRoute4(text)) return true;
    }
  }
  return false;
}

// The peers without their IPv4 default routes, which the exit route carries.
std::vector<peer::PeerConfig> WithoutDefaultRoute4(const std::vector<peer::PeerConfig>& peers) {
  std::vector<peer::PeerConfig> out = peers;
  for (peer::PeerConfig& p : out) std::erase_if(p.AllowedIPs, IsDefaultRoute4);
  return out;
}

}  // namespace

void Engine::SetRouteTarget(const std::string& ifname, std::vector<base::Prefix> overlays) {
  std::lock_guard lock(route_mu_);
  route_if_ = ifname;
  route_overlays_ = std::move(overlays);
  applied_routes_.clear();
  foreign_routes_.clear();
  exit_throws_.clear();
  exit_default_ = false;
  // Throw routes in the engine's table are only ever the exit's: those there now were left by
  // a run that was killed (routes through its interface went with the interface).
  if (auto stale = routes_->Throws(); stale.ok()) {
    for (const base::Prefix& p : *stale) {
      if (base::Error err = routes_->DelThrow(p)) {
        log::Warn("tunnel.exit_route.remove_failed",
                  {{"route", p.String()}, {"phase", "start"}, {"err", err}});
      }
    }
  } else {
    log::Warn("tunnel.exit_route.list_failed", {{"err", stale.error()}});
  }
}

base::Error Engine::SetExitRoute(std::optional<std::vector<base::Prefix>> bypass) {
  const PeerList list = SnapshotPeers();
  std::lock_guard lock(route_mu_);
  exit_bypass_ = std::move(bypass);
  return ReconcileExitLocked(*list);
}

bool Engine::ExitRouteActive() const {
  std::lock_guard lock(route_mu_);
  return exit_default_;
}

base::Error Engine::ReconcileExitLocked(const std::vector<peer::PeerConfig>& peers) {
  if (route_if_.empty()) return {};
  std::set<base::Prefix> throws;
  if (exit_bypass_) {
    for (const base::Prefix& p : *exit_bypass_) {
      if (!p.IsValid() || !p.Addr().Unmap().Is4() || p.Bits() == 0) continue;
      throws.insert(base::Prefix(p.Addr().Unmap(), p.Bits()).Masked());
    }
  }
  const bool want_default = exit_bypass_.has_value() && CarriesDefaultRoute4(peers);
  if (!want_default && exit_default_) {
    if (base::Error err = routes_->Del(route_if_, kDefaultRoute4)) {
      log::Warn("tunnel.exit_route.remove_failed",
                {{"route", kDefaultRoute4.String()}, {"err", err}});
    }
    exit_default_ = false;
    log::Info("tunnel.exit_route.removed", {{"interface", route_if_}});
  }
  for (auto it = exit_throws_.begin(); it != exit_throws_.end();) {
    if (throws.count(*it)) {
      ++it;
      continue;
    }
    if (base::Error err = routes_->DelThrow(*it)) {
      log::Warn("tunnel.exit_route.remove_failed", {{"route", it->String()}, {"err", err}});
    }
    it = exit_throws_.erase(it);
  }
  base::Error failed;
  for (const base::Prefix& p : throws) {
    if (exit_throws_.count(p)) continue;
    base::Error err = routes_->AddThrow(p);
    // The table is the engine's: a throw route there already is one of ours.
    if (!err || err.IsErrno(EEXIST)) {
      exit_throws_.insert(p);
    } else {
      log::Warn("tunnel.exit_route.add_failed", {{"route", p.String()}, {"err", err}});
      if (!failed) failed = err;
    }
  }
  // Without every bypass in place the default route would capture what must stay outside.
  if (want_default && !exit_default_ && !failed) {
    base::Error err = routes_->Add(route_if_, kDefaultRoute4);
    if (!err || err.IsErrno(EEXIST)) {
      exit_default_ = true;
      log::Info(
          "tunnel.exit_route.applied",
          {{"interface", route_if_}, {"bypass_routes", static_cast<std::int64_t>(throws.size())}});
    } else {
      log::Warn("tunnel.exit_route.add_failed", {{"route", kDefaultRoute4.String()}, {"err", err}});
      failed = err;
    }
  }
  return failed;
}

void Engine::RemoveExitRoutesLocked(std::string_view phase) {
  if (exit_default_) {
    if (base::Error err = routes_->Del(route_if_, kDefaultRoute4)) {
      log::Warn("tunnel.exit_route.remove_failed",
                {{"route", kDefaultRoute4.String()}, {"phase", phase}, {"err", err}});
    }
    exit_default_ = false;
  }
  for (const base::Prefix& p : exit_throws_) {
    if (base::Error err = routes_->DelThrow(p)) {
      log::Warn("tunnel.exit_route.remove_failed",
                {{"route", p.String()}, {"phase", phase}, {"err", err}});
    }
  }
  exit_throws_.clear();
}

void Engine::ReconcileRoutes() {
  const PeerList list = SnapshotPeers();
  std::lock_guard lock(route_mu_);
  if (route_if_.empty()) return;
  // With an exit wished for, the node's default route is the exit route's, not a rejected one.
  std::vector<peer::PeerConfig> stripped;
  std::span<const peer::PeerConfig> routed = *list;
  if (exit_bypass_) {
    stripped = WithoutDefaultRoute4(*list);
    routed = stripped;
  }
  const std::vector<base::Prefix> wanted = ComputeExtraRoutes(routed, route_overlays_);
  const std::set<base::Prefix> wanted_set(wanted.begin(), wanted.end());

  for (const base::Prefix& p : wanted) {
    if (applied_routes_.count(p)) continue;
    base::Error err = routes_->Add(route_if_, p);
    if (!err) {
      applied_routes_.emplace(p, true);
      foreign_routes_.erase(p);
      log::Info("tunnel.route.applied", {{"route", p.String()}, {"interface", route_if_}});
    } else if (err.IsErrno(EEXIST)) {
      // Somebody else's route: it serves the prefix, but it is not ours to delete.
      if (foreign_routes_.emplace(p, true).second)
        log::Info("tunnel.route.preexisting", {{"route", p.String()}, {"interface", route_if_}});
    } else {
      log::Warn("tunnel.route.add_failed",
                {{"route", p.String()}, {"err", err}, {"action", "retry"}});
    }
  }
  for (auto it = applied_routes_.begin(); it != applied_routes_.end();) {
    const base::Prefix p = it->first;
    if (wanted_set.count(p)) {
      ++it;
      continue;
    }
    if (base::Error err = routes_->Del(route_if_, p)) {
      log::Warn("tunnel.route.remove_failed",
                {{"route", p.String()}, {"err", err}, {"action", "abandon"}});
    } else {
      log::Info("tunnel.route.removed", {{"route", p.String()}, {"interface", route_if_}});
    }
    it = applied_routes_.erase(it);
  }
  std::erase_if(foreign_routes_, [&](const auto& kv) { return !wanted_set.count(kv.first); });
  if (base::Error err = ReconcileExitLocked(*list)) {
    log::Warn("tunnel.exit_route.incomplete", {{"err", err}, {"action", "retry"}});
  }
}

void Engine::RunRouteReconcile(const base::Context& ctx) {
  while (!ctx.WaitFor(kRouteReconcileInterval)) ReconcileRoutes();
}

void Engine::CleanupRoutes() {
  std::lock_guard lock(route_mu_);
  if (route_if_.empty()) return;
  // The default route first: nothing may reach the tunnel's table without its bypasses.
  RemoveExitRoutesLocked("shutdown");
  for (const auto& [p, unused] : applied_routes_) {
    if (base::Error err = routes_->Del(route_if_, p))
      log::Warn("tunnel.route.remove_failed",
                {{"route", p.String()}, {"err", err}, {"phase", "shutdown"}});
  }
  route_if_.clear();
  route_overlays_.clear();
  applied_routes_.clear();
  foreign_routes_.clear();
}

}  // namespace corvane::tunnel

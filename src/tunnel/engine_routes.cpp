/*
 * Keeps routes in step with the peer list by comparing what is wanted with a record of what was
 * added, and changing only the difference through ops_. SetTarget must come first, since Reconcile
 * and Cleanup do nothing while if_ is empty. Reconcile handles the peers' ordinary prefixes, then
 * hands over to ReconcileExitLocked, which SetExitRoute also calls directly, for the IPv4 default
 * route and the throw routes around it. Failed additions stay unrecorded, so the next pass tries
 * them again.
 */
#include "tunnel/engine_routes.h"

#include <cerrno>
#include <set>

#include "base/log.h"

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
    for (const std::string& text : p.allowed_ips) {
      if (IsDefaultRoute4(text)) return true;
    }
  }
  return false;
}

// The peers without their IPv4 default routes, which the exit route carries.
std::vector<peer::PeerConfig> WithoutDefaultRoute4(const std::vector<peer::PeerConfig>& peers) {
  std::vector<peer::PeerConfig> out = peers;
  for (peer::PeerConfig& p : out) std::erase_if(p.allowed_ips, IsDefaultRoute4);
  return out;
}

}  // namespace

EngineRoutes::EngineRoutes(std::shared_ptr<RouteOps> ops, std::function<PeerList()> peers)
    : ops_(std::move(ops)), peers_(std::move(peers)) {}

void EngineRoutes::SetTarget(const std::string& ifname, std::vector<base::Prefix> overlays) {
  std::lock_guard lock(mu_);
  if_ = ifname;
  overlays_ = std::move(overlays);
  // Only the records are reset here. exit_bypass_ is kept, so a wish made before there was a
  // target takes effect at the next Reconcile.
  applied_.clear();
  foreign_.clear();
  exit_throws_.clear();
  exit_default_ = false;
  // Throw routes in the engine's table are only ever the exit's: those there now were left by
  // a run that was killed (routes through its interface went with the interface).
  if (auto stale = ops_->Throws(); stale.ok()) {
    for (const base::Prefix& p : *stale) {
      if (base::Error err = ops_->DelThrow(p)) {
        log::Warn("tunnel.exit_route.remove_failed",
                  {{"route", p.String()}, {"phase", "start"}, {"err", err}});
      }
    }
  } else {
    log::Warn("tunnel.exit_route.list_failed", {{"err", stale.error()}});
  }
}

base::Error EngineRoutes::SetExitRoute(std::optional<std::vector<base::Prefix>> bypass) {
  const PeerList list = peers_();
  std::lock_guard lock(mu_);
  // Stored even without a target, when the call below changes nothing and returns no error. No
  // value withdraws the wish, while an empty list still asks for an exit, just without bypasses.
  exit_bypass_ = std::move(bypass);
  return ReconcileExitLocked(*list);
}

bool EngineRoutes::ExitRouteActive() const {
  std::lock_guard lock(mu_);
  return exit_default_;
}

// Needs mu_ held. An unwanted default route goes before its throw routes, and a new one comes
// after them, so traffic meant to bypass the exit is not drawn into it in between.
base::Error EngineRoutes::ReconcileExitLocked(const std::vector<peer::PeerConfig>& peers) {
  if (if_.empty()) return {};
  std::set<base::Prefix> throws;
  if (exit_bypass_) {
    for (const base::Prefix& p : *exit_bypass_) {
      if (!p.IsValid() || !p.Addr().Unmap().Is4() || p.Bits() == 0) continue;
      throws.insert(base::Prefix(p.Addr().Unmap(), p.Bits()).Masked());
    }
  }
  // The wish alone is not enough, a peer must carry the default route too. The throw routes depend
  // on the wish only.
  const bool want_default = exit_bypass_.has_value() && CarriesDefaultRoute4(peers);
  if (!want_default && exit_default_) {
    if (base::Error err = ops_->Del(if_, kDefaultRoute4)) {
      log::Warn("tunnel.exit_route.remove_failed",
                {{"route", kDefaultRoute4.String()}, {"err", err}});
    }
    exit_default_ = false;
    log::Info("tunnel.exit_route.removed", {{"interface", if_}});
  }
  for (auto it = exit_throws_.begin(); it != exit_throws_.end();) {
    if (throws.count(*it)) {
      ++it;
      continue;
    }
    if (base::Error err = ops_->DelThrow(*it)) {
      log::Warn("tunnel.exit_route.remove_failed", {{"route", it->String()}, {"err", err}});
    }
    it = exit_throws_.erase(it);
  }
  base::Error failed;
  for (const base::Prefix& p : throws) {
    if (exit_throws_.count(p)) continue;
    base::Error err = ops_->AddThrow(p);
    // The table is the engine's: a throw route there already is one of ours.
    if (!err || err.IsErrno(EEXIST)) {
      exit_throws_.insert(p);
    } else {
      log::Warn("tunnel.exit_route.add_failed", {{"route", p.String()}, {"err", err}});
      // The first error is kept for the caller, and the loop goes on so that the other bypasses
      // still get their routes.
      if (!failed) failed = err;
    }
  }
  // Without every bypass in place the default route would capture what must stay outside.
  if (want_default && !exit_default_ && !failed) {
    base::Error err = ops_->Add(if_, kDefaultRoute4);
    if (!err || err.IsErrno(EEXIST)) {
      exit_default_ = true;
      log::Info("tunnel.exit_route.applied",
                {{"interface", if_}, {"bypass_routes", static_cast<std::int64_t>(throws.size())}});
    } else {
      log::Warn("tunnel.exit_route.add_failed", {{"route", kDefaultRoute4.String()}, {"err", err}});
      failed = err;
    }
  }
  return failed;
}

void EngineRoutes::RemoveExitRoutesLocked(std::string_view phase) {
  if (exit_default_) {
    if (base::Error err = ops_->Del(if_, kDefaultRoute4)) {
      log::Warn("tunnel.exit_route.remove_failed",
                {{"route", kDefaultRoute4.String()}, {"phase", phase}, {"err", err}});
    }
    exit_default_ = false;
  }
  for (const base::Prefix& p : exit_throws_) {
    if (base::Error err = ops_->DelThrow(p)) {
      log::Warn("tunnel.exit_route.remove_failed",
                {{"route", p.String()}, {"phase", phase}, {"err", err}});
    }
  }
  exit_throws_.clear();
}

void EngineRoutes::Reconcile() {
  const PeerList list = peers_();
  std::lock_guard lock(mu_);
  if (if_.empty()) return;
  // With an exit wished for, the node's default route is the exit route's, not a rejected one.
  std::vector<peer::PeerConfig> stripped;
  // A view, not a copy: list keeps the shared vector alive, and stripped is declared outside the
  // branch so that the view stays valid below.
  std::span<const peer::PeerConfig> routed = *list;
  if (exit_bypass_) {
    stripped = WithoutDefaultRoute4(*list);
    routed = stripped;
  }
  const std::vector<base::Prefix> wanted = ComputeExtraRoutes(routed, overlays_);
  const std::set<base::Prefix> wanted_set(wanted.begin(), wanted.end());

  for (const base::Prefix& p : wanted) {
    // Only applied_ is skipped, not foreign_. A foreign prefix is tried again on each pass, so
    // once its owner has removed the route, the addition succeeds and the prefix moves to
    // applied_.
    if (applied_.count(p)) continue;
    base::Error err = ops_->Add(if_, p);
    if (!err) {
      applied_.emplace(p, true);
      foreign_.erase(p);
      log::Info("tunnel.route.applied", {{"route", p.String()}, {"interface", if_}});
    } else if (err.IsErrno(EEXIST)) {
      // Somebody else's route: it serves the prefix, but it is not ours to delete.
      if (foreign_.emplace(p, true).second)
        log::Info("tunnel.route.preexisting", {{"route", p.String()}, {"interface", if_}});
    } else {
      log::Warn("tunnel.route.add_failed",
                {{"route", p.String()}, {"err", err}, {"action", "retry"}});
    }
  }
  for (auto it = applied_.begin(); it != applied_.end();) {
    const base::Prefix p = it->first;
    if (wanted_set.count(p)) {
      ++it;
      continue;
    }
    if (base::Error err = ops_->Del(if_, p)) {
      log::Warn("tunnel.route.remove_failed",
                {{"route", p.String()}, {"err", err}, {"action", "abandon"}});
    } else {
      log::Info("tunnel.route.removed", {{"route", p.String()}, {"interface", if_}});
    }
    it = applied_.erase(it);
  }
  std::erase_if(foreign_, [&](const auto& kv) { return !wanted_set.count(kv.first); });
  // Takes the full list, not routed, because the peers' default route is what tells it that an
  // exit is available.
  if (base::Error err = ReconcileExitLocked(*list)) {
    log::Warn("tunnel.exit_route.incomplete", {{"err", err}, {"action", "retry"}});
  }
}

void EngineRoutes::Cleanup() {
  std::lock_guard lock(mu_);
  if (if_.empty()) return;
  // The default route first: nothing may reach the tunnel's table without its bypasses.
  RemoveExitRoutesLocked("shutdown");
  for (const auto& [p, unused] : applied_) {
    if (base::Error err = ops_->Del(if_, p))
      log::Warn("tunnel.route.remove_failed",
                {{"route", p.String()}, {"err", err}, {"phase", "shutdown"}});
  }
  // An empty name turns later Reconcile and Cleanup calls into no-ops until SetTarget names an
  // interface again.
  if_.clear();
  overlays_.clear();
  applied_.clear();
  foreign_.clear();
}

std::vector<base::Prefix> EngineRoutes::Applied() const {
  std::lock_guard lock(mu_);
  std::vector<base::Prefix> out;
  for (const auto& [p, unused] : applied_) out.push_back(p);
  return out;
}

}  // namespace corvane::tunnel

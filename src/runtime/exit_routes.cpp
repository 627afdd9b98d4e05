/*
 * Hands exit route intents to the engine and remembers which network and node the route was set
 * for. The engine is called without mu_ held; the lock covers only the remembered intent, and the
 * two ids count only while set_ is true.
 */
#include "runtime/exit_routes.h"

#include "base/log.h"
#include "tunnel/engine.h"

namespace corvane::runtime {

namespace log = base::log;

bool EngineExitRoutes::Active() const {
  return engine_->ExitRouteActive();
}

bool EngineExitRoutes::ActiveFor(std::string_view network_id,
                                 std::string_view node_device_id) const {
  {
    std::lock_guard lk(mu_);
    if (!set_ || network_id_ != network_id || node_device_id_ != node_device_id) return false;
  }
  return engine_->ExitRouteActive();
}

base::Error EngineExitRoutes::Apply(const managed::ExitRouteIntent& intent) {
  base::Error err = engine_->SetExitRoute(intent.bypass_routes);
  std::lock_guard lk(mu_);
  if (err) {
    // After a failed call ActiveFor answers false, whatever the engine reports.
    set_ = false;
    return err;
  }
  // Applying the same intent again still reaches the engine but isn't logged.
  if (!set_ || network_id_ != intent.network_id || node_device_id_ != intent.node_device_id) {
    log::Info("exit_network.route.applied",
              {{"network_id", intent.network_id},
               {"node_device_id", intent.node_device_id},
               {"bypass_routes", static_cast<std::int64_t>(intent.bypass_routes.size())}});
  }
  set_ = true;
  network_id_ = intent.network_id;
  node_device_id_ = intent.node_device_id;
  return {};
}

base::Error EngineExitRoutes::Clear() {
  base::Error err = engine_->SetExitRoute(std::nullopt);
  std::lock_guard lk(mu_);
  if (set_) log::Info("exit_network.route.cleared", {{"network_id", network_id_}});
  // The intent is forgotten even when the engine returned an error, which the caller still gets.
  set_ = false;
  network_id_.clear();
  node_device_id_.clear();
  return err;
}

}  // namespace corvane::runtime

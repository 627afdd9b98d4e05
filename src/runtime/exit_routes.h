#pragma once
// The exit client's route on a device whose engine owns its TUN: the engine's default route
// to the exit node, with throw routes for what stays on the physical network.

#include <memory>
#include <mutex>
#include <string>

#include "managed/exit_networks.h"

namespace corvane::tunnel {
class Engine;
}

namespace corvane::runtime {

class EngineExitRoutes final : public managed::ExitRouteApplier {
 public:
  explicit EngineExitRoutes(std::shared_ptr<tunnel::Engine> engine) : engine_(std::move(engine)) {}
  bool Active() const override;
  bool ActiveFor(std::string_view network_id, std::string_view node_device_id) const override;
  base::Error Apply(const managed::ExitRouteIntent& intent) override;
  base::Error Clear() override;

 private:
  const std::shared_ptr<tunnel::Engine> engine_;
  mutable std::mutex mu_;
  // The intent in force, when one is.
  bool set_ = false;
  std::string network_id_;
  std::string node_device_id_;
};

}  // namespace corvane::runtime

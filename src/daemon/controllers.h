#pragma once
// What the local API calls on the rest of the daemon for the engine, the networking settings,
// per-application traffic and live connections. The components that implement them live
// elsewhere; the API holds them through ServeMuxOptions, and a missing one makes its routes
// answer as the route table says.

#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "daemon/networking.h"
#include "daemon/records.h"

namespace corvane::daemon {

// Starts and stops the engine in user-space mode. Up's refusals are ErrNotEnrolled,
// ErrTenantSuspended, ErrDeviceBlocked and ErrNeedsReauth (daemon/errors.h), recognised by
// identity.
class EngineController {
 public:
  virtual ~EngineController() = default;
  virtual base::Error Up(const base::Context& ctx) = 0;
  virtual base::Error Down(const base::Context& ctx) = 0;
};

class NetworkingConfigController {
 public:
  virtual ~NetworkingConfigController() = default;
  virtual daemon::NetworkingConfig NetworkingConfig() = 0;
  // Errors that wrap ErrInvalidNetworkingConfig are the caller's fault; any other is a
  // failure of the daemon.
  virtual base::Result<daemon::NetworkingConfig> SetNetworkingConfig(
      const base::Context& ctx, const NetworkingUpdate& update) = 0;
};

class AppTrafficProvider {
 public:
  virtual ~AppTrafficProvider() = default;
  virtual std::vector<AppTrafficEntry> AppTraffic() = 0;
};

class ConnectionsSource {
 public:
  virtual ~ConnectionsSource() = default;
  // Most recently seen first.
  virtual std::vector<ConnectionEntry> Connections() = 0;
};

}  // namespace corvane::daemon

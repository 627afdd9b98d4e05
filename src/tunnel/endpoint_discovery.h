#pragma once
// Public endpoint discovery of a run: the first discovery before the WireGuard device binds
// its port, the watch that reports a changed public address while the run lasts, and the
// mapping of the running WireGuard socket itself.
//
// It keeps no lock: its only state is the change hook, swapped atomically (readers see the
// old or the new function whole), and the watch interval, fixed at construction. What it
// needs of the engine comes through its Seams; the hook is called with no lock held.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/netip.h"
#include "base/sync.h"
#include "base/timer.h"

namespace corvane::wireguard::wire {
class SinkBind;
}

namespace corvane::tunnel {

class EndpointDiscovery {
 public:
  // A first discovery's outcome; none when no discovery was made.
  using Result = std::optional<base::Result<base::AddrPort>>;

  struct Seams {
    // The STUN servers to ask, in order (the network map's first).
    std::function<std::vector<std::string>()> stun_servers;
    // The running WireGuard sink; null while none runs.
    std::function<std::shared_ptr<wireguard::wire::SinkBind>()> sink;
  };

  EndpointDiscovery(Seams seams, base::Duration watch_interval);
  EndpointDiscovery(const EndpointDiscovery&) = delete;
  EndpointDiscovery& operator=(const EndpointDiscovery&) = delete;

  // Called with every changed public endpoint the watch finds; may be replaced while it runs.
  void SetChangeCallback(std::function<void(base::AddrPort)> hook);

  // Asks the STUN servers from a socket of its own on port, for at most 5 s.
  Result DiscoverPublic(const base::Context& ctx, std::uint16_t port) const;
  // Logs a first discovery's outcome; nothing when none was made.
  static void LogResult(const Result& result);
  // Probes every watch interval until ctx ends and reports each changed address (logged, then
  // the change hook). A successful seed is the address it starts from; otherwise the first
  // probe only records one.
  void Watch(const base::Context& ctx, const Result& seed) const;

  // The public mapping of the running WireGuard socket, asked of servers through it; fails
  // with "discover mapped endpoint: data plane not running" when no sink runs.
  base::Result<base::AddrPort> DiscoverMapped(const base::Context& ctx,
                                              const std::vector<std::string>& servers) const;

 private:
  const Seams seams_;
  const base::Duration watch_interval_;
  base::AtomicSharedPtr<const std::function<void(base::AddrPort)>> on_change_;
};

}  // namespace corvane::tunnel

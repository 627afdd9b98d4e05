#pragma once
// The parts of frame application that other components own: the DNS server's configuration,
// exit networks and the exit node, connection telemetry with the connection log, and the app
// connector. The orchestrator calls them at fixed points of every frame and engine replay;
// each may be absent (null), and the orchestrator then does what the component's absence
// means (no DNS settings, no exit, no telemetry, no connector).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/network_settings.h"
#include "tunnel/access.h"
#include "tunnel/records.h"

namespace corvane::netmap {
struct NetMapFrame;
}
namespace corvane::agent {
using netmap::NetMapFrame;
}
namespace corvane::dnsd {
struct QueryEvent;
}
namespace corvane::tunnel {
class Engine;
}

namespace corvane::managed {

class TelemetryView;

// The daemon's DNS server as frames configure it.
class FrameDNS {
 public:
  virtual ~FrameDNS() = default;
  // Configures the server from the frame's DNS sections (as overridden by this device's own
  // secure-DNS settings); returns the search domains that apply.
  virtual std::vector<std::string> Apply(const agent::NetMapFrame& frame) = 0;
  // The DNS settings published with the tunnel settings for this frame; none without DNS.
  virtual std::optional<daemon::DNSSettings> Settings(const agent::NetMapFrame& frame) = 0;
  // Closes the server's open DNS-over-HTTPS connections (they may now run elsewhere).
  virtual void ResetSecureDNSConnections() = 0;
  // After a network change, with the bound latest frame: a new secure-DNS health generation,
  // the system's resolvers captured again, the server reconfigured.
  virtual void Refresh(const agent::NetMapFrame& frame) { (void)frame; }
  // A new bearer token for the running secure-DNS configuration.
  virtual void SetSecureDNSAuthorization(const std::string& token) { (void)token; }
};

// Exit networks: this device as an exit client and as an exit node.
class FrameExit {
 public:
  virtual ~FrameExit() = default;
  // Drops the exit client's routes (the selection cannot be used).
  virtual void ClearExitClient() = 0;
  // Ends what only a running data plane holds: exit client and exit node alike.
  virtual void ClearExitExecution() = 0;
  virtual std::optional<daemon::ExitNetworkSettings> Settings(const agent::NetMapFrame& frame) = 0;
  virtual void ApplyExitNode(const agent::NetMapFrame& frame) = 0;
  virtual void ApplyExitClient(const agent::NetMapFrame& frame) = 0;
};

// Connection telemetry and the connection log.
class FrameTelemetry {
 public:
  virtual ~FrameTelemetry() = default;
  virtual void SetFrame(const std::string& device_id, const agent::NetMapFrame& frame) = 0;
  // Every answered DNS query; called on the DNS server's query tasks, concurrently.
  virtual void ObserveQuery(const dnsd::QueryEvent& event) { (void)event; }
  // A pure function of the frame: the engine replay calls it with the orchestrator's lock
  // held, so it takes no lock.
  virtual std::vector<tunnel::AccessLockTarget> AccessLockTargets(
      const agent::NetMapFrame& frame) = 0;
  // The connection log as the engine's connection observer; null when there is none. Called
  // with the orchestrator's lock held: a getter, taking no lock.
  virtual std::shared_ptr<tunnel::ConnectionObserver> ConnectionLog() = 0;
  // The lookup tables of the latest frame; null when there are none.
  virtual std::shared_ptr<const TelemetryView> View() const { return nullptr; }
};

// The app connector (user-space and direct mode only).
class FrameAppConnector {
 public:
  virtual ~FrameAppConnector() = default;
  // The frame's connector domains (managed, public, excluded) and translation pool.
  virtual void ApplyFrame(const agent::NetMapFrame& frame) = 0;
  // The learned routes and translations belong to one device: taken over at every resume,
  // saved before an account switch and at shutdown, deleted at logout.
  virtual void Adopt(const std::string& device_id) { (void)device_id; }
  virtual void Save() {}
  virtual void Forget() {}
  // A peer's answered query: grants it the resources that view names for the patterns behind
  // the answered addresses, on the running engine. Called on the DNS server's query tasks,
  // concurrently.
  virtual void GrantResolvedAccess(tunnel::Engine& engine, const TelemetryView& view,
                                   const dnsd::QueryEvent& event) {
    (void)engine;
    (void)view;
    (void)event;
  }
};

}  // namespace corvane::managed

#pragma once
// What the local API reads of the running engine, through small adapters: per-application
// traffic, live connections, and the device rows computed from the engine's peer statuses
// and the latest network map.
//
//   auto traffic = std::make_shared<AppTrafficAdapter>(engine_accessor, registry);
//   auto conns = std::make_shared<ConnectionsAdapter>(traffic, store);
//   DevicePublisher devices(frames, store);
//   // engine devices callback:  [&](const auto& rows) { devices.OnEngineDevices(rows); }
//   // orchestrator baseline hook: [&] { devices.OnBaseline(); }

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/format.h"
#include "daemon/controllers.h"
#include "daemon/records.h"
#include "peer/config.h"
#include "tunnel/engine.h"
#include "tunnel/flow_identity.h"

namespace corvane::daemon {
class StateStore;
}

namespace corvane::runtime {

// The running engine, or none.
using EngineAccessor = std::function<std::shared_ptr<tunnel::Engine>()>;

class AppTrafficAdapter : public daemon::AppTrafficProvider {
 public:
  AppTrafficAdapter(EngineAccessor engine, std::shared_ptr<tunnel::FlowIdentityRegistry> identities)
      : engine_(std::move(engine)), identities_(std::move(identities)) {}

  std::shared_ptr<tunnel::Engine> CurrentEngine() const;
  // The identified live flows, one row per remote endpoint, in no set order; empty with no
  // engine.
  std::vector<daemon::AppTrafficEntry> AppTraffic() override;
  // The flows the engine still tracks, after it ended its idle and closed ones; none with no
  // engine.
  std::optional<std::unordered_set<tunnel::PeerFlowKey>> SweepFlows();

 private:
  EngineAccessor engine_;
  std::shared_ptr<tunnel::FlowIdentityRegistry> identities_;
};

// One round of the flow-identity sweep: identities whose flow the engine no longer tracks and
// whose last report is older than 90 s are dropped (with no engine, every identity that old).
void SweepFlowIdentities(AppTrafficAdapter& traffic, tunnel::FlowIdentityRegistry& identities);

class ConnectionsAdapter : public daemon::ConnectionsSource {
 public:
  ConnectionsAdapter(std::shared_ptr<AppTrafficAdapter> engine,
                     std::shared_ptr<daemon::StateStore> store)
      : engine_(std::move(engine)), store_(std::move(store)) {}
  std::vector<daemon::ConnectionEntry> Connections() override;

 private:
  std::shared_ptr<AppTrafficAdapter> engine_;
  std::shared_ptr<daemon::StateStore> store_;
};

// One entry per flow, the remote address matched to a device row (IPv4 or IPv6, compared in
// canonical form); latest seen first.
std::vector<daemon::ConnectionEntry> AssembleConnections(
    const std::unordered_map<tunnel::FlowKey, tunnel::FlowStats>& flows,
    const std::vector<daemon::DeviceNode>& devices);
// The canonical text of the IP address in text, or text unchanged when it holds none.
std::string NormalizeAddr(std::string_view text);

std::vector<daemon::DeviceNode> DeviceNodesFromPeerStatuses(
    const std::vector<tunnel::PeerStatus>& statuses);
// Applies the network map's presence to the rows of other devices it knows: offline rows lose
// mode, latency and rates; an online row's mode is cleared, or with connecting_when_online
// set to "connecting" when it has none.
std::vector<daemon::DeviceNode>& ApplyFramePresence(std::vector<daemon::DeviceNode>& rows,
                                                    const std::map<std::string, bool>& presence,
                                                    bool connecting_when_online);

// What the device rows take from the latest network map. Node identifiers are public keys
// as 64 lower-case hex digits.
class DeviceFrameSource {
 public:
  virtual ~DeviceFrameSource() = default;
  // Rows for the map's peers known to be offline.
  virtual std::vector<daemon::DeviceNode> OfflineDeviceNodes() = 0;
  virtual std::map<std::string, bool> FramePresenceByNodeID() = 0;
  virtual std::map<std::string, std::string> FrameIPv6ByNodeID() = 0;
  virtual std::map<std::string, base::SystemTime> FrameLastSeenByNodeID() = 0;
  virtual std::string SelfOverlayIPv6() = 0;
  virtual std::string FrameSelfHostname() = 0;
  virtual std::string FrameSearchDomain() = 0;
  struct Roles {
    bool connector = false;
    bool exit_node = false;
  };
  virtual Roles FrameSelfRoles() = 0;
  // The current configuration (none before the first network map) and the latest peer list.
  virtual std::pair<std::optional<peer::Config>, std::vector<peer::PeerConfig>>
  SnapshotForBaseline() = 0;
};

// Publishes device rows to the store: from a running engine's peer statuses, or, while none
// runs, from the network map alone.
class DevicePublisher {
 public:
  DevicePublisher(std::shared_ptr<DeviceFrameSource> frames,
                  std::shared_ptr<daemon::StateStore> store)
      : frames_(std::move(frames)), store_(std::move(store)) {}

  // The engine's devices callback.
  void OnEngineDevices(const std::vector<tunnel::PeerStatus>& statuses);
  // The orchestrator's baseline hook: nothing before the first configuration.
  void OnBaseline();

 private:
  void Publish(std::vector<daemon::DeviceNode> rows, bool connecting_when_online);

  std::shared_ptr<DeviceFrameSource> frames_;
  std::shared_ptr<daemon::StateStore> store_;
};

}  // namespace corvane::runtime

#include "runtime/daemon_adapters.h"

#include <algorithm>
#include <chrono>

#include "base/netip.h"
#include "daemon/state_store.h"

namespace corvane::runtime {

namespace {

constexpr base::Duration kIdentityMaxAge = std::chrono::seconds(90);
constexpr std::size_t kMaxDNSName = 253;

std::string ProtoText(std::uint8_t proto) {
  switch (proto) {
    case 1:
    case 58:
      return "icmp";
    case 6:
      return "tcp";
    case 17:
      return "udp";
    default:
      return "proto-" + std::to_string(proto);
  }
}

std::string DirectionText(tunnel::FlowDirection d) {
  switch (d) {
    case tunnel::FlowDirection::kOutbound:
      return "outbound";
    case tunnel::FlowDirection::kInbound:
      return "inbound";
    default:
      return "unknown";
  }
}

}  // namespace

std::shared_ptr<tunnel::Engine> AppTrafficAdapter::CurrentEngine() const {
  return engine_ ? engine_() : nullptr;
}

std::vector<daemon::AppTrafficEntry> AppTrafficAdapter::AppTraffic() {
  std::vector<daemon::AppTrafficEntry> out;
  auto engine = CurrentEngine();
  if (!engine) return out;
  auto flows = engine->ActiveFlows();
  auto ids = identities_ ? identities_->Snapshot()
                         : std::unordered_map<tunnel::PeerFlowKey, tunnel::FlowIdentity>{};
  for (tunnel::AppTraffic& row : tunnel::JoinAppTraffic(flows, ids)) {
    daemon::AppTrafficEntry e;
    e.app_bundle_id = std::move(row.AppBundleID);
    e.proto = row.Proto;
    e.remote_addr = std::move(row.RemoteAddr);
    e.remote_port = row.RemotePort;
    e.remote_host = std::move(row.RemoteHost);
    e.connections = row.Connections;
    e.tx_bytes = row.TxBytes;
    e.rx_bytes = row.RxBytes;
    out.push_back(std::move(e));
  }
  return out;
}

std::optional<std::unordered_set<tunnel::PeerFlowKey>> AppTrafficAdapter::SweepFlows() {
  auto engine = CurrentEngine();
  if (!engine) return std::nullopt;
  return engine->SweepFlowStats();
}

void SweepFlowIdentities(AppTrafficAdapter& traffic, tunnel::FlowIdentityRegistry& identities) {
  identities.Sweep(traffic.SweepFlows(), kIdentityMaxAge);
}

std::string NormalizeAddr(std::string_view text) {
  auto addr = base::ParseAddr(text);
  if (!addr) return std::string(text);
  return addr->String();
}

std::vector<daemon::ConnectionEntry> AssembleConnections(
    const std::unordered_map<tunnel::FlowKey, tunnel::FlowStats>& flows,
    const std::vector<daemon::DeviceNode>& devices) {
  std::unordered_map<std::string, daemon::ConnectionPeer> peers;
  for (const daemon::DeviceNode& d : devices) {
    if (d.IsLocalDevice) continue;
    for (const std::string* addr : {&d.IPAddress, &d.IPv6Address}) {
      if (addr->empty()) continue;
      peers[NormalizeAddr(*addr)] = daemon::ConnectionPeer{d.NodeID, d.Hostname};
    }
  }
  std::vector<daemon::ConnectionEntry> out;
  out.reserve(flows.size());
  for (const auto& [key, stats] : flows) {
    daemon::ConnectionEntry e;
    e.local_addr = key.LocalAddr.String();
    e.proto = ProtoText(key.Proto);
    e.local_port = key.LocalPort;
    e.remote_addr = key.RemoteAddr.String();
    e.remote_port = key.RemotePort;
    e.direction = DirectionText(stats.Direction);
    e.tx_bytes = stats.TxBytes;
    e.rx_bytes = stats.RxBytes;
    e.first_seen = base::InLocalZone(stats.FirstSeen);
    e.last_seen = base::InLocalZone(stats.LastSeen);
    if (auto it = peers.find(e.remote_addr); it != peers.end()) e.peer = it->second;
    out.push_back(std::move(e));
  }
  std::sort(out.begin(), out.end(),
            [](const daemon::ConnectionEntry& a, const daemon::ConnectionEntry& b) {
              return a.last_seen.time > b.last_seen.time;
            });
  return out;
}

std::vector<daemon::ConnectionEntry> ConnectionsAdapter::Connections() {
  auto engine = engine_ ? engine_->CurrentEngine() : nullptr;
  if (!engine) return {};
  return AssembleConnections(engine->ActiveFlows(), store_->GetDevices());
}

std::vector<daemon::DeviceNode> DeviceNodesFromPeerStatuses(
    const std::vector<tunnel::PeerStatus>& statuses) {
  std::vector<daemon::DeviceNode> rows;
  rows.reserve(statuses.size());
  for (const tunnel::PeerStatus& s : statuses) {
    daemon::DeviceNode d;
    d.NodeID = s.PublicKeyHex;
    d.Hostname = s.Name;
    d.IPAddress = s.IPAddress;
    d.IsOnline = s.IsOnline;
    d.IsLocalDevice = s.IsLocalDevice;
    if (s.LastHandshake != base::SystemTime{}) d.LastSeen = base::InLocalZone(s.LastHandshake);
    d.TxBytes = s.TxBytes;
    d.RxBytes = s.RxBytes;
    d.TxRate = s.TxRate;
    d.RxRate = s.RxRate;
    d.ConnectionMode = s.ConnectionMode;
    d.LatencyMs = s.LatencyMs;
    d.RelayRegion = s.RelayRegion;
    rows.push_back(std::move(d));
  }
  return rows;
}

std::vector<daemon::DeviceNode>& ApplyFramePresence(std::vector<daemon::DeviceNode>& rows,
                                                    const std::map<std::string, bool>& presence,
                                                    bool connecting_when_online) {
  for (daemon::DeviceNode& d : rows) {
    if (d.IsLocalDevice) continue;
    auto it = presence.find(d.NodeID);
    if (it == presence.end()) continue;
    d.IsOnline = it->second;
    if (!d.IsOnline) {
      d.ConnectionMode.clear();
      d.LatencyMs.reset();
      d.TxRate = 0;
      d.RxRate = 0;
    } else if (!connecting_when_online) {
      d.ConnectionMode.clear();
    } else if (d.ConnectionMode.empty()) {
      d.ConnectionMode = "connecting";
    }
  }
  return rows;
}

void DevicePublisher::OnEngineDevices(const std::vector<tunnel::PeerStatus>& statuses) {
  Publish(DeviceNodesFromPeerStatuses(statuses), true);
}

void DevicePublisher::OnBaseline() {
  auto [cfg, peers] = frames_->SnapshotForBaseline();
  if (!cfg) return;
  cfg->Peers = std::move(peers);
  Publish(DeviceNodesFromPeerStatuses(tunnel::OfflinePeerStatuses(*cfg)), false);
}

void DevicePublisher::Publish(std::vector<daemon::DeviceNode> rows, bool connecting_when_online) {
  std::vector<daemon::DeviceNode> offline = frames_->OfflineDeviceNodes();
  for (daemon::DeviceNode& d : offline) {
    const bool known = std::any_of(rows.begin(), rows.end(), [&](const daemon::DeviceNode& r) {
      return r.NodeID == d.NodeID;
    });
    if (!known) rows.push_back(std::move(d));
  }
  ApplyFramePresence(rows, frames_->FramePresenceByNodeID(), connecting_when_online);

  const std::string self_v6 = frames_->SelfOverlayIPv6();
  const std::map<std::string, std::string> v6 = frames_->FrameIPv6ByNodeID();
  const std::string self_name = frames_->FrameSelfHostname();
  const std::string domain = frames_->FrameSearchDomain();
  const DeviceFrameSource::Roles roles = frames_->FrameSelfRoles();
  const std::map<std::string, base::SystemTime> last_seen = frames_->FrameLastSeenByNodeID();
  const std::optional<base::ZonedTime> connected_since = store_->GetConnection().Since;

  for (daemon::DeviceNode& d : rows) {
    if (d.IsLocalDevice) {
      d.IPv6Address = self_v6;
      if (!self_name.empty()) d.Hostname = self_name;
    } else if (auto it = v6.find(d.NodeID); it != v6.end()) {
      d.IPv6Address = it->second;
    }
    if (!domain.empty() && !d.Hostname.empty() && !d.IPAddress.empty()) {
      std::string name = d.Hostname + "." + domain;
      if (name.size() <= kMaxDNSName) d.OverlayDNSName = std::move(name);
    }
    if (d.IsLocalDevice) {
      d.IsConnector = roles.connector;
      d.IsExitNode = roles.exit_node;
      d.LastSeen = connected_since;
    } else if (!d.LastSeen) {
      if (auto it = last_seen.find(d.NodeID); it != last_seen.end()) {
        d.LastSeen = base::InLocalZone(it->second);
      }
    }
  }
  store_->SetDevices(std::move(rows));
}

}  // namespace corvane::runtime

/*
 * Turns the tunnel engine's flows and peer statuses into the daemon's row types. Flow queries
 * fetch the engine at the moment of the call and come back empty when there is none. Device lists
 * start either from live engine statuses or from a baseline config whose peers are taken as
 * offline. Both routes end in Publish, which merges in the frame's offline nodes, applies
 * presence, fills the remaining fields and stores the list. Connection rows later read that stored
 * list to put a peer on each remote address.
 */
#include "runtime/daemon_adapters.h"

#include <algorithm>
#include <chrono>

#include "base/netip.h"
#include "daemon/state_store.h"

namespace corvane::runtime {

namespace {

constexpr base::Duration kIdentityMaxAge = std::chrono::seconds(90);
// Longest DNS name in text form, without the trailing dot.
constexpr std::size_t kMaxDNSName = 253;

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

// An unset callback and one that returns null look the same to callers, so a single null test
// covers both. Holding the returned pointer keeps the engine alive while its results are read.
std::shared_ptr<tunnel::Engine> AppTrafficAdapter::CurrentEngine() const {
  return engine_ ? engine_() : nullptr;
}

std::vector<daemon::AppTrafficEntry> AppTrafficAdapter::AppTraffic() {
  std::vector<daemon::AppTrafficEntry> out;
  auto engine = CurrentEngine();
  if (!engine) return out;
  auto flows = engine->ActiveFlows();
  // Without a registry the join still runs, against an empty identity map.
  auto ids = identities_ ? identities_->Snapshot()
                         : std::unordered_map<tunnel::PeerFlowKey, tunnel::FlowIdentity>{};
  for (tunnel::AppTraffic& row : tunnel::JoinAppTraffic(flows, ids)) {
    daemon::AppTrafficEntry e;
    e.app_bundle_id = std::move(row.app_bundle_id);
    e.proto = row.proto;
    e.remote_addr = std::move(row.remote_addr);
    e.remote_port = row.remote_port;
    e.remote_host = std::move(row.remote_host);
    e.connections = row.connections;
    e.tx_bytes = row.tx_bytes;
    e.rx_bytes = row.rx_bytes;
    out.push_back(std::move(e));
  }
  return out;
}

// nullopt says there was no engine to ask; an empty set would look like an engine that reported no
// flows.
std::optional<std::unordered_set<tunnel::PeerFlowKey>> AppTrafficAdapter::SweepFlows() {
  auto engine = CurrentEngine();
  if (!engine) return std::nullopt;
  return engine->SweepFlowStats();
}

void SweepFlowIdentities(AppTrafficAdapter& traffic, tunnel::FlowIdentityRegistry& identities) {
  identities.Sweep(traffic.SweepFlows(), kIdentityMaxAge);
}

// Gives different spellings of one address the same text, so they can be compared as strings. Text
// that does not parse comes back unchanged.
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
    if (d.is_local_device) continue;
    for (const std::string* addr : {&d.ip_address, &d.ipv6_address}) {
      if (addr->empty()) continue;
      // The key must have the same form as the String() text looked up below, hence the
      // normalising. If two devices carry one address, the later one wins.
      peers[NormalizeAddr(*addr)] = daemon::ConnectionPeer{d.node_id, d.hostname};
    }
  }
  std::vector<daemon::ConnectionEntry> out;
  out.reserve(flows.size());
  for (const auto& [key, stats] : flows) {
    daemon::ConnectionEntry e;
    e.local_addr = key.local_addr.String();
    e.proto = base::ProtocolName(key.proto, "proto-");
    e.local_port = key.local_port;
    e.remote_addr = key.remote_addr.String();
    e.remote_port = key.remote_port;
    e.direction = DirectionText(stats.direction);
    e.tx_bytes = stats.tx_bytes;
    e.rx_bytes = stats.rx_bytes;
    e.first_seen = base::InLocalZone(stats.first_seen);
    e.last_seen = base::InLocalZone(stats.last_seen);
    // A remote address that belongs to no listed device leaves the peer at its default.
    if (auto it = peers.find(e.remote_addr); it != peers.end()) e.peer = it->second;
    out.push_back(std::move(e));
  }
  std::sort(out.begin(), out.end(),
            [](const daemon::ConnectionEntry& a, const daemon::ConnectionEntry& b) {
              // Newest first. Rows with equal times may come out in any order, since the sort is
              // not stable and the map has no order.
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
    d.node_id = s.public_key_hex;
    d.hostname = s.name;
    d.ip_address = s.ip_address;
    d.is_online = s.is_online;
    d.is_local_device = s.is_local_device;
    // A default time means no handshake yet; leaving last_seen unset lets Publish fill it from the
    // frame.
    if (s.last_handshake != base::SystemTime{}) d.last_seen = base::InLocalZone(s.last_handshake);
    d.tx_bytes = s.tx_bytes;
    d.rx_bytes = s.rx_bytes;
    d.tx_rate = s.tx_rate;
    d.rx_rate = s.rx_rate;
    d.connection_mode = s.connection_mode;
    d.latency_ms = s.latency_ms;
    d.relay_region = s.relay_region;
    rows.push_back(std::move(d));
  }
  return rows;
}

// Overrides engine state with the frame's presence, leaving the local device and nodes missing
// from the map alone. A peer at 20 ms marked false loses its mode, latency and rates but keeps its
// byte totals. One marked true with no mode becomes "connecting" only if the flag is set;
// otherwise its mode is cleared.
std::vector<daemon::DeviceNode>& ApplyFramePresence(std::vector<daemon::DeviceNode>& rows,
                                                    const std::map<std::string, bool>& presence,
                                                    bool connecting_when_online) {
  for (daemon::DeviceNode& d : rows) {
    if (d.is_local_device) continue;
    auto it = presence.find(d.node_id);
    if (it == presence.end()) continue;
    d.is_online = it->second;
    if (!d.is_online) {
      d.connection_mode.clear();
      d.latency_ms.reset();
      d.tx_rate = 0;
      d.rx_rate = 0;
    } else if (!connecting_when_online) {
      d.connection_mode.clear();
    } else if (d.connection_mode.empty()) {
      d.connection_mode = "connecting";
    }
  }
  return rows;
}

void DevicePublisher::OnEngineDevices(const std::vector<tunnel::PeerStatus>& statuses) {
  Publish(DeviceNodesFromPeerStatuses(statuses), true);
}

void DevicePublisher::OnBaseline() {
  auto [cfg, peers] = frames_->SnapshotForBaseline();
  // With no config nothing is published, so the stored list stays as it was.
  if (!cfg) return;
  cfg->peers = std::move(peers);
  Publish(DeviceNodesFromPeerStatuses(tunnel::OfflinePeerStatuses(*cfg)), false);
}

void DevicePublisher::Publish(std::vector<daemon::DeviceNode> rows, bool connecting_when_online) {
  std::vector<daemon::DeviceNode> offline = frames_->OfflineDeviceNodes();
  for (daemon::DeviceNode& d : offline) {
    // A row already present wins over the frame's offline entry for the same node ID. Because rows
    // grows during the loop, a repeated offline entry is dropped too.
    const bool known = std::any_of(rows.begin(), rows.end(), [&](const daemon::DeviceNode& r) {
      return r.node_id == d.node_id;
    });
    if (!known) rows.push_back(std::move(d));
  }
  // Runs after the merge so that the appended nodes get their presence as well.
  ApplyFramePresence(rows, frames_->FramePresenceByNodeID(), connecting_when_online);

  const std::string self_v6 = frames_->SelfOverlayIPv6();
  const std::map<std::string, std::string> v6 = frames_->FrameIPv6ByNodeID();
  const std::string self_name = frames_->FrameSelfHostname();
  const std::string domain = frames_->FrameSearchDomain();
  const DeviceFrameSource::Roles roles = frames_->FrameSelfRoles();
  const std::map<std::string, base::SystemTime> last_seen = frames_->FrameLastSeenByNodeID();
  const std::optional<base::ZonedTime> connected_since = store_->GetConnection().since;

  for (daemon::DeviceNode& d : rows) {
    if (d.is_local_device) {
      d.ipv6_address = self_v6;
      if (!self_name.empty()) d.hostname = self_name;
    } else if (auto it = v6.find(d.node_id); it != v6.end()) {
      d.ipv6_address = it->second;
    }
    // Host "laptop" in domain "corp.example" gives "laptop.corp.example". A name over the limit is
    // left out, not shortened.
    if (!domain.empty() && !d.hostname.empty() && !d.ip_address.empty()) {
      std::string name = d.hostname + "." + domain;
      if (name.size() <= kMaxDNSName) d.overlay_dns_name = std::move(name);
    }
    if (d.is_local_device) {
      d.is_connector = roles.connector;
      d.is_exit_node = roles.exit_node;
      // For the local device this is the start of the connection, replacing whatever the status
      // row held.
      d.last_seen = connected_since;
    } else if (!d.last_seen) {
      // The frame's time only fills a gap; a handshake time from the engine stays.
      if (auto it = last_seen.find(d.node_id); it != last_seen.end()) {
        d.last_seen = base::InLocalZone(it->second);
      }
    }
  }
  store_->SetDevices(std::move(rows));
}

}  // namespace corvane::runtime

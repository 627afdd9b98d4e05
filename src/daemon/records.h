#pragma once
// The records the state store keeps and the local API carries, with their JSON forms: keys in
// the order below, presence as each field's comment says, times in RFC 3339 with their zone.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "daemon/network_settings.h"
#include "kubeconfig/kubeconfig.h"
#include "sshtrust/sshtrust.h"

namespace corvane::base {
class JsonWriter;
}

namespace corvane::daemon {

enum class DaemonState : int {
  kStarting = 0,
  kRunning = 1,
  kStopping = 2,
  kNeedsReauth = 3,
  kBlocked = 4,
  kPolicyDenied = 5,
};
// "starting", "running", "stopping", "needs-reauth", "blocked", "policy-denied"; "unknown" for
// any other value.
const char* String(DaemonState s);

// The data-plane connection. Every key is always written; absent values as null.
struct ConnectionInfo {
  std::string status = "idle";            // "status"
  std::optional<std::string> mode;        // "mode"
  std::optional<base::ZonedTime> since;   // "since", local zone
  std::optional<std::string> error_code;  // "error_code"
  std::optional<std::string> error;       // "error"
};

struct ControlplaneLink {
  std::string status = "unknown";         // "status"
  std::optional<base::SystemTime> since;  // "since" (UTC), left out when absent
  std::string error;                      // "error", left out when empty
};

struct SecureDNSHealth {
  std::string state = "disabled";  // "state"
  std::string reason;              // "reason", left out when empty
  base::SystemTime updated_at;     // "updatedAt" (UTC)
};

struct ResourceAuthenticationChallenge {
  std::string resource_id;    // "resourceId"
  std::string resource_name;  // "resourceName"
  std::string reason;         // "reason"

  friend bool operator==(const ResourceAuthenticationChallenge&,
                         const ResourceAuthenticationChallenge&) = default;
};

struct DeviceNode {
  std::string node_id;                       // "nodeID"
  std::string hostname;                      // "hostname"
  std::string ip_address;                    // "ipAddress"
  std::string ipv6_address;                  // "ipv6Address", left out when empty
  std::string overlay_dns_name;              // "overlayDNSName", left out when empty
  bool is_connector = false;                 // "isConnector", left out when false
  bool is_exit_node = false;                 // "isExitNode", left out when false
  bool is_online = false;                    // "isOnline"
  bool is_local_device = false;              // "isLocalDevice"
  std::optional<base::ZonedTime> last_seen;  // "lastSeen", null when unknown
  std::uint64_t tx_bytes = 0;                // "txBytes"
  std::uint64_t rx_bytes = 0;                // "rxBytes"
  double tx_rate = 0;                        // "txRate"
  double rx_rate = 0;                        // "rxRate"
  std::string connection_mode;               // "connectionMode", left out when empty
  std::optional<double> latency_ms;          // "latencyMs", left out when absent
  std::string relay_region;                  // "relayRegion", left out when empty
};

struct ResourceAccess {
  std::string state;                           // "state"
  std::string reason;                          // "reason", left out when empty
  std::optional<base::ZonedTime> expires_at;   // "expiresAt", left out when absent
  std::vector<std::string> request_durations;  // "requestDurations", left out when empty
  bool auto_approve = false;                   // "autoApprove", left out when false
};

struct Resource {
  std::string id;            // "id"
  std::string name;          // "name"
  std::string type;          // "type"
  std::string address;       // "address"
  std::string alias;         // "alias", left out when empty
  std::string site;          // "site", left out when empty
  bool site_online = false;  // "siteOnline"
  std::string routing_mode;  // "routingMode"
  bool hidden = false;       // "hidden", left out when false
  std::string browser_url;   // "browserURL", left out when empty
  ResourceAccess access;     // "access"
};

struct Profile {
  std::string id;            // "id"
  bool current = false;      // "current"
  std::string account;       // "account"
  std::string email;         // "email"
  std::string tenant_id;     // "tenantId"
  std::string tenant_slug;   // "tenantSlug"
  std::string tenant_name;   // "tenantName"
  std::string device_id;     // "deviceId"
  std::string overlay_ipv4;  // "overlayIPv4"

  friend bool operator==(const Profile&, const Profile&) = default;
};

// The payload of the "daemon_state" event.
struct DaemonStateEvent {
  std::string state;                  // "state"
  bool needs_reauth = false;          // "needsReauth"
  bool blocked = false;               // "blocked"
  std::string blocked_reason;         // "blockedReason", always written
  std::string sign_in_policy_reason;  // "signInPolicyReason", left out when empty
  std::string vpn_address;            // "vpnAddress"
  // "resourceAuthenticationChallenge", null when none is pending
  std::optional<daemon::ResourceAuthenticationChallenge> resource_authentication_challenge;
};

// An SSH host certificate authority of the network map.
using Authority = sshtrust::Authority;

// A Kubernetes cluster offered to this device; the kubeconfig sync writes them.
using Cluster = kubeconfig::Cluster;

// One row of the per-application traffic: the live flows to one remote endpoint whose
// opening application is known.
struct AppTrafficEntry {
  std::string app_bundle_id;      // "appBundleID"
  std::uint8_t proto = 0;         // "proto"
  std::string remote_addr;        // "remoteAddr"
  std::uint16_t remote_port = 0;  // "remotePort"
  std::string remote_host;        // "remoteHost", left out when empty
  std::int64_t connections = 0;   // "connections"
  std::uint64_t tx_bytes = 0;     // "txBytes"
  std::uint64_t rx_bytes = 0;     // "rxBytes"
};

// The overlay device at a connection's remote address.
struct ConnectionPeer {
  std::string node_id;   // "nodeID"
  std::string hostname;  // "hostname"
};

// One live flow of the engine's flow table.
struct ConnectionEntry {
  std::string local_addr;              // "localAddr"
  std::string proto;                   // "proto": "tcp", "udp", "icmp" or "proto-<number>"
  std::uint16_t local_port = 0;        // "localPort"
  std::string remote_addr;             // "remoteAddr"
  std::uint16_t remote_port = 0;       // "remotePort"
  std::string direction;               // "direction": "outbound", "inbound" or "unknown"
  std::uint64_t tx_bytes = 0;          // "txBytes"
  std::uint64_t rx_bytes = 0;          // "rxBytes"
  base::ZonedTime first_seen;          // "firstSeen"
  base::ZonedTime last_seen;           // "lastSeen"
  std::optional<ConnectionPeer> peer;  // "peer", null when unknown
};

// Equality for change detection: times as instants, latency rounded to whole milliseconds,
// absent lists equal to empty ones.
bool Equal(const DeviceNode& a, const DeviceNode& b);
bool DevicesEqual(const std::vector<DeviceNode>& a, const std::vector<DeviceNode>& b);
bool Equal(const ResourceAccess& a, const ResourceAccess& b);
bool Equal(const Resource& a, const Resource& b);

void WriteJson(base::JsonWriter& w, const ConnectionInfo& v);
void WriteJson(base::JsonWriter& w, const ControlplaneLink& v);
void WriteJson(base::JsonWriter& w, const SecureDNSHealth& v);
void WriteJson(base::JsonWriter& w, const ResourceAuthenticationChallenge& v);
void WriteJson(base::JsonWriter& w, const DeviceNode& v);
void WriteJson(base::JsonWriter& w, const ResourceAccess& v);
void WriteJson(base::JsonWriter& w, const Resource& v);
void WriteJson(base::JsonWriter& w, const Profile& v);
void WriteJson(base::JsonWriter& w, const DaemonStateEvent& v);
void WriteJson(base::JsonWriter& w, const Authority& v);
using kubeconfig::WriteJson;
void WriteJson(base::JsonWriter& w, const AppTrafficEntry& v);
void WriteJson(base::JsonWriter& w, const ConnectionPeer& v);
void WriteJson(base::JsonWriter& w, const ConnectionEntry& v);

// A list of records as a JSON array (never null).
template <class T>
void WriteJsonList(base::JsonWriter& w, const std::vector<T>& list);

// One record as compact JSON. The records hold no value that cannot be encoded (the store
// keeps floating-point fields finite), so a failure is a programming error and aborts.
template <class T>
std::string MustJSON(const T& v);

}  // namespace corvane::daemon

#include "base/json.h"

namespace corvane::daemon {

template <class T>
void WriteJsonList(base::JsonWriter& w, const std::vector<T>& list) {
  w.BeginArray();
  for (const T& v : list) WriteJson(w, v);
  w.EndArray();
}

[[noreturn]] void AbortOnJsonFailure(const base::Error& err);

template <class T>
std::string MustJSON(const T& v) {
  base::JsonWriter w;
  WriteJson(w, v);
  if (!w.ok()) AbortOnJsonFailure(w.error());
  return w.Take();
}

}  // namespace corvane::daemon

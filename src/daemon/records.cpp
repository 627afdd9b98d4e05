#include "daemon/records.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace corvane::daemon {

namespace {

template <class T>
void OptionalValue(base::JsonWriter& w, std::string_view key, const std::optional<T>& v) {
  w.Key(key);
  if (v) {
    w.Value(*v);
  } else {
    w.Null();
  }
}

bool SameInstant(const std::optional<base::ZonedTime>& a, const std::optional<base::ZonedTime>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || a->time == b->time;
}

// Half away from zero, as std::round does.
bool SameLatency(const std::optional<double>& a, const std::optional<double>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || std::round(*a) == std::round(*b);
}

}  // namespace

const char* String(DaemonState s) {
  switch (s) {
    case DaemonState::kStarting:
      return "starting";
    case DaemonState::kRunning:
      return "running";
    case DaemonState::kStopping:
      return "stopping";
    case DaemonState::kNeedsReauth:
      return "needs-reauth";
    case DaemonState::kBlocked:
      return "blocked";
    case DaemonState::kPolicyDenied:
      return "policy-denied";
  }
  return "unknown";
}

bool Equal(const DeviceNode& a, const DeviceNode& b) {
  return a.NodeID == b.NodeID && a.Hostname == b.Hostname && a.IPAddress == b.IPAddress &&
         a.IPv6Address == b.IPv6Address && a.OverlayDNSName == b.OverlayDNSName &&
         a.IsConnector == b.IsConnector && a.IsExitNode == b.IsExitNode &&
         a.IsOnline == b.IsOnline && a.IsLocalDevice == b.IsLocalDevice && a.TxBytes == b.TxBytes &&
         a.RxBytes == b.RxBytes && a.TxRate == b.TxRate && a.RxRate == b.RxRate &&
         a.ConnectionMode == b.ConnectionMode && a.RelayRegion == b.RelayRegion &&
         SameInstant(a.LastSeen, b.LastSeen) && SameLatency(a.LatencyMs, b.LatencyMs);
}

bool DevicesEqual(const std::vector<DeviceNode>& a, const std::vector<DeviceNode>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!Equal(a[i], b[i])) return false;
  }
  return true;
}

bool Equal(const ResourceAccess& a, const ResourceAccess& b) {
  return a.State == b.State && a.Reason == b.Reason && a.AutoApprove == b.AutoApprove &&
         a.RequestDurations == b.RequestDurations && SameInstant(a.ExpiresAt, b.ExpiresAt);
}

bool Equal(const Resource& a, const Resource& b) {
  return a.ID == b.ID && a.Name == b.Name && a.Type == b.Type && a.Address == b.Address &&
         a.Alias == b.Alias && a.Site == b.Site && a.SiteOnline == b.SiteOnline &&
         a.RoutingMode == b.RoutingMode && a.Hidden == b.Hidden && a.BrowserURL == b.BrowserURL &&
         Equal(a.Access, b.Access);
}

void WriteJson(base::JsonWriter& w, const ConnectionInfo& v) {
  w.BeginObject();
  w.Member("status", v.Status);
  OptionalValue(w, "mode", v.Mode);
  OptionalValue(w, "since", v.Since);
  OptionalValue(w, "error_code", v.ErrorCode);
  OptionalValue(w, "error", v.Error);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const ControlplaneLink& v) {
  w.BeginObject();
  w.Member("status", v.Status);
  w.OptionalMember("since", v.Since);
  w.MemberOmitEmpty("error", v.Error);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const SecureDNSHealth& v) {
  w.BeginObject();
  w.Member("state", v.State);
  w.MemberOmitEmpty("reason", v.Reason);
  w.Member("updatedAt", v.UpdatedAt);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const ResourceAuthenticationChallenge& v) {
  w.BeginObject();
  w.Member("resourceId", v.ResourceID);
  w.Member("resourceName", v.ResourceName);
  w.Member("reason", v.Reason);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const DeviceNode& v) {
  w.BeginObject();
  w.Member("nodeID", v.NodeID);
  w.Member("hostname", v.Hostname);
  w.Member("ipAddress", v.IPAddress);
  w.MemberOmitEmpty("ipv6Address", v.IPv6Address);
  w.MemberOmitEmpty("overlayDNSName", v.OverlayDNSName);
  w.MemberOmitEmpty("isConnector", v.IsConnector);
  w.MemberOmitEmpty("isExitNode", v.IsExitNode);
  w.Member("isOnline", v.IsOnline);
  w.Member("isLocalDevice", v.IsLocalDevice);
  OptionalValue(w, "lastSeen", v.LastSeen);
  w.Member("txBytes", v.TxBytes);
  w.Member("rxBytes", v.RxBytes);
  w.Member("txRate", v.TxRate);
  w.Member("rxRate", v.RxRate);
  w.MemberOmitEmpty("connectionMode", v.ConnectionMode);
  w.OptionalMember("latencyMs", v.LatencyMs);
  w.MemberOmitEmpty("relayRegion", v.RelayRegion);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const ResourceAccess& v) {
  w.BeginObject();
  w.Member("state", v.State);
  w.MemberOmitEmpty("reason", v.Reason);
  w.OptionalMember("expiresAt", v.ExpiresAt);
  w.MemberOmitEmpty("requestDurations", v.RequestDurations);
  w.MemberOmitEmpty("autoApprove", v.AutoApprove);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Resource& v) {
  w.BeginObject();
  w.Member("id", v.ID);
  w.Member("name", v.Name);
  w.Member("type", v.Type);
  w.Member("address", v.Address);
  w.MemberOmitEmpty("alias", v.Alias);
  w.MemberOmitEmpty("site", v.Site);
  w.Member("siteOnline", v.SiteOnline);
  w.Member("routingMode", v.RoutingMode);
  w.MemberOmitEmpty("hidden", v.Hidden);
  w.MemberOmitEmpty("browserURL", v.BrowserURL);
  w.Key("access");
  WriteJson(w, v.Access);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Profile& v) {
  w.BeginObject();
  w.Member("id", v.ID);
  w.Member("current", v.Current);
  w.Member("account", v.Account);
  w.Member("email", v.Email);
  w.Member("tenantId", v.TenantID);
  w.Member("tenantSlug", v.TenantSlug);
  w.Member("tenantName", v.TenantName);
  w.Member("deviceId", v.DeviceID);
  w.Member("overlayIPv4", v.OverlayIPv4);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const DaemonStateEvent& v) {
  w.BeginObject();
  w.Member("state", v.State);
  w.Member("needsReauth", v.NeedsReauth);
  w.Member("blocked", v.Blocked);
  w.Member("blockedReason", v.BlockedReason);
  w.MemberOmitEmpty("signInPolicyReason", v.SignInPolicyReason);
  w.Member("vpnAddress", v.VPNAddress);
  w.Key("resourceAuthenticationChallenge");
  if (v.ResourceAuthenticationChallenge) {
    WriteJson(w, *v.ResourceAuthenticationChallenge);
  } else {
    w.Null();
  }
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Authority& v) {
  w.BeginObject();
  w.Member("public_key", v.PublicKey);
  w.Key("hosts").Strings(v.Hosts);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const AppTrafficEntry& v) {
  w.BeginObject();
  w.Member("appBundleID", v.app_bundle_id);
  w.Member("proto", static_cast<unsigned>(v.proto));
  w.Member("remoteAddr", v.remote_addr);
  w.Member("remotePort", v.remote_port);
  w.MemberOmitEmpty("remoteHost", v.remote_host);
  w.Member("connections", v.connections);
  w.Member("txBytes", v.tx_bytes);
  w.Member("rxBytes", v.rx_bytes);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const ConnectionPeer& v) {
  w.BeginObject();
  w.Member("nodeID", v.node_id);
  w.Member("hostname", v.hostname);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const ConnectionEntry& v) {
  w.BeginObject();
  w.Member("localAddr", v.local_addr);
  w.Member("proto", v.proto);
  w.Member("localPort", v.local_port);
  w.Member("remoteAddr", v.remote_addr);
  w.Member("remotePort", v.remote_port);
  w.Member("direction", v.direction);
  w.Member("txBytes", v.tx_bytes);
  w.Member("rxBytes", v.rx_bytes);
  w.Member("firstSeen", v.first_seen);
  w.Member("lastSeen", v.last_seen);
  w.Key("peer");
  if (v.peer) {
    WriteJson(w, *v.peer);
  } else {
    w.Null();
  }
  w.EndObject();
}

void AbortOnJsonFailure(const base::Error& err) {
  std::fprintf(stderr, "daemon: JSON encoding failed: %s\n", err.Message().c_str());
  std::abort();
}

}  // namespace corvane::daemon

/*
 * Gives the daemon's records their change-detection equality and their JSON forms. Equality is
 * looser than a plain member comparison for times and latency, so a different time zone or a
 * sub-millisecond jitter need not count as a change. Each writer emits one complete object in a
 * fixed key order, and records that contain others call the nested record's writer after writing
 * its key. The writers return nothing: failures gather in the JsonWriter, which MustJSON checks
 * once at the end, going to the abort function here if it is not ok.
 */
#include "daemon/records.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace corvane::daemon {

namespace {

// The key is written in either case, so an absent value appears as null. Fields that must vanish
// when absent go through the writer's OptionalMember instead.
template <class T>
void OptionalValue(base::JsonWriter& w, std::string_view key, const std::optional<T>& v) {
  w.Key(key);
  if (v) {
    w.Value(*v);
  } else {
    w.Null();
  }
}

// Compares only the time member, so the same moment held in two zones is equal. Two absent times
// are equal; an absent one never equals a present one.
bool SameInstant(const std::optional<base::ZonedTime>& a, const std::optional<base::ZonedTime>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || a->time == b->time;
}

// Half away from zero, as std::round does.
bool SameLatency(const std::optional<double>& a, const std::optional<double>& b) {
  // After this test either both are set or neither is. 11.6 and 12.4 both round to 12 and are
  // equal, while 12.4 and 12.5 round to 12 and 13 and differ although they are closer together.
  if (a.has_value() != b.has_value()) return false;
  return !a || std::round(*a) == std::round(*b);
}

}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// newly added state. A value outside the enum, such as 9 cast to it, falls through to "unknown".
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

// Byte counters and rates are compared exactly, so a node that has moved even one byte counts as
// changed; only last_seen and latency_ms get a looser comparison. A new field of DeviceNode must
// be added here by hand, or changes to it go unnoticed.
bool Equal(const DeviceNode& a, const DeviceNode& b) {
  return a.node_id == b.node_id && a.hostname == b.hostname && a.ip_address == b.ip_address &&
         a.ipv6_address == b.ipv6_address && a.overlay_dns_name == b.overlay_dns_name &&
         a.is_connector == b.is_connector && a.is_exit_node == b.is_exit_node &&
         a.is_online == b.is_online && a.is_local_device == b.is_local_device &&
         a.tx_bytes == b.tx_bytes && a.rx_bytes == b.rx_bytes && a.tx_rate == b.tx_rate &&
         a.rx_rate == b.rx_rate && a.connection_mode == b.connection_mode &&
         a.relay_region == b.relay_region && SameInstant(a.last_seen, b.last_seen) &&
         SameLatency(a.latency_ms, b.latency_ms);
}

// Compares position by position, so the same devices in another order count as a change. The size
// test comes first because the loop indexes b with a's range.
bool DevicesEqual(const std::vector<DeviceNode>& a, const std::vector<DeviceNode>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!Equal(a[i], b[i])) return false;
  }
  return true;
}

bool Equal(const ResourceAccess& a, const ResourceAccess& b) {
  return a.state == b.state && a.reason == b.reason && a.auto_approve == b.auto_approve &&
         a.request_durations == b.request_durations && SameInstant(a.expires_at, b.expires_at);
}

// The access part goes through its own Equal so that its expiry is compared as an instant.
bool Equal(const Resource& a, const Resource& b) {
  return a.id == b.id && a.name == b.name && a.type == b.type && a.address == b.address &&
         a.alias == b.alias && a.site == b.site && a.site_online == b.site_online &&
         a.routing_mode == b.routing_mode && a.hidden == b.hidden &&
         a.browser_url == b.browser_url && Equal(a.access, b.access);
}

void WriteJson(base::JsonWriter& w, const ConnectionInfo& v) {
  w.BeginObject();
  w.Member("status", v.status);
  // These four keys are present even when there is no value, unlike the optional members of
  // ControlplaneLink below.
  OptionalValue(w, "mode", v.mode);
  OptionalValue(w, "since", v.since);
  OptionalValue(w, "error_code", v.error_code);
  OptionalValue(w, "error", v.error);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const ControlplaneLink& v) {
  w.BeginObject();
  w.Member("status", v.status);
  w.OptionalMember("since", v.since);
  w.MemberOmitEmpty("error", v.error);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const SecureDNSHealth& v) {
  w.BeginObject();
  w.Member("state", v.state);
  w.MemberOmitEmpty("reason", v.reason);
  w.Member("updatedAt", v.updated_at);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const ResourceAuthenticationChallenge& v) {
  w.BeginObject();
  w.Member("resourceId", v.resource_id);
  w.Member("resourceName", v.resource_name);
  w.Member("reason", v.reason);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const DeviceNode& v) {
  w.BeginObject();
  w.Member("nodeID", v.node_id);
  w.Member("hostname", v.hostname);
  w.Member("ipAddress", v.ip_address);
  w.MemberOmitEmpty("ipv6Address", v.ipv6_address);
  w.MemberOmitEmpty("overlayDNSName", v.overlay_dns_name);
  // These two flags appear only when true, whereas isOnline and isLocalDevice are written even
  // when false.
  w.MemberOmitEmpty("isConnector", v.is_connector);
  w.MemberOmitEmpty("isExitNode", v.is_exit_node);
  w.Member("isOnline", v.is_online);
  w.Member("isLocalDevice", v.is_local_device);
  OptionalValue(w, "lastSeen", v.last_seen);
  w.Member("txBytes", v.tx_bytes);
  w.Member("rxBytes", v.rx_bytes);
  w.Member("txRate", v.tx_rate);
  w.Member("rxRate", v.rx_rate);
  w.MemberOmitEmpty("connectionMode", v.connection_mode);
  w.OptionalMember("latencyMs", v.latency_ms);
  w.MemberOmitEmpty("relayRegion", v.relay_region);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const ResourceAccess& v) {
  w.BeginObject();
  w.Member("state", v.state);
  w.MemberOmitEmpty("reason", v.reason);
  w.OptionalMember("expiresAt", v.expires_at);
  w.MemberOmitEmpty("requestDurations", v.request_durations);
  w.MemberOmitEmpty("autoApprove", v.auto_approve);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Resource& v) {
  w.BeginObject();
  w.Member("id", v.id);
  w.Member("name", v.name);
  w.Member("type", v.type);
  w.Member("address", v.address);
  w.MemberOmitEmpty("alias", v.alias);
  w.MemberOmitEmpty("site", v.site);
  w.Member("siteOnline", v.site_online);
  w.Member("routingMode", v.routing_mode);
  w.MemberOmitEmpty("hidden", v.hidden);
  w.MemberOmitEmpty("browserURL", v.browser_url);
  // The nested writer emits only a value, so the key has to be written just before it.
  w.Key("access");
  WriteJson(w, v.access);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Profile& v) {
  w.BeginObject();
  w.Member("id", v.id);
  w.Member("current", v.current);
  w.Member("account", v.account);
  w.Member("email", v.email);
  w.Member("tenantId", v.tenant_id);
  w.Member("tenantSlug", v.tenant_slug);
  w.Member("tenantName", v.tenant_name);
  w.Member("deviceId", v.device_id);
  w.Member("overlayIPv4", v.overlay_ipv4);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const DaemonStateEvent& v) {
  w.BeginObject();
  w.Member("state", v.state);
  w.Member("needsReauth", v.needs_reauth);
  w.Member("blocked", v.blocked);
  w.Member("blockedReason", v.blocked_reason);
  w.MemberOmitEmpty("signInPolicyReason", v.sign_in_policy_reason);
  w.Member("vpnAddress", v.vpn_address);
  w.Key("resourceAuthenticationChallenge");
  if (v.resource_authentication_challenge) {
    WriteJson(w, *v.resource_authentication_challenge);
  } else {
    w.Null();
  }
  w.EndObject();
}

// Authority is an alias for a type of another namespace, so argument-dependent lookup does not
// search this one. The header therefore has to declare this overload ahead of its WriteJsonList
// and MustJSON templates for them to find it.
void WriteJson(base::JsonWriter& w, const Authority& v) {
  w.BeginObject();
  w.Member("public_key", v.public_key);
  w.Key("hosts").Strings(v.hosts);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const AppTrafficEntry& v) {
  w.BeginObject();
  w.Member("appBundleID", v.app_bundle_id);
  // uint8_t is normally a character type; widening it makes the value go out as a number, 6 as 6,
  // whichever overloads Member has for characters.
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

// Declared noreturn in the header, so it must end the process on every path. Being an ordinary
// function, it also keeps stdio and abort out of the MustJSON template.
void AbortOnJsonFailure(const base::Error& err) {
  std::fprintf(stderr, "daemon: JSON encoding failed: %s\n", err.Message().c_str());
  std::abort();
}

}  // namespace corvane::daemon

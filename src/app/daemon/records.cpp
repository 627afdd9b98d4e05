/*
 * Builds the daemon's records from JSON and translates some of their words into the application's
 * own states. DecodeRecord parses the bytes and hands the root value to the record's FromJson,
 * which wraps it in Fields and pulls out members by key; nested records and lists come back
 * through JsonRecord. A missing required key or a wrong type anywhere throws DecodeError and so
 * fails the whole decode. Unrecognised words are mostly mapped to a fallback state, but an unknown
 * connectionMode is an error.
 */
#include "app/daemon/records.h"

#include <boost/json/serialize.hpp>

#include "app/daemon/json_fields.h"
#include "app/models/platform_words.h"

namespace corvane::app::daemon {

// The braced list fills the record by position, so its order must match the order of the struct's
// fields. The calls run from left to right, so the first bad key in that order is the one
// reported.
ResourceAuthenticationChallenge ResourceAuthenticationChallenge::FromJson(
    const boost::json::value& v) {
  Fields f(v);
  return {f.Text("resourceId"), f.Text("resourceName"), f.Text("reason")};
}

namespace {
// Only the type is strict. A word not listed here becomes kUnavailable, so a new state from the
// daemon does not fail the record around it.
SecureDNSHealthState HealthState(const boost::json::value& v) {
  if (!v.is_string()) throw DecodeError("Wrong type for key \"state\".");
  const std::string_view s = v.get_string();
  if (s == "disabled") return SecureDNSHealthState::kDisabled;
  if (s == "checking") return SecureDNSHealthState::kChecking;
  if (s == "protected") return SecureDNSHealthState::kProtected;
  if (s == "plaintext_fallback") return SecureDNSHealthState::kPlaintextFallback;
  return SecureDNSHealthState::kUnavailable;
}
}  // namespace

SecureDNSHealth SecureDNSHealth::FromJson(const boost::json::value& v) {
  Fields f(v);
  // Value makes "state" required even though HealthState does its own type check: a missing or
  // null state throws before HealthState runs.
  return {HealthState(f.Value("state")), f.OptText("reason"), f.OptTime("updatedAt")};
}

DaemonConnectionDTO DaemonConnectionDTO::FromJson(const boost::json::value& v) {
  Fields f(v);
  return {f.Text("status"), f.OptText("mode"), f.OptTime("since"), f.OptText("error_code"),
          f.OptText("error")};
}

// Condenses the daemon's words into one state for the application. For example, status "error"
// with error_code "dns" gives kError and "DNS lookup failed".
ConnectionState DaemonConnectionDTO::ToConnectionState() const {
  using Kind = ConnectionState::Kind;
  // Anything but "relay", a missing mode included, counts as peer to peer. Only the connecting and
  // connected states carry this value on; the disconnected and error states below report kP2p
  // whatever the mode.
  const ConnectMode connect_mode = mode == "relay" ? ConnectMode::kRelay : ConnectMode::kP2p;
  if (status == "connecting") return {Kind::kConnecting, connect_mode, ""};
  if (status == "connected") return {Kind::kConnected, connect_mode, ""};
  if (status == "disconnected") return {Kind::kDisconnected, ConnectMode::kP2p, ""};
  if (status == "error") {
    // Stays in place when error_code is missing or not one of those below. The daemon's own error
    // text does not enter this message.
    std::string message = "Unknown error";
    if (error_code == "dns") {
      message = "DNS lookup failed";
    } else if (error_code == "auth") {
      message = "Authentication failed";
    } else if (error_code == "relay") {
      message = "No relay available";
    } else if (error_code == "timeout") {
      message = "Connection timed out";
    } else if (error_code == "port_conflict") {
      message = "Another app on " + std::string(models::words::kThisComputer) +
                " is using the port Corvane needs";
    }
    return {Kind::kError, ConnectMode::kP2p, message};
  }
  // An unrecognised status gives a default-constructed ConnectionState.
  return {};
}

// Only "daemon", "connection" and "uptime" are required. The other keys may be missing or null, so
// an answer with just those three still decodes.
DaemonStateResponse DaemonStateResponse::FromJson(const boost::json::value& v) {
  Fields f(v);
  DaemonStateResponse r;
  r.daemon = f.Text("daemon");
  r.mode = f.OptText("mode");
  // Decodes the nested object by the same strict rules; a breach inside it fails the whole
  // response.
  r.connection = f.Record<DaemonConnectionDTO>("connection");
  r.uptime = f.Number("uptime");
  r.vpn_address = f.OptText("vpnAddress");
  r.needs_reauth = f.OptFlag("needsReauth");
  r.blocked = f.OptFlag("blocked");
  r.blocked_reason = f.OptText("blockedReason");
  r.sign_in_policy_reason = f.OptText("signInPolicyReason");
  if (const auto* settings = f.OptValue("networkSettings")) {
    // Decode is given JSON text, so the parsed member is written back to a string first.
    r.network_settings = tunnelsettings::TunnelSettings::Decode(boost::json::serialize(*settings));
    // Settings that are present but do not decode fail the whole response. Missing or null
    // settings never get here and leave the field unset.
    if (!r.network_settings) throw DecodeError("Malformed \"networkSettings\".");
  }
  r.secure_dns_health = f.OptRecord<SecureDNSHealth>("secureDNSHealth");
  r.resource_authentication_challenge =
      f.OptRecord<ResourceAuthenticationChallenge>("resourceAuthenticationChallenge");
  return r;
}

DaemonState DaemonStateResponse::ToDaemonState() const {
  if (daemon == "starting") return DaemonState::kStarting;
  // A daemon that needs a new sign-in, is denied by policy or is blocked is still up and
  // answering, so these words count as running. The details remain in the record's other fields.
  if (daemon == "running" || daemon == "needs-reauth" || daemon == "policy-denied" ||
      daemon == "blocked") {
    return DaemonState::kRunning;
  }
  if (daemon == "stopping") return DaemonState::kStopping;
  // Words not listed above, such as one added to the daemon later, end up here too.
  return DaemonState::kUnreachable;
}

// The event names its state "state", where the full response uses "daemon". Of the fields read
// here, only this one is required.
SSEDaemonStatePayload SSEDaemonStatePayload::FromJson(const boost::json::value& v) {
  Fields f(v);
  return {f.Text("state"),
          f.OptFlag("needsReauth"),
          f.OptFlag("blocked"),
          f.OptText("blockedReason"),
          f.OptText("signInPolicyReason"),
          f.OptText("vpnAddress"),
          f.OptRecord<ResourceAuthenticationChallenge>("resourceAuthenticationChallenge")};
}

ExitNetworkAvailable ExitNetworkAvailable::FromJson(const boost::json::value& v) {
  Fields f(v);
  return {f.Text("id"), f.Text("name")};
}

ExitNetworkEffective ExitNetworkEffective::FromJson(const boost::json::value& v) {
  Fields f(v);
  // Key spelling differs between records: this one uses snake_case where many others use
  // camelCase. Lookups are exact, so a key must be kept just as the daemon writes it. The lease
  // time is required and must parse.
  return {f.Text("network_id"), f.Text("node_device_id"), f.Time("lease_expires_at"),
          f.OptText("node_hostname")};
}

ExitNetworkStatus ExitNetworkStatus::FromJson(const boost::json::value& v) {
  Fields f(v);
  ExitNetworkStatus s;
  s.available = f.List<ExitNetworkAvailable>("available");
  s.requested_network_id = f.Text("requested_network_id");
  // May be missing or null, in which case it stays empty; when present, the keys that
  // ExitNetworkEffective requires must all be there.
  s.effective = f.OptRecord<ExitNetworkEffective>("effective");
  s.status = f.Text("status");
  s.unavailable_reason = f.OptText("unavailable_reason");
  return s;
}

// Decides from the status word alone and does not look at effective. Any word other than the two
// tested counts as inactive.
ExitNetworkStatus::DisplayState ExitNetworkStatus::GetDisplayState() const {
  if (status == "active") return DisplayState::kActive;
  if (status == "unavailable") return DisplayState::kUnavailable;
  return DisplayState::kInactive;
}

namespace {
// Elements of the plain lists: a number or a text each, strictly.
struct NumberElement {
  double value;
  // List builds elements through JsonRecord, whose general form calls T::FromJson. A plain double
  // has no such method, so this wrapper supplies it. It accepts the three number kinds of the
  // parser, so [12, 12.5] decodes as 12.0 and 12.5.
  static NumberElement FromJson(const boost::json::value& v) {
    if (v.is_double()) return {v.get_double()};
    if (v.is_int64()) return {static_cast<double>(v.get_int64())};
    if (v.is_uint64()) return {static_cast<double>(v.get_uint64())};
    throw DecodeError("Expected a number.");
  }
};
struct TextElement {
  std::string value;
  // Has no key to name in its error, since it sees only the element and not the list it came from.
  static TextElement FromJson(const boost::json::value& v) {
    if (!v.is_string()) throw DecodeError("Expected a string.");
    return {std::string(v.get_string())};
  }
};
// Unwraps the decoded elements into a plain vector, keeping their order and any duplicates. E
// needs a value member that converts to T.
template <class E, class T>
std::vector<T> Values(const std::vector<E>& elements) {
  std::vector<T> out;
  out.reserve(elements.size());
  for (const auto& e : elements) out.push_back(e.value);
  return out;
}
}  // namespace

NetCheckResult NetCheckResult::FromJson(const boost::json::value& v) {
  Fields f(v);
  return {f.Text("region"), f.Number("rttMs"), f.Flag("ok"), f.Flag("home")};
}

NetCheckResponse NetCheckResponse::FromJson(const boost::json::value& v) {
  // The temporary Fields lives until the end of the full expression, and List returns a vector of
  // its own, so nothing in the result points back to it.
  return {Fields(v).List<NetCheckResult>("regions")};
}

PingReport PingReport::FromJson(const boost::json::value& v) {
  Fields f(v);
  // The number sent and the list of times are read separately and not compared, so a reader must
  // not assume that they match in length.
  return {f.Integer("sent"), Values<NumberElement, double>(f.List<NumberElement>("rttsMs"))};
}

SSHConfigStatus SSHConfigStatus::FromJson(const boost::json::value& v) {
  Fields f(v);
  return {f.Flag("autosync"), f.OptText("path")};
}

KubeSyncError KubeSyncError::FromJson(const boost::json::value& v) {
  Fields f(v);
  return {f.Text("code"), f.Text("message")};
}

KubeConfigStatus KubeConfigStatus::FromJson(const boost::json::value& v) {
  Fields f(v);
  // A null or missing sync_error leaves the field empty; a present one must carry both its code
  // and its message.
  return {f.Flag("autosync"), f.OptText("path"), f.OptRecord<KubeSyncError>("sync_error")};
}

KubeSyncResult KubeSyncResult::FromJson(const boost::json::value& v) {
  Fields f(v);
  KubeSyncResult r;
  r.path = f.Text("path");
  // A missing or null list leaves the field as KubeSyncResult initialises it, so only lists that
  // are present are unwrapped. The two lists are independent of each other.
  if (auto synced = f.OptList<TextElement>("synced")) {
    r.synced = Values<TextElement, std::string>(*synced);
  }
  if (auto skipped = f.OptList<TextElement>("skipped")) {
    r.skipped = Values<TextElement, std::string>(*skipped);
  }
  r.changed = f.Flag("changed");
  return r;
}

// A specialisation of JsonRecord, so that List can build this shared model type, which then needs
// no FromJson of its own. All keys are required here, and one profile without, say, "email" fails
// the whole list.
models::AccountProfile JsonRecord<models::AccountProfile>::FromJson(const boost::json::value& v) {
  Fields f(v);
  models::AccountProfile p;
  p.id = f.Text("id");
  p.account = f.Text("account");
  p.email = f.Text("email");
  p.tenant_id = f.Text("tenantId");
  p.tenant_slug = f.Text("tenantSlug");
  p.tenant_name = f.Text("tenantName");
  p.device_id = f.Text("deviceId");
  p.overlay_ipv4 = f.Text("overlayIPv4");
  p.current = f.Flag("current");
  return p;
}

models::DeviceNode JsonRecord<models::DeviceNode>::FromJson(const boost::json::value& v) {
  Fields f(v);
  models::DeviceNode d;
  d.node_id = f.Text("nodeID");
  d.hostname = f.Text("hostname");
  d.ip_address = f.Text("ipAddress");
  d.ipv6_address = f.OptText("ipv6Address");
  d.overlay_dns_name = f.OptText("overlayDNSName");
  d.is_connector = f.OptFlag("isConnector");
  d.is_exit_node = f.OptFlag("isExitNode");
  d.is_online = f.Flag("isOnline");
  d.is_local_device = f.Flag("isLocalDevice");
  d.last_seen = f.OptTime("lastSeen");
  // Byte totals use the full unsigned 64-bit range, while the rates below are doubles and may have
  // a fraction.
  d.tx_bytes = f.Unsigned("txBytes");
  d.rx_bytes = f.Unsigned("rxBytes");
  d.tx_rate = f.Number("txRate");
  d.rx_rate = f.Number("rxRate");
  if (auto mode = f.OptText("connectionMode")) {
    d.connection_mode = models::ConnectionModeFromText(*mode);
    // Stricter than the state words elsewhere: a mode that ConnectionModeFromText does not know
    // throws, and with it fails the device list being decoded. A missing or null mode is allowed
    // and leaves the field unset.
    if (!d.connection_mode) throw DecodeError("Unknown connectionMode \"" + *mode + "\".");
  }
  d.latency_ms = f.OptNumber("latencyMs");
  return d;
}

namespace {
// Builds the nested Peer type. It is called directly and not through List or Record, so it needs
// no JsonRecord specialisation.
struct PeerElement {
  static models::ConnectionEntry::Peer FromJson(const boost::json::value& v) {
    Fields f(v);
    return {f.Text("nodeID"), f.Text("hostname")};
  }
};
}  // namespace

models::ConnectionEntry JsonRecord<models::ConnectionEntry>::FromJson(const boost::json::value& v) {
  Fields f(v);
  models::ConnectionEntry c;
  c.proto = f.Text("proto");
  c.local_addr = f.OptText("localAddr");
  // The limit is checked before the cast. Without it, 65536 would narrow to port 0 instead of
  // failing with a wrong type.
  c.local_port = static_cast<std::uint16_t>(f.Unsigned("localPort", UINT16_MAX));
  c.remote_addr = f.Text("remoteAddr");
  c.remote_port = static_cast<std::uint16_t>(f.Unsigned("remotePort", UINT16_MAX));
  c.direction = f.Text("direction");
  c.tx_bytes = f.Unsigned("txBytes");
  c.rx_bytes = f.Unsigned("rxBytes");
  c.first_seen = f.Time("firstSeen");
  c.last_seen = f.Time("lastSeen");
  // The peer is optional as a whole, but once present it must have both nodeID and hostname.
  if (const auto* peer = f.OptValue("peer")) c.peer = PeerElement::FromJson(*peer);
  return c;
}

models::AppTrafficEntry JsonRecord<models::AppTrafficEntry>::FromJson(const boost::json::value& v) {
  Fields f(v);
  models::AppTrafficEntry e;
  e.app_bundle_id = f.Text("appBundleID");
  // Here proto is a number from 0 to 255, whereas ConnectionEntry reads a text under the same key.
  // The limit keeps the cast from losing bits: 256 is refused and does not become 0.
  e.proto = static_cast<std::uint8_t>(f.Unsigned("proto", UINT8_MAX));
  e.remote_addr = f.Text("remoteAddr");
  e.remote_port = static_cast<std::uint16_t>(f.Unsigned("remotePort", UINT16_MAX));
  e.remote_host = f.OptText("remoteHost");
  e.connections = f.Integer("connections");
  e.tx_bytes = f.Unsigned("txBytes");
  e.rx_bytes = f.Unsigned("rxBytes");
  return e;
}

DaemonProfilesResponse DaemonProfilesResponse::FromJson(const boost::json::value& v) {
  return {Fields(v).List<models::AccountProfile>("profiles")};
}

DaemonDevicesResponse DaemonDevicesResponse::FromJson(const boost::json::value& v) {
  return {Fields(v).List<models::DeviceNode>("devices")};
}

// Reads the same "devices" list as DaemonDevicesResponse and through the same DeviceNode decoder,
// so a change to that decoder affects both the answer and the event.
SSEDevicesChangedPayload SSEDevicesChangedPayload::FromJson(const boost::json::value& v) {
  return {Fields(v).List<models::DeviceNode>("devices")};
}

DaemonAppTrafficResponse DaemonAppTrafficResponse::FromJson(const boost::json::value& v) {
  return {Fields(v).List<models::AppTrafficEntry>("appTraffic")};
}

DaemonConnectionsResponse DaemonConnectionsResponse::FromJson(const boost::json::value& v) {
  return {Fields(v).List<models::ConnectionEntry>("connections")};
}

namespace {
// The one table behind both directions of the conversion below. A new state needs a row here, or
// its text comes out as "unknown" and its word is not recognised.
constexpr std::pair<ResourceAccessState, std::string_view> kAccessStates[] = {
    {ResourceAccessState::kGranted, "granted"},         {ResourceAccessState::kLocked, "locked"},
    {ResourceAccessState::kRequestable, "requestable"}, {ResourceAccessState::kPending, "pending"},
    {ResourceAccessState::kUnknown, "unknown"},
};
}  // namespace

std::string_view ResourceAccessStateText(ResourceAccessState state) {
  for (const auto& [s, text] : kAccessStates) {
    if (s == state) return text;
  }
  return "unknown";
}

// The comparison is exact, letter case included. Unknown words give nullopt, which leaves the
// caller to choose the fallback.
std::optional<ResourceAccessState> ResourceAccessStateFromText(std::string_view text) {
  for (const auto& [s, t] : kAccessStates) {
    if (t == text) return s;
  }
  return std::nullopt;
}

ResourceAccess ResourceAccess::FromJson(const boost::json::value& v) {
  Fields f(v);
  ResourceAccess a;
  const auto& state = f.Value("state");
  if (!state.is_string()) throw DecodeError("Wrong type for key \"state\".");
  // A new word from the daemon becomes kUnknown and does not fail the resource. This covers
  // unknown words only: a missing, null or non-string state has already thrown above.
  a.state = ResourceAccessStateFromText(state.get_string()).value_or(ResourceAccessState::kUnknown);
  a.reason = f.OptText("reason");
  a.expires_at = f.OptTime("expiresAt");
  // Durations are kept as the daemon's text and not interpreted here; a single element that is not
  // a string fails the list.
  if (auto durations = f.OptList<TextElement>("requestDurations")) {
    a.request_durations = Values<TextElement, std::string>(*durations);
  }
  a.auto_approve = f.OptFlag("autoApprove");
  return a;
}

ResourceItem ResourceItem::FromJson(const boost::json::value& v) {
  Fields f(v);
  ResourceItem r;
  r.id = f.Text("id");
  r.name = f.Text("name");
  r.type = f.Text("type");
  r.address = f.Text("address");
  r.alias = f.OptText("alias");
  r.site = f.OptText("site");
  r.site_online = f.Flag("siteOnline");
  // Access is required, so a resource without it fails the whole resource list. Its own "state"
  // key must be present too.
  r.access = f.Record<ResourceAccess>("access");
  r.hidden = f.OptFlag("hidden");
  r.browser_url = f.OptText("browserURL");
  return r;
}

DaemonResourcesResponse DaemonResourcesResponse::FromJson(const boost::json::value& v) {
  Fields f(v);
  return {f.List<ResourceItem>("resources"), f.OptFlag("mfaEnrolled")};
}

template <class T>
T DecodeRecord(std::string_view bytes) {
  // The parsed value is a temporary that dies when this returns, so a FromJson must copy what it
  // keeps and must not store a Fields, a string_view or a pointer into it.
  return T::FromJson(ParseJson(bytes));
}

// The template's body is defined only in this source file, so other files can link only against
// the instantiations listed here. A new record type that is to be decoded from bytes needs its own
// line; types that occur only inside other records do not.
template DaemonStateResponse DecodeRecord<DaemonStateResponse>(std::string_view);
template DaemonConnectionDTO DecodeRecord<DaemonConnectionDTO>(std::string_view);
template SSEDaemonStatePayload DecodeRecord<SSEDaemonStatePayload>(std::string_view);
template SecureDNSHealth DecodeRecord<SecureDNSHealth>(std::string_view);
template ExitNetworkStatus DecodeRecord<ExitNetworkStatus>(std::string_view);
template NetCheckResponse DecodeRecord<NetCheckResponse>(std::string_view);
template PingReport DecodeRecord<PingReport>(std::string_view);
template SSHConfigStatus DecodeRecord<SSHConfigStatus>(std::string_view);
template KubeConfigStatus DecodeRecord<KubeConfigStatus>(std::string_view);
template KubeSyncResult DecodeRecord<KubeSyncResult>(std::string_view);
template DaemonProfilesResponse DecodeRecord<DaemonProfilesResponse>(std::string_view);
template DaemonDevicesResponse DecodeRecord<DaemonDevicesResponse>(std::string_view);
template SSEDevicesChangedPayload DecodeRecord<SSEDevicesChangedPayload>(std::string_view);
template DaemonAppTrafficResponse DecodeRecord<DaemonAppTrafficResponse>(std::string_view);
template DaemonConnectionsResponse DecodeRecord<DaemonConnectionsResponse>(std::string_view);
template DaemonResourcesResponse DecodeRecord<DaemonResourcesResponse>(std::string_view);

}  // namespace corvane::app::daemon

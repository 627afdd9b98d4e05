#include "app/daemon/records.h"

#include <boost/json/serialize.hpp>

#include "app/daemon/json_fields.h"

namespace corvane::app::daemon {

ResourceAuthenticationChallenge ResourceAuthenticationChallenge::FromJson(
    const boost::json::value& v) {
  Fields f(v);
  return {f.Text("resourceId"), f.Text("resourceName"), f.Text("reason")};
}

namespace {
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
  return {HealthState(f.Value("state")), f.OptText("reason"), f.OptTime("updatedAt")};
}

DaemonConnectionDTO DaemonConnectionDTO::FromJson(const boost::json::value& v) {
  Fields f(v);
  return {f.Text("status"), f.OptText("mode"), f.OptTime("since"), f.OptText("error_code"),
          f.OptText("error")};
}

ConnectionState DaemonConnectionDTO::ToConnectionState() const {
  using Kind = ConnectionState::Kind;
  const ConnectMode connect_mode = mode == "relay" ? ConnectMode::kRelay : ConnectMode::kP2p;
  if (status == "connecting") return {Kind::kConnecting, connect_mode, ""};
  if (status == "connected") return {Kind::kConnected, connect_mode, ""};
  if (status == "disconnected") return {Kind::kDisconnected, ConnectMode::kP2p, ""};
  if (status == "error") {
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
      message = "Another app on this Mac is using the port Corvane needs";
    }
    return {Kind::kError, ConnectMode::kP2p, message};
  }
  return {};
}

DaemonStateResponse DaemonStateResponse::FromJson(const boost::json::value& v) {
  Fields f(v);
  DaemonStateResponse r;
  r.daemon = f.Text("daemon");
  r.mode = f.OptText("mode");
  r.connection = f.Record<DaemonConnectionDTO>("connection");
  r.uptime = f.Number("uptime");
  r.vpn_address = f.OptText("vpnAddress");
  r.needs_reauth = f.OptFlag("needsReauth");
  r.blocked = f.OptFlag("blocked");
  r.blocked_reason = f.OptText("blockedReason");
  r.sign_in_policy_reason = f.OptText("signInPolicyReason");
  if (const auto* settings = f.OptValue("networkSettings")) {
    r.network_settings = tunnelsettings::TunnelSettings::Decode(boost::json::serialize(*settings));
    if (!r.network_settings) throw DecodeError("Malformed \"networkSettings\".");
  }
  r.secure_dns_health = f.OptRecord<SecureDNSHealth>("secureDNSHealth");
  r.resource_authentication_challenge =
      f.OptRecord<ResourceAuthenticationChallenge>("resourceAuthenticationChallenge");
  return r;
}

DaemonState DaemonStateResponse::ToDaemonState() const {
  if (daemon == "starting") return DaemonState::kStarting;
  if (daemon == "running" || daemon == "needs-reauth" || daemon == "policy-denied" ||
      daemon == "blocked") {
    return DaemonState::kRunning;
  }
  if (daemon == "stopping") return DaemonState::kStopping;
  return DaemonState::kUnreachable;
}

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
  return {f.Text("network_id"), f.Text("node_device_id"), f.Time("lease_expires_at")};
}

ExitNetworkStatus ExitNetworkStatus::FromJson(const boost::json::value& v) {
  Fields f(v);
  ExitNetworkStatus s;
  s.available = f.List<ExitNetworkAvailable>("available");
  s.requested_network_id = f.Text("requested_network_id");
  s.effective = f.OptRecord<ExitNetworkEffective>("effective");
  s.status = f.Text("status");
  s.unavailable_reason = f.OptText("unavailable_reason");
  return s;
}

ExitNetworkStatus::DisplayState ExitNetworkStatus::GetDisplayState() const {
  if (status == "active") return DisplayState::kActive;
  if (status == "unavailable") return DisplayState::kUnavailable;
  return DisplayState::kInactive;
}

namespace {
// Elements of the plain lists: a number or a text each, strictly.
struct NumberElement {
  double value;
  static NumberElement FromJson(const boost::json::value& v) {
    if (v.is_double()) return {v.get_double()};
    if (v.is_int64()) return {static_cast<double>(v.get_int64())};
    if (v.is_uint64()) return {static_cast<double>(v.get_uint64())};
    throw DecodeError("Expected a number.");
  }
};
struct TextElement {
  std::string value;
  static TextElement FromJson(const boost::json::value& v) {
    if (!v.is_string()) throw DecodeError("Expected a string.");
    return {std::string(v.get_string())};
  }
};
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
  return {Fields(v).List<NetCheckResult>("regions")};
}

PingReport PingReport::FromJson(const boost::json::value& v) {
  Fields f(v);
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
  return {f.Flag("autosync"), f.OptText("path"), f.OptRecord<KubeSyncError>("sync_error")};
}

KubeSyncResult KubeSyncResult::FromJson(const boost::json::value& v) {
  Fields f(v);
  KubeSyncResult r;
  r.path = f.Text("path");
  if (auto synced = f.OptList<TextElement>("synced")) {
    r.synced = Values<TextElement, std::string>(*synced);
  }
  if (auto skipped = f.OptList<TextElement>("skipped")) {
    r.skipped = Values<TextElement, std::string>(*skipped);
  }
  r.changed = f.Flag("changed");
  return r;
}

template <class T>
T DecodeRecord(std::string_view bytes) {
  return T::FromJson(ParseJson(bytes));
}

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

}  // namespace corvane::app::daemon

#pragma once
// The daemon's state, connection and exit records as the application decodes them: immutable
// values built by FromJson (strict; DecodeError on any breach) and stored by the app's state.
// Unknown texts of enumerated values never fail; they map to a fixed fallback.

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/daemon/event_stream.h"
#include "tunnelsettings/tunnel_settings.h"

namespace corvane::app::daemon {

enum class DaemonState { kUnreachable, kStarting, kRunning, kStopping };

enum class ConnectMode { kP2p, kRelay };

// The data-plane connection as the app shows it.
struct ConnectionState {
  enum class Kind { kIdle, kConnecting, kConnected, kDisconnected, kError };
  Kind kind = Kind::kIdle;
  ConnectMode mode = ConnectMode::kP2p;  // for kConnecting and kConnected
  std::string message;                   // for kError
  friend bool operator==(const ConnectionState&, const ConnectionState&) = default;
};

struct ResourceAuthenticationChallenge {
  std::string resource_id;
  std::string resource_name;
  std::string reason;
  bool RequiresMFA() const { return reason == "mfa_required"; }
  static ResourceAuthenticationChallenge FromJson(const boost::json::value& v);
  friend bool operator==(const ResourceAuthenticationChallenge&,
                         const ResourceAuthenticationChallenge&) = default;
};

enum class SecureDNSHealthState {
  kUnknown,
  kDisabled,
  kChecking,
  kProtected,
  kPlaintextFallback,
  kUnavailable
};

struct SecureDNSHealth {
  SecureDNSHealthState state = SecureDNSHealthState::kUnknown;
  std::optional<std::string> reason;
  std::optional<TimePoint> updated_at;
  static SecureDNSHealth Unknown() { return {}; }
  static SecureDNSHealth FromJson(const boost::json::value& v);
  friend bool operator==(const SecureDNSHealth&, const SecureDNSHealth&) = default;
};

struct DaemonConnectionDTO {
  std::string status;
  std::optional<std::string> mode;
  std::optional<TimePoint> since;
  std::optional<std::string> error_code;
  std::optional<std::string> error;
  ConnectionState ToConnectionState() const;
  static DaemonConnectionDTO FromJson(const boost::json::value& v);
};

struct DaemonStateResponse {
  std::string daemon;
  std::optional<std::string> mode;
  DaemonConnectionDTO connection;
  double uptime = 0;
  std::optional<std::string> vpn_address;
  std::optional<bool> needs_reauth;
  std::optional<bool> blocked;
  std::optional<std::string> blocked_reason;
  std::optional<std::string> sign_in_policy_reason;
  std::optional<tunnelsettings::TunnelSettings> network_settings;
  std::optional<SecureDNSHealth> secure_dns_health;
  std::optional<ResourceAuthenticationChallenge> resource_authentication_challenge;
  DaemonState ToDaemonState() const;
  static DaemonStateResponse FromJson(const boost::json::value& v);
};

struct SSEDaemonStatePayload {
  std::string state;
  std::optional<bool> needs_reauth;
  std::optional<bool> blocked;
  std::optional<std::string> blocked_reason;
  std::optional<std::string> sign_in_policy_reason;
  std::optional<std::string> vpn_address;
  std::optional<ResourceAuthenticationChallenge> resource_authentication_challenge;
  static SSEDaemonStatePayload FromJson(const boost::json::value& v);
};

struct ExitNetworkAvailable {
  std::string id;
  std::string name;
  static ExitNetworkAvailable FromJson(const boost::json::value& v);
  friend bool operator==(const ExitNetworkAvailable&, const ExitNetworkAvailable&) = default;
};

struct ExitNetworkEffective {
  std::string network_id;
  std::string node_device_id;
  TimePoint lease_expires_at;
  static ExitNetworkEffective FromJson(const boost::json::value& v);
  friend bool operator==(const ExitNetworkEffective&, const ExitNetworkEffective&) = default;
};

struct ExitNetworkStatus {
  enum class DisplayState { kInactive, kActive, kUnavailable };
  std::vector<ExitNetworkAvailable> available;
  std::string requested_network_id;
  std::optional<ExitNetworkEffective> effective;
  std::string status;
  std::optional<std::string> unavailable_reason;
  DisplayState GetDisplayState() const;
  static ExitNetworkStatus Direct() { return {{}, "", std::nullopt, "direct", std::nullopt}; }
  static ExitNetworkStatus FromJson(const boost::json::value& v);
  friend bool operator==(const ExitNetworkStatus&, const ExitNetworkStatus&) = default;
};

struct NetCheckResult {
  std::string region;
  double rtt_ms = 0;
  bool ok = false;
  bool home = false;
  static NetCheckResult FromJson(const boost::json::value& v);
  friend bool operator==(const NetCheckResult&, const NetCheckResult&) = default;
};

struct NetCheckResponse {
  std::vector<NetCheckResult> regions;
  static NetCheckResponse FromJson(const boost::json::value& v);
};

struct PingReport {
  std::int64_t sent = 0;
  std::vector<double> rtts_ms;
  static PingReport FromJson(const boost::json::value& v);
};

struct SSHConfigStatus {
  bool autosync = false;
  std::optional<std::string> path;
  static SSHConfigStatus FromJson(const boost::json::value& v);
  friend bool operator==(const SSHConfigStatus&, const SSHConfigStatus&) = default;
};

struct KubeSyncError {
  std::string code;
  std::string message;
  static KubeSyncError FromJson(const boost::json::value& v);
  friend bool operator==(const KubeSyncError&, const KubeSyncError&) = default;
};

struct KubeConfigStatus {
  bool autosync = false;
  std::optional<std::string> path;
  std::optional<KubeSyncError> sync_error;
  static KubeConfigStatus FromJson(const boost::json::value& v);
  friend bool operator==(const KubeConfigStatus&, const KubeConfigStatus&) = default;
};

struct KubeSyncResult {
  std::string path;
  std::optional<std::vector<std::string>> synced;
  std::optional<std::vector<std::string>> skipped;
  bool changed = false;
  static KubeSyncResult FromJson(const boost::json::value& v);
  friend bool operator==(const KubeSyncResult&, const KubeSyncResult&) = default;
};

// Decodes a record from reply or event bytes; DecodeError when they are not JSON or break a
// rule.
template <class T>
T DecodeRecord(std::string_view bytes);

}  // namespace corvane::app::daemon

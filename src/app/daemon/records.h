/*
 * Holds the daemon's replies and events as plain value types, with optionals marking what may be
 * absent. Reply and event types wrap smaller records, which in turn nest others by value, so one
 * FromJson call on the outer type yields a whole tree that owns its data. Types declared here
 * carry their own static FromJson; the shared model types get a JsonRecord specialisation instead.
 * ToConnectionState, ToDaemonState and GetDisplayState turn the stored texts into states the
 * application works with, and DecodeRecord is the entry point from raw bytes.
 */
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
#include "app/daemon/json_fields.h"
#include "app/models/account.h"
#include "app/models/network.h"
#include "app/models/states.h"
#include "tunnelsettings/tunnel_settings.h"

namespace corvane::app::daemon {

using models::DaemonState;

using models::ConnectionState;
using models::ConnectMode;

struct ResourceAuthenticationChallenge {
  std::string resource_id;
  std::string resource_name;
  std::string reason;
  // Exact, case-sensitive match: "mfa_required" gives true, an empty reason or "MFA_required"
  // gives false. The reason stays a string, so other values can be held without a case for each.
  bool RequiresMFA() const { return reason == "mfa_required"; }
  static ResourceAuthenticationChallenge FromJson(const boost::json::value& v);
  // Defaulted equality compares the members in order, so a field added to this type takes part
  // without further work, provided its own type can be compared.
  friend bool operator==(const ResourceAuthenticationChallenge&,
                         const ResourceAuthenticationChallenge&) = default;
};

// kUnknown comes first and so has the value zero: a value-initialised state means "not known"
// rather than a claim about protection.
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
  // The empty braces pick up the member initialisers: kUnknown, no reason and no update time,
  // which equals a default-constructed record.
  static SecureDNSHealth Unknown() { return {}; }
  static SecureDNSHealth FromJson(const boost::json::value& v);
  friend bool operator==(const SecureDNSHealth&, const SecureDNSHealth&) = default;
};

// The wire form of a connection: status and mode stay texts here, and ToConnectionState turns them
// into the application's type. Only status is present in each value; the other fields must be
// tested before they are read.
struct DaemonConnectionDTO {
  std::string status;
  std::optional<std::string> mode;
  std::optional<TimePoint> since;
  std::optional<std::string> error_code;
  std::optional<std::string> error;
  ConnectionState ToConnectionState() const;
  static DaemonConnectionDTO FromJson(const boost::json::value& v);
};

// The full state reply. It has a mode of its own beside connection.mode, and the type does not tie
// the two together, so code must be clear about which one it reads.
struct DaemonStateResponse {
  std::string daemon;
  std::optional<std::string> mode;
  DaemonConnectionDTO connection;
  double uptime = 0;
  std::optional<std::string> vpn_address;
  // Three states: absent, false and true. A bare if (needs_reauth) tests only for presence and is
  // true for a present false; compare with true or use value_or(false). The same holds for
  // blocked.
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

// The event's counterpart to DaemonStateResponse, with fewer fields: it has no connection, mode,
// uptime, network settings or DNS health. Applying an event therefore cannot refresh those; they
// have to come from elsewhere.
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

// Equality includes the lease's expiry, so a renewed lease on the same network and device compares
// as a different value.
struct ExitNetworkEffective {
  std::string network_id;
  std::string node_device_id;
  TimePoint lease_expires_at;
  // The serving device's host name, as the daemon knows it.
  std::optional<std::string> node_hostname;
  static ExitNetworkEffective FromJson(const boost::json::value& v);
  friend bool operator==(const ExitNetworkEffective&, const ExitNetworkEffective&) = default;
};

struct ExitNetworkStatus {
  // Worked out by GetDisplayState on demand and not stored, so there is no second copy to keep in
  // step with the fields.
  enum class DisplayState { kInactive, kActive, kUnavailable };
  std::vector<ExitNetworkAvailable> available;
  // What was asked for, held apart from effective, which is what is in force: the type allows a
  // requested id while effective is empty.
  std::string requested_network_id;
  std::optional<ExitNetworkEffective> effective;
  std::string status;
  std::optional<std::string> unavailable_reason;
  DisplayState GetDisplayState() const;
  // The values fill the members in declaration order, so a reordering changes their meaning.
  // Swapping requested_network_id and status would still compile, and "direct" would then land in
  // the requested id.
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
  // Compares rtt_ms exactly: 12.5 and 12.6 make two otherwise equal results differ, so a fresh
  // measurement usually counts as a change.
  friend bool operator==(const NetCheckResult&, const NetCheckResult&) = default;
};

struct NetCheckResponse {
  std::vector<NetCheckResult> regions;
  static NetCheckResponse FromJson(const boost::json::value& v);
};

struct PingReport {
  // Not tied to rtts_ms.size() by the type: code must not use sent as an index bound for the
  // samples.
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
  // KubeConfigStatus needs this operator: its own defaulted equality compares the optional error
  // by value and would be deleted without it.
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
  // An absent list and an empty one are different values and compare unequal; test for presence
  // before iterating. The same goes for skipped.
  std::optional<std::vector<std::string>> synced;
  std::optional<std::vector<std::string>> skipped;
  bool changed = false;
  static KubeSyncResult FromJson(const boost::json::value& v);
  friend bool operator==(const KubeSyncResult&, const KubeSyncResult&) = default;
};

// The app's shared model types, decoded from the elements of the daemon's lists.
template <>
struct JsonRecord<models::AccountProfile> {
  // A specialisation must be declared before the first use that would instantiate the template for
  // this type, so these stand ahead of the responses that hold such elements.
  static models::AccountProfile FromJson(const boost::json::value& v);
};
template <>
struct JsonRecord<models::DeviceNode> {
  static models::DeviceNode FromJson(const boost::json::value& v);
};
template <>
struct JsonRecord<models::ConnectionEntry> {
  static models::ConnectionEntry FromJson(const boost::json::value& v);
};
template <>
struct JsonRecord<models::AppTrafficEntry> {
  static models::AppTrafficEntry FromJson(const boost::json::value& v);
};

struct DaemonProfilesResponse {
  std::vector<models::AccountProfile> profiles;
  static DaemonProfilesResponse FromJson(const boost::json::value& v);
};

// Same shape as SSEDevicesChangedPayload, yet a separate type, so the reply and the event can
// change independently.
struct DaemonDevicesResponse {
  std::vector<models::DeviceNode> devices;
  static DaemonDevicesResponse FromJson(const boost::json::value& v);
};

// The data of the "devices_changed" event.
struct SSEDevicesChangedPayload {
  std::vector<models::DeviceNode> devices;
  static SSEDevicesChangedPayload FromJson(const boost::json::value& v);
};

struct DaemonAppTrafficResponse {
  std::vector<models::AppTrafficEntry> app_traffic;
  static DaemonAppTrafficResponse FromJson(const boost::json::value& v);
};

struct DaemonConnectionsResponse {
  std::vector<models::ConnectionEntry> connections;
  static DaemonConnectionsResponse FromJson(const boost::json::value& v);
};

// The member's access to a resource; a text outside the known ones decodes as kUnknown.
enum class ResourceAccessState { kGranted, kLocked, kRequestable, kPending, kUnknown };
std::string_view ResourceAccessStateText(ResourceAccessState state);
// Exact text to case; nothing for a text outside the table.
std::optional<ResourceAccessState> ResourceAccessStateFromText(std::string_view text);

struct ResourceAccess {
  // The initialiser matters: kUnknown is the last case here, and zero is kGranted, so a zeroed
  // state would read as access granted.
  ResourceAccessState state = ResourceAccessState::kUnknown;
  std::optional<std::string> reason;
  std::optional<TimePoint> expires_at;
  std::optional<std::vector<std::string>> request_durations;
  std::optional<bool> auto_approve;
  static ResourceAccess FromJson(const boost::json::value& v);
  friend bool operator==(const ResourceAccess&, const ResourceAccess&) = default;
};

// A private host, subnet, domain, SSH server, cluster or web app; identified by id.
struct ResourceItem {
  std::string id;
  std::string name;
  std::string type;
  std::string address;
  std::optional<std::string> alias;
  std::optional<std::string> site;
  bool site_online = false;
  ResourceAccess access;
  std::optional<bool> hidden;
  std::optional<std::string> browser_url;
  static ResourceItem FromJson(const boost::json::value& v);
  // Compares all fields, not just the id: two items with the same id but different site_online are
  // unequal. Match by id to find an item, and use this to see whether it changed.
  friend bool operator==(const ResourceItem&, const ResourceItem&) = default;
};

struct DaemonResourcesResponse {
  std::vector<ResourceItem> resources;
  // Stands beside the list because it belongs to the reply as a whole, not to a single resource;
  // absent is distinct from false.
  std::optional<bool> mfa_enrolled;
  static DaemonResourcesResponse FromJson(const boost::json::value& v);
};

// Decodes a record from reply or event bytes; DecodeError when they are not JSON or break a
// rule.
template <class T>
T DecodeRecord(std::string_view bytes);

}  // namespace corvane::app::daemon

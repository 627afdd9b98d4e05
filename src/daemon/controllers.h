#pragma once
// What the local API calls on the rest of the daemon for the engine, the networking settings,
// per-application traffic and live connections. The components that implement them live
// elsewhere; the API holds them through ServeMuxOptions, and a missing one makes its routes
// answer as the route table says.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "daemon/networking.h"
#include "daemon/records.h"
#include "kubeconfig/kubeconfig.h"

namespace corvane::daemon {

// Starts and stops the engine in user-space mode. Up's refusals are ErrNotEnrolled,
// ErrTenantSuspended, ErrDeviceBlocked and ErrNeedsReauth (daemon/errors.h), recognised by
// identity.
class EngineController {
 public:
  virtual ~EngineController() = default;
  virtual base::Error Up(const base::Context& ctx) = 0;
  virtual base::Error Down(const base::Context& ctx) = 0;
};

class NetworkingConfigController {
 public:
  virtual ~NetworkingConfigController() = default;
  virtual daemon::NetworkingConfig NetworkingConfig() = 0;
  // Errors that wrap ErrInvalidNetworkingConfig are the caller's fault; any other is a
  // failure of the daemon.
  virtual base::Result<daemon::NetworkingConfig> SetNetworkingConfig(
      const base::Context& ctx, const NetworkingUpdate& update) = 0;
};

class AppTrafficProvider {
 public:
  virtual ~AppTrafficProvider() = default;
  virtual std::vector<AppTrafficEntry> AppTraffic() = 0;
};

class ConnectionsSource {
 public:
  virtual ~ConnectionsSource() = default;
  // Most recently seen first.
  virtual std::vector<ConnectionEntry> Connections() = 0;
};

// Enrols this device: credential is an access token or an auth key, hostname may be empty.
// Refusals are the enrolment sentinels of daemon/errors.h or a ControlplaneRejected.
class Enroller {
 public:
  virtual ~Enroller() = default;
  virtual base::Error Enroll(const base::Context& ctx, std::string_view credential,
                             std::string_view controlplane_url, std::string_view hostname) = 0;
};

class ManagedLogout {
 public:
  virtual ~ManagedLogout() = default;
  // all: also forget every parked account.
  virtual base::Error Logout(const base::Context& ctx, bool all) = 0;
};

class ProfileSwitcher {
 public:
  virtual ~ProfileSwitcher() = default;
  // ErrProfileNotFound for an id that names no signed-in account.
  virtual base::Error SwitchProfile(const base::Context& ctx, std::string_view id) = 0;
};

class NetworkNotifier {
 public:
  virtual ~NetworkNotifier() = default;
  virtual void NotifyNetworkChanged(const base::Context& ctx) = 0;
};

// Echo requests to a peer over the tunnel: the round-trip times in milliseconds of those
// answered. ErrPeerNotFound and ErrEngineNotRunning are the caller's to tell apart.
class PeerProber {
 public:
  virtual ~PeerProber() = default;
  virtual base::Result<std::vector<double>> ProbePeer(const base::Context& ctx,
                                                      std::string_view node_id, int count) = 0;
};

// One relay region of the relay check.
struct NetCheckResult {
  std::string region;  // "region"
  double rtt_ms = 0;   // "rttMs"; 0 when no node answered
  bool ok = false;     // "ok"
  bool home = false;   // "home"
};

class NetChecker {
 public:
  virtual ~NetChecker() = default;
  virtual std::vector<NetCheckResult> NetCheck(const base::Context& ctx) = 0;
};

class ExitNetworkSelector {
 public:
  virtual ~ExitNetworkSelector() = default;
  // An empty id asks for no Exit Network.
  virtual base::Error SelectExitNetwork(const base::Context& ctx, std::string_view network_id) = 0;
};

struct ExitNetworkAvailable {
  std::string id;    // "id"
  std::string name;  // "name"
};

struct ExitNetworkEffective {
  std::string network_id;             // "network_id"
  std::string node_device_id;         // "node_device_id"
  std::string node_hostname;          // "node_hostname", left out when empty
  base::SystemTime lease_expires_at;  // "lease_expires_at"
};

struct ExitNetworkStatus {
  std::vector<ExitNetworkAvailable> available;    // "available", never null
  std::string requested_network_id;               // "requested_network_id"
  std::string requested_network_name;             // "requested_network_name", omit empty
  std::string unavailable_reason;                 // "unavailable_reason", omit empty
  std::optional<ExitNetworkEffective> effective;  // "effective", left out when none
  std::string status = "direct";                  // "direct", "active" or "unavailable"
};

std::string ExitNetworkStatusJson(const ExitNetworkStatus& status);

class ExitNetworkStatusProvider {
 public:
  virtual ~ExitNetworkStatusProvider() = default;
  virtual daemon::ExitNetworkStatus ExitNetworkStatus() = 0;
};

struct FeedbackReceipt {
  std::string id;          // "id"
  std::string created_at;  // "created_at"
};

class FeedbackSender {
 public:
  virtual ~FeedbackSender() = default;
  // diagnostics_json: a JSON object, or empty for none.
  virtual base::Result<FeedbackReceipt> SendFeedback(const base::Context& ctx,
                                                     std::string_view message,
                                                     std::string_view diagnostics_json) = 0;
};

struct KubeSyncError {
  std::string code;     // "code": kubeconfig_dir_missing or kubeconfig_sync_failed
  std::string message;  // "message"

  friend bool operator==(const KubeSyncError&, const KubeSyncError&) = default;
};

// The kubeconfig autosync status.
struct KubeConfig {
  bool autosync = false;                    // "autosync"
  std::string path;                         // "path", left out when empty
  std::vector<std::string> skipped;         // "skipped", left out when empty
  std::optional<KubeSyncError> sync_error;  // "sync_error", left out when none
};

// The members of KubeConfig inside an object the caller has begun.
void WriteKubeConfigMembers(base::JsonWriter& w, const KubeConfig& v);

struct KubeSyncResult {
  std::string path;           // "path"
  kubeconfig::Result result;  // its members at the same level
};

std::string KubeSyncResultJson(const KubeSyncResult& v);

// uid and gid are the asking peer's; the path is cleaned and absolute (empty when turning
// autosync off).
struct KubeAutosyncRequest {
  bool on = false;
  std::string path;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

// An empty path asks for the user's default kubeconfig; an empty id for every cluster.
struct KubeSyncRequest {
  std::string resource_id;
  std::string path;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

// The kubeconfig runtime. Errors to tell apart: ErrKubeAutosyncOtherUser,
// ErrKubeUnsupportedUser, ErrKubeconfigPathRequired, kubeconfig::ErrNoKubernetesCluster and a
// kubeconfig::ParentMissingError payload.
class KubeConfigController {
 public:
  virtual ~KubeConfigController() = default;
  virtual daemon::KubeConfig KubeConfig() = 0;
  // The status after the call, also when it fails.
  virtual std::pair<daemon::KubeConfig, base::Error> SetKubeAutosync(
      const base::Context& ctx, const KubeAutosyncRequest& request) = 0;
  virtual base::Result<KubeSyncResult> SyncKubeconfig(const base::Context& ctx,
                                                      const KubeSyncRequest& request) = 0;
};

// The known-hosts autosync status.
struct SSHConfig {
  bool autosync = false;  // "autosync"
  std::string path;       // "path", always written: the known-hosts file

  friend bool operator==(const SSHConfig&, const SSHConfig&) = default;
};

std::string SSHConfigJson(const SSHConfig& v);

// The SSH-trust runtime: keeps the network map's host certificate authorities in the daemon
// user's known_hosts while autosync is on.
class SSHConfigController {
 public:
  virtual ~SSHConfigController() = default;
  virtual daemon::SSHConfig SSHConfig() = 0;
  // The setting stays changed when only the file update fails: the record then comes with the
  // error. A failure to save the setting gives an empty record and changes nothing.
  virtual std::pair<daemon::SSHConfig, base::Error> SetSSHAutosync(const base::Context& ctx,
                                                                   bool on) = 0;
};

}  // namespace corvane::daemon

#pragma once
// The daemon's in-memory state that the local API serves: daemon and connection state,
// devices, account standing, resources, profiles, network settings, secure-DNS health, the
// control-plane link, the pending resource sign-in and the credential-sync inputs.
//
// The rest of the daemon writes it; every change a client must see is published through the
// broadcaster as a named event with a one-line JSON payload. Writers change the fields under
// the store's lock, then release it, encode the payload once and publish it; observer
// callbacks run last. The lock is a leaf: the store calls nothing outside itself while
// holding it, so callers may hold locks of their own.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/timer.h"
#include "daemon/broadcaster.h"
#include "daemon/records.h"

namespace corvane::daemon {

// The event names the store publishes.
inline constexpr const char* kEventDaemonState = "daemon_state";
inline constexpr const char* kEventConnectionState = "connection_state";
inline constexpr const char* kEventDevicesChanged = "devices_changed";
inline constexpr const char* kEventNetworkSettingsChanged = "network_settings_changed";
inline constexpr const char* kEventResourcesChanged = "resources_changed";
inline constexpr const char* kEventProfilesChanged = "profiles_changed";
inline constexpr const char* kEventSecureDNSHealth = "secure_dns_health";

// The list payloads, shared by the events and the read routes.
std::string DevicesJson(const std::vector<DeviceNode>& devices);  // {"devices":[...]}
std::string ResourcesJson(const std::vector<Resource>& resources, std::optional<bool> mfa);
std::string ProfilesJson(const std::vector<Profile>& profiles);  // {"profiles":[...]}

class StateStore {
 public:
  // Where the store reads time: a monotonic clock for uptime and the secure-DNS run, the wall
  // clock for the times it publishes. Tests give a ManualClock and a wall clock of their own.
  struct Clocks {
    const base::Clock* mono = nullptr;       // base::RealClock() when null
    std::function<base::SystemTime()> wall;  // the system clock when empty
  };

  explicit StateStore(std::shared_ptr<Broadcaster> broadcaster);
  StateStore(std::shared_ptr<Broadcaster> broadcaster, Clocks clocks);
  StateStore(const StateStore&) = delete;
  StateStore& operator=(const StateStore&) = delete;

  // ---- readers (copies) ----
  DaemonState GetDaemon() const;
  ConnectionInfo GetConnection() const;
  std::vector<DeviceNode> GetDevices() const;
  std::string GetVPNAddress() const;
  // Seconds since the store was made, on the monotonic clock.
  double Uptime() const;
  std::pair<std::vector<Resource>, std::optional<bool>> ResourcesSnapshot() const;
  std::vector<Profile> Profiles() const;
  NetworkSettings GetNetworkSettings() const;
  SecureDNSHealth GetSecureDNSHealth() const;
  ControlplaneLink GetControlplaneLink() const;
  std::optional<daemon::ResourceAuthenticationChallenge> ResourceAuthenticationChallenge() const;
  std::optional<std::vector<Authority>> SSHHostAuthorities() const;
  std::optional<std::vector<Cluster>> KubernetesClusters() const;

  // ---- writers ----
  // Publishes "daemon_state" on every call.
  void SetDaemon(DaemonState state);
  // Replaces the connection; publishes "connection_state" on every call.
  void SetConnection(std::string status, std::optional<std::string> mode,
                     std::optional<base::ZonedTime> since, std::optional<std::string> error_code,
                     std::optional<std::string> error);
  // "devices_changed" when the list differs. Rates that are not finite count as 0 and such a
  // latency as unknown, so that every stored value can be published.
  void SetDevices(std::vector<DeviceNode> devices);
  void SetVPNAddress(std::string address);
  // "network_settings_changed" when the settings differ.
  void SetNetworkSettings(NetworkSettings settings);
  // "resources_changed" when the list or the flag differs. Returns the revision of the
  // resources that now stand (see ResourcesRevision).
  std::uint64_t SetResources(std::vector<Resource> resources, std::optional<bool> mfa_enrolled);
  // Changes with every change of the resources or the flag, whoever made it: a caller that
  // set them and finds the same revision later knows they still stand.
  std::uint64_t ResourcesRevision() const;
  // "profiles_changed" when the list differs.
  void SetProfiles(std::vector<Profile> profiles);
  // A report of the DNS server (its UpdatedAt is ignored): "protected" is taken only after
  // three such reports in a row, each within 30 s of the one before; "plaintext_fallback"
  // while "unavailable" is shown is ignored. "secure_dns_health" when state or reason change.
  void ObserveSecureDNSHealth(SecureDNSHealth report);
  // No event: the routes read it.
  void SetControlplaneLink(bool connected, const base::Error& err);
  // "daemon_state" when the challenge is new or differs.
  void SetResourceAuthenticationChallenge(std::string resource_id, std::string resource_name,
                                          std::string reason);
  // Drops a pending challenge whose resource is not in ids and publishes "daemon_state".
  void ReconcileResourceAuthenticationChallenges(const std::set<std::string>& ids);
  void SetSSHHostAuthoritiesObserver(std::function<void()> fn);
  void SetKubernetesClustersObserver(std::function<void()> fn);
  // Stores a changed list (absent stays absent) and then calls the SSH observer.
  void SetSSHHostAuthorities(std::optional<std::vector<Authority>> authorities);
  // The same for clusters; the first call always stores and calls the kube observer.
  void SetKubernetesClusters(std::optional<std::vector<Cluster>> clusters);

  // ---- account standing ----
  // An account starts or resumes: "managed", flags cleared, daemon "running", the control-plane
  // link reset. Publishes "daemon_state".
  void SetManaged(std::string device_id);
  // The member must sign in again (reason: "", "mfa_required", "authentication_expired").
  void SetNeedsReauth(std::string reason);
  // The device or its organisation is blocked ("", "tenant_suspended", "owner_disabled").
  void SetBlocked(std::string reason);
  void SetPolicyDenied(std::string reason);
  // Only while blocked: the member must sign in again.
  void SetUnblocked();
  void SetUnenrolled();
  // A blocked standing whose reason changed; nothing otherwise.
  void UpdateBlockedReason(std::string reason);
  // A policy denial whose reason changed; nothing otherwise.
  void UpdatePolicyDeniedReason(std::string reason);

  struct Managed {
    std::string mode;
    std::string device_id;
    bool needs_reauth = false;
    bool blocked = false;
  };
  Managed GetManaged() const;
  std::string BlockedReason() const;
  std::string SignInPolicyReason() const;

  // What the state route shows, read under one lock, so that it is one consistent state.
  struct View {
    DaemonState daemon;
    ConnectionInfo connection;
    ControlplaneLink controlplane;
    double uptime;
    std::string vpn_address;
    Managed managed;
    std::string blocked_reason;
    std::string sign_in_policy_reason;
    NetworkSettings network_settings;
    SecureDNSHealth secure_dns_health;
    std::optional<daemon::ResourceAuthenticationChallenge> challenge;
  };
  View GetView() const;

 private:
  struct Fields;
  struct Pending;

  base::SystemTime WallNow() const;
  base::MonoTime MonoNow() const;
  DaemonStateEvent DaemonStateLocked() const;
  // The common part of the five transitions that leave the active standing: clears the
  // credential-sync inputs and disconnects; run with the lock held.
  void LeaveLocked(Pending& out);
  // Releases lk, publishes out's events in order, then calls its observers. Publications
  // follow one another in the order of the changes they report: a client that applies
  // events one by one ends with the store's last state, not an older one.
  void Finish(std::unique_lock<std::shared_mutex>& lk, Pending& out);

  std::shared_ptr<Broadcaster> broadcaster_;
  Clocks clocks_;
  base::MonoTime start_;

  mutable std::shared_mutex mu_;
  // Taken before mu_ is released and held while publishing.
  std::mutex publish_mu_;
  DaemonState daemon_ = DaemonState::kStarting;
  ConnectionInfo connection_;
  std::vector<DeviceNode> devices_;
  std::string vpn_address_;
  std::string mode_ = "unenrolled";
  std::string device_id_;
  bool needs_reauth_ = false;
  bool blocked_ = false;
  std::string blocked_reason_;
  std::string sign_in_policy_reason_;
  std::optional<daemon::ResourceAuthenticationChallenge> challenge_;
  std::vector<Resource> resources_;
  std::optional<bool> mfa_enrolled_;
  std::uint64_t resources_revision_ = 0;
  std::vector<Profile> profiles_;
  NetworkSettings network_settings_;
  SecureDNSHealth secure_dns_health_;
  ControlplaneLink controlplane_;
  int secure_dns_success_streak_ = 0;
  std::optional<base::MonoTime> secure_dns_last_success_;
  std::optional<std::vector<Authority>> ssh_authorities_;
  std::function<void()> ssh_observer_;
  std::optional<std::vector<Cluster>> kube_clusters_;
  bool kube_clusters_seen_ = false;
  std::function<void()> kube_observer_;
};

// A store with its initial values, publishing through broadcaster.
std::shared_ptr<StateStore> NewStateStore(std::shared_ptr<Broadcaster> broadcaster);

// After a failed enrolment: blocks the store (with no reason) when err carries
// ErrEnrollDeviceBlocked. A null store or any other error changes nothing.
void ApplyEnrollFault(StateStore* store, const base::Error& err);

}  // namespace corvane::daemon

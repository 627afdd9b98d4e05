/*
 * Keeps the daemon's current state behind one shared mutex and announces changes to it. Readers
 * copy fields out under a shared lock. Most setters take the exclusive lock, drop out if nothing
 * changed, store the new value, queue copied payloads in a Pending and hand both to Finish, which
 * releases the lock before it encodes, publishes and calls observers. Changes of account standing
 * go further: those that end access run through LeaveLocked, which also clears what the account
 * had been given. Methods ending in Locked need the mutex held by the caller.
 */
#include "daemon/state_store.h"

#include <chrono>
#include <cmath>
#include <mutex>

#include "base/json.h"
#include "daemon/errors.h"

namespace corvane::daemon {

namespace {

using std::chrono::seconds;

// A gap of exactly 30 s still continues a run; only a longer one starts it over.
constexpr auto kSecureDNSRunGap = seconds(30);
constexpr int kSecureDNSRunLength = 3;

// Order counts: the same resources in another order compare as different and so are published
// again.
bool SameResources(const std::vector<Resource>& a, const std::vector<Resource>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!Equal(a[i], b[i])) return false;
  }
  return true;
}

// An absent list and an empty one count as the same, so going from one to the other neither
// replaces the stored value nor wakes the observer.
bool SameAuthorities(const std::optional<std::vector<Authority>>& stored,
                     const std::optional<std::vector<Authority>>& next) {
  static const std::vector<Authority> kNone;
  return (stored ? *stored : kNone) == (next ? *next : kNone);
}

bool SameClusters(const std::optional<std::vector<Cluster>>& stored,
                  const std::optional<std::vector<Cluster>>& next) {
  static const std::vector<Cluster> kNone;
  return (stored ? *stored : kNone) == (next ? *next : kNone);
}

// Wraps a list in an object with one member: the key "devices" gives {"devices":[...]}. The
// setters' events and the public encoders share it, so both have the same shape.
template <class T>
std::string NamedListJson(std::string_view key, const std::vector<T>& list) {
  base::JsonWriter w;
  w.BeginObject().Key(key);
  WriteJsonList(w, list);
  w.EndObject();
  if (!w.ok()) AbortOnJsonFailure(w.error());
  return w.Take();
}

}  // namespace

std::string DevicesJson(const std::vector<DeviceNode>& devices) {
  return NamedListJson("devices", devices);
}

std::string ResourcesJson(const std::vector<Resource>& resources, std::optional<bool> mfa) {
  base::JsonWriter w;
  w.BeginObject();
  w.OptionalMember("mfaEnrolled", mfa);
  w.Key("resources");
  WriteJsonList(w, resources);
  w.EndObject();
  if (!w.ok()) AbortOnJsonFailure(w.error());
  return w.Take();
}

std::string ProfilesJson(const std::vector<Profile>& profiles) {
  return NamedListJson("profiles", profiles);
}

// What a transition publishes and calls once the lock is released, in this order.
// The payloads are copied under the store's lock and encoded after it is released.
struct StateStore::Pending {
  // Names are kept as bare pointers, so they must outlive Finish; the kEvent constants do.
  std::vector<std::pair<const char*, std::function<std::string()>>> events;
  std::function<void()> ssh_observer;
  std::function<void()> kube_observer;

  template <class T>
  void Event(const char* name, T payload) {
    // The closure owns its copy of the payload, so encoding it later needs no lock and cannot see
    // a newer state.
    events.emplace_back(name, [p = std::move(payload)] { return MustJSON(p); });
  }
  void Encoded(const char* name, std::function<std::string()> encode) {
    events.emplace_back(name, std::move(encode));
  }
};

StateStore::StateStore(std::shared_ptr<Broadcaster> broadcaster)
    : StateStore(std::move(broadcaster), Clocks{}) {}

// Clocks left empty fall back to the system and real monotonic clocks. clocks_ has to be set
// before the body runs, since both calls there read it.
StateStore::StateStore(std::shared_ptr<Broadcaster> broadcaster, Clocks clocks)
    : broadcaster_(std::move(broadcaster)), clocks_(std::move(clocks)) {
  start_ = MonoNow();
  secure_dns_health_.updated_at = WallNow();
}

base::SystemTime StateStore::WallNow() const {
  return clocks_.wall ? clocks_.wall() : std::chrono::system_clock::now();
}

base::MonoTime StateStore::MonoNow() const {
  return clocks_.mono ? clocks_.mono->Now() : base::RealClock().Now();
}

// ---- readers ----

DaemonState StateStore::GetDaemon() const {
  std::shared_lock lk(mu_);
  return daemon_;
}

ConnectionInfo StateStore::GetConnection() const {
  std::shared_lock lk(mu_);
  return connection_;
}

std::vector<DeviceNode> StateStore::GetDevices() const {
  std::shared_lock lk(mu_);
  return devices_;
}

std::string StateStore::GetVPNAddress() const {
  std::shared_lock lk(mu_);
  return vpn_address_;
}

// Whole seconds and the remainder are converted separately, because a nanosecond count above 2^53
// (about 104 days) no longer fits a double exactly. 90.25 s becomes 90 plus 250000000 / 1e9. It
// takes no lock: start_ is written only in the constructor.
double StateStore::Uptime() const {
  const auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(MonoNow() - start_);
  const auto whole = std::chrono::duration_cast<seconds>(d);
  return static_cast<double>(whole.count()) + static_cast<double>((d - whole).count()) / 1e9;
}

// Both values come from one lock, so the flag always belongs to the list it is returned with.
std::pair<std::vector<Resource>, std::optional<bool>> StateStore::ResourcesSnapshot() const {
  std::shared_lock lk(mu_);
  return {resources_, mfa_enrolled_};
}

std::vector<Profile> StateStore::Profiles() const {
  std::shared_lock lk(mu_);
  return profiles_;
}

NetworkSettings StateStore::GetNetworkSettings() const {
  std::shared_lock lk(mu_);
  return network_settings_;
}

SecureDNSHealth StateStore::GetSecureDNSHealth() const {
  std::shared_lock lk(mu_);
  return secure_dns_health_;
}

ControlplaneLink StateStore::GetControlplaneLink() const {
  std::shared_lock lk(mu_);
  return controlplane_;
}

std::optional<daemon::ResourceAuthenticationChallenge> StateStore::ResourceAuthenticationChallenge()
    const {
  std::shared_lock lk(mu_);
  return challenge_;
}

std::optional<std::vector<Authority>> StateStore::SSHHostAuthorities() const {
  std::shared_lock lk(mu_);
  return ssh_authorities_;
}

std::optional<std::vector<Cluster>> StateStore::KubernetesClusters() const {
  std::shared_lock lk(mu_);
  return kube_clusters_;
}

StateStore::Managed StateStore::GetManaged() const {
  std::shared_lock lk(mu_);
  return Managed{mode_, device_id_, needs_reauth_, blocked_};
}

// Reads everything under a single lock, so the fields describe one moment; calling the separate
// getters could straddle a transition.
StateStore::View StateStore::GetView() const {
  const double uptime = Uptime();
  std::shared_lock lk(mu_);
  return View{daemon_,           connection_,
              controlplane_,     uptime,
              vpn_address_,      Managed{mode_, device_id_, needs_reauth_, blocked_},
              blocked_reason_,   sign_in_policy_reason_,
              network_settings_, secure_dns_health_,
              challenge_};
}

std::string StateStore::BlockedReason() const {
  std::shared_lock lk(mu_);
  return blocked_reason_;
}

std::string StateStore::SignInPolicyReason() const {
  std::shared_lock lk(mu_);
  return sign_in_policy_reason_;
}

// ---- writers ----

DaemonStateEvent StateStore::DaemonStateLocked() const {
  DaemonStateEvent e;
  e.state = String(daemon_);
  e.needs_reauth = needs_reauth_;
  e.blocked = blocked_;
  e.blocked_reason = blocked_reason_;
  e.sign_in_policy_reason = sign_in_policy_reason_;
  e.vpn_address = vpn_address_;
  e.resource_authentication_challenge = challenge_;
  return e;
}

// Ends a transition. The caller passes its exclusive lock, which is no longer held on return, so
// no store field may be touched afterwards.
void StateStore::Finish(std::unique_lock<std::shared_mutex>& lk, Pending& out) {
  {
    // Taken while mu_ is still held, so transitions publish in the order they changed the state: a
    // later writer can't get mu_ and overtake this one. The lock order is therefore mu_ before
    // publish_mu_, and nothing run while publishing may call a setter that publishes.
    std::unique_lock order(publish_mu_);
    lk.unlock();
    for (auto& [name, payload] : out.events) broadcaster_->Publish(name, payload());
  }
  // Observers run with both locks released, so they may read the store or call its setters without
  // deadlock. They get no arguments and have to fetch the new list themselves.
  if (out.ssh_observer) out.ssh_observer();
  if (out.kube_observer) out.kube_observer();
}

// Publishes on every call, even when the state is the same.
void StateStore::SetDaemon(DaemonState state) {
  Pending out;
  std::unique_lock lk(mu_);
  daemon_ = state;
  out.Event(kEventDaemonState, DaemonStateLocked());
  Finish(lk, out);
}

void StateStore::SetConnection(std::string status, std::optional<std::string> mode,
                               std::optional<base::ZonedTime> since,
                               std::optional<std::string> error_code,
                               std::optional<std::string> error) {
  Pending out;
  std::unique_lock lk(mu_);
  connection_ = ConnectionInfo{std::move(status), std::move(mode), since, std::move(error_code),
                               std::move(error)};
  out.Event(kEventConnectionState, connection_);
  Finish(lk, out);
}

void StateStore::SetDevices(std::vector<DeviceNode> devices) {
  // The engine's figures come from division by measured intervals; a value JSON cannot carry
  // must not take the daemon down when it is published.
  for (DeviceNode& d : devices) {
    if (!std::isfinite(d.tx_rate)) d.tx_rate = 0;
    if (!std::isfinite(d.rx_rate)) d.rx_rate = 0;
    // Latency is optional, so an unusable figure becomes absent, whereas the rates have to fall
    // back to 0.
    if (d.latency_ms && !std::isfinite(*d.latency_ms)) d.latency_ms.reset();
  }
  Pending out;
  std::unique_lock lk(mu_);
  if (DevicesEqual(devices_, devices)) return;
  devices_ = std::move(devices);
  // The capture copies the list while the lock is held; the encoding waits for Finish.
  out.Encoded(kEventDevicesChanged, [copy = devices_] { return DevicesJson(copy); });
  Finish(lk, out);
}

// Sends no event of its own; the address goes out with the next daemon-state event.
void StateStore::SetVPNAddress(std::string address) {
  std::unique_lock lk(mu_);
  vpn_address_ = std::move(address);
}

void StateStore::SetNetworkSettings(NetworkSettings settings) {
  Pending out;
  std::unique_lock lk(mu_);
  if (Equal(network_settings_, settings)) return;
  network_settings_ = std::move(settings);
  out.Event(kEventNetworkSettingsChanged, network_settings_);
  Finish(lk, out);
}

// Returns the revision that holds this content. With revision 4 stored, an identical list returns
// 4 and publishes nothing, while a changed one returns 5. An unknown MFA flag differs from false,
// so that alone is a change.
std::uint64_t StateStore::SetResources(std::vector<Resource> resources,
                                       std::optional<bool> mfa_enrolled) {
  Pending out;
  std::unique_lock lk(mu_);
  if (SameResources(resources_, resources) && mfa_enrolled_ == mfa_enrolled)
    return resources_revision_;
  resources_ = std::move(resources);
  mfa_enrolled_ = mfa_enrolled;
  const std::uint64_t revision = ++resources_revision_;
  out.Encoded(kEventResourcesChanged,
              [copy = resources_, mfa_enrolled] { return ResourcesJson(copy, mfa_enrolled); });
  Finish(lk, out);
  return revision;
}

std::uint64_t StateStore::ResourcesRevision() const {
  std::shared_lock lk(mu_);
  return resources_revision_;
}

void StateStore::SetProfiles(std::vector<Profile> profiles) {
  Pending out;
  std::unique_lock lk(mu_);
  if (profiles_ == profiles) return;
  profiles_ = std::move(profiles);
  out.Encoded(kEventProfilesChanged, [copy = profiles_] { return ProfilesJson(copy); });
  Finish(lk, out);
}

// Failures take effect on the first report, recovery only after three successes in a row with no
// gap over 30 s. Successes at 0, 20 and 40 s recover at 40; at 0, 20 and 55 s the last gap is 35
// s, so the run restarts at 1. The timestamp in the report is ignored in favour of the store's
// clock.
void StateStore::ObserveSecureDNSHealth(SecureDNSHealth report) {
  Pending out;
  std::unique_lock lk(mu_);
  if (report.state == "protected") {
    if (secure_dns_health_.state == "protected") {
      // Already protected, so there is nothing to recover from; a differing reason is not stored
      // either.
      secure_dns_success_streak_ = 0;
      return;
    }
    const base::MonoTime now = MonoNow();
    if (!secure_dns_last_success_ || now - *secure_dns_last_success_ > kSecureDNSRunGap) {
      secure_dns_success_streak_ = 0;
    }
    // Recorded before the length check, so that successes too early to count as recovery still
    // anchor the next gap.
    secure_dns_last_success_ = now;
    if (++secure_dns_success_streak_ < kSecureDNSRunLength) return;
    secure_dns_success_streak_ = 0;
  } else {
    secure_dns_success_streak_ = 0;
    secure_dns_last_success_.reset();
    // Fallback doesn't replace the worse state "unavailable"; only a run of successes or another
    // kind of report leaves it. The report has still broken any run above.
    if (report.state == "plaintext_fallback" && secure_dns_health_.state == "unavailable") return;
  }
  // A repeated failure keeps its first updated_at, which therefore tells when this state and
  // reason began.
  if (report.state == secure_dns_health_.state && report.reason == secure_dns_health_.reason) {
    return;
  }
  secure_dns_health_ =
      SecureDNSHealth{std::move(report.state), std::move(report.reason), WallNow()};
  out.Event(kEventSecureDNSHealth, secure_dns_health_);
  Finish(lk, out);
}

// Publishes nothing. since moves only when the status flips, so repeated failures keep the time
// the link was lost, while the error text is refreshed each time and emptied when err holds none.
void StateStore::SetControlplaneLink(bool connected, const base::Error& err) {
  const std::string status = connected ? "connected" : "reconnecting";
  std::unique_lock lk(mu_);
  if (status != controlplane_.status) {
    controlplane_.status = status;
    controlplane_.since = WallNow();
  }
  controlplane_.error = err ? err.Message() : std::string();
}

void StateStore::SetResourceAuthenticationChallenge(std::string resource_id,
                                                    std::string resource_name, std::string reason) {
  // The namespace is spelled out because the getter of the same name hides the type inside the
  // class.
  daemon::ResourceAuthenticationChallenge next{std::move(resource_id), std::move(resource_name),
                                               std::move(reason)};
  Pending out;
  std::unique_lock lk(mu_);
  if (challenge_ && *challenge_ == next) return;
  challenge_ = std::move(next);
  out.Event(kEventDaemonState, DaemonStateLocked());
  Finish(lk, out);
}

// Drops the pending challenge when its resource is not in ids; an empty set drops whichever is
// pending.
void StateStore::ReconcileResourceAuthenticationChallenges(const std::set<std::string>& ids) {
  Pending out;
  std::unique_lock lk(mu_);
  if (!challenge_ || ids.count(challenge_->resource_id) != 0) return;
  challenge_.reset();
  out.Event(kEventDaemonState, DaemonStateLocked());
  Finish(lk, out);
}

// The observer isn't called for the list already stored. A transition that has copied the old one
// still calls it after this returns.
void StateStore::SetSSHHostAuthoritiesObserver(std::function<void()> fn) {
  std::unique_lock lk(mu_);
  ssh_observer_ = std::move(fn);
}

void StateStore::SetKubernetesClustersObserver(std::function<void()> fn) {
  std::unique_lock lk(mu_);
  kube_observer_ = std::move(fn);
}

void StateStore::SetSSHHostAuthorities(std::optional<std::vector<Authority>> authorities) {
  Pending out;
  std::unique_lock lk(mu_);
  if (SameAuthorities(ssh_authorities_, authorities)) return;
  ssh_authorities_ = std::move(authorities);
  out.ssh_observer = ssh_observer_;
  Finish(lk, out);
}

void StateStore::SetKubernetesClusters(std::optional<std::vector<Cluster>> clusters) {
  Pending out;
  std::unique_lock lk(mu_);
  // The first report always passes, even an empty one, so the observer learns that the clusters
  // are known to be none rather than not yet reported.
  if (kube_clusters_seen_ && SameClusters(kube_clusters_, clusters)) return;
  kube_clusters_ = std::move(clusters);
  kube_clusters_seen_ = true;
  out.kube_observer = kube_observer_;
  Finish(lk, out);
}

// ---- account standing ----

void StateStore::LeaveLocked(Pending& out) {
  // Decided before the resets below, which would make every list look empty. Clusters also notify
  // when none were ever reported, matching the first-report rule of SetKubernetesClusters.
  if (ssh_authorities_ && !ssh_authorities_->empty()) out.ssh_observer = ssh_observer_;
  if ((kube_clusters_ && !kube_clusters_->empty()) || !kube_clusters_seen_) {
    out.kube_observer = kube_observer_;
  }
  ssh_authorities_.reset();
  kube_clusters_.reset();
  kube_clusters_seen_ = true;
  challenge_.reset();
  resources_.clear();
  mfa_enrolled_.reset();
  // Moves even if the list was already empty, so a revision obtained before the transition never
  // matches afterwards.
  ++resources_revision_;
  connection_ = ConnectionInfo{"disconnected", {}, {}, {}, {}};
  out.Event(kEventDaemonState, DaemonStateLocked());
  out.Event(kEventConnectionState, connection_);
}

// Doesn't go through LeaveLocked: host authorities, clusters, the connection and the VPN address
// stay as they are, while resources and the challenge start afresh.
void StateStore::SetManaged(std::string device_id) {
  Pending out;
  std::unique_lock lk(mu_);
  mode_ = "managed";
  device_id_ = std::move(device_id);
  needs_reauth_ = false;
  blocked_ = false;
  blocked_reason_.clear();
  sign_in_policy_reason_.clear();
  daemon_ = DaemonState::kRunning;
  controlplane_ = ControlplaneLink{};
  challenge_.reset();
  resources_.clear();
  mfa_enrolled_.reset();
  ++resources_revision_;
  out.Event(kEventDaemonState, DaemonStateLocked());
  Finish(lk, out);
}

void StateStore::SetNeedsReauth(std::string reason) {
  Pending out;
  std::unique_lock lk(mu_);
  needs_reauth_ = true;
  sign_in_policy_reason_ = std::move(reason);
  daemon_ = DaemonState::kNeedsReauth;
  LeaveLocked(out);
  Finish(lk, out);
}

void StateStore::SetBlocked(std::string reason) {
  Pending out;
  std::unique_lock lk(mu_);
  needs_reauth_ = false;
  blocked_ = true;
  blocked_reason_ = std::move(reason);
  sign_in_policy_reason_.clear();
  daemon_ = DaemonState::kBlocked;
  LeaveLocked(out);
  Finish(lk, out);
}

// There is no flag for this standing; it is told apart by daemon_ alone, which
// UpdatePolicyDeniedReason tests.
void StateStore::SetPolicyDenied(std::string reason) {
  Pending out;
  std::unique_lock lk(mu_);
  needs_reauth_ = false;
  blocked_ = false;
  blocked_reason_.clear();
  sign_in_policy_reason_ = std::move(reason);
  daemon_ = DaemonState::kPolicyDenied;
  LeaveLocked(out);
  Finish(lk, out);
}

// Lifting a block leads to needing sign-in again, not straight back to running. Without a block it
// does nothing, so it can't disturb another standing.
void StateStore::SetUnblocked() {
  Pending out;
  std::unique_lock lk(mu_);
  if (!blocked_) return;
  needs_reauth_ = true;
  blocked_ = false;
  blocked_reason_.clear();
  sign_in_policy_reason_.clear();
  daemon_ = DaemonState::kNeedsReauth;
  LeaveLocked(out);
  Finish(lk, out);
}

void StateStore::SetUnenrolled() {
  Pending out;
  std::unique_lock lk(mu_);
  mode_ = "unenrolled";
  device_id_.clear();
  // Cleared before LeaveLocked so that the event it queues no longer carries the old address.
  vpn_address_.clear();
  needs_reauth_ = false;
  blocked_ = false;
  blocked_reason_.clear();
  sign_in_policy_reason_.clear();
  daemon_ = DaemonState::kRunning;
  controlplane_ = ControlplaneLink{};
  LeaveLocked(out);
  Finish(lk, out);
}

// Changes only the text of a block in force. Unlike SetBlocked it clears no lists and wakes no
// observers.
void StateStore::UpdateBlockedReason(std::string reason) {
  Pending out;
  std::unique_lock lk(mu_);
  if (!blocked_ || reason == blocked_reason_) return;
  blocked_reason_ = std::move(reason);
  out.Event(kEventDaemonState, DaemonStateLocked());
  Finish(lk, out);
}

void StateStore::UpdatePolicyDeniedReason(std::string reason) {
  Pending out;
  std::unique_lock lk(mu_);
  // Ignored once another transition, SetDaemon included, has moved the state away from denied.
  if (daemon_ != DaemonState::kPolicyDenied || reason == sign_in_policy_reason_) return;
  sign_in_policy_reason_ = std::move(reason);
  out.Event(kEventDaemonState, DaemonStateLocked());
  Finish(lk, out);
}

std::shared_ptr<StateStore> NewStateStore(std::shared_ptr<Broadcaster> broadcaster) {
  return std::make_shared<StateStore>(std::move(broadcaster));
}

// Only the device-blocked error changes the store; any other error, or a null store, leaves things
// as they are.
void ApplyEnrollFault(StateStore* store, const base::Error& err) {
  if (store == nullptr || !err.Is(ErrEnrollDeviceBlocked)) return;
  store->SetBlocked("");
}

}  // namespace corvane::daemon

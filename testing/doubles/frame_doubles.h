/*
 * Test doubles stand in for the objects a network-map frame is applied to, so a test can check
 * both the order of calls and the values that arrived. The logging fakes hold one CallLog through
 * a shared_ptr and append short text entries such as "engine.peers 2", while larger arguments go
 * into fields guarded by the fake's own mutex. Where a call is both logged and stored, the entry
 * comes first, so seeing it from another thread does not yet prove that the value is in place. The
 * data plane hands out whichever engine the test gave it, and the gateway fake takes no log.
 */
#pragma once
// Recording fakes of what a network-map frame reaches (managed/frame_hooks.h, managed/seams.h):
// the running engine and its owner, the state store, DNS, exit, telemetry, the app connector
// and the privileged-access gateway. Each notes its calls in one shared CallLog, so that a test
// sees the order in which one frame reached them, and keeps the last values for assertions.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent/netmap.h"
#include "base/error.h"
#include "managed/frame_hooks.h"
#include "managed/seams.h"

namespace corvane::testing {

// The calls of every fake, in the order they came; safe from any thread.
class CallLog {
 public:
  void Note(std::string call) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(call));
  }
  // The calls so far, kept.
  std::vector<std::string> Peek() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  // The calls so far, forgotten.
  std::vector<std::string> Take() {
    std::lock_guard lk(mu_);
    // The exchange copies nothing and leaves an empty list under the same lock, so a call noted
    // concurrently lands either in this result or in the next one, never in both.
    return std::exchange(calls_, {});
  }
  // The calls so far that start with prefix, forgotten with the rest.
  std::vector<std::string> Take(const std::string& prefix) {
    std::vector<std::string> out;
    // Take() locks mu_ itself and the mutex is not recursive, so this overload must not hold it
    // here. With "engine.peers 2" and "dns.apply" logged, Take("engine.") returns the first and
    // drops the second for good; use Peek when the rest still matters.
    for (std::string& c : Take()) {
      // Searching backwards from position 0 can match only at the start, so a prefix in the middle
      // of an entry does not count. An empty prefix matches every entry.
      if (c.rfind(prefix, 0) == 0) out.push_back(std::move(c));
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// A running engine; without a device (device = false) it refuses peers as a real engine does
// before its WireGuard device exists.
class FakeFrameEngine final : public managed::FrameEngine,
                              public std::enable_shared_from_this<FakeFrameEngine> {
 public:
  explicit FakeFrameEngine(std::shared_ptr<CallLog> log, bool with_device = true)
      : device(with_device), log_(std::move(log)) {}

  bool TransportBypassActive() override { return bypass.load(); }
  void SetPacketFilter(std::shared_ptr<filter::Filter> f) override {
    log_->Note("engine.filter");
    std::lock_guard lk(mu);
    filter = std::move(f);
  }
  // Stored without a log entry, so the order of this call cannot be asserted; a test takes
  // auth_handler and invokes it to play a challenge.
  void SetResourceAuthenticationHandler(
      std::function<void(const tunnel::ResourceAuthenticationChallenge&)> h) override {
    std::lock_guard lk(mu);
    auth_handler = std::move(h);
  }
  void SetResourceAuthenticationChallenges(
      const std::vector<tunnel::ResourceAuthenticationChallenge>& c) override {
    log_->Note("engine.challenges " + std::to_string(c.size()));
  }
  void SetAccessLockTargets(const std::vector<tunnel::AccessLockTarget>&) override {
    log_->Note("engine.targets");
  }
  void SetConnectionObserver(std::shared_ptr<tunnel::ConnectionObserver>) override {
    log_->Note("engine.observer");
  }
  void SetForwardingEnabled(bool on) override {
    log_->Note(std::string("engine.forwarding ") + (on ? "on" : "off"));
  }
  void SetLocalIPv6(std::string_view prefix) override {
    log_->Note("engine.local_ipv6 " + std::string(prefix));
  }
  void UpdateInfra(const std::string& relay, const std::string& stun,
                   const std::string& ticket) override {
    // The three values are joined by single spaces, so an empty one leaves two in a row: relay
    // "r", no stun and ticket "t" give "engine.infra r  t".
    log_->Note("engine.infra " + relay + " " + stun + " " + ticket);
  }
  void SetRelayMap(std::shared_ptr<const netmap::NetMapRelayMap>,
                   const std::unordered_map<std::string, tunnel::PeerRelayHome>&) override {
    log_->Note("engine.relay_map");
  }
  void SetHomeRegion(const std::string& region) override {
    log_->Note("engine.home_region " + region);
  }
  void SetRelayRanking(std::shared_ptr<const tunnel::RelayRanking> r) override {
    // Only the presence of a ranking is recorded: a null pointer logs "engine.ranking none".
    log_->Note(std::string("engine.ranking ") + (r ? "set" : "none"));
  }
  // These three callbacks are dropped unlogged, so nothing in this fake can fire them; only the
  // transport endpoints callback below is kept.
  void SetRelayProbeTrigger(std::function<void()>) override {}
  void SetHomeRelayNodeChangeCallback(std::function<void(const std::string&)>) override {}
  void SetEndpointChangeCallback(std::function<void(base::AddrPort)>) override {}
  void SetPeerTransportEndpointsChangeCallback(
      std::function<void(const std::vector<base::Addr>&)> cb) override {
    std::lock_guard lk(mu);
    transport_cb = std::move(cb);
  }
  base::Error ReconfigurePeers(const std::vector<peer::PeerConfig>& p) override {
    // Noted before the device check, so a refused attempt shows up in the log too. With device
    // false, two peers log "engine.peers 2" while peers and reconfigured stay as they were;
    // Reconfigured() therefore counts accepted calls only.
    log_->Note("engine.peers " + std::to_string(p.size()));
    if (!device.load()) {
      return base::Error::New("reconfigure peers: engine not started, replay after start");
    }
    std::lock_guard lk(mu);
    peers = p;
    ++reconfigured;
    return {};
  }
  base::Error RebindTransport() override {
    log_->Note("engine.rebind");
    return {};
  }
  std::vector<base::Addr> CurrentPeerTransportEndpoints() override {
    // Returns what the test put into transport; no method here changes it or calls transport_cb. A
    // test that simulates a change sets the list under mu and releases the lock before running the
    // callback, which would deadlock if it came back here with mu held.
    std::lock_guard lk(mu);
    return transport;
  }
  // Tied to the shared_ptr that owns the fake: the result is empty if the object was not created
  // under one, and expires with the last owner.
  std::weak_ptr<const void> Identity() override { return weak_from_this(); }

  std::vector<peer::PeerConfig> Peers() {
    std::lock_guard lk(mu);
    return peers;
  }
  int Reconfigured() {
    std::lock_guard lk(mu);
    return reconfigured;
  }

  // Tests reach these fields directly. The two atomics may be flipped at any moment, for example
  // device to true so that a replay of the peers succeeds; the others need mu while another thread
  // may be calling the engine.
  std::atomic<bool> device;
  std::atomic<bool> bypass{false};
  std::mutex mu;
  std::shared_ptr<filter::Filter> filter;
  std::function<void(const tunnel::ResourceAuthenticationChallenge&)> auth_handler;
  std::function<void(const std::vector<base::Addr>&)> transport_cb;
  std::vector<peer::PeerConfig> peers;
  std::vector<base::Addr> transport;
  int reconfigured = 0;

 private:
  const std::shared_ptr<CallLog> log_;
};

// The data plane's owner: the engine it runs now (none until Run) and the configurations and
// switches it was handed.
class FakeDataPlane final : public managed::FrameDataPlane {
 public:
  explicit FakeDataPlane(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}

  // Any engine: a fake, or a tunnel engine through FrameEngineOf; null stops it.
  void Run(std::shared_ptr<managed::FrameEngine> e) {
    std::lock_guard lk(mu);
    // Not logged, as this is the test's own step. A caller that already got the previous engine
    // from Engine() keeps it alive through its shared_ptr.
    engine_ = std::move(e);
  }
  std::shared_ptr<managed::FrameEngine> Engine() override {
    std::lock_guard lk(mu);
    return engine_;
  }
  void SetConfig(const peer::Config& cfg) override {
    // The entry shows just the relay and STUN servers; the whole configuration is appended to
    // configs, so earlier ones remain available for comparison.
    log_->Note("plane.config " + cfg.local.relay_server + " " + cfg.local.stun_server);
    std::lock_guard lk(mu);
    configs.push_back(cfg);
  }
  void SetForwardingWanted(bool on) override {
    // Only noted, not passed on to the engine, so an "engine.forwarding" entry must come from a
    // separate call on the engine.
    log_->Note(std::string("plane.forwarding ") + (on ? "on" : "off"));
  }
  void SetSearchDomains(const std::vector<std::string>& d) override {
    log_->Note("plane.search_domains");
    std::lock_guard lk(mu);
    search_domains = d;
  }
  base::Error ReconcileBypassRoutes(const std::vector<base::Prefix>& r) override {
    log_->Note("plane.bypass " + std::to_string(r.size()));
    return {};
  }
  base::Error ClearBypassRoutes() override {
    log_->Note("plane.bypass_clear");
    std::lock_guard lk(mu);
    // The outcome is the test's choice: set clear_err beforehand to make clearing fail. It stays
    // in force for later calls, and the attempt is logged either way.
    return clear_err;
  }

  std::vector<peer::Config> Configs() {
    std::lock_guard lk(mu);
    return configs;
  }
  std::vector<std::string> SearchDomains() {
    std::lock_guard lk(mu);
    return search_domains;
  }

  std::mutex mu;
  std::vector<peer::Config> configs;
  std::vector<std::string> search_domains;
  base::Error clear_err;

 private:
  const std::shared_ptr<CallLog> log_;
  std::shared_ptr<managed::FrameEngine> engine_;
};

// Keeps the last value of each kind that frames write to the state store, plus a revision that
// tells whether the resources were written since a caller last looked.
class FakeFrameStore final : public managed::FrameStore {
 public:
  explicit FakeFrameStore(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}

  void SetNetworkSettings(daemon::NetworkSettings s) override {
    log_->Note("store.settings");
    std::lock_guard lk(mu);
    settings = std::move(s);
  }
  std::uint64_t SetResources(std::vector<daemon::Resource> r, std::optional<bool> mfa) override {
    log_->Note("store.resources");
    std::lock_guard lk(mu);
    resources = std::move(r);
    mfa_enrolled = mfa;
    // Every write bumps the revision, even one with an identical list. From 0 the first call
    // returns 1; if ClearResources follows, ResourcesRevision() gives 2, and a caller that
    // remembered 1 can tell its resources are no longer the stored ones.
    return ++revision;
  }
  std::uint64_t ResourcesRevision() const override {
    std::lock_guard lk(mu);
    return revision;
  }
  // Someone else cleared the resources (a logout, another account).
  void ClearResources() {
    std::lock_guard lk(mu);
    resources.clear();
    ++revision;
  }
  void SetSSHHostAuthorities(std::optional<std::vector<daemon::Authority>> a) override {
    log_->Note("store.ssh_authorities");
    std::lock_guard lk(mu);
    // The optional is kept as given, so a test can tell "no value" (nullopt) from an empty list;
    // the clusters below work the same way.
    authorities = std::move(a);
  }
  void SetKubernetesClusters(std::optional<std::vector<daemon::Cluster>> c) override {
    log_->Note("store.clusters");
    std::lock_guard lk(mu);
    clusters = std::move(c);
  }
  void ReconcileResourceAuthenticationChallenges(const std::set<std::string>& ids) override {
    log_->Note("store.challenges " + std::to_string(ids.size()));
  }
  void SetResourceAuthenticationChallenge(const std::string& id, const std::string&,
                                          const std::string& reason) override {
    // Logs the id and the reason; the middle argument is left out of the entry.
    log_->Note("store.challenge " + id + " " + reason);
  }
  void PublishDeviceBaseline() override { log_->Note("store.baseline"); }

  daemon::NetworkSettings Settings() {
    std::lock_guard lk(mu);
    return settings;
  }
  std::vector<daemon::Resource> Resources() {
    std::lock_guard lk(mu);
    return resources;
  }

  // Mutable because ResourcesRevision() is const yet has to lock.
  mutable std::mutex mu;
  daemon::NetworkSettings settings;
  std::vector<daemon::Resource> resources;
  std::optional<bool> mfa_enrolled;
  std::uint64_t revision = 0;
  std::optional<std::vector<daemon::Authority>> authorities;
  std::optional<std::vector<daemon::Cluster>> clusters;

 private:
  const std::shared_ptr<CallLog> log_;
};

// The DNS server as frames configure it: search domains are the frame's; settings name the
// server's address whenever the frame has DNS.
class FakeFrameDNS final : public managed::FrameDNS {
 public:
  explicit FakeFrameDNS(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}

  std::vector<std::string> Apply(const agent::NetMapFrame& f) override {
    log_->Note("dns.apply");
    std::lock_guard lk(mu);
    applied = f.secure_dns;
    // Counts full applications only. Refresh also replaces applied but leaves this number alone,
    // so a test can tell the two paths apart by Applies().
    ++applies;
    return f.dns ? f.dns->search_domains : std::vector<std::string>{};
  }
  std::optional<daemon::DNSSettings> Settings(const agent::NetMapFrame& f) override {
    log_->Note("dns.settings");
    // Secure DNS alone is enough to get settings; nullopt comes back only when the frame has
    // neither kind.
    if (!f.dns && !f.secure_dns) return std::nullopt;
    daemon::DNSSettings s;
    s.servers = {"100.127.53.53"};
    return s;
  }
  void ResetSecureDNSConnections() override {
    log_->Note("dns.reset");
    ++resets;
  }
  void Refresh(const agent::NetMapFrame& f) override {
    log_->Note("dns.refresh");
    std::lock_guard lk(mu);
    applied = f.secure_dns;
  }
  void SetSecureDNSAuthorization(const std::string& token) override {
    log_->Note("dns.authorization " + token);
  }

  std::optional<agent::NetMapSecureDNS> Applied() {
    std::lock_guard lk(mu);
    return applied;
  }
  int Applies() {
    std::lock_guard lk(mu);
    return applies;
  }

  // Atomic because ResetSecureDNSConnections increments it without taking mu.
  std::atomic<int> resets{0};
  std::mutex mu;
  std::optional<agent::NetMapSecureDNS> applied;
  int applies = 0;

 private:
  const std::shared_ptr<CallLog> log_;
};

// Logs exit calls without keeping the frames.
class FakeFrameExit final : public managed::FrameExit {
 public:
  explicit FakeFrameExit(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  void ClearExitClient() override { log_->Note("exit.clear_client"); }
  void ClearExitExecution() override { log_->Note("exit.clear_execution"); }
  // Always without a value and unlogged, so exit settings never come from this fake.
  std::optional<daemon::ExitNetworkSettings> Settings(const agent::NetMapFrame&) override {
    return std::nullopt;
  }
  void ApplyExitNode(const agent::NetMapFrame&) override { log_->Note("exit.node"); }
  void ApplyExitClient(const agent::NetMapFrame&) override { log_->Note("exit.client"); }

 private:
  const std::shared_ptr<CallLog> log_;
};

// Logs the id of each frame and supplies the connection observer that the test chose.
class FakeFrameTelemetry final : public managed::FrameTelemetry {
 public:
  explicit FakeFrameTelemetry(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  void SetFrame(const std::string& id, const agent::NetMapFrame&) override {
    log_->Note("telemetry.frame " + id);
  }
  std::vector<tunnel::AccessLockTarget> AccessLockTargets(const agent::NetMapFrame&) override {
    log_->Note("telemetry.targets");
    // The list is always empty, though the request itself is logged.
    return {};
  }
  std::shared_ptr<tunnel::ConnectionObserver> ConnectionLog() override { return observer; }

  // Null unless the test sets it. No lock guards it, so assign it before another thread can call
  // ConnectionLog().
  std::shared_ptr<tunnel::ConnectionObserver> observer;

 private:
  const std::shared_ptr<CallLog> log_;
};

// Records only that a frame arrived, which is enough to check its place among the other calls.
class FakeFrameAppConnector final : public managed::FrameAppConnector {
 public:
  explicit FakeFrameAppConnector(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  void ApplyFrame(const agent::NetMapFrame&) override { log_->Note("connector.frame"); }

 private:
  const std::shared_ptr<CallLog> log_;
};

// The privileged-access gateway: its blocked targets, and whether they changed.
class FakePamRuntime final : public managed::PamRuntime {
 public:
  void SetClient(std::shared_ptr<agent::Client>) override {}
  void ApplyFrame(const agent::NetMapFrame&) override {}
  // Reading does not reset the flag: once changed is true, each refresh reports a change until the
  // test sets it back to false.
  bool RefreshTranslations() override { return changed.load(); }
  std::vector<filter::Blocked> BlockedTargets() override {
    std::lock_guard lk(mu);
    return blocked;
  }

  // Independent of blocked, so the test sets both. Fill blocked first, under mu, then raise
  // changed; a caller that sees true then reads the new list.
  std::atomic<bool> changed{false};
  std::mutex mu;
  std::vector<filter::Blocked> blocked;
};

}  // namespace corvane::testing

#pragma once
// Helpers of the engine tests: access to the engine's internals, a device double that records
// every configuration call, and route operations that record and fail on demand.

#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "tunnel/engine.h"
#include "tunnel/relay_internal.h"
#include "wireguard/wire/helpers.h"

namespace corvane::tunnel {

class EngineTestAccess {
 public:
  static void PublishDevice(Engine& e, std::shared_ptr<DeviceConfigurer> dev) {
    e.PublishDevice(std::move(dev));
  }
  static void SetRouteOps(Engine& e, std::unique_ptr<RouteOps> ops) {
    std::lock_guard lock(e.route_mu_);
    e.routes_ = std::move(ops);
  }
  static void SetRouteTarget(Engine& e, const std::string& ifname,
                             std::vector<base::Prefix> overlays) {
    e.SetRouteTarget(ifname, std::move(overlays));
  }
  static void ReconcileRoutes(Engine& e) { e.ReconcileRoutes(); }
  static void CleanupRoutes(Engine& e) { e.CleanupRoutes(); }
  static std::vector<base::Prefix> Applied(Engine& e) {
    std::lock_guard lock(e.route_mu_);
    std::vector<base::Prefix> out;
    for (const auto& [p, unused] : e.applied_routes_) out.push_back(p);
    return out;
  }
  static void SetBindFactory(Engine& e, std::function<std::shared_ptr<wireguard::conn::Bind>()> f) {
    e.bind_factory_ = std::move(f);
  }
  static std::vector<peer::PeerConfig> Peers(Engine& e) { return *e.SnapshotPeers(); }
  static std::vector<PeerStatusTemplate> Templates(Engine& e) { return *e.SnapshotTemplates(); }
  static std::optional<base::Prefix> ResolveLocalV6(Engine& e) { return e.ResolveLocalV6(); }
  static bool HasDevice(Engine& e) { return e.CurrentDevice() != nullptr; }
  static bool HasSink(Engine& e) { return e.CurrentSink() != nullptr; }
  static void PublishPeerStatsReader(Engine& e, std::shared_ptr<PeerStatsReader> r) {
    e.PublishPeerStatsReader(std::move(r));
  }
  static std::shared_ptr<FilterTUN> InstallFilterTUN(Engine& e,
                                                     std::shared_ptr<wireguard::tun::Device> d) {
    return e.InstallFilterTUN(std::move(d));
  }
  static std::shared_ptr<StatsTUN> InstallStatsTUN(Engine& e,
                                                   std::shared_ptr<wireguard::tun::Device> d) {
    return e.InstallStatsTUN(std::move(d));
  }
  // Resolved grants expire on q's clock from now on.
  static void UseGrantClock(Engine& e, base::TimerQueue& q) {
    std::lock_guard lock(e.filter_mu_);
    e.grant_prune_timer_.reset();
    e.grant_queue_ = &q;
    e.grant_prune_timer_ = std::make_unique<base::Timer>(q, [&e] { e.PruneResolvedGrants(); });
  }
  // The wall clock of the statistics stages installed from now on.
  static void UseStatsClock(Engine& e, WallClock clock) { e.stats_clock_ = std::move(clock); }
  static std::size_t Grants(Engine& e) {
    std::lock_guard lock(e.filter_mu_);
    return e.resolved_grants_.size();
  }
  static std::vector<ConnectionEvent> Annotate(Engine& e, std::vector<ConnectionEvent> ev) {
    return e.AnnotateConnections(std::move(ev));
  }
  // One status tick over sample at now.
  static std::vector<PeerStatus> CollectPeerStatus(Engine& e, PeerStatsMap sample,
                                                   base::SystemTime now) {
    return e.CollectPeerStatus(std::make_shared<const PeerStatsMap>(std::move(sample)), now);
  }
  static std::vector<ProbeTarget> ProbeTargets(Engine& e) { return e.LatencyProbeTargets(); }
  static LatencyProber& Prober(Engine& e) { return *e.latency_prober_; }
  static std::string ConnectionModeFor(Engine& e, const std::string& key, const std::string& ep) {
    return e.ConnectionModeFor(key, ep);
  }

  // Relay pool, bindings and fallback.
  using RelayClientPtr = tunnel::RelayClientPtr;
  using Setter = Engine::EndpointSetter;
  using OnProxy = Engine::OnProxyTest;
  static void SetRelayDial(Engine& e, RelayDialer d) { e.relay_dial_ = std::move(d); }
  static void SetRelayAddPeer(Engine& e, Engine::RelayProxyFunc f) {
    e.relay_add_peer_ = std::move(f);
  }
  static void SetMigrationClock(Engine& e, std::function<base::MonoTime()> c) {
    e.migration_clock_ = std::move(c);
  }
  static base::Result<RelayClientPtr> Holder(Engine& e, const base::Context& ctx,
                                             const std::string& endpoint,
                                             const std::string& server = "relay.test") {
    auto h = e.relay_holders_.HolderFor(
        ctx, endpoint, server, "",
        *wireguard::keys::ParsePrivateKeyBase64(e.cfg_.Local.PrivateKey));
    if (!h) return h.error();
    return (*h)->client();
  }
  static bool CoolingDown(Engine& e, const std::string& ep, base::MonoTime now) {
    return e.relay_holders_.CoolingDown(ep, now);
  }
  static void Reclaim(Engine& e) { e.ReclaimIdleRelayHolders(); }
  static void DiscardAll(Engine& e) { e.relay_holders_.DiscardAll(); }
  static RelayClientPtr Pooled(Engine& e, const std::string& ep) {
    return e.relay_holders_.Pooled(ep);
  }
  static std::size_t PoolSize(Engine& e) { return e.relay_holders_.Size(); }
  static void Reserve(Engine& e, const std::string& key, const std::string& ep) {
    e.BindRelayEndpoint(key, ep);
  }
  static void Rollback(Engine& e, const std::string& key, const std::string& ep) {
    e.RollbackRelayReservation(key, ep);
  }
  static std::string Reserved(Engine& e, const std::string& key) {
    std::lock_guard lock(e.relay_mu_);
    auto it = e.relay_peer_endpoint_.find(key);
    return it == e.relay_peer_endpoint_.end() ? "" : it->second;
  }
  static base::Result<std::uint64_t> Bind(Engine& e, const Setter& setter, const std::string& proxy,
                                          const std::string& ep, const RelayClientPtr& c,
                                          const PublicKey& peer) {
    return e.BindRelayedPeer(setter, proxy, ep, c, peer);
  }
  static std::pair<std::uint64_t, bool> Mark(Engine& e, const std::string& key,
                                             const std::string& ep, const RelayClientPtr& c) {
    return e.MarkRelayedWithEndpoint(key, "", ep, c);
  }
  static bool IsRelayed(Engine& e, const std::string& key) { return e.IsRelayed(key); }
  static bool Rearmed(Engine& e, const std::string& key) { return e.RelayRearmed(key); }
  static void Unmark(Engine& e, const std::string& key) { e.UnmarkRelayed(key); }
  static void Drop(Engine& e, const Setter& setter, const OnProxy& on_proxy, const std::string& key,
                   const peer::PeerConfig* cfg) {
    Engine::UnboundRelay rec = e.peer_set_.WithCurrent([&](const PeerSet::Snapshot&) {
      std::lock_guard lock(e.relay_mu_);
      return e.DropRelayBindingLocked(&setter, &on_proxy, key, cfg);
    });
    e.ReleaseUnbound(key, rec);
  }
  static void SetUnbindHook(Engine& e, std::function<void(const std::string&)> hook) {
    e.relay_unbind_hook_ = std::move(hook);
  }
  static void Tick(Engine& e, const base::Context& ctx, RelayFallbackDevice& dev) {
    e.RelayFallbackTick(ctx, dev, std::chrono::seconds(30));
  }
  static void RunFallbackLoop(Engine& e, const base::Context& ctx,
                              std::shared_ptr<RelayFallbackDevice> dev, base::Duration initial,
                              base::Duration interval) {
    e.RunRelayFallbackLoop(ctx, std::move(dev), initial, interval, std::chrono::milliseconds(50));
  }
  static void JoinTasks(Engine& e) { e.JoinBackgroundTasks(); }
  static std::pair<std::string, std::string> RelayEndpointForPeer(Engine& e,
                                                                  const std::string& hex) {
    return e.RelayEndpointForPeer(hex);
  }
  static std::vector<std::string> StunServers(Engine& e) { return e.StunServerCandidates(); }
  static void PublishHome(Engine& e, const std::string& id) { e.PublishHomeRelayNode(id); }

  // Direct-path health, migration and home-relay presence.
  using HealthTable = Engine::DirectHealthTable;
  static std::vector<peer::PeerConfig> EvaluateHealth(Engine& e, RelayFallbackDevice& dev,
                                                      HealthTable& table, const PeerStatsMap& stats,
                                                      const std::unordered_set<std::string>& via,
                                                      base::MonoTime now) {
    return e.EvaluateDirectHealth(dev, table, stats, via, now);
  }
  static void HealthTick(Engine& e, const base::Context& ctx, RelayFallbackDevice& dev,
                         HealthTable& table) {
    e.DirectHealthTick(ctx, dev, table);
  }
  static void MigrationCheck(Engine& e, RelayFallbackDevice& dev, const PeerStatsMap& stats) {
    e.MigrationCheck(dev, stats, kMigrationWindow);
  }
  // Binds key to proxy without a relay connection; returns the binding's generation.
  static std::uint64_t MarkProxy(Engine& e, const std::string& key, const std::string& proxy,
                                 const std::string& ep) {
    return e.MarkRelayedWithEndpoint(key, proxy, ep, nullptr).first;
  }
  static void StartTracking(Engine& e, const std::string& key, std::uint64_t gen,
                            base::MonoTime at) {
    e.StartMigrationTracking(key, gen, at);
  }
  static void Forget(Engine& e, const std::string& key, std::uint64_t gen) {
    e.ForgetMigration(key, gen);
  }
  static bool Tracked(Engine& e, const std::string& key) {
    std::lock_guard lock(e.migration_mu_);
    return e.migrations_.count(key) > 0;
  }
  static void MarkViaRelay(Engine& e, const std::string& key) {
    std::lock_guard lock(e.relay_mu_);
    e.via_relay_peers_.insert(key);
  }
  static std::unordered_set<std::string> ViaRelay(Engine& e) {
    std::lock_guard lock(e.relay_mu_);
    return e.via_relay_peers_;
  }
  static void SetPresenceClock(Engine& e, std::function<base::MonoTime()> c) {
    e.presence_clock_ = std::move(c);
  }
  static void SetPresenceInterval(Engine& e, base::Duration d) { e.presence_interval_ = d; }
  static void SetEndpointWatchInterval(Engine& e, base::Duration d) {
    e.endpoint_watch_interval_ = d;
  }
  static void SetRelayFallbackInterval(Engine& e, base::Duration d) {
    e.relay_fallback_first_ = e.relay_fallback_interval_ = d;
  }
  static void PresenceTick(Engine& e, const base::Context& ctx) { e.HomePresenceTick(ctx); }
  static void RunPresence(Engine& e, const base::Context& ctx) { e.RunHomePresence(ctx); }
  static RelayClientPtr BoundClient(Engine& e, const std::string& key) {
    std::lock_guard lock(e.relay_mu_);
    auto it = e.relay_peer_client_.find(key);
    return it == e.relay_peer_client_.end() ? nullptr : it->second;
  }
  static void Inbound(Engine& e, std::span<const std::uint8_t> datagram, const PublicKey& from) {
    e.HandleRelayInbound(datagram, from);
  }
  static void PublishSink(Engine& e, std::shared_ptr<wireguard::wire::SinkBind> sink) {
    e.PublishSink(std::move(sink));
  }
};

namespace testing {

using wireguard::wire::testing::CaptureLog;
using wireguard::wire::testing::ScopedCaptureLog;

// A fresh private key, and the public key of one, in the configuration's Base64 form.
inline std::string NewKeyBase64() {
  return wireguard::keys::GenerateKey()->Base64();
}
inline std::string PubBase64(const std::string& priv) {
  return wireguard::keys::ParsePrivateKeyBase64(priv)->Public()->Base64();
}

// Records calls as "add <name>", "replace <name> <endpoint>", "remove <name>" where name is
// the first 8 hex digits of the key; keys listed in failAdd/failReplace/failRemove fail.
class RecordingDevice final : public DeviceConfigurer {
 public:
  base::Error AddPeer(const PublicKey& key, std::string_view endpoint,
                      std::span<const std::string> ips) override {
    return Record("add " + key.Short() + " " + std::string(endpoint) + " " + Join(ips), failAdd,
                  key);
  }
  base::Error RemovePeer(const PublicKey& key) override {
    return Record("remove " + key.Short(), failRemove, key);
  }
  base::Error ReplacePeer(const PublicKey& key, std::string_view endpoint,
                          std::span<const std::string> ips) override {
    return Record("replace " + key.Short() + " " + std::string(endpoint) + " " + Join(ips),
                  failReplace, key);
  }
  base::Error UpdateEndpoint(const PublicKey& key, std::string_view endpoint) override {
    return Record("endpoint " + key.Short() + " " + std::string(endpoint), {}, key);
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }

  std::mutex mu;
  std::vector<std::string> calls;
  std::set<std::string> failAdd, failReplace, failRemove;  // short key forms

 private:
  static std::string Join(std::span<const std::string> ips) {
    std::string out;
    for (const auto& ip : ips) out += (out.empty() ? "" : ",") + ip;
    return out;
  }
  base::Error Record(std::string call, const std::set<std::string>& fail, const PublicKey& key) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
    if (fail.count(key.Short())) return base::Error::New("refused");
    return {};
  }
};

// Route operations that keep a table: Add of a prefix already in it fails with EEXIST (as the
// kernel's), addFails and delFails fail with EIO. Throw routes share the table as
// "throw <prefix>".
class TableRouteOps final : public RouteOps {
 public:
  base::Error Add(std::string_view, base::Prefix p) override { return AddKey(p.String()); }
  base::Error Del(std::string_view, base::Prefix p) override { return DelKey(p.String()); }
  base::Error AddThrow(base::Prefix p) override { return AddKey("throw " + p.String()); }
  base::Error DelThrow(base::Prefix p) override { return DelKey("throw " + p.String()); }
  base::Result<std::vector<base::Prefix>> Throws() override {
    std::lock_guard lock(mu);
    std::vector<base::Prefix> out;
    for (const std::string& t : table) {
      if (t.rfind("throw ", 0) == 0) out.push_back(*base::ParsePrefix(t.substr(6)));
    }
    return out;
  }
  std::mutex mu;
  std::set<std::string> table, addFails, delFails;
  std::vector<std::string> adds, dels;

 private:
  base::Error AddKey(const std::string& key) {
    std::lock_guard lock(mu);
    adds.push_back(key);
    if (addFails.count(key)) return base::Error::Wrap("route add", base::Error::FromErrno(EIO));
    if (!table.insert(key).second)
      return base::Error::Wrap("route add", base::Error::FromErrno(EEXIST));
    return {};
  }
  base::Error DelKey(const std::string& key) {
    std::lock_guard lock(mu);
    dels.push_back(key);
    if (delFails.count(key)) return base::Error::Wrap("route delete", base::Error::FromErrno(EIO));
    table.erase(key);
    return {};
  }
};

}  // namespace testing
}  // namespace corvane::tunnel

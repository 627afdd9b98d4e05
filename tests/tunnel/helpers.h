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
  static std::vector<peer::PeerConfig> Peers(Engine& e) { return *e.SnapshotPeers(); }
  static void PublishPeerStatsReader(Engine& e, std::shared_ptr<PeerStatsReader> r) {
    e.PublishPeerStatsReader(std::move(r));
  }
  static LatencyProber& Prober(Engine& e) { return e.peer_status_.Prober(); }

  // Relay pool, bindings and fallback. The parts themselves are reached through these.
  static RelayHolders& Holders(Engine& e) { return e.relay_holders_; }
  static RelayBindings& Bindings(Engine& e) { return e.relay_bindings_; }
  static Migrations& Tracking(Engine& e) { return e.migrations_; }
  static RelayInfra& Infra(Engine& e) { return e.infra_; }
  static PacketChain& Chain(Engine& e) { return e.chain_; }
  using RelayClientPtr = tunnel::RelayClientPtr;
  using Setter = Engine::EndpointSetter;
  using OnProxy = Engine::OnProxyTest;
  static base::Result<RelayClientPtr> Holder(Engine& e, const base::Context& ctx,
                                             const std::string& endpoint,
                                             const std::string& server = "relay.test") {
    auto h = e.relay_holders_.HolderFor(
        ctx, endpoint, server, "",
        *wireguard::keys::ParsePrivateKeyBase64(e.cfg_.local.private_key));
    if (!h) return h.error();
    return (*h)->client();
  }
  static void Reclaim(Engine& e) { e.ReclaimIdleRelayHolders(); }
  static base::Result<std::uint64_t> Bind(Engine& e, const Setter& setter, const std::string& proxy,
                                          const std::string& ep, const RelayClientPtr& c,
                                          const PublicKey& peer) {
    return e.BindRelayedPeer(setter, proxy, ep, c, peer);
  }
  static std::pair<std::uint64_t, bool> Mark(Engine& e, const std::string& key,
                                             const std::string& ep, const RelayClientPtr& c) {
    return e.MarkRelayedWithEndpoint(key, "", ep, c);
  }
  static void Unmark(Engine& e, const std::string& key) { e.UnmarkRelayed(key); }
  static void Drop(Engine& e, const Setter& setter, const OnProxy& on_proxy, const std::string& key,
                   const peer::PeerConfig* cfg) {
    std::map<std::string, peer::PeerConfig> by_hex;
    if (cfg) by_hex[key] = *cfg;
    Engine::UnboundRelay rec = e.peer_set_.WithCurrent([&](const PeerSet::Snapshot&) {
      return e.relay_bindings_.Drop(key, e.ResetEndpointFromProxy(&setter, &on_proxy, &by_hex));
    });
    e.ReleaseUnbound(key, rec);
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
  static std::vector<std::string> StunServers(Engine& e) { return e.infra_.STUNServers(); }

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
  static void PresenceTick(Engine& e, const base::Context& ctx) { e.HomePresenceTick(ctx); }
  static void RunPresence(Engine& e, const base::Context& ctx, base::Duration interval) {
    e.RunHomePresenceWithTiming(ctx, interval);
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
    return Record("add " + key.Short() + " " + std::string(endpoint) + " " + Join(ips), fail_add,
                  key);
  }
  base::Error RemovePeer(const PublicKey& key) override {
    return Record("remove " + key.Short(), fail_remove, key);
  }
  base::Error ReplacePeer(const PublicKey& key, std::string_view endpoint,
                          std::span<const std::string> ips) override {
    return Record("replace " + key.Short() + " " + std::string(endpoint) + " " + Join(ips),
                  fail_replace, key);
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
  std::set<std::string> fail_add, fail_replace, fail_remove;  // short key forms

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
  std::set<std::string> table, add_fails, del_fails;
  std::vector<std::string> adds, dels;

 private:
  base::Error AddKey(const std::string& key) {
    std::lock_guard lock(mu);
    adds.push_back(key);
    if (add_fails.count(key)) return base::Error::Wrap("route add", base::Error::FromErrno(EIO));
    if (!table.insert(key).second)
      return base::Error::Wrap("route add", base::Error::FromErrno(EEXIST));
    return {};
  }
  base::Error DelKey(const std::string& key) {
    std::lock_guard lock(mu);
    dels.push_back(key);
    if (del_fails.count(key)) return base::Error::Wrap("route delete", base::Error::FromErrno(EIO));
    table.erase(key);
    return {};
  }
};

}  // namespace testing
}  // namespace corvane::tunnel

#pragma once
// The relay paths: every way the engine reaches a peer through a relay. The pooled relay
// connections (RelayHolders), which key sends through which of them (RelayBindings), relay
// fallback for peers whose direct path failed, the direct-path health check, migration back to
// direct paths (Migrations), and home-relay presence with the datagrams that arrive through it.
// During a run two background loops drive it (the fallback loop with the health check, and
// presence), beside the watches of its connections.
//
// It owns that state; each sub-part has its own lock. Where locks nest the order is
//   the peer set's  ->  the bindings'  ->  the engine's device lock
// (a binding change and WireGuard's endpoint change are made together, inside the peer set's
// WithCurrent where a removal must not interleave). The holders', the migrations' and the
// infrastructure's locks are never held together with the bindings'. Hooks are called with none
// of its locks held.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timer.h"
#include "peer/config.h"
#include "tunnel/migrations.h"
#include "tunnel/peer_set.h"
#include "tunnel/relay_bindings.h"
#include "tunnel/relay_holders.h"
#include "tunnel/relay_infra.h"
#include "wireguard/wire/config.h"

namespace corvane::base {
class Runtime;
class TaskGroup;
}  // namespace corvane::base
namespace corvane::relay {
class Client;
}
namespace corvane::wireguard::wire {
class SinkBind;
}

namespace corvane::tunnel {

using wireguard::wire::PeerStats;
using wireguard::wire::PeerStatsMap;
using wireguard::wire::PrivateKey;
using wireguard::wire::PublicKey;

// The relay endpoints that hold this device's home-relay presence: the current one, and the
// previous home relay's during its grace period (each empty when none).
struct HomeRelayPresence {
  std::string endpoint;
  std::string grace_endpoint;
  friend bool operator==(const HomeRelayPresence&, const HomeRelayPresence&) = default;
};

// What the engine needs of the running WireGuard device, split by use (DeviceConfigurer
// is the peer set's).
class PeerStatsReader {
 public:
  virtual ~PeerStatsReader() = default;
  virtual base::Result<PeerStatsMap> PeerStats() = 0;
};

class RelayFallbackDevice : public PeerStatsReader {
 public:
  virtual base::Error ProbeEndpoint(const PublicKey& key, std::string_view endpoint) = 0;
  virtual base::Error UpdateEndpoint(const PublicKey& key, std::string_view endpoint) = 0;
};

// A relayed peer whose rendezvous relay changed.
struct RendezvousMove {
  std::string name;
  std::string hex;
  std::string from;
  std::string to;  // may be empty
};

// Registers a peer with a relay connection; returns the proxy address WireGuard sends to.
using RelayProxyFunc = std::function<base::Result<std::string>(
    relay::Client& client, const PublicKey& peer, std::uint16_t wg_port)>;

// The engine's background loops: blocking calls that stop on their contexts, each on a thread
// of the runtime's task group, joined as they finish and all on Wait. Starting one can fail
// (no thread to be had): the caller gets that error and logs it.
class TaskGroup {
 public:
  explicit TaskGroup(base::Runtime& rt);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  base::Error Go(std::function<void()> fn);
  void Wait();

 private:
  std::unique_ptr<base::TaskGroup> group_;
};

class RelayPaths {
 public:
  // The replaceable pieces and periods (the engine's options); unset means the real thing.
  struct Options {
    // Dials a relay (null: the relay client over TLS).
    RelayDialer dial;
    // Registers a peer with a relay (null: the relay client's own registration).
    RelayProxyFunc add_peer;
    // Observers: a reservation made, rendezvous moves, a binding released.
    std::function<void(const std::string& key, const std::string& endpoint)> reserve_hook;
    std::function<void(const std::vector<RendezvousMove>&)> move_hook;
    std::function<void(const std::string& key)> unbind_hook;
    // The clock of migration and dial cool-downs, and that of presence (null: steady clock).
    std::function<base::MonoTime()> migration_clock;
    std::function<base::MonoTime()> presence_clock;
    base::Duration presence_interval = std::chrono::seconds(30);
    // The fallback pass: the first this long after the start, then at this interval.
    base::Duration fallback_first = std::chrono::seconds(30);
    base::Duration fallback_interval = std::chrono::seconds(30);
  };

  // What it needs of the rest of the engine, given at construction. The callbacks take no
  // lock but the engine's device lock (listen_port may run under the bindings' lock).
  struct Seams {
    // The configured private key (Base64) and listen port.
    std::string private_key;
    std::uint16_t configured_port = 0;
    // The WireGuard port in use; 0 while no device runs.
    std::function<std::uint16_t()> listen_port;
    // The running device, its statistics and its UDP sink; null while none runs.
    std::function<std::shared_ptr<DeviceConfigurer>()> device;
    std::function<std::shared_ptr<PeerStatsReader>()> peer_stats;
    std::function<std::shared_ptr<wireguard::wire::SinkBind>()> sink;
    // A state report ("connected" with "relay" or "p2p").
    std::function<void(std::string_view state, std::string_view mode)> notify;
  };

  using EndpointSetter = std::function<base::Error(const PublicKey&, std::string_view)>;
  // Whether WireGuard still sends a key's datagrams to proxy.
  using OnProxyTest = std::function<bool(const std::string& key, const std::string& proxy)>;

  // One directly reached peer as the health check watches it (relay_internal.h), by hex key.
  struct DirectHealthState;
  using DirectHealthTable = std::unordered_map<std::string, DirectHealthState>;

  // rt runs the default dial; peers and infra must outlive the part.
  RelayPaths(base::Runtime& rt, const PeerSet& peers, RelayInfra& infra, Seams seams,
             Options options);
  RelayPaths(const RelayPaths&) = delete;
  RelayPaths& operator=(const RelayPaths&) = delete;

  // The background loops of a run over dev: the fallback loop (with the health check) and
  // home-relay presence. They stop on ctx; JoinTasks waits for them and the relay watches.
  void Start(const base::Context& ctx, std::shared_ptr<RelayFallbackDevice> dev);
  void JoinTasks();

  // Relay fallback: the loop (first pass after initial, then every interval; the health check
  // every health), and one pass. A loop that made a pass closes every pooled connection when
  // it ends.
  void RunRelayFallbackLoop(const base::Context& ctx, std::shared_ptr<RelayFallbackDevice> dev,
                            base::Duration initial, base::Duration interval, base::Duration health);
  void RelayFallbackTick(const base::Context& ctx, RelayFallbackDevice& dev,
                         base::Duration interval);
  // Discards the connections no binding or reservation has used for two calls.
  void ReclaimIdleRelayHolders();

  // Direct-path health: one tick, and its evaluation over stats at now (the peers to hand to
  // relay fallback).
  void DirectHealthTick(const base::Context& ctx, RelayFallbackDevice& dev,
                        DirectHealthTable& table);
  std::vector<peer::PeerConfig> EvaluateDirectHealth(
      RelayFallbackDevice& dev, DirectHealthTable& table, const PeerStatsMap& stats,
      const std::unordered_set<std::string>& via_relay, base::MonoTime now);
  // Migration back to direct paths: one check of every relayed peer.
  void MigrationCheck(RelayFallbackDevice& dev, const PeerStatsMap& stats, base::Duration window);
  // Tracks key's binding of generation gen from at, unless that binding is already gone.
  void StartMigrationTracking(const std::string& key_hex, std::uint64_t gen, base::MonoTime at);

  // Home-relay presence: the task (one tick every interval until ctx ends, then its bindings
  // go), one tick, and a datagram arriving through a presence connection.
  void RunHomePresence(const base::Context& ctx);
  void RunHomePresenceWithTiming(const base::Context& ctx, base::Duration interval);
  void HomePresenceTick(const base::Context& ctx);
  void HandleRelayInbound(std::span<const std::uint8_t> datagram, const PublicKey& from);
  // Where the presence is held now.
  HomeRelayPresence Presence() const;

  // Bindings. A peer is bound (WireGuard's endpoint set to proxy_addr by setter) only while
  // the peer set holds it; returns the binding's generation.
  base::Result<std::uint64_t> BindRelayedPeer(const EndpointSetter& setter,
                                              const std::string& proxy_addr,
                                              const std::string& endpoint,
                                              const RelayClientPtr& client, const PublicKey& peer);
  // Binds any key (pseudo-peers too) with no device change: (generation, bound).
  std::pair<std::uint64_t, bool> MarkRelayedWithEndpoint(const std::string& key,
                                                         const std::string& proxy_addr,
                                                         const std::string& endpoint,
                                                         const RelayClientPtr& client);
  // Releases key's binding without re-arming it.
  void UnmarkRelayed(const std::string& key_hex);
  // Drops key's binding as a dead connection's are: re-armed, and WireGuard's endpoint put
  // back through setter (to by_hex's endpoint, else its own address) while on_proxy (if set)
  // says it still uses the proxy.
  void Drop(const std::string& key, const EndpointSetter& setter, const OnProxyTest& on_proxy,
            const std::map<std::string, peer::PeerConfig>& by_hex);
  bool IsRelayed(const std::string& key_hex) const;
  // The proxy address of a relayed peer.
  std::optional<std::string> RelayProxyAddrFor(const std::string& key_hex) const;
  // Hex keys of the peers that currently have a relay binding.
  std::unordered_set<std::string> RelayedPeerKeys() const;
  // Peers removed by reconfiguration (the peer set's lock held): their bindings go now, the
  // returned clean-up runs after the lock.
  std::function<void()> ReleaseRemovedBindings(const std::vector<std::string>& removed_hex);
  // Replaced peers that are bound to a relay get their proxy back as endpoint.
  void ReassertRelayEndpoints(DeviceConfigurer& dev, const std::vector<PublicKey>& replaced);

  // The sub-parts, for inspection.
  RelayHolders& Holders() { return relay_holders_; }
  RelayBindings& Bindings() { return relay_bindings_; }
  Migrations& Tracking() { return migrations_; }

 private:
  using RelayClientHolder = RelayHolders::Holder;
  using UnboundRelay = RelayBindings::Unbound;

  // Relay client holders.
  RelayHolders::Seams RelayHolderSeams();
  void WatchRelayClient(base::Context parent, std::string endpoint, RelayClientPtr client,
                        base::Context life);
  void OnRelayClientDead(const std::string& endpoint, const RelayClientPtr& client);
  base::MonoTime MigrationNow() const;

  // Bindings.
  void BindRelayEndpoint(const std::string& key, const std::string& endpoint);
  void RollbackRelayReservation(const std::string& key, const std::string& endpoint);
  bool RelayRearmed(const std::string& key_hex);
  // Puts a peer's endpoint back from a proxy about to go (to its configured endpoint, else to
  // WireGuard's own address) while WireGuard still uses that proxy; null without a setter.
  RelayBindings::ResetEndpoint ResetEndpointFromProxy(
      const EndpointSetter* setter, const OnProxyTest* on_proxy,
      const std::map<std::string, peer::PeerConfig>* by_hex);
  void DetachUnbound(const std::string& key, UnboundRelay& rec);
  void FinishUnbind(const std::string& key, UnboundRelay& rec);
  void ReleaseUnbound(const std::string& key, UnboundRelay& rec);
  std::string WgSelfEndpoint() const;
  OnProxyTest WgOnProxy(std::function<base::Result<PeerStatsMap>()> read);

  // Relay fallback.
  std::pair<std::string, bool> RelayTargetAvailable() const;
  void RelayFailedPeers(const base::Context& ctx, RelayFallbackDevice& dev,
                        const std::vector<peer::PeerConfig>& failed, const std::string& relay);
  void ReleaseMovedRelays(RelayFallbackDevice& dev);
  std::uint16_t RelayListenPort() const;

  // Direct-path health.
  void ReturnToRelayProxy(RelayFallbackDevice& dev, const std::string& name,
                          const std::string& proxy_addr, const PublicKey& key);

  // Home-relay presence.
  void BeginPresenceGrace(const std::string& endpoint, const RelayClientPtr& client);
  void ExpirePresenceGrace();
  void ReleasePresenceGrace();
  base::MonoTime PresenceNow() const;

  base::Runtime& rt_;
  const PeerSet& peer_set_;
  RelayInfra& infra_;
  const Seams seams_;

  // Replaceable pieces and periods; unset means the real thing.
  const RelayDialer relay_dial_;
  const RelayProxyFunc relay_add_peer_;
  const std::function<void(const std::string& key, const std::string& endpoint)>
      relay_reserve_hook_;
  const std::function<void(const std::vector<RendezvousMove>&)> relay_move_hook_;
  const std::function<void(const std::string& key)> relay_unbind_hook_;
  const std::function<base::MonoTime()> migration_clock_;
  const std::function<base::MonoTime()> presence_clock_;
  const base::Duration presence_interval_;
  const base::Duration relay_fallback_first_;
  const base::Duration relay_fallback_interval_;

  // The pooled relay connections, with a lock of their own (held with no other); destroyed
  // after the background tasks that watch them have ended.
  RelayHolders relay_holders_;

  // Which keys send through which relay connection, with a lock of its own.
  RelayBindings relay_bindings_;

  // Relayed peers under migration tracking, with a lock of their own.
  Migrations migrations_;

  // When the old home relay's grace binding ends (zero: none).
  std::atomic<base::MonoTime> presence_grace_until_{};

  // Background tasks of a run: the fallback loop, presence and the relay watches. Last: joined
  // first when the part goes.
  TaskGroup background_tasks_;
};

}  // namespace corvane::tunnel

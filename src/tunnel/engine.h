#pragma once
// The tunnel engine: one data plane for one connection. The chain of packet stages in front
// of a WireGuard device (tunnel device -> DNSTUN -> StatsTUN -> FilterTUN -> WireGuard), the
// peer set kept in step with the network map, and, when the engine made its own TUN, the
// interface's addresses and the peers' routes.
//
//   auto engine = tunnel::Engine::New(*runtime, cfg, onState, onDevices);  // keeps a copy
//   engine->SetDNSResponder(answer);
//   std::thread run([&] { engine->Start(ctx); });  // blocks until ctx ends or WireGuard closes
//   engine->ReconfigurePeers(newPeers);            // from any thread while it runs
//
// An engine runs once; callers build a new one for the next run.
//
// Locks. Each group of fields has its own lock (below, next to the fields). A task normally
// holds one at a time; where they nest the order is always
//   the peer set's  ->  the relay paths' bindings'  ->  the run's (EngineRun)
// Reconfiguration makes its device calls with no lock held (see PeerSet). No task takes the
// peer set's lock or the forwarding's locks while it holds another engine lock, and the relay
// paths' holders' and migrations' locks and the infrastructure's are never held together with
// the relay paths' bindings' (see RelayPaths). The forwarding's two locks nest as
// EngineForwarding says; endpoint discovery has none. The status watch's lock is held with no
// other. The packet chain's locks are held with no other engine lock (its filter lock is taken
// before a filter stage's own; see PacketChain). The run's lock is held with no other under it.
// Hooks and callbacks are called with no engine lock held, except the address-translation source
// (called under the forwarding's apply lock) and the resolved-grant settled test (under the
// packet chain's filter lock).

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/netip.h"
#include "base/sync.h"
#include "base/timer.h"
#include "filter/filter.h"
#include "peer/config.h"
#include "tunnel/access.h"
#include "tunnel/dns_tun.h"
#include "tunnel/endpoint_discovery.h"
#include "tunnel/engine_routes.h"
#include "tunnel/engine_run.h"
#include "tunnel/filter_tun.h"
#include "tunnel/forwarding.h"
#include "tunnel/latency.h"
#include "tunnel/packet_chain.h"
#include "tunnel/peer_set.h"
#include "tunnel/peer_status.h"
#include "tunnel/records.h"
#include "tunnel/relay_infra.h"
#include "tunnel/relay_paths.h"
#include "tunnel/routes.h"
#include "tunnel/stats_tun.h"
#include "wireguard/keys/keys.h"
#include "wireguard/wire/config.h"

namespace corvane::netmap {
struct NetMapRelayMap;
}
namespace corvane::relay {
class Client;
}
namespace corvane::wireguard::conn {
class Bind;
}
namespace corvane::wireguard::wire {
class Device;
class SinkBind;
}  // namespace corvane::wireguard::wire

namespace corvane::base {
class Runtime;
class TaskGroup;
}  // namespace corvane::base

namespace corvane::tunnel {

using wireguard::wire::PeerStats;
using wireguard::wire::PeerStatsMap;
using wireguard::wire::PrivateKey;
using wireguard::wire::PublicKey;

// State reports: ("connecting", "p2p"), ("connected", "p2p" or "relay"), ("error", "", the
// failure), ("disconnected", ""). Called without an engine lock held.
using StateCallback =
    std::function<void(std::string_view state, std::string_view mode, const base::Error& err)>;

// What the engine needs of the running WireGuard device, split by use (DeviceConfigurer
// is the peer set's, PeerStatsReader and RelayFallbackDevice the relay paths',
// ListenPortReader the run's).
class TransportRebinder : public ListenPortReader {
 public:
  virtual base::Error Rebind() = 0;
};

// A start error with a category ("auth", "port_conflict"). Its text is the wrapped error's,
// and the wrapped error stays reachable (Is, IsErrno).
using ErrorCategory = std::string;
struct CategorizedError {
  ErrorCategory category;
  base::Error err;
};
inline const ErrorCategory kCategoryAuth = "auth";
inline const ErrorCategory kCategoryPortConflict = "port_conflict";

// No error stays no error.
base::Error Categorize(const ErrorCategory& category, base::Error err);
// The category of the first CategorizedError along err's chain; empty when none.
ErrorCategory CategoryOf(const base::Error& err);
// "port_conflict" when err's chain holds EADDRINUSE; otherwise err unchanged.
base::Error CategorizeDeviceStartError(base::Error err);

// The device's public key as 64 lower-case hex digits, from the configured private key.
base::Result<std::string> OwnPublicKeyHexFromConfig(const peer::Config& cfg);

// A key of the binding tables names a peer when it is the hex form of a 32-byte key.
std::optional<PublicKey> DecodeRelayPeerPubKeyHex(std::string_view key);

// What an engine is built with beyond its configuration: the pieces tests replace and the
// periods of its background loops. Every default is the real thing.
struct EngineOptions {
  // Dials a relay (null: the relay client over TLS).
  RelayDialer relay_dial;
  // Registers a peer with a relay (null: the relay client's own registration).
  RelayProxyFunc relay_add_peer;
  // Observers of relay fallback: a reservation made, rendezvous moves, a binding released.
  std::function<void(const std::string& key, const std::string& endpoint)> relay_reserve_hook;
  std::function<void(const std::vector<RendezvousMove>&)> relay_move_hook;
  std::function<void(const std::string& key)> relay_unbind_hook;
  // The clock of migration and of relay dial cool-downs, and that of home-relay presence
  // (null: the steady clock).
  std::function<base::MonoTime()> migration_clock;
  std::function<base::MonoTime()> presence_clock;
  // The wall clock of the statistics stages the engine installs, and of its status task.
  WallClock stats_clock = SystemNow;
  WallClock status_clock = SystemNow;
  // Resolved grants expire on this queue's clock (null: the default queue).
  base::TimerQueue* grant_queue = nullptr;
  base::Duration presence_interval = std::chrono::seconds(30);
  // The latency probes of the online peers: a pass this long after the start, then at this
  // interval.
  base::Duration latency_interval = LatencyProber::kInterval;
  base::Duration endpoint_watch_interval = std::chrono::seconds(60);
  // The STUN servers asked after the network map's (unset: nat::BuiltInSTUNServers()).
  std::optional<std::vector<std::string>> fallback_stun_servers;
  // The relay-fallback pass: the first this long after the start, then at this interval.
  base::Duration relay_fallback_first = std::chrono::seconds(30);
  base::Duration relay_fallback_interval = std::chrono::seconds(30);
  // The UDP bind under the WireGuard sink (null: the standard bind).
  std::function<std::shared_ptr<wireguard::conn::Bind>()> bind_factory;
  // The route operations of an own interface (null: netlink).
  std::shared_ptr<RouteOps> route_ops;
  // Peers are configured on this device until a run brings its own (null: reconfiguration is
  // refused until then). For an engine that is never started: its peer wiring alone.
  std::shared_ptr<DeviceConfigurer> idle_device;
  // Peer statistics are read from this until a run brings its own device (null: none until
  // then). For an engine that is never started: its traffic totals and peer paths alone.
  std::shared_ptr<PeerStatsReader> idle_peer_stats;
};

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  // The interface name asked for when the engine creates its own TUN; the kernel numbers it.
  static constexpr std::string_view kTunName = "corvane";
  static constexpr base::Duration kRouteReconcileInterval = std::chrono::seconds(60);

  // Builds an idle engine over a copy of cfg; starts nothing. Its relay connections and DNS
  // answers run on rt's loop, which must outlive it.
  static std::shared_ptr<Engine> New(base::Runtime& rt, const peer::Config& cfg,
                                     StateCallback on_state, DevicesCallback on_devices,
                                     EngineOptions options = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Runs on a TUN of its own, with its addresses and routes, until ctx ends (no error) or
  // the WireGuard device closes ("wireguard device closed unexpectedly"); a failed start step
  // returns its error (reported as "error" too).
  base::Error Start(const base::Context& ctx);
  // The same on a tunnel device somebody else owns: no interface, route or forwarding work.
  // tun_owner names that owner in the start and stop lines ("network_extension": the tunnel
  // host's TUN; "userspace": the daemon's own network stack).
  base::Error StartWithTUN(const base::Context& ctx,
                           std::shared_ptr<wireguard::tun::Device> tun_device,
                           std::string_view tun_owner = "network_extension");

  // Hooks. The first three are set before the engine starts; the endpoint and peer-transport
  // hooks may be replaced while it runs (readers see the old or the new function whole).
  void SetDNSResponder(DNSResponder responder);
  void SetStopHook(std::function<void()> hook);
  void SetListenPortChangeCallback(std::function<void(std::uint16_t)> hook);
  void SetEndpointChangeCallback(std::function<void(base::AddrPort)> hook);
  void SetPeerTransportEndpointsChangeCallback(
      std::function<void(const std::vector<base::Addr>&)> hook);
  void SetResourceHint(ResourceHint hint);
  // An IPv6 overlay prefix for the next Start; text that does not parse is ignored.
  void SetLocalIPv6(std::string_view text);
  // The IPv6 overlay prefix the next Start gives its interface: the last SetLocalIPv6, else
  // the configuration's.
  std::optional<base::Prefix> ResolveLocalV6() const;
  void SetAddressTranslationSource(TranslationSource source);

  // Forwarding: the wish is kept; it is applied on a running own interface.
  void SetForwardingEnabled(bool enabled);
  // Whether forwarding covers IPv6 too (the host's IPv6 switch), for a router of IPv6 prefixes.
  void SetIPv6ForwardingEnabled(bool enabled);
  // Keeps the host's forwarding values in record (IPv4) and record6 (IPv6) while forwarding
  // is on here, and first puts back what a killed run with the same records left switched
  // on. Before Start.
  void SetKernelForwardingRecord(std::string record, std::string record6);
  void SyncAddressTranslations();
  bool ForwardingEnabled() const;
  // This system installs no transport bypass route.
  bool TransportBypassActive() const;

  // The exit client's route on an own interface. While set, the peer that carries 0.0.0.0/0
  // (the selected exit node; without a selection that prefix never reaches the engine) gets
  // the default route in the engine's table, and each bypass prefix a throw route there that
  // sends it to the system's own routes; none removes both. The wish is kept across runs.
  // Fails when a route of a running interface could not be installed (the default route is
  // then left out).
  base::Error SetExitRoute(std::optional<std::vector<base::Prefix>> bypass);
  // The exit's default route is in the table.
  bool ExitRouteActive() const;

  // The WireGuard port in use; 0 while no device runs.
  std::uint16_t ListenPort() const;
  // After a change of the host's network: rebinds the WireGuard sockets (a second try on a
  // port the system picks) and publishes the port.
  base::Error RebindTransport();

  // Brings the device's peers in step with peers: adds, replaces and removes only what
  // changed. Fails only when no device runs ("reconfigure peers: engine not started, replay
  // after start").
  base::Error ReconfigurePeers(const std::vector<peer::PeerConfig>& peers);
  int ActivePeerCount() const;
  std::vector<base::Prefix> TunnelPrefixes() const;

  // Relay and STUN infrastructure of the current network map (set at every frame; also
  // between runs).
  void UpdateInfra(const std::string& relay_endpoint, const std::string& stun_endpoint,
                   const std::string& ticket);
  void SetRelayMap(std::shared_ptr<const netmap::NetMapRelayMap> map,
                   const std::unordered_map<std::string, PeerRelayHome>& homes);
  void SetHomeRegion(const std::string& region);
  void SetRelayRanking(std::shared_ptr<const RelayRanking> ranking);
  void SetRelayProbeTrigger(std::function<void()> trigger);
  void SetHomeRelayNodeChangeCallback(std::function<void(const std::string&)> callback);
  std::string HomeRelayNodeID() const;
  // The STUN servers endpoint discovery asks, in order: the network map's (if any), then the
  // fallback ones (EngineOptions).
  std::vector<std::string> STUNServers() const;
  // Hex keys of the configured peers that send through a relay now, in the peer list's order.
  std::vector<std::string> RelayedPeers() const;
  // Where this device's home-relay presence is held now.
  HomeRelayPresence HomeRelayPresenceEndpoints() const;

  // The statistics stage of the current or last run; null before the first.
  std::shared_ptr<StatsTUN> CurrentStatsTUN() const;

  // Packet filter and resource authentication. Values given while no data plane runs are
  // kept for the next one.
  void SetPacketFilter(std::shared_ptr<filter::Filter> f);
  void SetResourceAuthenticationHandler(ResourceAuthenticationHandler handler);
  void SetResourceAuthenticationChallenges(
      const std::vector<ResourceAuthenticationChallenge>& list);
  // (address, resource id) -> whether the address is already reached through the resource's
  // delivered domain routes; such pairs get no resolved grant.
  void SetResolvedGrantSettled(std::function<bool(base::Addr, const std::string&)> settled);
  // src resolved a name of these resources to dsts: each (dst, resource) the current filter
  // lets src reach gets a narrow rule for kGrantLifetime after its latest report.
  void GrantResolved(base::Addr src, std::span<const base::Addr> dsts,
                     std::span<const std::string> resource_i_ds);
  static constexpr base::Duration kGrantLifetime = PacketChain::kGrantLifetime;

  // Traffic sources. Harvests return what accumulated since the previous one and reset it;
  // they reach the statistics stage of the current or last run (nothing before the first).
  void SetAccessLockTargets(const std::vector<AccessLockTarget>& targets);
  void SetConnectionObserver(std::shared_ptr<ConnectionObserver> observer);
  std::optional<TrafficWindow> HarvestTrafficWindow();
  using ConnectionEvents = PacketChain::ConnectionEvents;
  std::optional<ConnectionEvents> HarvestConnectionEvents();
  void CloseAllFlows();
  AccessLog HarvestAccessLog();
  // The live flows whose remote address some peer carries, and a sweep that ends closed and
  // idle ones (returning those that stay).
  std::unordered_map<FlowKey, FlowStats> ActiveFlows();
  std::unordered_set<PeerFlowKey> SweepFlowStats();
  // Cumulative bytes per peer (hex key) of the running device; none while none runs.
  std::optional<std::map<std::string, PeerTrafficTotal>> PeerTrafficTotals();
  // A snapshot of which peer carries an address, relayed or over which endpoint.
  std::function<PeerPath(base::Addr)> PeerPathResolver();

  // The public mapping of the running WireGuard socket itself, asked of servers through it;
  // fails with "discover mapped endpoint: data plane not running" when no device runs.
  base::Result<base::AddrPort> DiscoverMappedEndpoint(const base::Context& ctx,
                                                      const std::vector<std::string>& servers);

  // Latency. The pinger replaces the ICMP one (user-space mode). ProbePeer pings the peer's
  // overlay address count times (at least once) and returns the round-trip times in
  // milliseconds of the replies that came; ErrPeerNotFound for an unknown key.
  void SetPinger(std::shared_ptr<Pinger> p);
  base::Result<std::vector<double>> ProbePeer(const base::Context& ctx, const std::string& key_hex,
                                              int count);
  // The peers' public transport addresses from a fresh statistics read; empty while no device
  // runs.
  std::vector<base::Addr> CurrentPeerTransportEndpoints();

 private:
  using PeerList = PeerSet::PeerList;

  Engine(base::Runtime& rt, const peer::Config& cfg, StateCallback on_state,
         DevicesCallback on_devices, EngineOptions options);

  // Lifecycle.
  base::Error Run(const base::Context& ctx, std::shared_ptr<wireguard::tun::Device> given,
                  std::string_view tun_owner);
  void Notify(std::string_view state, std::string_view mode, const base::Error& err) const;
  void RunStopHook() const;
  base::Error AddPeer(DeviceConfigurer& dev, const peer::PeerConfig& p);
  std::shared_ptr<wireguard::conn::Bind> NewBind() const;

  // Peer set.
  PeerSet::Seams PeerSetSeams();
  PeerList SnapshotPeers() const;
  std::shared_ptr<const std::vector<PeerStatusTemplate>> SnapshotTemplates() const;

  // Routes: reconciled at this interval besides every peer change.
  void RunRouteReconcile(const base::Context& ctx);

  // What endpoint discovery needs of the engine.
  EndpointDiscovery::Seams DiscoverySeams();

  // The background tasks of a run.
  void StartBackgroundTasks(const base::Context& ctx, std::shared_ptr<RelayFallbackDevice> dev,
                            TaskGroup& tasks);
  void JoinBackgroundTasks();

  // Relay paths (RelayPaths): its wiring, and what the rest of the engine asks of it.
  RelayPaths::Seams RelayPathsSeams();
  static RelayPaths::Options RelayPathsOptions(EngineOptions& o);
  bool IsRelayed(const std::string& key_hex);
  // Peers removed by reconfiguration (the peer set's lock held): their bindings go now, the
  // returned clean-up runs after the lock.
  std::function<void()> ReleaseRemovedBindings(const std::vector<std::string>& removed_hex);
  // Replaced peers that are bound to a relay get their proxy back as endpoint.
  void ReassertRelayEndpoints(DeviceConfigurer& dev, const std::vector<PublicKey>& replaced);
  // The home relay of a relayed peer: its proxy address and its region (empty when none).
  std::optional<std::string> RelayProxyAddrFor(const std::string& key_hex) const;
  std::string HomeRelayRegionFor(const std::string& key_hex) const;
  // Hex keys of the peers that currently have a relay binding.
  std::unordered_set<std::string> RelayedPeerKeys() const;

  // Peer status and latency (PeerStatusWatch).
  PeerStatusWatch::Seams PeerStatusSeams(DevicesCallback devices);
  // The peer statistics the status poll published last; null when none yet.
  std::shared_ptr<const PeerStatsMap> LatestPublishedPeerStats() const;
  // Every parsable allowed prefix of the configured peers.
  std::vector<base::Prefix> CarriedPrefixes() const;

  // The packet chain's seams.
  PacketChain::Seams PacketChainSeams();

  // Set before start, no lock (hooks are swapped atomically all the same).
  base::Runtime& rt_;
  // The engine's own copy of its configuration, without the peers (the peer set holds them).
  const peer::Config cfg_;
  StateCallback on_state_;
  base::AtomicSharedPtr<const std::function<void(const std::vector<base::Addr>&)>>
      on_peer_transport_endpoints_change_;
  base::AtomicSharedPtr<const DNSResponder> dns_responder_;
  base::AtomicSharedPtr<const std::function<void()>> stop_hook_;

  // The run's device, sink, listen port and IPv6 prefix, with a lock of its own (taken last).
  // Before the members whose seams read it, so it outlives them.
  EngineRun run_;

  // The peer list and its derived lists, with a lock of its own (taken before the relay bindings').
  PeerSet peer_set_;

  // Device rows, online peers and latency, with a lock of its own (held with no other).
  PeerStatusWatch peer_status_;

  // The relay and STUN infrastructure, with a lock of its own (held with no other).
  RelayInfra infra_;

  // The relay paths: pooled relay connections, bindings, fallback, direct-path health,
  // migration and home-relay presence, with their locks and background tasks (joined when it
  // goes, before the members above that its seams use).
  RelayPaths relay_paths_;

  // Public endpoint discovery and its watch (no lock).
  EndpointDiscovery discovery_;

  // The routes of an own interface, with a lock of their own (taken after the peer set's).
  EngineRoutes routes_;

  // Forwarding on an own interface, with locks of its own.
  EngineForwarding forwarding_;

  // The UDP bind under the sink (null: the standard bind).
  const std::function<std::shared_ptr<wireguard::conn::Bind>()> bind_factory_;

  // The statistics and filter stages with the filter, grants and recorders around them, with
  // locks of their own (held with no other). Last: its grant prune timer is destroyed first, so
  // the timer's callback never runs in a half-destroyed engine.
  PacketChain chain_;
};

// The engine of the running session, for the packet proxy.
class EngineHolder {
 public:
  void Set(std::shared_ptr<Engine> e);
  void clear();
  std::shared_ptr<Engine> get() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<Engine> engine_;
};

}  // namespace corvane::tunnel

#pragma once
// The one road from a network-map frame to the engine, in both modes that run an account (the
// daemon and direct mode): each frame applied whole and in a fixed order (peers, filter,
// challenges, relay and STUN servers, relay map, forwarding, DNS, published state, exit),
// remembered as the latest frame, and replayed into an engine that starts or changes later.
//
//   FrameApplier frames(loop, root, runtime, collaborators, DaemonFrameRules());
//   frames.Start(account, cfg);        // an account's generation begins
//   frames.Apply(std::move(frame));    // the network-map stream's callback
//   frames.Replay();                   // the engine reports "connected"
//
// Frames from the network-map stream carry the digests of their sections: what was derived from
// sections that did not change since the frame before is kept, and what the engine and the
// store were handed from them and still hold is not handed again. Everything that depends on
// time or other state (exit selection, public addresses, transport addresses, the engine
// running now) is evaluated for every frame.
//
// Locks, outermost first: memo_mu_ (what Apply derived; held for one frame, a peer replay
// or a remap, so that peers are handed in the order of their frames), dns_mu_ (one
// frame's DNS written whole), then mu_. While mu_ is held
// only the data plane's engine getter, engine setters, the gateway's blocked targets and the
// runtime's probe subnets are called; telemetry, connector, DNS, the store, the exit and the
// peers' hand-over run after it is released. Collaborators never call back into the applier
// while it holds either lock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/netmap.h"
#include "base/context.h"
#include "base/error.h"
#include "base/netip.h"
#include "base/timer.h"
#include "daemon/records.h"
#include "managed/frame_hooks.h"
#include "managed/managed_runtime.h"
#include "netcheck/netcheck.h"
#include "peer/config.h"

namespace corvane::base {
class Runtime;
class TaskGroup;
}  // namespace corvane::base

namespace corvane::managed {

// What differs between the modes that apply frames, chosen once per mode.
struct FrameRules {
  // Which relay and STUN servers stand in for those a frame does not name.
  enum class Servers {
    // Only frames name servers: those in use stay while a frame has no infrastructure
    // section at all (no relay, STUN, relay map or DNS); a frame with any of them clears
    // a server it does not name.
    kKeepWithoutInfrastructure,
    // Each server the frame leaves out or empty is the one the run started with (the control
    // plane's infrastructure answer).
    kStartedWith,
  };
  Servers servers = Servers::kKeepWithoutInfrastructure;
  // Forwarding is wanted whatever a frame says (a subnet router's advertised routes).
  bool always_forward = false;
  // An exit-node assignment wants forwarding: the mode runs the exit node's firewall.
  bool exit_node_forwards = false;
  // The engine creates its own interface: it gets the frame's overlay IPv6 prefix, and DNS
  // set on that interface is written again on every "connected" (the link exists only then).
  bool engine_owns_interface = false;
  // This device's new public address stands for a network change: the system's resolvers are
  // captured again before the peers' endpoints are chosen anew.
  bool self_change_refreshes_dns = false;

  friend bool operator==(const FrameRules&, const FrameRules&) = default;
};

// The latency ranking in the form the engine reads.
std::shared_ptr<const tunnel::RelayRanking> RelayRankingView(netcheck::RankingPtr ranking);

// The daemon (tunnel and user-space mode).
FrameRules DaemonFrameRules();
// Direct mode; advertises_routes: the device routes subnets of its own.
FrameRules DirectFrameRules(bool advertises_routes);

// The components a frame reaches. data_plane is required; any other may be null.
struct FrameCollaborators {
  std::shared_ptr<FrameDataPlane> data_plane;
  // Null: nothing is published, and a resource's authentication refusal is only logged.
  std::shared_ptr<FrameStore> store;
  std::shared_ptr<FrameDNS> dns;
  std::shared_ptr<FrameExit> exit;
  std::shared_ptr<FrameTelemetry> telemetry;
  std::shared_ptr<FrameAppConnector> app_connector;
};

// The account frames are applied for: its device, and the origin and token its secure DNS is
// bound to.
struct FrameAccount {
  std::string device_id;
  std::string controlplane_url;
  std::string device_token;
};

class FrameApplier {
 public:
  // runtime gives this device's public addresses, takes the probe subnets and the triggers,
  // and carries the privileged-access gateway; it and loop outlive the applier. Peer replays
  // run on loop's threads under root.
  FrameApplier(base::Runtime& loop, base::Context root, ManagedRuntime& runtime,
               FrameCollaborators with, FrameRules rules);
  // Waits for the peer replays still running.
  ~FrameApplier();
  FrameApplier(const FrameApplier&) = delete;
  FrameApplier& operator=(const FrameApplier&) = delete;

  const FrameRules& Rules() const { return rules_; }

  // ---- account bounds ----
  // An account's generation begins: no frame yet, cfg (its key, address and the servers the
  // run starts with) the engine's input.
  void Start(FrameAccount account, peer::Config cfg);
  // The account ended: what its frames set is forgotten, the relay ticket, relay map and home
  // region too. Wakes WaitFirstFrame.
  void Stop();
  // The same device enrolled again: its new token reaches the running secure DNS.
  void SetDeviceToken(std::string token);

  // ---- frames ----
  // Applies one frame whole; runs on the network-map task, one frame at a time. The frame is
  // shared and never modified; the stream's decoder may hand the same object again.
  void Apply(std::shared_ptr<const agent::NetMapFrame> frame);
  void Apply(agent::NetMapFrame frame);
  // The engine reported "connected" (also after a mode change): the latest frame into it,
  // its peers on a task of their own. Nothing without an active account.
  void Replay();
  // The engine reported "disconnected": what only a running data plane holds ends.
  void Clear();
  // This device's public address changed: the peers' endpoints are chosen again.
  void RemapForSelfEndpoint();
  // The engine's peers now reach this device over these transport addresses.
  void OnPeerTransportEndpointsChanged(const std::vector<base::Addr>& addrs);
  // The host's network changed: the engine's transport rebound, fresh system resolvers and a
  // new secure-DNS health generation, the settings published again. ReapplyExit follows.
  void OnNetworkChanged();
  // With an engine and a frame: the exit client and the bypass detail routes again.
  void ReapplyExit();
  // Ends the exit client and the exit node, and the bypass routes that go with them.
  void ClearExitExecution();
  // After the address translations changed: the packet filter again when the gateway's
  // blocked targets changed with them.
  void RefreshPrivilegedBlocks();
  // Returns once a frame was applied (true), no account is active, ctx ended, or after d.
  bool WaitFirstFrame(const base::Context& ctx, base::Duration d);
  // The runtime's relay choices, kept for engines that start later.
  void OnHomeRegionChanged(const std::string& region);
  void OnRelayRankingChanged(netcheck::RankingPtr ranking);

  // ---- the DNS frame (none of these may be called with mu_ held) ----
  // Binds and writes one frame's DNS; returns the search domains that apply.
  std::vector<std::string> ApplyDNSFrame(const agent::NetMapFrame& frame);
  // The frame with the machine-key secure-DNS override in place of its own section, if set.
  agent::NetMapFrame EffectiveDNSFrame(const agent::NetMapFrame& frame) const;
  // The effective frame bound to the account's origin and token (or the machine key's origin
  // and secret while its override is set).
  std::pair<agent::NetMapFrame, base::Error> BindSecureDNS(const agent::NetMapFrame& frame) const;
  // Installs (or, with none, clears) the machine-key override, re-applies DNS and publishes
  // the network settings again; the same override again changes nothing.
  void SetMachineKeySecureDNS(std::optional<agent::NetMapSecureDNS> secure_dns);
  // The override in force over the latest frame (or none) again, also when unchanged: the
  // account's DNS was released.
  void ReapplyMachineKeySecureDNS();
  std::optional<agent::NetMapSecureDNS> MachineKeySecureDNS() const;
  void SetMachineKeySecret(std::string secret);
  void SetMachineKeyControlplaneURL(std::string url);
  // After a network change: a new secure-DNS health generation and fresh system resolvers.
  void RefreshDNS();

  // ---- views ----
  bool Active() const;
  // The engine's input while an account is active.
  std::optional<peer::Config> CurrentConfig() const;
  std::pair<std::optional<peer::Config>, std::vector<peer::PeerConfig>> SnapshotForBaseline() const;
  std::optional<agent::NetMapRelayMap> RelayMap() const;
  bool ForwardingWanted() const;
  // The peers' transport addresses the engine reported since the last network change.
  std::vector<base::Addr> ExitDynamicBypass() const;
  // The latest frame (shared, never modified); null before the first.
  std::shared_ptr<const agent::NetMapFrame> LatestFrame() const;
  std::vector<daemon::DeviceNode> OfflineDeviceNodes() const;
  std::map<std::string, bool> FramePresenceByNodeID() const;
  std::map<std::string, std::string> FrameIPv6ByNodeID() const;
  std::map<std::string, base::SystemTime> FrameLastSeenByNodeID() const;
  std::string SelfOverlayIPv6CIDR() const;
  std::string SelfOverlayIPv6() const;
  std::string FrameSelfHostname() const;
  struct SelfRoles {
    bool connector = false;
    bool exit_node = false;
  };
  SelfRoles FrameSelfRoles() const;
  std::string FrameSearchDomain() const;

 private:
  // What Apply decides under mu_ and carries out after it.
  struct Decision;
  // What Apply derived from the frames before, and what it handed whom.
  struct FrameMemo;

  // The running engine; mu_ held.
  std::shared_ptr<FrameEngine> EngineLocked() const;
  // The frame's usable exit selection; the exit client is cleared when there is none.
  std::string ClearExitClientWithoutSelection(const agent::NetMapFrame& frame);
  std::vector<peer::PeerConfig> PeersLocked(const SelfEndpoints& self,
                                            const std::shared_ptr<FrameEngine>& engine,
                                            const agent::NetMapFrame& frame);
  // The memo for frame's content in this generation: the products of the frame alone are
  // derived again when a section changed.
  FrameMemo& MemoFor(const agent::NetMapFrame& frame);
  // The memo's peers for these public addresses, bypass flag and exit selection.
  void MemoPeersLocked(FrameMemo& m, const SelfEndpoints& self,
                       const std::shared_ptr<FrameEngine>& engine, const agent::NetMapFrame& frame,
                       const std::string& exit_node);
  void RecordLocked(const std::shared_ptr<const agent::NetMapFrame>& frame, FrameMemo& m,
                    Decision& d);
  void ChooseServersLocked(const agent::NetMapFrame& frame, Decision& d);
  bool WantsForwarding(const agent::NetMapFrame& frame) const;
  bool RouteKeyChangedLocked(const std::string& key);
  // The packet filter of frame, the challenge handler, challenges and access targets; mu_
  // held.
  void InstallFilterLocked(FrameEngine& engine, const agent::NetMapFrame& frame,
                           const std::vector<tunnel::ResourceAuthenticationChallenge>& challenges,
                           const std::vector<tunnel::AccessLockTarget>& targets);
  std::vector<tunnel::AccessLockTarget> AccessLockTargets(const agent::NetMapFrame& frame) const;
  void ApplyConnectorAndForwarding(const agent::NetMapFrame& frame, const Decision& d);
  void ApplyFrameDNS(const agent::NetMapFrame& frame);
  void PublishFrame(const agent::NetMapFrame& frame, const Decision& d, FrameMemo& m);
  // The tunnel settings of frame to the store (which is there); routes: those of the peers.
  void PublishNetworkSettings(const agent::NetMapFrame& frame,
                              const std::optional<peer::Config>& cfg,
                              const std::vector<peer::PeerConfig>& peers,
                              const std::vector<base::Prefix>& bypass);
  void PublishNetworkSettingsWithRoutes(const agent::NetMapFrame& frame,
                                        const std::optional<peer::Config>& cfg,
                                        std::vector<std::string> routes,
                                        const std::vector<base::Prefix>& bypass);
  void UpdateEngineInfra(FrameEngine& engine, const agent::NetMapFrame& frame, const Decision& d,
                         FrameMemo& m);
  void HandPeersToEngine(FrameEngine& engine, const agent::NetMapFrame& frame, const Decision& d,
                         FrameMemo& m);
  // The engine's callbacks into the runtime and this applier.
  void InstallEngineCallbacks(FrameEngine& engine);
  // The peer replay of Replay, on a task of its own.
  void ReplayPeers(std::shared_ptr<FrameEngine> engine, std::vector<peer::PeerConfig> peers,
                   std::shared_ptr<const agent::NetMapFrame> frame);
  void ClearExitClient();
  void ApplyExitNode(const agent::NetMapFrame& frame);
  void ApplyExitClient(const agent::NetMapFrame& frame);
  void ResetSecureDNSConnections();
  void ApplyBypassDetailRoutes(const std::vector<base::Prefix>& routes);
  // With dns_mu_ held.
  std::vector<std::string> ApplyDNSFrameLocked(const agent::NetMapFrame& frame);
  void ApplyMachineKeyOverrideLocked();

  const base::Context root_;
  ManagedRuntime& runtime_;
  const FrameCollaborators with_;
  const FrameRules rules_;
  // Peer replays of Replay, under root_.
  std::unique_ptr<base::TaskGroup> replays_;

  // Apply's alone.
  std::mutex memo_mu_;
  std::unique_ptr<FrameMemo> memo_;
  // One more at every Start and Stop: the memo of an account's frames serves no other.
  std::atomic<std::uint64_t> generation_{0};
  // Counts of the hand-overs of peers and relay maps to engines. Apply counts before it hands
  // and the replays after: Apply hands its own again whenever another came in between.
  std::atomic<std::uint64_t> peers_handed_{0};
  std::atomic<std::uint64_t> relay_maps_handed_{0};

  std::mutex dns_mu_;
  mutable std::mutex mu_;
  // Told of every applied frame and every end of an account (WaitFirstFrame).
  std::condition_variable frame_cv_;

  // ---- guarded by mu_ ----
  bool active_ = false;
  FrameAccount account_;
  std::optional<peer::Config> cfg_;
  // The servers the run started with (kStartedWith).
  std::string start_relay_;
  std::string start_stun_;
  std::vector<peer::PeerConfig> latest_peers_;
  std::string last_tunnel_route_key_;
  // Shared with the replays and the views; replaced, never modified.
  std::shared_ptr<const agent::NetMapFrame> latest_frame_;
  bool have_frame_ = false;
  std::string latest_ticket_;
  std::optional<agent::NetMapRelayMap> latest_relay_map_;
  std::string latest_home_region_;
  netcheck::RankingPtr latest_relay_ranking_;
  std::vector<base::Addr> exit_dynamic_bypass_;
  bool forwarding_wanted_ = false;
  std::optional<agent::NetMapSecureDNS> machine_key_secure_dns_;
  std::string machine_key_secret_;
  std::string machine_key_controlplane_url_;
};

}  // namespace corvane::managed

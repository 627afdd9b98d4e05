// Applying network-map frames: OnFrame in its fixed order, the replays into engines that start
// or change later, and the views of the latest frame that the device list reads.

#include <algorithm>
#include <chrono>
#include <set>
#include <unordered_map>
#include <utility>

#include "base/log.h"
#include "base/task_group.h"
#include "daemon/state_store.h"
#include "managed/frame.h"
#include "managed/orchestrator.h"
#include "tunnel/engine.h"

namespace corvane::managed {

namespace log = base::log;

namespace {

// Copies field by field, so a new field of the frame's resource reaches the store once it is added
// here too. An absent access expiry is not written, which leaves the stored one at its default.
std::vector<daemon::Resource> StoreResources(const std::vector<agent::NetMapResource>& in) {
  std::vector<daemon::Resource> out;
  out.reserve(in.size());
  for (const agent::NetMapResource& r : in) {
    daemon::Resource d;
    d.id = r.id;
    d.name = r.name;
    d.type = r.type;
    d.address = r.address;
    d.alias = r.alias;
    d.site = r.site;
    d.site_online = r.site_online;
    d.routing_mode = r.routing_mode;
    d.hidden = r.hidden;
    d.browser_url = r.browser_url;
    d.access.state = r.access.state;
    d.access.reason = r.access.reason;
    if (r.access.expires_at) d.access.expires_at = base::ZonedTime{*r.access.expires_at, 0};
    d.access.request_durations = r.access.request_durations;
    d.access.auto_approve = r.access.auto_approve;
    out.push_back(std::move(d));
  }
  return out;
}

// An empty list becomes nullopt instead of an empty vector, so the store is told that there are no
// authorities at all. OnFrame passes the result on for every frame, including the nullopt.
std::optional<std::vector<daemon::Authority>> StoreAuthorities(
    const std::vector<agent::NetMapSSHHostAuthority>& in) {
  if (in.empty()) return std::nullopt;
  std::vector<daemon::Authority> out;
  out.reserve(in.size());
  for (const auto& a : in) out.push_back({a.public_key, a.hosts});
  return out;
}

std::optional<std::vector<daemon::Cluster>> StoreClusters(
    const std::vector<agent::NetMapKubernetesCluster>& in) {
  if (in.empty()) return std::nullopt;
  std::vector<daemon::Cluster> out;
  out.reserve(in.size());
  // The braces fill the store's record by position. Swapping two of these values, or two fields of
  // the record, could still compile and put one value in another's place.
  for (const auto& c : in) out.push_back({c.id, c.name, c.server, c.ca_certificate});
  return out;
}

// The peer's node id, or its key text when that is no key.
std::string NodeIDOrKey(const std::string& public_key) {
  if (auto id = NodeIDOf(public_key)) return *id;
  return public_key;
}

}  // namespace

// ---- collaborators that may be absent ----

void ManagedOrchestrator::ClearExitExecution() {
  if (wiring_.exit) wiring_.exit->ClearExitExecution();
  // The host routes around the tunnel go with the exit: the next frame's replay brings back
  // those it still wants.
  if (wiring_.clear_bypass_routes) {
    if (base::Error err = wiring_.clear_bypass_routes()) {
      log::Warn("bypass_route.cleanup_failed", {{"err", err}});
    }
  }
}

void ManagedOrchestrator::ClearExitClient() {
  if (wiring_.exit) wiring_.exit->ClearExitClient();
}

void ManagedOrchestrator::ApplyExitNode(const agent::NetMapFrame& frame) {
  if (wiring_.exit) wiring_.exit->ApplyExitNode(frame);
}

void ManagedOrchestrator::ApplyExitClient(const agent::NetMapFrame& frame) {
  if (wiring_.exit) wiring_.exit->ApplyExitClient(frame);
}

void ManagedOrchestrator::ResetSecureDNSConnections() {
  if (wiring_.dns) wiring_.dns->ResetSecureDNSConnections();
}

// A failure is logged and otherwise dropped. With an engine that takes its peers, OnFrame hands
// the list over again for each frame, so the next one is also the retry.
void ManagedOrchestrator::ApplyBypassDetailRoutes(const std::vector<base::Prefix>& routes) {
  if (!wiring_.bypass_routes) return;
  if (base::Error err = wiring_.bypass_routes(routes)) {
    log::Warn("bypass_route.reconcile_failed", {{"err", err}});
  }
}

bool ManagedOrchestrator::TransportOffTunnelLocked(
    const std::shared_ptr<tunnel::Engine>& engine) const {
  // Without an engine the answer is false, and the peer list is built as if no bypass were active.
  // OnConnected asks again once there is an engine to ask.
  return engine && engine->TransportBypassActive();
}

// Callers hold mu_ and have checked that there is an engine. OnFrame passes the challenges from
// its memo, while OnConnected derives them from the remembered frame, so both routes end in the
// same set of engine calls.
void ManagedOrchestrator::InstallFilterLocked(
    tunnel::Engine& engine, const agent::NetMapFrame& frame,
    const std::vector<tunnel::ResourceAuthenticationChallenge>& challenges,
    const std::vector<tunnel::AccessLockTarget>& targets) {
  std::vector<filter::Blocked> blocked;
  // Without a privileged-access gateway the blocked list stays empty and the filter follows from
  // the frame alone.
  if (auto pam = runtime_->Privileged()) blocked = pam->BlockedTargets();
  engine.SetPacketFilter(FramePacketFilter(blocked, frame));
  // The store outlives the orchestrator and every engine it configures.
  daemon::StateStore* store = store_.get();
  // The handler captures the store pointer instead of this, so a late call from the engine does
  // not reach into the orchestrator. With no store the refusal is dropped here.
  engine.SetResourceAuthenticationHandler(
      [store](const tunnel::ResourceAuthenticationChallenge& c) {
        if (store != nullptr)
          store->SetResourceAuthenticationChallenge(c.resource_id, c.resource_name, c.reason);
      });
  engine.SetResourceAuthenticationChallenges(challenges);
  engine.SetAccessLockTargets(targets);
}

void ManagedOrchestrator::RefreshPrivilegedBlocks() {
  auto pam = runtime_->Privileged();
  // The translations are refreshed before mu_ is taken, and a false result ends the call with the
  // installed filter left as it is.
  if (!pam || !pam->RefreshTranslations()) return;
  std::lock_guard lk(mu_);
  std::shared_ptr<tunnel::Engine> engine = current_engine_ ? current_engine_() : nullptr;
  // With no engine or no frame there is nothing to install into or from. InstallFilterLocked reads
  // the blocked targets anew on the next frame or connect, so the change is not lost.
  if (!engine || !latest_frame_) return;
  // The blocked targets are read under mu_, as in InstallFilterLocked. Of two filters installed
  // around the same time, the later one therefore also carries the later reading.
  engine->SetPacketFilter(FramePacketFilter(pam->BlockedTargets(), *latest_frame_));
}

std::vector<tunnel::AccessLockTarget> ManagedOrchestrator::AccessLockTargets(
    const agent::NetMapFrame& frame) const {
  if (!wiring_.telemetry) return {};
  return wiring_.telemetry->AccessLockTargets(frame);
}

// ---- OnFrame ----

// Every entry is what a pure function gave for the inputs kept beside it, or what was handed
// to a receiver together with a token telling whether it still holds it.
struct ManagedOrchestrator::FrameMemo {
  // The account generation these entries belong to. OnFrame replaces the whole memo when it
  // differs from generation_, so nothing derived for one account is reused for the next.
  std::uint64_t generation = 0;
  // The frame content the frame-only products came from (known once they are set).
  netmap::FrameDigest digest;
  std::vector<base::Prefix> detail_routes;
  std::vector<tunnel::ResourceAuthenticationChallenge> challenges;
  // The resource ids of the challenges above, kept as a set because step 16 reconciles the store's
  // challenges against them.
  std::set<std::string> challenge_ids;
  std::unordered_map<std::string, tunnel::PeerRelayHome> relay_homes;
  std::shared_ptr<const agent::NetMapRelayMap> relay_map;

  // The peer list for that frame and these own addresses, off-tunnel flag and exit node.
  bool have_peers = false;
  base::Addr self_v4, self_v6;
  bool off_tunnel = false;
  std::string exit_node;
  // Names the list in peers. If the engine took list 4 and a new public address leads to list 5,
  // peers_engine_id still reads 4, and step 22 hands the new list over.
  std::uint64_t peers_id = 0;  // one more with every new list
  std::vector<peer::PeerConfig> peers;
  // Derived from peers and replaced with it. Step 11 compares it with last_tunnel_route_key_ to
  // decide whether the secure DNS connections are reset.
  std::string route_key;
  // For that list: the bypass routes with these transport addresses, and the tunnel routes
  // with this overlay.
  bool have_bypass = false;
  std::vector<base::Addr> bypass_extra;
  std::vector<base::Prefix> bypass;
  bool have_routes = false;
  // Whether there was a configuration at all. It is kept apart from routes_vpn because no
  // configuration and one with an empty address both give an empty string there.
  bool routes_cfg = false;
  std::string routes_vpn, routes_v6;
  std::vector<std::string> routes;

  // What the engine was given: the list peers_engine_id to this engine, with nothing given in
  // between while peers_handed_ still reads peers_handed; the same for the relay map.
  std::weak_ptr<tunnel::Engine> peers_engine;
  std::uint64_t peers_engine_id = 0;
  // The value of peers_handed_ after this memo's own hand-over. If it recorded 8 and a replay then
  // moved the counter to 9, the next frame sees the difference and gives its list again, even when
  // the list itself did not change.
  std::uint64_t peers_handed = 0;
  // Weak, so the memo does not keep a stopped engine alive. Once that engine is gone, lock() gives
  // null, which cannot be mistaken for a new engine that happens to sit at the same address.
  std::weak_ptr<tunnel::Engine> relay_engine;
  std::uint64_t relay_handed = 0;

  // The state store's resources as set from this self section, while its revision stands.
  bool have_resources = false;
  netmap::FrameDigest::Value resources_self{};
  // The revision SetResources returned. If the store's revision has moved since, its resources are
  // no longer known to be the ones set here, and they are set again.
  std::uint64_t resources_revision = 0;
};

void ManagedOrchestrator::OnFrame(agent::NetMapFrame received) {
  OnFrame(std::make_shared<const agent::NetMapFrame>(std::move(received)));
}

// Works in three stages: derive or reuse the memo's products, decide under mu_ and copy what is
// needed into locals, then carry the decisions out with mu_ released. The numbered steps are an
// order to keep: the frame and its peers are remembered before the collaborators hear of them, the
// settings are published before the engine gets its peers, and the exit comes last because it
// needs those peers in place.
void ManagedOrchestrator::OnFrame(std::shared_ptr<const agent::NetMapFrame> frame) {
  // Shared by the latest-frame slot, the views and the replays; never modified.
  const agent::NetMapFrame& f = *frame;
  // Held to the end of the method, hand-overs included, so two frames cannot interleave and the
  // older list cannot reach the engine after the newer one by this path. It is taken before mu_,
  // and that order must stay.
  std::lock_guard memo_lk(memo_mu_);
  if (!memo_) memo_ = std::make_shared<FrameMemo>();
  FrameMemo& m = *memo_;
  std::uint64_t generation;
  {
    std::lock_guard lk(mu_);
    generation = generation_;
  }
  // Assigning a fresh memo also drops the notes of what the engine and the store hold, so the
  // first frame of a new generation hands everything over again.
  if (m.generation != generation) m = FrameMemo{.generation = generation};
  // The sections that everything below derives from came before, unchanged.
  const bool same = f.digest.SameContent(m.digest);
  if (!same) {
    m.digest = f.digest;
    m.detail_routes = FrameBypassDetailRoutes(f);
    m.challenges = FrameResourceAuthenticationChallenges(f);
    m.challenge_ids.clear();
    for (const auto& c : m.challenges) m.challenge_ids.insert(c.resource_id);
    m.relay_homes = FramePeerRelayHomes(f);
    m.relay_map =
        f.relay_map ? std::make_shared<const agent::NetMapRelayMap>(*f.relay_map) : nullptr;
    // Dropping the peer list is enough for what hangs on it: building the next one also clears
    // have_bypass and have_routes. The resources entry is left alone because it carries a section
    // digest of its own.
    m.have_peers = false;
    // Forgetting the engine makes step 21 hand over the relay map and the homes just derived, even
    // though the engine itself is the same.
    m.relay_engine.reset();
  }

  // 1. Without a lock.
  const SelfEndpoints self = runtime_->SnapshotSelf();
  // The selection is checked against the present time, so a frame with unchanged content can still
  // lose its exit. If the node goes from n1 to empty, the comparison with m.exit_node fails
  // further down and the peer list is built anew without it.
  const std::string exit_node = ValidExitSelectionNode(std::chrono::system_clock::now(), f);
  // The exit client ends before a list without that exit is built and handed to the engine.
  if (exit_node.empty()) ClearExitClient();

  // 2.
  std::string relay = f.relay ? f.relay->endpoint : std::string();
  std::string stun = f.stun ? f.stun->endpoint : std::string();
  const std::string& ticket = f.self.relay_ticket;
  // Asked before mu_ is taken, because the telemetry collaborator is outside code. The result
  // waits in a local until the filter goes in at step 9.
  const std::vector<tunnel::AccessLockTarget> targets = AccessLockTargets(f);

  std::vector<base::Prefix> bypass;
  std::optional<peer::Config> new_cfg;
  std::optional<peer::Config> cfg;
  std::shared_ptr<tunnel::Engine> engine;
  SetConfigFunc set_config;
  bool endpoint_changed = false;
  bool ticket_changed = false;
  bool route_key_changed = false;
  bool forwarding = false;
  std::string device_id;
  {
    // 3.
    std::lock_guard lk(mu_);
    // 4. The engine's bypass flag is asked of the engine running now.
    std::shared_ptr<tunnel::Engine> running = current_engine_ ? current_engine_() : nullptr;
    const bool off_tunnel = TransportOffTunnelLocked(running);
    // These four inputs can change while the frame's content stays the same, so the digest does
    // not cover them. Another input to FramePeersWithExit would have to be stored and compared
    // here too, or a stale list would be reused.
    if (!m.have_peers || m.self_v4 != self.public_ipv4 || m.self_v6 != self.public_ipv6 ||
        m.off_tunnel != off_tunnel || m.exit_node != exit_node) {
      m.peers = FramePeersWithExit(self.public_ipv4, self.public_ipv6, off_tunnel, f, exit_node);
      m.route_key = TunnelRouteKey(m.peers);
      m.self_v4 = self.public_ipv4;
      m.self_v6 = self.public_ipv6;
      m.off_tunnel = off_tunnel;
      m.exit_node = exit_node;
      m.have_peers = true;
      ++m.peers_id;
      m.have_bypass = m.have_routes = false;
    }
    // Frame, flag and peers change under one hold of mu_, so a reader that takes the lock does not
    // find the new frame beside the old peers.
    latest_frame_ = frame;
    have_frame_ = true;
    latest_peers_ = m.peers;
    // 5.
    if (!m.have_bypass || m.bypass_extra != exit_dynamic_bypass_) {
      m.bypass = SettingsBypassRoutes(m.peers, exit_dynamic_bypass_, f);
      m.bypass_extra = exit_dynamic_bypass_;
      m.have_bypass = true;
    }
    bypass = m.bypass;
    latest_relay_map_ = f.relay_map;
    runtime_->SetProbeSubnets(f.self.probe_subnets);
    // 6. A frame without any infrastructure section keeps the servers in use.
    if (cfg_ && !f.relay && !f.stun && !f.relay_map && !f.dns) {
      if (relay.empty()) relay = cfg_->local.relay_server;
      if (stun.empty()) stun = cfg_->local.stun_server;
    }
    // Without a configuration there is nothing to compare or rewrite, so this stays false and
    // set_config is not called.
    endpoint_changed =
        cfg_ && (relay != cfg_->local.relay_server || stun != cfg_->local.stun_server);
    if (endpoint_changed) {
      peer::Config next = *cfg_;
      next.local.relay_server = relay;
      next.local.stun_server = stun;
      cfg_ = next;
      // The copy leaves the lock with us: set_config is outside code and runs at step 19, after
      // mu_ is released.
      new_cfg = std::move(next);
    }
    // 7.
    ticket_changed = ticket != latest_ticket_;
    if (ticket_changed) latest_ticket_ = ticket;
    // 8.
    engine = current_engine_ ? current_engine_() : nullptr;
    // 9.
    if (engine) InstallFilterLocked(*engine, f, m.challenges, targets);
    // 10.
    device_id = device_id_;
    // Either list is enough on its own. The answer is also kept in forwarding_wanted_, from which
    // OnConnected sets up an engine that starts later.
    forwarding_wanted_ = !f.self.probe_subnets.empty() || !f.self.connector_domains.empty();
    forwarding = forwarding_wanted_;
    cfg = cfg_;
    set_config = set_config_;
    // 11. Only peers handed to a running engine move the key.
    if (engine) {
      route_key_changed = m.route_key != last_tunnel_route_key_;
      last_tunnel_route_key_ = m.route_key;
    }
  }
  // Wakes WaitFirstFrame, whose condition reads the have_frame_ set above. The lock is already
  // released, so a woken thread does not block on it straight away.
  frame_cv_.notify_all();
  // 12. Nothing below holds mu_.

  // 13.
  if (wiring_.telemetry) wiring_.telemetry->SetFrame(device_id, f);
  // 14.
  if (wiring_.app_connector) {
    wiring_.app_connector->ApplyFrame(f);
    if (engine) engine->SetForwardingEnabled(forwarding);
  }
  // 15.
  if (wiring_.on_forwarding_wanted) wiring_.on_forwarding_wanted(forwarding);
  // 16.
  if (store_) store_->ReconcileResourceAuthenticationChallenges(m.challenge_ids);
  // 17.
  std::vector<std::string> search_domains;
  if (wiring_.dns) {
    search_domains = ApplyDNSFrame(f);
  } else if (f.dns) {
    search_domains = f.dns->search_domains;
  }
  // Called even when the list is empty, so the receiver also learns that a frame no longer names
  // search domains.
  if (wiring_.on_search_domains) wiring_.on_search_domains(search_domains);
  // 18.
  if (store_) {
    std::optional<daemon::DNSSettings> dns =
        wiring_.dns ? wiring_.dns->Settings(EffectiveDNSFrame(f)) : std::nullopt;
    std::optional<daemon::ExitNetworkSettings> exit =
        wiring_.exit ? wiring_.exit->Settings(f) : std::nullopt;
    const std::string vpn = cfg ? cfg->local.vpn_address : std::string();
    // The routes are kept for this peer list, the configuration's presence and its address, and
    // the overlay IPv6 value. If SettingsTunnelRoutes comes to depend on more of the
    // configuration, this comparison has to include it.
    if (!m.have_routes || m.routes_cfg != cfg.has_value() || m.routes_vpn != vpn ||
        m.routes_v6 != f.self.overlay_ipv6) {
      m.routes = SettingsTunnelRoutes(cfg, m.peers, f.self.overlay_ipv6);
      m.routes_cfg = cfg.has_value();
      m.routes_vpn = vpn;
      m.routes_v6 = f.self.overlay_ipv6;
      m.have_routes = true;
    }
    store_->SetNetworkSettings(NetworkSettingsWithRoutes(
        cfg, m.routes, std::move(dns), f.self.overlay_ipv6, std::move(exit), bypass));
    // The same resources, still standing in the store, are not converted and compared again.
    if (!m.have_resources || !f.digest.Same(m.digest, netmap::FrameDigest::kSelf) ||
        m.resources_self != f.digest.sections[netmap::FrameDigest::kSelf] ||
        m.resources_revision != store_->ResourcesRevision()) {
      m.resources_revision =
          store_->SetResources(StoreResources(f.self.resources), f.self.mfa_enrolled);
      m.resources_self = f.digest.sections[netmap::FrameDigest::kSelf];
      // A frame without a known digest leaves this false, so the next frame writes the resources
      // again instead of trusting a comparison that means nothing.
      m.have_resources = f.digest.known;
    }
    store_->SetSSHHostAuthorities(StoreAuthorities(f.self.ssh_host_authorities));
    store_->SetKubernetesClusters(StoreClusters(f.self.kubernetes_clusters));
  }
  // 19.
  if (new_cfg && set_config) set_config(*new_cfg);

  // The exit must not go on without a data plane, so it is cleared and the device goes back to its
  // baseline. The frame, peers, ticket and relay map were stored above, which is what OnConnected
  // replays from.
  if (!engine) {
    // 23. The engine gets all of it on "connected".
    ClearExitExecution();
    if (wiring_.set_device_baseline) wiring_.set_device_baseline();
    return;
  }
  // 20.
  if (endpoint_changed || ticket_changed) {
    engine->UpdateInfra(relay, stun, ticket);
    log::Info("managed.infra.changed", {{"relay", relay},
                                        {"stun", stun},
                                        {"endpoint_changed", endpoint_changed},
                                        {"ticket_changed", ticket_changed}});
  }
  // 21.
  if (m.relay_engine.lock() != engine || m.relay_handed != relay_maps_handed_.load()) {
    engine->SetRelayMap(m.relay_map, m.relay_homes);
    m.relay_engine = engine;
    m.relay_handed = ++relay_maps_handed_;
  }
  // 22. A list this engine took already, with no other one given since, is not given again.
  if (m.peers_engine.lock() != engine || m.peers_engine_id != m.peers_id ||
      m.peers_handed != peers_handed_.load()) {
    // Forgotten before the attempt. If ReconfigurePeers fails, the early return leaves no engine
    // noted, and the next frame tries again even if its content is the same.
    m.peers_engine.reset();
    // Counted before the call, with the result kept in a local. A replay that counts while
    // ReconfigurePeers runs leaves peers_handed_ above this value, and the next frame hands its
    // list over again.
    const std::uint64_t handed = ++peers_handed_;
    if (base::Error err = engine->ReconfigurePeers(m.peers)) {
      // The engine did not take the peers, so the exit cannot rest on them. Everything below is
      // skipped until a later frame or replay succeeds.
      ClearExitExecution();
      log::Debug("managed.peers.deferred", {{"reason", "engine_not_ready"}, {"err", err}});
      return;
    }
    m.peers_engine = engine;
    m.peers_engine_id = m.peers_id;
    m.peers_handed = handed;
  }
  // Reset when the routes changed, and after the peers are in, so that new connections are made
  // over the new routes. The exit steps below run even if the peer list was not handed over again,
  // since the exit also depends on time.
  if (route_key_changed) ResetSecureDNSConnections();
  ApplyExitNode(f);
  ApplyExitClient(f);
  ApplyBypassDetailRoutes(m.detail_routes);
}

// ---- replays ----

void ManagedOrchestrator::OnConnected() {
  // Gathers the remembered state under mu_, hands it to the engine after release, and leaves the
  // peers to a separate task. It does not read OnFrame's memo: the lists are derived again from
  // the latest frame.
  const SelfEndpoints self = runtime_->SnapshotSelf();
  std::shared_ptr<tunnel::Engine> engine;
  std::shared_ptr<const agent::NetMapFrame> frame;
  std::vector<peer::PeerConfig> peers;
  std::string relay, stun, ticket, home_region;
  std::shared_ptr<const agent::NetMapRelayMap> relay_map;
  netcheck::RankingPtr ranking;
  bool forwarding = false;
  std::unordered_map<std::string, tunnel::PeerRelayHome> homes;
  {
    std::lock_guard lk(mu_);
    if (!active_) return;
    // Before the first frame an empty one stands in, so the engine still gets a packet filter and
    // a peer list, both derived from a frame that names nothing.
    frame = latest_frame_ ? latest_frame_ : std::make_shared<const agent::NetMapFrame>();
    std::shared_ptr<tunnel::Engine> running = current_engine_ ? current_engine_() : nullptr;
    peers =
        FramePeers(self.public_ipv4, self.public_ipv6, TransportOffTunnelLocked(running), *frame);
    latest_peers_ = peers;
    engine = running;
    if (cfg_) {
      relay = cfg_->local.relay_server;
      stun = cfg_->local.stun_server;
    }
    ticket = latest_ticket_;
    if (latest_relay_map_)
      relay_map = std::make_shared<const agent::NetMapRelayMap>(*latest_relay_map_);
    home_region = latest_home_region_;
    ranking = latest_relay_ranking_;
    forwarding = forwarding_wanted_;
    homes = FramePeerRelayHomes(*frame);
    if (engine) {
      // The key is set without a comparison because ReplayPeers resets the secure DNS connections
      // in any case. A following frame with the same routes then causes no second reset.
      last_tunnel_route_key_ = TunnelRouteKey(peers);
      InstallFilterLocked(*engine, *frame, FrameResourceAuthenticationChallenges(*frame),
                          AccessLockTargets(*frame));
      if (wiring_.telemetry) {
        if (auto conn_log = wiring_.telemetry->ConnectionLog())
          engine->SetConnectionObserver(std::move(conn_log));
      }
    }
  }
  if (!engine) return;

  if (wiring_.app_connector) engine->SetForwardingEnabled(forwarding);
  // Called without asking what changed: this engine may be new and cannot be assumed to hold what
  // an earlier one was given.
  engine->UpdateInfra(relay, stun, ticket);
  ++relay_maps_handed_;
  engine->SetRelayMap(std::move(relay_map), homes);
  engine->SetHomeRegion(home_region);
  engine->SetRelayRanking(ranking ? RelayRankingView(ranking) : nullptr);
  // The probe callback holds a plain pointer, so the runtime must outlive the engine's use of it.
  // The report trigger is captured as a shared pointer instead and stays alive with the callbacks.
  ManagedRuntime* rt = runtime_.get();
  engine->SetRelayProbeTrigger([rt] { rt->TriggerProbe(); });
  std::shared_ptr<base::Notify> trigger = rt->hooks().report_trigger;
  engine->SetHomeRelayNodeChangeCallback([trigger](const std::string&) { trigger->Signal(); });
  engine->SetEndpointChangeCallback([trigger](base::AddrPort ep) {
    log::Info("managed.endpoint.changed", {{"new_endpoint", ep}});
    trigger->Signal();
  });
  engine->SetPeerTransportEndpointsChangeCallback(
      [this](const std::vector<base::Addr>& addrs) { OnPeerTransportEndpointsChanged(addrs); });

  // The peers go in on a task of their own: the state callback that called us must not wait
  // for the device.
  base::Error err =
      replays_->SpawnThread([this, engine, peers = std::move(peers), frame](base::Context) mutable {
        ReplayPeers(std::move(engine), std::move(peers), std::move(frame));
      });
  // A stopped group is the ordinary result of shutting down while an engine connects, so that
  // error is not logged.
  if (err && !err.Is(base::ErrGroupStopped)) {
    log::Warn("managed.peers.replay_failed", {{"err", err}});
  }
}

void ManagedOrchestrator::ReplayPeers(std::shared_ptr<tunnel::Engine> engine,
                                      std::vector<peer::PeerConfig> peers,
                                      std::shared_ptr<const agent::NetMapFrame> frame) {
  ++peers_handed_;
  // On failure the exit is cleared and nothing else is applied. The steps after success follow
  // OnFrame's closing order, except that the secure DNS connections are reset without looking at
  // the route key.
  if (base::Error err = engine->ReconfigurePeers(peers)) {
    ClearExitExecution();
    log::Debug("managed.peers.replay_failed", {{"err", err}});
    return;
  }
  ResetSecureDNSConnections();
  ApplyExitNode(*frame);
  ApplyExitClient(*frame);
  ApplyBypassDetailRoutes(FrameBypassDetailRoutes(*frame));
}

void ManagedOrchestrator::OnDisconnected() {
  // The latest frame, peers and ticket are left in place, so the next OnConnected can set up an
  // engine without waiting for a new frame.
  ClearExitExecution();
  ResetSecureDNSConnections();
  if (wiring_.set_device_baseline) wiring_.set_device_baseline();
}

void ManagedOrchestrator::RemapForSelfEndpoint() {
  const SelfEndpoints self = runtime_->SnapshotSelf();
  std::shared_ptr<const agent::NetMapFrame> frame;
  std::vector<peer::PeerConfig> peers;
  std::shared_ptr<tunnel::Engine> engine;
  {
    std::lock_guard lk(mu_);
    if (!have_frame_ || !latest_frame_) return;
    frame = latest_frame_;
    engine = current_engine_ ? current_engine_() : nullptr;
    peers =
        FramePeers(self.public_ipv4, self.public_ipv6, TransportOffTunnelLocked(engine), *frame);
    // Stored even when there is no engine, so a later baseline snapshot does not see endpoints
    // chosen for the old address.
    latest_peers_ = peers;
  }
  if (!engine) return;
  ++peers_handed_;
  base::Error err = engine->ReconfigurePeers(peers);
  if (err) {
    // Ends just the exit client. The exit node and the bypass routes stay as they were, unlike in
    // OnFrame, where a failed hand-over clears all of it.
    ClearExitClient();
    log::Debug("managed.peers.deferred",
               {{"reason", "engine_not_ready"}, {"trigger", "self_endpoint_change"}, {"err", err}});
    return;
  }
  ApplyExitClient(*frame);
}

void ManagedOrchestrator::OnPeerTransportEndpointsChanged(const std::vector<base::Addr>& addrs) {
  std::vector<base::Addr> unique(addrs.begin(), addrs.end());
  for (base::Addr& a : unique) a = a.Unmap();
  std::sort(unique.begin(), unique.end());
  unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
  std::shared_ptr<const agent::NetMapFrame> frame;
  {
    std::lock_guard lk(mu_);
    exit_dynamic_bypass_ = unique;
    if (have_frame_) frame = latest_frame_;
  }
  // Before the first frame the addresses are just remembered. That frame then uses them when it
  // computes its bypass routes.
  if (!frame) return;
  auto [cfg, peers] = SnapshotForBaseline();
  if (store_) {
    std::optional<daemon::DNSSettings> dns =
        wiring_.dns ? wiring_.dns->Settings(EffectiveDNSFrame(*frame)) : std::nullopt;
    std::optional<daemon::ExitNetworkSettings> exit =
        wiring_.exit ? wiring_.exit->Settings(*frame) : std::nullopt;
    store_->SetNetworkSettings(DesiredNetworkSettings(cfg, peers, std::move(dns),
                                                      frame->self.overlay_ipv6, std::move(exit),
                                                      SettingsBypassRoutes(peers, addrs, *frame)));
  }
  ApplyExitClient(*frame);
}

void ManagedOrchestrator::NotifyNetworkChanged() {
  std::shared_ptr<tunnel::Engine> engine;
  std::shared_ptr<const agent::NetMapFrame> frame;
  bool secure_dns_override = false;
  {
    std::lock_guard lk(mu_);
    engine = current_engine_ ? current_engine_() : nullptr;
    if (have_frame_) frame = latest_frame_;
    secure_dns_override = machine_key_secure_dns_.has_value();
    // Addresses of the old network.
    exit_dynamic_bypass_.clear();
  }
  // The exit client is taken down before the transport is rebound and brought back at the end from
  // the latest frame. A failed rebind is logged and the remaining steps still run.
  ClearExitClient();
  if (engine) {
    if (base::Error err = engine->RebindTransport()) {
      log::Warn("managed.transport.rebind_failed", {{"trigger", "network_change"}, {"err", err}});
    }
  }
  // The system's resolvers again, a new secure-DNS health generation, the server anew.
  if (frame || secure_dns_override) RefreshDNSAfterNetworkChange();
  if (frame && store_) {
    const agent::NetMapFrame& f = *frame;
    auto [cfg, peers] = SnapshotForBaseline();
    // The DNS settings as every frame publishes them: with the machine key's override.
    std::optional<daemon::DNSSettings> dns =
        wiring_.dns ? wiring_.dns->Settings(EffectiveDNSFrame(f)) : std::nullopt;
    std::optional<daemon::ExitNetworkSettings> exit =
        wiring_.exit ? wiring_.exit->Settings(f) : std::nullopt;
    // Asked of the engine directly, because the remembered addresses were just cleared. Without an
    // engine the list is empty.
    const std::vector<base::Addr> transport =
        engine ? engine->CurrentPeerTransportEndpoints() : std::vector<base::Addr>{};
    store_->SetNetworkSettings(DesiredNetworkSettings(cfg, peers, std::move(dns),
                                                      f.self.overlay_ipv6, std::move(exit),
                                                      SettingsBypassRoutes(peers, transport, f)));
  }
  if (engine && frame) {
    std::lock_guard exit_lock(exit_mu_);
    // Read again because a newer frame may have arrived while DNS and the settings were being
    // renewed. Applying the one taken at the start could bring back an exit that has since been
    // replaced.
    std::shared_ptr<const agent::NetMapFrame> latest;
    {
      std::lock_guard lk(mu_);
      if (have_frame_) latest = latest_frame_;
    }
    if (latest) {
      ApplyExitClient(*latest);
      ApplyBypassDetailRoutes(FrameBypassDetailRoutes(*latest));
    }
  }
  // Runs whether or not there was an engine or a frame, since measurements from the old network
  // say little about the new one.
  runtime_->TriggerProbe();
}

void ManagedOrchestrator::WaitFirstFrame(base::Duration d) {
  std::unique_lock lk(mu_);
  // The wait also ends when the account stops or after d, and the result is not returned. A caller
  // must therefore check for a frame itself.
  frame_cv_.wait_for(lk, d, [this] { return have_frame_ || !active_; });
}

// ---- views of the latest frame ----

std::shared_ptr<const agent::NetMapFrame> ManagedOrchestrator::LatestFrame() const {
  std::lock_guard lk(mu_);
  // The shared pointer is copied under mu_ and the frame is never modified, so the views below can
  // walk it without the lock, even while a newer one takes its place.
  return have_frame_ ? latest_frame_ : nullptr;
}

std::vector<daemon::DeviceNode> ManagedOrchestrator::OfflineDeviceNodes() const {
  std::vector<daemon::DeviceNode> out;
  auto frame = LatestFrame();
  if (!frame) return out;
  for (const agent::NetMapPeer& p : frame->peers) {
    // A peer without an overlay IPv4 address is left out, as the row would have no address to
    // show. Online peers are left out too.
    if (PeerOnline(p) || p.overlay_ipv4.empty()) continue;
    daemon::DeviceNode row;
    row.node_id = NodeIDOrKey(p.public_key);
    row.hostname = p.hostname.empty() ? p.device_id : p.hostname;
    row.ip_address = p.overlay_ipv4;
    if (p.last_seen_at != agent::TimePoint{}) row.last_seen = base::ZonedTime{p.last_seen_at, 0};
    out.push_back(std::move(row));
  }
  return out;
}

std::map<std::string, bool> ManagedOrchestrator::FramePresenceByNodeID() const {
  std::map<std::string, bool> out;
  if (auto frame = LatestFrame()) {
    for (const agent::NetMapPeer& p : frame->peers) {
      // A peer without a key has no id and is skipped. If two peers gave the same id, the later
      // one would win.
      if (!p.public_key.empty()) out[NodeIDOrKey(p.public_key)] = PeerOnline(p);
    }
  }
  return out;
}

std::map<std::string, std::string> ManagedOrchestrator::FrameIPv6ByNodeID() const {
  std::map<std::string, std::string> out;
  if (auto frame = LatestFrame()) {
    for (const agent::NetMapPeer& p : frame->peers) {
      if (!p.public_key.empty() && !p.overlay_ipv6.empty())
        out[NodeIDOrKey(p.public_key)] = p.overlay_ipv6;
    }
  }
  return out;
}

std::map<std::string, base::SystemTime> ManagedOrchestrator::FrameLastSeenByNodeID() const {
  std::map<std::string, base::SystemTime> out;
  if (auto frame = LatestFrame()) {
    for (const agent::NetMapPeer& p : frame->peers) {
      // A default time point means that no time was given. Such a peer is missing from the map
      // instead of appearing with a date at the epoch.
      if (!p.public_key.empty() && p.last_seen_at != agent::TimePoint{})
        out[NodeIDOrKey(p.public_key)] = p.last_seen_at;
    }
  }
  return out;
}

std::string ManagedOrchestrator::SelfOverlayIPv6CIDR() const {
  auto frame = LatestFrame();
  return frame ? frame->self.overlay_ipv6 : std::string();
}

std::string ManagedOrchestrator::SelfOverlayIPv6() const {
  std::string cidr = SelfOverlayIPv6CIDR();
  // From fd00::5/128 this gives fd00::5. Without a slash, find returns npos and the whole string
  // is kept, and an empty string stays empty.
  return cidr.substr(0, cidr.find('/'));
}

std::string ManagedOrchestrator::FrameSelfHostname() const {
  auto frame = LatestFrame();
  return frame ? frame->self.hostname : std::string();
}

ManagedOrchestrator::SelfRoles ManagedOrchestrator::FrameSelfRoles() const {
  SelfRoles roles;
  if (auto frame = LatestFrame()) {
    // Either the gateway flag or one connector domain makes the device a connector. The exit-node
    // role needs more than the section being there: its network id must be filled in.
    roles.connector = frame->self.gateway || !frame->self.connector_domains.empty();
    roles.exit_node = frame->exit_node && !frame->exit_node->network_id.empty();
  }
  return roles;
}

std::string ManagedOrchestrator::FrameSearchDomain() const {
  auto frame = LatestFrame();
  if (!frame || !frame->dns || frame->dns->search_domains.empty()) return {};
  // Where several search domains are named, the first in the frame's order is the one returned.
  return frame->dns->search_domains.front();
}

}  // namespace corvane::managed

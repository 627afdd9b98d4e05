// Applying network-map frames: Apply in its fixed order, the replays into engines that start
// or change later, the DNS frame, and the views of the latest frame that the device list
// reads.

#include "managed/frame_applier.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <set>
#include <unordered_map>
#include <utility>

#include "base/log.h"
#include "base/runtime.h"
#include "base/task_group.h"
#include "managed/frame.h"
#include "managed/secure_dns.h"

namespace corvane::managed {

namespace log = base::log;
using namespace std::chrono_literals;

namespace {

// How often WaitFirstFrame looks at its context.
constexpr base::Duration kFirstFramePoll = 50ms;

// The access expiry is carried over only when the frame gives one, so a resource without an expiry
// stays without one in the store's form.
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

// Absent, not empty, when the frame names none.
std::optional<std::vector<daemon::Authority>> StoreAuthorities(
    const std::vector<agent::NetMapSSHHostAuthority>& in) {
  // The store tells "none named" from an empty list, so an empty input has to leave here as
  // nullopt. PublishFrame passes the result on as it is, which also replaces what an earlier frame
  // had named.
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
  for (const auto& c : in) out.push_back({c.id, c.name, c.server, c.ca_certificate});
  return out;
}

// The peer's node id, or its key text when that is no key.
std::string NodeIDOrKey(const std::string& public_key) {
  if (auto id = NodeIDOf(public_key)) return *id;
  return public_key;
}

// The same engine, still running: what it was handed it still holds.
bool SameEngine(const std::weak_ptr<const void>& handed, const std::weak_ptr<const void>& now) {
  // Two weak pointers name the same engine when neither is ordered before the other by owner. A
  // memo's token keeps the control block allocated after the engine is gone, so a new engine at
  // the same address does not match it. An empty token counts as expired and gives false, which is
  // how a reset token forces the next hand-over.
  return !handed.expired() && !handed.owner_before(now) && !now.owner_before(handed);
}

void LogPeersApplied(std::size_t peers) {
  log::Info("managed.peers.applied", {{"frame_peers", static_cast<std::int64_t>(peers)}});
}

// An adapter that keeps the ranking it was built with and looks the region up on each call. A
// newer ranking therefore needs a new view, which OnRelayRankingChanged and Replay make.
class RankingView final : public tunnel::RelayRanking {
 public:
  explicit RankingView(netcheck::RankingPtr ranking) : ranking_(std::move(ranking)) {}
  std::vector<tunnel::RankedRelayNode> RegionNodes(std::string_view code) const override {
    std::vector<tunnel::RankedRelayNode> out;
    for (const netcheck::RankedNode& n : netcheck::Region(ranking_, code))
      out.push_back({n.node_id, n.hostname, n.endpoint, n.ok});
    return out;
  }

 private:
  netcheck::RankingPtr ranking_;
};

}  // namespace

// Callers test for a missing ranking first and give the engine a null pointer instead of a view
// over nothing.
std::shared_ptr<const tunnel::RelayRanking> RelayRankingView(netcheck::RankingPtr ranking) {
  return std::make_shared<RankingView>(std::move(ranking));
}

FrameRules DaemonFrameRules() {
  return {};
}

// Here a server missing from a frame falls back to the one the account started with, an exit
// node's network id is enough to want forwarding, the engine gets the overlay IPv6 address from
// each frame, and RemapForSelfEndpoint refreshes DNS. Advertised routes make forwarding wanted
// before the first frame, since Start reads always_forward.
FrameRules DirectFrameRules(bool advertises_routes) {
  FrameRules r;
  r.servers = FrameRules::Servers::kStartedWith;
  r.always_forward = advertises_routes;
  r.exit_node_forwards = true;
  r.engine_owns_interface = true;
  r.self_change_refreshes_dns = true;
  return r;
}

// What one Apply settled while it held mu_. The later steps work from this copy, so they can call
// collaborators without the lock and still see one consistent state.
struct FrameApplier::Decision {
  // The published settings' routes off the tunnel; only with a store.
  std::vector<base::Prefix> bypass;
  // The servers after the fallback rules of ChooseServersLocked, so they can differ from what the
  // frame itself names.
  std::string relay;
  std::string stun;
  // The configuration with new servers, when they changed.
  std::optional<peer::Config> new_cfg;
  // Copied after the servers were chosen, so it already holds the new ones when new_cfg is set.
  std::optional<peer::Config> cfg;
  // Holding the engine here keeps it alive until Apply returns, even if the data plane's owner
  // drops it meanwhile.
  std::shared_ptr<FrameEngine> engine;
  bool endpoint_changed = false;
  bool ticket_changed = false;
  // Stays false when no engine runs, because the key is then neither compared nor stored.
  bool route_key_changed = false;
  bool forwarding = false;
  std::string device_id;
};

// Every entry is what a pure function gave for the inputs kept beside it, or what was handed
// to a receiver together with a token telling whether it still holds it.
struct FrameApplier::FrameMemo {
  // The value of generation_ this memo was filled under. Start and Stop raise that counter, and
  // MemoFor empties the whole memo when the two differ, so nothing is carried from one account to
  // the next.
  std::uint64_t generation = 0;
  // The frame content the products of the frame alone came from.
  netmap::FrameDigest digest;
  std::vector<base::Prefix> detail_routes;
  std::vector<tunnel::ResourceAuthenticationChallenge> challenges;
  std::set<std::string> challenge_ids;
  std::unordered_map<std::string, tunnel::PeerRelayHome> relay_homes;
  std::shared_ptr<const agent::NetMapRelayMap> relay_map;

  // The peers of that frame for these public addresses, bypass flag and exit selection.
  bool have_peers = false;
  base::Addr self_v4, self_v6;
  bool off_tunnel = false;
  std::string exit_node;
  std::uint64_t peers_id = 0;  // one more with every new list
  std::vector<peer::PeerConfig> peers;
  std::string route_key;
  // For that list: the bypass routes with these transport addresses, and the tunnel routes
  // with this overlay.
  bool have_bypass = false;
  std::vector<base::Addr> bypass_extra;
  std::vector<base::Prefix> bypass;
  bool have_routes = false;
  // Whether a configuration was present at all; a missing configuration and one with an empty VPN
  // address would otherwise look the same in routes_vpn.
  bool routes_cfg = false;
  std::string routes_vpn, routes_v6;
  std::vector<std::string> routes;

  // The list peers_engine_id went to this engine, the count of hand-overs then peers_handed;
  // the relay map likewise.
  std::weak_ptr<const void> peers_engine;
  // A hand-over is skipped only when three things agree: the engine token, this list id, and the
  // hand-over count. The count is what reveals that a replay or a remap gave the engine some other
  // list in between.
  std::uint64_t peers_engine_id = 0;
  std::uint64_t peers_handed = 0;
  std::weak_ptr<const void> relay_engine;
  std::uint64_t relay_handed = 0;

  // The store's resources as set from this self section, while its revision stands.
  bool have_resources = false;
  netmap::FrameDigest::Value resources_self{};
  // The revision SetResources returned. If the store's revision has moved since, its resources are
  // no longer the ones set from here and must be set again.
  std::uint64_t resources_revision = 0;
};

FrameApplier::FrameApplier(base::Runtime& loop, base::Context root, ManagedRuntime& runtime,
                           FrameCollaborators with, FrameRules rules)
    : root_(std::move(root)),
      runtime_(runtime),
      with_(std::move(with)),
      rules_(rules),
      replays_(
          std::make_unique<base::TaskGroup>(loop.Io().get_executor(), root_, "managed.replay")),
      memo_(std::make_unique<FrameMemo>()) {}

// Replay tasks capture this, so the group has to be stopped and waited for before any member goes
// away.
FrameApplier::~FrameApplier() {
  // A peer replay still running reconfigures its engine and returns.
  replays_->Stop();
  replays_->Wait();
}

// ---- account bounds ----

void FrameApplier::Start(FrameAccount account, peer::Config cfg) {
  // Raised before the new state is stored, which makes the next MemoFor drop everything kept for
  // the previous account, including the record of what its engine was handed.
  ++generation_;
  std::lock_guard lk(mu_);
  active_ = true;
  account_ = std::move(account);
  // The starting servers are kept apart because ChooseServersLocked later replaces those in cfg_.
  // They must be read before cfg is moved from below.
  start_relay_ = cfg.local.relay_server;
  start_stun_ = cfg.local.stun_server;
  cfg_ = std::move(cfg);
  latest_peers_.clear();
  latest_frame_ = nullptr;
  // With this false, WaitFirstFrame waits for a frame of the new account and the views report
  // nothing from the old one.
  have_frame_ = false;
  exit_dynamic_bypass_.clear();
  forwarding_wanted_ = rules_.always_forward;
}

// Forgets the frame and all that was taken from it, and wakes WaitFirstFrame, which then sees
// active_ false and returns false. A Replay that comes later returns at its active_ check. The
// engine is not touched here; Clear does the part that concerns collaborators.
void FrameApplier::Stop() {
  ++generation_;
  {
    std::lock_guard lk(mu_);
    // The account's origin and token stay: the machine key's secure DNS may still be bound
    // to that origin once the account is gone.
    active_ = false;
    cfg_.reset();
    latest_peers_.clear();
    latest_frame_ = nullptr;
    exit_dynamic_bypass_.clear();
    have_frame_ = false;
    latest_ticket_.clear();
    latest_relay_map_.reset();
    latest_home_region_.clear();
    forwarding_wanted_ = false;
  }
  frame_cv_.notify_all();
}

// The token is stored for later bindings in any case. While a machine key's override is in force,
// BindSecureDNS uses that key's secret instead, so the account's new token does not reach the
// running DNS. The lock is released before binding because BindSecureDNS takes mu_ itself.
void FrameApplier::SetDeviceToken(std::string token) {
  std::shared_ptr<const agent::NetMapFrame> frame;
  {
    std::lock_guard lk(mu_);
    account_.device_token = std::move(token);
    if (have_frame_) frame = latest_frame_;
  }
  if (!with_.dns) return;
  // The running secure-DNS configuration carries the new token without a new configuration.
  auto [bound, err] = BindSecureDNS(frame ? *frame : agent::NetMapFrame{});
  if (!err && bound.secure_dns)
    with_.dns->SetSecureDNSAuthorization(bound.secure_dns->authorization);
}

// ---- Apply ----

std::shared_ptr<FrameEngine> FrameApplier::EngineLocked() const {
  // Asked afresh on each call and never cached, so callers holding mu_ see the engine of this
  // moment. The result may be null, and callers check it.
  return with_.data_plane->Engine();
}

// The current time is one of the inputs, so the node is worked out for each frame and not kept in
// the memo as a product of the frame. An empty result means no usable selection, and the exit
// client has then already been dropped.
std::string FrameApplier::ClearExitClientWithoutSelection(const agent::NetMapFrame& frame) {
  std::string node = ValidExitSelectionNode(std::chrono::system_clock::now(), frame);
  if (node.empty()) ClearExitClient();
  return node;
}

// The uncached way to the peers, for Replay, ReplayPeers and RemapForSelfEndpoint. Without an
// engine the bypass flag counts as false; Replay builds the list again once one runs. Apply goes
// through MemoPeersLocked instead.
std::vector<peer::PeerConfig> FrameApplier::PeersLocked(const SelfEndpoints& self,
                                                        const std::shared_ptr<FrameEngine>& engine,
                                                        const agent::NetMapFrame& frame) {
  const bool off_tunnel = engine && engine->TransportBypassActive();
  return FramePeers(self.public_ipv4, self.public_ipv6, off_tunnel, frame);
}

// Brings the memo up to date with this frame in two steps: a new account generation empties it,
// then changed content replaces the products that depend on the frame alone. With unchanged
// content everything stays, including the record of what the engine holds. The caller must hold
// memo_mu_ for as long as it uses the returned reference.
FrameApplier::FrameMemo& FrameApplier::MemoFor(const agent::NetMapFrame& f) {
  FrameMemo& m = *memo_;
  const std::uint64_t generation = generation_.load();
  if (m.generation != generation) {
    // The list ids start again from zero, but the engine tokens are emptied in the same step, so a
    // repeated id cannot be taken for an old hand-over.
    m = FrameMemo();
    m.generation = generation;
  }
  if (f.digest.SameContent(m.digest)) return m;
  m.digest = f.digest;
  m.detail_routes = FrameBypassDetailRoutes(f);
  m.challenges = FrameResourceAuthenticationChallenges(f);
  m.challenge_ids.clear();
  for (const auto& c : m.challenges) m.challenge_ids.insert(c.resource_id);
  m.relay_homes = FramePeerRelayHomes(f);
  m.relay_map = f.relay_map ? std::make_shared<const agent::NetMapRelayMap>(*f.relay_map) : nullptr;
  // Makes MemoPeersLocked build a new list with a new id, which in turn makes HandPeersToEngine
  // give it to the engine.
  m.have_peers = false;
  // The map and homes were just rebuilt. With an empty token, UpdateEngineInfra cannot conclude
  // that the engine already has them.
  m.relay_engine.reset();
  return m;
}

// Rebuilds the peers when the frame or one of the four other inputs changed. For example, if the
// frame stays the same but the engine's bypass flag turns from false to true, the list is built
// again and peers_id goes from 4 to 5; the engine was last given list 4, so the new one is handed
// over. Needs mu_ held as well as memo_mu_.
void FrameApplier::MemoPeersLocked(FrameMemo& m, const SelfEndpoints& self,
                                   const std::shared_ptr<FrameEngine>& engine,
                                   const agent::NetMapFrame& frame, const std::string& exit_node) {
  const bool off_tunnel = engine && engine->TransportBypassActive();
  if (m.have_peers && m.self_v4 == self.public_ipv4 && m.self_v6 == self.public_ipv6 &&
      m.off_tunnel == off_tunnel && m.exit_node == exit_node)
    return;
  m.peers = FramePeersWithExit(self.public_ipv4, self.public_ipv6, off_tunnel, frame, exit_node);
  m.route_key = TunnelRouteKey(m.peers);
  m.self_v4 = self.public_ipv4;
  m.self_v6 = self.public_ipv6;
  m.off_tunnel = off_tunnel;
  m.exit_node = exit_node;
  m.have_peers = true;
  ++m.peers_id;
  // Both route lists were computed from the old peers, so they fall together with them.
  m.have_bypass = m.have_routes = false;
}

// Fills the latest-frame slots that Replay and the views read, all under one hold of mu_ so that
// frame and peers belong together. MemoPeersLocked must have run first, since m.peers is copied
// here.
void FrameApplier::RecordLocked(const std::shared_ptr<const agent::NetMapFrame>& frame,
                                FrameMemo& m, Decision& d) {
  latest_frame_ = frame;
  have_frame_ = true;
  latest_peers_ = m.peers;
  if (with_.store) {
    // The transport addresses can change between two equal frames, through
    // OnPeerTransportEndpointsChanged or OnNetworkChanged, so they are compared even when the
    // peers are the same.
    if (!m.have_bypass || m.bypass_extra != exit_dynamic_bypass_) {
      m.bypass = SettingsBypassRoutes(m.peers, exit_dynamic_bypass_, *frame);
      m.bypass_extra = exit_dynamic_bypass_;
      m.have_bypass = true;
    }
    d.bypass = m.bypass;
  }
  latest_relay_map_ = frame->relay_map;
  runtime_.SetProbeSubnets(frame->self.probe_subnets);
}

// Picks the relay and STUN servers this frame leads to and, if they differ from the
// configuration's, replaces cfg_. Without a configuration nothing counts as changed and new_cfg
// stays absent, so Apply does not call SetConfig.
void FrameApplier::ChooseServersLocked(const agent::NetMapFrame& f, Decision& d) {
  d.relay = f.relay ? f.relay->endpoint : std::string();
  d.stun = f.stun ? f.stun->endpoint : std::string();
  switch (rules_.servers) {
    case FrameRules::Servers::kKeepWithoutInfrastructure:
      // Only a frame with none of the four sections keeps the current servers. With "r1" and "s1"
      // configured, such a frame leaves both in place; a frame that carries just a DNS section is
      // taken at its word, both addresses become empty, and that counts as a changed endpoint.
      if (cfg_ && !f.relay && !f.stun && !f.relay_map && !f.dns) {
        if (d.relay.empty()) d.relay = cfg_->local.relay_server;
        if (d.stun.empty()) d.stun = cfg_->local.stun_server;
      }
      break;
    case FrameRules::Servers::kStartedWith:
      // Each address falls back by itself, and to the starting value, not the last one used. If
      // the account started with "r0" and a frame moved it to "r1", a later frame without a relay
      // goes back to "r0" and reports a change.
      if (d.relay.empty()) d.relay = start_relay_;
      if (d.stun.empty()) d.stun = start_stun_;
      break;
  }
  d.endpoint_changed =
      cfg_ && (d.relay != cfg_->local.relay_server || d.stun != cfg_->local.stun_server);
  if (!d.endpoint_changed) return;
  // Replaced, never changed in place: the data plane's owner may hold the old one.
  peer::Config next = *cfg_;
  next.local.relay_server = d.relay;
  next.local.stun_server = d.stun;
  cfg_ = next;
  d.new_cfg = std::move(next);
}

// Any one reason is enough: the rule set at start, subnets to probe, connector domains, or, where
// the rules allow it, an exit node with a network id. An exit node with an empty network id does
// not count.
bool FrameApplier::WantsForwarding(const agent::NetMapFrame& f) const {
  if (rules_.always_forward) return true;
  if (!f.self.probe_subnets.empty() || !f.self.connector_domains.empty()) return true;
  return rules_.exit_node_forwards && f.exit_node && !f.exit_node->network_id.empty();
}

// Compares and stores in one step, so a change is reported once: going from key "a" to "b" gives
// true, and "b" again gives false. The caller has to act on the true it gets, as no later call
// repeats it.
bool FrameApplier::RouteKeyChangedLocked(const std::string& key) {
  const bool changed = key != last_tunnel_route_key_;
  last_tunnel_route_key_ = key;
  return changed;
}

// Runs under mu_, as does RefreshPrivilegedBlocks, so a filter built from an older frame cannot
// land on top of a newer one. The filter joins the frame's rules with the targets blocked at this
// moment; without a privileged part the blocked list is empty.
void FrameApplier::InstallFilterLocked(
    FrameEngine& engine, const agent::NetMapFrame& frame,
    const std::vector<tunnel::ResourceAuthenticationChallenge>& challenges,
    const std::vector<tunnel::AccessLockTarget>& targets) {
  std::vector<filter::Blocked> blocked;
  if (auto pam = runtime_.Privileged()) blocked = pam->BlockedTargets();
  engine.SetPacketFilter(FramePacketFilter(blocked, frame));
  // Without a store nobody can ask the user to authenticate again: the refusal is logged.
  engine.SetResourceAuthenticationHandler([store = with_.store](
                                              const tunnel::ResourceAuthenticationChallenge& c) {
    if (store) {
      store->SetResourceAuthenticationChallenge(c.resource_id, c.resource_name, c.reason);
      return;
    }
    log::Info(
        "managed.resource_auth.rejected",
        {{"resource_id", c.resource_id}, {"resource_name", c.resource_name}, {"reason", c.reason}});
  });
  engine.SetResourceAuthenticationChallenges(challenges);
  engine.SetAccessLockTargets(targets);
}

std::vector<tunnel::AccessLockTarget> FrameApplier::AccessLockTargets(
    const agent::NetMapFrame& frame) const {
  // The empty list is still passed to the engine by InstallFilterLocked, so targets from an
  // earlier call do not linger.
  if (!with_.telemetry) return {};
  return with_.telemetry->AccessLockTargets(frame);
}

void FrameApplier::Apply(agent::NetMapFrame received) {
  Apply(std::make_shared<const agent::NetMapFrame>(std::move(received)));
}

// Runs in three stages: products of the frame without mu_, then all decisions and stored state
// under one hold of it, then calls to collaborators and the engine with mu_ free again. memo_mu_
// is held throughout, so frames go in one at a time and a replay's or remap's peers cannot slip in
// between. Where locks nest, the order is memo_mu_, then dns_mu_, then mu_; new code has to keep
// to it.
void FrameApplier::Apply(std::shared_ptr<const agent::NetMapFrame> frame) {
  // Shared by the latest-frame slot, the views and the replays; never modified.
  const agent::NetMapFrame& f = *frame;
  std::lock_guard memo_lk(memo_mu_);

  // Without a lock: the detail routes and the challenges (kept for unchanged sections), this
  // device's public addresses, an unusable exit selection dropped before anything else, the
  // access targets.
  FrameMemo& m = MemoFor(f);
  const SelfEndpoints self = runtime_.SnapshotSelf();
  const std::string exit_node = ClearExitClientWithoutSelection(f);
  const std::vector<tunnel::AccessLockTarget> targets = AccessLockTargets(f);

  Decision d;
  {
    std::lock_guard lk(mu_);
    // The engine's bypass flag is asked of the engine running now.
    MemoPeersLocked(m, self, EngineLocked(), f, exit_node);
    // The peers must be settled before this call, and the servers chosen after it must be settled
    // before cfg_ is copied into d below.
    RecordLocked(frame, m, d);
    ChooseServersLocked(f, d);
    d.ticket_changed = f.self.relay_ticket != latest_ticket_;
    // Stored even when no engine runs; the change then has no effect here, and Replay passes the
    // stored ticket to the next engine.
    if (d.ticket_changed) latest_ticket_ = f.self.relay_ticket;
    d.engine = EngineLocked();
    if (d.engine) {
      // The new filter goes in before HandPeersToEngine gives the engine the frame's peers, so new
      // peers never meet the previous frame's rules.
      InstallFilterLocked(*d.engine, f, m.challenges, targets);
      if (rules_.engine_owns_interface) d.engine->SetLocalIPv6(f.self.overlay_ipv6);
    }
    d.device_id = account_.device_id;
    forwarding_wanted_ = WantsForwarding(f);
    d.forwarding = forwarding_wanted_;
    d.cfg = cfg_;
    // Only peers handed to a running engine move the key.
    if (d.engine) d.route_key_changed = RouteKeyChangedLocked(m.route_key);
  }
  // Waiters wake once the frame is recorded. DNS, settings and peers may still be on their way
  // when WaitFirstFrame returns true.
  frame_cv_.notify_all();

  // Nothing below holds mu_.
  if (with_.telemetry) with_.telemetry->SetFrame(d.device_id, f);
  ApplyConnectorAndForwarding(f, d);
  if (with_.store) with_.store->ReconcileResourceAuthenticationChallenges(m.challenge_ids);
  ApplyFrameDNS(f);
  PublishFrame(f, d, m);
  // The data plane's owner gets the configuration with the new servers before the running engine
  // is told of them, so an engine started from now on begins with the right ones.
  if (d.new_cfg) with_.data_plane->SetConfig(*d.new_cfg);

  if (!d.engine) {
    // The engine gets all of it on "connected".
    ClearExitExecution();
    if (with_.store) with_.store->PublishDeviceBaseline();
    return;
  }
  // Servers, ticket and relay map go in ahead of the peers, whose relay homes refer to that map.
  UpdateEngineInfra(*d.engine, f, d, m);
  HandPeersToEngine(*d.engine, f, d, m);
}

void FrameApplier::ApplyConnectorAndForwarding(const agent::NetMapFrame& frame, const Decision& d) {
  if (with_.app_connector) {
    with_.app_connector->ApplyFrame(frame);
    // Without a connector the engine's forwarding is left to the data plane's owner.
    if (d.engine) d.engine->SetForwardingEnabled(d.forwarding);
  }
  // Passed on with or without a connector or an engine, so the wish is known when an engine starts
  // later.
  with_.data_plane->SetForwardingWanted(d.forwarding);
}

// With a DNS collaborator the search domains are those its Apply returned; otherwise they come
// straight from the frame. An empty list is passed on too, so domains of an earlier frame do not
// remain.
void FrameApplier::ApplyFrameDNS(const agent::NetMapFrame& frame) {
  std::vector<std::string> search_domains;
  if (with_.dns) {
    search_domains = ApplyDNSFrame(frame);
  } else if (frame.dns) {
    search_domains = frame.dns->search_domains;
  }
  with_.data_plane->SetSearchDomains(search_domains);
}

// For callers outside Apply, which have no memo and so compute the tunnel routes each time. The
// store must be present: neither this nor the variant below checks for it, so callers do.
void FrameApplier::PublishNetworkSettings(const agent::NetMapFrame& frame,
                                          const std::optional<peer::Config>& cfg,
                                          const std::vector<peer::PeerConfig>& peers,
                                          const std::vector<base::Prefix>& bypass) {
  PublishNetworkSettingsWithRoutes(
      frame, cfg, SettingsTunnelRoutes(cfg, peers, frame.self.overlay_ipv6), bypass);
}

// Collects the DNS and exit settings from their collaborators, each absent when its collaborator
// is, and publishes them with the routes as one value. Must not be called with mu_ held, because
// EffectiveDNSFrame takes it.
void FrameApplier::PublishNetworkSettingsWithRoutes(const agent::NetMapFrame& frame,
                                                    const std::optional<peer::Config>& cfg,
                                                    std::vector<std::string> routes,
                                                    const std::vector<base::Prefix>& bypass) {
  // The DNS settings as every frame publishes them: with the machine key's override.
  std::optional<daemon::DNSSettings> dns =
      with_.dns ? with_.dns->Settings(EffectiveDNSFrame(frame)) : std::nullopt;
  std::optional<daemon::ExitNetworkSettings> exit =
      with_.exit ? with_.exit->Settings(frame) : std::nullopt;
  with_.store->SetNetworkSettings(NetworkSettingsWithRoutes(
      cfg, std::move(routes), std::move(dns), frame.self.overlay_ipv6, std::move(exit), bypass));
}

// The network settings are published for each frame, as DNS and exit settings may differ even when
// the frame does not; the tunnel routes inside them are recomputed only when one of their inputs
// changed.
void FrameApplier::PublishFrame(const agent::NetMapFrame& f, const Decision& d, FrameMemo& m) {
  if (!with_.store) return;
  const std::string vpn = d.cfg ? d.cfg->local.vpn_address : std::string();
  if (!m.have_routes || m.routes_cfg != d.cfg.has_value() || m.routes_vpn != vpn ||
      m.routes_v6 != f.self.overlay_ipv6) {
    m.routes = SettingsTunnelRoutes(d.cfg, m.peers, f.self.overlay_ipv6);
    m.routes_cfg = d.cfg.has_value();
    m.routes_vpn = vpn;
    m.routes_v6 = f.self.overlay_ipv6;
    m.have_routes = true;
  }
  PublishNetworkSettingsWithRoutes(f, d.cfg, m.routes, d.bypass);
  // The same resources, still standing in the store, are not converted and compared again.
  const netmap::FrameDigest::Value& self = f.digest.sections[netmap::FrameDigest::kSelf];
  // A frame whose digest is not known is converted each time, and have_resources then stays false
  // for the next one as well. Example for the revision: setting returns 7, another writer moves
  // the store to 8, and the next frame with the same self section sees the difference and sets its
  // resources again.
  if (!f.digest.known || !m.have_resources || m.resources_self != self ||
      m.resources_revision != with_.store->ResourcesRevision()) {
    m.resources_revision =
        with_.store->SetResources(StoreResources(f.self.resources), f.self.mfa_enrolled);
    m.resources_self = self;
    m.have_resources = f.digest.known;
  }
  with_.store->SetSSHHostAuthorities(StoreAuthorities(f.self.ssh_host_authorities));
  with_.store->SetKubernetesClusters(StoreClusters(f.self.kubernetes_clusters));
}

// Tells a running engine about servers and ticket only when one of them changed; an engine that is
// new gets them from Replay, which does not compare. The relay map is judged separately, by the
// memo's token and count.
void FrameApplier::UpdateEngineInfra(FrameEngine& engine, const agent::NetMapFrame& f,
                                     const Decision& d, FrameMemo& m) {
  if (d.endpoint_changed || d.ticket_changed) {
    engine.UpdateInfra(d.relay, d.stun, f.self.relay_ticket);
    log::Info("managed.infra.changed", {{"relay", d.relay},
                                        {"stun", d.stun},
                                        {"endpoint_changed", d.endpoint_changed},
                                        {"ticket_changed", d.ticket_changed}});
  }
  // A map this engine holds, with no other one given since, is not given again.
  const std::weak_ptr<const void> id = engine.Identity();
  if (SameEngine(m.relay_engine, id) && m.relay_handed == relay_maps_handed_.load()) return;
  // Remembers the count including this hand-over. If this makes it 3 and a Replay then raises it
  // to 4, the next frame finds 3 against 4 and gives its map again, even when the map itself is
  // unchanged.
  m.relay_handed = ++relay_maps_handed_;
  engine.SetRelayMap(m.relay_map, m.relay_homes);
  m.relay_engine = id;
}

// Gives the engine the frame's peers if it does not hold them yet, then applies what builds on
// them. The exit node, exit client and bypass routes are applied for an unchanged list too,
// because their state can have changed apart from the peers.
void FrameApplier::HandPeersToEngine(FrameEngine& engine, const agent::NetMapFrame& f,
                                     const Decision& d, FrameMemo& m) {
  // A list this engine took already, with no other one given since, is not given again.
  const std::weak_ptr<const void> id = engine.Identity();
  if (!SameEngine(m.peers_engine, id) || m.peers_engine_id != m.peers_id ||
      m.peers_handed != peers_handed_.load()) {
    // Emptied before the attempt and set again only after success. A failed hand-over therefore
    // leaves no token, and the next frame tries again even if its content is the same.
    m.peers_engine.reset();
    const std::uint64_t handed = ++peers_handed_;
    if (base::Error err = engine.ReconfigurePeers(m.peers)) {
      // The engine has no device yet: the peers follow on "connected".
      ClearExitExecution();
      log::Debug("managed.peers.deferred",
                 {{"reason", "engine_not_ready"},
                  {"frame_peers", static_cast<std::int64_t>(m.peers.size())},
                  {"err", err}});
      return;
    }
    LogPeersApplied(m.peers.size());
    m.peers_engine = id;
    m.peers_engine_id = m.peers_id;
    m.peers_handed = handed;
  }
  // Changed tunnel routes can change the way the secure DNS traffic goes, so its existing
  // connections are dropped once the new peers are in.
  if (d.route_key_changed) ResetSecureDNSConnections();
  ApplyExitNode(f);
  ApplyExitClient(f);
  ApplyBypassDetailRoutes(m.detail_routes);
}

// ---- replays ----

void FrameApplier::InstallEngineCallbacks(FrameEngine& engine) {
  // The callbacks keep plain pointers to the runtime and, in the last one, to this object, so both
  // must outlive the engine's use of them. The report trigger is captured as a shared pointer and
  // needs neither.
  ManagedRuntime* rt = &runtime_;
  engine.SetRelayProbeTrigger([rt] { rt->TriggerProbe(); });
  std::shared_ptr<base::Notify> trigger = rt->hooks().report_trigger;
  engine.SetHomeRelayNodeChangeCallback([trigger](const std::string&) { trigger->Signal(); });
  engine.SetEndpointChangeCallback([trigger](base::AddrPort ep) {
    log::Info("managed.endpoint.changed", {{"new_endpoint", ep}});
    trigger->Signal();
  });
  engine.SetPeerTransportEndpointsChangeCallback(
      [this](const std::vector<base::Addr>& addrs) { OnPeerTransportEndpointsChanged(addrs); });
}

// Brings an engine that has just started up to the latest state, gathered under mu_ and handed
// over after its release. Before the first frame an empty frame is used, so the engine still gets
// servers, filter and callbacks. Without an engine only latest_peers_ is refreshed. The peers
// themselves follow through ReplayPeers.
void FrameApplier::Replay() {
  const SelfEndpoints self = runtime_.SnapshotSelf();
  std::shared_ptr<FrameEngine> engine;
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
    frame = latest_frame_ ? latest_frame_ : std::make_shared<const agent::NetMapFrame>();
    engine = EngineLocked();
    peers = PeersLocked(self, engine, *frame);
    latest_peers_ = peers;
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
      // Stored without looking at whether it changed, since ReplayPeers resets the secure DNS
      // connections anyway. The next frame with the same routes then does not reset them a second
      // time.
      last_tunnel_route_key_ = TunnelRouteKey(peers);
      // The challenges are derived again instead of taken from the memo, which belongs to
      // memo_mu_, and that lock is not held here.
      InstallFilterLocked(*engine, *frame, FrameResourceAuthenticationChallenges(*frame),
                          AccessLockTargets(*frame));
      // Apply does not install the observer, so this is where an engine gets it.
      if (with_.telemetry) {
        if (auto conn_log = with_.telemetry->ConnectionLog())
          engine->SetConnectionObserver(std::move(conn_log));
      }
    }
  }
  if (!engine) return;

  if (with_.app_connector) engine->SetForwardingEnabled(forwarding);
  // Always, without comparing: the engine may be new.
  engine->UpdateInfra(relay, stun, ticket);
  engine->SetRelayMap(std::move(relay_map), homes);
  // Makes the count in the memo stale, so the next frame gives its own relay map again, in case
  // this one came from an older frame.
  ++relay_maps_handed_;
  engine->SetHomeRegion(home_region);
  engine->SetRelayRanking(ranking ? RelayRankingView(ranking) : nullptr);
  InstallEngineCallbacks(*engine);

  // The peers go in on a task of their own: the state callback that called us must not wait
  // for the device.
  base::Error err =
      replays_->SpawnThread([this, engine, peers = std::move(peers), frame](base::Context) mutable {
        ReplayPeers(std::move(engine), std::move(peers), std::move(frame));
      });
  // A stopped group means the applier is being destroyed, which is no failure worth a warning.
  if (err && !err.Is(base::ErrGroupStopped)) {
    log::Warn("managed.peers.replay_failed", {{"err", err}});
  }
}

void FrameApplier::ReplayPeers(std::shared_ptr<FrameEngine> engine,
                               std::vector<peer::PeerConfig> peers,
                               std::shared_ptr<const agent::NetMapFrame> frame) {
  // One frame at a time, and the latest one's peers: a frame applied since the replay was
  // spawned handed newer peers, which the replay's older ones must not replace.
  std::lock_guard memo_lk(memo_mu_);
  const SelfEndpoints self = runtime_.SnapshotSelf();
  {
    std::lock_guard lk(mu_);
    // Frames are compared by pointer. If Replay began with its empty frame and a real one has
    // arrived since, the pointers differ and the real frame's peers are built for this engine. If
    // none has arrived, latest_frame_ is null and the peers given at the start are used.
    if (latest_frame_ && latest_frame_ != frame) {
      frame = latest_frame_;
      peers = PeersLocked(self, engine, *frame);
      latest_peers_ = peers;
    }
  }
  if (rules_.engine_owns_interface && with_.dns) {
    // The engine's interface exists only now, and the system takes DNS settings only for an
    // existing link: the latest frame's DNS goes in again.
    if (auto latest = LatestFrame()) ApplyDNSFrame(*latest);
  }
  base::Error err = engine->ReconfigurePeers(peers);
  // Raised even when the call failed. The list recorded in the memo is then no longer assumed to
  // be in the engine, and the next frame hands its own again.
  ++peers_handed_;
  if (err) {
    ClearExitExecution();
    log::Debug("managed.peers.replay_failed",
               {{"frame_peers", static_cast<std::int64_t>(peers.size())}, {"err", err}});
    return;
  }
  LogPeersApplied(peers.size());
  // Done without asking whether the routes changed: Replay has already stored the key, so the
  // difference can no longer be seen.
  ResetSecureDNSConnections();
  ApplyExitNode(*frame);
  ApplyExitClient(*frame);
  ApplyBypassDetailRoutes(FrameBypassDetailRoutes(*frame));
}

// Takes down what depends on a running engine but leaves the recorded frame alone, so a later
// Replay can bring everything back from it.
void FrameApplier::Clear() {
  ClearExitExecution();
  ResetSecureDNSConnections();
  if (with_.store) with_.store->PublishDeviceBaseline();
}

// The peer list depends on this device's public addresses, so a change of them calls for a new
// list from the same frame. Only the exit client is applied again afterwards; the frame's exit
// node and detail routes are left as they are.
void FrameApplier::RemapForSelfEndpoint() {
  // Not between a frame's peers and their hand-over: these would replace newer ones.
  std::lock_guard memo_lk(memo_mu_);
  if (rules_.self_change_refreshes_dns && LatestFrame()) RefreshDNS();
  const SelfEndpoints self = runtime_.SnapshotSelf();
  std::shared_ptr<const agent::NetMapFrame> frame;
  std::vector<peer::PeerConfig> peers;
  std::shared_ptr<FrameEngine> engine;
  {
    std::lock_guard lk(mu_);
    if (!have_frame_ || !latest_frame_) return;
    frame = latest_frame_;
    engine = EngineLocked();
    peers = PeersLocked(self, engine, *frame);
    // Recorded before the engine check, so settings published from SnapshotForBaseline use the new
    // list even when no engine runs.
    latest_peers_ = peers;
  }
  // Without an engine the new peers reach the next one through Replay.
  if (!engine) return;
  base::Error err = engine->ReconfigurePeers(peers);
  // The memo still describes the list it handed over earlier. Raising the count makes the next
  // frame give its peers again instead of trusting that record.
  ++peers_handed_;
  if (err) {
    // Unlike a frame's, this drops the exit client.
    ClearExitClient();
    log::Debug("managed.peers.deferred", {{"reason", "engine_not_ready"},
                                          {"trigger", "self_endpoint_change"},
                                          {"frame_peers", static_cast<std::int64_t>(peers.size())},
                                          {"err", err}});
    return;
  }
  LogPeersApplied(peers.size());
  ApplyExitClient(*frame);
}

// Called by the engine when the addresses its peers are reached at change. Those addresses need
// routes around the tunnel, so the network settings are published again and the exit client is
// applied anew. Without a frame the addresses are only stored, and the next Apply takes them into
// its bypass routes.
void FrameApplier::OnPeerTransportEndpointsChanged(const std::vector<base::Addr>& addrs) {
  std::vector<base::Addr> unique(addrs.begin(), addrs.end());
  // After this an IPv4 address and its IPv4-mapped IPv6 form compare equal. Sorting then puts
  // equal ones side by side, as std::unique needs, and gives the list a fixed order, so the
  // comparison in RecordLocked does not see a change when only the order differs.
  for (base::Addr& a : unique) a = a.Unmap();
  std::sort(unique.begin(), unique.end());
  unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
  std::shared_ptr<const agent::NetMapFrame> frame;
  {
    std::lock_guard lk(mu_);
    exit_dynamic_bypass_ = unique;
    if (have_frame_) frame = latest_frame_;
  }
  if (!frame) return;
  if (with_.store) {
    auto [cfg, peers] = SnapshotForBaseline();
    PublishNetworkSettings(*frame, cfg, peers, SettingsBypassRoutes(peers, addrs, *frame));
  }
  ApplyExitClient(*frame);
}

// Drops what belonged to the old network, moves the transport, then refreshes DNS and publishes
// settings, in that order. A failed rebind is logged and the rest still runs.
void FrameApplier::OnNetworkChanged() {
  std::shared_ptr<FrameEngine> engine;
  std::shared_ptr<const agent::NetMapFrame> frame;
  bool secure_dns_override = false;
  {
    std::lock_guard lk(mu_);
    engine = EngineLocked();
    if (have_frame_) frame = latest_frame_;
    // A machine key's secure DNS works without any frame, so it alone is reason enough to refresh
    // DNS.
    secure_dns_override = machine_key_secure_dns_.has_value();
    // Addresses of the old network.
    exit_dynamic_bypass_.clear();
  }
  ClearExitClient();
  if (engine) {
    if (base::Error err = engine->RebindTransport()) {
      log::Warn("managed.transport.rebind_failed", {{"trigger", "network_change"}, {"err", err}});
    }
  }
  // The system's resolvers again, a new secure-DNS health generation, the server anew.
  if (frame || secure_dns_override) RefreshDNS();
  if (frame && with_.store) {
    auto [cfg, peers] = SnapshotForBaseline();
    // Read from the engine after the rebind. The stored list was emptied above and fills again
    // when the engine next reports its endpoints.
    const std::vector<base::Addr> transport =
        engine ? engine->CurrentPeerTransportEndpoints() : std::vector<base::Addr>{};
    PublishNetworkSettings(*frame, cfg, peers, SettingsBypassRoutes(peers, transport, *frame));
  }
}

// Applies the exit client and the detail routes once more from the latest frame, without handing
// over any peers. Without an engine or a frame there is nothing to act on, and the next Replay or
// Apply covers both.
void FrameApplier::ReapplyExit() {
  std::shared_ptr<FrameEngine> engine;
  std::shared_ptr<const agent::NetMapFrame> frame;
  {
    std::lock_guard lk(mu_);
    engine = EngineLocked();
    if (have_frame_) frame = latest_frame_;
  }
  if (!engine || !frame) return;
  ApplyExitClient(*frame);
  ApplyBypassDetailRoutes(FrameBypassDetailRoutes(*frame));
}

void FrameApplier::RefreshPrivilegedBlocks() {
  auto pam = runtime_.Privileged();
  // When the refresh reports no change the filter is left alone. If no engine runs, nothing is
  // lost by returning below: InstallFilterLocked asks for the blocked targets again for the next
  // one.
  if (!pam || !pam->RefreshTranslations()) return;
  std::lock_guard lk(mu_);
  std::shared_ptr<FrameEngine> engine = EngineLocked();
  if (!engine || !latest_frame_) return;
  engine->SetPacketFilter(FramePacketFilter(pam->BlockedTargets(), *latest_frame_));
}

// Returns whether a frame is there, so a timeout, a cancelled context and Stop all give false.
// With a zero duration it just reports the present state.
bool FrameApplier::WaitFirstFrame(const base::Context& ctx, base::Duration d) {
  const auto deadline = std::chrono::steady_clock::now() + d;
  std::unique_lock lk(mu_);
  while (!have_frame_ && active_ && !ctx.Done()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    // Cancelling the context does not signal the condition variable, so the wait is cut into
    // slices of at most 50 ms. A timeout of 120 ms without a frame waits about 50, 50 and 20 ms.
    frame_cv_.wait_for(lk, std::min<base::Duration>(deadline - now, kFirstFramePoll));
  }
  return have_frame_;
}

// Stored even without an engine, so that Replay can pass it on. The engine is called after mu_ is
// released.
void FrameApplier::OnHomeRegionChanged(const std::string& region) {
  std::shared_ptr<FrameEngine> engine;
  {
    std::lock_guard lk(mu_);
    latest_home_region_ = region;
    engine = EngineLocked();
  }
  if (engine) engine->SetHomeRegion(region);
}

// A null ranking is stored and passed on as null, which takes the previous one away from the
// engine.
void FrameApplier::OnRelayRankingChanged(netcheck::RankingPtr ranking) {
  std::shared_ptr<FrameEngine> engine;
  {
    std::lock_guard lk(mu_);
    latest_relay_ranking_ = ranking;
    engine = EngineLocked();
  }
  if (engine) engine->SetRelayRanking(ranking ? RelayRankingView(std::move(ranking)) : nullptr);
}

// ---- collaborators that may be absent ----

void FrameApplier::ClearExitExecution() {
  if (with_.exit) with_.exit->ClearExitExecution();
  // The host routes around the tunnel go with the exit: the next frame's replay brings back
  // those it still wants.
  if (base::Error err = with_.data_plane->ClearBypassRoutes()) {
    log::Warn("bypass_route.cleanup_failed", {{"err", err}});
  }
}

// Drops the client side of the exit only; unlike ClearExitExecution it leaves the routes around
// the tunnel standing.
void FrameApplier::ClearExitClient() {
  if (with_.exit) with_.exit->ClearExitClient();
}

void FrameApplier::ApplyExitNode(const agent::NetMapFrame& frame) {
  if (with_.exit) with_.exit->ApplyExitNode(frame);
}

void FrameApplier::ApplyExitClient(const agent::NetMapFrame& frame) {
  if (with_.exit) with_.exit->ApplyExitClient(frame);
}

void FrameApplier::ResetSecureDNSConnections() {
  if (with_.dns) with_.dns->ResetSecureDNSConnections();
}

void FrameApplier::ApplyBypassDetailRoutes(const std::vector<base::Prefix>& routes) {
  // A failure is logged and not returned, so the steps before it stay in effect and a later frame
  // tries again.
  if (base::Error err = with_.data_plane->ReconcileBypassRoutes(routes)) {
    log::Warn("bypass_route.reconcile_failed", {{"err", err}});
  }
}

// ---- the DNS frame ----

agent::NetMapFrame FrameApplier::EffectiveDNSFrame(const agent::NetMapFrame& frame) const {
  // Returns a copy, since the frame itself is shared and must not be modified. The machine key's
  // override takes the place of the frame's own secure DNS; without an override the frame's stays.
  // Applying it twice gives the same result, which happens when ApplyMachineKeyOverrideLocked
  // passes its frame on. Takes mu_, so the caller must not hold it.
  std::optional<agent::NetMapSecureDNS> over;
  {
    std::lock_guard lk(mu_);
    over = machine_key_secure_dns_;
  }
  agent::NetMapFrame out = frame;
  if (over) out.secure_dns = std::move(over);
  return out;
}

std::pair<agent::NetMapFrame, base::Error> FrameApplier::BindSecureDNS(
    const agent::NetMapFrame& frame) const {
  agent::NetMapFrame f = EffectiveDNSFrame(frame);
  std::string origin, token;
  {
    std::lock_guard lk(mu_);
    origin = account_.controlplane_url;
    // With an override in force the token is the machine key's secret, and the origin is the key's
    // own control-plane address or, if that is empty, the account's. Without one, both come from
    // the account.
    if (machine_key_secure_dns_) {
      if (!machine_key_controlplane_url_.empty()) origin = machine_key_controlplane_url_;
      token = machine_key_secret_;
    } else {
      token = account_.device_token;
    }
  }
  return BindSecureDNSFrame(origin, token, std::move(f));
}

// Takes dns_mu_ for callers that do not hold it yet; code already under that lock calls the
// variant below.
std::vector<std::string> FrameApplier::ApplyDNSFrame(const agent::NetMapFrame& frame) {
  std::lock_guard dns(dns_mu_);
  return ApplyDNSFrameLocked(frame);
}

// Binds the frame to its origin and token and gives it to the DNS collaborator. After a failed
// binding the error is logged and the frame that BindSecureDNS returned is still applied. The
// result is the list of search domains, taken from the frame when there is no collaborator. Needs
// dns_mu_ held and mu_ free.
std::vector<std::string> FrameApplier::ApplyDNSFrameLocked(const agent::NetMapFrame& frame) {
  auto [bound, err] = BindSecureDNS(frame);
  if (err) {
    log::Error(
        "managed.secure_dns.invalid",
        {{"reason", "controlplane_origin_invalid"}, {"action", "fail_closed"}, {"err", err}});
  }
  if (!with_.dns) return bound.dns ? bound.dns->search_domains : std::vector<std::string>{};
  return with_.dns->Apply(bound);
}

void FrameApplier::SetMachineKeySecureDNS(std::optional<agent::NetMapSecureDNS> secure_dns) {
  // Held from reading the latest frame until its settings are published: a frame stored
  // meanwhile is applied after this, never overwritten by the older one read here.
  std::lock_guard dns_lk(dns_mu_);
  {
    std::lock_guard lk(mu_);
    // The authorization is not kept with the override; BindSecureDNS makes it from the stored
    // secret each time, so a new secret cannot be shadowed by an old value here.
    if (secure_dns) secure_dns->authorization.clear();
    // The poller repeats its answer every refresh (and "none" every minute without a key
    // file): the same override again changes nothing, so the DNS server's cache, the health
    // generation and the system's DNS settings are left alone.
    const bool same =
        secure_dns.has_value() == machine_key_secure_dns_.has_value() &&
        (!secure_dns || (secure_dns->resolver_url == machine_key_secure_dns_->resolver_url &&
                         secure_dns->fallback == machine_key_secure_dns_->fallback));
    machine_key_secure_dns_ = secure_dns;
    // Cleared even when nothing changed and the function returns just below, so no secret stays
    // behind without an override to use it.
    if (!secure_dns) {
      machine_key_secret_.clear();
      machine_key_controlplane_url_.clear();
    }
    if (same) return;
  }
  ApplyMachineKeyOverrideLocked();
}

// For changes that SetMachineKeySecureDNS cannot see, such as a new secret or control-plane
// address under the same override: it applies the override without comparing.
void FrameApplier::ReapplyMachineKeySecureDNS() {
  std::lock_guard dns_lk(dns_mu_);
  ApplyMachineKeyOverrideLocked();
}

// Applies DNS from the latest frame with the current override, then publishes settings from the
// stored configuration, peers and transport addresses. Without a frame it works from an empty one,
// so the override takes effect before the first frame arrives. When the override was just removed,
// the frame's own secure DNS comes back this way. The caller holds dns_mu_.
void FrameApplier::ApplyMachineKeyOverrideLocked() {
  std::shared_ptr<const agent::NetMapFrame> latest;
  std::optional<peer::Config> cfg;
  std::vector<peer::PeerConfig> peers;
  std::vector<base::Addr> dynamic_bypass;
  {
    std::lock_guard lk(mu_);
    if (have_frame_) latest = latest_frame_;
    cfg = cfg_;
    peers = latest_peers_;
    dynamic_bypass = exit_dynamic_bypass_;
  }
  const agent::NetMapFrame frame = EffectiveDNSFrame(latest ? *latest : agent::NetMapFrame{});
  ApplyDNSFrameLocked(frame);
  if (!with_.store) return;
  PublishNetworkSettings(frame, cfg, peers, SettingsBypassRoutes(peers, dynamic_bypass, frame));
}

std::optional<agent::NetMapSecureDNS> FrameApplier::MachineKeySecureDNS() const {
  std::lock_guard lk(mu_);
  return machine_key_secure_dns_;
}

// Only stores the secret; it takes effect at the next binding. Setting an equal override
// afterwards returns early and does not bind, so ReapplyMachineKeySecureDNS is the way to put a
// changed secret to use at once.
void FrameApplier::SetMachineKeySecret(std::string secret) {
  std::lock_guard lk(mu_);
  machine_key_secret_ = std::move(secret);
}

// Also only stored until the next binding. An empty address makes BindSecureDNS fall back to the
// account's origin.
void FrameApplier::SetMachineKeyControlplaneURL(std::string url) {
  std::lock_guard lk(mu_);
  machine_key_controlplane_url_ = std::move(url);
}

void FrameApplier::RefreshDNS() {
  if (!with_.dns) return;
  std::lock_guard dns(dns_mu_);
  // Read after dns_mu_ is taken, so the refresh works from the newest frame even if it had to wait
  // behind another DNS change.
  std::shared_ptr<const agent::NetMapFrame> latest = LatestFrame();
  auto [bound, err] = BindSecureDNS(latest ? *latest : agent::NetMapFrame{});
  if (err) {
    log::Error("managed.secure_dns.invalid", {{"reason", "controlplane_origin_invalid"},
                                              {"action", "fail_closed"},
                                              {"trigger", "network_change"},
                                              {"err", err}});
  }
  with_.dns->Refresh(bound);
}

// ---- views ----

bool FrameApplier::Active() const {
  std::lock_guard lk(mu_);
  return active_;
}

std::optional<peer::Config> FrameApplier::CurrentConfig() const {
  std::lock_guard lk(mu_);
  // Absent when no account is active, whereas SnapshotForBaseline returns the configuration
  // without asking.
  if (!active_ || !cfg_) return std::nullopt;
  return cfg_;
}

// Both are copied under one lock, so the configuration and the peers come from the same moment.
std::pair<std::optional<peer::Config>, std::vector<peer::PeerConfig>>
FrameApplier::SnapshotForBaseline() const {
  std::lock_guard lk(mu_);
  return {cfg_, latest_peers_};
}

std::optional<agent::NetMapRelayMap> FrameApplier::RelayMap() const {
  std::lock_guard lk(mu_);
  return latest_relay_map_;
}

bool FrameApplier::ForwardingWanted() const {
  std::lock_guard lk(mu_);
  return forwarding_wanted_;
}

std::vector<base::Addr> FrameApplier::ExitDynamicBypass() const {
  std::lock_guard lk(mu_);
  return exit_dynamic_bypass_;
}

// Null until the first frame of the account and after Stop. The caller may read the frame without
// a lock, because a recorded frame is replaced and never changed.
std::shared_ptr<const agent::NetMapFrame> FrameApplier::LatestFrame() const {
  std::lock_guard lk(mu_);
  return have_frame_ ? latest_frame_ : nullptr;
}

// Lists the peers that are offline and have an overlay IPv4 address; a peer without one has
// nothing to show as its address and is left out.
std::vector<daemon::DeviceNode> FrameApplier::OfflineDeviceNodes() const {
  std::vector<daemon::DeviceNode> out;
  auto frame = LatestFrame();
  if (!frame) return out;
  for (const agent::NetMapPeer& p : frame->peers) {
    if (PeerOnline(p) || p.overlay_ipv4.empty()) continue;
    daemon::DeviceNode row;
    row.node_id = NodeIDOrKey(p.public_key);
    row.hostname = p.hostname.empty() ? p.device_id : p.hostname;
    row.ip_address = p.overlay_ipv4;
    // A default time point means the peer was never seen, and the row's last_seen then stays
    // absent instead of showing a false date.
    if (p.last_seen_at != agent::TimePoint{}) row.last_seen = base::ZonedTime{p.last_seen_at, 0};
    out.push_back(std::move(row));
  }
  return out;
}

// Peers without a public key have nothing to be listed under and are skipped. If two peers led to
// the same id, the later one in the frame would win. Before the first frame the map is empty.
std::map<std::string, bool> FrameApplier::FramePresenceByNodeID() const {
  std::map<std::string, bool> out;
  if (auto frame = LatestFrame()) {
    for (const agent::NetMapPeer& p : frame->peers) {
      if (!p.public_key.empty()) out[NodeIDOrKey(p.public_key)] = PeerOnline(p);
    }
  }
  return out;
}

std::map<std::string, std::string> FrameApplier::FrameIPv6ByNodeID() const {
  std::map<std::string, std::string> out;
  if (auto frame = LatestFrame()) {
    for (const agent::NetMapPeer& p : frame->peers) {
      if (!p.public_key.empty() && !p.overlay_ipv6.empty())
        out[NodeIDOrKey(p.public_key)] = p.overlay_ipv6;
    }
  }
  return out;
}

std::map<std::string, base::SystemTime> FrameApplier::FrameLastSeenByNodeID() const {
  std::map<std::string, base::SystemTime> out;
  if (auto frame = LatestFrame()) {
    for (const agent::NetMapPeer& p : frame->peers) {
      // Peers without a recorded time are left out, so a missing entry means "not known" and
      // readers do not get a default time.
      if (!p.public_key.empty() && p.last_seen_at != agent::TimePoint{})
        out[NodeIDOrKey(p.public_key)] = p.last_seen_at;
    }
  }
  return out;
}

std::string FrameApplier::SelfOverlayIPv6CIDR() const {
  auto frame = LatestFrame();
  return frame ? frame->self.overlay_ipv6 : std::string();
}

std::string FrameApplier::SelfOverlayIPv6() const {
  std::string cidr = SelfOverlayIPv6CIDR();
  // Without a slash, find gives npos and substr returns the whole text: "addr/64" and "addr" both
  // give "addr", and an empty text stays empty.
  return cidr.substr(0, cidr.find('/'));
}

std::string FrameApplier::FrameSelfHostname() const {
  auto frame = LatestFrame();
  return frame ? frame->self.hostname : std::string();
}

// A connector is a gateway or has connector domains; subnets to probe alone do not make one,
// although they are enough for WantsForwarding. An exit node needs a network id, as it does there.
// Without a frame the roles keep their defaults.
FrameApplier::SelfRoles FrameApplier::FrameSelfRoles() const {
  SelfRoles roles;
  if (auto frame = LatestFrame()) {
    roles.connector = frame->self.gateway || !frame->self.connector_domains.empty();
    roles.exit_node = frame->exit_node && !frame->exit_node->network_id.empty();
  }
  return roles;
}

// The first search domain stands for the frame; the result is empty without a frame, a DNS section
// or any domain. It reads the frame itself, not what the DNS collaborator returned.
std::string FrameApplier::FrameSearchDomain() const {
  auto frame = LatestFrame();
  if (!frame || !frame->dns || frame->dns->search_domains.empty()) return {};
  return frame->dns->search_domains.front();
}

}  // namespace corvane::managed

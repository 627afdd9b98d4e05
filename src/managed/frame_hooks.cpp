// The frame applier's two collaborators over this daemon's own components: the tunnel engine
// and the state store.

#include "managed/frame_hooks.h"

#include <utility>

#include "daemon/state_store.h"
#include "tunnel/engine.h"

namespace corvane::managed {

namespace {

// Forwards each call to one engine, adding no locking, caching or error handling of its own. It
// shares ownership, so the engine lives at least as long as the adapter. The pointer is not
// checked here; FrameEngineOf does that before construction.
class TunnelFrameEngine final : public FrameEngine {
 public:
  explicit TunnelFrameEngine(std::shared_ptr<tunnel::Engine> e) : e_(std::move(e)) {}

  bool TransportBypassActive() override { return e_->TransportBypassActive(); }
  void SetPacketFilter(std::shared_ptr<filter::Filter> filter) override {
    e_->SetPacketFilter(std::move(filter));
  }
  // The handler is moved into the engine and no copy stays here. Destroying the adapter does not
  // unregister it, nor the callbacks set below, so what they capture must not depend on the
  // adapter's lifetime.
  void SetResourceAuthenticationHandler(
      std::function<void(const tunnel::ResourceAuthenticationChallenge&)> handler) override {
    e_->SetResourceAuthenticationHandler(std::move(handler));
  }
  void SetResourceAuthenticationChallenges(
      const std::vector<tunnel::ResourceAuthenticationChallenge>& challenges) override {
    e_->SetResourceAuthenticationChallenges(challenges);
  }
  void SetAccessLockTargets(const std::vector<tunnel::AccessLockTarget>& targets) override {
    e_->SetAccessLockTargets(targets);
  }
  void SetConnectionObserver(std::shared_ptr<tunnel::ConnectionObserver> observer) override {
    e_->SetConnectionObserver(std::move(observer));
  }
  void SetForwardingEnabled(bool on) override { e_->SetForwardingEnabled(on); }
  // The view is passed on without a copy, so the caller's text must stay valid until the call
  // returns.
  void SetLocalIPv6(std::string_view prefix) override { e_->SetLocalIPv6(prefix); }
  void UpdateInfra(const std::string& relay, const std::string& stun,
                   const std::string& ticket) override {
    e_->UpdateInfra(relay, stun, ticket);
  }
  void SetRelayMap(std::shared_ptr<const netmap::NetMapRelayMap> map,
                   const std::unordered_map<std::string, tunnel::PeerRelayHome>& homes) override {
    e_->SetRelayMap(std::move(map), homes);
  }
  void SetHomeRegion(const std::string& region) override { e_->SetHomeRegion(region); }
  void SetRelayRanking(std::shared_ptr<const tunnel::RelayRanking> ranking) override {
    e_->SetRelayRanking(std::move(ranking));
  }
  void SetRelayProbeTrigger(std::function<void()> trigger) override {
    e_->SetRelayProbeTrigger(std::move(trigger));
  }
  void SetHomeRelayNodeChangeCallback(std::function<void(const std::string&)> cb) override {
    e_->SetHomeRelayNodeChangeCallback(std::move(cb));
  }
  void SetEndpointChangeCallback(std::function<void(base::AddrPort)> cb) override {
    e_->SetEndpointChangeCallback(std::move(cb));
  }
  void SetPeerTransportEndpointsChangeCallback(
      std::function<void(const std::vector<base::Addr>&)> cb) override {
    e_->SetPeerTransportEndpointsChangeCallback(std::move(cb));
  }
  // The engine's error goes back unchanged and unlogged; reacting to it is up to the caller.
  base::Error ReconfigurePeers(const std::vector<peer::PeerConfig>& peers) override {
    return e_->ReconfigurePeers(peers);
  }
  base::Error RebindTransport() override { return e_->RebindTransport(); }
  std::vector<base::Addr> CurrentPeerTransportEndpoints() override {
    return e_->CurrentPeerTransportEndpoints();
  }
  // Refers to the engine, not to this adapter: two adapters over the same engine give identities
  // with the same owner, while a replaced engine gives a different one. Being weak, it does not
  // keep the engine alive and expires once the last owner lets go.
  std::weak_ptr<const void> Identity() override { return e_; }

 private:
  const std::shared_ptr<tunnel::Engine> e_;
};

// Forwards to the shared state store, except for the device baseline, which goes to a separate
// callback. The store pointer must not be null; FrameStoreOf ensures that.
class StateFrameStore final : public FrameStore {
 public:
  StateFrameStore(std::shared_ptr<daemon::StateStore> store, std::function<void()> baseline)
      : store_(std::move(store)), baseline_(std::move(baseline)) {}

  void SetNetworkSettings(daemon::NetworkSettings settings) override {
    store_->SetNetworkSettings(std::move(settings));
  }
  // The returned revision is the store's own. An unset mfa_enrolled is handed over as unset, not
  // turned into false.
  std::uint64_t SetResources(std::vector<daemon::Resource> resources,
                             std::optional<bool> mfa_enrolled) override {
    return store_->SetResources(std::move(resources), mfa_enrolled);
  }
  std::uint64_t ResourcesRevision() const override { return store_->ResourcesRevision(); }
  // An unset list and an empty one are different values, and both reach the store as given; the
  // same holds for the clusters below.
  void SetSSHHostAuthorities(std::optional<std::vector<daemon::Authority>> list) override {
    store_->SetSSHHostAuthorities(std::move(list));
  }
  void SetKubernetesClusters(std::optional<std::vector<daemon::Cluster>> list) override {
    store_->SetKubernetesClusters(std::move(list));
  }
  void ReconcileResourceAuthenticationChallenges(const std::set<std::string>& ids) override {
    store_->ReconcileResourceAuthenticationChallenges(ids);
  }
  void SetResourceAuthenticationChallenge(const std::string& resource_id,
                                          const std::string& resource_name,
                                          const std::string& reason) override {
    store_->SetResourceAuthenticationChallenge(resource_id, resource_name, reason);
  }
  void PublishDeviceBaseline() override {
    // Calling an empty std::function would throw std::bad_function_call, so without a callback
    // this does nothing. Otherwise it runs on the caller's thread, under whatever locks the caller
    // holds.
    if (baseline_) baseline_();
  }

 private:
  const std::shared_ptr<daemon::StateStore> store_;
  const std::function<void()> baseline_;
};

}  // namespace

// A null engine gives a null result instead of an adapter that would dereference null on its first
// call, so callers must test what they get. Repeated calls create separate adapters that share the
// engine.
std::shared_ptr<FrameEngine> FrameEngineOf(std::shared_ptr<tunnel::Engine> engine) {
  if (!engine) return nullptr;
  return std::make_shared<TunnelFrameEngine>(std::move(engine));
}

// Without a store there is no adapter, and the baseline callback is dropped along with it. An
// empty callback is accepted, as PublishDeviceBaseline checks for it.
std::shared_ptr<FrameStore> FrameStoreOf(std::shared_ptr<daemon::StateStore> store,
                                         std::function<void()> baseline) {
  if (!store) return nullptr;
  return std::make_shared<StateFrameStore>(std::move(store), std::move(baseline));
}

}  // namespace corvane::managed

// Relay client holders: at most one relay connection per relay endpoint, shared by every peer
// relayed through it; the dial with its fallback to the relay's addresses, the cool-down after
// a failed dial, the reclaim of unused connections and the unbinding of peers whose
// connection died.

#include <boost/asio/io_context.hpp>
#include <chrono>

#include "base/log.h"
#include "base/runtime.h"
#include "base/sync.h"
#include "base/task_group.h"
#include "dnsos/resolver.h"
#include "netmap/netmap.h"
#include "relay/relay.h"
#include "tunnel/engine.h"
#include "tunnel/relay_internal.h"
#include "wireguard/keys/keys.h"

namespace corvane::tunnel {

namespace log = base::log;
using namespace std::chrono_literals;

// Blocks until one of the two contexts ends. The flags are tested before each wait, so a context
// already done on entry returns at once. The registrations are declared after wake and so
// destroyed before it, as their callbacks signal it by reference.
void WaitEither(const base::Context& a, const base::Context& b) {
  base::Notify wake;
  base::Registration ra = a.OnDone([&wake] { wake.Signal(); });
  base::Registration rb = b.OnDone([&wake] { wake.Signal(); });
  while (!a.Done() && !b.Done()) wake.Wait();
}

TaskGroup::TaskGroup(base::Runtime& rt)
    : group_(std::make_unique<base::TaskGroup>(rt.Io().get_executor(), base::Context::Background(),
                                               "tunnel.engine")) {}

// Joins the threads before the group goes, since their functions may still use the object that
// owns this one.
TaskGroup::~TaskGroup() {
  Wait();
}

base::Error TaskGroup::Go(std::function<void()> fn) {
  // The context the group hands out is dropped, so fn has to watch one of its own; otherwise Wait,
  // and the destructor with it, blocks for as long as fn runs.
  base::Error err = group_->SpawnThread([fn = std::move(fn)](base::Context) { fn(); });
  if (err) log::Warn("tunnel.task.start_failed", {{"err", err}});
  return err;
}

void TaskGroup::Wait() {
  group_->Wait();
}

base::Result<std::string> OwnPublicKeyHexFromConfig(const peer::Config& cfg) {
  auto key = wireguard::keys::ParsePrivateKeyBase64(cfg.local.private_key);
  if (!key) return key.error();
  auto pub = key->Public();
  if (!pub) return pub.error();
  return pub->Hex();
}

base::MonoTime RelayPaths::MigrationNow() const {
  if (migration_clock_) return migration_clock_();
  return std::chrono::steady_clock::now();
}

relay::TLSConfig RelayDialTLSConfig(const std::string& server_name) {
  return {.server_name = RelayHostPart(server_name)};
}

// TLS gets server_name rather than addr, so a dial to one of the relay's bare addresses still goes
// out under the relay's name.
base::Result<std::shared_ptr<relay::Client>> DefaultRelayDial(
    base::Runtime& rt, const base::Context& ctx, const std::string& addr,
    const std::string& server_name, const std::string& ticket, const PrivateKey& key) {
  return relay::Dial(rt, ctx, addr, ticket, RelayDialTLSConfig(server_name), key);
}

// The lambdas capture this, which stays valid because RelayPaths can be neither copied nor
// assigned and owns the holders.
RelayHolders::Seams RelayPaths::RelayHolderSeams() {
  RelayHolders::Seams seams;
  seams.dial = [this](const base::Context& c, const std::string& addr,
                      const std::string& server_name, const std::string& ticket,
                      const PrivateKey& k) {
    if (relay_dial_) return relay_dial_(c, addr, server_name, ticket, k);
    return DefaultRelayDial(rt_, c, addr, server_name, ticket, k);
  };
  seams.now = [this] { return MigrationNow(); };
  seams.addrs_by_hostname = [this](const std::string& server_name) {
    // The shared pointer keeps this map alive while it is read; with no map yet the dial has no
    // fallback addresses.
    std::shared_ptr<const netmap::NetMapRelayMap> map = infra_.RelayMap();
    return map ? map->AddrsByHostname(server_name) : std::vector<base::Addr>{};
  };
  seams.watch = [this](const base::Context& parent, const std::string& endpoint,
                       const RelayClientPtr& client, const base::Context& life) {
    // Captures copies, because the references may be gone by the time the thread runs. A failed
    // start goes back to the holders as the error.
    return background_tasks_.Go([this, parent, endpoint, client, life] {
      WatchRelayClient(parent, endpoint, client, life);
    });
  };
  seams.dead = [this](const std::string& endpoint, const RelayClientPtr& client) {
    OnRelayClientDead(endpoint, client);
  };
  return seams;
}

void RelayPaths::ReclaimIdleRelayHolders() {
  // Endpoints() returns before ReclaimIdle is entered, so the bindings' and the holders' locks do
  // not nest.
  relay_holders_.ReclaimIdle(relay_bindings_.Endpoints());
}

// The watch and the life of one pooled connection: it ends with its creating context (or a
// discard), and its death while the engine runs unbinds the peers on it.
void RelayPaths::WatchRelayClient(base::Context parent, std::string endpoint, RelayClientPtr client,
                                  base::Context life) {
  WaitEither(life, client->Done());
  if (life.Done()) {
    (void)client->Close();
    // The wait is bounded, so a client slow to finish delays the joining of this thread by five
    // seconds at most.
    client->Done().WaitFor(5s);
  }
  // When the parent context has ended, the peers stay bound here. A discard during a run passes
  // this test, so peers still on the connection are unbound as after a death.
  if (parent.Done()) return;
  OnRelayClientDead(endpoint, client);
}

void RelayPaths::OnRelayClientDead(const std::string& endpoint, const RelayClientPtr& client) {
  std::shared_ptr<RelayClientHolder> taken = relay_holders_.Take(endpoint, client);
  // Device and statistics are fetched before the peer set's lock is taken. If either is null,
  // setter stays empty and the bindings are dropped without touching WireGuard's endpoints.
  std::shared_ptr<DeviceConfigurer> dev = seams_.device();
  std::shared_ptr<PeerStatsReader> stats = seams_.peer_stats();
  EndpointSetter setter;
  OnProxyTest on_proxy;
  if (dev && stats) {
    setter = [dev](const PublicKey& k, std::string_view ep) { return dev->UpdateEndpoint(k, ep); };
    on_proxy = WgOnProxy([stats] { return stats->PeerStats(); });
  }
  std::vector<std::pair<std::string, UnboundRelay>> unbound;
  // Dropping the bindings and resetting the endpoints inside WithCurrent keeps a peer removal from
  // coming in between. by_hex lives only in this block, so the reset function must not be kept
  // beyond it.
  peer_set_.WithCurrent([&](const PeerSet::Snapshot& current) {
    std::map<std::string, peer::PeerConfig> by_hex;
    if (setter) by_hex = PeersByHex(*current.peers);
    unbound = relay_bindings_.DropOnClient(
        client, ResetEndpointFromProxy(setter ? &setter : nullptr, on_proxy ? &on_proxy : nullptr,
                                       &by_hex));
  });
  // Discarding and releasing wait until the peer set's lock is free, because a release may call
  // hooks, which must run with no lock held.
  if (taken) taken->Discard();
  for (auto& [key, rec] : unbound) ReleaseUnbound(key, rec);
}

}  // namespace corvane::tunnel

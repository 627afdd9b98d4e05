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

namespace {

constexpr base::Duration kRelayDialTimeout = 10s;
constexpr base::Duration kRelayDialCoolDown = 30s;

// Blocks until one of the two contexts has ended.
void waitEither(const base::Context& a, const base::Context& b) {
  base::Notify wake;
  base::Registration ra = a.OnDone([&wake] { wake.Signal(); });
  base::Registration rb = b.OnDone([&wake] { wake.Signal(); });
  while (!a.Done() && !b.Done()) wake.Wait();
}

bool isNameResolutionError(const base::Error& err) {
  return relay::IsResolveFailure(err) || err.Is(dnsos::ErrNoSuchHost) ||
         err.Is(dnsos::ErrLookupTimeout);
}

}  // namespace

const base::Error errRelayHolderDiscarded =
    base::Error::New("tunnel: relay holder discarded during dial");

taskGroup::taskGroup(base::Runtime& rt)
    : group_(std::make_unique<base::TaskGroup>(rt.Io().get_executor(), base::Context::Background(),
                                               "tunnel.engine")) {}

taskGroup::~taskGroup() {
  Wait();
}

base::Error taskGroup::Go(std::function<void()> fn) {
  base::Error err = group_->SpawnThread([fn = std::move(fn)](base::Context) { fn(); });
  if (err) log::Warn("tunnel.task.start_failed", {{"err", err}});
  return err;
}

void taskGroup::Wait() {
  group_->Wait();
}

Engine::RelayClientHolder::RelayClientHolder(base::Context parent) : parentCtx(std::move(parent)) {
  auto [d, finish] = base::WithCancel(base::Context::Background());
  dialed = d;
  closeDialed = finish;
}

base::Result<std::shared_ptr<Engine::RelayClientHolder>> Engine::RelayClientHolder::awaitDial(
    const base::Context& ctx, std::shared_ptr<RelayClientHolder> self) {
  waitEither(ctx, dialed);
  if (!dialed.Done()) return ctx.Err();
  if (dialErr) return dialErr;
  return self;
}

void Engine::RelayClientHolder::finishDial(base::Error err) {
  dialErr = std::move(err);
  closeDialed();
}

Engine::RelayClientPtr Engine::RelayClientHolder::client() {
  std::lock_guard lock(mu);
  return rc;
}

base::Context Engine::RelayClientHolder::set(RelayClientPtr c) {
  std::lock_guard lock(mu);
  rc = std::move(c);
  auto [l, cancelLife] = base::WithCancel(parentCtx);
  life = l;
  cancel = cancelLife;
  return life;
}

void Engine::RelayClientHolder::discard() {
  RelayClientPtr c;
  base::CancelFunc cf;
  {
    std::lock_guard lock(mu);
    c = std::move(rc);
    cf = std::move(cancel);
    rc.reset();
    cancel = nullptr;
  }
  if (c) (void)c->Close();
  if (cf) cf();
}

base::Result<std::string> ownPublicKeyHexFromConfig(const peer::Config& cfg) {
  auto key = wireguard::keys::ParsePrivateKeyBase64(cfg.Local.PrivateKey);
  if (!key) return key.error();
  auto pub = key->Public();
  if (!pub) return pub.error();
  return pub->Hex();
}

base::MonoTime Engine::migrationNow() const {
  if (migrationClock) return migrationClock();
  return std::chrono::steady_clock::now();
}

relay::TLSConfig relayDialTLSConfig(const std::string& serverName) {
  return {.ServerName = relayHostPart(serverName)};
}

base::Result<std::shared_ptr<relay::Client>> defaultRelayDial(
    base::Runtime& rt, const base::Context& ctx, const std::string& addr,
    const std::string& serverName, const std::string& ticket, const PrivateKey& key) {
  return relay::Dial(rt, ctx, addr, ticket, relayDialTLSConfig(serverName), key);
}

base::Result<std::shared_ptr<Engine::RelayClientHolder>> Engine::relayHolderForEndpoint(
    const base::Context& ctx, const std::string& endpoint, const std::string& serverName,
    const std::string& ticket, const PrivateKey& key) {
  std::shared_ptr<RelayClientHolder> h;
  bool created = false;
  {
    std::lock_guard lock(relayPoolMu);
    if (auto it = relayPool.find(endpoint); it != relayPool.end()) {
      h = it->second;
      h->idle = false;
    } else {
      h = std::make_shared<RelayClientHolder>(ctx);
      relayPool.emplace(endpoint, h);
      created = true;
    }
  }
  // Later callers wait for the dial that is already running.
  if (!created) return h->awaitDial(ctx, h);

  const RelayDialer dial =
      relayDial ? relayDial
                : RelayDialer([this](const base::Context& c, const std::string& addr,
                                     const std::string& serverName, const std::string& ticket,
                                     const PrivateKey& k) {
                    return defaultRelayDial(rt, c, addr, serverName, ticket, k);
                  });
  auto [dctx, dcancel] = base::WithTimeout(ctx, kRelayDialTimeout);
  base::Result<RelayClientPtr> res = dial(dctx, endpoint, serverName, ticket, key);
  if (!res) res = dialRelayAddrFallback(ctx, dial, endpoint, serverName, ticket, key, res.error());
  base::Error err = res ? base::Error() : res.error();
  RelayClientPtr client = res ? *res : nullptr;
  base::Context life;
  {
    std::lock_guard lock(relayPoolMu);
    if (err) {
      relayDialFailedAt[endpoint] = migrationNow();
    } else {
      relayDialFailedAt.erase(endpoint);
    }
    auto it = relayPool.find(endpoint);
    const bool ours = it != relayPool.end() && it->second == h;
    if (err && ours) {
      relayPool.erase(it);
    } else if (!err && ours) {
      life = h->set(client);
    } else if (!err) {
      err = errRelayHolderDiscarded;
    }
  }
  if (err) {
    if (client) (void)client->Close();
    h->finishDial(err);
    dcancel();
    return err;
  }
  h->finishDial({});
  if (base::Error werr = backgroundTasks.Go([this, parent = ctx, endpoint, client, life] {
        watchRelayClient(parent, endpoint, client, life);
      })) {
    // Unwatched, its end would go unnoticed: closed now, it is dialled again when needed.
    (void)client->Close();
    onRelayClientDead(endpoint, client);
  }
  dcancel();
  return h;
}

base::Result<Engine::RelayClientPtr> Engine::dialRelayAddrFallback(
    const base::Context& ctx, const RelayDialer& dial, const std::string& endpoint,
    const std::string& serverName, const std::string& ticket, const PrivateKey& key,
    base::Error first) {
  if (!isNameResolutionError(first)) return first;
  std::string_view host, port;
  if (!base::SplitHostPort(endpoint, &host, &port) || port.empty()) return first;
  std::shared_ptr<const netmap::NetMapRelayMap> map;
  {
    std::lock_guard lock(infraMu);
    map = relayMap;
  }
  if (!map) return first;
  const std::vector<base::Addr> addrs = map->AddrsByHostname(serverName);
  if (addrs.empty()) return first;
  auto [fctx, fcancel] = base::WithTimeout(ctx, kRelayDialTimeout);
  base::Error err = first;
  for (const base::Addr& a : addrs) {
    const std::string text = a.String();
    const std::string target = text.find(':') != std::string::npos
                                   ? "[" + text + "]:" + std::string(port)
                                   : text + ":" + std::string(port);
    base::Result<RelayClientPtr> res = dial(fctx, target, serverName, ticket, key);
    if (res) {
      log::Info("tunnel.relay_dial.address_fallback",
                {{"endpoint", endpoint}, {"addr", target}, {"dns_err", first}});
      fcancel();
      return res;
    }
    std::string message =
        base::Sprintf("%s; via %s: %s", err.Message(), target, res.error().Message());
    err = base::Error::WithCause(std::move(message), base::Error::Join({err, res.error()}));
  }
  fcancel();
  return err;
}

bool Engine::relayDialCoolingDown(const std::string& endpoint, base::MonoTime now) {
  std::lock_guard lock(relayPoolMu);
  auto it = relayDialFailedAt.find(endpoint);
  return it != relayDialFailedAt.end() && now - it->second < kRelayDialCoolDown;
}

std::shared_ptr<Engine::RelayClientHolder> Engine::takeRelayHolder(const std::string& endpoint,
                                                                   const RelayClientPtr& client) {
  std::lock_guard lock(relayPoolMu);
  auto it = relayPool.find(endpoint);
  if (it == relayPool.end() || !client || it->second->client() != client) return nullptr;
  auto h = std::move(it->second);
  relayPool.erase(it);
  return h;
}

void Engine::reclaimIdleRelayHolders() {
  std::unordered_set<std::string> bound;
  {
    std::lock_guard lock(relayMu);
    for (const auto& [key, endpoint] : relayPeerEndpoint) bound.insert(endpoint);
  }
  std::vector<std::shared_ptr<RelayClientHolder>> collected;
  {
    std::lock_guard lock(relayPoolMu);
    for (auto it = relayPool.begin(); it != relayPool.end();) {
      RelayClientHolder& h = *it->second;
      const bool inUse = bound.count(it->first) > 0 || h.client() == nullptr;
      if (inUse || !h.idle) {
        h.idle = !inUse;
        ++it;
        continue;
      }
      collected.push_back(std::move(it->second));
      it = relayPool.erase(it);
    }
  }
  for (auto& h : collected) h->discard();
}

void Engine::discardAllRelayHolders() {
  std::vector<std::shared_ptr<RelayClientHolder>> all;
  {
    std::lock_guard lock(relayPoolMu);
    for (auto& [endpoint, h] : relayPool) all.push_back(std::move(h));
    relayPool.clear();
  }
  for (auto& h : all) h->discard();
}

// The watch and the life of one pooled connection: it ends with its creating context (or a
// discard), and its death while the engine runs unbinds the peers on it.
void Engine::watchRelayClient(base::Context parent, std::string endpoint, RelayClientPtr client,
                              base::Context life) {
  waitEither(life, client->Done());
  if (life.Done()) {
    (void)client->Close();
    client->Done().WaitFor(5s);
  }
  if (parent.Done()) return;
  onRelayClientDead(endpoint, client);
}

void Engine::onRelayClientDead(const std::string& endpoint, const RelayClientPtr& client) {
  std::shared_ptr<RelayClientHolder> taken = takeRelayHolder(endpoint, client);
  std::shared_ptr<DeviceConfigurer> dev = currentDevice();
  std::shared_ptr<PeerStatsReader> stats = currentPeerStatsReader();
  EndpointSetter setter;
  OnProxyTest onProxy;
  if (dev && stats) {
    setter = [dev](const PublicKey& k, std::string_view ep) { return dev->UpdateEndpoint(k, ep); };
    onProxy = wgOnProxy([stats] { return stats->PeerStats(); });
  }
  std::vector<std::pair<std::string, UnboundRelay>> unbound;
  peerSet.WithCurrent([&](const PeerSet::Snapshot& current) {
    std::map<std::string, peer::PeerConfig> by_hex;
    if (setter) by_hex = peersByHex(*current.peers);
    std::lock_guard lock(relayMu);
    std::vector<std::string> keys;
    for (const auto& [key, c] : relayPeerClient) {
      if (c == client) keys.push_back(key);
    }
    for (const std::string& key : keys) {
      const peer::PeerConfig* cfg_for = nullptr;
      if (auto it = by_hex.find(key); it != by_hex.end()) cfg_for = &it->second;
      unbound.emplace_back(key, dropRelayBindingLocked(setter ? &setter : nullptr,
                                                       onProxy ? &onProxy : nullptr, key, cfg_for));
    }
  });
  if (taken) taken->discard();
  for (auto& [key, rec] : unbound) releaseUnbound(key, rec);
}

}  // namespace corvane::tunnel

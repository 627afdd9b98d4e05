// Relay bindings: the record that a peer's traffic goes through a relay connection's local
// proxy, and the rules for undoing it.

#include <cctype>
#include <cstring>

#include "base/log.h"
#include "relay/relay.h"
#include "tunnel/engine.h"
#include "tunnel/relay_internal.h"

namespace corvane::tunnel {

namespace log = base::log;

const base::Error kErrRelayConnectionLost =
    base::Error::New("tunnel: relay connection lost before binding");
const base::Error kErrPeerRemovedBeforeBinding =
    base::Error::New("tunnel: peer removed before relay binding");

std::optional<PublicKey> DecodeRelayPeerPubKeyHex(std::string_view key) {
  if (key.size() != 64) return std::nullopt;
  PublicKey out;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = nibble(key[2 * i]), lo = nibble(key[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

void Engine::BindRelayEndpoint(const std::string& key, const std::string& endpoint) {
  std::lock_guard lock(relay_mu_);
  relay_peer_endpoint_[key] = endpoint;
}

void Engine::RollbackRelayReservation(const std::string& key, const std::string& endpoint) {
  std::lock_guard lock(relay_mu_);
  auto it = relay_peer_endpoint_.find(key);
  if (it != relay_peer_endpoint_.end() && it->second == endpoint) relay_peer_endpoint_.erase(it);
}

bool Engine::RelayClientAliveLocked(const std::string& key, const RelayClientPtr& client) {
  if (!client || !client->Closed()) return true;
  if (DecodeRelayPeerPubKeyHex(key)) rearmed_relays_.insert(key);
  return false;
}

base::Result<std::uint64_t> Engine::BindRelayedPeer(const EndpointSetter& setter,
                                                    const std::string& proxyAddr,
                                                    const std::string& endpoint,
                                                    const RelayClientPtr& client,
                                                    const PublicKey& peer) {
  const std::string key = peer.Hex();
  // The peer set cannot publish a removal meanwhile: a peer it removes later has its binding
  // released with the removal.
  return peer_set_.WithCurrent(
      [&](const PeerSet::Snapshot& current) -> base::Result<std::uint64_t> {
        bool known = false;
        for (const PeerStatusTemplate& t : *current.templates) {
          if (t.PublicKeyHex == key) {
            known = true;
            break;
          }
        }
        if (!known) return kErrPeerRemovedBeforeBinding;
        std::lock_guard lock(relay_mu_);
        if (!RelayClientAliveLocked(key, client)) return kErrRelayConnectionLost;
        // WireGuard and the tables change together: no other binding change comes between.
        if (base::Error err = setter(peer, proxyAddr)) return err;
        relay_proxy_addr_[key] = proxyAddr;
        relay_peer_endpoint_[key] = endpoint;
        relay_peer_client_[key] = client;
        rearmed_relays_.erase(key);
        relay_peer_gen_[key] = ++relay_gen_;
        return relay_gen_;
      });
}

std::pair<std::uint64_t, bool> Engine::MarkRelayedWithEndpoint(const std::string& key,
                                                               const std::string& proxyAddr,
                                                               const std::string& endpoint,
                                                               const RelayClientPtr& client) {
  std::lock_guard lock(relay_mu_);
  if (!RelayClientAliveLocked(key, client)) return {0, false};
  relay_proxy_addr_[key] = proxyAddr;
  relay_peer_endpoint_[key] = endpoint;
  relay_peer_client_[key] = client;
  rearmed_relays_.erase(key);
  relay_peer_gen_[key] = ++relay_gen_;
  return {relay_gen_, true};
}

bool Engine::IsRelayed(const std::string& keyHex) {
  std::lock_guard lock(relay_mu_);
  return relay_proxy_addr_.count(keyHex) > 0;
}

std::optional<std::string> Engine::RelayProxyAddrFor(const std::string& keyHex) const {
  std::lock_guard lock(relay_mu_);
  auto it = relay_proxy_addr_.find(keyHex);
  if (it == relay_proxy_addr_.end()) return std::nullopt;
  return it->second;
}

bool Engine::RelayRearmed(const std::string& keyHex) {
  std::lock_guard lock(relay_mu_);
  return rearmed_relays_.count(keyHex) > 0;
}

std::unordered_set<std::string> Engine::RelayedPeerKeys() const {
  std::lock_guard lock(relay_mu_);
  std::unordered_set<std::string> out;
  for (const auto& [key, proxy] : relay_proxy_addr_) {
    if (DecodeRelayPeerPubKeyHex(key)) out.insert(key);
  }
  return out;
}

Engine::UnboundRelay Engine::UnbindRelayLocked(const std::string& key, bool rearm) {
  UnboundRelay rec;
  bool was_bound = false;
  if (auto it = relay_proxy_addr_.find(key); it != relay_proxy_addr_.end()) {
    rec.proxyAddr = std::move(it->second);
    relay_proxy_addr_.erase(it);
    was_bound = true;
  }
  if (rearm) {
    if (was_bound && DecodeRelayPeerPubKeyHex(key)) rearmed_relays_.insert(key);
  } else {
    rearmed_relays_.erase(key);
  }
  if (auto it = relay_peer_client_.find(key); it != relay_peer_client_.end()) {
    rec.client = std::move(it->second);
    relay_peer_client_.erase(it);
  }
  if (auto it = relay_peer_gen_.find(key); it != relay_peer_gen_.end()) {
    rec.gen = it->second;
    relay_peer_gen_.erase(it);
  }
  if (auto it = relay_peer_endpoint_.find(key); it != relay_peer_endpoint_.end()) {
    std::string endpoint = std::move(it->second);
    relay_peer_endpoint_.erase(it);
    bool referenced = false;
    for (const auto& [k, ep] : relay_peer_endpoint_) {
      if (ep == endpoint) {
        referenced = true;
        break;
      }
    }
    if (!referenced) rec.reclaim = std::move(endpoint);
  }
  return rec;
}

std::string Engine::WgSelfEndpoint() const {
  std::uint16_t port = ListenPort();
  if (port == 0) port = cfg_.Local.ListenPort;
  return "127.0.0.1:" + std::to_string(port);
}

Engine::OnProxyTest Engine::WgOnProxy(std::function<base::Result<PeerStatsMap>()> read) {
  struct state {
    bool loaded = false;
    bool failed = false;
    PeerStatsMap stats;
  };
  auto st = std::make_shared<state>();
  return [st, read = std::move(read)](const std::string& key, const std::string& proxy) {
    if (!st->loaded) {
      st->loaded = true;
      base::Result<PeerStatsMap> got = read();
      if (got) {
        st->stats = std::move(*got);
      } else {
        st->failed = true;
        log::Warn("tunnel.peer.stats.read_failed",
                  {{"loop", "relay_unbind"}, {"err", got.error()}});
      }
    }
    if (st->failed) return true;
    auto it = st->stats.find(key);
    return it != st->stats.end() && it->second.Endpoint == proxy;
  };
}

Engine::UnboundRelay Engine::DropRelayBindingLocked(const EndpointSetter* setter,
                                                    const OnProxyTest* on_proxy,
                                                    const std::string& key,
                                                    const peer::PeerConfig* peer_cfg) {
  UnboundRelay rec = UnbindRelayLocked(key, true);
  std::optional<PublicKey> pub = DecodeRelayPeerPubKeyHex(key);
  if (pub && setter && *setter && !rec.proxyAddr.empty() &&
      (!on_proxy || !*on_proxy || (*on_proxy)(key, rec.proxyAddr))) {
    // WireGuard must stop sending to a proxy that is about to go away.
    const std::string target =
        peer_cfg && !peer_cfg->Endpoint.empty() ? peer_cfg->Endpoint : WgSelfEndpoint();
    if (base::Error err = (*setter)(*pub, target)) {
      log::Warn("tunnel.relay_fallback.endpoint.reset_failed",
                {{"name", peer_cfg ? peer_cfg->Name : std::string()}, {"err", err}});
    }
  }
  return rec;
}

void Engine::DetachUnbound(const std::string& key, UnboundRelay& rec) {
  if (!rec.client) return;
  if (!rec.reclaim.empty()) {
    rec.holder = relay_holders_.Take(rec.reclaim, rec.client);
    if (rec.holder) return;  // the whole connection goes
  }
  if (std::optional<PublicKey> pub = DecodeRelayPeerPubKeyHex(key)) rec.client->RemovePeer(*pub);
}

void Engine::FinishUnbind(const std::string& key, UnboundRelay& rec) {
  if (relay_unbind_hook_) relay_unbind_hook_(key);
  if (rec.holder) rec.holder->Discard();
  ForgetMigration(key, rec.gen);
}

void Engine::ReleaseUnbound(const std::string& key, UnboundRelay& rec) {
  DetachUnbound(key, rec);
  FinishUnbind(key, rec);
}

void Engine::UnmarkRelayed(const std::string& keyHex) {
  UnboundRelay rec;
  {
    std::lock_guard lock(relay_mu_);
    rec = UnbindRelayLocked(keyHex, false);
  }
  ReleaseUnbound(keyHex, rec);
}

std::function<void()> Engine::ReleaseRemovedBindings(const std::vector<std::string>& removed_hex) {
  auto released = std::make_shared<std::vector<std::pair<std::string, UnboundRelay>>>();
  {
    std::lock_guard lock(relay_mu_);
    for (const std::string& hex : removed_hex)
      released->emplace_back(hex, UnbindRelayLocked(hex, false));
  }
  return [this, released] {
    for (auto& [hex, rec] : *released) ReleaseUnbound(hex, rec);
  };
}

void Engine::ReassertRelayEndpoints(DeviceConfigurer& dev, const std::vector<PublicKey>& replaced) {
  std::lock_guard lock(relay_mu_);
  if (relay_proxy_addr_.empty()) return;
  for (const PublicKey& key : replaced) {
    auto it = relay_proxy_addr_.find(key.Hex());
    if (it == relay_proxy_addr_.end() || it->second.empty()) continue;
    if (base::Error err = dev.UpdateEndpoint(key, it->second)) {
      log::Warn("tunnel.relay.endpoint_restore_failed", {{"peer", key.Short()}, {"err", err}});
    }
  }
}

}  // namespace corvane::tunnel

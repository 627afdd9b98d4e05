// Relay bindings: the table of which key sends through which relay connection's local proxy,
// and the relay paths' rules for making and undoing a binding.

#include "tunnel/relay_bindings.h"

#include <cctype>
#include <cstring>

#include "base/log.h"
#include "relay/relay.h"
#include "tunnel/engine.h"
#include "tunnel/relay_internal.h"

namespace corvane::tunnel {

namespace log = base::log;

// Keeps, under one mutex, which hex key sends through which local relay proxy, and lets a callback
// move WireGuard's endpoint in the same lock hold as the table entry. A key may start as an
// endpoint reservation, becomes bound through Bind, and leaves through an unbind call that hands
// back an Unbound record. The RelayPaths methods check the peer set before binding a peer and,
// once the table lock is released, use that record to detach the peer or its whole connection.
// Where both are needed, the peer set is held first and the table lock second.
const base::Error kErrRelayConnectionLost =
    base::Error::New("tunnel: relay connection lost before binding");
// Kept apart from the lost-connection error because the fallback loop reacts differently: a lost
// connection rules its endpoint out for the rest of the pass, while a removed peer is skipped
// without a warning.
const base::Error kErrPeerRemovedBeforeBinding =
    base::Error::New("tunnel: peer removed before relay binding");

// Accepts 64 hex digits in either case. A wrong length or another character gives nullopt, which
// is how the table tells pseudo-peers from peers.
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
    // The first digit of a pair is the high half: "a7" gives 10 << 4 | 7 = 167.
    out.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

// ---- the table ----

bool RelayBindings::IsPeerKey(const std::string& key) {
  return DecodeRelayPeerPubKeyHex(key).has_value();
}

// Replaces any endpoint the key already has but adds no proxy, client or generation, so a key that
// is only reserved is not bound. The reservation still counts in the reference scan of
// UnbindLocked, which keeps another key's unbind from offering the same endpoint for reclaim.
void RelayBindings::Reserve(const std::string& key, const std::string& endpoint) {
  std::lock_guard lock(mu_);
  endpoint_[key] = endpoint;
}

// The comparison protects a reservation that has since been replaced: rolling back r1 when the key
// now holds r2 changes nothing.
void RelayBindings::Rollback(const std::string& key, const std::string& endpoint) {
  std::lock_guard lock(mu_);
  auto it = endpoint_.find(key);
  if (it != endpoint_.end() && it->second == endpoint) endpoint_.erase(it);
}

// Caller holds mu_. The re-arm mark outlives the failed bind, so the fallback loop counts the peer
// as failed even if its last handshake is recent.
bool RelayBindings::ClientAliveLocked(const std::string& key, const RelayClientPtr& client) {
  if (!client || !client->Closed()) return true;
  if (IsPeerKey(key)) rearmed_.insert(key);
  return false;
}

base::Result<std::uint64_t> RelayBindings::Bind(const std::string& key,
                                                const std::string& proxy_addr,
                                                const std::string& endpoint,
                                                const RelayClientPtr& client,
                                                const std::function<base::Error()>& apply) {
  std::lock_guard lock(mu_);
  // The check and the writes below share one lock hold: a client found closed does not enter the
  // table, and one that closes later is listed by the time DropOnClient gets the lock.
  if (!ClientAliveLocked(key, client)) return kErrRelayConnectionLost;
  // WireGuard and the table change together: no other binding change comes between.
  if (apply) {
    // Runs before the first table write, so a failed endpoint change leaves nothing to undo here.
    if (base::Error err = apply()) return err;
  }
  proxy_addr_[key] = proxy_addr;
  endpoint_[key] = endpoint;
  client_[key] = client;
  rearmed_.erase(key);
  // The counter is shared by all keys and starts at 1, so the 0 of an empty Unbound record matches
  // no binding. Rebinding a key from generation 4 to 5 makes IsCurrent(key, 4) false.
  peer_gen_[key] = ++gen_;
  return gen_;
}

// Caller holds mu_. Clears the per-key maps one by one and accepts a key that is missing from some
// of them: a mere reservation yields no proxy, client or generation but can still yield reclaim.
RelayBindings::Unbound RelayBindings::UnbindLocked(const std::string& key, bool rearm) {
  Unbound rec;
  bool was_bound = false;
  if (auto it = proxy_addr_.find(key); it != proxy_addr_.end()) {
    rec.proxy_addr = std::move(it->second);
    proxy_addr_.erase(it);
    was_bound = true;
  }
  if (rearm) {
    // Only a key that had a proxy is re-armed; dropping a mere reservation must not make a peer
    // with a fresh handshake look failed.
    if (was_bound && IsPeerKey(key)) rearmed_.insert(key);
  } else {
    rearmed_.erase(key);
  }
  if (auto it = client_.find(key); it != client_.end()) {
    rec.client = std::move(it->second);
    client_.erase(it);
  }
  if (auto it = peer_gen_.find(key); it != peer_gen_.end()) {
    rec.gen = it->second;
    peer_gen_.erase(it);
  }
  if (auto it = endpoint_.find(key); it != endpoint_.end()) {
    std::string endpoint = std::move(it->second);
    // Erased before the scan, otherwise the key would find its own entry and the endpoint would
    // look referenced. With A and B both on r1, unbinding A leaves reclaim empty, and unbinding B
    // afterwards sets it to r1.
    endpoint_.erase(it);
    bool referenced = false;
    for (const auto& [k, ep] : endpoint_) {
      if (ep == endpoint) {
        referenced = true;
        break;
      }
    }
    if (!referenced) rec.reclaim = std::move(endpoint);
  }
  return rec;
}

// Caller holds mu_. reset runs after the entry is gone but in the same lock hold, so no Bind can
// point WireGuard at a new proxy in between and then have it overwritten.
RelayBindings::Unbound RelayBindings::DropLocked(const std::string& key,
                                                 const ResetEndpoint& reset) {
  Unbound rec = UnbindLocked(key, true);
  if (reset && !rec.proxy_addr.empty() && IsPeerKey(key)) reset(key, rec.proxy_addr);
  return rec;
}

RelayBindings::Unbound RelayBindings::Unbind(const std::string& key, bool rearm) {
  std::lock_guard lock(mu_);
  return UnbindLocked(key, rearm);
}

RelayBindings::Unbound RelayBindings::Drop(const std::string& key, const ResetEndpoint& reset) {
  std::lock_guard lock(mu_);
  return DropLocked(key, reset);
}

// One lock hold covers the whole list, so no bind slips in between two keys. A key without a
// binding still gets a record, an empty one, and re-arm marks are cleared rather than set.
std::vector<std::pair<std::string, RelayBindings::Unbound>> RelayBindings::UnbindAll(
    const std::vector<std::string>& keys) {
  std::vector<std::pair<std::string, Unbound>> out;
  std::lock_guard lock(mu_);
  for (const std::string& key : keys) out.emplace_back(key, UnbindLocked(key, false));
  return out;
}

std::vector<std::pair<std::string, RelayBindings::Unbound>> RelayBindings::DropOnClient(
    const RelayClientPtr& client, const ResetEndpoint& reset) {
  std::vector<std::pair<std::string, Unbound>> out;
  std::lock_guard lock(mu_);
  // Collected first because DropLocked erases from client_, which would invalidate the iterator of
  // a loop over it.
  std::vector<std::string> keys;
  for (const auto& [key, c] : client_) {
    if (c == client) keys.push_back(key);
  }
  for (const std::string& key : keys) out.emplace_back(key, DropLocked(key, reset));
  return out;
}

std::vector<std::pair<std::string, RelayBindings::Unbound>> RelayBindings::DropMoved(
    const std::vector<std::pair<std::string, std::string>>& moves, const ResetEndpoint& reset) {
  std::vector<std::pair<std::string, Unbound>> out;
  std::lock_guard lock(mu_);
  for (const auto& [key, from] : moves) {
    if (!proxy_addr_.count(key)) continue;
    auto it = endpoint_.find(key);
    // The moves were listed before this lock was taken, so the key may have been rebound since: if
    // the move says r1 and the table now says r2, the new binding stays.
    if (it == endpoint_.end() || it->second != from) continue;
    out.emplace_back(key, DropLocked(key, reset));
  }
  return out;
}

// fn must not call back into this table: mu_ is held and std::mutex is not recursive.
bool RelayBindings::WhileBoundTo(const std::string& key, const std::string& proxy_addr,
                                 const std::function<void()>& fn) {
  std::lock_guard lock(mu_);
  auto it = proxy_addr_.find(key);
  if (it == proxy_addr_.end() || it->second != proxy_addr) return false;
  fn();
  return true;
}

void RelayBindings::ForEachProxy(
    const std::vector<std::string>& keys,
    const std::function<void(const std::string&, const std::string&)>& fn) {
  std::lock_guard lock(mu_);
  if (proxy_addr_.empty()) return;
  for (const std::string& key : keys) {
    auto it = proxy_addr_.find(key);
    if (it == proxy_addr_.end() || it->second.empty()) continue;
    fn(key, it->second);
  }
}

// Looks at the proxy map alone, so a reservation does not count.
bool RelayBindings::IsBound(const std::string& key) const {
  std::lock_guard lock(mu_);
  return proxy_addr_.count(key) > 0;
}

std::optional<std::string> RelayBindings::ProxyAddrFor(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = proxy_addr_.find(key);
  if (it == proxy_addr_.end()) return std::nullopt;
  return it->second;
}

std::string RelayBindings::EndpointOf(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = endpoint_.find(key);
  return it == endpoint_.end() ? std::string() : it->second;
}

RelayClientPtr RelayBindings::ClientOf(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = client_.find(key);
  return it == client_.end() ? nullptr : it->second;
}

// Separate EndpointOf and ClientOf calls could pair the endpoint of one binding with the client of
// the next. Either half may be empty, as it is for a reservation.
std::pair<std::string, RelayClientPtr> RelayBindings::EndpointAndClientOf(
    const std::string& key) const {
  std::lock_guard lock(mu_);
  std::pair<std::string, RelayClientPtr> out;
  if (auto it = endpoint_.find(key); it != endpoint_.end()) out.first = it->second;
  if (auto it = client_.find(key); it != client_.end()) out.second = it->second;
  return out;
}

// Comparing generations rather than addresses also notices an unbind followed by a bind to the
// same proxy.
bool RelayBindings::IsCurrent(const std::string& key, std::uint64_t gen) const {
  std::lock_guard lock(mu_);
  auto it = peer_gen_.find(key);
  return it != peer_gen_.end() && it->second == gen;
}

bool RelayBindings::Rearmed(const std::string& key) const {
  std::lock_guard lock(mu_);
  return rearmed_.count(key) > 0;
}

std::unordered_map<std::string, std::string> RelayBindings::Proxies() const {
  std::lock_guard lock(mu_);
  return proxy_addr_;
}

std::unordered_set<std::string> RelayBindings::BoundKeys() const {
  std::lock_guard lock(mu_);
  std::unordered_set<std::string> out;
  for (const auto& [key, proxy] : proxy_addr_) out.insert(key);
  return out;
}

std::unordered_set<std::string> RelayBindings::BoundPeerKeys() const {
  std::lock_guard lock(mu_);
  std::unordered_set<std::string> out;
  for (const auto& [key, proxy] : proxy_addr_) {
    if (IsPeerKey(key)) out.insert(key);
  }
  return out;
}

std::unordered_set<std::string> RelayBindings::Endpoints() const {
  std::lock_guard lock(mu_);
  std::unordered_set<std::string> out;
  for (const auto& [key, endpoint] : endpoint_) out.insert(endpoint);
  return out;
}

void RelayBindings::NoteViaRelay(const std::string& key) {
  std::lock_guard lock(mu_);
  via_relay_.insert(key);
}

// Reads and empties the set in one lock hold, so a key noted just afterwards lands in the next
// batch and is not lost.
std::unordered_set<std::string> RelayBindings::TakeViaRelay() {
  std::lock_guard lock(mu_);
  return std::exchange(via_relay_, {});
}

std::unordered_set<std::string> RelayBindings::ViaRelay() const {
  std::lock_guard lock(mu_);
  return via_relay_;
}

// ---- the relay paths' use of it ----

void RelayPaths::BindRelayEndpoint(const std::string& key, const std::string& endpoint) {
  relay_bindings_.Reserve(key, endpoint);
}

void RelayPaths::RollbackRelayReservation(const std::string& key, const std::string& endpoint) {
  relay_bindings_.Rollback(key, endpoint);
}

// Holds nest here: the peer set, then the table lock inside Bind, then the device through setter.
// On an error the proxy behind proxy_addr still exists, and the caller has to remove it.
base::Result<std::uint64_t> RelayPaths::BindRelayedPeer(const EndpointSetter& setter,
                                                        const std::string& proxy_addr,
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
          if (t.public_key_hex == key) {
            known = true;
            break;
          }
        }
        // A peer removed during the dial has already had its bindings released; a binding added
        // now would escape that release.
        if (!known) return kErrPeerRemovedBeforeBinding;
        return relay_bindings_.Bind(key, proxy_addr, endpoint, client,
                                    [&] { return setter(peer, proxy_addr); });
      });
}

// Binds without a peer-set check and without touching WireGuard's endpoint, as no apply is passed.
// The one failure left is a closed client, reported as generation 0 and false.
std::pair<std::uint64_t, bool> RelayPaths::MarkRelayedWithEndpoint(const std::string& key,
                                                                   const std::string& proxy_addr,
                                                                   const std::string& endpoint,
                                                                   const RelayClientPtr& client) {
  base::Result<std::uint64_t> gen = relay_bindings_.Bind(key, proxy_addr, endpoint, client);
  if (!gen) return {0, false};
  return {*gen, true};
}

bool RelayPaths::IsRelayed(const std::string& key_hex) const {
  return relay_bindings_.IsBound(key_hex);
}

std::optional<std::string> RelayPaths::RelayProxyAddrFor(const std::string& key_hex) const {
  return relay_bindings_.ProxyAddrFor(key_hex);
}

bool RelayPaths::RelayRearmed(const std::string& key_hex) {
  return relay_bindings_.Rearmed(key_hex);
}

std::unordered_set<std::string> RelayPaths::RelayedPeerKeys() const {
  return relay_bindings_.BoundPeerKeys();
}

// Points at the local listen port on loopback, a target that stays valid when a proxy goes away. A
// live port of 0 falls back to the configured one.
std::string RelayPaths::WgSelfEndpoint() const {
  std::uint16_t port = seams_.listen_port();
  if (port == 0) port = seams_.configured_port;
  return "127.0.0.1:" + std::to_string(port);
}

// The returned test reads the stats on its first call and reuses them, so a batch of drops costs
// one read and a batch without drops costs none. The state sits behind a shared_ptr so that copies
// of the function share that read.
RelayPaths::OnProxyTest RelayPaths::WgOnProxy(std::function<base::Result<PeerStatsMap>()> read) {
  struct State {
    bool loaded = false;
    bool failed = false;
    PeerStatsMap stats;
  };
  auto st = std::make_shared<State>();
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
    // Without stats the answer is yes, so the reset goes ahead and WireGuard is not left on a
    // proxy that is about to go.
    if (st->failed) return true;
    auto it = st->stats.find(key);
    return it != st->stats.end() && it->second.endpoint == proxy;
  };
}

// The closure keeps the raw pointers, so the objects behind them must outlive it. Without a setter
// it returns an empty function, with which DropLocked changes the table only; a null on_proxy
// means reset without asking.
RelayBindings::ResetEndpoint RelayPaths::ResetEndpointFromProxy(
    const EndpointSetter* setter, const OnProxyTest* on_proxy,
    const std::map<std::string, peer::PeerConfig>* by_hex) {
  if (!setter || !*setter) return {};
  return [this, setter, on_proxy, by_hex](const std::string& key, const std::string& proxy) {
    std::optional<PublicKey> pub = DecodeRelayPeerPubKeyHex(key);
    if (!pub) return;
    // A peer that WireGuard has already moved off the proxy keeps its endpoint; overwriting it
    // could discard a direct path.
    if (on_proxy && *on_proxy && !(*on_proxy)(key, proxy)) return;
    const peer::PeerConfig* peer_cfg = nullptr;
    if (by_hex) {
      if (auto it = by_hex->find(key); it != by_hex->end()) peer_cfg = &it->second;
    }
    // WireGuard must stop sending to a proxy that is about to go away.
    const std::string target =
        peer_cfg && !peer_cfg->endpoint.empty() ? peer_cfg->endpoint : WgSelfEndpoint();
    if (base::Error err = (*setter)(*pub, target)) {
      log::Warn("tunnel.relay_fallback.endpoint.reset_failed",
                {{"name", peer_cfg ? peer_cfg->name : std::string()}, {"err", err}});
    }
  };
}

// First half of a release. When reclaim is set, the pool is asked for the whole connection, and if
// it hands over the holder, removing the single peer is needless. Otherwise the peer alone is
// removed from the client, and a pseudo-peer key skips that step.
void RelayPaths::DetachUnbound(const std::string& key, UnboundRelay& rec) {
  if (!rec.client) return;
  if (!rec.reclaim.empty()) {
    rec.holder = relay_holders_.Take(rec.reclaim, rec.client);
    if (rec.holder) return;  // the whole connection goes
  }
  if (std::optional<PublicKey> pub = DecodeRelayPeerPubKeyHex(key)) rec.client->RemovePeer(*pub);
}

void RelayPaths::FinishUnbind(const std::string& key, UnboundRelay& rec) {
  if (relay_unbind_hook_) relay_unbind_hook_(key);
  if (rec.holder) rec.holder->Discard();
  migrations_.Forget(key, rec.gen);
}

void RelayPaths::ReleaseUnbound(const std::string& key, UnboundRelay& rec) {
  DetachUnbound(key, rec);
  FinishUnbind(key, rec);
}

// Clears the re-arm mark as well and leaves WireGuard's endpoint alone; Drop is the variant that
// resets it.
void RelayPaths::UnmarkRelayed(const std::string& key_hex) {
  UnboundRelay rec = relay_bindings_.Unbind(key_hex, false);
  ReleaseUnbound(key_hex, rec);
}

// The unbind and the endpoint reset happen while the peer set is held, so no peer removal comes
// between them. The release, which may discard a connection, waits until both holds are over.
void RelayPaths::Drop(const std::string& key, const EndpointSetter& setter,
                      const OnProxyTest& on_proxy,
                      const std::map<std::string, peer::PeerConfig>& by_hex) {
  UnboundRelay rec = peer_set_.WithCurrent([&](const PeerSet::Snapshot&) {
    return relay_bindings_.Drop(key, ResetEndpointFromProxy(&setter, &on_proxy, &by_hex));
  });
  ReleaseUnbound(key, rec);
}

// The table entries go at once, while proxies and connections stay until the caller runs the
// returned function. The records are shared because std::function must be copyable and the release
// modifies them.
std::function<void()> RelayPaths::ReleaseRemovedBindings(
    const std::vector<std::string>& removed_hex) {
  auto released = std::make_shared<std::vector<std::pair<std::string, UnboundRelay>>>(
      relay_bindings_.UnbindAll(removed_hex));
  return [this, released] {
    for (auto& [hex, rec] : *released) ReleaseUnbound(hex, rec);
  };
}

// Points replaced peers back at their proxies. The device update runs under the table lock, so a
// binding cannot be dropped between reading its proxy and writing it to WireGuard.
void RelayPaths::ReassertRelayEndpoints(DeviceConfigurer& dev,
                                        const std::vector<PublicKey>& replaced) {
  std::vector<std::string> keys;
  keys.reserve(replaced.size());
  for (const PublicKey& key : replaced) keys.push_back(key.Hex());
  relay_bindings_.ForEachProxy(keys, [&](const std::string& hex, const std::string& proxy) {
    // The dereference relies on the keys being the ones built with Hex() above.
    const PublicKey key = *DecodeRelayPeerPubKeyHex(hex);
    if (base::Error err = dev.UpdateEndpoint(key, proxy)) {
      log::Warn("tunnel.relay.endpoint_restore_failed", {{"peer", key.Short()}, {"err", err}});
    }
  });
}

}  // namespace corvane::tunnel

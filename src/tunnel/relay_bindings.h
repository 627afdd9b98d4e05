#pragma once
// Relay bindings: which peers (and the pseudo-peers of home-relay presence) send through which
// relay connection, keyed by hex key. A binding holds the local proxy address WireGuard sends
// to, the relay endpoint and its connection, and a generation that tells a binding from a
// later one of the same key. An endpoint may be reserved for a key before its dial.
//
// The table owns its lock. Callbacks given to it run under that lock (they make the WireGuard
// endpoint change that must not be separated from the table change) and take no lock but the
// device's.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.h"
#include "tunnel/relay_holders.h"

namespace corvane::tunnel {

class RelayBindings {
 public:
  // A binding as taken out of the table, for the slow clean-up after the lock.
  struct Unbound {
    std::string proxy_addr;
    RelayClientPtr client;
    std::string reclaim;  // the endpoint when no other key references it any more
    std::uint64_t gen = 0;
    std::shared_ptr<RelayHolders::Holder> holder;  // the whole connection, when taken
  };
  // Puts WireGuard's endpoint of a key back from the proxy it was bound to (under the lock).
  using ResetEndpoint = std::function<void(const std::string& key, const std::string& proxy)>;

  // A key of the table names a peer when it is the hex form of a 32-byte key; other keys are
  // pseudo-peers, which are never re-armed.
  static bool IsPeerKey(const std::string& key);

  void Reserve(const std::string& key, const std::string& endpoint);
  // Drops key's reservation only while it is still endpoint.
  void Rollback(const std::string& key, const std::string& endpoint);
  // Binds key when client is alive (null counts as alive): apply runs first under the lock,
  // and its error leaves the table as it was. A closed client re-arms a peer key. Returns the
  // binding's generation.
  base::Result<std::uint64_t> Bind(const std::string& key, const std::string& proxy_addr,
                                   const std::string& endpoint, const RelayClientPtr& client,
                                   const std::function<base::Error()>& apply = {});
  // Takes key's binding out; rearm marks a bound peer key as re-armed, otherwise the mark goes.
  Unbound Unbind(const std::string& key, bool rearm);
  std::vector<std::pair<std::string, Unbound>> UnbindAll(const std::vector<std::string>& keys);
  // Unbinds key, re-arming it; reset runs when it had a proxy and is a peer key.
  Unbound Drop(const std::string& key, const ResetEndpoint& reset);
  // Unbinds (re-arming) every key on client; reset runs for each that had a proxy.
  std::vector<std::pair<std::string, Unbound>> DropOnClient(const RelayClientPtr& client,
                                                            const ResetEndpoint& reset);
  // Unbinds (re-arming) each (key, endpoint) still bound through that endpoint; reset runs for
  // each that had a proxy.
  std::vector<std::pair<std::string, Unbound>> DropMoved(
      const std::vector<std::pair<std::string, std::string>>& moves, const ResetEndpoint& reset);
  // Runs fn under the lock when key is bound to proxy_addr; whether it ran.
  bool WhileBoundTo(const std::string& key, const std::string& proxy_addr,
                    const std::function<void()>& fn);
  // Runs fn(key, proxy) under the lock for each of keys that has a non-empty proxy.
  void ForEachProxy(const std::vector<std::string>& keys,
                    const std::function<void(const std::string&, const std::string&)>& fn);

  bool IsBound(const std::string& key) const;
  std::optional<std::string> ProxyAddrFor(const std::string& key) const;
  // Reserved or bound endpoint; empty when none.
  std::string EndpointOf(const std::string& key) const;
  RelayClientPtr ClientOf(const std::string& key) const;
  // Both at once.
  std::pair<std::string, RelayClientPtr> EndpointAndClientOf(const std::string& key) const;
  // Key is still bound by the binding of generation gen.
  bool IsCurrent(const std::string& key, std::uint64_t gen) const;
  bool Rearmed(const std::string& key) const;
  // Proxy addresses by key, of every binding.
  std::unordered_map<std::string, std::string> Proxies() const;
  std::unordered_set<std::string> BoundKeys() const;
  std::unordered_set<std::string> BoundPeerKeys() const;
  // The endpoints that a binding or reservation uses.
  std::unordered_set<std::string> Endpoints() const;

  // Peers whose datagrams arrived through the home relay while they have no binding; the
  // direct-path health check takes them.
  void NoteViaRelay(const std::string& key);
  std::unordered_set<std::string> TakeViaRelay();
  std::unordered_set<std::string> ViaRelay() const;

 private:
  bool ClientAliveLocked(const std::string& key, const RelayClientPtr& client);
  Unbound UnbindLocked(const std::string& key, bool rearm);
  Unbound DropLocked(const std::string& key, const ResetEndpoint& reset);

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::string> proxy_addr_;
  std::unordered_map<std::string, std::string> endpoint_;
  std::unordered_map<std::string, RelayClientPtr> client_;
  std::uint64_t gen_ = 0;
  std::unordered_map<std::string, std::uint64_t> peer_gen_;
  std::unordered_set<std::string> rearmed_;
  std::unordered_set<std::string> via_relay_;
};

}  // namespace corvane::tunnel

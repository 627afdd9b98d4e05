#pragma once
// The peer set: the peer list the running WireGuard device is configured with, the lists
// derived from it (status templates, peer routes, tunnel prefixes), and reconfiguration,
// which brings the device in step with a new list.
//
// The set owns its state and its lock. Reconfiguration plans the device calls from an
// immutable snapshot, makes them with no lock held, and publishes the outcome under the lock
// in one step: readers never wait for a device call, and a device call may call back into
// the engine. Reconfigurations run one at a time; one asked for from inside a device call
// (the same thread) is applied right after the running one.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/netip.h"
#include "peer/config.h"
#include "wireguard/wire/config.h"

namespace corvane::tunnel {

using wireguard::wire::PublicKey;

// What the peer set needs of the running WireGuard device (and the relay code beside it).
class DeviceConfigurer {
 public:
  virtual ~DeviceConfigurer() = default;
  virtual base::Error AddPeer(const PublicKey& key, std::string_view endpoint,
                              std::span<const std::string> allowed_ips) = 0;
  virtual base::Error RemovePeer(const PublicKey& key) = 0;
  virtual base::Error ReplacePeer(const PublicKey& key, std::string_view endpoint,
                                  std::span<const std::string> allowed_ips) = 0;
  virtual base::Error UpdateEndpoint(const PublicKey& key, std::string_view endpoint) = 0;
};

// The fixed part of a peer's device row.
struct PeerStatusTemplate {
  std::string public_key_hex;
  std::string name;
  std::string ip_address;
  friend bool operator==(const PeerStatusTemplate&, const PeerStatusTemplate&) = default;
};

// One allowed prefix of one peer, for attributing traffic to peers.
struct PeerRoute {
  base::Prefix prefix;  // masked
  std::string key_hex;
  friend bool operator==(const PeerRoute&, const PeerRoute&) = default;
};

// A peer record's parsed key; ok is false when the key text does not parse.
struct PeerKey {
  PublicKey key;
  std::string hex;
  bool ok = false;
};
std::vector<PeerKey> ParsePeerKeys(std::span<const peer::PeerConfig> peers);

// Templates of the records whose key parses, in order (same keys each get one).
std::vector<PeerStatusTemplate> BuildPeerTemplates(std::span<const peer::PeerConfig> peers);
std::vector<PeerStatusTemplate> BuildPeerTemplates(std::span<const peer::PeerConfig> peers,
                                                   std::span<const PeerKey> keys);
// One route per parsable allowed prefix of each peer with a valid key, sorted stably by
// prefix length, longest first.
std::vector<PeerRoute> BuildPeerRoutes(std::span<const peer::PeerConfig> peers);
std::vector<PeerRoute> BuildPeerRoutes(std::span<const peer::PeerConfig> peers,
                                       std::span<const PeerKey> keys);
// Records whose key parses, by hex key; of equal keys the later wins.
std::map<std::string, peer::PeerConfig> PeersByHex(std::span<const peer::PeerConfig> peers);
// The endpoint or the allowed IPs (order counts) differ.
bool PeerConfigChanged(const peer::PeerConfig& a, const peer::PeerConfig& b);

class PeerSet {
 public:
  using PeerList = std::shared_ptr<const std::vector<peer::PeerConfig>>;
  using KeyList = std::shared_ptr<const std::vector<PeerKey>>;

  // The current lists. Each is replaced as a whole, never edited, so a snapshot stays valid
  // and unchanged after the lock is released.
  struct Snapshot {
    PeerList peers;
    KeyList keys;  // parallel to peers
    std::shared_ptr<const std::vector<PeerStatusTemplate>> templates;
    std::shared_ptr<const std::vector<PeerRoute>> routes;
    std::shared_ptr<const std::vector<base::Prefix>> prefixes;  // of routes, same order
  };

  // What reconfiguration asks of the rest of the engine, given at construction.
  struct Seams {
    // The running device; null while none runs (reconfiguration is then refused).
    std::function<std::shared_ptr<DeviceConfigurer>()> device;
    // Whether a peer is bound to a relay proxy: a changed relayed peer keeps the proxy as
    // its endpoint.
    std::function<bool(const std::string& key_hex)> is_relayed;
    // Called under the set's lock, in the step that publishes a list without them, with
    // the peers the device no longer holds; returns the clean-up to run after the lock.
    std::function<std::function<void()>(const std::vector<std::string>& removed_hex)>
        release_removed;
    // Called with no lock held with the peers replaced with a direct endpoint: one bound to
    // a relay while its replace ran goes back to its proxy.
    std::function<void(DeviceConfigurer& dev, const std::vector<PublicKey>& replaced)>
        reassert_relayed;
    // Called after every reconfiguration pass, with no lock held.
    std::function<void()> changed;
  };

  PeerSet(std::vector<peer::PeerConfig> configured, Seams seams);
  PeerSet(const PeerSet&) = delete;
  PeerSet& operator=(const PeerSet&) = delete;

  Snapshot Current() const;
  PeerList Peers() const;
  std::shared_ptr<const std::vector<PeerStatusTemplate>> Templates() const;
  std::shared_ptr<const std::vector<PeerRoute>> Routes() const;
  int Count() const;
  std::vector<base::Prefix> Prefixes() const;

  // Runs fn(snapshot) while no reconfiguration can publish: for a change elsewhere that
  // must not interleave with a peer's removal (binding a peer to a relay). fn must not
  // reconfigure.
  template <typename Fn>
  decltype(auto) WithCurrent(Fn&& fn) const {
    std::shared_lock lock(mu_);
    return std::forward<Fn>(fn)(std::as_const(state_));
  }

  // Brings the device in step with list: adds and replaces in list order, then removals;
  // an unchanged peer costs no device call. Fails only while no device runs
  // ("reconfigure peers: engine not started, replay after start"); a single peer's failure
  // is logged and retried by the next call.
  base::Error Reconfigure(const std::vector<peer::PeerConfig>& list);

 private:
  void Publish(PeerList list, KeyList keys);  // mu_ held for writing
  void ApplyOnce(DeviceConfigurer& dev, const std::vector<peer::PeerConfig>& list);

  const Seams seams_;

  mutable std::shared_mutex mu_;  // guards state_
  Snapshot state_;

  // Serialises reconfigurations without blocking readers.
  std::mutex queue_mu_;
  std::condition_variable queue_done_;
  bool applying_ = false;
  std::thread::id applier_;
  std::shared_ptr<const std::vector<peer::PeerConfig>> pending_;
  std::uint64_t requested_ = 0;
  std::uint64_t applied_ = 0;
};

}  // namespace corvane::tunnel

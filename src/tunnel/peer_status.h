#pragma once
// Peer status and latency: the device rows the status task builds every second from
// WireGuard's statistics, the online peers the latency prober pings, pings on demand, and the
// peers' public transport addresses, reported when they change.
//
// The watch owns its state. Its lock guards the online list only and is held with no other;
// the previous sample and the last reported addresses belong to the status task (a run's start
// resets them before the task begins). Seams are called with no lock of the watch held.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/netip.h"
#include "base/sync.h"
#include "peer/config.h"
#include "tunnel/latency.h"
#include "tunnel/peer_set.h"
#include "tunnel/records.h"
#include "wireguard/wire/config.h"

namespace corvane::base {
class Runtime;
}

namespace corvane::tunnel {

using wireguard::wire::PeerStatsMap;

class PeerStatsReader;

// One row of the device list: this device or one peer.
struct PeerStatus {
  std::string public_key_hex;
  std::string name;
  std::string ip_address;
  bool is_local_device = false;
  bool is_online = false;
  base::SystemTime last_handshake{};
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_bytes = 0;
  double tx_rate = 0;
  double rx_rate = 0;
  std::string connection_mode;
  std::optional<double> latency_ms;
  std::string relay_region;
};

using DevicesCallback = std::function<void(const std::vector<PeerStatus>& rows)>;

// ProbePeer's answer for a key no configured peer has.
extern const base::Error ErrPeerNotFound;

// A peer is online while its last handshake is younger than this.
inline constexpr base::Duration kPeerOnlineWindow = std::chrono::seconds(180);
inline constexpr base::Duration kPeerStatusInterval = std::chrono::seconds(1);

// The device rows of cfg while no engine runs: this device (when its key is valid), then one
// offline row per peer with a valid key.
std::vector<PeerStatus> OfflinePeerStatuses(const peer::Config& cfg);
// This device's row; none when its private key does not parse.
std::optional<PeerStatus> BuildLocalStatus(const peer::Config& cfg);
// The peers' public transport addresses in sample: IPv4, not loopback, unique, ascending.
std::vector<base::Addr> PeerTransportEndpoints(const PeerStatsMap& sample);
// Bytes per second from before to now over seconds; 0 when the counter went down or the
// interval is not positive.
double ByteRate(std::uint64_t before, std::uint64_t now, double seconds);
// Whether addr (IPv4-mapped form taken as IPv4) lies in one of prefixes.
bool PrefixesContain(std::span<const base::Prefix> prefixes, base::Addr addr);

class PeerStatusWatch {
 public:
  // What the watch reads of the rest of the engine, given at construction. devices and
  // transport_endpoints_changed may be empty; the others must be set.
  struct Seams {
    // The peer set's current peers and their row templates.
    std::function<PeerSet::PeerList()> peers;
    std::function<std::shared_ptr<const std::vector<PeerStatusTemplate>>()> templates;
    // The proxy address of a peer bound to a relay (none when it is not), and the region of
    // the peer's home relay.
    std::function<std::optional<std::string>(const std::string& key_hex)> relay_proxy;
    std::function<std::string(const std::string& key_hex)> relay_region;
    // The running device's statistics; null while none runs.
    std::function<std::shared_ptr<PeerStatsReader>()> stats_reader;
    // Hears each tick's rows, and no rows when the status task ends.
    DevicesCallback devices;
    // Hears the peers' transport addresses when they change (not the first empty list).
    std::function<void(const std::vector<base::Addr>&)> transport_endpoints_changed;
  };

  // The status task runs on a thread of rt's task group; its rows start with local_row (when
  // any) and are timed by clock. prober keeps the peers' latencies.
  PeerStatusWatch(base::Runtime& rt, std::optional<PeerStatus> local_row, WallClock clock,
                  std::shared_ptr<LatencyProber> prober, Seams seams);
  PeerStatusWatch(const PeerStatusWatch&) = delete;
  PeerStatusWatch& operator=(const PeerStatusWatch&) = delete;

  // Starts the status task over dev: a tick every kPeerStatusInterval until ctx ends or the
  // returned function (which waits for the task) is called. The previous run's sample and
  // reported addresses are forgotten first.
  std::function<void()> Start(const base::Context& ctx, std::shared_ptr<PeerStatsReader> dev);
  // One tick over sample at now: publishes the sample, returns the rows (rates against the
  // previous tick's sample), replaces the online list and reports changed transport addresses.
  std::vector<PeerStatus> Collect(std::shared_ptr<const PeerStatsMap> sample, base::SystemTime now);
  // The sample the status task published last; null when none yet or after it ended.
  std::shared_ptr<const PeerStatsMap> LatestStats() const;

  // "relay" when endpoint is the relay proxy the peer is bound to, else "direct".
  std::string ConnectionModeFor(const std::string& key_hex, const std::string& endpoint) const;
  // The online peers with a plain IPv4 overlay address, as of the last tick.
  std::vector<ProbeTarget> ProbeTargets() const;

  // Latency. RunLatencyProbes pings the online peers at the prober's interval until ctx ends.
  void RunLatencyProbes(const base::Context& ctx);
  LatencyProber& Prober();
  void SetPinger(std::shared_ptr<Pinger> p);
  // Pings the peer's overlay address count times (at least once): the round-trip times in
  // milliseconds of the replies that came; ErrPeerNotFound for an unknown key.
  base::Result<std::vector<double>> ProbePeer(const base::Context& ctx, const std::string& key_hex,
                                              int count);

  // The peers' transport addresses from a fresh statistics read; empty while no device runs.
  std::vector<base::Addr> CurrentTransportEndpoints() const;
  // Every parsable allowed prefix of every configured peer.
  std::vector<base::Prefix> CarriedPrefixes() const;

 private:
  void Watch(const base::Context& ctx, std::shared_ptr<PeerStatsReader> dev);

  base::Runtime& rt_;
  const std::optional<PeerStatus> local_row_;
  const WallClock clock_;
  const std::shared_ptr<LatencyProber> prober_;
  const Seams seams_;

  mutable std::mutex mu_;
  std::shared_ptr<const std::vector<ProbeTarget>> online_;  // replaced, never edited

  // Published by the status task; the rest only that task touches.
  base::AtomicSharedPtr<const PeerStatsMap> latest_;
  std::shared_ptr<const PeerStatsMap> prev_;
  base::SystemTime prev_at_{};
  std::vector<base::Addr> last_transport_;
  bool reported_transport_ = false;
};

}  // namespace corvane::tunnel

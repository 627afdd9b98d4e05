#pragma once
// Latency to peers: an ICMP echo to each online peer's overlay address every 15 s, and pings
// on demand (ProbePeer). The echo data starts with a magic that the flow statistics stage
// recognises, so probes never show up as flows.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/netip.h"

namespace corvane::tunnel {

// Sends one echo request with payload to addr and waits at most timeout (or the context) for
// the matching reply; the round-trip time.
class Pinger {
 public:
  virtual ~Pinger() = default;
  virtual base::Result<base::Duration> Ping(const base::Context& ctx, base::Addr addr,
                                            std::span<const std::uint8_t> payload,
                                            base::Duration timeout) = 0;
};

// ICMP echo from an unprivileged ICMP socket; where the system's ping group range leaves this
// process out, a raw ICMP socket (needs CAP_NET_RAW) instead.
class IcmpPinger final : public Pinger {
 public:
  static constexpr std::uint16_t kIdentifier = 59991;
  base::Result<base::Duration> Ping(const base::Context& ctx, base::Addr addr,
                                    std::span<const std::uint8_t> payload,
                                    base::Duration timeout) override;
};

// "CVRTTv1", a zero byte, then the sending time as nanoseconds since the epoch, big-endian.
std::array<std::uint8_t, 16> LatencyProbePayload(base::SystemTime now);

// An online peer the prober pings.
struct ProbeTarget {
  std::string pub_key_hex;
  base::Addr addr;
  friend bool operator==(const ProbeTarget&, const ProbeTarget&) = default;
};

class LatencyProber {
 public:
  static constexpr base::Duration kInterval = std::chrono::seconds(15);
  static constexpr base::Duration kTimeout = std::chrono::seconds(2);

  // Passes every interval (positive).
  explicit LatencyProber(std::shared_ptr<Pinger> p, base::Duration interval = kInterval)
      : interval_(interval), p_(std::move(p)) {}

  // A pass every interval, the first one interval after the start, until ctx ends: pings each
  // target in turn and keeps its round-trip time, or forgets it when the ping failed.
  void Run(const base::Context& ctx, const std::function<std::vector<ProbeTarget>()>& targets);
  // One pass over targets.
  void RunOnce(const base::Context& ctx, const std::vector<ProbeTarget>& targets);
  // Up to count pings in a row, each with a fresh payload and kTimeout; failed pings leave no
  // entry. Does not touch the per-peer table.
  std::vector<double> ProbeOnce(const base::Context& ctx, base::Addr addr, int count);

  std::optional<double> Get(const std::string& key_hex) const;
  void Set(const std::string& key_hex, double ms);
  void clear(const std::string& key_hex);
  void SetPinger(std::shared_ptr<Pinger> p);

 private:
  std::shared_ptr<Pinger> Current() const;

  const base::Duration interval_;
  mutable std::mutex mu_;
  std::shared_ptr<Pinger> p_;
  std::unordered_map<std::string, double> by_key_;
};

// Whole microseconds of d, in milliseconds.
double RoundTripMillis(base::Duration d);

}  // namespace corvane::tunnel

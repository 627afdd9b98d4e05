#pragma once
// Migration back to a direct path: relayed peers under tracking, by hex key. A peer is first
// tried on its direct endpoint a while after its relay binding; WireGuard's move to that
// endpoint must then be confirmed by a newer handshake within a window, and failed attempts
// back off. Within the window the probe is sent again while unconfirmed: WireGuard retries a
// lost initiation only to the peer's current endpoint, the relay proxy, and relayed traffic
// still arriving can put that endpoint back, so one lost datagram would waste the attempt. Each
// tracking belongs to one binding generation, so a later binding of the same key is never ended by
// the clean-up of an earlier one.
//
// The table owns its lock and is held with no other.

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/timer.h"
#include "wireguard/wire/config.h"

namespace corvane::tunnel {

// The wait after the n-th failed migration attempt (n >= 1): 30 s doubling, at most 300 s.
base::Duration MigrationBackoff(int attempt);

class Migrations {
 public:
  // A relayed peer is first tried on its direct path this long after its binding.
  static constexpr base::Duration kDelay = std::chrono::seconds(30);
  // An unconfirmed attempt sends its probe again after this long; longer than WireGuard's own
  // handshake retry, so that one (over the relay) still keeps the relayed session fresh.
  static constexpr base::Duration kReprobeAfter = std::chrono::seconds(10);

  enum class Step { kNone, kStart, kConfirming, kReprobe, kConfirmed, kExpired };

  // Tracks key's binding of generation gen, bound at at (replacing earlier tracking).
  void Track(const std::string& key, std::uint64_t gen, base::MonoTime at);
  // Ends key's tracking when it belongs to generation gen.
  void Forget(const std::string& key, std::uint64_t gen);
  bool Tracked(const std::string& key) const;
  // One check of key bound to proxy_addr, with WireGuard's statistics t and the direct
  // endpoint candidate (empty: none known): what to do now and the endpoint it concerns.
  // kStart, kConfirming and kReprobe ask for a probe of the endpoint; kConfirmed ends the
  // tracking.
  std::pair<Step, std::string> Evaluate(const std::string& key, base::MonoTime now,
                                        const std::string& proxy_addr, base::Duration window,
                                        const wireguard::wire::PeerStats& t,
                                        const std::string& candidate);
  // A probe that could not start ends its attempt as failed.
  void RollbackProbe(const std::string& key, base::MonoTime now);

 private:
  struct PeerState {
    std::uint64_t gen = 0;
    base::MonoTime relayed_at{};
    base::SystemTime relay_handshake{};  // last handshake seen while on the relay proxy
    bool probing = false;
    std::string confirm_at;  // direct endpoint awaiting confirmation
    base::MonoTime confirmed_at{};
    // The handshake WireGuard reported when confirm_at was first observed: only a newer one
    // confirms (handshake times are wall-clock, the migration clock is not).
    base::SystemTime confirm_handshake{};
    base::MonoTime probe_started_at{};
    base::MonoTime probe_sent_at{};
    int attempt = 0;
    base::MonoTime next_attempt_at{};
  };
  static void EndAttempt(PeerState& s, base::MonoTime now);

  mutable std::mutex mu_;
  std::unordered_map<std::string, PeerState> peers_;
};

}  // namespace corvane::tunnel

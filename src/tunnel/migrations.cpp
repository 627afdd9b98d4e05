#include "tunnel/migrations.h"

#include <algorithm>

#include "base/netip.h"

namespace corvane::tunnel {

using namespace std::chrono_literals;

namespace {

constexpr base::Duration kBackoffFirst = 30s;
constexpr base::Duration kBackoffMax = 300s;

bool IsDirectEndpoint(const std::string& text) {
  auto ap = base::ParseAddrPort(text);
  return ap && !ap->Addr().IsLoopback();
}

}  // namespace

base::Duration MigrationBackoff(int attempt) {
  base::Duration d = kBackoffFirst;
  for (int i = 1; i < attempt && d < kBackoffMax; ++i) d *= 2;
  return std::min(d, kBackoffMax);
}

void Migrations::EndAttempt(PeerState& s, base::MonoTime now) {
  s.probing = false;
  s.confirm_at.clear();
  ++s.attempt;
  s.next_attempt_at = now + MigrationBackoff(s.attempt);
}

void Migrations::Track(const std::string& key, std::uint64_t gen, base::MonoTime at) {
  std::lock_guard lock(mu_);
  PeerState s;
  s.gen = gen;
  s.relayed_at = at;
  peers_[key] = s;
}

void Migrations::Forget(const std::string& key, std::uint64_t gen) {
  std::lock_guard lock(mu_);
  auto it = peers_.find(key);
  if (it != peers_.end() && it->second.gen == gen) peers_.erase(it);
}

bool Migrations::Tracked(const std::string& key) const {
  std::lock_guard lock(mu_);
  return peers_.count(key) > 0;
}

std::pair<Migrations::Step, std::string> Migrations::Evaluate(
    const std::string& key, base::MonoTime now, const std::string& proxy_addr,
    base::Duration window, const wireguard::wire::PeerStats& t, const std::string& candidate) {
  std::lock_guard lock(mu_);
  auto it = peers_.find(key);
  if (it == peers_.end()) return {Step::kNone, {}};
  PeerState& s = it->second;

  bool fresh_relay_handshake = false;
  if (t.endpoint == proxy_addr && t.last_handshake != s.relay_handshake) {
    s.relay_handshake = t.last_handshake;
    fresh_relay_handshake = true;
  }

  if (s.probing) {
    const std::string observed = IsDirectEndpoint(t.endpoint) ? t.endpoint : candidate;
    if (observed.empty() || observed != t.endpoint) {
      s.confirm_at.clear();  // WireGuard is still on the proxy
    } else if (observed == s.confirm_at) {
      if (t.last_handshake > s.confirm_handshake) {
        peers_.erase(it);
        return {Step::kConfirmed, {}};
      }
    } else {
      if (s.confirmed_at == base::MonoTime{}) s.probe_started_at = now;
      s.confirm_at = observed;
      s.confirmed_at = now;
      s.confirm_handshake = t.last_handshake;
      s.probe_sent_at = now;
      return {Step::kConfirming, observed};
    }
    if (now - s.probe_started_at >= window) {
      EndAttempt(s, now);
      return {Step::kExpired, {}};
    }
    // Still on the proxy, or on the direct endpoint without a newer handshake: the last
    // initiation (or its answer) may have been lost.
    const std::string target = s.confirm_at.empty() ? candidate : s.confirm_at;
    if (target.empty() || now - s.probe_sent_at < kReprobeAfter) return {Step::kNone, {}};
    s.probe_sent_at = now;
    return {Step::kReprobe, target};
  }

  if (now - s.relayed_at < kDelay || candidate.empty()) return {Step::kNone, {}};
  // A fresh handshake over the relay shows the peer is alive: worth trying again at once.
  const bool retry_now = fresh_relay_handshake && now - s.probe_started_at >= window;
  if (!retry_now && now < s.next_attempt_at) return {Step::kNone, {}};
  s.probing = true;
  s.probe_started_at = now;
  s.confirmed_at = {};
  s.probe_sent_at = now;
  return {Step::kStart, candidate};
}

void Migrations::RollbackProbe(const std::string& key, base::MonoTime now) {
  std::lock_guard lock(mu_);
  auto it = peers_.find(key);
  if (it != peers_.end() && it->second.probing) EndAttempt(it->second, now);
}

}  // namespace corvane::tunnel

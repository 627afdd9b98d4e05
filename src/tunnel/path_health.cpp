// Direct-path health and migration back to direct paths. Both run on the relay-fallback task:
// the health pass every second hands silent direct peers to relay fallback, and the migration
// check moves relayed peers back once WireGuard has found and confirmed a direct endpoint.

#include <algorithm>
#include <chrono>
#include <map>

#include "base/log.h"
#include "base/netip.h"
#include "tunnel/engine.h"
#include "tunnel/relay_internal.h"
#include "wireguard/keys/keys.h"

namespace corvane::tunnel {

namespace log = base::log;
using namespace std::chrono_literals;

namespace {

// Without reception for this long, while sending more than keepalives, a peer is silent.
constexpr base::Duration kSilentAfter = 2s;
constexpr std::uint64_t kKeepaliveSlack = 96;
// A probe unanswered this long means the direct path is lost.
constexpr base::Duration kProbeAnswerWithin = 1500ms;
constexpr base::Duration kProbeCooldown = 10s;
// A peer that never completes a handshake goes to the relay after this.
constexpr base::Duration kNoHandshakeAfter = 12s;
// A direct peer seen talking through the home relay is moved only after this long direct,
// so the other side gets time to migrate as well.
constexpr base::Duration kViaRelayAfter = 30s;

}  // namespace

void RelayPaths::DirectHealthTick(const base::Context& ctx, RelayFallbackDevice& dev,
                                  DirectHealthTable& table) {
  const std::unordered_set<std::string> via_relay = relay_bindings_.TakeViaRelay();
  auto [relay_text, available] = RelayTargetAvailable();
  if (!available) return;
  base::Result<PeerStatsMap> stats = dev.PeerStats();
  if (!stats) {
    log::Warn("tunnel.peer.stats.read_failed", {{"loop", "direct_health"}, {"err", stats.error()}});
    return;
  }
  MigrationCheck(dev, *stats, kMigrationWindow);
  const base::MonoTime now = MigrationNow();
  std::vector<peer::PeerConfig> failed = EvaluateDirectHealth(dev, table, *stats, via_relay, now);
  std::erase_if(failed, [&](const peer::PeerConfig& p) {
    auto key = wireguard::keys::ParsePublicKeyBase64(p.public_key);
    if (!key) return true;
    const std::string endpoint = infra_.EndpointForPeer(key->Hex()).first;
    return endpoint.empty() || relay_holders_.CoolingDown(endpoint, now);
  });
  if (!failed.empty()) RelayFailedPeers(ctx, dev, failed, relay_text);
}

std::vector<peer::PeerConfig> RelayPaths::EvaluateDirectHealth(
    RelayFallbackDevice& dev, DirectHealthTable& table, const PeerStatsMap& stats,
    const std::unordered_set<std::string>& via_relay, base::MonoTime now) {
  const PeerSet::PeerList list = peer_set_.Peers();
  std::unordered_set<std::string> seen;
  std::vector<peer::PeerConfig> failed;
  for (const peer::PeerConfig& p : *list) {
    auto key = wireguard::keys::ParsePublicKeyBase64(p.public_key);
    if (!key) continue;
    const std::string hex = key->Hex();
    const std::optional<std::string> proxy = RelayProxyAddrFor(hex);
    const bool bound = proxy.has_value();
    auto st = stats.find(hex);
    if (st == stats.end()) continue;
    const PeerStats& t = st->second;
    if (bound && t.endpoint == *proxy) continue;  // fully on its relay
    seen.insert(hex);

    auto [it, created] = table.try_emplace(hex);
    DirectHealthState& s = it->second;
    if (created) {
      s.direct_since = s.rx_at = now;
      s.rx_bytes = t.rx_bytes;
      s.tx_at_rx = t.tx_bytes;
      s.fail_at_rx = t.send_failures;
      s.endpoint = t.endpoint;
      log::Debug("tunnel.direct_health.tracking", {{"name", p.name}, {"endpoint", t.endpoint}});
      continue;
    }
    if (bound) s.direct_since = now;
    if (t.endpoint != s.endpoint || t.send_failures < s.fail_at_rx) {
      s.endpoint = t.endpoint;
      s.fail_at_rx = t.send_failures;
    }
    if (!bound && via_relay.count(hex) && now - s.direct_since >= kViaRelayAfter) {
      log::Info("tunnel.direct_health.peer_on_relay", {{"name", p.name}, {"endpoint", t.endpoint}});
      failed.push_back(p);
      continue;
    }
    if (t.rx_bytes != s.rx_bytes) {
      if (s.probe_at != base::MonoTime{}) s.cooldown_until = now + kProbeCooldown;
      s.rx_bytes = t.rx_bytes;
      s.rx_at = now;
      s.tx_at_rx = t.tx_bytes;
      s.fail_at_rx = t.send_failures;
      s.probe_at = {};
      s.lost_logged = false;
      continue;
    }
    const bool silent =
        (t.tx_bytes > s.tx_at_rx + kKeepaliveSlack || t.send_failures > s.fail_at_rx) &&
        now - s.rx_at >= kSilentAfter;
    if (bound) {
      // A direct path found during migration went quiet: back onto the proxy.
      if (silent) {
        ReturnToRelayProxy(dev, p.name, *proxy, *key);
        table.erase(it);
      }
      continue;
    }
    if (t.last_handshake == base::SystemTime{}) {
      if (now - s.direct_since >= kNoHandshakeAfter) failed.push_back(p);
      continue;
    }
    if (s.probe_at != base::MonoTime{}) {
      if (now - s.probe_at >= kProbeAnswerWithin) {
        if (!s.lost_logged) {
          log::Info("tunnel.direct_health.lost",
                    {{"name", p.name}, {"endpoint", t.endpoint}, {"silent_for", now - s.rx_at}});
          s.lost_logged = true;
        }
        failed.push_back(p);
      }
      continue;
    }
    if (!silent || now < s.cooldown_until || t.endpoint.empty()) continue;
    if (base::Error err = dev.ProbeEndpoint(*key, t.endpoint)) {
      log::Warn("tunnel.direct_health.probe_failed", {{"name", p.name}, {"err", err}});
      // Growing send failures show the path failing anyway: count the probe as sent.
      if (t.send_failures <= s.fail_at_rx) continue;
    }
    s.probe_at = now;
    log::Debug("tunnel.direct_health.probe",
               {{"name", p.name}, {"endpoint", t.endpoint}, {"silent_for", now - s.rx_at}});
  }
  std::erase_if(table, [&](const auto& kv) { return !seen.count(kv.first); });
  return failed;
}

void RelayPaths::ReturnToRelayProxy(RelayFallbackDevice& dev, const std::string& name,
                                    const std::string& proxy_addr, const PublicKey& key) {
  base::Error err;
  // Under the bindings' lock, so no rebinding comes between the check and the update.
  if (!relay_bindings_.WhileBoundTo(key.Hex(), proxy_addr,
                                    [&] { err = dev.UpdateEndpoint(key, proxy_addr); }))
    return;
  if (err) {
    log::Warn("tunnel.direct_health.back_to_relay_failed", {{"name", name}, {"err", err}});
  } else {
    log::Info("tunnel.direct_health.back_to_relay", {{"name", name}, {"relay_proxy", proxy_addr}});
  }
}

void RelayPaths::MigrationCheck(RelayFallbackDevice& dev, const PeerStatsMap& stats,
                                base::Duration window) {
  const std::unordered_map<std::string, std::string> proxies = relay_bindings_.Proxies();
  if (proxies.empty()) return;
  const PeerSet::PeerList list = peer_set_.Peers();
  const std::map<std::string, peer::PeerConfig> by_hex = PeersByHex(*list);
  const base::MonoTime now = MigrationNow();
  int migrated = 0;
  for (const auto& [hex, proxy] : proxies) {
    auto pc = by_hex.find(hex);
    if (pc == by_hex.end()) continue;  // pseudo-peer keys and removed peers
    const peer::PeerConfig& p = pc->second;
    auto key = wireguard::keys::ParsePublicKeyBase64(p.public_key);
    if (!key) continue;
    PeerStats t;
    if (auto s = stats.find(hex); s != stats.end()) t = s->second;
    auto [step, endpoint] = migrations_.Evaluate(hex, now, proxy, window, t, p.endpoint);
    switch (step) {
      case Migrations::Step::kNone:
        break;
      case Migrations::Step::kStart:
      case Migrations::Step::kConfirming:
      case Migrations::Step::kReprobe:
        if (base::Error err = dev.ProbeEndpoint(*key, endpoint)) {
          log::Warn("tunnel.relay_migration.probe.start_failed", {{"name", p.name}, {"err", err}});
          migrations_.RollbackProbe(hex, now);
        } else if (step == Migrations::Step::kConfirming) {
          log::Info("tunnel.relay_migration.probe.confirming",
                    {{"name", p.name}, {"endpoint", endpoint}});
        } else if (step == Migrations::Step::kReprobe) {
          log::Info("tunnel.relay_migration.probe.resent",
                    {{"name", p.name}, {"endpoint", endpoint}});
        } else {
          log::Info("tunnel.relay_migration.probe.started",
                    {{"name", p.name}, {"candidate_endpoint", endpoint}});
        }
        break;
      case Migrations::Step::kConfirmed:
        // WireGuard already uses the direct endpoint: only the binding goes.
        UnmarkRelayed(hex);
        log::Info("tunnel.relay_migration.applied", {{"name", p.name}});
        ++migrated;
        break;
      case Migrations::Step::kExpired: {
        base::Error err;
        if (!relay_bindings_.WhileBoundTo(hex, proxy,
                                          [&] { err = dev.UpdateEndpoint(*key, proxy); }))
          break;
        if (err) {
          log::Warn("tunnel.relay_migration.revert_failed", {{"name", p.name}, {"err", err}});
        } else {
          log::Info("tunnel.relay_migration.probe.expired",
                    {{"name", p.name}, {"action", "keep_relay"}});
        }
        break;
      }
    }
  }
  if (migrated > 0) {
    seams_.notify("connected", "p2p");
    log::Info("tunnel.relay_migration.mode.changed", {{"mode", "direct"}, {"count", migrated}});
  }
}

void RelayPaths::StartMigrationTracking(const std::string& key_hex, std::uint64_t gen,
                                        base::MonoTime at) {
  migrations_.Track(key_hex, gen, at);
  const bool current = relay_bindings_.IsCurrent(key_hex, gen);
  // The binding was replaced or removed in between: its tracking must not linger.
  if (!current) migrations_.Forget(key_hex, gen);
}

}  // namespace corvane::tunnel

// Home-relay presence: an open connection to the best reachable home-relay candidate, so
// peers that cannot reach this device directly can send to it through that relay. The
// connection is held by a binding under a pseudo-peer key; after a move the old one stays
// under a second key for a grace period. Datagrams arriving through it from peers without a
// proxy are injected into WireGuard.

#include <algorithm>
#include <chrono>

#include "base/log.h"
#include "relay/relay.h"
#include "tunnel/engine.h"
#include "tunnel/relay_internal.h"
#include "wireguard/keys/keys.h"
#include "wireguard/wire/sink_bind.h"

namespace corvane::tunnel {

namespace log = base::log;
using namespace std::chrono_literals;

namespace {

// Peers may keep sending through the old home relay until they learn the new one.
constexpr base::Duration kPresenceGrace = 120s;

const std::string kPresenceKey(kHomeRelayPresenceKey);
const std::string kGraceKey(kHomeRelayPresenceGraceKey);

}  // namespace

base::MonoTime Engine::presenceNow() const {
  if (presenceClock) return presenceClock();
  return std::chrono::steady_clock::now();
}

void Engine::runHomePresence(const base::Context& ctx) {
  runHomePresenceWithTiming(ctx, presenceInterval);
}

void Engine::runHomePresenceWithTiming(const base::Context& ctx, base::Duration interval) {
  homePresenceTick(ctx);
  base::MonoTime next = std::chrono::steady_clock::now() + interval;
  while (!ctx.WaitUntil(next)) {
    homePresenceTick(ctx);
    next = std::max(next + interval, std::chrono::steady_clock::now());
  }
  // The connections may outlive this run (other bindings share them): no more deliveries.
  std::vector<RelayClientPtr> clients;
  {
    std::lock_guard lock(relayMu);
    for (const std::string& k : {kPresenceKey, kGraceKey}) {
      if (auto it = relayPeerClient.find(k); it != relayPeerClient.end() && it->second)
        clients.push_back(it->second);
    }
  }
  for (const RelayClientPtr& c : clients) c->SetInboundSink({});
  unmarkRelayed(kPresenceKey);
  unmarkRelayed(kGraceKey);
}

void Engine::homePresenceTick(const base::Context& ctx) {
  expirePresenceGrace();
  const std::vector<RelayCandidate> candidates = homeRelayCandidates();
  if (candidates.empty()) return;

  std::string curEndpoint;
  RelayClientPtr curClient;
  {
    std::lock_guard lock(relayMu);
    if (auto it = relayPeerEndpoint.find(kPresenceKey); it != relayPeerEndpoint.end())
      curEndpoint = it->second;
    if (auto it = relayPeerClient.find(kPresenceKey); it != relayPeerClient.end())
      curClient = it->second;
  }
  const relay::InboundSink sink = [this](const PublicKey& from,
                                         std::span<const std::uint8_t> datagram) {
    handleRelayInbound(datagram, from);
  };

  const RelayCandidate& first = candidates.front();
  if (!curEndpoint.empty() && curEndpoint == first.endpoint) {
    RelayClientPtr pooled = relayHolders.Pooled(curEndpoint);
    if (pooled && pooled == curClient && !pooled->Closed()) {
      pooled->SetInboundSink(sink);
      if (!first.nodeID.empty() && HomeRelayNodeID().empty()) publishHomeRelayNode(first.nodeID);
      return;
    }
  }

  auto key = wireguard::keys::ParsePrivateKeyBase64(cfg.Local.PrivateKey);
  if (!key) {
    log::Warn("tunnel.home_relay.local_key.read_failed", {{"err", key.error()}});
    return;
  }
  const std::string ticket = currentTicket();
  bool failed = false;
  for (const RelayCandidate& c : candidates) {
    if (ctx.Done()) return;
    auto holder = relayHolders.HolderFor(ctx, c.endpoint, c.hostname, ticket, *key);
    if (!holder) {
      log::Warn("tunnel.home_relay.dial_failed",
                {{"action", "next_candidate"}, {"endpoint", c.endpoint}, {"err", holder.error()}});
      failed = true;
      continue;
    }
    RelayClientPtr client = (*holder)->client();
    if (client && client->Closed()) continue;  // its watch cleans it up
    if (!curEndpoint.empty() && curEndpoint != c.endpoint) {
      beginPresenceGrace(curEndpoint, curClient);
      unmarkRelayed(kPresenceKey);
      curEndpoint.clear();
      curClient.reset();
    }
    bindRelayEndpoint(kPresenceKey, c.endpoint);
    client = (*holder)->client();
    if (!client) {
      rollbackRelayReservation(kPresenceKey, c.endpoint);
      failed = true;
      continue;
    }
    client->SetInboundSink(sink);
    if (!markRelayedWithEndpoint(kPresenceKey, "", c.endpoint, client).second) {
      rollbackRelayReservation(kPresenceKey, c.endpoint);
      continue;
    }
    publishHomeRelayNode(c.nodeID);
    // Not on a ranked node of the home region: the ranking may be out of date.
    if (failed || c.nodeID.empty()) requestRelayReprobe();
    return;
  }
  if (failed) requestRelayReprobe();
}

void Engine::beginPresenceGrace(const std::string& endpoint, const RelayClientPtr& client) {
  if (endpoint.empty() || !client) return;
  std::string graceEndpoint;
  {
    std::lock_guard lock(relayMu);
    if (auto it = relayPeerEndpoint.find(kGraceKey); it != relayPeerEndpoint.end())
      graceEndpoint = it->second;
  }
  if (!graceEndpoint.empty() && graceEndpoint != endpoint) releasePresenceGrace();
  bindRelayEndpoint(kGraceKey, endpoint);
  // The old connection keeps its inbound sink: what peers still send through it arrives.
  if (!markRelayedWithEndpoint(kGraceKey, "", endpoint, client).second) {
    releasePresenceGrace();
    return;
  }
  const base::MonoTime until = presenceNow() + kPresenceGrace;
  std::lock_guard lock(presenceMu);
  presenceGraceUntil = until;
}

void Engine::expirePresenceGrace() {
  base::MonoTime until;
  {
    std::lock_guard lock(presenceMu);
    until = presenceGraceUntil;
  }
  if (until != base::MonoTime{} && presenceNow() >= until) releasePresenceGrace();
}

void Engine::releasePresenceGrace() {
  RelayClientPtr graceClient;
  std::string graceEndpoint, presenceEndpoint;
  {
    std::lock_guard lock(relayMu);
    if (auto it = relayPeerClient.find(kGraceKey); it != relayPeerClient.end())
      graceClient = it->second;
    if (auto it = relayPeerEndpoint.find(kGraceKey); it != relayPeerEndpoint.end())
      graceEndpoint = it->second;
    if (auto it = relayPeerEndpoint.find(kPresenceKey); it != relayPeerEndpoint.end())
      presenceEndpoint = it->second;
  }
  if (graceClient && graceEndpoint != presenceEndpoint) graceClient->SetInboundSink({});
  unmarkRelayed(kGraceKey);
  std::lock_guard lock(presenceMu);
  presenceGraceUntil = {};
}

void Engine::handleRelayInbound(std::span<const std::uint8_t> datagram, const PublicKey& from) {
  const std::string hex = from.Hex();
  std::string source;
  bool bound = false;
  {
    std::lock_guard lock(relayMu);
    if (auto it = relayProxyAddr.find(hex); it != relayProxyAddr.end()) {
      source = it->second;
      bound = true;
    }
  }
  if (!bound) {
    {
      const PeerSet::Snapshot current = peerSet.Current();
      for (std::size_t i = 0; i < current.keys->size(); ++i) {
        const peerKey& k = (*current.keys)[i];
        if (k.ok && k.hex == hex) {
          source = (*current.peers)[i].Endpoint;
          break;
        }
      }
    }
    if (source.empty()) {
      log::Debug("tunnel.home_relay.inbound.dropped", {{"src", hex}, {"reason", "no_endpoint"}});
      return;
    }
    std::lock_guard lock(relayMu);
    viaRelayPeers.insert(hex);
  }
  std::shared_ptr<wireguard::wire::SinkBind> sinkBind = currentSink();
  if (!sinkBind) return;
  if (base::Error err = sinkBind->InjectInbound(datagram, source)) {
    log::Debug("tunnel.home_relay.inbound.inject_failed",
               {{"src", hex}, {"endpoint", source}, {"err", err}});
  }
}

}  // namespace corvane::tunnel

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

base::MonoTime RelayPaths::PresenceNow() const {
  if (presence_clock_) return presence_clock_();
  return std::chrono::steady_clock::now();
}

void RelayPaths::RunHomePresence(const base::Context& ctx) {
  RunHomePresenceWithTiming(ctx, presence_interval_);
}

void RelayPaths::RunHomePresenceWithTiming(const base::Context& ctx, base::Duration interval) {
  HomePresenceTick(ctx);
  base::MonoTime next = std::chrono::steady_clock::now() + interval;
  while (!ctx.WaitUntil(next)) {
    HomePresenceTick(ctx);
    next = std::max(next + interval, std::chrono::steady_clock::now());
  }
  // The connections may outlive this run (other bindings share them): no more deliveries.
  for (const std::string& k : {kPresenceKey, kGraceKey}) {
    if (RelayClientPtr c = relay_bindings_.ClientOf(k)) c->SetInboundSink({});
  }
  UnmarkRelayed(kPresenceKey);
  UnmarkRelayed(kGraceKey);
}

HomeRelayPresence RelayPaths::Presence() const {
  return {relay_bindings_.EndpointOf(kPresenceKey), relay_bindings_.EndpointOf(kGraceKey)};
}

void RelayPaths::HomePresenceTick(const base::Context& ctx) {
  ExpirePresenceGrace();
  const std::vector<RelayCandidate> candidates = infra_.HomeCandidates();
  if (candidates.empty()) return;

  auto [cur_endpoint, cur_client] = relay_bindings_.EndpointAndClientOf(kPresenceKey);
  const relay::InboundSink sink = [this](const PublicKey& from,
                                         std::span<const std::uint8_t> datagram) {
    HandleRelayInbound(datagram, from);
  };

  const RelayCandidate& first = candidates.front();
  if (!cur_endpoint.empty() && cur_endpoint == first.endpoint) {
    RelayClientPtr pooled = relay_holders_.Pooled(cur_endpoint);
    if (pooled && pooled == cur_client && !pooled->Closed()) {
      pooled->SetInboundSink(sink);
      if (!first.node_id.empty() && infra_.HomeNodeID().empty())
        infra_.PublishHomeNode(first.node_id);
      return;
    }
  }

  auto key = wireguard::keys::ParsePrivateKeyBase64(seams_.private_key);
  if (!key) {
    log::Warn("tunnel.home_relay.local_key.read_failed", {{"err", key.error()}});
    return;
  }
  const std::string ticket = infra_.Ticket();
  bool failed = false;
  for (const RelayCandidate& c : candidates) {
    if (ctx.Done()) return;
    auto holder = relay_holders_.HolderFor(ctx, c.endpoint, c.hostname, ticket, *key);
    if (!holder) {
      log::Warn("tunnel.home_relay.dial_failed",
                {{"action", "next_candidate"}, {"endpoint", c.endpoint}, {"err", holder.error()}});
      failed = true;
      continue;
    }
    RelayClientPtr client = (*holder)->client();
    if (client && client->Closed()) continue;  // its watch cleans it up
    if (!cur_endpoint.empty() && cur_endpoint != c.endpoint) {
      BeginPresenceGrace(cur_endpoint, cur_client);
      UnmarkRelayed(kPresenceKey);
      cur_endpoint.clear();
      cur_client.reset();
    }
    BindRelayEndpoint(kPresenceKey, c.endpoint);
    client = (*holder)->client();
    if (!client) {
      RollbackRelayReservation(kPresenceKey, c.endpoint);
      failed = true;
      continue;
    }
    client->SetInboundSink(sink);
    if (!MarkRelayedWithEndpoint(kPresenceKey, "", c.endpoint, client).second) {
      RollbackRelayReservation(kPresenceKey, c.endpoint);
      continue;
    }
    infra_.PublishHomeNode(c.node_id);
    // Not on a ranked node of the home region: the ranking may be out of date.
    if (failed || c.node_id.empty()) infra_.RequestReprobe();
    return;
  }
  if (failed) infra_.RequestReprobe();
}

void RelayPaths::BeginPresenceGrace(const std::string& endpoint, const RelayClientPtr& client) {
  if (endpoint.empty() || !client) return;
  const std::string grace_endpoint = relay_bindings_.EndpointOf(kGraceKey);
  if (!grace_endpoint.empty() && grace_endpoint != endpoint) ReleasePresenceGrace();
  BindRelayEndpoint(kGraceKey, endpoint);
  // The old connection keeps its inbound sink: what peers still send through it arrives.
  if (!MarkRelayedWithEndpoint(kGraceKey, "", endpoint, client).second) {
    ReleasePresenceGrace();
    return;
  }
  presence_grace_until_ = PresenceNow() + kPresenceGrace;
}

void RelayPaths::ExpirePresenceGrace() {
  const base::MonoTime until = presence_grace_until_;
  if (until != base::MonoTime{} && PresenceNow() >= until) ReleasePresenceGrace();
}

void RelayPaths::ReleasePresenceGrace() {
  const auto [grace_endpoint, grace_client] = relay_bindings_.EndpointAndClientOf(kGraceKey);
  const std::string presence_endpoint = relay_bindings_.EndpointOf(kPresenceKey);
  if (grace_client && grace_endpoint != presence_endpoint) grace_client->SetInboundSink({});
  UnmarkRelayed(kGraceKey);
  presence_grace_until_ = base::MonoTime{};
}

void RelayPaths::HandleRelayInbound(std::span<const std::uint8_t> datagram, const PublicKey& from) {
  const std::string hex = from.Hex();
  std::string source;
  const std::optional<std::string> proxy = relay_bindings_.ProxyAddrFor(hex);
  if (proxy) source = *proxy;
  if (!proxy) {
    {
      const PeerSet::Snapshot current = peer_set_.Current();
      for (std::size_t i = 0; i < current.keys->size(); ++i) {
        const PeerKey& k = (*current.keys)[i];
        if (k.ok && k.hex == hex) {
          source = (*current.peers)[i].endpoint;
          break;
        }
      }
    }
    if (source.empty()) {
      log::Debug("tunnel.home_relay.inbound.dropped", {{"src", hex}, {"reason", "no_endpoint"}});
      return;
    }
    relay_bindings_.NoteViaRelay(hex);
  }
  std::shared_ptr<wireguard::wire::SinkBind> sink_bind = seams_.sink();
  if (!sink_bind) return;
  if (base::Error err = sink_bind->InjectInbound(datagram, source)) {
    log::Debug("tunnel.home_relay.inbound.inject_failed",
               {{"src", hex}, {"endpoint", source}, {"err", err}});
  }
}

}  // namespace corvane::tunnel

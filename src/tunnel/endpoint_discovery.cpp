/*
 * Finds the public address of this host through STUN, once or as a watch, and that of the running
 * WireGuard socket. Servers and sink are fetched through the seams, and the watch passes each
 * change to the hook stored by SetChangeCallback.
 */
#include "tunnel/endpoint_discovery.h"

#include "base/log.h"
#include "nat/stun.h"
#include "wireguard/wire/sink_bind.h"

namespace corvane::tunnel {

namespace log = base::log;

EndpointDiscovery::EndpointDiscovery(Seams seams, base::Duration watch_interval)
    : seams_(std::move(seams)), watch_interval_(watch_interval) {}

void EndpointDiscovery::SetChangeCallback(std::function<void(base::AddrPort)> hook) {
  on_change_.store(
      hook ? std::make_shared<const std::function<void(base::AddrPort)>>(std::move(hook))
           : nullptr);
}

EndpointDiscovery::Result EndpointDiscovery::DiscoverPublic(const base::Context& ctx,
                                                            std::uint16_t port) const {
  // The caller's ctx can still end the race before the 5 seconds are up.
  auto [bounded, cancel] = base::WithTimeout(ctx, std::chrono::seconds(5));
  auto ep = nat::DiscoverViaPortRace(bounded, seams_.stun_servers(), port);
  cancel();
  return ep;
}

void EndpointDiscovery::LogResult(const Result& result) {
  if (!result) return;
  if (!*result) {
    log::Warn("tunnel.stun.discover_failed", {{"err", result->error()}});
  } else {
    log::Info("tunnel.endpoint.discovered", {{"public_endpoint", (*result)->String()}});
  }
}

void EndpointDiscovery::Watch(const base::Context& ctx, const Result& seed) const {
  nat::Watcher watcher = nat::NewWatcher(seams_.stun_servers, watch_interval_);
  // Two tests: that a discovery was made, and that it succeeded.
  if (seed && *seed) watcher.Seed(**seed);
  watcher.Run(ctx, [this](base::AddrPort now) {
    log::Info("tunnel.endpoint.changed", {{"new_endpoint", now.String()}});
    // The loaded pointer keeps the function alive through the call, even if SetChangeCallback
    // replaces it meanwhile.
    if (auto hook = on_change_.load()) (*hook)(now);
  });
}

base::Result<base::AddrPort> EndpointDiscovery::DiscoverMapped(
    const base::Context& ctx, const std::vector<std::string>& servers) const {
  // This reference keeps the sink alive until the exchange is over, even if the run drops it.
  std::shared_ptr<wireguard::wire::SinkBind> sink = seams_.sink();
  if (!sink) return base::Error::New("discover mapped endpoint: data plane not running");
  return nat::DiscoverOver(
      ctx, servers,
      [&sink](const base::Context& c, std::span<const std::uint8_t> request,
              base::AddrPort server) { return sink->STUNExchange(c, request, server); });
}

}  // namespace corvane::tunnel

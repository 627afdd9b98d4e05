// Public endpoint discovery of a run: the first discovery, the watcher and the mapping of the
// WireGuard socket itself.

#include "base/log.h"
#include "nat/stun.h"
#include "tunnel/engine.h"
#include "tunnel/relay_internal.h"
#include "wireguard/keys/keys.h"
#include "wireguard/wire/sink_bind.h"

namespace corvane::tunnel {

namespace log = base::log;

// The five seconds are a ceiling on top of ctx: whichever ends first stops the race. cancel runs
// as soon as the result is in, so the timeout does not linger until it expires.
Engine::EndpointResult Engine::DiscoverPublicEndpoint(const base::Context& ctx,
                                                      std::uint16_t port) {
  auto [bounded, cancel] = base::WithTimeout(ctx, std::chrono::seconds(5));
  auto ep = nat::DiscoverViaPortRace(bounded, infra_.STUNServers(), port);
  cancel();
  return ep;
}

// A result has three states: empty, which logs nothing, an error, and an endpoint. The outer test
// must come first, since the inner one dereferences it.
void Engine::LogSTUNResult(const EndpointResult& result) {
  if (!result) return;
  if (!*result) {
    log::Warn("tunnel.stun.discover_failed", {{"err", result->error()}});
  } else {
    log::Info("tunnel.endpoint.discovered", {{"public_endpoint", (*result)->String()}});
  }
}

// The task shares ownership of the watcher, which has to outlive this call. The hook is loaded
// again at each change, so one set or replaced after the start is still honoured.
void Engine::StartEndpointWatcher(const base::Context& ctx, const EndpointResult& seed,
                                  TaskGroup& tasks) {
  auto watcher = std::make_shared<nat::Watcher>(
      nat::NewWatcher([this] { return infra_.STUNServers(); }, endpoint_watch_interval_));
  if (seed && *seed) watcher->Seed(**seed);
  (void)tasks.Go([this, watcher, c = ctx] {
    watcher->Run(c, [this](base::AddrPort now) {
      log::Info("tunnel.endpoint.changed", {{"new_endpoint", now.String()}});
      if (auto hook = on_endpoint_change_.load()) (*hook)(now);
    });
  });
}

// Holding the sink by shared_ptr keeps it alive for the whole exchange, even if the engine drops
// its own reference meanwhile.
base::Result<base::AddrPort> Engine::DiscoverMappedEndpoint(
    const base::Context& ctx, const std::vector<std::string>& servers) {
  std::shared_ptr<wireguard::wire::SinkBind> sink = CurrentSink();
  if (!sink) return base::Error::New("discover mapped endpoint: data plane not running");
  return nat::DiscoverOver(
      ctx, servers,
      [&sink](const base::Context& c, std::span<const std::uint8_t> request,
              base::AddrPort server) { return sink->STUNExchange(c, request, server); });
}

}  // namespace corvane::tunnel

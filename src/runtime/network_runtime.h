#pragma once
// The daemon's one owner of the networking settings once it has started: the effective
// settings and where each came from, the local HTTP and SOCKS5 proxy listeners kept in line
// with them, and the connector's proxy-direct switch. It answers the local API's read and
// change of the settings, and in user-space mode builds, for every run of the engine, the
// user-space stack the engine runs on, with its forwarder and its DNS.
//
//   auto net = NewNetworkRuntime(rt, ctx, std::move(deps), startup.config, startup.sourceMap);
//   if (base::Error err = net->Start()) ...;   // "http proxy: ..." / "socks5 proxy: ..."
//   mux options.networking = net;
//   ...
//   net->RunEngine(run_ctx, *engine, "100.64.0.1/10", "");  // blocks while the engine runs
//
// Locks: mu_ (settings and listeners; held across a whole change, its file write and the wait
// for a replaced listener to stop) and forward_mu_ (the forwarder hand-over) are never held
// together.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/netip.h"
#include "daemon/controllers.h"
#include "runtime/network_config.h"
#include "userspace/connector.h"
#include "userspace/stack.h"

namespace corvane::base {
class Runtime;
class TaskGroup;
}  // namespace corvane::base

namespace corvane::tunnel {
class Engine;
}

namespace corvane::runtime {

class NetworkRuntime : public daemon::NetworkingConfigController {
 public:
  struct Deps {
    NetworkConfigSources sources;  // of start; never changed, its credentials used by both proxies
    std::shared_ptr<userspace::Connector> connector;
    std::shared_ptr<userspace::Resolver> resolver;
    // Answers DNS queries that arrive inside the user-space stack; none serves no DNS there.
    userspace::DNSAnswer peer_answer;
  };

  // ctx is the daemon's: every listener ends with it. No listener is opened yet. The mode
  // ("active") is the process-wide one (UserspaceMode()) as it is now.
  NetworkRuntime(base::Runtime& rt, const base::Context& ctx, Deps deps, NetworkConfig cfg,
                 NetworkSourceMap srcs);
  ~NetworkRuntime() override;
  NetworkRuntime(const NetworkRuntime&) = delete;
  NetworkRuntime& operator=(const NetworkRuntime&) = delete;

  // Opens the listeners of the settings of start. The first listener error, "http proxy: ..."
  // or "socks5 proxy: ..."; whichever listener did start keeps serving.
  base::Error Start();

  daemon::NetworkingConfig NetworkingConfig() override;
  // Reads the file, overlays update, resolves it with the flags, environment and credentials
  // of start, applies it and writes the file. On any error nothing has changed: settings,
  // source map, file and listeners stay as they were.
  base::Result<daemon::NetworkingConfig> SetNetworkingConfig(
      const base::Context& ctx, const daemon::NetworkingUpdate& update) override;

  // The bypass-route applier (user-space mode): the connector's bypass prefixes. A change is
  // logged ("bypass_route.changed").
  base::Error Reconcile(const std::vector<base::Prefix>& prefixes);
  base::Error Clear();

  // Wanted by the rest of the daemon; passed on to the forwarder of the running stack at once
  // and to every later one.
  void SetForwarding(bool on);
  void SetAddressTranslator(userspace::AddressTranslator translator);
  void SetInterceptor(std::shared_ptr<userspace::TCPInterceptor> interceptor);

  // Runs engine on a new user-space stack with the overlay prefixes (either may be empty,
  // not both) until the engine's run ends; returns its result. Blocks: call it on a thread of
  // its own, never on the event loop.
  base::Error RunEngine(const base::Context& ctx, tunnel::Engine& engine, std::string_view ipv4,
                        std::string_view ipv6);

  // The address each proxy listens on now (empty: none, or its serving ended).
  std::string HTTPListenAddr() const;
  std::string SOCKS5ListenAddr() const;

 private:
  struct ProxyListener;
  using ServeFunc = std::function<base::Error(const base::Context&, int listener)>;

  base::Error ApplyLocked(const NetworkConfig& cfg);
  // The listener to keep or the new one (none for an empty address), and the open error, in
  // which case current is returned and keeps serving.
  std::pair<std::shared_ptr<ProxyListener>, base::Error> ReconcileListener(
      std::shared_ptr<ProxyListener> current, const std::string& addr, const ServeFunc& serve);
  ServeFunc HTTPServe() const;
  ServeFunc SOCKS5Serve() const;
  daemon::NetworkingConfig ToDaemon(const NetworkConfig& cfg, const NetworkSourceMap& srcs) const;
  void PublishForwarder(std::shared_ptr<userspace::Forwarder> forwarder);

  base::Runtime& rt_;
  const base::Context ctx_;
  const Deps deps_;
  const bool userspace_;

  mutable std::mutex mu_;
  NetworkConfig cfg_;
  NetworkSourceMap srcs_;
  std::shared_ptr<ProxyListener> http_;
  std::shared_ptr<ProxyListener> socks5_;

  std::mutex forward_mu_;
  bool forwarding_ = false;
  std::shared_ptr<userspace::Forwarder> forwarder_;
  userspace::AddressTranslator translate_;
  std::shared_ptr<userspace::TCPInterceptor> interceptor_;

  // The listeners' serving calls and the in-stack DNS, each blocking a thread of its own.
  // Declared last: stopped and joined first.
  std::unique_ptr<base::TaskGroup> tasks_;

  // The shared pointer's deleter (NewNetworkRuntime): a runtime whose last holder lets go on a
  // loop thread (a handler of the API server that ends after the server) is not joined there,
  // where its threads may need that loop to end; its tasks are stopped at once and it is ended
  // by ReapReleased (runtime/off_loop.h).
  static void Release(NetworkRuntime* net);
  friend std::shared_ptr<NetworkRuntime> NewNetworkRuntime(base::Runtime&, const base::Context&,
                                                           Deps, NetworkConfig, NetworkSourceMap);
};

// A runtime that may be let go of on any thread (see NetworkRuntime::Release).
std::shared_ptr<NetworkRuntime> NewNetworkRuntime(base::Runtime& rt, const base::Context& ctx,
                                                  NetworkRuntime::Deps deps, NetworkConfig cfg,
                                                  NetworkSourceMap srcs);

}  // namespace corvane::runtime

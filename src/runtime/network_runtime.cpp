#include "runtime/network_runtime.h"

#include <unistd.h>

#include <condition_variable>

#include "base/format.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/runtime_asio.h"
#include "base/task_group.h"
#include "runtime/off_loop.h"
#include "tunnel/engine.h"
#include "tunnel/latency.h"
#include "userspace/proxy.h"

namespace corvane::runtime {

namespace log = base::log;

namespace {

constexpr int kStackMTU = 1420;

// The user-space stack as the engine's latency pinger. It holds the stack weakly: the engine
// outlives the run that made the stack.
class StackPinger final : public tunnel::Pinger {
 public:
  explicit StackPinger(std::weak_ptr<userspace::Stack> stack) : stack_(std::move(stack)) {}
  base::Result<base::Duration> Ping(const base::Context& ctx, base::Addr addr,
                                    std::span<const std::uint8_t> payload,
                                    base::Duration timeout) override {
    auto stack = stack_.lock();
    if (!stack) return base::Error::New("userspace stack closed");
    return stack->Ping(ctx, addr, payload, timeout);
  }

 private:
  std::weak_ptr<userspace::Stack> stack_;
};

// Set once when a serving task has ended.
class DoneSignal {
 public:
  void Set() {
    std::lock_guard lk(mu_);
    done_ = true;
    cv_.notify_all();
  }
  bool IsSet() const {
    std::lock_guard lk(mu_);
    return done_;
  }
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return done_; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

// The settings in the order their override notes are written, with the file key and the
// source-map key (the same text).
struct NoteSetting {
  const char* name;
  std::optional<std::string> NetworkConfigFile::*layer;
  std::optional<std::string> daemon::NetworkingUpdate::*update;
};
constexpr NoteSetting kUpdateOrder[] = {
    {"tun", &NetworkConfigFile::tun, &daemon::NetworkingUpdate::tun},
    {"http-proxy", &NetworkConfigFile::http_proxy, &daemon::NetworkingUpdate::http_proxy},
    {"socks5-proxy", &NetworkConfigFile::socks5_proxy, &daemon::NetworkingUpdate::socks5_proxy},
    {"proxy-allow-remote", &NetworkConfigFile::proxy_allow_remote,
     &daemon::NetworkingUpdate::proxy_allow_remote},
    {"proxy-direct", &NetworkConfigFile::proxy_direct, &daemon::NetworkingUpdate::proxy_direct},
};

// Only changes are logged: every frame reconciles the list.
void LogBypassRoutes(std::string_view action, const std::vector<base::Prefix>& prefixes) {
  std::string routes;
  for (const base::Prefix& p : prefixes) {
    if (!routes.empty()) routes += ',';
    routes += p.String();
  }
  log::Info("bypass_route.changed", {{"action", action}, {"routes", routes}});
}

std::string SourceOf(const NetworkSourceMap& srcs, const std::string& name) {
  auto it = srcs.find(name);
  return it == srcs.end() ? std::string() : it->second;
}

}  // namespace

struct NetworkRuntime::ProxyListener {
  std::string addr;  // exactly as configured
  base::CancelFunc cancel;
  std::shared_ptr<DoneSignal> done = std::make_shared<DoneSignal>();

  bool Alive() const { return !done->IsSet(); }
  void StopAndWait() {
    cancel();
    done->Wait();
  }
};

NetworkRuntime::NetworkRuntime(base::Runtime& rt, const base::Context& ctx, Deps deps,
                               NetworkConfig cfg, NetworkSourceMap srcs)
    : rt_(rt),
      ctx_(ctx),
      deps_(std::move(deps)),
      userspace_(UserspaceMode()),
      cfg_(std::move(cfg)),
      srcs_(std::move(srcs)),
      tasks_(std::make_unique<base::TaskGroup>(rt.Io().get_executor(), ctx, "network.runtime")) {}

NetworkRuntime::~NetworkRuntime() {
  tasks_->Stop();
  tasks_->Wait();
}

void NetworkRuntime::Release(NetworkRuntime* net) {
  ReleaseOffLoop([net] { net->tasks_->Stop(); }, [net] { delete net; });
}

std::shared_ptr<NetworkRuntime> NewNetworkRuntime(base::Runtime& rt, const base::Context& ctx,
                                                  NetworkRuntime::Deps deps, NetworkConfig cfg,
                                                  NetworkSourceMap srcs) {
  return std::shared_ptr<NetworkRuntime>(
      new NetworkRuntime(rt, ctx, std::move(deps), std::move(cfg), std::move(srcs)),
      &NetworkRuntime::Release);
}

base::Error NetworkRuntime::Start() {
  std::lock_guard lk(mu_);
  return ApplyLocked(cfg_);
}

NetworkRuntime::ServeFunc NetworkRuntime::HTTPServe() const {
  return [this](const base::Context& ctx, int fd) {
    auto proxy = userspace::NewHTTPProxy(rt_, deps_.connector->AsDialer(), deps_.sources.auth);
    return proxy->Serve(ctx, fd);
  };
}

NetworkRuntime::ServeFunc NetworkRuntime::SOCKS5Serve() const {
  return [this](const base::Context& ctx, int fd) {
    auto proxy = userspace::NewSOCKS5Proxy(rt_, deps_.connector->AsDialer(), deps_.sources.auth);
    return proxy->Serve(ctx, fd);
  };
}

base::Error NetworkRuntime::ApplyLocked(const NetworkConfig& cfg) {
  deps_.connector->SetDirect(cfg.proxy_direct == "on");
  auto [http, http_err] = ReconcileListener(http_, cfg.http_proxy, HTTPServe());
  if (http_err) return base::Errorf("http proxy: %w", http_err);
  auto [socks5, socks5_err] = ReconcileListener(socks5_, cfg.socks5_proxy, SOCKS5Serve());
  if (!socks5_err) {
    http_ = std::move(http);
    socks5_ = std::move(socks5);
    return {};
  }
  if (http != http_) {
    // The HTTP listener moved already: back to the address in force, or, when that cannot be
    // opened any more, the new one stays (a listener that serves beats none).
    auto [back, back_err] = ReconcileListener(http, cfg_.http_proxy, HTTPServe());
    if (back_err) {
      log::Warn("proxy.rollback_failed", {{"addr", cfg_.http_proxy}, {"err", back_err}});
    }
    http_ = std::move(back);
  }
  return base::Errorf("socks5 proxy: %w", socks5_err);
}

std::pair<std::shared_ptr<NetworkRuntime::ProxyListener>, base::Error>
NetworkRuntime::ReconcileListener(std::shared_ptr<ProxyListener> current, const std::string& addr,
                                  const ServeFunc& serve) {
  if (current && current->addr == addr && current->Alive()) return {std::move(current), {}};
  std::shared_ptr<ProxyListener> next;
  if (!addr.empty()) {
    auto fd = userspace::ListenProxy(addr);
    if (!fd) return {std::move(current), fd.error()};
    auto [ctx, cancel] = base::WithCancel(tasks_->Ctx());
    next = std::make_shared<ProxyListener>();
    next->addr = addr;
    next->cancel = cancel;
    base::Error err =
        tasks_->SpawnThread([ctx = ctx, fd = *fd, serve, addr, done = next->done](base::Context) {
          base::Error err = serve(ctx, fd);
          if (err && !ctx.Done()) log::Warn("proxy.serve_failed", {{"addr", addr}, {"err", err}});
          done->Set();
        });
    if (err) {
      cancel();
      ::close(*fd);
      return {std::move(current), err};
    }
  }
  // The new listener is open before the old one stops.
  if (current) current->StopAndWait();
  return {std::move(next), {}};
}

daemon::NetworkingConfig NetworkRuntime::ToDaemon(const NetworkConfig& cfg,
                                                  const NetworkSourceMap& srcs) const {
  daemon::NetworkingConfig out;
  out.tun = {cfg.tun, SourceOf(srcs, "tun")};
  out.http_proxy = {cfg.http_proxy, SourceOf(srcs, "http-proxy")};
  out.socks5_proxy = {cfg.socks5_proxy, SourceOf(srcs, "socks5-proxy")};
  out.proxy_allow_remote = {cfg.proxy_allow_remote, SourceOf(srcs, "proxy-allow-remote")};
  out.proxy_direct = {cfg.proxy_direct, SourceOf(srcs, "proxy-direct")};
  out.proxy_auth = {cfg.proxy_auth ? "on" : "off", SourceOf(srcs, "proxy-auth")};
  out.file = deps_.sources.path;
  out.active = userspace_ ? "userspace" : "tun";
  return out;
}

daemon::NetworkingConfig NetworkRuntime::NetworkingConfig() {
  std::lock_guard lk(mu_);
  return ToDaemon(cfg_, srcs_);
}

base::Result<daemon::NetworkingConfig> NetworkRuntime::SetNetworkingConfig(
    const base::Context&, const daemon::NetworkingUpdate& update) {
  std::lock_guard lk(mu_);
  auto file = ReadNetworkConfigFile(deps_.sources.path);
  if (!file) return file.error();
  NetworkConfigFile overlaid = *file;
  for (const NoteSetting& s : kUpdateOrder) {
    const std::optional<std::string>& v = update.*(s.update);
    if (!v) continue;
    if (v->empty()) {
      (overlaid.*(s.layer)).reset();
    } else {
      overlaid.*(s.layer) = *v;
    }
  }
  auto resolved = deps_.sources.ResolveFrom(overlaid);
  if (!resolved) return resolved.error();
  if (base::Error err = ApplyLocked(resolved->config)) {
    deps_.connector->SetDirect(cfg_.proxy_direct == "on");
    return err;
  }
  if (base::Error err = WriteNetworkConfigFile(deps_.sources.path, overlaid)) {
    if (base::Error undo = ApplyLocked(cfg_)) {
      log::Warn("network_config.revert_failed", {{"err", undo}, {"reason", "file_write_failed"}});
    }
    return base::Errorf("write %s: %w", deps_.sources.path, err);
  }
  cfg_ = resolved->config;
  srcs_ = resolved->sources;

  daemon::NetworkingConfig out = ToDaemon(cfg_, srcs_);
  if (cfg_.Userspace() != userspace_) {
    out.notes.push_back("tun=" + cfg_.tun + " takes effect after the daemon restarts");
  }
  for (const NoteSetting& s : kUpdateOrder) {
    const std::string source = SourceOf(srcs_, s.name);
    if (source == "flag" || source == "env") {
      out.notes.push_back(std::string(s.name) + " is set by the daemon's " + source +
                          " and overrides the file");
    }
  }
  const NetworkConfigSources file_alone{{}, {}, deps_.sources.path, deps_.sources.auth};
  if (auto alone = file_alone.ResolveFrom(overlaid); !alone) {
    out.notes.push_back("the file alone is not a valid config (" + alone.error().Message() +
                        "); it relies on the daemon's flags or environment");
  }
  return out;
}

base::Error NetworkRuntime::Reconcile(const std::vector<base::Prefix>& prefixes) {
  if (deps_.connector->SetBypassRoutes(prefixes)) LogBypassRoutes("reconcile", prefixes);
  return {};
}

base::Error NetworkRuntime::Clear() {
  if (deps_.connector->SetBypassRoutes({})) LogBypassRoutes("clear", {});
  return {};
}

void NetworkRuntime::SetForwarding(bool on) {
  std::lock_guard lk(forward_mu_);
  forwarding_ = on;
  if (forwarder_) forwarder_->SetForwarding(on);
}

void NetworkRuntime::SetAddressTranslator(userspace::AddressTranslator translator) {
  std::lock_guard lk(forward_mu_);
  translate_ = std::move(translator);
  if (forwarder_) forwarder_->SetAddressTranslator(translate_);
}

void NetworkRuntime::SetInterceptor(std::shared_ptr<userspace::TCPInterceptor> interceptor) {
  std::lock_guard lk(forward_mu_);
  interceptor_ = std::move(interceptor);
  if (forwarder_) forwarder_->SetInterceptor(interceptor_);
}

void NetworkRuntime::PublishForwarder(std::shared_ptr<userspace::Forwarder> forwarder) {
  std::lock_guard lk(forward_mu_);
  forwarder_ = std::move(forwarder);
  if (!forwarder_) return;
  forwarder_->SetForwarding(forwarding_);
  forwarder_->SetAddressTranslator(translate_);
  forwarder_->SetInterceptor(interceptor_);
}

std::string NetworkRuntime::HTTPListenAddr() const {
  std::lock_guard lk(mu_);
  return http_ && http_->Alive() ? http_->addr : std::string();
}

std::string NetworkRuntime::SOCKS5ListenAddr() const {
  std::lock_guard lk(mu_);
  return socks5_ && socks5_->Alive() ? socks5_->addr : std::string();
}

base::Error NetworkRuntime::RunEngine(const base::Context& ctx, tunnel::Engine& engine,
                                      std::string_view ipv4, std::string_view ipv6) {
  std::vector<base::Addr> addrs;
  for (std::string_view text : {ipv4, ipv6}) {
    if (text.empty()) continue;
    auto prefix = base::ParsePrefix(text);
    if (!prefix)
      return base::Errorf("userspace: parse overlay address %q: %w", text, prefix.error());
    addrs.push_back(prefix->Addr());
  }
  auto stack = userspace::NewStack(std::move(addrs), kStackMTU);
  if (!stack) return stack.error();
  // From here every way out closes the stack, last.
  struct CloseStack {
    std::shared_ptr<userspace::Stack> s;
    // Closing on the way out: its error changes nothing.
    ~CloseStack() { (void)s->Close(); }
  } close_stack{*stack};

  auto forwarder = (*stack)->EnableForwarding(rt_, nullptr);
  if (!forwarder) return forwarder.error();
  PublishForwarder(*forwarder);
  struct Withdraw {
    NetworkRuntime* rt;
    ~Withdraw() { rt->PublishForwarder(nullptr); }
  } withdraw{this};

  auto [dns_ctx, dns_cancel] = base::WithCancel(ctx);
  std::shared_ptr<DoneSignal> dns_done;
  if (deps_.peer_answer) {
    dns_done = std::make_shared<DoneSignal>();
    base::Error err =
        tasks_->SpawnThread([this, stack = *stack, dns_ctx = dns_ctx, dns_done](base::Context) {
          base::Error err = stack->ServeDNS(rt_, dns_ctx, deps_.peer_answer);
          if (err && !dns_ctx.Done()) log::Warn("userspace.dns.serve_failed", {{"err", err}});
          dns_done->Set();
        });
    if (err) {
      log::Warn("userspace.dns.serve_failed", {{"err", err}});
      dns_done.reset();
    }
  }
  struct StopDNS {
    base::CancelFunc cancel;
    std::shared_ptr<DoneSignal> done;
    // The DNS service uses the stack: it has ended before the stack closes.
    ~StopDNS() {
      cancel();
      if (done) done->Wait();
    }
  } stop_dns{dns_cancel, dns_done};

  engine.SetPinger(std::make_shared<StackPinger>(*stack));
  deps_.connector->SetStack(*stack);
  std::weak_ptr<tunnel::Engine> weak = engine.weak_from_this();
  deps_.connector->SetTunnelRoutes([weak]() -> std::vector<base::Prefix> {
    if (auto e = weak.lock()) return e->TunnelPrefixes();
    return {};
  });
  struct ClearConnector {
    userspace::Connector* c;
    ~ClearConnector() {
      c->SetTunnelRoutes(nullptr);
      c->SetStack(nullptr);
    }
  } clear_connector{deps_.connector.get()};

  return engine.StartWithTUN(ctx, *stack, "userspace");
}

}  // namespace corvane::runtime

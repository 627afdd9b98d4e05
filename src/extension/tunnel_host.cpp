#include "extension/tunnel_host.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "base/log.h"
#include "extension/shared_directory.h"
#include "extension/tunnel_error.h"
#include "extshared/control_protocol.h"
#include "extshared/stop_reason.h"

namespace corvane::extension {

using tunnelsettings::TunnelSettings;

std::optional<StartRequest> ParseStartRequest(std::string_view json) {
  auto body = extshared::ParseStartBody(json);
  if (!body) return std::nullopt;
  return StartRequest{std::move(body->options), std::move(body->provider_configuration)};
}

base::Result<std::optional<TunnelSettings>> StartSettings(const StartRequest& request) {
  std::optional<TunnelSettings> settings;
  const char* source = nullptr;
  const std::string* text = nullptr;
  if (auto it = request.options.find("tunnelSettings"); it != request.options.end()) {
    source = "options";
    text = &it->second;
  } else if (auto pc = request.provider_configuration.find("tunnelSettings");
             pc != request.provider_configuration.end()) {
    source = "provider_configuration";
    text = &pc->second;
  }
  if (text) {
    // Settings that were given but do not decode are refused, as a message with them is:
    // starting with the default address instead would hide the fault.
    settings = TunnelSettings::Decode(*text);
    if (!settings) {
      return base::Errorf("tunnelSettings from the %s do not decode (%d bytes)", source,
                          static_cast<std::int64_t>(text->size()));
    }
    return settings;
  }
  const std::string* vpn = nullptr;
  if (auto it = request.options.find("vpnAddress"); it != request.options.end()) {
    vpn = &it->second;
  } else if (auto pc = request.provider_configuration.find("vpnAddress");
             pc != request.provider_configuration.end()) {
    vpn = &pc->second;
  }
  if (!vpn) return settings;
  TunnelSettings minimal;
  minimal.vpn_address = *vpn;
  return std::optional<TunnelSettings>(std::move(minimal));
}

TunnelHost::TunnelHost(base::Runtime& rt, Options options) : options_(std::move(options)) {
  std::function<void(base::Error)> cancel = [running = running_,
                                             on_cancel = options_.on_cancel](base::Error err) {
    if (running->load() && on_cancel) on_cancel(std::move(err));
  };
  net_ = std::make_unique<TunnelNetworkSettings>(*options_.applier, *options_.clock, cancel);
  PacketTunnelProvider::Hooks hooks = options_.provider_hooks;
  hooks.cancel_tunnel = cancel;
  if (!hooks.clear_network_settings) {
    hooks.clear_network_settings = [](std::function<void()> done) { done(); };
  }
  provider_ = std::make_unique<PacketTunnelProvider>(rt, std::move(hooks));
}

TunnelHost::~TunnelHost() {
  provider_.reset();
  net_->Clear();
}

base::Error TunnelHost::StartTunnel(const StartRequest& request) {
  auto decoded = StartSettings(request);
  if (!decoded) {
    base::log::Error("tunnel_provider.start_tunnel.invalid", {{"err", decoded.error().Message()}});
    return base::Error::New(kBadSettings);
  }
  const std::optional<TunnelSettings>& settings = *decoded;
  std::uint64_t stops = 0;
  {
    std::lock_guard lk(mu_);
    if (starting_) return base::Error::New("a start is under way");
    starting_ = true;
    stops = stops_;
  }
  struct Done {
    TunnelHost* host;
    ~Done() {
      std::lock_guard lk(host->mu_);
      host->starting_ = false;
      host->starting_done_.notify_all();
    }
  } done{this};
  auto stopped = [&] {
    std::lock_guard lk(mu_);
    return stops_ != stops;
  };
  base::log::Info("tunnel_provider.start_tunnel.started",
                  {{"settings_present", settings.has_value()},
                   {"routes", static_cast<std::int64_t>(settings ? settings->routes.size() : 0)},
                   {"dns", settings && settings->dns.has_value()},
                   {"exit", settings && settings->exit.has_value()}});
  // The interface has to exist before anything can be put on it.
  auto tun = options_.open_tun();
  // Right after a stop the last pump may still hold the old descriptor for a moment.
  for (int i = 0; i < 100 && !tun && tun.error().IsErrno(EBUSY) && !stopped(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    tun = options_.open_tun();
  }
  if (!tun) return tun.error();
  if (stopped()) {
    ::close(*tun);
    return MakeTunnelError(TunnelErrorCode::kStoppedWhileStarting);
  }
  if (base::Error err = net_->ApplyNetworkSettings(settings)) {
    base::log::Error("tunnel_provider.network_settings.apply_failed",
                     {{"trigger", "start"}, {"err", err.Message()}});
    net_->Clear();  // the fail-open settings, when they went on
    ::close(*tun);
    return err;
  }
  std::future<base::Error> channel;
  {
    // Begun under the lock a stop takes: either the stop comes first and this start never
    // begins, or it comes later and ends this very start.
    std::lock_guard lk(mu_);
    if (stops_ != stops) {
      ::close(*tun);
      net_->Clear();
      return MakeTunnelError(TunnelErrorCode::kStoppedWhileStarting);
    }
    channel = provider_->StartAsync(*tun);
  }
  if (base::Error err = channel.get()) {
    base::log::Error("tunnel_provider.data_channel.setup_failed", {{"err", err.Message()}});
    // Everything the start took goes back: the TUN (held open, it keeps the interface and
    // makes every later start find it busy) and the settings put on it. After a stop that
    // is the stop's own work.
    if (!stopped()) {
      provider_->Stop();
      net_->Clear();
    }
    return err;
  }
  {
    std::lock_guard lk(mu_);
    if (stops_ != stops) return MakeTunnelError(TunnelErrorCode::kStoppedWhileStarting);
    running_->store(true);
  }
  base::log::Info("tunnel_provider.started");
  return {};
}

void TunnelHost::StopTunnel(int reason) {
  {
    std::unique_lock lk(mu_);
    ++stops_;
    running_->store(false);
    provider_->Stop();
    starting_done_.wait(lk, [this] { return !starting_; });
  }
  if (auto dir = DaemonSharedDirectory::ForConsoleUser()) {
    extshared::TunnelStopReasonStore(dir->path).Record(reason, dir->uid,
                                                       std::chrono::system_clock::now());
  }
  provider_->Stop();
  // The interface settings go with the tunnel here: nothing else takes the routes, rules and
  // DNS settings of a stopped tunnel away on this system.
  net_->Clear();
}

std::string TunnelHost::HandleAppMessage(std::string_view message) {
  std::optional<TunnelSettings> settings = TunnelSettings::Decode(message);
  if (!settings) {
    base::log::Error("tunnel_provider.app_message.invalid",
                     {{"len", static_cast<std::int64_t>(message.size())}});
    return std::string("error:") + kBadSettings;
  }
  const auto start = std::chrono::steady_clock::now();
  if (base::Error err = net_->ApplyNetworkSettings(settings)) {
    base::log::Error("tunnel_provider.network_settings.apply_failed",
                     {{"trigger", "app_message"}, {"err", err.Message()}});
    return "error:" + err.Message();
  }
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  char elapsed[32];
  std::snprintf(elapsed, sizeof elapsed, "%.1f", ms);
  base::log::Info("tunnel_provider.network_settings.applied",
                  {{"trigger", "app_message"},
                   {"routes", static_cast<std::int64_t>(settings->routes.size())},
                   {"elapsed_ms", std::string(elapsed)}});
  return "ok";
}

}  // namespace corvane::extension

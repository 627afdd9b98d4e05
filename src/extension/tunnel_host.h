#pragma once
// The tunnel host's three entry points, as the application drives them over the control
// socket: start (settings from the options, then from the provider configuration, then the
// default overlay address), stop (stop reason recorded, channel torn down, interface
// settings removed) and settings pushes with their text replies.
//
//   TunnelHost host(rt, {.open_tun = ..., .applier = &applier, .clock = clock.get()});
//   base::Error err = host.StartTunnel(request);   // blocks up to the start budget
//   std::string reply = host.HandleAppMessage(bytes);  // "ok", "error:bad-settings", ...
//   host.StopTunnel(1);   // from any thread: a start under way ends at once
//
// One start at a time; a stop may come from another thread at any point of a start, which
// then ends without leaving anything of its own behind.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "extension/provider.h"
#include "extension/settings_apply.h"

namespace corvane::extension {

struct StartRequest {
  // Text values only; "tunnelSettings" (the settings JSON) and "vpnAddress" are read.
  std::map<std::string, std::string> options;
  std::map<std::string, std::string> provider_configuration;
};

// The start request from its JSON form: {"options": {...}, "providerConfiguration": {...}},
// both optional; members that are not text are left out.
std::optional<StartRequest> ParseStartRequest(std::string_view json);

// The settings a start uses: "tunnelSettings" from the options, or (only when the options lack
// it) from the provider configuration; without it, the minimal settings of "vpnAddress"
// (options first); else none. A "tunnelSettings" that does not decode is an error.
base::Result<std::optional<tunnelsettings::TunnelSettings>> StartSettings(
    const StartRequest& request);

// The error text of settings that do not decode, at a start and in a message.
inline constexpr const char* kBadSettings = "bad-settings";

class TunnelHost {
 public:
  struct Options {
    // Opens (creating) the TUN; the descriptor is owned by the caller of open_tun.
    std::function<base::Result<int>()> open_tun;
    SettingsApplier* applier = nullptr;
    ExitClock* clock = nullptr;
    // Called when a running tunnel ends on its own (given up, fail-open refused); not for a
    // refused settings push while no tunnel runs.
    std::function<void(base::Error)> on_cancel;
    PacketTunnelProvider::Hooks provider_hooks;  // cancel_tunnel is set here
  };
  TunnelHost(base::Runtime& rt, Options options);
  ~TunnelHost();

  // Blocks until the channel is up or the start failed; call it off the loop. A second start
  // while one is under way fails at once.
  base::Error StartTunnel(const StartRequest& request);
  // Records the reason, ends a start under way (waiting for it to let go, which it does at
  // once) and removes the interface settings. Off the loop.
  void StopTunnel(int reason);
  // A start completed and no stop came since.
  bool Running() const { return running_->load(); }
  std::string HandleAppMessage(std::string_view message);

  TunnelNetworkSettings& NetworkSettings() { return *net_; }

 private:
  Options options_;
  std::mutex mu_;
  std::condition_variable starting_done_;
  bool starting_ = false;
  std::uint64_t stops_ = 0;  // raised by every stop, so a start sees one that came meanwhile
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<TunnelNetworkSettings> net_;
  std::unique_ptr<PacketTunnelProvider> provider_;
};

}  // namespace corvane::extension

#pragma once
// The tunnel configurations as the tunnel host keeps them on this system, over its control
// socket (/run/corvane-extension/control.sock by default): one connection per request, and
// one long-lived connection following the host's status and configuration-change events,
// opened again with a back-off (0.5 s doubling to 5 s) whenever the host is not there. The
// host answers the console user only. Main thread only.
//
//   auto configurations = ControlSocketConfigurations::Create({.executor = ex, ...});
//   configurations->Start();     // follows the host's events until Stop()
//   auto all = co_await configurations->LoadAll(ProviderKind::kPacketTunnel);
//
// Statuses are the host's while its events arrive; without them a saved configuration
// counts as disconnected, an unsaved one as invalid.

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <optional>
#include <string>

#include "app/clock.h"
#include "app/log.h"
#include "app/task.h"
#include "app/vpn/tunnel_configurations.h"

namespace corvane::app::vpn {

inline constexpr std::string_view kDefaultControlSocket = "/run/corvane-extension/control.sock";

class ControlSocketConfigurations final
    : public TunnelConfigurations,
      public std::enable_shared_from_this<ControlSocketConfigurations> {
 public:
  struct Options {
    boost::asio::any_io_executor executor;
    std::string control_path{kDefaultControlSocket};
    Clock* clock = &BootClock();
    Logger log;
    Duration request_timeout = std::chrono::seconds(10);
  };
  static std::shared_ptr<ControlSocketConfigurations> Create(Options options);
  ~ControlSocketConfigurations() override;

  void Start();
  void Stop();

  boost::asio::awaitable<base::Result<Managers>> LoadAll(ProviderKind kind) override;
  std::shared_ptr<TunnelManager> MakeEmpty(ProviderKind kind) override;
  Registration ObserveStatus(std::function<void(TunnelConnection&)> fn) override {
    return status_notices_.Add(std::move(fn));
  }
  Registration ObserveConfigurationChanges(std::function<void()> fn) override {
    return change_notices_.Add(std::move(fn));
  }

  // One request's raw reply ("ok", "ok\n...", "error:..."); an error when the host could
  // not be reached or did not answer in time.
  boost::asio::awaitable<base::Result<std::string>> Request(std::string request);
  // Whether the host's events are being followed now.
  bool Following() const { return following_; }
  // The host's status of kind, while its events are followed.
  std::optional<VPNStatus> HostStatus(ProviderKind kind) const;

  struct Manager;

 private:
  explicit ControlSocketConfigurations(Options options) : options_(std::move(options)) {}
  boost::asio::awaitable<void> FollowEvents();
  // Request with the "ok" reply's body, or the host's error text.
  boost::asio::awaitable<base::Result<std::string>> Call(std::string request);
  std::shared_ptr<Manager> Track(ProviderKind kind);
  void NotifyStatus(ProviderKind kind);

  Options options_;
  MainTask events_;
  bool following_ = false;
  std::optional<VPNStatus> status_[2];
  std::vector<std::weak_ptr<Manager>> managers_;
  Notices<TunnelConnection&> status_notices_;
  Notices<> change_notices_;
};

}  // namespace corvane::app::vpn

#pragma once
// The app-traffic configuration, run exactly while the packet tunnel is connected: the state's
// connection observer calls SyncWithConnection whenever the connected-or-not answer changes,
// and the tunnel host's app-traffic kind (the reporter of which program opens each overlay
// connection) is started or stopped to match. Nothing is retried: the next change is the
// next chance. Main thread only.
//
//   TransparentProxyManager proxy(ex, configurations, log);
//   proxy.SyncWithConnection(true);    // saves the configuration first when needed

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "app/log.h"
#include "app/state/services.h"
#include "app/vpn/profile_store.h"

namespace corvane::app::vpn {

class TransparentProxyManager final : public state::TransparentProxyManager,
                                      public std::enable_shared_from_this<TransparentProxyManager> {
 public:
  static std::shared_ptr<TransparentProxyManager> Create(
      boost::asio::any_io_executor ex, std::shared_ptr<TunnelConfigurations> configurations,
      Logger log);
  ~TransparentProxyManager() override;

  void SyncWithConnection(bool is_connected) override;

  ProfileStore& Store() { return *store_; }
  bool DesiredActive() const { return desired_active_; }

 private:
  TransparentProxyManager(boost::asio::any_io_executor ex, Logger log)
      : ex_(std::move(ex)), log_(std::move(log)) {}
  boost::asio::awaitable<void> Start();

  boost::asio::any_io_executor ex_;
  Logger log_;
  std::shared_ptr<ProfileStore> store_;
  bool desired_active_ = false;
};

}  // namespace corvane::app::vpn

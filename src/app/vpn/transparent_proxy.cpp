#include "app/vpn/transparent_proxy.h"

#include "logvalue/logvalue.h"

namespace corvane::app::vpn {

namespace asio = boost::asio;

std::shared_ptr<TransparentProxyManager> TransparentProxyManager::Create(
    asio::any_io_executor ex, std::shared_ptr<TunnelConfigurations> configurations, Logger log) {
  std::shared_ptr<TransparentProxyManager> m(new TransparentProxyManager(ex, log));
  m->store_ = ProfileStore::Over(ex, std::move(configurations), ProviderKind::kAppTraffic,
                                 "Corvane App Traffic", log);
  return m;
}

TransparentProxyManager::~TransparentProxyManager() {
  store_->CancelLoad();
}

void TransparentProxyManager::SyncWithConnection(bool is_connected) {
  if (is_connected == desired_active_) return;
  desired_active_ = is_connected;
  if (!is_connected) {
    // Only a configuration already loaded is told; before the first load there is nothing
    // to stop.
    if (const auto& m = store_->Manager()) m->Connection().StopVPNTunnel();
    return;
  }
  MainTask::Start(
      ex_, [self = shared_from_this()]() -> asio::awaitable<void> { co_await self->Start(); });
}

asio::awaitable<void> TransparentProxyManager::Start() {
  auto m = co_await store_->Ensure();
  if (!m) {
    log_.Error("transparent_proxy.profile.install_failed",
               {{"err", logvalue::LogValue(m.error().Message())}});
    co_return;
  }
  // The tunnel went down while the configuration was being saved: nothing to start.
  if (!desired_active_) co_return;
  if (base::Error err = (*m)->Connection().StartTunnel({})) {
    log_.Error("transparent_proxy.start_failed", {{"err", logvalue::LogValue(err.Message())}});
  }
}

}  // namespace corvane::app::vpn

#pragma once
// The app's one saved configuration of a kind: found among those saved for the user (same
// kind, the tunnel host's provider identifier), made when missing, enabled and named when it
// is not, forgotten when removed. It never starts or stops anything; its owners (the VPN
// manager for the packet tunnel, the transparent-proxy manager for app traffic) do, on the
// configuration it hands out. Main thread only.
//
//   auto store = ProfileStore::Create(ex, {.kind = ProviderKind::kPacketTunnel,
//                                          .display_name = "Corvane", .load_all = ..., ...});
//   auto m = co_await store->Ensure();          // saved and read back, or the error
//   auto installed = co_await store->LoadedManager();
//
// Ensure calls are served one after the other, so two that start together, both finding
// nothing, make one configuration between them.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>

#include "app/log.h"
#include "app/task.h"
#include "app/vpn/tunnel_configurations.h"

namespace corvane::app::vpn {

class ProfileStore : public std::enable_shared_from_this<ProfileStore> {
 public:
  using LoadAllFn =
      std::function<boost::asio::awaitable<base::Result<TunnelConfigurations::Managers>>()>;
  using MakeEmptyFn = std::function<std::shared_ptr<TunnelManager>()>;

  struct Options {
    ProviderKind kind = ProviderKind::kPacketTunnel;
    std::string provider_bundle_id{extshared::kExtensionIdentifier};
    std::string display_name;
    LoadAllFn load_all;
    MakeEmptyFn make_empty;
    Logger log;
  };
  // The load of what is saved starts at once.
  static std::shared_ptr<ProfileStore> Create(boost::asio::any_io_executor ex, Options options);
  // Over configurations: the kind's list and a new empty one of it.
  static std::shared_ptr<ProfileStore> Over(boost::asio::any_io_executor ex,
                                            std::shared_ptr<TunnelConfigurations> configurations,
                                            ProviderKind kind, std::string display_name,
                                            Logger log);

  // The configuration found or made so far (none until then, and after its removal).
  const std::shared_ptr<TunnelManager>& Manager() const { return manager_; }
  // Manager(), once the first load has ended when nothing is known yet.
  boost::asio::awaitable<std::shared_ptr<TunnelManager>> LoadedManager();
  // This app's configuration, enabled, named and saved, made when needed.
  boost::asio::awaitable<base::Result<std::shared_ptr<TunnelManager>>> Ensure();
  // What is saved, read again.
  boost::asio::awaitable<void> Reload();
  // Removed from what is saved; forgotten when it is the one held.
  boost::asio::awaitable<base::Error> Remove(std::shared_ptr<TunnelManager> manager);
  void CancelLoad();

 private:
  ProfileStore(boost::asio::any_io_executor ex, Options options);
  boost::asio::awaitable<void> LoadExisting();
  boost::asio::awaitable<base::Result<std::shared_ptr<TunnelManager>>> EnsureOnce();
  boost::asio::awaitable<void> AwaitFirstLoad();
  bool Matches(const TunnelManager& m) const;

  boost::asio::any_io_executor ex_;
  Options options_;
  std::shared_ptr<TunnelManager> manager_;
  MainTask load_task_;
  MainTask ensure_task_;  // the newest ensure; the next one waits for it
};

}  // namespace corvane::app::vpn

#pragma once
// Watches this computer's network path through rtnetlink and keeps the state's
// is_network_available up to date; after the first path, every usable path that follows
// tells a running daemon that the network changed, so that it re-establishes its paths.
//
// The path is usable ("satisfied") while some interface that is up and running, and is not
// the loopback, carries a default route of the main table (IPv4 or IPv6). It is read at
// start and again after each batch of link, address and route notices.

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <vector>

#include "app/log.h"
#include "app/state/services.h"
#include "base/error.h"
#include "netlink/rtnl.h"

namespace corvane::app::state {
class AppState;
}

namespace corvane::app::shell {

// Whether interfaces, with the interfaces of the default routes, make a usable path.
bool PathSatisfied(const std::vector<netlink::Interface>& interfaces,
                   const std::vector<int>& default_route_interfaces);

// Where paths come from: Start reports the first path and then one path per batch of
// changes, on the main loop, until Stop.
class PathSource {
 public:
  virtual ~PathSource() = default;
  virtual base::Error Start(std::function<void(bool available)> on_path) = 0;
  virtual void Stop() = 0;
};

// The kernel's view in this process's network namespace, read on the main loop (the dumps
// are answered by the kernel at once).
std::unique_ptr<PathSource> NewNetlinkPathSource(boost::asio::any_io_executor ex, Logger log);

class NetworkMonitor final : public state::NetworkMonitor,
                             public std::enable_shared_from_this<NetworkMonitor> {
 public:
  static std::shared_ptr<NetworkMonitor> Create(boost::asio::any_io_executor ex,
                                                std::weak_ptr<state::AppState> app, Logger log,
                                                std::unique_ptr<PathSource> source);
  // Once; a stopped monitor does not start again.
  void Start() override;
  void Stop() override;

  // What one path does, on the main loop.
  void HandlePath(bool available);

 private:
  NetworkMonitor(boost::asio::any_io_executor ex, std::weak_ptr<state::AppState> app, Logger log,
                 std::unique_ptr<PathSource> source);
  boost::asio::any_io_executor ex_;
  std::weak_ptr<state::AppState> app_;
  Logger log_;
  std::unique_ptr<PathSource> source_;
  bool started_ = false;
  bool seen_first_path_ = false;
};

}  // namespace corvane::app::shell

#pragma once
// The exit-network group of the app's state: what it asks of the daemon, and the one-line
// summary the panel and the sidebar show.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "app/daemon/records.h"

namespace corvane::app::daemon {
class DaemonClient;
}  // namespace corvane::app::daemon

namespace corvane::app::state {

// The daemon's exit-network operations: its client in the program, a scripted one in tests.
class ExitNetworkDaemon {
 public:
  virtual ~ExitNetworkDaemon() = default;
  // Both throw on any failure (no answer, a refusal, a reply that does not decode).
  virtual boost::asio::awaitable<daemon::ExitNetworkStatus> FetchExitNetworks() = 0;
  virtual boost::asio::awaitable<void> SelectExitNetwork(std::string network_id) = 0;
};

// The daemon client's routes ("/v1/exit-networks", "/v1/exit-network").
std::shared_ptr<ExitNetworkDaemon> ExitNetworksOf(std::shared_ptr<daemon::DaemonClient> client);

// The exit network in one line: its name (or "Direct", "Unavailable"), whether it needs the
// member's attention, and whether a change is still under way.
struct ExitNetworkFact {
  std::string text;
  bool attention = false;
  bool busy = false;
  friend bool operator==(const ExitNetworkFact&, const ExitNetworkFact&) = default;
};

}  // namespace corvane::app::state

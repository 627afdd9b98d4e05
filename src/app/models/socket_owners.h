#pragma once
// Which application on this computer holds each live connection's socket, for the Activity
// page. Each new connection list goes to Refresh; connections never looked for start a scan of
// the user's own processes (sock_diag and /proc) on a worker thread, at most once every 3 s,
// and a connection is looked for at most three times. An application is named by its
// executable's path, as the tunnel host's flow reports name it.
//
//   SocketOwners owners(loop, clocks);
//   co_await owners.Refresh(connections);   // main thread; never fails
//   std::optional<std::string> app = owners.App(connection);

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/clock.h"
#include "app/models/network.h"
#include "app/observe.h"

namespace corvane::sockowner {
struct ScanCounts;
}  // namespace corvane::sockowner

namespace corvane::app {
class MainLoop;
}  // namespace corvane::app

namespace corvane::app::models {

class SocketOwners {
 public:
  // Connection id (ConnectionEntry::Id) to application identifier.
  using AppMap = std::unordered_map<std::string, std::string>;
  // The scan: called on the worker thread with its own copy of the connections.
  using Lookup = std::function<AppMap(const std::vector<ConnectionEntry>&)>;

  static constexpr Duration kScanInterval = std::chrono::seconds(3);
  // Scans that found no owner before a connection is no longer looked for.
  static constexpr int kMaxLooks = 3;

  // The clock is clocks.boot: a machine that slept has waited too.
  SocketOwners(MainLoop& loop, Clocks clocks, Lookup lookup = LiveLookup);
  // Waits for a scan under way to end; a refresh awaiting one returns without touching this.
  ~SocketOwners();
  SocketOwners(const SocketOwners&) = delete;
  SocketOwners& operator=(const SocketOwners&) = delete;

  // Main thread. Forgets connections no longer listed, looks for owners when a scan is due,
  // and publishes the result (observers hear only of a real change).
  boost::asio::awaitable<void> Refresh(std::vector<ConnectionEntry> connections);

  // Tracked reads.
  std::optional<std::string> App(const ConnectionEntry& connection) const;
  const Tracked<AppMap>& Apps() const { return apps_; }

  // The default scan: the calling user's processes.
  static AppMap LiveLookup(const std::vector<ConnectionEntry>& connections);
  // One sock_diag dump and one /proc walk for all of the connections; what the scan dropped is
  // added to counts.
  static AppMap Resolve(const std::vector<ConnectionEntry>& connections, uid_t uid,
                        sockowner::ScanCounts* counts = nullptr);

 private:
  class Worker;
  boost::asio::awaitable<AppMap> Scan(std::vector<ConnectionEntry> pending);

  MainLoop& loop_;
  Clock& clock_;
  Lookup lookup_;
  Tracked<AppMap> apps_;
  std::unordered_map<std::string, int> misses_;
  std::optional<Duration> last_scan_;
  // Which refresh ran last, and the ids of its list: a scan that returns after a later
  // refresh applies to what that one still lists.
  std::uint64_t generation_ = 0;
  std::vector<std::string> latest_ids_;
  std::unique_ptr<Worker> worker_;  // started with the first scan
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace corvane::app::models
